/*
 * Shows message boxes and file choosers through Qt's blocking calls and opens addresses without
 * blocking. The choosers return what the user picked, and save_as sets up its own dialog because
 * it needs a default suffix and a preset name. open_url has two routes: a watched xdg-open process
 * for local files on Unix other than macOS, and QDesktopServices for the rest. Both report failure
 * through the caller's callback, so whatever that callback captures must still be valid after
 * open_url returns.
 */
#include "ui/dialogs.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace parvela {

void QtDialogs::info(QWidget *parent, const QString &title, const QString &text)
{
    QMessageBox::information(parent, title, text);
}

void QtDialogs::warning(QWidget *parent, const QString &title, const QString &text)
{
    QMessageBox::warning(parent, title, text);
}

void QtDialogs::error(QWidget *parent, const QString &title, const QString &text)
{
    QMessageBox::critical(parent, title, text);
}

bool QtDialogs::ask_yes_no(QWidget *parent, const QString &title, const QString &text)
{
    // No is the default button, so pressing Enter at once or closing the box counts as a refusal.
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
           QMessageBox::Yes;
}

QStringList QtDialogs::open_files(QWidget *parent, const QString &title, const QString &filter)
{
    return QFileDialog::getOpenFileNames(parent, title, QString(), filter);
}

QString QtDialogs::open_file(QWidget *parent, const QString &title, const QString &filter)
{
    return QFileDialog::getOpenFileName(parent, title, QString(), filter);
}

QString QtDialogs::choose_folder(QWidget *parent, const QString &title)
{
    return QFileDialog::getExistingDirectory(parent, title);
}

QString QtDialogs::save_as(QWidget *parent, const QString &title, const QString &default_suffix,
                           const QString &initial_name, const QString &filter)
{
    QFileDialog dlg(parent, title, QString(), filter);
    dlg.setAcceptMode(QFileDialog::AcceptSave);
    dlg.setFileMode(QFileDialog::AnyFile);
    QString suffix = default_suffix;
    // Only the leading dot goes: ".tar.gz" becomes "tar.gz".
    if (suffix.startsWith(u'.'))
        suffix.remove(0, 1);
    dlg.setDefaultSuffix(suffix);
    dlg.selectFile(initial_name);
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty())
        return {};
    return dlg.selectedFiles().constFirst();
}

void QtDialogs::open_url(const QString &url, std::function<void(const QString &why)> failed)
{
    const QUrl address(url);
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    // Qt hands a file to xdg-open and reports success once xdg-open has started; whether xdg-open
    // found a program for the file shows only in its exit status, so it is run and watched here.
    const QString launcher = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    // Without a callback there is no one to tell, so the process is not watched and the general
    // route below serves.
    if (failed && address.isLocalFile() && !launcher.isEmpty()) {
        auto *p = new QProcess(qApp);
        // Where xdg-open finds no desktop to ask, it runs the program itself and waits for it;
        // what that program prints is none of ours.
        p->setStandardOutputFile(QProcess::nullDevice());
        // Shared by the two lambdas that collect and report the error output, since both run after
        // this function has returned.
        auto said = std::make_shared<QByteArray>();
        QObject::connect(p, &QProcess::readyReadStandardError, p, [p, said] {
            *said += p->readAllStandardError();
            // Only the last line is reported, so the tail is enough: at 5000 bytes the first 904
            // are dropped.
            if (said->size() > 4096)
                *said = said->right(4096);
        });
        QObject::connect(p, &QProcess::errorOccurred, p, [p, failed](QProcess::ProcessError e) {
            // A process that never started emits no finished signal, so this handler must report
            // and delete it; other errors are left to the finished handler.
            if (e != QProcess::FailedToStart)
                return;
            failed(p->errorString());
            p->deleteLater();
        });
        QObject::connect(p, &QProcess::finished, p, [p, said, failed](int code, QProcess::ExitStatus how) {
            p->deleteLater();
            if (how != QProcess::NormalExit || code == 0)
                return;
            *said += p->readAllStandardError();
            // For "a\nb\n" the trimmed text is "a\nb" and "b" is reported; silence with code 3
            // gives "xdg-open: exit status 3".
            const QString text = QString::fromLocal8Bit(*said).trimmed();
            failed(text.isEmpty() ? QStringLiteral("xdg-open: exit status %1").arg(code)
                                  : text.section(u'\n', -1).trimmed());
        });
        p->start(launcher, {address.toLocalFile()});
        return;
    }
#endif
    // The zero timer delays the callback until the event loop runs, so it is never called from
    // inside open_url. The reason is empty because openUrl returns only a bool.
    if (!QDesktopServices::openUrl(address) && failed)
        QTimer::singleShot(0, qApp, [failed] { failed(QString()); });
}

} // namespace parvela
