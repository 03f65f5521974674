#pragma once
// The peer tools of the fixtures (Info-ZIP zip/unzip, GNU tar, bsdtar, gzip, python3, ...) for a
// Windows test program under Wine. Wine starts a Unix program it is given but hands back no
// process, exit code or output, so a tool that is not a Windows program is run on the host by
// scripts/windows/host-tools, which the build's wine-run starts beside each test program and names
// in PARVELA_HOST_TOOLS (its spool folder). A Windows tool found on the search path (7zz.exe, the
// 7-Zip that Parvela ships) runs here as usual. On Linux none of this is compiled in.
#ifdef _WIN32
#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>

namespace host_tools {

struct Result {
    int code = -1; // -1: not started, or ended by a signal or a timeout
    QByteArray out; // stdout and stderr merged
};

inline QString spool() { return qEnvironmentVariable("PARVELA_HOST_TOOLS"); }

// True when `program` is to be run on the host: a bare name that is no Windows program here.
inline bool serves(const QString &program)
{
    return !spool().isEmpty() && !QFileInfo(program).isAbsolute() &&
           QStandardPaths::findExecutable(program).isEmpty();
}

inline Result run(const QString &program, const QStringList &args, const QString &cwd = {},
                  const QByteArray &input = {}, int timeout_ms = 120000)
{
    static std::atomic<int> counter{0};
    const QDir dir(spool());
    const QString id = QStringLiteral("%1-%2").arg(QCoreApplication::applicationPid()).arg(counter++);
    QJsonObject req;
    req[QStringLiteral("program")] = program;
    req[QStringLiteral("args")] = QJsonArray::fromStringList(args);
    req[QStringLiteral("cwd")] = cwd.isEmpty() ? QDir::currentPath() : QFileInfo(cwd).absoluteFilePath();
    req[QStringLiteral("input")] = QString::fromLatin1(input.toBase64());
    req[QStringLiteral("timeout_ms")] = timeout_ms;
    {
        QFile f(dir.filePath(id + QStringLiteral(".new")));
        if (!f.open(QIODevice::WriteOnly) || f.write(QJsonDocument(req).toJson()) < 0)
            return {};
    }
    if (!QFile::rename(dir.filePath(id + QStringLiteral(".new")), dir.filePath(id + QStringLiteral(".json"))))
        return {};
    QElapsedTimer t;
    t.start();
    const QString rc_path = dir.filePath(id + QStringLiteral(".rc"));
    while (!QFileInfo::exists(rc_path)) {
        if (t.elapsed() > timeout_ms + 30000)
            return {};
        QThread::msleep(5);
    }
    Result r;
    QFile rc(rc_path), out(dir.filePath(id + QStringLiteral(".out")));
    if (rc.open(QIODevice::ReadOnly))
        r.code = qMax(-1, rc.readAll().trimmed().toInt());
    if (out.open(QIODevice::ReadOnly))
        r.out = out.readAll();
    rc.close();
    out.close();
    QFile::remove(rc_path);
    QFile::remove(dir.filePath(id + QStringLiteral(".out")));
    return r;
}

// The arguments for a Windows tool run here: 7-Zip for Windows writes its console output in the
// OEM code page unless told otherwise, which turns Chinese names into '?'; the fixtures read UTF-8.
inline QStringList native_args(const QString &program, QStringList args)
{
    const QString base = QFileInfo(program).completeBaseName().toLower();
    if ((base == QLatin1String("7zz") || base == QLatin1String("7z")) && !args.isEmpty())
        args.insert(1, QStringLiteral("-sccUTF-8"));
    return args;
}

// Whether the host has `program` (host-tools' shell looks it up).
inline bool host_has(const QString &program)
{
    return run(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("command -v \"$0\" >/dev/null"), program}).code == 0;
}

} // namespace host_tools
#endif
