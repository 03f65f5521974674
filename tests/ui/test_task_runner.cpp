// The main window's frame and its one-task-at-a-time runner.
#include "engine/archive_error.h"
#include "scripted_dialogs.h"
#include "ui/app.h"

#include <QFileDialog>
#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QTabWidget>
#include <QtTest>

#include <atomic>
#include <thread>

using namespace parvela;
using parvela::testing_support::ScriptedDialogs;

class TaskRunnerTest : public QObject {
    Q_OBJECT
private slots:
    void frame();
    void success_runs_on_ok_on_gui_thread();
    void failure_shows_friendly_box();
    void poll_shows_callback_text();
    void status_cb_texts_data();
    void status_cb_texts();
    void late_callback_only_touches_prog();
    void busy_refuses_second_start();
    void qt_widgets_speak_chinese();
};

// Qt's own dialogs (the file choosers' dates and columns) and numbers follow the default
// locale, which the program sets whatever the system's is (the tests run under LANG=C.UTF-8).
void TaskRunnerTest::qt_widgets_speak_chinese()
{
    QLocale::setDefault(QLocale::c());
    QMainWindow root;
    ScriptedDialogs d;
    App app(&root, false, &d);
    QCOMPARE(QLocale().name(), QStringLiteral("zh_CN"));
    QFileDialog chooser;
    QCOMPARE(chooser.locale().name(), QStringLiteral("zh_CN"));
    QVERIFY2(QLocale().toString(QDate(2024, 5, 6), QLocale::LongFormat).contains(u'年'),
             qPrintable(QLocale().toString(QDate(2024, 5, 6), QLocale::LongFormat)));
}

void TaskRunnerTest::frame()
{
    QMainWindow root;
    ScriptedDialogs d;
    App app(&root, false, &d);
    QCOMPARE(root.windowTitle(), QStringLiteral("Parvela 压缩工具 v1.3"));
    QCOMPARE(root.size(), QSize(780, 580));
    QCOMPARE(root.minimumSize(), QSize(680, 520));
    QCOMPARE(app.nb->count(), 2);
    QCOMPARE(app.nb->tabText(0), QStringLiteral("  压缩  "));
    QCOMPARE(app.nb->tabText(1), QStringLiteral("  解压  "));
    QCOMPARE(app.nb->currentIndex(), 0);
    QCOMPARE(app.status(), QStringLiteral("就绪"));
    QCOMPARE(app.progress->width(), 160);
    QVERIFY(!app.busy);
    QCOMPARE(app._busy_ops, 0);
}

void TaskRunnerTest::success_runs_on_ok_on_gui_thread()
{
    QMainWindow root;
    ScriptedDialogs d;
    App app(&root, false, &d);
    std::atomic<bool> worker_off_gui{false};
    QThread *ok_thread = nullptr;
    int got = 0;
    app.run_task(
        [&]() -> std::any {
            worker_off_gui = QThread::currentThread() != qApp->thread();
            return 42;
        },
        [&](const std::any &r) {
            ok_thread = QThread::currentThread();
            got = std::any_cast<int>(r);
            app._after_success(QStringLiteral("完成了"));
        });
    QVERIFY(app.busy);
    QCOMPARE(app.status(), QStringLiteral("处理中，请稍候…"));
    QTRY_VERIFY(!app.busy);
    QVERIFY(worker_off_gui);
    QCOMPARE(ok_thread, qApp->thread());
    QCOMPARE(got, 42);
    QCOMPARE(app.status(), QStringLiteral("完成了"));
    QVERIFY(d.problems().isEmpty());
}

void TaskRunnerTest::failure_shows_friendly_box()
{
    QMainWindow root;
    ScriptedDialogs d;
    d.expect("error", QStringLiteral("出错"));
    App app(&root, false, &d);
    bool ok_called = false;
    app.run_task([]() -> std::any { throw ArchiveError("Wrong password for entry a.txt"); },
                 [&](const std::any &) { ok_called = true; });
    QTRY_VERIFY(!app.busy);
    QVERIFY2(d.problems().isEmpty(), qPrintable(d.problems().join('\n')));
    QVERIFY(!ok_called);
    QCOMPARE(app.status(), QStringLiteral("失败"));
    QCOMPARE(d.shown.back().text, friendly_error(QStringLiteral("Wrong password for entry a.txt")));
    QVERIFY(d.shown.back().text.startsWith(QStringLiteral("密码错误或压缩包已损坏。")));
}

void TaskRunnerTest::poll_shows_callback_text()
{
    QMainWindow root;
    ScriptedDialogs d;
    App app(&root, false, &d);
    std::atomic<bool> release{false};
    auto cb = app._status_cb();
    app.run_task(
        [&]() -> std::any {
            cb(1572864, 3145728, 2097152.0);
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return {};
        },
        [](const std::any &) {});
    QTRY_COMPARE_WITH_TIMEOUT(app.status(), QStringLiteral("1.5 MB  2.0 MB/s  50%"), 2000);
    release = true;
    QTRY_VERIFY(!app.busy);
}

void TaskRunnerTest::status_cb_texts_data()
{
    QTest::addColumn<qint64>("done");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<double>("speed");
    QTest::addColumn<QString>("text");
    QTest::newRow("no total") << qint64(2048) << qint64(0) << 1024.0 << QStringLiteral("2.0 KB  1 KB/s");
    QTest::newRow("nothing yet") << qint64(0) << qint64(0) << 0.0 << QStringLiteral("-  0 KB/s");
    QTest::newRow("counted twice passes 100") << qint64(300) << qint64(100) << 0.0
                                              << QStringLiteral("300 B  0 KB/s  300%");
}

void TaskRunnerTest::status_cb_texts()
{
    QFETCH(qint64, done);
    QFETCH(qint64, total);
    QFETCH(double, speed);
    QFETCH(QString, text);
    QMainWindow root;
    ScriptedDialogs d;
    App app(&root, false, &d);
    app._status_cb()(done, total, speed);
    QCOMPARE(app._prog.get().value_or(QString()), text);
}

void TaskRunnerTest::late_callback_only_touches_prog()
{
    QMainWindow root;
    ScriptedDialogs d;
    App app(&root, false, &d);
    app.set_busy(true);
    app.set_busy(false);
    app.set_status(QStringLiteral("压缩完成：a.zip"));
    app._status_cb()(10, 0, 0);
    QTest::qWait(300);
    QCOMPARE(app.status(), QStringLiteral("压缩完成：a.zip"));
    QVERIFY(app._prog.get().has_value());
    app.set_busy(true);
    QVERIFY(!app._prog.get().has_value());
    app.set_busy(false);
}

void TaskRunnerTest::busy_refuses_second_start()
{
    // The page commands guard on `busy`; this is the guard they use.
    QMainWindow root;
    ScriptedDialogs d;
    App app(&root, false, &d);
    std::atomic<int> runs{0};
    std::atomic<bool> release{false};
    auto start = [&] {
        if (app.busy)
            return;
        app.run_task(
            [&]() -> std::any {
                ++runs;
                while (!release)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                return {};
            },
            [](const std::any &) {});
    };
    start();
    start();
    release = true;
    QTRY_VERIFY(!app.busy);
    QCOMPARE(runs.load(), 1);
}

QTEST_MAIN(TaskRunnerTest)
#include "test_task_runner.moc"
