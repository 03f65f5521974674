#pragma once
// The one error type of the engine. Its message is UTF-8 text; the words the UI keys on
// ("password", "encrypted", "crc", "corrupt") are chosen where the failing library call is.
#include <QString>
#include <stdexcept>
#include <string>

namespace parvela {

class ArchiveError : public std::runtime_error {
public:
    explicit ArchiveError(const QString &message) : std::runtime_error(message.toUtf8().toStdString()) {}
    explicit ArchiveError(const std::string &message) : std::runtime_error(message) {}
    explicit ArchiveError(const char *message) : std::runtime_error(message) {}

    QString text() const { return QString::fromUtf8(what()); }
};

// The message text of any exception, as the boundaries (task runner, quick jobs) show it.
inline QString error_text(const std::exception &e) { return QString::fromUtf8(e.what()); }

} // namespace parvela
