// The naming rules on arbitrary paths: stem and final extension, the last component, the
// archive kind, the extract tab's default destination and the destination of a quick
// extraction. None may crash, and each destination stays in the archive's own folder.
#include "engine/archive_kinds.h"
#include "fuzz_util.h"
#include "ui/app.h"

#include <QDir>
#include <QFileInfo>

using namespace parvela;

namespace {

// The last component of a cleaned path: the folder's own name, "" for the root.
QString leaf(const QString &clean)
{
    return clean.mid(clean.lastIndexOf(u'/') + 1);
}

void check_stem(const QString &name)
{
    const QString ext = final_extension(name);
    const QString stem = stem_of(name);
    FUZZ_CHECK(stem + ext == name, fuzz::shown(name));
    FUZZ_CHECK(ext.isEmpty() || (ext.startsWith(u'.') && ext.lastIndexOf(u'.') == 0), fuzz::shown(name));
    FUZZ_CHECK(name.isEmpty() || !stem.isEmpty(), fuzz::shown(name));
    // Only a dot with something else before it starts an extension.
    if (!ext.isEmpty()) {
        bool other = false;
        for (QChar c : stem)
            other = other || c != u'.';
        FUZZ_CHECK(other, fuzz::shown(name));
    }
}

void check_default_dest(const QString &archive)
{
    const QString base = last_component(archive);
    FUZZ_CHECK(archive.endsWith(base) && !base.contains(u'/'), fuzz::shown(archive));
    const QString folder = archive.left(archive.size() - base.size());
    const QString d = App::_default_dest(archive);
    // Beside the archive: its folder as written, then one new name ending in "_解压".
    FUZZ_CHECK(d.startsWith(folder), fuzz::shown(archive) + QStringLiteral(" -> ") + fuzz::shown(d));
    const QString own = d.mid(folder.size());
    FUZZ_CHECK(!own.contains(u'/') && own.endsWith(QStringLiteral("_解压")),
               fuzz::shown(archive) + QStringLiteral(" -> ") + fuzz::shown(d));
}

void check_dest_for(const QString &archive)
{
    const QString folder = QDir::cleanPath(QFileInfo(archive).absolutePath());
    FUZZ_CHECK(App::dest_for(archive, QStringLiteral("here")) == QFileInfo(archive).absolutePath(), fuzz::shown(archive));
    // A smart extraction makes one folder inside the archive's own, never the folder itself or
    // one above it.
    const QString smart = QDir::cleanPath(App::dest_for(archive, QStringLiteral("smart")));
    const QString name = leaf(smart);
    FUZZ_CHECK(!name.isEmpty() && name != u"." && name != u"..",
               fuzz::shown(archive) + QStringLiteral(" -> ") + fuzz::shown(smart));
    const QString parent = smart.left(smart.size() - name.size());
    FUZZ_CHECK(parent == folder || parent == folder + u'/',
               fuzz::shown(archive) + QStringLiteral(" -> ") + fuzz::shown(smart));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString path = fuzz::text_of(data, size);
    check_stem(path);
    check_stem(last_component(path));
    (void)detect_format(path);
    check_default_dest(path);
    // No path holds a NUL (neither a command line, a dialog nor the channel can bring one). A
    // relative path that begins with ':' is one of Qt's resource paths to QFileInfo; the file
    // manager and the dialogs give absolute paths.
    if (!path.isEmpty() && !path.contains(QChar(0)) && !path.startsWith(u':'))
        check_dest_for(path);
    return 0;
}
