// Failures from outside during real work, in every format: the destination disk fills up, the
// destination is read-only, a source file vanishes or turns unreadable while it is packed, and the
// 7-Zip child dies half-way. Each must end in an error whose text tells the user what happened,
// never in a crash, a hang or a success, and must leave behind what it promises: the files
// extracted before the failure, and for a compression the documented remains of the archive.
// The disk tests mount a small tmpfs (root only) and skip where that is not allowed.
#include "engine/archive_error.h"
#include "engine/progress.h"
#include "engine/sevenzip_archive.h"
#include "engine/support.h"
#include "engine/tar_archive.h"
#include "engine/zip_archive.h"
#include "tests/engine/deadline.h"
#include "tests/engine/fixtures.h"
#include "tests/engine/mounts.h"
#include "tests/engine/noise.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>
#include <string_view>

#ifndef _WIN32
#include <sys/stat.h>
#endif

using namespace parvela;
using fixtures::error_of;
using fixtures::noise;
using fixtures::read_all;
using fixtures::Scratch;
using fixtures::SmallDisk;

namespace {

using Compress = std::function<void(const QStringList &, const QString &, ProgressFn)>;
using Extract = std::function<void(const QString &, const QString &)>;

struct Kind {
    const char *name;
    const char *suffix;
    Compress compress;
    Extract extract;
    bool needs_7z = false;
};

const Kind KINDS[] = {
    {"zip", ".zip", [](const QStringList &i, const QString &t, ProgressFn p) { compress_zip(i, t, std::nullopt, p); },
     [](const QString &s, const QString &d) { extract_zip(s, d); }},
    {"tar", ".tar.gz", [](const QStringList &i, const QString &t, ProgressFn p) { compress_tar(i, t, p); },
     [](const QString &s, const QString &d) { extract_tar(s, d); }},
    {"7z", ".7z", [](const QStringList &i, const QString &t, ProgressFn p) { compress_7z(i, t, std::nullopt, p); },
     [](const QString &s, const QString &d) { extract_7z(s, d); }, true},
};

void PrintTo(const Kind &k, std::ostream *os) { *os << k.name; }

std::string kind_name(const testing::TestParamInfo<Kind> &info) { return info.param.name; }

class Faults : public testing::TestWithParam<Kind> {
protected:
    void SetUp() override
    {
        if (GetParam().needs_7z && !HAS_7Z)
            GTEST_SKIP() << "7-Zip (7zz or 7z) not found";
    }
    QString archive_name(const QString &stem) const { return stem + QString::fromLatin1(GetParam().suffix); }

    // Two small files and one larger than the 4 MiB disk, in that order.
    QStringList three_files()
    {
        return {s.write(u"a.txt"_qs, noise(1000, 1)), s.write(u"b.txt"_qs, noise(2000, 2)),
                s.write(u"zbig.bin"_qs, noise(6 << 20, 3))};
    }
    Scratch s;
};

// The failure of `op`, checked to be one: its text.
QString failure_of(const std::function<void()> &op)
{
    const QString text = error_of(op);
    EXPECT_NE(text, u"(no error)"_qs) << "the operation reported success";
    return text;
}

void expect_disk_full_box(const QString &text)
{
    EXPECT_TRUE(is_disk_full(text)) << text.toStdString();
    EXPECT_TRUE(friendly_error(text).startsWith(u"磁盘空间不足，写入没有完成。"_qs)) << friendly_error(text).toStdString();
}

TEST_P(Faults, DiskFullWhileExtractingKeepsTheFilesBefore)
{
    SmallDisk disk;
    if (!disk.ok())
        GTEST_SKIP() << disk.error.toStdString();
    const QStringList files = three_files();
    const QString arc = s.path(archive_name(u"three"_qs));
    GetParam().compress(files, arc, {});

    const QString dest = disk.path(u"out"_qs);
    const QString text = failure_of([&] { GetParam().extract(arc, dest); });
    expect_disk_full_box(text);
    EXPECT_EQ(read_all(dest + u"/a.txt"_qs), read_all(files[0]));
    EXPECT_EQ(read_all(dest + u"/b.txt"_qs), read_all(files[1]));
    EXPECT_LT(QFileInfo(dest + u"/zbig.bin"_qs).size(), 6 << 20);
}

// The workers of a ZIP extraction run ahead of an entry that then finds the disk full. What they
// wrote for the entries after it is taken away again, and only that: files already in the
// destination under the names of those entries keep their bytes (a plain loop never reached
// them), and nothing is deleted through a link that was in the destination before.
TEST(ZipDiskFull, TakesBackOnlyWhatTheEntriesAfterTheFailingOneMade)
{
    SmallDisk disk;
    if (!disk.ok())
        GTEST_SKIP() << disk.error.toStdString();
    Scratch s;
    QStringList names;
    s.write(u"in/a.txt"_qs, noise(1000, 1));
    s.write(u"in/big.bin"_qs, noise(6 << 20, 2));
    for (int i = 1; i <= 12; ++i)
        s.write(QStringLiteral("in/mine%1.txt").arg(i, 2, 10, QLatin1Char('0')), "from the archive");
    s.write(u"in/lnk/victim.txt"_qs, "from the archive");
    s.write(u"in/newdir/deep/file.txt"_qs, "from the archive");
    // In archive order, the small ones after the big one.
    QStringList items{s.path(u"in/a.txt"_qs), s.path(u"in/big.bin"_qs)};
    for (int i = 1; i <= 12; ++i)
        items << s.path(QStringLiteral("in/mine%1.txt").arg(i, 2, 10, QLatin1Char('0')));
    items << s.path(u"in/lnk"_qs) << s.path(u"in/newdir"_qs);
    const QString zip = s.path(u"x.zip"_qs);
    compress_zip(items, zip);

    for (int round = 0; round < 3; ++round) {
        const QString dest = disk.path(QStringLiteral("out%1").arg(round));
        const QString outside = disk.path(QStringLiteral("outside%1").arg(round));
        QDir().mkpath(dest);
        QDir().mkpath(outside);
        for (int i = 1; i <= 12; ++i) {
            QFile f(QStringLiteral("%1/mine%2.txt").arg(dest).arg(i, 2, 10, QLatin1Char('0')));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("the user's own");
        }
        {
            QFile f(outside + u"/victim.txt"_qs);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("outside");
        }
        ASSERT_TRUE(QFile::link(outside, dest + u"/lnk"_qs));

        const QString text = failure_of([&] { extract_zip(zip, dest); });
        expect_disk_full_box(text);
        EXPECT_TRUE(text.contains(u"big.bin"_qs)) << text.toStdString();
        EXPECT_EQ(read_all(dest + u"/a.txt"_qs), read_all(s.path(u"in/a.txt"_qs)));
        for (int i = 1; i <= 12; ++i)
            EXPECT_EQ(read_all(QStringLiteral("%1/mine%2.txt").arg(dest).arg(i, 2, 10, QLatin1Char('0'))), "the user's own") << i;
        EXPECT_EQ(read_all(outside + u"/victim.txt"_qs), "outside");
        EXPECT_TRUE(QFileInfo(dest + u"/lnk"_qs).isSymLink());
        EXPECT_FALSE(QFileInfo::exists(dest + u"/newdir"_qs));
        // Nothing but the user's files, the link, a.txt and what big.bin got of the disk.
        QStringList left = QDir(dest).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
        EXPECT_EQ(left.size(), 12 + 3) << left.join(u' ').toStdString();
        // Room for the next round.
        QDir(dest).removeRecursively();
        QDir(outside).removeRecursively();
    }
}

TEST_P(Faults, DiskFullWhileCompressingLeavesWhatIsDocumented)
{
    SmallDisk disk;
    if (!disk.ok())
        GTEST_SKIP() << disk.error.toStdString();
    const QStringList files = three_files();
    const QString target = disk.path(archive_name(u"out"_qs));
    const QString name = QString::fromLatin1(GetParam().name);
    // 7z and TAR.GZ write under a scratch name: what was there stays.
    const bool keeps_old = GetParam().needs_7z || name == u"tar";
    if (keeps_old) {
        QFile old(target);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("old archive");
    }
    const QString text = failure_of([&] { GetParam().compress(files, target, {}); });
    expect_disk_full_box(text);

    Scratch check;
    if (name == u"zip") {
        // The entries finished before the disk filled make a valid archive.
        const Listing rows = list_zip(target);
        ASSERT_EQ(rows.size(), 2u);
        extract_zip(target, check.path());
        EXPECT_EQ(read_all(check.path(u"a.txt"_qs)), read_all(files[0]));
        EXPECT_EQ(read_all(check.path(u"b.txt"_qs)), read_all(files[1]));
    } else {
        // The archive that was there stays, and the scratch file goes.
        EXPECT_EQ(read_all(target), "old archive");
        EXPECT_EQ(QDir(disk.path()).entryList(QDir::Files | QDir::Hidden), QStringList{archive_name(u"out"_qs)});
    }
}

TEST_P(Faults, ReadOnlyDestinationIsAClearError)
{
    SmallDisk disk;
    if (!disk.ok())
        GTEST_SKIP() << disk.error.toStdString();
    const QString arc = s.path(archive_name(u"one"_qs));
    GetParam().compress({s.write(u"one.txt"_qs, "one\n")}, arc, {});
    QDir().mkpath(disk.path(u"existing"_qs));
    if (!disk.make_read_only())
        GTEST_SKIP() << disk.error.toStdString();

    for (const QString &dest : {disk.path(u"existing"_qs), disk.path(u"new/folder"_qs)}) {
        SCOPED_TRACE(dest.toStdString());
        const QString text = failure_of([&] { GetParam().extract(arc, dest); });
        EXPECT_TRUE(text.contains(u"Read-only file system"_qs))
            << text.toStdString();
        EXPECT_TRUE(friendly_error(text).startsWith(u"操作失败："_qs)) << friendly_error(text).toStdString();
    }
    const QString target = disk.path(archive_name(u"out"_qs));
    const QString text = failure_of([&] { GetParam().compress({arc}, target, {}); });
    EXPECT_TRUE(text.contains(u"Read-only file system"_qs) || text.contains(u"errno=30"_qs)) << text.toStdString();
    EXPECT_TRUE(QDir(disk.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

// A file of the selection is removed, or replaced by a folder of the same name, once the work
// has begun (at the first progress report, while the first, larger file is being read). The
// victim is larger than the files the writers read ahead of time, so it is still to be read then.
struct Change {
    const char *name;
    std::function<void(const QString &path)> apply;
};

void PrintTo(const Change &c, std::ostream *os) { *os << c.name; }

class SourceChanges : public testing::TestWithParam<std::tuple<Kind, Change>> {};

TEST_P(SourceChanges, FailNamingTheFileOrStoreItWhole)
{
    const auto &[kind, change] = GetParam();
    if (kind.needs_7z && !HAS_7Z)
        GTEST_SKIP() << "7-Zip (7zz or 7z) not found";
    // 7-Zip lists the sources first and opens each later: a file that turns into a pipe in
    // between is opened as one and 7-Zip waits for a writer that never comes, or it was read
    // before the change. Which of the two happens depends on the machine's load alone.
    if (kind.needs_7z && std::string_view(change.name) == "becomes_a_pipe")
        GTEST_SKIP() << "7-Zip waits on a pipe that replaced a listed file, or read it before; not decidable here";
    if (kind.needs_7z)
        SKIP_ON_WINDOWS("a source cannot be removed there while the 7-Zip run holds it open");
    Scratch s;
    const QByteArray victim = noise(2 << 20, 9);
    const QStringList items{s.write(u"src/first.bin"_qs, noise(3 << 20, 7)), s.write(u"src/second.txt"_qs, "second\n"),
                            s.write(u"src/victim.txt"_qs, victim)};
    const QString target = s.path(u"out"_qs + QString::fromLatin1(kind.suffix));
    bool changed = false;
    QString text;
    fixtures::within(120, [&] {
        text = error_of([&] {
            kind.compress(items, target, [&](qint64, qint64, double) {
                if (!std::exchange(changed, true))
                    change.apply(items[2]);
            });
        });
    });
    ASSERT_TRUE(changed) << "no progress was reported";
    if (text == u"(no error)"_qs) {
        // Only 7-Zip may have read the file before it changed; then it is stored whole.
        ASSERT_TRUE(kind.needs_7z) << "a changed source went unnoticed";
        RecordProperty("outcome", "read before the change, stored whole");
        const QString out = s.path(u"x"_qs);
        kind.extract(target, out);
        EXPECT_TRUE(read_all(out + u"/victim.txt"_qs) == victim);
        return;
    }
    RecordProperty("outcome", text.toStdString());
    EXPECT_TRUE(text.contains(u"victim.txt"_qs)) << text.toStdString();
    EXPECT_TRUE(friendly_error(text).startsWith(u"操作失败："_qs)) << friendly_error(text).toStdString();
}

const Change CHANGES[] = {
    {"vanishes", [](const QString &p) { ASSERT_TRUE(QFile::remove(p)); }},
    {"becomes_a_folder", [](const QString &p) {
         ASSERT_TRUE(QFile::remove(p));
         ASSERT_TRUE(QDir().mkdir(p));
     }},
#ifndef _WIN32
    // Opening a pipe to read waits for a writer: this one has none.
    {"becomes_a_pipe", [](const QString &p) {
         ASSERT_TRUE(QFile::remove(p));
         ASSERT_EQ(::mkfifo(QFile::encodeName(p).constData(), 0644), 0);
     }},
#endif
};

INSTANTIATE_TEST_SUITE_P(Formats, Faults, testing::ValuesIn(KINDS), kind_name);
INSTANTIATE_TEST_SUITE_P(Formats, SourceChanges, testing::Combine(testing::ValuesIn(KINDS), testing::ValuesIn(CHANGES)),
                         [](const testing::TestParamInfo<std::tuple<Kind, Change>> &info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// A wrapper that runs the real 7-Zip for listings and kills it (and itself) a moment into an
// extraction or a compression, as an out-of-memory killer or a user's `kill -9` would.
class KilledChild : public testing::Test {
protected:
    void SetUp() override
    {
        if (!HAS_7Z)
            GTEST_SKIP() << "7-Zip (7zz or 7z) not found";
        SKIP_ON_WINDOWS("the stand-in 7-Zip is a shell script");
        if (!fixtures::have_tool(u"sh"_qs))
            GTEST_SKIP() << "no /bin/sh";
        real_ = sevenzip_program();
    }
    void TearDown() override
    {
        if (!real_.isEmpty())
            force_sevenzip_program(real_);
    }
    void use_killer()
    {
        const QString script = s.write(u"killer7z"_qs, QStringLiteral("#!/bin/sh\n"
                                                                      "case \"$1\" in a|x) ;; *) exec '%1' \"$@\" ;; esac\n"
                                                                      "'%1' \"$@\" & child=$!\n"
                                                                      "sleep 0.3\n"
                                                                      "kill -9 $child\n"
                                                                      "kill -9 $$\n")
                                                           .arg(real_)
                                                           .toUtf8());
        QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        force_sevenzip_program(script);
    }
    QString real_;
    Scratch s;
};

TEST_F(KilledChild, CompressionFailsAndKeepsAnExistingArchive)
{
    const QStringList items{s.write(u"src/big.bin"_qs, noise(12 << 20, 9))};
    const QString fresh = s.path(u"fresh.7z"_qs);
    const QString existing = s.write(u"existing.7z"_qs, "old archive");
    use_killer();
    for (const QString &target : {fresh, existing}) {
        SCOPED_TRACE(target.toStdString());
        const QString text = failure_of([&] { compress_7z(items, target); });
        EXPECT_TRUE(text.contains(u"stopped unexpectedly"_qs)) << text.toStdString();
        EXPECT_TRUE(friendly_error(text).startsWith(u"操作失败："_qs));
    }
    EXPECT_EQ(read_all(existing), "old archive");
    // No scratch file stays beside the targets: the partial archive is the fresh target's.
    QStringList left = QDir(s.path()).entryList(QDir::Files | QDir::Hidden);
    left.removeAll(u"killer7z"_qs);
    left.removeAll(u"existing.7z"_qs);
    left.removeAll(u"fresh.7z"_qs);
    EXPECT_TRUE(left.isEmpty()) << left.join(u' ').toStdString();
}

// 7-Zip killed while it writes big.bin: a.txt, written whole before, is moved into the
// destination as a plain loop would have kept it; big.bin, cut short, is not, and the user's
// big.bin stays as it was.
TEST_F(KilledChild, AFileCutShortDoesNotReplaceTheUsersFile)
{
    const QString arc = s.path(u"in.7z"_qs);
    compress_7z({s.write(u"src/a.txt"_qs, "a\n"), s.write(u"src/big.bin"_qs, noise(1 << 20, 12))}, arc);
    const QString script = s.write(u"cut7z"_qs, QStringLiteral("#!/bin/sh\n"
                                                               "case \"$1\" in x) ;; *) exec '%1' \"$@\" ;; esac\n"
                                                               "printf 'a\\n' > a.txt\n"
                                                               "head -c 1000 /dev/zero > big.bin\n"
                                                               "kill -9 $$\n")
                                                    .arg(real_)
                                                    .toUtf8());
    QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    force_sevenzip_program(script);
    // The whole archive, and the two entries chosen in the preview.
    ExtractOptions chosen;
    chosen.only = EntrySelection({u"a.txt"_qs, u"big.bin"_qs});
    for (const ExtractOptions &options : {ExtractOptions{}, chosen}) {
        const QString dest = s.path(options.only.everything() ? u"all"_qs : u"chosen"_qs);
        SCOPED_TRACE(dest.toStdString());
        s.write(QFileInfo(dest).fileName() + u"/big.bin"_qs, "the user's own big.bin");
        const QString text = failure_of([&] { extract_7z(arc, dest, std::nullopt, {}, options); });
        EXPECT_TRUE(text.contains(u"stopped unexpectedly"_qs)) << text.toStdString();
        EXPECT_EQ(read_all(dest + u"/big.bin"_qs), "the user's own big.bin");
        EXPECT_EQ(read_all(dest + u"/a.txt"_qs), "a\n");
        EXPECT_EQ(QDir(dest).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  (QStringList{u"a.txt"_qs, u"big.bin"_qs}));
    }
}

// A wrong password for an encrypted 7z: every entry fails its check, and none of them takes the
// place of a file already there or stays in a fresh folder (7-Zip removes what failed).
TEST_F(KilledChild, WrongPasswordLeavesTheUsersFilesAlone)
{
    const QString arc = s.path(u"enc.7z"_qs);
    compress_7z({s.write(u"src/notes.txt"_qs, QByteArray(129, 'n')), s.write(u"src/big.bin"_qs, noise(3 << 20, 13))}, arc,
                u"right"_qs);
    s.write(u"old/notes.txt"_qs, "the user's notes");
    s.mkdir(u"fresh"_qs);
    for (const QString &dest : {s.path(u"old"_qs), s.path(u"fresh"_qs)}) {
        SCOPED_TRACE(dest.toStdString());
        EXPECT_FALSE(failure_of([&] { extract_7z(arc, dest, u"wrong"_qs); }).isEmpty());
    }
    EXPECT_EQ(QDir(s.path(u"old"_qs)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{u"notes.txt"_qs});
    EXPECT_EQ(read_all(s.path(u"old/notes.txt"_qs)), "the user's notes");
    EXPECT_TRUE(QDir(s.path(u"fresh"_qs)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
}

TEST_F(KilledChild, ExtractionFailsAndStaysInsideTheDestination)
{
    const QString arc = s.path(u"in.7z"_qs);
    compress_7z({s.write(u"src/a.txt"_qs, "a\n"), s.write(u"src/big.bin"_qs, noise(12 << 20, 11))}, arc);
    use_killer();
    const QString dest = s.path(u"out"_qs);
    const QString text = failure_of([&] { extract_7z(arc, dest); });
    EXPECT_TRUE(text.contains(u"stopped unexpectedly"_qs)) << text.toStdString();
    QStringList outside = QDir(s.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    outside.sort();
    EXPECT_EQ(outside, (QStringList{u"in.7z"_qs, u"killer7z"_qs, u"out"_qs, u"src"_qs}));
}

} // namespace
