// Parvela's entry point: settles the process's role from its command line and runs the GUI.
#include "engine/constants.h"
#include "engine/fs_util.h"
#include "app/instance_channel.h"
#include "app/startup.h"
#include "app/update_check.h"
#include "engine/parallel_work.h"
#include "engine/scratch_files.h"
#include "engine/sevenzip_runner.h"
#include "engine/support.h"
#include "ui/app.h"

#include <QApplication>
#include <QEvent>
#include <QMainWindow>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#ifdef PARVELA_SANITIZE
#include <sanitizer/lsan_interface.h>
#endif

using namespace parvela;

namespace {

// Closing the main window ends the process, also in a headless process whose window was
// brought forward.
class QuitOnClose : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Close)
            QCoreApplication::quit();
        return false;
    }
};

// Workers and the channel thread are detached and may still run: end here, while everything
// they may touch still exists, without running destructors under them. A task still writing
// leaves no scratch file behind (the partly written target itself stays where there is one).
[[noreturn]] void _end_process(int rc)
{
    sevenzip::end_children();
    remove_scratch_files();
#ifdef PARVELA_SANITIZE
    // _Exit skips the leak check a sanitized build makes at exit; everything still in use is
    // reachable from here (App on main's stack, the workers' own stacks).
    __lsan_do_leak_check();
#endif
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(rc);
}

// SIGTERM, SIGINT, SIGHUP: what closing the window removes goes here too (the 7-Zip children
// first, so that none writes on into a folder being removed; then the scratch files, 7-Zip's
// private folders and the folder of "打开"), and the process then ends by the signal itself.
[[noreturn]] void _end_on_signal(int sig)
{
    sevenzip::end_children();
    remove_scratch_files();
    std::fflush(stdout);
    std::fflush(stderr);
#ifndef _WIN32
    std::signal(sig, SIG_DFL);
    std::raise(sig);
#endif
    std::_Exit(128 + sig);
}

} // namespace

int main(int argc, char **argv)
{
    settle_local_time();
    raise_open_file_limit();
    if (!HAS_TK()) {
        std::cout << missing_toolkit_line().toStdString() << std::endl;
        return 1;
    }
    declare_dpi_awareness();

    // Qt takes options of its own out of the arguments it is given ("-reverse", "-style x"),
    // which may be the names of the files to work on: it is given the program's name alone, and
    // the command line is read here, as it was typed.
    const QStringList args = command_line_arguments(argc, argv);
    static int qt_argc = 1;
    static char *qt_argv[] = {argv[0], nullptr};
    // Qt gives up with a fatal message (and an abort) when it cannot open the GUI platform: a
    // display that cannot be reached, a platform that is not there. That ends here as a missing
    // toolkit does.
    watch_platform_opening();
    QApplication qapp(qt_argc, qt_argv);
    platform_opened();
    end_on_signals(&_end_on_signal);
    QApplication::setApplicationName(QStringLiteral("Parvela"));
    QApplication::setApplicationVersion(QLatin1String(APP_VERSION));
    set_program_icon();

    const bool headless = !args.isEmpty() && is_quick_command(args.constFirst());

    // A plain start first offers its command line to the window instance already running;
    // if one takes it, this process is done before it builds anything.
    if (!headless && forward_if_running(args))
        return 0;

    install_chinese(qapp);
    settle_support();

    QMainWindow root;
    QuitOnClose quit_on_close;
    root.installEventFilter(&quit_on_close);
    if (headless) {
        // The root stays withdrawn; a closing job window must not end the loop early.
        QApplication::setQuitOnLastWindowClosed(false);
        App app(&root, true);
        app.apply_args(args);
        _end_process(qapp.exec());
    }
    App app(&root, false);
    // Without a server (port taken, no network) this instance still works; it just cannot
    // receive the command lines of later starts.
    open_channel_server(app);
    app.apply_args(args);
    bootstrap(app);
    schedule_missing_support_notice(app);
    _end_process(qapp.exec());
}
