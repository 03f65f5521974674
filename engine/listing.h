#pragma once
// The rows of an archive listing, as the ZIP, 7z and tar listers give them to the extract tab.
#include <QString>
#include <optional>
#include <vector>

namespace parvela {

// One row of an archive listing, as the extract tab shows it.
struct ListingRow {
    QString name;
    qint64 size = 0;               // uncompressed bytes
    std::optional<qint64> packed;  // compressed bytes, when the format tells
    QString time;                  // "YYYY-MM-DD HH:MM", or "-"
};

using Listing = std::vector<ListingRow>;

} // namespace parvela
