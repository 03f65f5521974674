#pragma once
// How the names stored in a ZIP archive become text.
#include "engine/extract_options.h"

#include <QString>
#include <QtGlobal>
#include <vector>

struct zip;

namespace parvela {

// The names of all entries of an open archive, in central-directory order, as NameDecoder
// (name_decoding.h) makes them: distinct stored names are distinct texts.
//
// A name flagged as UTF-8 (general purpose bit 11), or carrying a valid Info-ZIP Unicode Path
// extra field (0x7075, whose CRC matches the stored name), is UTF-8. The other names are read
// with the code page `names` gives, or with the one _guess_code_page finds for all of them
// together when it is Auto. A "\" in the name of an entry made on MS-DOS or Windows is a
// separator and comes back as "/"; from any other system it is a character of the name.
std::vector<QString> _zip_entry_names(zip *za, NameEncoding names = NameEncoding::Auto);

// Whether entries made on the host `opsys` (the high byte of "version made by") separate
// folders with "\".
bool _zip_host_uses_backslash(quint8 opsys);

// Opens `path` for reading when libzip refused it only because names flagged as UTF-8 are not:
// those entries are shown to libzip without the flag. nullptr (with `code` set when libzip
// said why) when there is no such name or the archive fails for another reason too.
zip *_zip_open_with_false_utf8_flags(const QString &path, int *code);

} // namespace parvela
