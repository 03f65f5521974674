// The password question asked on behalf of an extraction worker, and the retry loop around it.
#include "engine/archive_error.h"
#include "engine/archive_kinds.h"
#include "engine/progress.h"
#include "engine/sevenzip_archive.h"
#include "engine/tar_archive.h"
#include "engine/zip_archive.h"
#include "ui/app.h"
#include "ui/dialogs.h"

#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>

#include <chrono>
#include <condition_variable>
#include <exception>

namespace parvela {

namespace {

// Damaged data ("crc", "corrupt") is reported, but does not lead to a question; nor does a full
// disk. Only the failure's reason counts, never the names of the files it mentions.
bool is_password_failure(const std::exception &e)
{
    const QString reason = error_reason(e);
    if (is_disk_full(reason))
        return false;
    const QString low = reason.toLower();
    for (const char *w : {"password", "encrypted", "bad password"})
        if (low.contains(QLatin1String(w)))
            return true;
    return false;
}

// One question's answer, filled on the GUI thread and read by the waiting worker. Shared, so an
// answer that comes after the worker stopped waiting still lands in a live record.
struct PasswordAnswer {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<QString> pw;
};

// "取消", Escape and the title-bar button all end up in reject(); "确定" and Enter in accept().
class PasswordDialog : public QDialog {
public:
    PasswordDialog(QWidget *parent, const QString &name, std::function<void(std::optional<QString>)> answer)
        : QDialog(parent), _answer(std::move(answer))
    {
        setObjectName(QStringLiteral("password_dialog"));
        setWindowTitle(QStringLiteral("需要密码"));
        setAttribute(Qt::WA_DeleteOnClose);
        setModal(true);

        auto *grid = new QGridLayout(this);
        grid->setSizeConstraint(QLayout::SetFixedSize); // not resizable

        auto *label = new QLabel(QStringLiteral("「%1」是加密压缩包，\n请输入密码：").arg(name), this);
        label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        label->setMargin(12);
        grid->addWidget(label, 0, 0, 1, 2, Qt::AlignHCenter);

        entry = new QLineEdit(this);
        entry->setObjectName(QStringLiteral("password"));
        entry->setEchoMode(QLineEdit::Password);
        entry->setStyleSheet(QStringLiteral("lineedit-password-character: 42;")); // '*', as the main window's
        entry->setMinimumWidth(entry->fontMetrics().horizontalAdvance(QLatin1Char('x')) * 28 + 12);
        auto *entry_box = new QHBoxLayout;
        entry_box->setContentsMargins(12, 0, 12, 0);
        entry_box->addWidget(entry);
        grid->addLayout(entry_box, 1, 0, 1, 2, Qt::AlignHCenter);

        auto *ok = new QPushButton(QStringLiteral("确定"), this);
        ok->setObjectName(QStringLiteral("ok"));
        ok->setDefault(true); // Enter in the entry presses it
        auto *cancel = new QPushButton(QStringLiteral("取消"), this);
        cancel->setObjectName(QStringLiteral("cancel"));
        cancel->setAutoDefault(false);
        grid->addWidget(ok, 2, 0, Qt::AlignRight);
        grid->addWidget(cancel, 2, 1, Qt::AlignLeft);
        grid->setRowMinimumHeight(2, ok->sizeHint().height() + 20);

        connect(ok, &QPushButton::clicked, this, &QDialog::accept);
        connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
        entry->setFocus();
    }

    void accept() override
    {
        const QString text = entry->text();
        finish(text.isEmpty() ? std::nullopt : std::optional<QString>(text));
        QDialog::accept();
    }
    void reject() override
    {
        finish(std::nullopt);
        QDialog::reject();
    }

    QLineEdit *entry = nullptr;

private:
    void finish(std::optional<QString> pw)
    {
        if (!_answer)
            return;
        auto answer = std::move(_answer);
        _answer = nullptr;
        answer(std::move(pw));
    }

    std::function<void(std::optional<QString>)> _answer;
};

} // namespace

void QtDialogs::ask_password(QWidget *parent, const QString &name, std::function<void(std::optional<QString>)> answer)
{
    // Shown, not exec()'d: the asking worker waits on its own record, and the event loop must
    // stay free for the job window and the answer.
    auto *dlg = new PasswordDialog(parent, name, std::move(answer));
    dlg->show();
    dlg->raise();
    dlg->activateWindow();
}

std::optional<QString> App::ask_password_async(const QString &name)
{
    auto rec = std::make_shared<PasswordAnswer>();
    post([this, rec, name] {
        dialogs().ask_password(root, name, [rec](std::optional<QString> pw) {
            std::lock_guard<std::mutex> lock(rec->m);
            rec->pw = std::move(pw);
            rec->done = true;
            rec->cv.notify_all();
        });
    });
    std::unique_lock<std::mutex> lock(rec->m);
    rec->cv.wait_for(lock, std::chrono::milliseconds(_password_wait_ms), [&] { return rec->done; });
    // After a time-out the question stays on screen; a late answer lands in the record unread.
    return rec->done ? rec->pw : std::nullopt;
}

void App::_try_extract(const QString &p, const QString &d, const std::optional<QString> &pw, ProgressFn progress,
                       std::vector<RenamedEntry> *renamed, const std::shared_ptr<Destination> &into)
{
    ExtractOptions options;
    options.renamed = renamed;
    options.into = into;
    const std::optional<QString> kind = detect_format(p);
    if (!kind)
        throw ArchiveError::naming(QStringLiteral("不支持的格式：%1"), {last_component(p)});

    std::optional<QString> cur = pw;
    for (;;) {
        try {
            if (*kind == u"zip")
                extract_zip(p, d, cur, progress, options);
            else if (*kind == u"7z")
                extract_7z(p, d, cur, progress, options);
            else
                extract_tar(p, d, progress, options); // tar has no password; a retry repeats the same attempt
            return;
        } catch (const std::exception &e) {
            if (!is_password_failure(e))
                throw;
            const std::optional<QString> answer = ask_password_async(last_component(p));
            if (!answer || answer->isEmpty())
                throw; // the failed attempt's own error, unchanged
            cur = answer;
        }
    }
}

} // namespace parvela
