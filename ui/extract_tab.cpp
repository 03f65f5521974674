// The extract page and its commands.
#include "ui/app.h"

#include "engine/archive_error.h"
#include "engine/archive_kinds.h"
#include "engine/fs_util.h"
#include "engine/scratch_files.h"
#include "engine/sevenzip_archive.h"
#include "engine/tar_archive.h"
#include "engine/zip_archive.h"
#include "ui/dialogs.h"
#include "ui/drop_target.h"
#include "ui/listing_model.h"

#include <QActionGroup>
#include <QContextMenuEvent>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#ifdef __linux__
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#endif

namespace parvela {

static const QString UNSUPPORTED = QStringLiteral("不支持的格式，仅支持 ZIP / 7Z / TAR.GZ");

// The choices of "文件名编码", in the menu's order.
static const std::pair<NameEncoding, const char *> ENCODINGS[] = {
    {NameEncoding::Auto, "自动识别"},
    {NameEncoding::Utf8, "UTF-8"},
    {NameEncoding::Gb18030, "GB18030（简体中文）"},
    {NameEncoding::Big5, "Big5（繁體中文）"},
    {NameEncoding::ShiftJis, "Shift_JIS（日本語）"},
    {NameEncoding::EucKr, "EUC-KR（한국어）"},
    {NameEncoding::Cp437, "CP437（DOS 西文）"},
    {NameEncoding::Cp866, "CP866（DOS 西里尔）"},
    {NameEncoding::Windows1251, "Windows-1251"},
};

static std::optional<QString> password_of(const QLineEdit *field)
{
    if (field->text().isEmpty())
        return std::nullopt;
    return field->text(); // not trimmed: spaces can be part of a password
}

void App::_build_extract_tab()
{
    auto *page = new QVBoxLayout(tab_x);
    page->setContentsMargins(10, 10, 10, 10);
    page->setSpacing(0);

    auto *arc_row = new QHBoxLayout;
    arc_row->setSpacing(0);
    arc_path = new QLineEdit(tab_x);
    arc_path->setAcceptDrops(false); // an archive dropped anywhere on the page is opened
    auto *b_arc = new QPushButton(QStringLiteral("浏览"), tab_x);
    auto *b_preview = new QPushButton(QStringLiteral("查看内容"), tab_x);
    arc_row->addWidget(new QLabel(QStringLiteral("压缩包："), tab_x));
    arc_row->addSpacing(4);
    arc_row->addWidget(arc_path, 1);
    arc_row->addSpacing(4);
    arc_row->addWidget(b_arc);
    arc_row->addSpacing(6);
    arc_row->addWidget(b_preview);
    arc_row->addSpacing(6);
    page->addLayout(arc_row);

    _rows = new ListingModel(this);
    tree = new PreviewTable(tab_x);
    tree->setModel(_rows);
    tree->setRootIsDecorated(false);
    tree->setItemsExpandable(false);
    tree->setUniformRowHeights(true); // lets 100,000 rows lay out without measuring each
    tree->setAllColumnsShowFocus(true);
    tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
    tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tree->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Selected rows dragged out land as files wherever they are dropped (ui/entry_drag.cpp).
    tree->setDragEnabled(true);
    tree->setDragDropMode(QAbstractItemView::DragOnly);
    tree->on_drag = [this] { drag_selected(); };
    tree->on_gesture_end = [this] { _drag_wait(false); };
    // A long path keeps its file name in sight; the whole of it is the tooltip.
    tree->setTextElideMode(Qt::ElideMiddle);
    // The name column takes what the three fixed ones leave, so that the table fits the
    // window's minimum width without a horizontal scroll bar.
    QHeaderView *head = tree->header();
    head->setStretchLastSection(false);
    head->setMinimumSectionSize(40);
    tree->setColumnWidth(ListingModel::NAME, 340);
    tree->setColumnWidth(ListingModel::SIZE, 90);
    tree->setColumnWidth(ListingModel::CSIZE, 90);
    tree->setColumnWidth(ListingModel::MTIME, 130);
    head->setSectionResizeMode(ListingModel::NAME, QHeaderView::Stretch);
    // A click on a heading sorts by it, the next one reverses; until then the archive's order.
    head->setSortIndicator(-1, Qt::AscendingOrder);
    tree->setSortingEnabled(true);
    page->addSpacing(6);
    page->addWidget(tree, 1);
    page->addSpacing(6);

    auto *dest_row = new QHBoxLayout;
    dest_row->setSpacing(0);
    dest = new QLineEdit(tab_x);
    dest->setAcceptDrops(false);
    auto *b_dest = new QPushButton(QStringLiteral("浏览"), tab_x);
    dest_row->addWidget(new QLabel(QStringLiteral("解压到："), tab_x));
    dest_row->addSpacing(4);
    dest_row->addWidget(dest, 1);
    dest_row->addSpacing(4);
    dest_row->addWidget(b_dest);
    page->addLayout(dest_row);

    auto *pwd_row = new QHBoxLayout;
    pwd_row->setSpacing(0);
    epwd = new QLineEdit(tab_x);
    epwd->setEchoMode(QLineEdit::Password);
    epwd->setStyleSheet(QStringLiteral("lineedit-password-character: 42;")); // '*'
    epwd->setAcceptDrops(false);
    pwd_row->addWidget(new QLabel(QStringLiteral("密码（加密包需要）："), tab_x));
    pwd_row->addSpacing(4);
    pwd_row->addWidget(epwd, 1);
    pwd_row->addSpacing(4);
    page->addSpacing(6);
    page->addLayout(pwd_row);

    auto *b_start = new QPushButton(QStringLiteral("开 始 解 压"), tab_x);
    page->addSpacing(8);
    page->addWidget(b_start, 0, Qt::AlignHCenter);
    page->addSpacing(8);

    connect(b_arc, &QPushButton::clicked, this, [this] { browse_arc(); });
    connect(b_preview, &QPushButton::clicked, this, [this] { preview(); });
    connect(b_dest, &QPushButton::clicked, this, [this] { browse_dest(); });
    connect(b_start, &QPushButton::clicked, this, [this] { do_extract(); });
    connect(arc_path, &QLineEdit::returnPressed, this, [this] { preview(); });
    connect(dest, &QLineEdit::returnPressed, this, [this] { do_extract(); });
    connect(epwd, &QLineEdit::returnPressed, this, [this] { do_extract(); });

    row_menu = new QMenu(tree);
    row_menu->setObjectName(QStringLiteral("row_menu"));
    // Shown, and the rest greyed, while the archive field names another archive than the table's.
    QAction *a_stale = row_menu->addAction(QString());
    a_stale->setObjectName(QStringLiteral("stale_note"));
    a_stale->setEnabled(false);
    a_stale->setVisible(false);
    QAction *a_extract = row_menu->addAction(QStringLiteral("解压选中的文件"));
    a_extract->setObjectName(QStringLiteral("extract_selected"));
    QAction *a_open = row_menu->addAction(QStringLiteral("打开"));
    a_open->setObjectName(QStringLiteral("open"));
    QAction *a_test = row_menu->addAction(QStringLiteral("测试压缩包"));
    a_test->setObjectName(QStringLiteral("test"));
    row_menu->addSeparator();
    encoding_menu = row_menu->addMenu(QStringLiteral("文件名编码"));
    encoding_menu->setObjectName(QStringLiteral("encoding_menu"));
    auto *choices = new QActionGroup(encoding_menu);
    for (const auto &[value, label] : ENCODINGS) {
        QAction *a = encoding_menu->addAction(QString::fromUtf8(label));
        a->setCheckable(true);
        a->setChecked(value == NameEncoding::Auto);
        a->setData(int(value));
        choices->addAction(a);
        connect(a, &QAction::triggered, this, [this, value = value] { set_name_encoding(value); });
    }
    connect(a_extract, &QAction::triggered, this, [this] { extract_selected(); });
    connect(a_open, &QAction::triggered, this, [this] {
        const QModelIndex at = tree->currentIndex();
        if (at.isValid())
            open_entry(at.row());
    });
    connect(a_test, &QAction::triggered, this, [this] { test_archive(); });
    connect(tree, &QTreeView::doubleClicked, this, [this](const QModelIndex &at) { open_entry(at.row()); });
    // Right clicks reach the viewport, the menu key the view that has the focus.
    tree->viewport()->installEventFilter(this);
    tree->installEventFilter(this);

    // One archive at a time: like "--extract", the last dropped file is the one opened. Rows
    // dragged out of the table and let go on the page are not (DropTarget ignores drags that
    // start inside it).
    DropTarget::install(
        tab_x,
        [](const QStringList &paths) { return QFileInfo(paths.constLast()).isFile(); },
        [this](const QStringList &paths) { open_archive(paths.constLast()); });
}

QString App::_default_dest(const QString &archive)
{
    const QString base = last_component(archive);
    QString name = stem_of(base);
    if (name.endsWith(QLatin1String(".tar"), Qt::CaseInsensitive))
        name.chop(4);
    // The folder part exactly as written: a bare name gives a destination relative to the
    // current folder, like the archive itself.
    return archive.left(archive.size() - base.size()) + name + QStringLiteral("_解压");
}

void App::open_archive(const QString &path)
{
    arc_path->setText(path);
    if (dest->text().trimmed().isEmpty())
        dest->setText(_default_dest(path));
    nb->setCurrentWidget(tab_x);
    _focus();
    preview();
}

void App::browse_arc()
{
    const QString chosen = dialogs().open_file(
        root, QStringLiteral("选择压缩包"),
        QStringLiteral("压缩包 (*.zip *.7z *.tar.gz *.tgz *.tar.bz2 *.tbz2 *.tar);;所有文件 (*.*)"));
    if (chosen.isEmpty())
        return;
    arc_path->setText(chosen);
    if (dest->text().trimmed().isEmpty())
        dest->setText(_default_dest(chosen));
}

void App::browse_dest()
{
    const QString chosen = dialogs().choose_folder(root, QStringLiteral("选择解压位置"));
    if (!chosen.isEmpty())
        dest->setText(chosen);
}

void App::preview()
{
    if (busy)
        return;
    const QString src = arc_path->text().trimmed();
    if (src.isEmpty() || !QFileInfo(src).isFile()) {
        dialogs().warning(root, QStringLiteral("提示"), QStringLiteral("请先选择要查看的压缩包"));
        return;
    }
    const std::optional<QString> kind = detect_format(src);
    if (!kind) {
        dialogs().error(root, QStringLiteral("提示"), UNSUPPORTED);
        return;
    }
    // Another archive starts with the automatic name rule and the archive's own order.
    _list_archive(src, *kind, src == _listed ? _names : NameEncoding::Auto);
}

void App::_list_archive(const QString &src, const QString &kind_, NameEncoding names)
{
    const std::optional<QString> pw = password_of(epwd);
    const bool same = src == _listed;
    run_task(
        [src, kind = kind_, pw, names]() -> std::any {
            // Handed over in a shared pointer so a long listing is moved, never copied.
            if (kind == u"zip")
                return std::make_shared<Listing>(list_zip(src, names));
            if (kind == u"7z")
                return std::make_shared<Listing>(list_7z(src, pw));
            return std::make_shared<Listing>(list_tar(src));
        },
        [this, src, kind = kind_, same, names](const std::any &result) {
            auto rows = std::any_cast<std::shared_ptr<Listing>>(result);
            const size_t n = rows->size();
            if (!same)
                tree->header()->setSortIndicator(-1, Qt::AscendingOrder);
            _listed = src;
            _names = names;
            for (QAction *a : encoding_menu->actions())
                a->setChecked(NameEncoding(a->data().toInt()) == names);
            encoding_menu->setEnabled(kind == u"zip");
            _rows->set_rows(std::move(*rows));
            set_status(QStringLiteral("共 ") + QString::number(n) + QStringLiteral(" 个文件"));
        });
}

void App::do_extract()
{
    if (busy)
        return;
    _extract_into_dest(arc_path->text().trimmed(), EntrySelection());
}

void App::extract_selected()
{
    if (busy)
        return;
    const QStringList names = _selected_names();
    if (names.isEmpty() || !_table_is_current())
        return;
    _extract_into_dest(_listed, EntrySelection(names));
}

void App::_extract_into_dest(const QString &src, const EntrySelection &only)
{
    if (src.isEmpty() || !QFileInfo(src).isFile()) {
        dialogs().warning(root, QStringLiteral("提示"), QStringLiteral("请先选择要解压的压缩包"));
        return;
    }
    const QString target = dest->text().trimmed();
    if (target.isEmpty()) {
        dialogs().warning(root, QStringLiteral("提示"), QStringLiteral("请先选择解压位置"));
        return;
    }
    const std::optional<QString> kind = detect_format(src);
    if (!kind) {
        dialogs().error(root, QStringLiteral("提示"), UNSUPPORTED);
        return;
    }
    std::error_code ec;
    std::filesystem::create_directories(to_fs(target), ec);
    if (ec) {
        // A click that seems to do nothing would be a failure reported as nothing.
        set_status(QStringLiteral("失败"));
        dialogs().error(root, QStringLiteral("出错"),
                        friendly_error(ArchiveError(QString::fromLocal8Bit(ec.message().c_str()),
                                                    QStringLiteral("cannot create folder ") +
                                                        QDir::toNativeSeparators(target))));
        return;
    }
    ExtractOptions options;
    options.only = only;
    // The names are read as the table shows them, for as long as it shows this archive.
    if (src == _listed)
        options.zip_names = _names;
    const std::optional<QString> pw = password_of(epwd);
    const ProgressFn cb = _status_cb();
    run_task(
        [src, target, kind = *kind, pw, cb, options]() -> std::any {
            std::vector<RenamedEntry> renamed;
            ExtractOptions o = options;
            o.renamed = &renamed;
            if (kind == u"zip")
                extract_zip(src, target, pw, cb, o);
            else if (kind == u"7z")
                extract_7z(src, target, pw, cb, o);
            else
                extract_tar(src, target, cb, o); // tar has no encryption: a typed password is ignored
            return renamed_text(renamed);
        },
        [this, src](const std::any &result) {
            _after_success(QStringLiteral("解压完成：") + last_component(src));
            // Entries written under another name are told once the extraction is done.
            if (const QString *renamed = std::any_cast<QString>(&result); renamed && !renamed->isEmpty())
                dialogs().info(root, QStringLiteral("提示"), *renamed);
        });
}

QStringList App::_selected_names() const
{
    QModelIndexList rows = tree->selectionModel()->selectedRows(ListingModel::NAME);
    std::sort(rows.begin(), rows.end(), [](const QModelIndex &a, const QModelIndex &b) { return a.row() < b.row(); });
    QStringList names;
    names.reserve(rows.size());
    for (const QModelIndex &i : rows)
        names << _rows->row_at(i.row()).name;
    return names;
}

QString App::_private_temp_root()
{
#ifdef __linux__
    // The runtime folder is the user's own (0700, emptied at logout); /dev/shm is shared, but the
    // folder made in it is 0700 like any temporary folder.
    auto usable = [](const QString &dir, bool owned) {
        struct stat st {};
        struct statfs fs {};
        const QByteArray d = QFile::encodeName(dir);
        return !dir.isEmpty() && ::stat(d.constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
               (!owned || (st.st_uid == ::getuid() && (st.st_mode & 077) == 0)) && ::access(d.constData(), W_OK | X_OK) == 0 &&
               ::statfs(d.constData(), &fs) == 0 && (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
    };
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (usable(runtime, true))
        return runtime;
    if (usable(QStringLiteral("/dev/shm"), false))
        return QStringLiteral("/dev/shm");
#endif
    return QDir::tempPath();
}

bool App::_runs_when_opened(const QString &file)
{
    static const QStringList RUNS = {
        // Linux desktops, shells and interpreters a desktop starts by their name
        QStringLiteral("desktop"), QStringLiteral("sh"), QStringLiteral("bash"), QStringLiteral("zsh"), QStringLiteral("csh"),
        QStringLiteral("ksh"), QStringLiteral("fish"), QStringLiteral("run"), QStringLiteral("appimage"),
        QStringLiteral("command"), QStringLiteral("py"), QStringLiteral("pyw"), QStringLiteral("pl"), QStringLiteral("rb"),
        QStringLiteral("php"), QStringLiteral("jar"), QStringLiteral("jnlp"),
        // Windows: programs, scripts, links and what the shell runs
        QStringLiteral("exe"), QStringLiteral("com"), QStringLiteral("bat"), QStringLiteral("cmd"), QStringLiteral("lnk"),
        QStringLiteral("scr"), QStringLiteral("pif"), QStringLiteral("msi"), QStringLiteral("msp"), QStringLiteral("js"),
        QStringLiteral("jse"), QStringLiteral("vbs"), QStringLiteral("vbe"), QStringLiteral("wsf"), QStringLiteral("wsh"),
        QStringLiteral("ps1"), QStringLiteral("psm1"), QStringLiteral("hta"), QStringLiteral("cpl"), QStringLiteral("msc"),
        QStringLiteral("reg"), QStringLiteral("url"), QStringLiteral("scf"), QStringLiteral("inf"), QStringLiteral("application"),
        QStringLiteral("gadget"), QStringLiteral("appref-ms"), QStringLiteral("settingcontent-ms")};
    const QString name = QFileInfo(file).fileName();
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot > 0 && RUNS.contains(name.mid(dot + 1).toLower()))
        return true;
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray head = f.read(4096);
    return head.startsWith("#!") || head.startsWith("\x7f" "ELF") || head.startsWith("MZ") ||
           head.contains("[Desktop Entry]");
}

QString App::_scratch_folder()
{
    if (!_scratch) {
        _scratch = std::make_unique<QTemporaryDir>(QDir(_private_temp_root()).filePath(QStringLiteral("parvela-open-XXXXXX")));
        if (!_scratch->isValid()) {
            const QString why = _scratch->errorString();
            _scratch.reset();
            throw ArchiveError(why, QStringLiteral("cannot create a temporary folder"));
        }
        // Also when the process ends on a signal (remove_scratch_files).
        register_scratch(_scratch->path());
    }
    // Each opened entry in a folder of its own: a file still open in another program is never
    // written over, and two entries of the same name do not meet.
    const QString folder = _scratch->filePath(QString::number(++_opened));
    if (!QDir().mkpath(folder))
        throw ArchiveError(QStringLiteral("cannot create the folder"), QDir::toNativeSeparators(folder));
    return folder;
}

bool App::_in_scratch(const QString &path) const
{
    const QString p = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    for (const QTemporaryDir *d : {_scratch.get(), _drag_scratch.get()})
        if (d && p.startsWith(QDir::cleanPath(d->path()) + u'/'))
            return true;
    return false;
}

bool App::_table_is_current()
{
    if (_listed.isEmpty() || arc_path->text().trimmed() == _listed)
        return true;
    dialogs().warning(root, QStringLiteral("提示"), _stale_table_text() + QStringLiteral("。"));
    return false;
}

QString App::_stale_table_text() const
{
    // The file name alone, unless the field's archive has the same one in another folder.
    QString listed = last_component(_listed);
    if (last_component(arc_path->text().trimmed()) == listed)
        listed = QDir::toNativeSeparators(_listed);
    return QStringLiteral("表中列出的是 %1，与“压缩包”一栏不符；请先点“查看内容”").arg(listed);
}

void App::open_entry(int row)
{
    if (busy || row < 0 || row >= _rows->rowCount() || !_table_is_current())
        return;
    const QString src = _listed;
    const QString name = _rows->row_at(row).name;
    const std::optional<QString> kind = detect_format(src);
    if (src.isEmpty() || !QFileInfo(src).isFile() || !kind) {
        dialogs().warning(root, QStringLiteral("提示"), QStringLiteral("请先选择要查看的压缩包"));
        return;
    }
    QString folder;
    try {
        folder = _scratch_folder();
    } catch (const std::exception &e) {
        set_status(QStringLiteral("失败"));
        dialogs().error(root, QStringLiteral("出错"), friendly_error(e));
        return;
    }
    ExtractOptions options;
    options.only = EntrySelection({name});
    options.zip_names = _names;
    const std::optional<QString> pw = password_of(epwd);
    const ProgressFn cb = _status_cb();
    run_task(
        [src, folder, name, kind = *kind, pw, cb, options]() -> std::any {
            if (kind == u"zip")
                extract_zip(src, folder, pw, cb, options);
            else if (kind == u"7z")
                extract_7z(src, folder, pw, cb, options);
            else
                extract_tar(src, folder, cb, options);
            const std::optional<QString> file = _safe_join(folder, name);
            if (!file || !QFileInfo::exists(*file))
                throw ArchiveError(QStringLiteral("the entry was not extracted (an unsafe name or a link)"), name);
            // Handed to the system opener, an executable file would be run, not shown (a desktop
            // that trusts executable launchers runs a .desktop's Exec=).
            const QFile::Permissions exe = QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther | QFile::ExeUser;
            const QFile::Permissions mode = QFile::permissions(*file);
            if ((mode & exe) && !QFile::setPermissions(*file, mode & ~exe))
                throw ArchiveError(QStringLiteral("cannot clear its execute permission"), name);
            return std::make_pair(*file, _runs_when_opened(*file));
        },
        [this, name](const std::any &result) {
            const auto [file, runs] = std::any_cast<std::pair<QString, bool>>(result);
            set_status(QStringLiteral("就绪"));
            if (runs && !dialogs().ask_yes_no(root, QStringLiteral("提示"),
                                              QStringLiteral("“%1”是程序、脚本或启动器，打开它会运行其中的命令。\n"
                                                             "只有信任这个压缩包的来源时才应打开。\n\n仍要打开吗？")
                                                  .arg(QFileInfo(file).fileName())))
                return;
            dialogs().open_url(QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded), [this, file](const QString &why) {
                // Nothing opening and "就绪" would read as success.
                set_status(QStringLiteral("失败"));
                QString text = QStringLiteral("系统中没有能打开“%1”的程序。\n文件已解出在：%2")
                                   .arg(last_component(file), QDir::toNativeSeparators(QFileInfo(file).absolutePath()));
                if (!why.isEmpty())
                    text += QStringLiteral("\n\n详细信息：") + why;
                dialogs().error(root, QStringLiteral("出错"), text);
            });
        });
}

void App::test_archive()
{
    if (busy || !_table_is_current())
        return;
    const QString src = _listed;
    const std::optional<QString> kind = detect_format(src);
    if (src.isEmpty() || !QFileInfo(src).isFile() || !kind) {
        dialogs().warning(root, QStringLiteral("提示"), QStringLiteral("请先选择要查看的压缩包"));
        return;
    }
    ExtractOptions options;
    options.zip_names = _names; // the damaged entry is named as the table shows it
    const std::optional<QString> pw = password_of(epwd);
    const ProgressFn cb = _status_cb();
    run_task(
        [src, kind = *kind, pw, cb, options]() -> std::any {
            if (kind == u"zip")
                return test_zip(src, pw, options, cb);
            if (kind == u"7z")
                return test_7z(src, pw);
            return test_tar(src, options, cb);
        },
        [this](const std::any &result) {
            set_status(QStringLiteral("测试通过：共 ") + QString::number(std::any_cast<qint64>(result)) +
                       QStringLiteral(" 个文件"));
        });
}

void App::set_name_encoding(NameEncoding e)
{
    if (busy || _listed.isEmpty())
        return;
    const std::optional<QString> kind = detect_format(_listed);
    if (!kind || !QFileInfo(_listed).isFile())
        return;
    // The table's archive is listed again, whatever the archive field holds by now; the choice
    // holds once that listing has succeeded.
    _list_archive(_listed, *kind, e);
}

void App::_show_row_menu(const QPoint &viewport_pos)
{
    if (_rows->rowCount() == 0)
        return;
    const QModelIndex at = tree->indexAt(viewport_pos);
    if (at.isValid() && !tree->selectionModel()->isRowSelected(at.row(), {}))
        tree->setCurrentIndex(at);
    const bool has_rows = !tree->selectionModel()->selectedRows().isEmpty();
    // The rows are of the archive last listed: while the field names another one (a listing
    // that failed, or an "--extract" that came during a task), the menu would act on an archive
    // the page no longer shows, with the destination and password meant for the new one.
    const bool current = _listed.isEmpty() || arc_path->text().trimmed() == _listed;
    const bool usable = current && !busy;
    for (QAction *a : row_menu->actions()) {
        if (a->objectName() == u"stale_note") {
            a->setVisible(!current);
            a->setText(current ? QString() : _stale_table_text());
        } else if (a->objectName() == u"extract_selected") {
            a->setEnabled(has_rows && usable);
        } else if (a->objectName() == u"open") {
            a->setEnabled(tree->currentIndex().isValid() && usable);
        } else if (a->objectName() == u"test") {
            a->setEnabled(usable);
        }
    }
    encoding_menu->setEnabled(usable && detect_format(_listed) == QStringLiteral("zip"));
    row_menu->popup(tree->viewport()->mapToGlobal(viewport_pos));
}

bool App::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::ContextMenu && tree && (watched == tree || watched == tree->viewport())) {
        auto *e = static_cast<QContextMenuEvent *>(event);
        QPoint at = e->pos();
        if (watched == tree) {
            // From the keyboard: at the current row, or the top of the table.
            const QModelIndex cur = tree->currentIndex();
            at = cur.isValid() ? tree->visualRect(cur).center() : QPoint(4, 4);
        }
        _show_row_menu(at);
        return true;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace parvela
