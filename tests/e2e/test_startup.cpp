// Start-up of the real program: no display, and a plain start that shows the window.
#include "e2e_util.h"

#include <QtTest>

class StartupTest : public QObject {
    Q_OBJECT
private slots:
    void no_display_prints_one_chinese_line_and_exits_1();
    void window_instance_runs_until_closed();
};

void StartupTest::no_display_prints_one_chinese_line_and_exits_1()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QLatin1String(v));
    const e2e::Run r = e2e::run({}, env, 10000);
    QVERIFY(r.finished);
    QCOMPARE(r.code, 1);
    const QString out = QString::fromUtf8(r.out);
    QCOMPARE(out.count(u'\n'), 1);
    QVERIFY2(out.contains(QStringLiteral("图形界面")), qPrintable(out));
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
