// Output reached from the folder handles (descriptors) an extraction opened, on every system: a
// folder renamed away keeps taking the files meant for it, a failed extraction takes back only
// the files it made itself, the case rule sees what the destination's file system does with case.
// On Windows also: a reparse point in the way is refused by the opened handle's own attributes,
// and a file another program holds open without sharing stays as it is, with the entry's error.
#include "engine/archive_error.h"
#include "engine/progress.h"
#include "engine/safe_output.h"
#include "engine/sevenzip_archive.h"
#include "engine/sevenzip_staging.h"
#include "engine/support.h"
#include "engine/tar_archive.h"
#include "engine/zip_archive.h"
#include "tests/engine/fixtures.h"
#include "tests/engine/zip_raw.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#ifdef _WIN32
#include "engine/win_fs.h"

#include <windows.h>
#include <winioctl.h>
#endif

using namespace parvela;
using fixtures::read_all;

namespace {

void write_file(OutputFolders &folders, const QStringList &parts, const QByteArray &data)
{
    SafeOutput out(folders, parts);
    out.write(data.constData(), data.size());
    out.finish(std::nullopt);
}

// Names left under a scratch name anywhere below `root`.
QStringList scratch_left(const QString &root)
{
    QStringList out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        if (it.next(), it.fileName().startsWith(QStringLiteral(".parvela-")))
            out << it.filePath();
    return out;
}

QString write_zip(const fixtures::Scratch &s, const QString &name, const std::vector<fixtures::RawEntry> &entries)
{
    return s.write(name, fixtures::raw_zip(entries));
}

// Whether the file system under `dir` tells names apart by case, asked through the C++ library.
bool fs_tells_case(const QString &dir)
{
    const std::filesystem::path p = std::filesystem::path(QDir(dir).filePath("probe-case").toStdWString());
    QFile f(QDir(dir).filePath("probe-case"));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    const bool tells = !std::filesystem::exists(std::filesystem::path(QDir(dir).filePath("PROBE-CASE").toStdWString()));
    std::filesystem::remove(p);
    return tells;
}

#ifdef _WIN32
// A junction at `at` (an empty folder made for it) to the folder `to`; false where the system
// makes none (Wine 8 answers FSCTL_SET_REPARSE_POINT with ERROR_NOT_SUPPORTED).
bool make_junction(const QString &at, const QString &to)
{
    const std::wstring w_at = QDir::toNativeSeparators(at).toStdWString();
    if (!CreateDirectoryW(w_at.c_str(), nullptr))
        return false;
    HANDLE h = CreateFileW(w_at.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    const std::wstring target = L"\\??\\" + QDir::toNativeSeparators(QFileInfo(to).absoluteFilePath()).toStdWString();
    const std::wstring print = QDir::toNativeSeparators(QFileInfo(to).absoluteFilePath()).toStdWString();
    std::vector<char> buf(8 + 8 + (target.size() + print.size() + 2) * 2);
    auto put16 = [&](size_t at, size_t v) { buf[at] = char(v & 0xff); buf[at + 1] = char(v >> 8); };
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(buf.data(), &tag, 4);
    put16(4, buf.size() - 8);
    put16(8, 0);
    put16(10, target.size() * 2);
    put16(12, target.size() * 2 + 2);
    put16(14, print.size() * 2);
    std::memcpy(buf.data() + 16, target.c_str(), target.size() * 2);
    std::memcpy(buf.data() + 16 + target.size() * 2 + 2, print.c_str(), print.size() * 2);
    DWORD got = 0;
    const BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), DWORD(buf.size()), nullptr, 0, &got, nullptr);
    CloseHandle(h);
    const DWORD a = GetFileAttributesW(w_at.c_str());
    if (!ok || a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
        RemoveDirectoryW(w_at.c_str());
        return false;
    }
    return true;
}

// The file opened the way a program that locks it opens it: no sharing at all.
HANDLE lock_file(const QString &path)
{
    return CreateFileW(QDir::toNativeSeparators(path).toStdWString().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}
#endif

} // namespace

// The folder of the last file stays open, and so does the destination: what was renamed away
// keeps taking the files, the folder put in its place gets none (nor a link would).
TEST(OutputHandles, FoldersRenamedAwayMidwayKeepTakingTheirFiles)
{
    fixtures::Scratch s;
    const QString dest = s.mkdir("dest");
    OutputFolders folders(Destination::open(dest));
    write_file(folders, {"a", "1.txt"}, "one");
    // Windows refuses to rename a folder while a handle below it is open (and the folder of
    // the last file is held): then nothing can be swapped in at all. Wine renames it.
    if (!QDir().rename(s.path("dest/a"), s.path("dest/a-moved"))) {
#ifdef _WIN32
        SUCCEED() << "the system refused to rename a folder held open";
        return;
#else
        FAIL() << "rename";
#endif
    }
    s.mkdir("dest/a");
    write_file(folders, {"a", "2.txt"}, "two");
    EXPECT_EQ(read_all(s.path("dest/a-moved/2.txt")), "two");
    EXPECT_FALSE(QFileInfo::exists(s.path("dest/a/2.txt")));

    // The destination itself.
    ASSERT_TRUE(QDir().rename(dest, s.path("dest-moved")));
    s.mkdir("dest");
    write_file(folders, {"b.txt"}, "three");
    EXPECT_EQ(read_all(s.path("dest-moved/b.txt")), "three");
    EXPECT_FALSE(QFileInfo::exists(s.path("dest/b.txt")));
}

// After a failure at entry 1, what the extraction made for the entries after it goes, but a file
// another program put in the place of one of those meanwhile stays, and so does every file that
// an entry after the failing one was to replace.
TEST(OutputHandles, TheJournalTakesBackOnlyWhatItMade)
{
    fixtures::Scratch s;
    const QString dest = s.mkdir("dest");
    s.write("dest/b.txt", "the user's b");
    s.write("dest/e.txt", "the user's e");
    const std::map<qint64, QStringList> parts = {
        {0, {"a.txt"}}, {1, {"b.txt"}}, {2, {"sub", "c.txt"}}, {3, {"d.txt"}}, {4, {"e.txt"}}};
    ExtractionJournal journal([](qint64) { return false; }); // nothing settled while writing
    OutputFolders folders(Destination::open(dest));
    folders.keep_journal(journal);
    for (const auto &[entry, p] : parts) {
        folders.begin_entry(entry);
        write_file(folders, p, "entry " + QByteArray::number(entry));
    }
    // Another program gives d.txt to a file of its own (made before the old one goes, so that it
    // cannot be given the old one's inode number).
    s.write("dest/d.new", "another program's d");
    ASSERT_TRUE(QFile::remove(s.path("dest/d.txt")));
    ASSERT_TRUE(QFile::rename(s.path("dest/d.new"), s.path("dest/d.txt")));

    journal.settle(1, folders, [&](qint64 i) { return parts.at(i); }, [](const QStringList &) { return false; });
    EXPECT_EQ(read_all(s.path("dest/a.txt")), "entry 0");
    EXPECT_EQ(read_all(s.path("dest/b.txt")), "entry 1");
    EXPECT_FALSE(QFileInfo::exists(s.path("dest/sub"))) << "made for entry 2, taken back";
    EXPECT_EQ(read_all(s.path("dest/d.txt")), "another program's d");
    EXPECT_EQ(read_all(s.path("dest/e.txt")), "the user's e");
    EXPECT_EQ(scratch_left(dest).join(u' ').toStdString(), "");
}

// Two entries whose names differ only in case: where the destination ignores case (NTFS, and
// Wine's drive mapping), the second is kept beside the first under a numbered name, whatever the
// number of workers; nothing is lost either way.
TEST(OutputHandles, NamesDifferingInCaseAreBothKept)
{
    fixtures::Scratch s;
    const QString dest = s.mkdir("dest");
    std::vector<fixtures::RawEntry> entries;
    for (int i = 0; i < 40; ++i)
        entries.push_back(fixtures::stored("f" + QByteArray::number(i), "x"));
    entries.push_back(fixtures::stored("Doc/Read.txt", "upper"));
    entries.push_back(fixtures::stored("doc/read.txt", "lower"));
    const QString zip = write_zip(s, "case.zip", entries);
    const bool tells = fs_tells_case(dest);
    EXPECT_EQ(_folder_tells_case(*Destination::open(dest)), tells);
#ifdef _WIN32
    EXPECT_FALSE(tells) << "NTFS and Wine's drives ignore case";
#endif
    extract_zip(zip, dest);
    QStringList contents;
    QDirIterator it(dest, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString f = it.next();
        if (!QFileInfo(f).fileName().startsWith(u'f'))
            contents << QString::fromUtf8(read_all(f));
    }
    contents.sort();
    EXPECT_EQ(contents, (QStringList{"lower", "upper"}));
}

// What 7-Zip wrote in its private folder is moved in from handles: a folder that is there already
// is merged, a file replaced; nothing stays behind under a scratch name.
TEST(OutputHandles, SevenZipOutputIsMovedInAndItsFolderGoes)
{
    if (sevenzip_program().isEmpty())
        GTEST_SKIP() << "7-Zip not found";
    fixtures::Scratch s;
    s.write("src/top/a.txt", "a");
    s.write("src/top/sub/b.txt", "b");
    s.write("src/c.txt", "new c");
    const QString arc = s.path("in.7z");
    compress_7z({s.path("src/top"), s.path("src/c.txt")}, arc);
    const QString dest = s.mkdir("dest");
    s.write("dest/top/keep.txt", "the user's");
    s.write("dest/c.txt", "old c");
    extract_7z(arc, dest);
    EXPECT_EQ(read_all(s.path("dest/top/a.txt")), "a");
    EXPECT_EQ(read_all(s.path("dest/top/sub/b.txt")), "b");
    EXPECT_EQ(read_all(s.path("dest/top/keep.txt")), "the user's");
    EXPECT_EQ(read_all(s.path("dest/c.txt")), "new c");
    EXPECT_EQ(scratch_left(dest).join(u' ').toStdString(), "");
#ifdef _WIN32
    // A file another program holds: the move stops there with the system's reason, and the
    // file keeps its bytes.
    s.write("dest/c.txt", "held c");
    HANDLE other = lock_file(s.path("dest/c.txt"));
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    const QString err = fixtures::error_of([&] { extract_7z(arc, dest); });
    CloseHandle(other);
    EXPECT_EQ(err.toStdString(), (QStringLiteral("Cannot replace c.txt: ") + winfs::error_text(ERROR_SHARING_VIOLATION)).toStdString());
    EXPECT_EQ(read_all(s.path("dest/c.txt")), "held c");
    EXPECT_EQ(scratch_left(dest).join(u' ').toStdString(), "");
#endif
}

// An entry of the archive's own name, extracted into the archive's folder: the archive is known by
// the handle (descriptor) it was opened with, stays, and is named at the end; the rest comes out.
enum class Kind { Zip, SevenZip, Tar };

class ArchiveKept : public testing::TestWithParam<Kind> {};

TEST_P(ArchiveKept, AnEntryOfTheArchivesOwnNameLeavesIt)
{
    const Kind k = GetParam();
    if (k == Kind::SevenZip && sevenzip_program().isEmpty())
        GTEST_SKIP() << "7-Zip not found";
    fixtures::Scratch s;
    const QString name = k == Kind::Zip ? "self.zip" : k == Kind::SevenZip ? "self.7z" : "self.tar.gz";
    s.write("src/" + name, "an entry, not the archive");
    s.write("src/other.txt", "other");
    const QString dest = s.mkdir("dest");
    const QString arc = QDir(dest).filePath(name);
    const QStringList items{s.path("src/" + name), s.path("src/other.txt")};
    if (k == Kind::Zip)
        compress_zip(items, arc);
    else if (k == Kind::SevenZip)
        compress_7z(items, arc);
    else
        compress_tar(items, arc);
    const QByteArray before = read_all(arc);
    const QString err = fixtures::error_of([&] {
        if (k == Kind::Zip)
            extract_zip(arc, dest);
        else if (k == Kind::SevenZip)
            extract_7z(arc, dest);
        else
            extract_tar(arc, dest);
    });
    EXPECT_TRUE(err.contains("Refusing to overwrite " + name) && err.contains("archive being extracted")) << err.toStdString();
    EXPECT_EQ(read_all(arc), before);
    EXPECT_EQ(read_all(s.path("dest/other.txt")), "other");
    EXPECT_EQ(scratch_left(dest).join(u' ').toStdString(), "");
}

INSTANTIATE_TEST_SUITE_P(Formats, ArchiveKept, testing::Values(Kind::Zip, Kind::SevenZip, Kind::Tar),
                         [](const auto &info) { return std::string(info.param == Kind::Zip ? "zip" : info.param == Kind::SevenZip ? "7z" : "tar"); });

// 7-Zip writes by the name child_folder() gives. Renaming the private folder away (and putting
// another in its place) must not send its output elsewhere: on Linux that name reaches the
// folder through this process's descriptor; on Windows no other program can rename it while it
// is held.
TEST(OutputHandles, SevenZipsPrivateFolderCannotBeSwappedUnderItsName)
{
    fixtures::Scratch s;
    const QString dest = s.mkdir("dest");
    sevenzip::Staging staging(Destination::open(dest));
    const QString child = staging.child_folder();
    const bool moved = QDir().rename(QDir(dest).filePath(staging.name()), s.path("dest/moved"));
#ifdef _WIN32
    EXPECT_FALSE(moved) << "another program renamed 7-Zip's folder away";
#endif
    if (moved)
        s.mkdir("dest/" + staging.name());
    QFile x(QDir(child).filePath("x.txt"));
    ASSERT_TRUE(x.open(QIODevice::WriteOnly)) << x.fileName().toStdString();
    x.write("x");
    x.close();
    EXPECT_FALSE(moved && QFileInfo::exists(QDir(dest).filePath(staging.name() + "/x.txt"))) << "written into the decoy";
    EXPECT_TRUE(QFileInfo::exists(moved ? s.path("dest/moved/x.txt") : QDir(dest).filePath(staging.name() + "/x.txt")));
}

#ifdef _WIN32

// A junction already there, and one put in the place of a folder after the walk opened it.
TEST(OutputHandles, AJunctionInTheWayIsRefusedByItsOwnHandle)
{
    fixtures::Scratch s;
    const QString dest = s.mkdir("dest");
    const QString outside = s.mkdir("outside");
    if (!make_junction(s.path("dest/j"), outside))
        GTEST_SKIP() << "this system makes no reparse points (Wine 8: FSCTL_SET_REPARSE_POINT is not supported, "
                        "CreateSymbolicLinkW makes nothing)";
    const QString zip = write_zip(s, "j.zip", {fixtures::stored("j/x.txt", "x"), fixtures::stored("k/y.txt", "y")});
    const QString err = fixtures::error_of([&] { extract_zip(zip, dest); });
    EXPECT_TRUE(err.contains(QStringLiteral("a symbolic link is in the way"))) << err.toStdString();
    EXPECT_TRUE(QDir(outside).isEmpty());

    OutputFolders folders(Destination::open(dest));
    write_file(folders, {"m", "1.txt"}, "one");
    if (QDir().rename(s.path("dest/m"), s.path("dest/m-moved")) && make_junction(s.path("dest/m"), outside)) {
        write_file(folders, {"m", "2.txt"}, "two");
        EXPECT_EQ(read_all(s.path("dest/m-moved/2.txt")), "two");
        OutputFolders fresh(Destination::open(dest));
        EXPECT_TRUE(fixtures::error_of([&] { write_file(fresh, {"m", "3.txt"}, "three"); })
                        .contains(QStringLiteral("a symbolic link is in the way")));
    }
    EXPECT_TRUE(QDir(outside).isEmpty());
}

// A thread keeps putting a junction to a folder outside where the entries' folder was, while
// a ZIP of many entries in that folder is extracted on every core: nothing reaches the outside.
TEST(OutputHandles, AJunctionSwappedInByAThreadSendsNothingOutside)
{
    fixtures::Scratch s;
    const QString dest = s.mkdir("dest");
    const QString outside = s.mkdir("outside");
    if (!make_junction(s.path("probe"), outside))
        GTEST_SKIP() << "this system makes no reparse points (Wine 8: FSCTL_SET_REPARSE_POINT is not supported)";
    std::vector<fixtures::RawEntry> entries;
    for (int i = 0; i < 3000; ++i)
        entries.push_back(fixtures::stored("a/" + QByteArray::number(i % 7) + "/" + QByteArray::number(i) + ".txt", "x"));
    const QString zip = write_zip(s, "many.zip", entries);
    std::atomic<bool> done{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        for (int n = 0; !done; ++n)
            if (QDir().rename(s.path("dest/a"), s.path(QStringLiteral("dest/a-%1").arg(n))) && make_junction(s.path("dest/a"), outside))
                ++swaps;
    });
    const QString err = fixtures::error_of([&] { extract_zip(zip, dest); });
    done = true;
    swapper.join();
    EXPECT_TRUE(QDir(outside).isEmpty()) << swaps.load() << " swaps; " << err.toStdString();
}

// Another program holds a file of the destination open without sharing it: the entry fails with
// the system's reason, the file keeps its bytes, and what the extraction wrote for the entries
// after it is taken back.
TEST(OutputHandles, AFileHeldOpenByAnotherProgramStaysAsItIs)
{
    fixtures::Scratch s;
    const QString dest = s.mkdir("dest");
    const QString locked = s.write("dest/locked.txt", "the user's own");
    HANDLE other = lock_file(locked);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);

    {
        OutputFolders folders(Destination::open(dest));
        const QString err = fixtures::error_of([&] { write_file(folders, {"locked.txt"}, "new"); });
        EXPECT_EQ(err.toStdString(), (QStringLiteral("Cannot replace locked.txt: ") + winfs::error_text(ERROR_SHARING_VIOLATION)).toStdString());
        EXPECT_EQ(friendly_error(err).toStdString(), (QStringLiteral("操作失败：") + err).toStdString());
    }

    std::vector<fixtures::RawEntry> entries = {fixtures::stored("first.txt", "1"), fixtures::stored("locked.txt", "2")};
    for (int i = 0; i < 30; ++i)
        entries.push_back(fixtures::stored("after/" + QByteArray::number(i) + ".txt", "3"));
    const QString zip = write_zip(s, "in-use.zip", entries);
    const QString err = fixtures::error_of([&] { extract_zip(zip, dest); });
    EXPECT_EQ(err.toStdString(), (QStringLiteral("Cannot replace locked.txt: ") + winfs::error_text(ERROR_SHARING_VIOLATION)).toStdString());
    CloseHandle(other);
    EXPECT_EQ(read_all(locked), "the user's own");
    EXPECT_EQ(read_all(s.path("dest/first.txt")), "1");
    EXPECT_FALSE(QFileInfo::exists(s.path("dest/after"))) << "the entries after the failing one are taken back";
    EXPECT_EQ(scratch_left(dest).join(u' ').toStdString(), "");
}

#endif
