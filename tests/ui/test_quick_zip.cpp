// Quick zip inside one process: the 600 ms debounce that gathers calls into one archive, the
// target names, and the failure box.
#include "scripted_dialogs.h"
#include "tests/host_tools.h"
#include "ui/app.h"

#include <QDir>
#include <QFile>
#include <QMainWindow>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

using namespace parvela;
using parvela::testing_support::ScriptedDialogs;

namespace {

QString write_file(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(data);
    return path;
}

// Entry names of a ZIP in their stored order, as unzip lists them.
QStringList zip_names(const QString &zip)
{
    QByteArray listed;
#ifdef _WIN32
    if (host_tools::serves(QStringLiteral("unzip")))
        listed = host_tools::run(QStringLiteral("unzip"), {QStringLiteral("-Z1"), zip}).out;
    else
#endif
    {
        QProcess p;
        p.start(QStringLiteral("unzip"), {QStringLiteral("-Z1"), zip});
        p.waitForFinished(30000);
        listed = p.readAllStandardOutput();
    }
    QStringList names;
    for (const QByteArray &line : listed.split('\n'))
        if (!line.isEmpty() && !line.endsWith('/'))
            names << QString::fromUtf8(line);
    return names;
}

QStringList zips_in(const QString &dir)
{
    QStringList z = QDir(dir).entryList({QStringLiteral("*.zip")}, QDir::Files);
    z.sort();
    return z;
}

} // namespace

class QuickZipTest : public QObject {
    Q_OBJECT
private slots:
    void debounce_data();
    void debounce();
    void target_names_data();
    void target_names();
    void simultaneous_jobs_never_share_a_name();
    void nothing_pending_ends_headless_process();
    void missing_source_shows_failure_box();
};

void QuickZipTest::debounce_data()
{
    QTest::addColumn<int>("gap_ms");
    QTest::addColumn<int>("archives");
    QTest::newRow("300 ms apart: one archive") << 300 << 1;
    QTest::newRow("700 ms apart: two archives") << 700 << 2;
}

void QuickZipTest::debounce()
{
    QFETCH(int, gap_ms);
    QFETCH(int, archives);
    QTemporaryDir w;
    const QString a = write_file(w.filePath(QStringLiteral("a.txt")), "a");
    const QString b = write_file(w.filePath(QStringLiteral("b.txt")), "b");
    const QString c = write_file(w.filePath(QStringLiteral("c.txt")), "c");
    QMainWindow root;
    ScriptedDialogs d;
    App app(&root, false, &d); // a window instance: quick-zip calls reach it through the channel
    app.queue_quick_zip({a, b});
    QTest::qWait(gap_ms);
    app.queue_quick_zip({b, c}); // b again: listed once
    QTRY_COMPARE_WITH_TIMEOUT(zips_in(w.path()).size(), archives, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(app._busy_ops, 0, 10000);
    QTest::qWait(800); // nothing else comes later
    const QStringList zips = zips_in(w.path());
    QCOMPARE(zips.size(), archives);
    QVERIFY2(d.problems().isEmpty(), qPrintable(d.problems().join('\n')));
    if (archives == 1) {
        QVERIFY2(zips[0].startsWith(QStringLiteral("批量压缩_")), qPrintable(zips[0]));
        // Each path once, in the order first seen.
        QCOMPARE(zip_names(w.filePath(zips[0])),
                 (QStringList{QStringLiteral("a.txt"), QStringLiteral("b.txt"), QStringLiteral("c.txt")}));
    } else {
        QStringList contents;
        for (const QString &z : zips)
            contents << zip_names(w.filePath(z)).join(u',');
        contents.sort();
        QCOMPARE(contents, (QStringList{QStringLiteral("a.txt,b.txt"), QStringLiteral("b.txt,c.txt")}));
    }
}

void QuickZipTest::target_names_data()
{
    QTest::addColumn<QString>("item");   // relative to the scratch folder
    QTest::addColumn<bool>("folder");
    QTest::addColumn<QString>("target"); // relative to the scratch folder
    QTest::newRow("double suffix keeps the first") << "archive.tar.gz" << false << "archive.tar.zip";
    QTest::newRow("folder with a dot") << "my.photos" << true << "my.zip";
    QTest::newRow("folder with trailing separator") << "w/photos/" << true << "w/压缩包.zip";
    QTest::newRow("name that is all extension") << ".profile" << false << ".profile.zip";
    QTest::newRow("name beginning with a colon") << ":notes.txt" << false << ":notes.zip";
    QTest::newRow("relative parts are resolved") << "w/../deep/x.txt" << false << "deep/x.zip";
}

void QuickZipTest::target_names()
{
    QFETCH(QString, item);
    QFETCH(bool, folder);
    QFETCH(QString, target);
    QTemporaryDir w;
    // Not QTemporaryDir::filePath: it refuses a name beginning with ':' as a resource path.
    const auto in_w = [&w](const QString &rel) { return w.path() + u'/' + rel; };
    const QString path = in_w(item);
    QDir().mkpath(in_w(QStringLiteral("w")));
    if (folder)
        write_file(QDir::cleanPath(path) + QStringLiteral("/inner.txt"), "i");
    else
        write_file(QDir::cleanPath(path), "f");
    QMainWindow root;
    ScriptedDialogs d;
    App app(&root, true, &d);
    app.queue_quick_zip({path});
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(in_w(target)), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(app._busy_ops, 0, 10000);
    QCOMPARE(app.status(), QStringLiteral("压缩完成：") + QFileInfo(target).fileName());
    QVERIFY2(d.problems().isEmpty(), qPrintable(d.problems().join('\n')));
}

void QuickZipTest::simultaneous_jobs_never_share_a_name()
{
    // Two jobs that choose their name before either has written its archive, as two quick-zip
    // processes started a moment apart on the same folder do.
    QTemporaryDir w;
    const QString a = write_file(w.filePath(QStringLiteral("a.txt")), QByteArray(300000, 'a'));
    const QString b = write_file(w.filePath(QStringLiteral("b.txt")), QByteArray(300000, 'b'));
    QMainWindow root1, root2;
    ScriptedDialogs d1, d2;
    App one(&root1, false, &d1), two(&root2, false, &d2);
    one._qzip_pending = {a, b};
    two._qzip_pending = {b, a};
    one._flush_quick_zip();
    two._flush_quick_zip();
    QTRY_COMPARE_WITH_TIMEOUT(one._busy_ops + two._busy_ops, 0, 10000);
    const QStringList zips = zips_in(w.path());
    QCOMPARE(zips.size(), 2); // neither replaced the other
    QStringList contents;
    for (const QString &z : zips)
        contents << zip_names(w.filePath(z)).join(u',');
    contents.sort();
    QCOMPARE(contents, (QStringList{QStringLiteral("a.txt,b.txt"), QStringLiteral("b.txt,a.txt")}));
}

void QuickZipTest::nothing_pending_ends_headless_process()
{
    QMainWindow root;
    bool closed = false;
    struct Filter : QObject {
        bool *flag;
        explicit Filter(bool *f) : flag(f) {}
        bool eventFilter(QObject *, QEvent *e) override
        {
            if (e->type() == QEvent::Close)
                *flag = true;
            return false;
        }
    } filter(&closed);
    root.installEventFilter(&filter);
    ScriptedDialogs d;
    App app(&root, true, &d);
    app._flush_quick_zip();
    QVERIFY(closed);
    QCOMPARE(app._busy_ops, 0);
}

void QuickZipTest::missing_source_shows_failure_box()
{
    QTemporaryDir w;
    QMainWindow root;
    ScriptedDialogs d;
    d.expect("error", QStringLiteral("压缩失败"));
    App app(&root, false, &d);
    app.set_status(QStringLiteral("就绪"));
    app.queue_quick_zip({w.filePath(QStringLiteral("gone.txt"))});
    QTRY_VERIFY_WITH_TIMEOUT(!d.shown.empty(), 10000);
    QTRY_COMPARE(app._busy_ops, 0);
    QVERIFY2(d.problems().isEmpty(), qPrintable(d.problems().join('\n')));
    QVERIFY2(d.shown.back().text.startsWith(QStringLiteral("操作失败：")), qPrintable(d.shown.back().text));
    QCOMPARE(app.status(), QStringLiteral("就绪")); // the status line is not changed by a failure
    QVERIFY(zips_in(w.path()).isEmpty());           // nothing written before the source was missed
}

QTEST_MAIN(QuickZipTest)
#include "test_quick_zip.moc"
