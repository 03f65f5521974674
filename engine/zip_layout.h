#pragma once
// Where the entries of a ZIP archive lie in its file. libzip 1.7 tells no entry's offset, and
// it trusts every central record: it reads an entry's data wherever the record points, after a
// local header whose signature and name it never looks at, even when that data belongs to
// another entry too (how an archive of 165 KiB declares 125 GiB: many records, one highly
// compressed kernel). The central directory libzip read is read here once more, for the
// offsets, and each entry's local header is checked before its data is read.
#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

#include <zip.h>

namespace parvela {

// An archive file open for reading at any offset, from several threads at once.
class ArchiveFile {
public:
    explicit ArchiveFile(const QString &path);
    ~ArchiveFile();
    ArchiveFile(const ArchiveFile &) = delete;
    ArchiveFile &operator=(const ArchiveFile &) = delete;

    quint64 size() const { return _size; }
    const QString &path() const { return _path; }
#ifndef _WIN32
    int fd() const { return _fd; }
#else
    void *handle() const { return _h; }
#endif
    // Reads up to n bytes at `offset`; the count read (short only at the end of the file).
    qint64 read_at(char *data, qint64 n, quint64 offset);

private:
    QString _path;
    quint64 _size = 0;
#ifdef _WIN32
    void *_h = nullptr;
#else
    int _fd = -1;
#endif
};

struct EntrySpan {
    quint64 offset = 0;    // of the local header
    quint64 packed = 0;    // bytes of data after it, as the central record gives them
    quint64 limit = 0;     // where the next entry's local header (or the central directory) starts
    QByteArray raw_name;   // as stored in the central record
    bool overlaps = false; // its data range meets another entry's
    // The modification time (seconds since the epoch, UTC) of the central record's Info-ZIP
    // extended timestamp (0x5455) or, without one, of its old Info-ZIP Unix field (0x5855).
    std::optional<qint64> unix_mtime;
};

// Where the archive in `file` starts: 0, or the number of bytes in front of it that its offsets
// do not count (the program of a self-extracting archive, a header a mail gateway put before it,
// a CRX header), found as the distance between where the central directory is and where the end
// record says it is. 0 where the file holds no end record that tells.
quint64 _zip_archive_start(ArchiveFile &file);

// The modification time of the Info-ZIP extra fields in `extra` (the extra field of a central
// record or of a local header, the same for both): the extended timestamp first, then the old
// Unix field. macOS Archive Utility writes both in the local header only.
std::optional<qint64> _unix_mtime_of(const char *extra, qsizetype n);

// One span per entry of `za`, in its order, from the central directory of `file` that is the one
// libzip read (the same sizes, checksums and methods, entry by entry). Throws ArchiveError naming
// `src` when there is none such, which only a damaged or hand-made file gives.
std::vector<EntrySpan> _zip_entry_spans(ArchiveFile &file, zip_t *za, const QString &src);

// Throws ArchiveError naming `shown` when the entry cannot be read as the central directory
// describes it: its data overlaps another entry's, or its local header is not there, bears
// another name, or reaches into the next entry. Reads the local header only (one read, the extra
// field mostly with it). Returns where the entry's data starts in the file; with `local_mtime`,
// sets it to the time of the local header's Info-ZIP fields (see _unix_mtime_of).
quint64 _check_entry_span(ArchiveFile &file, const EntrySpan &span, const QString &shown,
                          std::optional<qint64> *local_mtime = nullptr);

} // namespace parvela
