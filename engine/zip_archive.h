#pragma once
// ZIP archives on libzip: write (optionally WinZip AES-256), extract, list.
#include "engine/extract_options.h"
#include "engine/listing.h"
#include "engine/progress.h"

#include <QStringList>
#include <optional>

namespace parvela {

void compress_zip(const QStringList &items, const QString &target,
                  const std::optional<QString> &password = std::nullopt, ProgressFn progress = {});
void extract_zip(const QString &src, const QString &dest,
                 const std::optional<QString> &password = std::nullopt, ProgressFn progress = {},
                 const ExtractOptions &options = {});
Listing list_zip(const QString &src, NameEncoding names = NameEncoding::Auto);
// Reads the data of every chosen entry and checks it (CRC, AES authentication, sizes) without
// writing anything; returns the number of files checked. The first damaged entry fails it.
qint64 test_zip(const QString &src, const std::optional<QString> &password = std::nullopt,
                const ExtractOptions &options = {}, ProgressFn progress = {});

} // namespace parvela
