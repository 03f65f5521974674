#include "engine/sevenzip_staging.h"

#include "engine/archive_error.h"
#include "engine/archive_kinds.h"
#include "engine/fs_util.h"
#include "engine/safe_output.h"
#include "engine/scratch_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include "engine/win_fs.h"

#include <windows.h>
#endif

namespace parvela::sevenzip {

QString listing_form(const QString &name)
{
    // Most names have none of these: the name itself, shared, without a copy.
    if (!name.contains(u'\r') && !name.contains(u'\n') && !name.contains(u'\\'))
        return name;
    QString out;
    out.reserve(name.size());
    for (const QChar c : name) {
        if (c == u'\r')
            continue;
        out += c == u'\n' ? QChar(u'_') : c == u'\\' ? QChar(u'/') : c;
    }
    return out;
}

static QString private_name()
{
    return QStringLiteral(".parvela-7z-%1").arg(QRandomGenerator::global()->generate(), 8, 16, QChar(u'0'));
}

static ArchiveError link_in_way(const QString &shown)
{
    return ArchiveError(QStringLiteral("a symbolic link is in the way inside the destination"),
                        QStringLiteral("Refusing to write ") + shown);
}

#ifdef _WIN32

// Windows: the same as on POSIX systems below, through folder handles (win_fs). The private
// folder is made from the destination's handle and held open; what 7-Zip wrote is walked and
// moved out of it from handles, each rename relative to the handle of the folder it goes into,
// and a reparse point anywhere is known by the attributes of the handle that opened it.

using winfs::Handle;

Staging::Staging(const QString &dest) : Staging(Destination::open(dest)) {}

Staging::Staging(std::shared_ptr<Destination> into) : _into(std::move(into)), _dest(_into->path())
{
    for (;;) {
        _name = private_name();
        _path = QDir(_dest).filePath(_name);
        // Registered before it exists: a process ending between the two still removes it.
        register_scratch(_path);
        // 7-Zip writes by its name: held without sharing it for deletion, so that no other
        // program can rename it away and put something else (a junction) under that name.
        _h = winfs::make_pinned_folder_at(_into->handle(), _name);
        if (_h)
            return;
        const DWORD err = GetLastError();
        unregister_scratch(_path);
        if (err != ERROR_ALREADY_EXISTS)
            throw ArchiveError(winfs::error_text(err), QStringLiteral("Cannot create a folder in ") + _dest);
    }
}

// Empties the folder open as `h` (one of this extraction's own), links removed as links.
static void clear_folder(Handle h)
{
    bool ok = false;
    for (const winfs::Listed &e : winfs::list(h, ok))
        winfs::remove_tree_at(h, e.name);
}

Staging::~Staging()
{
    clear_folder(_h);
    // Removed by name only while that name is still this folder (volume and file ID). A child
    // that has just ended may hold something in it a moment longer (its handles are closed after
    // its end is signalled), and Windows removes no folder that is not empty.
    winfs::Facts mine;
    const bool known = winfs::facts(_h, mine);
    winfs::close(std::exchange(_h, nullptr)); // it shares no deletion, with this process neither
    for (int i = 0; known && i < 50; ++i) {
        // Without file IDs (0), by its name alone: random, and this extraction's.
        const bool gone = mine.id ? winfs::remove_at(_into->handle(), _name, mine.volume, mine.id)
                                  : winfs::remove_at(_into->handle(), _name);
        if (gone || GetLastError() == ERROR_FILE_NOT_FOUND)
            break;
        Sleep(20);
        Handle again = winfs::open_folder_at(_into->handle(), _name);
        winfs::Facts now;
        if (again && winfs::facts(again, now) && now.volume == mine.volume && now.id == mine.id && mine.id)
            clear_folder(again);
        winfs::close(again);
    }
    unregister_scratch(_path);
    if (_abandoned)
        _into->remove_made();
}

QString Staging::child_folder() const { return _path; }

void Staging::clear() { clear_folder(_h); }

namespace {

struct Node {
    QString name;
    bool folder = false;
    bool whole = true; // a folder all of whose content is moved
    std::vector<Node> kids;
};

// What of the folder `at` (at `parts`, given back as it came) is to be moved. False when
// something in it stays.
bool scan(Handle at, QStringList &parts, const Staging::Keep &keep, std::vector<Node> &out)
{
    bool ok = false;
    bool whole = true;
    for (winfs::Listed &e : winfs::list(at, ok)) {
        const bool dir = e.kind == winfs::Kind::Folder;
        if (!dir && e.kind != winfs::Kind::File) {
            whole = false;
            continue;
        }
        parts.append(e.name);
        if (!keep(parts, dir)) {
            parts.removeLast();
            whole = false;
            continue;
        }
        Node n{e.name, dir, true, {}};
        if (dir) {
            Handle sub = winfs::open_folder_at(at, n.name);
            if (!sub) {
                parts.removeLast();
                whole = false;
                continue;
            }
            n.whole = scan(sub, parts, keep, n.kids);
            winfs::close(sub);
            whole = whole && n.whole;
        }
        parts.removeLast();
        out.push_back(std::move(n));
    }
    return ok && whole;
}

// `name` in `from`, opened to be renamed, when it is still of the kind scanned.
Handle open_to_move(Handle from, const QString &name, bool folder)
{
    Handle h = winfs::open_at(from, name, DELETE | FILE_READ_ATTRIBUTES);
    winfs::Facts f;
    if (h && (!winfs::facts(h, f) || f.kind != (folder ? winfs::Kind::Folder : winfs::Kind::File))) {
        winfs::close(h);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    return h;
}

// `parts` is given back as it came.
void move_level(Handle from, const std::vector<Node> &nodes, OutputFolders &dest, QStringList &parts)
{
    for (const Node &n : nodes) {
        // 7-Zip has made the names good for Windows already, but for device names it does not
        // count (COM¹, LPT²): those are made good here (a name made good stays as it is).
        const QString to = _windows_name(n.name);
        parts.append(to);
        const QString shown = parts.join(u'/');
        parts.removeLast();
        if (n.folder) {
            if (n.whole) {
                Handle dir = dest.folder_handle(parts, shown);
                Handle h = open_to_move(from, n.name, true);
                const bool moved = h && winfs::rename_at(h, dir, to, false);
                const DWORD err = GetLastError();
                winfs::close(h);
                if (moved)
                    continue;
                // There already: merged (or refused below).
                if (err != ERROR_ALREADY_EXISTS && err != ERROR_FILE_EXISTS && err != ERROR_ACCESS_DENIED)
                    throw ArchiveError(winfs::error_text(err), QStringLiteral("Cannot create the folder for ") + shown);
            }
            parts.append(to);
            dest.make(parts);
            Handle sub = winfs::open_folder_at(from, n.name);
            if (!sub)
                throw ArchiveError(winfs::error_text(GetLastError()), QStringLiteral("Cannot read ") + shown);
            try {
                move_level(sub, n.kids, dest, parts);
            } catch (...) {
                winfs::close(sub);
                throw;
            }
            winfs::close(sub);
            parts.removeLast();
            continue;
        }
        Handle dir = dest.folder_handle(parts, shown);
        // As a ZIP entry is written: a link or a non-file in the way is refused, an existing
        // file replaced, but never the archive being read nor a file another program holds.
        if (Handle there = winfs::open_at(dir, to, FILE_READ_ATTRIBUTES)) {
            winfs::Facts f;
            const bool known = winfs::facts(there, f);
            winfs::close(there);
            if (known && f.kind == winfs::Kind::Link)
                throw link_in_way(shown);
            if (!known || f.kind != winfs::Kind::File)
                throw ArchiveError(winfs::error_text(ERROR_ALREADY_EXISTS), QStringLiteral("Cannot create ") + shown);
            if (dest.destination().is_archive(f.volume, f.id)) {
                dest.destination().refuse_archive(shown);
                continue;
            }
            Handle probe = winfs::open_at(dir, to, DELETE);
            if (!probe)
                throw ArchiveError(winfs::error_text(GetLastError()), QStringLiteral("Cannot replace ") + shown);
            winfs::close(probe);
        }
        Handle h = open_to_move(from, n.name, false);
        const bool moved = h && winfs::rename_at(h, dir, to, true);
        const DWORD err = GetLastError();
        winfs::close(h);
        if (!moved)
            throw ArchiveError(winfs::error_text(err), QStringLiteral("Cannot create ") + shown);
    }
}

} // namespace

void Staging::move_into_destination(const Keep &keep)
{
    std::vector<Node> nodes;
    QStringList parts;
    scan(_h, parts, keep, nodes);
    OutputFolders dest(_into);
    move_level(_h, nodes, dest, parts);
}

#else

static QString errno_text(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

static int open_folder_at(int dir, const char *name)
{
    return openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A folder 7-Zip made without read, write or search permission for its owner (as the archive
// said) is opened all the same: it is this extraction's own.
static int open_own_folder_at(int dir, const char *name)
{
    int fd = open_folder_at(dir, name);
    if (fd < 0 && errno == EACCES) {
        struct stat st {};
        if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
            fchmodat(dir, name, (st.st_mode & 07777) | 0700, 0) == 0)
            fd = open_folder_at(dir, name);
    }
    return fd;
}

struct Listed {
    QByteArray name;
    unsigned char type; // DT_REG, DT_DIR, or anything else
};

// The names in an open folder (the descriptor stays open).
static std::vector<Listed> names_in(int fd, bool &ok)
{
    std::vector<Listed> out;
    ok = false;
    const int copy = dup(fd);
    if (copy < 0)
        return out;
    DIR *d = fdopendir(copy);
    if (!d) {
        close(copy);
        return out;
    }
    rewinddir(d); // a copy shares the position of earlier reads
    while (const dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            type = fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ? DT_UNKNOWN
                   : S_ISREG(st.st_mode)                                 ? DT_REG
                   : S_ISDIR(st.st_mode)                                 ? DT_DIR
                                                                         : DT_UNKNOWN;
        }
        out.push_back({QByteArray(e->d_name), type});
    }
    closedir(d);
    ok = true;
    return out;
}

namespace {

// The folders of a walk down the private folder from its top. Only the deepest few stay open, so
// that a tree 1,000 folders deep costs no more descriptors than a flat one: a folder closed on
// the way down is opened again on the way up, through ".." of the folder below it, and must be
// the same folder (device and inode) as before. Nothing but this process writes in the private
// folder (mode 0700), and nothing in it is followed when it is a link.
class FolderStack {
public:
    explicit FolderStack(int top) { _levels.push_back(level_of(top, false)); }
    ~FolderStack()
    {
        for (const Level &l : _levels)
            if (l.own && l.fd >= 0)
                close(l.fd);
    }
    FolderStack(const FolderStack &) = delete;
    FolderStack &operator=(const FolderStack &) = delete;

    int fd() const { return _levels.back().fd; }

    // Into the folder `name` of the current one; false (staying where it was) when it cannot be
    // opened.
    bool enter(const char *name)
    {
        const int sub = open_own_folder_at(fd(), name);
        if (sub < 0)
            return false;
        _levels.push_back(level_of(sub, true));
        ++_open;
        for (size_t i = 1; _open > kOpen && i + 1 < _levels.size(); ++i)
            if (_levels[i].fd >= 0) {
                close(_levels[i].fd);
                _levels[i].fd = -1;
                --_open;
            }
        return true;
    }

    // Back into the folder above. Throws ArchiveError when it is not the one left.
    void leave()
    {
        Level below = _levels.back();
        _levels.pop_back();
        Level &up = _levels.back();
        if (up.fd < 0) {
            const int fd = openat(below.fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            struct stat st {};
            if (fd < 0 || fstat(fd, &st) != 0 || st.st_dev != up.dev || st.st_ino != up.ino) {
                if (fd >= 0)
                    close(fd);
                close(below.fd);
                --_open;
                throw ArchiveError(QStringLiteral("a folder was moved while it was read"),
                                   QStringLiteral("Cannot move out of 7-Zip's folder"));
            }
            up.fd = fd;
            ++_open;
        }
        close(below.fd);
        --_open;
    }

private:
    static constexpr size_t kOpen = 16;
    struct Level {
        int fd;
        dev_t dev;
        ino_t ino;
        bool own;
    };
    static Level level_of(int fd, bool own)
    {
        struct stat st {};
        fstat(fd, &st);
        return {fd, st.st_dev, st.st_ino, own};
    }
    std::vector<Level> _levels;
    size_t _open = 0; // of the levels this walk opened
};

// Entered on construction, left on destruction (when entered).
struct Entered {
    FolderStack &at;
    bool in;
    Entered(FolderStack &s, const char *name) : at(s), in(s.enter(name)) {}
    ~Entered() noexcept(false)
    {
        if (!in)
            return;
        if (std::uncaught_exceptions() == 0) {
            at.leave();
            return;
        }
        try { // on the way out of a failure already: that failure is the one told
            at.leave();
        } catch (const ArchiveError &) {
        }
    }
};

// Empties the current folder of the walk (one of this extraction's own), links removed as links.
void clear_level(FolderStack &at)
{
    bool ok = false;
    for (const Listed &e : names_in(at.fd(), ok)) {
        if (unlinkat(at.fd(), e.name.constData(), 0) == 0 || (errno != EISDIR && errno != EPERM))
            continue;
        {
            Entered sub(at, e.name.constData());
            if (!sub.in)
                continue;
            fchmod(at.fd(), 0700); // its entries can be removed
            clear_level(at);
        }
        unlinkat(at.fd(), e.name.constData(), AT_REMOVEDIR);
    }
}

} // namespace

// Empties a folder of this extraction's own, links removed as links.
static void clear_folder(int fd)
{
    try {
        FolderStack at(fd);
        clear_level(at);
    } catch (const ArchiveError &) {
        // What is left goes with the private folder's removal, or stays inside it.
    }
}

Staging::Staging(const QString &dest) : Staging(Destination::open(dest)) {}

Staging::Staging(std::shared_ptr<Destination> into) : _into(std::move(into)), _dest(_into->path())
{
    _dest_fd = _into->fd();
    const QString &dest = _dest;
    for (;;) {
        _name = private_name();
        const QByteArray n = QFile::encodeName(_name);
        // Registered before it exists: a process ending between the two still removes it.
        register_scratch(QDir(dest).filePath(_name));
        if (mkdirat(_dest_fd, n.constData(), 0700) == 0) {
            _fd = open_folder_at(_dest_fd, n.constData());
            if (_fd < 0) {
                const int err = errno;
                unregister_scratch(QDir(dest).filePath(_name));
                unlinkat(_dest_fd, n.constData(), AT_REMOVEDIR);
                throw ArchiveError(errno_text(err), QStringLiteral("Cannot open the folder ") + _name);
            }
            return;
        }
        unregister_scratch(QDir(dest).filePath(_name));
        if (errno != EEXIST)
            throw ArchiveError(errno_text(errno), QStringLiteral("Cannot create a folder in ") + dest);
    }
}

Staging::~Staging()
{
    clear_folder(_fd);
    // Removed by name only while that name is still this folder.
    struct stat mine {}, there {};
    const QByteArray n = QFile::encodeName(_name);
    if (fstat(_fd, &mine) == 0 && fstatat(_dest_fd, n.constData(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        mine.st_dev == there.st_dev && mine.st_ino == there.st_ino)
        unlinkat(_dest_fd, n.constData(), AT_REMOVEDIR);
    close(_fd);
    unregister_scratch(QDir(_dest).filePath(_name));
    if (_abandoned)
        _into->remove_made();
}

void Staging::clear() { clear_folder(_fd); }

QString Staging::child_folder() const
{
    // The child changes into it after it is started: through the descriptor, a name swapped in
    // the destination meanwhile changes nothing.
    const QString via = QStringLiteral("/proc/%1/fd/%2").arg(getpid()).arg(_fd);
    if (QFileInfo(via).isDir())
        return via;
    return QDir(_dest).filePath(_name);
}

namespace {

struct Node {
    QByteArray name; // as on disk
    QString leaf;    // the same, decoded
    bool folder = false;
    bool whole = true; // a folder all of whose content is moved
    std::vector<Node> kids;
};

// What of the current folder of the walk (at `parts`, which is given back as it came) is to be
// moved. False when something in it stays.
bool scan(FolderStack &at, QStringList &parts, const Staging::Keep &keep, std::vector<Node> &out)
{
    bool ok = false;
    bool whole = true;
    for (Listed &e : names_in(at.fd(), ok)) {
        const bool dir = e.type == DT_DIR;
        if (!dir && e.type != DT_REG) {
            whole = false;
            continue;
        }
        parts.append(QFile::decodeName(e.name));
        if (!keep(parts, dir)) {
            parts.removeLast();
            whole = false;
            continue;
        }
        Node n{std::move(e.name), parts.takeLast(), dir, true, {}};
        if (dir) {
            Entered sub(at, n.name.constData());
            if (!sub.in) {
                whole = false;
                continue;
            }
            parts.append(n.leaf);
            n.whole = scan(at, parts, keep, n.kids);
            parts.removeLast();
            whole = whole && n.whole;
        }
        out.push_back(std::move(n));
    }
    return ok && whole;
}

// `parts` is given back as it came.
void move_level(FolderStack &from, const std::vector<Node> &nodes, OutputFolders &dest, QStringList &parts)
{
    for (const Node &n : nodes) {
        parts.append(n.leaf);
        const QString shown = parts.join(u'/');
        parts.removeLast();
        const QByteArray to = QFile::encodeName(n.leaf);
        if (n.folder) {
            if (n.whole) {
                const int dir = dest.folder_fd(parts, shown);
                if (renameat2(from.fd(), n.name.constData(), dir, to.constData(), RENAME_NOREPLACE) == 0)
                    continue;
                // EEXIST: it is there already and is merged (or refused below); EINVAL: a file
                // system without this kind of rename.
                if (errno != EEXIST && errno != EINVAL && errno != ENOSYS && errno != ENOTEMPTY)
                    throw ArchiveError(errno_text(errno), QStringLiteral("Cannot create the folder for ") + shown);
            }
            parts.append(n.leaf);
            dest.make(parts);
            Entered sub(from, n.name.constData());
            if (!sub.in)
                throw ArchiveError(errno_text(errno), QStringLiteral("Cannot read ") + shown);
            fchmod(from.fd(), 0700); // moving out of it needs write permission
            move_level(from, n.kids, dest, parts);
            parts.removeLast();
            continue;
        }
        const int dir = dest.folder_fd(parts, shown);
        // As a ZIP entry is written: a link or a non-file in the way is refused, an existing
        // file replaced (a new file takes its name; its other hard links keep their bytes), but
        // never the archive being read.
        struct stat st {};
        if (fstatat(dir, to.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(st.st_mode))
                throw link_in_way(shown);
            if (!S_ISREG(st.st_mode))
                throw ArchiveError(errno_text(S_ISDIR(st.st_mode) ? EISDIR : EEXIST), QStringLiteral("Cannot create ") + shown);
            if (dest.destination().is_archive(quint64(st.st_dev), quint64(st.st_ino))) {
                dest.destination().refuse_archive(shown);
                continue;
            }
        }
        if (renameat(from.fd(), n.name.constData(), dir, to.constData()) != 0)
            throw ArchiveError(errno_text(errno), QStringLiteral("Cannot create ") + shown);
    }
}

} // namespace

void Staging::move_into_destination(const Keep &keep)
{
    std::vector<Node> nodes;
    QStringList parts;
    {
        FolderStack at(_fd);
        scan(at, parts, keep, nodes);
    }
    OutputFolders dest(_into);
    FolderStack from(_fd);
    move_level(from, nodes, dest, parts);
}

#endif

} // namespace parvela::sevenzip
