#pragma once
// Helpers for end-to-end tests that start the built parvela program.
#include <QProcess>
#include <QElapsedTimer>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace e2e {

inline QString exe() { return QStringLiteral(PARVELA_EXE); }

struct Run {
    int code = -1;
    bool finished = false;
    QByteArray out;
    QByteArray err;
    qint64 ms = 0;
};

// Starts parvela with `args` and `env`, waits at most timeout_ms for it to end by itself.
inline Run run(const QStringList &args, const QProcessEnvironment &env, int timeout_ms = 20000,
               const QString &cwd = {})
{
    QProcess p;
    p.setProcessEnvironment(env);
    if (!cwd.isEmpty())
        p.setWorkingDirectory(cwd);
    QElapsedTimer t;
    t.start();
    p.start(exe(), args);
    Run r;
    if (!p.waitForStarted(10000))
        return r;
    r.finished = p.waitForFinished(timeout_ms);
    r.ms = t.elapsed();
    if (!r.finished) {
        p.kill();
        p.waitForFinished(3000);
    }
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// An environment for a headless run on the offscreen platform.
inline QProcessEnvironment offscreen_env()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}

} // namespace e2e
