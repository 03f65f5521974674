#include "engine/zip_archive.h"
#include "engine/archive_error.h"
// Placeholder until the libzip implementation lands.
namespace parvela {
void compress_zip(const QStringList &, const QString &, const std::optional<QString> &, ProgressFn) { throw ArchiveError("ZIP support is not built yet"); }
void extract_zip(const QString &, const QString &, const std::optional<QString> &, ProgressFn) { throw ArchiveError("ZIP support is not built yet"); }
Listing list_zip(const QString &) { throw ArchiveError("ZIP support is not built yet"); }
}
