// The real program on a real X server: a folder is packed into each format from the compress
// page and unpacked again from the extract page, the widgets driven with xdotool as a user
// would (clicks and typing). Where to click is read from the same window built in this process
// with the same fonts and size; that copy also checks that nothing is clipped at the minimum
// size. With PARVELA_SHOT_DIR set, screenshots of both pages at both sizes are saved there.
#include "e2e_util.h"
#include "xvfb_util.h"

#include "../ui/tab_fixtures.h"
#include "app/startup.h"
#include "engine/support.h"
#include "ui/app.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QPushButton>
#include <QScrollBar>
#include <QTabBar>
#include <QTabWidget>
#include <QThread>
#include <QTreeView>

using namespace parvela;
using namespace tabs_fixtures;

namespace {

QPoint centre_in(QWidget *root, QWidget *w) { return w->mapTo(root, w->rect().center()); }

// Where each control sits in a 780 x 580 main window, read from a window built here.
struct Spots {
    QPoint tab_c, tab_x, out_path, fmt, compress, arc_path, preview, dest, extract;
};

using e2e::xdo;

void settle(int ms = 300) { QTest::qWait(ms); }

} // namespace

class TabsRoundTrip : public QObject {
    Q_OBJECT
public:
    explicit TabsRoundTrip(bool have_x) : have_x(have_x) {}

private slots:
    void initTestCase();
    void nothing_clipped_at_minimum_size_data();
    void nothing_clipped_at_minimum_size();
    void round_trip_through_both_pages();
    void cleanupTestCase();

private:
    void click(const QPoint &at);
    void type_into(const QPoint &field, const QString &text);
    void shoot(const QString &name) { e2e::shoot(name, wid); }
    void choose_next_format();
    bool wait_for(const std::function<bool()> &done, int timeout_ms) { return e2e::wait_for(done, timeout_ms); }

    bool have_x;
    Spots spots;
    QProcess prog;
    QString wid;
};

void TabsRoundTrip::initTestCase()
{
    if (!have_x)
        QSKIP("needs an X server (the suite runs under xvfb-run)");
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        QSKIP("xdotool is not installed");
    install_chinese(*qApp);
    settle_support();

    QMainWindow root;
    App app(&root, false);
    root.show();
    QVERIFY(QTest::qWaitForWindowExposed(&root));
    QCOMPARE(root.size(), QSize(780, 580));
    QTabBar *bar = app.nb->tabBar();
    spots.tab_c = bar->mapTo(&root, bar->tabRect(0).center());
    spots.tab_x = bar->mapTo(&root, bar->tabRect(1).center());
    spots.out_path = centre_in(&root, app.out_path);
    spots.fmt = centre_in(&root, app.fmt);
    spots.compress = centre_in(&root, button(app.tab_c, QStringLiteral("开 始 压 缩")));
    app.nb->setCurrentIndex(1);
    QCoreApplication::processEvents();
    spots.arc_path = centre_in(&root, app.arc_path);
    spots.preview = centre_in(&root, button(app.tab_x, QStringLiteral("查看内容")));
    spots.dest = centre_in(&root, app.dest);
    spots.extract = centre_in(&root, button(app.tab_x, QStringLiteral("开 始 解 压")));
    root.hide(); // it must not lie over the program's window
}

void TabsRoundTrip::nothing_clipped_at_minimum_size_data()
{
    QTest::addColumn<int>("tab");
    QTest::addColumn<QSize>("size");
    QTest::newRow("compress, default size") << 0 << QSize(780, 580);
    QTest::newRow("compress, minimum size") << 0 << QSize(680, 520);
    QTest::newRow("extract, default size") << 1 << QSize(780, 580);
    QTest::newRow("extract, minimum size") << 1 << QSize(680, 520);
}

void TabsRoundTrip::nothing_clipped_at_minimum_size()
{
    QFETCH(int, tab);
    QFETCH(QSize, size);
    QMainWindow root;
    App app(&root, false);
    app._add_items({QStringLiteral("/home/用户/文档/季度报告")});
    app._suggest_out();
    root.resize(size);
    root.show();
    app.nb->setCurrentIndex(tab);
    QVERIFY(QTest::qWaitForWindowExposed(&root));
    QCoreApplication::processEvents();
    QCOMPARE(root.size(), size);
    QWidget *page = app.nb->currentWidget();
    const QRect inside = page->rect();
    for (QWidget *w : page->findChildren<QWidget *>()) {
        if (!w->isVisible() || w->parentWidget() != page)
            continue;
        const QString what = QStringLiteral("%1 \"%2\"").arg(QLatin1String(w->metaObject()->className()),
                                                              w->property("text").toString());
        QVERIFY2(inside.contains(w->geometry()), qPrintable(what + QStringLiteral(" leaves the page")));
        if (qobject_cast<QPushButton *>(w) || qobject_cast<QLabel *>(w) || qobject_cast<QComboBox *>(w))
            QVERIFY2(w->width() >= w->sizeHint().width() && w->height() >= w->minimumSizeHint().height(),
                     qPrintable(what + QStringLiteral(" is cut")));
    }
    if (tab == 1)
        QVERIFY2(!app.tree->horizontalScrollBar()->isVisible(), "the table's columns do not fit");
    // The status line too.
    QVERIFY(app.status_label->width() >= app.status_label->sizeHint().width());
}

void TabsRoundTrip::click(const QPoint &at)
{
    const auto r = xdo({QStringLiteral("mousemove"), QStringLiteral("--window"), wid, QString::number(at.x()),
                              QString::number(at.y()), QStringLiteral("click"), QStringLiteral("1")});
    QVERIFY2(r.code == 0, qPrintable(r.out));
    settle(200);
}

void TabsRoundTrip::type_into(const QPoint &field, const QString &text)
{
    click(field);
    QCOMPARE(xdo({QStringLiteral("key"), QStringLiteral("ctrl+a"), QStringLiteral("BackSpace")}).code, 0);
    QCOMPARE(xdo({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("4"), text}).code, 0);
    settle(150);
}

// From the output field, Tab reaches "浏览" and then the format box, where Down picks the next
// format as a user would; that runs on_format_change. (Keys, unlike a popup, cannot race the
// program: they queue.)
void TabsRoundTrip::choose_next_format()
{
    click(spots.out_path);
    QCOMPARE(xdo({QStringLiteral("key"), QStringLiteral("Tab"), QStringLiteral("Tab"), QStringLiteral("Down")}).code, 0);
    settle(300);
}

void TabsRoundTrip::round_trip_through_both_pages()
{
    QTemporaryDir work;
    const QStringList names = make_tree(work.path());
    const QString folder = work.filePath(QStringLiteral("资料"));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    prog.setProcessEnvironment(env);
    prog.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    wid = e2e::start_main_window(prog, {QStringLiteral("--compress"), folder});
    QVERIFY2(!wid.isEmpty(), "no window of our own: another instance keeps taking the command line");
    const auto focused = xdo({QStringLiteral("windowfocus"), QStringLiteral("--sync"), wid});
    QVERIFY2(focused.code == 0, qPrintable(wid + QStringLiteral(": ") + focused.out));
    shoot(QStringLiteral("compress-780x580"));

    struct Round {
        QString format, suffix;
    };
    QList<Round> rounds{{QStringLiteral("ZIP"), QStringLiteral(".zip")}};
    if (HAS_7Z)
        rounds << Round{QStringLiteral("7Z"), QStringLiteral(".7z")};
    rounds << Round{QStringLiteral("TAR.GZ"), QStringLiteral(".tar.gz")};

    // The name is typed once; each format switch rewrites its suffix.
    type_into(spots.out_path, work.filePath(QStringLiteral("rt.zip")));
    bool first = true;
    for (const Round &r : rounds) {
        click(spots.tab_c);
        if (!first) {
            choose_next_format();
            if (r.format == u"TAR.GZ" && !HAS_7Z)
                choose_next_format(); // past 7Z
        }
        first = false;
        const QString archive = work.filePath(QStringLiteral("rt") + r.suffix);
        click(spots.compress);
        const bool packed = wait_for(
                     [&] {
                         const auto t = r.format == u"TAR.GZ"
                                                  ? tool(QStringLiteral("tar"), {QStringLiteral("-tzf"), archive})
                                                  : tool(sevenzip(), {QStringLiteral("l"), QStringLiteral("-ba"), archive});
                         return QFileInfo::exists(archive) && t.code == 0 && t.out.contains(names.at(1));
                     },
                     60000);
        if (!packed)
            shoot(QStringLiteral("failed-compress"));
        QVERIFY2(packed, qPrintable(r.format + QStringLiteral(": no complete ") + archive));
        settle(1000); // the task's end reaches the window

        click(spots.tab_x);
        const QString out = work.filePath(QStringLiteral("out_") + r.suffix.mid(1));
        type_into(spots.arc_path, archive);
        type_into(spots.dest, out);
        click(spots.preview);
        settle(700);
        if (r.format == u"ZIP")
            shoot(QStringLiteral("extract-780x580"));
        click(spots.extract);
        const bool unpacked = wait_for([&] { return same_tree(work.path(), out, names); }, 60000);
        if (!unpacked)
            shoot(QStringLiteral("failed-extract"));
        QVERIFY2(unpacked, qPrintable(r.format + QStringLiteral(": not extracted into ") + out));
        settle(1000);
    }
    QVERIFY(prog.state() == QProcess::Running);

    xdo({QStringLiteral("windowsize"), wid, QStringLiteral("680"), QStringLiteral("520")});
    settle(500);
    shoot(QStringLiteral("extract-680x520"));
    click(QPoint(spots.tab_c.x(), spots.tab_c.y()));
    shoot(QStringLiteral("compress-680x520"));
}

void TabsRoundTrip::cleanupTestCase()
{
    if (prog.state() != QProcess::NotRunning) {
        prog.terminate();
        if (!prog.waitForFinished(5000)) {
            prog.kill();
            prog.waitForFinished(3000);
        }
    }
}

int main(int argc, char **argv)
{
    // This test needs the real X server that the suite's xvfb-run provides, not offscreen.
    const bool have_x = !qEnvironmentVariableIsEmpty("DISPLAY");
    if (have_x)
        qunsetenv("QT_QPA_PLATFORM");
    else
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TabsRoundTrip t(have_x);
    return QTest::qExec(&t, argc, argv);
}

#include "test_tabs_roundtrip.moc"
