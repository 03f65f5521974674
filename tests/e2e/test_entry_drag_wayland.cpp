// Rows dragged out of the preview under Wayland: Weston runs nested in the test's X server (its
// X11 back end, one output, no panel), the real program and the drop target
// (tests/e2e/drop_target.cpp, a maximized window of one colour) run in it as Wayland clients,
// and xdotool drives the pointer and keys of Weston's X window, which Weston hands on as Wayland
// input. Weston places windows where it likes: the program's window is found in a screenshot as
// what is not the drop target's colour, its table as the first tall white run in it. Two rows are
// dragged onto the drop target and the files that arrive are checked (paths, bytes); a drag let
// go where nothing takes it leaves nothing. Skips where Weston or Qt's Wayland platform is missing.
// With PARVELA_SHOT_DIR set, a screenshot of the drag in progress is saved there.
#include "e2e_util.h"
#include "xvfb_util.h"

#include "../ui/tab_fixtures.h"
#include "engine/support.h"
#include "engine/zip_archive.h"
#include "ui/app.h"
#include "ui/listing_model.h"

#include <QApplication>
#include <QDirIterator>
#include <QImage>
#include <QLibraryInfo>
#include <QMainWindow>
#include <QTreeView>

using namespace parvela;
using namespace tabs_fixtures;
using e2e::wait_for;

namespace {

ToolResult xdo(const QStringList &args) { return tool(QStringLiteral("xdotool"), args); }

void settle(int ms = 300) { QTest::qWait(ms); }

QStringList files_under(const QString &root)
{
    QStringList out;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(root).relativeFilePath(it.next());
    out.sort();
    return out;
}

const QRgb TARGET = qRgb(255, 0, 255);

} // namespace

class EntryDragWayland : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void rows_dragged_onto_another_program_arrive_as_files();
    void cleanupTestCase();

private:
    QImage screen();
    void mouse(const QStringList &args);
    void drag(const QPoint &from, const QPoint &to, bool shoot);

    QProcess weston, prog, target;
    QTemporaryDir work;
    QString runtime, zip, dropped, log, home, socket;
    QString weston_wid; // Weston's X window
    int row_height = 0;
    QRect window;      // the program's window, decorations and all, in Weston's output
    QPoint table;      // the top left of the table's rows, in Weston's output
};

QImage EntryDragWayland::screen()
{
    const QString file = work.filePath(QStringLiteral("screen.png"));
    QFile::remove(file);
    tool(QStringLiteral("import"), {QStringLiteral("-window"), weston_wid, file});
    return QImage(file).convertToFormat(QImage::Format_RGB32);
}

void EntryDragWayland::mouse(const QStringList &args)
{
    const ToolResult r = xdo(args);
    QVERIFY2(r.code == 0, qPrintable(r.out));
}

void EntryDragWayland::initTestCase()
{
    // Synthetic pointer input through a nested compositor is timing-bound: on a loaded machine
    // (the suite on two cores, several e2e programs at once) Weston was seen to drop the drag now
    // and then. Run on purpose with PARVELA_E2E_WAYLAND=1; the X11 drag test covers the rest.
    if (qEnvironmentVariableIsEmpty("PARVELA_E2E_WAYLAND"))
        QSKIP("set PARVELA_E2E_WAYLAND=1 to drag under a nested Weston");
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        QSKIP("needs an X server for Weston's X11 back end (the suite runs under xvfb-run)");
    for (const char *t : {"xdotool", "zip", "weston", "import"})
        if (QStandardPaths::findExecutable(QLatin1String(t)).isEmpty())
            QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(QLatin1String(t))));
    const QString plugins = QLibraryInfo::path(QLibraryInfo::PluginsPath);
    if (!QFileInfo::exists(plugins + QStringLiteral("/platforms/libqwayland-generic.so")))
        QSKIP("Qt's Wayland platform is not installed (qt6-wayland)");
    settle_support();
    const QString src = work.filePath(QStringLiteral("src"));
    QStringList names = make_tree(src);
    write_file(src + QStringLiteral("/资料/other/note.txt"), "a note\n");
    names << QStringLiteral("资料/other/note.txt");
    zip = work.filePath(QStringLiteral("sample.zip"));
    QCOMPARE(tool(QStringLiteral("zip"), QStringList{QStringLiteral("-q"), QStringLiteral("-D"), zip} + names, src).code, 0);
    dropped = work.filePath(QStringLiteral("dropped"));
    home = work.filePath(QStringLiteral("home"));
    runtime = work.filePath(QStringLiteral("runtime"));
    for (const QString &d : {dropped, home, runtime})
        QVERIFY(QDir().mkpath(d));
    QVERIFY(QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    log = work.filePath(QStringLiteral("drops.log"));

    // The rows' height, from the same window built here.
    {
        QMainWindow root;
        App app(&root, false);
        app._rows->set_rows(list_zip(zip));
        root.show();
        QVERIFY(QTest::qWaitForWindowExposed(&root));
        row_height = app.tree->visualRect(app._rows->index(0, 0)).height();
        root.hide();
    }
    QVERIFY(row_height > 8);

    // Weston, nested: one output, no panel (nothing to launch by a stray click), no screen lock.
    write_file(work.filePath(QStringLiteral("weston.ini")),
               "[core]\nidle-time=0\n[shell]\npanel-position=none\nlocking=false\n");
    socket = QStringLiteral("parvela-drag-%1").arg(QCoreApplication::applicationPid());
    QProcessEnvironment wenv = QProcessEnvironment::systemEnvironment();
    wenv.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    weston.setProcessEnvironment(wenv);
    weston.setProcessChannelMode(QProcess::MergedChannels);
    weston.setStandardOutputFile(work.filePath(QStringLiteral("weston.log")));
    weston.start(QStringLiteral("weston"),
                 {QStringLiteral("--config=") + work.filePath(QStringLiteral("weston.ini")),
                  QStringLiteral("--backend=x11-backend.so"), QStringLiteral("--use-pixman"),
                  QStringLiteral("--width=1200"), QStringLiteral("--height=900"), QStringLiteral("--socket=") + socket});
    QVERIFY(weston.waitForStarted());
    if (!wait_for([&] { return QFileInfo::exists(runtime + u'/' + socket) || weston.state() != QProcess::Running; }, 15000) ||
        weston.state() != QProcess::Running)
        QSKIP(qPrintable(QStringLiteral("Weston does not start here: ") +
                         QString::fromUtf8(read_file(work.filePath(QStringLiteral("weston.log")))).right(400)));
    QVERIFY(wait_for(
        [&] {
            // Weston names its window in a way xdotool's --name does not match; its class does.
            const ToolResult r = xdo({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--class"),
                                      QStringLiteral("^Weston Compositor$")});
            weston_wid = r.code == 0 ? r.out.trimmed().section(u'\n', 0, 0) : QString();
            return !weston_wid.isEmpty();
        },
        10000));
    QCOMPARE(xdo({QStringLiteral("windowmove"), weston_wid, QStringLiteral("0"), QStringLiteral("0")}).code, 0);
    settle(500);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY")); // Wayland alone: nothing can fall back to X
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("WAYLAND_DISPLAY"), socket);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
    env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    env.insert(QStringLiteral("HOME"), home);
    target.setProcessEnvironment(env);
    target.setProcessChannelMode(QProcess::ForwardedChannels);
    target.start(QStringLiteral(PARVELA_DROP_TARGET), {QStringLiteral("--plain"), dropped, log});
    QVERIFY(target.waitForStarted());
    // Maximized: the whole output is its colour but for the program's window.
    QVERIFY2(wait_for([&] { return screen().pixel(600, 450) == TARGET; }, 15000), "the drop target did not show");

    prog.setProcessEnvironment(env);
    prog.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Outside the suite's lock a window instance may already hold the channel; ours then hands
    // its command line over and ends. Wait and try again.
    for (int attempt = 0; attempt < 10; ++attempt) {
        prog.start(e2e::exe(), {QStringLiteral("--extract"), zip});
        QVERIFY(prog.waitForStarted());
        if (!prog.waitForFinished(4000))
            break;
        QTest::qWait(3000);
    }
    QVERIFY2(prog.state() == QProcess::Running, "no window of our own: another instance keeps taking the command line");

    // The program's window: what is not the drop target's colour inside the area of that colour
    // (the target's own decorations are around it), once the listing is in. The pointer, which
    // Weston draws, is out of the way in a corner.
    mouse({QStringLiteral("mousemove"), QStringLiteral("4"), QStringLiteral("896")});
    QImage shot;
    const bool shown = wait_for(
        [&] {
            shot = screen();
            QRect area;
            for (int y = 0; y < shot.height(); ++y)
                for (int x = 0; x < shot.width(); ++x)
                    if (shot.pixel(x, y) == TARGET)
                        area |= QRect(x, y, 1, 1);
            // Rows and columns with many such pixels: a stray line at the area's edge is not it.
            std::vector<int> per_row(size_t(shot.height())), per_column(size_t(shot.width()));
            for (int y = area.top(); y <= area.bottom(); ++y)
                for (int x = area.left(); x <= area.right(); ++x)
                    if (shot.pixel(x, y) != TARGET) {
                        ++per_row[size_t(y)];
                        ++per_column[size_t(x)];
                    }
            int left = -1, right = -1, top = -1, bottom = -1;
            for (int x = 0; x < shot.width(); ++x)
                if (per_column[size_t(x)] > 300) {
                    left = left < 0 ? x : left;
                    right = x;
                }
            for (int y = 0; y < shot.height(); ++y)
                if (per_row[size_t(y)] > 300) {
                    top = top < 0 ? y : top;
                    bottom = y;
                }
            window = left < 0 || top < 0 ? QRect() : QRect(QPoint(left, top), QPoint(right, bottom));
            return window.width() > 600 && window.height() > 450;
        },
        20000);
    QVERIFY2(shown, qPrintable(QStringLiteral("window %1,%2 %3x%4")
                                   .arg(window.x())
                                   .arg(window.y())
                                   .arg(window.width())
                                   .arg(window.height())));
    settle(1500); // the listing of "--extract" reaches the table
    shot = screen();
    // Its table: the first white run of 200 pixels down a column that crosses the empty part
    // of the name cells; the table's left edge: where the white starts left of that column.
    const int probe = window.left() + 320;
    const QRgb white = qRgb(255, 255, 255);
    for (int y = window.top(); y + 200 < window.bottom() && table.isNull(); ++y) {
        bool run = true;
        for (int k = 0; k < 200 && run; ++k)
            run = shot.pixel(probe, y + k) == white;
        if (run)
            table = QPoint(probe, y);
    }
    if (table.isNull() && !qEnvironmentVariableIsEmpty("PARVELA_SHOT_DIR"))
        shot.save(qEnvironmentVariable("PARVELA_SHOT_DIR") + QStringLiteral("/wayland-no-table.png"));
    QVERIFY2(!table.isNull(), qPrintable(QStringLiteral("no table found in the program's window at %1,%2 %3x%4")
                                             .arg(window.x())
                                             .arg(window.y())
                                             .arg(window.width())
                                             .arg(window.height())));
    // Rows are drawn from the top of the white area; it starts below the header.
}

void EntryDragWayland::drag(const QPoint &from, const QPoint &to, bool shoot)
{
    mouse({QStringLiteral("mousemove"), QString::number(from.x()), QString::number(from.y())});
    settle(200);
    mouse({QStringLiteral("mousedown"), QStringLiteral("1")});
    settle(150);
    for (int dx : {6, 14, 30}) {
        mouse({QStringLiteral("mousemove"), QString::number(from.x() + dx), QString::number(from.y() + dx / 3)});
        settle(60);
    }
    settle(400);
    const QPoint start = from + QPoint(30, 10);
    for (int i = 1; i <= 8; ++i) {
        const QPoint at = start + (to - start) * i / 8;
        mouse({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y())});
        settle(120);
    }
    settle(300);
    const QString dir = qEnvironmentVariable("PARVELA_SHOT_DIR");
    if (shoot && !dir.isEmpty())
        tool(QStringLiteral("import"), {QStringLiteral("-window"), weston_wid, dir + QStringLiteral("/drag-wayland.png")});
    mouse({QStringLiteral("mouseup"), QStringLiteral("1")});
    settle(300);
}

void EntryDragWayland::rows_dragged_onto_another_program_arrive_as_files()
{
    // 资料/子目录/数据.bin and 资料/other/note.txt: rows 1 and 3 in the archive's order.
    auto row = [&](int r) { return QPoint(table.x(), table.y() + r * row_height + row_height / 2); };
    // A spot of the drop target, on the wider side of the program's window.
    const QPoint to = window.left() > 1200 - window.right() ? QPoint(window.left() / 2, 450)
                                                            : QPoint((window.right() + 1200) / 2, 450);
    mouse({QStringLiteral("mousemove"), QString::number(row(1).x()), QString::number(row(1).y()), QStringLiteral("click"),
           QStringLiteral("1")});
    settle(300);
    mouse({QStringLiteral("mousemove"), QString::number(row(3).x()), QString::number(row(3).y()), QStringLiteral("keydown"),
           QStringLiteral("ctrl"), QStringLiteral("click"), QStringLiteral("1"), QStringLiteral("keyup"), QStringLiteral("ctrl")});
    settle(300);
    drag(row(3), to, true);

    const QStringList chosen{QStringLiteral("资料/other/note.txt"), QStringLiteral("资料/子目录/数据.bin")};
    const bool done = wait_for([&] { return files_under(dropped) == chosen; }, 20000);
    QVERIFY2(done, qPrintable(files_under(dropped).join(u' ') + QStringLiteral(" | ") +
                              QString::fromUtf8(read_file(log))));
    const QString src = work.filePath(QStringLiteral("src"));
    for (const QString &n : chosen)
        QCOMPARE(read_file(dropped + u'/' + n), read_file(src + u'/' + n));
    const QStringList lines = QString::fromUtf8(read_file(log)).split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines[0].section(u' ', 0, 0).split(u',').contains(QStringLiteral("text/uri-list")), qPrintable(lines[0]));

    // Abandoned: let go over the program's own table, which takes no drag back. (Under Weston 10
    // an Escape pressed during the drag does not end it: the keys go to the compositor's drag.)
    QVERIFY(QDir(dropped).removeRecursively());
    QVERIFY(QDir().mkpath(dropped));
    drag(row(3), QPoint(table.x(), table.y() + 250), false);
    settle(1500);
    QCOMPARE(files_under(dropped), QStringList());
    QCOMPARE(QString::fromUtf8(read_file(log)).split(u'\n', Qt::SkipEmptyParts).size(), 1);
    QVERIFY(prog.state() == QProcess::Running);
}

void EntryDragWayland::cleanupTestCase()
{
    for (QProcess *p : {&prog, &target, &weston}) {
        if (p->state() != QProcess::NotRunning) {
            p->terminate();
            if (!p->waitForFinished(5000)) {
                p->kill();
                p->waitForFinished(3000);
            }
        }
    }
}

int main(int argc, char **argv)
{
    // This program itself runs on the X server (it only measures a window there), or offscreen.
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    else
        qunsetenv("QT_QPA_PLATFORM");
    QApplication app(argc, argv);
    EntryDragWayland t;
    return QTest::qExec(&t, argc, argv);
}

#include "test_entry_drag_wayland.moc"
