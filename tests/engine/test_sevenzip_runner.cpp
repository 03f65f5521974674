// The 7-Zip driver without running 7-Zip: listings, progress output and failures as 7-Zip prints
// them, and the argument vectors. The listings were captured from `7zz l -slt` (7-Zip 26.02,
// TZ=UTC) and cut down to a few entries; the older shapes follow p7zip 16.02 and Windows 7-Zip.
#include "engine/archive_error.h"
#include "engine/sevenzip_archive.h"
#include "engine/sevenzip_runner.h"
#include "engine/support.h"
#include "tests/engine/deadline.h"
#include "tests/engine/fixtures.h"

#include <QBuffer>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>

using namespace parvela;
namespace sz = parvela::sevenzip;

namespace {

// 7zz a -t7z -m0=BCJ -m1=LZMA2 src (a folder with an empty sub-folder, a Chinese name, solid).
const char *const kSolid = R"(
7-Zip (z) 26.02 (x64) : Copyright (c) 1999-2026 Igor Pavlov : 2026-06-25
 64-bit locale=C.UTF-8 Threads:15 OPEN_MAX:20000

Scanning the drive for archives:
1 file, 100262 bytes (98 KiB)

Listing archive: plain.7z

--
Path = plain.7z
Type = 7z
Physical Size = 100262
Headers Size = 239
Method = LZMA2:17 BCJ
Solid = +
Blocks = 1

----------
Path = src
Size = 0
Packed Size = 0
Modified = 2026-12-20 21:00:45.2053788
Attributes = D drwxr-xr-x
CRC = 
Encrypted = -
Method = 
Block = 

Path = src/sub/empty
Size = 0
Packed Size = 0
Modified = 2026-12-20 21:00:45.2053788
Attributes = D drwxr-xr-x
CRC = 
Encrypted = -
Method = 
Block = 

Path = src/a.txt
Size = 6
Packed Size = 100023
Modified = 2026-12-20 21:00:45.2053788
Attributes = A -rw-r--r--
CRC = 363A3020
Encrypted = -
Method = BCJ LZMA2:17
Block = 0

Path = src/中文/文件.txt
Size = 7
Packed Size = 
Modified = 2026-12-20 21:07:59.9999999
Attributes = A -rw-r--r--
CRC = 335CD52D
Encrypted = -
Method = BCJ LZMA2:17
Block = 0

)";

// 7zz a -mtm- -mtc- -mta-: no times at all; the last entry is one that a writer gave a time.
const char *const kNoTimes = R"(
----------
Path = sub
Size = 0
Packed Size = 0
Modified = 
Attributes = D drwxr-xr-x
CRC = 
Encrypted = -
Method = 
Block = 

Path = a.txt
Size = 6
Packed Size = 100016
Modified = 
Attributes = A -rw-r--r--
CRC = 363A3020
Encrypted = -
Method = LZMA2:17
Block = 0

Path = b.txt
Size = 1
Packed Size = 
Modified = 2025-01-02 03:04:05
Attributes = A -rw-r--r--
CRC = 
Encrypted = -
Method = LZMA2:17
Block = 0

Path = c.txt
Size = 2
Packed Size = 
Modified = 
Attributes = A -rw-r--r--
CRC = 
Encrypted = -
Method = LZMA2:17
Block = 0
)";

// p7zip 16.02 ("_" marks a unix mode), a symbolic link, and a hostile name; then Windows 7-Zip
// (attribute letters only, a reparse point), a zip-style "Folder = +", and a name with spaces at
// both ends, then 7-Zip's closing error count.
const char *const kOlderShapes = "\r\n----------\r\n"
                                 "Path = testarchive/dir1\r\nSize = 0\r\nPacked Size = 0\r\n"
                                 "Modified = 2015-05-14 01:45:24\r\nAttributes = D_ drwxrwxr-x\r\n\r\n"
                                 "Path = testarchive/link.txt\r\nSize = 9\r\nPacked Size = \r\n"
                                 "Modified = 2016-03-23 08:46:21\r\nAttributes = A_ lrwxrwxrwx\r\n\r\n"
                                 "Path = ../evil\r\nSize = 4\r\nModified = 2016-03-23 08:46:21\r\n"
                                 "Attributes = A_ -rw-rw-r--\r\n\r\n"
                                 "Path = Docs\r\nSize = 0\r\nAttributes = D\r\n\r\n"
                                 "Path = Docs\\junction\r\nSize = 0\r\nAttributes = DL\r\n\r\n"
                                 "Path = zipdir\r\nFolder = +\r\nSize = 0\r\nAttributes =  drwxr-xr-x\r\n\r\n"
                                 "Path =  spaced name \r\nSize = 3\r\nAttributes = RA\r\n\r\n"
                                 "Path = dev/null\r\nSize = 0\r\nAttributes = A crw-rw-rw-\r\n\r\n"
                                 "Errors: 1\r\n";

struct Expect {
    const char *path;
    std::optional<qint64> size;
    std::optional<qint64> packed;
    const char *modified;
    bool folder, link, special;
};

struct SltCase {
    const char *name;
    const char *text;
    std::vector<Expect> entries;
};

void PrintTo(const SltCase &c, std::ostream *os) { *os << c.name; }

class ParseSlt : public testing::TestWithParam<SltCase> {};

TEST_P(ParseSlt, ReadsEveryEntryAsPrinted)
{
    const SltCase &c = GetParam();
    const QByteArray text(c.text);
    const auto got = sz::parse_slt(text);
    // The listing arrives in pieces cut anywhere.
    for (qsizetype cut = 0; cut <= text.size(); ++cut) {
        sz::SltParser p;
        p.feed(text.left(cut));
        p.feed(text.mid(cut));
        const auto pieces = p.finish();
        ASSERT_EQ(pieces.size(), got.size()) << cut;
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_TRUE(pieces[i].path == got[i].path && pieces[i].size == got[i].size &&
                        pieces[i].modified == got[i].modified && pieces[i].folder == got[i].folder)
                << cut;
    }
    ASSERT_EQ(got.size(), c.entries.size());
    for (size_t i = 0; i < got.size(); ++i) {
        const Expect &x = c.entries[i];
        SCOPED_TRACE(x.path);
        EXPECT_EQ(got[i].path, QString::fromUtf8(x.path));
        EXPECT_EQ(got[i].size, x.size);
        EXPECT_EQ(got[i].packed, x.packed);
        EXPECT_EQ(got[i].modified, QString::fromUtf8(x.modified));
        EXPECT_EQ(got[i].folder, x.folder);
        EXPECT_EQ(got[i].link, x.link);
        EXPECT_EQ(got[i].special, x.special);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Listings, ParseSlt,
    testing::Values(
        SltCase{"solid_7zz_26",
                kSolid,
                {{"src", 0, 0, "2026-12-20 21:00", true, false, false},
                 {"src/sub/empty", 0, 0, "2026-12-20 21:00", true, false, false},
                 {"src/a.txt", 6, 100023, "2026-12-20 21:00", false, false, false},
                 {"src/中文/文件.txt", 7, std::nullopt, "2026-12-20 21:07", false, false, false}}},
        SltCase{"no_times",
                kNoTimes,
                {{"sub", 0, 0, "", true, false, false},
                 {"a.txt", 6, 100016, "", false, false, false},
                 {"b.txt", 1, std::nullopt, "2025-01-02 03:04", false, false, false},
                 {"c.txt", 2, std::nullopt, "", false, false, false}}},
        SltCase{"older_shapes",
                kOlderShapes,
                {{"testarchive/dir1", 0, 0, "2015-05-14 01:45", true, false, false},
                 {"testarchive/link.txt", 9, std::nullopt, "2016-03-23 08:46", false, true, false},
                 {"../evil", 4, std::nullopt, "2016-03-23 08:46", false, false, false},
                 {"Docs", 0, std::nullopt, "", true, false, false},
                 {"Docs\\junction", 0, std::nullopt, "", true, true, false},
                 {"zipdir", 0, std::nullopt, "", true, false, false},
                 {" spaced name ", 3, std::nullopt, "", false, false, false},
                 {"dev/null", 0, std::nullopt, "", false, false, true}}},
        SltCase{"nothing_listed", "\n7-Zip (z) 26.02\n\nListing archive: e.7z\n\n--\nPath = e.7z\nType = 7z\n\n", {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SevenZipSlt, BlockOfEachEntryAndTheArchivesBlockCount)
{
    const QByteArray text = "--\nPath = a.7z\nType = 7z\nSolid = +\nBlocks = 12\n\n----------\n"
                            "Path = d\nSize = 0\nFolder = +\nBlock = \n\n"
                            "Path = d/x\nSize = 5\nBlock = 11\n\n";
    for (qsizetype cut = 0; cut <= text.size(); ++cut) {
        sz::SltParser p;
        std::vector<qint64> blocks;
        p.on_blocks = [&](qint64 n) { blocks.push_back(n); };
        p.feed(text.left(cut));
        p.feed(text.mid(cut));
        const auto got = p.finish();
        EXPECT_EQ(blocks, std::vector<qint64>{12}) << cut;
        ASSERT_EQ(got.size(), 2u);
        EXPECT_FALSE(got[0].block.has_value());
        EXPECT_EQ(got[1].block, 11);
    }
}

TEST(SevenZipRows, FoldersDroppedAndMissingTimesTakeTheNearestEarlierOne)
{
    const Listing rows = sz::rows_of(sz::parse_slt(QByteArray(kNoTimes)));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].name, u"a.txt");
    EXPECT_EQ(rows[0].time, u"-"); // nothing earlier has a time
    EXPECT_EQ(rows[0].packed, 100016);
    EXPECT_EQ(rows[1].time, u"2025-01-02 03:04");
    EXPECT_EQ(rows[2].time, u"2025-01-02 03:04");
    EXPECT_EQ(rows[2].size, 2);
    EXPECT_FALSE(rows[2].packed.has_value()); // absent stays absent
}

// A listing's time is UTC whatever the zone this process runs in: one in the hour a zone skips
// in spring (where the files written one at a time after 7-Zip's run used to get no time at all)
// or repeats in autumn reads as itself; what is no time reads as none.
TEST(SevenZipTimes, ListedTimesReadAsUtcInAnyZone)
{
    const QByteArray zone = qgetenv("TZ");
    qputenv("TZ", "Europe/Berlin");
    tzset();
    const struct {
        const char *text;
        std::optional<qint64> seconds;
    } cases[] = {{"2024-03-31 02:30", 1711852200}, {"2024-10-27 02:30", 1729996200}, {"1970-01-01 00:00", 0},
                 {"1999-12-31 23:59", 946684740},  {"", std::nullopt},               {"2024-02-30 12:00", std::nullopt},
                 {"2024-01-01 24:10", std::nullopt}, {"2024-01-01T00:00", std::nullopt}, {"2024-01-01 00:00:00", std::nullopt}};
    for (const auto &c : cases)
        EXPECT_EQ(sz::utc_seconds(QString::fromLatin1(c.text)), c.seconds) << c.text;
    zone.isNull() ? qunsetenv("TZ") : qputenv("TZ", zone);
    tzset();
}

// What `7zz a -bsp1 -bb1` printed for a folder of three files, cut at every possible point.
TEST(SevenZipProgress, PercentagesAndStartedFilesSurviveAnySplit)
{
    const QByteArray out = QByteArray("\nScanning the drive:\n  0M Scan  /tmp/sz/\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b"
                                      "                   \b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b"
                                      "4 folders, 3 files, 100013 bytes (98 KiB)\n\nCreating archive: /tmp/sz/pp.7z\n\n"
                                      "  0%\b\b\b\b    \b\b\b\b+ src/a.txt\n  0%\b\b\b\b    \b\b\b\b+ src/sub/rand.bin\n"
                                      "  0% 1\b\b\b\b\b\b      \b\b\b\b\b\b+ src/") +
                           QString::fromUtf8("中文/文件.txt").toUtf8() +
                           QByteArray("\n 37% 3\b\b\b\b\b\b      \b\b\b\b\b\b100% 3\b\b\b\b\b\b      \b\b\b\b\b\b\n"
                                      "Files read from disk: 3\nArchive size: 100262 bytes (98 KiB)\nEverything is Ok\n");
    for (qsizetype cut = 0; cut <= out.size(); ++cut) {
        std::vector<int> pct;
        QStringList names;
        sz::ProgressParser p;
        p.on_percent = [&](int v) { pct.push_back(v); };
        p.on_added = [&](const QString &n) { names << n; };
        p.feed(out.left(cut));
        p.feed(out.mid(cut));
        SCOPED_TRACE(cut);
        EXPECT_EQ(pct, (std::vector<int>{0, 0, 0, 37, 100}));
        EXPECT_EQ(names, (QStringList{u"src/a.txt"_qs, u"src/sub/rand.bin"_qs, QString::fromUtf8("src/中文/文件.txt")}));
    }
}

TEST(SevenZipArgs, PasswordNeverInTheArgumentsAndPathsNeverSwitches)
{
    const QString secret = QStringLiteral("s3cret-密码");
    const QStringList add = sz::add_args(u"/out/-x.7z"_qs, u"/tmp/items.txt"_qs, true);
    const QStringList x = sz::extract_args(u"/in/-y.7z"_qs, u"/tmp/ex.txt"_qs);
    const QStringList l = sz::list_args(u"/in/-y.7z"_qs);
    for (const QStringList *args : {&add, &x, &l}) {
        SCOPED_TRACE(args->join(u' ').toStdString());
        for (const QString &a : *args)
            EXPECT_FALSE(a.contains(secret));
        const qsizetype dd = args->indexOf(u"--"_qs);
        ASSERT_GE(dd, 1);
        EXPECT_TRUE(args->contains(u"-spd"_qs)); // no wildcards, also in the archive's name
        for (qsizetype i = 1; i < dd; ++i)
            EXPECT_TRUE(args->at(i).startsWith(u'-')) << args->at(i).toStdString();
    }
    // `a` asks for the password on stdin with a bare -p; `x` and `l` must not have -p at all
    // (there a bare -p means the empty password).
    EXPECT_TRUE(add.contains(u"-p"_qs));
    EXPECT_TRUE(add.contains(u"-mhe=off"_qs));
    EXPECT_EQ(add.mid(add.indexOf(u"--"_qs) + 1), QStringList{QDir::toNativeSeparators(u"/out/-x.7z"_qs)});
    EXPECT_TRUE(add.contains(u"-i@"_qs + QDir::toNativeSeparators(u"/tmp/items.txt"_qs)));
    for (const QStringList *args : {&x, &l})
        for (const QString &a : *args)
            EXPECT_FALSE(a.startsWith(u"-p"_qs)) << a.toStdString();
    EXPECT_TRUE(x.contains(u"-snl-"_qs)); // never make links
    EXPECT_TRUE(x.contains(u"-x@"_qs + QDir::toNativeSeparators(u"/tmp/ex.txt"_qs)));
    const QStringList plain = sz::add_args(u"/o.7z"_qs, u"/tmp/items.txt"_qs, false);
    EXPECT_FALSE(plain.contains(u"-p"_qs));
    EXPECT_TRUE(plain.contains(u"-m0=BCJ"_qs) && plain.contains(u"-m1=LZMA2"_qs) && plain.contains(u"-mx=7"_qs));
}

// The level-7 coder chain stays; the archive is cut into solid blocks, at least two per core, each
// one LZMA2 block per pair of cores (8 MiB .. 256 MiB, the dictionary no larger than the block);
// the thread count is 7-Zip's, within a quarter of the memory.
TEST(SevenZipArgs, BlockLayoutFromInputAndCores)
{
    constexpr qint64 MiB = 1048576;
    struct Case {
        qint64 bytes;
        int cores;
        qint64 solid, lzma2;
    };
    for (const Case c : {Case{339 * MiB, 7, 27 * MiB, 9 * MiB}, Case{339 * MiB, 2, 85 * MiB, 85 * MiB},
                         Case{1500 * MiB, 7, 108 * MiB, 36 * MiB}, Case{1500 * MiB, 15, 56 * MiB, 8 * MiB},
                         Case{300 * MiB, 1, 75 * MiB, 75 * MiB}, Case{100000 * MiB, 2, 256 * MiB, 256 * MiB},
                         Case{32 * MiB, 15, 0, 0}, Case{0, 4, 0, 0}}) {
        SCOPED_TRACE(std::to_string(c.bytes / MiB) + " MiB on " + std::to_string(c.cores) + " cores");
        const sz::BlockLayout l = sz::block_layout(c.bytes, c.cores);
        EXPECT_EQ(l.solid_bytes, c.solid);
        EXPECT_EQ(l.lzma2_bytes, c.lzma2);
        const QStringList plain = sz::add_args(u"/o.7z"_qs, u"/tmp/items.txt"_qs, false, c.bytes, c.cores);
        const QStringList aes = sz::add_args(u"/o.7z"_qs, u"/tmp/items.txt"_qs, true, c.bytes, c.cores);
        EXPECT_TRUE(plain.contains(u"-mx=7"_qs) && plain.contains(u"-m0=BCJ"_qs));
        for (const QStringList *args : {&plain, &aes}) {
            EXPECT_TRUE(args->contains(u"-mmemuse=p25"_qs));
            EXPECT_FALSE(args->join(u' ').contains(u"-mmt"_qs)); // a forced count would override -mmemuse
        }
        if (c.lzma2 == 0) {
            EXPECT_TRUE(plain.contains(u"-m1=LZMA2"_qs));
            EXPECT_TRUE(aes.contains(u"-m0=LZMA2"_qs));
            EXPECT_FALSE(plain.join(u' ').contains(u"-ms="_qs));
        } else {
            const QString m = QStringLiteral("LZMA2:d=%1m:c=%2m").arg(std::min<qint64>(64, c.lzma2 / MiB)).arg(c.lzma2 / MiB);
            EXPECT_TRUE(plain.contains(u"-m1="_qs + m)) << plain.join(u' ').toStdString();
            EXPECT_TRUE(aes.contains(u"-m0="_qs + m)) << aes.join(u' ').toStdString();
            EXPECT_TRUE(plain.contains(QStringLiteral("-ms=%1m").arg(c.solid / MiB)));
            EXPECT_TRUE(aes.contains(u"-p"_qs) && aes.contains(u"-mhe=off"_qs));
        }
    }
}

// Entries as the listing gives them: (path, block or -1, folder, link).
static std::vector<sz::Entry> entries_of(std::initializer_list<std::tuple<const char *, int, bool, bool>> rows)
{
    std::vector<sz::Entry> out;
    for (const auto &[path, block, folder, link] : rows) {
        sz::Entry e;
        e.path = QString::fromUtf8(path);
        e.size = 1000;
        if (block >= 0)
            e.block = block;
        e.folder = folder;
        e.link = link;
        out.push_back(e);
    }
    return out;
}

// Every listed file of a block lands in exactly one share; names that meet (without case, or a
// file's name that is a folder above another) keep their blocks together, and with the first run
// where one of them is not a file a list can name; the archive's block count limits the runs.
TEST(SevenZipShares, EveryBlockToOneRunAndMeetingNamesTogether)
{
    const auto entries = entries_of({{"d", -1, true, false},
                                     {"d/a.txt", 0, false, false},
                                     {"d/b.txt", 0, false, false},
                                     {"d/xt_MARK.h", 1, false, false},
                                     {"d/xt_mark.h", 2, false, false},
                                     {"e/f", 3, false, false},
                                     {"e/f/g", 4, false, false},
                                     {"link", 5, false, true},
                                     {"h/1", 6, false, false},
                                     {"h/2", 7, false, false},
                                     {"../up", 8, false, false},
                                     {"empty", -1, false, false}});
    const auto shares = sz::share_blocks(entries, 15);
    ASSERT_GE(shares.size(), 4u);
    EXPECT_LE(shares.size(), 6u); // {0}, {1,2}, {3,4}, {5 with the first}, {6}, {7}
    QMap<QString, int> run_of;
    for (size_t i = 0; i < shares.size(); ++i)
        for (const QString &n : shares[i].names) {
            EXPECT_FALSE(run_of.contains(n)) << n.toStdString();
            run_of[n] = int(i);
        }
    for (const char *n : {"d/a.txt", "d/b.txt", "d/xt_MARK.h", "d/xt_mark.h", "e/f", "e/f/g", "h/1", "h/2"})
        EXPECT_TRUE(run_of.contains(QString::fromUtf8(n))) << n;
    for (const char *n : {"link", "../up", "empty", "d"})
        EXPECT_FALSE(run_of.contains(QString::fromUtf8(n))) << n;
    EXPECT_EQ(run_of[u"d/a.txt"_qs], run_of[u"d/b.txt"_qs]);
    EXPECT_EQ(run_of[u"d/xt_MARK.h"_qs], run_of[u"d/xt_mark.h"_qs]);
    EXPECT_EQ(run_of[u"e/f"_qs], run_of[u"e/f/g"_qs]);

    // A link sharing its name with a file without case: the file stays with the first run.
    const auto tied = sz::share_blocks(entries_of({{"A", 0, false, true}, {"a", 1, false, false}, {"b", 2, false, false}}), 4);
    ASSERT_EQ(tied.size(), 2u);
    EXPECT_TRUE(tied[0].names.contains(u"a"_qs));
    EXPECT_EQ(tied[1].names, QStringList{u"b"_qs});

    // One core: one run. One block on fewer cores than SPLIT_ONE_BLOCK_FROM: one run.
    EXPECT_TRUE(sz::share_blocks(entries, 1).empty());
    const auto one_block = entries_of({{"a", 0, false, false}, {"b", 0, false, false}, {"c", 0, false, false},
                                       {"d", -1, true, false}, {"d/e", 0, false, false}, {"f", 0, false, false}});
    EXPECT_TRUE(sz::share_blocks(one_block, sz::SPLIT_ONE_BLOCK_FROM - 1).empty());
    // From there on, two runs, each a stretch of the block in archive order, every file in one.
    const auto halves = sz::share_blocks(one_block, 15);
    ASSERT_EQ(halves.size(), 2u);
    QStringList both = halves[0].names + halves[1].names;
    if (halves[0].names.contains(u"f"_qs))
        both = halves[1].names + halves[0].names;
    EXPECT_EQ(both, (QStringList{u"a"_qs, u"b"_qs, u"c"_qs, u"d/e"_qs, u"f"_qs}));
    EXPECT_GE(halves[0].names.size(), 2);
    EXPECT_GE(halves[1].names.size(), 2);
    // A block of a few large files is bound by its decoding: one run.
    auto large = entries_of({{"big1", 0, false, false}, {"big2", 0, false, false}, {"big3", 0, false, false}});
    for (sz::Entry &e : large)
        e.size = 100 * 1048576;
    EXPECT_TRUE(sz::share_blocks(large, 15).empty());
    // Names that meet across the cut keep the block whole.
    EXPECT_TRUE(sz::share_blocks(entries_of({{"A", 0, false, false}, {"b", 0, false, false}, {"c", 0, false, false},
                                             {"a", 0, false, false}}),
                                 15)
                    .empty());
    // Runs are no more than cores; the heaviest blocks spread first.
    EXPECT_EQ(sz::share_blocks(entries, 2).size(), 2u);
}

TEST(SevenZipArgs, ExtractionListsAndThreads)
{
    const QStringList some = sz::extract_args(u"/a.7z"_qs, QString(), u"/tmp/in.txt"_qs, 3);
    EXPECT_TRUE(some.contains(u"-i@"_qs + QDir::toNativeSeparators(u"/tmp/in.txt"_qs)) && some.contains(u"-mmt=3"_qs));
    EXPECT_FALSE(some.join(u' ').contains(u"-x@"_qs));
    const QStringList probe = sz::list_args(u"/a.7z"_qs, u"\x01"_qs);
    EXPECT_LT(probe.indexOf(u"-i!\x01"_qs), probe.indexOf(u"--"_qs));
    EXPECT_TRUE(probe.contains(u"-spd"_qs));
}

// List files keep names whole: 7-Zip trims each line and then takes off one pair of quotes.
TEST(SevenZipListFile, EveryNameQuotedAndLineBreaksRefused)
{
    QBuffer buf;
    buf.open(QIODevice::WriteOnly);
    sz::write_list_file(buf, {u" lead"_qs, u"trail "_qs, u"\"quoted\""_qs, u"中文/../x"_qs});
    EXPECT_EQ(buf.data(), QString::fromUtf8("\" lead\"\n\"trail \"\n\"\"quoted\"\"\n\"中文/../x\"\n").toUtf8());
    QBuffer other;
    other.open(QIODevice::WriteOnly);
    EXPECT_THROW(sz::write_list_file(other, {u"a\nb"_qs}), ArchiveError);
}

// Failures as 7-Zip 26.02 reported them (stdout, stderr, exit code) and the words that must come
// out: "password" sends the user back to the password question, "corrupt"/"crc" mean damage.
struct FailCase {
    const char *name;
    sz::Result result;
    bool password_given;
    std::vector<const char *> must;
    std::vector<const char *> must_not;
};

sz::Result res(int code, const char *out, const char *err, bool crashed = false)
{
    sz::Result r;
    r.exit_code = code;
    r.out = out;
    r.err = err;
    r.crashed = crashed;
    return r;
}

void PrintTo(const FailCase &c, std::ostream *os) { *os << c.name; }

class SevenZipFailure : public testing::TestWithParam<FailCase> {};

TEST_P(SevenZipFailure, OneClearText)
{
    const FailCase &c = GetParam();
    const auto text = sz::failure_text(c.result, u"/in/a.7z"_qs, c.password_given);
    ASSERT_TRUE(text.has_value());
    const std::string low = text->toLower().toStdString();
    EXPECT_NE(low.find("a.7z"), std::string::npos) << low;
    for (const char *w : c.must)
        EXPECT_NE(low.find(w), std::string::npos) << w << " not in: " << low;
    for (const char *w : c.must_not)
        EXPECT_EQ(low.find(w), std::string::npos) << w << " in: " << low;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SevenZipFailure,
    testing::Values(
        FailCase{"no_password_prompt",
                 res(255, "Extracting archive: e.7z\n\n\nEnter password (will not be echoed):\n", "\n\nBreak signaled\n"),
                 false, {"password"}, {"break"}},
        FailCase{"wrong_password_data",
                 res(2, "", "ERROR: Data Error in encrypted file. Wrong password? : src/a.txt\n"
                            "ERROR: Data Error in encrypted file. Wrong password? : src/sub/rand.bin\n"),
                 true, {"wrong password", "src/a.txt"}, {}},
        FailCase{"wrong_password_encrypted_header",
                 res(2, "Enter password (will not be echoed):\n\nErrors: 1\n",
                     "\nERROR: he.7z : Cannot open encrypted archive. Wrong password?\n"),
                 true, {"wrong password"}, {}},
        FailCase{"crc", res(2, "", "ERROR: CRC Failed : sub/rand.bin\n"), false, {"crc", "sub/rand.bin"}, {"password"}},
        FailCase{"truncated",
                 res(2, "", "ERROR: trunc.7z\ntrunc.7z\nOpen ERROR: Cannot open the file as [7z] archive\n\n\nERRORS:\n"
                            "Unexpected end of archive\n"),
                 false, {"corrupt", "unexpected end"}, {"password"}},
        FailCase{"headers", res(2, "", "ERROR: hdr.7z\nhdr.7z\nOpen ERROR: Cannot open the file as [7z] archive\n\n\nERRORS:\nHeaders Error\n"),
                 false, {"corrupt"}, {"password"}},
        FailCase{"not_an_archive",
                 res(2, "", "ERROR: n.7z\nn.7z\nOpen ERROR: Cannot open the file as [7z] archive\n\n\nERRORS:\nIs not archive\n"),
                 false, {"is not archive"}, {"password", "corrupt", "crc"}},
        FailCase{"missing", res(2, "", "\nERROR: errno=2 : No such file or directory\nmissing.7z\n\n\n\nSystem ERROR:\nerrno=2 : No such file or directory\n"),
                 false, {"no such file"}, {"password"}},
        FailCase{"partial_add", res(1, "", "WARNING: errno=13 : Permission denied\n/home/u/secret.txt\n"), false,
                 {"permission denied", "secret.txt"}, {}},
        FailCase{"killed", res(9, "", "", true), true, {"stopped unexpectedly"}, {}},
        FailCase{"silent_exit", res(8, "", ""), false, {"memory", "exit code 8"}, {}}),
    [](const auto &info) { return std::string(info.param.name); });

// The words the UI keys on come from 7-Zip's messages, never from the names in them: an archive
// in a folder called Passwords, an entry called encrypted/secret.txt.
struct ReasonCase {
    const char *name;
    const char *archive;
    sz::Result result;
    bool password_given;
    std::vector<const char *> must;     // in the reason
    std::vector<const char *> must_not; // not in the reason, though the text shows them
};

void PrintTo(const ReasonCase &c, std::ostream *os) { *os << c.name; }

class SevenZipFailureReason : public testing::TestWithParam<ReasonCase> {};

TEST_P(SevenZipFailureReason, WordsOfTheMessageOnly)
{
    const ReasonCase &c = GetParam();
    const QString archive = QString::fromUtf8(c.archive);
    const auto e = sz::failure(c.result, archive, c.password_given);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->text(), sz::failure_text(c.result, archive, c.password_given));
    const std::string text = e->text().toLower().toStdString();
    const std::string reason = e->reason().toLower().toStdString();
    for (const char *w : c.must)
        EXPECT_NE(reason.find(w), std::string::npos) << w << " not in: " << reason;
    for (const char *w : c.must_not) {
        EXPECT_NE(text.find(w), std::string::npos) << w << " not shown: " << text;
        EXPECT_EQ(reason.find(w), std::string::npos) << w << " in: " << reason;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, SevenZipFailureReason,
    testing::Values(
        ReasonCase{"not_an_archive_in_a_folder_named_Passwords", "/in/Passwords/n.7z",
                   res(2, "", "ERROR: /in/Passwords/n.7z\n/in/Passwords/n.7z\nOpen ERROR: Cannot open the file as [7z] "
                              "archive\n\n\nERRORS:\nIs not archive\n"),
                   false, {"is not archive"}, {"password"}},
        ReasonCase{"crc_of_an_entry_named_password", "/in/a.7z", res(2, "", "ERROR: CRC Failed : Passwords/password.txt\n"),
                   false, {"crc"}, {"password"}},
        ReasonCase{"damage_in_an_entry_named_encrypted", "/in/a.7z",
                   res(2, "", "ERROR: Data Error : encrypted/secret.txt\n"), false, {"corrupt"}, {"encrypted"}},
        ReasonCase{"wrong_password_for_an_archive_named_crc", "/in/crc-list.7z",
                   res(2, "Enter password (will not be echoed):\n",
                       "\nERROR: /in/crc-list.7z : Cannot open encrypted archive. Wrong password?\n"),
                   true, {"wrong password"}, {"crc"}},
        ReasonCase{"full_disk_writing_corrupt_log", "/in/a.7z",
                   res(2, "", "ERROR: errno=28 : No space left on device : corrupt.log\n"), false,
                   {"no space left on device"}, {"corrupt"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SevenZipFailureText, SuccessIsNoFailure)
{
    EXPECT_FALSE(sz::failure_text(res(0, "Everything is Ok\n", ""), u"a.7z"_qs, false).has_value());
    sz::Result not_started;
    not_started.started = false;
    not_started.start_error = u"/usr/bin/7zz: No such file"_qs;
    EXPECT_TRUE(sz::failure_text(not_started, u"a.7z"_qs, false).has_value());
}

// A restore of the support flags around tests that force them.
class ForcedProgram : public testing::Test {
protected:
    void TearDown() override { force_sevenzip_program(saved_); }
    QString saved_ = sevenzip_program();
    fixtures::Scratch s_;
};

TEST_F(ForcedProgram, WithoutSevenZipTheOperationsRefuseWithTheMissingSupportText)
{
    force_sevenzip_program({});
    ASSERT_FALSE(HAS_7Z);
    const QString arc = s_.write(u"a.7z"_qs, QByteArray("7z\xbc\xaf\x27\x1c", 6));
    const QString want = missing_7z_text();
    ASSERT_TRUE(want.startsWith(u"7Z 格式需要扩展库 "_qs));
    auto text_of = [](auto &&op) -> QString {
        try {
            op();
        } catch (const ArchiveError &e) {
            return e.text();
        }
        return u"(no error)"_qs;
    };
    EXPECT_EQ(text_of([&] { compress_7z({s_.path()}, s_.path(u"o.7z"_qs)); }), want);
    EXPECT_EQ(text_of([&] { extract_7z(arc, s_.path(u"out"_qs)); }), want);
    EXPECT_EQ(text_of([&] { list_7z(arc); }), want);
    EXPECT_FALSE(QFileInfo::exists(s_.path(u"o.7z"_qs)));
    EXPECT_EQ(uncompressed_size(arc), 0);
}

TEST_F(ForcedProgram, AChildThatIsKilledIsAnError)
{
    SKIP_ON_WINDOWS("the stand-in 7-Zip is a shell script");
    if (!fixtures::have_tool(u"sh"_qs))
        GTEST_SKIP() << "no /bin/sh";
    const QString fake = s_.write(u"fake7z"_qs, "#!/bin/sh\necho 'Everything is Ok'\nkill -9 $$\n");
    QFile::setPermissions(fake, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    force_sevenzip_program(fake);
    const QString arc = s_.write(u"a.7z"_qs, "x");
    try {
        list_7z(arc);
        FAIL() << "a killed 7-Zip counted as success";
    } catch (const ArchiveError &e) {
        EXPECT_TRUE(e.text().contains(u"stopped unexpectedly"_qs)) << e.what();
    }
    EXPECT_THROW(extract_7z(arc, s_.path(u"out"_qs)), ArchiveError);
}

// 7-Zip given a named pipe for an archive (it was put there after the check) waits for a writer
// that never comes: the run is stopped once the child has done nothing for its bound.
#ifndef _WIN32 // the child waits on a named pipe (mkfifo): Windows has none
TEST_F(ForcedProgram, AChildWaitingForInputIsStopped)
{
    if (!HAS_7Z)
        GTEST_SKIP() << "7-Zip (7zz or 7z) not found";
    if (!QFileInfo::exists(u"/proc/self/io"_qs))
        GTEST_SKIP() << "no /proc/<pid>/io to tell waiting from working";
    const QString pipe = s_.path(u"late.7z"_qs);
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0644), 0);
    sz::Run how;
    how.args = sz::list_args(pipe);
    how.stall_seconds = 2;
    sz::Result r;
    fixtures::within(60, [&] { r = sz::run(how); });
    EXPECT_TRUE(r.stalled);
    const auto text = sz::failure_text(r, pipe, false);
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(text->contains(u"input that did not come"_qs)) << text->toStdString();
    EXPECT_FALSE(text->contains(u"password"_qs));
}
#endif

} // namespace
