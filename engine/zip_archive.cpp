#include "engine/zip_archive.h"
#include "engine/per_thread.h"

#include "engine/archive_error.h"
#include "engine/archive_kinds.h"
#include "engine/fs_util.h"
#include "engine/parallel_deflate.h"
#include "engine/parallel_work.h"
#include "engine/safe_output.h"
#include "engine/scratch_files.h"
#include "engine/sevenzip_archive.h"
#include "engine/support.h"
#include "engine/winzip_aes.h"
#include "engine/zip_crypto.h"
#include "engine/zip_layout.h"
#include "engine/zip_names.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRandomGenerator>
#include <QSet>

#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#else
#include "engine/win_fs.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

#include <libdeflate.h>
#include <zlib.h>

namespace parvela {

namespace {

constexpr qint64 CHUNK = 1048576;

// Info-ZIP's extended timestamp: the exact modification time in UTC, where the DOS time of the
// header is local time in steps of two seconds. unzip, 7-Zip and bsdtar read it.
constexpr zip_uint16_t EF_TIMESTAMP = 0x5455;

struct ZipDiscard {
    void operator()(zip_t *z) const
    {
        if (z)
            zip_discard(z);
    }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;

struct ZipFileClose {
    void operator()(zip_file_t *f) const
    {
        if (f)
            zip_fclose(f);
    }
};
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileClose>;

QString code_text(int code)
{
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    const QString s = QString::fromUtf8(zip_error_strerror(&e));
    zip_error_fini(&e);
    return s;
}

bool has_password(const std::optional<QString> &pw) { return pw && !pw->isEmpty(); }

// ---------------------------------------------------------------------------------------------
// Writing

// Shared by the sources of one compress_zip call.
struct WriteState {
    Tracker *tr = nullptr;
    bool counting = true;    // off while a failed close is redone, so no byte is counted twice
    qint64 current = -1;     // index of the entry whose source was opened last
    QString failure;         // our own text for the first source failure
    // While set, entries with data come already deflated from this pool, one stream per entry
    // in entry order, and libzip copies them as they are. Files read by the workers are counted
    // as zip_close() takes them, through `shared` (the others as they are read).
    DeflatePool *pool = nullptr;
    SharedTracker *shared = nullptr;
    std::exception_ptr progress_failure; // thrown by the progress callback inside zip_close()
    // The pool's streams come encrypted (WinZip AES-256, see seal_first_block), every entry
    // through the pool, the empty ones too; libzip copies them as they are.
    bool encrypted = false;
};

// WinZip AES-256 for every entry written with a password.
constexpr int AES_KEY = 32;

// Run by the deflate workers on each compressed block: the first block of an entry gets the
// entry's own salt and keys (deriving them is most of the cost of encrypting a small file, so it
// runs on every core), is encrypted and, when it is the entry's only block, sealed with its code.
// The key stream of an entry's later blocks depends on where they fall in its compressed stream,
// known only once the blocks before them are done, so the writer encrypts those in order, with the
// cipher attached here.
void seal_first_block(AesKeyPool &keys, DeflateBlock &b)
{
    if (!b.first)
        return;
    std::vector<unsigned char> salt;
    std::shared_ptr<WinZipAes> aes = keys.next(salt);
    aes->encrypt(b.out.data(), b.out.size());
    std::vector<char> out;
    out.reserve(salt.size() + AES_VERIFIER + b.out.size() + AES_CODE);
    out.insert(out.end(), salt.begin(), salt.end());
    out.insert(out.end(), aes->verifier(), aes->verifier() + AES_VERIFIER);
    out.insert(out.end(), b.out.begin(), b.out.end());
    if (b.last) {
        unsigned char code[AES_CODE];
        aes->code(code);
        out.insert(out.end(), code, code + AES_CODE);
    } else {
        b.attached = std::move(aes);
    }
    b.out = std::move(out);
}

// A libzip source that reads one file in 1 MiB chunks while zip_close() writes its entry, and
// reports progress after each chunk. The file is opened only then (not when the entry is added),
// so thousands of entries never hold thousands of descriptors or buffers.
struct FileSource {
    QString path;
    QString name;
    qint64 index = 0;
    qint64 size = 0;
    time_t mtime = 0;
    WriteState *state = nullptr;
    std::unique_ptr<QFile> file;
    std::vector<char> buf;
    qint64 pos = 0, len = 0;
    bool eof = false;
    zip_error_t error;
    // The deflated stream taken from the pool: the block being copied, and the totals so far.
    std::unique_ptr<DeflateBlock> block;
    quint32 crc = 0;
    qint64 bytes_in = 0;
    std::shared_ptr<WinZipAes> aes; // the entry's cipher, from its first block on
    bool pooled() const { return state->pool && (size > 0 || state->encrypted); }

    FileSource() { zip_error_init(&error); }
    ~FileSource() { zip_error_fini(&error); }

    zip_int64_t fail(int code, const QString &what)
    {
        zip_error_set(&error, code, 0);
        if (state->failure.isEmpty() && !what.isEmpty())
            state->failure = what;
        return -1;
    }

    zip_int64_t run(void *data, zip_uint64_t n, zip_source_cmd_t cmd)
    {
        if ((cmd == ZIP_SOURCE_OPEN || cmd == ZIP_SOURCE_READ || cmd == ZIP_SOURCE_CLOSE || cmd == ZIP_SOURCE_STAT) &&
            pooled())
            return run_pooled(data, n, cmd);
        switch (cmd) {
        case ZIP_SOURCE_OPEN:
            state->current = index;
            file = std::make_unique<QFile>(path);
            if (QString why; !open_source_file(*file, QIODevice::ReadOnly | QIODevice::Unbuffered, why))
                return fail(ZIP_ER_OPEN, QStringLiteral("Cannot open %1: %2").arg(path, why));
            buf.resize(size_t(CHUNK));
            pos = len = 0;
            eof = false;
            return 0;
        case ZIP_SOURCE_READ: {
            if (pos == len && !eof) {
                qint64 got = 0;
                while (got < CHUNK) {
                    const qint64 r = file->read(buf.data() + got, CHUNK - got);
                    if (r < 0)
                        return fail(ZIP_ER_READ, QStringLiteral("Cannot read %1: %2").arg(path, file->errorString()));
                    if (r == 0) {
                        eof = true;
                        break;
                    }
                    got += r;
                }
                pos = 0;
                len = got;
                if (got > 0 && state->counting)
                    state->tr->add(got);
            }
            const qint64 k = qMin<qint64>(qint64(n), len - pos);
            memcpy(data, buf.data() + pos, size_t(k));
            pos += k;
            return k;
        }
        case ZIP_SOURCE_CLOSE:
            file.reset();
            std::vector<char>().swap(buf);
            return 0;
        case ZIP_SOURCE_STAT: {
            auto *st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, n, &error);
            if (!st)
                return -1;
            zip_stat_init(st);
            st->size = zip_uint64_t(size);
            st->mtime = mtime;
            st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
            return sizeof(*st);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&error, data, n);
        case ZIP_SOURCE_FREE:
            delete this;
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                   ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            zip_error_set(&error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }

    // The same commands for an entry deflated on the pool. STAT names the data Deflate, so
    // libzip neither compresses nor checks it; once the stream is read it adds the CRC-32 and
    // sizes, which libzip takes for the headers (encrypting on top, when asked to).
    zip_int64_t run_pooled(void *data, zip_uint64_t n, zip_source_cmd_t cmd)
    {
        switch (cmd) {
        case ZIP_SOURCE_OPEN:
            state->current = index;
            block.reset();
            pos = 0;
            eof = false;
            crc = 0;
            bytes_in = 0;
            aes.reset();
            return 0;
        case ZIP_SOURCE_READ:
            while (!block || pos == qint64(block->out.size())) {
                if (eof || (block && block->last)) {
                    eof = true;
                    return 0;
                }
                block = state->pool->pop();
                if (!block)
                    return fail(ZIP_ER_CANCELLED, QString());
                if (!block->error.isEmpty())
                    return fail(ZIP_ER_READ, block->error);
                if (block->stream != index)
                    return fail(ZIP_ER_INTERNAL, QStringLiteral("Cannot write %1: the compressed data is out of order").arg(name));
                crc = quint32(crc32_combine(crc, block->crc, z_off_t(block->size)));
                bytes_in += block->size;
                pos = 0;
                if (state->encrypted && !encrypt_rest())
                    return fail(ZIP_ER_INTERNAL, QStringLiteral("Cannot encrypt %1").arg(name));
                if (!block->path.isEmpty() && state->shared) {
                    try {
                        state->shared->add(block->size);
                    } catch (...) {
                        // Nothing may be thrown through libzip; compress_zip rethrows it.
                        state->progress_failure = std::current_exception();
                        return fail(ZIP_ER_CANCELLED, QString());
                    }
                }
            }
            {
                const qint64 k = qMin<qint64>(qint64(n), qint64(block->out.size()) - pos);
                memcpy(data, block->out.data() + pos, size_t(k));
                pos += k;
                return k;
            }
        case ZIP_SOURCE_CLOSE:
            block.reset();
            aes.reset();
            return 0;
        case ZIP_SOURCE_STAT: {
            auto *st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, n, &error);
            if (!st)
                return -1;
            zip_stat_init(st);
            st->mtime = mtime;
            st->comp_method = ZIP_CM_DEFLATE;
            st->size = zip_uint64_t(size);
            st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME | ZIP_STAT_COMP_METHOD;
            if (state->encrypted) {
                st->encryption_method = ZIP_EM_AES_256;
                st->valid |= ZIP_STAT_ENCRYPTION_METHOD;
            }
            if (eof) {
                st->size = zip_uint64_t(bytes_in);
                // AE-2, as WinZip and 7-Zip write it: the authentication code stands for the
                // CRC, which would tell about the plain data.
                st->crc = state->encrypted ? 0 : crc;
                st->valid |= ZIP_STAT_CRC;
            }
            return sizeof(*st);
        }
        default:
            return -1;
        }
    }

    // The blocks after an entry's first are encrypted here, in order (see seal_first_block);
    // the last one gets the code.
    bool encrypt_rest()
    {
        try {
            if (block->first) {
                aes = std::static_pointer_cast<WinZipAes>(block->attached);
                return block->last || aes;
            }
            if (!aes)
                return false;
            aes->encrypt(block->out.data(), block->out.size());
            if (block->last) {
                unsigned char code[AES_CODE];
                aes->code(code);
                block->out.insert(block->out.end(), code, code + AES_CODE);
                aes.reset();
            }
            return true;
        } catch (const std::exception &) {
            return false;
        }
    }

    static zip_int64_t callback(void *ud, void *data, zip_uint64_t n, zip_source_cmd_t cmd)
    {
        return static_cast<FileSource *>(ud)->run(data, n, cmd);
    }
};

// libzip writes no file for an archive without entries; an empty selection still gives a valid,
// empty archive: just the end-of-central-directory record.
void write_empty_zip(const QString &target)
{
    static const char eocd[22] = {'P', 'K', 5, 6};
    QFile f(target);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(eocd, sizeof eocd) != sizeof eocd || !f.flush())
        throw ArchiveError(f.errorString(), QStringLiteral("Cannot write ") + target);
}

// The archive as libzip writes it, through a source of our own: libzip's file source would
// write "<target>.XXXXXX" (its own mkstemp, a name it never tells), which a process ending
// mid-write could only guess at. Here the archive goes to a ScratchFile, made exclusively beside
// the target and registered, renamed onto the target when libzip commits it and removed when it
// rolls back (a name too long to take a suffix gets a short scratch name of its own). A new
// archive only: it reads as a file that is not there. Outlives the zip_t it is opened for.
class ArchiveTarget {
public:
    explicit ArchiveTarget(QString target) : _target(std::move(target)) { zip_error_init(&_error); }
    ~ArchiveTarget() { zip_error_fini(&_error); }
    ArchiveTarget(const ArchiveTarget &) = delete;
    ArchiveTarget &operator=(const ArchiveTarget &) = delete;

    ZipPtr open()
    {
        zip_error_t err;
        zip_error_init(&err);
        zip_source_t *src = zip_source_function_create(&ArchiveTarget::callback, this, &err);
        zip_t *za = src ? zip_open_from_source(src, ZIP_CREATE | ZIP_TRUNCATE, &err) : nullptr;
        if (!za) {
            const QString why = QString::fromUtf8(zip_error_strerror(&err));
            zip_error_fini(&err);
            if (src)
                zip_source_free(src);
            throw ArchiveError(why, QStringLiteral("Cannot create ") + _target);
        }
        zip_error_fini(&err);
        return ZipPtr(za);
    }

    // Why the scratch file could not be made or put in place, in the words of the file system
    // (libzip would keep only a code); nothing when it could.
    void rethrow_failure() const
    {
        if (_failure)
            std::rethrow_exception(_failure);
    }

private:
    static zip_int64_t callback(void *ud, void *data, zip_uint64_t len, zip_source_cmd_t cmd)
    {
        return static_cast<ArchiveTarget *>(ud)->run(data, len, cmd);
    }
    zip_int64_t fail(int zip_code, int sys = 0)
    {
        zip_error_set(&_error, zip_code, sys);
        return -1;
    }
    zip_int64_t run(void *data, zip_uint64_t len, zip_source_cmd_t cmd)
    {
        switch (cmd) {
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_SEEK,
                                                  ZIP_SOURCE_TELL, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                                  ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_COMMIT_WRITE,
                                                  ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE,
                                                  ZIP_SOURCE_REMOVE, -1);
        case ZIP_SOURCE_STAT:
            return fail(ZIP_ER_READ, ENOENT); // nothing to read: the archive is made afresh
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&_error, data, len);
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_BEGIN_WRITE:
            try {
                _scratch.emplace(_target);
            } catch (const std::exception &) {
                _failure = std::current_exception();
                return fail(ZIP_ER_TMPOPEN, EIO);
            }
#ifndef _WIN32
            // As libzip's own: an archive replaced keeps its permission bits.
            if (struct stat st {}; ::stat(QFile::encodeName(_target).constData(), &st) == 0 && S_ISREG(st.st_mode))
                (void)fchmod(_scratch->file().handle(), st.st_mode & 07777);
#endif
            return 0;
        case ZIP_SOURCE_WRITE: {
            if (!_scratch)
                return fail(ZIP_ER_INTERNAL);
            const qint64 n = _scratch->file().write(static_cast<const char *>(data), qint64(len));
            return n < 0 || quint64(n) != len ? fail(ZIP_ER_WRITE, errno ? errno : ENOSPC) : zip_int64_t(n);
        }
        case ZIP_SOURCE_SEEK_WRITE: {
            auto *args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &_error);
            if (!args || !_scratch)
                return -1;
            QFile &f = _scratch->file();
            const qint64 base = args->whence == SEEK_SET ? 0 : args->whence == SEEK_CUR ? f.pos() : f.size();
            const qint64 at = base + args->offset;
            if (at < 0 || !f.seek(at))
                return fail(ZIP_ER_SEEK, EINVAL);
            return 0;
        }
        case ZIP_SOURCE_TELL_WRITE:
            return _scratch ? zip_int64_t(_scratch->file().pos()) : fail(ZIP_ER_INTERNAL);
        case ZIP_SOURCE_COMMIT_WRITE:
            if (!_scratch)
                return fail(ZIP_ER_INTERNAL);
            try {
                _scratch->commit();
            } catch (const std::exception &) {
                _failure = std::current_exception();
                _scratch.reset();
                return fail(ZIP_ER_RENAME, EIO);
            }
            _scratch.reset();
            return 0;
        case ZIP_SOURCE_ROLLBACK_WRITE:
            _scratch.reset(); // removes the scratch file
            return 0;
        case ZIP_SOURCE_REMOVE:
            return 0; // an archive left without entries: nothing of ours is there
        default:
            return fail(ZIP_ER_OPNOTSUPP);
        }
    }

    const QString _target;
    std::optional<ScratchFile> _scratch;
    std::exception_ptr _failure;
    zip_error_t _error;
};

struct FileMeta {
    qint64 size = 0;
    qint64 mtime = 0;
    zip_uint32_t unix_mode = 0;
    bool read_only = false;
};

std::optional<FileMeta> file_meta(const QString &path)
{
    const auto f = file_facts(path);
    if (!f || f->is_dir)
        return std::nullopt;
    FileMeta m;
    m.size = f->size;
    m.mtime = f->mtime_ms / 1000; // as QDateTime::toSecsSinceEpoch
    m.unix_mode = zip_uint32_t(f->perm);
    m.read_only = !(f->perm & 0200);
    return m;
}

// Adds one file as a Deflate-6 entry with the file's time and permission bits; data is read
// later, by zip_close(). Returns an error text, or an empty one.
QString add_entry(zip_t *za, const SourceEntry &e, qint64 index, const FileMeta &meta,
                  const QByteArray *password, WriteState &state)
{
    auto *fs = new FileSource;
    fs->path = e.path;
    fs->name = e.name;
    fs->index = index;
    fs->size = meta.size;
    fs->mtime = time_t(meta.mtime);
    fs->state = &state;
    zip_source_t *src = zip_source_function(za, &FileSource::callback, fs);
    if (!src) {
        delete fs;
        return QStringLiteral("Cannot add %1: %2").arg(e.name, QString::fromUtf8(zip_strerror(za)));
    }
    const QByteArray name = e.name.toUtf8();
    // ZIP_FL_ENC_UTF_8 marks the name as known UTF-8, so libzip sets the language-encoding flag
    // for names that are not plain ASCII.
    const zip_int64_t idx = zip_file_add(za, name.constData(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
        zip_source_free(src);
        return QStringLiteral("Cannot add %1: %2").arg(e.name, QString::fromUtf8(zip_strerror(za)));
    }
    const auto i = zip_uint64_t(idx);
#ifdef _WIN32
    // MS-DOS attributes: archive, plus read-only when the file is.
    const int attrs_rc = zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_DOS, 0x20u | (meta.read_only ? 1u : 0u));
#else
    const int attrs_rc = zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, (0100000u | meta.unix_mode) << 16);
#endif
    const zip_uint32_t t = zip_uint32_t(meta.mtime);
    const zip_uint8_t ut[5] = {1, zip_uint8_t(t), zip_uint8_t(t >> 8), zip_uint8_t(t >> 16), zip_uint8_t(t >> 24)};
    if (attrs_rc < 0 || zip_file_set_mtime(za, i, time_t(meta.mtime), 0) < 0 ||
        (meta.mtime >= 0 && meta.mtime <= 0xffffffffLL &&
         zip_file_extra_field_set(za, i, EF_TIMESTAMP, ZIP_EXTRA_FIELD_NEW, ut, sizeof ut, ZIP_FL_LOCAL | ZIP_FL_CENTRAL) < 0) ||
        zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 6) < 0 ||
        // The entry is encrypted, with the archive's default password: data from the deflate
        // pool comes encrypted already (its source says so), and what libzip reads itself (a
        // failed entry written again) it encrypts.
        (password && zip_file_set_encryption(za, i, ZIP_EM_AES_256, nullptr) < 0))
        return QStringLiteral("Cannot add %1: %2").arg(e.name, QString::fromUtf8(zip_strerror(za)));
    return {};
}

// After a failure, keeps what was finished: the entries before `first_failed` are written (the
// rest dropped), so the target is a valid archive of them. Best effort; nothing finished, or a
// second failure, leaves the target as it was before the call.
void close_finished_part(ZipPtr &za, qint64 first_failed, WriteState &state)
{
    const zip_int64_t n = zip_get_num_entries(za.get(), 0);
    for (zip_int64_t i = n - 1; i >= first_failed && i >= 0; --i)
        zip_delete(za.get(), zip_uint64_t(i));
    if (first_failed <= 0)
        return; // za is discarded by its owner
    state.counting = false;
    if (zip_close(za.get()) == 0)
        (void)za.release();
}

// ---------------------------------------------------------------------------------------------
// Reading

struct ZipEntry {
    zip_uint64_t index = 0;
    QString name;
    qint64 size = 0;
    bool size_known = false;
    qint64 packed = 0;
    time_t mtime = 0;           // from the DOS date and time, as libzip reads them (local time)
    std::optional<qint64> utc;  // from the Info-ZIP time fields, when present (see extract_zip)
    // The permission bits of an entry made on a Unix host, as Info-ZIP, 7-Zip and bsdtar restore
    // them: read, write and execute for user, group and others, never set-id or sticky bits.
    std::optional<unsigned> mode;
    zip_uint16_t encryption = ZIP_EM_NONE;
    zip_int32_t method = ZIP_CM_STORE; // for WinZip AES the real one, as libzip reads it
    std::optional<zip_uint32_t> crc; // when the archive claims to have one
    bool is_dir = false;
    bool is_link = false;
};

void refuse_non_archive(const QString &src)
{
    refuse_special_file(src);
    if (QFileInfo(src).isDir())
        throw ArchiveError(QStringLiteral("this is a folder, not an archive"), QStringLiteral("Cannot open ") + src);
}

[[noreturn]] void open_failed(const QString &src, int code)
{
    if (code == ZIP_ER_NOENT)
        throw ArchiveError(QStringLiteral("the file does not exist"), QStringLiteral("Cannot open ") + src);
    if (code == ZIP_ER_NOZIP)
        throw ArchiveError(QStringLiteral("not a ZIP archive (%1)").arg(code_text(code)), QStringLiteral("Cannot open ") + src);
    throw ArchiveError(code_text(code), QStringLiteral("Cannot open the ZIP archive ") + src);
}

ZipPtr open_reader(const QString &src)
{
    refuse_non_archive(src);
    int code = 0;
#ifdef _WIN32
    // libzip's Windows build takes file names in UTF-8 (and opens them with the wide API); the
    // ANSI code page of encodeName would turn Chinese names into question marks.
    const QByteArray path = src.toUtf8();
#else
    const QByteArray path = QFile::encodeName(src);
#endif
    zip_t *za = zip_open(path.constData(), ZIP_RDONLY, &code);
    if (!za && code == ZIP_ER_INCONS)
        za = _zip_open_with_false_utf8_flags(src, &code);
    if (!za && (code == ZIP_ER_NOZIP || code == ZIP_ER_INCONS)) {
        // Bytes put in front of an archive without mending its offsets (a self-extractor's
        // program, a mail gateway's header): libzip looks for the central directory where the
        // end record says and finds no archive there. unzip and 7-Zip read such archives from
        // where they start; libzip is given the file from there on.
        quint64 start = 0, size = 0;
        try {
            ArchiveFile file(src);
            start = _zip_archive_start(file);
            size = file.size();
        } catch (const ArchiveError &) {
        }
        zip_error_t err;
        zip_error_init(&err);
        zip_source_t *part = start ? zip_source_file_create(path.constData(), start, zip_int64_t(size - start), &err) : nullptr;
        if (part) {
            za = zip_open_from_source(part, ZIP_RDONLY, &err);
            if (!za)
                zip_source_free(part);
        }
        zip_error_fini(&err);
    }
    if (!za)
        open_failed(src, code);
    return ZipPtr(za);
}

// The archive opened once at the start of an extraction or a test: its readers read that file,
// whatever is given its name meanwhile (an entry of the same name, extracted next to it).
std::unique_ptr<ArchiveFile> open_archive_file(const QString &src)
{
    refuse_non_archive(src);
    if (!QFileInfo::exists(src))
        open_failed(src, ZIP_ER_NOENT);
    return std::make_unique<ArchiveFile>(src);
}

// The name 7-Zip opens `file` by.
QString archive_child_path(const ArchiveFile &file)
{
#ifdef _WIN32
    return file.path();
#else
    return child_path(file.fd(), file.path());
#endif
}

// A libzip handle reading `file`, with a file position of its own.
ZipPtr open_reader(const ArchiveFile &file)
{
#ifdef _WIN32
    // A handle of its own to the file opened at the start (ReOpenFile: its own position), not the
    // file that has the name now. Archives libzip opens only by name (bytes in front, false
    // UTF-8 flags) are read by name, as before.
    HANDLE again = ReOpenFile(static_cast<HANDLE>(file.handle()), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    const int fd = again == INVALID_HANDLE_VALUE ? -1 : _open_osfhandle(intptr_t(again), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        if (again != INVALID_HANDLE_VALUE)
            CloseHandle(again);
        throw ArchiveError(winfs::error_text(GetLastError()), QStringLiteral("Cannot open ") + file.path());
    }
    int code = 0;
    if (zip_t *za = zip_fdopen(fd, ZIP_RDONLY, &code))
        return ZipPtr(za);
    _close(fd);
    return open_reader(file.path());
#else
    const int fd = reopen_for_reading(file.fd(), file.path());
    if (fd < 0)
        throw ArchiveError(QString::fromLocal8Bit(std::strerror(errno)), QStringLiteral("Cannot open ") + file.path());
    int code = 0;
    zip_t *za = zip_fdopen(fd, ZIP_RDONLY, &code);
    if (!za && code == ZIP_ER_INCONS) {
        // As open_reader(src) does, through this descriptor's own name (the same file).
        const QString self = QStringLiteral("/proc/self/fd/%1").arg(file.fd());
        za = _zip_open_with_false_utf8_flags(QFileInfo::exists(self) ? self : file.path(), &code);
        if (za) {
            ::close(fd);
            return ZipPtr(za);
        }
    }
    if (!za && (code == ZIP_ER_NOZIP || code == ZIP_ER_INCONS)) {
        // Bytes in front of the archive: read from where it starts, as open_reader(src) does.
        quint64 start = 0;
        try {
            start = _zip_archive_start(const_cast<ArchiveFile &>(file));
        } catch (const ArchiveError &) {
        }
        FILE *fp = start ? fdopen(fd, "rb") : nullptr;
        if (fp) {
            zip_error_t err;
            zip_error_init(&err);
            zip_source_t *part = zip_source_filep_create(fp, start, zip_int64_t(file.size() - start), &err);
            if (part) {
                za = zip_open_from_source(part, ZIP_RDONLY, &err);
                if (!za)
                    zip_source_free(part); // closes fp, and with it fd
            } else {
                fclose(fp);
            }
            zip_error_fini(&err);
            if (!za)
                open_failed(file.path(), code);
            return ZipPtr(za);
        }
    }
    if (!za) {
        ::close(fd);
        open_failed(file.path(), code);
    }
    return ZipPtr(za);
#endif
}

std::vector<ZipEntry> read_entries(zip_t *za, const QString &src, NameEncoding decoding = NameEncoding::Auto)
{
    const std::vector<QString> names = _zip_entry_names(za, decoding);
    std::vector<ZipEntry> out;
    out.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        zip_stat_t st;
        if (zip_stat_index(za, i, 0, &st) != 0)
            throw ArchiveError(QString::fromUtf8(zip_strerror(za)), QStringLiteral("Cannot read entry %1 of %2").arg(i).arg(src));
        ZipEntry e;
        e.index = i;
        e.name = names[i];
        e.size_known = (st.valid & ZIP_STAT_SIZE) && st.size <= zip_uint64_t(std::numeric_limits<qint64>::max());
        e.size = e.size_known ? qint64(st.size) : 0;
        e.packed = (st.valid & ZIP_STAT_COMP_SIZE) ? qint64(st.comp_size) : 0;
        e.mtime = (st.valid & ZIP_STAT_MTIME) ? st.mtime : 0;
        e.encryption = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) ? st.encryption_method : ZIP_EM_NONE;
        if (st.valid & ZIP_STAT_COMP_METHOD)
            e.method = st.comp_method;
        if (st.valid & ZIP_STAT_CRC)
            e.crc = st.crc;
        // Some Windows tools end folder names with a backslash (made "/" by _zip_entry_names).
        e.is_dir = e.name.endsWith(u'/');
        zip_uint8_t opsys = 0;
        zip_uint32_t attrs = 0;
        if (zip_file_get_external_attributes(za, i, 0, &opsys, &attrs) == 0 &&
            (opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X)) {
            e.is_link = ((attrs >> 16) & 0170000u) == 0120000u;
            // Some writers say Unix and store no mode at all: those files get the default.
            if ((attrs >> 16) != 0)
                e.mode = (attrs >> 16) & 0777u;
        }
        out.push_back(std::move(e));
    }
    return out;
}

bool is_aes(zip_uint16_t m) { return m == ZIP_EM_AES_128 || m == ZIP_EM_AES_192 || m == ZIP_EM_AES_256; }

// After libzip reported a CRC error at the end of an AE-2 entry (see winzip_aes.h): decides from
// the entry's own authentication code whether the data is genuine.
bool aes_entry_authentic(zip_t *za, const ZipEntry &e, const QByteArray &password)
{
    ZipFilePtr raw(zip_fopen_index(za, e.index, ZIP_FL_ENCRYPTED));
    if (!raw)
        return false;
    qint64 got = 0;
    return _winzip_aes_authentic(
        [&](char *buf, qint64 n) {
            const zip_int64_t r = zip_fread(raw.get(), buf, zip_uint64_t(n));
            // For a stored entry libzip checks the same zero CRC against the raw bytes too;
            // at the end of all of them that says nothing.
            if (r < 0 && got == e.packed && zip_error_code_zip(zip_file_get_error(raw.get())) == ZIP_ER_CRC)
                return qint64(0);
            got += r > 0 ? r : 0;
            return qint64(r);
        },
        aes_key_bytes(e.encryption), password);
}

// The names 7-Zip and WinZip give the methods they write that libzip may not read.
QString compression_name(zip_int32_t method)
{
    switch (method) {
    case 9: return QStringLiteral("Deflate64");
    case 12: return QStringLiteral("BZip2");
    case 14: return QStringLiteral("LZMA");
    case 93: return QStringLiteral("Zstandard");
    case 95: return QStringLiteral("XZ");
    case 96: return QStringLiteral("JPEG");
    case 97: return QStringLiteral("WavPack");
    case 98: return QStringLiteral("PPMd");
    default: return QStringLiteral("method %1").arg(method);
    }
}

// The error of a failed open or read of one entry, worded so the callers can tell a missing or
// wrong password ("encrypted", "password") and a checksum mismatch ("crc") from other damage.
[[noreturn]] void entry_failure(const ZipEntry &e, zip_error_t *err)
{
    const int code = zip_error_code_zip(err);
    const QString lib = QString::fromUtf8(zip_error_strerror(err));
    // Traditional ZIP encryption checks a password against one byte only, so one wrong password
    // in 256 gets through and then shows up as garbage: a CRC or inflate error. For such an
    // entry that is most likely a wrong password, and the user should be asked again.
    if (e.encryption == ZIP_EM_TRAD_PKWARE && (code == ZIP_ER_CRC || code == ZIP_ER_ZLIB))
        throw ArchiveError(QStringLiteral("wrong password or damaged data (%1)").arg(lib), e.name);
    switch (code) {
    case ZIP_ER_COMPNOTSUPP:
        // Extracted through 7-Zip where it is installed (extract_zip); this is the case without.
        throw ArchiveError(QStringLiteral("%1 (%2 compression; extracting it needs 7-Zip, which is not installed)")
                               .arg(lib, compression_name(e.method)),
                           e.name);
    case ZIP_ER_NOPASSWD:
        throw ArchiveError(QStringLiteral("the entry is encrypted and a password is needed (%1)").arg(lib), e.name);
    case ZIP_ER_WRONGPASSWD:
        throw ArchiveError(QStringLiteral("wrong password (%1)").arg(lib), e.name);
    case ZIP_ER_CRC:
        // libzip reports a failed WinZip AES authentication code as a CRC error; it means damaged
        // or altered data, not a wrong password (that fails the password check first).
        if (is_aes(e.encryption))
            throw ArchiveError(QStringLiteral("AES authentication failed, the data was damaged or altered"), e.name);
        throw ArchiveError(QStringLiteral("CRC error, the extracted data does not match its checksum (%1)").arg(lib), e.name);
    default:
        throw ArchiveError(lib, e.name);
    }
}

ArchiveError size_mismatch(const ZipEntry &e)
{
    return ArchiveError(QStringLiteral("the data does not match the size the archive gives for it (%1 bytes); "
                                       "the archive is corrupt")
                            .arg(e.size),
                        e.name);
}

// `name` split as _safe_join splits it, once it has accepted the name.
QStringList safe_parts(const QString &name)
{
    return _name_parts(name);
}

bool extracted(const ZipEntry &e, const QString &dest)
{
    return !e.is_link && _safe_join(dest, e.name).has_value();
}

// Reader handles shared by the extracting workers. Every handle holds its own copy of the
// central directory (libzip cannot share one), several MiB for an archive of many thousand
// entries, so a handle is opened only when all the open ones are busy. An entry of up to one
// chunk holds a handle only while it is inflated into memory, so a few serve all the workers
// (`small_cap`); a larger one keeps its handle while it streams to disk, so those may open one
// per worker (`cap`).
class ReaderPool {
public:
    ReaderPool(std::function<ZipPtr()> open, ZipPtr first, int small_cap, int cap)
        : _open(std::move(open)), _small_cap(std::max(1, small_cap)), _cap(std::max(_small_cap, cap))
    {
        _free.push_back(first.get());
        _all.push_back(std::move(first));
    }

    zip_t *take(bool large)
    {
        std::unique_lock<std::mutex> lock(_m);
        for (;;) {
            if (!_free.empty()) {
                zip_t *za = _free.back();
                _free.pop_back();
                return za;
            }
            if (int(_all.size()) + _opening < (large ? _cap : _small_cap))
                break;
            _cv.wait(lock);
        }
        ++_opening;
        lock.unlock();
        ZipPtr za;
        try {
            za = _open();
        } catch (...) {
            lock.lock();
            --_opening;
            _cv.notify_one();
            throw;
        }
        lock.lock();
        --_opening;
        _all.push_back(std::move(za));
        return _all.back().get();
    }

    void give(zip_t *za)
    {
        {
            std::lock_guard<std::mutex> lock(_m);
            _free.push_back(za);
        }
        _cv.notify_one();
    }

private:
    std::function<ZipPtr()> _open;
    int _small_cap, _cap;
    std::mutex _m;
    std::condition_variable _cv;
    std::vector<ZipPtr> _all;
    std::vector<zip_t *> _free;
    int _opening = 0;
};

// A handle taken from a ReaderPool, given back on every path.
class ReaderLease {
public:
    ReaderLease(ReaderPool &pool, bool large) : _pool(pool), _za(pool.take(large)) {}
    ~ReaderLease() { release(); }
    ReaderLease(const ReaderLease &) = delete;
    ReaderLease &operator=(const ReaderLease &) = delete;
    zip_t *get() const { return _za; }
    void release()
    {
        if (_za)
            _pool.give(std::exchange(_za, nullptr));
    }

private:
    ReaderPool &_pool;
    zip_t *_za;
};

// Extracts one entry through a handle of `readers`, so that several can run side by side.
// `password` is the caller's (empty for none); with `per_entry` it is given when opening the
// entry (the plain reader), otherwise the handles have it as their default password (the AES
// reader). `keys`, when given, has the keys of WinZip AES entries, this one being its entry `item`.
void extract_entry(ReaderPool &readers, const ZipEntry &e, OutputFolders &dest, const QByteArray &password,
                   bool per_entry, SharedTracker &tr, AesEntryKeys *keys, qint64 item)
{
    const QByteArray *entry_password = per_entry ? &password : nullptr;
    const QStringList parts = safe_parts(e.name);
    if (e.is_dir) {
        dest.make(parts);
        return;
    }
    if (entry_password && is_aes(e.encryption) && !HAS_AESZIP) {
        // Without AES support the plain reader cannot decode WinZip AES entries.
        throw ArchiveError(code_text(ZIP_ER_ENCRNOTSUPP) + QStringLiteral(" (WinZip AES)"), e.name);
    }
    // An encryption libzip cannot undo (PKWARE strong encryption, an unknown method) fails here
    // with libzip's own words: libzip 1.7 would fail the same way but leak the entry's reader.
    if (e.encryption != ZIP_EM_NONE && !password.isEmpty() && !zip_encryption_method_supported(e.encryption, 0))
        throw ArchiveError(code_text(ZIP_ER_ENCRNOTSUPP), e.name);
    // A small entry is inflated into memory and its handle given back before its file is made:
    // making files, not inflating them, is most of the time taken by many small entries.
    const bool small = e.size <= CHUNK;
    // Encrypted entries are read raw and decrypted, authenticated and inflated here, on this
    // worker (see zip_crypto.h); libzip keeps the ones it alone can decompress.
    const bool decrypt_here = e.encryption != ZIP_EM_NONE && !password.isEmpty() &&
                              EncryptedEntryReader::handles(e.encryption, e.method);
    // An AES entry's keys come derived together with those of the entries after it, before a
    // reader handle is taken: the handle is not kept from other workers meanwhile.
    AesDerivedKey key;
    const AesDerivedKey *derived = decrypt_here && keys && keys->take(item, key) ? &key : nullptr;
    ReaderLease lease(readers, !small);
    zip_t *za = lease.get();
    ZipFilePtr zf(decrypt_here   ? zip_fopen_index(za, e.index, ZIP_FL_ENCRYPTED)
                  : entry_password ? zip_fopen_index_encrypted(za, e.index, 0, entry_password->constData())
                                   : zip_fopen_index(za, e.index, 0));
    if (!zf)
        entry_failure(e, zip_get_error(za));
    std::optional<EncryptedEntryReader> decrypted;
    if (decrypt_here) {
        const EncryptedEntry facts{e.encryption, e.method, e.packed, e.crc, e.mtime};
        // A small entry's raw bytes are read whole and its handle given back at once: deriving
        // the key (when not derived above) and decrypting then keep no handle from the others.
        auto &raw = per_thread([] { return new std::vector<char>; });
        if (small && e.packed <= CHUNK + 64) {
            raw.resize(size_t(e.packed));
            qint64 got = 0;
            while (got < e.packed) {
                // Exactly the entry's bytes: past them libzip would check a stored entry's raw
                // bytes against its CRC.
                const zip_int64_t r = zip_fread(zf.get(), raw.data() + got, zip_uint64_t(e.packed - got));
                if (r < 0)
                    entry_failure(e, zip_file_get_error(zf.get()));
                if (r == 0)
                    break;
                got += r;
            }
            zf.reset();
            lease.release();
            decrypted.emplace(raw.data(), got, facts, password, derived);
        } else {
            decrypted.emplace(zf.get(), facts, password, derived);
        }
        if (decrypted->failed())
            entry_failure(e, decrypted->error());
    }

    // One buffer per thread for all its entries: a fresh 1 MiB for each small file would be
    // mapped, zeroed and unmapped every time. A small entry needs room for its size and a byte
    // more (to see it end), so threads that only meet small entries stay small.
    auto &buf = per_thread([] { return new std::vector<char>; });
    qint64 room = small ? e.size + 1 : CHUNK;
    if (qint64(buf.size()) < room)
        buf.resize(size_t(room));
    std::optional<SafeOutput> out;
    const unsigned mode = e.mode.value_or(0666u);
    if (!small)
        out.emplace(dest, parts, mode);
    qint64 written = 0, held = 0; // held: read into buf, not yet written
    // The data read is wrong (its checksum or code failed, it ran past its size): nothing of it
    // stays under the entry's name, nor takes the place of a file that was there. What a small
    // entry held is never written.
    auto wrong_data = [&] {
        held = 0;
        if (out)
            out->discard();
    };
    auto write_held = [&] {
        if (!out)
            out.emplace(dest, parts, mode);
        if (held > 0) {
            out->write(buf.data(), held);
            tr.add(held);
            written += held;
            held = 0;
        }
    };
    for (;;) {
        const zip_int64_t n = decrypted ? decrypted->read(buf.data() + held, room - held)
                                        : zip_fread(zf.get(), buf.data() + held, zip_uint64_t(room - held));
        if (n < 0) {
            zip_error_t *err = decrypted ? decrypted->error() : zip_file_get_error(zf.get());
            const bool ae2_misread = !decrypted && zip_error_code_zip(err) == ZIP_ER_CRC && is_aes(e.encryption) &&
                                     e.crc == zip_uint32_t(0) && written + held == e.size;
            if (!ae2_misread) {
                wrong_data();
                entry_failure(e, err);
            }
            if (!aes_entry_authentic(za, e, password)) {
                wrong_data();
                throw ArchiveError(QStringLiteral("AES authentication failed, the data was damaged or altered"), e.name);
            }
            break;
        }
        if (n == 0)
            break;
        // libzip checks the CRC but not the size: a deflate stream that runs on past what the
        // central directory declares (its CRC made to match) would be written whole, so that
        // neither the listed sizes nor the progress total bound what lands on disk.
        if (e.size_known && n > e.size - (written + held)) {
            wrong_data();
            throw size_mismatch(e);
        }
        if (out) {
            out->write(buf.data(), n);
            written += n;
            tr.add(n);
        } else if ((held += n) == room) {
            write_held(); // more than the directory said: the rest streams
            room = CHUNK;
            if (qint64(buf.size()) < room)
                buf.resize(size_t(room));
        }
    }
    if (e.size_known && written + held != e.size) {
        wrong_data();
        throw size_mismatch(e);
    }
    decrypted.reset();
    zf.reset();
    lease.release();
    write_held();
    out->finish(e.utc ? e.utc : std::optional<qint64>(qint64(e.mtime)));
}

struct DecompressorFree {
    void operator()(libdeflate_decompressor *d) const { libdeflate_free_decompressor(d); }
};

// A small plain entry (most of a tree of files) read with one read at the offset its local header
// gave, inflated by libdeflate in one call and checked against its CRC-32, without a reader
// handle: libzip's open of each entry (a layered source, a zlib stream and its window, seeks and
// reads through stdio) and zlib's inflate were most of the processor time of such a tree.
// Anything out of the ordinary (encryption, another method, data that does not decode to the
// declared size and checksum) returns false before anything is written, and the entry then
// goes libzip's way, which words every failure as before.
bool extract_small_whole(ArchiveFile &file, quint64 data_at, const ZipEntry &e, OutputFolders &dest, SharedTracker &tr)
{
    if (e.is_dir || e.encryption != ZIP_EM_NONE || !e.size_known || !e.crc || e.size > CHUNK ||
        (e.method != ZIP_CM_STORE && e.method != ZIP_CM_DEFLATE) || e.packed > CHUNK + CHUNK / 8 ||
        (e.method == ZIP_CM_STORE && e.packed != e.size))
        return false;
    auto &packed = per_thread([] { return new std::vector<char>; });
    auto &plain = per_thread([] { return new std::vector<char>; });
    auto &inflater = per_thread([] { return new std::unique_ptr<libdeflate_decompressor, DecompressorFree>; });
    if (qint64(packed.size()) < e.packed + 1)
        packed.resize(size_t(e.packed + 1));
    if (file.read_at(packed.data(), e.packed, data_at) != e.packed)
        return false;
    const char *data = packed.data();
    if (e.method == ZIP_CM_DEFLATE) {
        if (!inflater)
            inflater.reset(libdeflate_alloc_decompressor());
        if (qint64(plain.size()) < e.size + 1)
            plain.resize(size_t(e.size + 1));
        size_t got = 0;
        if (!inflater ||
            libdeflate_deflate_decompress(inflater.get(), packed.data(), size_t(e.packed), plain.data(), size_t(e.size), &got) !=
                LIBDEFLATE_SUCCESS ||
            qint64(got) != e.size)
            return false;
        data = plain.data();
    }
    if (libdeflate_crc32(0, data, size_t(e.size)) != *e.crc)
        return false;
    SafeOutput out(dest, safe_parts(e.name), e.mode.value_or(0666u));
    out.write(data, e.size);
    tr.add(e.size);
    out.finish(e.utc ? e.utc : std::optional<qint64>(qint64(e.mtime)));
    return true;
}

// What the entries to be written declare, in all: a damaged or hostile directory can declare
// more than a 64-bit count holds (two entries of 2^63 - 1 bytes), and the total then stays at the
// most it can be rather than wrapping round to a negative one.
// Declared sizes are the archive's word: two ZIP64 entries can declare 2^63-1 bytes each.
qint64 add_declared(qint64 total, qint64 size)
{
    constexpr qint64 most = std::numeric_limits<qint64>::max();
    return size > most - total ? most : total + size;
}

qint64 declared_total(const std::vector<ZipEntry> &entries, const QString &dest, const EntrySelection &only = {})
{
    qint64 total = 0;
    for (const ZipEntry &e : entries)
        if (!e.is_dir && extracted(e, dest) && only.contains(e.name))
            total = add_declared(total, e.size);
    return total;
}

// An entry's path as the file system compares it: where it ignores case, in folded case.
QString path_key(const QStringList &parts, qsizetype n, bool tells_case)
{
    QString key;
    for (qsizetype k = 0; k < n; ++k) {
        if (k)
            key += u'/';
        key += tells_case ? parts[k] : parts[k].toCaseFolded();
    }
    return key;
}

// For each entry, whether it meets an entry before it on disk: both write one file, or one
// writes a file where the other needs a folder. Then the order of writing decides the outcome,
// and such an entry is written only once every entry before it has been (the others meanwhile
// run side by side). Names that differ only in case meet where the file system ignores case.
std::vector<char> entries_that_wait(const std::vector<const ZipEntry *> &todo, bool tells_case)
{
    QHash<QString, bool> made; // path -> whether an entry before wrote a file there (else a folder)
    made.reserve(qsizetype(todo.size()) * 2);
    std::vector<char> wait(todo.size(), 0);
    for (size_t j = 0; j < todo.size(); ++j) {
        const QStringList parts = safe_parts(todo[j]->name);
        QString key;
        for (qsizetype k = 0; k < parts.size(); ++k) {
            if (k)
                key += u'/';
            key += tells_case ? parts[k] : parts[k].toCaseFolded();
            const bool file = k + 1 == parts.size() && !todo[j]->is_dir;
            const auto it = made.constFind(key);
            if (it == made.constEnd())
                made.insert(key, file);
            else if (*it || file)
                wait[j] = 1;
        }
    }
    return wait;
}

// The folders that entries up to `last` make or write into: a plain loop that failed at `last`
// would have made them, so they stay even when an entry after `last` made them first.
std::function<bool(const QStringList &)> kept_folders(const std::vector<const ZipEntry *> &todo, qint64 last, bool tells_case)
{
    auto keys = std::make_shared<QSet<QString>>();
    for (qint64 i = 0; i <= last && i < qint64(todo.size()); ++i) {
        const QStringList parts = safe_parts(todo[size_t(i)]->name);
        const qsizetype folders = todo[size_t(i)]->is_dir ? parts.size() : parts.size() - 1;
        for (qsizetype k = 1; k <= folders; ++k)
            keys->insert(path_key(parts, k, tells_case));
    }
    return [keys, tells_case](const QStringList &parts) { return keys->contains(path_key(parts, parts.size(), tells_case)); };
}

// The keys of the WinZip AES entries among `todo` (numbered as there), derived a batch at a time
// where that is faster (see AesEntryKeys), for `workers` threads; nothing where it is not, or
// where no entry has such keys. An entry's salt is read where its local header puts its data.
std::optional<AesEntryKeys> aes_entry_keys(ArchiveFile &file, const std::vector<EntrySpan> &spans,
                                           const std::vector<const ZipEntry *> &todo, const QByteArray &password,
                                           int workers)
{
    std::vector<quint8> sizes(todo.size(), 0);
    bool any = false;
    for (size_t i = 0; i < todo.size(); ++i) {
        const ZipEntry &e = *todo[i];
        const int kb = aes_key_bytes(e.encryption);
        if (!e.is_dir && kb && AesEntryKeys::batches(kb) && EncryptedEntryReader::handles(e.encryption, e.method) &&
            e.packed >= aes_overhead(kb)) {
            sizes[i] = quint8(kb);
            any = true;
        }
    }
    if (!any || password.isEmpty())
        return std::nullopt;
    auto salt_of = [&file, &spans, &todo](qint64 i, unsigned char *salt) {
        const ZipEntry &e = *todo[size_t(i)];
        const qint64 n = aes_salt_bytes(aes_key_bytes(e.encryption));
        const quint64 at = _check_entry_span(file, spans[e.index], e.name);
        return file.read_at(reinterpret_cast<char *>(salt), n, at) == n;
    };
    return std::optional<AesEntryKeys>(std::in_place, password, std::move(sizes), salt_of, workers);
}

// Which entries of an extraction have ended, and whether all before a given one ended well.
class EntryProgress {
public:
    explicit EntryProgress(qint64 n) : _n(n), _ended(size_t(n), 0), _failed(n) {}

    void end(qint64 i, bool ok)
    {
        {
            std::lock_guard<std::mutex> lock(_m);
            _ended[size_t(i)] = 1;
            if (!ok)
                _failed = std::min(_failed, i);
            while (_done < _n && _ended[size_t(_done)])
                ++_done;
        }
        _cv.notify_all();
    }
    // Every entry before entry i has ended, none failed.
    bool settled(qint64 i)
    {
        std::lock_guard<std::mutex> lock(_m);
        return _done >= i && _failed >= i;
    }
    // Waits until every entry before entry i has ended, or one of them failed; true for the first.
    // The entries before i were all handed out before it, so they all come to an end.
    bool wait_settled(qint64 i)
    {
        std::unique_lock<std::mutex> lock(_m);
        _cv.wait(lock, [&] { return _done >= i || _failed < i; });
        return _failed >= i;
    }
    // The lowest failed entry, or the number of entries.
    qint64 failed()
    {
        std::lock_guard<std::mutex> lock(_m);
        return _failed;
    }

private:
    const qint64 _n;
    std::mutex _m;
    std::condition_variable _cv;
    std::vector<char> _ended;
    qint64 _done = 0; // entries [0, _done) have all ended
    qint64 _failed;
};

// Every reader of an archive holds its own copy of the central directory, about 300 bytes an
// entry in libzip (measured: 30 MiB a handle at 100,000 entries), so one reader per core made the
// memory of extracting many small files grow with entries times cores (490 MiB at 100,000
// entries on 15 cores). The readers beyond the first share a budget. It is small: most entries
// of a real tree are small plain files read beside libzip, and every handle parses the whole
// directory again, so a 64 MiB budget cost a 15,600-file tree 60 MiB and no speed.
int reader_count(size_t entries)
{
    constexpr qint64 budget = 12LL << 20, per_entry = 320;
    const qint64 extra = budget / std::max<qint64>(1, qint64(entries) * per_entry);
    return int(std::clamp<qint64>(1 + extra, 1, worker_count()));
}

QString time_text(time_t t)
{
    struct tm tm {};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min);
    return QString::fromLatin1(buf);
}

} // namespace

void compress_zip(const QStringList &items, const QString &target, const std::optional<QString> &password,
                  ProgressFn progress)
{
    const std::vector<SourceEntry> files = _collect(items);
    // Each file is looked at once: its size, time and permissions serve the total, the entry's
    // header and the choice of how it is read.
    std::vector<FileMeta> metas;
    metas.reserve(files.size());
    qint64 total = 0;
    QHash<QString, QString> seen;
    seen.reserve(qsizetype(files.size()));
    for (const SourceEntry &e : files) {
        const auto meta = file_meta(e.path);
        if (!meta)
            throw ArchiveError::naming(QStringLiteral("Cannot read the size of %1"), {e.path});
        total += meta->size;
        metas.push_back(*meta);
        // An archive cannot hold two entries of one name (libzip refuses, and extracting would
        // keep only the last); zip and 7-Zip refuse such a selection too.
        const auto it = seen.constFind(e.name);
        if (it != seen.constEnd())
            throw ArchiveError::naming(QStringLiteral("%1 and %2 would both be stored as %3; rename one of them"),
                                       {*it, e.path, e.name});
        seen.insert(e.name, e.path);
    }
    Tracker tr(std::move(progress), total);
    const bool encrypt = has_password(password);
    if (encrypt && !HAS_AESZIP)
        throw ArchiveError(missing_aeszip_text());

    if (files.empty()) {
        write_empty_zip(target);
        return;
    }

    // Every source libzip holds points at `state`, and libzip calls them until the handle is
    // gone (a handle left after a failed close is discarded last, on the way out): the state
    // is made before the handle, so it outlives it.
    WriteState state;
    state.tr = &tr;
    state.encrypted = encrypt;
    ArchiveTarget out(target);
    ZipPtr za = out.open();

    const QByteArray pw = encrypt ? password->toUtf8() : QByteArray();
    if (encrypt && zip_set_default_password(za.get(), pw.constData()) != 0)
        throw ArchiveError(QString::fromUtf8(zip_strerror(za.get())), QStringLiteral("Cannot create ") + target);

    // The files are read in entry order on a thread of their own (small ones by the workers)
    // and deflated on every core, from the start: while this thread tells libzip about the
    // entries and then writes them in zip_close(), each as its compressed stream comes out of
    // the pool. Progress counts bytes read (small files as zip_close() takes them).
    const int threads = worker_count();
    std::optional<AesKeyPool> keys; // outlives the pool's workers
    if (encrypt)
        keys.emplace(pw, AES_KEY);
    DeflatePool pool(6, threads, 3 * threads + 2);
    if (encrypt)
        pool.set_finisher([&keys](DeflateBlock &b) { seal_first_block(*keys, b); });
    SharedTracker shared(tr);
    std::exception_ptr feed_failure;
    std::thread feeder([&] {
        try {
            auto counted = [&](qint64 k) { shared.add(k); };
            for (size_t i = 0; i < files.size(); ++i)
                if ((metas[i].size > 0 || encrypt) &&
                    !_feed_file(pool, qint64(i), files[i].path, metas[i].size, counted))
                    break;
            pool.close();
        } catch (...) {
            // A stop because the writer failed is not a failure of its own.
            if (!pool.cancelled())
                feed_failure = std::current_exception();
            pool.cancel();
        }
    });
    // Whatever leaves this function, the feeder is stopped and joined first.
    struct Joiner {
        DeflatePool &pool;
        std::thread &t;
        ~Joiner()
        {
            if (t.joinable()) {
                pool.cancel();
                t.join();
            }
        }
    } joiner{pool, feeder};
    auto stop_feeding = [&] {
        pool.cancel();
        feeder.join();
        state.pool = nullptr;
        state.shared = nullptr;
    };

    for (size_t i = 0; i < files.size(); ++i) {
        const QString err = add_entry(za.get(), files[i], qint64(i), metas[i], encrypt ? &pw : nullptr, state);
        if (!err.isEmpty()) {
            stop_feeding();
            close_finished_part(za, qint64(i), state);
            throw ArchiveError(err);
        }
    }
    state.pool = &pool;
    state.shared = &shared;
    const int rc = zip_close(za.get());
    if (rc != 0)
        pool.cancel(); // stops the reading
    feeder.join();
    state.pool = nullptr;
    state.shared = nullptr;
    if (!feed_failure)
        feed_failure = state.progress_failure;
    if (!feed_failure && rc == 0) {
        try {
            shared.flush();
        } catch (...) {
            feed_failure = std::current_exception();
        }
    }
    if (rc == 0) {
        (void)za.release();
        if (feed_failure)
            std::rethrow_exception(feed_failure);
        return;
    }
    QString err = state.failure;
    if (err.isEmpty())
        err = QStringLiteral("Cannot write %1: %2").arg(target, QString::fromUtf8(zip_strerror(za.get())));
    close_finished_part(za, state.current, state);
    if (feed_failure)
        std::rethrow_exception(feed_failure);
    if (state.failure.isEmpty())
        out.rethrow_failure();
    throw ArchiveError(err);
}

void extract_zip(const QString &src, const QString &dest, const std::optional<QString> &password,
                 ProgressFn progress, const ExtractOptions &options)
{
    const bool aes_reader = has_password(password) && HAS_AESZIP;
    // The archive is opened once, and every reader of it (libzip's handles, the workers' reads
    // at an offset, 7-Zip for the methods libzip lacks) reads that file.
    const std::unique_ptr<ArchiveFile> archive = open_archive_file(src);
    ArchiveFile &file = *archive;
    ZipPtr za = open_reader(file);
    const QByteArray pw = has_password(password) ? password->toUtf8() : QByteArray();
    if (aes_reader && zip_set_default_password(za.get(), pw.constData()) != 0)
        throw ArchiveError(QString::fromUtf8(zip_strerror(za.get())), QStringLiteral("Cannot open ") + src);

    const std::vector<ZipEntry> entries = read_entries(za.get(), src, options.zip_names);
    auto wanted = [&](const ZipEntry &e) { return options.only.contains(e.name) && extracted(e, dest); };
    const std::vector<EntrySpan> spans = _zip_entry_spans(file, za.get(), src);
    // The destination exists afterwards even when nothing in the archive lands in it; it is
    // opened here, once, and everything below it is reached from there.
    const std::shared_ptr<Destination> into = options.into ? options.into : Destination::open(dest);
#ifndef _WIN32
    into->reading(file.fd());
#else
    into->reading_handle(file.handle());
#endif
    const qint64 total = declared_total(entries, dest, options.only);
    Tracker tr(std::move(progress), total);

    // Links are never created (nor followed): a link entry could point anywhere, and a later
    // entry written "through" it would land outside the destination.
    const bool per_entry = !aes_reader && has_password(password);
    std::vector<const ZipEntry *> todo;
    for (const ZipEntry &e : entries)
        if (wanted(e))
            todo.push_back(&e);
    // Entries in a method libzip cannot read are extracted by 7-Zip, where it is installed, once
    // the others are written.
    std::vector<const ZipEntry *> via_7z;
    if (HAS_7Z)
        std::erase_if(todo, [&](const ZipEntry *e) {
            const bool other = !e->is_dir && !zip_compression_method_supported(e->method, 0);
            if (other)
                via_7z.push_back(e);
            return other;
        });

    // Entries are independent files: several are inflated and written at once, by one worker
    // per core, reading through handles of the archive they share (capped by the memory budget
    // of reader_count; small entries make do with a few, see ReaderPool). A failure stops the
    // rest and is reported for the first failing entry in archive order, and what is left on
    // disk is what a plain loop would have left (see ExtractionJournal).
    const int threads = worker_count();
    const int handles = reader_count(entries.size());
    ReaderPool readers(
        [&] {
            ZipPtr r = open_reader(file);
            if (aes_reader && zip_set_default_password(r.get(), pw.constData()) != 0)
                throw ArchiveError(QString::fromUtf8(zip_strerror(r.get())), QStringLiteral("Cannot open ") + src);
            return r;
        },
        std::move(za), std::min(handles, std::max(2, (threads + 3) / 4)), handles);
    SharedTracker shared(tr);
    const qint64 n = qint64(todo.size());
    const bool dest_tells_case = _folder_tells_case(*into);
    const bool tells_case = threads > 1 && dest_tells_case;
    // The paths the files are written to: their own, but for names that differ from an earlier
    // entry's only in case where the destination ignores case (see CaseClaims).
    std::vector<QString> written_as;
    std::vector<std::pair<qint64, RenamedEntry>> renamed;
    if (!dest_tells_case) {
        CaseClaims claims(false);
        written_as.resize(size_t(n));
        for (qint64 i = 0; i < n; ++i) {
            const ZipEntry &e = *todo[size_t(i)];
            if (e.is_dir)
                continue;
            const QString name = safe_parts(e.name).join(u'/');
            QString path = claims.claim(name);
            if (path != name) {
                renamed.push_back({i, RenamedEntry{e.name, path, claims.case_only(name)}});
                written_as[size_t(i)] = std::move(path);
            }
        }
    }
    const std::vector<char> waits = threads > 1 ? entries_that_wait(todo, tells_case) : std::vector<char>(size_t(n), 0);
    EntryProgress order(n);
    bool one_by_one = threads == 1;
    ExtractionJournal journal([&](qint64 i) { return one_by_one || order.settled(i); });
    // One set of open folders per worker: each writes its own run of a folder's files.
    std::vector<std::unique_ptr<OutputFolders>> folders;
    for (int i = 0; i < threads; ++i) {
        folders.push_back(std::make_unique<OutputFolders>(into));
        folders.back()->keep_journal(journal);
    }
    std::optional<AesEntryKeys> keys = aes_entry_keys(file, spans, todo, aes_reader ? pw : QByteArray(), threads);
    auto extract_one = [&](OutputFolders &out, qint64 i) {
        ZipEntry e = *todo[size_t(i)];
        if (!written_as.empty() && !written_as[size_t(i)].isEmpty())
            e.name = written_as[size_t(i)];
        out.begin_entry(i);
        // The exact time is Info-ZIP's, where an entry has it: the central record's, else the
        // local header's (macOS Archive Utility writes its fields there only), as unzip and
        // 7-Zip read it; else the DOS time, which is local time.
        const EntrySpan &span = spans[e.index];
        std::optional<qint64> local_time;
        const quint64 data_at = _check_entry_span(file, span, e.name, span.unix_mtime ? nullptr : &local_time);
        e.utc = span.unix_mtime ? span.unix_mtime : local_time;
        if (!extract_small_whole(file, data_at, e, out, shared))
            extract_entry(readers, e, out, pw, per_entry, shared, keys ? &*keys : nullptr, i);
    };
    const auto parts_of = [&](qint64 i) {
        return safe_parts(!written_as.empty() && !written_as[size_t(i)].isEmpty() ? written_as[size_t(i)] : todo[size_t(i)]->name);
    };
    // Told once the extraction has ended, well or not: what was renamed is on disk either way.
    std::vector<RenamedEntry> renamed_by_7z; // of the entries 7-Zip extracts, after the others
    struct TellRenamed {
        const ExtractOptions &options;
        std::vector<RenamedEntry> &by_7z;
        std::vector<std::pair<qint64, RenamedEntry>> &renamed;
        const std::vector<std::unique_ptr<OutputFolders>> &folders;
        const std::vector<const ZipEntry *> &todo;
        ~TellRenamed()
        {
            if (!options.renamed)
                return;
            try {
                std::vector<std::pair<qint64, RenamedEntry>> all = renamed;
                for (const auto &f : folders)
                    for (const OutputFolders::Renamed &r : f->renamed()) {
                        // A name renamed for case and refused as well is told once, as written.
                        const auto same = std::find_if(all.begin(), all.end(), [&](const auto &a) { return a.first == r.entry; });
                        if (same != all.end())
                            same->second.written_as = r.written_as;
                        else
                            all.push_back({r.entry, RenamedEntry{todo[size_t(r.entry)]->name, r.written_as, false}});
                    }
                std::stable_sort(all.begin(), all.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
                options.renamed->clear();
                for (auto &[entry, r] : all)
                    options.renamed->push_back(std::move(r));
                for (RenamedEntry &r : by_7z)
                    options.renamed->push_back(std::move(r));
            } catch (...) {
                // Only a notice; the extraction's own outcome stands.
            }
        }
    } tell_renamed{options, renamed_by_7z, renamed, folders, todo};
    std::exception_ptr failure;
    try {
        for_each_in_order(n, threads, [&](int worker, qint64 i) {
            bool ok = false;
            struct Ended {
                EntryProgress &p;
                qint64 i;
                const bool &ok;
                ~Ended() { p.end(i, ok); }
            } ended{order, i, ok};
            if (waits[size_t(i)] && !order.wait_settled(i)) {
                ok = true; // an entry before failed: this one is not written, as in a plain loop
                return;
            }
            extract_one(*folders[size_t(worker)], i);
            ok = true;
        });
    } catch (...) {
        failure = std::current_exception();
    }
    const qint64 failed = order.failed();
    // A full disk is met again one entry at a time (below); the entries after the failing one
    // ran beside it, and their bytes may be the space it lacked.
    bool again = false;
    if (failure && threads > 1 && failed < n) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception &e) {
            again = is_disk_full(error_text(e));
        } catch (...) {
        }
    }
    const auto keep_all = [](const QStringList &) { return true; };
    try {
        const qint64 last = again ? failed - 1 : failed;
        if (last < n)
            journal.settle(last, *folders[0], parts_of, kept_folders(todo, last, tells_case));
        else
            journal.settle(n, *folders[0], parts_of, keep_all);
    } catch (...) {
        if (!failure)
            failure = std::current_exception();
    }
    if (!failure) {
        if (!via_7z.empty()) {
            QStringList names;
            qint64 bytes = 0;
            for (const ZipEntry *e : via_7z) {
                names << e->name;
                bytes += e->size;
            }
            extract_zip_entries_7z(src, into, archive_child_path(file), names, password, bytes,
                                   [&](qint64 k) { shared.add(k); }, &renamed_by_7z);
        }
        shared.flush();
        into->throw_if_refused();
        return;
    }
    if (!again)
        std::rethrow_exception(failure);
    // What was written for the failing entry and the ones after it is gone again (settle); from
    // the failing entry on the extraction goes one entry at a time, so that what is left on
    // disk, and the error, are those of a plain loop.
    qint64 before = 0;
    for (qint64 i = 0; i < failed; ++i)
        if (!todo[size_t(i)]->is_dir)
            before += todo[size_t(i)]->size;
    shared.counted_before(shared.added() - before);
    one_by_one = true;
    for (qint64 i = failed; i < n; ++i) {
        try {
            extract_one(*folders[0], i);
        } catch (...) {
            try {
                journal.settle(i, *folders[0], parts_of, keep_all);
            } catch (...) {
            }
            throw;
        }
    }
    journal.settle(n, *folders[0], parts_of, keep_all);
    shared.flush();
    into->throw_if_refused();
}

Listing list_zip(const QString &src, NameEncoding decoding)
{
    ZipPtr za = open_reader(src);
    // Straight from the names and the stat of each entry: a listing of many entries holds only
    // libzip's directory and the rows, not the extraction's record of every entry as well.
    std::vector<QString> names = _zip_entry_names(za.get(), decoding);
    Listing rows;
    rows.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        QString &name = names[i];
        if (name.endsWith(u'/'))
            continue;
        zip_stat_t st;
        if (zip_stat_index(za.get(), i, 0, &st) != 0)
            throw ArchiveError(QString::fromUtf8(zip_strerror(za.get())),
                               QStringLiteral("Cannot read entry %1 of %2").arg(i).arg(src));
        rows.push_back({std::move(name), (st.valid & ZIP_STAT_SIZE) ? qint64(st.size) : 0,
                        (st.valid & ZIP_STAT_COMP_SIZE) ? qint64(st.comp_size) : 0,
                        time_text((st.valid & ZIP_STAT_MTIME) ? st.mtime : 0)});
    }
    return rows;
}

qint64 test_zip(const QString &src, const std::optional<QString> &password, const ExtractOptions &options,
                ProgressFn progress)
{
    ZipPtr za = open_reader(src);
    const QByteArray pw = has_password(password) ? password->toUtf8() : QByteArray();
    const std::vector<ZipEntry> entries = read_entries(za.get(), src, options.zip_names);
    ArchiveFile file(src);
    const std::vector<EntrySpan> spans = _zip_entry_spans(file, za.get(), src);
    std::vector<const ZipEntry *> todo;
    qint64 total = 0;
    for (const ZipEntry &e : entries)
        if (!e.is_dir && options.only.contains(e.name)) {
            todo.push_back(&e);
            total = add_declared(total, e.size);
        }
    Tracker tr(std::move(progress), total);
    // One entry after another, in archive order, so that the entry named in a failure is the
    // first damaged one. The data is read as extraction reads it: encrypted entries through the
    // same decrypting reader (authentication code and CRC checked at their end), the others
    // through libzip (CRC checked at the end); the size is checked here.
    std::vector<char> buf(static_cast<size_t>(CHUNK));
    QStringList via_7z; // in a method libzip cannot read: 7-Zip tests those, as it extracts them
    std::optional<AesEntryKeys> keys = aes_entry_keys(file, spans, todo, pw, 1);
    for (size_t item = 0; item < todo.size(); ++item) {
        const ZipEntry *e = todo[item];
        _check_entry_span(file, spans[e->index], e->name); // as extraction checks it
        if (HAS_7Z && !zip_compression_method_supported(e->method, 0)) {
            via_7z << e->name;
            continue;
        }
        const bool encrypted = e->encryption != ZIP_EM_NONE && !pw.isEmpty();
        const bool decrypt_here = encrypted && EncryptedEntryReader::handles(e->encryption, e->method);
        if (encrypted && !decrypt_here && is_aes(e->encryption) && !HAS_AESZIP)
            throw ArchiveError(code_text(ZIP_ER_ENCRNOTSUPP) + QStringLiteral(" (WinZip AES)"), e->name);
        if (encrypted && !zip_encryption_method_supported(e->encryption, 0))
            throw ArchiveError(code_text(ZIP_ER_ENCRNOTSUPP), e->name);
        ZipFilePtr zf(decrypt_here ? zip_fopen_index(za.get(), e->index, ZIP_FL_ENCRYPTED)
                      : encrypted  ? zip_fopen_index_encrypted(za.get(), e->index, 0, pw.constData())
                                   : zip_fopen_index(za.get(), e->index, 0));
        if (!zf)
            entry_failure(*e, zip_get_error(za.get()));
        std::optional<EncryptedEntryReader> decrypted;
        if (decrypt_here) {
            AesDerivedKey key;
            const bool derived = keys && keys->take(qint64(item), key);
            decrypted.emplace(zf.get(), EncryptedEntry{e->encryption, e->method, e->packed, e->crc, e->mtime}, pw,
                              derived ? &key : nullptr);
            if (decrypted->failed())
                entry_failure(*e, decrypted->error());
        }
        qint64 got = 0;
        for (;;) {
            const zip_int64_t n = decrypted ? decrypted->read(buf.data(), qint64(buf.size()))
                                            : zip_fread(zf.get(), buf.data(), buf.size());
            if (n < 0) {
                zip_error_t *err = decrypted ? decrypted->error() : zip_file_get_error(zf.get());
                const bool ae2_misread = !decrypted && zip_error_code_zip(err) == ZIP_ER_CRC && is_aes(e->encryption) &&
                                         e->crc == zip_uint32_t(0) && got == e->size;
                if (!ae2_misread)
                    entry_failure(*e, err);
                if (!aes_entry_authentic(za.get(), *e, pw))
                    throw ArchiveError(QStringLiteral("AES authentication failed, the data was damaged or altered"), e->name);
                break;
            }
            if (n == 0)
                break;
            got += n;
            if (e->size_known && got > e->size)
                throw size_mismatch(*e);
            tr.add(n);
        }
        if (e->size_known && got != e->size)
            throw size_mismatch(*e);
    }
    if (!via_7z.isEmpty())
        test_zip_entries_7z(src, via_7z, password);
    return qint64(todo.size());
}

} // namespace parvela
