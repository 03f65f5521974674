#include "engine/support.h"

#include "engine/archive_kinds.h"
#include "engine/sevenzip_archive.h"
#include "engine/tar_archive.h"
#include "engine/zip_archive.h"

#include <exception>

namespace parvela {

static qint64 sum_sizes(const Listing &rows)
{
    qint64 n = 0;
    for (const ListingRow &r : rows)
        n += r.size;
    return n;
}

qint64 uncompressed_size(const QString &path)
{
    // The listers already leave out folders (and, for tar, everything but regular files).
    try {
        const auto kind = detect_format(path);
        if (!kind)
            return 0;
        if (*kind == u"zip")
            return sum_sizes(list_zip(path));
        if (*kind == u"7z")
            return HAS_7Z ? sum_sizes(list_7z(path)) : 0;
        if (*kind == u"tar")
            return sum_sizes(list_tar(path));
    } catch (const std::exception &) {
        // Only a hint for the progress window: unknown is 0.
    }
    return 0;
}

} // namespace parvela
