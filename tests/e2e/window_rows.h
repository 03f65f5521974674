#pragma once
// Where the real program draws the rows of an archive's listing: the same main window, built in
// the test's own process, lists the archive on its extract page and tells each row's place.
#include "engine/zip_archive.h"
#include "ui/app.h"
#include "ui/listing_model.h"

#include <QCoreApplication>
#include <QList>
#include <QPoint>
#include <QTreeView>

namespace e2e {

// The point 40 pixels into each row's name cell, in `root` (the main window `app` is built on).
inline QList<QPoint> row_spots(parvela::App &app, QWidget &root, const QString &zip)
{
    app.nb->setCurrentIndex(1);
    app._rows->set_rows(parvela::list_zip(zip));
    QCoreApplication::processEvents();
    QList<QPoint> rows;
    for (int r = 0; r < app._rows->rowCount(); ++r) {
        const QRect cell = app.tree->visualRect(app._rows->index(r, parvela::ListingModel::NAME));
        rows << app.tree->viewport()->mapTo(&root, QPoint(cell.left() + 40, cell.center().y()));
    }
    return rows;
}

} // namespace e2e
