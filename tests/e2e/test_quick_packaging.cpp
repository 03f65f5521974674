// The desktop entry and the file-manager menus, as `cmake --install` lays them out: every entry
// is there, names the installed program by its absolute path, and the Nautilus script really
// starts a quick command on the items it is given.
#include "e2e_util.h"
#include "engine/archive_kinds.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QByteArray read_all(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class PackagingTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void entries_are_installed_data();
    void entries_are_installed();
    void every_quick_command_is_in_every_menu_data();
    void every_quick_command_is_in_every_menu();
    void desktop_entry_is_valid();
    void desktop_entry_takes_every_archive_the_extract_tab_opens_data();
    void desktop_entry_takes_every_archive_the_extract_tab_opens();
    void registry_template_is_utf16_with_the_four_commands();
    void nautilus_script_starts_quick_zip_on_relative_names();

private:
    // A prefix with a space: the entries must quote the program there, and only there (the
    // package test sees /usr/bin/parvela without quotes).
    QTemporaryDir prefix{QDir::tempPath() + QStringLiteral("/parvela prefix-XXXXXX")};
    QString exe;
};

void PackagingTest::initTestCase()
{
    QVERIFY(prefix.isValid());
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral(PARVELA_CMAKE),
            {QStringLiteral("--install"), QStringLiteral(PARVELA_BUILD_DIR), QStringLiteral("--prefix"), prefix.path()});
    QVERIFY(p.waitForFinished(120000));
    QVERIFY2(p.exitCode() == 0, p.readAll().constData());
    exe = prefix.filePath(QStringLiteral("bin/parvela"));
    QVERIFY(QFileInfo(exe).isExecutable());
}

void PackagingTest::entries_are_installed_data()
{
    QTest::addColumn<QString>("rel");
    QTest::addColumn<bool>("executable");
    QTest::newRow("desktop entry") << "share/applications/parvela.desktop" << false;
    QTest::newRow("dolphin compress") << "share/kio/servicemenus/parvela-compress.desktop" << true;
    QTest::newRow("dolphin extract") << "share/kio/servicemenus/parvela-extract.desktop" << true;
    for (const char *cmd : {"quick-zip", "extract-here", "extract-smart", "extract-ask"}) {
        QTest::addRow("nemo %s", cmd) << QStringLiteral("share/nemo/actions/parvela-%1.nemo_action").arg(QLatin1String(cmd))
                                      << false;
        QTest::addRow("caja %s", cmd) << QStringLiteral("share/file-manager/actions/parvela-%1.desktop").arg(QLatin1String(cmd))
                                      << false;
    }
    for (const char *label : {"快速压缩为 ZIP", "解压到此处", "解压到同名文件夹", "解压到..."})
        QTest::addRow("nautilus %s", label)
            << QStringLiteral("share/parvela/nautilus-scripts/Parvela - %1").arg(QString::fromUtf8(label)) << true;
}

void PackagingTest::entries_are_installed()
{
    QFETCH(QString, rel);
    QFETCH(bool, executable);
    const QString path = prefix.filePath(rel);
    QVERIFY2(QFileInfo::exists(path), qPrintable(rel));
    QCOMPARE(QFileInfo(path).isExecutable(), executable);
    const QString text = QString::fromUtf8(read_all(path));
    QVERIFY2(text.contains(u'"' + exe + u'"'), qPrintable(text)); // the absolute, quoted program path
    QVERIFY2(!text.contains(QStringLiteral("@PARVELA_EXE")), qPrintable(text)); // nothing left unconfigured
}

void PackagingTest::every_quick_command_is_in_every_menu_data()
{
    QTest::addColumn<QString>("folder");
    QTest::newRow("dolphin") << "share/kio/servicemenus";
    QTest::newRow("nemo") << "share/nemo/actions";
    QTest::newRow("caja") << "share/file-manager/actions";
    QTest::newRow("nautilus") << "share/parvela/nautilus-scripts";
}

void PackagingTest::every_quick_command_is_in_every_menu()
{
    QFETCH(QString, folder);
    QString all;
    QDirIterator it(prefix.filePath(folder), QDir::Files);
    while (it.hasNext())
        all += QString::fromUtf8(read_all(it.next()));
    // Each command word is followed by the selection, the way the file manager passes it.
    for (const char *cmd : {"--quick-zip", "--extract-here", "--extract-smart", "--extract-ask"}) {
        const QString word = QLatin1String(cmd);
        QVERIFY2(all.contains(word + QStringLiteral(" %F")) || all.contains(word + QStringLiteral(" \"$@\"")),
                 qPrintable(folder + u' ' + word));
    }
}

void PackagingTest::desktop_entry_is_valid()
{
    const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    if (validator.isEmpty())
        QSKIP("desktop-file-validate (desktop-file-utils) is not installed");
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(validator, {prefix.filePath(QStringLiteral("share/applications/parvela.desktop"))});
    QVERIFY(p.waitForFinished(30000));
    const QByteArray out = p.readAll();
    QVERIFY2(p.exitCode() == 0 && out.trimmed().isEmpty(), out.constData());
}

void PackagingTest::desktop_entry_takes_every_archive_the_extract_tab_opens_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("make"); // the command that makes it from "a.txt"
    QTest::newRow("zip by Info-ZIP") << "a.zip" << QStringList{"zip", "-q", "a.zip", "a.txt"};
    QTest::newRow("7z by 7-Zip") << "a.7z" << QStringList{"7zz", "a", "-bd", "a.7z", "a.txt"};
    QTest::newRow("tar") << "a.tar" << QStringList{"tar", "cf", "a.tar", "a.txt"};
    QTest::newRow("tar.gz") << "a.tar.gz" << QStringList{"tar", "czf", "a.tar.gz", "a.txt"};
    QTest::newRow("tgz") << "a.tgz" << QStringList{"tar", "czf", "a.tgz", "a.txt"};
    QTest::newRow("tar.bz2") << "a.tar.bz2" << QStringList{"tar", "cjf", "a.tar.bz2", "a.txt"};
    QTest::newRow("tbz2") << "a.tbz2" << QStringList{"tar", "cjf", "a.tbz2", "a.txt"};
    QTest::newRow("upper-case ZIP") << "A.ZIP" << QStringList{"zip", "-q", "A.ZIP", "a.txt"};
}

// Double-click and "open with" reach the extract tab only for the types the desktop entry lists:
// each archive the tab opens, made by the tool users make it with, has its type (as the shared
// MIME database names it, from name and content) in the entry.
void PackagingTest::desktop_entry_takes_every_archive_the_extract_tab_opens()
{
    QFETCH(QString, name);
    QFETCH(QStringList, make);
    QVERIFY2(parvela::detect_format(name).has_value(), qPrintable(name));
    if (QStandardPaths::findExecutable(make.constFirst()).isEmpty())
        QSKIP(qPrintable(make.constFirst() + QStringLiteral(" is not installed")));
    QTemporaryDir work;
    QFile f(work.filePath(QStringLiteral("a.txt")));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("some text to pack\n");
    f.close();
    QProcess p;
    p.setWorkingDirectory(work.path());
    p.start(make.constFirst(), make.mid(1));
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitCode(), 0);

    const QString entry = QString::fromUtf8(read_all(prefix.filePath(QStringLiteral("share/applications/parvela.desktop"))));
    QStringList listed;
    for (const QString &line : entry.split(u'\n'))
        if (line.startsWith(QStringLiteral("MimeType=")))
            listed = line.mid(9).split(u';', Qt::SkipEmptyParts);
    const QMimeType type = QMimeDatabase().mimeTypeForFile(work.filePath(name));
    QVERIFY2(listed.contains(type.name()), qPrintable(type.name() + QStringLiteral(" not in ") + listed.join(u';')));
}

void PackagingTest::registry_template_is_utf16_with_the_four_commands()
{
    const QByteArray raw = read_all(prefix.filePath(QStringLiteral("share/parvela/windows/parvela-context-menu.reg")));
    QVERIFY(raw.startsWith("\xff\xfe")); // regedit wants UTF-16 LE with its byte-order mark
    const QString text = QString::fromUtf16(reinterpret_cast<const char16_t *>(raw.constData() + 2), (raw.size() - 2) / 2);
    QVERIFY(text.startsWith(QStringLiteral("Windows Registry Editor Version 5.00\r\n")));
    for (const char *cmd : {"--quick-zip", "--extract-here", "--extract-smart", "--extract-ask"})
        QVERIFY2(text.contains(QStringLiteral("parvela.exe\\\" %1 \\\"%2\\\"").arg(QLatin1String(cmd), QStringLiteral("%1"))),
                 cmd);
    QVERIFY(text.contains(QStringLiteral("快速压缩为 ZIP")));
    const QByteArray undo = read_all(prefix.filePath(QStringLiteral("share/parvela/windows/parvela-context-menu-remove.reg")));
    QVERIFY(undo.startsWith("\xff\xfe"));
}

void PackagingTest::nautilus_script_starts_quick_zip_on_relative_names()
{
    QTemporaryDir work;
    QFile f(work.filePath(QStringLiteral("a b.txt")));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("hello\n");
    f.close();
    QProcess p;
    p.setProcessEnvironment(e2e::offscreen_env());
    p.setWorkingDirectory(work.path()); // Nautilus runs scripts in the folder it shows
    p.start(prefix.filePath(QStringLiteral("share/parvela/nautilus-scripts/Parvela - 快速压缩为 ZIP")),
            {QStringLiteral("a b.txt")});
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitCode(), 0);
    QVERIFY(QFileInfo(work.filePath(QStringLiteral("a b.zip"))).size() > 0);
}

QTEST_GUILESS_MAIN(PackagingTest)
#include "test_quick_packaging.moc"
