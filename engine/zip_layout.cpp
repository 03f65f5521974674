#include "engine/zip_layout.h"

#include "engine/archive_error.h"

#include <QFile>
#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>

#ifdef _WIN32
#include <QDir>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace parvela {

namespace {

constexpr quint32 LOCAL_SIG = 0x04034b50, CENTRAL_SIG = 0x02014b50, END_SIG = 0x06054b50,
                  END64_SIG = 0x06064b50, LOCATOR64_SIG = 0x07064b50;
constexpr qint64 LOCAL_FIXED = 30, CENTRAL_FIXED = 46, END_FIXED = 22, LOCATOR64_FIXED = 20, END64_FIXED = 56;
// The end record may be followed by a comment of up to 65535 bytes, and preceded by the ZIP64
// locator: as far back as libzip looks for it.
constexpr qint64 TAIL = 65535 + END_FIXED + LOCATOR64_FIXED;

quint16 le16(const char *p) { return qFromLittleEndian<quint16>(p); }
quint32 le32(const char *p) { return qFromLittleEndian<quint32>(p); }
quint64 le64(const char *p) { return qFromLittleEndian<quint64>(p); }

quint64 add_sat(quint64 a, quint64 b) { return b > ~quint64(0) - a ? ~quint64(0) : a + b; }

QByteArray read_block(ArchiveFile &file, quint64 offset, qint64 n)
{
    QByteArray b(n, Qt::Uninitialized);
    const qint64 got = file.read_at(b.data(), n, offset);
    b.truncate(std::max<qint64>(0, got));
    return b;
}

struct Directory {
    quint64 offset = 0, size = 0;
};

// The central directory that the end record at `end` (a file offset) describes, ZIP64 or not,
// for an archive that starts `start` bytes into the file (its offsets count from there).
bool directory_at(ArchiveFile &file, const QByteArray &tail, quint64 tail_at, quint64 end, quint64 start, Directory &d)
{
    const char *rec = tail.constData() + (end - tail_at);
    d.size = le32(rec + 12);
    d.offset = le32(rec + 16);
    if (end >= quint64(LOCATOR64_FIXED)) {
        const QByteArray loc = end - LOCATOR64_FIXED >= tail_at
                                   ? tail.mid(qsizetype(end - LOCATOR64_FIXED - tail_at), LOCATOR64_FIXED)
                                   : read_block(file, end - LOCATOR64_FIXED, LOCATOR64_FIXED);
        if (loc.size() == LOCATOR64_FIXED && le32(loc.constData()) == LOCATOR64_SIG) {
            const QByteArray e64 = read_block(file, add_sat(le64(loc.constData() + 8), start), END64_FIXED);
            if (e64.size() != END64_FIXED || le32(e64.constData()) != END64_SIG)
                return false;
            d.size = le64(e64.constData() + 40);
            d.offset = le64(e64.constData() + 48);
        }
    }
    d.offset = add_sat(d.offset, start);
    return add_sat(d.offset, d.size) <= end;
}

// Where an archive whose end record is at `end` starts, judged from where its central directory
// must end: right before the end record, or before the ZIP64 end record and its locator.
quint64 start_before(ArchiveFile &file, const QByteArray &tail, quint64 tail_at, quint64 end)
{
    const char *rec = tail.constData() + (end - tail_at);
    quint64 size = le32(rec + 12), offset = le32(rec + 16), cd_end = end;
    if (end >= quint64(LOCATOR64_FIXED + END64_FIXED)) {
        const QByteArray loc = read_block(file, end - LOCATOR64_FIXED, LOCATOR64_FIXED);
        if (loc.size() == LOCATOR64_FIXED && le32(loc.constData()) == LOCATOR64_SIG) {
            // The ZIP64 end record, where it lies in the file: right before the locator.
            const quint64 e64_at = end - LOCATOR64_FIXED - END64_FIXED;
            const QByteArray e64 = read_block(file, e64_at, END64_FIXED);
            if (e64.size() != END64_FIXED || le32(e64.constData()) != END64_SIG)
                return 0;
            size = le64(e64.constData() + 40);
            offset = le64(e64.constData() + 48);
            cd_end = e64_at;
        }
    }
    if (add_sat(offset, size) >= cd_end)
        return 0;
    return cd_end - size - offset;
}

// Reads the central records of `cd` into spans; false unless they are za's, one for one. Their
// offsets count from `start` in the file.
bool records_of(const QByteArray &cd, zip_t *za, quint64 count, quint64 start, std::vector<EntrySpan> &out)
{
    out.clear();
    out.reserve(count);
    qint64 at = 0;
    while (at < cd.size()) {
        if (cd.size() - at < CENTRAL_FIXED || out.size() >= count)
            return false;
        const char *r = cd.constData() + at;
        if (le32(r) != CENTRAL_SIG)
            return false;
        quint64 packed = le32(r + 20), unpacked = le32(r + 24), offset = le32(r + 42);
        const qint64 n = le16(r + 28), m = le16(r + 30), k = le16(r + 32);
        if (cd.size() - at < CENTRAL_FIXED + n + m + k)
            return false;
        const QByteArray name = cd.mid(at + CENTRAL_FIXED, n);
        if (unpacked == 0xffffffffu || packed == 0xffffffffu || offset == 0xffffffffu) {
            // The ZIP64 field holds, in this order, each of these three that is set to all ones.
            const char *x = r + CENTRAL_FIXED + n, *x_end = x + m;
            bool found = false;
            while (x_end - x >= 4 && !found) {
                const quint16 id = le16(x), len = le16(x + 2);
                if (x_end - x - 4 < len)
                    return false;
                if (id == 0x0001) {
                    const char *f = x + 4, *f_end = f + len;
                    for (quint64 *v : {&unpacked, &packed, &offset}) {
                        if (*v != 0xffffffffu)
                            continue;
                        if (f_end - f < 8)
                            return false;
                        *v = le64(f);
                        f += 8;
                    }
                    found = true;
                }
                x += 4 + len;
            }
            if (!found)
                return false;
        }
        // The same entry as libzip's of that index: names cannot tell (libzip gives the name of an
        // Info-ZIP Unicode Path field in place of the stored one), the sizes, checksum and method do.
        const zip_uint64_t i = out.size();
        const quint16 method = le16(r + 10);
        zip_stat_t st;
        if (zip_stat_index(za, i, ZIP_FL_UNCHANGED, &st) != 0 || !(st.valid & ZIP_STAT_COMP_SIZE) || st.comp_size != packed ||
            ((st.valid & ZIP_STAT_SIZE) && st.size != unpacked) || ((st.valid & ZIP_STAT_CRC) && st.crc != le32(r + 16)) ||
            (method != 99 && (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != method))
            return false;
        EntrySpan s;
        s.offset = add_sat(offset, start);
        s.packed = packed;
        s.raw_name = name;
        s.unix_mtime = _unix_mtime_of(r + CENTRAL_FIXED + n, m);
        out.push_back(std::move(s));
        at += CENTRAL_FIXED + n + m + k;
    }
    return out.size() == count;
}

// Marks the entries whose data meets another's. The smallest room an entry takes is its local
// header without extra field, its name and its data, so that entries without data, one after
// another, never meet; two records of one local header always do. The limit of each is where the
// next local header starts (or the central directory, for the last entry before it).
void find_overlaps(std::vector<EntrySpan> &spans, const Directory &d, quint64 file_size)
{
    std::vector<size_t> order(spans.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return spans[a].offset < spans[b].offset; });
    quint64 reach = 0;
    size_t reacher = spans.size();
    for (size_t k = 0; k < order.size(); ++k) {
        EntrySpan &s = spans[order[k]];
        if (reacher < spans.size() && s.offset < reach) {
            s.overlaps = true;
            spans[reacher].overlaps = true;
        }
        const quint64 end = add_sat(add_sat(s.offset, quint64(LOCAL_FIXED + s.raw_name.size())), s.packed);
        if (end > reach) {
            reach = end;
            reacher = order[k];
        }
        s.limit = k + 1 < order.size() ? spans[order[k + 1]].offset : s.offset < d.offset ? d.offset : file_size;
        if (s.offset < d.offset && s.limit > d.offset)
            s.limit = d.offset;
    }
}

} // namespace

#ifdef _WIN32

ArchiveFile::ArchiveFile(const QString &path) : _path(path)
{
    const std::wstring w = QDir::toNativeSeparators(path).toStdWString();
    HANDLE h = CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    LARGE_INTEGER n{};
    if (h == INVALID_HANDLE_VALUE || !GetFileSizeEx(h, &n)) {
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
        throw ArchiveError::naming(QStringLiteral("Cannot open %1 (Windows error %2)"), {path, QString::number(GetLastError())});
    }
    _h = h;
    _size = quint64(n.QuadPart);
}

ArchiveFile::~ArchiveFile() { CloseHandle(static_cast<HANDLE>(_h)); }

qint64 ArchiveFile::read_at(char *data, qint64 n, quint64 offset)
{
    qint64 got = 0;
    while (got < n) {
        OVERLAPPED o{};
        const quint64 at = offset + quint64(got);
        o.Offset = DWORD(at & 0xffffffffu);
        o.OffsetHigh = DWORD(at >> 32);
        DWORD r = 0;
        if (!ReadFile(static_cast<HANDLE>(_h), data + got, DWORD(std::min<qint64>(n - got, 1 << 30)), &r, &o) || r == 0)
            break;
        got += r;
    }
    return got;
}

#else

ArchiveFile::ArchiveFile(const QString &path) : _path(path)
{
    _fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (_fd < 0 || fstat(_fd, &st) != 0) {
        const int err = errno;
        if (_fd >= 0)
            ::close(_fd);
        throw ArchiveError(QString::fromLocal8Bit(std::strerror(err)), QStringLiteral("Cannot open ") + path);
    }
    _size = quint64(st.st_size);
}

ArchiveFile::~ArchiveFile() { ::close(_fd); }

qint64 ArchiveFile::read_at(char *data, qint64 n, quint64 offset)
{
    qint64 got = 0;
    while (got < n) {
        const ssize_t r = pread(_fd, data + got, size_t(n - got), off_t(offset + quint64(got)));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += r;
    }
    return got;
}

#endif

std::vector<EntrySpan> _zip_entry_spans(ArchiveFile &file, zip_t *za, const QString &src)
{
    const zip_int64_t count = zip_get_num_entries(za, ZIP_FL_UNCHANGED);
    if (count <= 0)
        return {};
    const quint64 size = file.size();
    const quint64 tail_at = size > quint64(TAIL) ? size - quint64(TAIL) : 0;
    const QByteArray tail = read_block(file, tail_at, qint64(size - tail_at));
    std::vector<EntrySpan> spans;
    // libzip took one of the end records found here; the right one is the one whose directory
    // holds its entries. The last is tried first: it is the one in all but hand-made files. Its
    // offsets count from the start of the file, or, when bytes were put in front of the archive
    // without mending them, from where the archive starts.
    for (qsizetype at = tail.lastIndexOf("PK\x05\x06"); at >= 0; at = at > 0 ? tail.lastIndexOf("PK\x05\x06", at - 1) : -1) {
        if (tail.size() - at < END_FIXED)
            continue;
        const quint64 end = tail_at + quint64(at);
        const quint64 moved = start_before(file, tail, tail_at, end);
        for (int k = 0; k < (moved ? 2 : 1); ++k) {
            const quint64 start = k ? moved : 0;
            Directory d;
            if (!directory_at(file, tail, tail_at, end, start, d) || d.size > (quint64(1) << 31))
                continue;
            const QByteArray cd = read_block(file, d.offset, qint64(d.size));
            if (quint64(cd.size()) != d.size || !records_of(cd, za, quint64(count), start, spans))
                continue;
            find_overlaps(spans, d, size);
            return spans;
        }
    }
    throw ArchiveError(
        QStringLiteral("Cannot read %1: its central directory is not where its end record says; the archive is damaged").arg(src));
}

quint64 _zip_archive_start(ArchiveFile &file)
{
    const quint64 size = file.size();
    const quint64 tail_at = size > quint64(TAIL) ? size - quint64(TAIL) : 0;
    const QByteArray tail = read_block(file, tail_at, qint64(size - tail_at));
    for (qsizetype at = tail.lastIndexOf("PK\x05\x06"); at >= 0; at = at > 0 ? tail.lastIndexOf("PK\x05\x06", at - 1) : -1) {
        if (tail.size() - at < END_FIXED)
            continue;
        const quint64 end = tail_at + quint64(at);
        const quint64 start = start_before(file, tail, tail_at, end);
        Directory d;
        if (!start || !directory_at(file, tail, tail_at, end, start, d))
            continue;
        // An archive of no entries has no central record to tell; one with entries must have
        // its first there, and its first local header at the start.
        const QByteArray first = read_block(file, d.offset, 4), local = read_block(file, start, 4);
        if (d.size == 0 || (first.size() == 4 && le32(first.constData()) == CENTRAL_SIG && local.size() == 4 &&
                            le32(local.constData()) == LOCAL_SIG))
            return start;
    }
    return 0;
}

std::optional<qint64> _unix_mtime_of(const char *extra, qsizetype n)
{
    std::optional<qint64> old_unix;
    for (const char *x = extra, *x_end = extra + n; x_end - x >= 4;) {
        const quint16 id = le16(x), len = le16(x + 2);
        const char *f = x + 4;
        if (x_end - f < len)
            break;
        // 0x5455: flags, then the times the flags name, the modification time first. 0x5855:
        // access time, modification time (then, in a local header, user and group ids).
        if (id == 0x5455 && len >= 5 && (quint8(f[0]) & 1))
            return qint64(le32(f + 1));
        if (id == 0x5855 && len >= 8 && !old_unix)
            old_unix = qint64(le32(f + 4));
        x = f + len;
    }
    return old_unix;
}

quint64 _check_entry_span(ArchiveFile &file, const EntrySpan &span, const QString &shown, std::optional<qint64> *local_mtime)
{
    const auto overlap = [&] {
        return ArchiveError(QStringLiteral("its data overlaps another entry's in the archive (overlapped components, as "
                                           "in a ZIP bomb); the archive is damaged"),
                            shown);
    };
    if (span.overlaps)
        throw overlap();
    const qint64 n = LOCAL_FIXED + span.raw_name.size();
    // The extra field follows the name; most are short and come with the same read.
    constexpr qint64 extra_room = 256;
    char fixed[LOCAL_FIXED + 512 + extra_room];
    QByteArray big;
    char *head = fixed;
    const qint64 want = n + (local_mtime ? extra_room : 0);
    if (want > qint64(sizeof fixed)) {
        big.resize(want);
        head = big.data();
    }
    const qint64 got = file.read_at(head, want, span.offset);
    if (got < n || le32(head) != LOCAL_SIG || le16(head + 26) != span.raw_name.size() ||
        std::memcmp(head + LOCAL_FIXED, span.raw_name.constData(), size_t(span.raw_name.size())) != 0)
        throw ArchiveError(
            QStringLiteral("%1: its local header does not match the central directory; the archive is damaged").arg(shown));
    const qint64 extra = le16(head + 28);
    const quint64 data = add_sat(span.offset, quint64(n + extra));
    if (add_sat(data, span.packed) > span.limit)
        throw overlap();
    if (local_mtime) {
        if (got >= n + extra) {
            *local_mtime = _unix_mtime_of(head + n, extra);
        } else {
            const QByteArray field = read_block(file, span.offset + quint64(n), extra);
            *local_mtime = _unix_mtime_of(field.constData(), field.size());
        }
    }
    return data;
}

} // namespace parvela
