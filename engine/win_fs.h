#pragma once
// Windows: folders and files reached from an open folder handle, as openat(2), mkdirat(2),
// renameat(2) and unlinkat(2) reach them from a descriptor on POSIX systems. A name is looked
// up in the folder the handle holds, whatever has been renamed or put in that folder's old place
// since it was opened, and a reparse point (symbolic link, junction, mount point) is opened as
// itself, never followed, and recognised by the attributes of the handle just opened, not by a
// second look-up that something could be swapped in before. Win32 has no such calls; ntdll's
// NtCreateFile (with a root folder) and NtSetInformationFile are the documented way down.
//
// Every function that fails returns nullptr / false and leaves the Windows error code where
// GetLastError() finds it.
#ifdef _WIN32

#include <QString>

#include <string>
#include <vector>

namespace parvela::winfs {

using Handle = void *; // a HANDLE; nullptr is none

// The error a reparse point in the way gives (ELOOP on POSIX).
constexpr unsigned long kIsLink = 681; // ERROR_STOPPED_ON_SYMLINK

// The system's text for a Windows error code (in the system's language, as strerror).
QString error_text(unsigned long err);

void close(Handle h);

// What an open handle is, from the handle itself.
enum class Kind { File, Folder, Link, Other };
struct Facts {
    Kind kind = Kind::Other;
    quint64 volume = 0, id = 0; // the volume's serial number and the file's ID on it
};
bool facts(Handle h, Facts &out);

// A folder by its path (the destination the user chose: reached through links as the user set
// them up, unless `no_link`, when a last component that is a reparse point is refused).
Handle open_folder(const QString &path, bool no_link);

// `path` as the Win32 calls above are given it: native, and past 240 characters in the long form
// (\\?\C:\..., \\?\UNC\server\share\...), absolute with nothing left to resolve, which the system
// takes past MAX_PATH (260) even where long paths are not switched on (the default). Shorter paths
// stay as they are, with Win32's own reading of them.
std::wstring native_path(const QString &path);

// A file by its path, open for reading and shared with every other reader and writer (the
// archive being extracted, held so that no entry replaces it).
Handle open_to_read(const QString &path);

// A new C runtime descriptor (its own file position) of the file the descriptor `fd` has open,
// whatever has that file's name now (ReOpenFile); -1 with the error set when it cannot be.
int reopen_for_reading(int fd);

// The existing folder `name` in `dir`; a reparse point there is refused (kIsLink), and so is
// anything that is not a folder (ERROR_DIRECTORY).
Handle open_folder_at(Handle dir, const QString &name);
// The folder `name` in `dir`, created when missing (`made` says so); refused as open_folder_at.
Handle make_folder_at(Handle dir, const QString &name, bool &made);
// A new folder `name` in `dir` (ERROR_ALREADY_EXISTS when the name is taken), not shared for
// deletion: while it is open no other program can rename it away or remove it, so its name (which
// a child process writes by) stays this folder's. Closed before it is removed (remove_at).
Handle make_pinned_folder_at(Handle dir, const QString &name);
// A new regular file `name` in `dir`, open for writing; ERROR_FILE_EXISTS when the name is taken.
Handle create_file_at(Handle dir, const QString &name);
// Whatever `name` in `dir` is (a reparse point as itself), open with `access` only, shared with
// every other opener.
Handle open_at(Handle dir, const QString &name, unsigned long access);
// The existing regular file `name` in `dir`, for reading; a reparse point or non-file refused.
Handle open_file_to_read_at(Handle dir, const QString &name);

// Gives the file or folder open as `h` (opened with DELETE access) the name `name` in `dir`,
// replacing a file of that name when `replace`.
bool rename_at(Handle h, Handle dir, const QString &name, bool replace);
// Removes the file or folder open as `h` (opened with DELETE access; a folder only when empty):
// it goes when its last handle is closed.
bool remove(Handle h);
// Removes `name` in `dir` when it is still the file (or folder) `volume`/`id` and no reparse point
// (never when `id` is 0: the file system gave no IDs).
bool remove_at(Handle dir, const QString &name, quint64 volume, quint64 id);
// Removes `name` in `dir` whatever file it is (never what a reparse point leads to).
bool remove_at(Handle dir, const QString &name);

// Removes `name` in `dir` with everything in it (a read-only file too); a reparse point is removed
// as itself, never entered. False when something stayed.
bool remove_tree_at(Handle dir, const QString &name);

struct Listed {
    QString name;
    Kind kind;
};
// The names in the folder open as `dir` (opened by this layer), "." and ".." left out.
std::vector<Listed> list(Handle dir, bool &ok);

} // namespace parvela::winfs

#endif
