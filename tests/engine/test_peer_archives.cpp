// Archives as other systems' tools write them, extracted to what unzip, bsdtar and 7-Zip give:
// the permission bits of Unix-made entries and empty folders (Info-ZIP zip, GNU tar), the exact
// times of Info-ZIP's Unix fields wherever macOS Archive Utility puts them, and archives with
// bytes in front of them (self-extracting archives, mail gateways).
#include "engine/archive_error.h"
#include "engine/tar_archive.h"
#include "engine/zip_archive.h"
#include "fixtures.h"
#include "zip_raw.h"

#include <QFileInfo>

#include <sys/stat.h>

using namespace parvela;
using namespace fixtures;

namespace {

mode_t process_umask()
{
    const mode_t m = ::umask(0);
    ::umask(m);
    return m;
}

unsigned mode_of(const QString &path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    return unsigned(st.st_mode) & 07777u;
}

QByteArray le32(quint32 v)
{
    QByteArray b(4, '\0');
    qToLittleEndian(v, b.data());
    return b;
}

QByteArray field(quint16 id, const QByteArray &body)
{
    QByteArray f(4, '\0');
    qToLittleEndian(id, f.data());
    qToLittleEndian(quint16(body.size()), f.data() + 2);
    return f + body;
}

// Info-ZIP's extended timestamp with the modification time only (flags bit 0), as the central
// record carries it; and its old Unix field: access time, modification time, and in a local
// header the owner's user and group ids.
QByteArray extended_time(quint32 mtime) { return field(0x5455, QByteArray(1, '\x01') + le32(mtime)); }
QByteArray old_unix(quint32 mtime, bool local)
{
    return field(0x5855, le32(mtime + 100) + le32(mtime) + (local ? QByteArray("\xf5\x01\x14\x00", 4) : QByteArray()));
}

// The modification time of test.txt in Go's time-*.zip archives, which unzip and 7-Zip give.
constexpr quint32 GO_TIME = 1509509517; // 2017-11-01 04:11:57 UTC

} // namespace

// ---------------------------------------------------------------------------------------------
// Modes and folders

// A tree with the modes real trees hold (scripts, read-only and private files, group-writable
// ones) and an empty folder, made into a ZIP by Info-ZIP's zip and a tar by GNU tar (the kernel's
// build scripts and the esbuild binary from npm are such entries). Both extract to the bits
// stored, the umask applied, as bsdtar and 7-Zip do; set-id and sticky bits never come back.
TEST(PeerModes, ZipAndTarRestorePermissionBitsAndEmptyFolders)
{
    if (!have_tool(u"zip"_qs) || !have_tool(u"tar"_qs))
        GTEST_SKIP() << "Info-ZIP zip or GNU tar is not installed";
    Scratch s;
    const struct {
        const char *name;
        unsigned mode;
    } files[] = {{"tree/run.sh", 0755}, {"tree/ro.txt", 0444}, {"tree/secret.key", 0600}, {"tree/shared.txt", 0664},
                 {"tree/bin/tool", 0750}, {"tree/setuid", 04755}, {"tree/plain.txt", 0644}};
    for (const auto &f : files) {
        s.write(QString::fromUtf8(f.name), QByteArray("data of ") + f.name);
        ASSERT_EQ(::chmod(QFile::encodeName(s.path(QString::fromUtf8(f.name))).constData(), f.mode), 0);
    }
    s.mkdir(u"tree/empty/deeper"_qs);
    const auto zipped = run_tool(u"zip"_qs, {u"-r"_qs, u"-q"_qs, s.path(u"t.zip"_qs), u"tree"_qs}, s.path());
    ASSERT_EQ(zipped.code, 0) << zipped.out.toStdString();
    const auto tarred = run_tool(u"tar"_qs, {u"-cf"_qs, s.path(u"t.tar"_qs), u"tree"_qs}, s.path());
    ASSERT_EQ(tarred.code, 0) << tarred.out.toStdString();

    const mode_t mask = process_umask();
    for (const QString &kind : {u"zip"_qs, u"tar"_qs}) {
        SCOPED_TRACE(kind.toStdString());
        const QString dest = s.path(u"out-"_qs + kind);
        if (kind == u"zip")
            extract_zip(s.path(u"t.zip"_qs), dest);
        else
            extract_tar(s.path(u"t.tar"_qs), dest);
        for (const auto &f : files)
            EXPECT_EQ(mode_of(dest + u'/' + QString::fromUtf8(f.name)), f.mode & 0777u & ~unsigned(mask)) << f.name;
        EXPECT_TRUE(QFileInfo(dest + u"/tree/empty/deeper"_qs).isDir());
    }
}

// Entries made elsewhere than on Unix carry no mode (MS-DOS attributes), and some Unix writers
// store none: those files get the default of a new file, readable and writable.
TEST(PeerModes, ZipEntriesWithoutUnixModeGetTheDefault)
{
    Scratch s;
    RawEntry dos = stored("dos.txt", "from Windows");
    dos.opsys = 0;
    dos.external = 0x20; // archive bit
    RawEntry none = stored("none.txt", "Unix host, no mode");
    none.external = 0;
    RawEntry exec = stored("exec", "Unix host, 0711");
    exec.external = 0100711u << 16;
    s.write(u"m.zip"_qs, raw_zip({dos, none, exec}));
    extract_zip(s.path(u"m.zip"_qs), s.path(u"out"_qs));
    const unsigned mask = unsigned(process_umask());
    EXPECT_EQ(mode_of(s.path(u"out/dos.txt"_qs)), 0666u & ~mask);
    EXPECT_EQ(mode_of(s.path(u"out/none.txt"_qs)), 0666u & ~mask);
    EXPECT_EQ(mode_of(s.path(u"out/exec"_qs)), 0711u & ~mask);
}

// ---------------------------------------------------------------------------------------------
// Times

struct TimeCase {
    const char *label;
    QByteArray central, local; // extra fields
    qint64 want;               // 0: the DOS time of the fixture (local time)
    bool unzip_too = false;    // unzip gives it as well (it reads the local header's fields only)
};

class PeerZipTimes : public testing::TestWithParam<TimeCase> {};

// raw_zip stores the DOS time 2000-06-15 00:00 (local time); the Info-ZIP fields say otherwise.
TEST_P(PeerZipTimes, TimeComesFromTheUnixFieldsCentralFirst)
{
    const TimeCase &c = GetParam();
    Scratch s;
    RawEntry e = stored("test.txt", "");
    e.extra = c.central;
    e.local_extra = c.local;
    s.write(u"t.zip"_qs, raw_zip({e}));
    extract_zip(s.path(u"t.zip"_qs), s.path(u"out"_qs));
    const qint64 want = c.want ? c.want : QDateTime(QDate(2000, 6, 15), QTime(0, 0)).toSecsSinceEpoch();
    EXPECT_EQ(QFileInfo(s.path(u"out/test.txt"_qs)).lastModified().toSecsSinceEpoch(), want);
    if (c.unzip_too && have_tool(u"unzip"_qs)) {
        const auto u = run_tool(u"unzip"_qs, {u"-q"_qs, s.path(u"t.zip"_qs), u"-d"_qs, s.path(u"unzip"_qs)});
        ASSERT_EQ(u.code, 0) << u.out.toStdString();
        EXPECT_EQ(QFileInfo(s.path(u"unzip/test.txt"_qs)).lastModified().toSecsSinceEpoch(), want);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fields, PeerZipTimes,
    testing::Values(
        // macOS Archive Utility: both fields in the local header only, none in the central record.
        TimeCase{"archive_utility_local_only", {}, field(0x5455, QByteArray(1, '\x03') + le32(GO_TIME) + le32(GO_TIME + 9)) + old_unix(GO_TIME, true), GO_TIME, true},
        TimeCase{"old_unix_field_local_only", {}, old_unix(GO_TIME, true), GO_TIME, true},
        TimeCase{"old_unix_field_in_both", old_unix(GO_TIME, false), old_unix(GO_TIME, true), GO_TIME, true},
        TimeCase{"central_record_first", extended_time(GO_TIME), extended_time(GO_TIME - 3600), GO_TIME},
        TimeCase{"extended_before_old_unix", old_unix(GO_TIME - 60, false) + extended_time(GO_TIME), {}, GO_TIME},
        TimeCase{"none_gives_the_dos_time", {}, {}, 0, true}),
    [](const testing::TestParamInfo<TimeCase> &i) { return std::string(i.param.label); });

// ---------------------------------------------------------------------------------------------
// Bytes in front

// A ZIP with 43 bytes put in front of it and its offsets left as they were (what `cat stub.sh
// a.zip` makes, and some mail gateways): read from where it starts, as unzip (with a warning),
// 7-Zip, Python and Go read it. The archive is Info-ZIP's, with an entry small enough to be read
// whole and one that streams through libzip; a raw one checks an archive of stored entries.
TEST(PeerPrefix, ZipWithBytesInFrontExtractsListsAndTests)
{
    Scratch s;
    const QByteArray prefix = "#!/bin/sh\necho self-extracting stub here\n##"; // 43 bytes
    ASSERT_EQ(prefix.size(), 43);
    std::vector<std::pair<QString, QByteArray>> archives;
    archives.emplace_back(u"raw"_qs, raw_zip({stored("a.txt", "first"), stored("dir/b.txt", "second")}));
    if (have_tool(u"zip"_qs)) {
        s.write(u"src/small.txt"_qs, "small and deflated, small and deflated\n");
        QByteArray big;
        for (int i = 0; big.size() < 3 * 1048576; ++i)
            big += QByteArray::number(qint64(i) * 7919) + ' ';
        s.write(u"src/big/big.txt"_qs, big);
        const auto z = run_tool(u"zip"_qs, {u"-r"_qs, u"-q"_qs, s.path(u"info.zip"_qs), u"src"_qs}, s.path());
        ASSERT_EQ(z.code, 0) << z.out.toStdString();
        archives.emplace_back(u"infozip"_qs, read_all(s.path(u"info.zip"_qs)));
    }
    for (const auto &[label, zip] : archives) {
        SCOPED_TRACE(label.toStdString());
        const QString plain = s.write(label + u".zip"_qs, zip);
        const QString sfx = s.write(label + u"-sfx.zip"_qs, prefix + zip);
        extract_zip(plain, s.path(label + u"-want"_qs));
        const QString dest = s.path(label + u"-got"_qs);
        extract_zip(sfx, dest);
        EXPECT_EQ(tree(dest), tree(s.path(label + u"-want"_qs)));
        EXPECT_FALSE(tree(dest).isEmpty());

        const Listing rows = list_zip(sfx), want_rows = list_zip(plain);
        ASSERT_EQ(rows.size(), want_rows.size());
        for (size_t i = 0; i < rows.size(); ++i)
            EXPECT_EQ(rows[i].name, want_rows[i].name);
        EXPECT_EQ(error_of([&] { test_zip(sfx); }), u"(no error)"_qs);
    }
}

// What stands in front of the archive is not taken for part of it: bytes before an archive that
// holds a damaged central directory still fail as damage, not as another archive.
TEST(PeerPrefix, PrefixDoesNotHideDamage)
{
    Scratch s;
    QByteArray zip = raw_zip({stored("a.txt", "first")});
    const qsizetype cd = zip.indexOf("PK\x01\x02");
    ASSERT_GT(cd, 0);
    zip[cd + 1] = 'X'; // the central record's signature broken
    const QString sfx = s.write(u"bad.zip"_qs, QByteArray(43, '#') + zip);
    EXPECT_NE(error_of([&] { extract_zip(sfx, s.path(u"out"_qs)); }), u"(no error)"_qs);
    EXPECT_FALSE(QFileInfo::exists(s.path(u"out/a.txt"_qs)));
}
