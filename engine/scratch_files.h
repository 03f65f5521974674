#pragma once
// Archives are written under a scratch name beside their target and renamed onto it only once
// complete, so a failed write leaves the file it was to replace as it was (and a selection that
// holds the target itself is read whole before the target changes). The scratch files in
// progress are known here, so that a process ending mid-task can remove them.
#include <QFile>
#include <QString>

#include <utility>

namespace parvela {

// Scratch files being written now, by any thread (or a scratch folder, removed with what is in
// it). Registering the same path twice keeps one. Only names this process made are registered:
// the clean-up never guesses at names of a shape (a user's "out.zip.backup" is not libzip's).
void register_scratch(const QString &path);
void unregister_scratch(const QString &path);
// A file this process made empty to hold a name for a later step (quick zip reserves its
// archive's name): removed at the end only while it is still that same empty file, never once
// the finished archive has been renamed onto the name.
void register_reserved(const QString &path);
void unregister_reserved(const QString &path);
// Removes every scratch file registered and not yet unregistered; for a process about to end
// while work is still running (a thread still writing one keeps writing into a file that has
// no name any more). Safe from any thread.
void remove_scratch_files();

// Holds a scratch name registered while it lives.
class ScratchName {
public:
    explicit ScratchName(QString path) : _path(std::move(path)) { register_scratch(_path); }
    ~ScratchName() { unregister_scratch(_path); }
    ScratchName(const ScratchName &) = delete;
    ScratchName &operator=(const ScratchName &) = delete;

private:
    QString _path;
};

// A new file beside `target` (".name.XXXXXX" in the same folder, so that the rename stays on
// one file system; ".parvela-XXXXXX" where the name is too long to take more), created
// exclusively and registered. Unless commit() has moved it onto the
// target, it is removed when this object goes.
class ScratchFile {
public:
    explicit ScratchFile(const QString &target);
    ~ScratchFile();
    ScratchFile(const ScratchFile &) = delete;
    ScratchFile &operator=(const ScratchFile &) = delete;

    // Open for writing, unbuffered.
    QFile &file() { return _file; }
    QString path() const { return _file.fileName(); }
    // Closes the file and renames it onto the target, replacing what is there. Throws
    // ArchiveError when that fails (the scratch file is removed then).
    void commit();

private:
    QString _target;
    QFile _file;
    bool _done = false;
};

} // namespace parvela
