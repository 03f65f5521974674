// The password question end to end on a real X server: "--extract-smart" on an AES-encrypted
// ZIP, the "需要密码" window found and typed into with xdotool, answered wrong once and right once.
// The test starts an X server of its own, so no other window of the suite can take the keyboard.
#include "e2e_util.h"
#include "xvfb_util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

using e2e::have;

struct Out {
    int code = -1;
    QByteArray out;
};

Out run_tool(const QString &program, const QStringList &args, const QProcessEnvironment &env = {},
             int timeout_ms = 20000, const QString &cwd = {})
{
    QProcess p;
    if (!env.isEmpty())
        p.setProcessEnvironment(env);
    if (!cwd.isEmpty())
        p.setWorkingDirectory(cwd);
    p.start(program, args);
    if (!p.waitForStarted(5000))
        return {};
    if (!p.waitForFinished(timeout_ms)) {
        p.kill();
        p.waitForFinished(2000);
        return {};
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput()};
}

} // namespace

class PasswordXvfbTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void wrong_then_right_password();

private:
    // Visible windows titled "需要密码", by X id.
    QStringList password_windows();
    QString wait_for_new_password_window(const QStringList &old, int timeout_ms);
    void answer(const QString &win, const QString &text);

    e2e::XServer x;
    QProcessEnvironment env;
};

void PasswordXvfbTest::initTestCase()
{
    for (const char *t : {"Xvfb", "xdotool", "xdpyinfo", "7zz"})
        if (!have(t))
            QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(QLatin1String(t))));
    QVERIFY2(x.start(QStringLiteral("1024x768"), false), "could not start an X server of our own");
    env = x.env();
}

void PasswordXvfbTest::cleanupTestCase()
{
    x.stop();
}

QStringList PasswordXvfbTest::password_windows()
{
    const Out r = run_tool(QStringLiteral("xdotool"),
                           {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                            QStringLiteral("^需要密码$")},
                           env, 5000);
    return QString::fromUtf8(r.out).split(u'\n', Qt::SkipEmptyParts);
}

QString PasswordXvfbTest::wait_for_new_password_window(const QStringList &old, int timeout_ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeout_ms) {
        for (const QString &id : password_windows())
            if (!old.contains(id))
                return id;
        QTest::qWait(100);
    }
    return {};
}

void PasswordXvfbTest::answer(const QString &win, const QString &text)
{
    // No window manager here: give the window the keyboard ourselves, then type as a person would.
    QCOMPARE(run_tool(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), QStringLiteral("--sync"), win}, env).code, 0);
    QTest::qWait(200);
    QCOMPARE(run_tool(QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"), text},
                      env)
                 .code,
             0);
    QCOMPARE(run_tool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Return")}, env).code, 0);
}

void PasswordXvfbTest::wrong_then_right_password()
{
    QTemporaryDir w, src;
    {
        QFile f(src.filePath(QStringLiteral("secret.txt")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("the treasure is under the tree\n");
    }
    // WinZip AES-256, made by 7-Zip.
    const QString zip = w.filePath(QStringLiteral("vault.zip"));
    QCOMPARE(run_tool(QStringLiteral("7zz"), {QStringLiteral("a"), QStringLiteral("-bd"), QStringLiteral("-tzip"),
                                              QStringLiteral("-mem=AES256"), QStringLiteral("-pOpen-Sesame"), zip,
                                              QStringLiteral("secret.txt")},
                      {}, 20000, src.path())
                 .code,
             0);

    QProcess app;
    app.setProcessEnvironment(env);
    app.start(e2e::exe(), {QStringLiteral("--extract-smart"), zip});
    QVERIFY(app.waitForStarted());

    // Generous limits: on two loaded cores (and in the sanitized build) a start that loads the CJK
    // fonts can take many seconds; a passing run never waits for them.
    const QString first = wait_for_new_password_window({}, 45000);
    QVERIFY2(!first.isEmpty(), "no 需要密码 window");
    answer(first, QStringLiteral("wrong"));

    // The wrong answer fails its attempt and brings a fresh question.
    const QString second = wait_for_new_password_window({first}, 45000);
    QVERIFY2(!second.isEmpty(), "no second 需要密码 window");
    answer(second, QStringLiteral("Open-Sesame"));

    QVERIFY2(app.waitForFinished(45000), "the process did not end by itself");
    QCOMPARE(app.exitStatus(), QProcess::NormalExit);
    QCOMPARE(app.exitCode(), 0);
    QVERIFY(password_windows().isEmpty());
    QStringList names = QDir(w.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    names.sort();
    QCOMPARE(names, (QStringList{QStringLiteral("vault"), QStringLiteral("vault.zip")}));
    QFile out(w.filePath(QStringLiteral("vault/secret.txt")));
    QVERIFY(out.open(QIODevice::ReadOnly));
    QCOMPARE(out.readAll(), QByteArray("the treasure is under the tree\n"));
}

QTEST_GUILESS_MAIN(PasswordXvfbTest)
#include "test_quick_password_xvfb.moc"
