#pragma once
// Tar archives on libarchive: write pax + gzip -9, read plain/gzip/bzip2/xz.
#include "engine/listing.h"
#include "engine/progress.h"

#include <QStringList>

namespace parvela {

void compress_tar(const QStringList &items, const QString &target, ProgressFn progress = {});
void extract_tar(const QString &src, const QString &dest, ProgressFn progress = {});
Listing list_tar(const QString &src);

} // namespace parvela
