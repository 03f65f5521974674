#pragma once
// Conversions between Qt's path strings and std::filesystem, in the platform's own encoding.
#include <QFile>
#include <QString>
#include <filesystem>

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

} // namespace parvela
