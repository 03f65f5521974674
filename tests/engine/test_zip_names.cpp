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
