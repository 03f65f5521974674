// ZIP writing and reading: round trips, what the entries carry, interoperability with Info-ZIP
// and 7-Zip in both directions, passwords (WinZip AES and the traditional cipher), listing.
#include "engine/archive_error.h"
#include "engine/progress.h"
#include "engine/support.h"
#include "engine/zip_archive.h"
#include "fixtures.h"
#include "zip_raw.h"

#include <QDateTime>
#include <QDirIterator>
#include <QRandomGenerator>

#include <sys/stat.h>

#include <map>

using namespace parvela;
using namespace fixtures;

namespace {

QByteArray noise(qsizetype n, quint32 seed)
{
    QByteArray b(n, Qt::Uninitialized);
    QRandomGenerator g(seed);
    for (auto &c : b)
        c = char(g.generate() & 0xff);
    return b;
}

void set_mtime(const QString &path, qint64 secs)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(QDateTime::fromSecsSinceEpoch(secs), QFileDevice::FileModificationTime));
}

qint64 mtime_of(const QString &path) { return QFileInfo(path).lastModified().toSecsSinceEpoch(); }

// A source tree with nested folders, Chinese names and spaces, an empty file and a file of
// several 1 MiB chunks.
struct SourceTree {
    explicit SourceTree(const Scratch &s)
    {
        root = s.mkdir("src/照片 2024");
        s.write("src/照片 2024/readme.txt", "hello zip\n");
        s.write("src/照片 2024/空文件.txt", "");
        s.write("src/照片 2024/深/层/文件 名.bin", noise(3 * 1048576 + 123, 7));
        s.write("src/照片 2024/a b/c d.txt", QByteArray(100000, 'z'));
        s.mkdir("src/照片 2024/empty folder");
    }
    QString root;
};

// An odd second: DOS times have two-second steps, so only the extended timestamp keeps it.
const qint64 OLD_TIME = 981173107; // 2001-02-03 04:05:07 UTC

} // namespace

// ---------------------------------------------------------------------------------------------

struct RoundTripCase {
    const char *label;
    const char *password; // nullptr: none
};

class ZipRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(ZipRoundTrip, ExtractsByteIdenticalWithTimesAndProgress)
{
    Scratch s;
    SourceTree t(s);
    set_mtime(s.path("src/照片 2024/readme.txt"), OLD_TIME);
    std::optional<QString> pw;
    if (GetParam().password)
        pw = QString::fromUtf8(GetParam().password);

    const QString zip = s.path("out.zip");
    std::vector<qint64> done;
    qint64 total = -1;
    compress_zip({t.root}, zip, pw, [&](qint64 d, qint64 tot, double) {
        done.push_back(d);
        total = tot;
    });
    const qint64 expected = 10 + 3 * 1048576 + 123 + 100000;
    EXPECT_EQ(total, expected);
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(done.back(), expected);
    EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
    EXPECT_GE(done.size(), 4u) << "the 3 MiB file is reported once per MiB";

    std::vector<qint64> xdone;
    extract_zip(zip, s.path("x"), pw, [&](qint64 d, qint64 tot, double) {
        xdone.push_back(d);
        EXPECT_EQ(tot, expected);
    });
    ASSERT_FALSE(xdone.empty());
    EXPECT_EQ(xdone.back(), expected);

    const auto want = tree_of(s.path("src"));
    EXPECT_EQ(tree_of(s.path("x")), want);
    EXPECT_EQ(want.size(), 4u);
    EXPECT_EQ(mtime_of(s.path("x/照片 2024/readme.txt")), OLD_TIME);

    // What others make of it: Info-ZIP (no AES there) and 7-Zip test every entry.
    if (!pw || pw->isEmpty()) {
        EXPECT_EQ(run_tool("unzip", {"-tqq", zip}).code, 0) << run_tool("unzip", {"-t", zip}).out.toStdString();
    }
    if (have_tool("7zz")) {
        const auto r = run_tool("7zz", {"t", "-p" + pw.value_or(""), zip});
        EXPECT_EQ(r.code, 0) << r.out.toStdString();
        if (pw && !pw->isEmpty()) {
            const auto slt = run_tool("7zz", {"l", "-slt", "-p" + *pw, zip});
            EXPECT_TRUE(slt.out.contains("AES-256")) << slt.out.toStdString();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Passwords, ZipRoundTrip,
                         testing::Values(RoundTripCase{"plain", nullptr}, RoundTripCase{"empty_is_none", ""},
                                         RoundTripCase{"aes", "s3cret"}, RoundTripCase{"spaces", "   "},
                                         RoundTripCase{"chinese", "密码 123"}),
                         [](const auto &info) { return std::string(info.param.label); });

TEST(ZipWrite, EntriesCarryTimePermissionsAndUtf8Flag)
{
    SKIP_ON_WINDOWS("POSIX permission bits (chmod) in the fixture");
    Scratch s;
    const QString script = s.write("d/run me.sh", "#!/bin/sh\necho hi\n");
    const QString doc = s.write("d/文档.txt", "文档");
    ASSERT_EQ(chmod(QFile::encodeName(script).constData(), 0750), 0);
    ASSERT_EQ(chmod(QFile::encodeName(doc).constData(), 0604), 0);
    set_mtime(script, OLD_TIME);
    set_mtime(doc, OLD_TIME + 3601);
    const QString zip = s.path("d.zip");
    compress_zip({s.path("d")}, zip);

    // unzip restores what the entries carry.
    ASSERT_EQ(run_tool("unzip", {"-q", zip, "-d", s.path("u")}).code, 0);
    EXPECT_EQ(QFileInfo(s.path("u/d/run me.sh")).lastModified().toSecsSinceEpoch(), OLD_TIME);
    EXPECT_EQ(QFileInfo(s.path("u/d/文档.txt")).lastModified().toSecsSinceEpoch(), OLD_TIME + 3601);
    struct stat st {};
    ASSERT_EQ(stat(QFile::encodeName(s.path("u/d/run me.sh")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(stat(QFile::encodeName(s.path("u/d/文档.txt")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);

    // The non-ASCII name has the language-encoding flag (bit 11).
    const QByteArray bytes = read_all(zip);
    const auto flags = central_flags(bytes);
    ASSERT_EQ(flags.size(), 2u);
    bool utf8_flag_on_chinese = false;
    const auto rows = list_zip(zip);
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].name == QStringLiteral("d/文档.txt"))
            utf8_flag_on_chinese = flags[i] & 0x0800;
    EXPECT_TRUE(utf8_flag_on_chinese);
}

TEST(ZipWrite, EmptySelectionGivesValidEmptyArchive)
{
    Scratch s;
    s.mkdir("nothing/inside");
    const QString zip = s.path("e.zip");
    compress_zip({s.path("nothing")}, zip);
    ASSERT_TRUE(QFileInfo::exists(zip));
    EXPECT_TRUE(list_zip(zip).empty());
    extract_zip(zip, s.path("x"));
    EXPECT_TRUE(QFileInfo(s.path("x")).isDir());
    if (have_tool("7zz")) {
        EXPECT_EQ(run_tool("7zz", {"t", zip}).code, 0);
    }
}

TEST(ZipWrite, DuplicateEntryNamesFailBeforeTheTargetExists)
{
    Scratch s;
    const QString a = s.write("a/readme.txt", "a"), b = s.write("b/readme.txt", "b");
    const QString zip = s.path("dup.zip");
    const std::string err = error_message_of([&] { compress_zip({a, b}, zip); });
    EXPECT_NE(err.find("readme.txt"), std::string::npos) << err;
    EXPECT_FALSE(QFileInfo::exists(zip));
}

TEST(ZipWrite, MissingSourceFailsBeforeTheTargetExists)
{
    Scratch s;
    const QString zip = s.path("m.zip");
    const std::string err = error_message_of([&] { compress_zip({s.path("gone.txt")}, zip); });
    EXPECT_NE(err.find("gone.txt"), std::string::npos) << err;
    EXPECT_FALSE(QFileInfo::exists(zip));
}

// A source that vanishes while the archive is being written: the error names it, and the
// entries finished before it stay in a valid archive.
TEST(ZipWrite, FailureKeepsTheFinishedEntries)
{
    Scratch s;
    const QString first = s.write("one.bin", noise(2 * 1048576, 1));
    const QString second = s.write("two.txt", "two");
    const QString zip = s.path("part.zip");
    qint64 last_done = 0;
    const std::string err = error_message_of([&] {
        compress_zip({first, second}, zip, std::nullopt, [&](qint64 d, qint64, double) {
            QFile::remove(second);
            last_done = d;
        });
    });
    EXPECT_NE(err.find("two.txt"), std::string::npos) << err;
    EXPECT_EQ(last_done, 2 * 1048576) << "no byte counted twice";
    ASSERT_TRUE(QFileInfo::exists(zip));
    const auto rows = list_zip(zip);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name.toStdString(), "one.bin");
    EXPECT_EQ(run_tool("unzip", {"-tqq", zip}).code, 0);
}

// Both sources vanish: the first is still written from what was read of it, the second fails,
// and writing the finished part again fails too (the first is gone by then). The call fails
// naming the second, leaves no target, and nothing of the call is used after it is gone (the
// archive handle still holding the first entry's source is discarded last).
TEST(ZipWrite, FailureWhereNothingCanBeKeptLeavesNoTarget)
{
    Scratch s;
    const QString first = s.write("one.bin", noise(2 * 1048576, 1));
    const QString second = s.write("two.txt", "two");
    const QString zip = s.path("none.zip");
    const std::string err = error_message_of([&] {
        compress_zip({first, second}, zip, std::nullopt, [&](qint64, qint64, double) {
            QFile::remove(second);
            QFile::remove(first);
        });
    });
    EXPECT_NE(err.find("two.txt"), std::string::npos) << err;
    EXPECT_FALSE(QFileInfo::exists(zip));
    EXPECT_EQ(QDir(s.path("")).entryList(QDir::Files | QDir::Hidden).size(), 0) << "no scratch file left";
}

TEST(ZipWrite, WithoutAesSupportPasswordFailsBeforeTheTargetExists)
{
    Scratch s;
    const QString f = s.write("f.txt", "x");
    const bool saved = HAS_AESZIP;
    HAS_AESZIP = false;
    const QString zip = s.path("f.zip");
    const std::string err = error_message_of([&] { compress_zip({f}, zip, QStringLiteral("pw")); });
    HAS_AESZIP = saved;
    EXPECT_EQ(QString::fromStdString(err), missing_aeszip_text());
    EXPECT_TRUE(QString::fromStdString(err).startsWith(QStringLiteral("ZIP 加密需要扩展库 ")));
    EXPECT_FALSE(QFileInfo::exists(zip));
}

// ---------------------------------------------------------------------------------------------
// Archives written by other tools.

struct ForeignCase {
    const char *label;
    const char *tool;        // "zip" or "7zz"
    const char *args;        // options before the archive name, ';'-separated
    const char *password;    // given to extract_zip; nullptr: none
    const char *error_words; // nullptr: must succeed; else '|'-separated words the error holds
    const char *absent_words = nullptr; // '|'-separated words the error must not hold
};

class ZipForeign : public testing::TestWithParam<ForeignCase> {};

TEST_P(ZipForeign, ExtractsAndLists)
{
    const ForeignCase &c = GetParam();
    if (QString(c.tool) == "7zz" && !HAS_7Z)
        GTEST_SKIP() << "7-Zip is not installed";
    Scratch s;
    s.write("in/说明 文档.txt", "中文内容\n");
    s.write("in/sub/data.bin", noise(300000, 3));
    const QString zip = s.path("foreign.zip");
    QStringList args;
    if (QString(c.tool) == "zip")
        args << "-r" << "-q";
    else
        args << "a" << "-tzip";
    args << QString::fromUtf8(c.args).split(u';', Qt::SkipEmptyParts) << zip << "in";
    const auto made = run_tool(c.tool, args, s.path());
    ASSERT_EQ(made.code, 0) << made.out.toStdString();

    // Listing never needs a password and shows the stored sizes.
    const auto rows = list_zip(zip);
    std::map<QString, ListingRow> by_name;
    for (const auto &r : rows)
        by_name[r.name] = r;
    ASSERT_TRUE(by_name.count(QStringLiteral("in/说明 文档.txt"))) << rows.size();
    ASSERT_TRUE(by_name.count(QStringLiteral("in/sub/data.bin")));
    EXPECT_EQ(by_name[QStringLiteral("in/sub/data.bin")].size, 300000);
    EXPECT_GT(by_name[QStringLiteral("in/sub/data.bin")].packed.value_or(0), 300000 - 1000);
    EXPECT_EQ(by_name[QStringLiteral("in/sub/data.bin")].time.size(), 16);

    std::optional<QString> pw;
    if (c.password)
        pw = QString::fromUtf8(c.password);
    const std::string err = error_message_of([&] { extract_zip(zip, s.path("x"), pw); });
    if (!c.error_words) {
        EXPECT_EQ(err, "(no error)");
        EXPECT_EQ(tree_of(s.path("x/in")), tree_of(s.path("in")));
        EXPECT_EQ(tree_of(s.path("x")).size(), 2u);
        return;
    }
    for (const QString &w : QString(c.error_words).split(u'|'))
        EXPECT_NE(lower(err).find(w.toStdString()), std::string::npos) << err << " lacks " << w.toStdString();
    if (c.absent_words) {
        for (const QString &w : QString(c.absent_words).split(u'|'))
            EXPECT_EQ(lower(err).find(w.toStdString()), std::string::npos) << err << " has " << w.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tools, ZipForeign,
    testing::Values(
        ForeignCase{"infozip_plain", "zip", "", nullptr, nullptr},
        ForeignCase{"infozip_plain_password_ignored", "zip", "", "unused", nullptr},
        ForeignCase{"zipcrypto_right", "zip", "-P;旧密码", "旧密码", nullptr},
        ForeignCase{"zipcrypto_missing", "zip", "-P;旧密码", nullptr, "encrypted|password"},
        ForeignCase{"zipcrypto_wrong", "zip", "-P;旧密码", "nope", "password"},
        ForeignCase{"sevenzip_deflate", "7zz", "-mx=5", nullptr, nullptr},
        ForeignCase{"aes256_right", "7zz", "-mem=AES256;-pOpen Sesame", "Open Sesame", nullptr},
        ForeignCase{"aes256_missing", "7zz", "-mem=AES256;-pOpen Sesame", nullptr, "encrypted|password"},
        ForeignCase{"aes256_wrong", "7zz", "-mem=AES256;-pOpen Sesame", "open sesame", "password"},
        ForeignCase{"aes128_right", "7zz", "-mem=aes128;-pkey 128", "key 128", nullptr},
        ForeignCase{"aes128_missing", "7zz", "-mem=aes128;-pkey 128", nullptr, "encrypted|password"},
        ForeignCase{"aes128_wrong", "7zz", "-mem=aes128;-pkey 128", "key", "password"}),
    [](const auto &info) { return std::string(info.param.label); });

// Without AES support the traditional cipher still works with a password; a WinZip AES entry
// then fails with the reader's own words, which do not lead to a password question.
TEST(ZipWithoutAes, TraditionalCipherStillExtractsAesDoesNot)
{
    Scratch s;
    s.write("in/a.txt", "secret text");
    const QString zc = s.path("zc.zip"), aes = s.path("aes.zip");
    ASSERT_EQ(run_tool("zip", {"-q", "-P", "pw", zc, "in/a.txt"}, s.path()).code, 0);
    const bool saved = HAS_AESZIP;
    HAS_AESZIP = false;
    const std::string zc_err = error_message_of([&] { extract_zip(zc, s.path("x"), QStringLiteral("pw")); });
    std::string aes_err = "(not run)";
    if (HAS_7Z && run_tool("7zz", {"a", "-tzip", "-mem=AES256", "-ppw", aes, "in/a.txt"}, s.path()).code == 0)
        aes_err = error_message_of([&] { extract_zip(aes, s.path("y"), QStringLiteral("pw")); });
    HAS_AESZIP = saved;
    EXPECT_EQ(zc_err, "(no error)");
    EXPECT_EQ(read_all(s.path("x/in/a.txt")), "secret text");
    if (aes_err != "(not run)") {
        EXPECT_NE(aes_err, "(no error)");
        for (const char *w : {"password", "encrypted", "crc", "corrupt"})
            EXPECT_EQ(lower(aes_err).find(w), std::string::npos) << aes_err;
    }
}

// Traditional encryption checks a password against one header byte, so about one wrong
// password in 256 passes the check and the entry then decrypts to garbage. That must still read
// as a password failure, so the user is asked again, not as plain damage.
TEST(ZipTraditionalCipher, WrongPasswordPastTheHeaderCheckStillSaysPassword)
{
    Scratch s;
    s.write("in/a.txt", QByteArray(4000, 'q') + "secret text");
    const QString zc = s.path("zc.zip");
    ASSERT_EQ(run_tool("zip", {"-q", "-P", "right", zc, "in/a.txt"}, s.path()).code, 0);
    std::string slipped;
    for (int i = 0; i < 4000 && slipped.empty(); ++i) {
        const std::string err =
            error_message_of([&] { extract_zip(zc, s.path("x"), QStringLiteral("wrong%1").arg(i)); });
        ASSERT_NE(err, "(no error)");
        if (err.find("damaged") != std::string::npos)
            slipped = err;
    }
    ASSERT_FALSE(slipped.empty()) << "no wrong password got past the header check";
    EXPECT_NE(lower(slipped).find("password"), std::string::npos) << slipped;
}

TEST(ZipList, AesArchiveListsStoredSizesWithoutPassword)
{
    Scratch s;
    s.write("d/text.txt", QByteArray(50000, 'a'));
    const QString zip = s.path("aes.zip");
    compress_zip({s.path("d")}, zip, QStringLiteral("pw"));
    const auto rows = list_zip(zip);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name.toStdString(), "d/text.txt");
    EXPECT_EQ(rows[0].size, 50000);
    // Deflated, plus the AES salt, verifier and authentication code (16 + 2 + 10 bytes).
    ASSERT_TRUE(rows[0].packed.has_value());
    EXPECT_LT(*rows[0].packed, 2000);
    if (HAS_7Z) {
        const auto slt = run_tool("7zz", {"l", "-slt", zip});
        EXPECT_TRUE(slt.out.contains("Packed Size = " + QByteArray::number(*rows[0].packed))) << slt.out.toStdString();
    }
    const std::string err = error_message_of([&] { extract_zip(zip, s.path("x")); });
    EXPECT_NE(lower(err).find("password"), std::string::npos) << err;
    EXPECT_NE(lower(err).find("encrypted"), std::string::npos) << err;
    EXPECT_FALSE(QFileInfo::exists(s.path("x/d/text.txt"))) << "nothing is created before the password is known";
}

TEST(ZipList, TimeTextIsTheStoredDateAndTime)
{
    Scratch s;
    QFile f(s.path("t.zip"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(raw_zip({stored("a.txt", "abc")}));
    f.close();
    const auto rows = list_zip(s.path("t.zip"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].time.toStdString(), "2000-06-15 00:00");
    EXPECT_EQ(rows[0].size, 3);
    EXPECT_EQ(rows[0].packed.value_or(-1), 3);
}
