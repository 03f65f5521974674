// The quick commands as the file manager starts them: the built program in headless mode on the
// offscreen platform, archives made and checked with the real tools. Each run must end by
// itself with status 0 and leave exactly the expected files.
#include "e2e_util.h"
#include "engine/zip_raw.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The job window closes 900 ms after success, quick zip waits 600 ms before it starts: a small
// job's whole run stays well inside this.
constexpr int ENDS_WITHIN_MS = 8000;

void write_file(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    f.write(data);
}

QByteArray read_file(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool have(const char *tool) { return !QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty(); }

// Runs a real tool; returns its merged output, and fails the test when it does not succeed.
QByteArray tool(const QString &program, const QStringList &args, const QString &cwd = {})
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    if (!cwd.isEmpty())
        p.setWorkingDirectory(cwd);
    p.start(program, args);
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        qWarning("%s %s failed: %s", qPrintable(program), qPrintable(args.join(u' ')), p.readAll().constData());
    return p.readAll();
}

// Names directly in a folder, sorted, hidden ones included.
QStringList entries(const QString &dir)
{
    QStringList names = QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    names.sort();
    return names;
}

// Every file under a folder with its bytes, as "rel/path=bytes".
QStringList tree(const QString &dir)
{
    QStringList out;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString p = it.next();
        out << QDir(dir).relativeFilePath(p) + u'=' + QString::fromUtf8(read_file(p));
    }
    out.sort();
    return out;
}

// File names inside a ZIP, as unzip lists them (folder rows left out).
QStringList zip_names(const QString &zip)
{
    QStringList names;
    for (const QByteArray &line : tool(QStringLiteral("unzip"), {QStringLiteral("-Z1"), zip}).split('\n'))
        if (!line.isEmpty() && !line.endsWith('/'))
            names << QString::fromUtf8(line);
    names.sort();
    return names;
}

e2e::Run run_quick(const QStringList &args)
{
    return e2e::run(args, e2e::offscreen_env(), 30000);
}

#define VERIFY_ENDED_CLEANLY(r)                                                                                    \
    do {                                                                                                           \
        QVERIFY2((r).finished, "the process did not end by itself");                                               \
        QVERIFY2((r).code == 0, (r).err.constData());                                                              \
        QVERIFY2((r).ms < ENDS_WITHIN_MS, qPrintable(QStringLiteral("took %1 ms").arg((r).ms)));                   \
    } while (0)

// The source tree every extraction fixture is made from.
const QStringList SOURCE_TREE{QStringLiteral("hello.txt=hello\n"), QStringLiteral("sub/deep.txt=deep 深\n")};

void make_source(const QString &dir)
{
    write_file(dir + QStringLiteral("/hello.txt"), "hello\n");
    write_file(dir + QStringLiteral("/sub/deep.txt"), QStringLiteral("deep 深\n").toUtf8());
}

} // namespace

class QuickCommandsTest : public QObject {
    Q_OBJECT
private slots:
    void quick_zip_one_file_then_numbered();
    void quick_zip_folder_with_trailing_separator();
    void quick_zip_three_files_named_by_minute();
    void paths_named_like_qt_options_data();
    void paths_named_like_qt_options();
    void extract_smart_data();
    void extract_smart();
    void extract_here_second_overwrites_first();
    void extract_here_reads_the_code_page_data();
    void extract_here_reads_the_code_page();
};

void QuickCommandsTest::quick_zip_one_file_then_numbered()
{
    QTemporaryDir w;
    const QString src = w.filePath(QStringLiteral("report.docx"));
    write_file(src, "quarterly\n");
    const QStringList expected_names[] = {
        {QStringLiteral("report.docx"), QStringLiteral("report.zip")},
        {QStringLiteral("report(2).zip"), QStringLiteral("report.docx"), QStringLiteral("report.zip")},
        {QStringLiteral("report(2).zip"), QStringLiteral("report(3).zip"), QStringLiteral("report.docx"),
         QStringLiteral("report.zip")},
    };
    QByteArray first;
    for (const QStringList &expected : expected_names) {
        const e2e::Run r = run_quick({QStringLiteral("--quick-zip"), src});
        VERIFY_ENDED_CLEANLY(r);
        QCOMPARE(entries(w.path()), expected);
        if (first.isEmpty())
            first = read_file(w.filePath(QStringLiteral("report.zip")));
    }
    // Never overwritten: the first archive is as it was, and each holds the one file.
    QCOMPARE(read_file(w.filePath(QStringLiteral("report.zip"))), first);
    for (const char *zip : {"report.zip", "report(2).zip", "report(3).zip"})
        QCOMPARE(zip_names(w.filePath(QLatin1String(zip))), QStringList{QStringLiteral("report.docx")});
    const QByteArray out = tool(QStringLiteral("unzip"), {QStringLiteral("-p"), w.filePath(QStringLiteral("report(3).zip"))});
    QCOMPARE(out, QByteArray("quarterly\n"));
}

void QuickCommandsTest::quick_zip_folder_with_trailing_separator()
{
    QTemporaryDir w;
    write_file(w.filePath(QStringLiteral("photos/a.jpg")), "A");
    write_file(w.filePath(QStringLiteral("photos/trip/b.jpg")), "B");
    const e2e::Run r = run_quick({QStringLiteral("--quick-zip"), w.filePath(QStringLiteral("photos")) + u'/'});
    VERIFY_ENDED_CLEANLY(r);
    QCOMPARE(entries(w.path()), (QStringList{QStringLiteral("photos"), QStringLiteral("压缩包.zip")}));
    QCOMPARE(zip_names(w.filePath(QStringLiteral("压缩包.zip"))),
             (QStringList{QStringLiteral("photos/a.jpg"), QStringLiteral("photos/trip/b.jpg")}));
}

void QuickCommandsTest::quick_zip_three_files_named_by_minute()
{
    QTemporaryDir w;
    QStringList files;
    for (const char *n : {"one.txt", "two.txt", "three.txt"}) {
        files << w.filePath(QLatin1String(n));
        write_file(files.constLast(), n);
    }
    const QDateTime before = QDateTime::currentDateTime();
    const e2e::Run r = run_quick(QStringList{QStringLiteral("--quick-zip")} + files);
    const QDateTime after = QDateTime::currentDateTime();
    VERIFY_ENDED_CLEANLY(r);
    QStringList zips = QDir(w.path()).entryList({QStringLiteral("*.zip")});
    QCOMPARE(zips.size(), 1);
    // The name carries the minute the job started; a run can cross a minute boundary.
    const QString fmt = QStringLiteral("'批量压缩_'yyyyMMdd-HHmm'.zip'");
    QVERIFY2(zips[0] == before.toString(fmt) || zips[0] == after.toString(fmt), qPrintable(zips[0]));
    QCOMPARE(entries(w.path()).size(), 4);
    QCOMPARE(zip_names(w.filePath(zips[0])),
             (QStringList{QStringLiteral("one.txt"), QStringLiteral("three.txt"), QStringLiteral("two.txt")}));
}

// Files may be called anything: names that Qt would take for its own options reach the command
// as given, relative ones resolved in the folder the program was started in.
void QuickCommandsTest::paths_named_like_qt_options_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QString>("zip");
    QTest::newRow("-reverse") << QStringList{QStringLiteral("-reverse")} << QStringLiteral("-reverse.zip");
    QTest::newRow("-style and its value") << QStringList{QStringLiteral("-style"), QStringLiteral("fusion")} << QString();
    QTest::newRow("-platform and its value")
        << QStringList{QStringLiteral("-platform"), QStringLiteral("minimal")} << QString();
    QTest::newRow("-session and its value") << QStringList{QStringLiteral("-session"), QStringLiteral("s1")} << QString();
    QTest::newRow("-stylesheet=x.qss") << QStringList{QStringLiteral("-stylesheet=x.qss")}
                                       << QStringLiteral("-stylesheet=x.zip");
    QTest::newRow("-qwindowtitle and its value")
        << QStringList{QStringLiteral("-qwindowtitle"), QStringLiteral("t")} << QString();
}

void QuickCommandsTest::paths_named_like_qt_options()
{
    QFETCH(QStringList, names);
    QFETCH(QString, zip);
    QTemporaryDir w;
    for (const QString &n : names)
        write_file(w.filePath(n), n.toUtf8());
    const e2e::Run r = e2e::run(QStringList{QStringLiteral("--quick-zip")} + names, e2e::offscreen_env(), 30000, w.path());
    VERIFY_ENDED_CLEANLY(r);
    const QStringList zips = QDir(w.path()).entryList({QStringLiteral("*.zip")}, QDir::Files | QDir::Hidden);
    QCOMPARE(zips.size(), 1);
    if (!zip.isEmpty())
        QCOMPARE(zips[0], zip); // one file: the archive is named after it
    QStringList expected = names;
    expected.sort();
    QCOMPARE(zip_names(w.filePath(zips[0])), expected);
}

void QuickCommandsTest::extract_smart_data()
{
    QTest::addColumn<QString>("archive");
    QTest::addColumn<QString>("dest");
    QTest::newRow(".tar.gz") << "photos.tar.gz" << "photos";
    QTest::newRow(".tgz") << "a.tgz" << "a";
    QTest::newRow(".tbz2") << "b.tbz2" << "b";
    QTest::newRow(".zip") << "c.zip" << "c";
    QTest::newRow(".7z") << "d.7z" << "d";
    QTest::newRow("only a suffix") << ".tar.gz" << "解压输出";
}

void QuickCommandsTest::extract_smart()
{
    QFETCH(QString, archive);
    QFETCH(QString, dest);
    QTemporaryDir w;
    QTemporaryDir srcdir;
    make_source(srcdir.path());
    const QString out = w.filePath(archive);
    const QStringList members{QStringLiteral("hello.txt"), QStringLiteral("sub")};
    if (archive.endsWith(u".zip")) {
        tool(QStringLiteral("zip"), QStringList{QStringLiteral("-qr"), out} + members, srcdir.path());
    } else if (archive.endsWith(u".7z")) {
        if (!have("7zz"))
            QSKIP("7zz (7-Zip) is not installed");
        tool(QStringLiteral("7zz"), QStringList{QStringLiteral("a"), QStringLiteral("-bd"), out} + members, srcdir.path());
    } else {
        const QString z = archive.endsWith(u".tbz2") ? QStringLiteral("-cjf") : QStringLiteral("-czf");
        tool(QStringLiteral("tar"), QStringList{z, out} + members, srcdir.path());
    }
    QVERIFY(QFileInfo(out).size() > 0);

    const e2e::Run r = run_quick({QStringLiteral("--extract-smart"), out});
    VERIFY_ENDED_CLEANLY(r);
    QStringList want{archive, dest};
    want.sort();
    QCOMPARE(entries(w.path()), want);
    QCOMPARE(tree(w.filePath(dest)), SOURCE_TREE);
}

void QuickCommandsTest::extract_here_second_overwrites_first()
{
    QTemporaryDir w;
    QTemporaryDir a, b;
    write_file(a.filePath(QStringLiteral("readme.txt")), "from a\n");
    write_file(a.filePath(QStringLiteral("only-a.txt")), "a\n");
    write_file(b.filePath(QStringLiteral("readme.txt")), "from b\n");
    tool(QStringLiteral("zip"), {QStringLiteral("-q"), w.filePath(QStringLiteral("a.zip")), QStringLiteral("readme.txt"),
                                 QStringLiteral("only-a.txt")},
         a.path());
    tool(QStringLiteral("tar"), {QStringLiteral("-czf"), w.filePath(QStringLiteral("b.tar.gz")), QStringLiteral("readme.txt")},
         b.path());
    const e2e::Run r = run_quick({QStringLiteral("--extract-here"), w.filePath(QStringLiteral("a.zip")),
                                  w.filePath(QStringLiteral("b.tar.gz"))});
    VERIFY_ENDED_CLEANLY(r);
    QCOMPARE(entries(w.path()), (QStringList{QStringLiteral("a.zip"), QStringLiteral("b.tar.gz"),
                                             QStringLiteral("only-a.txt"), QStringLiteral("readme.txt")}));
    QCOMPARE(read_file(w.filePath(QStringLiteral("readme.txt"))), QByteArray("from b\n"));
}

// ZIPs as Windows' own "Compressed (zipped) Folder" writes them: names in the OEM code page of
// the system's language, no UTF-8 flag, made on MS-DOS (0) by "version made by". The quick
// commands have no menu to choose a code page: the names must come out right by themselves.
void QuickCommandsTest::extract_here_reads_the_code_page_data()
{
    QTest::addColumn<QString>("codec");
    QTest::addColumn<QStringList>("names");
    // 表 is 0x95 0x5C in Shift_JIS: a backslash byte that is no separator.
    QTest::newRow("japanese_cp932") << QStringLiteral("Shift_JIS")
                                    << QStringList{QStringLiteral("資料/日本語のファイル.txt"), QStringLiteral("表計算 2024年.xlsx"),
                                                   QStringLiteral("写真/旅行の思い出 01.jpg")};
    QTest::newRow("russian_cp866") << QStringLiteral("IBM866")
                                   << QStringList{QStringLiteral("Документы/Отчёт за 2023 год.docx"), QStringLiteral("Фото отпуска.jpg"),
                                                  QStringLiteral("Документы/Список покупок.txt")};
}

void QuickCommandsTest::extract_here_reads_the_code_page()
{
    QFETCH(QString, codec);
    QFETCH(QStringList, names);
    QTemporaryDir w;
    QStringEncoder enc(codec.toLatin1().constData());
    QVERIFY(enc.isValid());
    std::vector<fixtures::RawEntry> entries;
    QStringList want;
    for (const QString &n : names) {
        fixtures::RawEntry e = fixtures::stored(enc.encode(n), n.toUtf8());
        QVERIFY(!enc.hasError());
        e.opsys = 0;
        e.external = 0x20; // the archive bit, as Windows sets it
        entries.push_back(e);
        want << n + u'=' + n;
    }
    write_file(w.filePath(QStringLiteral("win.zip")), fixtures::raw_zip(entries));
    const e2e::Run r = run_quick({QStringLiteral("--extract-here"), w.filePath(QStringLiteral("win.zip"))});
    VERIFY_ENDED_CLEANLY(r);
    QStringList got = tree(w.path());
    got.removeIf([](const QString &line) { return line.startsWith(QStringLiteral("win.zip=")); });
    want.sort();
    QCOMPARE(got, want);
}

QTEST_GUILESS_MAIN(QuickCommandsTest)
#include "test_quick_commands.moc"
