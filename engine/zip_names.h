#pragma once
// How the names stored in a ZIP archive become text.
#include "engine/extract_options.h"

#include <QByteArray>
#include <QString>
#include <optional>
#include <vector>

struct zip;

namespace parvela {

// The names of all entries of an open archive, in central-directory order.
//
// A name flagged as UTF-8 (general purpose bit 11), or carrying a valid Info-ZIP Unicode Path
// extra field (0x7075, whose CRC matches the stored name), is UTF-8. The other names are decided
// for the archive as a whole, looking at all of them together: UTF-8 when every one is valid
// UTF-8 (Info-ZIP on Linux and macOS writes UTF-8 without the flag); else GB18030 when every one
// decodes as GB18030 (Chinese Windows tools store GBK names without the flag); else code page 437,
// the format's own default. With any other `names` than Auto, every one of the other names is
// read with that code page instead (bytes it cannot read become U+FFFD).
std::vector<QString> _zip_entry_names(zip *za, NameEncoding names = NameEncoding::Auto);

// Decodes `raw` as GB18030, or nothing when it is not valid GB18030 (or the platform lacks it).
std::optional<QString> _decode_gb18030(const QByteArray &raw);

} // namespace parvela
