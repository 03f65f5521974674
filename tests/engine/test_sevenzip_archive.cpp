// 7z archives through the installed 7-Zip program: round trips, the password on standard input,
// archives made by 7zz itself with other coders, and hostile archives. Skipped without 7-Zip.
#include "engine/archive_error.h"
#include "engine/scratch_files.h"
#include "engine/sevenzip_archive.h"
#include "engine/sevenzip_staging.h"
#include "engine/support.h"
#include "engine/zip_archive.h"
#include "tests/engine/fixtures.h"
#include "tests/engine/noise.h"
#include "tests/engine/sevenzip_raw.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif
#include <stdio.h>
#include <sys/stat.h>

using namespace parvela;
using fixtures::noise;
using fixtures::read_all;
using fixtures::run_tool;
using fixtures::tree;
using fixtures::error_of;

namespace {


QString sevenzip() { return sevenzip_program(); }

class SevenZip : public testing::Test {
protected:
    void SetUp() override
    {
        if (!HAS_7Z)
            GTEST_SKIP() << "7-Zip (7zz or 7z) not found";
    }
    // A selection with a Chinese name, an empty folder, a nested one and a binary file.
    QString make_source()
    {
        s.write(u"src/相册/照片 1.txt"_qs, QString::fromUtf8("你好，世界\n").toUtf8());
        s.write(u"src/sub/deeper/data.bin"_qs, noise(300000) + QByteArray("tail"));
        s.mkdir(u"src/空文件夹"_qs);
        s.mkdir(u"src/sub/empty"_qs);
        return s.path(u"src"_qs);
    }
    fixtures::Scratch s;
};

TEST_F(SevenZip, RoundTripKeepsNamesAndEmptyFoldersAndOthersAgree)
{
    const QString src = make_source();
    const QString single = s.write(u"single.txt"_qs, "one file\n");
    const QString arc = s.path(u"out.7z"_qs);
    std::vector<std::pair<qint64, qint64>> calls;
    compress_7z({src, single}, arc, std::nullopt, [&](qint64 d, qint64 t, double) { calls.emplace_back(d, t); });

    const qint64 total = 300004 + QString::fromUtf8("你好，世界\n").toUtf8().size() + 9;
    ASSERT_GE(calls.size(), 2u); // at least once per selected item
    for (size_t i = 1; i < calls.size(); ++i)
        EXPECT_LE(calls[i - 1].first, calls[i].first);
    EXPECT_EQ(calls.back(), std::make_pair(total, total));

    const auto t = run_tool(sevenzip(), {u"t"_qs, arc});
    EXPECT_EQ(t.code, 0) << t.out.toStdString();
    const auto slt = run_tool(sevenzip(), {u"l"_qs, u"-slt"_qs, arc});
    EXPECT_TRUE(slt.out.contains("Method = BCJ LZMA2")) << slt.out.toStdString();

    const Listing rows = list_7z(arc);
    QStringList names;
    for (const auto &r : rows)
        names << r.name;
    names.sort();
    EXPECT_EQ(names, (QStringList{u"single.txt"_qs, u"src/sub/deeper/data.bin"_qs, u"src/相册/照片 1.txt"_qs}));
    for (const auto &r : rows) {
        EXPECT_EQ(r.time.size(), 16) << r.time.toStdString();
        if (r.name == u"single.txt") {
            EXPECT_EQ(r.size, 9);
        }
    }
    EXPECT_EQ(uncompressed_size(arc), total);

    // Into a destination that already holds an older copy: it is overwritten.
    const QString dest = s.path(u"dest"_qs);
    s.write(u"dest/single.txt"_qs, "old and longer content\n");
    std::vector<std::tuple<qint64, qint64, double>> xcalls;
    extract_7z(arc, dest, std::nullopt, [&](qint64 d, qint64 t, double r) { xcalls.emplace_back(d, t, r); });
    EXPECT_EQ(xcalls.size(), 1u);
    EXPECT_EQ(xcalls.at(0), std::make_tuple(qint64(0), qint64(0), 0.0));
    auto want = tree(s.path());
    QMap<QString, QByteArray> expected;
    for (auto it = want.begin(); it != want.end(); ++it)
        if (it.key().startsWith(u"src"_qs))
            expected[it.key()] = it.value();
    expected[u"single.txt"_qs] = "one file\n";
    EXPECT_EQ(tree(dest), expected);
    EXPECT_TRUE(QFileInfo(dest + u"/src/sub/empty"_qs).isDir());
    EXPECT_TRUE(QFileInfo(dest + u"/src/空文件夹"_qs).isDir());
}

TEST_F(SevenZip, TargetIsCreatedAfreshUnderExactlyItsName)
{
    const QString a = s.write(u"a.txt"_qs, "a");
    const QString b = s.write(u"b.txt"_qs, "b");
    // 7-Zip's `a` would add to an existing archive and append ".7z" to a name without one.
    const QString target = s.path(u"backup"_qs);
    compress_7z({a}, target);
    compress_7z({b}, target);
    EXPECT_FALSE(QFileInfo::exists(target + u".7z"_qs));
    const Listing rows = list_7z(target);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, u"b.txt"_qs);
    EXPECT_EQ(QDir(s.path()).entryList(QDir::Files).size(), 3); // no scratch file left

    // Names that look like switches or list files are only names.
    QDir::setCurrent(s.path());
    s.write(u"-snld"_qs, "dash");
    s.write(u"@list"_qs, "at");
    compress_7z({u"-snld"_qs, u"@list"_qs}, u"-x.7z"_qs);
    const QString dest = s.path(u"out"_qs);
    extract_7z(u"-x.7z"_qs, dest);
    EXPECT_EQ(read_all(dest + u"/-snld"_qs), "dash");
    EXPECT_EQ(read_all(dest + u"/@list"_qs), "at");
}

TEST_F(SevenZip, FailuresAreErrorsNotSuccess)
{
    const QString src = make_source();
    // Without a file argument 7-Zip would pack its working folder.
    EXPECT_EQ(error_of([&] { compress_7z({}, s.path(u"none.7z"_qs)); }), u"nothing to compress"_qs);
    EXPECT_FALSE(QFileInfo::exists(s.path(u"none.7z"_qs)));
    // A selected item that does not exist: 7-Zip writes the rest and warns; that is a failure.
    EXPECT_NE(error_of([&] { compress_7z({src, s.path(u"missing"_qs)}, s.path(u"p.7z"_qs)); }), u"(no error)"_qs);

    const QString arc = s.path(u"good.7z"_qs);
    compress_7z({src}, arc);
    const QByteArray bytes = read_all(arc);
    struct Damage {
        const char *name;
        QByteArray data;
        std::vector<const char *> any_of;
    };
    QByteArray flipped = bytes;
    flipped[200] = char(flipped[200] ^ 0x55); // inside the packed stream
    const std::vector<Damage> cases{
        {"truncated.7z", bytes.left(bytes.size() / 2), {"corrupt", "crc"}},
        {"flipped.7z", flipped, {"corrupt", "crc"}},
        {"garbage.7z", QByteArray(4000, 'g'), {"archive"}},
    };
    for (const Damage &d : cases) {
        SCOPED_TRACE(d.name);
        const QString p = s.write(QString::fromLatin1(d.name), d.data);
        const QString text =
            error_of([&] { extract_7z(p, s.path(u"x/"_qs + QString::fromLatin1(d.name) + u"/deeper"_qs)); }).toLower();
        EXPECT_NE(text, u"(no error)"_qs);
        EXPECT_FALSE(text.contains(u"password"_qs)) << text.toStdString();
        bool found = false;
        for (const char *w : d.any_of)
            found = found || text.contains(QLatin1String(w));
        EXPECT_TRUE(found) << text.toStdString();
    }
    // What cannot be opened as an archive leaves no destination folder behind.
    EXPECT_FALSE(QFileInfo::exists(s.path(u"x/garbage.7z"_qs)));
    EXPECT_EQ(uncompressed_size(s.path(u"garbage.7z"_qs)), 0);
    EXPECT_EQ(uncompressed_size(s.path(u"nowhere.7z"_qs)), 0);
}

// A solid archive of 3,000 files made by 7zz, spoiled early in its packed stream: 7-Zip names
// some 2,900 failing entries, over 300 KB of messages. The error names the first of them, as
// `7zz t` does, whole, and every name it shows is an entry's whole name.
TEST_F(SevenZip, DamageIsNamedByTheFirstFailingEntryWhole)
{
    QStringList names;
    for (int i = 0; i < 3000; ++i) {
        names << QStringLiteral("many/dir%1/subfolder_with_a_long_name/entry_%2_with_a_rather_long_file_name.txt")
                     .arg(i % 30, 2, 10, QLatin1Char('0'))
                     .arg(i, 5, 10, QLatin1Char('0'));
        s.write(names.back(), QByteArray("line ").append(QByteArray::number(i)).append('\n').repeated(50));
    }
    const QString good = s.path(u"many.7z"_qs);
    ASSERT_EQ(run_tool(sevenzip(), {u"a"_qs, u"-bso0"_qs, u"-bsp0"_qs, good, u"many"_qs}, s.path(QString())).code, 0);
    QByteArray bytes = read_all(good);
    bytes[200] = char(bytes[200] ^ 0x55);
    const QString arc = s.write(u"many-damaged.7z"_qs, bytes);

    const auto own = run_tool(sevenzip(), {u"t"_qs, u"-bso0"_qs, u"-bsp0"_qs, u"--"_qs, arc});
    const QString said = QString::fromUtf8(own.out);
    const qsizetype at = said.indexOf(u"ERROR: "_qs);
    ASSERT_GE(at, 0) << own.out.toStdString();
    const QString first = said.mid(at).section(u'\n', 0, 0).section(u" : "_qs, 1).trimmed();
    ASSERT_TRUE(names.contains(first)) << first.toStdString();
    ASSERT_GT(own.out.size(), 200 * 1024);

    const QString text = error_of([&] { test_7z(arc); });
    EXPECT_TRUE(text.contains(first)) << text.toStdString();
    EXPECT_TRUE(text.toLower().contains(u"crc"_qs) || text.toLower().contains(u"corrupt"_qs)) << text.toStdString();
    for (const QString &part : text.split(u"; "_qs)) {
        if (!part.contains(u" : "_qs))
            continue;
        const QString name = part.section(u" : "_qs, 1).trimmed();
        EXPECT_TRUE(names.contains(name)) << name.toStdString();
    }
}

// No password / wrong password / right password, with 7-Zip reading it from standard input.
TEST_F(SevenZip, EncryptedArchiveTrio)
{
    const QString src = make_source();
    const QString arc = s.path(u"secret.7z"_qs);
    const QString pw = QStringLiteral(" 密码 with spaces ");
    compress_7z({src}, arc, pw);

    const auto slt = run_tool(sevenzip(), {u"l"_qs, u"-slt"_qs, arc});
    EXPECT_TRUE(slt.out.contains("7zAES")) << slt.out.toStdString();
    EXPECT_TRUE(slt.out.contains("Encrypted = +"));
    // The header is not encrypted: names list without the password.
    EXPECT_EQ(list_7z(arc).size(), 2u);
    const auto t = run_tool(sevenzip(), {u"t"_qs, u"-p"_qs + pw, arc});
    EXPECT_EQ(t.code, 0) << t.out.toStdString();

    const QString none = error_of([&] { extract_7z(arc, s.path(u"none"_qs)); });
    EXPECT_TRUE(none.contains(u"password"_qs)) << none.toStdString();
    const QString empty = error_of([&] { extract_7z(arc, s.path(u"empty"_qs), QString()); });
    EXPECT_TRUE(empty.contains(u"password"_qs)) << empty.toStdString();
    // 7-Zip says "Wrong password?"; the word is kept so the user is asked again.
    const QString wrong = error_of([&] { extract_7z(arc, s.path(u"wrong"_qs), u"not it"_qs); });
    EXPECT_TRUE(wrong.contains(u"password"_qs)) << wrong.toStdString();
    EXPECT_TRUE(pw.trimmed() != pw); // trailing spaces belong to the password
    const QString trimmed = error_of([&] { extract_7z(arc, s.path(u"trimmed"_qs), pw.trimmed()); });
    EXPECT_TRUE(trimmed.contains(u"password"_qs)) << trimmed.toStdString();

    extract_7z(arc, s.path(u"right"_qs), pw);
    EXPECT_EQ(read_all(s.path(u"right/src/相册/照片 1.txt"_qs)), QString::fromUtf8("你好，世界\n").toUtf8());
}

TEST_F(SevenZip, EncryptedHeadersFromOthersNeedThePassword)
{
    const QString src = make_source();
    const QString arc = s.path(u"mhe.7z"_qs);
    const auto made = run_tool(sevenzip(), {u"a"_qs, u"-t7z"_qs, u"-mhe=on"_qs, u"-pzz密"_qs, arc, src});
    ASSERT_EQ(made.code, 0) << made.out.toStdString();

    EXPECT_TRUE(error_of([&] { list_7z(arc); }).contains(u"password"_qs));
    EXPECT_TRUE(error_of([&] { list_7z(arc, u"wrong"_qs); }).contains(u"password"_qs));
    EXPECT_TRUE(error_of([&] { extract_7z(arc, s.path(u"no"_qs)); }).contains(u"password"_qs));
    EXPECT_EQ(uncompressed_size(arc), 0); // opened without a password
    EXPECT_EQ(list_7z(arc, u"zz密"_qs).size(), 2u);
    extract_7z(arc, s.path(u"yes"_qs), u"zz密"_qs);
    EXPECT_EQ(read_all(s.path(u"yes/src/sub/deeper/data.bin"_qs)).size(), 300004);
}

// The real child's argument list (read from /proc by a wrapper that then runs 7-Zip) never holds
// the password, for writing, listing and extracting.
TEST_F(SevenZip, PasswordNeverOnTheChildsCommandLine)
{
    SKIP_ON_WINDOWS("the stand-in 7-Zip is a shell script reading /proc");
    if (!QFileInfo::exists(u"/proc/self/cmdline"_qs))
        GTEST_SKIP() << "no /proc";
    const QString log = s.path(u"cmdlines"_qs);
    const QString wrapper = s.write(u"wrap7z"_qs, QStringLiteral("#!/bin/sh\ncat /proc/$$/cmdline >> '%1'\necho >> '%1'\nexec '%2' \"$@\"\n")
                                                     .arg(log, sevenzip()).toUtf8());
    QFile::setPermissions(wrapper, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString real = sevenzip();
    force_sevenzip_program(wrapper);
    const QString pw = u"Hunter2-very-secret"_qs;
    const QString src = make_source();
    const QString arc = s.path(u"w.7z"_qs);
    compress_7z({src}, arc, pw);
    list_7z(arc, pw);
    extract_7z(arc, s.path(u"wout"_qs), pw);
    force_sevenzip_program(real);

    const QByteArray lines = read_all(log);
    EXPECT_EQ(lines.count('\n'), 4); // a, l (before x), x, l
    EXPECT_TRUE(lines.contains(QFile::encodeName(arc)));
    EXPECT_FALSE(lines.contains(pw.toUtf8()));
    EXPECT_EQ(read_all(s.path(u"wout/src/sub/deeper/data.bin"_qs)).size(), 300004);
}

// Archives made by 7zz with coders this program never writes.
struct Coder {
    const char *name;
    QStringList switches;
};

void PrintTo(const Coder &c, std::ostream *os) { *os << c.name; }

class SevenZipInterop : public SevenZip, public testing::WithParamInterface<Coder> {};

TEST_P(SevenZipInterop, ExtractsAndLists)
{
    const QString src = make_source();
    const QString arc = s.path(u"other.7z"_qs);
    const auto made = run_tool(sevenzip(), QStringList{u"a"_qs, u"-t7z"_qs} + GetParam().switches + QStringList{arc, src});
    ASSERT_EQ(made.code, 0) << made.out.toStdString();
    const Listing rows = list_7z(arc);
    EXPECT_EQ(rows.size(), 2u);
    const QString dest = s.path(u"dest"_qs);
    extract_7z(arc, dest);
    QMap<QString, QByteArray> want;
    for (auto [k, v] : tree(s.path()).asKeyValueRange())
        if (k.startsWith(u"src"_qs))
            want[k] = v;
    EXPECT_EQ(tree(dest), want);
}

INSTANTIATE_TEST_SUITE_P(Coders, SevenZipInterop,
                         testing::Values(Coder{"PPMd", {u"-m0=PPMd"_qs}}, Coder{"BCJ2", {u"-m0=BCJ2"_qs, u"-m1=LZMA"_qs, u"-m2=LZMA"_qs, u"-m3=LZMA"_qs, u"-mb0:1"_qs, u"-mb0s1:2"_qs, u"-mb0s2:3"_qs}},
                                         Coder{"LZMA", {u"-m0=LZMA"_qs, u"-ms=off"_qs}}, Coder{"Copy", {u"-m0=Copy"_qs}},
                                         Coder{"Deflate64", {u"-m0=Deflate64"_qs, u"-mtm-"_qs}}),
                         [](const auto &info) { return std::string(info.param.name); });

// A 7z archive whose names and links try to leave the destination, made by libarchive's 7z
// writer (bsdtar --format 7zip, names rewritten with -s).
TEST_F(SevenZip, HostileArchiveWritesNothingOutsideTheDestination)
{
    SKIP_ON_WINDOWS("symbolic links in the fixture");
    if (!fixtures::have_tool(u"bsdtar"_qs))
        GTEST_SKIP() << "bsdtar not found";
    const QString outside = s.mkdir(u"outside"_qs);
    const QString abs = outside + u"/abs.txt"_qs;
    s.write(u"h/x"_qs, "evil");
    s.write(u"h/ok.txt"_qs, "safe");
    s.write(u"h/y"_qs, "y");
    s.write(u"h/t"_qs, "through");
    s.write(u"h/a"_qs, "abs");
    std::filesystem::create_symlink(outside.toStdString(), s.path(u"h/rootlink"_qs).toStdString());
    std::filesystem::create_symlink("/", s.path(u"h/slash"_qs).toStdString());
    std::filesystem::create_symlink("ok.txt", s.path(u"h/rel"_qs).toStdString());
    const QString arc = s.path(u"hostile.7z"_qs);
    const auto made = run_tool(u"bsdtar"_qs,
                               {u"-P"_qs, u"-cf"_qs, arc, u"--format"_qs, u"7zip"_qs, u"-s"_qs, u"|^x$|../x|"_qs,
                                u"-s"_qs, u"|^y$|a/../../y|"_qs, u"-s"_qs, u"|^a$|"_qs + abs + u"|"_qs, u"-s"_qs,
                                u"|^t$|rootlink/through.txt|"_qs, u"x"_qs, u"ok.txt"_qs, u"y"_qs, u"a"_qs,
                                u"rootlink"_qs, u"slash"_qs, u"rel"_qs, u"t"_qs},
                               s.path(u"h"_qs));
    ASSERT_EQ(made.code, 0) << made.out.toStdString();
    ASSERT_EQ(list_7z(arc).size(), 8u);

    const QString dest = s.mkdir(u"d1/d2/dest"_qs);
    extract_7z(arc, dest);
    EXPECT_TRUE(tree(outside).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(s.path(u"d1/d2/x"_qs)));
    EXPECT_FALSE(QFileInfo::exists(s.path(u"d1/y"_qs)));
    const auto got = tree(dest);
    EXPECT_EQ(got.value(u"ok.txt"_qs), "safe");
    for (const QString &k : got.keys()) {
        EXPECT_FALSE(k.endsWith(u" -> link"_qs)) << k.toStdString();
        EXPECT_FALSE(k == u"x"_qs || k == u"a/y"_qs || k.contains(u"abs.txt"_qs)) << "rewritten entry kept: " << k.toStdString();
    }
}

// A link already in the destination is refused, as ZIP and tar refuse it: 7-Zip on its own would
// write through a linked folder (and replaces a linked file).
TEST_F(SevenZip, RefusesALinkAlreadyInTheDestination)
{
    SKIP_ON_WINDOWS("symbolic links in the destination");
    const QString outside = s.mkdir(u"outside"_qs);
    s.write(u"outside/keep.txt"_qs, "keep");
    s.write(u"p/sub/f.txt"_qs, "new");
    s.write(u"p/keep.txt"_qs, "replaced");
    const QString arc = s.path(u"p.7z"_qs);
    const auto made = run_tool(sevenzip(), {u"a"_qs, u"-t7z"_qs, arc, u"sub"_qs, u"keep.txt"_qs}, s.path(u"p"_qs));
    ASSERT_EQ(made.code, 0) << made.out.toStdString();

    for (const char *link : {"sub", "keep.txt"}) {
        SCOPED_TRACE(link);
        const QString dest = s.mkdir(u"dest_"_qs + QLatin1String(link));
        std::filesystem::create_symlink((outside + u'/' + QLatin1String(link)).toStdString(),
                                        (dest + u'/' + QLatin1String(link)).toStdString());
        const QString text = error_of([&] { extract_7z(arc, dest); });
        EXPECT_TRUE(text.contains(u"symbolic link"_qs)) << text.toStdString();
        EXPECT_EQ(tree(outside), (QMap<QString, QByteArray>{{u"keep.txt"_qs, "keep"}}));
    }
}

// Nothing of the private folder 7-Zip writes into is left in the destination.
bool no_private_folder(const QString &dest)
{
    for (const QString &n : QDir(dest).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
        if (n.startsWith(u".parvela-7z-"_qs))
            return false;
    return true;
}

// An archive of many solid blocks, large enough to be extracted by several runs of 7-Zip side by
// side: every file comes out once and whole, whatever its name (a line break, names that differ
// only in case in two blocks, a file among folders), the folders too, and no link; with a password
// as well; a damaged block fails the whole extraction.
int blocks_of(const QByteArray &listing)
{
    const qsizetype at = listing.indexOf("\nBlocks = ");
    return at < 0 ? 0 : listing.mid(at + 10, listing.indexOf('\n', at + 1) - at - 10).trimmed().toInt();
}

struct Blocked {
    const char *name;
    QStringList switches;
    int blocks; // at least; 1: exactly one (7-Zip's own solid archive, cut in two from enough cores on)
};

void PrintTo(const Blocked &c, std::ostream *os) { *os << c.name; }

class SevenZipBlocks : public SevenZip, public testing::WithParamInterface<Blocked> {};

TEST_P(SevenZipBlocks, SideBySideEveryFileOnceAndWhole)
{
    SKIP_ON_WINDOWS("names told apart by case alone, a line break in a name, symbolic links (-snl)");
    QMap<QString, QByteArray> want;
    auto put = [&](const QString &rel, const QByteArray &data) {
        s.write(u"src/"_qs + rel, data);
        want[u"src/"_qs + rel] = data;
    };
    for (int i = 0; i < 12; ++i)
        put(QStringLiteral("big/%1/part-%2.bin").arg(i % 3).arg(i), noise(512 * 1024, quint32(i)));
    // Many small files: a single block of them is cut in two (its files cost more than its bytes).
    for (int i = 0; i < 400; ++i)
        put(QStringLiteral("small/f%1.txt").arg(i), QByteArray("text ").repeated(i % 40 + 1));
    put(u"inc/xt_MARK.h"_qs, "upper\n");
    put(u"inc/xt_mark.h"_qs, "lower\n");
    put(u"odd/a\nb.txt"_qs, "line break\n");
    put(u"odd/a_c.txt"_qs, "underscore\n");
    put(QString::fromUtf8("中文/文件.txt"), "zh\n");
    put(u"empty.txt"_qs, {});
    s.mkdir(u"src/nothing/inside"_qs);
    want[u"src/nothing/"_qs] = {};
    want[u"src/nothing/inside/"_qs] = {};
    for (const QString &d : {u"src/"_qs, u"src/big/"_qs, u"src/big/0/"_qs, u"src/big/1/"_qs, u"src/big/2/"_qs,
                             u"src/small/"_qs, u"src/inc/"_qs, u"src/odd/"_qs, QString::fromUtf8("src/中文/")})
        want[d] = {};
    ASSERT_TRUE(QFile::link(u"small/f1.txt"_qs, s.path(u"src/to-file"_qs)));
    ASSERT_TRUE(QFile::link(u"big"_qs, s.path(u"src/to-folder"_qs)));

    const QString arc = s.path(u"blocks.7z"_qs);
    const auto made = run_tool(sevenzip(), QStringList{u"a"_qs, u"-t7z"_qs, u"-mx=1"_qs, u"-snl"_qs} +
                                               GetParam().switches + QStringList{arc, u"src"_qs},
                               s.path());
    ASSERT_EQ(made.code, 0) << made.out.toStdString();
    const auto slt = run_tool(sevenzip(), {u"l"_qs, u"-slt"_qs, u"-pparvela"_qs, arc});
    if (GetParam().blocks == 1)
        ASSERT_EQ(blocks_of(slt.out), 1) << slt.out.left(600).toStdString();
    else
        ASSERT_GE(blocks_of(slt.out), GetParam().blocks) << slt.out.left(600).toStdString();
    ASSERT_GT(QFileInfo(arc).size(), 4 * 1048576);

    const QString dest = s.path(u"dest"_qs);
    s.write(u"dest/src/small/f3.txt"_qs, "an older copy, longer than the new one\n");
    const std::optional<QString> pw =
        GetParam().switches.contains(u"-pparvela"_qs) ? std::optional<QString>(u"parvela"_qs) : std::nullopt;
    extract_7z(arc, dest, pw);
    EXPECT_EQ(tree(dest), want);
    EXPECT_TRUE(no_private_folder(dest));

    // A damaged byte in the middle of the data: an error, never a success.
    QFile f(arc);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    for (qint64 at : {f.size() / 3, f.size() / 2}) {
        f.seek(at);
        char c = 0;
        f.getChar(&c);
        f.seek(at);
        f.putChar(char(c ^ 0x55));
    }
    f.close();
    const QString err = error_of([&] { extract_7z(arc, s.path(u"dest2"_qs), pw); });
    EXPECT_NE(err, u"(no error)"_qs);
    EXPECT_TRUE(err.contains(u"corrupt"_qs, Qt::CaseInsensitive) || err.contains(u"crc"_qs, Qt::CaseInsensitive))
        << err.toStdString();
    EXPECT_TRUE(no_private_folder(s.path(u"dest2"_qs)));
}

INSTANTIATE_TEST_SUITE_P(Archives, SevenZipBlocks,
                         testing::Values(Blocked{"plain", {u"-ms=4f"_qs}, 10},
                                         Blocked{"encrypted", {u"-ms=4f"_qs, u"-pparvela"_qs, u"-mhe=off"_qs}, 10},
                                         Blocked{"one_block", {u"-ms=on"_qs}, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

// What compress_7z writes of a tree large enough to be cut into solid blocks: 7-Zip tests it, and
// bsdtar, 7-Zip's own extraction and extract_7z all give back the tree byte for byte.
TEST_F(SevenZip, OurBlockedArchiveReadByOthersByteForByte)
{
    if (!fixtures::have_tool(u"bsdtar"_qs))
        GTEST_SKIP() << "bsdtar not found";
    for (int i = 0; i < 5; ++i)
        s.write(QStringLiteral("tree/noise/n%1.bin").arg(i), noise(7 * 1048576, quint32(100 + i)));
    for (int i = 0; i < 200; ++i)
        s.write(QStringLiteral("tree/text/%1/t%2.txt").arg(i % 7).arg(i),
                QStringLiteral("第 %1 行 line of text %1\n").arg(i).toUtf8().repeated(50 + i));
    s.mkdir(u"tree/空文件夹"_qs);
    const QString arc = s.path(u"ours.7z"_qs);
    {
        // On two cores (the child inherits the mask) 36 MiB make three solid blocks; on many
        // cores each block holds an LZMA2 block per pair of cores, and they would make one.
#ifdef _WIN32
        DWORD_PTR all = 0, system = 0, two = 0;
        ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &all, &system));
        for (DWORD_PTR bit = 1, n = 0; bit != 0 && n < 2; bit <<= 1)
            if (all & bit) {
                two |= bit;
                ++n;
            }
        ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), two));
        compress_7z({s.path(u"tree"_qs)}, arc);
        ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), all));
#else
        cpu_set_t all, two;
        ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
        CPU_ZERO(&two);
        for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; ++c)
            if (CPU_ISSET(c, &all)) {
                CPU_SET(c, &two);
                ++n;
            }
        ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
        compress_7z({s.path(u"tree"_qs)}, arc);
        ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
#endif
    }
    const auto slt = run_tool(sevenzip(), {u"l"_qs, u"-slt"_qs, arc});
    ASSERT_TRUE(slt.out.contains("Method = BCJ LZMA2")) << slt.out.toStdString();
    ASSERT_GE(blocks_of(slt.out), 2) << slt.out.left(600).toStdString();
    const auto t = run_tool(sevenzip(), {u"t"_qs, arc});
    EXPECT_EQ(t.code, 0) << t.out.toStdString();

    const auto want = tree(s.path(u"tree"_qs));
    const auto by_bsdtar = run_tool(u"bsdtar"_qs, {u"-xf"_qs, arc, u"-C"_qs, s.mkdir(u"bsdtar"_qs)});
    EXPECT_EQ(by_bsdtar.code, 0) << by_bsdtar.out.toStdString();
    EXPECT_EQ(tree(s.path(u"bsdtar/tree"_qs)), want);
    const auto by_7zz = run_tool(sevenzip(), {u"x"_qs, u"-o"_qs + s.path(u"7zz"_qs), arc});
    EXPECT_EQ(by_7zz.code, 0) << by_7zz.out.toStdString();
    EXPECT_EQ(tree(s.path(u"7zz/tree"_qs)), want);
    extract_7z(arc, s.path(u"ours"_qs));
    EXPECT_EQ(tree(s.path(u"ours/tree"_qs)), want);
}


// An entry the skip rule refuses comes later in the archive under a name that, as 7-Zip would
// write it, is the name of an entry extracted: that entry keeps its own bytes ("../x" is written
// as "x", "/d/f" as "d/f", a named pipe as an empty file).
#ifndef _WIN32 // a named pipe (mkfifo) in the destination: Windows has none
TEST_F(SevenZip, ARefusedEntryNeverTakesThePlaceOfAnother)
{
    struct Case {
        const char *name;
        QString archive;
        const char *file; // the entry extracted
        QByteArray bytes;
        bool may_be_left_out; // 7-Zip's exclusion of the pipe's name takes the file of that name too
    };
    std::vector<Case> cases{
        {"parent", s.write(u"parent.7z"_qs, fixtures::raw_7z({{u"x"_qs, "good"}, {u"../x"_qs, "evil"}})), "x", "good", false},
        {"absolute", s.write(u"absolute.7z"_qs, fixtures::raw_7z({{u"d/f"_qs, "good"}, {u"/d/f"_qs, "evil"}})), "d/f", "good", false},
    };
    if (fixtures::have_tool(u"bsdtar"_qs)) {
        s.write(u"pipe/p"_qs, "good");
        ASSERT_EQ(mkfifo(QFile::encodeName(s.path(u"pipe/q"_qs)).constData(), 0644), 0);
        const QString arc = s.path(u"pipe.7z"_qs);
        const auto made = run_tool(u"bsdtar"_qs, {u"-cf"_qs, arc, u"--format"_qs, u"7zip"_qs, u"-s"_qs, u"|^q$|p|"_qs,
                                                  u"p"_qs, u"q"_qs},
                                   s.path(u"pipe"_qs));
        ASSERT_EQ(made.code, 0) << made.out.toStdString();
        cases.push_back({"pipe", arc, "p", "good", true});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString dest = s.path(QStringLiteral("dest-%1").arg(QLatin1String(c.name)));
        extract_7z(c.archive, dest);
        EXPECT_TRUE(no_private_folder(dest));
        const QString file = dest + u'/' + QLatin1String(c.file);
        if (!c.may_be_left_out || QFileInfo::exists(file))
            EXPECT_EQ(read_all(file), c.bytes);
    }
}
#endif

// Names with a line break or a carriage return, refused ones among them. The listing shows a
// line break as '_', so what is moved is matched by its characters ("notes\n.txt" is not the entry
// "notes_.txt"), and what 7-Zip would make of a refused name ("../notes\n.txt" as "notes\n.txt",
// "/todo\n.txt" as "todo\n.txt") is left out of its work: every entry extracted keeps its bytes.
TEST_F(SevenZip, RefusedNamesWithLineBreaksTakeNoOthersPlace)
{
    SKIP_ON_WINDOWS("names holding line breaks, which Windows cannot hold");
    const QString arc = s.write(u"breaks.7z"_qs, fixtures::raw_7z({{u"notes_.txt"_qs, "plain notes"},
                                                                    {u"../notes\n.txt"_qs, "evil 1"},
                                                                    {u"todo\n.txt"_qs, "todo data"},
                                                                    {u"/todo\n.txt"_qs, "evil 2"},
                                                                    {u"cr\r.txt"_qs, "cr data"},
                                                                    {u"/cr\r.txt"_qs, "evil 3"}}));
    const QString dest = s.path(u"dest"_qs);
    extract_7z(arc, dest);
    const std::map<QString, QByteArray> want{
        {u"notes_.txt"_qs, "plain notes"}, {u"todo\n.txt"_qs, "todo data"}, {u"cr\r.txt"_qs, "cr data"}};
    EXPECT_EQ(fixtures::tree_of(dest), want);
    EXPECT_TRUE(no_private_folder(dest));
}

// Names 7-Zip's listing shows otherwise than it writes them (a line break shown as '_', a
// carriage return at the end of the line, a lone UTF-16 surrogate), each aimed at a folder
// outside through a link already in the destination.
struct Escape {
    const char *name;
    QString entry;
};

void PrintTo(const Escape &e, std::ostream *os) { *os << e.name; }

class SevenZipShownOtherwise : public SevenZip, public testing::WithParamInterface<Escape> {};

TEST_P(SevenZipShownOtherwise, NothingLandsThroughALink)
{
    SKIP_ON_WINDOWS("a symbolic link in the destination");
    const QString outside = s.mkdir(u"outside"_qs);
    const QString dest = s.mkdir(u"dest"_qs);
    std::filesystem::create_symlink(outside.toStdString(), (dest + u"/lnk"_qs).toStdString());
    const QString arc = s.write(u"hostile.7z"_qs, fixtures::raw_7z({{GetParam().entry, "evil"}, {u"ok.txt"_qs, "fine"}}));
    ASSERT_EQ(list_7z(arc).size(), 2u);

    const QString text = error_of([&] { extract_7z(arc, dest); });
    EXPECT_TRUE(text == u"(no error)"_qs || text.contains(u"symbolic link"_qs)) << text.toStdString();
    EXPECT_TRUE(tree(outside).isEmpty()) << tree(outside).keys().join(u' ').toStdString();
    EXPECT_TRUE(no_private_folder(dest));
    if (text == u"(no error)"_qs) {
        EXPECT_EQ(read_all(dest + u"/ok.txt"_qs), "fine");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, SevenZipShownOtherwise,
    testing::Values(Escape{"AbsoluteWithLineBreak", u"/lnk/x\n.txt"_qs}, Escape{"ParentWithCarriageReturn", u"../lnk/x\r"_qs},
                    Escape{"AbsoluteWithLoneSurrogate", u"/lnk/x"_qs + QChar(0xD800)},
                    Escape{"ParentFolderWithLineBreak", u"../lnk/d\n/y.txt"_qs},
                    Escape{"InsideWithLineBreak", u"lnk/x\n.txt"_qs},
                    Escape{"InsideWithLoneSurrogate", u"lnk/"_qs + QChar(0xDC01) + u".txt"_qs}),
    [](const auto &info) { return std::string(info.param.name); });

// Names that are odd but harmless are extracted under the names 7-Zip gives them, though its
// listing shows them otherwise.
TEST_F(SevenZip, OddNamesAreExtracted)
{
    const QString arc = s.write(u"odd.7z"_qs, fixtures::raw_7z({{u"d/a\nb.txt"_qs, "nl"},
                                                                 {u"c\r"_qs, "cr"},
                                                                 {u"e\x01"_qs + u"f"_qs, "ctl"},
                                                                 {u"s"_qs + QChar(0xD800) + u".txt"_qs, "sur"},
                                                                 {u"empty"_qs, {}, true}}));
    const QString dest = s.path(u"dest"_qs);
    extract_7z(arc, dest);
    const auto got = fixtures::tree_of(dest);
    EXPECT_EQ(got.at(u"d/a\nb.txt"_qs), "nl");
    EXPECT_EQ(got.at(u"c\r"_qs), "cr");
    EXPECT_EQ(got.at(u"e\x01"_qs + u"f"_qs), "ctl");
    EXPECT_EQ(got.size(), 4u);
    // Its name on disk is not UTF-8 (7-Zip writes the surrogate's own three bytes): looked for by
    // the system's bytes, which a QString would not give back.
    bool surrogate = false;
    for (const auto &e : std::filesystem::directory_iterator(dest.toStdString())) {
        if (!e.is_regular_file())
            continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        surrogate = surrogate || (e.path().filename().string().rfind("s", 0) == 0 && bytes == "sur");
    }
    EXPECT_TRUE(surrogate);
    EXPECT_TRUE(QFileInfo(dest + u"/empty"_qs).isDir());
    EXPECT_TRUE(no_private_folder(dest));
}

// A folder of the destination swapped for a link to another folder, again and again, while a
// 7z of 5,000 files (20 MB) is extracted into it: nothing lands in the other folder.
#ifndef _WIN32 // the swap of a folder for a link mid-run uses renameat2(RENAME_EXCHANGE), Linux only
TEST_F(SevenZip, AFolderSwappedForALinkMidwayRedirectsNothing)
{
    const QString src = s.mkdir(u"src/sub"_qs);
    for (int i = 0; i < 5000; ++i)
        s.write(QStringLiteral("src/sub/f%1.txt").arg(i, 4, 10, QChar(u'0')), noise(4096, quint32(i)));
    const QString arc = s.path(u"many.7z"_qs);
    const auto made = run_tool(sevenzip(), {u"a"_qs, u"-t7z"_qs, u"-mx=1"_qs, arc, u"sub"_qs}, s.path(u"src"_qs));
    ASSERT_EQ(made.code, 0) << made.out.toStdString();
    const QString outside = s.mkdir(u"outside"_qs);
    const QString dest = s.mkdir(u"dest/sub"_qs).chopped(4);

    std::atomic<bool> done{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        // The folder and a link to the other folder trade names in one step, and back.
        const QByteArray sub = QFile::encodeName(dest + u"/sub"_qs), lnk = QFile::encodeName(dest + u"/lnk"_qs);
        std::filesystem::create_symlink(outside.toStdString(), lnk.toStdString());
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // From the moment the first file is written (a check made before that sees no link).
        while (!done && !QDirIterator(dest, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories).hasNext() &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        while (!done && std::chrono::steady_clock::now() < until) {
            if (renameat2(AT_FDCWD, sub.constData(), AT_FDCWD, lnk.constData(), RENAME_EXCHANGE) != 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            renameat2(AT_FDCWD, sub.constData(), AT_FDCWD, lnk.constData(), RENAME_EXCHANGE);
            ++swaps;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    const QString text = error_of([&] { extract_7z(arc, dest); });
    done = true;
    swapper.join();
    EXPECT_GT(swaps.load(), 0);
    EXPECT_TRUE(text == u"(no error)"_qs || text.contains(u"symbolic link"_qs)) << text.toStdString();
    EXPECT_TRUE(tree(outside).isEmpty()) << tree(outside).size() << " files landed outside";
    EXPECT_TRUE(no_private_folder(dest));
}
#endif

// Into a destination that already holds some of it, a 7z leaves what a ZIP of the same files
// leaves: folders merged, files replaced (their other hard links keep the old bytes), files'
// times those of the archive.
TEST_F(SevenZip, LeavesTheDestinationAsAZipExtractionWould)
{
    s.write(u"src/a/b.txt"_qs, "b new");
    s.write(u"src/a/c/d.txt"_qs, "d new");
    s.write(u"src/e.txt"_qs, "e new");
    const QDateTime when = QDateTime::fromSecsSinceEpoch(1000000000);
    for (const char *f : {"src/a/b.txt", "src/a/c/d.txt", "src/e.txt"}) {
        QFile file(s.path(QString::fromLatin1(f)));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        file.setFileTime(when, QFileDevice::FileModificationTime);
    }
    const QString sz = s.path(u"x.7z"_qs), zip = s.path(u"x.zip"_qs);
    compress_7z({s.path(u"src"_qs)}, sz);
    compress_zip({s.path(u"src"_qs)}, zip);

    auto prepare = [&](const QString &name) {
        s.write(name + u"/src/a/keep.txt"_qs, "keep");
        s.write(name + u"/src/e.txt"_qs, "e old");
        s.mkdir(name + u"/src/a/c"_qs);
        std::filesystem::create_hard_link(s.path(name + u"/src/e.txt"_qs).toStdString(),
                                          s.path(name + u"-e-link"_qs).toStdString());
        return s.path(name);
    };
    const QString d7 = prepare(u"by7z"_qs), dz = prepare(u"byzip"_qs);
    extract_7z(sz, d7);
    extract_zip(zip, dz);
    EXPECT_EQ(tree(d7), tree(dz));
    EXPECT_EQ(read_all(s.path(u"by7z-e-link"_qs)), "e old");
    for (const char *f : {"src/a/b.txt", "src/a/c/d.txt", "src/e.txt"}) {
        SCOPED_TRACE(f);
        EXPECT_EQ(QFileInfo(d7 + u'/' + QLatin1String(f)).lastModified(), when);
        EXPECT_EQ(QFileInfo(dz + u'/' + QLatin1String(f)).lastModified(), when);
    }
    EXPECT_TRUE(no_private_folder(d7));
}

// A run that fails, in 7-Zip or while moving, leaves no private folder behind.
TEST_F(SevenZip, AFailedRunLeavesNothingBehind)
{
    SKIP_ON_WINDOWS("a symbolic link in the fixture");
    s.write(u"src/big.bin"_qs, noise(400000));
    s.write(u"src/sub/x.txt"_qs, "x");
    const QString arc = s.path(u"good.7z"_qs);
    compress_7z({s.path(u"src"_qs)}, arc);
    QByteArray damaged = read_all(arc);
    damaged[300] = char(damaged[300] ^ 0x55);
    const QString bad = s.write(u"bad.7z"_qs, damaged);

    const QString d1 = s.mkdir(u"d1"_qs);
    EXPECT_NE(error_of([&] { extract_7z(bad, d1); }), u"(no error)"_qs);
    EXPECT_TRUE(no_private_folder(d1));

    const QString d2 = s.mkdir(u"d2/src"_qs).chopped(4);
    std::filesystem::create_symlink(s.mkdir(u"elsewhere"_qs).toStdString(), (d2 + u"/src/sub"_qs).toStdString());
    EXPECT_TRUE(error_of([&] { extract_7z(arc, d2); }).contains(u"symbolic link"_qs));
    EXPECT_TRUE(no_private_folder(d2));
    EXPECT_TRUE(tree(s.path(u"elsewhere"_qs)).isEmpty());
}

} // namespace

namespace {

// A selected link to a file goes in under its own name with its target's bytes, as ZIP stores it;
// links inside a selected folder stay links; a selection of links only still makes an archive.
TEST_F(SevenZip, ASelectedLinkIsStoredUnderItsOwnName)
{
    SKIP_ON_WINDOWS("symbolic links in the selection");
    s.write(u"top.txt"_qs, "top\n");
    s.write(u"dir/x.txt"_qs, "x\n");
    std::filesystem::create_symlink("top.txt", s.path(u"tlink"_qs).toStdString());
    std::filesystem::create_symlink("x.txt", s.path(u"dir/inner"_qs).toStdString());
    auto names = [](const Listing &rows) {
        QStringList n;
        for (const auto &r : rows)
            n << r.name;
        n.sort();
        return n;
    };
    const QString both = s.path(u"both.7z"_qs), only = s.path(u"only.7z"_qs), zip = s.path(u"both.zip"_qs);
    compress_7z({s.path(u"tlink"_qs), s.path(u"dir"_qs)}, both);
    compress_7z({s.path(u"tlink"_qs)}, only);
    compress_zip({s.path(u"tlink"_qs)}, zip);
    EXPECT_EQ(names(list_7z(both)), (QStringList{u"dir/inner"_qs, u"dir/x.txt"_qs, u"tlink"_qs}));
    EXPECT_EQ(names(list_7z(only)), names(list_zip(zip)));
    const auto slt = run_tool(sevenzip(), {u"l"_qs, u"-slt"_qs, both});
    EXPECT_TRUE(slt.out.contains("lrwxrwxrwx")) << slt.out.toStdString(); // dir/inner stays a link
    const QString dest = s.path(u"out"_qs);
    extract_7z(both, dest);
    EXPECT_EQ(read_all(dest + u"/tlink"_qs), "top\n");
    EXPECT_FALSE(QFileInfo(dest + u"/tlink"_qs).isSymLink());
}

} // namespace

namespace {

// Chosen entries only: the others stay in the archive, a link in the way is refused as for a
// whole extraction, and progress counts the chosen bytes.
TEST_F(SevenZip, ChosenEntriesOnly)
{
    const QString src = make_source();
    const QString arc = s.path(u"chosen.7z"_qs);
    compress_7z({src}, arc);
    const QString dest = s.path(u"dest"_qs);
    std::vector<std::pair<qint64, qint64>> calls;
    extract_7z_entries(arc, dest, {u"src/sub/deeper/data.bin"_qs, u"not/there.txt"_qs, u"../src/x"_qs}, std::nullopt,
                       [&](qint64 d, qint64 t, double) { calls.emplace_back(d, t); });
    EXPECT_EQ(tree(dest).keys(), (QStringList{u"src/"_qs, u"src/sub/"_qs, u"src/sub/deeper/"_qs, u"src/sub/deeper/data.bin"_qs}));
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), std::make_pair(qint64(300004), qint64(300004)));
    EXPECT_TRUE(no_private_folder(dest));

    const QString outside = s.mkdir(u"outside"_qs);
    const QString linked = s.mkdir(u"linked/src"_qs).chopped(4);
    std::filesystem::create_symlink(outside.toStdString(), (linked + u"/src/相册"_qs).toStdString());
    const QString text = error_of([&] { extract_7z_entries(arc, linked, {u"src/相册/照片 1.txt"_qs}); });
    EXPECT_TRUE(text.contains(u"symbolic link"_qs)) << text.toStdString();
    EXPECT_TRUE(tree(outside).isEmpty());
}

} // namespace

namespace {

// A process ending mid-extraction (the window closed) removes the private folder with what 7-Zip
// had written into it, as it removes the scratch files of an archive being written.
TEST(SevenZipStaging, TheFolderGoesWithTheScratchFiles)
{
    SKIP_ON_WINDOWS("POSIX permission bits of the private folder");
    fixtures::Scratch s;
    const QString dest = s.mkdir(u"dest"_qs);
    {
        sevenzip::Staging staging(dest);
        EXPECT_FALSE(no_private_folder(dest));
        const QString inside = dest + u'/' + staging.name();
        EXPECT_EQ(QFileInfo(inside).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther), 0);
        s.write(u"dest/"_qs + staging.name() + u"/half/written.bin"_qs, noise(1000));
        EXPECT_TRUE(QFileInfo(staging.child_folder()).isDir());
        remove_scratch_files();
        EXPECT_TRUE(no_private_folder(dest));
    }
    EXPECT_TRUE(tree(dest).isEmpty());
}

} // namespace
