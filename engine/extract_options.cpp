#include "engine/extract_options.h"

#include "engine/archive_kinds.h"

namespace parvela {

const char *encoding_codec(NameEncoding names)
{
    switch (names) {
    case NameEncoding::Auto: return nullptr;
    case NameEncoding::Utf8: return "UTF-8";
    case NameEncoding::Gb18030: return "GB18030";
    case NameEncoding::Big5: return "Big5";
    case NameEncoding::ShiftJis: return "Shift_JIS";
    case NameEncoding::EucKr: return "windows-949"; // Korean Windows (UHC), a superset of EUC-KR
    case NameEncoding::Cp437: return "IBM437";
    case NameEncoding::Cp866: return "IBM866";
    case NameEncoding::Windows1251: return "windows-1251";
    }
    return nullptr;
}

// The parts of a name as _safe_join splits it.
static QStringList name_parts(const QString &name)
{
    return _name_parts(name);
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

QString renamed_text(const std::vector<RenamedEntry> &renamed)
{
    if (renamed.empty())
        return {};
    QString text = QStringLiteral("有 %1 个条目无法以原名保存到目标文件夹，已改名保存：").arg(renamed.size());
    constexpr size_t shown = 20;
    for (size_t i = 0; i < renamed.size() && i < shown; ++i) {
        const RenamedEntry &r = renamed[i];
        text += u'\n' + r.name + QStringLiteral(" → ") + r.written_as +
                (r.case_only ? QStringLiteral("（与另一条目仅大小写不同，目标文件系统不区分大小写）")
                             : QStringLiteral("（目标文件系统不接受原名中的字符）"));
    }
    if (renamed.size() > shown)
        text += u'\n' + QStringLiteral("……另有 %1 个").arg(renamed.size() - shown);
    return text;
}

} // namespace parvela
