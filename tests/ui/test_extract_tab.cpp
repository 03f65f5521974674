// The extract page: the default destination, every check of preview and do_extract in its
// order, and previews and extractions of archives made by real archivers.
#include "tab_fixtures.h"

#include "engine/progress.h"
#include "engine/support.h"
#include "ui/listing_model.h"

#include <QHeaderView>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeView>
#include <QUrl>

using namespace parvela;
using namespace tabs_fixtures;

namespace {

QStringList names_in_table(const App &app)
{
    QStringList names;
    const QAbstractItemModel *m = app.tree->model();
    for (int r = 0; r < m->rowCount(); ++r)
        names << m->index(r, ListingModel::NAME).data().toString();
    names.sort();
    return names;
}

} // namespace

class ExtractTabTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void page_layout();
    void default_dest_data();
    void default_dest();
    void browse_arc_and_dest();
    void preview_refusals_data();
    void preview_refusals();
    void extract_checks_in_order_data();
    void extract_checks_in_order();
    void unmakeable_destination_is_an_error_box_data();
    void unmakeable_destination_is_an_error_box();
    void extract_command_uses_last_path();
    void extract_command_while_busy_only_fills_fields();
    void preview_each_kind_data();
    void preview_each_kind();
    void extract_each_kind_data();
    void extract_each_kind();
    void aes_zip_previews_without_password();
    void failed_preview_keeps_rows();
    void drop_archive_opens_it();

private:
    // Archives of the sample tree made by real tools, one per kind; key: "zip", "7z", "tar.gz", "tar.bz2".
    QString archive(const QString &kind) const { return work.filePath(QStringLiteral("sample.") + kind); }

    QTemporaryDir work;
    QStringList names;
};

void ExtractTabTest::initTestCase()
{
    settle_support();
    QVERIFY(work.isValid());
    names = make_tree(work.path());
    names.sort();
    // Files only, no folder entries, so every tool lists exactly the three files.
    QCOMPARE(tool(QStringLiteral("zip"), QStringList{QStringLiteral("-q"), QStringLiteral("-D"), archive("zip")} + names,
                  work.path()).code, 0);
    QCOMPARE(tool(QStringLiteral("tar"), QStringList{QStringLiteral("-czf"), archive("tar.gz")} + names, work.path()).code, 0);
    QCOMPARE(tool(QStringLiteral("tar"), QStringList{QStringLiteral("-cjf"), archive("tar.bz2")} + names, work.path()).code, 0);
    if (!sevenzip().isEmpty()) {
        QCOMPARE(tool(sevenzip(), QStringList{QStringLiteral("a"), QStringLiteral("-bso0"), archive("7z")} + names,
                      work.path()).code, 0);
        QCOMPARE(tool(sevenzip(), QStringList{QStringLiteral("a"), QStringLiteral("-bso0"), QStringLiteral("-tzip"),
                                              QStringLiteral("-mem=AES256"), QStringLiteral("-psecret"),
                                              archive("aes.zip")} + names,
                      work.path()).code, 0);
    }
}

void ExtractTabTest::page_layout()
{
    Page p;
    QStringList texts;
    for (QPushButton *b : p.app.tab_x->findChildren<QPushButton *>())
        texts << b->text();
    QCOMPARE(texts, QStringList({QStringLiteral("浏览"), QStringLiteral("查看内容"), QStringLiteral("浏览"),
                                 QStringLiteral("开 始 解 压")}));
    p.app.nb->setCurrentWidget(p.app.tab_x);
    p.root.show();
    QVERIFY(QTest::qWaitForWindowExposed(&p.root));
    QAbstractItemModel *m = p.app.tree->model();
    QCOMPARE(m->columnCount(), 4);
    QStringList headings;
    QList<int> widths;
    for (int c = 0; c < 4; ++c) {
        headings << m->headerData(c, Qt::Horizontal).toString();
        widths << p.app.tree->columnWidth(c);
    }
    QCOMPARE(headings, QStringList({QStringLiteral("文件名"), QStringLiteral("原大小"), QStringLiteral("压缩后"),
                                    QStringLiteral("修改时间")}));
    // The name column is 340 wide at least and takes the rest of the table's width.
    QVERIFY2(widths.at(0) >= 340, qPrintable(QString::number(widths.at(0))));
    QCOMPARE(widths.mid(1), QList<int>({90, 90, 130}));
    QCOMPARE(widths.at(0) + 310, p.app.tree->viewport()->width());
    QVERIFY(!p.app.tree->rootIsDecorated());
    QVERIFY(p.app.tree->uniformRowHeights());
    QCOMPARE(p.app.epwd->echoMode(), QLineEdit::Password);

    p.app._rows->set_rows({{QStringLiteral("a.txt"), 1536, 100, QStringLiteral("2024-05-06 07:08")}});
    auto cell = [&](int col, int role) { return m->index(0, col).data(role); };
    QCOMPARE(cell(ListingModel::SIZE, Qt::DisplayRole).toString(), QStringLiteral("1.5 KB"));
    QCOMPARE(cell(ListingModel::CSIZE, Qt::DisplayRole).toString(), QStringLiteral("100 B"));
    QCOMPARE(cell(ListingModel::MTIME, Qt::DisplayRole).toString(), QStringLiteral("2024-05-06 07:08"));
    auto align = [&](int col) { return cell(col, Qt::TextAlignmentRole).value<Qt::Alignment>() & Qt::AlignHorizontal_Mask; };
    QCOMPARE(align(ListingModel::NAME), Qt::AlignLeft);
    QCOMPARE(align(ListingModel::SIZE), Qt::AlignRight);
    QCOMPARE(align(ListingModel::CSIZE), Qt::AlignRight);
    QCOMPARE(align(ListingModel::MTIME), Qt::AlignHCenter);
    // A format that does not tell the compressed size shows "-".
    p.app._rows->set_rows({{QStringLiteral("b"), 0, std::nullopt, QStringLiteral("-")}});
    QCOMPARE(cell(ListingModel::CSIZE, Qt::DisplayRole).toString(), QStringLiteral("-"));
}

void ExtractTabTest::default_dest_data()
{
    QTest::addColumn<QString>("archive");
    QTest::addColumn<QString>("dest");
    QTest::newRow("tar.gz") << "/in/photos.tar.gz" << "/in/photos_解压";
    QTest::newRow("zip") << "/in/a.zip" << "/in/a_解压";
    QTest::newRow("upper-case TAR.bz2") << "backup.TAR.bz2" << "backup_解压";
    QTest::newRow("tgz") << "data.tgz" << "data_解压";
    QTest::newRow("relative folder kept as written") << "sub/./x.7z" << "sub/./x_解压";
    QTest::newRow("only one .tar dropped") << "/a/b.tar.tar" << "/a/b_解压";
    QTest::newRow("hidden name") << "/a/.zip" << "/a/.zip_解压";
}

void ExtractTabTest::default_dest()
{
    QFETCH(QString, archive);
    QFETCH(QString, dest);
    QCOMPARE(App::_default_dest(archive), dest);
}

void ExtractTabTest::browse_arc_and_dest()
{
    Page p;
    const QString filter = QStringLiteral("压缩包 (*.zip *.7z *.tar.gz *.tgz *.tar.bz2 *.tbz2 *.tar);;所有文件 (*.*)");
    p.d.expect("open_file", QStringLiteral("选择压缩包"), QString());
    p.d.expect("open_file", QStringLiteral("选择压缩包"), QStringLiteral("/in/a.zip"));
    p.d.expect("open_file", QStringLiteral("选择压缩包"), QStringLiteral("/in/b.7z"));
    p.d.expect("folder", QStringLiteral("选择解压位置"), QString());
    p.d.expect("folder", QStringLiteral("选择解压位置"), QStringLiteral("/out/here"));
    p.app.browse_arc(); // cancelled
    QVERIFY(p.app.arc_path->text().isEmpty());
    QVERIFY(p.app.dest->text().isEmpty());
    p.app.browse_arc();
    QCOMPARE(p.app.arc_path->text(), QStringLiteral("/in/a.zip"));
    QCOMPARE(p.app.dest->text(), QStringLiteral("/in/a_解压"));
    p.app.browse_arc(); // a destination already there is kept
    QCOMPARE(p.app.arc_path->text(), QStringLiteral("/in/b.7z"));
    QCOMPARE(p.app.dest->text(), QStringLiteral("/in/a_解压"));
    p.app.browse_dest();
    QCOMPARE(p.app.dest->text(), QStringLiteral("/in/a_解压"));
    p.app.browse_dest();
    QCOMPARE(p.app.dest->text(), QStringLiteral("/out/here"));
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
    QCOMPARE(p.d.shown.at(0).text, filter);
    QCOMPARE(p.app.tree->model()->rowCount(), 0); // choosing does not preview
    QVERIFY(!p.app.busy);
}

void ExtractTabTest::preview_refusals_data()
{
    QTest::addColumn<QString>("arc");
    QTest::addColumn<QString>("box");
    QTest::newRow("empty") << QStringLiteral(" \u3000") << "warning|提示|请先选择要查看的压缩包";
    QTest::newRow("missing") << "@/nothing.zip" << "warning|提示|请先选择要查看的压缩包";
    QTest::newRow("a folder") << "@" << "warning|提示|请先选择要查看的压缩包";
    QTest::newRow("a zip named .txt") << "@/notes.txt" << "error|提示|不支持的格式，仅支持 ZIP / 7Z / TAR.GZ";
}

void ExtractTabTest::preview_refusals()
{
    QFETCH(QString, arc);
    QFETCH(QString, box);
    QFile::copy(archive("zip"), work.filePath(QStringLiteral("notes.txt")));
    arc.replace(u'@', work.path());
    Page p;
    p.app.arc_path->setText(arc);
    p.d.expect(box.section(u'|', 0, 0));
    button(p.app.tab_x, QStringLiteral("查看内容"))->click();
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
    QCOMPARE(p.boxes(), QStringList{box});
    QVERIFY(!p.app.busy);
    QCOMPARE(p.app.status(), QStringLiteral("就绪"));
}

// Each row breaks every check from its own on; only the first failing one may speak, and
// nothing is created.
void ExtractTabTest::extract_checks_in_order_data()
{
    QTest::addColumn<QString>("arc");
    QTest::addColumn<QString>("dest");
    QTest::addColumn<QString>("box");
    QTest::newRow("no archive") << "@/nothing.txt" << "" << "warning|提示|请先选择要解压的压缩包";
    QTest::newRow("no destination") << "@/notes.txt" << QStringLiteral("\u00a0 ") << "warning|提示|请先选择解压位置";
    QTest::newRow("unsupported kind") << "@/notes.txt" << "@/out_unsupported"
                                      << "error|提示|不支持的格式，仅支持 ZIP / 7Z / TAR.GZ";
}

void ExtractTabTest::extract_checks_in_order()
{
    QFETCH(QString, arc);
    QFETCH(QString, dest);
    QFETCH(QString, box);
    QFile::copy(archive("zip"), work.filePath(QStringLiteral("notes.txt")));
    arc.replace(u'@', work.path());
    dest.replace(u'@', work.path());
    Page p;
    p.app.arc_path->setText(arc);
    p.app.dest->setText(dest);
    p.d.expect(box.section(u'|', 0, 0));
    button(p.app.tab_x, QStringLiteral("开 始 解 压"))->click();
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
    QCOMPARE(p.boxes(), QStringList{box});
    QVERIFY(!p.app.busy);
    QVERIFY(!QFileInfo::exists(work.filePath(QStringLiteral("out_unsupported"))));
}

void ExtractTabTest::unmakeable_destination_is_an_error_box_data()
{
    QTest::addColumn<QString>("dest");
    QTest::newRow("below a file") << QStringLiteral("资料/readme.txt/inside");
    QTest::newRow("inside a read-only folder") << QStringLiteral("locked/inside");
    QTest::newRow("a place nobody writes, not even root") << QStringLiteral("/proc/parvela/inside");
}

// A click that seemed to do nothing was a failure reported as nothing: the destination that
// cannot be made is the "出错" box with the friendly text, and nothing starts.
void ExtractTabTest::unmakeable_destination_is_an_error_box()
{
    QFETCH(QString, dest);
    if (!dest.startsWith(u'/'))
        dest = work.filePath(dest);
    const QString locked = work.filePath(QStringLiteral("locked"));
    QDir().mkpath(locked);
    QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    if (dest.startsWith(locked) && QDir().mkdir(locked + QStringLiteral("/probe"))) {
        QDir().rmdir(locked + QStringLiteral("/probe"));
        QSKIP("running as root: a read-only folder does not stop the superuser");
    }
    Page p;
    p.app.arc_path->setText(archive("tar.gz"));
    p.app.dest->setText(dest);
    p.d.expect("error", QStringLiteral("出错"));
    p.app.do_extract();
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
    QCOMPARE(p.d.shown.size(), size_t(1));
    QVERIFY2(p.d.shown.front().text.startsWith(QStringLiteral("操作失败：")), qPrintable(p.d.shown.front().text));
    QVERIFY2(p.d.shown.front().text.contains(QDir::toNativeSeparators(dest)), qPrintable(p.d.shown.front().text));
    QVERIFY(!p.app.busy);
    QCOMPARE(p.app.status(), QStringLiteral("失败"));
    QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

void ExtractTabTest::extract_command_while_busy_only_fills_fields()
{
    Page p;
    p.app.set_busy(true);
    // The path does not exist: a preview that ran would warn, and the script expects nothing.
    p.app.apply_args({QStringLiteral("--extract"), QStringLiteral("/in/a.zip"), QStringLiteral("/in/b.tar.gz")});
    QCOMPARE(p.app.arc_path->text(), QStringLiteral("/in/b.tar.gz"));
    QCOMPARE(p.app.dest->text(), QStringLiteral("/in/b_解压"));
    QCOMPARE(p.app.nb->currentWidget(), p.app.tab_x);
    p.app.set_busy(false);
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
}

// --- with the real engine ----------------------------------------------------------------

void ExtractTabTest::extract_command_uses_last_path()
{
    Page p;
    p.app.dest->setText(QStringLiteral("  "));
    p.app.apply_args({QStringLiteral("--extract"), archive("zip"), QString(), archive("tar.gz")});
    QCOMPARE(p.app.arc_path->text(), archive("tar.gz"));
    QCOMPARE(p.app.dest->text(), work.filePath(QStringLiteral("sample_解压")));
    QCOMPARE(p.app.nb->currentWidget(), p.app.tab_x);
    QVERIFY(p.app.busy); // the preview runs
    QTRY_VERIFY_WITH_TIMEOUT(!p.app.busy, 30000);
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
    QCOMPARE(names_in_table(p.app), names);
    QCOMPARE(p.app.status(), QStringLiteral("共 3 个文件"));
}

void ExtractTabTest::preview_each_kind_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("zip") << "zip";
    QTest::newRow("7z") << "7z";
    QTest::newRow("tar.gz") << "tar.gz";
    QTest::newRow("tar.bz2") << "tar.bz2";
}

void ExtractTabTest::preview_each_kind()
{
    QFETCH(QString, kind);
    if (kind == u"7z" && (!HAS_7Z || sevenzip().isEmpty()))
        QSKIP("7-Zip is not installed");
    Page p;
    p.app.arc_path->setText(QStringLiteral("  ") + archive(kind) + QStringLiteral(" "));
    button(p.app.tab_x, QStringLiteral("查看内容"))->click();
    QVERIFY(p.app.busy);
    QTRY_VERIFY_WITH_TIMEOUT(!p.app.busy, 30000);
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
    QCOMPARE(names_in_table(p.app), names);
    QCOMPARE(p.app.status(), QStringLiteral("共 3 个文件"));
    const QAbstractItemModel *m = p.app.tree->model();
    for (int r = 0; r < m->rowCount(); ++r) {
        if (m->index(r, ListingModel::NAME).data().toString().endsWith(QStringLiteral("数据.bin"))) {
            QCOMPARE(m->index(r, ListingModel::SIZE).data().toString(), human_size(70003));
            QVERIFY(m->index(r, ListingModel::MTIME).data().toString().contains(u'-'));
        }
    }
}

void ExtractTabTest::extract_each_kind_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("password");
    QTest::newRow("zip") << "zip" << "";
    QTest::newRow("7z") << "7z" << "";
    QTest::newRow("tar.gz ignores a typed password") << "tar.gz" << "secret";
    QTest::newRow("tar.bz2") << "tar.bz2" << "";
    QTest::newRow("AES zip with its password") << "aes.zip" << "secret";
}

void ExtractTabTest::extract_each_kind()
{
    QFETCH(QString, kind);
    QFETCH(QString, password);
    if ((kind == u"7z" && !HAS_7Z) || !QFileInfo::exists(archive(kind)))
        QSKIP("7-Zip is not installed");
    QTemporaryDir out;
    // Existing files in the destination are replaced without a question.
    write_file(out.filePath(QStringLiteral("to/资料/readme.txt")), "old text");
    Page p;
    p.app.arc_path->setText(archive(kind));
    p.app.dest->setText(out.filePath(QStringLiteral("to")) + QStringLiteral(" "));
    p.app.epwd->setText(password);
    button(p.app.tab_x, QStringLiteral("开 始 解 压"))->click();
    QVERIFY(p.app.busy);
    QTRY_VERIFY_WITH_TIMEOUT(!p.app.busy, 30000);
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
    QCOMPARE(p.app.status(), QStringLiteral("解压完成：sample.") + kind);
    QVERIFY(same_tree(work.path(), out.filePath(QStringLiteral("to")), names));
}

void ExtractTabTest::aes_zip_previews_without_password()
{
    if (!QFileInfo::exists(archive("aes.zip")))
        QSKIP("7-Zip is needed to make the AES fixture");
    Page p;
    p.app.arc_path->setText(archive("aes.zip"));
    p.app.preview();
    QTRY_VERIFY_WITH_TIMEOUT(!p.app.busy, 30000);
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
    QCOMPARE(names_in_table(p.app), names);

    // Extracting it without the password ends in the error box; this page never asks.
    QTemporaryDir out;
    p.app.dest->setText(out.path());
    p.d.expect("error", QStringLiteral("出错"));
    p.app.do_extract();
    QTRY_VERIFY_WITH_TIMEOUT(!p.app.busy, 30000);
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
    QVERIFY2(p.d.shown.back().text.startsWith(QStringLiteral("密码错误或压缩包已损坏。")),
             qPrintable(p.d.shown.back().text));
    QCOMPARE(p.app.status(), QStringLiteral("失败"));
}

void ExtractTabTest::failed_preview_keeps_rows()
{
    const QString broken = write_file(work.filePath(QStringLiteral("broken.zip")), QByteArray(4096, '\x5a'));
    Page p;
    p.app.arc_path->setText(archive("zip"));
    p.app.preview();
    QTRY_VERIFY_WITH_TIMEOUT(!p.app.busy, 30000);
    QCOMPARE(names_in_table(p.app), names);
    p.app.arc_path->setText(broken);
    p.d.expect("error", QStringLiteral("出错"));
    p.app.preview();
    QTRY_VERIFY_WITH_TIMEOUT(!p.app.busy, 30000);
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
    QCOMPARE(p.app.status(), QStringLiteral("失败"));
    QCOMPARE(names_in_table(p.app), names);
}

void ExtractTabTest::drop_archive_opens_it()
{
    Page p;
    p.app.nb->setCurrentWidget(p.app.tab_x);
    // A folder is not an archive: the page does not take it.
    QVERIFY(!drop_on(p.root, p.app.tree, {QUrl::fromLocalFile(work.path())}));
    QVERIFY(p.app.arc_path->text().isEmpty());
    // Like "--extract", the last of several is the one opened.
    QVERIFY(drop_on(p.root, p.app.tree, {QUrl::fromLocalFile(archive("zip")), QUrl::fromLocalFile(archive("tar.gz"))}));
    QCOMPARE(p.app.arc_path->text(), QDir::toNativeSeparators(archive("tar.gz")));
    QCOMPARE(p.app.dest->text(), QDir::toNativeSeparators(work.filePath(QStringLiteral("sample_解压"))));
    QTRY_VERIFY_WITH_TIMEOUT(!p.app.busy, 30000);
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
    QCOMPARE(names_in_table(p.app), names);
    // Dropped onto the archive field, it is opened too (not typed into the field as a URL).
    p.app.dest->setText(QStringLiteral("/kept"));
    QVERIFY(drop_on(p.root, p.app.arc_path, {QUrl::fromLocalFile(archive("zip"))}));
    QCOMPARE(p.app.arc_path->text(), QDir::toNativeSeparators(archive("zip")));
    QCOMPARE(p.app.dest->text(), QStringLiteral("/kept"));
    QTRY_VERIFY_WITH_TIMEOUT(!p.app.busy, 30000);
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
}

QTEST_MAIN(ExtractTabTest)
#include "test_extract_tab.moc"
