#pragma once
// Pieces of start-up that main uses and tests can reach.
#include <QString>
#include <QStringList>

class QApplication;

namespace parvela {

class App;

// Whether a GUI platform can be opened at all (on Linux: a display, Wayland, or an explicit
// QT_QPA_PLATFORM such as offscreen).
bool HAS_TK();

// The one line printed, before exiting with status 1, when there is no GUI.
QString missing_toolkit_line();

// The arguments after the program's name, exactly as the process received them (Qt's own
// options, such as "-reverse" or "-style", are paths like any other here).
QStringList command_line_arguments(int argc, char **argv);
#ifdef _WIN32
// The arguments after the program's name in a Windows command line, as CommandLineToArgvW
// splits it (the rules of Microsoft's C runtime), but for a last argument ending in a backslash
// given in quotes ("D:\"), which those rules end with a quote instead.
QStringList _arguments_of_command_line(const QString &line);
#endif

// Around the construction of QApplication: a fatal message from Qt while it opens the GUI
// platform (no display reachable, no such platform plugin) prints missing_toolkit_line() and
// ends the process with status 1 instead of an abort. Other messages pass on as before.
void watch_platform_opening();
void platform_opened();

// SIGTERM, SIGINT and SIGHUP end the process as closing the window does: `end` is called with
// the signal's number on a thread of its own (not inside the signal handler, where next to
// nothing may be done), whatever the GUI thread is busy with. Elsewhere than POSIX nothing.
void end_on_signals(void (*end)(int signal));

// Windows: declare the process system-DPI-aware; failures ignored. Elsewhere nothing.
void declare_dpi_awareness();

// Qt's own zh_CN translations (standard buttons and dialogs) and a CJK font.
void install_chinese(QApplication &qapp);

// Parvela's icon on every window of the process (main window, job windows, their dialogs), and
// its desktop entry's name, by which Wayland docks find that icon too.
void set_program_icon();

// The six lines of the notice shown when 7z or ZIP encryption support is missing.
QString missing_support_notice();

// Shows that notice, through the dialog seam, 200 ms after the event loop starts.
void schedule_missing_support_notice(App &app);

} // namespace parvela
