// The single-instance channel between real parvela processes: a second plain start hands over
// to the first and ends; quick commands and other users' instances are never handed to.
#include "e2e_util.h"

#include <QElapsedTimer>
#include <QStandardPaths>
#include <QtTest>

#include <memory>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

// A parvela process that is killed when the test ends, however it ends.
struct Instance {
    QProcess p;
    ~Instance()
    {
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            p.waitForFinished(5000);
        }
    }
};

// Starts a window instance and waits until it listens.
bool start_listening(Instance &i, const QStringList &prefix = {}, QProcessEnvironment env = e2e::offscreen_env())
{
    i.p.setProcessEnvironment(env);
    QStringList cmd = prefix;
    cmd << e2e::exe();
    i.p.start(cmd.takeFirst(), cmd);
    if (!i.p.waitForStarted(10000))
        return false;
    QElapsedTimer t;
    t.start();
    while (e2e::channel_listener_uid() < 0 && t.elapsed() < 15000 && i.p.state() == QProcess::Running)
        QTest::qWait(50);
    return e2e::channel_listener_uid() >= 0;
}

bool x_tools()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY") && !QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty();
}

// The visible windows of process `pid` on the X display.
QStringList visible_windows(qint64 pid)
{
    QProcess x;
    x.start(QStringLiteral("xdotool"), {"search", "--all", "--onlyvisible", "--pid", QString::number(pid), "--name", "Parvela"});
    x.waitForFinished(5000);
    return QString::fromLatin1(x.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
}

} // namespace

class ChannelE2ETest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void second_plain_start_hands_over_and_ends_data();
    void second_plain_start_hands_over_and_ends();
    void second_start_brings_the_window_forward();
    void quick_command_is_never_handed_over();
    void quick_command_opens_no_server();
    void another_users_instance_is_not_used();
};

void ChannelE2ETest::init()
{
#ifndef __linux__
    QSKIP("watches the listener through /proc/net/tcp");
#endif
    if (e2e::channel_listener_uid() >= 0)
        QSKIP("something already listens on the channel port");
}

void ChannelE2ETest::second_plain_start_hands_over_and_ends_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("no arguments") << QStringList();
    QTest::newRow("--compress with two paths")
        << QStringList{QStringLiteral("--compress"), QStringLiteral("/tmp/a.txt"), QStringLiteral("/tmp/照片 2024")};
}

void ChannelE2ETest::second_plain_start_hands_over_and_ends()
{
    QFETCH(QStringList, args);
    Instance first;
    QVERIFY(start_listening(first));
    const e2e::Run second = e2e::run(args, e2e::offscreen_env(), 15000);
    QVERIFY2(second.finished, "the second start became a window of its own");
    QCOMPARE(second.code, 0);
    // It ended at once instead of building a window: well inside one connect time of the
    // channel plus its own start-up.
    QVERIFY2(second.ms < 1500 + 3000, qPrintable(QString::number(second.ms)));
    QCOMPARE(first.p.state(), QProcess::Running);
}

void ChannelE2ETest::second_start_brings_the_window_forward()
{
    if (!x_tools())
        QSKIP("needs an X display and xdotool");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    Instance first;
    QVERIFY(start_listening(first, {}, env));
    QTRY_VERIFY_WITH_TIMEOUT(!visible_windows(first.p.processId()).isEmpty(), 10000);
    // Past the start-up's own bring-forward (its always-on-top release re-shows the window),
    // take the window off the screen, as if the user had put it away, and see it stay away.
    QTest::qWait(1000);
    for (const QString &w : visible_windows(first.p.processId()))
        QProcess::execute(QStringLiteral("xdotool"), {"windowunmap", w});
    QTest::qWait(1000);
    QVERIFY(visible_windows(first.p.processId()).isEmpty());

    const e2e::Run second = e2e::run({}, env, 15000);
    QVERIFY(second.finished);
    QCOMPARE(second.code, 0);
    QTRY_VERIFY_WITH_TIMEOUT(!visible_windows(first.p.processId()).isEmpty(), 5000);
}

void ChannelE2ETest::quick_command_is_never_handed_over()
{
    Instance first;
    QVERIFY(start_listening(first));
    // "--quick-zip" without paths runs in its own headless process, which shows its own
    // window; had it been handed over, it would have ended at once.
    Instance quick;
    quick.p.setProcessEnvironment(e2e::offscreen_env());
    quick.p.start(e2e::exe(), {QStringLiteral("--quick-zip")});
    QVERIFY(quick.p.waitForStarted(10000));
    QVERIFY(!quick.p.waitForFinished(2500));
}

void ChannelE2ETest::quick_command_opens_no_server()
{
    // Alone on the machine, a headless process that shows its window still does not listen.
    Instance quick;
    quick.p.setProcessEnvironment(e2e::offscreen_env());
    quick.p.start(e2e::exe(), {QStringLiteral("--quick-zip")});
    QVERIFY(quick.p.waitForStarted(10000));
    QVERIFY(!quick.p.waitForFinished(2000));
    QCOMPARE(e2e::channel_listener_uid(), -1L);
}

void ChannelE2ETest::another_users_instance_is_not_used()
{
#ifdef _WIN32
    QSKIP("needs setpriv");
#else
    if (geteuid() != 0)
        QSKIP("needs root to start an instance as another user");
#endif
    if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        QSKIP("needs setpriv");
    QProcessEnvironment env = e2e::offscreen_env();
    env.insert(QStringLiteral("HOME"), QStringLiteral("/tmp"));
    env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    Instance theirs;
    QVERIFY(start_listening(theirs, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, env));
    QCOMPARE(e2e::channel_listener_uid(), 65534L);
    // Our plain start must not hand its command line to nobody's window: it opens its own.
    Instance ours;
    ours.p.setProcessEnvironment(e2e::offscreen_env());
    ours.p.start(e2e::exe(), {QStringLiteral("--compress"), QStringLiteral("/root/secret.txt")});
    QVERIFY(ours.p.waitForStarted(10000));
    QVERIFY(!ours.p.waitForFinished(2500));
}

QTEST_GUILESS_MAIN(ChannelE2ETest)
#include "test_channel.moc"
