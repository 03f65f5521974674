// The real program as a new user meets it, on an X server of the test's own with a window
// manager: an entry that no program on the system opens is told in an "出错" box (xdg-open in its
// generic mode, as outside GNOME and KDE); long names are cut in the middle; and at 1366 x 768
// with 150 % scaling the window is all on the screen. Where the rows and fields are is read from the same window built in this process.
// With PARVELA_SHOT_DIR set, screenshots (long names cut in the middle, the box, the menu, the
// small screen) are saved there.
#include "e2e_util.h"
#include "window_rows.h"
#include "xvfb_util.h"

#include "../ui/tab_fixtures.h"
#include "engine/support.h"
#include "engine/zip_archive.h"
#include "ui/app.h"
#include "ui/listing_model.h"

#include <QApplication>
#include <QMainWindow>
#include <QTabWidget>
#include <QTreeView>

using namespace parvela;
using namespace tabs_fixtures;
using e2e::xdo;

class NewUserXvfb : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void first_use();
    void small_screen();

private:
    // Starts a window instance with `args` on `x`; false when no window of its own came.
    bool start(const e2e::XServer &server, const QStringList &args, const QProcessEnvironment &extra);
    void click(const QPoint &at, const QString &button = QStringLiteral("1"), bool twice = false);
    QString wait_window(const QString &title, int timeout_ms);

    e2e::XServer x; // stopped after the program, which would otherwise see its display vanish
    QProcess prog;
    QString wid;
    QProcessEnvironment base; // what every start of the program is given
    QProcessEnvironment env;  // that of the program running now
    QTemporaryDir work;
    QString zip, long_name;
    QList<QPoint> rows; // centre of each row's name, in the main window
};

void NewUserXvfb::initTestCase()
{
    for (const char *t : {"Xvfb", "xdotool", "xdpyinfo", "zip", "xdg-open", "import"})
        if (!e2e::have(t))
            QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(QLatin1String(t))));
    settle_support();
    const QString src = work.filePath(QStringLiteral("src"));
    long_name = QStringLiteral("很长的目录名/").repeated(8) + QStringLiteral("最后的文件.txt");
    write_file(src + u'/' + long_name, "the end\n");
    // A kind of file nothing on the system is registered for: no name anyone knows, bytes that
    // are no text.
    QByteArray bytes;
    for (int i = 0; i < 256; ++i)
        bytes += char(255 - i);
    write_file(src + QStringLiteral("/数据.parvela-test-unknown"), bytes);
    zip = work.filePath(QStringLiteral("sample.zip"));
    QCOMPARE(tool(QStringLiteral("zip"), {QStringLiteral("-q"), QStringLiteral("-D"), zip, long_name,
                                          QStringLiteral("数据.parvela-test-unknown")},
                  src)
                 .code,
             0);

    QMainWindow root;
    App app(&root, false);
    root.show();
    QVERIFY(QTest::qWaitForWindowExposed(&root));
    rows = e2e::row_spots(app, root, zip);
    root.hide();

    // As outside GNOME and KDE, with nobody's own choices of programs and no browser to fall to.
    const QString home = work.filePath(QStringLiteral("home"));
    QDir().mkpath(home + QStringLiteral("/.config"));
    QDir().mkpath(home + QStringLiteral("/.local/share"));
    base.insert(QStringLiteral("HOME"), home);
    base.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    base.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    base.insert(QStringLiteral("BROWSER"), QStringLiteral("false"));
    base.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
}

void NewUserXvfb::cleanup()
{
    if (prog.state() != QProcess::NotRunning) {
        prog.terminate();
        if (!prog.waitForFinished(5000)) {
            prog.kill();
            prog.waitForFinished(3000);
        }
    }
    x.stop();
}

bool NewUserXvfb::start(const e2e::XServer &server, const QStringList &args, const QProcessEnvironment &extra)
{
    QProcessEnvironment e = server.env();
    for (const QString &k : base.keys())
        e.insert(k, base.value(k));
    for (const char *var : {"XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                            "GNOME_DESKTOP_SESSION_ID", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS"})
        e.remove(QLatin1String(var));
    for (const QString &k : extra.keys())
        e.insert(k, extra.value(k));
    env = e;
    prog.setProcessEnvironment(e);
    prog.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Outside the suite's lock a window instance may already hold the channel; ours then hands
    // its command line over and ends. Wait and try again.
    for (int attempt = 0; attempt < 10; ++attempt) {
        prog.start(e2e::exe(), args);
        if (!prog.waitForStarted())
            return false;
        auto found = [&] {
            const QStringList w = e2e::windows_of(prog.processId(), QStringLiteral("^Parvela 压缩工具"), env);
            wid = w.value(0);
            return !wid.isEmpty();
        };
        if (e2e::wait_for([&] { return prog.state() != QProcess::Running || found(); }, 15000) &&
            prog.state() == QProcess::Running) {
            QTest::qWait(800); // bringing the window forward re-creates its native window
            if (!e2e::wait_for(found, 5000))
                return false;
            // The notice of missing support, where 7-Zip is absent.
            const QString notice = e2e::windows_of(prog.processId(), QStringLiteral("^提示$"), env).value(0);
            if (!notice.isEmpty()) {
                xdo({QStringLiteral("windowfocus"), QStringLiteral("--sync"), notice}, env);
                xdo({QStringLiteral("key"), QStringLiteral("Return")}, env);
            }
            return xdo({QStringLiteral("windowactivate"), QStringLiteral("--sync"), wid}, env).code == 0 ||
                   xdo({QStringLiteral("windowfocus"), QStringLiteral("--sync"), wid}, env).code == 0;
        }
        prog.waitForFinished(3000);
        QTest::qWait(3000);
    }
    return false;
}

void NewUserXvfb::click(const QPoint &at, const QString &button, bool twice)
{
    QStringList args{QStringLiteral("mousemove"), QStringLiteral("--window"), wid, QString::number(at.x()),
                     QString::number(at.y()), QStringLiteral("click")};
    if (twice)
        args << QStringLiteral("--repeat") << QStringLiteral("2");
    args << button;
    const e2e::XResult r = xdo(args, env);
    QVERIFY2(r.code == 0, qPrintable(r.out));
    QTest::qWait(300);
}

QString NewUserXvfb::wait_window(const QString &title, int timeout_ms)
{
    QString id;
    e2e::wait_for([&] {
        id = e2e::windows_of(prog.processId(), title, env).value(0);
        return !id.isEmpty();
    }, timeout_ms);
    return id;
}

void NewUserXvfb::first_use()
{
    QVERIFY2(x.start(QStringLiteral("1920x1080")), "could not start an X server of our own");
    QVERIFY2(start(x, {QStringLiteral("--extract"), zip}, {}), "no window of our own");
    QTest::qWait(1500); // the listing of "--extract" reaches the table
    QCOMPARE(rows.size(), 2);
    e2e::shoot(QStringLiteral("ux-8-long-names-preview"), {}, env);

    // "打开" of an entry no program takes: a box says so.
    click(rows[1]);
    click(rows[1], QStringLiteral("1"), true);
    const QString box = wait_window(QStringLiteral("^出错$"), 30000);
    e2e::shoot(QStringLiteral("ux-3-no-program"), {}, env);
    QVERIFY2(!box.isEmpty(), "no word when nothing can open the entry");
    QVERIFY(prog.state() == QProcess::Running);
}

void NewUserXvfb::small_screen()
{
    QVERIFY2(x.start(QStringLiteral("1366x768")), "could not start an X server of our own");
    QProcessEnvironment scaled;
    scaled.insert(QStringLiteral("QT_SCALE_FACTOR"), QStringLiteral("1.5"));
    QVERIFY2(start(x, {QStringLiteral("--extract"), zip}, scaled), "no window of our own");
    QTest::qWait(1000);
    e2e::shoot(QStringLiteral("ux-9-small-screen-extract"), {}, env);
    // Where the window manager put the window, frame left out; the frame's title bar is above it.
    const e2e::XResult geo = xdo({QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), wid}, env);
    QCOMPARE(geo.code, 0);
    QMap<QString, int> g;
    for (const QString &line : geo.out.split(u'\n', Qt::SkipEmptyParts))
        g[line.section(u'=', 0, 0)] = line.section(u'=', 1).toInt();
    const QString where = QStringLiteral("%1x%2 at %3,%4").arg(g[QStringLiteral("WIDTH")]).arg(g[QStringLiteral("HEIGHT")])
                              .arg(g[QStringLiteral("X")]).arg(g[QStringLiteral("Y")]);
    QVERIFY2(g[QStringLiteral("X")] >= 0 && g[QStringLiteral("Y")] >= 0, qPrintable(where));
    QVERIFY2(g[QStringLiteral("X")] + g[QStringLiteral("WIDTH")] <= 1366, qPrintable(where));
    QVERIFY2(g[QStringLiteral("Y")] + g[QStringLiteral("HEIGHT")] <= 768, qPrintable(where));
    xdo({QStringLiteral("key"), QStringLiteral("ctrl+Tab")}, env);
    QTest::qWait(500);
    e2e::shoot(QStringLiteral("ux-9-small-screen-compress"), {}, env);
}

int main(int argc, char **argv)
{
    // The window built here only tells where the program draws; it needs no screen.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    NewUserXvfb t;
    return QTest::qExec(&t, argc, argv);
}

#include "test_new_user_xvfb.moc"
