// Batch extraction for the file manager's extract commands: one worker, one job window and one
// report for all the selected archives.
#include "engine/archive_error.h"
#include "engine/archive_kinds.h"
#include "engine/fs_util.h"
#include "engine/progress.h"
#include "engine/safe_output.h"
#include "engine/support.h"
#include "quick/job_info.h"
#include "ui/app.h"
#include "ui/dialogs.h"

#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPointer>
#include <QWidget>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace parvela {

namespace {

using DestFn = std::function<QString(const QString &archive)>;

void make_folder(const QString &d)
{
    std::error_code ec;
    std::filesystem::create_directories(to_fs(d), ec);
    if (ec)
        throw ArchiveError(QString::fromLocal8Bit(ec.message().c_str()),
                           QStringLiteral("cannot create folder ") + QDir::toNativeSeparators(d));
}

ArchiveError link_refused(const QString &d)
{
    return ArchiveError::naming(
        QStringLiteral("解压目标 %1 是指向其他位置的链接，为安全起见没有解压。请移走或重命名该链接后重试。"),
        {QDir::toNativeSeparators(d)});
}

// The job both extract commands run. `status_name` puts the last archive's name into the final
// status text ("--extract-here" / "--extract-smart"); "--extract-ask" says only "解压完成".
// `named_here`: each archive's folder is named by the program (a folder made after the archive's
// name), never a link: it is opened once, before the archive is read, and the extraction writes
// below that descriptor only.
void start_extract_job(App &app, const QStringList &archives, DestFn dest_of, std::optional<QString> pw,
                       bool status_name, bool named_here = false)
{
    app._busy_ops += 1;
    // Plain variables, not a structured binding: clang before 16 cannot capture those.
    auto job = app._progress_win(QStringLiteral("Parvela - 正在解压"));
    QWidget *win = job.first;
    std::shared_ptr<JobInfo> info = job.second;
    // A batch shows the current archive's name and the busy animation, not a byte count.
    ProgressFn cb = archives.size() == 1 ? app._tr_cb(info) : ProgressFn{};
    QPointer<QWidget> win_guard(win);

    std::thread([&app, archives, dest_of = std::move(dest_of), pw = std::move(pw), cb = std::move(cb), info,
                 win_guard, status_name, named_here]() mutable {
        std::vector<std::pair<QString, QString>> errors;
        QStringList renamed_blocks; // what each archive wrote under other names
        for (const QString &p : archives) {
            try {
                const QString d = dest_of(p);
                make_folder(d);
                std::shared_ptr<Destination> into;
                try {
                    into = Destination::open(d, named_here);
                } catch (const DestinationIsLink &) {
                    throw link_refused(d); // made a link since it was looked at
                }
                info->set_text(QStringLiteral("正在解压：") + last_component(p));
                ProgressFn use = cb;
                if (detect_format(p) == QStringLiteral("7z")) {
                    // 7-Zip gives no byte count: the window measures the destination instead.
                    // What the folder holds already is not progress.
                    info->set_watch(JobWatch{d, uncompressed_size(p), _size_of(d)});
                    use = {};
                }
                // Every archive starts afresh: an answer given for one is not tried on the next.
                std::vector<RenamedEntry> renamed;
                app._try_extract(p, d, pw, use, &renamed, into);
                if (!renamed.empty())
                    renamed_blocks << last_component(p) + u'\n' + renamed_text(renamed);
            } catch (const std::exception &e) {
                errors.emplace_back(p, friendly_error(e));
            } catch (...) {
                errors.emplace_back(p, friendly_error(QStringLiteral("unknown error")));
            }
        }
        const QString last = last_component(archives.constLast());
        app.post([&app, errors = std::move(errors), renamed_blocks = std::move(renamed_blocks), info, win_guard, status_name,
                  last] {
            app._busy_ops -= 1;
            info->set_watch(std::nullopt);
            if (!errors.empty()) {
                QStringList blocks;
                for (const auto &[p, text] : errors)
                    blocks << last_component(p) + u'\n' + text;
                app.dialogs().error(win_guard.data(), QStringLiteral("解压失败"), blocks.join(QStringLiteral("\n\n")));
                info->set_done(true);
                app._close_win(win_guard.data(), 200);
                return;
            }
            info->succeed(QStringLiteral("✓ 解压完成"));
            app.set_status(status_name ? QStringLiteral("解压完成：") + last : QStringLiteral("解压完成"));
            // Entries written under another name are told before the window goes.
            if (!renamed_blocks.isEmpty())
                app.dialogs().info(win_guard.data(), QStringLiteral("提示"), renamed_blocks.join(QStringLiteral("\n\n")));
            app._close_win(win_guard.data(), 900);
        });
    }).detach();
}

// "Parvela - 解压到...": its title-bar button (and Escape) cancel; "开 始 解 压" starts.
class ExtractToDialog : public QDialog {
public:
    using QDialog::QDialog;

    std::function<void()> on_cancel;

    void reject() override
    {
        auto cancel = std::move(on_cancel);
        on_cancel = nullptr;
        QDialog::reject();
        if (cancel)
            cancel();
    }

    void start_accepted()
    {
        on_cancel = nullptr;
        QDialog::accept();
    }
};

} // namespace

QString App::dest_for(const QString &p, const QString &mode)
{
    const QString d = QFileInfo(p).absolutePath();
    if (mode != u"smart")
        return d;
    const QString base = last_component(p);
    const QString low = base.toLower();
    QString stem;
    if (low.endsWith(u".tar.gz"))
        stem = base.chopped(7);
    else if (low.endsWith(u".tgz"))
        stem = base.chopped(4);
    else if (low.endsWith(u".tbz2"))
        stem = base.chopped(5);
    else
        stem = stem_of(base);
    // "...tar.gz" leaves "..", "..tgz" leaves ".": a name made of dots only would put the files
    // above the archive's folder or loose in it, so it gets the fallback name too. (Windows also
    // drops trailing dots and spaces from a name, so there a stem of those alone counts too.)
    bool only_dots = true;
    for (const QChar c : stem) {
#ifdef _WIN32
        only_dots = only_dots && (c == u'.' || c == u' ');
#else
        only_dots = only_dots && c == u'.';
#endif
    }
    return _in_folder(d, only_dots ? QStringLiteral("解压输出") : stem);
}

void App::extract_archives(const QStringList &archives, const QString &mode)
{
    start_extract_job(
        *this, archives,
        [mode](const QString &p) {
            const QString d = dest_for(p, mode);
            // The smart folder is named by the program, not chosen by the user: one that is
            // already a link would send the files wherever it points.
            const QFileInfo fi(d);
            if (mode == u"smart" && (fi.isSymLink() || fi.isJunction()))
                throw link_refused(d);
            return d;
        },
        std::nullopt, true, mode == u"smart");
}

void App::extract_ask(const QStringList &archives)
{
    auto *dlg = new ExtractToDialog(root);
    dlg->setObjectName(QStringLiteral("extract_to_dialog"));
    dlg->setWindowTitle(QStringLiteral("Parvela - 解压到..."));
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    dlg->setModal(true);

    auto *grid = new QGridLayout(dlg);
    grid->setContentsMargins(14, 14, 14, 14);
    grid->setSizeConstraint(QLayout::SetFixedSize); // not resizable

    const QString what = archives.size() == 1 ? last_component(archives.constFirst())
                                              : QStringLiteral("%1 个压缩包").arg(archives.size());
    auto *head = new QLabel(QStringLiteral("将解压：%1").arg(what), dlg);
    head->setObjectName(QStringLiteral("what"));
    // Wrapped at 340 px. A fixed-size layout asks a wrapping label only for its size hint, which
    // guesses a width of its own; so the width and the height it needs there are given outright.
    head->setWordWrap(true);
    const int head_w = std::min(head->fontMetrics().horizontalAdvance(head->text()) + 4, 340);
    head->setFixedWidth(head_w);
    head->setMinimumHeight(head->heightForWidth(head_w));
    grid->addWidget(head, 0, 0, 1, 3, Qt::AlignLeft);

    grid->addWidget(new QLabel(QStringLiteral("解压到："), dlg), 1, 0, Qt::AlignLeft);
    auto *dest = new QLineEdit(QDir::toNativeSeparators(QFileInfo(archives.constFirst()).absolutePath()), dlg);
    dest->setObjectName(QStringLiteral("dest"));
    dest->setMinimumWidth(dest->fontMetrics().horizontalAdvance(QLatin1Char('x')) * 38 + 12);
    auto *dest_box = new QHBoxLayout;
    dest_box->setContentsMargins(4, 8, 4, 8);
    dest_box->addWidget(dest);
    grid->addLayout(dest_box, 1, 1);
    auto *browse = new QPushButton(QStringLiteral("浏览..."), dlg);
    browse->setObjectName(QStringLiteral("browse"));
    grid->addWidget(browse, 1, 2);

    grid->addWidget(new QLabel(QStringLiteral("密码："), dlg), 2, 0, Qt::AlignLeft);
    auto *pw = new QLineEdit(dlg);
    pw->setObjectName(QStringLiteral("password"));
    pw->setEchoMode(QLineEdit::Password);
    pw->setStyleSheet(QStringLiteral("lineedit-password-character: 42;")); // '*', as the main window's
    auto *pw_box = new QHBoxLayout;
    pw_box->setContentsMargins(4, 0, 4, 0);
    pw_box->addWidget(pw, 0, Qt::AlignLeft);
    grid->addLayout(pw_box, 2, 1);

    auto *start = new QPushButton(QStringLiteral("开 始 解 压"), dlg);
    start->setObjectName(QStringLiteral("start"));
    auto *start_box = new QVBoxLayout;
    start_box->setContentsMargins(0, 12, 0, 0);
    start_box->addWidget(start, 0, Qt::AlignHCenter); // its own width, not the dialog's
    grid->addLayout(start_box, 3, 0, 1, 3);

    // No Enter-key binding: a stray Enter must not start an extraction into a half-typed folder.
    for (QPushButton *b : {browse, start}) {
        b->setAutoDefault(false);
        b->setDefault(false);
    }

    dlg->on_cancel = [this] { _maybe_exit(); };
    connect(browse, &QPushButton::clicked, dlg, [this, dlg, dest] {
        const QString chosen = dialogs().choose_folder(dlg, QString());
        if (!chosen.isEmpty())
            dest->setText(QDir::toNativeSeparators(chosen));
    });
    connect(start, &QPushButton::clicked, dlg, [this, dlg, dest, pw, archives] {
        const QString d = dest->text().trimmed();
        if (d.isEmpty())
            return;
        std::optional<QString> password;
        if (!pw->text().isEmpty())
            password = pw->text(); // not trimmed: spaces can be part of a password
        dlg->start_accepted();
        start_extract_job(*this, archives, [d](const QString &) { return d; }, password, false);
    });

    _focus();
    auto bring_up = [dlg] {
        dlg->show();
        dlg->raise();
        dlg->activateWindow();
    };
    bring_up();
    // _focus re-creates the main window twice (always-on-top on, then off after 250 ms); each
    // time it comes back above everything, so the dialog is raised again once that is over.
    QTimer::singleShot(300, dlg, bring_up);
}

} // namespace parvela
