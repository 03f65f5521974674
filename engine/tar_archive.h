#pragma once
// Tar archives on libarchive: write pax + gzip -9, read plain/gzip/bzip2/xz.
#include "engine/extract_options.h"
#include "engine/listing.h"
#include "engine/progress.h"

#include <QStringList>

namespace parvela {

void compress_tar(const QStringList &items, const QString &target, ProgressFn progress = {});
void extract_tar(const QString &src, const QString &dest, ProgressFn progress = {},
                 const ExtractOptions &options = {});
// Reads every chosen member's data through (and with it the gzip, bzip2 or xz checks) without
// writing anything; returns the number of files read. The first damaged member fails it.
qint64 test_tar(const QString &src, const ExtractOptions &options = {}, ProgressFn progress = {});
Listing list_tar(const QString &src);

} // namespace parvela
