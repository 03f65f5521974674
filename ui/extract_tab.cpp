// The extract page and its commands.
#include "ui/app.h"

#include "engine/archive_kinds.h"
#include "engine/fs_util.h"
#include "engine/sevenzip_archive.h"
#include "engine/tar_archive.h"
#include "engine/zip_archive.h"
#include "ui/dialogs.h"
#include "ui/drop_target.h"
#include "ui/listing_model.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeView>
#include <QVBoxLayout>

#include <filesystem>
#include <memory>
#include <system_error>

namespace parvela {

static const QString UNSUPPORTED = QStringLiteral("不支持的格式，仅支持 ZIP / 7Z / TAR.GZ");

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
    tree = new QTreeView(tab_x);
    tree->setModel(_rows);
    tree->setRootIsDecorated(false);
    tree->setItemsExpandable(false);
    tree->setUniformRowHeights(true); // lets 100,000 rows lay out without measuring each
    tree->setAllColumnsShowFocus(true);
    tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
    tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tree->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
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

    // One archive at a time: like "--extract", the last dropped file is the one opened.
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
    std::optional<QString> pw;
    if (!epwd->text().isEmpty())
        pw = epwd->text();
    run_task(
        [src, kind = *kind, pw]() -> std::any {
            // Handed over in a shared pointer so a long listing is moved, never copied.
            if (kind == u"zip")
                return std::make_shared<Listing>(list_zip(src));
            if (kind == u"7z")
                return std::make_shared<Listing>(list_7z(src, pw));
            return std::make_shared<Listing>(list_tar(src));
        },
        [this](const std::any &result) {
            auto rows = std::any_cast<std::shared_ptr<Listing>>(result);
            const size_t n = rows->size();
            _rows->set_rows(std::move(*rows));
            set_status(QStringLiteral("共 ") + QString::number(n) + QStringLiteral(" 个文件"));
        });
}

void App::do_extract()
{
    if (busy)
        return;
    const QString src = arc_path->text().trimmed();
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
        // No box for this one: the page stays as it was, ready for another destination.
        qWarning("parvela: cannot create the destination folder %s: %s", qUtf8Printable(target),
                 ec.message().c_str());
        return;
    }
    std::optional<QString> pw;
    if (!epwd->text().isEmpty())
        pw = epwd->text();
    const ProgressFn cb = _status_cb();
    run_task(
        [src, target, kind = *kind, pw, cb]() -> std::any {
            if (kind == u"zip")
                extract_zip(src, target, pw, cb);
            else if (kind == u"7z")
                extract_7z(src, target, pw, cb);
            else
                extract_tar(src, target, cb); // tar has no encryption: a typed password is ignored
            return {};
        },
        [this, src](const std::any &) { _after_success(QStringLiteral("解压完成：") + last_component(src)); });
}

} // namespace parvela
