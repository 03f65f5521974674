#pragma once
// What the end-to-end tests on an X server share: an X server of a test's own (with a window
// manager where one is installed), xdotool, the search for a program's windows, waiting, and
// screenshots into $PARVELA_SHOT_DIR.
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QtTest>

#include "e2e_util.h"

#include <functional>

namespace e2e {

inline bool have(const char *program) { return !QStandardPaths::findExecutable(QLatin1String(program)).isEmpty(); }

struct XResult {
    int code = -1;
    QString out;
};

// Runs an X client (xdotool, import, ...) with `env`, or this process's environment when empty.
inline XResult x_tool(const QString &program, const QStringList &args, const QProcessEnvironment &env = {},
                      int timeout_ms = 20000)
{
    QProcess p;
    if (!env.isEmpty())
        p.setProcessEnvironment(env);
    p.start(program, args);
    if (!p.waitForStarted(5000))
        return {};
    if (!p.waitForFinished(timeout_ms)) {
        p.kill();
        p.waitForFinished(2000);
        return {};
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardOutput())};
}

inline bool wait_for(const std::function<bool()> &done, int timeout_ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeout_ms) {
        if (done())
            return true;
        QTest::qWait(200);
    }
    return done();
}

// An X server of the test's own, `size` like "1366x768", with openbox on it when installed and
// asked for. env() is the environment for programs shown there.
class XServer {
public:
    ~XServer() { stop(); }

    bool start(const QString &size, bool window_manager = true)
    {
        for (int n = 61; n < 90; ++n) {
            const QString display = QStringLiteral(":%1").arg(n);
            if (QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) ||
                QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)))
                continue;
            _xvfb.start(QStringLiteral("Xvfb"), {display, QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                                                 QStringLiteral("-screen"), QStringLiteral("0"), size + QStringLiteral("x24")});
            if (!_xvfb.waitForStarted(5000))
                continue;
            _env = QProcessEnvironment::systemEnvironment();
            _env.remove(QStringLiteral("QT_QPA_PLATFORM"));
            _env.remove(QStringLiteral("WAYLAND_DISPLAY"));
            _env.insert(QStringLiteral("DISPLAY"), display);
            if (wait_for([&] { return _xvfb.state() == QProcess::Running &&
                                      x_tool(QStringLiteral("xdpyinfo"), {}, _env, 5000).code == 0; },
                         5000)) {
                if (window_manager && have("openbox")) {
                    _wm.setProcessEnvironment(_env);
                    _wm.start(QStringLiteral("openbox"), QStringList{});
                    _wm.waitForStarted(5000);
                    QTest::qWait(500);
                }
                return true;
            }
            stop();
        }
        return false;
    }

    void stop()
    {
        for (QProcess *p : {&_wm, &_xvfb}) {
            if (p->state() == QProcess::NotRunning)
                continue;
            p->terminate();
            if (!p->waitForFinished(3000)) {
                p->kill();
                p->waitForFinished(2000);
            }
        }
    }

    bool has_window_manager() const { return _wm.state() == QProcess::Running; }
    const QProcessEnvironment &env() const { return _env; }

private:
    QProcess _xvfb;
    QProcess _wm;
    QProcessEnvironment _env;
};

inline XResult xdo(const QStringList &args, const QProcessEnvironment &env = {})
{
    return x_tool(QStringLiteral("xdotool"), args, env);
}

// The visible windows of process `pid` whose title matches `title` (a regular expression), by X id.
inline QStringList windows_of(qint64 pid, const QString &title, const QProcessEnvironment &env = {})
{
    const XResult r = xdo({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                           QString::number(pid), QStringLiteral("--name"), title},
                          env);
    return r.code == 0 ? r.out.split(u'\n', Qt::SkipEmptyParts) : QStringList();
}

// With PARVELA_SHOT_DIR set, saves a screenshot there as name.png: of the window `id`, or of
// the whole screen (menus and boxes are windows of their own) when id is empty.
inline void shoot(const QString &name, const QString &id = {}, const QProcessEnvironment &env = {})
{
    const QString dir = qEnvironmentVariable("PARVELA_SHOT_DIR");
    if (dir.isEmpty())
        return;
    QTest::qWait(500);
    x_tool(QStringLiteral("import"), {QStringLiteral("-window"), id.isEmpty() ? QStringLiteral("root") : id,
                                      dir + u'/' + name + QStringLiteral(".png")},
           env);
}

// Starts the program's window instance as `prog` with `args` (its environment already set) and
// returns the X id of its main window, brought forward and focused, or an empty string when no
// window of its own came. Outside the suite's lock (a developer's other test runs) a window
// instance may already hold the channel; ours then hands its command line over and ends, so it
// waits and tries again. A build without 7z or ZIP AES support opens its notice first; it is
// answered as a user would.
inline QString start_main_window(QProcess &prog, const QStringList &args, const QProcessEnvironment &env = {})
{
    QString wid;
    auto find_window = [&] {
        const QStringList w = windows_of(prog.processId(), QStringLiteral("^Parvela 压缩工具"), env);
        wid = w.isEmpty() ? QString() : w.first();
        return !wid.isEmpty();
    };
    for (int attempt = 0; attempt < 10; ++attempt) {
        prog.start(exe(), args);
        if (!prog.waitForStarted())
            return {};
        if (wait_for([&] { return prog.state() != QProcess::Running || find_window(); }, 15000) &&
            prog.state() == QProcess::Running)
            break;
        prog.waitForFinished(3000);
        QTest::qWait(3000);
    }
    if (prog.state() != QProcess::Running || wid.isEmpty())
        return {};
    // Bringing the window forward re-creates its native window (always-on-top is set and
    // cleared): look it up again once that is over.
    QTest::qWait(800);
    if (!wait_for(find_window, 5000))
        return {};
    const QStringList notice = windows_of(prog.processId(), QStringLiteral("^提示$"), env);
    if (!notice.isEmpty()) {
        xdo({QStringLiteral("windowfocus"), QStringLiteral("--sync"), notice.first()}, env);
        xdo({QStringLiteral("key"), QStringLiteral("Return")}, env);
        QTest::qWait(300);
    }
    return wid;
}

} // namespace e2e
