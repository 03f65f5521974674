#include "ui/app.h"

#include "engine/constants.h"
#include "engine/archive_error.h"
#include "engine/scratch_files.h"
#include "ui/dialogs.h"

#include <QAbstractAnimation>
#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QLocale>
#include <QTemporaryDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QTabBar>
#include <QScreen>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <atomic>
#include <thread>

namespace parvela {


static Dialogs &default_dialogs()
{
    static QtDialogs real;
    return real;
}

namespace {

// Enter on a button that has the focus presses it, as Space does (and as on Windows). Qt does
// that only for a dialog's default buttons; here it holds in every window of the program, the
// main window and the job windows included. Enter in a text field is left to the field.
class EnterPressesButtons : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        auto *key = static_cast<QKeyEvent *>(event);
        if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) || key->isAutoRepeat() ||
            (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
            return false;
        auto *button = qobject_cast<QAbstractButton *>(watched);
        if (!button || !button->hasFocus() || !button->isEnabled() ||
            !(qobject_cast<QPushButton *>(button) || qobject_cast<QToolButton *>(button)))
            return false;
        button->click();
        return true;
    }
};

void install_button_keys()
{
    static QPointer<EnterPressesButtons> installed;
    if (installed)
        return;
    installed = new EnterPressesButtons(qApp);
    qApp->installEventFilter(installed);
}

} // namespace

App::App(QMainWindow *root_, bool headless_, Dialogs *dialogs_)
    : QObject(nullptr), root(root_), headless(headless_), _dialogs(dialogs_ ? dialogs_ : &default_dialogs())
{
    // Qt's own widgets and dialogs (the file choosers' dates and columns, numbers) speak the
    // language of the rest of the program, whatever the system's locale is.
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
    install_button_keys();
    // Entries opened from the preview live until the process ends; main ends it without
    // running destructors, but the event loop says goodbye first.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
        if (_scratch)
            unregister_scratch(_scratch->path());
        _scratch.reset();
    });
    root->setWindowTitle(QStringLiteral("Parvela 压缩工具 v") + QLatin1String(APP_VERSION));
    _fit_to_screen();

    auto *central = new QWidget(root);
    auto *col = new QVBoxLayout(central);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);

    auto *nb_box = new QVBoxLayout;
    nb_box->setContentsMargins(8, 8, 8, 2);
    nb = new QTabWidget(central);
    // A drag paused over a tab opens its page: rows dragged out of the preview reach the
    // compress page, files from a file manager either page.
    nb->tabBar()->setChangeCurrentOnDrag(true);
    nb->tabBar()->setAcceptDrops(true);
    nb_box->addWidget(nb);
    col->addLayout(nb_box, 1);

    tab_c = new QWidget;
    tab_x = new QWidget;
    nb->addTab(tab_c, QStringLiteral("  压缩  "));
    nb->addTab(tab_x, QStringLiteral("  解压  "));
    _build_compress_tab();
    _build_extract_tab();
    nb->setCurrentIndex(0);

    auto *bar = new QHBoxLayout;
    bar->setContentsMargins(10, 6, 10, 6);
    bar->setSpacing(10);
    progress = new QProgressBar(central);
    progress->setFixedWidth(160);
    progress->setTextVisible(false);
    progress->setRange(0, 1); // standing still until a task runs
    progress->setValue(0);
    status_label = new QLabel(QStringLiteral("就绪"), central);
    bar->addWidget(progress);
    bar->addWidget(status_label, 1);
    col->addLayout(bar);

    root->setCentralWidget(central);
    _busy_ops = 0;
}

App::~App() = default;

void App::_fit_to_screen()
{
    // 780 x 580, at least 680 x 520, where the screen has room for that. A small screen, or a
    // large scaling (1366 x 768 at 150 % leaves 911 x 512 to lay out, less the task bar), would
    // otherwise put the start buttons and the status line below its edge: there the window
    // takes what the screen offers, less room for the title bar and frame, and the list and the
    // table give up rows.
    QSize room(780, 580);
    if (const QScreen *screen = root->screen() ? root->screen() : QGuiApplication::primaryScreen())
        room = screen->availableGeometry().size() - QSize(16, 48);
    const QSize least = QSize(680, 520).boundedTo(room);
    root->setMinimumSize(least);
    root->resize(QSize(780, 580).boundedTo(room).expandedTo(least));
}

void _stop_busy_animation(QProgressBar *bar)
{
    // The style runs a busy bar's animation as a child of the bar and stops it only when it
    // paints the bar with some progress: a bar put back to empty (or to 0 %) would go on waking
    // the program sixty times a second, painting nothing new, for as long as it lives.
    for (QAbstractAnimation *a : bar->findChildren<QAbstractAnimation *>(Qt::FindDirectChildrenOnly))
        a->stop();
}

void App::post(std::function<void()> fn)
{
    QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

void App::set_status(const QString &text)
{
    status_label->setText(text);
}

QString App::status() const
{
    return status_label->text();
}

void App::_focus()
{
    try {
        if (root->isHidden() || root->isMinimized())
            root->showNormal();
        root->raise();
        root->activateWindow();
        // Setting a window flag re-creates the native window, so it must be shown again.
        root->setWindowFlag(Qt::WindowStaysOnTopHint, true);
        root->show();
        QTimer::singleShot(250, this, [this] {
            root->setWindowFlag(Qt::WindowStaysOnTopHint, false);
            root->show();
        });
    } catch (...) {
        // bringing the window forward is best effort
    }
}

void App::set_busy(bool flag)
{
    busy = flag;
    if (flag) {
        // An empty range is Qt's busy animation; its pace belongs to the style.
        progress->setRange(0, 0);
        _prog.set(std::nullopt);
        set_status(QStringLiteral("处理中，请稍候…"));
        _poll_status();
    } else {
        progress->setRange(0, 1);
        progress->setValue(0);
        _stop_busy_animation(progress);
        _prog.set(std::nullopt);
    }
}

void App::_poll_status()
{
    if (!busy)
        return;
    const auto text = _prog.get();
    if (text && !text->isEmpty())
        set_status(*text);
    QTimer::singleShot(200, this, [this] { _poll_status(); });
}

ProgressFn App::_status_cb()
{
    TaskProgress *prog = &_prog;
    // The engine reports every MiB or so from whichever thread is working; the status line is
    // read five times a second, so texts are made at most about ten times a second (and always
    // for the last report).
    auto last = std::make_shared<std::atomic<double>>(-1.0);
    return [prog, last](qint64 done, qint64 total, double speed) {
        const double t = now_seconds();
        if ((total == 0 || done < total) && t - last->load() < 0.1)
            return;
        last->store(t);
        QString text = human_size(done) + QStringLiteral("  ") + speed_text(speed);
        if (total != 0)
            text += QStringLiteral("  ") + QString::number(done * 100 / total) + u'%';
        prog->set(text);
    };
}

void App::run_task(TaskFn fn, OkFn on_ok)
{
    set_busy(true);
    // Detached: a running task never keeps the process alive; closing the window abandons it.
    std::thread([this, fn = std::move(fn), on_ok = std::move(on_ok)]() mutable {
        std::any result;
        std::optional<QString> err;
        try {
            result = fn();
        } catch (const std::exception &e) {
            err = friendly_error(e);
        } catch (...) {
            err = friendly_error(QStringLiteral("unknown error"));
        }
        post([this, on_ok = std::move(on_ok), result = std::move(result), err = std::move(err)]() mutable {
            if (err)
                _finish(nullptr, {}, std::move(err));
            else
                _finish(std::move(on_ok), std::move(result), std::nullopt);
        });
    }).detach();
}

void App::_finish(OkFn on_ok, std::any result, std::optional<QString> err)
{
    set_busy(false);
    if (err) {
        set_status(QStringLiteral("失败"));
        _dialogs->error(root, QStringLiteral("出错"), *err);
    } else if (on_ok) {
        try {
            on_ok(result);
        } catch (const std::exception &e) {
            qWarning("%s", e.what());
        }
    }
    if (_exit_after_task && !busy) {
        _exit_after_task = false;
        _maybe_exit();
    }
}

void App::_after_success(const QString &msg)
{
    set_status(msg);
}

} // namespace parvela
