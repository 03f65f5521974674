// Rows dragged out of the preview, up to the drag itself (which the offscreen platform ends at
// once, as abandoned): the entries extracted into the scratch folder for archives made by
// Info-ZIP, GNU tar and 7-Zip, encrypted ones with the password field; a wrong or missing
// password is the "出错" box of "解压选中的文件" and leaves nothing to drag; rows never dropped
// make room for the next ones, dropped ones stay; the files reach the compress page as items.
// The drag with a real pointer is tests/e2e/test_entry_drag_xvfb.cpp.
#include "preview_fixtures.h"

#include "engine/support.h"
#include "ui/listing_model.h"

#include <QApplication>
#include <QCursor>
#include <QStyleHints>
#include <QWindow>
#include <QDirIterator>
#include <QLineEdit>
#include <QListWidget>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTreeView>

using namespace parvela;
using namespace tabs_fixtures;
using namespace preview_fixtures;

namespace {

void select_names(App &app, const QStringList &names)
{
    app.tree->clearSelection();
    const QAbstractItemModel *m = app.tree->model();
    for (int r = 0; r < m->rowCount(); ++r) {
        if (!names.contains(m->index(r, ListingModel::NAME).data().toString()))
            continue;
        app.tree->selectionModel()->select(m->index(r, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
}

} // namespace

class EntryDragTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void rows_are_extracted_for_the_drag_data();
    void rows_are_extracted_for_the_drag();
    void bad_password_gives_no_drag_data();
    void bad_password_gives_no_drag();
    void a_held_gesture_waits_for_the_rows();
    void rows_never_dropped_make_room();
    void rows_too_large_for_the_scratch_folder_go_to_disk();
    void drop_on_the_compress_page_adds_the_files();

private:
    QString archive(const QString &kind) const { return work.filePath(QStringLiteral("sample.") + kind); }
    // Starts a drag of the selected rows with no button held, as a gesture let go at once.
    void prepare(Page &p)
    {
        p.app.drag_selected();
        QTRY_VERIFY_WITH_TIMEOUT(!p.app.busy, 30000);
    }

    QTemporaryDir work;
    QString src;
    const QStringList chosen{QStringLiteral("资料/子目录/数据.bin"), QStringLiteral("资料/other/note.txt")};
};

void EntryDragTest::initTestCase()
{
    settle_support();
    QVERIFY(work.isValid());
    src = work.filePath(QStringLiteral("src"));
    QStringList names;
    make_samples(work.path(), src, names, true);
    if (QTest::currentTestFailed())
        return;
    // Beside the tree, a folder of 3,000 small files: rows that take a while to extract.
    for (int i = 0; i < 3000; ++i)
        write_file(src + QStringLiteral("/many/f%1.txt").arg(i, 4, 10, QLatin1Char('0')), QByteArray::number(i));
    QCOMPARE(tool(QStringLiteral("zip"), {QStringLiteral("-q"), QStringLiteral("-r"), archive("many.zip"), QStringLiteral("资料"),
                                          QStringLiteral("many")},
                  src).code, 0);
}

void EntryDragTest::rows_are_extracted_for_the_drag_data()
{
    sample_kinds("7z, AES with encrypted names, password field");
}

// The chosen entries, and only they, under their archive paths in a folder of the program's own;
// the drag carries the top folder. Dragged again, the same rows go at once.
void EntryDragTest::rows_are_extracted_for_the_drag()
{
    QFETCH(QString, kind);
    QFETCH(QString, password);
    if (needs_7z(kind) && !have_7z())
        QSKIP("7-Zip is not installed");
    Page p;
    p.app.epwd->setText(password);
    list(p, archive(kind));
    select_names(p.app, chosen);
    prepare(p);
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
    QCOMPARE(p.app.status(), QStringLiteral("已准备好拖出 2 个文件，请再次拖动所选的行"));
    const std::shared_ptr<DragFiles> files = p.app._drag_files;
    QVERIFY(files);
    QCOMPARE(files->top, QStringList{QStringLiteral("资料")});
    QCOMPARE(files->files, 2);
    QVERIFY(!files->folder.startsWith(work.path()));
    QMap<QString, QByteArray> want;
    for (const QString &n : chosen)
        want[n] = read_file(src + u'/' + n);
    QCOMPARE(files_under(files->folder), want);

    // Dragged again: no second extraction; the offscreen drag ends at once, abandoned.
    p.app.drag_selected();
    QVERIFY(!p.app.busy);
    QCOMPARE(p.app._drag_files, files);
    QCOMPARE(p.app.status(), QStringLiteral("就绪"));
    QVERIFY(!files->handed);
}

void EntryDragTest::bad_password_gives_no_drag_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("password");
    QTest::newRow("zip, WinZip AES, no password") << "aes.zip" << "";
    QTest::newRow("zip, WinZip AES, wrong password") << "aes.zip" << "wrong";
    QTest::newRow("7z, AES, wrong password") << "enc.7z" << "wrong";
}

// The box "解压选中的文件" shows for the same password, and nothing extracted stays behind.
void EntryDragTest::bad_password_gives_no_drag()
{
    QFETCH(QString, kind);
    QFETCH(QString, password);
    if (!have_7z())
        QSKIP("7-Zip is not installed");
    Page p;
    // A 7z with encrypted names is listed with the right password, then dragged with a wrong one.
    p.app.epwd->setText(kind == u"enc.7z" ? QStringLiteral("secret") : password);
    list(p, archive(kind));
    p.app.epwd->setText(password);
    select_names(p.app, chosen);
    p.app.dest->setText(work.filePath(QStringLiteral("bad-") + kind + password));
    p.d.expect("error", QStringLiteral("出错"));
    p.app.extract_selected();
    QTRY_VERIFY_WITH_TIMEOUT(!p.app.busy, 30000);
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
    const QString box = p.boxes().constLast();

    p.d.expect("error", QStringLiteral("出错"));
    prepare(p);
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
    QCOMPARE(p.boxes().constLast(), box);
    QCOMPARE(p.app.status(), QStringLiteral("失败"));
    QVERIFY(!p.app._drag_files);
    QVERIFY(p.app._scratch);
    QCOMPARE(files_under(p.app._scratch->path()), (QMap<QString, QByteArray>{}));

    // The right one then goes.
    p.app.epwd->setText(QStringLiteral("secret"));
    prepare(p);
    QVERIFY(p.app._drag_files);
    QCOMPARE(p.app._drag_files->files, 2);
}

// The mouse, through the window as the platform delivers it: a press on a selected row and a move
// past the drag distance start the extraction, the pointer busy; with the button still down the
// drag starts once the rows are there (the offscreen platform ends it at once, as abandoned); let
// go first, or Escape, and the rows wait for the next drag, the selection as it was.
void EntryDragTest::a_held_gesture_waits_for_the_rows()
{
    Page p;
    p.root.show();
    QVERIFY(QTest::qWaitForWindowExposed(&p.root));
    p.app.nb->setCurrentWidget(p.app.tab_x);
    list(p, archive("many.zip"));
    QWindow *win = p.root.windowHandle();
    auto at = [&](const QString &name) {
        const QAbstractItemModel *m = p.app.tree->model();
        for (int r = 0; r < m->rowCount(); ++r)
            if (m->index(r, 0).data().toString() == name) {
                p.app.tree->scrollTo(m->index(r, 0)); // a folder's files come in the order it lists them
                const QPoint c = p.app.tree->visualRect(m->index(r, 0)).center();
                return p.app.tree->viewport()->mapTo(&p.root, c);
            }
        return QPoint();
    };
    // Presses on the row `name` and moves past the drag distance; returns where it pressed.
    auto press_and_move = [&](const QString &name) {
        // Not a double click with the last release (which opens the row); the table laid out.
        QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 50);
        const QPoint from = at(name);
        QTest::mousePress(win, Qt::LeftButton, {}, from);
        for (int dx : {4, 12, 30})
            QTest::mouseMove(win, from + QPoint(dx, 0));
        return from;
    };
    auto selected = [&] {
        QStringList names = p.app._selected_names();
        names.sort();
        return names;
    };

    // The listing has no folder rows: the 3,000 rows of many/, pressed on the first.
    QStringList many;
    for (int i = 0; i < 3000; ++i)
        many << QStringLiteral("many/f%1.txt").arg(i, 4, 10, QLatin1Char('0'));
    const QString first = many.constFirst();
    select_names(p.app, many + QStringList{QStringLiteral("资料/other/note.txt")});
    const QPoint from = press_and_move(first);
    QVERIFY(p.app.busy);
    QVERIFY(QGuiApplication::overrideCursor() && QGuiApplication::overrideCursor()->shape() == Qt::BusyCursor);
    QTRY_VERIFY_WITH_TIMEOUT(!p.app.busy, 30000);
    QCOMPARE(p.app.status(), QStringLiteral("就绪")); // the drag ran, from the held gesture
    QVERIFY(!QGuiApplication::overrideCursor());
    QTest::mouseRelease(win, Qt::LeftButton, {}, from + QPoint(30, 0));
    QVERIFY(p.app._drag_files);
    QCOMPARE(p.app._drag_files->files, 3001);

    // Let go before the rows are there: they wait, still selected.
    const QStringList two = many + QStringList{QStringLiteral("资料/readme.txt")};
    select_names(p.app, two);
    press_and_move(first);
    QVERIFY(p.app.busy);
    QTest::mouseRelease(win, Qt::LeftButton, {}, from + QPoint(30, 0));
    QVERIFY(!QGuiApplication::overrideCursor());
    QTRY_VERIFY_WITH_TIMEOUT(!p.app.busy, 30000);
    QCOMPARE(p.app.status(), QStringLiteral("已准备好拖出 3001 个文件，请再次拖动所选的行"));
    QStringList sorted_two = two;
    sorted_two.sort();
    QCOMPARE(selected(), sorted_two);

    // Escape while the button is down: the same.
    select_names(p.app, many);
    press_and_move(first);
    QVERIFY(p.app.busy);
    QTest::keyClick(p.app.tree, Qt::Key_Escape);
    QVERIFY(!QGuiApplication::overrideCursor());
    QTRY_VERIFY_WITH_TIMEOUT(!p.app.busy, 30000);
    QCOMPARE(p.app.status(), QStringLiteral("已准备好拖出 3000 个文件，请再次拖动所选的行"));
    // The pointer moving on with the button down selects nothing on the way.
    QTest::mouseMove(win, at(QStringLiteral("资料/readme.txt")));
    QTest::mouseRelease(win, Qt::LeftButton, {}, at(QStringLiteral("资料/readme.txt")));
    QCOMPARE(selected(), many);
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
}

// Rows extracted for a drag that was never dropped are removed when other rows are extracted;
// rows that were dropped somewhere stay, as the drop target may still be copying them.
void EntryDragTest::rows_never_dropped_make_room()
{
    Page p;
    list(p, archive("zip"));
    select_names(p.app, {QStringLiteral("资料/readme.txt")});
    prepare(p);
    QVERIFY(p.app._drag_files);
    const QString first = p.app._drag_files->folder;
    select_names(p.app, chosen);
    prepare(p);
    QVERIFY(p.app._drag_files);
    const QString second = p.app._drag_files->folder;
    QVERIFY(second != first);
    QVERIFY(!QFileInfo::exists(first));
    QCOMPARE(files_under(second).size(), 2);

    p.app._drag_files->handed = true; // as after a drop
    select_names(p.app, {QStringLiteral("资料/readme.txt")});
    prepare(p);
    QVERIFY(p.app._drag_files->folder != second);
    QCOMPARE(files_under(second).size(), 2);

    // The same rows again, but the archive changed since: extracted anew.
    const QString third = p.app._drag_files->folder;
    QFile f(archive("zip"));
    QVERIFY(f.open(QIODevice::ReadWrite));
    QVERIFY(f.setFileTime(QDateTime::currentDateTime().addSecs(5), QFileDevice::FileModificationTime));
    f.close();
    prepare(p);
    QVERIFY(p.app._drag_files->folder != third);
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
}

// Rows that would take more than half of the room left where the scratch folder is (a memory
// file system, where there is one) are extracted into a folder of the drags' own in the
// temporary folder; the compress page proposes no archive there either.
void EntryDragTest::rows_too_large_for_the_scratch_folder_go_to_disk()
{
    Page p;
    list(p, archive("zip"));
    select_names(p.app, chosen);
    prepare(p);
    QVERIFY(p.app._drag_files);
    QVERIFY(p.app._in_scratch(p.app._drag_files->folder));
    QVERIFY(!p.app._drag_scratch);
    const QString first = QFileInfo(p.app._drag_files->folder).fileName();
    // The same names, listed as a petabyte each (and the rows not taken for those already ready).
    Listing rows = p.app._rows->rows();
    for (ListingRow &r : rows)
        r.size = qint64(1) << 50;
    p.app._rows->set_rows(rows);
    select_names(p.app, chosen);
    p.app._drag_files.reset();
    prepare(p);
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
    QVERIFY(p.app._drag_files && p.app._drag_scratch);
    const QString folder = p.app._drag_files->folder;
    QVERIFY2(folder.startsWith(QDir::temp().filePath(QStringLiteral("parvela-drag-"))), qPrintable(folder));
    QCOMPARE(files_under(folder).size(), 2);
    QVERIFY(p.app._in_scratch(folder));
    // The folder made in the scratch folder for these, before they were found too large, is gone.
    QCOMPARE(QDir(p.app._scratch->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{first});
}

// What a drag carries, let go on the compress page, becomes its items, as from a file manager;
// the output is proposed in the home folder.
void EntryDragTest::drop_on_the_compress_page_adds_the_files()
{
    Page p;
    list(p, archive("zip"));
    select_names(p.app, chosen);
    prepare(p);
    QVERIFY(p.app._drag_files);
    const QString top = QDir(p.app._drag_files->folder).filePath(QStringLiteral("资料"));
    p.app.nb->setCurrentWidget(p.app.tab_c);
    QVERIFY(drop_on(p.root, p.app.file_list, {QUrl::fromLocalFile(top)}));
    QCOMPARE(p.app.items, QStringList{top});
    // The archive is not proposed in the scratch folder, which goes when the program ends.
    QCOMPARE(p.app.out_path->text(), QDir::home().filePath(QStringLiteral("资料.zip")));
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    EntryDragTest t;
    return QTest::qExec(&t, argc, argv);
}

#include "test_entry_drag.moc"
