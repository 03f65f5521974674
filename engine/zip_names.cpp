#include "engine/zip_names.h"

#include <QStringDecoder>

#include <zip.h>

#ifdef _WIN32
#include <windows.h>
#endif

namespace parvela {

std::optional<QString> _decode_gb18030(const QByteArray &raw)
{
    QStringDecoder dec("GB18030");
    if (dec.isValid()) {
        QString s = dec.decode(raw);
        if (dec.hasError())
            return std::nullopt;
        return s;
    }
#ifdef _WIN32
    // Qt without ICU has no GB18030 codec; Windows has it as code page 54936.
    if (raw.isEmpty())
        return QString();
    const int n = MultiByteToWideChar(54936, MB_ERR_INVALID_CHARS, raw.constData(), int(raw.size()), nullptr, 0);
    if (n <= 0)
        return std::nullopt;
    std::wstring w(size_t(n), L'\0');
    MultiByteToWideChar(54936, MB_ERR_INVALID_CHARS, raw.constData(), int(raw.size()), w.data(), n);
    return QString::fromStdWString(w);
#else
    return std::nullopt;
#endif
}

static bool valid_utf8(const QByteArray &raw)
{
    QStringDecoder dec(QStringDecoder::Utf8);
    const QString decoded = dec.decode(raw); // the decoding runs on conversion to QString
    Q_UNUSED(decoded);
    return !dec.hasError();
}

std::vector<QString> _zip_entry_names(zip_t *za, NameEncoding choice)
{
    const zip_int64_t count = zip_get_num_entries(za, 0);
    std::vector<QString> names(size_t(count > 0 ? count : 0));

    // libzip already applies bit 11 and a 0x7075 field whose CRC matches: such a name comes
    // back unchanged in strict mode. A name that strict mode converts (from CP437) is an
    // unflagged name with bytes above 127; those are decided together below.
    struct Unflagged {
        size_t index;
        QByteArray raw;
        QString cp437;
    };
    std::vector<Unflagged> unflagged;
    for (zip_int64_t i = 0; i < count; ++i) {
        const char *raw = zip_get_name(za, zip_uint64_t(i), ZIP_FL_ENC_RAW);
        const char *strict = zip_get_name(za, zip_uint64_t(i), ZIP_FL_ENC_STRICT);
        if (!raw || !strict)
            continue; // a deleted entry; has no name
        const QByteArray r(raw), s(strict);
        if (r == s)
            names[size_t(i)] = QString::fromUtf8(r);
        else
            unflagged.push_back({size_t(i), r, QString::fromUtf8(s)});
    }
    if (unflagged.empty())
        return names;

    if (const char *codec = encoding_codec(choice)) {
        for (const auto &u : unflagged) {
            QStringDecoder dec(codec);
            names[u.index] = dec.isValid() ? dec.decode(u.raw) : u.cp437;
        }
        return names;
    }

    bool all_utf8 = true;
    for (const auto &u : unflagged)
        all_utf8 = all_utf8 && valid_utf8(u.raw);
    if (all_utf8) {
        for (const auto &u : unflagged)
            names[u.index] = QString::fromUtf8(u.raw);
        return names;
    }
    std::vector<QString> gb;
    for (const auto &u : unflagged) {
        auto s = _decode_gb18030(u.raw);
        if (!s)
            break;
        gb.push_back(*s);
    }
    if (gb.size() == unflagged.size()) {
        for (size_t k = 0; k < unflagged.size(); ++k)
            names[unflagged[k].index] = gb[k];
        return names;
    }
    for (const auto &u : unflagged)
        names[u.index] = u.cp437;
    return names;
}

} // namespace parvela
