#include "ui/preview_table.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>

namespace parvela {

bool PreviewTable::gesture_held() const
{
    // The release may have gone to a window that opened meanwhile (an error box): the button's
    // own state has the last word.
    return _held && !_abandoned && (QGuiApplication::mouseButtons() & Qt::LeftButton);
}

void PreviewTable::startDrag(Qt::DropActions)
{
    _held = true;
    _abandoned = false;
    if (on_drag)
        on_drag();
}

void PreviewTable::mousePressEvent(QMouseEvent *event)
{
    // A gesture whose release went elsewhere (to an error box that opened meanwhile) is over.
    _held = false;
    _abandoned = false;
    QTreeView::mousePressEvent(event);
}

void PreviewTable::mouseMoveEvent(QMouseEvent *event)
{
    if (_held) {
        event->accept();
        return;
    }
    QTreeView::mouseMoveEvent(event);
}

void PreviewTable::mouseReleaseEvent(QMouseEvent *event)
{
    if (_held) {
        // Not handed on: the view would make the row under the pointer the only one selected.
        event->accept();
        _let_go();
        return;
    }
    QTreeView::mouseReleaseEvent(event);
}

void PreviewTable::keyPressEvent(QKeyEvent *event)
{
    if (_held && event->key() == Qt::Key_Escape) {
        // The moves go on being held until the button is let go, but the drag will not start.
        event->accept();
        if (!_abandoned) {
            _abandoned = true;
            if (on_gesture_end)
                on_gesture_end();
        }
        return;
    }
    QTreeView::keyPressEvent(event);
}

void PreviewTable::_let_go()
{
    const bool was_wanted = !_abandoned;
    _held = false;
    _abandoned = false;
    if (was_wanted && on_gesture_end)
        on_gesture_end();
}

} // namespace parvela
