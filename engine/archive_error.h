#pragma once
// The one error type of the engine. Its message is UTF-8 text; the words the UI keys on
// ("password", "encrypted", "crc", "corrupt") are chosen where the failing library call is.
// Those words are looked for in the failure's reason only, never in the names it mentions: a
// file may well be called password.txt, or sit in a folder called Encrypted.
#include <QString>
#include <QStringList>
#include <stdexcept>
#include <string>

namespace parvela {

class ArchiveError : public std::runtime_error {
public:
    // A failure told in one text whose every word is its own: a fixed sentence, a library's
    // message that names nothing. The whole text is its reason.
    explicit ArchiveError(const QString &message) : std::runtime_error(utf8(message)), _reason(message) {}
    explicit ArchiveError(const std::string &message)
        : std::runtime_error(message), _reason(QString::fromStdString(message))
    {
    }
    explicit ArchiveError(const char *message) : ArchiveError(std::string(message)) {}

    // A failure concerning something named: `context` says what ("Cannot write /a/b.txt", an
    // entry's name), `reason` why (a library's text, "wrong password"). Shown as
    // "<context>: <reason>"; an empty context shows the reason alone.
    ArchiveError(const QString &reason, const QString &context)
        : std::runtime_error(utf8(context.isEmpty() ? reason : context + QStringLiteral(": ") + reason)),
          _reason(reason)
    {
    }

    // A sentence with names inside it: %1 … %9 in `pattern` stand for `names`, filled in one pass
    // (a name that itself holds "%2" stays as it is). The reason is the pattern without them.
    static ArchiveError naming(const QString &pattern, const QStringList &names)
    {
        return ArchiveError(fill(pattern, names), Reason{fill(pattern, {})});
    }

    // A text and its reason given apart, for a library's message that has names of its own
    // inside (7-Zip's lines name the archive and the files they are about).
    static ArchiveError with_reason(const QString &text, const QString &reason) { return ArchiveError(text, Reason{reason}); }

    QString text() const { return QString::fromUtf8(what()); }
    // The failure's own words, without the names it mentions: what word tests look at.
    const QString &reason() const { return _reason; }

private:
    struct Reason {
        QString words;
    };
    ArchiveError(const QString &shown, Reason r) : std::runtime_error(utf8(shown)), _reason(std::move(r.words)) {}

    static std::string utf8(const QString &s) { return s.toUtf8().toStdString(); }
    static QString fill(const QString &pattern, const QStringList &names)
    {
        QString out;
        out.reserve(pattern.size());
        for (qsizetype i = 0; i < pattern.size(); ++i) {
            const QChar c = pattern[i];
            if (c == u'%' && i + 1 < pattern.size() && pattern[i + 1] >= u'1' && pattern[i + 1] <= u'9') {
                const qsizetype n = pattern[i + 1].unicode() - u'1';
                if (n < names.size())
                    out += names[n];
                ++i;
            } else {
                out += c;
            }
        }
        return out;
    }

    QString _reason;
};

// The message text of any exception, as the boundaries (task runner, quick jobs) show it.
inline QString error_text(const std::exception &e) { return QString::fromUtf8(e.what()); }

// The words of any exception's own reason: an ArchiveError's reason, otherwise its whole text.
inline QString error_reason(const std::exception &e)
{
    if (const auto *a = dynamic_cast<const ArchiveError *>(&e))
        return a->reason();
    return error_text(e);
}

} // namespace parvela
