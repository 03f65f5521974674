#pragma once
// What an extraction or a test takes from an archive besides its path and password: which
// entries, and for ZIP how names without a UTF-8 flag are read.
#include <QSet>
#include <QString>
#include <QStringList>

#include <vector>
#include <memory>

namespace parvela {

class Destination;

// How a ZIP archive's names that carry neither the UTF-8 flag nor a Unicode Path field become
// text. `Auto` is the archive-wide guess of _zip_entry_names; each other value reads every such
// name with that one code page, which is how a user mends names the guess got wrong.
enum class NameEncoding { Auto, Utf8, Gb18030, Big5, ShiftJis, EucKr, Cp437, Cp866, Windows1251 };

// The converter name QStringDecoder knows the code page by (ICU's names); nullptr for Auto.
const char *encoding_codec(NameEncoding names);

// A set of entries chosen by their names as a listing shows them. A name chosen selects that
// entry and, when it is a folder, every entry under it. Names are compared by their parts, so
// "a/b/", "./a/b" (and on Windows "a\\b") are one name. The default selection holds every entry.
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

// An entry written under another name than its own: the destination refused its name (a FAT
// stick takes no "what?.txt"; the name then is 7-Zip's, "what_.txt"), or, where the destination
// ignores case, an earlier entry's file has its name in another case ("xt_connmark.h" beside
// "xt_CONNMARK.h" becomes "xt_connmark_1.h"). Both are kept rather than one lost.
struct RenamedEntry {
    QString name;       // the entry's path in the archive, '/' between its parts
    QString written_as; // the path below the destination it was written to
    bool case_only = false;
};

struct ExtractOptions {
    EntrySelection only;               // the entries to extract or test
    NameEncoding zip_names = NameEncoding::Auto; // ZIP only; ignored by the other kinds
    // When given, receives the entries an extraction wrote under another name, in archive order
    // (ZIP and tar; 7-Zip's own output is not renamed).
    std::vector<RenamedEntry> *renamed = nullptr;
    // The destination opened already, by a caller that checked the folder it opened (a folder
    // named after the archive must not be a link); otherwise the extraction opens it itself.
    std::shared_ptr<Destination> into;
};

// What the user is told about the entries written under another name: a line for each (the
// first 20, then how many more), or nothing when there are none.
QString renamed_text(const std::vector<RenamedEntry> &renamed);

} // namespace parvela
