// Extracting onto a FAT stick (an image mounted through fusefat): names FAT refuses are written
// under the names 7-Zip gives them and told, the others all written; names that differ only in
// case (the kernel's xt_CONNMARK.h and xt_connmark.h) are both kept; in ZIP, tar and 7z alike
// (FAT keeps no modes, which 7-Zip reports as errors). Skipped without root, FUSE, fusefat or
// mkfs.vfat, and the 7z cases without 7-Zip.
#include "engine/archive_kinds.h"
#include "engine/extract_options.h"
#include "engine/sevenzip_archive.h"
#include "engine/support.h"
#include "engine/tar_archive.h"
#include "engine/zip_archive.h"
#include "fixtures.h"
#include "mounts.h"

using namespace parvela;
using namespace fixtures;

namespace {

// The names of a tree a Linux user made, which FAT takes (first group) or refuses (second).
// (A name such as a:b.txt is refused too; whether it is an entry at all is the safe-path rule's.)
const char *const TAKEN[] = {"ok 1.txt", "ok 2.txt", "sub/plain.txt"};
const struct {
    const char *name, *written_as;
} REFUSED[] = {{"what?.txt", "what_.txt"},  {"star*.txt", "star_.txt"},
               {"quote\".txt", "quote_.txt"}, {"lt<gt>.txt", "lt_gt_.txt"}, {"pipe|.txt", "pipe_.txt"},
               {"q?/inside.txt", "q_/inside.txt"}};

// "7z_chosen": a 7z archive whose entries are all chosen by name, as the preview's row menu
// extracts them (another way through 7-Zip); "zip_lzma": a ZIP of 7-Zip's in LZMA, whose entries
// extract_zip hands to 7-Zip.
QString tool_of(const QString &kind)
{
    return kind == u"zip" ? u"zip"_qs : kind == u"tar" ? u"tar"_qs : sevenzip_program();
}

// The archive of that tree as `kind`'s own tool writes it: Info-ZIP zip, GNU tar, 7-Zip.
QString archive_of(const Scratch &s, const QString &kind, const std::vector<QString> &names)
{
    for (const QString &n : names)
        s.write(u"src/"_qs + n, QByteArray("bytes of ") + n.toUtf8());
    const QString arc = s.path(u"a."_qs + kind.left(kind.indexOf(u'_') < 0 ? kind.size() : kind.indexOf(u'_')));
    QStringList args = kind == u"zip"        ? QStringList{u"-r"_qs, u"-q"_qs, arc, u"."_qs}
                       : kind == u"tar"      ? QStringList{u"-cf"_qs, arc, u"."_qs}
                       : kind == u"zip_lzma" ? QStringList{u"a"_qs, u"-tzip"_qs, u"-mm=LZMA"_qs, u"-bso0"_qs, u"-bd"_qs, arc, u"."_qs}
                                             : QStringList{u"a"_qs, u"-bso0"_qs, u"-bd"_qs, arc, u"."_qs};
    const auto r = run_tool(tool_of(kind), args, s.path(u"src"_qs));
    EXPECT_EQ(r.code, 0) << r.out.toStdString();
    return arc;
}

void extract(const QString &kind, const QString &arc, const QString &dest, std::vector<RenamedEntry> &renamed)
{
    ExtractOptions o;
    o.renamed = &renamed;
    if (kind == u"7z_chosen") {
        QStringList names;
        for (const ListingRow &r : list_7z(arc))
            names << r.name;
        o.only = EntrySelection(names);
    }
    if (kind.startsWith(u"zip"))
        extract_zip(arc, dest, std::nullopt, nullptr, o);
    else if (kind == u"tar")
        extract_tar(arc, dest, nullptr, o);
    else
        extract_7z(arc, dest, std::nullopt, nullptr, o);
}

class FatDestination : public testing::TestWithParam<const char *> {
protected:
    void SetUp() override
    {
        const QString tool = tool_of(QString::fromUtf8(GetParam()));
        if (tool.isEmpty() || !have_tool(tool))
            GTEST_SKIP() << "the archiver that makes the fixture is not installed";
        if (!fat.ok())
            GTEST_SKIP() << fat.error.toStdString();
    }
    Scratch s;
    FatImage fat;
};

} // namespace

TEST(WindowsName, MapsAs7ZipDoes)
{
    const std::pair<const char *, const char *> cases[] = {
        {"what?.txt", "what_.txt"}, {"a:b.txt", "a_b.txt"},     {"lt<gt>.txt", "lt_gt_.txt"}, {"back\\slash", "back_slash"},
        {"tab\there", "tab_here"},  {"trail.", "trail_"},       {"dots and space. .", "dots and space___"},
        {"CON", "_CON"},            {"con.txt", "_con.txt"},    {"LPT9.log", "_LPT9.log"},    {"COM0", "_COM0"},
        {"com\u00B9.txt", "_com\u00B9.txt"}, {"LPT\u00B3", "_LPT\u00B3"}, {"COM10", "COM10"},
        {"CONSOLE", "CONSOLE"},     {"nul .txt", "_nul .txt"},  {"照片 1.jpg", "照片 1.jpg"},  {"plain", "plain"}};
    for (const auto &[in, out] : cases)
        EXPECT_EQ(_windows_name(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;
    EXPECT_EQ(_numbered_name(u"inc/xt_connmark.h"_qs, 1), u"inc/xt_connmark_1.h"_qs);
    EXPECT_EQ(_numbered_name(u"a.b/README"_qs, 2), u"a.b/README_2"_qs);
    EXPECT_EQ(_numbered_name(u".profile"_qs, 1), u".profile_1"_qs);
}

// bsdtar, unzip and 7-Zip write every name FAT takes and tell each one refused; a refused name
// used to stop the whole extraction at the first one, the files after it never written.
TEST_P(FatDestination, RefusedNamesAreWrittenRenamedAndTold)
{
    const QString kind = QString::fromUtf8(GetParam());
    std::vector<QString> names;
    for (const char *n : TAKEN)
        names.push_back(QString::fromUtf8(n));
    for (const auto &r : REFUSED)
        names.push_back(QString::fromUtf8(r.name));
    const QString arc = archive_of(s, kind, names);
    const QString dest = fat.path(u"out"_qs);
    std::vector<RenamedEntry> renamed;
    extract(kind, arc, dest, renamed);

    for (const char *n : TAKEN)
        EXPECT_EQ(read_all(dest + u'/' + QString::fromUtf8(n)), QByteArray("bytes of ") + n) << n;
    // As each tool names its entries: "./a" in GNU tar's, "q?/" or "q?" for a folder.
    auto plain = [](QString n) {
        if (n.startsWith(u"./"_qs))
            n = n.mid(2);
        while (n.endsWith(u'/'))
            n.chop(1);
        return n;
    };
    QMap<QString, QString> told;
    for (const RenamedEntry &r : renamed) {
        EXPECT_FALSE(r.case_only) << r.name.toStdString();
        told[plain(r.name)] = plain(r.written_as);
    }
    for (const auto &r : REFUSED) {
        EXPECT_EQ(read_all(dest + u'/' + QString::fromUtf8(r.written_as)), QByteArray("bytes of ") + r.name) << r.name;
        EXPECT_EQ(told.value(QString::fromUtf8(r.name)), QString::fromUtf8(r.written_as)) << r.name;
    }
    // The folder q? is an entry of its own, told as well (chosen entries are files only).
    const bool folder_told = kind != u"7z_chosen";
    if (folder_told)
        EXPECT_EQ(told.value(u"q?"_qs), u"q_"_qs);
    EXPECT_EQ(told.size(), std::size(REFUSED) + (folder_told ? 1 : 0));
    const QString text = renamed_text(renamed);
    EXPECT_TRUE(text.contains(u"what?.txt → what_.txt"_qs)) << text.toStdString();
    EXPECT_TRUE(text.startsWith(QStringLiteral("有 %1 个条目无法以原名保存到目标文件夹").arg(told.size()))) << text.toStdString();
}

// The kernel's include/uapi/linux/netfilter holds xt_CONNMARK.h and xt_connmark.h (and four more
// such pairs): on FAT the second used to replace the first, "解压完成", 89 files of 94. Both are
// kept, the later under 7-Zip's numbered name, and told.
TEST_P(FatDestination, NamesDifferingOnlyInCaseAreBothKept)
{
    const QString kind = QString::fromUtf8(GetParam());
    const QString arc = archive_of(s, kind, {u"nf/xt_CONNMARK.h"_qs, u"nf/xt_connmark.h"_qs, u"nf/xt_DSCP.h"_qs,
                                             u"nf/xt_dscp.h"_qs, u"nf/other.h"_qs});
    const QString dest = fat.path(u"out"_qs);
    std::vector<RenamedEntry> renamed;
    extract(kind, arc, dest, renamed);
    const auto got = tree_of(dest);
    EXPECT_EQ(got.size(), 5u);
    QSet<QByteArray> contents;
    for (const auto &[path, bytes] : got)
        contents.insert(bytes);
    for (const char *n : {"nf/xt_CONNMARK.h", "nf/xt_connmark.h", "nf/xt_DSCP.h", "nf/xt_dscp.h", "nf/other.h"})
        EXPECT_TRUE(contents.contains(QByteArray("bytes of ") + n)) << n;
    ASSERT_EQ(renamed.size(), 2u);
    for (const RenamedEntry &r : renamed) {
        EXPECT_TRUE(r.case_only);
        EXPECT_TRUE(r.written_as.endsWith(u"_1.h"_qs)) << r.written_as.toStdString();
        EXPECT_EQ(read_all(dest + u'/' + r.written_as), QByteArray("bytes of ") + (r.name.startsWith(u"./"_qs) ? r.name.mid(2) : r.name).toUtf8());
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FatDestination, testing::Values("zip", "tar", "7z", "7z_chosen", "zip_lzma"),
                         [](const testing::TestParamInfo<const char *> &i) { return std::string(i.param); });

// Where the destination tells case apart nothing is renamed: both names are files of their own.
TEST(CaseDestination, CaseSensitiveDestinationKeepsEveryName)
{
    SKIP_ON_WINDOWS("its destination ignores case");
    Scratch s;
    if (!have_tool(u"tar"_qs))
        GTEST_SKIP() << "GNU tar is not installed";
    const QString arc = archive_of(s, u"tar"_qs, {u"xt_CONNMARK.h"_qs, u"xt_connmark.h"_qs});
    std::vector<RenamedEntry> renamed;
    extract(u"tar"_qs, arc, s.path(u"out"_qs), renamed);
    EXPECT_TRUE(renamed.empty());
    EXPECT_EQ(read_all(s.path(u"out/xt_connmark.h"_qs)), "bytes of xt_connmark.h");
    EXPECT_EQ(read_all(s.path(u"out/xt_CONNMARK.h"_qs)), "bytes of xt_CONNMARK.h");
}
