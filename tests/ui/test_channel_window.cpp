// A window instance's channel: command lines from later starts reach its dispatcher on the GUI
// thread and change its window as if they had been its own.
#include "app/instance_channel.h"
#include "scripted_dialogs.h"
#include "ui/app.h"

#include <QMainWindow>
#include <QTabWidget>
#include <QtTest>

using namespace parvela;
using parvela::testing_support::ScriptedDialogs;

class ChannelWindowTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void empty_command_line_brings_window_forward();
    void compress_paths_land_in_the_list();

private:
    QMainWindow root;
    ScriptedDialogs d;
    std::unique_ptr<App> app;
    quint16 port = 0;
};

void ChannelWindowTest::initTestCase()
{
    app = std::make_unique<App>(&root, false, &d);
    // A port of its own: parvela instances started meanwhile on this machine cannot reach it.
    port = open_channel_server(*app, 0);
    QVERIFY(port != 0);
}

void ChannelWindowTest::empty_command_line_brings_window_forward()
{
    QVERIFY(!root.isVisible());
    QVERIFY(forward_if_running({}, port));
    QTRY_VERIFY_WITH_TIMEOUT(root.isVisible(), 5000);
}

void ChannelWindowTest::compress_paths_land_in_the_list()
{
    app->nb->setCurrentWidget(app->tab_x);
    const QStringList paths{QStringLiteral("/tmp/parvela-channel/a.txt"), QStringLiteral("/tmp/照片 2024/西湖.jpg")};
    QVERIFY(forward_if_running(QStringList{QStringLiteral("--compress")} + paths, port));
    QTRY_COMPARE_WITH_TIMEOUT(app->items, paths, 5000);
    QCOMPARE(app->nb->currentWidget(), app->tab_c);
    QVERIFY2(d.problems().isEmpty(), qPrintable(d.problems().join('\n')));
}

QTEST_MAIN(ChannelWindowTest)
#include "test_channel_window.moc"
