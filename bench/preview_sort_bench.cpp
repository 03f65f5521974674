// Sorting the extract tab's preview: a click on each heading, then a second click on it, with
// 100,000 rows (or --rows N) in a shown table, timed from the click to the repainted view.
// Side by side: the same sorts through a QSortFilterProxyModel over the same rows, the usual
// way to sort a Qt table, as the reference.
//
//   QT_QPA_PLATFORM=offscreen preview_sort_bench [--rows 100000] [--repeat 5]
#include "ui/listing_model.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QSortFilterProxyModel>
#include <QTreeView>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

using parvela::Listing;
using parvela::ListingModel;

namespace {

// Names as a real archive holds them: folders of files, mixed case, some Chinese; sizes spread
// over several orders of magnitude so that their texts and their byte counts sort differently.
Listing make_rows(int n)
{
    std::mt19937 rnd(42);
    const QString words[] = {QStringLiteral("Readme"), QStringLiteral("photo"), QStringLiteral("报告"), QStringLiteral("data"),
                             QStringLiteral("Makefile"), QStringLiteral("资料"), QStringLiteral("index"), QStringLiteral("LICENSE")};
    Listing rows;
    rows.reserve(size_t(n));
    for (int i = 0; i < n; ++i) {
        const QString name = QStringLiteral("d%1/%2_%3.txt").arg(i % 1000, 3, 10, QChar(u'0')).arg(words[rnd() % 8]).arg(rnd() % 100000);
        const qint64 size = qint64(rnd() % 1000) << (rnd() % 30);
        const QString time = QStringLiteral("20%1-%2-%3 %4:%5")
                                 .arg(10 + rnd() % 15)
                                 .arg(1 + rnd() % 12, 2, 10, QChar(u'0'))
                                 .arg(1 + rnd() % 28, 2, 10, QChar(u'0'))
                                 .arg(rnd() % 24, 2, 10, QChar(u'0'))
                                 .arg(rnd() % 60, 2, 10, QChar(u'0'));
        rows.push_back({name, size, size / 2, time});
    }
    return rows;
}

// Sizes as byte counts for the proxy (the view's texts would sort "900 B" after "1.5 KB").
class ByteModel : public ListingModel {
public:
    using ListingModel::ListingModel;
    QVariant data(const QModelIndex &index, int role) const override
    {
        if (role == Qt::UserRole) {
            const auto &r = row_at(index.row());
            switch (index.column()) {
            case SIZE: return r.size;
            case CSIZE: return r.packed.value_or(-1);
            default: return ListingModel::data(index, Qt::DisplayRole);
            }
        }
        return ListingModel::data(index, role);
    }
};

// Seconds from the click to the repainted view.
double timed_sort(QTreeView &view, int column, Qt::SortOrder order)
{
    QElapsedTimer t;
    t.start();
    view.sortByColumn(column, order);
    view.viewport()->repaint();
    QCoreApplication::processEvents();
    return t.nsecsElapsed() / 1e9;
}

} // namespace

int main(int argc, char **argv)
{
    if (!std::getenv("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    int rows = 100000, repeat = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--rows"))
            rows = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--repeat"))
            repeat = std::atoi(argv[i + 1]);
    }
    const Listing listing = make_rows(rows);

    ListingModel model;
    QTreeView view;
    view.setUniformRowHeights(true);
    view.setRootIsDecorated(false);
    view.setModel(&model);
    view.header()->setSortIndicator(-1, Qt::AscendingOrder);
    view.setSortingEnabled(true);
    view.resize(780, 400);
    view.show();
    QElapsedTimer t;
    t.start();
    model.set_rows(listing);
    view.viewport()->repaint();
    QCoreApplication::processEvents();
    const double fill = t.nsecsElapsed() / 1e9;

    ByteModel source;
    source.set_rows(listing);
    QSortFilterProxyModel proxy;
    proxy.setSourceModel(&source);
    proxy.setSortRole(Qt::UserRole);
    proxy.setSortCaseSensitivity(Qt::CaseInsensitive);
    QTreeView pview;
    pview.setUniformRowHeights(true);
    pview.setRootIsDecorated(false);
    pview.setModel(&proxy);
    pview.header()->setSortIndicator(-1, Qt::AscendingOrder);
    pview.setSortingEnabled(true);
    pview.resize(780, 400);
    pview.show();
    QCoreApplication::processEvents();

    std::printf("%d rows; table filled in %.3f s; best of %d runs, seconds from click to repaint\n\n", rows, fill, repeat);
    std::printf("%-10s %-11s %12s %18s %8s\n", "column", "click", "ListingModel", "SortFilterProxy", "ratio");
    const char *names[] = {"name", "size", "csize", "mtime"};
    double worst = 0;
    for (int c = 0; c < ListingModel::COLUMN_COUNT; ++c) {
        for (const Qt::SortOrder o : {Qt::AscendingOrder, Qt::DescendingOrder}) {
            double ours = 1e9, theirs = 1e9;
            for (int k = 0; k < repeat; ++k) {
                // From the archive's order each time, as a first click meets it.
                view.sortByColumn(-1, Qt::AscendingOrder);
                pview.sortByColumn(-1, Qt::AscendingOrder);
                if (o == Qt::DescendingOrder) {
                    view.sortByColumn(c, Qt::AscendingOrder);
                    pview.sortByColumn(c, Qt::AscendingOrder);
                }
                ours = std::min(ours, timed_sort(view, c, o));
                theirs = std::min(theirs, timed_sort(pview, c, o));
            }
            worst = std::max(worst, ours);
            std::printf("%-10s %-11s %12.3f %18.3f %8.2f\n", names[c], o == Qt::AscendingOrder ? "first" : "second",
                        ours, theirs, theirs / ours);
        }
    }
    std::printf("\nslowest click: %.3f s (goal: under 0.2 s)\n", worst);
    return 0;
}
