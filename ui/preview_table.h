#pragma once
// The extract page's table. Rows dragged out of it are extracted before the drag can carry
// them, and that can take longer than a mouse gesture: the table hands the gesture to its
// owner and then holds it (the pointer moving on does not turn into a rubber-band selection)
// until the button is let go, so that the drag can still start from it once the files exist.
#include <QTreeView>

#include <functional>

namespace parvela {

class PreviewTable : public QTreeView {
public:
    using QTreeView::QTreeView;

    // Called when the user starts dragging selected rows; the table then holds the gesture.
    std::function<void()> on_drag;
    // Called when a held gesture ends without a drag: the button let go, or Escape.
    std::function<void()> on_gesture_end;

    // Whether a drag gesture is still going on: the button that started it is still down.
    bool gesture_held() const;
    // The drag has started from the held gesture and owns the pointer from here on.
    void take_gesture() { _held = false; _abandoned = false; }

protected:
    void startDrag(Qt::DropActions supported) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void _let_go();

    bool _held = false;     // the button that started a drag gesture has not been let go
    bool _abandoned = false; // Escape ended the gesture before the drag started

};

} // namespace parvela
