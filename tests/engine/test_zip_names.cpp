// How stored names become text: the UTF-8 flag, the Info-ZIP Unicode Path field, and for
// unflagged names the archive-wide choice of UTF-8, then GB18030, then CP437. Listing and
// extraction must agree. The archives are written byte by byte (as Chinese Windows tools write
// them: GBK names, no flag).
#include "engine/name_decoding.h"
#include "engine/zip_archive.h"
#include "fixtures.h"
#include "zip_raw.h"


#include <set>

using namespace parvela;
using namespace fixtures;

namespace {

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
                 {entry(QByteArray("\xB1\xA8\xB8\xE6/\xB5\xDA\xD2\xBB\xBC\xBE\xB6\xC8.txt") /* 报告/第一季度.txt */), entry("readme.txt"), entry(QByteArray("\xD5\xD5\xC6\xAC \xBA\xCF\xBC\xAF.jpg") /* 照片 合集.jpg */)},
                 {"报告/第一季度.txt", "readme.txt", "照片 合集.jpg"}},
        // UTF-8 bytes of Chinese are also valid GB18030; UTF-8 is tried first.
        NameCase{"utf8_without_flag", {entry("中文.txt"), entry("日本語.txt")}, {"中文.txt", "日本語.txt"}},
        NameCase{"flag_says_utf8", {entry("中文.txt", 0x0800), entry(QByteArray("\xB1\xA8\xB8\xE6.txt") /* 报告.txt */)}, {"中文.txt", "报告.txt"}},
        // One name that is not GB18030 (0x80 alone) sends every unflagged name to CP437.
        NameCase{"cp437_when_nothing_else_fits",
                 {entry("\x80t\x82.txt"), entry("\x94.txt")},
                 {"\xC3\x87t\xC3\xA9.txt", "\xC3\xB6.txt"}},
        NameCase{"unicode_path_field_wins",
                 {entry(QByteArray("\xB1\xA8\xB8\xE6.txt") /* 报告.txt */, 0, unicode_path_field(QByteArray("\xB1\xA8\xB8\xE6.txt") /* 报告.txt */, "Отчёт.txt")), entry(QByteArray("\xD5\xD5\xC6\xAC.jpg") /* 照片.jpg */)},
                 {"Отчёт.txt", "照片.jpg"}},
        // CP437 names apart only in their last byte, a GB18030 lead byte (0x82, 0x96): the
        // GB18030 reading must see the name end there, fail, and leave both names whole.
        NameCase{"cp437_last_byte_a_lead_byte", {entry("Caf\x82"), entry("Caf\x96")}, {"Caf\xC3\xA9", "Caf\xC3\xBB"}},
        NameCase{"lone_lead_byte_at_the_end", {entry("notes.txt"), entry("notes.txt\x81")}, {"notes.txt", "notes.txt\xC3\xBC"}},
        NameCase{"unicode_path_field_with_wrong_crc_is_ignored",
                 {entry(QByteArray("\xB1\xA8\xB8\xE6.txt") /* 报告.txt */, 0, unicode_path_field(QByteArray("\xB1\xA8\xB8\xE6.txt") /* 报告.txt */, "Отчёт.txt", 0, true))},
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
// The stored names are written out byte by byte: Qt without ICU (Windows) has no encoder for
// most of these code pages.

struct ChosenCase {
    const char *label;
    parvela::NameEncoding choice;
    std::vector<std::pair<QByteArray, const char *>> names; // as stored, and as read (UTF-8)
};

class ZipNamesChosen : public testing::TestWithParam<ChosenCase> {};

TEST_P(ZipNamesChosen, ListingAndExtractionUseTheChoice)
{
    const ChosenCase &c = GetParam();
    std::vector<RawEntry> entries;
    std::vector<std::string> want;
    for (const auto &[raw, text] : c.names) {
        entries.push_back(entry(raw));
        want.push_back(text);
    }
    // Marked names are never read with the choice.
    entries.push_back(entry("флаг-utf8.txt", 0x0800));
    entries.push_back(entry("plain", 0, unicode_path_field("plain", "路径字段.txt")));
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
        ChosenCase{"shift_jis", parvela::NameEncoding::ShiftJis, {{"\x8E\x91\x97\xBF/\x93\xFA\x96{\x8C\xEA\x82\xCC\x83t\x83@\x83" "C\x83\x8B.txt", "資料/日本語のファイル.txt"}, {"\x83\\\x83t\x83g.exe", "ソフト.exe"}}},
        ChosenCase{"big5", parvela::NameEncoding::Big5, {{"\xB3\xF8\xA7i/\xC1" "c\xC5\xE9\xA4\xA4\xA4\xE5.txt", "報告/繁體中文.txt"}, {"\xB9\xCF\xA4\xF9.jpg", "圖片.jpg"}}},
        ChosenCase{"cp866", parvela::NameEncoding::Cp866, {{"\x8E\xE2\xE7\xF1\xE2/\x84\xAE\xAA\xE3\xAC\xA5\xAD\xE2.txt", "Отчёт/Документ.txt"}, {"\xF0\xA6\xA8\xAA.txt", "Ёжик.txt"}}},
        ChosenCase{"windows_1251", parvela::NameEncoding::Windows1251, {{"\xCE\xF2\xF7\xE5\xF2/\xC4\xEE\xEA\xF3\xEC\xE5\xED\xF2.txt", "Отчет/Документ.txt"}}},
        ChosenCase{"euc_kr", parvela::NameEncoding::EucKr, {{"\xB9\xAE\xBC\xAD/\xC7\xD1\xB1\xB9\xBE\xEE.txt", "문서/한국어.txt"}}},
        ChosenCase{"gb18030", parvela::NameEncoding::Gb18030, {{"\xB1\xA8\xB8\xE6/\xBC\xF2\xCC\xE5\xD6\xD0\xCE\xC4.txt", "报告/简体中文.txt"}}},
        ChosenCase{"cp437", parvela::NameEncoding::Cp437, {{"R\x82sum\x82/\x80\x85.txt", "Résumé/Çà.txt"}}},
        ChosenCase{"utf8", parvela::NameEncoding::Utf8, {{"\xE4\xB8\xAD\xE6\x96\x87/\xE5\x90\x8D\xE5\xAD\x97.txt", "中文/名字.txt"}}}),
    [](const auto &info) { return std::string(info.param.label); });


// ---------------------------------------------------------------------------------------------
// Names a chosen code page does not read: each keeps its bytes and its own file.
TEST(ZipNamesChosen, UndecodableNamesStayApart)
{
    Scratch s;
    const std::vector<QByteArray> raw = {"\x80.txt", "\xA0.txt", "\xFF.txt", "\x81.txt", "\x82\xA0.txt", "ok.txt"};
    std::vector<RawEntry> entries;
    for (const QByteArray &r : raw)
        entries.push_back(entry(r));
    const QString zip = s.write("n.zip", raw_zip(entries));
    for (const NameEncoding choice : {NameEncoding::ShiftJis, NameEncoding::Big5, NameEncoding::EucKr,
                                      NameEncoding::Gb18030, NameEncoding::Utf8, NameEncoding::Auto}) {
        SCOPED_TRACE(int(choice));
        QSet<QString> listed;
        for (const ListingRow &r : list_zip(zip, choice))
            listed.insert(r.name);
        EXPECT_EQ(listed.size(), qsizetype(raw.size()));
        ExtractOptions o;
        o.zip_names = choice;
        const QString dest = s.path(QStringLiteral("x%1").arg(int(choice)));
        extract_zip(zip, dest, std::nullopt, {}, o);
        const auto files = tree_of(dest);
        EXPECT_EQ(files.size(), raw.size());
        QSet<QByteArray> contents;
        for (const auto &[name, data] : files) {
            EXPECT_TRUE(listed.contains(name)) << name.toStdString();
            contents.insert(data);
        }
        EXPECT_EQ(contents.size(), qsizetype(raw.size())); // no entry's data under another's name
    }
}

// A backslash is a separator in names made on MS-DOS or Windows only ("version made by");
// elsewhere it is a character, as a colon is where no drive letters exist.
TEST(ZipNamesHosts, BackslashAndColon)
{
    Scratch s;
    RawEntry dos = entry("dos\\sub\\file.txt");
    dos.opsys = 0;
    RawEntry ntfs = entry("ntfs\\file.txt");
    ntfs.opsys = 10;
    const QString zip = s.write("n.zip", raw_zip({dos, ntfs, entry("back\\slash.txt"), entry("a:b.txt"),
                                                 entry("C:drive-like.txt"), entry("man/B::Hooks::EndOfScope.3pm")}));
    std::vector<std::string> got;
    for (const ListingRow &r : list_zip(zip))
        got.push_back(r.name.toStdString());
    EXPECT_EQ(got, (std::vector<std::string>{"dos/sub/file.txt", "ntfs/file.txt", "back\\slash.txt", "a:b.txt",
                                             "C:drive-like.txt", "man/B::Hooks::EndOfScope.3pm"}));
    extract_zip(zip, s.path("x"));
    std::vector<std::string> files;
    for (const auto &[name, data] : tree_of(s.path("x")))
        files.push_back(name.toStdString());
    std::sort(files.begin(), files.end());
#ifdef _WIN32
    EXPECT_EQ(files, (std::vector<std::string>{"back/slash.txt", "dos/sub/file.txt", "ntfs/file.txt"}));
#else
    EXPECT_EQ(files, (std::vector<std::string>{"C:drive-like.txt", "a:b.txt", "back\\slash.txt", "dos/sub/file.txt",
                                               "man/B::Hooks::EndOfScope.3pm", "ntfs/file.txt"}));
#endif
}

// ---------------------------------------------------------------------------------------------
// The decoder itself, with each code page: names of different bytes never share a text, the
// same bytes always get the same one, and a name that is not of the code page keeps its bytes.
class NameDecoderPages : public testing::TestWithParam<NameEncoding> {};

TEST_P(NameDecoderPages, DistinctBytesGiveDistinctTexts)
{
    const std::vector<QByteArray> raw = {
        "Caf\xC3\xA9", "Caf\xE9", "Caf%E9", "Caf%25E9", "Caf\x82", "Caf\x82\x30", "\x81", "\x81\x30\x81\x30",
        "\xEF\xBB\xBF" "a", "a", "\x87\x54", "\xFA\x4A", "\xA0", "\x80", "\xFF", "\xC0\xAF", "\xED\xA0\x80",
        "d\xE9/f", "d\xE9/g", "\x1A", "\x7F", "\x1C", "~", "Caf%E9~2", "dir/\x95\x5C"};
    NameDecoder d(GetParam());
    QHash<QString, QByteArray> seen;
    for (int round = 0; round < 2; ++round)
        for (const QByteArray &r : raw) {
            const QString t = d.text(r);
            const auto it = seen.constFind(t);
            EXPECT_TRUE(it == seen.constEnd() || *it == r) << t.toStdString() << " from two names";
            seen.insert(t, r);
            EXPECT_FALSE(t.contains(QChar::ReplacementCharacter)) << t.toStdString();
        }
}

INSTANTIATE_TEST_SUITE_P(CodePages, NameDecoderPages,
                         testing::Values(NameEncoding::Utf8, NameEncoding::Gb18030, NameEncoding::Big5,
                                         NameEncoding::ShiftJis, NameEncoding::EucKr, NameEncoding::Cp437,
                                         NameEncoding::Cp866, NameEncoding::Windows1251));

TEST(NameDecoder, UnreadableNamesKeepTheirBytes)
{
    NameDecoder tar; // no code page: UTF-8, GB18030, else each byte as itself
    EXPECT_EQ(tar.text("notes-\xDF"), u"notes-ß"_qs);
    EXPECT_EQ(tar.text("notes-\xE0"), u"notes-à"_qs);
    EXPECT_EQ(tar.text("umlauts-\xC4\xD6\xDC\xE4\xF6\xFC\xDF"), u"umlauts-ÄÖÜäöüß"_qs);
    EXPECT_EQ(tar.text("\xD6\xD0\xCE\xC4/\xB1\xA8\xB8\xE6.txt"), u"中文/报告.txt"_qs);
    NameDecoder utf8(NameEncoding::Utf8);
    EXPECT_EQ(utf8.text("Caf\xC3\xA9"), u"Café"_qs);
    EXPECT_EQ(utf8.text("Caf\xE9"), u"Caf%E9"_qs); // "Café" is taken
    EXPECT_EQ(utf8.text("x/Caf\xE9"), u"x/Café"_qs); // in another folder, no name meets it
    EXPECT_EQ(utf8.text("Caf%E9"), u"Caf%25E9"_qs);
}

// Entries flagged as UTF-8 whose names are not (some Windows tools set the flag for names in
// the local code page): libzip alone refuses the whole archive; every entry is read, each
// under a name of its own.
TEST(ZipNamesFlag, NamesFlaggedUtf8ThatAreNotAreRead)
{
    Scratch s;
    const QString zip = s.write("n.zip", raw_zip({entry("good.txt", 0x0800), entry("Caf\xE9", 0x0800),
                                                 entry("\xD6\xD0\xCE\xC4.txt", 0x0800), entry("中文.txt", 0x0800)}));
    std::vector<std::string> got;
    for (const ListingRow &r : list_zip(zip))
        got.push_back(r.name.toStdString());
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "good.txt");
    EXPECT_EQ(got[3], "中文.txt");
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 4u);
    extract_zip(zip, s.path("x"));
    const auto files = tree_of(s.path("x"));
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files.at(QStringLiteral("中文.txt")), QByteArray("data of ") + "中文.txt");
    EXPECT_EQ(files.at(QString::fromStdString(got[1])), QByteArray("data of Caf\xE9"));
}
