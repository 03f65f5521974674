#pragma once
// Small helpers for engine tests: a scratch folder, files with given bytes, and real tools.
#include "engine/archive_error.h"
#include "tests/host_tools.h"

#include <QByteArray>
#include <QDirIterator>
#include <QMap>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <zlib.h>

#include <cctype>
#include <functional>
#include <map>
#include <string>

// A case whose fixture this system cannot make, or whose subject it does not have, is skipped
// there with its reason: POSIX symbolic and hard links (MinGW's std::filesystem answers ENOSYS,
// and Wine 8's CreateSymbolicLinkW makes nothing), permission bits, names Windows cannot hold,
// shell scripts standing in for 7-Zip (Windows starts no script as a program).
#ifdef _WIN32
#define SKIP_ON_WINDOWS(reason) GTEST_SKIP() << "not on Windows: " << (reason)
#else
#define SKIP_ON_WINDOWS(reason) static_cast<void>(0)
#endif

namespace fixtures {

class Scratch {
public:
    Scratch() { EXPECT_TRUE(dir.isValid()); }
    QString path(const QString &rel = {}) const { return rel.isEmpty() ? dir.path() : dir.filePath(rel); }

    // Writes `data` to rel (parents created) and returns the full path.
    QString write(const QString &rel, const QByteArray &data) const
    {
        const QString full = path(rel);
        QDir().mkpath(QFileInfo(full).absolutePath());
        QFile f(full);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << full.toStdString();
        f.write(data);
        return full;
    }
    QString mkdir(const QString &rel) const
    {
        const QString full = path(rel);
        QDir().mkpath(full);
        return full;
    }

    QTemporaryDir dir;
};

inline QByteArray read_all(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

struct ToolResult {
    int code = -1;
    QByteArray out; // stdout and stderr merged
};

// Runs a real tool with an argument list (no shell). code -1 when it could not start. The tools
// that make and check fixtures run in a UTF-8 locale, as a user's do, also when the test itself
// runs in the C locale (unzip there writes a Chinese name as "#U6587...").
inline ToolResult run_tool(const QString &program, const QStringList &args, const QString &cwd = {},
                           const QByteArray &input = {}, int timeout_ms = 120000)
{
#ifdef _WIN32
    if (host_tools::serves(program)) {
        auto r = host_tools::run(program, args, cwd, input, timeout_ms);
        return {r.code, r.out};
    }
    const QStringList native = host_tools::native_args(program, args);
#else
    const QStringList &native = args;
#endif
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    QString ctype = env.value(QStringLiteral("LC_ALL"));
    for (const char *var : {"LC_CTYPE", "LANG"})
        if (ctype.isEmpty())
            ctype = env.value(QLatin1String(var));
    if (!ctype.contains(QLatin1String("UTF-8"), Qt::CaseInsensitive) && !ctype.contains(QLatin1String("utf8"), Qt::CaseInsensitive)) {
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        p.setProcessEnvironment(env);
    }
    p.setProcessChannelMode(QProcess::MergedChannels);
    if (!cwd.isEmpty())
        p.setWorkingDirectory(cwd);
    p.start(program, native);
    if (!p.waitForStarted(10000))
        return {};
    if (!input.isEmpty())
        p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(timeout_ms)) {
        p.kill();
        p.waitForFinished();
        return {-1, p.readAll()};
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAll()};
}

// Every regular file below `root`, by '/'-separated relative path, with its bytes.
inline std::map<QString, QByteArray> tree_of(const QString &root)
{
    std::map<QString, QByteArray> out;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString p = it.next();
        out[QDir(root).relativeFilePath(p)] = read_all(p);
    }
    return out;
}

// Bytes of `data` as one raw Deflate stream from zlib at `level`: the size a parallel
// writer is held to.
inline qint64 one_stream_size(const QByteArray &data, int level)
{
    z_stream zs{};
    deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    QByteArray out(qsizetype(deflateBound(&zs, uLong(data.size()))), Qt::Uninitialized);
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    zs.avail_in = uInt(data.size());
    zs.next_out = reinterpret_cast<Bytef *>(out.data());
    zs.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    const qint64 n = qint64(zs.total_out);
    deflateEnd(&zs);
    return n;
}

// Every file (relative path -> bytes) and every folder ("path/") under root; links are noted as
// "path -> link" so a test sees one if extraction ever makes it.
inline QMap<QString, QByteArray> tree(const QString &root)
{
    QMap<QString, QByteArray> t;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString p = it.next();
        const QFileInfo fi(p);
        const QString rel = QDir(root).relativeFilePath(p);
        if (fi.isSymLink())
            t[rel + QStringLiteral(" -> link")] = {};
        else if (fi.isDir())
            t[rel + u'/'] = {};
        else
            t[rel] = read_all(p);
    }
    return t;
}

// The message of the ArchiveError that op throws, or "(no error)".
inline QString error_of(const std::function<void()> &op)
{
    try {
        op();
    } catch (const parvela::ArchiveError &e) {
        return e.text();
    }
    return QStringLiteral("(no error)");
}

// The same as UTF-8, for tests that compare standard strings.
inline std::string error_message_of(const std::function<void()> &op) { return error_of(op).toStdString(); }

inline std::string lower(std::string s)
{
    for (auto &c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A GoogleTest case name that spells `text` out ("../a b.txt" -> "dot_dot_slash_a_space_b_dot_txt",
// other characters by code point), so that a table keyed by names or paths lists readable cases.
inline std::string case_name(const QString &text)
{
    if (text.isEmpty())
        return "empty";
    std::string out;
    auto word = [&](const std::string &w) {
        if (!out.empty() && out.back() != '_')
            out += '_';
        out += w;
        out += '_';
    };
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9'))
            out += char(u);
        else if (u == '.') word("dot");
        else if (u == '/') word("slash");
        else if (u == '\\') word("backslash");
        else if (u == ':') word("colon");
        else if (u == ' ') word("space");
        else if (u == '-') word("dash");
        else word("U" + QString::number(u, 16).toUpper().toStdString());
    }
    while (!out.empty() && out.back() == '_')
        out.pop_back();
    return out;
}

inline bool have_tool(const QString &name)
{
#ifdef _WIN32
    if (host_tools::serves(name))
        return host_tools::host_has(name);
#endif
    return !QStandardPaths::findExecutable(name).isEmpty();
}

} // namespace fixtures
