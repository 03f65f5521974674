#pragma once
// Writes small ZIP archives byte by byte (stored entries), for cases no ordinary tool makes on
// purpose: names in a legacy code page without the UTF-8 flag, hostile names, link entries,
// wrong checksums.
#include <QByteArray>
#include <QtEndian>

#include <optional>
#include <vector>

namespace fixtures {

inline quint32 crc32_of(const QByteArray &data)
{
    quint32 c = 0xffffffffu;
    for (char ch : data) {
        c ^= quint8(ch);
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return ~c;
}

struct RawEntry {
    QByteArray name;                  // stored as these bytes
    QByteArray data;                  // stored uncompressed
    quint16 flags = 0;                // general purpose bits; 0x0800 = names are UTF-8
    QByteArray extra;                 // central and local extra fields
    std::optional<QByteArray> local_extra; // the local header's, where it differs from the central
    quint8 opsys = 3;                 // version made by: 3 = Unix
    quint32 external = 0100644u << 16;
    std::optional<quint32> crc;       // a wrong CRC on purpose
    // Compressed entries: the method and the bytes stored for `data` (which then gives only the
    // CRC and, unless `size` says otherwise, the uncompressed size).
    quint16 method = 0;
    std::optional<QByteArray> packed;
    std::optional<quint64> size;      // the uncompressed size declared; ZIP64 fields when it needs them
    // Damaged or hostile layouts: a local header of another signature or name than the central
    // record's, no local record at all, the central record pointing elsewhere.
    quint32 local_signature = 0x04034b50;
    std::optional<QByteArray> local_name;
    bool local = true;
    std::optional<quint32> offset;    // where the central record says the local header is
};

inline RawEntry stored(const QByteArray &name, const QByteArray &data)
{
    RawEntry e;
    e.name = name;
    e.data = data;
    return e;
}

// Info-ZIP Unicode Path extra field (0x7075) for an entry whose stored name is `raw`.
inline QByteArray unicode_path_field(const QByteArray &raw, const QByteArray &utf8, quint32 crc_of_raw = 0, bool bad = false)
{
    QByteArray f;
    auto put16 = [&](quint16 v) { char b[2]; qToLittleEndian(v, b); f.append(b, 2); };
    auto put32 = [&](quint32 v) { char b[4]; qToLittleEndian(v, b); f.append(b, 4); };
    put16(0x7075);
    put16(quint16(5 + utf8.size()));
    f.append(char(1));
    put32(crc_of_raw ? crc_of_raw : crc32_of(raw) ^ (bad ? 1u : 0u));
    f.append(utf8);
    return f;
}

namespace raw_detail {
inline void put16(QByteArray &a, quint16 v) { char b[2]; qToLittleEndian(v, b); a.append(b, 2); }
inline void put32(QByteArray &a, quint32 v) { char b[4]; qToLittleEndian(v, b); a.append(b, 4); }
inline void put64(QByteArray &a, quint64 v) { char b[8]; qToLittleEndian(v, b); a.append(b, 8); }
inline QByteArray stored_bytes(const RawEntry &e) { return e.packed.value_or(e.data); }
inline quint64 declared_size(const RawEntry &e) { return e.size.value_or(quint64(e.data.size())); }
inline bool zip64(const RawEntry &e) { return declared_size(e) >= 0xffffffffu; }
// The ZIP64 extra field of an entry whose sizes need it: both sizes, as both headers carry them.
inline QByteArray zip64_field(const RawEntry &e)
{
    QByteArray f;
    put16(f, 0x0001);
    put16(f, 16);
    put64(f, declared_size(e));
    put64(f, quint64(stored_bytes(e).size()));
    return f;
}
} // namespace raw_detail

// The local header and data of one entry, as raw_zip writes them.
inline QByteArray local_record(const RawEntry &e)
{
    using namespace raw_detail;
    QByteArray out;
    const quint16 dos_time = 0, dos_date = (20 << 9) | (6 << 5) | 15; // 2000-06-15 00:00
    const QByteArray extra = (zip64(e) ? zip64_field(e) : QByteArray()) + e.local_extra.value_or(e.extra);
    const QByteArray name = e.local_name.value_or(e.name);
    put32(out, e.local_signature);
    put16(out, zip64(e) ? 45 : 20);
    put16(out, e.flags);
    put16(out, e.method);
    put16(out, dos_time);
    put16(out, dos_date);
    put32(out, e.crc.value_or(crc32_of(e.data)));
    put32(out, zip64(e) ? 0xffffffffu : quint32(stored_bytes(e).size()));
    put32(out, zip64(e) ? 0xffffffffu : quint32(declared_size(e)));
    put16(out, quint16(name.size()));
    put16(out, quint16(extra.size()));
    return out + name + extra + stored_bytes(e);
}

inline QByteArray raw_zip(const std::vector<RawEntry> &entries)
{
    using namespace raw_detail;
    QByteArray out, central;
    const quint16 dos_time = 0, dos_date = (20 << 9) | (6 << 5) | 15; // 2000-06-15 00:00
    for (const RawEntry &e : entries) {
        const quint32 offset = e.offset.value_or(quint32(out.size()));
        const quint32 crc = e.crc.value_or(crc32_of(e.data));
        if (e.local)
            out += local_record(e);
        const QByteArray extra = (zip64(e) ? zip64_field(e) : QByteArray()) + e.extra;

        put32(central, 0x02014b50);
        put16(central, quint16(e.opsys << 8 | (zip64(e) ? 45 : 20)));
        put16(central, zip64(e) ? 45 : 20);
        put16(central, e.flags);
        put16(central, e.method);
        put16(central, dos_time);
        put16(central, dos_date);
        put32(central, crc);
        put32(central, zip64(e) ? 0xffffffffu : quint32(stored_bytes(e).size()));
        put32(central, zip64(e) ? 0xffffffffu : quint32(declared_size(e)));
        put16(central, quint16(e.name.size()));
        put16(central, quint16(extra.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, e.external);
        put32(central, offset);
        central += e.name + extra;
    }
    const quint32 cd_offset = quint32(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, quint16(entries.size()));
    put16(out, quint16(entries.size()));
    put32(out, quint32(central.size()));
    put32(out, cd_offset);
    put16(out, 0);
    return out;
}

// The general purpose flags of every central-directory record, in order.
inline std::vector<quint16> central_flags(const QByteArray &zip)
{
    std::vector<quint16> flags;
    const QByteArray sig("PK\x01\x02", 4);
    for (qsizetype at = zip.indexOf(sig); at >= 0 && at + 46 <= zip.size(); at = zip.indexOf(sig, at + 4))
        flags.push_back(qFromLittleEndian<quint16>(zip.constData() + at + 8));
    return flags;
}

} // namespace fixtures
