#pragma once
// Writing extracted files below a destination folder without ever following a symbolic link
// (or Windows reparse point) inside it. An archive entry a/b.txt must land in dest/a/b.txt even
// when something already in dest (left by another archiver, or a tar link) is a link named "a"
// pointing elsewhere: such a component is refused, never followed. The destination folder itself
// is the user's choice and may be reached through links.
#include <QString>
#include <QStringList>
#include <optional>

namespace parvela {

// The folders of one extraction as one thread writes into them. The destination is made and
// opened once, and the folder of the last file stays open: archives list the files of a folder
// together, so most files are created straight in the folder of the one before, instead of
// walking down from the destination again (five system calls a file fewer for a tree of small
// files). Only this extraction writes below the destination and it never makes links, so a
// folder it opened without following links stays the right one. Not shared between threads.
class OutputFolders {
public:
    explicit OutputFolders(QString dest);
    ~OutputFolders();
    OutputFolders(const OutputFolders &) = delete;
    OutputFolders &operator=(const OutputFolders &) = delete;

    const QString &dest() const { return _dest; }
    // Creates the folders dest/parts[0]/parts[1]/... (dest too, when missing). Throws
    // ArchiveError when a component is a link or not a folder.
    void make(const QStringList &parts);

private:
    friend class SafeOutput;
    // The folder dest/parts[0..n), created where missing: a descriptor (a path on Windows) that
    // stays this object's.
#ifdef _WIN32
    QString folder(const QStringList &parts, qsizetype n, const QString &shown);
    QString _last_path;
    bool _dest_made = false;
#else
    int folder(const QStringList &parts, qsizetype n, const QString &shown);
    int _dest_fd = -1;
    int _last_fd = -1;
#endif
    QString _dest;
    QStringList _last; // the parts of the folder kept open
};

// Creates the folders dest/parts[0]/parts[1]/... (dest too, when missing). Throws ArchiveError
// when a component is a link or not a folder.
void _make_dirs_nofollow(const QString &dest, const QStringList &parts);

// A file being extracted: dest/parts..., parent folders created, opened without following links.
// An existing regular file is replaced by a new one (so its other hard links keep their bytes);
// an existing link or non-file is refused with ArchiveError.
class SafeOutput {
public:
    SafeOutput(const QString &dest, const QStringList &parts);
    SafeOutput(OutputFolders &folders, const QStringList &parts);
    ~SafeOutput();
    SafeOutput(const SafeOutput &) = delete;
    SafeOutput &operator=(const SafeOutput &) = delete;

    void write(const char *data, qint64 n);
    // Sets the modification time (seconds since the epoch) on the open file, then closes it.
    void finish(std::optional<qint64> mtime);

private:
    void open(OutputFolders &folders, const QStringList &parts);

    QString _shown; // the path below dest, for messages
#ifdef _WIN32
    void *_h = nullptr;
#else
    int _fd = -1;
#endif
};

} // namespace parvela
