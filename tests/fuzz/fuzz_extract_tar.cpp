// extract_tar on arbitrary bytes (plain, gzip, bzip2, xz, told from the data): files land
// inside the destination only, links are neither made nor followed.
#include "engine/tar_archive.h"
#include "fuzz_archive.h"

using namespace parvela;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static fuzz::ArchiveBox box(".tar");
    const uint8_t last = size > 0 ? data[size - 1] : 0;
    const bool plant = last & 1;
    const QString &archive = box.put(data, size);
    box.reset(plant);
    // With and without a progress callback: with one, a second reader totals the members beside
    // the extraction.
    try {
        extract_tar(archive, box.dest(), (last & 2) ? fuzz::checked_progress() : ProgressFn{});
    } catch (const ArchiveError &e) {
        fuzz::note(e);
    }
    box.check(plant);
    return 0;
}
