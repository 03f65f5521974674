#include "engine/support.h"

#include "engine/archive_kinds.h"
#include "engine/sevenzip_archive.h"
#include "engine/tar_archive.h"
#include "engine/zip_archive.h"

#include <exception>
#include <limits>

namespace parvela {

// Sizes are the archive's word (a 7z listing can declare 2^63 - 1 bytes for two entries): the sum
// stops at the most a count holds rather than overflowing, and a negative size counts nothing.
static qint64 sum_sizes(const Listing &rows)
{
    constexpr qint64 most = std::numeric_limits<qint64>::max();
    qint64 n = 0;
    for (const ListingRow &r : rows)
        if (r.size > 0)
            n = r.size > most - n ? most : n + r.size;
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
