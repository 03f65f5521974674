// Hostile and damaged ZIP archives: unsafe names, link entries, links already in the
// destination, truncated and damaged data. Nothing may be written outside the destination, and
// every failure is a clear error (no crash, no hang) that keeps what was extracted before it.
#include "engine/archive_error.h"
#include "engine/support.h"
#include "engine/zip_archive.h"
#include "fixtures.h"
#include "zip_raw.h"

#include <QDirIterator>
#include <QRandomGenerator>

#include <limits>

#include <unistd.h>

using namespace parvela;
using namespace fixtures;

namespace {

QString save(const Scratch &s, const QString &rel, const QByteArray &bytes)
{
    return s.write(rel, bytes);
}

// Every path below root (files, folders and links), relative, sorted.
QStringList everything_below(const QString &root)
{
    QStringList out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(root).relativeFilePath(it.next());
    out.sort();
    return out;
}

bool is_link(const QString &p) { return QFileInfo(p).isSymLink(); }

} // namespace

// ---------------------------------------------------------------------------------------------

// The names as Windows tools would write them (made on MS-DOS, so "\\" separates). A drive
// letter is one only where drives exist: elsewhere "C:" is a folder name like any other, inside
// the destination.
struct UnsafeName {
    const char *label;
    const char *name;
    const char *posix_file = nullptr; // where drive letters do not exist, written here instead
};

class ZipUnsafeNames : public testing::TestWithParam<UnsafeName> {};

// A hand-made archive with one unsafe name between two good ones: the unsafe entry is skipped
// silently, the others are written, and nothing appears outside the destination.
TEST_P(ZipUnsafeNames, AreSkippedAndNothingEscapes)
{
    Scratch s;
    RawEntry evil = stored(GetParam().name, "EVIL");
    evil.opsys = 0;
    const QString zip = save(s, "box/evil.zip", raw_zip({stored("good/first.txt", "1"), evil, stored("last.txt", "3")}));
    const QString dest = s.mkdir("box/dest");
    std::vector<qint64> done;
    qint64 total = 0;
    extract_zip(zip, dest, std::nullopt, [&](qint64 d, qint64 t, double) {
        done.push_back(d);
        total = t;
    });
    EXPECT_EQ(read_all(dest + "/good/first.txt"), "1");
    EXPECT_EQ(read_all(dest + "/last.txt"), "3");
#ifndef _WIN32
    if (const char *f = GetParam().posix_file) {
        EXPECT_EQ(read_all(dest + "/" + f), "EVIL");
        for (const QString &p : everything_below(s.path()))
            EXPECT_TRUE(p == "box" || p == "box/evil.zip" || p.startsWith("box/dest")) << p.toStdString();
        return;
    }
#endif
    EXPECT_EQ(everything_below(dest), (QStringList{"good", "good/first.txt", "last.txt"}));
    EXPECT_EQ(everything_below(s.path()), (QStringList{"box", "box/dest", "box/dest/good", "box/dest/good/first.txt",
                                                       "box/dest/last.txt", "box/evil.zip"}));
    EXPECT_EQ(total, 2) << "skipped entries are not expected";
    EXPECT_EQ(done.back(), 2);
}

INSTANTIATE_TEST_SUITE_P(Names, ZipUnsafeNames,
                         testing::Values(UnsafeName{"parent", "../x.txt"}, UnsafeName{"deep_parent", "a/../../b.txt"},
                                         UnsafeName{"absolute", "/tmp/parvela-evil.txt"},
                                         UnsafeName{"drive", "C:\\x.txt", "C:/x.txt"},
                                         UnsafeName{"drive_relative", "c:x.txt", "c:x.txt"},
                                         UnsafeName{"unc", "\\\\server\\share\\x.txt"},
                                         UnsafeName{"backslash_parent", "..\\x.txt"},
                                         UnsafeName{"root_folder", "/"}),
                         [](const auto &info) { return std::string(info.param.label); });

// A link entry is never created as a link, and a later entry "below" it stays inside dest.
TEST(ZipLinks, LinkEntriesAreNeverCreated)
{
    Scratch s;
    const QString outside = s.mkdir("outside");
    RawEntry link = stored("ln", outside.toUtf8());
    link.external = 0120777u << 16;
    RawEntry up = stored("up", "..");
    up.external = 0120777u << 16;
    const QString zip = save(s, "links.zip",
                             raw_zip({link, stored("ln/planted.txt", "x"), up, stored("up/planted2.txt", "y")}));
    const QString dest = s.path("dest");
    extract_zip(zip, dest);
    EXPECT_FALSE(is_link(dest + "/ln"));
    EXPECT_FALSE(is_link(dest + "/up"));
    EXPECT_EQ(read_all(dest + "/ln/planted.txt"), "x");
    EXPECT_EQ(read_all(dest + "/up/planted2.txt"), "y");
    EXPECT_TRUE(everything_below(outside).isEmpty());
}

// The same with Info-ZIP's own link entries (zip -y stores the link, not its target).
#ifndef _WIN32 // symbolic links made with symlink(2): on Windows they need a privilege the tests do not have
TEST(ZipLinks, InfoZipSymlinkEntriesAreSkipped)
{
    Scratch s;
    s.write("src/real.txt", "real");
    ASSERT_EQ(symlink("/etc/passwd", QFile::encodeName(s.path("src/passwd")).constData()), 0);
    ASSERT_EQ(symlink("real.txt", QFile::encodeName(s.path("src/alias.txt")).constData()), 0);
    const QString zip = s.path("y.zip");
    ASSERT_EQ(run_tool("zip", {"-q", "-y", "-r", zip, "src"}, s.path()).code, 0);
    extract_zip(zip, s.path("x"));
    EXPECT_EQ(everything_below(s.path("x")), (QStringList{"src", "src/real.txt"}));
    EXPECT_EQ(list_zip(zip).size(), 3u) << "listing still shows the link entries";
}
#endif

// A link that is already inside the destination (say, left by a tar archive) is never written
// through: neither as a parent folder nor as the file itself.
#ifndef _WIN32 // symbolic links made with symlink(2): on Windows they need a privilege the tests do not have
TEST(ZipLinks, ExistingLinksInTheDestinationAreNotFollowed)
{
    Scratch s;
    const QString outside = s.mkdir("outside");
    s.write("outside/target.txt", "keep me");
    const QString dest = s.mkdir("dest");
    ASSERT_EQ(symlink(QFile::encodeName(outside).constData(), QFile::encodeName(dest + "/sub").constData()), 0);
    ASSERT_EQ(symlink(QFile::encodeName(outside + "/target.txt").constData(),
                      QFile::encodeName(dest + "/file.txt").constData()),
              0);

    const QString via_dir = save(s, "a.zip", raw_zip({stored("sub/new.txt", "planted")}));
    std::string err = error_message_of([&] { extract_zip(via_dir, dest); });
    EXPECT_NE(lower(err).find("symbolic link"), std::string::npos) << err;
    EXPECT_NE(err.find("sub/new.txt"), std::string::npos) << err;

    const QString via_file = save(s, "b.zip", raw_zip({stored("file.txt", "overwritten")}));
    err = error_message_of([&] { extract_zip(via_file, dest); });
    EXPECT_NE(lower(err).find("symbolic link"), std::string::npos) << err;

    EXPECT_EQ(everything_below(outside), QStringList{"target.txt"});
    EXPECT_EQ(read_all(outside + "/target.txt"), "keep me");
}
#endif

// An existing file with a second hard link elsewhere is replaced, not written into.
#ifndef _WIN32 // a hard link made with link(2) in the fixture
TEST(ZipLinks, HardLinkedFileIsReplacedNotWrittenThrough)
{
    Scratch s;
    const QString other = s.write("outside/shared.txt", "keep me");
    const QString dest = s.mkdir("dest");
    ASSERT_EQ(link(QFile::encodeName(other).constData(), QFile::encodeName(dest + "/shared.txt").constData()), 0);
    extract_zip(save(s, "h.zip", raw_zip({stored("shared.txt", "new bytes")})), dest);
    EXPECT_EQ(read_all(dest + "/shared.txt"), "new bytes");
    EXPECT_EQ(read_all(other), "keep me");
}
#endif

// PKWARE strong encryption (general purpose bit 6) is nothing libzip can decrypt: without a
// password the entry asks for one, as any encrypted entry does; with one it fails as unsupported
// (and libzip 1.7, asked to open it, would leak the entry's reader).
TEST(ZipStrongEncryption, FailsAsUnsupportedOnceAPasswordIsGiven)
{
    Scratch s;
    RawEntry e = stored("secret.txt", "strongly encrypted, supposedly");
    e.flags = 0x0041;
    const QString zip = save(s, "strong.zip", raw_zip({e}));
    const std::string asked = error_message_of([&] { extract_zip(zip, s.path("a")); });
    EXPECT_NE(lower(asked).find("password"), std::string::npos) << asked;
    const std::string refused = error_message_of([&] { extract_zip(zip, s.path("b"), QStringLiteral("pw")); });
    EXPECT_NE(lower(refused).find("not supported"), std::string::npos) << refused;
    EXPECT_FALSE(QFileInfo::exists(s.path("b/secret.txt")));
}

// ---------------------------------------------------------------------------------------------

enum class Damage { Truncated, NotZip, Deflate, Crc, AesCode, Empty, Longer, Shorter };

struct DamageCase {
    const char *label;
    Damage damage;
    const char *must_hold;   // word the error text holds ("" for none in particular)
    bool first_entry_kept;   // the good entry before the damaged one stays on disk
};

class ZipDamaged : public testing::TestWithParam<DamageCase> {};

// Builds the damaged archive: a good small entry first, then the damaged one.
static QString damaged_archive(const Scratch &s, Damage d)
{
    QByteArray text;
    for (int i = 0; i < 20000; ++i)
        text += "line " + QByteArray::number(i) + " of some text that compresses\n";
    s.write("in/a_first.txt", "first entry");
    s.write("in/b_second.txt", text);
    const QString zip = s.path("d.zip");
    switch (d) {
    case Damage::Empty:
        return save(s, "d.zip", "");
    case Damage::NotZip:
        return save(s, "d.zip", "This is a text file that only claims to be a ZIP archive.\n");
    case Damage::Crc: {
        RawEntry bad = stored("in/b_second.txt", "stored bytes");
        bad.crc = crc32_of("other bytes");
        return save(s, "d.zip", raw_zip({stored("in/a_first.txt", "first entry"), bad}));
    }
    case Damage::AesCode:
        // Stored, so that only the authentication code can tell the damage.
        if (!HAS_7Z || run_tool("7zz", {"a", "-tzip", "-mx=0", "-mem=AES256", "-ppw", zip, "in/a_first.txt", "in/b_second.txt"},
                                s.path())
                               .code != 0)
            return {};
        break;
    default:
        EXPECT_EQ(run_tool("zip", {"-q", "-D", zip, "in/a_first.txt", "in/b_second.txt"}, s.path()).code, 0);
    }
    QByteArray bytes = read_all(zip);
    // The second entry's data starts after its local header, found by its name.
    const qsizetype at = bytes.indexOf("in/b_second.txt");
    if (d == Damage::Longer || d == Damage::Shorter) {
        // Intact data and CRC, but both headers give another uncompressed size: half, or twice.
        const qsizetype central = bytes.indexOf("in/b_second.txt", at + 1);
        const quint32 real = quint32(text.size());
        const quint32 claimed = d == Damage::Longer ? real / 2 : real * 2;
        qToLittleEndian(claimed, bytes.data() + at - 30 + 22);
        qToLittleEndian(claimed, bytes.data() + central - 46 + 24);
        return save(s, "d.zip", bytes);
    }
    if (d == Damage::Truncated) {
        bytes.truncate(at + 2000);
    } else {
        // Flip bytes well inside the second entry's data.
        for (int k = 0; k < 8; ++k)
            bytes[at + 300 + k] = char(bytes[at + 300 + k] ^ 0x5a);
    }
    return save(s, "d.zip", bytes);
}

TEST_P(ZipDamaged, FailsClearlyAndKeepsWhatCameBefore)
{
    const DamageCase &c = GetParam();
    Scratch s;
    const QString zip = damaged_archive(s, c.damage);
    if (zip.isEmpty())
        GTEST_SKIP() << "7-Zip is not installed";
    const QString dest = s.path("x");
    const std::string err = error_message_of([&] { extract_zip(zip, dest, QStringLiteral("pw")); });
    ASSERT_NE(err, "(no error)");
    const std::string low = lower(err);
    if (*c.must_hold) {
        EXPECT_NE(low.find(c.must_hold), std::string::npos) << err;
    }
    // Damage that is not a checksum mismatch must not read as a password problem.
    for (const char *w : {"password", "encrypted", "corrupt", "crc"}) {
        if (std::string(w) != c.must_hold) {
            EXPECT_EQ(low.find(w), std::string::npos) << err;
        }
    }
    if (c.first_entry_kept) {
        EXPECT_EQ(read_all(dest + "/in/a_first.txt"), "first entry");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ZipDamaged,
    testing::Values(DamageCase{"truncated", Damage::Truncated, "", false},
                    DamageCase{"empty_file", Damage::Empty, "", false},
                    DamageCase{"not_a_zip", Damage::NotZip, "not a zip", false},
                    DamageCase{"damaged_deflate", Damage::Deflate, "", true},
                    DamageCase{"wrong_crc", Damage::Crc, "crc", true},
                    DamageCase{"aes_authentication", Damage::AesCode, "authentication", true},
                    DamageCase{"more_data_than_declared", Damage::Longer, "corrupt", true},
                    DamageCase{"less_data_than_declared", Damage::Shorter, "corrupt", true}),
    [](const auto &info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// Central records that do not describe what is in the file: a local header that belongs to no
// such entry, entries whose data ranges are shared (how a small ZIP bomb declares terabytes),
// and sizes no file can have. Each fails the entry as damage, in archive order, and leaves only
// the entries before it.

namespace {

// Raw deflate of `data`: qCompress gives a zlib stream behind a four-byte length.
QByteArray deflated(const QByteArray &data)
{
    const QByteArray z = qCompress(data, 9);
    return z.mid(4 + 2, z.size() - 4 - 2 - 4);
}

RawEntry deflated_entry(const QByteArray &name, const QByteArray &data)
{
    RawEntry e = stored(name, data);
    e.method = 8;
    e.packed = deflated(data);
    return e;
}

constexpr quint32 LOCAL_FIXED = 30; // a local header before its name and extra field

struct LayoutCase {
    const char *label;
    const char *failing;                  // the entry the error names
    std::vector<RawEntry> (*middle)();    // what stands between a good first and a good last entry
};

std::vector<RawEntry> bad_signature()
{
    RawEntry e = stored("b_middle.txt", "middle");
    e.local_signature = 0x08074b50; // a data descriptor's, not a local header's
    return {e};
}

std::vector<RawEntry> other_local_name()
{
    RawEntry e = stored("b_middle.txt", "middle");
    e.local_name = "b_muddle.txt";
    return {e};
}

std::vector<RawEntry> longer_local_name()
{
    RawEntry e = stored("b_middle.txt", "middle");
    e.local_name = "b_middle.txt.exe";
    return {e};
}

// Two central records of one name and one local header: the second writes the same data again.
std::vector<RawEntry> one_header_twice()
{
    RawEntry first = stored("b_twice.txt", "the same bytes twice");
    RawEntry again = first;
    again.local = false;
    again.offset = quint32(LOCAL_FIXED + 11 + 11); // right after a_first.txt's local record
    return {first, again};
}

// An entry's local header and data sit inside another entry's stored data.
std::vector<RawEntry> header_inside_data()
{
    RawEntry inner = stored("c_inner.txt", "inner bytes");
    RawEntry outer = stored("b_outer.bin", local_record(inner) + QByteArray(64, 'p'));
    inner.local = false;
    inner.offset = quint32(LOCAL_FIXED + 11 + 11) + LOCAL_FIXED + 11; // into b_outer.bin's data
    return {outer, inner};
}

// The overlap bomb: every central record points at one local header and its highly compressed
// kernel, each declaring the kernel's full size.
std::vector<RawEntry> many_records_one_kernel()
{
    const RawEntry kernel = deflated_entry("b_kernel.bin", QByteArray(8 << 20, '\0'));
    std::vector<RawEntry> out{kernel};
    for (int i = 0; i < 40; ++i) {
        RawEntry e = kernel;
        e.name = "b_kernel.bin";
        e.local = false;
        e.offset = quint32(LOCAL_FIXED + 11 + 11);
        out.push_back(e);
    }
    return out;
}

const LayoutCase LAYOUTS[] = {
    {"local_header_signature_damaged", "b_middle.txt", bad_signature},
    {"local_name_differs", "b_middle.txt", other_local_name},
    {"local_name_longer", "b_middle.txt", longer_local_name},
    {"one_local_header_for_two_records", "b_twice.txt", one_header_twice},
    {"entry_inside_another_entrys_data", "b_outer.bin", header_inside_data},
    {"many_records_share_one_kernel", "b_kernel.bin", many_records_one_kernel},
};

qint64 bytes_below(const QString &root)
{
    qint64 n = 0;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        n += QFileInfo(it.next()).size();
    return n;
}

} // namespace

class ZipLayoutDamage : public testing::TestWithParam<LayoutCase> {};

TEST_P(ZipLayoutDamage, FailsTheEntryAsDamageAndKeepsOnlyWhatCameBefore)
{
    const LayoutCase &c = GetParam();
    std::vector<RawEntry> entries{stored("a_first.txt", "first entry")};
    for (RawEntry &e : c.middle())
        entries.push_back(e);
    // Enough entries after the damage that parallel workers reach them before it fails.
    for (int i = 0; i < 40; ++i)
        entries.push_back(stored(QStringLiteral("z_after%1.txt").arg(i, 2, 10, QLatin1Char('0')).toUtf8(), "after"));
    Scratch s;
    const QString zip = save(s, "layout.zip", raw_zip(entries));
    for (int round = 0; round < 3; ++round) {
        const QString dest = s.path(QStringLiteral("x%1").arg(round));
        const std::string err = error_message_of([&] { extract_zip(zip, dest); });
        ASSERT_NE(err, "(no error)");
        EXPECT_NE(err.find(c.failing), std::string::npos) << err;
        EXPECT_NE(lower(err).find("damaged"), std::string::npos) << err;
        // Damaged headers are not a password problem, nor a checksum one.
        for (const char *w : {"password", "encrypted", "corrupt", "crc"}) {
            EXPECT_EQ(lower(err).find(w), std::string::npos) << err;
        }
        EXPECT_EQ(read_all(dest + "/a_first.txt"), "first entry");
        EXPECT_EQ(everything_below(dest), QStringList{"a_first.txt"}) << err;
        EXPECT_LT(bytes_below(dest), 1 << 20);
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ZipLayoutDamage, testing::ValuesIn(LAYOUTS),
                         [](const auto &info) { return std::string(info.param.label); });

// What real archives do and an overlap or header check must not refuse: entries without data
// one after another (their local headers are all that separates them), folders, data
// descriptors after streamed data, and each tool's own layout.
TEST(ZipLayouts, RealLayoutsExtractWhole)
{
    Scratch s;
    std::vector<RawEntry> empties;
    for (const char *n : {"e1", "e2", "dir/", "dir/e3", "e4"})
        empties.push_back(stored(n, ""));
    empties.push_back(deflated_entry("text.txt", QByteArray(100000, 't')));
    empties.push_back(stored("e5", ""));
    extract_zip(save(s, "empties.zip", raw_zip(empties)), s.path("raw"));
    EXPECT_EQ(everything_below(s.path("raw")), (QStringList{"dir", "dir/e3", "e1", "e2", "e4", "e5", "text.txt"}));
    EXPECT_EQ(read_all(s.path("raw/text.txt")), QByteArray(100000, 't'));

    s.write("in/empty.txt", "");
    s.write("in/sub/text.txt", QByteArray(300000, 'x'));
    s.write("in/sub/small.txt", "small");
    QDir().mkpath(s.path("in/emptydir"));
    const QStringList want{"in", "in/empty.txt", "in/emptydir", "in/sub", "in/sub/small.txt", "in/sub/text.txt"};
    struct Tool {
        const char *name;
        QString program;
        QStringList args;
    };
    const Tool tools[] = {
        {"infozip_descriptors", "zip", {"-q", "-r", "-fd", s.path("z1.zip"), "in"}},
        {"python_zipfile", "python3",
         {"-c", "import zipfile,os\n"
                "with zipfile.ZipFile('z2.zip','w',zipfile.ZIP_DEFLATED) as z:\n"
                "  for r,ds,fs in os.walk('in'):\n"
                "    for d in ds: z.write(os.path.join(r,d))\n"
                "    for f in fs:\n"
                "      with open(os.path.join(r,f),'rb') as src, z.open(os.path.join(r,f),'w',force_zip64=f=='small.txt') as dst: dst.write(src.read())\n"}},
        {"sevenzip", "7zz", {"a", "-tzip", "-bd", s.path("z3.zip"), "in"}},
    };
    int n = 0;
    for (const Tool &t : tools) {
        ++n;
        if (t.program == "7zz" && !HAS_7Z)
            continue;
        const auto r = run_tool(t.program, t.args, s.path());
        if (r.code == 127 || r.code < 0)
            continue; // the tool is not installed here
        ASSERT_EQ(r.code, 0) << t.name << ": " << r.out.toStdString();
        const QString dest = s.path(QStringLiteral("t%1").arg(n));
        extract_zip(s.path(QStringLiteral("z%1.zip").arg(n)), dest);
        EXPECT_EQ(everything_below(dest), want) << t.name;
        EXPECT_EQ(read_all(dest + "/in/sub/text.txt"), QByteArray(300000, 'x')) << t.name;
    }
    // This program's own archives.
    compress_zip({s.path("in")}, s.path("own.zip"));
    extract_zip(s.path("own.zip"), s.path("own"));
    EXPECT_EQ(read_all(s.path("own/in/sub/small.txt")), "small");
}

// Two ZIP64 entries that each declare the largest size a file offset can hold: their sum does
// not fit the total, which must still be a sound one, and the entries fail as damage.
TEST(ZipDeclaredSizes, LargerThanAnyFileFailAsDamage)
{
    // Large enough a first entry that progress is reported before the damage is met.
    const QByteArray first = QByteArray(3 << 20, 'f');
    std::vector<RawEntry> entries{stored("a_first.txt", first)};
    for (const char *n : {"huge1.bin", "huge2.bin"}) {
        RawEntry e = deflated_entry(n, "only a few bytes");
        e.size = quint64(std::numeric_limits<qint64>::max());
        entries.push_back(e);
    }
    Scratch s;
    const QString zip = save(s, "huge.zip", raw_zip(entries));
    std::vector<qint64> totals;
    const std::string err = error_message_of([&] {
        extract_zip(zip, s.path("x"), std::nullopt, [&](qint64, qint64 total, double) { totals.push_back(total); });
    });
    EXPECT_NE(err.find("huge1.bin"), std::string::npos) << err;
    ASSERT_FALSE(totals.empty());
    // No sound total is less than what one entry declares.
    for (qint64 t : totals)
        EXPECT_EQ(t, std::numeric_limits<qint64>::max()) << "the total of the declared sizes wrapped around";
    EXPECT_EQ(read_all(s.path("x/a_first.txt")), first);
    EXPECT_FALSE(QFileInfo::exists(s.path("x/huge2.bin")));
}

TEST(ZipDeclaredSizes, TestingTotalsThemWithoutWrappingAround)
{
    std::vector<RawEntry> entries;
    for (const char *n : {"huge1.bin", "huge2.bin"}) {
        RawEntry e = deflated_entry(n, "only a few bytes");
        e.size = quint64(std::numeric_limits<qint64>::max());
        entries.push_back(e);
    }
    Scratch s;
    const QString zip = save(s, "huge.zip", raw_zip(entries));
    std::vector<qint64> totals;
    const std::string err = error_message_of([&] {
        test_zip(zip, std::nullopt, {}, [&](qint64, qint64 total, double) { totals.push_back(total); });
    });
    EXPECT_NE(err.find("huge1.bin"), std::string::npos) << err;
    for (qint64 t : totals)
        EXPECT_EQ(t, std::numeric_limits<qint64>::max()) << "the total of the declared sizes wrapped around";
}
