// Extracting a chosen set of entries and testing an archive without writing, for ZIP, tar and
// 7z archives made by Info-ZIP, GNU tar and 7-Zip. The 7z cases skip themselves without 7-Zip.
#include "engine/archive_error.h"
#include "engine/extract_options.h"
#include "engine/sevenzip_archive.h"
#include "engine/support.h"
#include "engine/tar_archive.h"
#include "engine/zip_archive.h"
#include "tests/engine/fixtures.h"
#include "tests/engine/noise.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace parvela;
using namespace fixtures;

namespace {

// The tree every archive holds: two folder levels, a Chinese name, and a larger binary file.
const std::map<QString, QByteArray> &sample()
{
    static const std::map<QString, QByteArray> files{
        {QStringLiteral("top.txt"), "top\n"},
        {QStringLiteral("docs/a.txt"), "a in docs\n"},
        {QStringLiteral("docs/sub/b.txt"), "b in docs/sub, the one the damage cases spoil\n"},
        {QStringLiteral("docs/sub/c.bin"), noise(200000)},
        {QStringLiteral("docs/subway.txt"), "shares a prefix with docs/sub but is not under it\n"},
        {QStringLiteral("资料/说明.txt"), QString::fromUtf8("中文说明\n").toUtf8()},
    };
    return files;
}

enum class Kind { Zip, TarGz, Tar, SevenZ };

const char *kind_name(Kind k)
{
    switch (k) {
    case Kind::Zip: return "zip";
    case Kind::TarGz: return "tar_gz";
    case Kind::Tar: return "tar";
    case Kind::SevenZ: return "7z";
    }
    return "?";
}

// Makes the archive of sample() with the kind's usual tool. Stored (uncompressed) data where the
// tool allows, so that a damage case can spoil the bytes of one chosen file.
QString make_archive(const Scratch &s, Kind kind, const QString &password = {})
{
    QStringList names;
    for (const auto &[name, data] : sample()) {
        s.write(QStringLiteral("src/") + name, data);
        names << name;
    }
    const QString src = s.path(QStringLiteral("src"));
    QString arc;
    ToolResult r;
    switch (kind) {
    case Kind::Zip:
        arc = s.path(QStringLiteral("a.zip"));
        if (password.isEmpty())
            r = run_tool(QStringLiteral("zip"), QStringList{QStringLiteral("-q"), QStringLiteral("-0"), arc} + names, src);
        else
            r = run_tool(sevenzip_program(), QStringList{QStringLiteral("a"), QStringLiteral("-bso0"), QStringLiteral("-tzip"),
                                                         QStringLiteral("-mem=AES256"), QStringLiteral("-p") + password, arc} +
                                                 names,
                         src);
        break;
    case Kind::TarGz:
        arc = s.path(QStringLiteral("a.tar.gz"));
        r = run_tool(QStringLiteral("tar"), QStringList{QStringLiteral("-czf"), arc} + names, src);
        break;
    case Kind::Tar:
        arc = s.path(QStringLiteral("a.tar"));
        r = run_tool(QStringLiteral("tar"), QStringList{QStringLiteral("-cf"), arc} + names, src);
        break;
    case Kind::SevenZ:
        arc = s.path(QStringLiteral("a.7z"));
        {
            QStringList args{QStringLiteral("a"), QStringLiteral("-bso0"), QStringLiteral("-ms=off"), QStringLiteral("-mx=0")};
            if (!password.isEmpty())
                args << QStringLiteral("-p") + password;
            r = run_tool(sevenzip_program(), args << arc << names, src);
        }
        break;
    }
    EXPECT_EQ(r.code, 0) << r.out.toStdString();
    return arc;
}

void extract(Kind kind, const QString &arc, const QString &dest, const ExtractOptions &o,
             const std::optional<QString> &pw = std::nullopt)
{
    switch (kind) {
    case Kind::Zip: extract_zip(arc, dest, pw, {}, o); break;
    case Kind::TarGz:
    case Kind::Tar: extract_tar(arc, dest, {}, o); break;
    case Kind::SevenZ: extract_7z(arc, dest, pw, {}, o); break;
    }
}

qint64 test(Kind kind, const QString &arc, const std::optional<QString> &pw = std::nullopt)
{
    switch (kind) {
    case Kind::Zip: return test_zip(arc, pw);
    case Kind::TarGz:
    case Kind::Tar: return test_tar(arc);
    case Kind::SevenZ: return test_7z(arc, pw);
    }
    return -1;
}

bool skip_without_7z(Kind kind) { return kind == Kind::SevenZ && !HAS_7Z; }

} // namespace

// ---------------------------------------------------------------------------------------------
// The selection itself: names are compared by their parts, a folder holds what is under it.

struct SelectionCase {
    const char *label;
    QStringList chosen;
    const char *entry;
    bool expected;
};

class Selection : public testing::TestWithParam<SelectionCase> {};

TEST_P(Selection, ContainsByParts)
{
    const SelectionCase &c = GetParam();
    EXPECT_EQ(EntrySelection(c.chosen).contains(QString::fromUtf8(c.entry)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Names, Selection,
    testing::Values(
        SelectionCase{"same_file", {QStringLiteral("docs/a.txt")}, "docs/a.txt", true},
        SelectionCase{"other_file", {QStringLiteral("docs/a.txt")}, "docs/b.txt", false},
        SelectionCase{"under_a_chosen_folder", {QStringLiteral("docs")}, "docs/sub/b.txt", true},
        SelectionCase{"folder_entry_itself", {QStringLiteral("docs")}, "docs/", true},
        SelectionCase{"name_sharing_a_prefix_is_not_under", {QStringLiteral("docs/sub")}, "docs/subway.txt", false},
        SelectionCase{"parent_of_a_chosen_file_is_not_chosen", {QStringLiteral("docs/a.txt")}, "docs/", false},
        SelectionCase{"dots_and_doubled_slashes", {QStringLiteral("./docs/sub/")}, "docs//sub/b.txt", true},
#ifdef _WIN32
        SelectionCase{"backslashes", {QStringLiteral(".\\docs\\sub\\")}, "docs//sub/b.txt", true},
#else
        // Where "\\" is no separator it is a character of the name ("back\\slash.txt").
        SelectionCase{"backslashes", {QStringLiteral(".\\docs\\sub\\")}, "docs//sub/b.txt", false},
#endif
        SelectionCase{"case_counts", {QStringLiteral("Docs")}, "docs/a.txt", false},
        SelectionCase{"nothing_chosen_is_nothing", {}, "top.txt", false}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(Selection, DefaultHoldsEverything)
{
    EXPECT_TRUE(EntrySelection().everything());
    EXPECT_TRUE(EntrySelection().contains(QStringLiteral("any/thing")));
    EXPECT_FALSE(EntrySelection(QStringList{}).everything());
}

// ---------------------------------------------------------------------------------------------
// Extracting chosen entries: exactly those land, under their full paths.

struct ChoiceCase {
    const char *label;
    QStringList chosen;
    QStringList expected; // files on disk afterwards
};

const ChoiceCase CHOICES[] = {
    {"one_file_keeps_its_path", {QStringLiteral("docs/sub/b.txt")}, {QStringLiteral("docs/sub/b.txt")}},
    {"folder_brings_its_contents",
     {QStringLiteral("docs/sub")},
     {QStringLiteral("docs/sub/b.txt"), QStringLiteral("docs/sub/c.bin")}},
    {"files_and_folders_together",
     {QStringLiteral("top.txt"), QStringLiteral("资料")},
     {QStringLiteral("top.txt"), QStringLiteral("资料/说明.txt")}},
    {"chosen_name_missing_from_the_archive", {QStringLiteral("nowhere.txt")}, {}},
};

class ChosenEntries : public testing::TestWithParam<std::tuple<Kind, ChoiceCase>> {};

TEST_P(ChosenEntries, OnlyThoseLandUnderTheirPaths)
{
    const auto &[kind, c] = GetParam();
    if (skip_without_7z(kind))
        GTEST_SKIP() << "7-Zip (7zz or 7z) not found";
    Scratch s;
    const QString arc = make_archive(s, kind);
    ExtractOptions o;
    o.only = EntrySelection(c.chosen);
    extract(kind, arc, s.path(QStringLiteral("out")), o);
    std::map<QString, QByteArray> want;
    for (const QString &name : c.expected)
        want[name] = sample().at(name);
    EXPECT_EQ(tree_of(s.path(QStringLiteral("out"))), want);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ChosenEntries,
                         testing::Combine(testing::Values(Kind::Zip, Kind::TarGz, Kind::Tar, Kind::SevenZ),
                                          testing::ValuesIn(CHOICES)),
                         [](const auto &info) {
                             return std::string(kind_name(std::get<0>(info.param))) + "_" +
                                    std::get<1>(info.param).label;
                         });

// Progress of a chosen extraction counts the chosen bytes only: its total is theirs.
TEST(ChosenEntriesProgress, TotalIsTheChosenBytes)
{
    for (Kind kind : {Kind::Zip, Kind::TarGz}) {
        Scratch s;
        const QString arc = make_archive(s, kind);
        ExtractOptions o;
        o.only = EntrySelection({QStringLiteral("docs/sub")});
        qint64 done = 0, total = 0;
        const ProgressFn cb = [&](qint64 d, qint64 t, double) { done = d, total = t; };
        if (kind == Kind::Zip)
            extract_zip(arc, s.path(QStringLiteral("out")), std::nullopt, cb, o);
        else
            extract_tar(arc, s.path(QStringLiteral("out")), cb, o);
        const qint64 chosen = sample().at(QStringLiteral("docs/sub/b.txt")).size() +
                              sample().at(QStringLiteral("docs/sub/c.bin")).size();
        EXPECT_EQ(total, chosen) << kind_name(kind);
        EXPECT_EQ(done, chosen) << kind_name(kind);
    }
}

// Encrypted archives: the chosen entry comes out with the password, and not without it.
class ChosenEncrypted : public testing::TestWithParam<Kind> {};

TEST_P(ChosenEncrypted, NeedsThePassword)
{
    if (!HAS_7Z)
        GTEST_SKIP() << "7-Zip (7zz or 7z) not found (it makes the fixtures)";
    const Kind kind = GetParam();
    Scratch s;
    const QString arc = make_archive(s, kind, QStringLiteral("secret"));
    ExtractOptions o;
    o.only = EntrySelection({QStringLiteral("docs/a.txt")});
    const QString none = error_of([&] { extract(kind, arc, s.path(QStringLiteral("none")), o); });
    EXPECT_TRUE(none.contains(QLatin1String("password"))) << none.toStdString();
    extract(kind, arc, s.path(QStringLiteral("out")), o, QStringLiteral("secret"));
    EXPECT_EQ(tree_of(s.path(QStringLiteral("out"))),
              (std::map<QString, QByteArray>{{QStringLiteral("docs/a.txt"), sample().at(QStringLiteral("docs/a.txt"))}}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ChosenEncrypted, testing::Values(Kind::Zip, Kind::SevenZ),
                         [](const auto &info) { return std::string(kind_name(info.param)); });

// ---------------------------------------------------------------------------------------------
// Testing: a sound archive passes and counts its files; one damaged entry fails it, by name;
// nothing is written either way.

class TestArchive : public testing::TestWithParam<Kind> {};

TEST_P(TestArchive, SoundPassesWithItsFileCount)
{
    const Kind kind = GetParam();
    if (skip_without_7z(kind))
        GTEST_SKIP() << "7-Zip (7zz or 7z) not found";
    Scratch s;
    const QString arc = make_archive(s, kind);
    const auto before = tree(s.path());
    EXPECT_EQ(test(kind, arc), qint64(sample().size()));
    EXPECT_EQ(tree(s.path()), before);
}

// The bytes of docs/sub/b.txt changed inside the archive (stored there as they are; for the
// gzip tar, a byte of the compressed stream in the middle instead).
TEST_P(TestArchive, DamagedFailsNamingTheEntry)
{
    const Kind kind = GetParam();
    if (skip_without_7z(kind))
        GTEST_SKIP() << "7-Zip (7zz or 7z) not found";
    Scratch s;
    const QString arc = make_archive(s, kind);
    QByteArray bytes = read_all(arc);
    if (kind == Kind::TarGz) {
        bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x55);
    } else if (kind == Kind::Tar) {
        // A tar has no checksum of the data: what it can show is a member cut short.
        const qsizetype at = bytes.indexOf(sample().at(QStringLiteral("docs/sub/c.bin")).left(64));
        ASSERT_GT(at, 0);
        bytes.truncate(at + 1000);
    } else {
        const qsizetype at = bytes.indexOf("the one the damage cases spoil");
        ASSERT_GT(at, 0);
        bytes[at] = 'T';
    }
    QFile f(arc);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
    f.close();

    const auto before = tree(s.path());
    const QString err = error_of([&] { test(kind, arc); });
    EXPECT_NE(err, QStringLiteral("(no error)"));
    if (kind == Kind::Zip || kind == Kind::SevenZ)
        EXPECT_TRUE(err.contains(QLatin1String("docs/sub/b.txt"))) << err.toStdString();
    if (kind == Kind::Tar)
        EXPECT_TRUE(err.contains(QLatin1String("docs/sub/c.bin"))) << err.toStdString();
    EXPECT_EQ(tree(s.path()), before);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TestArchive, testing::Values(Kind::Zip, Kind::TarGz, Kind::Tar, Kind::SevenZ),
                         [](const auto &info) { return std::string(kind_name(info.param)); });

// Encrypted: the trio of no password, a wrong one and the right one.
class TestEncrypted : public testing::TestWithParam<Kind> {};

TEST_P(TestEncrypted, NoWrongAndRightPassword)
{
    if (!HAS_7Z)
        GTEST_SKIP() << "7-Zip (7zz or 7z) not found (it makes the fixtures)";
    const Kind kind = GetParam();
    Scratch s;
    const QString arc = make_archive(s, kind, QStringLiteral("secret"));
    const QString none = error_of([&] { test(kind, arc); }).toLower();
    EXPECT_TRUE(none.contains(QLatin1String("password"))) << none.toStdString();
    const QString wrong = error_of([&] { test(kind, arc, QStringLiteral("wrong")); }).toLower();
    EXPECT_TRUE(wrong.contains(QLatin1String("password"))) << wrong.toStdString();
    EXPECT_EQ(test(kind, arc, QStringLiteral("secret")), qint64(sample().size()));
}

INSTANTIATE_TEST_SUITE_P(Kinds, TestEncrypted, testing::Values(Kind::Zip, Kind::SevenZ),
                         [](const auto &info) { return std::string(kind_name(info.param)); });

// GNU tar stores a file with two names once, the second name as a hard link; the listing shows
// both, and the test counts them as the listing does.
#ifndef _WIN32 // a hard link made with link(2) in the fixture
TEST(TestArchiveCount, TarHardLinksCountAsTheListingDoes)
{
    Scratch s;
    s.write(QStringLiteral("src/a.txt"), "one file, two names\n");
    ASSERT_EQ(::link(QFile::encodeName(s.path(QStringLiteral("src/a.txt"))).constData(),
                     QFile::encodeName(s.path(QStringLiteral("src/b.txt"))).constData()),
              0);
    const QString arc = s.path(QStringLiteral("h.tar"));
    ASSERT_EQ(run_tool(QStringLiteral("tar"), {QStringLiteral("-cf"), arc, QStringLiteral("a.txt"), QStringLiteral("b.txt")},
                       s.path(QStringLiteral("src")))
                  .code,
              0);
    const qint64 listed = qint64(list_tar(arc).size());
    EXPECT_EQ(listed, 2);
    EXPECT_EQ(test_tar(arc), listed);
}
#endif

// A ZIP whose entries are in LZMA (7-Zip -mm=LZMA), a method libzip cannot read: 7-Zip tests them,
// as it extracts them; a spoiled byte in the middle of the data fails the test.
TEST(TestArchiveZipMethods, LzmaEntriesAreTestedBy7Zip)
{
    if (!HAS_7Z)
        GTEST_SKIP() << "7-Zip (7zz or 7z) not found";
    Scratch s;
    QStringList names;
    for (const auto &[name, data] : sample()) {
        s.write(QStringLiteral("src/") + name, data);
        names << name;
    }
    const QString arc = s.path(QStringLiteral("lzma.zip"));
    ASSERT_EQ(run_tool(sevenzip_program(),
                       QStringList{QStringLiteral("a"), QStringLiteral("-bso0"), QStringLiteral("-tzip"), QStringLiteral("-mm=LZMA"), arc} +
                           names,
                       s.path(QStringLiteral("src")))
                  .code,
              0);
    const auto before = tree(s.path());
    EXPECT_EQ(test_zip(arc), qint64(sample().size()));
    EXPECT_EQ(tree(s.path()), before);

    // Inside the largest entry's data (the noise of docs/sub/c.bin, hardly compressed).
    QByteArray bytes = read_all(arc);
    const qsizetype at = bytes.size() / 2;
    bytes[at] = char(bytes[at] ^ 0x40);
    QFile f(arc);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
    f.close();
    const QString err = error_of([&] { test_zip(arc); });
    EXPECT_NE(err, QStringLiteral("(no error)"));
}
