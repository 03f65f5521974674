// Rows dragged out of the preview. The entries are extracted into a scratch folder of this
// process first and handed to the drop target as file addresses (text/uri-list), which file
// managers, the desktop and other programs copy from under X11 and Wayland alike; no protocol
// that has the drop target ask the archiver to write into a folder of its choosing (X11's
// direct save), which file managers under Wayland do not speak.
//
// A drag can only start from the mouse gesture that asked for it, while its button is down. The
// extraction runs as a main-window task (progress in the status line, the window alive), and the
// table holds the gesture meanwhile: a small selection is ready before the hand has moved far, and
// the drag leaves from where the pointer then is; when the button was let go first, the rows stay
// extracted and the next drag of the same rows starts at once.
#include "ui/app.h"

#include "engine/archive_error.h"
#include "engine/archive_kinds.h"
#include "engine/fs_util.h"
#include "engine/scratch_files.h"
#include "engine/sevenzip_archive.h"
#include "engine/tar_archive.h"
#include "engine/zip_archive.h"
#include "ui/dialogs.h"
#include "ui/listing_model.h"

#include <QApplication>
#include <QDirIterator>
#include <QDrag>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QMimeData>
#include <QPainter>
#include <QPixmap>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QStyle>
#include <QUrl>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace parvela {

namespace {

// What the worker hands back: the names below the drag folder and the number of files.
struct Extracted {
    QStringList top;
    qint64 files = 0;
};

void remove_folder(const QString &folder)
{
    std::error_code ec;
    std::filesystem::remove_all(to_fs(folder), ec); // best effort: the process's end tries again
}

// The picture under the pointer: the icon of what is dragged and its name, or how many.
QPixmap drag_picture(const DragFiles &files, QWidget *style_of)
{
    const bool one = files.top.size() == 1;
    const bool folder = one && QFileInfo(QDir(files.folder).filePath(files.top.first())).isDir();
    const QString count = QString::number(files.files) + QStringLiteral(" 个文件");
    const QString text = !one ? count : folder ? files.top.first() + QStringLiteral(" · ") + count : files.top.first();
    const QIcon icon = style_of->style()->standardIcon(folder ? QStyle::SP_DirIcon : QStyle::SP_FileIcon);
    const QFontMetrics fm(style_of->font());
    const int pad = 6, side = 32;
    const QString shown = fm.elidedText(text, Qt::ElideMiddle, 320);
    const qreal dpr = style_of->devicePixelRatioF();
    QPixmap pm(QSize(side + 3 * pad + fm.horizontalAdvance(shown), side + 2 * pad) * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const QPalette pal = style_of->palette();
    QColor back = pal.color(QPalette::Highlight);
    back.setAlpha(220);
    p.setPen(Qt::NoPen);
    p.setBrush(back);
    p.drawRoundedRect(QRectF(QPointF(0, 0), QSizeF(pm.size()) / dpr), 5, 5);
    p.drawPixmap(pad, pad, icon.pixmap(side, side));
    p.setPen(pal.color(QPalette::HighlightedText));
    p.setFont(style_of->font());
    p.drawText(QRect(side + 2 * pad, 0, fm.horizontalAdvance(shown) + pad, side + 2 * pad), Qt::AlignVCenter, shown);
    return pm;
}

} // namespace

std::shared_ptr<DragFiles> App::_drag_wanted() const
{
    auto want = std::make_shared<DragFiles>();
    want->src = _listed;
    want->names = _selected_names();
    want->zip_names = _names;
    if (!epwd->text().isEmpty())
        want->password = epwd->text(); // not trimmed, as for every other use of the field
    const QFileInfo at(_listed);
    want->archive_size = at.size();
    want->archive_mtime = at.lastModified().toMSecsSinceEpoch();
    return want;
}

void App::drag_selected()
{
    // While a task runs (this drag's extraction among them) the gesture is only held: the
    // extraction that ends looks at it itself.
    if (busy)
        return;
    std::shared_ptr<DragFiles> want = _drag_wanted();
    // Rows of an archive the field no longer names are not dragged out, as the row menu does not act on them.
    if (want->names.isEmpty() || !_table_is_current())
        return;
    const std::optional<QString> kind = detect_format(want->src);
    if (want->src.isEmpty() || !QFileInfo(want->src).isFile() || !kind) {
        dialogs().warning(root, QStringLiteral("提示"), QStringLiteral("请先选择要查看的压缩包"));
        return;
    }
    if (_drag_files && _drag_files->same_rows(*want)) {
        bool whole = true;
        for (const QString &t : _drag_files->top)
            whole = whole && QFileInfo::exists(QDir(_drag_files->folder).filePath(t));
        if (whole) {
            _start_drag();
            return;
        }
    }
    _prepare_drag(std::move(want), *kind);
}

QString App::_drag_folder(qint64 bytes)
{
    // Room for the rows twice over: the scratch folder may be a memory file system that other
    // programs need too.
    const QString folder = _scratch_folder();
    const qint64 room = QStorageInfo(folder).bytesAvailable();
    if (room < 0 || bytes <= room / 2)
        return folder;
    QDir(folder).removeRecursively();
    if (!_drag_scratch) {
        _drag_scratch = std::make_unique<QTemporaryDir>(QDir::temp().filePath(QStringLiteral("parvela-drag-XXXXXX")));
        if (!_drag_scratch->isValid()) {
            const QString why = _drag_scratch->errorString();
            _drag_scratch.reset();
            throw ArchiveError(why, QStringLiteral("cannot create a temporary folder"));
        }
        // Gone when the process ends, on a signal too, as the scratch folder is.
        register_scratch(_drag_scratch->path());
        connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
            if (_drag_scratch)
                unregister_scratch(_drag_scratch->path());
            _drag_scratch.reset();
        });
    }
    const QString big = _drag_scratch->filePath(QString::number(++_dragged));
    if (!QDir().mkpath(big))
        throw ArchiveError(QStringLiteral("cannot create the folder"), QDir::toNativeSeparators(big));
    return big;
}

void App::_prepare_drag(std::shared_ptr<DragFiles> want, const QString &kind)
{
    // What the rows unpack to, by the listing: a folder row brings what is under it.
    const EntrySelection rows(want->names);
    qint64 bytes = 0;
    for (const ListingRow &r : _rows->rows())
        if (rows.contains(r.name))
            bytes += std::max<qint64>(r.size, 0);
    try {
        want->folder = _drag_folder(bytes);
    } catch (const std::exception &e) {
        set_status(QStringLiteral("失败"));
        dialogs().error(root, QStringLiteral("出错"), friendly_error(e));
        return;
    }
    // Rows extracted for a drag that was never dropped are read by no one: they make room for
    // these. Those that were dropped stay, as the drop target may still be copying them.
    QString unused;
    if (_drag_files && !_drag_files->handed)
        unused = _drag_files->folder;
    _drag_files.reset();

    ExtractOptions options;
    options.only = EntrySelection(want->names);
    options.zip_names = want->zip_names;
    const ProgressFn cb = _status_cb();
    _drag_wait(tree->gesture_held());
    run_task(
        [this, src = want->src, folder = want->folder, kind, pw = want->password, cb, options, unused]() -> std::any {
            if (!unused.isEmpty())
                remove_folder(unused);
            try {
                if (kind == u"zip")
                    extract_zip(src, folder, pw, cb, options);
                else if (kind == u"7z")
                    extract_7z(src, folder, pw, cb, options);
                else
                    extract_tar(src, folder, cb, options);
                Extracted got;
                got.top = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                                                 QDir::Name);
                QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
                while (it.hasNext()) {
                    it.next();
                    ++got.files;
                }
                if (got.top.isEmpty())
                    throw ArchiveError(QStringLiteral("the entries were not extracted (unsafe names or links)"),
                                       last_component(src));
                return got;
            } catch (...) {
                // No half drag: what a wrong password or damage left is not handed to anyone.
                remove_folder(folder);
                post([this] { _drag_wait(false); });
                throw;
            }
        },
        [this, want](const std::any &result) {
            const auto got = std::any_cast<Extracted>(result);
            want->top = got.top;
            want->files = got.files;
            _drag_files = want;
            _drag_wait(false);
            // The rows still selected, and the button that asked for them still down: the drag
            // goes from here. Otherwise they wait for the next drag.
            if (tree->gesture_held() && _drag_wanted()->same_rows(*want))
                _start_drag();
            else
                set_status(QStringLiteral("已准备好拖出 ") + QString::number(want->files) +
                           QStringLiteral(" 个文件，请再次拖动所选的行"));
        });
}

void App::_start_drag()
{
    const std::shared_ptr<DragFiles> files = _drag_files;
    if (!files)
        return;
    tree->take_gesture();
    QList<QUrl> urls;
    for (const QString &t : files->top)
        urls << QUrl::fromLocalFile(QDir(files->folder).filePath(t));
    auto *mime = new QMimeData;
    mime->setUrls(urls);
    // Owned by Qt's drag manager, which deletes it when the drag is over.
    auto *drag = new QDrag(tree);
    drag->setMimeData(mime);
    const QPixmap picture = drag_picture(*files, tree);
    drag->setPixmap(picture);
    drag->setHotSpot(QPoint(-12, -12)); // beside the pointer, not under it
    set_status(QStringLiteral("拖动中：") + QString::number(files->files) + QStringLiteral(" 个文件"));
    // A copy only: the drop target must never take away what the next drag of these rows uses.
    const Qt::DropAction done = drag->exec(Qt::CopyAction, Qt::CopyAction);
    if (done == Qt::IgnoreAction) {
        set_status(QStringLiteral("就绪"));
        return;
    }
    files->handed = true;
    set_status(QStringLiteral("已拖出 ") + QString::number(files->files) + QStringLiteral(" 个文件"));
}

void App::_drag_wait(bool waiting)
{
    if (waiting == _drag_cursor)
        return;
    _drag_cursor = waiting;
    if (waiting)
        QGuiApplication::setOverrideCursor(Qt::BusyCursor);
    else
        QGuiApplication::restoreOverrideCursor();
}

} // namespace parvela
