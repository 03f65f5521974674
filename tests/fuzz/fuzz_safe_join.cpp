// _safe_join on arbitrary names below a few destinations: whatever it returns lies inside the
// destination, component by component, also as the operating system reads the path.
#include "engine/archive_kinds.h"
#include "fuzz_util.h"

#include <QDir>
#include <QFile>
#include <QStringList>

using namespace parvela;

namespace {

const QString kDests[] = {QStringLiteral("/tmp/out"), QStringLiteral("/tmp/out/"), QStringLiteral("out"),
                          QString(), QStringLiteral("/"), QStringLiteral("D:\\in\\photos")};

#ifdef _WIN32
bool drive_prefixed(const QString &s)
{
    return s.size() >= 2 && s[1] == u':' && s[0].unicode() < 128 && s[0].isLetter();
}
#endif

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const QString &dest = kDests[data[0] % std::size(kDests)];
    const QString name = fuzz::text_of(data + 1, size - 1);
    const auto got = _safe_join(dest, name);
    if (!got)
        return 0;
    const QString path = *got;
    const QChar sep = QDir::separator();

    // The result is dest, one separator, then the relative rest.
    QString base = dest.isEmpty() ? QStringLiteral(".") : dest;
    if (!base.endsWith(sep) && !base.endsWith(u'/'))
        base += sep;
    FUZZ_CHECK(path.startsWith(base), fuzz::shown(path));
    const QString rest = path.mid(base.size());
    FUZZ_CHECK(!rest.isEmpty(), fuzz::shown(name));

    // Every component of the rest is a plain name, as the file system will see it: the system
    // calls end a path at its first NUL, so a component is judged up to there.
    const QByteArray os_rest = QFile::encodeName(rest);
    const QByteArray cut = os_rest.left(os_rest.indexOf('\0') >= 0 ? os_rest.indexOf('\0') : os_rest.size());
    FUZZ_CHECK(!cut.isEmpty(), fuzz::shown(name));
    for (const QByteArray &part : cut.split('/')) {
        FUZZ_CHECK(!part.isEmpty(), fuzz::shown(name) + QStringLiteral(" -> ") + fuzz::shown(path));
        FUZZ_CHECK(part != "." && part != "..", fuzz::shown(name) + QStringLiteral(" -> ") + fuzz::shown(path));
    }
    // Drive letters exist on Windows only; elsewhere "C:x" is a plain name.
    for (const QString &part : rest.split(sep)) {
        FUZZ_CHECK(!part.contains(u'/'), fuzz::shown(name));
#ifdef _WIN32
        FUZZ_CHECK(!drive_prefixed(part), fuzz::shown(name));
#endif
    }

    // Lexically, too, the path never climbs out of dest.
    if (!dest.isEmpty() && dest.startsWith(u'/')) {
        const QString clean = QDir::cleanPath(path);
        const QString clean_dest = QDir::cleanPath(dest);
        FUZZ_CHECK(clean.startsWith(clean_dest == u"/" ? clean_dest : clean_dest + u'/'), fuzz::shown(path));
    }

    // The rest is a name the rule accepts as it is, and joins to the same path again.
    const auto again = _safe_join(dest, QString(rest).replace(sep, u'/'));
    FUZZ_CHECK(again && *again == path, fuzz::shown(rest));
    return 0;
}
