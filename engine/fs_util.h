#pragma once
// Conversions between Qt's path strings and std::filesystem, in the platform's own encoding.
#include "engine/archive_error.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace parvela {

inline std::filesystem::path to_fs(const QString &p)
{
#ifdef _WIN32
    return std::filesystem::path(p.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(p).toStdString());
#endif
}

inline QString from_fs(const std::filesystem::path &p)
{
#ifdef _WIN32
    return QString::fromStdWString(p.native());
#else
    return QFile::decodeName(QByteArray::fromStdString(p.native()));
#endif
}

// Opens `f` (its file name set) for reading, but only a regular file: a named pipe put where a
// file of the selection was would block the open until something writes into it, and a folder
// would fail only on the first read. False, with `why` set, otherwise.
inline bool open_source_file(QFile &f, QIODevice::OpenMode mode, QString &why)
{
#ifdef _WIN32
    if (f.open(mode))
        return true;
    why = f.errorString();
    return false;
#else
    const int fd = ::open(QFile::encodeName(f.fileName()).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = S_ISDIR(st.st_mode) ? QStringLiteral("it is a folder now")
                                  : QStringLiteral("it is not a regular file now (a pipe, socket or device)");
        ::close(fd);
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (!f.open(fd, mode, QFileDevice::AutoCloseHandle)) {
        why = f.errorString();
        ::close(fd);
        return false;
    }
    return true;
#endif
}

#ifndef _WIN32
// A new open file of what `fd` (opened from `path`) reads, with a file position of its own: a
// further reader of an archive opened once at the start reads that same file, even after a name
// (its own included) was given to another file meanwhile. -1 with errno set when it cannot be.
inline int reopen_for_reading(int fd, const QString &path)
{
    struct stat want {};
    if (::fstat(fd, &want) != 0)
        return -1;
    int again = ::open(QByteArray("/proc/self/fd/" + QByteArray::number(fd)).constData(), O_RDONLY | O_CLOEXEC);
    if (again < 0) // no /proc: by name, and only when the name still leads to that file
        again = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    struct stat got {};
    if (again >= 0 && (::fstat(again, &got) != 0 || got.st_dev != want.st_dev || got.st_ino != want.st_ino)) {
        ::close(again);
        errno = ESTALE;
        return -1;
    }
    return again;
}

// The name a child process opens the file of this process's descriptor `fd` by (opened from
// `path`): the descriptor's own entry in /proc, so that the child reads the file opened here;
// `path` itself where there is no /proc.
inline QString child_path(int fd, const QString &path)
{
    const QString via = QStringLiteral("/proc/%1/fd/%2").arg(::getpid()).arg(fd);
    return QFileInfo::exists(via) ? via : path;
}
#endif

// Raises this process's soft limit of open files to its hard limit, where the system allows it: the
// usual soft limit of 1,024 is a guard for programs that still use select(), which this one does
// not, and an extraction with a worker per core (and 7-Zip, which inherits it) is kept inside it
// only by holding few descriptors, not by the limit. At most 65,536: some containers set a hard
// limit of a billion, and children that close every descriptor up to the limit would crawl.
inline void raise_open_file_limit()
{
#ifndef _WIN32
    rlimit lim {};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return;
    const rlim_t want = std::min<rlim_t>(lim.rlim_max, 65536);
    if (lim.rlim_cur < want) {
        lim.rlim_cur = want;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
#endif
}

// Refuses an archive that is there but is neither a regular file nor a folder: reading a named
// pipe waits until something writes into it (for ever when nothing does), and a device never
// ends. It is opened without waiting and looked at through the open file, so that this check
// itself cannot hang. A missing file or a folder is left to the reader's own words.
inline void refuse_special_file(const QString &path)
{
#ifndef _WIN32
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st {};
    const bool special = ::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
    ::close(fd);
    if (special)
        throw ArchiveError(QStringLiteral("it is not a regular file (a named pipe, socket or device), not an archive"),
                           QStringLiteral("Cannot open ") + QDir::toNativeSeparators(path));
#else
    (void)path;
#endif
}

// Creates `dir` with its parents (an existing folder is fine). Throws ArchiveError with the
// system's reason ("Read-only file system", "No space left on device"), which QDir::mkpath keeps
// to itself.
inline void make_folders(const QString &dir)
{
    std::error_code ec;
    const auto p = to_fs(dir.isEmpty() ? QStringLiteral(".") : dir);
    if (std::filesystem::create_directories(p, ec) || !ec)
        return;
    if (std::filesystem::is_directory(p)) // e.g. reached through a link
        return;
    throw ArchiveError(QString::fromLocal8Bit(ec.message().c_str()),
                       QStringLiteral("Cannot create the folder ") + QDir::toNativeSeparators(dir));
}

// What storing a file needs to know of it, from one look. QFileInfo asks the system again for
// some facts and once more for each permission of the current user: six calls a file, which for
// thousands of small files cost more than compressing them.
struct FileFacts {
    qint64 size = 0;
    qint64 mtime_ms = 0; // modification time, milliseconds since the epoch
    int perm = 0;        // read, write and execute bits of owner, group and others (0777)
    bool is_dir = false;
};

// Follows links, as QFileInfo does. Nothing when the path does not exist.
inline std::optional<FileFacts> file_facts(const QString &path)
{
    FileFacts f;
#ifdef _WIN32
    const QFileInfo fi(path);
    if (!fi.exists())
        return std::nullopt;
    f.size = fi.size();
    f.mtime_ms = fi.lastModified().toMSecsSinceEpoch();
    f.is_dir = fi.isDir();
    const std::pair<QFileDevice::Permission, int> bits[] = {
        {QFileDevice::ReadOwner, 0400}, {QFileDevice::WriteOwner, 0200}, {QFileDevice::ExeOwner, 0100},
        {QFileDevice::ReadGroup, 0040}, {QFileDevice::WriteGroup, 0020}, {QFileDevice::ExeGroup, 0010},
        {QFileDevice::ReadOther, 0004}, {QFileDevice::WriteOther, 0002}, {QFileDevice::ExeOther, 0001}};
    for (const auto &[flag, bit] : bits)
        if (fi.permission(flag))
            f.perm |= bit;
#else
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    f.size = qint64(st.st_size);
    f.mtime_ms = qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    f.perm = int(st.st_mode & 0777);
    f.is_dir = S_ISDIR(st.st_mode);
#endif
    return f;
}

} // namespace parvela
