#pragma once
// 7z archives, made and read by the 7-Zip program run as a child process.
#include "engine/listing.h"
#include "engine/progress.h"

#include <QStringList>
#include <optional>

namespace parvela {

void compress_7z(const QStringList &items, const QString &target,
                 const std::optional<QString> &password = std::nullopt, ProgressFn progress = {});
void extract_7z(const QString &src, const QString &dest,
                const std::optional<QString> &password = std::nullopt, ProgressFn progress = {});
Listing list_7z(const QString &src, const std::optional<QString> &password = std::nullopt);

} // namespace parvela
