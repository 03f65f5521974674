// list_zip on arbitrary bytes: a listing or an ArchiveError, never a crash, a leak or a hang.
#include "engine/zip_archive.h"
#include "fuzz_archive.h"

using namespace parvela;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static fuzz::ArchiveBox box(".zip");
    const QString &archive = box.put(data, size);
    try {
        for (const ListingRow &row : list_zip(archive)) {
            FUZZ_CHECK(row.size >= 0 && row.packed.value_or(0) >= 0, fuzz::shown(row.name));
            FUZZ_CHECK(row.time == u"-" || row.time.size() >= 16, fuzz::shown(row.time));
        }
    } catch (const ArchiveError &e) {
        fuzz::note(e);
        // a damaged archive: reported, which is all it may do
    }
    return 0;
}
