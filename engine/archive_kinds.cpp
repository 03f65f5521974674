#include "engine/archive_kinds.h"

#include "engine/archive_error.h"
#include "engine/fs_util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <system_error>

namespace fs = std::filesystem;

namespace parvela {

QString suffix_of_format(const QString &format_name)
{
    for (const auto &f : FORMATS)
        if (format_name == QLatin1String(f.name))
            return QString::fromLatin1(f.suffix);
    return {};
}

std::optional<QString> detect_format(const QString &path)
{
    const QString low = path.toLower();
    if (low.endsWith(u".zip"))
        return QStringLiteral("zip");
    if (low.endsWith(u".7z"))
        return QStringLiteral("7z");
    for (const char *s : {".tar.gz", ".tgz", ".tar.bz2", ".tbz2", ".tar"})
        if (low.endsWith(QLatin1String(s)))
            return QStringLiteral("tar");
    return std::nullopt;
}

static bool is_separator(QChar c)
{
#ifdef _WIN32
    return c == u'/' || c == u'\\';
#else
    return c == u'/';
#endif
}

QString last_component(const QString &path)
{
    qsizetype i = path.size();
    while (i > 0 && !is_separator(path[i - 1]))
        --i;
    QString tail = path.mid(i);
#ifdef _WIN32
    // "C:name" is relative to the drive's current folder; its component is "name".
    if (i == 0 && tail.size() >= 2 && tail[1] == u':' && tail[0].isLetter())
        tail = tail.mid(2);
#endif
    return tail;
}

QString final_extension(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot <= 0)
        return {};
    for (qsizetype i = 0; i < dot; ++i)
        if (name[i] != u'.')
            return name.mid(dot);
    return {}; // only leading dots: no extension
}

QString stem_of(const QString &name)
{
    return name.left(name.size() - final_extension(name).size());
}

QString _in_folder(const QString &folder, const QString &name)
{
    if (folder.isEmpty())
        return name;
    return is_separator(folder.back()) ? folder + name : folder + u'/' + name;
}

// Depth-first walk: all files of a folder in listing order, then its sub-folders one by one.
// Folders that cannot be listed contribute nothing; links to folders are not followed. The walk
// keeps its own stack of folders still to visit, so a tree thousands of folders deep needs no
// deeper call stack (worker threads have small ones, 1 MiB on Windows). A folder whose path is
// too long for the system to open goes to `too_long`.
template <class OnFile, class TooLong>
static void walk_tree(const fs::path &root, OnFile &&on_file, TooLong &&too_long)
{
    // Lists one folder: its files go out now, its sub-folders are returned for later.
    auto list = [&](const fs::path &dir) {
        std::vector<fs::path> subdirs;
        std::error_code ec;
        fs::directory_iterator it(dir, ec), end;
        if (ec) {
            if (ec == std::errc::filename_too_long)
                too_long(dir, ec);
            return subdirs;
        }
        for (; it != end; it.increment(ec)) {
            if (ec)
                break;
            const fs::directory_entry &e = *it;
            std::error_code sec;
            if (e.is_symlink(sec)) {
                // A link to a folder is not entered; a link to a file is stored as that file.
                std::error_code tec;
                if (fs::is_directory(e.path(), tec))
                    continue;
                on_file(e);
                continue;
            }
            if (e.is_directory(sec))
                subdirs.push_back(e.path());
            else
                on_file(e);
        }
        return subdirs;
    };
    struct Level {
        std::vector<fs::path> subdirs;
        size_t next = 0;
    };
    std::vector<Level> stack;
    stack.push_back({list(root)});
    while (!stack.empty()) {
        Level &top = stack.back();
        if (top.next == top.subdirs.size()) {
            stack.pop_back();
            continue;
        }
        const fs::path dir = top.subdirs[top.next++];
        stack.push_back({list(dir)}); // `top` is not used after this
    }
}

// Only regular files (and links to them) hold data to store: a named pipe would block the
// reader until something writes into it, and sockets and devices are no files to archive.
// zip and tar skip them too (or store them as what they are, which ZIP cannot).
// A link that leads nowhere (its target missing, or a loop of links) holds nothing either: a
// folder copied without what its links point to has them, and zip and tar pass them over.
static bool holds_data(const fs::directory_entry &e)
{
    std::error_code ec;
    const fs::file_status st = e.status(ec); // follows a link
    if (ec) {
        std::error_code lec;
        const bool dangling = e.is_symlink(lec)
                              && (ec == std::errc::no_such_file_or_directory || ec == std::errc::too_many_symbolic_link_levels
                                  || ec == std::errc::not_a_directory);
        return !dangling; // a file that vanished fails later, with its name
    }
    return fs::is_regular_file(st);
}

#ifndef _WIN32
// A name that is not valid in the system's encoding (UTF-8) has no exact QString; it would come
// back as another name and the file would not be found.
static void require_text_name(const fs::path &p)
{
    const QString text = from_fs(p);
    if (QFile::encodeName(text) != QByteArray::fromStdString(p.native()))
        throw ArchiveError(QStringLiteral("the name is not valid UTF-8 text, so it cannot be stored; rename it first"),
                           text);
}
#endif

std::vector<SourceEntry> _collect(const QStringList &items)
{
    std::vector<SourceEntry> out;
    for (const QString &item : items) {
        const QFileInfo fi(item);
        if (fi.isDir()) {
            const fs::path root = to_fs(item);
            // The folder's own name, also for "photos/" or "."; a drive root gives "".
            const QString base = QFileInfo(QDir::cleanPath(fi.absoluteFilePath())).fileName();
            walk_tree(
                root,
                [&](const fs::directory_entry &e) {
                    if (!holds_data(e))
                        return;
#ifndef _WIN32
                    require_text_name(e.path());
#endif
                    const fs::path rel = e.path().lexically_relative(root);
                    // The platform's separators become '/'. On Linux a backslash is an ordinary
                    // character of a file name and stays.
#ifdef _WIN32
                    const QString relname = QString::fromStdWString(rel.generic_wstring());
#else
                    const QString relname = from_fs(rel);
#endif
                    out.push_back({from_fs(e.path()), base + u'/' + relname});
                },
                [](const fs::path &dir, const std::error_code &ec) {
                    // Leaving the folder out would make an archive that silently lacks files.
                    QString shown = from_fs(dir);
                    if (shown.size() > 200)
                        shown = shown.left(200) + QStringLiteral("…");
                    throw ArchiveError(QString::fromLocal8Bit(ec.message().c_str()),
                                       QStringLiteral("Cannot read the folder ") + shown);
                });
        } else {
            if (fi.exists() && !fi.isFile())
                throw ArchiveError::naming(
                    QStringLiteral("%1 is not a regular file (a pipe, socket or device) and cannot be stored"), {item});
            out.push_back({item, last_component(item)});
        }
    }
    return out;
}

qint64 _size_of(const QString &path)
{
    const fs::path p = to_fs(path);
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) {
        const auto n = fs::file_size(p, ec);
        return ec ? 0 : static_cast<qint64>(n);
    }
    if (!fs::is_directory(p, ec))
        return 0;
    qint64 total = 0;
    walk_tree(
        p,
        [&](const fs::directory_entry &e) {
            std::error_code fec;
            const auto n = e.file_size(fec);
            if (!fec)
                total += static_cast<qint64>(n);
        },
        [](const fs::path &, const std::error_code &) {});
    return total;
}

#ifdef _WIN32
static bool starts_with_drive(const QString &s)
{
    return s.size() >= 2 && s[1] == u':' && s[0].unicode() < 128 && s[0].isLetter();
}
#endif

QStringList _name_parts(const QString &name)
{
    QStringList parts;
    qsizetype from = 0;
    for (qsizetype i = 0; i <= name.size(); ++i) {
        if (i < name.size() && !is_separator(name[i]))
            continue;
        const QStringView part = QStringView(name).mid(from, i - from);
        if (!part.isEmpty() && part != u".")
            parts << part.toString();
        from = i + 1;
    }
    return parts;
}

std::optional<QString> _safe_join(const QString &dest, const QString &name)
{
    // The system calls end a path at its first NUL, so "..\0x" would be opened as "..": a
    // name that holds one is no name a file can have.
    if (name.isEmpty() || name.contains(QChar(0)) || is_separator(name[0]))
        return std::nullopt;
#ifdef _WIN32
    if (starts_with_drive(name))
        return std::nullopt;
#endif
    const QStringList parts = _name_parts(name);
    for (const QString &part : parts) {
        if (part == u"..")
            return std::nullopt;
#ifdef _WIN32
        if (starts_with_drive(part))
            return std::nullopt;
#endif
    }
    if (parts.isEmpty())
        return std::nullopt;

    const QChar sep = QDir::separator();
    QString out = dest;
    if (out.isEmpty())
        out = QStringLiteral(".");
    if (!is_separator(out.back()))
        out += sep;
    out += parts.join(sep);
    return out;
}

QString _windows_name(const QString &part)
{
    QString out = part;
    for (QChar &c : out) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == u'<' || u == u'>' || u == u':' || u == u'"' || u == u'/' || u == u'\\' || u == u'|' ||
            u == u'?' || u == u'*')
            c = u'_';
    }
    for (qsizetype i = out.size(); i > 0 && (out[i - 1] == u'.' || out[i - 1] == u' '); --i)
        out[i - 1] = u'_';
    // A device name: what stands before the first dot, without the spaces that end it. COM and
    // LPT take a digit, the superscripts one to three included (Windows reads them as digits);
    // 0 as 7-Zip counts it, so that a name 7-Zip has made good is never made good twice.
    QStringView base = QStringView(out).left(out.indexOf(u'.') < 0 ? out.size() : out.indexOf(u'.'));
    while (base.endsWith(u' '))
        base.chop(1);
    static const char *const devices[] = {"CON", "PRN", "AUX", "NUL"};
    bool device = false;
    for (const char *d : devices)
        device = device || base.compare(QLatin1String(d), Qt::CaseInsensitive) == 0;
    const auto digit = [](QChar c) {
        return (c >= u'0' && c <= u'9') || c == QChar(0x00B9) || c == QChar(0x00B2) || c == QChar(0x00B3);
    };
    if (base.size() == 4 && digit(base[3]) &&
        (base.left(3).compare(QLatin1String("COM"), Qt::CaseInsensitive) == 0 ||
         base.left(3).compare(QLatin1String("LPT"), Qt::CaseInsensitive) == 0))
        device = true;
    if (device)
        out.prepend(u'_');
    return out;
}

QStringList _windows_parts(const QStringList &parts)
{
    QStringList out = parts;
    for (QString &p : out)
        p = _windows_name(p);
    return out;
}

QString _numbered_name(const QString &name, int n)
{
    const qsizetype slash = name.lastIndexOf(u'/');
    const qsizetype dot = name.lastIndexOf(u'.');
    // An extension as a file name has one: after a dot that is not the name's first character.
    const qsizetype at = dot > slash + 1 ? dot : name.size();
    return name.left(at) + u'_' + QString::number(n) + name.mid(at);
}

} // namespace parvela
