#include "engine/safe_output.h"

#include "engine/archive_error.h"
#include "engine/archive_kinds.h"
#include "engine/fs_util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <utility>

#ifdef _WIN32
#include "engine/win_fs.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <winioctl.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace parvela {

static ArchiveError link_in_way(const QString &shown)
{
    return ArchiveError(QStringLiteral("a symbolic link is in the way inside the destination"),
                        QStringLiteral("Refusing to write ") + shown);
}

static void make_dest(const QString &dest) { make_folders(dest); }

namespace {

// The destination refused the name of part `part` of a path: the file system holds no such
// name (FAT and NTFS take no '?', ':' or '*'; Linux's vfat says EINVAL, fusefat EPERM).
struct RefusedName : ArchiveError {
    RefusedName(const ArchiveError &e, qsizetype part) : ArchiveError(e), part(part) {}
    qsizetype part;
};

[[maybe_unused]] bool refuses_name(int err) { return err == EINVAL || err == EPERM; }

// Runs `make` on `parts` until the destination takes every name, each refused part renamed as
// 7-Zip renames it; gives the parts written.
template <typename Make>
QStringList with_names_taken(QStringList parts, const Make &make)
{
#ifdef _WIN32
    // Windows refuses none of these, it takes them for something else: "a.txt:x" is the stream x
    // of the file a.txt, "nul.txt" the device NUL, "name." and "name " the file "name" (another
    // entry's, perhaps). So each part gets the name 7-Zip gives it before anything is created.
    parts = _windows_parts(parts);
#endif
    for (;;) {
        try {
            make(parts);
            return parts;
        } catch (const RefusedName &r) {
            const QString other = _windows_name(parts[r.part]);
            if (other == parts[r.part])
                throw ArchiveError(r); // refused for another reason
            parts[r.part] = other;
        }
    }
}

} // namespace

// `dest` and the folders above it that do not exist yet, deepest first.
static QStringList missing_folders(const QString &dest)
{
    QStringList out;
    QString p = QDir::cleanPath(QFileInfo(dest.isEmpty() ? QStringLiteral(".") : dest).absoluteFilePath());
    while (!QFileInfo::exists(p) && !QFileInfo(p).isSymLink()) {
        out << p;
        const QString up = QFileInfo(p).path();
        if (up == p)
            break;
        p = up;
    }
    return out;
}

void Destination::remove_made() const
{
    // A folder that is no longer empty (or no longer a folder) stays, and so do the ones above it.
    for (const QString &p : _made)
        if (!QDir().rmdir(p))
            return;
}

void Destination::refuse_archive(const QString &shown)
{
    std::lock_guard<std::mutex> lock(_m);
    if (!_refused.contains(shown))
        _refused << shown;
}

void Destination::throw_if_refused() const
{
    std::lock_guard<std::mutex> lock(_m);
    if (_refused.isEmpty())
        return;
    // As bsdtar does: the archive stays, the other entries are extracted, and the run fails.
    throw ArchiveError::naming(QStringLiteral("Refusing to overwrite %1: it is the archive being extracted"),
                               {_refused.join(QStringLiteral(", "))});
}

#ifdef _WIN32

// The same walk as on POSIX systems below, through folder handles (win_fs): every folder below the
// destination is opened from the handle of the one above, a reparse point is refused by the
// attributes of the handle that opened it, and what this extraction made is known by volume
// serial number and file ID.

using winfs::Handle;

namespace {

// The destination holds no such name (a colon, a character NTFS or FAT takes in no name).
[[maybe_unused]] bool refuses_win_name(unsigned long err) { return err == ERROR_INVALID_NAME; }

QString win_text(unsigned long err) { return winfs::error_text(err); }

// Renames the file `from` in `dir` to `to` there, replacing what has that name, when `from` is still
// the file of that volume and ID.
bool rename_same(Handle dir, const QString &from, const QString &to, quint64 dev, quint64 ino)
{
    Handle h = winfs::open_at(dir, from, DELETE | FILE_READ_ATTRIBUTES);
    if (!h)
        return false;
    winfs::Facts f;
    bool ok = false;
    // Without file IDs (0) the scratch name, random and this extraction's, is all there is to go by.
    if (!winfs::facts(h, f) || f.kind == winfs::Kind::Link || f.volume != dev || f.id != ino)
        SetLastError(ERROR_FILE_NOT_FOUND);
    else
        ok = winfs::rename_at(h, dir, to, true);
    const DWORD err = GetLastError();
    winfs::close(h);
    SetLastError(err);
    return ok;
}

} // namespace

std::shared_ptr<Destination> Destination::open(const QString &path, bool named_here)
{
    std::shared_ptr<Destination> d(new Destination);
    d->_path = path;
    d->_made = missing_folders(path);
    const QString shown = QDir::toNativeSeparators(path.isEmpty() ? QStringLiteral(".") : path);
    if (named_here) {
        make_dest(QFileInfo(path).path());
        if (!CreateDirectoryW(winfs::native_path(path).c_str(), nullptr)) {
            const DWORD err = GetLastError();
            if (err != ERROR_ALREADY_EXISTS)
                throw ArchiveError(win_text(err), QStringLiteral("Cannot create the folder ") + shown);
        }
    } else {
        make_dest(path);
    }
    d->_h = winfs::open_folder(path, named_here);
    if (!d->_h) {
        const DWORD err = GetLastError();
        if (err == winfs::kIsLink)
            throw DestinationIsLink(QStringLiteral("it is a link to another place"), shown);
        throw ArchiveError(win_text(err), QStringLiteral("Cannot open the folder ") + shown);
    }
    return d;
}

Destination::~Destination() { winfs::close(_h); }

void Destination::reading(int) {}

void Destination::reading_handle(void *archive)
{
    winfs::Facts f;
    // A file system that gives no file IDs (0) cannot tell the archive from any other file.
    if (!archive || !winfs::facts(archive, f) || f.id == 0)
        return;
    _archive = true;
    _archive_dev = f.volume;
    _archive_ino = f.id;
}

OutputFolders::OutputFolders(std::shared_ptr<Destination> dest) : _destination(std::move(dest)), _dest(_destination->path())
{
    _dest_h = _destination->handle();
}

OutputFolders::OutputFolders(QString dest) : _dest(std::move(dest)) {}

OutputFolders::~OutputFolders() { forget_open(); }

Destination &OutputFolders::destination()
{
    if (!_destination) {
        _destination = Destination::open(_dest);
        _dest_h = _destination->handle();
    }
    return *_destination;
}

void OutputFolders::forget_open()
{
    for (Handle h : _open)
        winfs::close(h);
    _open.clear();
    _open_count = 0;
    _last.clear();
}

// As on POSIX systems: Windows has no small limit of handles, but a worker's folders are kept
// to the same few.
static constexpr qsizetype kOpenFolders = 16;

void OutputFolders::keep_open(void *h)
{
    _open.push_back(h);
    ++_open_count;
    trim_open(_open.size() - 1);
}

void OutputFolders::trim_open(size_t keep)
{
    for (size_t i = 0; i < _open.size() && _open_count > kOpenFolders; ++i)
        if (i != keep && _open[i]) {
            winfs::close(_open[i]);
            _open[i] = nullptr;
            --_open_count;
        }
}

void *OutputFolders::open_level(qsizetype n, const QString &shown)
{
    if (n == 0)
        return _dest_h;
    if (_open[size_t(n - 1)])
        return _open[size_t(n - 1)];
    qsizetype from = n - 1;
    while (from > 0 && !_open[size_t(from - 1)])
        --from;
    Handle h = from ? _open[size_t(from - 1)] : _dest_h;
    bool own = false;
    for (qsizetype i = from; i < n; ++i) {
        Handle next = winfs::open_folder_at(h, _last[i]);
        const DWORD err = GetLastError();
        if (own)
            winfs::close(h);
        if (!next) {
            forget_open();
            if (err == winfs::kIsLink)
                throw link_in_way(shown);
            throw ArchiveError(win_text(err), QStringLiteral("Cannot open the folder for ") + shown);
        }
        h = next;
        own = true;
    }
    _open[size_t(n - 1)] = h;
    ++_open_count;
    trim_open(size_t(n - 1));
    return h;
}

void *OutputFolders::folder(const QStringList &parts, qsizetype n, const QString &shown)
{
    if (!_dest_h)
        destination();
    if (n == 0)
        return _dest_h;
    qsizetype kept = 0;
    while (kept < n && kept < _last.size() && _last[kept] == parts[kept])
        ++kept;
    if (kept == n && kept == _last.size())
        return open_level(n, shown);
    while (_last.size() > kept) {
        if (_open.back()) {
            winfs::close(_open.back());
            --_open_count;
        }
        _open.pop_back();
        _last.removeLast();
    }
    Handle h = open_level(kept, shown);
    for (qsizetype i = kept; i < n; ++i) {
        bool made = false;
        Handle next = winfs::make_folder_at(h, parts[i], made);
        if (!next) {
            const DWORD err = GetLastError();
            if (err == winfs::kIsLink)
                throw link_in_way(shown);
            if (err == ERROR_DIRECTORY)
                throw ArchiveError::naming(QStringLiteral("Cannot write %1: %2 is not a folder"),
                                           {shown, parts.mid(0, i + 1).join(u'/')});
            const ArchiveError e(win_text(err), QStringLiteral("Cannot create the folder for ") + shown);
            if (refuses_win_name(err))
                throw RefusedName(e, i);
            throw e;
        }
        winfs::Facts f;
        if (made && _journal && winfs::facts(next, f))
            _made.push_back({_entry, i + 1, f.volume, f.id, true});
        _last.push_back(parts[i]);
        keep_open(next);
        h = next;
    }
    return h;
}

void SafeOutput::open(OutputFolders &folders, const QStringList &parts, unsigned)
{
    Handle dir = folders.folder(parts, parts.size() - 1, _shown); // the folders' own
    const QString &leaf = parts.back();
    auto fail = [&](DWORD err, const QString &what) {
        if (err == winfs::kIsLink)
            throw link_in_way(_shown);
        const ArchiveError e(win_text(err), what + _shown);
        if (refuses_win_name(err))
            throw RefusedName(e, parts.size() - 1);
        throw e;
    };
    // As on POSIX systems: a new file is created exclusively; an existing one is replaced by a
    // new file written under a scratch name and renamed over it once whole.
    Handle h = winfs::create_file_at(dir, leaf);
    bool replacing = false;
    if (!h && GetLastError() == ERROR_FILE_EXISTS) {
        Handle there = winfs::open_at(dir, leaf, FILE_READ_ATTRIBUTES);
        winfs::Facts f;
        if (!there || !winfs::facts(there, f)) {
            const DWORD err = GetLastError();
            winfs::close(there);
            fail(err, QStringLiteral("Cannot create "));
        }
        winfs::close(there);
        if (f.kind == winfs::Kind::Link)
            fail(winfs::kIsLink, {});
        if (f.kind != winfs::Kind::File)
            fail(ERROR_ALREADY_EXISTS, QStringLiteral("Cannot create "));
        if (folders.destination().is_archive(f.volume, f.id)) {
            folders.destination().refuse_archive(_shown);
            _refused = true;
            return;
        }
        // A file another program holds open without sharing it for deletion cannot be
        // replaced: found out before anything is written, and the file stays as it is.
        Handle probe = winfs::open_at(dir, leaf, DELETE);
        if (!probe)
            fail(GetLastError(), QStringLiteral("Cannot replace "));
        winfs::close(probe);
        h = open_scratch(dir);
        replacing = h != nullptr;
        if (replacing && !folders._journal) {
            if (!DuplicateHandle(GetCurrentProcess(), static_cast<HANDLE>(dir), GetCurrentProcess(), &_own_dir, 0,
                                 FALSE, DUPLICATE_SAME_ACCESS)) {
                const DWORD err = GetLastError();
                winfs::remove(h);
                winfs::close(h);
                _own_dir = nullptr;
                fail(err, QStringLiteral("Cannot create "));
            }
        }
    }
    if (!h)
        fail(GetLastError(), QStringLiteral("Cannot create "));
    _h = h;
    _dir = dir;
    _leaf = leaf;
    winfs::Facts f;
    if (!winfs::facts(h, f))
        fail(GetLastError(), QStringLiteral("Cannot create "));
    _dev = f.volume;
    _ino = f.id;
    if (!folders._journal)
        return;
    if (replacing) {
        _journal = folders._journal;
        _replacing = ExtractionJournal::Replacement{folders._entry, parts, _scratch, _dev, _ino};
        std::lock_guard<std::mutex> lock(_journal->_m);
        _journal->_pending.push_back(*_replacing);
    } else {
        folders._made.push_back({folders._entry, parts.size(), _dev, _ino, false});
    }
}

std::optional<std::pair<quint64, quint64>> SafeOutput::identity() const
{
    if (_refused || !_h)
        return std::nullopt;
    return std::pair<quint64, quint64>(_dev, _ino);
}

void *SafeOutput::open_scratch(void *dir)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        _scratch = ".parvela-" + QByteArray::number(QRandomGenerator::global()->generate64(), 36);
        Handle h = winfs::create_file_at(dir, QString::fromLatin1(_scratch));
        if (h || GetLastError() != ERROR_FILE_EXISTS)
            return h;
    }
    return nullptr;
}

SafeOutput::~SafeOutput()
{
    winfs::close(_h);
    if (_own_dir) {
        winfs::remove_at(_own_dir, QString::fromLatin1(_scratch), _dev, _ino);
        winfs::close(_own_dir);
    }
}

static ArchiveError write_error(const QString &shown)
{
    return ArchiveError(win_text(GetLastError()), QStringLiteral("Cannot write ") + shown);
}

void SafeOutput::write(const char *data, qint64 n)
{
    if (_refused)
        return;
    while (n > 0) {
        DWORD wrote = 0;
        const DWORD chunk = DWORD(qMin<qint64>(n, 1 << 30));
        if (!WriteFile(static_cast<HANDLE>(_h), data, chunk, &wrote, nullptr))
            throw write_error(_shown);
        if (wrote == 0) {
            SetLastError(ERROR_DISK_FULL);
            throw write_error(_shown);
        }
        data += wrote;
        n -= wrote;
    }
}

void SafeOutput::skip(qint64 n)
{
    if (_refused)
        return;
    // NTFS keeps a hole unwritten only in a file marked sparse: otherwise the zeros up to the
    // next data are written out, all of them (a tar member may declare a terabyte). Where the
    // file system has no sparse files (FAT), the file is extended as it can be, and a hole
    // larger than the disk fails as a full disk.
    if (!_sparse) {
        DWORD got = 0;
        DeviceIoControl(static_cast<HANDLE>(_h), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &got, nullptr);
        _sparse = true;
    }
    LARGE_INTEGER step;
    step.QuadPart = n;
    if (!SetFilePointerEx(static_cast<HANDLE>(_h), step, nullptr, FILE_CURRENT) || !SetEndOfFile(static_cast<HANDLE>(_h)))
        throw write_error(_shown);
}

bool OutputFolders::open_to_read(const QStringList &parts, QFile &file)
{
    if (parts.isEmpty())
        return false;
    Handle dir = open_existing(parts, parts.size() - 1);
    if (!dir)
        return false;
    Handle h = winfs::open_file_to_read_at(dir, parts.back());
    winfs::close(dir);
    if (!h)
        return false;
    const int fd = _open_osfhandle(intptr_t(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        winfs::close(h);
        return false;
    }
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        _close(fd);
        return false;
    }
    return true;
}

void SafeOutput::finish(std::optional<qint64> mtime)
{
    if (_refused)
        return;
    if (mtime) {
        // FILETIME counts 100 ns steps since 1601-01-01.
        const qint64 t = (*mtime + 11644473600LL) * 10000000LL;
        FILETIME ft{DWORD(t & 0xffffffff), DWORD(quint64(t) >> 32)};
        SetFileTime(static_cast<HANDLE>(_h), nullptr, nullptr, &ft);
    }
    // Renamed over the old file by this handle, before it is closed: nothing else can take the
    // scratch name meanwhile.
    if (_own_dir) {
        Handle dir = std::exchange(_own_dir, nullptr);
        const bool moved = winfs::rename_at(_h, dir, _leaf, true);
        const DWORD err = GetLastError();
        if (!moved)
            winfs::remove(_h);
        winfs::close(dir);
        const BOOL closed = CloseHandle(static_cast<HANDLE>(std::exchange(_h, nullptr)));
        if (!moved)
            throw ArchiveError(win_text(err), QStringLiteral("Cannot replace ") + _shown);
        if (!closed)
            throw write_error(_shown);
        return;
    }
    const BOOL ok = CloseHandle(static_cast<HANDLE>(std::exchange(_h, nullptr)));
    if (!ok)
        throw write_error(_shown);
    if (_replacing) {
        _replacing->whole = true;
        _journal->replaced(_dir, *std::exchange(_replacing, std::nullopt));
    }
}

void SafeOutput::discard() noexcept
{
    // Marked for deletion on the open handle: nothing else that took the name meanwhile goes.
    if (_h) {
        winfs::remove(_h);
        winfs::close(std::exchange(_h, nullptr));
    }
    if (_own_dir) {
        winfs::close(std::exchange(_own_dir, nullptr));
        return;
    }
    if (_replacing)
        _journal->dropped(*std::exchange(_replacing, std::nullopt));
    _dir = nullptr;
}

void OutputFolders::keep_journal(ExtractionJournal &journal)
{
    _journal = &journal;
    std::lock_guard<std::mutex> lock(journal._m);
    journal._folders.push_back(this);
}

void *OutputFolders::open_existing(const QStringList &parts, qsizetype n)
{
    if (!_dest_h)
        (void)folder(parts, 0, QString());
    HANDLE h = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), static_cast<HANDLE>(_dest_h), GetCurrentProcess(), &h, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        return nullptr;
    for (qsizetype i = 0; i < n && h; ++i) {
        Handle next = winfs::open_folder_at(h, parts[i]);
        winfs::close(h);
        h = static_cast<HANDLE>(next);
    }
    return h;
}

void ExtractionJournal::replaced(void *dir, const Replacement &r)
{
    std::lock_guard<std::mutex> lock(_m);
    auto mine = std::find_if(_pending.begin(), _pending.end(), [&](const Replacement &p) { return p.entry == r.entry && p.scratch == r.scratch; });
    const bool earlier_open = std::any_of(_pending.begin(), _pending.end(), [&](const Replacement &p) { return p.entry < r.entry; });
    if (mine != _pending.end())
        mine->whole = true;
    if (mine == _pending.end() || earlier_open || !_settled(r.entry))
        return; // renamed by settle()
    const QString scratch = QString::fromLatin1(r.scratch);
    if (!rename_same(dir, scratch, r.parts.back(), r.dev, r.ino)) {
        const DWORD err = GetLastError();
        winfs::remove_at(dir, scratch, r.dev, r.ino);
        _pending.erase(mine);
        if (err == ERROR_FILE_NOT_FOUND)
            throw ArchiveError(QStringLiteral("it was replaced meanwhile"), QStringLiteral("Cannot replace ") + r.parts.join(u'/'));
        throw ArchiveError(win_text(err), QStringLiteral("Cannot replace ") + r.parts.join(u'/'));
    }
    _pending.erase(mine);
}

void ExtractionJournal::dropped(const Replacement &r)
{
    std::lock_guard<std::mutex> lock(_m);
    std::erase_if(_pending, [&](const Replacement &p) { return p.entry == r.entry && p.scratch == r.scratch; });
}

void ExtractionJournal::commit(OutputFolders &walker, const Replacement &r, bool keep)
{
    Handle dir = walker.open_existing(r.parts, r.parts.size() - 1);
    if (!dir) {
        if (keep)
            throw ArchiveError(QStringLiteral("its folder is gone"), QStringLiteral("Cannot replace ") + r.parts.join(u'/'));
        return;
    }
    const QString scratch = QString::fromLatin1(r.scratch);
    bool ok = keep ? rename_same(dir, scratch, r.parts.back(), r.dev, r.ino) : winfs::remove_at(dir, scratch, r.dev, r.ino);
    const DWORD err = GetLastError();
    if (!ok && keep)
        winfs::remove_at(dir, scratch, r.dev, r.ino);
    winfs::close(dir);
    if (!ok && keep)
        throw ArchiveError(win_text(err), QStringLiteral("Cannot replace ") + r.parts.join(u'/'));
}

void ExtractionJournal::settle(qint64 last, OutputFolders &walker, const std::function<QStringList(qint64)> &parts_of,
                               const std::function<bool(const QStringList &)> &keep_folder)
{
    std::vector<Replacement> pending;
    std::vector<OutputFolders::Made> made;
    {
        std::lock_guard<std::mutex> lock(_m);
        pending.swap(_pending);
        for (OutputFolders *f : _folders) {
            for (const OutputFolders::Made &m : f->_made)
                if (m.entry > last)
                    made.push_back(m);
            f->_made.clear();
            // The folders kept open may be ones taken away below (Windows removes a folder
            // only when its last handle is closed).
            f->forget_open();
        }
    }
    std::stable_sort(pending.begin(), pending.end(), [](const Replacement &a, const Replacement &b) { return a.entry < b.entry; });
    std::optional<ArchiveError> failure;
    for (const Replacement &r : pending) {
        try {
            commit(walker, r, r.entry <= last && r.whole);
        } catch (const ArchiveError &e) {
            if (!failure)
                failure = e;
        }
    }
    std::stable_sort(made.begin(), made.end(), [](const OutputFolders::Made &a, const OutputFolders::Made &b) {
        return !a.folder && b.folder ? true : a.folder != b.folder ? false : a.depth > b.depth;
    });
    for (const OutputFolders::Made &m : made) {
        const QStringList parts = parts_of(m.entry).mid(0, m.depth);
        if (parts.size() != m.depth || (m.folder && keep_folder(parts)))
            continue;
        Handle dir = walker.open_existing(parts, m.depth - 1);
        if (!dir)
            continue;
        winfs::remove_at(dir, parts.back(), m.dev, m.ino); // a folder only when empty
        winfs::close(dir);
    }
    if (failure)
        throw *failure;
}

bool _folder_tells_case(const Destination &dest)
{
    Handle dir = dest.handle();
    bool tells = false;
    for (int attempt = 0; attempt < 10; ++attempt) {
        QString name = QStringLiteral(".parvela-case-");
        for (int k = 0; k < 12; ++k)
            name += QChar(u'a' + QRandomGenerator::global()->bounded(26));
        Handle h = winfs::create_file_at(dir, name);
        if (!h) {
            if (GetLastError() == ERROR_FILE_EXISTS)
                continue;
            break;
        }
        Handle upper = winfs::open_at(dir, name.toUpper(), FILE_READ_ATTRIBUTES);
        const DWORD err = GetLastError();
        winfs::close(upper);
        winfs::remove(h);
        winfs::close(h);
        tells = !upper && (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND);
        break;
    }
    return tells;
}

#else

static QString errno_text(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

std::shared_ptr<Destination> Destination::open(const QString &path, bool named_here)
{
    std::shared_ptr<Destination> d(new Destination);
    d->_path = path;
    d->_made = missing_folders(path);
    const QString shown = QDir::toNativeSeparators(path.isEmpty() ? QStringLiteral(".") : path);
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (named_here) {
        // The folders above are the user's, reached as the user set them up; the last one is
        // made here (or was made by an earlier run) and is never followed when it is a link.
        const QString up = QFileInfo(path).path();
        make_dest(up);
        if (::mkdir(QFile::encodeName(path).constData(), 0777) != 0 && errno != EEXIST)
            throw ArchiveError(errno_text(errno), QStringLiteral("Cannot create the folder ") + shown);
        flags |= O_NOFOLLOW;
    } else {
        make_dest(path);
    }
    d->_fd = ::open(QFile::encodeName(path.isEmpty() ? QStringLiteral(".") : path).constData(), flags);
    if (d->_fd < 0) {
        const int err = errno;
        struct stat st {};
        if (named_here && ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode))
            throw DestinationIsLink(QStringLiteral("it is a link to another place"), shown);
        throw ArchiveError(errno_text(err), QStringLiteral("Cannot open the folder ") + shown);
    }
    return d;
}

Destination::~Destination()
{
    if (_fd >= 0)
        ::close(_fd);
}

void Destination::reading(int archive_fd)
{
    struct stat st {};
    if (fstat(archive_fd, &st) != 0)
        return;
    _archive = true;
    _archive_dev = quint64(st.st_dev);
    _archive_ino = quint64(st.st_ino);
}

OutputFolders::OutputFolders(std::shared_ptr<Destination> dest)
    : _destination(std::move(dest)), _dest(_destination->path())
{
    _dest_fd = _destination->fd();
}

OutputFolders::OutputFolders(QString dest) : _dest(std::move(dest)) {}

OutputFolders::~OutputFolders() { forget_open(); }

Destination &OutputFolders::destination()
{
    if (!_destination) {
        _destination = Destination::open(_dest);
        _dest_fd = _destination->fd();
    }
    return *_destination;
}

void OutputFolders::forget_open()
{
    for (int fd : _open)
        if (fd >= 0)
            close(fd);
    _open.clear();
    _open_count = 0;
    _last.clear();
}

// How many of the folders on the way down stay open: enough for the trees archives hold, few
// enough that every worker of an extraction of a very deep tree stays far below the usual limit
// of 1,024 descriptors.
static constexpr qsizetype kOpenFolders = 16;

void OutputFolders::keep_open(int fd)
{
    _open.push_back(fd);
    ++_open_count;
    trim_open(_open.size() - 1);
}

// Closes the shallowest folders kept open, but never the one at `keep`, until few enough are.
void OutputFolders::trim_open(size_t keep)
{
    for (size_t i = 0; i < _open.size() && _open_count > kOpenFolders; ++i)
        if (i != keep && _open[i] >= 0) {
            close(_open[i]);
            _open[i] = -1;
            --_open_count;
        }
}

int OutputFolders::open_level(qsizetype n, const QString &shown)
{
    if (n == 0)
        return _dest_fd;
    if (_open[size_t(n - 1)] >= 0)
        return _open[size_t(n - 1)];
    // Walked down again from the deepest folder above that is still open (or dest), never
    // following a link; the folder reached becomes the shallowest one kept open.
    qsizetype from = n - 1;
    while (from > 0 && _open[size_t(from - 1)] < 0)
        --from;
    int fd = from ? _open[size_t(from - 1)] : _dest_fd;
    bool own = false;
    for (qsizetype i = from; i < n; ++i) {
        const int next = openat(fd, QFile::encodeName(_last[i]).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int err = errno;
        if (own)
            close(fd);
        if (next < 0) {
            forget_open();
            throw ArchiveError(errno_text(err), QStringLiteral("Cannot open the folder for ") + shown);
        }
        fd = next;
        own = true;
    }
    _open[size_t(n - 1)] = fd;
    ++_open_count;
    trim_open(size_t(n - 1));
    return fd;
}

// Opens dest/parts[0]/.../parts[n-1] as a folder, creating what is missing, each component with
// O_NOFOLLOW so that a link anywhere below dest stops the walk. The folders on the way stay open
// too: the next folder is mostly a sibling or a child of this one (archives list a tree folder
// by folder), and is then one open away instead of a walk down from dest.
int OutputFolders::folder(const QStringList &parts, qsizetype n, const QString &shown)
{
    if (_dest_fd < 0)
        destination();
    if (n == 0)
        return _dest_fd;
    qsizetype kept = 0;
    while (kept < n && kept < _last.size() && _last[kept] == parts[kept])
        ++kept;
    if (kept == n && kept == _last.size())
        return open_level(n, shown);
    while (_last.size() > kept) {
        if (_open.back() >= 0) {
            close(_open.back());
            --_open_count;
        }
        _open.pop_back();
        _last.removeLast();
    }
    int fd = open_level(kept, shown);
    constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    for (qsizetype i = kept; i < n; ++i) {
        const QByteArray name = QFile::encodeName(parts[i]);
        // Most folders exist already: opened first, created only when that fails.
        int next = openat(fd, name.constData(), dir_flags);
        bool made = false;
        if (next < 0) {
            if (mkdirat(fd, name.constData(), 0777) != 0) {
                if (errno != EEXIST) {
                    const int err = errno;
                    const ArchiveError e(errno_text(err), QStringLiteral("Cannot create the folder for ") + shown);
                    if (refuses_name(err))
                        throw RefusedName(e, i);
                    throw e;
                }
            } else {
                made = true;
            }
            next = openat(fd, name.constData(), dir_flags);
        }
        struct stat made_st {};
        if (made && _journal && next >= 0 && fstat(next, &made_st) == 0)
            _made.push_back({_entry, i + 1, quint64(made_st.st_dev), quint64(made_st.st_ino), true});
        if (next < 0) {
            const int err = errno;
            struct stat st {};
            const bool is_link = fstatat(fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
            if (is_link)
                throw link_in_way(shown);
            throw ArchiveError::naming(QStringLiteral("Cannot write %1: %2 is not a folder (") + errno_text(err) + u')',
                                       {shown, parts.mid(0, i + 1).join(u'/')});
        }
        _last.push_back(parts[i]);
        keep_open(next);
        fd = next;
    }
    return fd;
}

namespace {

// Whether `leaf` in the folder `dir` is still the file (or folder) of that device and inode.
bool is_same(int dir, const QByteArray &leaf, quint64 dev, quint64 ino)
{
    struct stat st {};
    return fstatat(dir, leaf.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && quint64(st.st_dev) == dev &&
           quint64(st.st_ino) == ino && !S_ISLNK(st.st_mode);
}

} // namespace

void SafeOutput::open(OutputFolders &folders, const QStringList &parts, unsigned mode)
{
    const int dir = folders.folder(parts, parts.size() - 1, _shown); // the folders' own
    const QByteArray leaf = QFile::encodeName(parts.back());
    auto fail = [&](int err) {
        if (err == ELOOP)
            throw link_in_way(_shown);
        const ArchiveError e(errno_text(err), QStringLiteral("Cannot create ") + _shown);
        if (refuses_name(err))
            throw RefusedName(e, parts.size() - 1);
        throw e;
    };
    // A new file is created exclusively. An existing one is replaced by a new file rather than
    // truncated, as unzip does: its other hard links (which may be outside dest) keep their
    // bytes, and ext4 does not hold the close until a truncated file's data is on disk. The new
    // file is written under a scratch name and renamed over the old one once whole.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    // The mode is given when the file is made, not set afterwards: no call more per file, and
    // the system applies the umask. The descriptor is writable whatever the mode says.
    mode &= 0777u;
    int fd = openat(dir, leaf.constData(), flags, mode_t(mode));
    bool replacing = false;
    if (fd < 0 && errno == EEXIST) {
        struct stat st {};
        if (fstatat(dir, leaf.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            fail(errno);
        if (S_ISLNK(st.st_mode))
            fail(ELOOP);
        if (!S_ISREG(st.st_mode))
            fail(S_ISDIR(st.st_mode) ? EISDIR : EEXIST);
        if (folders.destination().is_archive(quint64(st.st_dev), quint64(st.st_ino))) {
            // The archive being read stays: this entry is left out, and named at the end.
            folders.destination().refuse_archive(_shown);
            _refused = true;
            return;
        }
        fd = open_scratch(dir, mode);
        replacing = fd >= 0;
        if (replacing && !folders._journal) {
            _own_dir = fcntl(dir, F_DUPFD_CLOEXEC, 0);
            if (_own_dir < 0) {
                const int err = errno;
                close(fd);
                unlinkat(dir, _scratch.constData(), 0);
                fail(err);
            }
        }
    }
    if (fd < 0)
        fail(errno);
    _fd = fd;
    _dir = dir;
    _leaf = leaf;
    struct stat st {};
    if (fstat(fd, &st) != 0)
        fail(errno);
    _dev = quint64(st.st_dev);
    _ino = quint64(st.st_ino);
    if (!folders._journal)
        return;
    if (replacing) {
        _journal = folders._journal;
        _replacing = ExtractionJournal::Replacement{folders._entry, parts, _scratch, quint64(st.st_dev), quint64(st.st_ino)};
        std::lock_guard<std::mutex> lock(_journal->_m);
        _journal->_pending.push_back(*_replacing);
    } else {
        folders._made.push_back({folders._entry, parts.size(), quint64(st.st_dev), quint64(st.st_ino), false});
    }
}

std::optional<std::pair<quint64, quint64>> SafeOutput::identity() const
{
    struct stat st {};
    if (_refused || _fd < 0 || fstat(_fd, &st) != 0)
        return std::nullopt;
    return std::pair<quint64, quint64>(quint64(st.st_dev), quint64(st.st_ino));
}

// A new file beside the one to be replaced, under a name no entry gives (a hidden name of a
// fixed short length, so that even a name of the longest length can be replaced).
int SafeOutput::open_scratch(int dir, unsigned mode)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        _scratch = ".parvela-" + QByteArray::number(QRandomGenerator::global()->generate64(), 36);
        const int fd = openat(dir, _scratch.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_t(mode));
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

SafeOutput::~SafeOutput()
{
    // A replacement left half-written stays under its scratch name: settle() decides. Without a
    // journal it is removed, and the file it was to replace stays.
    if (_fd >= 0)
        close(_fd);
    if (_own_dir >= 0) {
        unlinkat(_own_dir, _scratch.constData(), 0);
        close(_own_dir);
    }
}

void SafeOutput::write(const char *data, qint64 n)
{
    if (_refused)
        return;
    while (n > 0) {
        const ssize_t w = ::write(_fd, data, size_t(n));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            throw ArchiveError(errno_text(w < 0 ? errno : ENOSPC), QStringLiteral("Cannot write ") + _shown);
        data += w;
        n -= w;
    }
}

void SafeOutput::skip(qint64 n)
{
    if (_refused)
        return;
    const off_t at = lseek(_fd, 0, SEEK_CUR);
    // ftruncate makes the hole: the file ends at the new offset even when nothing follows.
    if (at < 0 || ftruncate(_fd, at + off_t(n)) != 0 || lseek(_fd, at + off_t(n), SEEK_SET) < 0)
        throw ArchiveError(errno_text(errno), QStringLiteral("Cannot write ") + _shown);
}

bool OutputFolders::open_to_read(const QStringList &parts, QFile &file)
{
    if (parts.isEmpty())
        return false;
    const int dir = open_existing(parts, parts.size() - 1);
    if (dir < 0)
        return false;
    const int fd = openat(dir, QFile::encodeName(parts.back()).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    close(dir);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    return true;
}

void SafeOutput::finish(std::optional<qint64> mtime)
{
    if (_refused)
        return;
    if (mtime) {
        // On the open descriptor: nothing here can be redirected through a link.
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = time_t(*mtime);
        times[1].tv_nsec = 0;
        futimens(_fd, times);
    }
    const int rc = close(_fd);
    _fd = -1;
    if (rc != 0)
        throw ArchiveError(errno_text(errno), QStringLiteral("Cannot write ") + _shown);
    if (_own_dir >= 0) {
        const int dir = std::exchange(_own_dir, -1);
        const int moved = renameat(dir, _scratch.constData(), dir, _leaf.constData());
        const int err = errno;
        if (moved != 0)
            unlinkat(dir, _scratch.constData(), 0);
        close(dir);
        if (moved != 0)
            throw ArchiveError(errno_text(err), QStringLiteral("Cannot replace ") + _shown);
    }
    if (_replacing) {
        _replacing->whole = true;
        _journal->replaced(_dir, *std::exchange(_replacing, std::nullopt));
    }
}

void SafeOutput::discard() noexcept
{
    if (_fd >= 0)
        close(_fd);
    _fd = -1;
    if (_own_dir >= 0) { // a replacement without a journal: its scratch goes, the file stays
        unlinkat(_own_dir, _scratch.constData(), 0);
        close(std::exchange(_own_dir, -1));
        return;
    }
    if (_dir < 0)
        return;
    const QByteArray &leaf = _replacing ? _replacing->scratch : _leaf;
    if (is_same(_dir, leaf, _dev, _ino))
        unlinkat(_dir, leaf.constData(), 0);
    if (_replacing)
        _journal->dropped(*std::exchange(_replacing, std::nullopt));
    _dir = -1;
}

void OutputFolders::keep_journal(ExtractionJournal &journal)
{
    _journal = &journal;
    std::lock_guard<std::mutex> lock(journal._m);
    journal._folders.push_back(this);
}

int OutputFolders::open_existing(const QStringList &parts, qsizetype n)
{
    if (_dest_fd < 0)
        (void)folder(parts, 0, QString());
    int fd = fcntl(_dest_fd, F_DUPFD_CLOEXEC, 0);
    for (qsizetype i = 0; i < n && fd >= 0; ++i) {
        const int next = openat(fd, QFile::encodeName(parts[i]).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        fd = next;
    }
    return fd;
}

void ExtractionJournal::replaced(int dir, const Replacement &r)
{
    std::lock_guard<std::mutex> lock(_m);
    auto mine = std::find_if(_pending.begin(), _pending.end(), [&](const Replacement &p) { return p.entry == r.entry && p.scratch == r.scratch; });
    const bool earlier_open = std::any_of(_pending.begin(), _pending.end(), [&](const Replacement &p) { return p.entry < r.entry; });
    if (mine != _pending.end())
        mine->whole = true;
    if (mine == _pending.end() || earlier_open || !_settled(r.entry))
        return; // renamed by settle()
    const QByteArray leaf = QFile::encodeName(r.parts.back());
    if (!is_same(dir, r.scratch, r.dev, r.ino))
        throw ArchiveError(QStringLiteral("it was replaced meanwhile"), QStringLiteral("Cannot replace ") + r.parts.join(u'/'));
    if (renameat(dir, r.scratch.constData(), dir, leaf.constData()) != 0) {
        // Not left behind under its scratch name (a sticky folder refuses to replace another
        // user's file, for one): the entry fails, the file there stays.
        const int err = errno;
        unlinkat(dir, r.scratch.constData(), 0);
        _pending.erase(mine);
        throw ArchiveError(errno_text(err), QStringLiteral("Cannot replace ") + r.parts.join(u'/'));
    }
    _pending.erase(mine);
}

void ExtractionJournal::dropped(const Replacement &r)
{
    std::lock_guard<std::mutex> lock(_m);
    std::erase_if(_pending, [&](const Replacement &p) { return p.entry == r.entry && p.scratch == r.scratch; });
}

void ExtractionJournal::commit(OutputFolders &walker, const Replacement &r, bool keep)
{
    const int dir = walker.open_existing(r.parts, r.parts.size() - 1);
    if (dir < 0) {
        if (keep)
            throw ArchiveError(QStringLiteral("its folder is gone"), QStringLiteral("Cannot replace ") + r.parts.join(u'/'));
        return;
    }
    const QByteArray leaf = QFile::encodeName(r.parts.back());
    int rc = -1;
    if (is_same(dir, r.scratch, r.dev, r.ino)) {
        rc = keep ? renameat(dir, r.scratch.constData(), dir, leaf.constData()) : unlinkat(dir, r.scratch.constData(), 0);
        if (rc != 0 && keep) {
            const int err = errno;
            unlinkat(dir, r.scratch.constData(), 0);
            errno = err;
        }
    }
    const int err = errno;
    close(dir);
    if (rc != 0 && keep)
        throw ArchiveError(errno_text(err), QStringLiteral("Cannot replace ") + r.parts.join(u'/'));
}

void ExtractionJournal::settle(qint64 last, OutputFolders &walker, const std::function<QStringList(qint64)> &parts_of,
                               const std::function<bool(const QStringList &)> &keep_folder)
{
    std::vector<Replacement> pending;
    std::vector<OutputFolders::Made> made;
    {
        std::lock_guard<std::mutex> lock(_m);
        pending.swap(_pending);
        for (OutputFolders *f : _folders) {
            for (const OutputFolders::Made &m : f->_made)
                if (m.entry > last)
                    made.push_back(m);
            f->_made.clear();
            // The folders kept open may be ones taken away below.
            f->forget_open();
        }
    }
    std::stable_sort(pending.begin(), pending.end(), [](const Replacement &a, const Replacement &b) { return a.entry < b.entry; });
    std::optional<ArchiveError> failure;
    for (const Replacement &r : pending) {
        try {
            commit(walker, r, r.entry <= last && r.whole);
        } catch (const ArchiveError &e) {
            if (!failure)
                failure = e;
        }
    }
    // Files before folders, deeper folders before the ones holding them.
    std::stable_sort(made.begin(), made.end(), [](const OutputFolders::Made &a, const OutputFolders::Made &b) {
        return !a.folder && b.folder ? true : a.folder != b.folder ? false : a.depth > b.depth;
    });
    for (const OutputFolders::Made &m : made) {
        const QStringList parts = parts_of(m.entry).mid(0, m.depth);
        if (parts.size() != m.depth || (m.folder && keep_folder(parts)))
            continue;
        const int dir = walker.open_existing(parts, m.depth - 1);
        if (dir < 0)
            continue;
        const QByteArray leaf = QFile::encodeName(parts.back());
        if (is_same(dir, leaf, m.dev, m.ino))
            unlinkat(dir, leaf.constData(), m.folder ? AT_REMOVEDIR : 0); // a folder only when empty
        close(dir);
    }
    if (failure)
        throw *failure;
}

bool _folder_tells_case(const Destination &dest)
{
    const int dir = dest.fd();
    bool tells = false;
    for (int attempt = 0; attempt < 10; ++attempt) {
        QByteArray name = ".parvela-case-";
        for (int k = 0; k < 12; ++k)
            name += char('a' + QRandomGenerator::global()->bounded(26));
        const int fd = openat(dir, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            break;
        }
        close(fd);
        struct stat st {};
        const int found = fstatat(dir, name.toUpper().constData(), &st, AT_SYMLINK_NOFOLLOW);
        const int err = errno;
        unlinkat(dir, name.constData(), 0);
        // Told apart only when the name in capitals is not there: nothing else has a random name
        // of this extraction's (and a FUSE file system may give one file two inode numbers).
        tells = found != 0 && err == ENOENT;
        break;
    }
    return tells;
}

#endif

void OutputFolders::make(const QStringList &parts)
{
    const QString shown = parts.join(u'/');
    const QStringList written = with_names_taken(parts, [&](const QStringList &p) { folder(p, p.size(), shown); });
    if (written != parts)
        _renamed.push_back({_entry, shown, written.join(u'/')});
}

void _make_dirs_nofollow(const QString &dest, const QStringList &parts) { OutputFolders(dest).make(parts); }

SafeOutput::SafeOutput(const QString &dest, const QStringList &parts, unsigned mode) : _shown(parts.join(u'/'))
{
    OutputFolders folders(dest);
    open(folders, parts, mode);
#ifndef _WIN32
    _dir = -1; // the folders' descriptor goes with them
#else
    _dir = nullptr;
#endif
}

SafeOutput::SafeOutput(OutputFolders &folders, const QStringList &parts, unsigned mode) : _shown(parts.join(u'/'))
{
    const QStringList written = with_names_taken(parts, [&](const QStringList &p) { open(folders, p, mode); });
    if (written != parts)
        folders._renamed.push_back({folders._entry, _shown, written.join(u'/')});
}

QString CaseClaims::claim(const QString &name)
{
    if (_tells_case)
        return name;
    if (const auto it = _written.constFind(name); it != _written.constEnd())
        return *it;
    // Compared in the form the file is written under: on Windows "a:b" is written as "a_b", and
    // would replace an entry of that name.
    const auto key = [](const QString &p) {
#ifdef _WIN32
        return _windows_parts(p.split(u'/')).join(u'/').toCaseFolded();
#else
        return p.toCaseFolded();
#endif
    };
    QString path = name;
    for (int n = 1; _taken.contains(key(path)); ++n)
        path = _numbered_name(name, n);
    if (path != name && !_plain.contains(name.toCaseFolded()))
        _windows_form_only.insert(name);
    _plain.insert(path.toCaseFolded());
    _taken.insert(key(path), name);
    _written.insert(name, path);
    return path;
}

} // namespace parvela
