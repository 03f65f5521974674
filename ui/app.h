#pragma once
// App: the one central object. It owns the main window, every other window and all state.
// Its definition is split by area: ui/app.cpp (frame, status line, task runner),
// ui/compress_tab.cpp, ui/extract_tab.cpp, app/commands.cpp (command table),
// quick/job_window.cpp, quick/password_prompt.cpp, quick/batch_extract.cpp, quick/quick_zip.cpp.
#include "engine/extract_options.h"
#include "engine/progress.h"
#include "ui/preview_table.h" // `tree` is used as the QTreeView it is

#include <QObject>
#include <QString>
#include <QStringList>

#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

class QMainWindow;
class QTabWidget;
class QProgressBar;
class QLabel;
class QWidget;
class QTimer;
class QListWidget;
class QLineEdit;
class QComboBox;
class QTreeView;
class QMenu;
class QAction;
class QTemporaryDir;

namespace parvela {

class Dialogs;
class JobInfo;
class ListingModel;

// Rows of the preview extracted for a drag, and what they were extracted from. They stay for as
// long as the process runs once handed over (a file manager may go on copying well after the
// drop), and the same rows dragged again go out at once.
struct DragFiles {
    QString src;                       // the archive
    QStringList names;                 // the rows, in the table's order
    NameEncoding zip_names = NameEncoding::Auto;
    std::optional<QString> password;
    qint64 archive_size = -1;          // the archive as it was when extracted
    qint64 archive_mtime = -1;
    QString folder;                    // where they were extracted
    QStringList top;                   // what the drag carries: the top folders and files in `folder`
    qint64 files = 0;                  // files extracted
    bool handed = false;               // dropped somewhere: something may still read them

    // Whether `other` asks for the same rows of the same archive as this one holds.
    bool same_rows(const DragFiles &other) const
    {
        return src == other.src && names == other.names && zip_names == other.zip_names &&
               password == other.password && archive_size == other.archive_size &&
               archive_mtime == other.archive_mtime;
    }
};

// Latest progress text of the running main-window task. Written by the worker, read by the poll.
struct TaskProgress {
    std::mutex m;
    std::optional<QString> text;

    void set(std::optional<QString> t)
    {
        std::lock_guard<std::mutex> lock(m);
        text = std::move(t);
    }
    std::optional<QString> get()
    {
        std::lock_guard<std::mutex> lock(m);
        return text;
    }
};

// Stops the style's busy animation of a bar that no longer shows one.
void _stop_busy_animation(QProgressBar *bar);

class App : public QObject {
    Q_OBJECT
public:
    using TaskFn = std::function<std::any()>;
    using OkFn = std::function<void(const std::any &)>;

    // `dialogs` is the seam for message boxes and standard dialogs (not owned); nullptr means
    // the real Qt dialogs.
    App(QMainWindow *root, bool headless = false, Dialogs *dialogs = nullptr);
    ~App() override;

    // --- frame, status line, task runner (ui/app.cpp) ---------------------------------
    void _focus();
    void set_busy(bool flag);
    void _poll_status();
    ProgressFn _status_cb();
    void run_task(TaskFn fn, OkFn on_ok);
    void _finish(OkFn on_ok, std::any result, std::optional<QString> err);
    void _after_success(const QString &msg);
    void set_status(const QString &text);
    QString status() const;
    // The window's first and least size, within what its screen has room for.
    void _fit_to_screen();

    // Runs fn on the GUI thread, queued behind what is already there. Callable from any thread.
    void post(std::function<void()> fn);

    Dialogs &dialogs() const { return *_dialogs; }
    bool eventFilter(QObject *watched, QEvent *event) override;

    // --- command table (app/commands.cpp) ------------------------------------------------
    void apply_args(const QStringList &argv);

    // --- compress tab (ui/compress_tab.cpp) ---------------------------------------------
    void _build_compress_tab();
    void compress_paths(const QStringList &paths); // "--compress"
    void add_files();
    void add_folder();
    void remove_selected();
    void clear_files();
    void browse_out();
    void on_format_change();
    void do_compress();
    void _suggest_out();
    // Appends the paths not yet listed (exact text comparison), in order, to items and file_list.
    void _add_items(const QStringList &paths);

    QListWidget *file_list = nullptr;
    QLineEdit *out_path = nullptr;
    QComboBox *fmt = nullptr;
    QLineEdit *pwd = nullptr;

    // --- extract tab (ui/extract_tab.cpp) -----------------------------------------------
    void _build_extract_tab();
    void open_archive(const QString &path); // "--extract"
    void browse_arc();
    void browse_dest();
    void preview();
    void do_extract();
    // The folder an archive is extracted to when the user has not chosen one:
    // beside it, named after it with "_解压".
    static QString _default_dest(const QString &archive);

    // The preview's row menu and what it runs, on the archive whose rows the table shows.
    void extract_selected();           // "解压选中的文件"
    void open_entry(int row);          // "打开", and a double-click on a row
    void test_archive();               // "测试压缩包"
    void set_name_encoding(NameEncoding e); // "文件名编码": lists the ZIP again
    void _list_archive(const QString &src, const QString &kind, NameEncoding names);
    void _show_row_menu(const QPoint &viewport_pos);
    // The names of the selected rows, in the table's order.
    QStringList _selected_names() const;
    // Common to "开 始 解 压" and "解压选中的文件": the checks, then the extraction of `only`.
    void _extract_into_dest(const QString &src, const EntrySelection &only);
    // A folder of this process's own for "打开" and for rows dragged out; removed when the process
    // ends, also on a signal (it is registered as a scratch folder).
    QString _scratch_folder();
    // Where that folder is made: what is decrypted there should not outlive the program on a
    // disk, so the user's runtime folder ($XDG_RUNTIME_DIR) or another memory file system
    // (/dev/shm) where the system offers one, else the temporary folder.
    static QString _private_temp_root();
    // Whether the system opener would run `file` rather than show it: a launcher (.desktop),
    // a script or a program, by its name (Windows' too: .exe, .bat, .lnk, ...) or by its first
    // bytes ("#!", ELF, MZ, a desktop entry).
    static bool _runs_when_opened(const QString &file);
    // Whether `path` lies in a folder _scratch_folder or _drag_folder makes their folders in.
    bool _in_scratch(const QString &path) const;

    // Rows dragged out of the preview (ui/entry_drag.cpp): extracted into a scratch folder first,
    // then handed to the drop target as file addresses.
    void drag_selected();              // the table's drag gesture on the selected rows
    void _prepare_drag(std::shared_ptr<DragFiles> want, const QString &kind);
    void _start_drag();                // hands _drag_files over, from the held gesture
    void _drag_wait(bool waiting);     // the pointer tells that the drag is being prepared
    std::shared_ptr<DragFiles> _drag_wanted() const; // what the table's selection would carry
    // A new folder for rows of `bytes` bytes: one of _scratch_folder's where its file system has
    // room for them, else one in the temporary folder (on disk) of the drags' own.
    QString _drag_folder(qint64 bytes);
    // Whether the table's rows are of the archive the field names; if not, the warning box says
    // so and the caller does nothing.
    bool _table_is_current();
    QString _stale_table_text() const;

    QLineEdit *arc_path = nullptr;
    PreviewTable *tree = nullptr;
    ListingModel *_rows = nullptr; // what `tree` shows
    QLineEdit *dest = nullptr;
    QLineEdit *epwd = nullptr;
    QMenu *row_menu = nullptr;
    QMenu *encoding_menu = nullptr;
    QString _listed;              // the archive whose rows the table shows
    NameEncoding _names = NameEncoding::Auto; // how _listed's ZIP names are read
    std::unique_ptr<QTemporaryDir> _scratch;
    int _opened = 0;              // entries opened so far: each gets a folder of its own
    std::shared_ptr<DragFiles> _drag_files; // the last rows extracted for a drag
    std::unique_ptr<QTemporaryDir> _drag_scratch; // for drags too large for _scratch's file system
    int _dragged = 0;             // folders made in _drag_scratch
    bool _drag_cursor = false;    // the busy pointer of a drag being prepared is up

    // --- quick commands (quick/*.cpp) ----------------------------------------------------
    void extract_archives(const QStringList &archives, const QString &mode = QStringLiteral("smart"));
    void extract_ask(const QStringList &archives);
    void queue_quick_zip(const QStringList &args);

    // job window (quick/job_window.cpp)
    std::pair<QWidget *, std::shared_ptr<JobInfo>> _progress_win(const QString &title);
    ProgressFn _tr_cb(std::shared_ptr<JobInfo> info);
    void _close_win(QWidget *win, int delay);
    void _maybe_exit();

    // password question (quick/password_prompt.cpp); both run on a worker thread
    // `renamed`, when given, receives the entries written under another name (ExtractOptions).
    void _try_extract(const QString &p, const QString &d, const std::optional<QString> &pw,
                      ProgressFn progress = {}, std::vector<RenamedEntry> *renamed = nullptr,
                      const std::shared_ptr<Destination> &into = nullptr);
    std::optional<QString> ask_password_async(const QString &name);
    int _password_wait_ms = 120000; // tests shorten it

    // batch extraction and quick zip (quick/batch_extract.cpp, quick/quick_zip.cpp)
    static QString dest_for(const QString &p, const QString &mode);
    void _flush_quick_zip();

    // --- fields ----------------------------------------------------------------------------
    QMainWindow *root = nullptr;
    bool headless = false;
    bool busy = false;
    QStringList items;            // the compress list
    QStringList _qzip_pending;    // quick-zip paths waiting for the debounce
    QTimer *_qzip_timer = nullptr;
    TaskProgress _prog;
    QTabWidget *nb = nullptr;
    QWidget *tab_c = nullptr;
    QWidget *tab_x = nullptr;
    QProgressBar *progress = nullptr;
    QLabel *status_label = nullptr;
    int _busy_ops = 0;
    bool _exit_after_task = false; // a headless process's last job ended during a main-window task

private:
    Dialogs *_dialogs = nullptr;
};

} // namespace parvela
