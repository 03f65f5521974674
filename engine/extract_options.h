#pragma once
// What an extraction or a test takes from an archive besides its path and password: which
// entries, and for ZIP how names without a UTF-8 flag are read.
#include <QSet>
#include <QString>
#include <QStringList>

namespace parvela {

// How a ZIP archive's names that carry neither the UTF-8 flag nor a Unicode Path field become
// text. `Auto` is the archive-wide guess of _zip_entry_names; each other value reads every such
// name with that one code page, which is how a user mends names the guess got wrong.
enum class NameEncoding { Auto, Utf8, Gb18030, Big5, ShiftJis, EucKr, Cp437, Cp866, Windows1251 };

// The converter name QStringDecoder knows the code page by (ICU's names); nullptr for Auto.
const char *encoding_codec(NameEncoding names);

// A set of entries chosen by their names as a listing shows them. A name chosen selects that
// entry and, when it is a folder, every entry under it. Names are compared by their parts, so
// "a/b/", "a\\b" and "./a/b" are one name. The default selection holds every entry.
class EntrySelection {
public:
    EntrySelection() = default;
    explicit EntrySelection(const QStringList &names);

    bool everything() const { return _all; }
    bool contains(const QString &entry_name) const;

private:
    bool _all = true;
    QSet<QString> _names; // parts joined by '/'
};

struct ExtractOptions {
    EntrySelection only;               // the entries to extract or test
    NameEncoding zip_names = NameEncoding::Auto; // ZIP only; ignored by the other kinds
};

} // namespace parvela
