#pragma once
// 7z archives, made and read by the 7-Zip program run as a child process.
#include "engine/extract_options.h"
#include "engine/listing.h"
#include "engine/progress.h"

#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

namespace parvela {

class Destination;

void compress_7z(const QStringList &items, const QString &target,
                 const std::optional<QString> &password = std::nullopt, ProgressFn progress = {});
void extract_7z(const QString &src, const QString &dest,
                const std::optional<QString> &password = std::nullopt, ProgressFn progress = {},
                const ExtractOptions &options = {});
// 7-Zip's `t`: every entry read and checked, nothing written; returns the number of files.
qint64 test_7z(const QString &src, const std::optional<QString> &password = std::nullopt);
// The same for the entries `names` of a ZIP archive in methods libzip cannot read.
void test_zip_entries_7z(const QString &src, const QStringList &names, const std::optional<QString> &password);
Listing list_7z(const QString &src, const std::optional<QString> &password = std::nullopt);

// Only the entries of a 7z archive named in `names` (as list_7z gives them; folders, links and
// names the skip rule refuses are passed over), with the rules of extract_7z. Progress counts the
// chosen entries' bytes. A chosen entry 7-Zip does not write is an error.
// `renamed`, when given, receives the entries written under another name (see ExtractOptions).
void extract_7z_entries(const QString &src, const QString &dest, const QStringList &names,
                        const std::optional<QString> &password = std::nullopt, ProgressFn progress = {},
                        std::vector<RenamedEntry> *renamed = nullptr);

// Entries of a ZIP archive in compression methods libzip cannot read (LZMA, PPMd, Deflate64, XZ,
// Zstandard), extracted by 7-Zip into `dest` the way extract_7z does it. 7-Zip reads the archive
// `src` by the name `read_as` (the descriptor the extraction opened it with). `names` are the
// entries' names as the archive holds them, each one the skip rule takes; `bytes` their sizes
// together, handed to `add` as 7-Zip gets through them. Throws ArchiveError.
void extract_zip_entries_7z(const QString &src, const std::shared_ptr<Destination> &dest, const QString &read_as,
                            const QStringList &names, const std::optional<QString> &password, qint64 bytes,
                            const std::function<void(qint64)> &add, std::vector<RenamedEntry> *renamed = nullptr);

} // namespace parvela
