#pragma once
// Writing extracted files below a destination folder without ever following a symbolic link
// (or Windows reparse point) inside it. An archive entry a/b.txt must land in dest/a/b.txt even
// when something already in dest (left by another archiver, or a tar link) is a link named "a"
// pointing elsewhere: such a component is refused, never followed. The destination folder itself
// is the user's choice and may be reached through links.
#include "engine/archive_error.h"

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace parvela {

class ExtractionJournal;

// The destination folder of one extraction, opened once before anything is written. Everything
// below it is reached from this descriptor for the whole run, by every worker and by the move out
// of 7-Zip's private folder: a folder renamed away after the check, and a link put in its place,
// change nothing. It also knows the archive being read, which no entry may replace.
class Destination {
public:
    // Creates `path` (and the folders above it) where missing, and opens it. `named_here`: the
    // folder's own name was made by the program, not chosen by the user (a folder named after the
    // archive), so its last component must not be a link: it is created exclusively, or opened
    // without following a link, and refused (DestinationIsLink) when it is one.
    static std::shared_ptr<Destination> open(const QString &path, bool named_here = false);
    ~Destination();
    Destination(const Destination &) = delete;
    Destination &operator=(const Destination &) = delete;

    const QString &path() const { return _path; }
    // The folders open() made, deepest first (an extraction that wrote nothing removes them).
    const QStringList &made() const { return _made; }
    // Removes the folders open() made where they are still empty.
    void remove_made() const;
#ifndef _WIN32
    int fd() const { return _fd; }
#else
    void *handle() const { return _h; } // a folder handle (win_fs)
#endif

    // The archive being read, by the descriptor it was opened with: an entry that would replace
    // it is refused, and the rest extracted.
    void reading(int archive_fd);
#ifdef _WIN32
    void reading_handle(void *archive);
#endif
    bool is_archive(quint64 dev, quint64 ino) const { return _archive && _archive_dev == dev && _archive_ino == ino; }
    void refuse_archive(const QString &shown);
    // After the extraction: fails naming the entries refused because they would have replaced
    // the archive.
    void throw_if_refused() const;

private:
    Destination() = default;
    QString _path;
    QStringList _made;
#ifndef _WIN32
    int _fd = -1;
#else
    void *_h = nullptr;
#endif
    bool _archive = false;
    quint64 _archive_dev = 0, _archive_ino = 0;
    mutable std::mutex _m;
    QStringList _refused;
};

// Destination::open with `named_here`: the folder is a link.
class DestinationIsLink : public ArchiveError {
public:
    using ArchiveError::ArchiveError;
};

// The folders of one extraction as one thread writes into them. The destination is made and
// opened once, and the folder of the last file stays open: archives list the files of a folder
// together, so most files are created straight in the folder of the one before, instead of
// walking down from the destination again (five system calls a file fewer for a tree of small
// files). Only this extraction writes below the destination and it never makes links, so a
// folder it opened without following links stays the right one. Not shared between threads.
class OutputFolders {
public:
    // Below a destination opened already (the same one for every worker of an extraction).
    explicit OutputFolders(std::shared_ptr<Destination> dest);
    // Below `dest`, opened (and created where missing) when first needed.
    explicit OutputFolders(QString dest);
    ~OutputFolders();
    OutputFolders(const OutputFolders &) = delete;
    OutputFolders &operator=(const OutputFolders &) = delete;

    const QString &dest() const { return _dest; }
    Destination &destination();
    // Creates the folders dest/parts[0]/parts[1]/... (dest too, when missing). Throws
    // ArchiveError when a component is a link or not a folder.
    void make(const QStringList &parts);
#ifndef _WIN32
    // The same folder as a descriptor that stays this object's (7-Zip's output is moved in by
    // renaming into it).
    int folder_fd(const QStringList &parts, const QString &shown) { return folder(parts, parts.size(), shown); }
#else
    void *folder_handle(const QStringList &parts, const QString &shown) { return folder(parts, parts.size(), shown); }
#endif

    // Opens the regular file dest/parts... that is already there for reading, without following
    // a link anywhere below dest; false when there is none (or a link or non-file is there).
    bool open_to_read(const QStringList &parts, QFile &file);

    // From now on what is made is noted in `journal`, as made for the entry of begin_entry().
    void keep_journal(ExtractionJournal &journal);
    void begin_entry(qint64 entry) { _entry = entry; }

    // The paths (below dest) of the entries written under another name because the destination
    // refused a part of theirs (FAT takes no '?'): the part takes the name 7-Zip gives it
    // (_windows_name). With the entry of begin_entry() each was written for.
    struct Renamed {
        qint64 entry;
        QString name, written_as;
    };
    const std::vector<Renamed> &renamed() const { return _renamed; }

private:
    friend class SafeOutput;
    friend class ExtractionJournal;
    // What this object made (a file, or a folder `depth` components below dest), by identity.
    struct Made {
        qint64 entry;
        qsizetype depth;
        quint64 dev, ino;
        bool folder;
    };
    std::vector<Made> _made;
    std::vector<Renamed> _renamed;
    ExtractionJournal *_journal = nullptr;
    qint64 _entry = -1;
#ifndef _WIN32
    // A new descriptor of the existing folder dest/parts[0..n), walked without following links
    // and without making anything; -1 when it is not there.
    int open_existing(const QStringList &parts, qsizetype n);
#endif
    // The folder dest/parts[0..n), created where missing: a descriptor (a handle on Windows) that
    // stays this object's.
#ifdef _WIN32
    // The same as on POSIX systems, with folder handles (win_fs) for descriptors.
    void *open_existing(const QStringList &parts, qsizetype n);
    void *folder(const QStringList &parts, qsizetype n, const QString &shown);
    void *_dest_h = nullptr; // the Destination's own
    std::vector<void *> _open;
    qsizetype _open_count = 0;
    void forget_open();
    void keep_open(void *h);
    void trim_open(size_t keep);
    void *open_level(qsizetype n, const QString &shown);
#else
    int folder(const QStringList &parts, qsizetype n, const QString &shown);
    int _dest_fd = -1; // the Destination's own
    // dest/_last[0], dest/_last[0]/_last[1], ...: only the deepest few stay open (-1 for the
    // others), so that a tree a thousand folders deep costs a worker no more descriptors than a
    // flat one.
    std::vector<int> _open;
    qsizetype _open_count = 0;
    void forget_open();
    void keep_open(int fd);
    void trim_open(size_t keep);
    // The descriptor of dest/_last[0..n), reopened from the deepest one still open when closed.
    int open_level(qsizetype n, const QString &shown);
#endif
    std::shared_ptr<Destination> _destination;
    QString _dest;
    QStringList _last; // the parts of the folder kept open
};

// Whether the file system of the folder `dest` tells names apart that differ only
// in case: a scratch file is made there and looked up under its name in capitals. False where
// that cannot be found out (so that callers stay on the safe side). On Windows the name in
// capitals is looked up as every Win32 program looks it up, so a folder NTFS was told to keep
// case in is the only kind that tells case apart.
bool _folder_tells_case(const Destination &dest);

// What the workers of one extraction made below its destination, so that the result is the one a
// plain loop over the entries would leave, however the workers ran:
// - a file already there is not replaced while an entry before the one replacing it may still
//   fail: the new file is written under a scratch name beside it and renamed over it once every
//   entry before has been written (or, after a failure, only when it belongs to an entry up to
//   the failing one);
// - after a failure, the files and folders made for the entries after the failing one are taken
//   away again, only those that this extraction made, identified by device and inode, through
//   folders opened without following links (never by a path: a link put in the destination could
//   lead anywhere).
// On Windows the same, with volume serial numbers and file IDs for devices and inodes.
class ExtractionJournal {
public:
    // `settled(i)`: every entry before entry i has been written, none failed.
    explicit ExtractionJournal(std::function<bool(qint64)> settled) : _settled(std::move(settled)) {}
    ExtractionJournal(const ExtractionJournal &) = delete;
    ExtractionJournal &operator=(const ExtractionJournal &) = delete;

    // Once the workers have stopped: the replacements of the entries up to `last` are renamed into
    // place, in entry order, the rest removed; the files made for entries after `last` are
    // removed, and so are the folders made for them that are empty then and for which
    // `keep_folder` (given the folder's parts) is false. `parts_of(i)` is entry i's path below
    // the destination. With last = the number of entries, this finishes a successful extraction.
    // Throws ArchiveError when a replacement up to `last` cannot be renamed into place.
    void settle(qint64 last, OutputFolders &walker, const std::function<QStringList(qint64)> &parts_of,
                const std::function<bool(const QStringList &)> &keep_folder);

private:
    friend class SafeOutput;
    friend class OutputFolders;
    struct Replacement {
        qint64 entry;
        QStringList parts;
        QByteArray scratch;
        quint64 dev, ino;
        bool whole = false; // written to its end; one that is not never takes the file's place
    };
    // A replacement written in full: renamed into place now through `dir` when nothing before it
    // is still open, else left for settle().
#ifdef _WIN32
    void replaced(void *dir, const Replacement &r);
#else
    void replaced(int dir, const Replacement &r);
#endif
    // A replacement whose data was wrong: never to be put in place.
    void dropped(const Replacement &r);
    void commit(OutputFolders &walker, const Replacement &r, bool keep);

    std::function<bool(qint64)> _settled;
    std::mutex _m;
    std::vector<Replacement> _pending; // still under their scratch names
    std::vector<OutputFolders *> _folders;
};

// Creates the folders dest/parts[0]/parts[1]/... (dest too, when missing). Throws ArchiveError
// when a component is a link or not a folder.
void _make_dirs_nofollow(const QString &dest, const QStringList &parts);

// The names the files of one extraction are written under where the destination ignores case
// (FAT, NTFS, a Mac's APFS): an entry whose path differs from an earlier entry's only in case
// (the kernel's xt_CONNMARK.h and xt_connmark.h) would silently replace that entry's file, so it
// is kept beside it under a numbered name, as 7-Zip's renaming keeps it (_numbered_name). An
// entry of exactly an earlier one's name takes that one's place, as with every archiver (a tar
// updated by appending). Where the destination tells case apart every name stays as it is.
// On Windows names are compared as they are written there (_windows_name): "a:b" and a later
// "a_b" are two files, the second numbered.
class CaseClaims {
public:
    explicit CaseClaims(bool tells_case) : _tells_case(tells_case) {}
    // The path (parts joined by '/') the file `name` (the same form) is written to.
    QString claim(const QString &name);
    // Of a name claim() numbered: whether an earlier name differs from it only in case (else it
    // met one only in the form Windows writes it: "name." and "name ").
    bool case_only(const QString &name) const { return !_windows_form_only.contains(name); }

private:
    bool _tells_case;
    QHash<QString, QString> _taken;   // folded path -> the entry's name that has it
    QHash<QString, QString> _written; // entry name -> the path it got
    QSet<QString> _plain;             // folded paths as claimed, not made good for Windows
    QSet<QString> _windows_form_only; // names numbered for meeting another only in Windows' form
};

// A file being extracted: dest/parts..., parent folders created, opened without following links.
// An existing regular file is replaced by a new one (so its other hard links keep their bytes);
// an existing link or non-file is refused with ArchiveError. The file is made with the permission
// bits `mode` (on POSIX systems; only its rwx bits for user, group and others count, and the
// process umask applies, as when any program creates a file).
class SafeOutput {
public:
    SafeOutput(const QString &dest, const QStringList &parts, unsigned mode = 0666);
    SafeOutput(OutputFolders &folders, const QStringList &parts, unsigned mode = 0666);
    ~SafeOutput();
    SafeOutput(const SafeOutput &) = delete;
    SafeOutput &operator=(const SafeOutput &) = delete;

    void write(const char *data, qint64 n);
    // Moves n bytes on without writing them: the file grows by a hole that reads as zeros and
    // takes no room on disk (for the holes of a sparse tar member).
    void skip(qint64 n);
    // Sets the modification time (seconds since the epoch) on the open file, then closes it.
    void finish(std::optional<qint64> mtime);
    // The data written is known to be wrong (its checksum or authentication failed): the file is
    // closed and removed, by identity, and a file it was to replace stays as it was. Best effort;
    // never throws. Without it, a file left unfinished stays as written, and one that was to
    // replace another is dropped (ExtractionJournal) rather than put in its place.
    void discard() noexcept;

    // The file written, by device and inode (for what is copied from it later); nothing when the
    // entry was refused (it would have replaced the archive being read), which writes nothing.
    std::optional<std::pair<quint64, quint64>> identity() const;

private:
    void open(OutputFolders &folders, const QStringList &parts, unsigned mode);

    QString _shown; // the path below dest, for messages
    bool _refused = false;
#ifdef _WIN32
    void *_h = nullptr;
    ExtractionJournal *_journal = nullptr;
    void *_dir = nullptr; // the folder's handle, the OutputFolders' own (nullptr once that may be gone)
    QString _leaf;
    quint64 _dev = 0, _ino = 0;
    void *_own_dir = nullptr;
    QByteArray _scratch;
    std::optional<ExtractionJournal::Replacement> _replacing;
    void *open_scratch(void *dir);
    bool _sparse = false; // marked sparse, at its first hole
#else
    int _fd = -1;
    // When this file replaces one that was there, under a scratch name until every entry before
    // it has been written.
    ExtractionJournal *_journal = nullptr;
    int _dir = -1; // the folder's descriptor, the OutputFolders' own (-1 once that may be gone)
    QByteArray _leaf;
    quint64 _dev = 0, _ino = 0;
    // Without a journal, a file that replaces one is written under a scratch name too and renamed
    // over it when whole: another extraction into the same folder at the same time never sees a
    // name missing in between (nor fails with "File exists" in its place).
    int _own_dir = -1;
    QByteArray _scratch;
    std::optional<ExtractionJournal::Replacement> _replacing;
    int open_scratch(int dir, unsigned mode);
#endif
};

} // namespace parvela
