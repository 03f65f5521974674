#pragma once
// The rows of an archive listing as the extract tab's table shows them. Cell texts are made
// when the view asks for them, so a listing of 100,000 entries fills the table at once.
#include "engine/listing.h"

#include <QAbstractTableModel>

namespace parvela {

class ListingModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { NAME, SIZE, CSIZE, MTIME, COLUMN_COUNT };

    using QAbstractTableModel::QAbstractTableModel;

    // Replaces every row with `rows`, in their order.
    void set_rows(Listing rows);
    const Listing &rows() const { return _rows; }

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    Listing _rows;
};

} // namespace parvela
