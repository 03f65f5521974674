/*
 * Filters a widget's drag events and passes dropped local paths to a callback. Each enter, move
 * and drop event is judged afresh from its own data: the paths must not be empty, the drag must
 * come from outside the widget, and the accepting callback must agree.
 */
#include "ui/drop_target.h"

#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

namespace parvela {

static QStringList local_paths(const QMimeData *mime)
{
    QStringList paths;
    if (!mime || !mime->hasUrls())
        return paths;
    // Web addresses are skipped, so a mixed drag yields just its local paths.
    for (const QUrl &url : mime->urls())
        if (url.isLocalFile() && !url.toLocalFile().isEmpty())
            paths << QDir::toNativeSeparators(url.toLocalFile());
    return paths;
}

// The widget becomes the QObject parent, which sets the filter's lifetime and is what eventFilter
// later reads back through parent().
DropTarget::DropTarget(QWidget *widget, std::function<bool(const QStringList &)> accepts,
                       std::function<void(const QStringList &)> dropped)
    : QObject(widget), _accepts(std::move(accepts)), _dropped(std::move(dropped))
{
}

DropTarget *DropTarget::install(QWidget *widget, std::function<bool(const QStringList &)> accepts,
                                std::function<void(const QStringList &)> dropped)
{
    auto *t = new DropTarget(widget, std::move(accepts), std::move(dropped));
    widget->setAcceptDrops(true);
    widget->installEventFilter(t);
    return t;
}

// Whether the drag comes from `page` or a widget inside it.
static bool from_inside(const QDropEvent *e, const QObject *page)
{
    // source() is null for a drag from another program, which therefore counts as coming from
    // outside.
    const auto *w = qobject_cast<const QWidget *>(e->source());
    const auto *p = qobject_cast<const QWidget *>(page);
    return w && p && (w == p || p->isAncestorOf(w));
}

bool DropTarget::eventFilter(QObject *, QEvent *event)
{
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        auto *e = static_cast<QDragMoveEvent *>(event);
        const QStringList paths = local_paths(e->mimeData());
        // The emptiness test comes first, so _accepts may rely on at least one path, for instance
        // to take the last.
        if (!paths.isEmpty() && !from_inside(e, parent()) && _accepts(paths)) {
            // A copy: the file manager must never delete what it dragged here.
            e->setDropAction(Qt::CopyAction);
            e->accept();
        } else {
            e->ignore();
        }
        // Returning true even after a refusal keeps the widget's own handlers from changing the
        // answer.
        return true;
    }
    case QEvent::Drop: {
        auto *e = static_cast<QDropEvent *>(event);
        const QStringList paths = local_paths(e->mimeData());
        if (paths.isEmpty() || from_inside(e, parent()) || !_accepts(paths)) {
            e->ignore();
            return true;
        }
        e->setDropAction(Qt::CopyAction);
        e->accept();
        // Runs inside the drop event, after the answer has been set.
        _dropped(paths);
        return true;
    }
    default:
        return false;
    }
}

} // namespace parvela
