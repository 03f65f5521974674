// Batch extraction: where each archive goes, the one report of all failures, the extract-to
// dialog, and the password questions of a real encrypted ZIP answered through the seam.
#include "scripted_dialogs.h"
#include "ui/app.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

using namespace parvela;
using parvela::testing_support::ScriptedDialogs;

namespace {

class CloseCounter : public QObject {
public:
    explicit CloseCounter(QWidget *w) { w->installEventFilter(this); }
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Close)
            ++closes;
        return false;
    }
    int closes = 0;
};

QDialog *extract_to_dialog()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String("extract_to_dialog") && w->isVisible())
            return qobject_cast<QDialog *>(w);
    return nullptr;
}

QString native(const QString &p) { return QDir::toNativeSeparators(p); }

} // namespace

class ExtractTest : public QObject {
    Q_OBJECT
private slots:
    void dest_for_names_data();
    void dest_for_names();
    void failures_are_reported_once_in_order();
    void extract_to_dialog_fields_data();
    void extract_to_dialog_fields();
    void extract_to_dialog_browse_start_and_cancel();
};

void ExtractTest::dest_for_names_data()
{
    const QString in = QDir::temp().filePath(QStringLiteral("in"));
    QTest::addColumn<QString>("archive");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("dest");
    QTest::newRow("tar.gz") << in + "/photos.tar.gz" << "smart" << in + "/photos";
    QTest::newRow("upper case") << in + "/Photos.TAR.GZ" << "smart" << in + "/Photos";
    QTest::newRow("tgz") << in + "/a.tgz" << "smart" << in + "/a";
    QTest::newRow("tbz2") << in + "/b.tbz2" << "smart" << in + "/b";
    QTest::newRow("tar.bz2 loses only .bz2") << in + "/a.tar.bz2" << "smart" << in + "/a.tar";
    QTest::newRow("zip") << in + "/c.zip" << "smart" << in + "/c";
    QTest::newRow("nothing before the suffix") << in + "/.tar.gz" << "smart" << in + "/解压输出";
    QTest::newRow("hidden name keeps itself") << in + "/.profile" << "smart" << in + "/.profile";
    QTest::newRow("direct") << in + "/photos.tar.gz" << "direct" << in;
}

void ExtractTest::dest_for_names()
{
    QFETCH(QString, archive);
    QFETCH(QString, mode);
    QFETCH(QString, dest);
    QCOMPARE(App::dest_for(archive, mode), dest);
}

void ExtractTest::failures_are_reported_once_in_order()
{
    QTemporaryDir dir;
    const QString notes = dir.filePath(QStringLiteral("notes.txt"));
    const QString rar = dir.filePath(QStringLiteral("b.rar"));
    QMainWindow root;
    CloseCounter closes(&root);
    ScriptedDialogs d;
    d.expect("error", QStringLiteral("解压失败"));
    App app(&root, true, &d);
    app.extract_archives({notes, rar}, QStringLiteral("smart"));
    QCOMPARE(app._busy_ops, 1);
    QTRY_COMPARE(app._busy_ops, 0);
    QVERIFY2(d.problems().isEmpty(), qPrintable(d.problems().join('\n')));
    QCOMPARE(d.shown.back().text, QStringLiteral("notes.txt\n操作失败：不支持的格式：notes.txt\n\n"
                                                 "b.rar\n操作失败：不支持的格式：b.rar"));
    // Smart mode made each destination before it found out the kind.
    QVERIFY(QDir(dir.filePath(QStringLiteral("notes"))).exists());
    QVERIFY(QDir(dir.filePath(QStringLiteral("b"))).exists());
    QTRY_COMPARE(closes.closes, 1); // the headless process ends after the report
    QVERIFY(root.isHidden());
}

void ExtractTest::extract_to_dialog_fields_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QString>("head");
    QTest::newRow("one archive") << QStringList{QStringLiteral("年报.zip")} << QStringLiteral("将解压：年报.zip");
    QTest::newRow("two archives") << QStringList{QStringLiteral("a.zip"), QStringLiteral("b.7z")}
                                  << QStringLiteral("将解压：2 个压缩包");
}

void ExtractTest::extract_to_dialog_fields()
{
    QFETCH(QStringList, names);
    QFETCH(QString, head);
    QTemporaryDir dir;
    QStringList archives;
    for (const QString &n : names)
        archives << dir.filePath(n);
    QMainWindow root;
    ScriptedDialogs d;
    App app(&root, true, &d);
    app.extract_ask(archives);
    QDialog *dlg = extract_to_dialog();
    QVERIFY(dlg);
    QCOMPARE(dlg->windowTitle(), QStringLiteral("Parvela - 解压到..."));
    QVERIFY(dlg->isModal());
    QVERIFY(root.isVisible()); // the extract-to dialog brings the hidden main window forward
    QCOMPARE(dlg->findChild<QLabel *>(QStringLiteral("what"))->text(), head);
    QCOMPARE(dlg->findChild<QLineEdit *>(QStringLiteral("dest"))->text(), native(dir.path()));
    QCOMPARE(dlg->findChild<QLineEdit *>(QStringLiteral("password"))->echoMode(), QLineEdit::Password);
    QCOMPARE(dlg->findChild<QPushButton *>(QStringLiteral("start"))->text(), QStringLiteral("开 始 解 压"));
    // No Enter-key binding.
    QTest::keyClick(dlg->findChild<QLineEdit *>(QStringLiteral("dest")), Qt::Key_Return);
    QVERIFY(dlg->isVisible());
    QCOMPARE(app._busy_ops, 0);
    delete dlg;
}

void ExtractTest::extract_to_dialog_browse_start_and_cancel()
{
    QTemporaryDir dir;
    const QString chosen = dir.filePath(QStringLiteral("chosen"));
    QMainWindow root;
    CloseCounter closes(&root);
    ScriptedDialogs d;
    d.expect("folder", {}, QString());   // a cancelled chooser leaves the entry alone
    d.expect("folder", {}, chosen);
    d.expect("error", QStringLiteral("解压失败"));
    App app(&root, true, &d);
    app.extract_ask({dir.filePath(QStringLiteral("notes.txt"))});
    QDialog *dlg = extract_to_dialog();
    QVERIFY(dlg);
    auto *dest = dlg->findChild<QLineEdit *>(QStringLiteral("dest"));
    auto *browse = dlg->findChild<QPushButton *>(QStringLiteral("browse"));
    auto *start = dlg->findChild<QPushButton *>(QStringLiteral("start"));
    browse->click();
    QCOMPARE(dest->text(), native(dir.path()));
    browse->click();
    QCOMPARE(dest->text(), native(chosen));
    QCOMPARE(d.shown[0].title, QString()); // the chooser opens with its own defaults

    // Blank (white space of any kind) is no destination: nothing happens.
    dest->setText(QStringLiteral(" \u3000\u00a0 "));
    start->click();
    QVERIFY(dlg->isVisible());
    QCOMPARE(app._busy_ops, 0);

    dest->setText(QStringLiteral("  ") + chosen + QStringLiteral("\u3000"));
    QPointer<QDialog> guard(dlg);
    start->click();
    QTRY_VERIFY(guard.isNull());
    QCOMPARE(closes.closes, 0); // starting is not cancelling
    QTRY_COMPARE(app._busy_ops, 0);
    QVERIFY2(d.problems().isEmpty(), qPrintable(d.problems().join('\n')));
    QCOMPARE(d.shown.back().text, QStringLiteral("notes.txt\n操作失败：不支持的格式：notes.txt"));
    QVERIFY(QDir(chosen).exists()); // the one destination, trimmed, made before the archive
    QTRY_COMPARE(closes.closes, 1);

    // Closing the dialog by its title-bar button cancels: a headless process ends at once.
    QMainWindow root2;
    CloseCounter closes2(&root2);
    App app2(&root2, true, &d);
    app2.extract_ask({dir.filePath(QStringLiteral("x.zip"))});
    QDialog *dlg2 = extract_to_dialog();
    QVERIFY(dlg2);
    dlg2->close();
    QCOMPARE(closes2.closes, 1);
    QCOMPARE(app2._busy_ops, 0);
}

QTEST_MAIN(ExtractTest)
#include "test_quick_extract.moc"
