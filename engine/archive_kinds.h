#pragma once
// Archive kinds, source selections and safe extraction paths.
#include <QString>
#include <QStringList>
#include <array>
#include <optional>
#include <vector>

namespace parvela {

struct Format {
    const char *name;   // shown in the format chooser
    const char *suffix; // appended to proposed output names
};

// The writable formats, in chooser order; also the order suffixes are tried when a name is rewritten.
inline constexpr std::array<Format, 3> FORMATS{{{"ZIP", ".zip"}, {"7Z", ".7z"}, {"TAR.GZ", ".tar.gz"}}};

// Suffix of a format name, or an empty string for a name not in FORMATS.
QString suffix_of_format(const QString &format_name);

// "zip", "7z", "tar", or nothing. Only the name decides; the file need not exist.
std::optional<QString> detect_format(const QString &path);

// Last component of a path in either separator style ("a/b/" gives "").
QString last_component(const QString &path);

// The final extension runs from the last '.' to the end, provided something other than '.'
// stands before it: a.tar.gz -> ".gz", .profile -> "" (no extension), "name." -> ".".
QString final_extension(const QString &name);
QString stem_of(const QString &name);

// One archive entry to write: a file on disk and its name inside the archive ('/'-separated).
struct SourceEntry {
    QString path;
    QString name;
};

// `name` inside `folder` ("/" between them unless the folder ends with one). Unlike
// QDir::filePath, which takes a name beginning with ':' for one of Qt's resource paths and
// returns it alone, the name always lands in the folder.
QString _in_folder(const QString &folder, const QString &name);

// Expands the selection into file entries, folders walked depth-first (files before sub-folders,
// in the order the file system lists them) without following links to folders.
std::vector<SourceEntry> _collect(const QStringList &items);

// Bytes under a path: a file's size, or the sum over a folder tree; 0 for a missing path.
qint64 _size_of(const QString &path);

// Where an entry called `name` is written inside `dest`, or nothing when the name must be
// skipped (absolute, "..", empty; on Windows also drive letters and UNC names).
//
// On Windows "\" separates folders and "C:" names a drive, so both are taken as such in any
// name. Elsewhere they are characters a file name may hold ("a:b.txt", Perl's manual page
// "B::Hooks::EndOfScope.3pm", "back\slash.txt"): a reader whose format or host separates with
// "\" turns it into "/" before the name comes here (see _zip_host_uses_backslash).
std::optional<QString> _safe_join(const QString &dest, const QString &name);

// The name one part of an entry's path takes where a file system of Windows' rules cannot hold
// it (FAT, exFAT and NTFS, on Windows or mounted elsewhere), as 7-Zip writes it there: each of
// < > : " / \ | ? * and of the control characters becomes '_', so do the dots and spaces that
// end it, and a device name (CON, PRN, AUX, NUL, COM0 to COM9 and LPT0 to LPT9, COM and LPT
// also with a superscript 1, 2 or 3; also with an extension: nul.txt, con.tar.gz) gets '_' in
// front. A name Windows holds comes back as it is, and so does a name made good already (7-Zip's
// "_nul.txt"), so what 7-Zip wrote on Windows is found under the name given here.
QString _windows_name(const QString &part);
// _windows_name of each part.
QStringList _windows_parts(const QStringList &parts);

// The name the entry `name` (a path, '/' between its parts) is kept under when an entry before it
// already has its place (a name that differs only in case, where the destination ignores case),
// as 7-Zip's renaming numbers it: "_1" (then "_2", ...) before the last part's extension.
QString _numbered_name(const QString &name, int n);

// The parts of an entry name as _safe_join splits it: on "/" (and on Windows "\"), with empty
// and "." parts dropped. Only meaningful for a name _safe_join accepts.
QStringList _name_parts(const QString &name);

} // namespace parvela
