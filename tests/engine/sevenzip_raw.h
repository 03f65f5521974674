#pragma once
// A raw 7z writer for names 7-Zip's own `a` would never store ("../x", "/x", a lone UTF-16
// surrogate, a line break): one Copy-coded folder holding every file's bytes, folders as empty
// streams, an unencoded header.
#include <QByteArray>
#include <QString>

#include <zlib.h>

#include <vector>

namespace fixtures {

struct Raw7zItem {
    QString name;    // as the archive holds it (UTF-16, anything goes)
    QByteArray data; // a file's bytes; a folder has none
    bool folder = false;
};

inline void put_7z_number(QByteArray &out, quint64 value)
{
    quint8 first = 0, mask = 0x80;
    int i = 0;
    for (; i < 8; ++i) {
        if (value < (quint64(1) << (7 * (i + 1)))) {
            first |= quint8(value >> (8 * i));
            break;
        }
        first |= mask;
        mask >>= 1;
    }
    out += char(first);
    for (; i > 0; --i) {
        out += char(value & 0xff);
        value >>= 8;
    }
}

inline void put_le(QByteArray &out, quint64 v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out += char((v >> (8 * i)) & 0xff);
}

inline quint32 crc_of(const QByteArray &b)
{
    return quint32(crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef *>(b.constData()), uInt(b.size())));
}

// Files must have at least one byte.
inline QByteArray raw_7z(const std::vector<Raw7zItem> &items)
{
    QByteArray packed;
    std::vector<const Raw7zItem *> files;
    for (const Raw7zItem &it : items)
        if (!it.folder) {
            packed += it.data;
            files.push_back(&it);
        }
    QByteArray h;
    h += char(0x01); // header
    if (!files.empty()) {
        h += char(0x04); // main streams
        h += char(0x06); // pack info
        put_7z_number(h, 0);
        put_7z_number(h, 1);
        h += char(0x09);
        put_7z_number(h, quint64(packed.size()));
        h += char(0x00);
        h += char(0x07); // coders
        h += char(0x0B);
        put_7z_number(h, 1);
        h += char(0x00);     // not external
        put_7z_number(h, 1); // one coder
        h += char(0x01);     // id of one byte, simple coder
        h += char(0x00);     // Copy
        h += char(0x0C);
        put_7z_number(h, quint64(packed.size()));
        h += char(0x00);
        h += char(0x08); // substreams
        h += char(0x0D);
        put_7z_number(h, files.size());
        if (files.size() > 1) {
            h += char(0x09);
            for (size_t i = 0; i + 1 < files.size(); ++i)
                put_7z_number(h, quint64(files[i]->data.size()));
        }
        h += char(0x0A);
        h += char(0x01); // all defined
        for (const Raw7zItem *f : files)
            put_le(h, crc_of(f->data), 4);
        h += char(0x00);
        h += char(0x00);
    }
    h += char(0x05); // files
    put_7z_number(h, items.size());
    QByteArray empty_bits((qsizetype(items.size()) + 7) / 8, '\0');
    bool any_empty = false;
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i].folder) {
            empty_bits[qsizetype(i / 8)] = char(quint8(empty_bits[qsizetype(i / 8)]) | (0x80 >> (i % 8)));
            any_empty = true;
        }
    if (any_empty) {
        h += char(0x0E);
        put_7z_number(h, quint64(empty_bits.size()));
        h += empty_bits;
    }
    QByteArray names;
    names += char(0x00); // not external
    for (const Raw7zItem &it : items) {
        for (const QChar c : it.name)
            put_le(names, c.unicode(), 2);
        put_le(names, 0, 2);
    }
    h += char(0x11);
    put_7z_number(h, quint64(names.size()));
    h += names;
    h += char(0x00);
    h += char(0x00);

    QByteArray start;
    put_le(start, quint64(packed.size()), 8);
    put_le(start, quint64(h.size()), 8);
    put_le(start, crc_of(h), 4);
    QByteArray out("7z\xBC\xAF\x27\x1C", 6);
    out += char(0);
    out += char(4);
    put_le(out, crc_of(start), 4);
    out += start;
    out += packed;
    out += h;
    return out;
}

} // namespace fixtures
