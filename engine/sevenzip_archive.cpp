#include "engine/sevenzip_archive.h"
#include "engine/archive_error.h"
#include "engine/support.h"
// Placeholder until the 7-Zip driver lands.
namespace parvela {
void compress_7z(const QStringList &, const QString &, const std::optional<QString> &, ProgressFn) { throw ArchiveError("7z support is not built yet"); }
void extract_7z(const QString &, const QString &, const std::optional<QString> &, ProgressFn) { throw ArchiveError("7z support is not built yet"); }
Listing list_7z(const QString &, const std::optional<QString> &) { throw ArchiveError("7z support is not built yet"); }
qint64 uncompressed_size(const QString &) { return 0; }
}
