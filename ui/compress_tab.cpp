// The compress page and its commands.
#include "ui/app.h"

#include "engine/archive_kinds.h"
#include "engine/sevenzip_archive.h"
#include "engine/tar_archive.h"
#include "engine/zip_archive.h"
#include "ui/dialogs.h"
#include "ui/drop_target.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QPushButton>
#include <QShortcut>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace parvela {

// Builds the compress page and carries out its commands. The list of paths is held twice, as
// strings in items and as rows of file_list, and the commands keep row r and items[r] the same
// entry. Paths from the buttons, a drop or compress_paths go through _add_items, after which
// _suggest_out fills the save path if it is still blank. do_compress checks the input on the GUI
// thread, copies it and gives it to run_task, whose worker writes the archive. tab_c must exist
// before the page is built.
void App::_build_compress_tab()
{
    auto *page = new QVBoxLayout(tab_c);
    page->setContentsMargins(10, 10, 10, 10);
    page->setSpacing(0);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(0);
    auto *b_files = new QPushButton(QStringLiteral("添加文件"), tab_c);
    auto *b_folder = new QPushButton(QStringLiteral("添加文件夹"), tab_c);
    auto *b_remove = new QPushButton(QStringLiteral("移除所选"), tab_c);
    auto *b_clear = new QPushButton(QStringLiteral("清空"), tab_c);
    buttons->addWidget(b_files);
    buttons->addSpacing(6);
    buttons->addWidget(b_folder);
    buttons->addSpacing(6);
    buttons->addWidget(b_remove);
    buttons->addSpacing(6);
    buttons->addWidget(b_clear);
    buttons->addStretch(1);
    page->addLayout(buttons);

    file_list = new QListWidget(tab_c);
    file_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    file_list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    file_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    file_list->setUniformItemSizes(true);
    // A long path keeps its file name in sight; the whole of it is the tooltip.
    file_list->setTextElideMode(Qt::ElideMiddle);
    page->addSpacing(6);
    page->addWidget(file_list, 1);
    page->addSpacing(6);
    auto *del = new QShortcut(QKeySequence(Qt::Key_Delete), file_list);
    // Delete removes rows only while the list itself has the focus, so the key keeps its usual
    // meaning in the path and password fields.
    del->setContext(Qt::WidgetShortcut);
    connect(del, &QShortcut::activated, this, [this] { remove_selected(); });

    auto *out_row = new QHBoxLayout;
    out_row->setSpacing(0);
    out_path = new QLineEdit(tab_c);
    out_path->setAcceptDrops(false); // a drop anywhere on the page adds to the list
    auto *b_out = new QPushButton(QStringLiteral("浏览"), tab_c);
    out_row->addWidget(new QLabel(QStringLiteral("保存为："), tab_c));
    out_row->addSpacing(4);
    out_row->addWidget(out_path, 1);
    out_row->addSpacing(4);
    out_row->addWidget(b_out);
    page->addSpacing(2);
    page->addLayout(out_row);
    page->addSpacing(2);

    auto *fmt_row = new QHBoxLayout;
    fmt_row->setSpacing(0);
    fmt = new QComboBox(tab_c);
    fmt->setEditable(false);
    // Entries follow the order of FORMATS, so its first one is the format selected at the start.
    for (const Format &f : FORMATS)
        fmt->addItem(QLatin1String(f.name));
    fmt->setCurrentIndex(0);
    fmt->setMinimumContentsLength(8);
    fmt->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    pwd = new QLineEdit(tab_c);
    pwd->setEchoMode(QLineEdit::Password);
    pwd->setStyleSheet(QStringLiteral("lineedit-password-character: 42;")); // '*'
    pwd->setAcceptDrops(false);
    fmt_row->addWidget(new QLabel(QStringLiteral("格式："), tab_c));
    fmt_row->addSpacing(2);
    fmt_row->addWidget(fmt);
    fmt_row->addSpacing(12);
    fmt_row->addWidget(new QLabel(QStringLiteral("密码（可选，仅 ZIP/7Z）："), tab_c));
    fmt_row->addSpacing(4);
    fmt_row->addWidget(pwd, 1);
    fmt_row->addSpacing(4);
    page->addSpacing(2);
    page->addLayout(fmt_row);
    page->addSpacing(2);

    auto *b_start = new QPushButton(QStringLiteral("开 始 压 缩"), tab_c);
    page->addSpacing(8);
    page->addWidget(b_start, 0, Qt::AlignHCenter);
    page->addSpacing(8);

    connect(b_files, &QPushButton::clicked, this, [this] { add_files(); });
    connect(b_folder, &QPushButton::clicked, this, [this] { add_folder(); });
    connect(b_remove, &QPushButton::clicked, this, [this] { remove_selected(); });
    connect(b_clear, &QPushButton::clicked, this, [this] { clear_files(); });
    connect(b_out, &QPushButton::clicked, this, [this] { browse_out(); });
    // activated fires only when the user picks an entry, not when code sets the index, so the
    // setCurrentIndex above could never rewrite the path.
    connect(fmt, &QComboBox::activated, this, [this] { on_format_change(); });
    connect(b_start, &QPushButton::clicked, this, [this] { do_compress(); });

    DropTarget::install(
        tab_c, [](const QStringList &) { return true; },
        [this](const QStringList &paths) {
            _add_items(paths);
            _suggest_out();
        });
}

// A path already listed is skipped, also when it occurs twice within paths. The comparison is of
// plain text: "/a/b" and "/a/b/" count as two entries.
void App::_add_items(const QStringList &paths)
{
    for (const QString &p : paths) {
        if (items.contains(p))
            continue;
        items << p;
        // Constructed with the list as its parent, the item appends itself as the last row,
        // matching the append to items, and belongs to the list from then on.
        auto *row = new QListWidgetItem(p, file_list);
        row->setToolTip(p);
    }
}

void App::compress_paths(const QStringList &paths)
{
    _add_items(paths);
    _suggest_out();
    nb->setCurrentWidget(tab_c);
    _focus();
}

// A cancelled dialog that yields no paths adds nothing, but _suggest_out still runs and may fill a
// blank save path.
void App::add_files()
{
    const QStringList chosen = dialogs().open_files(root, QStringLiteral("选择要压缩的文件"), QString());
    _add_items(chosen);
    _suggest_out();
}

void App::add_folder()
{
    const QString chosen = dialogs().choose_folder(root, QStringLiteral("选择要压缩的文件夹"));
    if (chosen.isEmpty() || items.contains(chosen))
        return;
    _add_items({chosen});
    _suggest_out();
}

void App::remove_selected()
{
    QList<int> rows;
    for (const QModelIndex &i : file_list->selectionModel()->selectedRows())
        rows << i.row();
    // Highest row first, so that removals do not shift the rows still to come. With rows 1 and 3
    // selected, taking 1 first would move the other to 2, and 3 would then hit a wrong entry or
    // none.
    std::sort(rows.begin(), rows.end(), std::greater<int>());
    for (int r : rows) {
        // takeItem gives up the list's ownership of the item, so it has to be deleted here.
        delete file_list->takeItem(r);
        items.removeAt(r);
    }
}

void App::clear_files()
{
    items.clear();
    file_list->clear();
}

// Only the first entry names the archive. A suggestion made earlier also counts as text in the
// field, so adding more files later does not change it.
void App::_suggest_out()
{
    if (!out_path->text().trimmed().isEmpty())
        return; // a path the user typed or chose is never replaced
    const QString suffix = suffix_of_format(fmt->currentText());
    if (items.isEmpty()) {
        out_path->setText(QDir::toNativeSeparators(QDir::home().filePath(QStringLiteral("压缩包") + suffix)));
        return;
    }
    // cleanPath drops a trailing slash: for "/data/photos/" fileName() would be empty, while
    // "/data/photos" gives "photos". A folder keeps its whole name, dots included; only a file's
    // name goes through stem_of.
    const QFileInfo first(QDir::cleanPath(QFileInfo(items.constFirst()).absoluteFilePath()));
    QString stem;
    if (first.isDir()) {
        stem = first.fileName(); // a drive root has none: the suffix alone is proposed
    } else {
        stem = stem_of(first.fileName());
        if (stem.isEmpty())
            stem = QStringLiteral("压缩包");
    }
    // Files dragged in from the preview live in the scratch folder, which goes when the program
    // ends: an archive proposed beside them would go with it.
    const QString folder = _in_scratch(first.absoluteFilePath()) ? QDir::homePath() : first.absolutePath();
    out_path->setText(QDir::toNativeSeparators(_in_folder(folder, stem + suffix)));
}

// Swaps a known suffix at the end of the path for that of the chosen format. If ".zip" is in the
// table, "a.ZIP" loses its last four characters and gets the new suffix. A path ending in none of
// the known suffixes stays as typed.
void App::on_format_change()
{
    const QString suffix = suffix_of_format(fmt->currentText());
    const QString cur = out_path->text().trimmed();
    if (cur.isEmpty()) {
        _suggest_out();
        return;
    }
    for (const Format &f : FORMATS) {
        const QLatin1String old(f.suffix);
        if (cur.endsWith(old, Qt::CaseInsensitive)) {
            out_path->setText(cur.chopped(old.size()) + suffix);
            return;
        }
    }
}

void App::browse_out()
{
    QString suffix = suffix_of_format(fmt->currentText());
    if (suffix.isEmpty())
        suffix = QStringLiteral(".zip");
    const QString filter = QStringLiteral("压缩包 (*%1);;所有文件 (*.*)").arg(suffix);
    const QString chosen =
        dialogs().save_as(root, QStringLiteral("保存压缩包"), suffix, QStringLiteral("压缩包") + suffix, filter);
    // An empty answer leaves the path already in the field alone.
    if (!chosen.isEmpty())
        out_path->setText(chosen);
}

void App::do_compress()
{
    // One main-window task at a time: run_task sets busy, and _finish clears it on the GUI thread.
    if (busy)
        return;
    if (items.isEmpty()) {
        dialogs().warning(root, QStringLiteral("提示"), QStringLiteral("请先添加要压缩的文件或文件夹"));
        return;
    }
    // Used exactly as typed: no suffix is added and no folder is created for it.
    const QString target = out_path->text().trimmed();
    if (target.isEmpty()) {
        dialogs().warning(root, QStringLiteral("提示"), QStringLiteral("请先选择保存位置"));
        return;
    }
    const QString format = fmt->currentText();
    const QString password = pwd->text(); // passwords may begin or end with spaces
    if (format == u"TAR.GZ" && !password.isEmpty()) {
        dialogs().warning(root, QStringLiteral("提示"), QStringLiteral("TAR.GZ 不支持密码加密，请改用 ZIP 或 7Z"));
        return;
    }
    const QFileInfo existing(target);
    // exists() follows a link and is false when its target is gone, so isSymLink() is needed to
    // ask before replacing a dangling link too.
    if (existing.exists() || existing.isSymLink()) {
        if (!dialogs().ask_yes_no(root, QStringLiteral("确认"), QStringLiteral("目标文件已存在，是否覆盖？")))
            return;
    }

    const QStringList copy = items; // later edits of the list do not reach the running task
    const ProgressFn cb = _status_cb();
    // No password is passed as nullopt, not as an empty string.
    std::optional<QString> pw;
    if (!password.isEmpty())
        pw = password;
    // The first function runs on the worker thread after do_compress has returned, so it holds
    // copies of everything and touches no widget. An exception from it reaches _finish as an error
    // text, and the second function, which runs on the GUI thread, is then not called.
    run_task(
        [copy, target, format, pw, cb]() -> std::any {
            // The texts compared must match the names in FORMATS; a name other than these two is
            // written as ZIP.
            if (format == u"7Z")
                compress_7z(copy, target, pw, cb);
            else if (format == u"TAR.GZ")
                compress_tar(copy, target, cb);
            else
                compress_zip(copy, target, pw, cb);
            return {};
        },
        [this, target](const std::any &) {
            _after_success(QStringLiteral("压缩完成：") + last_component(target));
        });
}

} // namespace parvela
