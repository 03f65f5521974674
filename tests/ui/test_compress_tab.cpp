// The compress page: the output-name rule, format switching, every check of do_compress in
// its order, and compression into each format through the real engine.
#include "tab_fixtures.h"

#include "engine/archive_kinds.h"
#include "engine/support.h"

#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QPushButton>
#include <QTabWidget>
#include <QUrl>

using namespace parvela;
using namespace tabs_fixtures;

namespace {

// Chooses a format the way a user does, with the arrow keys on the combo box.
void choose_format(App &app, const QString &name)
{
    const int want = app.fmt->findText(name);
    QVERIFY(want >= 0);
    while (app.fmt->currentIndex() != want)
        QTest::keyClick(app.fmt, app.fmt->currentIndex() < want ? Qt::Key_Down : Qt::Key_Up);
}

QString home_file(const QString &name) { return QDir::toNativeSeparators(QDir::home().filePath(name)); }

// What a real archiver lists inside `archive`, one name a line.
QString listing_of(const QString &archive, const QString &format, const QString &password = {})
{
    ToolResult r;
    if (format == u"TAR.GZ")
        r = tool(QStringLiteral("tar"), {QStringLiteral("-tzf"), archive});
    else
        r = tool(sevenzip(), {QStringLiteral("l"), QStringLiteral("-ba"), QStringLiteral("-slt"),
                              QStringLiteral("-p") + password, archive});
    return r.code == 0 ? r.out : QString();
}

} // namespace

class CompressTabTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void page_layout();
    void suggest_out_data();
    void suggest_out();
    void format_change_data();
    void format_change();
    void add_files_lists_each_path_text_once();
    void cancelled_add_files_still_proposes_home();
    void add_folder();
    void compress_command();
    void remove_selected_takes_every_selected_row();
    void browse_out_data();
    void browse_out();
    void checks_in_order_data();
    void checks_in_order();
    void overwrite_no_keeps_target();
    void drop_adds_like_add_files_data();
    void drop_adds_like_add_files();
    void compress_each_format_data();
    void compress_each_format();
    void overwrite_yes_replaces_target();
    void double_start_runs_one_task();
    void engine_failure_keeps_page();
    void enter_on_a_focused_button_presses_it_data();
    void enter_on_a_focused_button_presses_it();

private:
    QTemporaryDir tmp;
    QString T; // the scratch folder, in the platform's form
};

void CompressTabTest::initTestCase()
{
    QVERIFY(tmp.isValid());
    T = QDir::toNativeSeparators(tmp.path());
    QDir().mkpath(tmp.filePath(QStringLiteral("photos")));
    for (const char *f : {"report.final.docx", ".profile", "Makefile"})
        write_file(tmp.filePath(QLatin1String(f)), "x");
    settle_support();
}

void CompressTabTest::page_layout()
{
    Page p;
    QStringList texts;
    for (QPushButton *b : p.app.tab_c->findChildren<QPushButton *>())
        texts << b->text();
    QCOMPARE(texts, QStringList({QStringLiteral("添加文件"), QStringLiteral("添加文件夹"), QStringLiteral("移除所选"),
                                 QStringLiteral("清空"), QStringLiteral("浏览"), QStringLiteral("开 始 压 缩")}));
    QCOMPARE(p.app.file_list->selectionMode(), QAbstractItemView::ExtendedSelection);
    QStringList formats;
    for (int i = 0; i < p.app.fmt->count(); ++i)
        formats << p.app.fmt->itemText(i);
    QCOMPARE(formats, QStringList({QStringLiteral("ZIP"), QStringLiteral("7Z"), QStringLiteral("TAR.GZ")}));
    QCOMPARE(p.app.fmt->currentText(), QStringLiteral("ZIP"));
    QVERIFY(!p.app.fmt->isEditable());
    QCOMPARE(p.app.pwd->echoMode(), QLineEdit::Password);
    QVERIFY(p.app.out_path->text().isEmpty());
}

// "@" stands for the scratch folder, which is also the current folder.
void CompressTabTest::suggest_out_data()
{
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::newRow("folder") << QStringList{"@/photos"} << "ZIP" << "" << "@/photos.zip";
    QTest::newRow("folder with trailing separator") << QStringList{"@/photos/"} << "7Z" << "" << "@/photos.7z";
    QTest::newRow("relative with dot segments") << QStringList{"photos/../report.final.docx"} << "ZIP" << ""
                                                << "@/report.final.zip";
    QTest::newRow("only the final extension goes") << QStringList{"@/report.final.docx"} << "TAR.GZ" << ""
                                                   << "@/report.final.tar.gz";
    QTest::newRow("hidden file keeps its whole name") << QStringList{"@/.profile"} << "ZIP" << ""
                                                      << "@/.profile.zip";
    QTest::newRow("first item decides") << QStringList{"@/Makefile", "@/photos"} << "ZIP" << ""
                                        << "@/Makefile.zip";
    QTest::newRow("name beginning with a colon") << QStringList{"@/:notes.txt"} << "ZIP" << "" << "@/:notes.zip";
    QTest::newRow("missing path counts as a file") << QStringList{"@/gone.txt"} << "ZIP" << "" << "@/gone.zip";
    QTest::newRow("root folder gives the suffix alone") << QStringList{"/"} << "ZIP" << "" << "/.zip";
    QTest::newRow("typed path is kept") << QStringList{"@/photos"} << "ZIP" << " /x/mine.7z " << " /x/mine.7z ";
    QTest::newRow("white space only counts as empty")
        << QStringList{"@/photos"} << "ZIP" << QStringLiteral("\u3000 \u00a0\t") << "@/photos.zip";
    QTest::newRow("empty list proposes the home folder") << QStringList{} << "ZIP" << "" << "~/压缩包.zip";
}

void CompressTabTest::suggest_out()
{
    QFETCH(QStringList, items);
    QFETCH(QString, format);
    QFETCH(QString, before);
    QFETCH(QString, after);
    QDir::setCurrent(tmp.path());
    for (QString &i : items)
        i.replace(u'@', T);
    after.replace(u'@', T);
    if (after.startsWith(u'~'))
        after = home_file(after.mid(2));
    Page p;
    p.app.fmt->setCurrentText(format);
    p.app.out_path->setText(before);
    p.app._add_items(items);
    p.app._suggest_out();
    QCOMPARE(p.app.out_path->text(), QDir::toNativeSeparators(after));
}

void CompressTabTest::format_change_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("after");
    QTest::newRow("upper-case .ZIP to 7Z") << "ZIP" << "d:/x/Data.ZIP" << "7Z" << "d:/x/Data.7z";
    QTest::newRow(".tar.gz to ZIP") << "TAR.GZ" << "d:/x/data.tar.gz" << "ZIP" << "d:/x/data.zip";
    QTest::newRow(".7z to TAR.GZ") << "7Z" << "/x/a.7Z" << "TAR.GZ" << "/x/a.tar.gz";
    QTest::newRow("other suffix untouched") << "ZIP" << "/x/a.rar" << "7Z" << "/x/a.rar";
    QTest::newRow("no suffix untouched") << "ZIP" << "/x/name" << "TAR.GZ" << "/x/name";
    QTest::newRow("trimmed before the change") << "ZIP" << "  /x/a.zip \u3000" << "7Z" << "/x/a.7z";
    QTest::newRow("empty proposes with the new suffix") << "ZIP" << "" << "7Z" << "~/压缩包.7z";
}

void CompressTabTest::format_change()
{
    QFETCH(QString, from);
    QFETCH(QString, before);
    QFETCH(QString, to);
    QFETCH(QString, after);
    if (after.startsWith(u'~'))
        after = home_file(after.mid(2));
    Page p;
    p.app.fmt->setCurrentText(from);
    p.app.out_path->setText(before);
    choose_format(p.app, to);
    QCOMPARE(p.app.fmt->currentText(), to);
    QCOMPARE(p.app.out_path->text(), after);
}

void CompressTabTest::add_files_lists_each_path_text_once()
{
    Page p;
    const QString a = T + QStringLiteral("/Makefile");
    const QString b = T + QStringLiteral("/.profile");
    const QString a_again = T + QStringLiteral("//Makefile"); // the same file, written another way
    p.d.expect("open_files", QStringLiteral("选择要压缩的文件"), QStringList{a});
    p.d.expect("open_files", QStringLiteral("选择要压缩的文件"), QStringList{b, a, b, a_again});
    p.app.add_files();
    p.app.add_files();
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
    QCOMPARE(p.app.items, QStringList({a, b, a_again}));
    QStringList rows;
    for (int i = 0; i < p.app.file_list->count(); ++i)
        rows << p.app.file_list->item(i)->text();
    QCOMPARE(rows, p.app.items);
    QCOMPARE(p.app.out_path->text(), QDir::toNativeSeparators(T + QStringLiteral("/Makefile.zip")));
}

void CompressTabTest::cancelled_add_files_still_proposes_home()
{
    Page p;
    p.d.expect("open_files", {}, QStringList{});
    p.app.add_files();
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
    QVERIFY(p.app.items.isEmpty());
    QCOMPARE(p.app.out_path->text(), home_file(QStringLiteral("压缩包.zip")));
}

void CompressTabTest::add_folder()
{
    Page p;
    const QString photos = T + QStringLiteral("/photos");
    p.d.expect("folder", QStringLiteral("选择要压缩的文件夹"), QString());
    p.d.expect("folder", QStringLiteral("选择要压缩的文件夹"), photos);
    p.d.expect("folder", QStringLiteral("选择要压缩的文件夹"), photos);
    p.app.add_folder(); // cancelled: nothing listed, nothing proposed
    QVERIFY(p.app.items.isEmpty());
    QVERIFY(p.app.out_path->text().isEmpty());
    p.app.add_folder();
    p.app.out_path->clear();
    p.app.add_folder(); // already listed: no second row, and no new proposal either
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
    QCOMPARE(p.app.items, QStringList{photos});
    QCOMPARE(p.app.file_list->count(), 1);
    QVERIFY(p.app.out_path->text().isEmpty());
}

void CompressTabTest::compress_command()
{
    Page p;
    const QString x = T + QStringLiteral("/Makefile");
    const QString y = T + QStringLiteral("/photos");
    p.app.nb->setCurrentWidget(p.app.tab_x);
    p.app.apply_args({QStringLiteral("--compress"), QString(), x, x});
    QCOMPARE(p.app.items, QStringList{x});
    QCOMPARE(p.app.nb->currentWidget(), p.app.tab_c);
    QCOMPARE(p.app.out_path->text(), QDir::toNativeSeparators(T + QStringLiteral("/Makefile.zip")));
    p.app.apply_args({QStringLiteral("--compress"), y, x});
    QCOMPARE(p.app.items, QStringList({x, y}));
    QCOMPARE(p.app.file_list->count(), 2);
    QCOMPARE(p.app.out_path->text(), QDir::toNativeSeparators(T + QStringLiteral("/Makefile.zip")));
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
}

void CompressTabTest::remove_selected_takes_every_selected_row()
{
    Page p;
    p.root.show();
    QVERIFY(QTest::qWaitForWindowExposed(&p.root));
    p.app._add_items({"a", "b", "c", "d", "e", "f"});
    p.app.out_path->setText(QStringLiteral("/keep/out.zip"));
    auto select = [&](std::initializer_list<int> rows) {
        p.app.file_list->clearSelection();
        for (int r : rows)
            p.app.file_list->item(r)->setSelected(true);
    };

    select({4, 1, 3}); // a non-contiguous selection, chosen out of order
    p.app.file_list->setFocus();
    QTest::keyClick(p.app.file_list, Qt::Key_Delete);
    QCOMPARE(p.app.items, QStringList({"a", "c", "f"}));

    select({0, 2});
    button(p.app.tab_c, QStringLiteral("移除所选"))->click();
    QCOMPARE(p.app.items, QStringList{"c"});
    QCOMPARE(p.app.file_list->count(), 1);
    QCOMPARE(p.app.file_list->item(0)->text(), QStringLiteral("c"));

    button(p.app.tab_c, QStringLiteral("清空"))->click();
    QVERIFY(p.app.items.isEmpty());
    QCOMPARE(p.app.file_list->count(), 0);
    QCOMPARE(p.app.out_path->text(), QStringLiteral("/keep/out.zip"));
}

void CompressTabTest::browse_out_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("asked");
    QTest::addColumn<QString>("after");
    QTest::newRow("7Z chosen") << "7Z" << "/chosen/b.7z" << ".7z|压缩包.7z|压缩包 (*.7z);;所有文件 (*.*)"
                               << "/chosen/b.7z";
    QTest::newRow("TAR.GZ cancelled") << "TAR.GZ" << ""
                                      << ".tar.gz|压缩包.tar.gz|压缩包 (*.tar.gz);;所有文件 (*.*)"
                                      << "/old.zip";
}

void CompressTabTest::browse_out()
{
    QFETCH(QString, format);
    QFETCH(QString, answer);
    QFETCH(QString, asked);
    QFETCH(QString, after);
    Page p;
    p.app.fmt->setCurrentText(format);
    p.app.out_path->setText(QStringLiteral("/old.zip"));
    p.d.expect("save_as", QStringLiteral("保存压缩包"), answer);
    p.app.browse_out();
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
    QCOMPARE(p.d.shown.at(0).text, asked);
    QCOMPARE(p.app.out_path->text(), after);
}

// Each row breaks every check from its own on, so only the first failing check may speak.
void CompressTabTest::checks_in_order_data()
{
    QTest::addColumn<bool>("with_items");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("warning");
    QTest::newRow("no items") << false << "" << "请先添加要压缩的文件或文件夹";
    QTest::newRow("no target") << true << QStringLiteral(" \u3000") << "请先选择保存位置";
    QTest::newRow("TAR.GZ password refused before the overwrite question")
        << true << "@existing" << "TAR.GZ 不支持密码加密，请改用 ZIP 或 7Z";
}

void CompressTabTest::checks_in_order()
{
    QFETCH(bool, with_items);
    QFETCH(QString, out);
    QFETCH(QString, warning);
    const QString existing = write_file(tmp.filePath(QStringLiteral("existing.tar.gz")), "old");
    out.replace(QStringLiteral("@existing"), existing);
    Page p;
    if (with_items)
        p.app._add_items({T + QStringLiteral("/photos")});
    p.app.out_path->setText(out);
    p.app.fmt->setCurrentText(QStringLiteral("TAR.GZ"));
    p.app.pwd->setText(QStringLiteral("secret"));
    p.d.expect("warning", QStringLiteral("提示"));
    button(p.app.tab_c, QStringLiteral("开 始 压 缩"))->click();
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
    QCOMPARE(p.d.shown.at(0).text, warning);
    QVERIFY(!p.app.busy);
    QCOMPARE(p.app.status(), QStringLiteral("就绪"));
    QCOMPARE(read_file(existing), QByteArray("old"));
}

void CompressTabTest::overwrite_no_keeps_target()
{
    const QString target = write_file(tmp.filePath(QStringLiteral("keep.zip")), "old");
    Page p;
    p.app._add_items({T + QStringLiteral("/photos")});
    p.app.out_path->setText(target);
    p.d.expect("ask", QStringLiteral("确认"), false);
    p.app.do_compress();
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
    QCOMPARE(p.d.shown.at(0).text, QStringLiteral("目标文件已存在，是否覆盖？"));
    QVERIFY(!p.app.busy);
    QCOMPARE(read_file(target), QByteArray("old"));
}

void CompressTabTest::drop_adds_like_add_files_data()
{
    QTest::addColumn<QString>("spot");
    QTest::newRow("on the list") << "list";
    QTest::newRow("on the output field") << "out";
    QTest::newRow("on a button") << "button";
}

void CompressTabTest::drop_adds_like_add_files()
{
    QFETCH(QString, spot);
    Page p;
    const QString photos = T + QStringLiteral("/photos");
    const QString file = T + QStringLiteral("/Makefile");
    p.app._add_items({file});
    QWidget *w = spot == u"list"  ? p.app.file_list
                 : spot == u"out" ? static_cast<QWidget *>(p.app.out_path)
                                  : button(p.app.tab_c, QStringLiteral("浏览"));
    QVERIFY(drop_on(p.root, w,
                    {QUrl::fromLocalFile(photos), QUrl::fromLocalFile(file), QUrl::fromLocalFile(photos)}));
    QCOMPARE(p.app.items, QStringList({file, QDir::toNativeSeparators(photos)}));
    QCOMPARE(p.app.file_list->count(), 2);
    QCOMPARE(p.app.out_path->text(), QDir::toNativeSeparators(T + QStringLiteral("/Makefile.zip")));
}

// --- with the real engine ----------------------------------------------------------------

void CompressTabTest::compress_each_format_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("password");
    QTest::newRow("ZIP") << "ZIP" << "";
    QTest::newRow("ZIP with AES password") << "ZIP" << " pass word ";
    QTest::newRow("7Z") << "7Z" << "";
    QTest::newRow("7Z with password") << "7Z" << "密码123";
    QTest::newRow("TAR.GZ") << "TAR.GZ" << "";
}

void CompressTabTest::compress_each_format()
{
    QFETCH(QString, format);
    QFETCH(QString, password);
    if (format == u"7Z" && !HAS_7Z)
        QSKIP("7-Zip is not installed");
    if ((format == u"7Z" || !password.isEmpty()) && sevenzip().isEmpty())
        QSKIP("7-Zip is needed to read the result");
    if (format == u"ZIP" && !password.isEmpty() && !HAS_AESZIP)
        QSKIP("libzip has no AES support here");
    QTemporaryDir work;
    const QStringList names = make_tree(work.path());
    const QString folder = work.filePath(QStringLiteral("资料"));
    Page p;
    p.app.apply_args({QStringLiteral("--compress"), folder});
    choose_format(p.app, format);
    p.app.pwd->setText(password);
    const QString target = p.app.out_path->text();
    QCOMPARE(target, QDir::toNativeSeparators(folder) + suffix_of_format(format));
    button(p.app.tab_c, QStringLiteral("开 始 压 缩"))->click();
    QVERIFY(p.app.busy);
    QTRY_VERIFY_WITH_TIMEOUT(!p.app.busy, 60000);
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
    QCOMPARE(p.app.status(), QStringLiteral("压缩完成：资料") + suffix_of_format(format));
    // Nothing on the page is reset afterwards.
    QCOMPARE(p.app.items, QStringList{folder});
    QCOMPARE(p.app.out_path->text(), target);
    QCOMPARE(p.app.fmt->currentText(), format);
    QCOMPARE(p.app.pwd->text(), password);

    const QString listed = listing_of(target, format, password);
    for (const QString &n : names)
        QVERIFY2(listed.contains(n), qPrintable(n + QStringLiteral(" not in:\n") + listed));
    if (!password.isEmpty()) {
        const ToolResult wrong = tool(sevenzip(), {QStringLiteral("t"), QStringLiteral("-pwrong"), target});
        QVERIFY2(wrong.code != 0, "the archive opens with a wrong password");
        const ToolResult right = tool(sevenzip(), {QStringLiteral("t"), QStringLiteral("-p") + password, target});
        QVERIFY2(right.code == 0, qPrintable(right.out));
    }
}

void CompressTabTest::overwrite_yes_replaces_target()
{
    if (sevenzip().isEmpty())
        QSKIP("7-Zip is needed to read the result");
    QTemporaryDir work;
    const QStringList names = make_tree(work.path());
    const QString target = write_file(work.filePath(QStringLiteral("out.zip")), "not an archive");
    Page p;
    p.app._add_items({work.filePath(QStringLiteral("资料"))});
    p.app.out_path->setText(target);
    p.d.expect("ask", QStringLiteral("确认"), true);
    p.app.do_compress();
    QTRY_VERIFY_WITH_TIMEOUT(!p.app.busy, 60000);
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
    QCOMPARE(p.app.status(), QStringLiteral("压缩完成：out.zip"));
    QVERIFY(listing_of(target, QStringLiteral("ZIP")).contains(names.at(0)));
}

void CompressTabTest::double_start_runs_one_task()
{
    QTemporaryDir work;
    const QStringList names = make_tree(work.path());
    Page p;
    p.app._add_items({work.filePath(QStringLiteral("资料"))});
    p.app.out_path->setText(work.filePath(QStringLiteral("twice.tar.gz")));
    p.app.fmt->setCurrentText(QStringLiteral("TAR.GZ"));
    QPushButton *start = button(p.app.tab_c, QStringLiteral("开 始 压 缩"));
    start->click();
    // Had a second task started, the emptied list would raise a warning (or the written
    // archive the overwrite question); the script expects no question at all.
    p.app.clear_files();
    start->click();
    QTRY_VERIFY_WITH_TIMEOUT(!p.app.busy, 60000);
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
    QCOMPARE(p.app.status(), QStringLiteral("压缩完成：twice.tar.gz"));
    // The task works on the list as it was when it started.
    const QString listed = listing_of(work.filePath(QStringLiteral("twice.tar.gz")), QStringLiteral("TAR.GZ"));
    QVERIFY2(listed.contains(names.at(1)), qPrintable(listed));
}

void CompressTabTest::engine_failure_keeps_page()
{
    // The folder of the target is not created: the task fails with the error box.
    Page p;
    p.app._add_items({T + QStringLiteral("/Makefile")});
    const QString target = T + QStringLiteral("/no/such/folder/x.zip");
    p.app.out_path->setText(target);
    p.d.expect("error", QStringLiteral("出错"));
    p.app.do_compress();
    QTRY_VERIFY_WITH_TIMEOUT(!p.app.busy, 60000);
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
    QCOMPARE(p.app.status(), QStringLiteral("失败"));
    QVERIFY(!QFileInfo::exists(T + QStringLiteral("/no")));
    QCOMPARE(p.app.out_path->text(), target);
}

void CompressTabTest::enter_on_a_focused_button_presses_it_data()
{
    QTest::addColumn<bool>("extract_page");
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("shown"); // kind|title of the box or chooser the button opens
    QTest::newRow("添加文件, Enter") << false << "添加文件" << int(Qt::Key_Return) << "open_files|选择要压缩的文件";
    QTest::newRow("添加文件夹, keypad Enter") << false << "添加文件夹" << int(Qt::Key_Enter) << "folder|选择要压缩的文件夹";
    QTest::newRow("开 始 压 缩, Enter") << false << "开 始 压 缩" << int(Qt::Key_Return) << "warning|提示";
    QTest::newRow("开 始 压 缩, Space") << false << "开 始 压 缩" << int(Qt::Key_Space) << "warning|提示";
    QTest::newRow("查看内容, Enter") << true << "查看内容" << int(Qt::Key_Return) << "warning|提示";
    QTest::newRow("开 始 解 压, Enter") << true << "开 始 解 压" << int(Qt::Key_Return) << "warning|提示";
}

// As on Windows, Enter presses the button that has the focus, as Space does.
void CompressTabTest::enter_on_a_focused_button_presses_it()
{
    QFETCH(bool, extract_page);
    QFETCH(QString, button);
    QFETCH(int, key);
    QFETCH(QString, shown);
    Page p;
    p.root.show();
    QVERIFY(QTest::qWaitForWindowExposed(&p.root));
    QWidget *page = extract_page ? p.app.tab_x : p.app.tab_c;
    p.app.nb->setCurrentWidget(page);
    p.d.expect(shown.section(u'|', 0, 0), shown.section(u'|', 1));
    QPushButton *b = tabs_fixtures::button(page, button);
    b->setFocus();
    QVERIFY(b->hasFocus());
    if (key == Qt::Key_Space)
        QTest::keyClick(b, Qt::Key_Space);
    else
        QTest::keyClick(b, Qt::Key(key), key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
    QCOMPARE(int(p.d.shown.size()), 1);
}

QTEST_MAIN(CompressTabTest)
#include "test_compress_tab.moc"
