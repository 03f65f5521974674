#pragma once
// JSON from outside the process (the channel, the vendor's document): strict UTF-8 only.
#include <QByteArray>
#include <QJsonDocument>
#include <QStringDecoder>

#include <optional>

namespace parvela {

// Qt's parser and decoder both skip a leading byte-order mark silently; a document that
// carries one is not the UTF-8 JSON text either sender writes, so it is refused here.
inline std::optional<QJsonDocument> parse_strict_json(const QByteArray &bytes)
{
    if (bytes.startsWith("\xEF\xBB\xBF"))
        return std::nullopt;
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    (void)utf8.decode(bytes);
    if (utf8.hasError())
        return std::nullopt;
    // Qt's parser also drops a U+FEFF written as itself at the start of a string value (a file
    // name that begins with one would arrive without it); written as an escape it is kept. Its bytes can stand only inside a string of a
    // valid text, so every one of them is such a character.
    QByteArray text = bytes;
    text.replace("\xEF\xBB\xBF", "\\ufeff");
    QJsonParseError err;
    QJsonDocument doc = QJsonDocument::fromJson(text, &err);
    if (err.error != QJsonParseError::NoError)
        return std::nullopt;
    return doc;
}

} // namespace parvela
