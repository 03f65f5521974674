// The channel's message decoder on arbitrary bytes, and the encoder on what it decodes and on
// arbitrary command lines: a command line the decoder accepts survives a second trip unchanged.
#include "app/instance_channel.h"
#include "fuzz_util.h"

using namespace parvela;

namespace {

QString listed(const QStringList &argv)
{
    QStringList out;
    for (const QString &a : argv)
        out << fuzz::shown(a);
    return u'[' + out.join(QStringLiteral(", ")) + u']';
}

// Arbitrary strings, one per NUL-free run of the input, for the encoder.
QStringList command_line_of(const uint8_t *data, size_t size)
{
    QStringList argv;
    const QString all = fuzz::text_of(data, size);
    for (const QString &a : all.split(QChar(0)))
        argv << a;
    return argv;
}

// Where two command lines part, for the failure message.
QString difference(const QStringList &sent, const std::optional<QStringList> &got)
{
    if (!got)
        return QStringLiteral("not decoded");
    for (qsizetype i = 0; i < std::max(sent.size(), got->size()); ++i) {
        const QString a = i < sent.size() ? sent[i] : QStringLiteral("(none)");
        const QString b = i < got->size() ? (*got)[i] : QStringLiteral("(none)");
        if (a != b)
            return QStringLiteral("argument %1: %2 came back as %3").arg(i).arg(fuzz::shown(a), fuzz::shown(b));
    }
    return QStringLiteral("equal");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    if (const auto argv = decode_message(bytes)) {
        // A command line holds no NUL: nothing that arrives here can carry one.
        for (const QString &a : *argv)
            FUZZ_CHECK(!a.contains(QChar(0)), listed(*argv));
        const QByteArray wire = encode_message(*argv);
        const auto back = decode_message(wire);
        FUZZ_CHECK(back && *back == *argv, listed(*argv) + QStringLiteral(": ") + difference(*argv, back));
    }
    // What a sender writes for any command line is read back as that command line.
    if (size > 0 && data[0] == '~') {
        const QStringList argv = command_line_of(data + 1, size - 1);
        const QByteArray wire = encode_message(argv);
        const auto back = decode_message(wire);
        FUZZ_CHECK(back && *back == argv, listed(argv) + QStringLiteral(": ") + difference(argv, back));
    }
    return 0;
}
