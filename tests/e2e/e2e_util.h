#pragma once
// Helpers for end-to-end tests that start the built parvela program.
#include "ipc_port_lock.h"

#include <QProcess>
#include "engine/constants.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#ifdef PARVELA_SANITIZE
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <unistd.h>
#endif

namespace e2e {

#ifdef PARVELA_SANITIZE
// In a sanitized build, every parvela this program starts writes its sanitizer reports into a
// folder of this program's own, and the program fails at its end when one is there: a report
// of a process the test kills, or whose status it does not look at, still counts. Set up before
// main, so that every environment taken from the system carries it.
class ChildSanitizerReports {
public:
    ChildSanitizerReports()
    {
        char dir[] = "/tmp/parvela-sanitizer-XXXXXX";
        if (!::mkdtemp(dir))
            return;
        _dir = dir;
        for (const char *var : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
            const char *old = std::getenv(var);
            std::string value = old && *old ? std::string(old) + ':' : std::string();
            value += "log_path=" + _dir + "/report";
            ::setenv(var, value.c_str(), 1);
        }
    }
    ~ChildSanitizerReports()
    {
        if (_dir.empty())
            return;
        bool found = false;
        if (DIR *d = ::opendir(_dir.c_str())) {
            while (const dirent *e = ::readdir(d)) {
                const std::string name = e->d_name;
                if (name == "." || name == "..")
                    continue;
                const std::string path = _dir + '/' + name;
                std::string text;
                if (FILE *f = std::fopen(path.c_str(), "r")) {
                    char buf[4096];
                    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
                        text.append(buf, n);
                    std::fclose(f);
                }
                ::unlink(path.c_str());
                // A clean run can still leave a note (which suppressions were used).
                if (text.find("ERROR: ") == std::string::npos && text.find("runtime error") == std::string::npos)
                    continue;
                found = true;
                std::fprintf(stderr, "FAIL: a parvela started by this test reported (%s):\n%s\n", name.c_str(),
                             text.c_str());
            }
            ::closedir(d);
        }
        ::rmdir(_dir.c_str());
        if (found) {
            std::fflush(stderr);
            ::_exit(1);
        }
    }

private:
    std::string _dir;
};
inline ChildSanitizerReports child_sanitizer_reports;
#endif

// Window instances of parvela listen on and forward to the one channel port of the machine:
// every end-to-end program holds the port lock from start to end.
inline parvela::testing_support::IpcPortLock ipc_port_lock;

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

// The uid owning a listener on 127.0.0.1:IPC_PORT (a window instance, this user's or another's),
// or -1 when nothing listens there (or this system has no /proc/net/tcp to tell).
inline long channel_listener_uid()
{
    QFile f(QStringLiteral("/proc/net/tcp"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray local = "0100007F:" + QByteArray::number(parvela::IPC_PORT, 16).toUpper();
    const QList<QByteArray> lines = f.readAll().split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> cols = line.simplified().split(' ');
        if (cols.size() > 7 && cols[1] == local && cols[3] == "0A")
            return cols[7].toLong();
    }
    return -1;
}

// An environment for a headless run on the offscreen platform.
inline QProcessEnvironment offscreen_env()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}

} // namespace e2e
