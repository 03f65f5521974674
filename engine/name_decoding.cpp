#include "engine/name_decoding.h"
#include "engine/per_thread.h"

#include <QStringDecoder>
#include <QStringEncoder>

#include <uchardet/uchardet.h>

#include <array>
#include <memory>

#ifdef _WIN32
#include <windows.h>
#endif

namespace parvela {

namespace {

bool is_ascii(const QByteArray &raw)
{
    for (const char c : raw)
        if (quint8(c) >= 0x80)
            return false;
    return true;
}

// Printable ASCII reads the same in each of the code pages (IBM's 437 and 866 swap a few
// control characters).
bool is_printable_ascii(const QByteArray &raw)
{
    for (const char c : raw)
        if (quint8(c) < 0x20 || quint8(c) >= 0x7f)
            return false;
    return true;
}

#ifdef _WIN32
// Qt without ICU (as on Windows) knows none of these code pages; Windows itself has them all.
unsigned windows_code_page(NameEncoding cp)
{
    switch (cp) {
    case NameEncoding::Auto: return 0;
    case NameEncoding::Utf8: return CP_UTF8;
    case NameEncoding::Gb18030: return 54936;
    case NameEncoding::Big5: return 950;
    case NameEncoding::ShiftJis: return 932;
    case NameEncoding::EucKr: return 949;
    case NameEncoding::Cp437: return 437;
    case NameEncoding::Cp866: return 866;
    case NameEncoding::Windows1251: return 1251;
    }
    return 0;
}

std::optional<QString> decode_with_windows(const QByteArray &raw, NameEncoding cp)
{
    unsigned page = windows_code_page(cp);
    if (!page)
        return std::nullopt;
    // GB18030 is code page 54936 since Windows XP; Wine (8) has only GBK, its two-byte part: a
    // name with a four-byte sequence then keeps its bytes.
    if (page == 54936 && !IsValidCodePage(page))
        page = 936;
    const int n = MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, raw.constData(), int(raw.size()), nullptr, 0);
    if (n <= 0)
        return std::nullopt;
    std::wstring w(size_t(n), L'\0');
    MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, raw.constData(), int(raw.size()), w.data(), n);
    // Back again, without "best fit" replacements: bytes that are a second spelling of a
    // character do not come back and are no reading of their own.
    const DWORD flags = (page == CP_UTF8 || page == 54936) ? 0 : WC_NO_BEST_FIT_CHARS;
    const int m = WideCharToMultiByte(page, flags, w.data(), n, nullptr, 0, nullptr, nullptr);
    if (m != int(raw.size()))
        return std::nullopt;
    QByteArray back(m, '\0');
    WideCharToMultiByte(page, flags, w.data(), n, back.data(), m, nullptr, nullptr);
    if (back != raw)
        return std::nullopt;
    return QString::fromStdWString(w);
}
#endif

// Stateless: the input is whole, so a sequence cut off at its end is an error, not something
// held back for a next call that never comes. A byte order mark is a character of the name
// like any other.
constexpr auto DECODING = QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom;

// One decoder and one encoder per code page and thread, used for every name: opening ICU's
// converters for each name took most of the time of listing an archive of many names. A
// stateless converter starts each call afresh; one that met an error is made anew, as its error
// count stays.
struct Converters {
    explicit Converters(const char *codec) : dec(codec, DECODING), enc(codec, QStringConverter::Flag::Stateless) {}
    void renew_decoder(const char *codec) { dec = QStringDecoder(codec, DECODING); }
    void renew_encoder(const char *codec) { enc = QStringEncoder(codec, QStringConverter::Flag::Stateless); }
    QStringDecoder dec;
    QStringEncoder enc;
};

Converters &converters(NameEncoding cp, const char *codec)
{
    auto &held = per_thread([] { return new std::array<std::unique_ptr<Converters>, 9>; });
    std::unique_ptr<Converters> &c = held[size_t(cp)];
    if (!c)
        c = std::make_unique<Converters>(codec);
    return *c;
}

} // namespace

std::optional<QString> _decode_strictly(const QByteArray &raw, NameEncoding cp)
{
    if (raw.isEmpty())
        return QString();
    if (is_printable_ascii(raw))
        return QString::fromLatin1(raw);
    const char *codec = encoding_codec(cp);
    if (!codec)
        return std::nullopt;
    Converters &c = converters(cp, codec);
    if (!c.dec.isValid()) {
#ifdef _WIN32
        return decode_with_windows(raw, cp);
#else
        return std::nullopt;
#endif
    }
    QString text = c.dec.decode(raw);
    if (c.dec.hasError()) {
        c.renew_decoder(codec);
        return std::nullopt;
    }
    const QByteArray back = c.enc.encode(text);
    if (c.enc.hasError()) {
        c.renew_encoder(codec);
        return std::nullopt;
    }
    if (back != raw)
        return std::nullopt;
    return text;
}

std::optional<QString> _decode_gb18030(const QByteArray &raw)
{
    return _decode_strictly(raw, NameEncoding::Gb18030);
}

std::optional<NameEncoding> _detect_code_page(const std::vector<QByteArray> &names)
{
    const std::unique_ptr<std::remove_pointer_t<uchardet_t>, void (*)(uchardet_t)> ud(uchardet_new(), uchardet_delete);
    if (!ud)
        return std::nullopt;
    bool any = false;
    for (const QByteArray &n : names) {
        if (is_ascii(n))
            continue;
        any = true;
        if (uchardet_handle_data(ud.get(), n.constData(), size_t(n.size())) != 0 ||
            uchardet_handle_data(ud.get(), "\n", 1) != 0)
            return std::nullopt;
    }
    if (!any)
        return std::nullopt;
    uchardet_data_end(ud.get());
    const QByteArray found = QByteArray(uchardet_get_charset(ud.get())).toUpper();
    // uchardet's names for the code pages the name menu offers; it has none for 437.
    static const std::pair<const char *, NameEncoding> KNOWN[] = {
        {"UTF-8", NameEncoding::Utf8},          {"GB18030", NameEncoding::Gb18030},
        {"GB2312", NameEncoding::Gb18030},      {"GBK", NameEncoding::Gb18030},
        {"BIG5", NameEncoding::Big5},           {"SHIFT_JIS", NameEncoding::ShiftJis},
        {"EUC-KR", NameEncoding::EucKr},        {"UHC", NameEncoding::EucKr},
        {"IBM866", NameEncoding::Cp866},        {"WINDOWS-1251", NameEncoding::Windows1251},
    };
    for (const auto &[name, cp] : KNOWN)
        if (found == name)
            return cp;
    return std::nullopt;
}

static bool all_decode(const std::vector<QByteArray> &names, NameEncoding cp)
{
    for (const QByteArray &n : names)
        if (!_decode_strictly(n, cp))
            return false;
    return true;
}

CodePageGuess _guess_code_page(const std::vector<QByteArray> &names)
{
    if (all_decode(names, NameEncoding::Utf8))
        return {NameEncoding::Utf8, false};
    if (const std::optional<NameEncoding> found = _detect_code_page(names))
        if (*found != NameEncoding::Utf8 && all_decode(names, *found))
            return {*found, true};
    if (all_decode(names, NameEncoding::Gb18030))
        return {NameEncoding::Gb18030, false};
    return {NameEncoding::Cp437, false};
}

QString NameDecoder::first_reading(const QByteArray &raw, bool utf8) const
{
    if (utf8) {
        if (std::optional<QString> s = _decode_strictly(raw, NameEncoding::Utf8))
            return *s;
    } else if (_cp) {
        if (std::optional<QString> s = _decode_strictly(raw, *_cp))
            return *s;
        if (std::optional<QString> s = _decode_strictly(raw, NameEncoding::Utf8))
            return *s;
    } else {
        if (std::optional<QString> s = _decode_strictly(raw, NameEncoding::Utf8))
            return *s;
        if (std::optional<QString> s = _decode_gb18030(raw))
            return *s;
    }
    return QString::fromLatin1(raw);
}

QString NameDecoder::part(size_t parent, const QByteArray &raw, bool utf8)
{
    // Printable ASCII reads as itself, and as no other bytes do: each reading above gives a
    // character beyond ASCII for a byte beyond it. Only a "%" could meet a text made below, so
    // the others are not remembered (an archive of a million names keeps no table of them).
    if (is_printable_ascii(raw) && !raw.contains('%'))
        return QString::fromLatin1(raw);
    const std::pair<size_t, QByteArray> key{parent, raw};
    if (const auto it = _given.constFind(key); it != _given.constEnd())
        return *it;
    QString text = first_reading(raw, utf8);
    auto taken = [&](const QString &t) {
        const auto it = _owner.constFind({parent, t});
        return it != _owner.constEnd() && *it != raw;
    };
    if (taken(text)) {
        QString escaped;
        for (const char c : raw) {
            const quint8 b = quint8(c);
            if (b >= 0x80 || c == '%')
                escaped += QStringLiteral("%%1").arg(b, 2, 16, QChar(u'0')).toUpper();
            else
                escaped += QLatin1Char(c);
        }
        text = escaped;
        for (int k = 2; taken(text); ++k)
            text = escaped + QStringLiteral("~%1").arg(k);
    }
    _given.insert(key, text);
    _owner.insert({parent, text}, raw);
    return text;
}

QString NameDecoder::text(const QByteArray &raw, bool utf8)
{
    // Parts are told apart among the parts of one folder, the folder known by (a 64-bit hash
    // of) the text before them: names of different bytes differ first in some part, below one
    // folder, and there the two parts get different texts. A hash shared by two folders can
    // only make a part be written "%XX" where it need not be.
    QString out;
    size_t parent = 0;
    qsizetype from = 0;
    while (true) {
        const qsizetype slash = raw.indexOf('/', from);
        const QString t = part(parent, raw.mid(from, slash < 0 ? -1 : slash - from), utf8);
        out += t;
        if (slash < 0)
            break;
        out += u'/';
        parent = qHashMulti(parent, t);
        from = slash + 1;
    }
    return out;
}

} // namespace parvela
