// Parvela's entry point: settles the process's role from its command line and runs the GUI.
#include "app/constants.h"
#include "app/startup.h"
#include "engine/support.h"
#include "ui/app.h"

#include <QApplication>
#include <QEvent>
#include <QMainWindow>

#include <cstdio>
#include <cstdlib>
#include <iostream>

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

} // namespace

int main(int argc, char **argv)
{
    if (!HAS_TK()) {
        std::cout << missing_toolkit_line().toStdString() << std::endl;
        return 1;
    }
    declare_dpi_awareness();

    QApplication qapp(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Parvela"));
    QApplication::setApplicationVersion(QLatin1String(APP_VERSION));
    install_chinese(qapp);
    settle_support();

    const QStringList args = QApplication::arguments().mid(1);
    const bool headless = !args.isEmpty() && is_quick_command(args.constFirst());

    QMainWindow root;
    QuitOnClose quit_on_close;
    root.installEventFilter(&quit_on_close);
    int rc = 0;
    if (headless) {
        // The root stays withdrawn; a closing job window must not end the loop early.
        QApplication::setQuitOnLastWindowClosed(false);
        App app(&root, true);
        app.apply_args(args);
        rc = qapp.exec();
    } else {
        App app(&root, false);
        app.apply_args(args);
        schedule_missing_support_notice(app);
        rc = qapp.exec();
    }

    // Workers are detached and may still run: end here without running static destructors
    // under them.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(rc);
}
