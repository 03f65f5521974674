// Quick zip for the file manager's "--quick-zip" command: the paths go, without questions, into
// one ZIP beside them. Calls that reach one process within 600 ms share one archive.
#include "engine/archive_error.h"
#include "engine/archive_kinds.h"
#include "engine/progress.h"
#include "engine/scratch_files.h"
#include "engine/zip_archive.h"
#include "quick/job_info.h"
#include "ui/app.h"
#include "ui/dialogs.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QWidget>
#include <QTimer>

#include <thread>

namespace parvela {

namespace {

constexpr int DEBOUNCE_MS = 600;

// The folder an item sits in, from its absolute, normalised path ("/w/photos/" sits in "/w";
// a root sits in itself).
QString folder_of(const QString &item)
{
    const QString abs = QDir::cleanPath(QFileInfo(item).absoluteFilePath());
    return QFileInfo(abs).absolutePath();
}

bool taken(const QString &path)
{
    const QFileInfo fi(path);
    return fi.exists() || fi.isSymLink(); // a dangling link would still be written through
}

// Claims `path` by creating it empty and exclusively. Another quick zip choosing a name in the
// same folder and minute then sees it as taken: the archive is written (by rename) only at the
// end of the job, so a name merely checked could be chosen twice and one archive replace the other.
bool reserve(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::NewOnly);
}

struct Target {
    QString path;
    bool reserved = false; // we made it, empty, and may remove it if the job fails
};

Target quick_zip_target(const QStringList &items)
{
    QString name;
    if (items.size() == 1) {
        // The stem of the path as received, so that "photos/" (a trailing separator) gives the
        // fallback name rather than "photos".
        const QString stem = stem_of(last_component(items.constFirst()));
        name = (stem.isEmpty() ? QStringLiteral("压缩包") : stem) + QStringLiteral(".zip");
    } else {
        name = QStringLiteral("批量压缩_") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmm")) +
               QStringLiteral(".zip");
    }
    const QString first = _in_folder(folder_of(items.constFirst()), name);
    const QString base = first.chopped(4); // the name always ends in ".zip" here
    for (int n = 1;; ++n) {
        const QString candidate = n == 1 ? first : base + QStringLiteral("(%1).zip").arg(n);
        if (taken(candidate))
            continue;
        if (reserve(candidate)) {
            // A process ending before the archive is renamed onto it takes the empty file away.
            register_reserved(candidate);
            return {candidate, true};
        }
        if (!taken(candidate))
            return {candidate, false}; // cannot create here at all: compress_zip says why
        // someone else took it between the two looks: try the next number
    }
}

} // namespace

void App::queue_quick_zip(const QStringList &args)
{
    for (const QString &p : args)
        if (!_qzip_pending.contains(p))
            _qzip_pending << p;
    if (!_qzip_timer) {
        _qzip_timer = new QTimer(this);
        _qzip_timer->setSingleShot(true);
        connect(_qzip_timer, &QTimer::timeout, this, [this] { _flush_quick_zip(); });
    }
    _qzip_timer->start(DEBOUNCE_MS); // restarts a pending countdown
}

void App::_flush_quick_zip()
{
    if (_qzip_timer)
        _qzip_timer->stop();
    const QStringList items = std::exchange(_qzip_pending, {});
    if (items.isEmpty()) {
        _maybe_exit();
        return;
    }

    const Target t = quick_zip_target(items);
    const QString target = t.path;
    const QString name = last_component(target);
    _busy_ops += 1;
    // Plain variables, not a structured binding: clang before 16 cannot capture those.
    auto job = _progress_win(QStringLiteral("Parvela - 正在压缩"));
    QWidget *win = job.first;
    std::shared_ptr<JobInfo> info = job.second;
    ProgressFn cb = _tr_cb(info);
    info->set_text(QStringLiteral("正在压缩：") + name);
    QPointer<QWidget> win_guard(win);

    std::thread([this, items, target, reserved = t.reserved, name, cb = std::move(cb), info, win_guard] {
        std::optional<QString> err;
        try {
            compress_zip(items, target, std::nullopt, cb);
        } catch (const std::exception &e) {
            err = friendly_error(e);
        } catch (...) {
            err = friendly_error(QStringLiteral("unknown error"));
        }
        // A job that failed before writing anything leaves no empty archive behind.
        if (err && reserved && QFileInfo(target).size() == 0)
            QFile::remove(target);
        if (reserved)
            unregister_reserved(target);
        post([this, err, name, info, win_guard] {
            _busy_ops -= 1;
            info->set_done(true);
            if (err) {
                // The window keeps its last progress text under the box; the status line stays.
                dialogs().error(win_guard.data(), QStringLiteral("压缩失败"), *err);
                _close_win(win_guard.data(), 200);
                return;
            }
            info->succeed(QStringLiteral("✓ 压缩完成：") + name);
            set_status(QStringLiteral("压缩完成：") + name);
            _close_win(win_guard.data(), 900);
        });
    }).detach();
}

} // namespace parvela
