// A window instance under load on its channel: a burst of forwarded command lines from many
// starts at once is handled once each while the window keeps answering, and a burst of
// quick-zip lines inside one debounce makes one archive. The figures are printed for the record;
// the bounds asserted are loose ones that only a lost message or a frozen window breaks.
#include "app/instance_channel.h"
#include "engine/zip_archive.h"
#include "scripted_dialogs.h"
#include "ui/app.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMainWindow>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

using namespace parvela;
using parvela::testing_support::ScriptedDialogs;

namespace {

// The longest wait between two runs of a short timer on the GUI thread: how long the window
// could not have answered the user.
class GuiGaps : public QObject {
public:
    GuiGaps()
    {
        _clock.start();
        _timer.setInterval(10);
        connect(&_timer, &QTimer::timeout, this, [this] {
            const qint64 now = _clock.elapsed();
            max_gap = std::max(max_gap, now - _last);
            _last = now;
        });
        _timer.start();
    }
    qint64 max_gap = 0;

private:
    QTimer _timer;
    QElapsedTimer _clock;
    qint64 _last = 0;
};

// The lines sent by STARTS_AT_ONCE clients at once, each handing over one line after the other as
// fast as it can and trying each once, as a real start does. Returns how many the instance took.
// The GUI thread keeps serving its event loop meanwhile.
//
// The server takes one connection at a time, and a start gives up when it cannot connect within
// 1.5 s. A file manager that opens a whole selection starts that many of us together: far more
// starts than the old listen backlog of 8 held, whose surplus the kernel dropped.
constexpr int STARTS_AT_ONCE = 64;

int send_burst(const QList<QStringList> &lines, quint16 port)
{
    std::latch go(STARTS_AT_ONCE + 1);
    std::atomic<qsizetype> next{0};
    std::atomic<int> taken{0};
    std::vector<std::unique_ptr<QThread>> starts;
    for (int i = 0; i < STARTS_AT_ONCE; ++i) {
        starts.emplace_back(QThread::create([&] {
            go.arrive_and_wait();
            for (qsizetype k = next++; k < lines.size(); k = next++)
                if (forward_if_running(lines[k], port))
                    ++taken;
        }));
        starts.back()->start();
    }
    go.arrive_and_wait();
    QElapsedTimer t;
    t.start();
    for (auto &s : starts)
        while (!s->isFinished() && t.elapsed() < 60000)
            QTest::qWait(5);
    for (auto &s : starts)
        s->wait();
    return taken.load();
}

QString write_file(const QString &path, const QByteArray &data)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(data);
    return path;
}

QStringList zips_in(const QString &dir)
{
    return QDir(dir).entryList({QStringLiteral("*.zip")}, QDir::Files);
}

// Lines delivered more or less than once, as "count × line".
QStringList not_once(const std::map<QStringList, int> &tally, const QList<QStringList> &sent)
{
    QStringList wrong;
    for (const QStringList &argv : sent) {
        const auto it = tally.find(argv);
        const int n = it == tally.end() ? 0 : it->second;
        if (n != 1)
            wrong << QStringLiteral("%1 × %2").arg(n).arg(argv.join(u' '));
    }
    for (const auto &[argv, n] : tally)
        if (!sent.contains(argv))
            wrong << QStringLiteral("%1 × unsent %2").arg(n).arg(argv.join(u' '));
    return wrong;
}

} // namespace

class ChannelLoadTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void burst_of_compress_lines_each_handled_once();
    void burst_of_quick_zip_lines_makes_one_archive();

private:
    std::map<QStringList, int> delivered()
    {
        std::lock_guard<std::mutex> g(lock);
        return tally;
    }

    QMainWindow root;
    ScriptedDialogs d;
    std::unique_ptr<App> app;
    quint16 port = 0;
    std::mutex lock;
    std::map<QStringList, int> tally;
};

void ChannelLoadTest::initTestCase()
{
    app = std::make_unique<App>(&root, false, &d);
    // The window instance's own hand-over to its GUI thread, with a tally of what came in. A port
    // of its own: parvela instances started meanwhile on this machine cannot reach it.
    App *a = app.get();
    port = open_channel_server(
        [this, a](const QStringList &argv) {
            {
                std::lock_guard<std::mutex> g(lock);
                ++tally[argv];
            }
            a->post([a, argv] { a->apply_args(argv); });
        },
        0);
    QVERIFY(port != 0);
}

void ChannelLoadTest::init()
{
    std::lock_guard<std::mutex> g(lock);
    tally.clear();
}

void ChannelLoadTest::burst_of_compress_lines_each_handled_once()
{
    QList<QStringList> lines;
    QStringList paths;
    for (int i = 0; i < 200; ++i) {
        paths << QStringLiteral("/tmp/parvela-load/第%1号 文件.txt").arg(i, 3, 10, QLatin1Char('0'));
        lines << QStringList{QStringLiteral("--compress"), paths.constLast()};
    }
    GuiGaps gaps;
    QElapsedTimer t;
    t.start();
    const int taken = send_burst(lines, port);
    const qint64 sent_ms = t.elapsed();
    if (!QTest::qWaitFor([&] { return app->items.size() >= taken; }, 20000))
        qWarning("not everything taken was listed within 20 s");
    const qint64 handled_ms = t.elapsed();
    QTest::qWait(300); // a late duplicate would show by now
    qInfo("200 --compress lines from %d starts at a time: %d taken; all sent after %lld ms, all listed after %lld ms; "
          "longest GUI pause %lld ms",
          STARTS_AT_ONCE, taken, sent_ms, handled_ms, gaps.max_gap);

    QCOMPARE(taken, lines.size());
    QVERIFY2(not_once(delivered(), lines).isEmpty(), qPrintable(not_once(delivered(), lines).join(u'\n')));
    QStringList listed = app->items;
    listed.sort();
    QCOMPARE(listed, paths);
    QCOMPARE(app->nb->currentWidget(), app->tab_c);
    // Only a window that stopped serving its events for seconds breaks this.
    QVERIFY2(gaps.max_gap < 2000, qPrintable(QString::number(gaps.max_gap)));
    QVERIFY2(d.problems().isEmpty(), qPrintable(d.problems().join(u'\n')));
}

void ChannelLoadTest::burst_of_quick_zip_lines_makes_one_archive()
{
    QTemporaryDir w;
    QList<QStringList> lines;
    QStringList names;
    for (int i = 0; i < 50; ++i) {
        names << QStringLiteral("照片_%1.txt").arg(i, 2, 10, QLatin1Char('0'));
        lines << QStringList{QStringLiteral("--quick-zip"), write_file(w.filePath(names.constLast()), "x")};
    }
    GuiGaps gaps;
    QElapsedTimer t;
    t.start();
    const int taken = send_burst(lines, port);
    const qint64 sent_ms = t.elapsed();
    if (!QTest::qWaitFor([&] { return !zips_in(w.path()).isEmpty() && app->_busy_ops == 0; }, 20000))
        qWarning("no archive finished within 20 s");
    const qint64 done_ms = t.elapsed();
    QTest::qWait(900); // past another debounce: no second archive follows
    qInfo("50 --quick-zip lines from %d starts at a time: %d taken; all sent after %lld ms, archive done after %lld ms "
          "(600 ms of it the debounce); longest GUI pause %lld ms",
          STARTS_AT_ONCE, taken, sent_ms, done_ms, gaps.max_gap);
    QCOMPARE(taken, lines.size());
    QVERIFY2(not_once(delivered(), lines).isEmpty(), qPrintable(not_once(delivered(), lines).join(u'\n')));

    const QStringList zips = zips_in(w.path());
    QCOMPARE(zips.size(), 1);
    QVERIFY2(zips[0].startsWith(QStringLiteral("批量压缩_")), qPrintable(zips[0]));
    QStringList entries;
    for (const ListingRow &row : list_zip(w.filePath(zips[0])))
        entries << row.name;
    entries.sort();
    QCOMPARE(entries, names); // every path once, nothing else
    QVERIFY2(gaps.max_gap < 2000, qPrintable(QString::number(gaps.max_gap)));
    QVERIFY2(d.problems().isEmpty(), qPrintable(d.problems().join(u'\n')));
}

QTEST_MAIN(ChannelLoadTest)
#include "test_channel_load.moc"
