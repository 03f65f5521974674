#include "engine/zip_names.h"

#include "engine/name_decoding.h"

#include <QFile>

#include <zip.h>

#include <algorithm>
#include <cerrno>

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


// ---------------------------------------------------------------------------------------------
// Names flagged UTF-8 that are not: libzip 1.7 refuses the whole archive for one of them
// ("Zip archive inconsistent"), where unzip, 7-Zip and bsdtar read every entry. The archive is
// then given to libzip through a source that shows those entries' flag bit 11 cleared, in the
// central and the local record, so libzip takes their names as bytes (decoded with the others).

namespace {

quint16 le16(const char *p) { return quint16(quint8(p[0]) | quint8(p[1]) << 8); }
quint32 le32(const char *p) { return quint32(le16(p)) | quint32(le16(p + 2)) << 16; }
quint64 le64(const char *p) { return quint64(le32(p)) | quint64(le32(p + 4)) << 32; }

bool read_at(QFile &f, quint64 at, qint64 n, QByteArray &out)
{
    if (!f.seek(qint64(at)))
        return false;
    out = f.read(n);
    return out.size() == n;
}

// The offsets of the flag fields to show with bit 11 cleared; empty when there are none (or the
// directory cannot be found, which libzip then tells itself).
std::vector<quint64> false_utf8_flags(QFile &f)
{
    std::vector<quint64> out;
    const quint64 size = quint64(f.size());
    const quint64 tail_len = std::min<quint64>(size, 65557);
    QByteArray tail;
    if (tail_len < 22 || !read_at(f, size - tail_len, qint64(tail_len), tail))
        return out;
    const qsizetype eocd = tail.lastIndexOf(QByteArray("PK\x05\x06", 4));
    if (eocd < 0 || eocd + 22 > tail.size())
        return out;
    quint64 cd_size = le32(tail.constData() + eocd + 12);
    quint64 cd_at = le32(tail.constData() + eocd + 16);
    if ((cd_size == 0xffffffffu || cd_at == 0xffffffffu) && eocd >= 20 &&
        tail.mid(eocd - 20, 4) == QByteArray("PK\x06\x07", 4)) {
        QByteArray z64;
        if (!read_at(f, le64(tail.constData() + eocd - 20 + 8), 56, z64) || !z64.startsWith(QByteArray("PK\x06\x06", 4)))
            return out;
        cd_size = le64(z64.constData() + 40);
        cd_at = le64(z64.constData() + 48);
    }
    QByteArray cd;
    if (cd_size > 256u * 1024 * 1024 || !read_at(f, cd_at, qint64(cd_size), cd))
        return out;
    for (qsizetype at = 0; at + 46 <= cd.size() && le32(cd.constData() + at) == 0x02014b50u;) {
        const char *r = cd.constData() + at;
        const quint16 flags = le16(r + 8), name_len = le16(r + 28), extra_len = le16(r + 30), comment_len = le16(r + 32);
        if (at + 46 + name_len + extra_len > cd.size())
            break;
        const QByteArray name = cd.mid(at + 46, name_len);
        if ((flags & 0x0800) && !_decode_strictly(name, NameEncoding::Utf8)) {
            quint64 local = le32(r + 42);
            if (local == 0xffffffffu) { // in the ZIP64 field, after the sizes that overflow too
                const char *x = r + 46 + name_len;
                for (qsizetype k = 0; k + 4 <= extra_len;) {
                    const quint16 id = le16(x + k), len = le16(x + k + 2);
                    if (id == 0x0001) {
                        int skip = (le32(r + 24) == 0xffffffffu ? 8 : 0) + (le32(r + 20) == 0xffffffffu ? 8 : 0);
                        if (skip + 8 <= len && k + 4 + skip + 8 <= extra_len)
                            local = le64(x + k + 4 + skip);
                        break;
                    }
                    k += 4 + len;
                }
            }
            out.push_back(cd_at + quint64(at) + 8);
            if (local != 0xffffffffu)
                out.push_back(local + 6);
        }
        at += 46 + name_len + extra_len + comment_len;
    }
    return out;
}

// The archive's bytes with bit 11 cleared at `patched`, for libzip.
struct MendedSource {
    QFile file;
    std::vector<quint64> patched;
    zip_error_t error;
    quint64 size = 0;

    static zip_int64_t callback(void *ud, void *data, zip_uint64_t len, zip_source_cmd_t cmd)
    {
        auto *self = static_cast<MendedSource *>(ud);
        switch (cmd) {
        case ZIP_SOURCE_OPEN:
            return self->file.seek(0) ? 0 : -1;
        case ZIP_SOURCE_READ: {
            const qint64 at = self->file.pos();
            const qint64 n = self->file.read(static_cast<char *>(data), qint64(std::min<zip_uint64_t>(len, 1u << 30)));
            if (n < 0) {
                zip_error_set(&self->error, ZIP_ER_READ, EIO);
                return -1;
            }
            for (const quint64 p : self->patched)
                if (p + 1 >= quint64(at) && p + 1 < quint64(at + n))
                    static_cast<char *>(data)[p + 1 - quint64(at)] &= ~0x08; // bit 11 is bit 3 of the high byte
            return n;
        }
        case ZIP_SOURCE_CLOSE: return 0;
        case ZIP_SOURCE_STAT: {
            auto *st = static_cast<zip_stat_t *>(data);
            zip_stat_init(st);
            st->size = self->size;
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(*st);
        }
        case ZIP_SOURCE_ERROR: return zip_error_to_data(&self->error, data, len);
        case ZIP_SOURCE_SEEK: {
            const zip_int64_t to = zip_source_seek_compute_offset(zip_uint64_t(self->file.pos()), self->size, data, len, &self->error);
            if (to < 0 || !self->file.seek(to))
                return -1;
            return 0;
        }
        case ZIP_SOURCE_TELL: return self->file.pos();
        case ZIP_SOURCE_FREE: delete self; return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_FREE, -1);
        default:
            zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }
};

} // namespace

zip_t *_zip_open_with_false_utf8_flags(const QString &path, int *code)
{
    auto *src = new MendedSource;
    zip_error_init(&src->error);
    src->file.setFileName(path);
    if (!src->file.open(QIODevice::ReadOnly) || (src->patched = false_utf8_flags(src->file)).empty()) {
        delete src;
        return nullptr;
    }
    src->size = quint64(src->file.size());
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t *zs = zip_source_function_create(&MendedSource::callback, src, &err);
    if (!zs) {
        delete src;
        return nullptr;
    }
    zip_t *za = zip_open_from_source(zs, ZIP_RDONLY, &err);
    if (!za) {
        *code = zip_error_code_zip(&err);
        zip_source_free(zs); // frees src
    }
    zip_error_fini(&err);
    return za;
}

} // namespace parvela
