// Work inside the extract page's preview: sorting by a heading, the row menu (extract the
// selected entries, open one, test the archive, the name encoding of a ZIP) and the Enter key in
// the page's fields. Archives are made by Info-ZIP, GNU tar and 7-Zip; the ZIP with names in
// legacy code pages is written byte by byte, without the UTF-8 flag.
#include "preview_fixtures.h"

#include "engine/zip_raw.h"
#include "engine/scratch_files.h"
#include "engine/support.h"
#include "ui/listing_model.h"

#include <QAction>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <QApplication>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QStringEncoder>
#include <QTreeView>
#include <QUrl>

#include <linux/magic.h>
#include <sys/vfs.h>

using namespace parvela;
using namespace tabs_fixtures;
using namespace preview_fixtures;

namespace {

// The table's names from top to bottom, as shown.
QStringList shown_names(const App &app)
{
    QStringList names;
    const QAbstractItemModel *m = app.tree->model();
    for (int r = 0; r < m->rowCount(); ++r)
        names << m->index(r, ListingModel::NAME).data().toString();
    return names;
}

int row_of(const App &app, const QString &name)
{
    return int(shown_names(app).indexOf(name));
}

void click_heading(App &app, int column)
{
    QHeaderView *h = app.tree->header();
    const QPoint at(h->sectionViewportPosition(column) + h->sectionSize(column) / 2, h->height() / 2);
    QTest::mouseClick(h->viewport(), Qt::LeftButton, {}, at);
}

// Selects the rows with these names, as Ctrl+clicks would.
void select_names(App &app, const QStringList &names)
{
    app.tree->clearSelection();
    for (const QString &n : names) {
        const int r = row_of(app, n);
        QVERIFY2(r >= 0, qPrintable(n));
        app.tree->selectionModel()->select(app.tree->model()->index(r, 0),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
        app.tree->selectionModel()->setCurrentIndex(app.tree->model()->index(r, 0), QItemSelectionModel::NoUpdate);
    }
}

// Right-clicks the row `name` and returns the menu that opened.
QMenu *right_click(App &app, const QString &name)
{
    const int r = row_of(app, name);
    if (r < 0)
        return nullptr;
    const QPoint at = app.tree->visualRect(app.tree->model()->index(r, 0)).center();
    QContextMenuEvent e(QContextMenuEvent::Mouse, at, app.tree->viewport()->mapToGlobal(at));
    QCoreApplication::sendEvent(app.tree->viewport(), &e);
    return app.row_menu->isVisible() ? app.row_menu : nullptr;
}

QAction *action(QMenu *menu, const QString &text)
{
    for (QAction *a : menu->actions())
        if (a->text() == text)
            return a;
    return nullptr;
}

// Whether `dir` is a writable folder on tmpfs or ramfs.
bool on_memory_fs(const QString &dir)
{
    struct statfs fs {};
    const QByteArray d = QFile::encodeName(dir);
    return !dir.isEmpty() && QFileInfo(dir).isDir() && QFileInfo(dir).isWritable() && ::statfs(d.constData(), &fs) == 0 &&
           (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
}

QByteArray encoded(const char *codec, const QString &text)
{
    QStringEncoder enc(codec);
    return enc.encode(text);
}

} // namespace

class PreviewMenuTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void sorting_by_headings();
    void new_archive_lists_in_its_own_order();
    void sorting_keeps_the_selection();
    void menu_texts_and_keyboard_key();
    void extract_selected_data();
    void extract_selected();
    void extract_selected_checks_like_start();
    void open_entry_data();
    void open_entry();
    void open_entry_that_runs_data();
    void open_entry_that_runs();
    void open_without_a_program_says_so();
    void menu_only_for_the_archive_in_the_field();
    void long_names_keep_their_end();
    void test_action_data();
    void test_action();
    void name_encoding_data();
    void name_encoding();
    void name_encoding_ends_with_another_archive();
    void automatic_reading_finds_the_code_page();
    void enter_keys();

private:
    QString archive(const QString &kind) const { return work.filePath(QStringLiteral("sample.") + kind); }

    QTemporaryDir work;
    QString src; // the tree every sample archive holds
    QStringList names;
};

void PreviewMenuTest::initTestCase()
{
    settle_support();
    QVERIFY(work.isValid());
    src = work.filePath(QStringLiteral("src"));
    make_samples(work.path(), src, names, false);
}

// Sizes sort by their byte counts, not their texts ("900 B" would sort after "1.5 KB"); a
// second click reverses; the rows keep the archive's order until a heading is clicked.
void PreviewMenuTest::sorting_by_headings()
{
    Page p;
    p.root.show();
    QVERIFY(QTest::qWaitForWindowExposed(&p.root));
    p.app.nb->setCurrentWidget(p.app.tab_x);
    p.app._rows->set_rows({
        {QStringLiteral("b.txt"), 1536, 700, QStringLiteral("2024-01-02 10:00")},
        {QStringLiteral("A.txt"), 900, 900, QStringLiteral("2023-12-31 23:59")},
        {QStringLiteral("c.txt"), 2 * 1048576, std::nullopt, QStringLiteral("-")},
        {QStringLiteral("a.txt"), 10, 5, QStringLiteral("2024-01-02 09:00")},
    });
    const QStringList archive_order{"b.txt", "A.txt", "c.txt", "a.txt"};
    QCOMPARE(shown_names(p.app), archive_order);
    QCOMPARE(p.app.tree->header()->sortIndicatorSection(), -1);

    struct Click {
        int column;
        QStringList expected;
    };
    const Click clicks[] = {
        {ListingModel::SIZE, {"a.txt", "A.txt", "b.txt", "c.txt"}},
        {ListingModel::SIZE, {"c.txt", "b.txt", "A.txt", "a.txt"}},
        // Letters before case: A.txt and a.txt stand together, upper case first.
        {ListingModel::NAME, {"A.txt", "a.txt", "b.txt", "c.txt"}},
        {ListingModel::NAME, {"c.txt", "b.txt", "a.txt", "A.txt"}},
        // An unknown compressed size sorts before every known one.
        {ListingModel::CSIZE, {"c.txt", "a.txt", "b.txt", "A.txt"}},
        // No time ("-") before every date.
        {ListingModel::MTIME, {"c.txt", "A.txt", "a.txt", "b.txt"}},
        {ListingModel::MTIME, {"b.txt", "a.txt", "A.txt", "c.txt"}},
    };
    for (const Click &c : clicks) {
        click_heading(p.app, c.column);
        QCOMPARE(shown_names(p.app), c.expected);
    }
    // The texts stay those of their own rows.
    QCOMPARE(p.app.tree->model()->index(0, ListingModel::SIZE).data().toString(), QStringLiteral("1.5 KB"));
}

// A listing of another archive comes in its archive's order; listing the same archive again
// keeps the sorting the user chose.
void PreviewMenuTest::new_archive_lists_in_its_own_order()
{
    Page p;
    p.root.show();
    QVERIFY(QTest::qWaitForWindowExposed(&p.root));
    p.app.nb->setCurrentWidget(p.app.tab_x);
    list(p, archive("zip"));
    QCOMPARE(shown_names(p.app), names);
    click_heading(p.app, ListingModel::SIZE);
    QStringList by_size{QStringLiteral("资料/子目录/empty.txt"), QStringLiteral("资料/other/note.txt"),
                        QStringLiteral("资料/readme.txt"), QStringLiteral("资料/子目录/数据.bin")};
    QCOMPARE(shown_names(p.app), by_size);
    list(p, archive("zip"));
    QCOMPARE(shown_names(p.app), by_size);
    list(p, archive("tar.gz"));
    QCOMPARE(shown_names(p.app), names);
    QCOMPARE(p.app.tree->header()->sortIndicatorSection(), -1);
}

void PreviewMenuTest::sorting_keeps_the_selection()
{
    Page p;
    p.root.show();
    QVERIFY(QTest::qWaitForWindowExposed(&p.root));
    p.app.nb->setCurrentWidget(p.app.tab_x);
    list(p, archive("zip"));
    select_names(p.app, {QStringLiteral("资料/readme.txt"), QStringLiteral("资料/子目录/empty.txt")});
    click_heading(p.app, ListingModel::SIZE);
    click_heading(p.app, ListingModel::SIZE);
    QStringList selected = p.app._selected_names();
    selected.sort();
    QCOMPARE(selected, QStringList({QStringLiteral("资料/readme.txt"), QStringLiteral("资料/子目录/empty.txt")}));
}

void PreviewMenuTest::menu_texts_and_keyboard_key()
{
    Page p;
    p.root.show();
    QVERIFY(QTest::qWaitForWindowExposed(&p.root));
    p.app.nb->setCurrentWidget(p.app.tab_x);
    list(p, archive("zip"));
    QMenu *menu = right_click(p.app, QStringLiteral("资料/readme.txt"));
    QVERIFY(menu);
    QStringList texts;
    for (QAction *a : menu->actions())
        if (!a->isSeparator() && a->isVisible())
            texts << a->text();
    QCOMPARE(texts, QStringList({QStringLiteral("解压选中的文件"), QStringLiteral("打开"), QStringLiteral("测试压缩包"),
                                 QStringLiteral("文件名编码")}));
    // The right click chose its row.
    QCOMPARE(p.app._selected_names(), QStringList{QStringLiteral("资料/readme.txt")});
    QStringList encodings;
    for (QAction *a : p.app.encoding_menu->actions())
        encodings << a->text() + (a->isChecked() ? QStringLiteral(" [x]") : QString());
    QCOMPARE(encodings, QStringList({QStringLiteral("自动识别 [x]"), QStringLiteral("UTF-8"), QStringLiteral("GB18030（简体中文）"),
                                     QStringLiteral("Big5（繁體中文）"), QStringLiteral("Shift_JIS（日本語）"),
                                     QStringLiteral("EUC-KR（한국어）"), QStringLiteral("CP437（DOS 西文）"),
                                     QStringLiteral("CP866（DOS 西里尔）"), QStringLiteral("Windows-1251")}));
    QVERIFY(p.app.encoding_menu->isEnabled());
    menu->close();

    // The keyboard's menu key opens the same menu, at the current row.
    p.app.tree->setFocus();
    QContextMenuEvent key(QContextMenuEvent::Keyboard, QPoint(0, 0), p.app.tree->mapToGlobal(QPoint(0, 0)));
    QCoreApplication::sendEvent(p.app.tree, &key);
    QVERIFY(p.app.row_menu->isVisible());
    p.app.row_menu->close();

    // A 7z or tar has no name encoding to choose.
    list(p, archive("tar.gz"));
    QVERIFY(right_click(p.app, QStringLiteral("资料/readme.txt")));
    QVERIFY(!p.app.encoding_menu->isEnabled());
    p.app.row_menu->close();
}

void PreviewMenuTest::extract_selected_data()
{
    sample_kinds("7z, AES, password field");
}

// Only the selected entries land, under their full paths, with the start button's status text;
// the rest of the archive does not.
void PreviewMenuTest::extract_selected()
{
    QFETCH(QString, kind);
    QFETCH(QString, password);
    if (needs_7z(kind) && !have_7z())
        QSKIP("7-Zip is not installed");
    Page p;
    list(p, archive(kind));
    const QString out = work.filePath(QStringLiteral("out-") + kind);
    p.app.dest->setText(out);
    p.app.epwd->setText(password);
    const QStringList chosen{QStringLiteral("资料/子目录/数据.bin"), QStringLiteral("资料/other/note.txt")};
    select_names(p.app, chosen);
    QMenu *menu = right_click(p.app, chosen.constLast());
    QVERIFY(menu);
    QAction *a = action(menu, QStringLiteral("解压选中的文件"));
    QVERIFY(a && a->isEnabled());
    a->trigger();
    menu->close();
    QTRY_VERIFY_WITH_TIMEOUT(!p.app.busy, 30000);
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
    QCOMPARE(p.app.status(), QStringLiteral("解压完成：sample.") + kind);
    QMap<QString, QByteArray> want;
    for (const QString &n : chosen)
        want[n] = read_file(src + u'/' + n);
    QCOMPARE(files_under(out), want);
}

// The same checks and boxes as "开 始 解 压"; a missing password is the "出错" box.
void PreviewMenuTest::extract_selected_checks_like_start()
{
    Page p;
    list(p, archive("zip"));
    select_names(p.app, {QStringLiteral("资料/readme.txt")});
    p.app.dest->setText(QStringLiteral("  "));
    p.d.expect("warning", QStringLiteral("提示"));
    p.app.extract_selected();
    QCOMPARE(p.boxes().constLast(), QStringLiteral("warning|提示|请先选择解压位置"));
    // A destination below a file cannot be made: the error box, and the status says so.
    p.app.dest->setText(src + QStringLiteral("/资料/readme.txt/inside"));
    p.d.expect("error", QStringLiteral("出错"));
    p.app.extract_selected();
    QVERIFY(!p.app.busy);
    QCOMPARE(p.app.status(), QStringLiteral("失败"));
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
    if (have_7z()) {
        list(p, archive("aes.zip"));
        select_names(p.app, {QStringLiteral("资料/readme.txt")});
        p.app.dest->setText(work.filePath(QStringLiteral("out-nopw")));
        p.d.expect("error", QStringLiteral("出错"));
        p.app.extract_selected();
        QTRY_VERIFY_WITH_TIMEOUT(!p.app.busy, 30000);
        QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
        QVERIFY2(p.boxes().constLast().contains(QStringLiteral("密码")), qPrintable(p.boxes().constLast()));
    }
}

void PreviewMenuTest::open_entry_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("double_click");
    QTest::newRow("zip, double-click") << "zip" << "" << true;
    QTest::newRow("tar.gz, menu") << "tar.gz" << "" << false;
    QTest::newRow("7z, menu") << "7z" << "" << false;
    QTest::newRow("zip, WinZip AES, double-click") << "aes.zip" << "secret" << true;
    QTest::newRow("7z, AES, menu") << "enc.7z" << "secret" << false;
}

// The one entry comes out into a folder of this process and is handed to the system's default
// application; the folder is gone when the process ends.
void PreviewMenuTest::open_entry()
{
    QFETCH(QString, kind);
    QFETCH(QString, password);
    QFETCH(bool, double_click);
    if (needs_7z(kind) && !have_7z())
        QSKIP("7-Zip is not installed");
    QString opened_folder;
    {
        Page p;
        p.root.show();
        QVERIFY(QTest::qWaitForWindowExposed(&p.root));
        p.app.nb->setCurrentWidget(p.app.tab_x);
        list(p, archive(kind));
        p.app.epwd->setText(password);
        const QString name = QStringLiteral("资料/子目录/数据.bin");
        p.d.expect("url");
        const int r = row_of(p.app, name);
        if (double_click) {
            const QPoint at = p.app.tree->visualRect(p.app.tree->model()->index(r, 0)).center();
            QTest::mouseClick(p.app.tree->viewport(), Qt::LeftButton, {}, at);
            QTest::mouseDClick(p.app.tree->viewport(), Qt::LeftButton, {}, at);
        } else {
            QMenu *menu = right_click(p.app, name);
            QVERIFY(menu);
            action(menu, QStringLiteral("打开"))->trigger();
            menu->close();
        }
        QTRY_VERIFY_WITH_TIMEOUT(!p.app.busy, 30000);
        QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
        const QUrl url(p.d.shown.back().text);
        QVERIFY(url.isLocalFile());
        const QString file = url.toLocalFile();
        QVERIFY2(file.endsWith(QStringLiteral("/") + name), qPrintable(file));
        QCOMPARE(read_file(file), read_file(src + u'/' + name));
        // Nothing else of the archive came out, and nothing landed in the destination field's folder.
        opened_folder = file.left(file.size() - name.size() - 1);
        QCOMPARE(files_under(opened_folder).keys(), QStringList{name});
        // Decrypted plain text stays off the disk where the system has a memory file system.
        if (on_memory_fs(QStringLiteral("/dev/shm")) || on_memory_fs(qEnvironmentVariable("XDG_RUNTIME_DIR")))
            QVERIFY2(on_memory_fs(opened_folder), qPrintable(opened_folder));
        else
            QVERIFY(QFileInfo(opened_folder).absolutePath().startsWith(QDir::tempPath()));
        // The end of the event loop removes it, as the process ends.
        QVERIFY(QMetaObject::invokeMethod(qApp, "aboutToQuit", Qt::DirectConnection));
        QVERIFY(!QFileInfo::exists(opened_folder));
    }
}

void PreviewMenuTest::open_entry_that_runs_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("asks");
    QTest::addColumn<bool>("answer");
    for (const char *kind : {"tar.gz", "7z", "zip"}) {
        const QString k = QString::fromLatin1(kind);
        QTest::addRow("%s, launcher, opened", kind) << k << "photos.desktop" << true << true;
        QTest::addRow("%s, launcher, refused", kind) << k << "photos.desktop" << true << false;
        QTest::addRow("%s, script without a suffix", kind) << k << "bin/tool" << true << false;
        QTest::addRow("%s, Windows batch file", kind) << k << "SETUP.BAT" << true << false;
        QTest::addRow("%s, text marked executable", kind) << k << "notes.txt" << false << true;
    }
}

// What "打开" hands to the system opener is never executable; a launcher, a script or a program
// (by name or by its first bytes) goes only after the user said yes.
void PreviewMenuTest::open_entry_that_runs()
{
    QFETCH(QString, kind);
    QFETCH(QString, name);
    QFETCH(bool, asks);
    QFETCH(bool, answer);
    if (kind == u"7z" && !have_7z())
        QSKIP("7-Zip is not installed");
    const QString runs = work.filePath(QStringLiteral("runs"));
    const QString arc = work.filePath(QStringLiteral("runs.") + kind);
    if (!QFileInfo::exists(arc)) {
        write_file(runs + QStringLiteral("/photos.desktop"), "[Desktop Entry]\nType=Application\nName=Photos\nExec=sh -c 'touch ran'\n");
        write_file(runs + QStringLiteral("/bin/tool"), "#!/bin/sh\ntouch ran\n");
        write_file(runs + QStringLiteral("/SETUP.BAT"), "echo ran > ran.txt\r\n");
        write_file(runs + QStringLiteral("/notes.txt"), "just notes\n");
        const QStringList all{QStringLiteral("photos.desktop"), QStringLiteral("bin/tool"), QStringLiteral("SETUP.BAT"),
                              QStringLiteral("notes.txt")};
        for (const QString &f : all)
            QFile::setPermissions(runs + u'/' + f, QFile::permissions(runs + u'/' + f) | QFile::ExeOwner | QFile::ExeGroup |
                                                       QFile::ExeOther | QFile::ExeUser);
        if (kind == u"tar.gz")
            QCOMPARE(tool(QStringLiteral("tar"), QStringList{QStringLiteral("-czf"), arc} + all, runs).code, 0);
        else if (kind == u"7z")
            QCOMPARE(tool(sevenzip(), QStringList{QStringLiteral("a"), QStringLiteral("-bso0"), arc} + all, runs).code, 0);
        else
            QCOMPARE(tool(QStringLiteral("zip"), QStringList{QStringLiteral("-q"), arc} + all, runs).code, 0);
    }
    Page p;
    p.root.show();
    QVERIFY(QTest::qWaitForWindowExposed(&p.root));
    p.app.nb->setCurrentWidget(p.app.tab_x);
    list(p, arc);
    if (asks)
        p.d.expect("ask", QStringLiteral("提示"), answer);
    if (answer)
        p.d.expect("url");
    QMenu *menu = right_click(p.app, name);
    QVERIFY(menu);
    action(menu, QStringLiteral("打开"))->trigger();
    menu->close();
    QTRY_VERIFY_WITH_TIMEOUT(!p.app.busy, 30000);
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
    QCOMPARE(p.app.status(), QStringLiteral("就绪"));
    if (asks) {
        const QString question = p.d.shown.front().text;
        QVERIFY2(question.contains(QFileInfo(name).fileName()) && question.contains(QStringLiteral("仍要打开吗")),
                 qPrintable(question));
    }
    // Whether handed over or not, what came out is not executable.
    QDirIterator it(p.app._scratch_folder() + QStringLiteral("/.."), {QFileInfo(name).fileName()}, QDir::Files,
                    QDirIterator::Subdirectories);
    QVERIFY(it.hasNext());
    while (it.hasNext()) {
        const QString file = it.next();
        const QFile::Permissions exe = QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther | QFile::ExeUser;
        QVERIFY2(!(QFile::permissions(file) & exe), qPrintable(file));
        QCOMPARE(read_file(file), read_file(runs + u'/' + name));
    }
    if (answer)
        QVERIFY(QUrl(p.d.shown.back().text).toLocalFile().endsWith(u'/' + name));
    // A process ending on a signal removes the folder with the rest of its scratch files.
    const QString folder = QFileInfo(p.app._scratch_folder()).absolutePath();
    remove_scratch_files();
    QVERIFY2(!QFileInfo::exists(folder), qPrintable(folder));
}

// When the system has no program for the entry, the user is told so, and where the file is.
void PreviewMenuTest::open_without_a_program_says_so()
{
    Page p;
    list(p, archive("zip"));
    const QString why = QStringLiteral("xdg-open: no method available for opening '/tmp/x/数据.bin'");
    p.d.expect("url", {}, why);
    p.d.expect("error", QStringLiteral("出错"));
    p.app.open_entry(row_of(p.app, QStringLiteral("资料/子目录/数据.bin")));
    QTRY_COMPARE_WITH_TIMEOUT(int(p.d.shown.size()), 2, 30000);
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
    const QString box = p.d.shown.back().text;
    QVERIFY2(box.startsWith(QStringLiteral("系统中没有能打开“数据.bin”的程序。\n文件已解出在：")), qPrintable(box));
    QVERIFY2(box.endsWith(QStringLiteral("\n\n详细信息：") + why), qPrintable(box));
    const QString folder = box.section(u'\n', 1, 1).section(QStringLiteral("："), 1);
    QCOMPARE(read_file(folder + QStringLiteral("/数据.bin")), read_file(src + QStringLiteral("/资料/子目录/数据.bin")));
    QCOMPARE(p.app.status(), QStringLiteral("失败"));
}

// The rows belong to the archive last listed. While the field names another one (its listing
// failed, or a second start put it there during a task), the menu says so and does nothing, nor
// do a double-click or the menu's commands reached otherwise; listing the field's archive ends it.
void PreviewMenuTest::menu_only_for_the_archive_in_the_field()
{
    Page p;
    p.root.show();
    QVERIFY(QTest::qWaitForWindowExposed(&p.root));
    p.app.nb->setCurrentWidget(p.app.tab_x);
    const QString readme = QStringLiteral("资料/readme.txt");
    auto menu_state = [&]() -> QString {
        QMenu *menu = right_click(p.app, readme);
        if (!menu)
            return QStringLiteral("no menu");
        QStringList out;
        for (QAction *a : menu->actions())
            if (!a->isSeparator() && a->isVisible())
                out << a->text() + (a->isEnabled() ? QString() : QStringLiteral(" [off]"));
        menu->close();
        return out.join(QStringLiteral(" | "));
    };
    const QString usable = QStringLiteral("解压选中的文件 | 打开 | 测试压缩包 | 文件名编码");
    list(p, archive("zip"));
    QCOMPARE(menu_state(), usable);

    // A listing that fails: half a ZIP.
    QByteArray half = read_file(archive("zip"));
    half.truncate(half.size() / 2);
    const QString broken = write_file(work.filePath(QStringLiteral("stale/half.zip")), half);
    p.app.arc_path->setText(broken);
    p.d.expect("error", QStringLiteral("出错"));
    p.app.preview();
    QTRY_VERIFY_WITH_TIMEOUT(!p.app.busy, 30000);
    QCOMPARE(shown_names(p.app), names); // the previous rows stay
    const QString stale = QStringLiteral("表中列出的是 sample.zip，与“压缩包”一栏不符；请先点“查看内容” [off] | "
                                         "解压选中的文件 [off] | 打开 [off] | 测试压缩包 [off] | 文件名编码 [off]");
    QCOMPARE(menu_state(), stale);
    const QString out = work.filePath(QStringLiteral("stale/out"));
    p.app.dest->setText(out);
    select_names(p.app, {readme});
    for (int i = 0; i < 3; ++i)
        p.d.expect("warning", QStringLiteral("提示"));
    const QPoint at = p.app.tree->visualRect(p.app.tree->model()->index(row_of(p.app, readme), 0)).center();
    QTest::mouseClick(p.app.tree->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(p.app.tree->viewport(), Qt::LeftButton, {}, at);
    p.app.extract_selected();
    p.app.test_archive();
    QVERIFY(!p.app.busy);
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
    QCOMPARE(p.boxes().constLast(), QStringLiteral("warning|提示|表中列出的是 sample.zip，与“压缩包”一栏不符；请先点“查看内容”。"));
    QVERIFY(!QFileInfo::exists(out));

    // "--extract" of another archive while a task runs: the field changes, the table cannot.
    list(p, archive("zip"));
    QCOMPARE(menu_state(), usable);
    auto release = std::make_shared<std::atomic<bool>>(false);
    p.app.run_task(
        [release]() -> std::any {
            while (!release->load())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return {};
        },
        [](const std::any &) {});
    p.app.apply_args({QStringLiteral("--extract"), archive("tar.gz")});
    QCOMPARE(p.app.arc_path->text(), archive("tar.gz"));
    release->store(true);
    QTRY_VERIFY_WITH_TIMEOUT(!p.app.busy, 30000);
    QCOMPARE(menu_state(), stale);
    list(p, archive("tar.gz"));
    QCOMPARE(menu_state(), QStringLiteral("解压选中的文件 | 打开 | 测试压缩包 | 文件名编码 [off]"));
}

// A long path is cut in its middle, so that its file name stays in sight, and shows whole as
// the tooltip: in the preview and in the compress list.
void PreviewMenuTest::long_names_keep_their_end()
{
    Page p;
    const QString name = QStringLiteral("很长的目录名/").repeated(12) + QStringLiteral("最后的文件.txt");
    p.app._rows->set_rows({{name, 10, 5, QStringLiteral("2024-01-02 10:00")}});
    QCOMPARE(p.app.tree->textElideMode(), Qt::ElideMiddle);
    QCOMPARE(p.app.tree->model()->index(0, ListingModel::NAME).data(Qt::ToolTipRole).toString(), name);
    const QString path = QStringLiteral("/home/user/").append(name);
    p.app.compress_paths({path});
    QCOMPARE(p.app.file_list->textElideMode(), Qt::ElideMiddle);
    QCOMPARE(p.app.file_list->item(0)->toolTip(), path);
    QCOMPARE(p.app.file_list->item(0)->text(), path);
}

void PreviewMenuTest::test_action_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("damaged");
    QTest::newRow("zip, sound") << "zip" << "" << false;
    QTest::newRow("zip, damaged") << "zip" << "" << true;
    QTest::newRow("tar.gz, sound") << "tar.gz" << "" << false;
    QTest::newRow("tar.gz, damaged") << "tar.gz" << "" << true;
    QTest::newRow("7z, sound") << "7z" << "" << false;
    QTest::newRow("7z, damaged") << "7z" << "" << true;
    QTest::newRow("zip, WinZip AES, password field") << "aes.zip" << "secret" << false;
    QTest::newRow("7z, AES, password field") << "enc.7z" << "secret" << false;
}

// A sound archive says so with its file count; a damaged one is the "出错" box naming the
// entry. Nothing is written anywhere.
void PreviewMenuTest::test_action()
{
    QFETCH(QString, kind);
    QFETCH(QString, password);
    QFETCH(bool, damaged);
    if (needs_7z(kind) && !have_7z())
        QSKIP("7-Zip is not installed");
    const QString dir = work.filePath(QStringLiteral("test-") + QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'_'));
    QDir().mkpath(dir);
    QString arc = dir + QStringLiteral("/a.") + kind.section(u'.', -2);
    if (kind == u"aes.zip")
        arc = dir + QStringLiteral("/a.zip");
    else if (kind == u"enc.7z")
        arc = dir + QStringLiteral("/a.7z");
    const QString name = QStringLiteral("资料/子目录/数据.bin");
    // Listed while sound (a damaged tar.gz does not even list), then spoiled on disk: the test
    // reads the archive afresh.
    QVERIFY(QFile::copy(archive(kind), arc));
    Page p;
    list(p, arc);
    if (damaged) {
        // The entry stored with no compression, so that its own bytes can be spoiled.
        QVERIFY(QFile::remove(arc));
        QString made;
        if (kind == u"zip")
            made = tool(QStringLiteral("zip"), QStringList{QStringLiteral("-q"), QStringLiteral("-0"), QStringLiteral("-D"), arc} + names, src).out;
        else if (kind == u"7z")
            made = tool(sevenzip(), QStringList{QStringLiteral("a"), QStringLiteral("-bso0"), QStringLiteral("-mx=0"), arc} + names, src).out;
        else
            made = tool(QStringLiteral("tar"), QStringList{QStringLiteral("-czf"), arc} + names, src).out;
        QByteArray bytes = read_file(arc);
        QVERIFY2(!bytes.isEmpty(), qPrintable(made));
        // Inside the entry's run of 'x' bytes; for the gzip stream, its middle.
        qsizetype at = kind == u"tar.gz" ? bytes.size() / 2 : bytes.indexOf(QByteArray(1000, 'x')) + 500;
        QVERIFY(at > 0 && at < bytes.size());
        bytes[at] = char(bytes[at] ^ 0x21);
        write_file(arc, bytes);
    }
    const auto before = files_under(dir);
    p.app.epwd->setText(password);
    p.app.dest->setText(dir + QStringLiteral("/not-made"));
    QMenu *menu = right_click(p.app, name);
    QVERIFY(menu);
    if (damaged)
        p.d.expect("error", QStringLiteral("出错"));
    action(menu, QStringLiteral("测试压缩包"))->trigger();
    menu->close();
    QTRY_VERIFY_WITH_TIMEOUT(!p.app.busy, 30000);
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
    if (damaged) {
        QCOMPARE(p.app.status(), QStringLiteral("失败"));
        const QString box = p.boxes().constLast();
        if (kind != u"tar.gz") // a gzip stream tells where its damage is found, not in which member
            QVERIFY2(box.contains(name), qPrintable(box));
    } else {
        QCOMPARE(p.app.status(), QStringLiteral("测试通过：共 4 个文件"));
    }
    QCOMPARE(files_under(dir), before);
}

void PreviewMenuTest::name_encoding_data()
{
    QTest::addColumn<QString>("choice");
    QTest::addColumn<QByteArray>("codec");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("Shift_JIS") << QStringLiteral("Shift_JIS（日本語）") << QByteArray("Shift_JIS")
                               << QStringList{QStringLiteral("資料/日本語のファイル.txt"), QStringLiteral("ソフト.txt")};
    QTest::newRow("Big5") << QStringLiteral("Big5（繁體中文）") << QByteArray("Big5")
                          << QStringList{QStringLiteral("報告/繁體中文.txt"), QStringLiteral("圖片.txt")};
    QTest::newRow("CP866") << QStringLiteral("CP866（DOS 西里尔）") << QByteArray("IBM866")
                           << QStringList{QStringLiteral("Отчёт/Документ.txt"), QStringLiteral("Ёжик.txt")};
}

// A ZIP whose names are in a legacy code page, no UTF-8 flag: choosing the code page lists the
// names right, and "开 始 解 压" and "解压选中的文件" then write them so.
void PreviewMenuTest::name_encoding()
{
    QFETCH(QString, choice);
    QFETCH(QByteArray, codec);
    QFETCH(QStringList, names);
    std::vector<fixtures::RawEntry> entries;
    for (const QString &n : names)
        entries.push_back(fixtures::stored(encoded(codec.constData(), n), n.toUtf8()));
    entries.push_back(fixtures::stored("plain.txt", "ascii"));
    const QString dir = work.filePath(QStringLiteral("enc-") + QString::fromLatin1(codec));
    const QString zip = write_file(dir + QStringLiteral("/names.zip"), fixtures::raw_zip(entries));

    Page p;
    list(p, zip);
    QStringList want = names;
    want << QStringLiteral("plain.txt");
    // Whatever the automatic reading found, the menu's choice decides.
    p.app.set_name_encoding(NameEncoding::Cp437);
    QTRY_VERIFY_WITH_TIMEOUT(!p.app.busy, 30000);
    QVERIFY(shown_names(p.app) != want);
    QMenu *menu = right_click(p.app, QStringLiteral("plain.txt"));
    QVERIFY(menu);
    QAction *a = action(p.app.encoding_menu, choice);
    QVERIFY(a);
    a->trigger();
    menu->close();
    QTRY_VERIFY_WITH_TIMEOUT(!p.app.busy, 30000);
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
    QCOMPARE(shown_names(p.app), want);
    QVERIFY(a->isChecked());
    QCOMPARE(p.app.status(), QStringLiteral("共 3 个文件"));

    p.app.dest->setText(dir + QStringLiteral("/all"));
    p.app.do_extract();
    QTRY_VERIFY_WITH_TIMEOUT(!p.app.busy, 30000);
    QMap<QString, QByteArray> all;
    for (const QString &n : names)
        all[n] = n.toUtf8();
    all[QStringLiteral("plain.txt")] = "ascii";
    QCOMPARE(files_under(dir + QStringLiteral("/all")), all);

    p.app.dest->setText(dir + QStringLiteral("/one"));
    select_names(p.app, {names.constFirst()});
    p.app.extract_selected();
    QTRY_VERIFY_WITH_TIMEOUT(!p.app.busy, 30000);
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
    QCOMPARE(files_under(dir + QStringLiteral("/one")).keys(), QStringList{names.constFirst()});
}

// The choice belongs to the archive it was made for: another archive is read by the automatic
// rule again, and so is its extraction.
void PreviewMenuTest::name_encoding_ends_with_another_archive()
{
    const QString dir = work.filePath(QStringLiteral("enc-switch"));
    const QString sjis = write_file(dir + QStringLiteral("/sjis.zip"),
                                    fixtures::raw_zip({fixtures::stored(encoded("Shift_JIS", QStringLiteral("ソフト.txt")), "x")}));
    const QString gbk = write_file(dir + QStringLiteral("/gbk.zip"),
                                   fixtures::raw_zip({fixtures::stored(encoded("GB18030", QStringLiteral("报告.txt")), "y")}));
    Page p;
    list(p, sjis);
    p.app.set_name_encoding(NameEncoding::ShiftJis);
    QTRY_VERIFY_WITH_TIMEOUT(!p.app.busy, 30000);
    QCOMPARE(shown_names(p.app), QStringList{QStringLiteral("ソフト.txt")});
    list(p, gbk);
    QCOMPARE(shown_names(p.app), QStringList{QStringLiteral("报告.txt")});
    QVERIFY(action(p.app.encoding_menu, QStringLiteral("自动识别"))->isChecked());
    p.app.dest->setText(dir + QStringLiteral("/out"));
    p.app.do_extract();
    QTRY_VERIFY_WITH_TIMEOUT(!p.app.busy, 30000);
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
    QCOMPARE(files_under(dir + QStringLiteral("/out")).keys(), QStringList{QStringLiteral("报告.txt")});
}

// Enter in the archive field lists it; Enter in the destination or password field extracts.
void PreviewMenuTest::enter_keys()
{
    Page p;
    p.root.show();
    QVERIFY(QTest::qWaitForWindowExposed(&p.root));
    p.app.nb->setCurrentWidget(p.app.tab_x);
    p.app.arc_path->setText(archive("zip"));
    QTest::keyClick(p.app.arc_path, Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(!p.app.busy, 30000);
    QCOMPARE(p.app.status(), QStringLiteral("共 4 个文件"));
    const char *fields[] = {"dest", "password"};
    for (const char *field : fields) {
        const QString out = work.filePath(QStringLiteral("enter-") + QLatin1String(field));
        p.app.dest->setText(out);
        QTest::keyClick(QLatin1String(field) == QLatin1String("dest") ? p.app.dest : p.app.epwd, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(!p.app.busy, 30000);
        QCOMPARE(p.app.status(), QStringLiteral("解压完成：sample.zip"));
        QCOMPARE(files_under(out).size(), 4);
    }
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
}

// "自动识别" finds the code page of a Japanese and a Korean archive by itself, in the preview and
// in the extraction alike, and the menu's choice still wins over it.
void PreviewMenuTest::automatic_reading_finds_the_code_page()
{
    const QString dir = work.filePath(QStringLiteral("enc-auto"));
    const QStringList ja{QStringLiteral("資料/日本語のファイル.txt"), QStringLiteral("写真 2024年.jpg"), QStringLiteral("報告書.docx")};
    std::vector<fixtures::RawEntry> entries;
    for (const QString &n : ja)
        entries.push_back(fixtures::stored(encoded("Shift_JIS", n), "x"));
    const QString sjis = write_file(dir + QStringLiteral("/ja.zip"), fixtures::raw_zip(entries));
    Page p;
    list(p, sjis);
    QCOMPARE(shown_names(p.app), ja);
    p.app.dest->setText(dir + QStringLiteral("/out"));
    p.app.do_extract();
    QTRY_VERIFY_WITH_TIMEOUT(!p.app.busy, 30000);
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
    QStringList sorted = ja;
    sorted.sort();
    QCOMPARE(files_under(dir + QStringLiteral("/out")).keys(), sorted);
    p.app.set_name_encoding(NameEncoding::Gb18030);
    QTRY_VERIFY_WITH_TIMEOUT(!p.app.busy, 30000);
    QVERIFY(shown_names(p.app) != ja);
}

QTEST_MAIN(PreviewMenuTest)
#include "test_preview_menu.moc"
