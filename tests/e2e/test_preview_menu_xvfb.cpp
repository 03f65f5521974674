// The preview's row menu in the real program on a real X server: "--extract" on a ZIP made by
// Info-ZIP lists it, two rows are chosen with the mouse (a click, a Ctrl+click), a right click
// opens the menu and "解压选中的文件" extracts those two into the destination field's folder;
// then the "文件名编码" submenu is opened. Where the rows are is read from the same window built
// in this process. With PARVELA_SHOT_DIR set, screenshots of the menu and the submenu (the whole
// screen, as a popup is a window of its own) are saved there.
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
#include <QMainWindow>
#include <QTabBar>
#include <QTabWidget>
#include <QTreeView>

using namespace parvela;
using namespace tabs_fixtures;
using e2e::wait_for;
using e2e::xdo;

namespace {

void settle(int ms = 300) { QTest::qWait(ms); }

QStringList files_under(const QString &root)
{
    QStringList out;
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(root).relativeFilePath(it.next());
    out.sort();
    return out;
}

} // namespace

class PreviewMenuXvfb : public QObject {
    Q_OBJECT
public:
    explicit PreviewMenuXvfb(bool have_x) : have_x(have_x) {}

private slots:
    void initTestCase();
    void right_click_extracts_the_selected_rows();
    void cleanupTestCase();

private:
    void shoot(const QString &name) { e2e::shoot(name); }

    bool have_x;
    QProcess prog;
    QString wid;
    QTemporaryDir work;
    QString zip;
    QStringList names;
    QList<QPoint> rows; // centre of each row, in the main window
};

void PreviewMenuXvfb::initTestCase()
{
    if (!have_x)
        QSKIP("needs an X server (the suite runs under xvfb-run)");
    for (const char *t : {"xdotool", "zip"})
        if (QStandardPaths::findExecutable(QLatin1String(t)).isEmpty())
            QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(QLatin1String(t))));
    install_chinese(*qApp);
    settle_support();
    const QString src = work.filePath(QStringLiteral("src"));
    names = make_tree(src);
    write_file(src + QStringLiteral("/资料/other/note.txt"), "a note\n");
    names << QStringLiteral("资料/other/note.txt");
    zip = work.filePath(QStringLiteral("sample.zip"));
    QCOMPARE(tool(QStringLiteral("zip"), QStringList{QStringLiteral("-q"), QStringLiteral("-D"), zip} + names, src).code, 0);

    // The same window, built here, tells where the program draws each row.
    QMainWindow root;
    App app(&root, false);
    root.show();
    QVERIFY(QTest::qWaitForWindowExposed(&root));
    rows = e2e::row_spots(app, root, zip);
    root.hide();
}

void PreviewMenuXvfb::right_click_extracts_the_selected_rows()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    prog.setProcessEnvironment(env);
    prog.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    wid = e2e::start_main_window(prog, {QStringLiteral("--extract"), zip});
    QVERIFY2(!wid.isEmpty(), "no window of our own: another instance keeps taking the command line");
    QCOMPARE(xdo({QStringLiteral("windowfocus"), QStringLiteral("--sync"), wid}).code, 0);
    settle(1000); // the listing of "--extract" reaches the table

    auto mouse = [&](const QPoint &at, const QStringList &then) {
        const auto r = xdo(QStringList{QStringLiteral("mousemove"), QStringLiteral("--window"), wid,
                                             QString::number(at.x()), QString::number(at.y())} +
                                 then);
        QVERIFY2(r.code == 0, qPrintable(r.out));
        settle(250);
    };
    // 资料/子目录/数据.bin and 资料/other/note.txt: rows 1 and 3 in the archive's order.
    QCOMPARE(rows.size(), 4);
    mouse(rows[1], {QStringLiteral("click"), QStringLiteral("1")});
    mouse(rows[3], {QStringLiteral("keydown"), QStringLiteral("ctrl"), QStringLiteral("click"), QStringLiteral("1"),
                    QStringLiteral("keyup"), QStringLiteral("ctrl")});
    mouse(rows[3], {QStringLiteral("click"), QStringLiteral("3")});
    shoot(QStringLiteral("preview-menu"));
    // The first item, from the keyboard: no guess at where the menu's items are drawn.
    QCOMPARE(xdo({QStringLiteral("key"), QStringLiteral("Down"), QStringLiteral("Return")}).code, 0);

    const QString out = work.filePath(QStringLiteral("sample_解压"));
    const QStringList chosen{QStringLiteral("资料/other/note.txt"), QStringLiteral("资料/子目录/数据.bin")};
    const bool done = wait_for([&] { return files_under(out) == chosen; }, 30000);
    if (!done)
        shoot(QStringLiteral("failed-extract-selected"));
    QVERIFY2(done, qPrintable(files_under(out).join(u' ')));
    QCOMPARE(read_file(out + QStringLiteral("/资料/子目录/数据.bin")),
             read_file(work.filePath(QStringLiteral("src/资料/子目录/数据.bin"))));
    settle(800);
    QCOMPARE(files_under(out), chosen); // and nothing more arrives

    // The encoding submenu: the fourth item (the separator is passed over), opened to the right.
    mouse(rows[0], {QStringLiteral("click"), QStringLiteral("3")});
    QCOMPARE(xdo({QStringLiteral("key"), QStringLiteral("Down"), QStringLiteral("Down"), QStringLiteral("Down"),
                  QStringLiteral("Down"), QStringLiteral("Right")})
                 .code,
             0);
    shoot(QStringLiteral("preview-encoding-menu"));
    QCOMPARE(xdo({QStringLiteral("key"), QStringLiteral("Escape"), QStringLiteral("Escape")}).code, 0);
    settle(300);
    QVERIFY(prog.state() == QProcess::Running);
}

void PreviewMenuXvfb::cleanupTestCase()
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
    const bool have_x = !qEnvironmentVariableIsEmpty("DISPLAY");
    if (have_x)
        qunsetenv("QT_QPA_PLATFORM");
    else
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    PreviewMenuXvfb t(have_x);
    return QTest::qExec(&t, argc, argv);
}

#include "test_preview_menu_xvfb.moc"
