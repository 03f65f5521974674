// extract_zip on arbitrary bytes, without a password and then, as the password question would,
// with one: files land inside the destination only, links are neither made nor followed.
#include "engine/zip_archive.h"
#include "fuzz_archive.h"

using namespace parvela;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static fuzz::ArchiveBox box(".zip");
    // Every other input finds a link to outside/ already in the destination.
    const uint8_t last = size > 0 ? data[size - 1] : 0;
    const bool plant = last & 1;
    const QString &archive = box.put(data, size);
    box.reset(plant);
    try {
        // What the archive itself declares is written in full, as unzip would. An archive that
        // declares more than this (many entries sharing one deflate stream can declare
        // terabytes) is a known property of the format, not a fault, and would only fill the disk.
        qint64 declared = 0;
        for (const ListingRow &row : list_zip(archive))
            declared += row.size;
        if (declared > (qint64(256) << 20))
            return 0;
        extract_zip(archive, box.dest(), std::nullopt, fuzz::checked_progress());
    } catch (const ArchiveError &e) {
        fuzz::note(e);
        if (QString::fromUtf8(e.what()).contains(QLatin1String("password"), Qt::CaseInsensitive)) {
            try {
                // The seeds' password, so encrypted seeds get past the check and into the data.
                extract_zip(archive, box.dest(), QStringLiteral("secret"), fuzz::checked_progress());
            } catch (const ArchiveError &e2) {
                fuzz::note(e2);
            }
        }
    }
    box.check(plant);
    return 0;
}
