#pragma once
// Conversions between Qt's path strings and std::filesystem, in the platform's own encoding.
#include "engine/archive_error.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <filesystem>
#include <system_error>

namespace parvela {

inline std::filesystem::path to_fs(const QString &p)
{
#ifdef _WIN32
    return std::filesystem::path(p.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(p).toStdString());
#endif
}

inline QString from_fs(const std::filesystem::path &p)
{
#ifdef _WIN32
    return QString::fromStdWString(p.native());
#else
    return QFile::decodeName(QByteArray::fromStdString(p.native()));
#endif
}

// Creates `dir` with its parents (an existing folder is fine). Throws ArchiveError with the
// system's reason ("Read-only file system", "No space left on device"), which QDir::mkpath keeps
// to itself.
inline void make_folders(const QString &dir)
{
    std::error_code ec;
    const auto p = to_fs(dir.isEmpty() ? QStringLiteral(".") : dir);
    if (std::filesystem::create_directories(p, ec) || !ec)
        return;
    if (std::filesystem::is_directory(p)) // e.g. reached through a link
        return;
    throw ArchiveError(QStringLiteral("Cannot create the folder %1: %2")
                           .arg(QDir::toNativeSeparators(dir), QString::fromLocal8Bit(ec.message().c_str())));
}

} // namespace parvela
