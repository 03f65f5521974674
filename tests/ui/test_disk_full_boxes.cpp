// What the user sees when the disk fills: extracting or compressing onto a 4 MiB tmpfs ends in
// the one error box, which says the disk is full, the status line reads "失败", and the page
// works again at once. Needs root to mount the tmpfs; skipped otherwise.
#include "tab_fixtures.h"

#include "engine/zip_archive.h"
#include "tests/engine/mounts.h"
#include "tests/engine/noise.h"

#include <QComboBox>
#include <QLineEdit>

using namespace parvela;
using namespace tabs_fixtures;
using fixtures::noise;

namespace {

const QString DISK_FULL_LEAD = QStringLiteral("磁盘空间不足，写入没有完成。\n请腾出空间或换一个保存位置后重试。\n\n详细信息：");

} // namespace

class DiskFullBoxesTest : public QObject {
    Q_OBJECT
private slots:
    void extract_tab_tells_and_stays_usable();
    void compress_tab_tells_and_stays_usable();
    void quick_extraction_reports_without_asking_for_a_password();
};

void DiskFullBoxesTest::extract_tab_tells_and_stays_usable()
{
    fixtures::SmallDisk disk;
    if (!disk.ok())
        QSKIP(qPrintable(disk.error));
    QTemporaryDir work;
    // An entry named like a password problem: the box must still say the disk is full.
    write_file(work.filePath(QStringLiteral("in/password.bin")), noise(6 << 20));
    const QString arc = work.filePath(QStringLiteral("big.zip"));
    compress_zip({work.filePath(QStringLiteral("in"))}, arc);

    Page p;
    p.app.arc_path->setText(arc);
    p.app.dest->setText(disk.path(QStringLiteral("out")));
    p.d.expect("error", QStringLiteral("出错"));
    button(p.app.tab_x, QStringLiteral("开 始 解 压"))->click();
    QTRY_VERIFY_WITH_TIMEOUT(!p.app.busy, 60000);
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
    const QString box = p.d.shown.back().text;
    QVERIFY2(box.startsWith(DISK_FULL_LEAD), qPrintable(box));
    QVERIFY2(box.contains(QStringLiteral("password.bin")), qPrintable(box));
    QCOMPARE(p.app.status(), QStringLiteral("失败"));

    // The same page, a destination with room: it works.
    p.app.dest->setText(work.filePath(QStringLiteral("room")));
    button(p.app.tab_x, QStringLiteral("开 始 解 压"))->click();
    QTRY_VERIFY_WITH_TIMEOUT(!p.app.busy, 60000);
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
    QCOMPARE(p.app.status(), QStringLiteral("解压完成：big.zip"));
    QCOMPARE(QFileInfo(work.filePath(QStringLiteral("room/in/password.bin"))).size(), qint64(6 << 20));
}

void DiskFullBoxesTest::compress_tab_tells_and_stays_usable()
{
    fixtures::SmallDisk disk;
    if (!disk.ok())
        QSKIP(qPrintable(disk.error));
    QTemporaryDir work;
    write_file(work.filePath(QStringLiteral("in/big.bin")), noise(6 << 20));

    Page p;
    p.app._add_items({work.filePath(QStringLiteral("in"))});
    p.app.fmt->setCurrentText(QStringLiteral("TAR.GZ"));
    p.app.out_path->setText(disk.path(QStringLiteral("out.tar.gz")));
    p.d.expect("error", QStringLiteral("出错"));
    button(p.app.tab_c, QStringLiteral("开 始 压 缩"))->click();
    QTRY_VERIFY_WITH_TIMEOUT(!p.app.busy, 60000);
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
    QVERIFY2(p.d.shown.back().text.startsWith(DISK_FULL_LEAD), qPrintable(p.d.shown.back().text));
    QCOMPARE(p.app.status(), QStringLiteral("失败"));

    p.app.out_path->setText(work.filePath(QStringLiteral("out.tar.gz")));
    button(p.app.tab_c, QStringLiteral("开 始 压 缩"))->click();
    QTRY_VERIFY_WITH_TIMEOUT(!p.app.busy, 60000);
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
    QCOMPARE(p.app.status(), QStringLiteral("压缩完成：out.tar.gz"));
}

// "--extract-smart" of an archive on the small disk itself, into the folder beside it. The entry
// is named password.bin: the failure must be reported, not taken for a password question.
void DiskFullBoxesTest::quick_extraction_reports_without_asking_for_a_password()
{
    fixtures::SmallDisk disk;
    if (!disk.ok())
        QSKIP(qPrintable(disk.error));
    QTemporaryDir work;
    write_file(work.filePath(QStringLiteral("password.bin")), noise(3 << 20));
    const QString arc = disk.path(QStringLiteral("big.zip"));
    compress_zip({work.filePath(QStringLiteral("password.bin"))}, arc);

    QMainWindow root;
    ScriptedDialogs d;
    d.expect("error", QStringLiteral("解压失败"));
    App app(&root, true, &d);
    app.extract_archives({arc}, QStringLiteral("smart"));
    QTRY_COMPARE_WITH_TIMEOUT(app._busy_ops, 0, 60000);
    QVERIFY2(d.problems().isEmpty(), qPrintable(d.problems().join(u'\n')));
    const QString report = d.shown.back().text;
    QVERIFY2(report.startsWith(QStringLiteral("big.zip\n") + DISK_FULL_LEAD), qPrintable(report));
}

QTEST_MAIN(DiskFullBoxesTest)
#include "test_disk_full_boxes.moc"
