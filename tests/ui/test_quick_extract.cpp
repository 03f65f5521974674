// Batch extraction: where each archive goes, the one report of all failures, the extract-to
// dialog, and the password questions of a real encrypted ZIP answered through the seam.
#include "engine/support.h"
#include "engine/zip_raw.h"
#include "close_counter.h"
#include "scripted_dialogs.h"
#include "tests/host_tools.h"
#include "ui/app.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using namespace parvela;
using parvela::testing_support::ScriptedDialogs;

using parvela::testing_support::CloseCounter;

namespace {

QDialog *extract_to_dialog()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String("extract_to_dialog") && w->isVisible())
            return qobject_cast<QDialog *>(w);
    return nullptr;
}

QString native(const QString &p) { return QDir::toNativeSeparators(p); }

QByteArray read_file(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Makes an archive from files (name, bytes) with 7-Zip: a ZIP (WinZip AES-256 when a password
// is given) or, for a .7z name, a 7z archive (AES-256, `extra` may add -mhe=on).
bool make_zip(const QString &zip, const QList<QPair<QString, QByteArray>> &files, const QString &password = {},
              const QStringList &extra = {})
{
    QTemporaryDir src;
    QStringList names;
    for (const auto &[name, data] : files) {
        QFile f(src.filePath(name));
        if (!f.open(QIODevice::WriteOnly))
            return false;
        f.write(data);
        names << name;
    }
    const bool sevenz = zip.endsWith(QStringLiteral(".7z"));
    QStringList args{QStringLiteral("a"), QStringLiteral("-bd"), sevenz ? QStringLiteral("-t7z") : QStringLiteral("-tzip")};
    if (!password.isEmpty()) {
        if (!sevenz)
            args << QStringLiteral("-mem=AES256");
        args << QStringLiteral("-p") + password;
    }
    args << extra;
    QProcess p;
    p.setWorkingDirectory(src.path());
    p.start(QStringLiteral("7zz"), args << zip << names);
    return p.waitForFinished(30000) && p.exitCode() == 0;
}

bool have_7zz() { return !QStandardPaths::findExecutable(QStringLiteral("7zz")).isEmpty(); }

const QByteArray SECRET = QByteArray("the treasure is under the old oak tree, forty paces north\n").repeated(20);

} // namespace

class ExtractTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { settle_support(); }
    void dest_for_names_data();
    void dest_for_names();
    void failures_are_reported_once_in_order();
    void smart_destination_that_is_a_link_is_refused_data();
    void smart_destination_that_is_a_link_is_refused();
    void extract_to_dialog_fields_data();
    void extract_to_dialog_fields();
    void extract_to_dialog_browse_start_and_cancel();
    void extract_to_dialog_masks_with_stars();
    void extract_to_dialog_start_keeps_its_width();
    void extract_to_waits_for_a_main_window_task();
    void password_wrong_once_then_right_data();
    void password_wrong_once_then_right();
    void password_refused_in_a_batch_is_reported();
    void extract_to_password_is_tried_first();
    void names_with_password_words_ask_nothing_data();
    void names_with_password_words_ask_nothing();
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
    // Stems of dots alone would name the archive's own folder or the one above it.
    QTest::newRow("stem '..' is not the folder above") << in + "/...tar.gz" << "smart" << in + "/解压输出";
    QTest::newRow("stem '.' is not the folder itself") << in + "/..tgz" << "smart" << in + "/解压输出";
    QTest::newRow("name beginning with a colon") << in + "/:notes.zip" << "smart" << in + "/:notes";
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

void ExtractTest::smart_destination_that_is_a_link_is_refused_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("zip") << "photos.zip";
    QTest::newRow("7z") << "photos.7z";
    QTest::newRow("tar.gz") << "photos.tar.gz";
}

// in/photos already a link to another folder: --extract-smart would write there.
void ExtractTest::smart_destination_that_is_a_link_is_refused()
{
    QFETCH(QString, name);
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath(QStringLiteral("in")));
    QDir().mkpath(dir.filePath(QStringLiteral("other")));
    const QString arc = dir.filePath(QStringLiteral("in/") + name);
    if (name.endsWith(QStringLiteral(".tar.gz"))) {
        QFile f(dir.filePath(QStringLiteral("in/a.txt")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("a\n");
        f.close();
        const QStringList args{QStringLiteral("-czf"), arc, QStringLiteral("-C"), dir.filePath(QStringLiteral("in")),
                               QStringLiteral("a.txt")};
#ifdef _WIN32
        if (host_tools::serves(QStringLiteral("tar")))
            QCOMPARE(host_tools::run(QStringLiteral("tar"), args).code, 0);
        else
#endif
            QCOMPARE(QProcess::execute(QStringLiteral("tar"), args), 0);
    } else {
        if (!have_7zz())
            QSKIP("7zz is not installed");
        QVERIFY(make_zip(arc, {{QStringLiteral("a.txt"), QByteArray("a\n")}}));
    }
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("other")), dir.filePath(QStringLiteral("in/photos"))));

    QMainWindow root;
    ScriptedDialogs d;
    d.expect("error", QStringLiteral("解压失败"));
    App app(&root, true, &d);
    app.extract_archives({arc}, QStringLiteral("smart"));
    QTRY_COMPARE(app._busy_ops, 0);
    QVERIFY2(d.problems().isEmpty(), qPrintable(d.problems().join('\n')));
    QVERIFY2(d.shown.back().text.contains(QStringLiteral("是指向其他位置的链接")), qPrintable(d.shown.back().text));
    QVERIFY(QDir(dir.filePath(QStringLiteral("other"))).isEmpty());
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

// The password shows "*" as the main window's does.
void ExtractTest::extract_to_dialog_masks_with_stars()
{
    QTemporaryDir dir;
    QMainWindow root;
    ScriptedDialogs d;
    App app(&root, true, &d);
    app.extract_ask({dir.filePath(QStringLiteral("年报.zip"))});
    QDialog *dlg = extract_to_dialog();
    QVERIFY(dlg);
    QVERIFY(QTest::qWaitForWindowExposed(dlg));
    auto *pw = dlg->findChild<QLineEdit *>(QStringLiteral("password"));
    QTest::keyClicks(pw, QStringLiteral("abc"));
    QCOMPARE(pw->text(), QStringLiteral("abc"));
    QCOMPARE(pw->displayText(), QStringLiteral("***"));
    delete dlg;
}

// The start button is as wide as its text, not as the dialog.
void ExtractTest::extract_to_dialog_start_keeps_its_width()
{
    QTemporaryDir dir;
    QMainWindow root;
    ScriptedDialogs d;
    App app(&root, true, &d);
    app.extract_ask({dir.filePath(QStringLiteral("年报.zip"))});
    QDialog *dlg = extract_to_dialog();
    QVERIFY(dlg);
    QVERIFY(QTest::qWaitForWindowExposed(dlg));
    auto *start = dlg->findChild<QPushButton *>(QStringLiteral("start"));
    QCOMPARE(start->width(), start->sizeHint().width());
    QVERIFY2(start->width() < dlg->width() / 2, qPrintable(QStringLiteral("%1 of %2").arg(start->width()).arg(dlg->width())));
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

// The extract-to dialog shows the main window; a compression started there outlives the job:
// the process ends after that task, not in the middle of it.
void ExtractTest::extract_to_waits_for_a_main_window_task()
{
    QTemporaryDir dir;
    QMainWindow root;
    CloseCounter closes(&root);
    ScriptedDialogs d;
    d.expect("error", QStringLiteral("解压失败"));
    App app(&root, true, &d);
    app.extract_ask({dir.filePath(QStringLiteral("notes.txt"))});
    QDialog *dlg = extract_to_dialog();
    QVERIFY(dlg);
    auto release = std::make_shared<std::atomic<bool>>(false);
    bool task_done = false;
    app.run_task(
        [release]() -> std::any {
            while (!release->load())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return {};
        },
        [&task_done](const std::any &) { task_done = true; });
    dlg->findChild<QPushButton *>(QStringLiteral("start"))->click();
    QTRY_COMPARE(app._busy_ops, 0);
    QTest::qWait(600); // past the job window's close after a failure
    QCOMPARE(closes.closes, 0);
    QVERIFY(app.busy);
    release->store(true);
    QTRY_VERIFY(task_done);
    QTRY_COMPARE(closes.closes, 1);
    QVERIFY2(d.problems().isEmpty(), qPrintable(d.problems().join('\n')));
}

void ExtractTest::password_wrong_once_then_right_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("extra");
    QTest::newRow("AES zip") << "vault.zip" << QStringList{};
    QTest::newRow("7z") << "vault.7z" << QStringList{};
    QTest::newRow("7z with encrypted names") << "vault.7z" << QStringList{QStringLiteral("-mhe=on")};
}

void ExtractTest::password_wrong_once_then_right()
{
    QFETCH(QString, name);
    QFETCH(QStringList, extra);
    if (!have_7zz())
        QSKIP("7zz (7-Zip) is needed to make the encrypted fixture");
    if (name.endsWith(u".7z") && !HAS_7Z)
        QSKIP("7z support (7-Zip) is missing");
    QTemporaryDir w;
    const QString zip = w.filePath(name);
    QVERIFY(make_zip(zip, {{QStringLiteral("secret.txt"), SECRET}}, QStringLiteral("Open-Sesame"), extra));
    QMainWindow root;
    ScriptedDialogs d;
    d.expect("password", name, QStringLiteral("wrong"));
    d.expect("password", name, QStringLiteral("Open-Sesame"));
    App app(&root, true, &d);
    app.extract_archives({zip}, QStringLiteral("smart"));
    QTRY_COMPARE_WITH_TIMEOUT(app._busy_ops, 0, 20000);
    QVERIFY2(d.problems().isEmpty(), qPrintable(d.problems().join('\n')));
    QCOMPARE(read_file(w.filePath(QStringLiteral("vault/secret.txt"))), SECRET);
    QCOMPARE(app.status(), QStringLiteral("解压完成：") + name);
}

void ExtractTest::password_refused_in_a_batch_is_reported()
{
    if (!have_7zz())
        QSKIP("7zz (7-Zip) is needed to make the AES fixture");
    QTemporaryDir w;
    const QString a = w.filePath(QStringLiteral("a.zip"));
    const QString b = w.filePath(QStringLiteral("b.zip"));
    const QString c = w.filePath(QStringLiteral("c.zip"));
    QVERIFY(make_zip(a, {{QStringLiteral("a.txt"), "A"}}));
    QVERIFY(make_zip(b, {{QStringLiteral("secret.txt"), SECRET}}, QStringLiteral("pw")));
    QVERIFY(make_zip(c, {{QStringLiteral("c.txt"), "C"}}));
    QMainWindow root;
    CloseCounter closes(&root);
    ScriptedDialogs d;
    d.expect("password", QStringLiteral("b.zip"), {}, true); // cancelled
    d.expect("error", QStringLiteral("解压失败"));
    App app(&root, true, &d);
    app.extract_archives({a, b, c}, QStringLiteral("smart"));
    QTRY_COMPARE_WITH_TIMEOUT(app._busy_ops, 0, 20000);
    QVERIFY2(d.problems().isEmpty(), qPrintable(d.problems().join('\n')));
    // Only the refused archive is reported, with the password text; the others are extracted.
    const QString report = d.shown.back().text;
    QVERIFY2(report.startsWith(QStringLiteral("b.zip\n密码错误或压缩包已损坏。\n若是加密压缩包，请填写正确密码后重试。\n\n详细信息：")),
             qPrintable(report));
    QVERIFY(!report.contains(QStringLiteral("a.zip")) && !report.contains(QStringLiteral("c.zip")));
    QCOMPARE(read_file(w.filePath(QStringLiteral("a/a.txt"))), QByteArray("A"));
    QCOMPARE(read_file(w.filePath(QStringLiteral("c/c.txt"))), QByteArray("C"));
    QTRY_COMPARE(closes.closes, 1);
}

void ExtractTest::extract_to_password_is_tried_first()
{
    if (!have_7zz())
        QSKIP("7zz (7-Zip) is needed to make the AES fixture");
    QTemporaryDir w;
    const QString zip = w.filePath(QStringLiteral("vault.zip"));
    QVERIFY(make_zip(zip, {{QStringLiteral("secret.txt"), SECRET}}, QStringLiteral("Open-Sesame")));
    const QString dest = w.filePath(QStringLiteral("out"));
    QMainWindow root;
    ScriptedDialogs d; // the typed password is right: no question
    App app(&root, true, &d);
    app.extract_ask({zip});
    QDialog *dlg = extract_to_dialog();
    QVERIFY(dlg);
    dlg->findChild<QLineEdit *>(QStringLiteral("dest"))->setText(dest);
    dlg->findChild<QLineEdit *>(QStringLiteral("password"))->setText(QStringLiteral("Open-Sesame"));
    dlg->findChild<QPushButton *>(QStringLiteral("start"))->click();
    QTRY_COMPARE_WITH_TIMEOUT(app._busy_ops, 0, 20000);
    QVERIFY2(d.problems().isEmpty(), qPrintable(d.problems().join('\n')));
    QCOMPARE(read_file(dest + QStringLiteral("/secret.txt")), SECRET);
    QCOMPARE(app.status(), QStringLiteral("解压完成"));
}


// Files and folders may be called anything: a failure that merely names "Passwords/…" or
// "encrypted.zip" is no password failure, asks no question and reads as what it is.
void ExtractTest::names_with_password_words_ask_nothing_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("lead");
    QTest::addColumn<QString>("named"); // what the details still mention
    const QString plain = QStringLiteral("操作失败：");
    const QString damage = QStringLiteral("密码错误或压缩包已损坏。\n若是加密压缩包，请填写正确密码后重试。\n\n详细信息：");
    const QByteArray text("these are my notes, not an archive\n");
    fixtures::RawEntry bad_crc = fixtures::stored("password.txt", "hunter2\n");
    bad_crc.crc = 0x12345678u;
    QTest::newRow("not a ZIP, in a folder named Passwords") << "Passwords" << "notes.zip" << text << plain << "Passwords/notes.zip";
    QTest::newRow("not a ZIP, named encrypted") << "docs" << "encrypted.zip" << text << plain << "encrypted.zip";
    QTest::newRow("not a tar.gz, named crc-checked") << "Passwords" << "crc-checked.tar.gz" << text << plain << "crc-checked.tar.gz";
    QTest::newRow("not a 7z, named corrupt-old") << "Passwords" << "corrupt-old.7z" << text << plain << "Passwords/corrupt-old.7z";
    QTest::newRow("unsupported kind named passwords.txt") << "docs" << "passwords.txt" << text << plain << "passwords.txt";
    // Damage is still told as damage, but damage is no reason to ask for a password.
    QTest::newRow("bad checksum of an entry named password.txt")
        << "Passwords" << "vault.zip" << fixtures::raw_zip({bad_crc}) << damage << "password.txt";
}

void ExtractTest::names_with_password_words_ask_nothing()
{
    QFETCH(QString, folder);
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, lead);
    QFETCH(QString, named);
    if (name.endsWith(QStringLiteral(".7z")) && !HAS_7Z)
        QSKIP("7-Zip is needed to read 7z archives");
    QTemporaryDir w;
    QVERIFY(QDir(w.path()).mkpath(folder));
    const QString archive = w.filePath(folder + u'/' + name);
    QFile f(archive);
    QVERIFY(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size());
    f.close();
    QMainWindow root;
    CloseCounter closes(&root);
    ScriptedDialogs d;
    d.expect("error", QStringLiteral("解压失败")); // and no password question before it
    App app(&root, true, &d);
    app.extract_archives({archive}, QStringLiteral("smart"));
    QTRY_COMPARE_WITH_TIMEOUT(app._busy_ops, 0, 20000);
    QVERIFY2(d.problems().isEmpty(), qPrintable(d.problems().join('\n')));
    const QString report = d.shown.back().text;
    QVERIFY2(report.startsWith(name + u'\n' + lead), qPrintable(report));
    // The text shown still names the file, as before.
    QVERIFY2(report.mid(name.size()).contains(named), qPrintable(report));
    QTRY_COMPARE(closes.closes, 1);
}

QTEST_MAIN(ExtractTest)
#include "test_quick_extract.moc"
