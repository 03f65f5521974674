// Rows dragged out of the preview of the real program, on a real X server, with the pointer
// driven by xdotool: "--extract" lists a ZIP made by Info-ZIP, two rows are chosen and dragged
// onto a drop-target window of another process, which takes text/uri-list and copies what it
// names into its folder after the drop, as a file manager does. The files that arrive are checked
// (paths below the drop folder, bytes); then drags abandoned with Escape, of rows already
// extracted and of rows not yet, leave nothing in the drop folder. With PARVELA_SHOT_DIR set,
// screenshots of the drag in progress and of the drop target after the drop are saved there.
// The drop target is tests/e2e/drop_target.cpp.
#include "e2e_util.h"
#include "window_rows.h"
#include "xvfb_util.h"

#include "../ui/tab_fixtures.h"
#include "app/startup.h"
#include "engine/support.h"
#include "engine/zip_archive.h"
#include "ui/app.h"
#include "ui/listing_model.h"

#include <QApplication>
#include <QDirIterator>
#include <QLineEdit>
#include <QListWidget>
#include <QTabBar>
#include <QMainWindow>

using namespace parvela;
using namespace tabs_fixtures;
using e2e::shoot;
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

// Everything under root, folders too.
QStringList entries_under(const QString &root)
{
    QStringList out;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(root).relativeFilePath(it.next());
    out.sort();
    return out;
}

} // namespace

class EntryDragXvfb : public QObject {
    Q_OBJECT
public:
    explicit EntryDragXvfb(bool have_x) : have_x(have_x) {}

private slots:
    void initTestCase();
    void rows_dragged_onto_another_program_arrive_as_files();
    void abandoned_drags_leave_nothing();
    void dropped_back_onto_the_program();
    void cleanupTestCase();

private:
    void mouse(const QStringList &args);
    void press_and_start(const QPoint &from);
    void drag_to_target(const QPoint &from, bool escape, const QString &shot = {});
    void move_in_steps(const QPoint &from, const QPoint &to);
    QStringList drops() const;

    bool have_x;
    QProcess prog, target;
    QString wid, target_wid;
    QTemporaryDir work;
    QString zip, dropped, log, home;
    QList<QPoint> rows; // centre of each row, in the main window
    QPoint dest_field, compress_tab, compress_list, compress_button; // in the main window
};

void EntryDragXvfb::initTestCase()
{
    if (!have_x)
        QSKIP("needs an X server (the suite runs under xvfb-run)");
    for (const char *t : {"xdotool", "zip"})
        if (QStandardPaths::findExecutable(QLatin1String(t)).isEmpty())
            QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(QLatin1String(t))));
    install_chinese(*qApp);
    settle_support();
    const QString src = work.filePath(QStringLiteral("src"));
    QStringList names = make_tree(src);
    write_file(src + QStringLiteral("/资料/other/note.txt"), "a note\n");
    write_file(src + QStringLiteral("/顶层.txt"), "at the top\n");
    names << QStringLiteral("资料/other/note.txt") << QStringLiteral("顶层.txt");
    zip = work.filePath(QStringLiteral("sample.zip"));
    QCOMPARE(tool(QStringLiteral("zip"), QStringList{QStringLiteral("-q"), QStringLiteral("-D"), zip} + names, src).code, 0);
    dropped = work.filePath(QStringLiteral("dropped"));
    QVERIFY(QDir().mkpath(dropped));
    log = work.filePath(QStringLiteral("drops.log"));
    home = work.filePath(QStringLiteral("home"));
    QVERIFY(QDir().mkpath(home));

    // The same window, built here, tells where the program draws each row.
    QMainWindow root;
    App app(&root, false);
    root.show();
    QVERIFY(QTest::qWaitForWindowExposed(&root));
    rows = e2e::row_spots(app, root, zip);
    auto centre = [&](QWidget *w) { return w->mapTo(&root, w->rect().center()); };
    dest_field = centre(app.dest);
    compress_tab = app.nb->tabBar()->mapTo(&root, app.nb->tabBar()->tabRect(0).center());
    app.nb->setCurrentIndex(0);
    QCoreApplication::processEvents();
    compress_list = centre(app.file_list);
    compress_button = centre(button(app.tab_c, QStringLiteral("开 始 压 缩")));
    root.hide();

    // The drop target, beside where the program's window opens.
    target.setProcessChannelMode(QProcess::ForwardedChannels);
    target.start(QStringLiteral(PARVELA_DROP_TARGET), {dropped, log});
    QVERIFY(target.waitForStarted());
    QVERIFY(wait_for(
        [&] {
            const ToolResult r = xdo({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                                      QStringLiteral("^drop-target$")});
            target_wid = r.code == 0 ? r.out.trimmed().section(u'\n', 0, 0) : QString();
            return !target_wid.isEmpty();
        },
        15000));
    QCOMPARE(xdo({QStringLiteral("windowmove"), target_wid, QStringLiteral("840"), QStringLiteral("60")}).code, 0);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    env.insert(QStringLiteral("HOME"), home); // where the compress page proposes its archive
    prog.setProcessEnvironment(env);
    prog.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    wid = e2e::start_main_window(prog, {QStringLiteral("--extract"), zip});
    QVERIFY2(!wid.isEmpty(), "no window of our own: another instance keeps taking the command line");
    QCOMPARE(xdo({QStringLiteral("windowmove"), wid, QStringLiteral("0"), QStringLiteral("0")}).code, 0);
    QCOMPARE(xdo({QStringLiteral("windowfocus"), QStringLiteral("--sync"), wid}).code, 0);
    settle(1000); // the listing of "--extract" reaches the table
}

void EntryDragXvfb::mouse(const QStringList &args)
{
    const ToolResult r = xdo(args);
    QVERIFY2(r.code == 0, qPrintable(r.out));
}

QStringList EntryDragXvfb::drops() const
{
    return QString::fromUtf8(read_file(log)).split(u'\n', Qt::SkipEmptyParts);
}

// Presses on `from` (a point of the main window, which stands at the screen's corner) and moves
// past the drag distance.
void EntryDragXvfb::press_and_start(const QPoint &from)
{
    mouse({QStringLiteral("mousemove"), QString::number(from.x()), QString::number(from.y())});
    settle(200);
    mouse({QStringLiteral("mousedown"), QStringLiteral("1")});
    settle(150);
    for (int dx : {6, 14, 30})
        mouse({QStringLiteral("mousemove"), QString::number(from.x() + dx), QString::number(from.y() + dx / 3)});
    settle(400);
}

void EntryDragXvfb::move_in_steps(const QPoint &from, const QPoint &to)
{
    const int steps = 8;
    for (int i = 1; i <= steps; ++i) {
        const QPoint at = from + (to - from) * i / steps;
        mouse({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y())});
        settle(120);
    }
    settle(300);
}

// Presses on `from`, moves in steps onto the drop target and lets go there, or presses Escape
// first.
void EntryDragXvfb::drag_to_target(const QPoint &from, bool escape, const QString &shot)
{
    press_and_start(from);
    move_in_steps(from + QPoint(30, 10), QPoint(1040, 300)); // the target's middle
    if (!shot.isEmpty())
        shoot(shot);
    if (escape) {
        mouse({QStringLiteral("key"), QStringLiteral("Escape")});
        settle(300);
    }
    mouse({QStringLiteral("mouseup"), QStringLiteral("1")});
    settle(300);
}

void EntryDragXvfb::rows_dragged_onto_another_program_arrive_as_files()
{
    // 资料/子目录/数据.bin and 资料/other/note.txt (rows 1 and 3 in the archive's order), then
    // 顶层.txt (row 4), which is at the top of the archive and arrives as itself.
    QCOMPARE(rows.size(), 5);
    mouse({QStringLiteral("mousemove"), QStringLiteral("--window"), wid, QString::number(rows[1].x()),
           QString::number(rows[1].y()), QStringLiteral("click"), QStringLiteral("1")});
    settle(250);
    mouse({QStringLiteral("mousemove"), QStringLiteral("--window"), wid, QString::number(rows[3].x()),
           QString::number(rows[3].y()), QStringLiteral("keydown"), QStringLiteral("ctrl"), QStringLiteral("click"),
           QStringLiteral("1"), QStringLiteral("keyup"), QStringLiteral("ctrl")});
    settle(250);
    drag_to_target(rows[3], false, QStringLiteral("drag-in-progress"));

    const QStringList chosen{QStringLiteral("资料/other/note.txt"), QStringLiteral("资料/子目录/数据.bin")};
    const bool done = wait_for([&] { return files_under(dropped) == chosen; }, 20000);
    QVERIFY2(done, qPrintable(files_under(dropped).join(u' ') + QStringLiteral(" | ") + drops().join(u' ')));
    const QString src = work.filePath(QStringLiteral("src"));
    for (const QString &n : chosen)
        QCOMPARE(read_file(dropped + u'/' + n), read_file(src + u'/' + n));
    // One address, the top folder, offered as a file address list.
    const QStringList lines = drops();
    QCOMPARE(lines.size(), 1);
    const QStringList words = lines[0].split(u' ');
    QVERIFY2(words[0].split(u',').contains(QStringLiteral("text/uri-list")), qPrintable(words[0]));
    QCOMPARE(words.size(), 2);
    QVERIFY2(words[1].startsWith(QStringLiteral("file:///")) && QUrl(words[1]).toLocalFile().endsWith(QStringLiteral("/资料")),
             qPrintable(words[1]));
    // The program's own folder, not anything near the archive or the drop folder.
    QVERIFY(!QUrl(words[1]).toLocalFile().startsWith(work.path()));
    settle(500);
    shoot(QStringLiteral("drag-after-drop"));

    // A file at the top of the archive arrives as itself.
    mouse({QStringLiteral("mousemove"), QStringLiteral("--window"), wid, QString::number(rows[4].x()),
           QString::number(rows[4].y()), QStringLiteral("click"), QStringLiteral("1")});
    settle(250);
    drag_to_target(rows[4], false, QStringLiteral("drag-in-progress-top-file"));
    QVERIFY2(wait_for([&] { return QFileInfo(dropped + QStringLiteral("/顶层.txt")).isFile(); }, 20000),
             qPrintable(files_under(dropped).join(u' ')));
    QCOMPARE(read_file(dropped + QStringLiteral("/顶层.txt")), QByteArray("at the top\n"));
    QCOMPARE(drops().size(), 2);
    QVERIFY(prog.state() == QProcess::Running);
}

void EntryDragXvfb::abandoned_drags_leave_nothing()
{
    const QString empty = work.filePath(QStringLiteral("dropped"));
    QVERIFY(QDir(empty).removeRecursively());
    QVERIFY(QDir().mkpath(empty));
    const int before = int(drops().size());
    // The rows of the last drag, extracted already: the drag leaves at once. Then rows not yet
    // extracted (readme.txt), which are extracted while the gesture is held.
    drag_to_target(rows[4], true);
    mouse({QStringLiteral("mousemove"), QStringLiteral("--window"), wid, QString::number(rows[0].x()),
           QString::number(rows[0].y()), QStringLiteral("click"), QStringLiteral("1")});
    settle(250);
    drag_to_target(rows[0], true);
    settle(1500); // as long as the target would take to copy
    QCOMPARE(entries_under(empty), QStringList());
    QCOMPARE(int(drops().size()), before);
    QVERIFY(prog.state() == QProcess::Running);
}

// Let go on the extract page itself, a file from the table is not opened as an archive there;
// taken to the compress page (by pausing over its tab), it becomes an item, which compresses
// into the home folder.
void EntryDragXvfb::dropped_back_onto_the_program()
{
    mouse({QStringLiteral("mousemove"), QString::number(rows[4].x()), QString::number(rows[4].y()), QStringLiteral("click"),
           QStringLiteral("1")});
    settle(250);
    press_and_start(rows[4]);
    move_in_steps(rows[4] + QPoint(30, 10), dest_field);
    mouse({QStringLiteral("mouseup"), QStringLiteral("1")});
    settle(1500);
    const ToolResult box = xdo({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                                QStringLiteral("^(提示|出错)$")});
    QVERIFY2(box.code != 0, "a box opened: the page took the drop");

    press_and_start(rows[4]);
    move_in_steps(rows[4] + QPoint(30, 10), compress_tab);
    settle(1200); // the tab changes after a pause
    move_in_steps(compress_tab, compress_list);
    shoot(QStringLiteral("drag-onto-compress-tab"));
    mouse({QStringLiteral("mouseup"), QStringLiteral("1")});
    settle(800);
    shoot(QStringLiteral("drag-compress-items"));
    mouse({QStringLiteral("mousemove"), QString::number(compress_button.x()), QString::number(compress_button.y()),
           QStringLiteral("click"), QStringLiteral("1")});
    // The output is proposed in the home folder: the drag's own folder goes when the program ends.
    const QString made = home + QStringLiteral("/顶层.zip");
    QVERIFY(wait_for([&] { return QFileInfo(made).isFile(); }, 20000));
    settle(500);
    Listing listed;
    try {
        listed = list_zip(made);
    } catch (const std::exception &e) {
        QFAIL(e.what());
    }
    QCOMPARE(int(listed.size()), 1);
    QCOMPARE(listed[0].name, QStringLiteral("顶层.txt"));
    QVERIFY(prog.state() == QProcess::Running);
}

void EntryDragXvfb::cleanupTestCase()
{
    for (QProcess *p : {&prog, &target}) {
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
    const bool have_x = !qEnvironmentVariableIsEmpty("DISPLAY");
    if (have_x)
        qunsetenv("QT_QPA_PLATFORM");
    else
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    EntryDragXvfb t(have_x);
    return QTest::qExec(&t, argc, argv);
}

#include "test_entry_drag_xvfb.moc"
