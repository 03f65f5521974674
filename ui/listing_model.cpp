#include "ui/listing_model.h"

#include "engine/progress.h"

#include <algorithm>
#include <numeric>

namespace parvela {

void ListingModel::set_rows(Listing rows)
{
    beginResetModel();
    _rows = std::move(rows);
    _folded.clear();
    _minutes.clear();
    _order.resize(_rows.size());
    std::iota(_order.begin(), _order.end(), 0u);
    _arrange();
    endResetModel();
}

void ListingModel::sort(int column, Qt::SortOrder order)
{
    _column = column >= 0 && column < COLUMN_COUNT ? column : -1;
    _direction = order;
    const QModelIndexList before = persistentIndexList();
    std::vector<quint32> rows_before;
    rows_before.reserve(size_t(before.size()));
    for (const QModelIndex &i : before)
        rows_before.push_back(_order[size_t(i.row())]);

    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    _arrange();
    if (!before.isEmpty()) {
        // The selection and the current row follow their rows to where they now stand.
        std::vector<quint32> where(_order.size());
        for (size_t r = 0; r < _order.size(); ++r)
            where[_order[r]] = quint32(r);
        QModelIndexList after;
        after.reserve(before.size());
        for (qsizetype k = 0; k < before.size(); ++k)
            after << index(int(where[rows_before[size_t(k)]]), before[k].column());
        changePersistentIndexList(before, after);
    }
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

Qt::ItemFlags ListingModel::flags(const QModelIndex &index) const
{
    const Qt::ItemFlags f = QAbstractTableModel::flags(index);
    return index.isValid() ? f | Qt::ItemIsDragEnabled : f;
}

qint64 ListingModel::_minutes_of(const QString &t)
{
    static const char shape[] = "0000-00-00 00:00";
    if (t.size() != qsizetype(sizeof shape - 1))
        return -1;
    qint64 n = 0;
    for (qsizetype i = 0; i < t.size(); ++i) {
        const char16_t c = t[i].unicode();
        if (shape[i] == '0') {
            if (c < u'0' || c > u'9')
                return -1;
            n = n * 10 + (c - u'0');
        } else if (c != char16_t(shape[i])) {
            return -1;
        }
    }
    return n;
}

void ListingModel::_arrange()
{
    // From the archive's order each time, so that equal rows keep it and a second click
    // gives the exact reverse of the first for distinct keys.
    std::iota(_order.begin(), _order.end(), 0u);
    if (_column < 0)
        return;
    const bool down = _direction == Qt::DescendingOrder;
    auto by = [&](auto less) {
        std::stable_sort(_order.begin(), _order.end(), [&](quint32 a, quint32 b) {
            return down ? less(_rows[b], _rows[a], b, a) : less(_rows[a], _rows[b], a, b);
        });
    };
    switch (_column) {
    case NAME:
        // Letters before case, then the exact text: README and readme stand together. The folded
        // names are made once per listing; folding in every comparison was most of the time.
        if (_folded.size() != _rows.size()) {
            _folded.resize(_rows.size());
            for (size_t i = 0; i < _rows.size(); ++i)
                _folded[i] = _rows[i].name.toCaseFolded();
        }
        by([&](const ListingRow &x, const ListingRow &y, quint32 a, quint32 b) {
            const int c = _folded[a].compare(_folded[b]);
            return c != 0 ? c < 0 : x.name < y.name;
        });
        break;
    case SIZE:
        by([](const ListingRow &x, const ListingRow &y, quint32, quint32) { return x.size < y.size; });
        break;
    case CSIZE:
        // A size the format does not tell sorts before every known one.
        by([](const ListingRow &x, const ListingRow &y, quint32, quint32) {
            return x.packed.value_or(-1) < y.packed.value_or(-1);
        });
        break;
    case MTIME:
        // "YYYY-MM-DD HH:MM" read once as a number: comparing the texts made this the slowest
        // column. "-" (no time), and any other text, before every date, in text order.
        if (_minutes.size() != _rows.size()) {
            _minutes.resize(_rows.size());
            for (size_t i = 0; i < _rows.size(); ++i)
                _minutes[i] = _minutes_of(_rows[i].time);
        }
        by([&](const ListingRow &x, const ListingRow &y, quint32 a, quint32 b) {
            if (_minutes[a] != _minutes[b])
                return _minutes[a] < _minutes[b];
            return _minutes[a] < 0 && x.time < y.time;
        });
        break;
    default: break;
    }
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
    const ListingRow &r = row_at(index.row());
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
        case NAME: return r.name;
        case SIZE: return human_size(r.size);
        case CSIZE: return human_size(r.packed);
        case MTIME: return r.time;
        default: return {};
        }
    }
    if (role == Qt::ToolTipRole && index.column() == NAME)
        return r.name; // the cell may show it elided in the middle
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
    if (orientation != Qt::Horizontal)
        return {};
    if (role == Qt::InitialSortOrderRole)
        return int(Qt::AscendingOrder); // the first click on a heading sorts up
    if (role != Qt::DisplayRole)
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
