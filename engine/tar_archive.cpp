#include "engine/tar_archive.h"

#include "engine/archive_error.h"
#include "engine/archive_kinds.h"
#include "engine/name_decoding.h"
#include "engine/fs_util.h"
#include "engine/parallel_deflate.h"
#include "engine/parallel_work.h"
#include "engine/safe_output.h"
#include "engine/win_fs.h"
#include "engine/scratch_files.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStringDecoder>

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#ifndef _WIN32
#include <clocale>
#include <langinfo.h>
#else
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace parvela {

static constexpr qint64 kChunk = 1048576;

namespace {

struct ReadFree {
    void operator()(archive *a) const { archive_read_free(a); }
};
struct WriteFree {
    void operator()(archive *a) const { archive_write_free(a); }
};
struct EntryFree {
    void operator()(archive_entry *e) const { archive_entry_free(e); }
};
using Reader = std::unique_ptr<archive, ReadFree>;
using Writer = std::unique_ptr<archive, WriteFree>;
using EntryPtr = std::unique_ptr<archive_entry, EntryFree>;

QString lib_text(archive *a)
{
    const char *s = archive_error_string(a);
    return s ? QString::fromUtf8(s) : QStringLiteral("unknown error");
}

// libarchive converts names between an archive's character set and that of the current locale.
// In a locale that is not UTF-8 (LANG=C, none set, or one that was never generated) every
// non-ASCII name fails that conversion: the writer then hands a null name to strlen and the
// reader drops the name. Names are UTF-8 throughout this program, so libarchive is used with a
// UTF-8 LC_CTYPE on the calling thread only (uselocale), whatever the process locale is; the
// other categories (the language of system messages) stay the process's own.
class Utf8Names {
public:
    Utf8Names()
    {
#ifndef _WIN32
        const char *cs = nl_langinfo(CODESET);
        if (cs && (qstricmp(cs, "UTF-8") == 0 || qstricmp(cs, "utf8") == 0))
            return;
        static const locale_t utf8 = make();
        if (utf8)
            _old = uselocale(utf8);
#endif
    }
    ~Utf8Names()
    {
#ifndef _WIN32
        if (_old)
            uselocale(_old);
#endif
    }
    Utf8Names(const Utf8Names &) = delete;
    Utf8Names &operator=(const Utf8Names &) = delete;

private:
#ifndef _WIN32
    static locale_t make()
    {
        // C.UTF-8 is built into glibc from 2.35 and into musl; the others are for older systems.
        for (const char *name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
            const locale_t base = duplocale(LC_GLOBAL_LOCALE);
            if (!base)
                return nullptr;
            if (const locale_t l = newlocale(LC_CTYPE_MASK, name, base))
                return l;
            freelocale(base);
        }
        return nullptr;
    }
    locale_t _old = nullptr;
#endif
};

ArchiveError tar_error(const QString &archive_path, const QString &what)
{
    return ArchiveError(what, last_component(archive_path));
}

// The gzip stream under the tar writer. libarchive's own gzip filter would always let the
// end-of-archive blocks through when the archive is closed; here a failed archive is closed
// without them (or the padding of a half-written member): nothing more is compressed for a
// file that is removed.
//
// The gzip stream is compressed on every core (see parallel_deflate.h): one standard member,
// level 9 as `gzip -9`, within a few bytes per 256 KiB of what gzip itself writes.
class GzipSink {
public:
    // `file` is open for writing, unbuffered: the compressed data comes in blocks of its own,
    // and a failed write tells why at once (a buffered one that fails half-way on a full disk
    // says "Unknown error").
    explicit GzipSink(QFile &file) : file_(file)
    {
        gz_ = std::make_unique<ParallelDeflateWriter>(
            [this](const char *data, qint64 n) {
                // A short write is followed by one that fails with the reason.
                while (n > 0) {
                    const qint64 w = file_.write(data, n);
                    if (w <= 0)
                        throw ArchiveError(file_.errorString());
                    data += w;
                    n -= w;
                }
            },
            9, ParallelDeflateWriter::Wrap::Gzip, worker_count());
    }

    bool discard = false;
    QString error;

    bool put(const void *data, size_t n)
    {
        try {
            gz_->write(static_cast<const char *>(data), static_cast<qint64>(n));
            return true;
        } catch (const std::exception &e) {
            error = error_text(e);
            return false;
        }
    }

    // Ends the gzip stream and closes the file; `shown` names the archive in a failure.
    void finish(const QString &shown)
    {
        bool ok = error.isEmpty();
        if (ok) {
            try {
                gz_->finish();
            } catch (const std::exception &e) {
                error = error_text(e);
                ok = false;
            }
        }
        gz_.reset();
        file_.close();
        if (!ok || file_.error() != QFileDevice::NoError)
            throw ArchiveError(error.isEmpty() ? file_.errorString() : error,
                               QStringLiteral("cannot write ") + QDir::toNativeSeparators(shown));
    }

private:
    QFile &file_;
    std::unique_ptr<ParallelDeflateWriter> gz_;
};

la_ssize_t sink_write(archive *a, void *client, const void *data, size_t n)
{
    auto *sink = static_cast<GzipSink *>(client);
    if (sink->discard)
        return static_cast<la_ssize_t>(n);
    if (!sink->put(data, n)) {
        archive_set_error(a, EIO, "%s", sink->error.toUtf8().constData());
        return -1;
    }
    return static_cast<la_ssize_t>(n);
}

// A gzip-compressed archive is inflated here rather than by libarchive's gzip filter: libarchive
// stops reading at the tar end-of-archive blocks and never checks the gzip trailer (CRC-32 and
// length), so damage that inflate itself cannot see would pass unnoticed. GNU tar sees it through
// gzip; here finish() reads the stream to its end and checks.
class GunzipSource {
public:
    // `verify` false skips computing and checking the CRC-32: for a pass that only adds up
    // sizes beside an extraction, which checks it.
    // With `cancel`, the inflating thread runs on spare time only and stops, failing the read,
    // once *cancel is set.
    // `fd` (taken over), when not -1: the archive as this reader's own open file, read instead
    // of opening `path`.
    explicit GunzipSource(const QString &path, bool verify = true, const std::atomic<bool> *cancel = nullptr, int fd = -1)
        : file_(path), in_(1 << 16), cancel_(cancel)
    {
        if (fd >= 0 ? !file_.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle) : !file_.open(QIODevice::ReadOnly)) {
            if (fd >= 0)
                ::close(fd);
            throw tar_error(path, file_.errorString());
        }
        if (inflateInit2(&zs_, 15 + 16) != Z_OK)
            throw ArchiveError(QStringLiteral("cannot start gzip decompression"));
        ready_ = true;
        // zlib's own CRC-32 took a tenth of a one-core extraction; the trailer is checked here
        // instead, with libdeflate's faster one (_crc32).
        inflateValidate(&zs_, 0);
        verify_ = verify;
    }
    ~GunzipSource()
    {
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        if (worker_.joinable())
            worker_.join();
        if (ready_)
            inflateEnd(&zs_);
    }

    static bool is_gzip(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) && f.read(2) == QByteArray("\x1f\x8b", 2);
    }
#ifndef _WIN32
    static bool is_gzip(int fd)
    {
        char magic[2] = {};
        return ::pread(fd, magic, 2, 0) == 2 && magic[0] == '\x1f' && magic[1] == '\x8b';
    }
#else
    // `fd` is a new one, at the start of the file, and stays there.
    static bool is_gzip(int fd)
    {
        char magic[2] = {};
        const bool got = _read(fd, magic, 2) == 2;
        _lseeki64(fd, 0, SEEK_SET);
        return got && magic[0] == '\x1f' && magic[1] == '\x8b';
    }
#endif

    // Up to 1 MiB of tar data in *buf (valid until the next call); 0 at the end of the last gzip
    // member; -1 on failure. Inflating runs a few MiB ahead on a thread of its own, so that it
    // overlaps with writing the extracted files. Chunks go round between the two threads and are
    // filled whole, so neither side allocates or copies per chunk.
    qint64 pull(const void **buf)
    {
        std::unique_lock<std::mutex> lock(m_);
        if (!worker_.joinable() && !ended_)
            worker_ = std::thread([this] { inflate_ahead(); });
        if (current_.data)
            spare_.push_back(std::move(current_));
        cv_.wait(lock, [&] { return !ready_q_.empty() || ended_; });
        if (!ready_q_.empty()) {
            current_ = std::move(ready_q_.front());
            ready_q_.pop_front();
            lock.unlock();
            cv_.notify_all();
            *buf = current_.data.get();
            return static_cast<qint64>(current_.size);
        }
        return failed_ ? -1 : 0;
    }

    // Reads what libarchive left after the end-of-archive blocks, so the trailer is checked.
    // (`error` is written by the inflating thread before it ends, read here after.)
    void finish(const QString &src)
    {
        const void *buf = nullptr;
        qint64 n = 0;
        while ((n = pull(&buf)) > 0) {
        }
        if (n < 0)
            throw tar_error(src, error);
    }

    // After a read of the tar failed: the rest of the stream is read, and the gzip stream's own
    // damage (a CRC that does not match, data that does not inflate, an early end) is told, or
    // nothing when the stream is sound. libarchive tells such damage in words of its own
    // ("Truncated input file", "Damaged tar archive"), depending on where it notices, so listing
    // and extracting one archive could name two faults.
    QString damage()
    {
        const void *buf = nullptr;
        qint64 n = 0;
        while ((n = pull(&buf)) > 0) {
        }
        return n < 0 ? error : QString();
    }

    QString error;

private:
    struct Chunk {
        std::unique_ptr<char[]> data;
        size_t size = 0;
    };
    static constexpr size_t kChunkBytes = 1 << 20;
    static constexpr size_t kAhead = 4; // chunks inflated and not yet taken

    void inflate_ahead()
    {
        if (cancel_)
            run_on_spare_time();
        for (;;) {
            if (cancel_ && cancel_->load()) {
                {
                    std::lock_guard<std::mutex> lock(m_);
                    error = QStringLiteral("stopped");
                    failed_ = ended_ = true;
                }
                cv_.notify_all();
                return;
            }
            Chunk c;
            {
                std::unique_lock<std::mutex> lock(m_);
                cv_.wait(lock, [&] { return stop_ || ready_q_.size() < kAhead; });
                if (stop_)
                    return;
                if (!spare_.empty()) {
                    c = std::move(spare_.back());
                    spare_.pop_back();
                }
            }
            if (!c.data)
                c.data = std::make_unique_for_overwrite<char[]>(kChunkBytes);
            const qint64 n = inflate_into(c.data.get(), kChunkBytes);
            std::unique_lock<std::mutex> lock(m_);
            if (n <= 0) {
                failed_ = n < 0;
                ended_ = true;
                lock.unlock();
                cv_.notify_all();
                return;
            }
            c.size = static_cast<size_t>(n);
            ready_q_.push_back(std::move(c));
            lock.unlock();
            cv_.notify_all();
        }
    }

    // Fills `out` with up to `cap` inflated bytes; fewer only at the end of the stream. Returns
    // how many, 0 at the end, -1 on failure.
    qint64 inflate_into(char *out, size_t cap)
    {
        zs_.next_out = reinterpret_cast<Bytef *>(out);
        zs_.avail_out = static_cast<uInt>(cap);
        while (!done_ && zs_.avail_out > 0) {
            if (zs_.avail_in == 0 && !eof_in_ && !refill())
                return -1;
            Bytef *const from = zs_.next_out;
            const int rc = inflate(&zs_, Z_NO_FLUSH);
            if (verify_) {
                const size_t made = size_t(zs_.next_out - from);
                crc_ = _crc32(crc_, from, made);
                length_ += quint32(made);
            }
            if (rc == Z_STREAM_END) {
                if (verify_ && !trailer_matches())
                    return -1;
                // Concatenated gzip members form one stream, as gzip -d reads them.
                if (zs_.avail_in == 0 && !eof_in_ && !refill())
                    return -1;
                if (zs_.avail_in >= 2 && zs_.next_in[0] == 0x1f && zs_.next_in[1] == 0x8b) {
                    inflateReset(&zs_);
                    crc_ = 0;
                    length_ = 0;
                } else {
                    done_ = true;
                }
            } else if (rc == Z_DATA_ERROR) {
                const QString why = QString::fromLatin1(zs_.msg ? zs_.msg : "invalid data");
                error = why == u"incorrect data check" ? QStringLiteral("gzip CRC mismatch, the archive is corrupt")
                                                       : QStringLiteral("corrupt gzip data (%1)").arg(why);
                return -1;
            } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && zs_.avail_in == 0 && !eof_in_)) {
                error = eof_in_ ? QStringLiteral("truncated gzip input") : QStringLiteral("gzip decompression failed");
                return -1;
            }
        }
        return static_cast<qint64>(cap - zs_.avail_out);
    }

    // The member's trailer (RFC 1952: CRC-32 and length, little-endian) against what was
    // inflated. zlib has just read it: the 8 bytes before next_in, some of them perhaps at the
    // end of the previous buffer.
    bool trailer_matches()
    {
        const size_t used = size_t(zs_.next_in - reinterpret_cast<Bytef *>(in_.data()));
        unsigned char t[8];
        for (size_t i = 0; i < 8; ++i) {
            const size_t back = 8 - i; // bytes before next_in
            t[i] = back <= used ? static_cast<unsigned char>(in_[used - back]) : tail_[8 - (back - used)];
        }
        auto le32 = [&](int at) { return quint32(t[at]) | quint32(t[at + 1]) << 8 | quint32(t[at + 2]) << 16 | quint32(t[at + 3]) << 24; };
        if (le32(0) != crc_)
            error = QStringLiteral("gzip CRC mismatch, the archive is corrupt");
        else if (le32(4) != length_)
            error = QStringLiteral("corrupt gzip data (incorrect length check)");
        return error.isEmpty();
    }

    bool refill()
    {
        // The last 8 bytes read stay at hand for trailer_matches().
        if (filled_ >= 8) {
            std::memcpy(tail_, in_.data() + filled_ - 8, 8);
        } else if (filled_ > 0) {
            std::memmove(tail_, tail_ + filled_, 8 - filled_);
            std::memcpy(tail_ + 8 - filled_, in_.data(), filled_);
        }
        const qint64 n = file_.read(in_.data(), static_cast<qint64>(in_.size()));
        filled_ = n > 0 ? size_t(n) : 0;
        if (n < 0) {
            error = file_.errorString();
            return false;
        }
        eof_in_ = n == 0;
        zs_.next_in = reinterpret_cast<Bytef *>(in_.data());
        zs_.avail_in = static_cast<uInt>(n);
        return true;
    }

    QFile file_;
    z_stream zs_{};
    std::vector<char> in_;
    size_t filled_ = 0;         // bytes of in_ from the last read
    unsigned char tail_[8] = {}; // the 8 bytes read before those
    bool verify_ = true;
    quint32 crc_ = 0, length_ = 0; // of the member being inflated
    const std::atomic<bool> *cancel_;
    bool ready_ = false, eof_in_ = false, done_ = false;

    std::thread worker_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Chunk> ready_q_;  // inflated, not yet taken
    std::vector<Chunk> spare_;   // taken and given back, to be filled again
    Chunk current_;              // what the last pull() returned
    bool ended_ = false, failed_ = false, stop_ = false;
};

la_ssize_t gunzip_read(archive *a, void *client, const void **buf)
{
    auto *src = static_cast<GunzipSource *>(client);
    const qint64 n = src->pull(buf);
    if (n < 0)
        archive_set_error(a, EINVAL, "%s", src->error.toUtf8().constData());
    return static_cast<la_ssize_t>(n);
}

// The archive file for libarchive's own filters (bzip2, xz, plain tar) when the reading must
// stop on request: libarchive's own file reader would read through a member of many GiB before
// the caller gets to look again.
struct StoppableFile {
    QFile file;
    std::vector<char> buf = std::vector<char>(1 << 16);
    const std::atomic<bool> *cancel = nullptr;

    static la_ssize_t read(archive *a, void *client, const void **out)
    {
        auto *f = static_cast<StoppableFile *>(client);
        if (f->cancel->load()) {
            archive_set_error(a, ECANCELED, "stopped");
            return -1;
        }
        const qint64 n = f->file.read(f->buf.data(), qint64(f->buf.size()));
        if (n < 0) {
            archive_set_error(a, EIO, "%s", f->file.errorString().toUtf8().constData());
            return -1;
        }
        *out = f->buf.data();
        return la_ssize_t(n);
    }
    static la_int64_t skip(archive *, void *client, la_int64_t n)
    {
        auto *f = static_cast<StoppableFile *>(client);
        const qint64 room = std::max<qint64>(0, f->file.size() - f->file.pos());
        const qint64 step = std::min<qint64>(n, room);
        return f->file.seek(f->file.pos() + step) ? step : 0;
    }
};

// A reader for plain, gzip, bzip2, xz (and whatever else libarchive recognises) tar, the
// compression told from the data.
struct TarReader {
    struct OwnFd {
        int fd = -1;
        OwnFd() = default;
        OwnFd(OwnFd &&o) noexcept : fd(std::exchange(o.fd, -1)) {}
        OwnFd &operator=(OwnFd &&) = delete;
        ~OwnFd()
        {
#ifndef _WIN32
            if (fd >= 0)
                ::close(fd);
#else
            if (fd >= 0)
                _close(fd);
#endif
        }
    } own; // libarchive's reader of a descriptor leaves it open
    std::unique_ptr<GunzipSource> gz;      // outlive the archive that reads from them
    std::unique_ptr<StoppableFile> file;
    Reader a;
    // A name's bytes as text. Current tars write UTF-8; GNU tar and bsdtar in a GBK locale
    // store the bytes of that locale as they are, and older tars those of Latin-1 and others:
    // see NameDecoder. Every member's name passes here in archive order, whatever is done with
    // the member, so that a listing, a test and an extraction give each member one name.
    NameDecoder names;
    QString name_text(const char *raw) { return names.text(QByteArray(raw)); }

    // After the last member: the rest of a gzip stream must check out too.
    void finish(const QString &src)
    {
        if (gz)
            gz->finish(src);
    }

    // Why reading failed: a damaged gzip stream under the tar is told as such.
    QString why()
    {
        if (gz)
            if (QString e = gz->damage(); !e.isEmpty())
                return e;
        return lib_text(a.get());
    }
};

// `verify` false and `cancel`: see GunzipSource. `held`, when not -1: the archive opened once at
// the start of the extraction, which this reader reads (an open file of its own of that file)
// instead of opening `src` again.
TarReader open_reader(const QString &src, bool verify = true, const std::atomic<bool> *cancel = nullptr, int held = -1)
{
    if (held < 0) {
        refuse_special_file(src);
        if (QFileInfo(src).isDir())
            throw tar_error(src, QStringLiteral("this is a folder, not an archive"));
    }
    int fd = -1;
#ifndef _WIN32
    if (held >= 0) {
        fd = reopen_for_reading(held, src);
        if (fd < 0)
            throw tar_error(src, QString::fromLocal8Bit(std::strerror(errno)));
    }
#else
    if (held >= 0) {
        fd = winfs::reopen_for_reading(held);
        if (fd < 0)
            throw tar_error(src, winfs::error_text(GetLastError()));
    }
#endif
    TarReader r;
    r.own.fd = fd; // until a reader takes it over
    r.a.reset(archive_read_new());
    if (!r.a)
        throw ArchiveError(QStringLiteral("out of memory"));
    archive *a = r.a.get();
    archive_read_support_filter_all(a);
    archive_read_support_format_tar(a);
    // No header character set is named: told to convert, libarchive drops a name that does not
    // convert altogether. The names' bytes are taken as they are and decoded by TarReader::names.
    int rc = ARCHIVE_OK;
    const bool gzip = fd >= 0 ? GunzipSource::is_gzip(fd) : GunzipSource::is_gzip(src);
    if (gzip) {
        r.gz = std::make_unique<GunzipSource>(src, verify, cancel, std::exchange(r.own.fd, -1));
        rc = archive_read_open(a, r.gz.get(), nullptr, gunzip_read, nullptr);
    } else if (cancel) {
        r.file = std::make_unique<StoppableFile>();
        r.file->file.setFileName(src);
        r.file->cancel = cancel;
        const bool opened = fd >= 0 ? r.file->file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)
                                    : r.file->file.open(QIODevice::ReadOnly);
        if (opened)
            r.own.fd = -1;
        if (!opened)
            throw tar_error(src, r.file->file.errorString());
        archive_read_set_callback_data(a, r.file.get());
        archive_read_set_read_callback(a, &StoppableFile::read);
        archive_read_set_skip_callback(a, &StoppableFile::skip);
        rc = archive_read_open1(a);
    } else if (fd >= 0) {
        rc = archive_read_open_fd(a, fd, 1 << 16);
    } else {
#ifdef _WIN32
        rc = archive_read_open_filename_w(a, reinterpret_cast<const wchar_t *>(src.utf16()), 1 << 16);
#else
        rc = archive_read_open_filename(a, QFile::encodeName(src).constData(), 1 << 16);
#endif
    }
    if (rc != ARCHIVE_OK)
        throw tar_error(src, r.why());
    return r;
}

// The next member, or nullptr at the end.
archive_entry *next_member(TarReader &r, const QString &src)
{
    archive_entry *e = nullptr;
    const int rc = archive_read_next_header(r.a.get(), &e);
    if (rc == ARCHIVE_EOF)
        return nullptr;
    if (rc < ARCHIVE_WARN)
        throw tar_error(src, r.why());
    if (const char *raw = archive_entry_pathname(e))
        r.name_text(raw);
    return e;
}

// A regular file that is not a hard link: what the listing and the totals count.
bool is_plain_file(archive_entry *e)
{
    return archive_entry_filetype(e) == AE_IFREG && archive_entry_hardlink(e) == nullptr;
}

// The name as _safe_join splits it, once it has accepted it.
QStringList parts_of(const QString &name)
{
    return _name_parts(name);
}

// The plain members met so far, by name as it is split into a path, with their sizes: what a
// hard link member may be extracted as (a copy of one of them) and what it adds to the total.
class LinkTargets {
public:
    explicit LinkTargets(TarReader &r) : _r(r) {}
    void add(const QString &name, qint64 size) { _sizes.insert(parts_of(name).join(u'/'), size); }
    bool has(const QString &name) const { return _sizes.contains(parts_of(name).join(u'/')); }
    // The file this extraction wrote for `name` (device and inode): a hard link is a copy of
    // that file only, never of whatever is found under its name when the link comes.
    void wrote(const QString &name, std::optional<std::pair<quint64, quint64>> id)
    {
        if (id)
            _files.insert(parts_of(name).join(u'/'), *id);
        else
            _files.remove(parts_of(name).join(u'/'));
    }
    std::optional<std::pair<quint64, quint64>> file_of(const QString &name) const
    {
        const auto it = _files.constFind(parts_of(name).join(u'/'));
        return it == _files.constEnd() ? std::nullopt : std::optional<std::pair<quint64, quint64>>(*it);
    }

    // Whether `e` is a hard link to a plain member met before.
    bool links_to_one(archive_entry *e) const
    {
        const char *link = archive_entry_hardlink(e);
        return link && has(_r.name_text(link));
    }

    // What member `e` (called `name`) unpacks to, noting it when it is a plain member: its size,
    // or for a hard link to a plain member met before, that member's size; 0 for the others.
    qint64 size_of(archive_entry *e, const QString &name)
    {
        if (const char *link = archive_entry_hardlink(e)) {
            const auto it = _sizes.constFind(parts_of(_r.name_text(link)).join(u'/'));
            if (it == _sizes.constEnd())
                return 0;
            const qint64 size = *it;
            add(name, size);
            return size;
        }
        if (!is_plain_file(e))
            return 0;
        add(name, archive_entry_size(e));
        return archive_entry_size(e);
    }

private:
    TarReader &_r;
    QHash<QString, qint64> _sizes;
    QHash<QString, std::pair<quint64, quint64>> _files;
};

// A member without a readable name fails the operation: skipping it would lose it unseen.
QString member_name(TarReader &r, archive_entry *e, const QString &src)
{
    if (const char *raw = archive_entry_pathname(e))
        return r.name_text(raw);
    if (const char *u = archive_entry_pathname_utf8(e))
        return QString::fromUtf8(u);
    if (QString damage = r.gz ? r.gz->damage() : QString(); !damage.isEmpty())
        throw tar_error(src, damage);
    throw tar_error(src, QStringLiteral("the name of a member cannot be read (%1)").arg(lib_text(r.a.get())));
}

// The files of the selection looked at and, when small, read whole ahead of the tar writer, on
// threads of their own. For a tree of small files, opening and reading them one after another
// on the thread that feeds the writer (and with it the compressing workers) set the pace, not
// the compression. At most kWindow files or about kBytes are held ahead.
class ReadAhead {
public:
    struct File {
        std::optional<FileFacts> facts; // none: could not be looked at
        bool whole = false;             // `data` is all of it, read from the open file
        std::vector<char> data;
        qint64 size_after = 0;          // with `whole`: its size once read
        std::optional<ArchiveError> error; // with `whole` false: why it could not be read
    };

    // `facts[i]`: what was found of files[i] when the total was taken, or nothing.
    ReadAhead(const std::vector<SourceEntry> &files, const std::vector<std::optional<FileFacts>> &facts, int threads)
        : _files(files), _facts(facts), _slots(kWindow)
    {
        // Fewer readers when the system refuses one (EAGAIN under load); without any, a
        // failure, with nothing left running.
        for (int i = 0; i < threads; ++i) {
            try {
                _threads.emplace_back([this] { work(); });
            } catch (const std::system_error &) {
                if (_threads.empty())
                    throw;
                break;
            }
        }
    }
    ~ReadAhead()
    {
        {
            std::lock_guard<std::mutex> lock(_m);
            _stop = true;
        }
        _room.notify_all();
        for (std::thread &t : _threads)
            t.join();
    }
    ReadAhead(const ReadAhead &) = delete;
    ReadAhead &operator=(const ReadAhead &) = delete;

    // Files are taken in order: 0, 1, 2, ...
    //
    // Wake-ups are few on purpose: a broadcast to many waiting readers made the writer itself
    // wait (glibc's condition variable lets a broadcaster wait for the woken to get a core, and
    // with every core compressing that took seconds). The writer is woken only for the file it
    // waits for; readers that ran out of room sleep until a quarter of the window is free again.
    File take(size_t i)
    {
        std::unique_lock<std::mutex> lock(_m);
        std::optional<File> &slot = _slots[i % kWindow];
        if (!slot) {
            _wanted = i;
            _ready.wait(lock, [&] { return slot.has_value(); });
            _wanted = kNone;
        }
        File f = std::move(*slot);
        slot.reset();
        _taken = i + 1;
        _bytes -= qint64(f.data.size());
        const bool wake = _room_wanted && roomy(kWindow - kWindow / 4, kBytes - kBytes / 4);
        if (wake)
            _room_wanted = false;
        lock.unlock();
        if (wake)
            _room.notify_all();
        return f;
    }

private:
    static constexpr size_t kWindow = 512;
    static constexpr qint64 kBytes = 16 * kChunk;
    static constexpr size_t kNone = size_t(-1);

    bool roomy(size_t files, qint64 bytes) const { return _next - _taken < files && _bytes < bytes; }

    void work()
    {
        for (;;) {
            size_t i = 0;
            {
                std::unique_lock<std::mutex> lock(_m);
                // Several readers wake at once: each looks again. A file must never be taken on
                // while the one a window before it is still held (it would take its slot).
                while (!_stop && _next < _files.size() && !roomy(kWindow, kBytes)) {
                    _room_wanted = true;
                    _room.wait(lock, [&] { return _stop || !_room_wanted; });
                }
                if (_stop || _next >= _files.size())
                    return;
                i = _next++;
            }
            File f = load(_files[i], _facts[i]);
            bool wake = false;
            {
                std::lock_guard<std::mutex> lock(_m);
                _bytes += qint64(f.data.size());
                _slots[i % kWindow] = std::move(f);
                wake = _wanted == i;
            }
            if (wake)
                _ready.notify_one();
        }
    }

    static File load(const SourceEntry &e, const std::optional<FileFacts> &facts)
    {
        File f;
        try {
            f.facts = facts;
            if (!f.facts || f.facts->is_dir || f.facts->size > kChunk)
                return f; // the writer reads it in chunks (or meets the failure itself)
            QFile in(e.path);
            if (QString why; !open_source_file(in, QIODevice::ReadOnly | QIODevice::Unbuffered, why)) {
                f.error = ArchiveError(why, QStringLiteral("cannot read ") + QDir::toNativeSeparators(e.path));
                return f;
            }
            const qint64 size = in.size();
            f.data.resize(size_t(size));
            qint64 got = 0;
            while (got < size) {
                const qint64 n = in.read(f.data.data() + got, size - got);
                if (n < 0) {
                    f.error = ArchiveError(in.errorString(), QStringLiteral("cannot read ") + QDir::toNativeSeparators(e.path));
                    break;
                }
                if (n == 0) {
                    f.error = ArchiveError(QStringLiteral("the file became shorter while it was read"), QDir::toNativeSeparators(e.path));
                    break;
                }
                got += n;
            }
            if (f.error) {
                std::vector<char>().swap(f.data);
                return f;
            }
            f.size_after = in.size();
            f.whole = true;
        } catch (const std::exception &x) {
            std::vector<char>().swap(f.data);
            f.whole = false;
            f.error = ArchiveError(error_reason(x), QStringLiteral("cannot read ") + QDir::toNativeSeparators(e.path));
        }
        return f;
    }

    const std::vector<SourceEntry> &_files;
    const std::vector<std::optional<FileFacts>> &_facts;
    std::mutex _m;
    std::condition_variable _ready, _room;
    std::vector<std::optional<File>> _slots; // file i in _slots[i % kWindow]
    size_t _next = 0;  // the next file a reader takes on
    size_t _taken = 0; // the next file the writer takes
    qint64 _bytes = 0; // held in _slots
    size_t _wanted = kNone;    // the file the writer waits for
    bool _room_wanted = false; // readers wait for room
    bool _stop = false;
    std::vector<std::thread> _threads;
};

} // namespace

void compress_tar(const QStringList &items, const QString &target, ProgressFn progress)
{
    const Utf8Names utf8_names;
    const std::vector<SourceEntry> files = _collect(items);
    // Each file is looked at once: its size serves the total, its time and permissions the header.
    std::vector<std::optional<FileFacts>> facts;
    facts.reserve(files.size());
    qint64 total = 0;
    for (const SourceEntry &f : files) {
        facts.push_back(file_facts(f.path));
        if (facts.back())
            total += facts.back()->size;
    }
    Tracker tr(std::move(progress), total);

    // The target changes only once the archive is whole: a failure leaves what was there, and
    // a selection that holds the target itself is read before it is replaced.
    ScratchFile scratch(target);
    GzipSink sink(scratch.file());
    Writer w(archive_write_new());
    if (!w)
        throw ArchiveError(QStringLiteral("out of memory"));
    // pax: ustar headers, with extended records only where a name or number needs them.
    archive_write_set_format_pax_restricted(w.get());
    archive_write_set_bytes_per_block(w.get(), 0); // straight through to the sink, no blocking
    if (archive_write_open(w.get(), &sink, nullptr, sink_write, nullptr) != ARCHIVE_OK)
        throw tar_error(target, lib_text(w.get()));

    try {
        ReadAhead ahead(files, facts, std::clamp(worker_count() / 4, 1, 4));
        std::vector<char> buf;
        for (size_t i = 0; i < files.size(); ++i) {
            const SourceEntry &f = files[i];
            ReadAhead::File got = ahead.take(i);
            if (got.error)
                throw *got.error;
            QFile in(f.path);
            qint64 size = qint64(got.data.size());
            if (!got.whole) {
                if (QString why; !open_source_file(in, QIODevice::ReadOnly, why))
                    throw ArchiveError(why, QStringLiteral("cannot read ") + QDir::toNativeSeparators(f.path));
                size = in.size();
                if (!got.facts)
                    got.facts = file_facts(f.path);
            }
            const FileFacts facts = got.facts.value_or(FileFacts{});
            EntryPtr e(archive_entry_new());
#ifdef _WIN32
            archive_entry_set_pathname_utf8(e.get(), f.name.toUtf8().constData());
#else
            // The locale's bytes, which are UTF-8 here (Utf8Names): should no UTF-8 locale be
            // had at all, libarchive then stores them marked as raw bytes instead of failing.
            archive_entry_copy_pathname(e.get(), f.name.toUtf8().constData());
#endif
            archive_entry_set_filetype(e.get(), AE_IFREG);
            archive_entry_set_size(e.get(), size);
            archive_entry_set_perm(e.get(), facts.perm);
            const qint64 ms = facts.mtime_ms;
            const qint64 secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000); // before 1970 too
            archive_entry_set_mtime(e.get(), static_cast<time_t>(secs), static_cast<long>((ms - secs * 1000) * 1000000));
            if (archive_write_header(w.get(), e.get()) < ARCHIVE_WARN)
                throw ArchiveError(lib_text(w.get()), last_component(target) + QStringLiteral(": ") + f.name);
            qint64 written = 0;
            if (got.whole) {
                if (size > 0 && archive_write_data(w.get(), got.data.data(), size_t(size)) != size)
                    throw tar_error(target, lib_text(w.get()));
                written = size;
                tr.add(size);
            }
            if (written < size && buf.empty())
                buf.resize(kChunk);
            while (written < size) {
                const qint64 n = in.read(buf.data(), std::min<qint64>(kChunk, size - written));
                if (n < 0)
                    throw ArchiveError(in.errorString(), QStringLiteral("cannot read ") + QDir::toNativeSeparators(f.path));
                if (n == 0)
                    throw ArchiveError(QStringLiteral("the file became shorter while it was read"), QDir::toNativeSeparators(f.path));
                if (archive_write_data(w.get(), buf.data(), static_cast<size_t>(n)) != n)
                    throw tar_error(target, lib_text(w.get()));
                written += n;
                tr.add(n);
            }
            if (archive_write_finish_entry(w.get()) < ARCHIVE_WARN)
                throw tar_error(target, lib_text(w.get()));
            // Counted in full once stored, at its size now.
            const qint64 now = got.whole ? got.size_after : QFileInfo(f.path).size();
            if (now > written)
                tr.add(now - written);
        }
        if (archive_write_close(w.get()) != ARCHIVE_OK)
            throw tar_error(target, lib_text(w.get()));
        w.reset();
        sink.finish(target);
        scratch.commit();
    } catch (...) {
        if (w) {
            sink.discard = true; // no padding, no end-of-archive blocks
            archive_write_close(w.get());
            w.reset();
        }
        throw; // the scratch file goes with `scratch`
    }
}

namespace {

// The archive opened once for an extraction (on Windows a C runtime descriptor of its handle).
struct HeldTar {
    int fd = -1;
    explicit HeldTar(const QString &src)
    {
        refuse_special_file(src);
        if (QFileInfo(src).isDir())
            throw tar_error(src, QStringLiteral("this is a folder, not an archive"));
#ifndef _WIN32
        fd = ::open(QFile::encodeName(src).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            throw tar_error(src, QString::fromLocal8Bit(std::strerror(errno)));
#else
        winfs::Handle h = winfs::open_to_read(src);
        if (!h)
            throw tar_error(src, winfs::error_text(GetLastError()));
        fd = _open_osfhandle(intptr_t(h), _O_RDONLY | _O_BINARY);
        if (fd < 0) {
            winfs::close(h);
            throw tar_error(src, QStringLiteral("out of file descriptors"));
        }
#endif
    }
    ~HeldTar()
    {
#ifndef _WIN32
        ::close(fd);
#else
        _close(fd);
#endif
    }
    HeldTar(const HeldTar &) = delete;
    HeldTar &operator=(const HeldTar &) = delete;
    void guard(Destination &dest) const
    {
#ifndef _WIN32
        dest.reading(fd);
#else
        dest.reading_handle(reinterpret_cast<winfs::Handle>(_get_osfhandle(fd)));
#endif
    }
};

} // namespace

void extract_tar(const QString &src, const QString &dest, ProgressFn progress, const ExtractOptions &options)
{
    // The total is the sum of the members' sizes, known for a compressed tar only after a pass
    // through all of it. That pass runs beside the extraction, on a reader of its own, instead
    // of before it; until it has ended the reports carry the total 0 (the job window shows the
    // bytes done and a busy bar), then the true total. The pass runs on spare time only: where
    // no core is free, the extraction goes as fast as without it, and should it end first it
    // knows the total itself and stops the pass.
    const Utf8Names utf8_names;
    // The archive is opened once, here: both readers read this file, whatever is given its name
    // meanwhile (a member of the same name, extracted next to it).
    const HeldTar held(src);
    std::atomic<qint64> scanned{-1};
    std::atomic<bool> stop{false};
    std::thread scan;
    const bool counting = bool(progress); // without a callback there is nothing to total
    if (!counting)
        scanned = 0;
    else
        scan = std::thread([&] {
            const Utf8Names utf8_names;
            run_on_spare_time();
            try {
                TarReader r = open_reader(src, false, &stop, held.fd); // the extraction checks the CRC
                LinkTargets seen(r);
                qint64 sum = 0;
                while (archive_entry *e = next_member(r, src)) {
                    if (stop)
                        return;
                    if (!is_plain_file(e) && !archive_entry_hardlink(e))
                        continue;
                    const QString name = member_name(r, e, src);
                    if (options.only.contains(name))
                        sum += seen.size_of(e, name);
                }
                r.finish(src);
                scanned = sum;
            } catch (const std::exception &) {
                // The extraction meets the same damage and reports it.
            }
        });
    struct JoinScan {
        std::thread &t;
        std::atomic<bool> &stop;
        ~JoinScan()
        {
            stop = true;
            if (t.joinable())
                t.join();
        }
    } join_scan{scan, stop};
    Tracker tr(std::move(progress), 0);
    bool known = false;
    auto add = [&](qint64 n) {
        if (!known) {
            const qint64 t = scanned.load();
            if (t >= 0) {
                known = true;
                tr.total = t;
            }
        }
        tr.add(n);
    };

    // An archive that cannot be opened leaves no destination folder behind.
    TarReader r = open_reader(src, true, nullptr, held.fd);
    const std::shared_ptr<Destination> into = options.into ? options.into : Destination::open(dest);
    held.guard(*into);
    OutputFolders folders(into);
    archive *a = r.a.get();
    std::vector<char> buf;
    LinkTargets written(r); // the plain files this extraction wrote, for the hard links to them
    qint64 sizes = 0;    // of what was written so far: the total, once at the end
    CaseClaims claims(_folder_tells_case(*into));
    // The entries written under another name, told once the extraction has ended, well or not.
    std::vector<RenamedEntry> renamed;
    size_t refused_seen = 0;
    auto note_renamed = [&](const QString &name, const QString &path, const QString &own) {
        if (folders.renamed().size() > refused_seen) {
            refused_seen = folders.renamed().size();
            renamed.push_back({name, folders.renamed().back().written_as, false});
        } else if (path != own) {
            renamed.push_back({name, path, claims.case_only(own)});
        }
    };
    struct TellRenamed {
        const ExtractOptions &options;
        std::vector<RenamedEntry> &renamed;
        ~TellRenamed()
        {
            if (options.renamed)
                options.renamed->swap(renamed);
        }
    } tell_renamed{options, renamed};
    while (archive_entry *e = next_member(r, src)) {
        const char *link = archive_entry_hardlink(e);
        const bool folder = !link && archive_entry_filetype(e) == AE_IFDIR;
        if (!link && !is_plain_file(e) && !folder)
            continue;
        const QString name = member_name(r, e, src);
        // A chosen hard link whose file was not chosen has nothing written to copy: skipped.
        if (!options.only.contains(name))
            continue;
        if (!_safe_join(dest, name))
            continue;
        if (folder) {
            // A folder the archive holds as a member of its own is made, empty or not, as GNU
            // tar and bsdtar make it (with the default mode: a folder's own bits, applied before
            // its files are written, could lock them out).
            folders.make(parts_of(name));
            note_renamed(name, QString(), QString());
            continue;
        }
        // Where the destination ignores case, a file whose name differs from an earlier one's
        // only in case is kept beside it (CaseClaims).
        const QString own = parts_of(name).join(u'/');
        const QString path = claims.claim(own);
        const QStringList parts = path.split(u'/');
        const std::optional<qint64> mtime =
            archive_entry_mtime_is_set(e) ? std::optional<qint64>(archive_entry_mtime(e)) : std::nullopt;
        // The permission bits are restored as bsdtar and GNU tar restore them for a user other
        // than root: rwx for user, group and others, the umask applied, no set-id or sticky bit.
        const unsigned mode = unsigned(archive_entry_perm(e)) & 0777u;
        if (link) {
            // GNU tar stores a file with several names once, the other names as hard links to
            // it. A link to a plain file this extraction wrote is made a copy of that file;
            // nothing is linked, and a link to anything else (outside, not written) is skipped.
            const QString to = r.name_text(link);
            if (!_safe_join(dest, to) || !written.has(to))
                continue;
            // The file as it was written, under the name it was given.
            const QStringList from_parts = claims.claim(parts_of(to).join(u'/')).split(u'/');
            if (parts == from_parts)
                continue;
            QFile from;
            const auto want = written.file_of(to);
            if (!want || !folders.open_to_read(from_parts, from))
                continue;
#ifndef _WIN32
            // Only from the very file written for that member: a name given to another file
            // meanwhile (a link to a file this user could not read otherwise) is not copied.
            struct stat st {};
            if (fstat(from.handle(), &st) != 0 || quint64(st.st_dev) != want->first ||
                quint64(st.st_ino) != want->second)
                throw ArchiveError(QStringLiteral("the file it links to was replaced during the extraction"),
                                   QStringLiteral("Cannot copy ") + name);
#else
            winfs::Facts facts;
            if (!winfs::facts(reinterpret_cast<winfs::Handle>(_get_osfhandle(from.handle())), facts) ||
                facts.volume != want->first || facts.id != want->second)
                throw ArchiveError(QStringLiteral("the file it links to was replaced during the extraction"),
                                   QStringLiteral("Cannot copy ") + name);
#endif
            SafeOutput file(folders, parts, mode);
            if (buf.empty())
                buf.resize(kChunk);
            qint64 copied = 0;
            for (;;) {
                const qint64 n = from.read(buf.data(), kChunk);
                if (n < 0)
                    throw ArchiveError(from.errorString(), QStringLiteral("Cannot read ") + from_parts.join(u'/'));
                if (n == 0)
                    break;
                file.write(buf.data(), n);
                copied += n;
                add(n);
            }
            written.wrote(name, file.identity());
            file.finish(mtime);
            written.add(name, copied);
            sizes += copied;
            note_renamed(name, path, own);
            continue;
        }
        sizes += archive_entry_size(e);
        // A link already in the destination on the way is refused (SafeOutput throws).
        SafeOutput file(folders, parts, mode);
        // Straight from libarchive's buffer (the inflated chunk itself), without a copy. The
        // holes of a sparse member stay holes, as GNU tar and bsdtar leave them: a member of
        // 1 TiB that is all hole takes no room.
        qint64 pos = 0;
        auto hole_to = [&](qint64 to) {
            if (pos < to) {
                file.skip(to - pos);
                add(to - pos);
                pos = to;
            }
        };
        for (;;) {
            const void *block = nullptr;
            size_t len = 0;
            la_int64_t offset = 0;
            const int rc = archive_read_data_block(a, &block, &len, &offset);
            if (rc == ARCHIVE_EOF)
                break;
            if (rc < ARCHIVE_WARN || offset < pos)
                throw ArchiveError(rc < ARCHIVE_WARN ? r.why() : QStringLiteral("damaged data"),
                                   last_component(src) + QStringLiteral(": ") + name);
            hole_to(offset);
            if (len > 0) {
                file.write(static_cast<const char *>(block), qint64(len));
                add(qint64(len));
                pos += qint64(len);
            }
        }
        hole_to(archive_entry_size(e)); // a sparse member that ends in a hole has no block there
        written.wrote(name, file.identity());
        // Dates are data: the member's time is kept, and its permission bits. Owners are not.
        file.finish(mtime);
        written.add(name, pos);
        note_renamed(name, path, own);
    }
    r.finish(src);
    into->throw_if_refused();
    stop = true;
    if (scan.joinable())
        scan.join();
    if (!known && tr.done > 0) {
        // The extraction ended before the pass: one report with the total it found itself.
        tr.total = sizes;
        tr.add(0);
    }
}

Listing list_tar(const QString &src)
{
    const Utf8Names utf8_names;
    Listing rows;
    TarReader r = open_reader(src);
    LinkTargets seen(r);
    while (archive_entry *e = next_member(r, src)) {
        if (!is_plain_file(e) && !archive_entry_hardlink(e))
            continue; // folders, symbolic links, devices: not extracted, not shown
        const QString name = member_name(r, e, src);
        const bool shown = is_plain_file(e) || seen.links_to_one(e);
        const qint64 size = seen.size_of(e, name);
        if (!shown)
            continue;
        const QString time = archive_entry_mtime_is_set(e)
                                 ? QDateTime::fromSecsSinceEpoch(archive_entry_mtime(e)).toString(QStringLiteral("yyyy-MM-dd HH:mm"))
                                 : QStringLiteral("-");
        rows.push_back({name, size, size, time});
    }
    r.finish(src);
    return rows;
}

qint64 test_tar(const QString &src, const ExtractOptions &options, ProgressFn progress)
{
    const Utf8Names utf8_names;
    TarReader r = open_reader(src);
    archive *a = r.a.get();
    Tracker tr(std::move(progress), 0); // the total would take a pass of its own
    LinkTargets seen(r);
    qint64 files = 0; // counted as the listing counts them: hard links to a file are files too
    while (archive_entry *e = next_member(r, src)) {
        const QString name = member_name(r, e, src);
        if (!options.only.contains(name))
            continue;
        const bool shown = is_plain_file(e) || seen.links_to_one(e);
        seen.size_of(e, name);
        if (!shown)
            continue;
        ++files;
        // Tar keeps no checksum of the data: what shows damage is a member cut short and the
        // checks of the compression around it, both met by reading every block.
        for (;;) {
            const void *block = nullptr;
            size_t len = 0;
            la_int64_t offset = 0;
            const int rc = archive_read_data_block(a, &block, &len, &offset);
            if (rc == ARCHIVE_EOF)
                break;
            if (rc < ARCHIVE_WARN)
                throw ArchiveError(lib_text(a), last_component(src) + QStringLiteral(": ") + name);
            tr.add(qint64(len));
        }
    }
    r.finish(src);
    return files;
}

} // namespace parvela
