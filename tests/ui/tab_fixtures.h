#pragma once
// Shared pieces of the compress and extract page tests: a window with scripted dialogs, a
// scratch folder, and real archivers to make fixtures and read results.
#include "scripted_dialogs.h"
#include "tests/host_tools.h"
#include "ui/app.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMainWindow>
#include <QMimeData>
#include <QPushButton>
#include <QUrl>
#include <QWindow>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace tabs_fixtures {

using parvela::testing_support::ScriptedDialogs;

// The button of a page with this text; a missing one ends the test program.
inline QPushButton *button(QWidget *page, const QString &text)
{
    for (QPushButton *b : page->findChildren<QPushButton *>())
        if (b->text() == text)
            return b;
    qFatal("no button %s", qPrintable(text));
}

// A main window whose every question is answered by the script.
struct Page {
    QMainWindow root;
    ScriptedDialogs d;
    parvela::App app{&root, false, &d};

    QString problems() const { return d.problems().join(u'\n'); }
    // Texts of the boxes shown so far, as "kind|title|text".
    QStringList boxes() const
    {
        QStringList out;
        for (const auto &s : d.shown)
            out << s.kind + u'|' + s.title + u'|' + s.text;
        return out;
    }
};

// Drops `urls` from outside onto the window at the middle of `spot`, the way the platform
// delivers a drop: to the window, which finds the widget under the cursor that takes drops.
// Returns whether the drop was taken.
inline bool drop_on(QMainWindow &root, QWidget *spot, const QList<QUrl> &urls)
{
    root.show();
    if (!QTest::qWaitForWindowExposed(&root))
        return false;
    QMimeData mime;
    mime.setUrls(urls);
    // File managers offer the paths as plain text too, which a text field would take.
    QStringList text;
    for (const QUrl &u : urls)
        text << u.toString();
    mime.setText(text.join(u'\n'));
    const QPointF at = spot->mapTo(&root, spot->rect().center());
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(root.windowHandle(), &enter);
    if (!enter.isAccepted() || enter.dropAction() != Qt::CopyAction)
        return false;
    QDropEvent drop(at, Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(root.windowHandle(), &drop);
    QDragLeaveEvent leave;
    QCoreApplication::sendEvent(root.windowHandle(), &leave);
    return drop.isAccepted() && drop.dropAction() == Qt::CopyAction;
}

inline QString write_file(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    f.write(data);
    return path;
}

inline QByteArray read_file(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The sample tree every round trip uses: `root`/资料 with a nested folder and a Chinese name.
// Returns the relative names of its files, as they appear inside an archive of the folder.
inline QStringList make_tree(const QString &root)
{
    write_file(root + QStringLiteral("/资料/readme.txt"), "hello parvela\n");
    write_file(root + QStringLiteral("/资料/子目录/数据.bin"), QByteArray(70000, 'x') + "end");
    write_file(root + QStringLiteral("/资料/子目录/empty.txt"), QByteArray());
    return {QStringLiteral("资料/readme.txt"), QStringLiteral("资料/子目录/数据.bin"),
            QStringLiteral("资料/子目录/empty.txt")};
}

// Checks that `dest` holds the sample tree with the same bytes.
inline bool same_tree(const QString &src_root, const QString &dest, const QStringList &names)
{
    for (const QString &n : names) {
        const QString a = src_root + u'/' + n;
        const QString b = dest + u'/' + n;
        if (!QFileInfo(b).isFile() || read_file(a) != read_file(b)) {
            qWarning("differs or missing: %s", qPrintable(b));
            return false;
        }
    }
    return true;
}

struct ToolResult {
    int code = -1;
    QString out;
};

// Runs an archiver without a shell; stdout and stderr merged.
inline ToolResult tool(const QString &program, const QStringList &args, const QString &cwd = {})
{
#ifdef _WIN32
    if (host_tools::serves(program)) {
        const auto r = host_tools::run(program, args, cwd);
        return {r.code, QString::fromUtf8(r.out)};
    }
    const QStringList native = host_tools::native_args(program, args);
#else
    const QStringList &native = args;
#endif
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    if (!cwd.isEmpty())
        p.setWorkingDirectory(cwd);
    p.start(program, native);
    if (!p.waitForStarted(10000))
        return {};
    p.closeWriteChannel();
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        return {};
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAll())};
}

inline QString sevenzip()
{
    for (const char *name : {"7zz", "7z"}) {
        const QString p = QStandardPaths::findExecutable(QLatin1String(name));
        if (!p.isEmpty())
            return p;
    }
    return {};
}

} // namespace tabs_fixtures
