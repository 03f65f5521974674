// The password question end to end on a real X server: "--extract-smart" on an AES-encrypted
// ZIP, the "需要密码" window found and typed into with xdotool, answered wrong once and right once.
// The test starts an X server of its own, so no other window of the suite can take the keyboard.
#include "e2e_util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

bool have(const char *tool) { return !QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty(); }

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

    QProcess xvfb;
    QProcessEnvironment env;
};

void PasswordXvfbTest::initTestCase()
{
    for (const char *t : {"Xvfb", "xdotool", "xdpyinfo", "7zz"})
        if (!have(t))
            QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(QLatin1String(t))));
    // A display number nobody uses; Xvfb ends at once when the number is taken.
    for (int n = 73; n < 99; ++n) {
        const QString display = QStringLiteral(":%1").arg(n);
        if (QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) ||
            QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)))
            continue;
        xvfb.start(QStringLiteral("Xvfb"), {display, QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                                            QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1024x768x24")});
        if (!xvfb.waitForStarted(5000))
            continue;
        env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.insert(QStringLiteral("DISPLAY"), display);
        for (int i = 0; i < 50 && xvfb.state() == QProcess::Running; ++i) {
            if (run_tool(QStringLiteral("xdpyinfo"), {}, env, 5000).code == 0)
                return;
            QTest::qWait(100);
        }
        xvfb.kill();
        xvfb.waitForFinished(2000);
    }
    QFAIL("could not start an X server of our own");
}

void PasswordXvfbTest::cleanupTestCase()
{
    if (xvfb.state() != QProcess::NotRunning) {
        xvfb.terminate();
        if (!xvfb.waitForFinished(3000))
            xvfb.kill();
    }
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
