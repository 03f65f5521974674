#pragma once
// ZIP archives on libzip: write (optionally WinZip AES-256), extract, list.
#include "engine/listing.h"
#include "engine/progress.h"

#include <QStringList>
#include <optional>

namespace parvela {

void compress_zip(const QStringList &items, const QString &target,
                  const std::optional<QString> &password = std::nullopt, ProgressFn progress = {});
void extract_zip(const QString &src, const QString &dest,
                 const std::optional<QString> &password = std::nullopt, ProgressFn progress = {});
Listing list_zip(const QString &src);

} // namespace parvela
