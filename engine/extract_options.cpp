#include "engine/extract_options.h"

namespace parvela {

const char *encoding_codec(NameEncoding names)
{
    switch (names) {
    case NameEncoding::Auto: return nullptr;
    case NameEncoding::Utf8: return "UTF-8";
    case NameEncoding::Gb18030: return "GB18030";
    case NameEncoding::Big5: return "Big5";
    case NameEncoding::ShiftJis: return "Shift_JIS";
    case NameEncoding::EucKr: return "EUC-KR";
    case NameEncoding::Cp437: return "IBM437";
    case NameEncoding::Cp866: return "IBM866";
    case NameEncoding::Windows1251: return "windows-1251";
    }
    return nullptr;
}

// The parts of a name as _safe_join splits it: both slashes, empty and "." parts dropped.
static QStringList name_parts(const QString &name)
{
    QString n = name;
    n.replace(u'\\', u'/');
    QStringList parts = n.split(u'/', Qt::SkipEmptyParts);
    parts.removeAll(QStringLiteral("."));
    return parts;
}

EntrySelection::EntrySelection(const QStringList &names) : _all(false)
{
    for (const QString &n : names) {
        const QStringList parts = name_parts(n);
        if (!parts.isEmpty())
            _names.insert(parts.join(u'/'));
    }
}

bool EntrySelection::contains(const QString &entry_name) const
{
    if (_all)
        return true;
    const QStringList parts = name_parts(entry_name);
    QString prefix;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (i)
            prefix += u'/';
        prefix += parts[i];
        if (_names.contains(prefix))
            return true;
    }
    return false;
}

} // namespace parvela
