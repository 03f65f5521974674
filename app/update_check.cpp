#include "app/update_check.h"

#include "app/strict_json.h"
#include "ui/app.h"
#include "ui/dialogs.h"

#include <QJsonArray>
#include <QMainWindow>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

namespace parvela {

namespace {

// The system's proxy settings for this manager only, leaving the rest of the process alone.
class SystemProxy : public QNetworkProxyFactory {
public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery &query) override
    {
        return QNetworkProxyFactory::systemProxyForQuery(query);
    }
};

} // namespace

std::optional<QJsonObject> parse_config(const QByteArray &body)
{
    const auto doc = parse_strict_json(body);
    if (!doc || !doc->isObject())
        return std::nullopt;
    return doc->object();
}

QString config_text(const QJsonValue &v)
{
    if (v.isUndefined())
        return {};
    if (v.isString())
        return v.toString();
    // Qt writes a lone value only inside an array; take the brackets off again.
    const QByteArray text = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(text.mid(1, text.size() - 2));
}

void fetch_config(const QString &url, QObject *context, std::function<void(std::optional<QJsonObject>)> done)
{
    auto *net = new QNetworkAccessManager(context);
    net->setProxyFactory(new SystemProxy);

    QNetworkRequest req{QUrl(url)};
    req.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Parvela/") + QLatin1String(APP_VERSION));
    // An inactivity limit, restarted by every byte: it bounds the connection and each read,
    // not the whole request.
    req.setTransferTimeout(CONFIG_TIMEOUT_MS);
    // Follow redirects, but never from https down to http.
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    // Certificates are checked against the system's trust store: Qt's default configuration.

    QNetworkReply *reply = net->get(req);
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        if (received > CONFIG_MAX_BYTES)
            reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::finished, net, [net, reply, done = std::move(done)] {
        std::optional<QJsonObject> cfg;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (reply->error() == QNetworkReply::NoError && status >= 200 && status < 300)
            cfg = parse_config(reply->readAll());
        reply->deleteLater();
        net->deleteLater();
        done(std::move(cfg));
    });
}

void bootstrap(App &app, const QString &url)
{
    fetch_config(url, &app, [&app](std::optional<QJsonObject> cfg) {
        if (!cfg || cfg->isEmpty())
            return;
        app.post([&app, cfg = std::move(*cfg)] { apply_config(app, cfg); });
    });
}

std::optional<UpdateOffer> update_offer(const QJsonObject &cfg)
{
    UpdateOffer offer{config_text(cfg.value(QLatin1String("version"))), config_text(cfg.value(QLatin1String("update_url")))};
    if (offer.latest.isEmpty() || offer.latest == QLatin1String(APP_VERSION) || offer.url.isEmpty())
        return std::nullopt;
    return offer;
}

bool _is_web_page(const QString &url)
{
    const QUrl page(url, QUrl::StrictMode);
    const QString scheme = page.scheme().toLower();
    return page.isValid() && (scheme == u"http" || scheme == u"https") && !page.host().isEmpty();
}

void apply_config(App &app, const QJsonObject &cfg)
{
    const auto offer = update_offer(cfg);
    if (!offer)
        return;
    const QString current = QLatin1String(APP_VERSION);
    const QString text = QStringLiteral("Parvela 已发布新版本 ") + offer->latest + QStringLiteral("（当前 ") + current +
                         QStringLiteral("）。") + QStringLiteral("\n\n") + QStringLiteral("是否前往下载更新？");
    if (!app.dialogs().ask_yes_no(app.root, QStringLiteral("发现新版本"), text))
        return;
    // The address comes from the network: hand the browser nothing but a web page.
    if (_is_web_page(offer->url))
        app.dialogs().open_url(offer->url);
}

} // namespace parvela
