// The built program ended by a signal in the middle of a job, as a logout (SIGHUP), `kill`
// (SIGTERM) or Ctrl-C (SIGINT) ends it: nothing of the job may stay behind, neither a 7-Zip
// child still running nor its private folder, libzip's scratch file or an empty archive; and
// not even a `kill -9` of the program leaves its 7-Zip child running. The 7-Zip here is a
// wrapper in PATH that lists with the real one and, asked to extract, notes its process id
// and waits, as a long extraction would.
#include "e2e_util.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <functional>

namespace {

bool wait_for(const std::function<bool()> &ok, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!ok()) {
        if (t.elapsed() > ms)
            return false;
        QTest::qWait(20);
    }
    return true;
}

// Gone, or a zombie that nobody reaps (the parent it was given may be no reaper).
bool process_gone(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    const qsizetype end = text.lastIndexOf(')');
    return end > 0 && text.size() > end + 2 && text[end + 2] == 'Z';
}

QStringList entries(const QString &dir)
{
    QStringList names = QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    names.sort();
    return names;
}

} // namespace

class SignalsTest : public QObject {
    Q_OBJECT
private slots:
    void sevenzip_extraction_data();
    void sevenzip_extraction();
    void quick_zip_data();
    void quick_zip();
};

void SignalsTest::sevenzip_extraction_data()
{
    QTest::addColumn<int>("sig");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGHUP") << int(SIGHUP);
    QTest::newRow("SIGKILL") << int(SIGKILL);
}

void SignalsTest::sevenzip_extraction()
{
    QFETCH(int, sig);
    const QString real = QStandardPaths::findExecutable(QStringLiteral("7zz"));
    if (real.isEmpty())
        QSKIP("7-Zip (7zz) is not installed");
    QTemporaryDir work;
    QVERIFY(work.isValid());
    QDir().mkpath(work.filePath(QStringLiteral("bin")));
    QDir().mkpath(work.filePath(QStringLiteral("in")));
    const QString pid_file = work.filePath(QStringLiteral("child.pid"));
    const QString wrapper = work.filePath(QStringLiteral("bin/7zz"));
    {
        QFile f(wrapper);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("#!/bin/sh\n"
                               "case \"$1\" in\n"
                               "x) echo $$ > '%1'; exec sleep 300 ;;\n"
                               "*) exec '%2' \"$@\" ;;\n"
                               "esac\n")
                    .arg(pid_file, real)
                    .toUtf8());
    }
    QFile::setPermissions(wrapper, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    {
        QFile f(work.filePath(QStringLiteral("a.txt")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("some text\n");
    }
    QProcess made;
    made.start(real, {QStringLiteral("a"), QStringLiteral("-bso0"), work.filePath(QStringLiteral("in/photos.7z")),
                      work.filePath(QStringLiteral("a.txt"))});
    QVERIFY(made.waitForFinished(30000) && made.exitCode() == 0);

    QProcessEnvironment env = e2e::offscreen_env();
    env.insert(QStringLiteral("PATH"), work.filePath(QStringLiteral("bin")) + u':' + env.value(QStringLiteral("PATH")));
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(e2e::exe(), {QStringLiteral("--extract-here"), work.filePath(QStringLiteral("in/photos.7z"))});
    QVERIFY(p.waitForStarted(10000));
    // 7-Zip is extracting (it waits) into its private folder in the destination.
    QVERIFY2(wait_for([&] { return QFileInfo::exists(pid_file) && entries(work.filePath(QStringLiteral("in"))).size() > 1; }, 20000),
             qPrintable(entries(work.filePath(QStringLiteral("in"))).join(u' ')));
    QFile f(pid_file);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const qint64 child = f.readAll().trimmed().toLongLong();
    QVERIFY(child > 0 && !process_gone(child));
    // Should the test fail, the child it made does not stay.
    struct Reap {
        qint64 pid;
        ~Reap()
        {
            if (!process_gone(pid))
                ::kill(pid_t(pid), SIGKILL);
        }
    } reap{child};

    QCOMPARE(::kill(pid_t(p.processId()), sig), 0);
    QVERIFY(p.waitForFinished(10000));
    QVERIFY2(wait_for([&] { return process_gone(child); }, 5000), "7-Zip's child outlived the program");
    if (sig != SIGKILL) {
        // Ended by the signal itself, after the clean-up.
        QCOMPARE(p.exitStatus(), QProcess::CrashExit);
        QCOMPARE(entries(work.filePath(QStringLiteral("in"))), QStringList{QStringLiteral("photos.7z")});
    }
}

void SignalsTest::quick_zip_data()
{
    QTest::addColumn<int>("sig");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGHUP") << int(SIGHUP);
}

// A large file (sparse: it costs no room) keeps the compression busy long enough to be ended
// once libzip writes the archive.
void SignalsTest::quick_zip()
{
    QFETCH(int, sig);
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString big = work.filePath(QStringLiteral("big.bin"));
    {
        QFile f(big);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("start");
        QVERIFY(f.resize(qint64(6) << 30));
    }
    QProcess p;
    p.setProcessEnvironment(e2e::offscreen_env());
    p.start(e2e::exe(), {QStringLiteral("--quick-zip"), big});
    QVERIFY(p.waitForStarted(10000));
    // The name reserved and the archive being written under a scratch name beside it.
    QVERIFY2(wait_for([&] { return entries(work.path()).size() >= 3; }, 20000), qPrintable(entries(work.path()).join(u' ')));
    QCOMPARE(::kill(pid_t(p.processId()), sig), 0);
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitStatus(), QProcess::CrashExit);
    QCOMPARE(entries(work.path()), QStringList{QStringLiteral("big.bin")});
}

QTEST_GUILESS_MAIN(SignalsTest)
#include "test_signals.moc"
