#pragma once
// Shared by the fuzz targets: turning the fuzzer's bytes into text, and checks that stop the run
// with the input kept (libFuzzer treats an abort as a crash).
#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace fuzz {

[[noreturn]] inline void fail(const char *what, const QString &detail)
{
    std::fprintf(stderr, "\nfuzz check failed: %s\n  %s\n", what, detail.toUtf8().constData());
    std::abort();
}

#define FUZZ_CHECK(cond, detail)             \
    do {                                     \
        if (!(cond))                         \
            ::fuzz::fail(#cond, (detail));   \
    } while (0)

// With FUZZ_VERBOSE set, a tolerated error is printed: for looking into one input by hand.
inline void note(const std::exception &e)
{
    static const bool verbose = std::getenv("FUZZ_VERBOSE") != nullptr;
    if (verbose)
        std::fprintf(stderr, "error: %s\n", e.what());
}

// The bytes as text. The first byte picks how: UTF-8 (malformed sequences become U+FFFD), or raw
// UTF-16 code units, which also reach what UTF-8 cannot carry (lone surrogates, any code unit).
inline QString text_of(const uint8_t *data, size_t size)
{
    if (size == 0)
        return {};
    const bool utf16 = data[0] & 1;
    ++data;
    --size;
    if (utf16)
        return QString(reinterpret_cast<const QChar *>(data), qsizetype(size / 2));
    return QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
}

// A string with its unprintable characters escaped, for failure messages.
inline QString shown(const QString &s)
{
    QString out;
    for (QChar c : s) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.isSurrogate())
            out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return u'"' + out + u'"';
}

} // namespace fuzz
