// The quick jobs' progress window: what its poll shows from the info record, the folder
// measurement that stands in for 7-Zip's missing byte count, and the rule that ends a headless
// process when its last job is gone.
#include "quick/job_info.h"
#include "close_counter.h"
#include "scripted_dialogs.h"
#include "engine/support.h"
#include "ui/app.h"

#include <QApplication>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <thread>

using namespace parvela;
using parvela::testing_support::ScriptedDialogs;

using parvela::testing_support::CloseCounter;

namespace {

QString label(QWidget *win, const char *name)
{
    if (!win)
        return QStringLiteral("<window gone>");
    auto *l = win->findChild<QLabel *>(QLatin1String(name));
    return l ? l->text() : QStringLiteral("<no label %1>").arg(QLatin1String(name));
}

QProgressBar *bar(QWidget *win) { return win->findChild<QProgressBar *>(QStringLiteral("bar")); }

void write_bytes(const QString &path, qint64 n)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(QByteArray(n, 'x'));
}

// Answers the password question a while after it is asked, as a person would: meanwhile the
// window measures a destination that nothing has arrived in yet.
class SlowAnswer : public ScriptedDialogs {
public:
    void ask_password(QWidget *, const QString &, std::function<void(std::optional<QString>)> answer) override
    {
        ++asked;
        QTimer::singleShot(1500, [answer = std::move(answer)] { answer(QStringLiteral("secret")); });
    }
    int asked = 0;
};

QWidget *job_window()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String("job_window") && w->isVisible())
            return w;
    return nullptr;
}

} // namespace

class JobWindowTest : public QObject {
    Q_OBJECT
private slots:
    void window_frame();
    void byte_callback_texts_data();
    void byte_callback_texts();
    void folder_measurement_caps_at_100_and_keeps_speed();
    void unknown_total_keeps_job_text();
    void done_run_is_the_last();
    void maybe_exit_data();
    void maybe_exit();
    void close_win_exits_even_after_user_closed_window();
    void watched_7z_counts_arrivals_and_ends_at_100();
};

void JobWindowTest::window_frame()
{
    QMainWindow root;
    ScriptedDialogs d;
    App app(&root, true, &d);
    auto [win, info] = app._progress_win(QStringLiteral("Parvela - 正在解压"));
    QCOMPARE(win->windowTitle(), QStringLiteral("Parvela - 正在解压"));
    QVERIFY(win->isVisible());
    QVERIFY(root.isHidden()); // headless: the main window stays withdrawn
    QCOMPARE(label(win, "text"), QStringLiteral("准备中…"));
    QCOMPARE(bar(win)->width(), 300);
    QCOMPARE(bar(win)->maximum(), 0); // busy animation until a percentage is known
    QTRY_COMPARE(label(win, "speed"), QStringLiteral("…"));
    QCOMPARE(label(win, "pct"), QString());
    QCOMPARE(win->minimumSize(), win->maximumSize()); // not resizable
    delete win;

    QMainWindow root2;
    App windowed(&root2, false, &d);
    auto [win2, info2] = windowed._progress_win(QStringLiteral("Parvela - 正在压缩"));
    QVERIFY(root2.isVisible()); // a window instance shows its main window with the job
    delete win2;
}

void JobWindowTest::byte_callback_texts_data()
{
    QTest::addColumn<qint64>("done");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<double>("speed");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("speed_text");
    QTest::addColumn<QString>("pct");
    QTest::addColumn<int>("bar_max");
    QTest::addColumn<int>("bar_value");
    QTest::newRow("with total") << qint64(1572864) << qint64(3145728) << 2097152.0
                                << QStringLiteral("已处理 1.5 MB / 3.0 MB") << QStringLiteral("2.0 MB/s")
                                << QStringLiteral("50%") << 100 << 50;
    QTest::newRow("without total") << qint64(2048) << qint64(0) << 1024.0 << QStringLiteral("已处理 2.0 KB")
                                   << QStringLiteral("1 KB/s") << QString() << 0 << -1;
    QTest::newRow("past its total") << qint64(300) << qint64(100) << 0.0 << QStringLiteral("已处理 300 B / 100 B")
                                    << QStringLiteral("0 KB/s") << QStringLiteral("300%") << 100 << 100;
}

void JobWindowTest::byte_callback_texts()
{
    QFETCH(qint64, done);
    QFETCH(qint64, total);
    QFETCH(double, speed);
    QFETCH(QString, text);
    QFETCH(QString, speed_text);
    QFETCH(QString, pct);
    QFETCH(int, bar_max);
    QFETCH(int, bar_value);
    QMainWindow root;
    ScriptedDialogs d;
    App app(&root, true, &d);
    auto [win, info] = app._progress_win(QStringLiteral("Parvela - 正在解压"));
    // The callback runs on the worker thread; the window learns of it only through the poll.
    std::thread([cb = app._tr_cb(info), done, total, speed] { cb(done, total, speed); }).join();
    QTRY_COMPARE(label(win, "text"), text);
    QCOMPARE(label(win, "speed"), speed_text);
    QCOMPARE(label(win, "pct"), pct);
    QCOMPARE(bar(win)->maximum(), bar_max);
    if (bar_value >= 0)
        QCOMPARE(bar(win)->value(), bar_value);

    // A percentage that goes away again brings the busy animation back.
    app._tr_cb(info)(10, 0, 0);
    QTRY_COMPARE(label(win, "text"), QStringLiteral("已处理 10 B"));
    QCOMPARE(bar(win)->maximum(), 0);
    QCOMPARE(label(win, "pct"), QString());
    delete win;
}

void JobWindowTest::folder_measurement_caps_at_100_and_keeps_speed()
{
    QTemporaryDir dir;
    write_bytes(dir.filePath(QStringLiteral("old.bin")), 600); // already there before the job
    QMainWindow root;
    ScriptedDialogs d;
    App app(&root, true, &d);
    auto [win, info] = app._progress_win(QStringLiteral("Parvela - 正在解压"));
    info->set_text(QStringLiteral("正在解压：big.7z"));
    info->set_watch(JobWatch{dir.path(), 1000});

    // The first measurement only sets the baseline: a percentage, but no speed yet.
    QTRY_COMPARE(label(win, "pct"), QStringLiteral("60%"));
    QCOMPARE(label(win, "text"), QStringLiteral("已解出 600 B"));
    QCOMPARE(label(win, "speed"), QStringLiteral("…"));
    QCOMPARE(bar(win)->maximum(), 100);
    QCOMPARE(bar(win)->value(), 60);

    QDir().mkpath(dir.filePath(QStringLiteral("sub")));
    write_bytes(dir.filePath(QStringLiteral("sub/new.bin")), 1500);
    QTRY_COMPARE(label(win, "pct"), QStringLiteral("100%")); // 2100 of 1000 bytes, capped
    QCOMPARE(label(win, "text"), QStringLiteral("已解出 2.1 KB"));
    QTRY_VERIFY(label(win, "speed") != QStringLiteral("…"));
    QVERIFY(label(win, "speed").endsWith(QStringLiteral("/s")));
    const QString speed = label(win, "speed");

    // A folder that stops growing keeps the last speed.
    QTest::qWait(700);
    QCOMPARE(label(win, "speed"), speed);
    QCOMPARE(label(win, "pct"), QStringLiteral("100%"));
    delete win;
}

void JobWindowTest::unknown_total_keeps_job_text()
{
    QTemporaryDir dir;
    QMainWindow root;
    ScriptedDialogs d;
    App app(&root, true, &d);
    auto [win, info] = app._progress_win(QStringLiteral("Parvela - 正在解压"));
    info->set_text(QStringLiteral("正在解压：x.7z"));
    info->set_watch(JobWatch{dir.path(), 0});
    QTRY_COMPARE(label(win, "text"), QStringLiteral("正在解压：x.7z"));
    write_bytes(dir.filePath(QStringLiteral("a.bin")), 4096);
    QTest::qWait(400);
    write_bytes(dir.filePath(QStringLiteral("b.bin")), 4096);
    QTRY_VERIFY(label(win, "speed") != QStringLiteral("…"));
    QCOMPARE(label(win, "text"), QStringLiteral("正在解压：x.7z"));
    QCOMPARE(label(win, "pct"), QString());
    QCOMPARE(bar(win)->maximum(), 0);
    delete win;
}

void JobWindowTest::done_run_is_the_last()
{
    QMainWindow root;
    ScriptedDialogs d;
    App app(&root, true, &d);
    auto [win, info] = app._progress_win(QStringLiteral("Parvela - 正在解压"));
    info->with([](JobInfo::Snapshot &s) {
        s.done = true;
        s.text = QStringLiteral("✓ 解压完成");
    });
    QTRY_COMPARE(label(win, "text"), QStringLiteral("✓ 解压完成"));
    info->set_text(QStringLiteral("written after the end"));
    QTest::qWait(400);
    QCOMPARE(label(win, "text"), QStringLiteral("✓ 解压完成"));
    delete win;
}

void JobWindowTest::maybe_exit_data()
{
    QTest::addColumn<bool>("headless");
    QTest::addColumn<int>("busy_ops");
    QTest::addColumn<bool>("ends");
    QTest::newRow("headless, no job left") << true << 0 << true;
    QTest::newRow("headless, below zero") << true << -1 << true;
    QTest::newRow("headless, a job still running") << true << 1 << false;
    QTest::newRow("window instance, no job left") << false << 0 << false;
}

void JobWindowTest::maybe_exit()
{
    QFETCH(bool, headless);
    QFETCH(int, busy_ops);
    QFETCH(bool, ends);
    QMainWindow root;
    CloseCounter closes(&root);
    ScriptedDialogs d;
    App app(&root, headless, &d);
    if (!headless)
        root.show();
    app._busy_ops = busy_ops;
    app._maybe_exit();
    QCOMPARE(closes.closes, ends ? 1 : 0);
    if (!headless)
        QVERIFY(root.isVisible()); // a window instance never closes anything
}

void JobWindowTest::close_win_exits_even_after_user_closed_window()
{
    QMainWindow root;
    CloseCounter closes(&root);
    ScriptedDialogs d;
    App app(&root, true, &d);
    auto [win, info] = app._progress_win(QStringLiteral("Parvela - 正在压缩"));
    QPointer<QWidget> guard(win);
    win->close(); // the title-bar button: the window goes, the job does not
    QTRY_VERIFY(guard.isNull());
    app._close_win(guard.data(), 100);
    QTest::qWait(50);
    QCOMPARE(closes.closes, 0); // not before its delay
    QTRY_COMPARE(closes.closes, 1);

    // And a window still open when its close comes is destroyed first.
    auto [win2, info2] = app._progress_win(QStringLiteral("Parvela - 正在压缩"));
    QPointer<QWidget> guard2(win2);
    app._close_win(win2, 100);
    QTRY_COMPARE(closes.closes, 2);
    QVERIFY(guard2.isNull());
}

// "--extract-here" of a 7z into a folder that already holds other files: the percentage counts
// what arrives, not what was there (it read 100 % before anything was extracted), and once the
// job has succeeded the bar and the percentage stand at 100 (they stayed at the last
// measurement).
void JobWindowTest::watched_7z_counts_arrivals_and_ends_at_100()
{
    settle_support();
    if (!HAS_7Z)
        QSKIP("7-Zip is not installed");
    QTemporaryDir dir;
    write_bytes(dir.filePath(QStringLiteral("already-here.bin")), 900000);
    QTemporaryDir src;
    QByteArray data(300000, '\0');
    for (qsizetype i = 0; i < data.size(); ++i)
        data[i] = char((i * 7919) % 251);
    QFile f(src.filePath(QStringLiteral("data.bin")));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
    f.close();
    const QString arc = dir.filePath(QStringLiteral("enc.7z"));
    QProcess zz;
    zz.setWorkingDirectory(src.path());
    zz.start(sevenzip_program(), {QStringLiteral("a"), QStringLiteral("-bso0"), QStringLiteral("-mx=1"),
                                  QStringLiteral("-psecret"), arc, QStringLiteral("data.bin")});
    QVERIFY(zz.waitForFinished(60000));
    QCOMPARE(zz.exitCode(), 0);

    QMainWindow root;
    SlowAnswer d;
    App app(&root, true, &d);
    app.extract_archives({arc}, QStringLiteral("direct"));
    QPointer<QWidget> win = job_window();
    QVERIFY(win);
    // While the question waits, nothing of the archive has arrived.
    QTRY_COMPARE(d.asked, 1);
    QTRY_COMPARE(label(win, "pct"), QStringLiteral("0%"));
    QCOMPARE(bar(win)->value(), 0);
    QCOMPARE(label(win, "text"), QStringLiteral("已解出 -"));

    QTRY_COMPARE_WITH_TIMEOUT(label(win, "text"), QStringLiteral("✓ 解压完成"), 30000);
    QVERIFY(win); // the window stays 900 ms after success
    QCOMPARE(label(win, "pct"), QStringLiteral("100%"));
    QCOMPARE(bar(win)->maximum(), 100);
    QCOMPARE(bar(win)->value(), 100);
    QCOMPARE(QFile(dir.filePath(QStringLiteral("data.bin"))).size(), data.size());
}

QTEST_MAIN(JobWindowTest)
#include "test_quick_job_window.moc"
