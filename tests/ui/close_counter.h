#pragma once
// Counts the close events of a window: closing the main window is what ends the process in main.
#include <QEvent>
#include <QObject>
#include <QWidget>

namespace parvela::testing_support {

class CloseCounter : public QObject {
public:
    explicit CloseCounter(QWidget *w) { w->installEventFilter(this); }
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Close)
            ++closes;
        return false;
    }
    int closes = 0;
};

} // namespace parvela::testing_support
