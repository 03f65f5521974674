#include "engine/zip_names.h"

#include "engine/name_decoding.h"

#include <zip.h>

namespace parvela {

bool _zip_host_uses_backslash(quint8 opsys)
{
    // APPNOTE 4.4.2: the hosts whose own separator is "\": MS-DOS and OS/2 FAT (0), OS/2 HPFS
    // (6), Windows NTFS (10), VFAT (14). The other systems take "\" as a character of a name.
    return opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_OS_2 || opsys == ZIP_OPSYS_WINDOWS_NTFS ||
           opsys == ZIP_OPSYS_VFAT;
}

std::vector<QString> _zip_entry_names(zip_t *za, NameEncoding choice)
{
    const zip_int64_t count = zip_get_num_entries(za, 0);
    std::vector<QString> names(size_t(count > 0 ? count : 0));

    // libzip already applies bit 11 and a 0x7075 field whose CRC matches: such a name comes
    // back unchanged in strict mode. A name that strict mode converts (from CP437) is an
    // unflagged name with bytes above 127; those are decided together below.
    struct Name {
        QByteArray raw;
        bool utf8 = false;
        bool present = false;
    };
    std::vector<Name> raw(names.size());
    std::vector<QByteArray> unflagged;
    for (zip_int64_t i = 0; i < count; ++i) {
        const char *r = zip_get_name(za, zip_uint64_t(i), ZIP_FL_ENC_RAW);
        const char *s = zip_get_name(za, zip_uint64_t(i), ZIP_FL_ENC_STRICT);
        if (!r || !s)
            continue; // a deleted entry; has no name
        Name &n = raw[size_t(i)];
        n.raw = QByteArray(r);
        n.utf8 = n.raw == QByteArray(s);
        n.present = true;
        if (!n.utf8)
            unflagged.push_back(n.raw);
    }
    const NameEncoding cp = choice != NameEncoding::Auto ? choice
                            : unflagged.empty()          ? NameEncoding::Cp437
                                                         : _guess_code_page(unflagged).code_page;
    NameDecoder decoder(cp);
    for (size_t i = 0; i < raw.size(); ++i) {
        if (!raw[i].present)
            continue;
        QString name = decoder.text(raw[i].raw, raw[i].utf8);
        // The separator of the system that made the entry; decoded first, as "\" (0x5C) is the
        // second byte of many Shift_JIS and GBK characters.
        zip_uint8_t opsys = 0;
        zip_uint32_t attrs = 0;
        if (name.contains(u'\\') && zip_file_get_external_attributes(za, i, 0, &opsys, &attrs) == 0 &&
            _zip_host_uses_backslash(opsys))
            name.replace(u'\\', u'/');
        names[i] = std::move(name);
    }
    return names;
}

} // namespace parvela
