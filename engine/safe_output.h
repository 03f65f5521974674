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

// Creates the folders dest/parts[0]/parts[1]/... (dest too, when missing). Throws ArchiveError
// when a component is a link or not a folder.
void _make_dirs_nofollow(const QString &dest, const QStringList &parts);

// A file being extracted: dest/parts..., parent folders created, opened without following links.
// An existing regular file is replaced by a new one (so its other hard links keep their bytes);
// an existing link or non-file is refused with ArchiveError.
class SafeOutput {
public:
    SafeOutput(const QString &dest, const QStringList &parts);
    ~SafeOutput();
    SafeOutput(const SafeOutput &) = delete;
    SafeOutput &operator=(const SafeOutput &) = delete;

    void write(const char *data, qint64 n);
    // Sets the modification time (seconds since the epoch) on the open file, then closes it.
    void finish(std::optional<qint64> mtime);

private:
    QString _shown; // the path below dest, for messages
#ifdef _WIN32
    void *_h = nullptr;
#else
    int _fd = -1;
#endif
};

} // namespace parvela
