// extract_7z on arbitrary bytes, through the 7-Zip child: files land inside the destination only,
// links are neither made nor followed, and the folder 7-Zip writes into is gone afterwards.
#include "engine/sevenzip_archive.h"
#include "fuzz_archive.h"

#include <QDir>

using namespace parvela;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static fuzz::ArchiveBox box(".7z");
    if (!HAS_7Z)
        return 0;
    const uint8_t last = size > 0 ? data[size - 1] : 0;
    const bool plant = last & 1;
    const QString &archive = box.put(data, size);
    box.reset(plant);
    try {
        extract_7z(archive, box.dest(), (last & 2) ? std::optional<QString>(QStringLiteral("pw")) : std::nullopt);
    } catch (const ArchiveError &e) {
        fuzz::note(e);
    }
    box.check(plant);
    for (const QString &n : QDir(box.dest()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
        FUZZ_CHECK(!n.startsWith(QStringLiteral(".parvela-7z-")), QStringLiteral("left behind: ") + fuzz::shown(n));
    return 0;
}
