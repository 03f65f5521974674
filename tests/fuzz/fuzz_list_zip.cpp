// list_zip on arbitrary bytes: a listing or an ArchiveError, never a crash, a leak or a hang.
#include "engine/zip_archive.h"
#include "fuzz_archive.h"

using namespace parvela;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static fuzz::ArchiveBox box(".zip");
    const QString &archive = box.put(data, size);
    try {
        fuzz::check_listing(list_zip(archive));
    } catch (const ArchiveError &e) {
        fuzz::note(e);
        // a damaged archive: reported, which is all it may do
    }
    return 0;
}
