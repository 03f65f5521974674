#include "engine/tar_archive.h"
#include "engine/archive_error.h"
// Placeholder until the libarchive implementation lands.
namespace parvela {
void compress_tar(const QStringList &, const QString &, ProgressFn) { throw ArchiveError("TAR support is not built yet"); }
void extract_tar(const QString &, const QString &, ProgressFn) { throw ArchiveError("TAR support is not built yet"); }
Listing list_tar(const QString &) { throw ArchiveError("TAR support is not built yet"); }
}
