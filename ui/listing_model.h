#pragma once
// The rows of an archive listing as the extract tab's table shows them. Cell texts are made
// when the view asks for them, so a listing of 100,000 entries fills the table at once.
#include "engine/listing.h"

#include <QAbstractTableModel>

#include <vector>

namespace parvela {

class ListingModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { NAME, SIZE, CSIZE, MTIME, COLUMN_COUNT };

    using QAbstractTableModel::QAbstractTableModel;

    // Replaces every row with `rows`, in their order, then sorts them as the table is sorted.
    void set_rows(Listing rows);
    // In the archive's order.
    const Listing &rows() const { return _rows; }
    // The row the table shows at `row`, whatever the sorting.
    const ListingRow &row_at(int row) const { return _rows[_order[size_t(row)]]; }

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    // Rows can be dragged out (as the files they are extracted to).
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    // By a column's values (sizes by their byte counts); column -1 is the archive's order.
    // Rows that compare equal keep the archive's order, either way.
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

private:
    void _arrange();
    static qint64 _minutes_of(const QString &time_text);

    Listing _rows;
    std::vector<quint32> _order; // view row -> index in _rows
    std::vector<QString> _folded; // case-folded names, made on the first sort by name
    std::vector<qint64> _minutes; // times as YYYYMMDDHHMM numbers (-1: none), made on the first sort by time
    int _column = -1;
    Qt::SortOrder _direction = Qt::AscendingOrder;
};

} // namespace parvela
