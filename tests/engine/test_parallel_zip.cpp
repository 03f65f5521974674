// ZIP written and read on several cores: entries of every size against the block size, read
// back by Info-ZIP, 7-Zip and ourselves; failures and colliding names reported and resolved
// as one entry after another would.
#include "engine/archive_error.h"
#include "engine/archive_kinds.h"
#include "engine/parallel_deflate.h"
#include "engine/support.h"
#include "engine/zip_archive.h"
#include "fixtures.h"
#include "zip_raw.h"

#include <QDirIterator>

#include <zlib.h>

#include <algorithm>
#include <map>
#include <random>

using namespace parvela;
using namespace fixtures;

namespace {

// Text with a stretch of noise that recurs within 32 KiB, across block cuts too: a block not
// primed with the bytes before it would store the stretch again.
QByteArray bytes_of(qint64 n, unsigned seed)
{
    std::mt19937 rng(seed);
    QByteArray motif(12000, Qt::Uninitialized);
    for (char &c : motif)
        c = char(rng());
    QByteArray b;
    b.reserve(n + motif.size());
    while (b.size() < n) {
        if (rng() % 3 == 0)
            b += motif;
        for (int i = 0; i < 300; ++i)
            b += "压缩包 entry block stream " + QByteArray::number(rng() % 1000);
    }
    b.truncate(n);
    return b;
}

template <class Fn>
std::string error_of(Fn &&fn)
{
    try {
        fn();
    } catch (const ArchiveError &e) {
        return e.what();
    }
    return "(no error)";
}

struct SizeCase {
    const char *label;
    qint64 size;
    const char *password;
};

class ParallelZipSizes : public testing::TestWithParam<SizeCase> {};

// One entry of the given size among many small ones (which go through the pool side by side).
TEST_P(ParallelZipSizes, RoundTripAndPeerTools)
{
    const SizeCase c = GetParam();
    if (c.password && !HAS_AESZIP)
        GTEST_SKIP() << "libzip without WinZip AES";
    Scratch s;
    const QByteArray big = bytes_of(c.size, 1);
    s.write("src/big/entry.bin", big);
    for (int i = 0; i < 40; ++i)
        s.write(QStringLiteral("src/small/%1.txt").arg(i), bytes_of(100 + 37 * i, unsigned(i + 2)));
    const QString zip = s.path("out.zip");
    std::optional<QString> pw;
    if (c.password)
        pw = QString::fromUtf8(c.password);
    std::vector<qint64> done;
    compress_zip({s.path("src")}, zip, pw, [&](qint64 d, qint64, double) { done.push_back(d); });
    ASSERT_FALSE(done.empty());
    EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));

    const auto rows = list_zip(zip);
    ASSERT_EQ(rows.size(), 41u);
    for (const auto &r : rows) {
        if (r.name != QStringLiteral("src/big/entry.bin"))
            continue;
        EXPECT_EQ(r.size, c.size);
        // Deflate-6 as one zlib stream would be, give or take a few bytes at each cut (and the AES
        // salt, verifier and code): blocks were primed with what came before them.
        if (c.size > 0) {
            const qint64 aes = c.password ? 28 : 0;
            EXPECT_LE(r.packed.value_or(-1), one_stream_size(big, 6) + aes + 64 * (c.size / DEFLATE_BLOCK + 1));
        }
    }

    if (!pw) {
        const auto t = run_tool("unzip", {"-t", zip});
        EXPECT_EQ(t.code, 0) << t.out.toStdString();
    }
    if (have_tool("7zz")) {
        const auto t = run_tool("7zz", {"t", "-p" + pw.value_or(QString()), zip});
        EXPECT_EQ(t.code, 0) << t.out.toStdString();
    }
    std::vector<qint64> xdone;
    extract_zip(zip, s.path("x"), pw, [&](qint64 d, qint64 total, double) {
        xdone.push_back(d);
        EXPECT_LE(d, total);
    });
    EXPECT_TRUE(std::is_sorted(xdone.begin(), xdone.end()));
    EXPECT_EQ(tree_of(s.path("x/src")), tree_of(s.path("src")));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ParallelZipSizes,
    testing::Values(SizeCase{"empty", 0, nullptr}, SizeCase{"small", 1000, nullptr},
                    SizeCase{"one_block", DEFLATE_BLOCK, nullptr}, SizeCase{"block_and_a_byte", DEFLATE_BLOCK + 1, nullptr},
                    SizeCase{"many_blocks", 11 * DEFLATE_BLOCK + 99, nullptr},
                    SizeCase{"many_blocks_aes", 11 * DEFLATE_BLOCK + 99, "密码 pw"},
                    SizeCase{"empty_aes", 0, "pw"}),
    [](const auto &info) { return std::string(info.param.label); });

// Many small files, read by the workers while the entries are still being added: files changed
// after their size was taken (from the progress callback, while the large first file is read)
// are stored as they are when read, empty ones among them, in selection order.
TEST(ParallelZipWrite, SmallFilesStoredAsReadInSelectionOrder)
{
    Scratch s;
    const QString big = s.write("big.bin", bytes_of(2 * 1048576, 1));
    for (int i = 0; i < 300; ++i)
        s.write(QStringLiteral("src/d%1/%2.txt").arg(i % 7).arg(i, 3, 10, QLatin1Char('0')),
                i % 10 == 0 ? QByteArray() : bytes_of(50 + 13 * i, unsigned(i)));
    const QString grows = s.path("src/d5/005.txt"), shrinks = s.path("src/d6/006.txt"),
                  filled = s.path("src/d3/010.txt");
    bool changed = false;
    const QString zip = s.path("out.zip");
    compress_zip({big, s.path("src")}, zip, std::nullopt, [&](qint64, qint64, double) {
        if (changed)
            return;
        changed = true;
        s.write("src/d5/005.txt", bytes_of(DEFLATE_BLOCK + 5000, 99));
        s.write("src/d6/006.txt", QByteArray());
        s.write("src/d3/010.txt", "now five");
    });
    ASSERT_TRUE(changed);
    EXPECT_EQ(read_all(grows).size(), DEFLATE_BLOCK + 5000);
    EXPECT_TRUE(read_all(shrinks).isEmpty());
    EXPECT_FALSE(read_all(filled).isEmpty());

    std::vector<QString> expected;
    for (const SourceEntry &e : _collect({big, s.path("src")}))
        expected.push_back(e.name);
    std::vector<QString> names;
    for (const auto &r : list_zip(zip))
        names.push_back(r.name);
    EXPECT_EQ(names, expected);
    const auto t = run_tool("unzip", {"-tqq", zip});
    EXPECT_EQ(t.code, 0) << t.out.toStdString();
    extract_zip(zip, s.path("x"));
    EXPECT_EQ(tree_of(s.path("x/src")), tree_of(s.path("src")));
    EXPECT_EQ(read_all(s.path("x/big.bin")), read_all(big));
}

// Small files that vanish before they are read: the error names the first of them in entry
// order, whichever worker met its loss first, and the entries before it form a valid archive.
TEST(ParallelZipWrite, FirstVanishedSmallFileInEntryOrderIsReported)
{
    Scratch s;
    const QString big = s.write("big.bin", bytes_of(2 * 1048576, 1));
    std::vector<QString> small;
    for (int i = 0; i < 200; ++i)
        small.push_back(s.write(QStringLiteral("s%1.txt").arg(i, 3, 10, QLatin1Char('0')), bytes_of(300 + i, unsigned(i))));
    QStringList items{big};
    for (const QString &f : small)
        items << f;
    const QString zip = s.path("part.zip");
    const std::string err = error_of([&] {
        compress_zip(items, zip, std::nullopt, [&](qint64, qint64, double) {
            QFile::remove(small[170]);
            QFile::remove(small[60]);
        });
    });
    EXPECT_NE(err.find("s060.txt"), std::string::npos) << err;
    const auto rows = list_zip(zip);
    ASSERT_EQ(rows.size(), 61u);
    EXPECT_EQ(rows.back().name.toStdString(), "s059.txt");
    const auto t = run_tool("unzip", {"-tqq", zip});
    EXPECT_EQ(t.code, 0) << t.out.toStdString();
}

// Two damaged entries far apart: whichever worker meets its damage first, the error is the one
// for the earlier entry, and the entries before it are all there.
TEST(ParallelZipExtract, FirstFailingEntryInArchiveOrderIsReported)
{
    std::vector<RawEntry> entries;
    for (int i = 0; i < 60; ++i) {
        RawEntry e = stored(QStringLiteral("f%1.txt").arg(i, 2, 10, QLatin1Char('0')).toUtf8(),
                            bytes_of(5000 + i, unsigned(i)));
        if (i == 17 || i == 45)
            e.crc = crc32_of("other bytes");
        entries.push_back(e);
    }
    Scratch s;
    const QString zip = s.write("bad.zip", raw_zip(entries));
    for (int round = 0; round < 3; ++round) {
        const QString dest = s.path(QStringLiteral("x%1").arg(round));
        const std::string err = error_of([&] { extract_zip(zip, dest); });
        EXPECT_NE(err.find("f17.txt"), std::string::npos) << err;
        EXPECT_NE(err.find("CRC"), std::string::npos) << err;
        for (int i = 0; i < 17; ++i)
            EXPECT_EQ(read_all(dest + QStringLiteral("/f%1.txt").arg(i, 2, 10, QLatin1Char('0'))), entries[size_t(i)].data);
    }
}

// Names that meet on disk are written in archive order: the later entry of a name wins, and a
// file where a later entry needs a folder fails that later entry.
TEST(ParallelZipExtract, CollidingNamesResolveInArchiveOrder)
{
    Scratch s;
    std::vector<RawEntry> same;
    for (int i = 0; i < 30; ++i)
        same.push_back(stored(QStringLiteral("other%1.txt").arg(i).toUtf8(), "x"));
    same.insert(same.begin() + 3, stored("a.txt", "first"));
    same.push_back(stored("A.TXT", "upper"));
    same.push_back(stored("a.txt", "last"));
    extract_zip(s.write("same.zip", raw_zip(same)), s.path("x"));
    EXPECT_EQ(read_all(s.path("x/a.txt")), QByteArray("last"));

    const std::vector<RawEntry> file_then_dir = {stored("d", "a file"), stored("e.txt", "e"), stored("d/inner.txt", "inner")};
    const std::string err = error_of([&] { extract_zip(s.write("fd.zip", raw_zip(file_then_dir)), s.path("y")); });
    EXPECT_NE(err.find("d/inner.txt"), std::string::npos) << err;
    EXPECT_EQ(read_all(s.path("y/d")), QByteArray("a file"));
}

} // namespace

namespace {

// How the middle entry of an archive fails, whatever else runs beside it.
struct MiddleFailure {
    const char *label;
    const char *named;                                    // what the error names
    void (*prepare)(const QString &dest, RawEntry &middle); // the destination before, the entry
};

const MiddleFailure MIDDLE_FAILURES[] = {
    {"checksum", "m_middle.bin", [](const QString &, RawEntry &m) { m.crc = crc32_of("other bytes"); }},
    {"folder_in_the_way", "m_middle.bin", [](const QString &dest, RawEntry &) { QDir().mkpath(dest + "/m_middle.bin/inside"); }},
    {"link_in_the_way", "m_middle.bin", [](const QString &dest, RawEntry &m) {
         m.name = "lnk/m_middle.bin";
         QDir().mkpath(dest + ".outside");
         QFile::link(dest + ".outside", dest + "/lnk");
     }},
};

} // namespace

class ParallelZipFailure : public testing::TestWithParam<MiddleFailure> {};

// Whatever fails, what is left is what a loop over the entries would leave: the entries before
// the failing one, the user's files untouched, no file or folder of the entries after it (the
// workers had written many of them by then).
TEST_P(ParallelZipFailure, LeavesOnlyTheEntriesBeforeIt)
{
    const MiddleFailure &c = GetParam();
    Scratch s;
    for (int round = 0; round < 3; ++round) {
        const QString dest = s.path(QStringLiteral("x%1").arg(round));
        QDir().mkpath(dest);
        std::vector<RawEntry> entries;
        for (int i = 0; i < 30; ++i)
            entries.push_back(stored(QStringLiteral("a%1.txt").arg(i, 2, 10, QLatin1Char('0')).toUtf8(), "before"));
        RawEntry middle = stored("m_middle.bin", bytes_of(3 << 20, 7));
        c.prepare(dest, middle);
        entries.push_back(middle);
        for (int i = 0; i < 200; ++i)
            entries.push_back(stored(QStringLiteral("z/sub%1/after.txt").arg(i % 20).toUtf8() + QByteArray::number(i), "after"));
        entries.push_back(stored("users.txt", "from the archive"));
        {
            QFile f(dest + "/users.txt");
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("the user's");
        }
        const QStringList before = QDir(dest).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
        const QString zip = s.write(QStringLiteral("f%1.zip").arg(round), raw_zip(entries));
        const std::string err = error_of([&] { extract_zip(zip, dest); });
        ASSERT_NE(err, "(no error)");
        EXPECT_NE(err.find(c.named), std::string::npos) << err;
        for (int i = 0; i < 30; ++i)
            EXPECT_EQ(read_all(dest + QStringLiteral("/a%1.txt").arg(i, 2, 10, QLatin1Char('0'))), "before");
        EXPECT_FALSE(QFileInfo::exists(dest + "/z")) << err;
        EXPECT_EQ(read_all(dest + "/users.txt"), "the user's");
        QStringList after = QDir(dest).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
        after.removeAll("m_middle.bin"); // as far as it got, or the folder in its way
        for (int i = 0; i < 30; ++i)
            after.removeAll(QStringLiteral("a%1.txt").arg(i, 2, 10, QLatin1Char('0')));
        QStringList was = before;
        was.removeAll("m_middle.bin");
        EXPECT_EQ(after, was);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ParallelZipFailure, testing::ValuesIn(MIDDLE_FAILURES),
                         [](const auto &info) { return std::string(info.param.label); });
