#pragma once
// Where the entries of a ZIP archive lie in its file. libzip 1.7 tells no entry's offset, and
// it trusts every central record: it reads an entry's data wherever the record points, after a
// local header whose signature and name it never looks at, even when that data belongs to
// another entry too (how an archive of 165 KiB declares 125 GiB: many records, one highly
// compressed kernel). The central directory libzip read is read here once more, for the
// offsets, and each entry's local header is checked before its data is read.
#include <QByteArray>
#include <QString>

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
};

// One span per entry of `za`, in its order, from the central directory of `file` that is the one
// libzip read (the same sizes, checksums and methods, entry by entry). Throws ArchiveError naming
// `src` when there is none such, which only a damaged or hand-made file gives.
std::vector<EntrySpan> _zip_entry_spans(ArchiveFile &file, zip_t *za, const QString &src);

// Throws ArchiveError naming `shown` when the entry cannot be read as the central directory
// describes it: its data overlaps another entry's, or its local header is not there, bears
// another name, or reaches into the next entry. Reads the local header only (one read). Returns
// where the entry's data starts in the file.
quint64 _check_entry_span(ArchiveFile &file, const EntrySpan &span, const QString &shown);

} // namespace parvela
