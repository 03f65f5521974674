// Parvela's own icon on its windows, as a window manager reads it (_NET_WM_ICON) on a real X
// server: the main window of a window instance, and the job window and password question of a
// quick command. The picture in the property is compared with the icon the program ships.
#include "e2e_util.h"
#include "xvfb_util.h"

#include <QFileInfo>
#include <QImage>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

using e2e::have;

QByteArray tool_out(const QString &program, const QStringList &args, const QProcessEnvironment &env,
                    const QString &cwd = {})
{
    QProcess p;
    p.setProcessEnvironment(env);
    if (!cwd.isEmpty())
        p.setWorkingDirectory(cwd);
    p.start(program, args);
    if (!p.waitForFinished(20000)) {
        p.kill();
        p.waitForFinished(2000);
        return {};
    }
    return p.exitCode() == 0 ? p.readAllStandardOutput() : QByteArray();
}

// The images of a window's _NET_WM_ICON by size: width, height, then ARGB pixels, repeated.
QMap<int, QList<quint32>> wm_icons(const QByteArray &xprop_out)
{
    QMap<int, QList<quint32>> icons;
    const qsizetype eq = xprop_out.indexOf('=');
    if (eq < 0)
        return icons;
    QList<quint32> v;
    for (const QByteArray &n : xprop_out.mid(eq + 1).split(','))
        v << n.trimmed().toUInt();
    for (qsizetype i = 0; i + 2 <= v.size();) {
        const qsizetype w = v[i], h = v[i + 1];
        if (w != h || i + 2 + w * h > v.size())
            break;
        icons.insert(int(w), v.mid(i + 2, w * h));
        i += 2 + w * h;
    }
    return icons;
}

} // namespace

class WindowIconXvfbTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void every_window_shows_the_program_icon_data();
    void every_window_shows_the_program_icon();

private:
    QStringList visible_windows(qint64 pid);
    e2e::XServer x;
    QProcessEnvironment env;
    QTemporaryDir work;
};

void WindowIconXvfbTest::initTestCase()
{
    for (const char *t : {"Xvfb", "xdotool", "xprop", "xdpyinfo", "zip"})
        if (!have(t))
            QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(QLatin1String(t))));
    QVERIFY(work.isValid());
    // No window manager: the property is the program's own, not one a manager made.
    QVERIFY2(x.start(QStringLiteral("1024x768"), false), "could not start an X server of our own");
    env = x.env();
}

void WindowIconXvfbTest::cleanupTestCase()
{
    x.stop();
}

QStringList WindowIconXvfbTest::visible_windows(qint64 pid)
{
    return QString::fromUtf8(tool_out(QStringLiteral("xdotool"),
                                      {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                                       QString::number(pid), QStringLiteral(".")},
                                      env))
        .split(u'\n', Qt::SkipEmptyParts);
}

void WindowIconXvfbTest::every_window_shows_the_program_icon_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("wait_for"); // a window title; then every visible window is looked at
    QTest::addColumn<int>("windows");      // at least this many
    QTest::newRow("main window") << QStringList{} << QStringLiteral("^Parvela 压缩工具") << 1;
    // A ZIP with a password keeps the job window up, with the question beside it.
    QTest::newRow("job window and password question")
        << QStringList{QStringLiteral("--extract-smart"), QStringLiteral("locked.zip")} << QStringLiteral("^需要密码$") << 2;
}

void WindowIconXvfbTest::every_window_shows_the_program_icon()
{
    QFETCH(QStringList, args);
    QFETCH(QString, wait_for);
    QFETCH(int, windows);
    if (!QFileInfo::exists(work.filePath(QStringLiteral("locked.zip")))) {
        QFile f(work.filePath(QStringLiteral("secret.txt")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("kept under lock\n");
        f.close();
        tool_out(QStringLiteral("zip"), {QStringLiteral("-q"), QStringLiteral("-P"), QStringLiteral("key"),
                                         QStringLiteral("locked.zip"), QStringLiteral("secret.txt")},
                 env, work.path());
        QVERIFY(QFileInfo::exists(work.filePath(QStringLiteral("locked.zip"))));
    }
    QStringList full;
    for (const QString &a : args)
        full << (a.endsWith(QStringLiteral(".zip")) ? work.filePath(a) : a);

    QProcess app;
    app.setProcessEnvironment(env);
    app.start(e2e::exe(), full);
    QVERIFY(app.waitForStarted());
    auto stop = qScopeGuard([&app] {
        app.kill();
        app.waitForFinished(5000);
    });

    // Generous: a start that loads the CJK fonts on two loaded cores can take many seconds.
    const bool seen = e2e::wait_for([&] { return !e2e::windows_of(app.processId(), wait_for, env).isEmpty(); }, 45000);
    QVERIFY2(seen, qPrintable(QStringLiteral("no window titled ") + wait_for));
    // The other windows of the moment follow; a sanitized build on loaded cores can map the job
    // window well after the question.
    QStringList ids = visible_windows(app.processId());
    QElapsedTimer mapped;
    mapped.start();
    while (ids.size() < windows && mapped.elapsed() < 15000) {
        QTest::qWait(100);
        ids = visible_windows(app.processId());
    }
    QVERIFY2(ids.size() >= windows, qPrintable(ids.join(u' ')));
    for (const QString &id : ids) {
        const QString title = QString::fromUtf8(tool_out(QStringLiteral("xdotool"), {QStringLiteral("getwindowname"), id}, env)).trimmed();
        const auto icons = wm_icons(tool_out(QStringLiteral("xprop"), {QStringLiteral("-id"), id, QStringLiteral("-notype"),
                                                                       QStringLiteral("32c"), QStringLiteral("_NET_WM_ICON")},
                                             env));
        for (int size : {16, 32, 48}) {
            QVERIFY2(icons.contains(size), qPrintable(title + QStringLiteral(": no %1 px icon").arg(size)));
            const QImage want = QImage(QStringLiteral(":/parvela/%1x%1/apps/parvela.png").arg(size))
                                    .convertToFormat(QImage::Format_ARGB32);
            QCOMPARE(want.size(), QSize(size, size));
            // Qt hands the picture over premultiplied: compare it so, allowing for rounding.
            const QList<quint32> got = icons.value(size);
            int worst = 0;
            for (int y = 0; y < size; ++y)
                for (int x = 0; x < size; ++x) {
                    const QRgb a = qPremultiply(want.pixel(x, y)), b = qPremultiply(got[y * size + x]);
                    worst = std::max({worst, std::abs(qAlpha(a) - qAlpha(b)), std::abs(qRed(a) - qRed(b)),
                                      std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
                }
            QVERIFY2(worst <= 2, qPrintable(title + QStringLiteral(": the %1 px icon is not Parvela's (a channel off by %2)")
                                                        .arg(size)
                                                        .arg(worst)));
        }
    }
}

QTEST_GUILESS_MAIN(WindowIconXvfbTest)
#include "test_window_icon_xvfb.moc"
