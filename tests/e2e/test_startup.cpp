// Start-up of the real program: no display (or none that can be reached), and a plain start
// that shows the window.
#include "e2e_util.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

class StartupTest : public QObject {
    Q_OBJECT
private slots:
    void no_display_prints_one_chinese_line_and_exits_1_data();
    void no_display_prints_one_chinese_line_and_exits_1();
    void window_instance_runs_until_closed();
};

// A display that is set but cannot be reached (no server on it, ssh without forwarding), or a
// platform that is not there, is no display at all: the same line and status, never an abort.
void StartupTest::no_display_prints_one_chinese_line_and_exits_1_data()
{
    QTest::addColumn<QStringList>("env");
    QTest::addColumn<QStringList>("args");
    // A display number with no X server behind it on this machine.
    int free = 97;
    while (QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(free)))
        ++free;
    const QString dead = QStringLiteral("DISPLAY=:%1").arg(free);
    QTest::newRow("nothing set") << QStringList{} << QStringList{};
    QTest::newRow("display nobody serves") << QStringList{dead} << QStringList{};
    QTest::newRow("display nobody serves, quick command")
        << QStringList{dead} << QStringList{QStringLiteral("--extract-smart"), QStringLiteral("a.zip")};
    QTest::newRow("wayland socket nobody serves")
        << QStringList{QStringLiteral("WAYLAND_DISPLAY=parvela-no-such-wayland"), QStringLiteral("QT_QPA_PLATFORM=wayland")}
        << QStringList{};
    QTest::newRow("platform that is not installed") << QStringList{QStringLiteral("QT_QPA_PLATFORM=no-such-platform")}
                                                    << QStringList{QStringLiteral("--quick-zip"), QStringLiteral("x")};
}

void StartupTest::no_display_prints_one_chinese_line_and_exits_1()
{
    QFETCH(QStringList, env);
    QFETCH(QStringList, args);
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    for (const char *v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        e.remove(QLatin1String(v));
    for (const QString &kv : env)
        e.insert(kv.section(u'=', 0, 0), kv.section(u'=', 1));
    QTemporaryDir cwd; // nothing may be written anywhere
    const e2e::Run r = e2e::run(args, e, 10000, cwd.path());
    QVERIFY(r.finished);
    QCOMPARE(r.code, 1);
    const QString out = QString::fromUtf8(r.out);
    QCOMPARE(out.count(u'\n'), 1);
    QVERIFY2(out.contains(QStringLiteral("图形界面")), qPrintable(out));
    QVERIFY(QDir(cwd.path()).isEmpty());
}

void StartupTest::window_instance_runs_until_closed()
{
    // A plain start stays up (it is a window instance); it must not end by itself.
    if (e2e::channel_listener_uid() >= 0)
        QSKIP("a window instance already runs on this machine: a plain start would hand over to it");
    QProcess p;
    p.setProcessEnvironment(e2e::offscreen_env());
    p.start(e2e::exe(), {QStringLiteral("not-a-command")});
    QVERIFY(p.waitForStarted());
    QVERIFY(!p.waitForFinished(1500));
    p.terminate();
    QVERIFY(p.waitForFinished(5000));
}

QTEST_GUILESS_MAIN(StartupTest)
#include "test_startup.moc"
