#pragma once
// 7-Zip writes by path, following any link it meets on the way, and a folder of the destination
// can be swapped for a link while it runs. So it is given a folder of its own to write into, made
// afresh inside the destination (mode 0700, so that moving out of it is a rename on the same file
// system), and what it wrote is then moved into the destination through folder descriptors that
// never follow a link, as ZIP and tar entries are written (safe_output). The names moved are the
// ones on disk, not the ones 7-Zip lists: its listing shows some names otherwise than it writes
// them.
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace parvela {
class Destination;
}

namespace parvela::sevenzip {

class Staging {
public:
    // The private folder in the destination opened already (everything below it reached from
    // there, the move out of the private folder included). Throws ArchiveError.
    explicit Staging(std::shared_ptr<Destination> dest);
    // Creates `dest` when missing, and the private folder in it. Throws ArchiveError.
    explicit Staging(const QString &dest);
    // Removes the private folder and whatever is still in it, never following a link; after
    // abandon(), also the folders the constructor made for it, where they are still empty.
    ~Staging();
    Staging(const Staging &) = delete;
    Staging &operator=(const Staging &) = delete;

    // The folder for the child to work in. Where the system allows it, a name that reaches the
    // private folder through this process's descriptor, whatever is renamed meanwhile.
    QString child_folder() const;
    // Its name inside the destination (for tests and messages).
    const QString &name() const { return _name; }

    // Which names (components as on disk, below the private folder) may be moved. A folder is
    // asked about before what is in it; a folder refused is not entered.
    using Keep = std::function<bool(const QStringList &parts, bool folder)>;

    // Moves regular files and folders into the destination: a folder missing there is moved
    // whole, an existing one is merged, an existing regular file is replaced. Links, devices,
    // pipes and sockets stay behind (and go with the private folder). Throws ArchiveError, as a
    // ZIP extraction does, for a link or a non-folder in the way inside the destination.
    void move_into_destination(const Keep &keep);

    // Empties the private folder, for a run that starts again.
    void clear();

    // Nothing is to be extracted after all (the archive could not be read): the destination is
    // left as it was found.
    void abandon() { _abandoned = true; }

private:
    std::shared_ptr<Destination> _into;
    QString _dest;
    QString _name;        // of the private folder, in dest
    bool _abandoned = false;
#ifdef _WIN32
    QString _path;
    void *_h = nullptr; // the private folder (win_fs)
#else
    int _dest_fd = -1; // the Destination's own
    int _fd = -1;
#endif
};

// The form in which a name is compared between 7-Zip's listing and the disk: the listing shows a
// line break in a name as '_', its parser may lose a carriage return at the end of a line, and a
// byte sequence that is not UTF-8 comes out as U+FFFD on both sides.
QString listing_form(const QString &name);

} // namespace parvela::sevenzip
