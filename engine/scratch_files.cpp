#include "engine/scratch_files.h"

#include "engine/archive_error.h"
#include "engine/archive_kinds.h"
#include "engine/fs_util.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#ifndef _WIN32
#include <sys/stat.h>
#endif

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

struct Reserved {
    quint64 dev = 0, ino = 0;
};

// Per reserved name: the file made there.
std::map<QString, Reserved> &reserved_files()
{
    static std::map<QString, Reserved> files;
    return files;
}

std::optional<Reserved> identity_of(const QString &path)
{
#ifdef _WIN32
    const QFileInfo fi(path);
    if (!fi.isFile() || fi.isSymLink() || fi.size() != 0)
        return std::nullopt;
    return Reserved{};
#else
    struct stat st {};
    if (lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0)
        return std::nullopt;
    return Reserved{quint64(st.st_dev), quint64(st.st_ino)};
#endif
}

} // namespace

void register_reserved(const QString &path)
{
    const std::optional<Reserved> id = identity_of(path);
    if (!id)
        return;
    std::lock_guard<std::mutex> lock(scratch_mutex());
    reserved_files()[path] = *id;
}

void unregister_reserved(const QString &path)
{
    std::lock_guard<std::mutex> lock(scratch_mutex());
    reserved_files().erase(path);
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
    for (const auto &[path, made] : reserved_files()) {
        // Still the empty file made then: neither the finished archive nor anything put there since.
        const std::optional<Reserved> now = identity_of(path);
        if (now && now->dev == made.dev && now->ino == made.ino)
            QFile::remove(path);
    }
    reserved_files().clear();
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
