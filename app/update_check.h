#pragma once
// The update notice: a window instance fetches the vendor's small JSON document and, when it
// announces another version with a download page, offers to open that page.
#include "engine/constants.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <functional>
#include <optional>

class QObject;

namespace parvela {

class App;

inline constexpr int CONFIG_TIMEOUT_MS = 4000;       // connecting, and each read
inline constexpr qint64 CONFIG_MAX_BYTES = 1048576;  // far above any real document

// Starts the check and returns at once. Qt Network works from the event loop, so nothing
// waits for the server; the question, if any, comes later on the GUI thread.
void bootstrap(App &app, const QString &url = QString::fromUtf8(CONFIG_URL));

// GETs `url` and calls `done` from the event loop with the document, or with nothing after any
// failure (no network, TLS, an HTTP error, a time-out, a body that is not a JSON object in
// strict UTF-8). The request lives as long as `context`.
void fetch_config(const QString &url, QObject *context, std::function<void(std::optional<QJsonObject>)> done);

// The parsing half of fetch_config.
std::optional<QJsonObject> parse_config(const QByteArray &body);

// A document value as text: a string as itself, any other value as its JSON text, absent empty.
QString config_text(const QJsonValue &v);

// What a document announces: another version and the page to download it from. Nothing when it
// names this version, no version, or no page.
struct UpdateOffer {
    QString latest;
    QString url;
};
std::optional<UpdateOffer> update_offer(const QJsonObject &cfg);

// Whether an address from the network may be handed to the browser: an http or https page.
bool _is_web_page(const QString &url);

// Asks "发现新版本" when the document names another version and a download page; a yes opens
// the page, provided it is an http or https address.
void apply_config(App &app, const QJsonObject &cfg);

} // namespace parvela
