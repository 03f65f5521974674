// Tracker, size and speed texts, and the friendly error text.
#include "engine/progress.h"

#include "engine/archive_error.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace parvela;

// Pins the exact wording of sizes, speeds and errors, and the numbers a progress callback
// receives. The wording is checked from tables: each row carries an input and the full expected
// string, and a parameterised test makes one call on it and compares. Errors are tried in two
// forms, as a bare string and as an ArchiveError that keeps names apart from the reason. The
// Tracker tests call add() and then look at what the callback got, or at the done and t0 members.
// No test depends on another, so they can run in any order.
struct SizeCase {
    std::optional<qint64> n;
    const char *text;
};

class HumanSize : public testing::TestWithParam<SizeCase> {};

TEST_P(HumanSize, Boundaries)
{
    EXPECT_EQ(human_size(GetParam().n).toStdString(), GetParam().text);
}

// The unit is picked before rounding, so 1048575 is still below a megabyte and shows as 1024.0 KB.
// TB is the last unit and simply grows, as in 2048.0 TB. The last two rows straddle a rounding
// step: 1075 / 1024 = 1.0498 gives 1.0, while 1076 / 1024 = 1.0508 gives 1.1. An absent size and
// zero share the dash.
INSTANTIATE_TEST_SUITE_P(
    Sizes, HumanSize,
    testing::Values(SizeCase{std::nullopt, "-"}, SizeCase{0, "-"}, SizeCase{1, "1 B"}, SizeCase{1023, "1023 B"},
                    SizeCase{1024, "1.0 KB"}, SizeCase{1536, "1.5 KB"}, SizeCase{1048575, "1024.0 KB"},
                    SizeCase{1048576, "1.0 MB"}, SizeCase{1073741824, "1.0 GB"},
                    SizeCase{1099511627776LL, "1.0 TB"}, SizeCase{1099511627776LL * 2048, "2048.0 TB"},
                    SizeCase{1024 + 51, "1.0 KB"}, SizeCase{1024 + 52, "1.1 KB"}),
    [](const auto &info) {
        // The absent size needs a name of its own, since there is no value to dereference.
        return info.param.n ? std::to_string(*info.param.n) + "_bytes" : std::string("nothing");
    });

struct SpeedCase {
    double bps;
    const char *text;
};

class SpeedText : public testing::TestWithParam<SpeedCase> {};

TEST_P(SpeedText, AroundTheMegabyteThreshold)
{
    EXPECT_EQ(speed_text(GetParam().bps).toStdString(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Speeds, SpeedText,
                         testing::Values(SpeedCase{0, "0 KB/s"}, SpeedCase{0.05 * 1048576 + 1, "0.1 MB/s"},
                                         SpeedCase{0.05 * 1048576 - 1, "51 KB/s"},
                                         SpeedCase{0.05 * 1048576, "51 KB/s"}, SpeedCase{1536, "2 KB/s"},
                                         SpeedCase{2 * 1048576.0, "2.0 MB/s"}),
                         [](const auto &info) {
                             // The rate in whole bytes and its tenths: 52428.8 -> 52428_8_per_s.
                             const auto tenths = static_cast<long long>(info.param.bps * 10 + 0.5);
                             // GoogleTest names take only letters, digits and underscores, so the
                             // decimal point becomes an underscore.
                             return std::to_string(tenths / 10) + "_" + std::to_string(tenths % 10) + "_per_s";
                         });

TEST(FriendlyError, PasswordOrDamageWords)
{
    const QString lead = QStringLiteral("密码错误或压缩包已损坏。\n若是加密压缩包，请填写正确密码后重试。\n\n详细信息：");
    // The mixed capitals check that the words are found whatever their case.
    for (const char *msg : {"Wrong password for a.txt", "Entry is ENCRYPTED", "CRC error in b", "data corrupt"})
        EXPECT_EQ(friendly_error(QString::fromUtf8(msg)), lead + QString::fromUtf8(msg)) << msg;
    EXPECT_EQ(friendly_error(QStringLiteral("Not a zip archive")), QStringLiteral("操作失败：Not a zip archive"));
    // An empty message still gets the general lead, so the user is not shown a blank text.
    EXPECT_EQ(friendly_error(QString()), QStringLiteral("操作失败："));
}

// An error keeps the names it mentions apart from its reason: the text shown is the whole
// sentence, the words are looked for in the reason only.
struct NamedCase {
    const char *name;
    ArchiveError error;
    const char *text;
    const char *lead;
};

// GoogleTest finds this overload by the argument's type and prints the case name; without it, a
// failure would show the struct as raw bytes.
void PrintTo(const NamedCase &c, std::ostream *os) { *os << c.name; }

class FriendlyNamedError : public testing::TestWithParam<NamedCase> {};

TEST_P(FriendlyNamedError, WordsOfTheReasonOnly)
{
    const NamedCase &c = GetParam();
    EXPECT_EQ(c.error.text(), QString::fromUtf8(c.text));
    EXPECT_EQ(error_text(c.error), QString::fromUtf8(c.text));
    // The lead shows which class the error was put in, and the whole sentence, names included,
    // must follow it unchanged.
    EXPECT_EQ(friendly_error(c.error), QString::fromUtf8(c.lead) + QString::fromUtf8(c.text));
}

const char *const PLAIN = "操作失败：";
const char *const DAMAGE = "密码错误或压缩包已损坏。\n若是加密压缩包，请填写正确密码后重试。\n\n详细信息：";
const char *const FULL = "磁盘空间不足，写入没有完成。\n请腾出空间或换一个保存位置后重试。\n\n详细信息：";

// Most rows put a telling word such as password, crc or corrupt in a name, where it must not
// affect the lead. The name crc/%2.txt also checks that names are filled in together: chained
// QString::arg calls would put the third name into that %2 and leave %3 standing. An error built
// from one text has no separate names, so all its words count.
INSTANTIATE_TEST_SUITE_P(
    Errors, FriendlyNamedError,
    testing::Values(
        NamedCase{"not_an_archive_in_Passwords",
                  ArchiveError(u"not a ZIP archive (Not a zip archive)"_qs, u"Cannot open /home/u/Passwords/a.zip"_qs),
                  "Cannot open /home/u/Passwords/a.zip: not a ZIP archive (Not a zip archive)", PLAIN},
        NamedCase{"wrong_password_of_a_plain_entry", ArchiveError(u"wrong password (Wrong password provided)"_qs, u"a.txt"_qs),
                  "a.txt: wrong password (Wrong password provided)", DAMAGE},
        NamedCase{"checksum_of_crc32_c", ArchiveError(u"CRC error"_qs, u"src/crc32.c"_qs), "src/crc32.c: CRC error", DAMAGE},
        NamedCase{"reason_alone", ArchiveError(u"nothing to compress"_qs, QString()), "nothing to compress", PLAIN},
        NamedCase{"full_disk_writing_password_txt", ArchiveError(u"No space left on device"_qs, u"Cannot write password.txt"_qs),
                  "Cannot write password.txt: No space left on device", FULL},
        NamedCase{"no_space_named_in_a_file_name",
                  ArchiveError(u"Permission denied"_qs, u"Cannot read no space left on device.txt"_qs),
                  "Cannot read no space left on device.txt: Permission denied", PLAIN},
        NamedCase{"names_inside_a_sentence",
                  ArchiveError::naming(u"%1 and %2 would both be stored as %3; rename one of them"_qs,
                                       {u"encrypted/A.txt"_qs, u"crc/%2.txt"_qs, u"corrupt.txt"_qs}),
                  "encrypted/A.txt and crc/%2.txt would both be stored as corrupt.txt; rename one of them", PLAIN},
        NamedCase{"unsupported_kind_of_passwords_txt", ArchiveError::naming(u"不支持的格式：%1"_qs, {u"passwords.txt"_qs}),
                  "不支持的格式：passwords.txt", PLAIN},
        NamedCase{"one_text_keeps_every_word", ArchiveError(u"Entry is ENCRYPTED"_qs), "Entry is ENCRYPTED", DAMAGE}),
    [](const auto &info) { return std::string(info.param.name); });

// A full disk, in the words of each writer that can meet one, even when the file that did not
// fit has a name the password test would take for a password problem.
TEST(FriendlyError, FullDiskIsToldAsSuch)
{
    const QString lead = QStringLiteral("磁盘空间不足，写入没有完成。\n请腾出空间或换一个保存位置后重试。\n\n详细信息：");
    for (const char *msg : {"Cannot write docs/password.txt: No space left on device",          // our files
                            "Cannot write out.zip: Write error: No space left on device",         // libzip
                            "a.7z: errno=28 : No space left on device",                          // 7-Zip
                            "Cannot write crc32.c: 设备上没有空间",                                 // glibc, zh_CN
                            "Cannot write x: Disk quota exceeded",
                            "Cannot create x (There is not enough space on the disk.)"}) {        // Windows
        // Checked apart from the lead, so a failure shows whether the detection or the wording
        // broke.
        EXPECT_TRUE(is_disk_full(QString::fromUtf8(msg))) << msg;
        EXPECT_EQ(friendly_error(QString::fromUtf8(msg)), lead + QString::fromUtf8(msg)) << msg;
    }
    // Near misses: another write failure, an errno that is only the start of 28, and the word
    // space in a file name.
    for (const char *msg : {"Cannot write a: Read-only file system", "errno=2 : No such file", "space.txt: CRC error"})
        EXPECT_FALSE(is_disk_full(QString::fromUtf8(msg))) << msg;
}

// With an empty callback add() leaves even the running total alone, so done cannot be relied on as
// a byte count then.
TEST(TrackerTest, NoCallbackNeverCounts)
{
    Tracker t({}, 100);
    t.add(10);
    EXPECT_EQ(t.done, 0);
}

TEST(TrackerTest, ReportsRunningTotalAndAverageRate)
{
    std::vector<std::tuple<qint64, qint64, double>> calls;
    Tracker t([&](qint64 d, qint64 tot, double s) { calls.emplace_back(d, tot, s); }, 0);
    t.add(100);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    t.add(50);
    // Stops here on a wrong count, as the lines below index the second call.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(std::get<0>(calls[1]), 150);
    EXPECT_EQ(std::get<1>(calls[1]), 0); // no total given
    const double elapsed = now_seconds() - t.t0;
    // The clock is read after the callback ran, so elapsed is no shorter than the time the rate
    // was computed from; the extra second makes the lower bound loose enough for a slow machine.
    EXPECT_GT(std::get<2>(calls[1]), 150 / (elapsed + 1.0));
    // The sleep lasts at least 20 ms, so the average over all 150 bytes cannot exceed 150 / 0.020
    // = 7500 per second; the 1 is slack.
    EXPECT_LE(std::get<2>(calls[1]), 150 / 0.020 + 1);
}

TEST(TrackerTest, NoElapsedTimeGivesZeroRate)
{
    // Starts at a value no correct report gives, so a callback that is not called fails the test
    // too.
    double seen = -1;
    Tracker t([&](qint64, qint64, double s) { seen = s; }, 10);
    // Elapsed time becomes about -1000 s, where a plain division would report a negative rate.
    t.t0 = now_seconds() + 1000; // the clock has not moved past the start
    t.add(5);
    EXPECT_EQ(seen, 0.0);
}
