#include "ui/listing_model.h"

#include "engine/progress.h"

namespace parvela {

void ListingModel::set_rows(Listing rows)
{
    beginResetModel();
    _rows = std::move(rows);
    endResetModel();
}

int ListingModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

int ListingModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : COLUMN_COUNT;
}

QVariant ListingModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || static_cast<size_t>(index.row()) >= _rows.size())
        return {};
    const ListingRow &r = _rows[static_cast<size_t>(index.row())];
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
        case NAME: return r.name;
        case SIZE: return human_size(r.size);
        case CSIZE: return human_size(r.packed);
        case MTIME: return r.time;
        default: return {};
        }
    }
    if (role == Qt::TextAlignmentRole) {
        switch (index.column()) {
        case NAME: return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
        case SIZE:
        case CSIZE: return QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
        case MTIME: return QVariant::fromValue(Qt::Alignment(Qt::AlignCenter));
        default: return {};
        }
    }
    return {};
}

QVariant ListingModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case NAME: return QStringLiteral("文件名");
    case SIZE: return QStringLiteral("原大小");
    case CSIZE: return QStringLiteral("压缩后");
    case MTIME: return QStringLiteral("修改时间");
    default: return {};
    }
}

} // namespace parvela
