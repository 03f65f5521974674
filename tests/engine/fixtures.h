#pragma once
// Small helpers for engine tests: a scratch folder, files with given bytes, and real tools.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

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

// Runs a real tool with an argument list (no shell). code -1 when it could not start.
inline ToolResult run_tool(const QString &program, const QStringList &args, const QString &cwd = {},
                           const QByteArray &input = {}, int timeout_ms = 120000)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    if (!cwd.isEmpty())
        p.setWorkingDirectory(cwd);
    p.start(program, args);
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

inline bool have_tool(const QString &name) { return !QStandardPaths::findExecutable(name).isEmpty(); }

} // namespace fixtures
