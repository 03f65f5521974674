#include "engine/sevenzip_staging.h"

#include "engine/archive_error.h"
#include "engine/fs_util.h"
#include "engine/safe_output.h"
#include "engine/scratch_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#else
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

// Removes the folders that abandon() leaves behind; a folder that is no longer empty (or no
// longer a folder) stays, and so do the ones above it.
static void remove_made(const QStringList &made)
{
    for (const QString &p : made)
        if (!QDir().rmdir(p))
            return;
}

static ArchiveError link_in_way(const QString &shown)
{
    return ArchiveError(QStringLiteral("a symbolic link is in the way inside the destination"),
                        QStringLiteral("Refusing to write ") + shown);
}

#ifdef _WIN32

// Windows: the same walk by path, a reparse point anywhere below the destination refused.
Staging::Staging(const QString &dest) : _dest(dest), _made(missing_folders(dest))
{
    make_folders(dest);
    for (;;) {
        _name = private_name();
        _path = QDir(dest).filePath(_name);
        std::error_code ec;
        register_scratch(_path);
        if (std::filesystem::create_directory(to_fs(_path), ec))
            break;
        unregister_scratch(_path);
        if (ec)
            throw ArchiveError(QString::fromLocal8Bit(ec.message().c_str()),
                               QStringLiteral("Cannot create the folder ") + QDir::toNativeSeparators(_path));
    }
}

Staging::~Staging()
{
    std::error_code ec;
    std::filesystem::remove_all(to_fs(_path), ec); // removes links, never what they point at
    // A child that has just ended may hold the folder for a moment longer (its handles are
    // closed after its end is signalled); Windows refuses to remove a folder still open.
    for (int i = 0; i < 50 && std::filesystem::exists(to_fs(_path), ec); ++i) {
        Sleep(20);
        std::filesystem::remove_all(to_fs(_path), ec);
    }
    unregister_scratch(_path);
    if (_abandoned)
        remove_made(_made);
}

QString Staging::child_folder() const { return _path; }

void Staging::clear()
{
    std::error_code ec;
    std::vector<std::filesystem::path> in;
    for (const auto &e : std::filesystem::directory_iterator(to_fs(_path), ec))
        in.push_back(e.path());
    for (const auto &p : in)
        std::filesystem::remove_all(p, ec);
}

// A symbolic link, a junction or any other reparse point: libstdc++ reports junctions as folders,
// so the attribute is asked of the file system itself.
static bool is_link(const std::filesystem::file_status &st, const std::filesystem::path &p)
{
    if (st.type() == std::filesystem::file_type::symlink)
        return true;
    const DWORD a = GetFileAttributesW(p.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

static void move_level(const std::filesystem::path &from, const QString &to, const QStringList &parts,
                       const Staging::Keep &keep)
{
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(from, ec)) {
        const auto st = e.symlink_status();
        const QStringList child = parts + QStringList{from_fs(e.path().filename())};
        const bool dir = std::filesystem::is_directory(st);
        if (is_link(st, e.path()) || (!dir && !std::filesystem::is_regular_file(st)) || !keep(child, dir))
            continue;
        const QString target = QDir(to).filePath(child.back());
        const auto tst = std::filesystem::symlink_status(to_fs(target));
        if (is_link(tst, to_fs(target)))
            throw link_in_way(child.join(u'/'));
        if (dir && std::filesystem::is_directory(tst)) {
            move_level(e.path(), target, child, keep);
            continue;
        }
        std::filesystem::rename(e.path(), to_fs(target), ec);
        if (ec)
            throw ArchiveError(QString::fromLocal8Bit(ec.message().c_str()), QStringLiteral("Cannot create ") + child.join(u'/'));
    }
}

void Staging::move_into_destination(const Keep &keep) { move_level(to_fs(_path), _dest, {}, keep); }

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

// Empties a folder of this extraction's own, links removed as links.
static void clear_folder(int fd)
{
    bool ok = false;
    for (const Listed &e : names_in(fd, ok)) {
        if (unlinkat(fd, e.name.constData(), 0) == 0 || (errno != EISDIR && errno != EPERM))
            continue;
        const int sub = open_own_folder_at(fd, e.name.constData());
        if (sub < 0)
            continue;
        fchmod(sub, 0700); // its entries can be removed
        clear_folder(sub);
        close(sub);
        unlinkat(fd, e.name.constData(), AT_REMOVEDIR);
    }
}

Staging::Staging(const QString &dest) : _dest(dest), _made(missing_folders(dest))
{
    make_folders(dest);
    _dest_fd = ::open(QFile::encodeName(dest.isEmpty() ? QStringLiteral(".") : dest).constData(),
                      O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (_dest_fd < 0)
        throw ArchiveError(errno_text(errno), QStringLiteral("Cannot open the folder ") + dest);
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
                close(_dest_fd);
                throw ArchiveError(errno_text(err), QStringLiteral("Cannot open the folder ") + _name);
            }
            return;
        }
        unregister_scratch(QDir(dest).filePath(_name));
        if (errno != EEXIST) {
            const int err = errno;
            close(_dest_fd);
            throw ArchiveError(errno_text(err), QStringLiteral("Cannot create a folder in ") + dest);
        }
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
    close(_dest_fd);
    unregister_scratch(QDir(_dest).filePath(_name));
    if (_abandoned)
        remove_made(_made);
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

// What of the folder `fd` (at `parts`, which is given back as it came) is to be moved. False when
// something in it stays.
bool scan(int fd, QStringList &parts, const Staging::Keep &keep, std::vector<Node> &out)
{
    bool ok = false;
    bool whole = true;
    for (Listed &e : names_in(fd, ok)) {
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
            const int sub = open_own_folder_at(fd, n.name.constData());
            if (sub < 0) {
                whole = false;
                continue;
            }
            parts.append(n.leaf);
            n.whole = scan(sub, parts, keep, n.kids);
            parts.removeLast();
            close(sub);
            whole = whole && n.whole;
        }
        out.push_back(std::move(n));
    }
    return ok && whole;
}

// `parts` is given back as it came.
void move_level(int from, const std::vector<Node> &nodes, OutputFolders &dest, QStringList &parts)
{
    for (const Node &n : nodes) {
        parts.append(n.leaf);
        const QString shown = parts.join(u'/');
        parts.removeLast();
        const QByteArray to = QFile::encodeName(n.leaf);
        if (n.folder) {
            if (n.whole) {
                const int dir = dest.folder_fd(parts, shown);
                if (renameat2(from, n.name.constData(), dir, to.constData(), RENAME_NOREPLACE) == 0)
                    continue;
                // EEXIST: it is there already and is merged (or refused below); EINVAL: a file
                // system without this kind of rename.
                if (errno != EEXIST && errno != EINVAL && errno != ENOSYS && errno != ENOTEMPTY)
                    throw ArchiveError(errno_text(errno), QStringLiteral("Cannot create the folder for ") + shown);
            }
            parts.append(n.leaf);
            dest.make(parts);
            const int sub = open_own_folder_at(from, n.name.constData());
            if (sub < 0)
                throw ArchiveError(errno_text(errno), QStringLiteral("Cannot read ") + shown);
            fchmod(sub, 0700); // moving out of it needs write permission
            try {
                move_level(sub, n.kids, dest, parts);
            } catch (...) {
                close(sub);
                throw;
            }
            close(sub);
            parts.removeLast();
            continue;
        }
        const int dir = dest.folder_fd(parts, shown);
        // As a ZIP entry is written: a link or a non-file in the way is refused, an existing
        // file replaced (a new file takes its name; its other hard links keep their bytes).
        struct stat st {};
        if (fstatat(dir, to.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(st.st_mode))
                throw link_in_way(shown);
            if (!S_ISREG(st.st_mode))
                throw ArchiveError(errno_text(S_ISDIR(st.st_mode) ? EISDIR : EEXIST), QStringLiteral("Cannot create ") + shown);
        }
        if (renameat(from, n.name.constData(), dir, to.constData()) != 0)
            throw ArchiveError(errno_text(errno), QStringLiteral("Cannot create ") + shown);
    }
}

} // namespace

void Staging::move_into_destination(const Keep &keep)
{
    std::vector<Node> nodes;
    QStringList parts;
    scan(_fd, parts, keep, nodes);
    OutputFolders dest(_dest);
    move_level(_fd, nodes, dest, parts);
}

#endif

} // namespace parvela::sevenzip
