#pragma once
// How the bytes of an entry name become text, for every kind of archive that stores names as
// bytes (ZIP, tar). Two rules hold whatever the code page: a decoder is always told where its
// input ends, so an unfinished last sequence is an error and never silently dropped; and two
// names of different bytes never become one text (one file would replace the other).
#include "engine/extract_options.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <optional>
#include <vector>

namespace parvela {

// `raw` read with code page `cp` (any value but Auto), or nothing when some byte sequence of it
// is not a character there, is cut off at the end, or decodes to a character that the code page
// writes differently (a second byte sequence for one character, which would make two names one).
std::optional<QString> _decode_strictly(const QByteArray &raw, NameEncoding cp);

// `raw` as GB18030 (a superset of GBK), or nothing when it is not valid GB18030.
std::optional<QString> _decode_gb18030(const QByteArray &raw);

// The code page among NameEncoding's that a statistical charset detector (uchardet) finds for
// a set of names written on one system, or nothing when it finds none of them. Every name is
// fed to it, one a line; pure ASCII names add nothing and may be left out.
std::optional<NameEncoding> _detect_code_page(const std::vector<QByteArray> &names);

// The code page for a ZIP archive's names that carry no UTF-8 mark, chosen from all of them
// together (one archive is made on one system): UTF-8 when every one is valid UTF-8 (Info-ZIP
// on Linux and macOS writes UTF-8 without the flag); else what the detector finds, when every
// name decodes in it; else GB18030 when every one decodes as GB18030 (Chinese Windows tools
// write GBK without the flag, and a Chinese user's archive comes first); else code page 437,
// the format's own default.
struct CodePageGuess {
    NameEncoding code_page = NameEncoding::Cp437;
    bool detected = false; // found by the detector, not by the rules around it
};
CodePageGuess _guess_code_page(const std::vector<QByteArray> &names);

// Turns the names of one archive into texts, part by part ('/' is the same byte in every code
// page this reads), remembering what it gave: the same bytes always give the same text, and
// names whose bytes differ never give one text.
//
// A part that does not decode in the archive's code page keeps every byte: UTF-8 when it is
// valid UTF-8, else each byte as the Latin-1 character of that number (so "Caf\xE9" reads
// "Café", and a lone lead byte at the end is a character, not nothing). Should such a text be
// one another part of the same folder already has, the part is written with its bytes above 127 as "%XX"
// instead, with "~2", "~3"… after it in the unlikely case that this is taken too. Parts are
// compared within one folder only: "a/Café" in Latin-1 and "b/Café" in UTF-8 both read "Café".
class NameDecoder {
public:
    // `cp`: the archive's code page. Without one (tar) each part is read as UTF-8, else as
    // GB18030 (GNU tar and bsdtar in a GBK locale store the locale's bytes), else as above.
    explicit NameDecoder(std::optional<NameEncoding> cp = std::nullopt) : _cp(cp) {}

    // `utf8`: the archive marks this name as UTF-8 (a ZIP entry's flag); a part that is not
    // valid UTF-8 then keeps its bytes as above.
    QString text(const QByteArray &raw, bool utf8 = false);

private:
    QString part(size_t parent, const QByteArray &raw, bool utf8);
    QString first_reading(const QByteArray &raw, bool utf8) const;

    std::optional<NameEncoding> _cp;
    QHash<std::pair<size_t, QByteArray>, QString> _given; // (folder, part bytes) -> text
    QHash<std::pair<size_t, QString>, QByteArray> _owner; // (folder, text) -> the part bytes it was given to
};

} // namespace parvela
