// How stored names become text: the UTF-8 flag, the Info-ZIP Unicode Path field, and for
// unflagged names the archive-wide choice of UTF-8, then GB18030, then CP437. Listing and
// extraction must agree. The archives are written byte by byte (as Chinese Windows tools write
// them: GBK names, no flag).
#include "engine/zip_archive.h"
#include "fixtures.h"
#include "zip_raw.h"

#include <QStringEncoder>

using namespace parvela;
using namespace fixtures;

namespace {

QByteArray gbk(const char *utf8)
{
    QStringEncoder enc("GB18030");
    return enc.encode(QString::fromUtf8(utf8));
}

RawEntry entry(const QByteArray &raw_name, quint16 flags = 0, const QByteArray &extra = {})
{
    RawEntry e = stored(raw_name, "data of " + raw_name);
    e.flags = flags;
    e.extra = extra;
    return e;
}

} // namespace

struct NameCase {
    const char *label;
    std::vector<RawEntry> entries;
    std::vector<const char *> expected; // UTF-8, in order
};

class ZipNames : public testing::TestWithParam<NameCase> {};

TEST_P(ZipNames, ListingAndExtractionAgree)
{
    Scratch s;
    const QString zip = s.write("n.zip", raw_zip(GetParam().entries));
    const auto rows = list_zip(zip);
    ASSERT_EQ(rows.size(), GetParam().expected.size());
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(rows[i].name.toStdString(), GetParam().expected[i]);

    extract_zip(zip, s.path("x"));
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_TRUE(QFileInfo(s.path("x/" + QString::fromUtf8(GetParam().expected[i]))).isFile())
            << GetParam().expected[i];
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ZipNames,
    testing::Values(
        NameCase{"gbk_without_flag",
                 {entry(gbk("报告/第一季度.txt")), entry("readme.txt"), entry(gbk("照片 合集.jpg"))},
                 {"报告/第一季度.txt", "readme.txt", "照片 合集.jpg"}},
        // UTF-8 bytes of Chinese are also valid GB18030; UTF-8 is tried first.
        NameCase{"utf8_without_flag", {entry("中文.txt"), entry("日本語.txt")}, {"中文.txt", "日本語.txt"}},
        NameCase{"flag_says_utf8", {entry("中文.txt", 0x0800), entry(gbk("报告.txt"))}, {"中文.txt", "报告.txt"}},
        // One name that is not GB18030 (0x80 alone) sends every unflagged name to CP437.
        NameCase{"cp437_when_nothing_else_fits",
                 {entry("\x80t\x82.txt"), entry("\x94.txt")},
                 {"\xC3\x87t\xC3\xA9.txt", "\xC3\xB6.txt"}},
        NameCase{"unicode_path_field_wins",
                 {entry(gbk("报告.txt"), 0, unicode_path_field(gbk("报告.txt"), "Отчёт.txt")), entry(gbk("照片.jpg"))},
                 {"Отчёт.txt", "照片.jpg"}},
        NameCase{"unicode_path_field_with_wrong_crc_is_ignored",
                 {entry(gbk("报告.txt"), 0, unicode_path_field(gbk("报告.txt"), "Отчёт.txt", 0, true))},
                 {"报告.txt"}}),
    [](const auto &info) { return std::string(info.param.label); });

// Info-ZIP's own archive of a UTF-8 named file (no flag on Linux, a Unicode Path field) reads back.
TEST(ZipNamesTools, InfoZipNamesReadBack)
{
    Scratch s;
    s.write("目录/文件 一.txt", "x");
    const QString zip = s.path("i.zip");
    ASSERT_EQ(run_tool("zip", {"-q", "-r", zip, "目录"}, s.path()).code, 0);
    const auto rows = list_zip(zip);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name.toStdString(), "目录/文件 一.txt");
}

// ---------------------------------------------------------------------------------------------
// A code page chosen by the user: every name without the UTF-8 flag or a Unicode Path field is
// read with it, in the listing and in the extraction alike; the marked names stay as they are.

namespace {

QByteArray encoded(const char *codec, const char *utf8)
{
    QStringEncoder enc(codec);
    EXPECT_TRUE(enc.isValid()) << codec;
    return enc.encode(QString::fromUtf8(utf8));
}

} // namespace

struct ChosenCase {
    const char *label;
    parvela::NameEncoding choice;
    const char *codec;                  // how the fixture stores the names
    std::vector<const char *> names;    // UTF-8
};

class ZipNamesChosen : public testing::TestWithParam<ChosenCase> {};

TEST_P(ZipNamesChosen, ListingAndExtractionUseTheChoice)
{
    const ChosenCase &c = GetParam();
    std::vector<RawEntry> entries;
    for (const char *n : c.names)
        entries.push_back(entry(encoded(c.codec, n)));
    // Marked names are never read with the choice.
    entries.push_back(entry("флаг-utf8.txt", 0x0800));
    entries.push_back(entry("plain", 0, unicode_path_field("plain", "路径字段.txt")));
    std::vector<std::string> want(c.names.begin(), c.names.end());
    want.push_back("флаг-utf8.txt");
    want.push_back("路径字段.txt");

    Scratch s;
    const QString zip = s.write("n.zip", raw_zip(entries));
    const auto rows = list_zip(zip, c.choice);
    std::vector<std::string> got;
    for (const auto &r : rows)
        got.push_back(r.name.toStdString());
    EXPECT_EQ(got, want);

    ExtractOptions o;
    o.zip_names = c.choice;
    extract_zip(zip, s.path("x"), std::nullopt, {}, o);
    for (const std::string &n : want)
        EXPECT_TRUE(QFileInfo(s.path("x/" + QString::fromStdString(n))).isFile()) << n;
    // The first name chosen by its listed text selects that entry alone.
    ExtractOptions one = o;
    one.only = EntrySelection({rows.front().name});
    extract_zip(zip, s.path("one"), std::nullopt, {}, one);
    EXPECT_EQ(tree_of(s.path("one")).size(), 1u);
    EXPECT_TRUE(QFileInfo(s.path("one/" + rows.front().name)).isFile());
}

INSTANTIATE_TEST_SUITE_P(
    CodePages, ZipNamesChosen,
    testing::Values(
        ChosenCase{"shift_jis", parvela::NameEncoding::ShiftJis, "Shift_JIS", {"資料/日本語のファイル.txt", "ソフト.exe"}},
        ChosenCase{"big5", parvela::NameEncoding::Big5, "Big5", {"報告/繁體中文.txt", "圖片.jpg"}},
        ChosenCase{"cp866", parvela::NameEncoding::Cp866, "IBM866", {"Отчёт/Документ.txt", "Ёжик.txt"}},
        ChosenCase{"windows_1251", parvela::NameEncoding::Windows1251, "windows-1251", {"Отчет/Документ.txt"}},
        ChosenCase{"euc_kr", parvela::NameEncoding::EucKr, "EUC-KR", {"문서/한국어.txt"}},
        ChosenCase{"gb18030", parvela::NameEncoding::Gb18030, "GB18030", {"报告/简体中文.txt"}},
        ChosenCase{"cp437", parvela::NameEncoding::Cp437, "IBM437", {"Résumé/Çà.txt"}},
        ChosenCase{"utf8", parvela::NameEncoding::Utf8, "UTF-8", {"中文/名字.txt"}}),
    [](const auto &info) { return std::string(info.param.label); });

// What the automatic rule makes of Shift_JIS names (GB18030 reads most of them, wrongly) is why
// the choice exists: the names differ from the right ones until it is made.
TEST(ZipNamesChosenAuto, ShiftJisNamesNeedTheChoice)
{
    Scratch s;
    const QString zip = s.write("n.zip", raw_zip({entry(encoded("Shift_JIS", "日本語のファイル.txt"))}));
    EXPECT_NE(list_zip(zip).front().name.toStdString(), "日本語のファイル.txt");
    EXPECT_EQ(list_zip(zip, parvela::NameEncoding::ShiftJis).front().name.toStdString(), "日本語のファイル.txt");
}
