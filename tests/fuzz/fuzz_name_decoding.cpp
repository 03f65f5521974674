// The name decoders on arbitrary bytes: the first byte picks the archive's code page (or none, as
// for tar, or the automatic guess over all the names, as for a ZIP), the rest are names split at
// each 0x00. Properties: distinct byte names never decode to equal texts, the same bytes always
// decode to the same text, no text holds U+FFFD or a lone surrogate (each would make two names
// one on the way to the file system), and the strict decoder gives back its bytes.
#include "engine/name_decoding.h"
#include "fuzz_util.h"

#include <QHash>
#include <QStringEncoder>

using namespace parvela;

namespace {

const NameEncoding PAGES[] = {NameEncoding::Utf8, NameEncoding::Gb18030, NameEncoding::Big5, NameEncoding::ShiftJis,
                              NameEncoding::EucKr, NameEncoding::Cp437, NameEncoding::Cp866, NameEncoding::Windows1251};

QString shown(const QByteArray &raw) { return QString::fromLatin1(raw.toHex()); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const unsigned pick = data[0] % 10;
    const QList<QByteArray> names = QByteArray(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1)).split('\0');
    std::optional<NameEncoding> cp;
    if (pick < 8) {
        cp = PAGES[pick];
    } else if (pick == 9) {
        std::vector<QByteArray> all(names.begin(), names.end());
        cp = _guess_code_page(all).code_page;
    }
    NameDecoder d(cp);
    QHash<QString, QByteArray> owner;
    QHash<QByteArray, QString> given;
    for (int round = 0; round < 2; ++round)
        for (const QByteArray &raw : names) {
            const QString t = d.text(raw);
            FUZZ_CHECK(!given.contains(raw) || given.value(raw) == t, shown(raw));
            given.insert(raw, t);
            const auto it = owner.constFind(t);
            FUZZ_CHECK(it == owner.constEnd() || *it == raw,
                       QStringLiteral("%1 and %2 both read %3").arg(shown(*it), shown(raw), fuzz::shown(t)));
            owner.insert(t, raw);
            FUZZ_CHECK(!t.contains(QChar::ReplacementCharacter) || raw.contains("\xEF\xBF\xBD"), shown(raw));
            for (qsizetype i = 0; i < t.size(); ++i) {
                if (t[i].isHighSurrogate()) {
                    FUZZ_CHECK(i + 1 < t.size() && t[i + 1].isLowSurrogate(), shown(raw));
                    ++i;
                } else {
                    FUZZ_CHECK(!t[i].isLowSurrogate(), shown(raw));
                }
            }
        }
    for (const QByteArray &raw : names)
        for (const NameEncoding page : PAGES)
            if (const std::optional<QString> s = _decode_strictly(raw, page)) {
                QStringEncoder enc(encoding_codec(page));
                FUZZ_CHECK(enc.encode(*s) == raw, shown(raw));
            }
    return 0;
}
