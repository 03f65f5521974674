#include "engine/scratch_files.h"

#include "engine/archive_error.h"
#include "engine/archive_kinds.h"
#include "engine/fs_util.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#include <map>
#include <mutex>
#include <set>
#include <system_error>

namespace parvela {

namespace {

std::mutex &scratch_mutex()
{
    static std::mutex m;
    return m;
}

std::set<QString> &scratch_paths()
{
    static std::set<QString> paths;
    return paths;
}

// Per family stem: the names of that family there were already when it was registered.
std::map<QString, std::set<QString>> &scratch_families()
{
    static std::map<QString, std::set<QString>> families;
    return families;
}

// The files of the family of `stem` now in its folder.
std::set<QString> family_members(const QString &stem)
{
    const QFileInfo fi(stem);
    const QString prefix = fi.fileName() + u'.';
    std::set<QString> out;
    const QStringList names = QDir(fi.path()).entryList({prefix + QStringLiteral("??????")},
                                                        QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : names) {
        bool ours = name.size() == prefix.size() + 6;
        for (qsizetype i = prefix.size(); ours && i < name.size(); ++i)
            ours = (name[i] >= u'0' && name[i] <= u'9') || (name[i] >= u'a' && name[i] <= u'z');
        if (ours)
            out.insert(_in_folder(fi.path(), name));
    }
    return out;
}

} // namespace

void register_scratch_family(const QString &stem)
{
    std::set<QString> before = family_members(stem);
    std::lock_guard<std::mutex> lock(scratch_mutex());
    scratch_families()[stem] = std::move(before);
}

void unregister_scratch_family(const QString &stem)
{
    std::lock_guard<std::mutex> lock(scratch_mutex());
    scratch_families().erase(stem);
}

void register_scratch(const QString &path)
{
    std::lock_guard<std::mutex> lock(scratch_mutex());
    scratch_paths().insert(path);
}

void unregister_scratch(const QString &path)
{
    std::lock_guard<std::mutex> lock(scratch_mutex());
    scratch_paths().erase(path);
}

void remove_scratch_files()
{
    std::lock_guard<std::mutex> lock(scratch_mutex());
    for (const QString &p : scratch_paths())
        if (!QFile::remove(p))
            QDir(p).removeRecursively(); // the folder 7-Zip extracts into (removes links, not what they point at)
    scratch_paths().clear();
    for (const auto &[stem, before] : scratch_families())
        for (const QString &p : family_members(stem))
            if (!before.count(p))
                QFile::remove(p);
    scratch_families().clear();
}

ScratchFile::ScratchFile(const QString &target) : _target(target)
{
    const QFileInfo fi(target);
    // Known now rather than after all the work, when the rename would fail.
    if (fi.isDir() && !fi.isSymLink())
        throw ArchiveError(QStringLiteral("it is a folder"), QStringLiteral("cannot create ") + QDir::toNativeSeparators(target));
    const QString folder = fi.path();
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    QString why;
    for (int attempt = 0; attempt < 100; ++attempt) {
        QString tail;
        for (int i = 0; i < 6; ++i)
            tail += QLatin1Char(kLetters[QRandomGenerator::global()->bounded(int(sizeof kLetters - 1))]);
        QString leaf = u'.' + fi.fileName() + u'.' + tail;
        if (QFile::encodeName(leaf).size() > 255 || leaf.size() > 255) // a file name's limit
            leaf = QStringLiteral(".parvela-") + tail;
        const QString path = _in_folder(folder, leaf);
        _file.setFileName(path);
        // Registered before it exists: a process ending between the two still removes it.
        register_scratch(path);
        if (_file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
            return;
        unregister_scratch(path);
        why = _file.errorString();
        if (QFileInfo::exists(path) || QFileInfo(path).isSymLink())
            continue; // taken: another name
        break;
    }
    throw ArchiveError(why, QStringLiteral("cannot create ") + QDir::toNativeSeparators(target));
}

ScratchFile::~ScratchFile()
{
    if (_done)
        return;
    _file.close();
    QFile::remove(_file.fileName());
    unregister_scratch(_file.fileName());
}

void ScratchFile::commit()
{
    _file.close();
    std::error_code ec;
    // Replaces the target (on Windows too), or a link there rather than its target.
    std::filesystem::rename(to_fs(_file.fileName()), to_fs(_target), ec);
    if (ec) {
        QFile::remove(_file.fileName());
        unregister_scratch(_file.fileName());
        _done = true;
        throw ArchiveError(QString::fromLocal8Bit(ec.message().c_str()), QStringLiteral("cannot write ") + QDir::toNativeSeparators(_target));
    }
    unregister_scratch(_file.fileName());
    _done = true;
}

} // namespace parvela
