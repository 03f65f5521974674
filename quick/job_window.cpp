// The small progress window of a quick-command job, and the rule that ends a headless process.
#include "engine/archive_kinds.h"
#include "engine/progress.h"
#include "quick/job_info.h"
#include "ui/app.h"

#include <QGridLayout>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QProgressBar>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <memory>

namespace parvela {

namespace {

constexpr int POLL_MS = 150;

// The window keeps the poll's own state: a watch replaced or cleared by the job never resets it.
class JobWindow : public QWidget {
public:
    explicit JobWindow(QWidget *owner) : QWidget(owner, Qt::Window) {}

    QLabel *text = nullptr;
    QProgressBar *bar = nullptr;
    QLabel *speed = nullptr;
    QLabel *pct = nullptr;

    qint64 st_size = -1; // last measured folder size
    double st_t = 0.0;   // when it was measured
    int tick = 0;        // runs while a watch was set
};

void measure(JobWindow *w, const std::shared_ptr<JobInfo> &info, const JobWatch &watch)
{
    // Unreadable files and folders count as nothing; what was there before the job is left out.
    const qint64 size = std::max<qint64>(0, _size_of(watch.dir) - watch.base);
    const double now = now_seconds();
    info->with([&](JobInfo::Snapshot &s) {
        // The first measurement only sets the baseline; a folder that did not grow keeps the last speed.
        if (w->st_size >= 0 && now > w->st_t && size > w->st_size)
            s.speed = speed_text(static_cast<double>(size - w->st_size) / (now - w->st_t));
        if (watch.total != 0) {
            // The archive's own size is an estimate the folder can pass.
            s.pct = std::min<qint64>(size * 100 / watch.total, 100);
            s.text = QStringLiteral("已解出 ") + human_size(size);
        }
    });
    w->st_size = size;
    w->st_t = now;
}

void poll(QPointer<JobWindow> w, std::shared_ptr<JobInfo> info)
{
    if (!w)
        return; // closed by the user: the job goes on without a window
    JobInfo::Snapshot s = info->get();
    if (s.watch && !s.done) {
        ++w->tick;
        if (w->tick % 2 == 0) {
            measure(w, info, *s.watch);
            s = info->get();
        }
    }

    w->text->setText(s.text);
    w->speed->setText(s.speed.isEmpty() ? QStringLiteral("…") : s.speed);
    if (!s.pct) {
        w->pct->clear();
        if (w->bar->maximum() != 0)
            w->bar->setRange(0, 0); // Qt's busy animation
    } else {
        w->pct->setText(QString::number(*s.pct) + u'%');
        if (w->bar->maximum() != 100) {
            w->bar->setRange(0, 100);
            _stop_busy_animation(w->bar);
        }
        // A byte count can pass its total (a file counted twice); the bar stops at full.
        w->bar->setValue(static_cast<int>(std::clamp<qint64>(*s.pct, 0, 100)));
    }

    // The run that sees the job done is the last: the finish text stays as it is.
    if (!s.done)
        QTimer::singleShot(POLL_MS, w, [w, info] { poll(w, info); });
}

} // namespace

std::pair<QWidget *, std::shared_ptr<JobInfo>> App::_progress_win(const QString &title)
{
    auto info = std::make_shared<JobInfo>();

    auto *w = new JobWindow(root);
    w->setObjectName(QStringLiteral("job_window"));
    // The title-bar button only removes the window; the job goes on and still ends the process.
    w->setAttribute(Qt::WA_DeleteOnClose);
    w->setWindowTitle(title);

    auto *grid = new QGridLayout(w);
    grid->setContentsMargins(18, 14, 18, 14);
    grid->setVerticalSpacing(8);
    grid->setSizeConstraint(QLayout::SetFixedSize); // not resizable

    w->text = new QLabel(info->get().text, w);
    w->text->setObjectName(QStringLiteral("text"));
    grid->addWidget(w->text, 0, 0, 1, 2, Qt::AlignLeft);

    w->bar = new QProgressBar(w);
    w->bar->setObjectName(QStringLiteral("bar"));
    w->bar->setFixedWidth(300);
    w->bar->setTextVisible(false);
    w->bar->setRange(0, 0);
    grid->addWidget(w->bar, 1, 0, 1, 2);

    w->speed = new QLabel(w);
    w->speed->setObjectName(QStringLiteral("speed"));
    w->speed->setStyleSheet(QStringLiteral("color: #2e9e60;"));
    grid->addWidget(w->speed, 2, 0, Qt::AlignLeft);

    w->pct = new QLabel(w);
    w->pct->setObjectName(QStringLiteral("pct"));
    w->pct->setStyleSheet(QStringLiteral("color: #5a6b82;"));
    grid->addWidget(w->pct, 2, 1, Qt::AlignRight);

    w->show();
    if (!headless && (root->isHidden() || root->isMinimized()))
        root->showNormal();

    QPointer<JobWindow> guard(w);
    QTimer::singleShot(POLL_MS, w, [guard, info] { poll(guard, info); });
    return {w, info};
}

ProgressFn App::_tr_cb(std::shared_ptr<JobInfo> info)
{
    // At most about ten texts a second (and always the last report), whatever the number of
    // threads the engine reports from.
    auto last = std::make_shared<std::atomic<double>>(-1.0);
    return [info = std::move(info), last](qint64 done, qint64 total, double bytes_per_sec) {
        const double t = now_seconds();
        if ((total == 0 || done < total) && t - last->load() < 0.1)
            return;
        last->store(t);
        QString text = QStringLiteral("已处理 ") + human_size(done);
        if (total != 0)
            text += QStringLiteral(" / ") + human_size(total);
        const QString speed = speed_text(bytes_per_sec);
        info->with([&](JobInfo::Snapshot &s) {
            s.text = std::move(text);
            s.speed = speed;
            s.pct = total != 0 ? std::optional<qint64>(done * 100 / total) : std::nullopt;
        });
    };
}

void App::_close_win(QWidget *win, int delay)
{
    // Owned by the App, not by the window: it fires, and may end the process, even when the
    // user closed the window first.
    QPointer<QWidget> guard(win);
    QTimer::singleShot(delay, this, [this, guard] {
        if (guard)
            delete guard.data();
        _maybe_exit();
    });
}

void App::_maybe_exit()
{
    if (!headless || _busy_ops > 0)
        return;
    // The extract-to dialog shows the main window, and a task started there would vanish with
    // the process, its archive half written: the process ends once that task has (_finish).
    if (busy) {
        _exit_after_task = true;
        return;
    }
    // Closing the main window ends the event loop (main watches for it, whether the window was
    // ever shown or not); main then ends the process without waiting for detached workers.
    root->close();
}

} // namespace parvela
