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
// it). Registering the same path twice keeps one.
void register_scratch(const QString &path);
void unregister_scratch(const QString &path);
// A file another writer names: libzip writes an archive to "<stem>.XXXXXX" (six of [0-9a-z], its
// own mkstemp) and renames it onto <stem> when zip_close() is done, without telling the name.
// Registered as that family of names; removal takes every one of them that was not there yet
// when the family was registered.
void register_scratch_family(const QString &stem);
void unregister_scratch_family(const QString &stem);
// Removes every scratch file registered and not yet unregistered; for a process about to end
// while work is still running (a thread still writing one keeps writing into a file that has
// no name any more). Safe from any thread.
void remove_scratch_files();

// Holds a scratch name (or, with Family, a family of names) registered while it lives.
class ScratchName {
public:
    enum Kind { Exact, Family };
    explicit ScratchName(QString path, Kind kind = Exact) : _path(std::move(path)), _kind(kind)
    {
        _kind == Exact ? register_scratch(_path) : register_scratch_family(_path);
    }
    ~ScratchName() { _kind == Exact ? unregister_scratch(_path) : unregister_scratch_family(_path); }
    ScratchName(const ScratchName &) = delete;
    ScratchName &operator=(const ScratchName &) = delete;

private:
    QString _path;
    Kind _kind;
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
