// The update document reader on arbitrary bodies: parsing, the text form of each value, what a
// document announces, and the check that keeps anything but a web page from the browser.
#include "app/strict_json.h"
#include "app/update_check.h"
#include "fuzz_util.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>

using namespace parvela;

namespace {

void check_text_form(const QJsonValue &v)
{
    const QString text = config_text(v);
    if (v.isString()) {
        FUZZ_CHECK(text == v.toString(), fuzz::shown(text));
        return;
    }
    if (v.isUndefined()) {
        FUZZ_CHECK(text.isEmpty(), fuzz::shown(text));
        return;
    }
    // Any other value reads as its own JSON text (through the program's own reader: Qt's alone
    // drops a U+FEFF that opens a string).
    const auto doc = parse_strict_json(QByteArray("[") + text.toUtf8() + "]");
    FUZZ_CHECK(doc && doc->isArray() && doc->array().size() == 1 && doc->array().at(0) == v, fuzz::shown(text));
}

void check_page(const QString &url)
{
    if (!_is_web_page(url))
        return;
    // The browser is given the text as QUrl reads it by default; that too must be a web page.
    const QUrl opened(url);
    const QString scheme = opened.scheme().toLower();
    FUZZ_CHECK(opened.isValid() && (scheme == u"http" || scheme == u"https") && !opened.host().isEmpty(),
               fuzz::shown(url) + QStringLiteral(" opens as ") + fuzz::shown(opened.toString()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char *>(data), qsizetype(size));
    // Raw text as an address, too: the document is not the only way to an odd one.
    check_page(QString::fromUtf8(body));

    const auto cfg = parse_config(body);
    if (!cfg)
        return 0;
    for (auto it = cfg->begin(); it != cfg->end(); ++it)
        check_text_form(it.value());
    check_text_form(cfg->value(QLatin1String("no such key")));
    if (const auto offer = update_offer(*cfg)) {
        FUZZ_CHECK(!offer->latest.isEmpty() && offer->latest != QLatin1String(APP_VERSION) && !offer->url.isEmpty(),
                   fuzz::shown(offer->latest));
        check_page(offer->url);
    }
    return 0;
}
