#pragma once
// Lets a page take files and folders dropped from the file manager.
#include <QObject>
#include <QStringList>

#include <functional>

class QWidget;

namespace parvela {

class DropTarget : public QObject {
public:
    // `accepts` decides from the dropped local paths whether the drop is taken; `dropped` gets them.
    // Watches `widget` (which is made to accept drops); the filter lives as long as the widget.
    // A drag that starts inside `widget` itself is not taken back by it.
    static DropTarget *install(QWidget *widget, std::function<bool(const QStringList &)> accepts,
                               std::function<void(const QStringList &)> dropped);

    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    DropTarget(QWidget *widget, std::function<bool(const QStringList &)> accepts,
               std::function<void(const QStringList &)> dropped);

    std::function<bool(const QStringList &)> _accepts;
    std::function<void(const QStringList &)> _dropped;
};

} // namespace parvela
