// The parsers of 7-Zip's output on arbitrary bytes: the technical listing (`l -slt`), the
// progress lines (`-bsp1 -bb1`) and the messages of a failed run. Output arrives in pieces cut anywhere, so the same bytes fed in
// any pieces must give the same result as fed at once.
#include "engine/sevenzip_runner.h"
#include "fuzz_util.h"

#include <vector>

using namespace parvela;
namespace sz = parvela::sevenzip;

namespace {

bool same(const sz::Entry &a, const sz::Entry &b)
{
    return a.path == b.path && a.size == b.size && a.packed == b.packed && a.modified == b.modified &&
           a.folder == b.folder && a.link == b.link && a.special == b.special;
}

// Cut points taken from the input's own bytes, so the fuzzer explores them too.
std::vector<QByteArray> pieces(const QByteArray &text, uint8_t seed)
{
    std::vector<QByteArray> out;
    qsizetype at = 0;
    uint32_t s = seed | 1u;
    while (at < text.size()) {
        s = s * 1103515245u + 12345u;
        const qsizetype n = 1 + qsizetype((s >> 16) % 97);
        out.push_back(text.mid(at, n));
        at += n;
    }
    return out;
}

struct Events {
    QList<int> percents;
    QStringList added;
};

Events progress_events(const std::vector<QByteArray> &chunks)
{
    Events ev;
    sz::ProgressParser p;
    p.on_percent = [&](int v) {
        FUZZ_CHECK(v >= 0 && v <= 100, QString::number(v));
        ev.percents << v;
    };
    p.on_added = [&](const QString &name) { ev.added << name; };
    for (const QByteArray &c : chunks)
        p.feed(c);
    return ev;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray text(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    const std::vector<QByteArray> chunks = pieces(text, data[0]);

    const std::vector<sz::Entry> whole = sz::parse_slt(text);
    sz::SltParser p;
    for (const QByteArray &c : chunks)
        p.feed(c);
    const std::vector<sz::Entry> cut = p.finish();
    FUZZ_CHECK(whole.size() == cut.size(), QStringLiteral("%1 entries at once, %2 in pieces").arg(whole.size()).arg(cut.size()));
    for (size_t i = 0; i < whole.size(); ++i)
        FUZZ_CHECK(same(whole[i], cut[i]), fuzz::shown(whole[i].path) + QStringLiteral(" / ") + fuzz::shown(cut[i].path));

    qsizetype files = 0;
    for (const sz::Entry &e : whole) {
        FUZZ_CHECK(e.modified.isEmpty() || e.modified.size() == 16, fuzz::shown(e.modified));
        files += e.folder ? 0 : 1;
    }
    const Listing rows = sz::rows_of(whole);
    FUZZ_CHECK(qsizetype(rows.size()) == files, QString::number(rows.size()));
    for (const ListingRow &r : rows)
        FUZZ_CHECK(r.time == u"-" || r.time.size() == 16, fuzz::shown(r.time));

    // A run's messages become one error text, and only a run that failed has one.
    sz::Result run;
    run.exit_code = (data[0] & 0x80) ? 0 : data[0] % 9;
    run.crashed = data[0] & 0x40;
    run.out = text;
    run.err = text;
    const auto failure = sz::failure_text(run, QStringLiteral("/in/a.7z"), data[0] & 0x20);
    FUZZ_CHECK(failure.has_value() == (run.crashed || run.exit_code != 0), QString::number(data[0]));
    FUZZ_CHECK(!failure || failure->startsWith(QStringLiteral("a.7z: ")), fuzz::shown(*failure));

    const Events once = progress_events({text});
    const Events parts = progress_events(chunks);
    FUZZ_CHECK(once.percents == parts.percents && once.added == parts.added,
               QStringLiteral("%1 percentages at once, %2 in pieces").arg(once.percents.size()).arg(parts.percents.size()));
    return 0;
}
