// What an extraction holds open from its start: the destination folder (a folder renamed away and
// a link put in its place send nothing elsewhere), the archive (an entry of the archive's own name
// neither destroys it nor stops the rest), and the files it wrote (a tar hard link copies only
// the file written for it). Also what a very deep tree costs in descriptors, and what two
// extractions at once, or a folder shared with other users, leave behind. In every format; the
// 7z cases and ZIP entries that need 7-Zip are skipped without it.
#include "engine/archive_error.h"
#include "engine/sevenzip_archive.h"
#include "engine/support.h"
#include "engine/tar_archive.h"
#include "engine/zip_archive.h"
#include "tests/engine/fixtures.h"
#include "tests/engine/noise.h"
#include "tests/engine/sevenzip_raw.h"
#include "tests/engine/zip_raw.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace parvela;
using fixtures::error_of;
using fixtures::noise;
using fixtures::read_all;
using fixtures::run_tool;
using fixtures::tree;

namespace {

QString sevenzip() { return sevenzip_program(); }

enum class Kind { Zip, ZipVia7z, SevenZip, Tar, TarGz };

const char *name_of(Kind k)
{
    switch (k) {
    case Kind::Zip: return "zip";
    case Kind::ZipVia7z: return "zip_lzma";
    case Kind::SevenZip: return "7z";
    case Kind::Tar: return "tar";
    case Kind::TarGz: return "tar_gz";
    }
    return "?";
}

bool needs_7z(Kind k) { return k == Kind::ZipVia7z || k == Kind::SevenZip; }

void extract(Kind k, const QString &arc, const QString &dest)
{
    if (k == Kind::Zip || k == Kind::ZipVia7z)
        extract_zip(arc, dest);
    else if (k == Kind::SevenZip)
        extract_7z(arc, dest);
    else
        extract_tar(arc, dest);
}

QString suffix(Kind k)
{
    return k == Kind::Zip || k == Kind::ZipVia7z ? u".zip"_qs : k == Kind::SevenZip ? u".7z"_qs : k == Kind::Tar ? u".tar"_qs : u".tar.gz"_qs;
}

// An archive of what is in `folder` (its items `items`), by the peers: Info-ZIP (and for
// ZipVia7z the items after the first added by 7-Zip in LZMA), 7-Zip, GNU tar.
void make_archive(Kind k, const QString &arc, const QString &folder, const QStringList &items)
{
    fixtures::ToolResult r;
    switch (k) {
    case Kind::Zip:
        r = run_tool(u"zip"_qs, QStringList{u"-q"_qs, u"-r"_qs, u"-1"_qs, arc} + items, folder);
        break;
    case Kind::ZipVia7z:
        r = run_tool(u"zip"_qs, {u"-q"_qs, u"-r"_qs, u"-1"_qs, arc, items.first()}, folder);
        ASSERT_EQ(r.code, 0) << r.out.toStdString();
        r = run_tool(sevenzip(), QStringList{u"a"_qs, u"-tzip"_qs, u"-mm=LZMA"_qs, arc} + items.mid(1), folder);
        break;
    case Kind::SevenZip:
        r = run_tool(sevenzip(), QStringList{u"a"_qs, u"-t7z"_qs, u"-mx=1"_qs, arc} + items, folder);
        break;
    case Kind::Tar:
        r = run_tool(u"tar"_qs, QStringList{u"-cf"_qs, arc} + items, folder);
        break;
    case Kind::TarGz:
        r = run_tool(u"tar"_qs, QStringList{u"-czf"_qs, arc} + items, folder);
        break;
    }
    ASSERT_EQ(r.code, 0) << r.out.toStdString();
}

class HeldOpen : public testing::TestWithParam<Kind> {
protected:
    void SetUp() override
    {
        if (needs_7z(GetParam()) && !HAS_7Z)
            GTEST_SKIP() << "7-Zip (7zz or 7z) not found";
    }
    fixtures::Scratch s;
};

std::string param_name(const testing::TestParamInfo<Kind> &i) { return name_of(i.param); }

// Whether anything (a hidden private folder's content too) is in `dir` yet.
bool has_a_file(const QString &dir)
{
    return QDirIterator(dir, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories).hasNext();
}

// ---------------------------------------------------------------------------------------------
// The destination, once the first file is in it (in 7-Zip's private folder for a 7z), is renamed
// away and a link to another folder put under its name: nothing lands in that other folder, and
// what is extracted is in the folder renamed, where the extraction began.

TEST_P(HeldOpen, ADestinationSwappedForALinkAfterTheStartSendsNothingElsewhere)
{
    const Kind k = GetParam();
    for (int i = 0; i < 1500; ++i)
        s.write(QStringLiteral("src/sub/f%1.txt").arg(i, 4, 10, QChar(u'0')), noise(4096, quint32(i)));
    s.write(u"src/late/last.txt"_qs, "the last one");
    const QString arc = s.path(u"in/photos"_qs + suffix(k));
    QDir().mkpath(s.path(u"in"_qs));
    make_archive(k, arc, s.path(u"src"_qs), {u"sub"_qs, u"late"_qs});
    const QString outside = s.mkdir(u"outside"_qs);
    const QString dest = s.path(u"in/photos"_qs);
    const QString moved = s.path(u"in/photos.moved"_qs);

    std::atomic<bool> done{false}, swapped{false};
    std::thread swapper([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done && !has_a_file(dest) && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        if (done || std::chrono::steady_clock::now() >= until)
            return;
        if (::rename(QFile::encodeName(dest).constData(), QFile::encodeName(moved).constData()) == 0 &&
            ::symlink("../outside", QFile::encodeName(dest).constData()) == 0)
            swapped = true;
    });
    const QString text = error_of([&] { extract(k, arc, dest); });
    done = true;
    swapper.join();
    ASSERT_TRUE(swapped) << "the extraction ended before the swap";
    EXPECT_TRUE(tree(outside).isEmpty()) << tree(outside).size() << " entries landed outside; " << text.toStdString();
    EXPECT_EQ(text, u"(no error)"_qs);
    EXPECT_EQ(read_all(moved + u"/late/last.txt"_qs), "the last one");
    EXPECT_EQ(read_all(moved + u"/sub/f1499.txt"_qs), noise(4096, 1499));
}

// ---------------------------------------------------------------------------------------------
// An archive holding an entry of its own name, extracted next to itself: the archive stays as it
// was (bsdtar's choice), every other entry is extracted, and the run fails naming that entry.

QByteArray self_named(Kind k, const QString &dir)
{
    const QByteArray self = ("self" + suffix(k)).toUtf8();
    const QByteArray entry = "twenty-three bytes long";
    if (k == Kind::Zip)
        return fixtures::raw_zip({fixtures::stored(self, entry), fixtures::stored("a.txt", "a"), fixtures::stored("b/c.txt", "c")});
    if (k == Kind::SevenZip)
        return fixtures::raw_7z({{QString::fromUtf8(self), entry}, {u"a.txt"_qs, "a"}, {u"b/c.txt"_qs, "c"}});
    // A ZIP whose later entries go to 7-Zip, a tar, a tar.gz: made by the peers.
    fixtures::Scratch src;
    src.write(QString::fromUtf8(self), entry);
    src.write(u"a.txt"_qs, "a");
    src.write(u"b/c.txt"_qs, "c");
    const QString arc = dir + u"/made"_qs + suffix(k);
    make_archive(k, arc, src.path(), {QString::fromUtf8(self), u"a.txt"_qs, u"b"_qs});
    if (k == Kind::ZipVia7z) {
        // Its own name in LZMA too (7-Zip writes it), the rest in Deflate.
        QFile::remove(arc);
        make_archive(k, arc, src.path(), {u"a.txt"_qs, QString::fromUtf8(self), u"b"_qs});
    }
    QByteArray bytes = read_all(arc);
    QFile::remove(arc);
    return bytes;
}

TEST_P(HeldOpen, AnEntryOfTheArchivesOwnNameLeavesTheArchiveAndTheRestIsExtracted)
{
    const Kind k = GetParam();
    const QString dir = s.mkdir(u"here"_qs);
    const QByteArray bytes = self_named(k, s.path());
    ASSERT_FALSE(bytes.isEmpty());
    const QString arc = s.write(u"here/self"_qs + suffix(k), bytes);
    const QString text = error_of([&] { extract(k, arc, dir); });
    EXPECT_EQ(read_all(arc), bytes) << "the archive was replaced";
    EXPECT_EQ(read_all(dir + u"/a.txt"_qs), "a");
    EXPECT_EQ(read_all(dir + u"/b/c.txt"_qs), "c");
    EXPECT_TRUE(text.contains(u"Refusing to overwrite self"_qs + suffix(k)) && text.contains(u"archive being extracted"_qs))
        << text.toStdString();
}

// ---------------------------------------------------------------------------------------------
// A tree 1,200 folders deep, with 1,024 descriptors to work with (the usual soft limit; the
// hard limit is left as it is, the program raises its soft limit only in main): every format
// extracts it, and 7-Zip's private folder goes.

constexpr int DEPTH = 1200;

int down(int fd, const char *name)
{
    if (fd < 0)
        return -1;
    const int next = ::openat(fd, name, O_RDONLY | O_DIRECTORY);
    ::close(fd);
    return next;
}

QByteArray deep_leaf(const QString &root)
{
    int fd = down(::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY), "top");
    for (int i = 0; i < DEPTH && fd >= 0; ++i)
        fd = down(fd, "d");
    if (fd < 0)
        return "(missing)";
    const int f = ::openat(fd, "leaf.txt", O_RDONLY);
    ::close(fd);
    if (f < 0)
        return "(missing)";
    char buf[16];
    const ssize_t n = ::read(f, buf, sizeof buf);
    ::close(f);
    return QByteArray(buf, int(std::max<ssize_t>(n, 0)));
}

struct SoftLimit {
    rlimit was{};
    explicit SoftLimit(rlim_t n)
    {
        getrlimit(RLIMIT_NOFILE, &was);
        rlimit now = was;
        now.rlim_cur = std::min(n, was.rlim_max);
        setrlimit(RLIMIT_NOFILE, &now);
    }
    ~SoftLimit() { setrlimit(RLIMIT_NOFILE, &was); }
};

TEST_P(HeldOpen, ATreeOf1200FoldersUnder1024Descriptors)
{
    const Kind k = GetParam();
    const QString src = s.mkdir(u"src/top"_qs);
    s.write(u"src/top/shallow.txt"_qs, "s");
    s.mkdir(u"src/late"_qs);
    s.write(u"src/late/x.txt"_qs, "x");
    const QString deep = src + u'/' + QString(u"d/"_qs).repeated(DEPTH);
    ASSERT_TRUE(QDir().mkpath(deep));
    s.write(deep.mid(s.path().size() + 1) + u"leaf.txt"_qs, "leaf");
    const QString arc = s.path(u"deep"_qs + suffix(k));
    // Through 7-Zip: the deep tree among the LZMA entries.
    make_archive(k, arc, s.path(u"src"_qs), k == Kind::ZipVia7z ? QStringList{u"late"_qs, u"top"_qs} : QStringList{u"top"_qs, u"late"_qs});
    const QString out = s.path(u"out"_qs);
    QString text;
    {
        const SoftLimit limit(1024);
        text = error_of([&] { extract(k, arc, out); });
    }
    EXPECT_EQ(text, u"(no error)"_qs);
    EXPECT_EQ(read_all(out + u"/top/shallow.txt"_qs), "s");
    EXPECT_EQ(deep_leaf(out), "leaf");
    for (const QString &n : QDir(out).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
        EXPECT_FALSE(n.startsWith(u".parvela"_qs)) << n.toStdString();
    run_tool(u"rm"_qs, {u"-rf"_qs, s.path(u"src"_qs), out});
}

// ---------------------------------------------------------------------------------------------
// A sticky shared folder (as /tmp) where the file an entry names belongs to another user: the
// entry fails, that file stays as it was, and nothing of the entry stays behind under a scratch
// name. Needs root to make the other user's file; the extraction runs as a third user.

TEST_P(HeldOpen, InAStickyFolderAnotherUsersFileStaysAndNoScratchIsLeft)
{
    const Kind k = GetParam();
    if (k != Kind::Zip && k != Kind::Tar)
        GTEST_SKIP() << "the writing is the same for the other formats";
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make another user's file";
    s.write(u"src/notes.txt"_qs, "the entry's new notes");
    const QString arc = s.path(u"notes"_qs + suffix(k));
    make_archive(k, arc, s.path(u"src"_qs), {u"notes.txt"_qs});
    const QString shared = s.mkdir(u"shared"_qs);
    ASSERT_EQ(::chmod(QFile::encodeName(s.path()).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(arc).constData(), 0644), 0);
    const QString theirs = s.write(u"shared/notes.txt"_qs, "someone else's");
    ASSERT_EQ(::chown(QFile::encodeName(theirs).constData(), 65533, 65533), 0);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The extracting user: neither the folder's owner nor the file's.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        const QString text = error_of([&] { extract(k, arc, shared); });
        _exit(text == u"(no error)"_qs ? 1 : text.contains(u"Operation not permitted"_qs) ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no error, 2: another error, 3: could not change user";
    EXPECT_EQ(read_all(theirs), "someone else's");
    const QMap<QString, QByteArray> left = tree(shared);
    EXPECT_EQ(left.keys(), QStringList{u"notes.txt"_qs});
}

INSTANTIATE_TEST_SUITE_P(Formats, HeldOpen,
                         testing::Values(Kind::Zip, Kind::ZipVia7z, Kind::SevenZip, Kind::Tar, Kind::TarGz), param_name);

// ---------------------------------------------------------------------------------------------
// A tar hard link is a copy of the file this extraction wrote for the member it links to, not of
// whatever has that name when the link comes: a co-writer who puts a hard link to a file of its
// choice (here one only its owner may read) under that name meanwhile gets nothing copied.

TEST(HeldFiles, ATarHardLinkCopiesOnlyTheFileWritten)
{
    fixtures::Scratch s;
    s.write(u"src/a.txt"_qs, "mine");
    s.write(u"src/big.bin"_qs, noise(48 << 20, 7));
    ASSERT_EQ(::link(QFile::encodeName(s.path(u"src/a.txt"_qs)).constData(), QFile::encodeName(s.path(u"src/b.txt"_qs)).constData()), 0);
    const QString arc = s.path(u"links.tar"_qs);
    // GNU tar stores a.txt, big.bin, then b.txt as a hard link to a.txt.
    const auto made = run_tool(u"tar"_qs, {u"-cf"_qs, arc, u"a.txt"_qs, u"big.bin"_qs, u"b.txt"_qs}, s.path(u"src"_qs));
    ASSERT_EQ(made.code, 0) << made.out.toStdString();
    const QString secret = s.write(u"secret.txt"_qs, "SECRET");
    ASSERT_EQ(::chmod(QFile::encodeName(secret).constData(), 0600), 0);

    // The co-writer must act while big.bin is written: on a loaded machine it may come too late,
    // and the run is made again (a few times at most).
    bool swapped = false;
    for (int attempt = 0; attempt < 5 && !swapped; ++attempt) {
        const QString dest = s.mkdir(QStringLiteral("dest%1").arg(attempt));
        std::atomic<bool> done{false}, did{false};
        std::thread co_writer([&] {
            const QByteArray big = QFile::encodeName(dest + u"/big.bin"_qs), a = QFile::encodeName(dest + u"/a.txt"_qs),
                             tmp = QFile::encodeName(dest + u"/.swap"_qs);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!done && ::access(big.constData(), F_OK) != 0 && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            // In time only when the link member has not been reached yet (b.txt not there).
            if (!done && ::link(QFile::encodeName(secret).constData(), tmp.constData()) == 0 &&
                ::rename(tmp.constData(), a.constData()) == 0)
                did = ::access(QFile::encodeName(dest + u"/b.txt"_qs).constData(), F_OK) != 0;
        });
        const QString text = error_of([&] { extract_tar(arc, dest); });
        done = true;
        co_writer.join();
        swapped = did;
        EXPECT_NE(read_all(dest + u"/b.txt"_qs), "SECRET") << text.toStdString();
        if (swapped)
            EXPECT_TRUE(text.contains(u"b.txt"_qs)) << text.toStdString();
    }
    ASSERT_TRUE(swapped) << "the extraction ended before the swap, every time";
}

// Without a co-writer the link is the copy of the file it links to.
TEST(HeldFiles, ATarHardLinkIsACopyOfItsFile)
{
    fixtures::Scratch s;
    s.write(u"src/a.txt"_qs, "mine");
    ASSERT_EQ(::link(QFile::encodeName(s.path(u"src/a.txt"_qs)).constData(), QFile::encodeName(s.path(u"src/b.txt"_qs)).constData()), 0);
    const QString arc = s.path(u"links.tar"_qs);
    ASSERT_EQ(run_tool(u"tar"_qs, {u"-cf"_qs, arc, u"a.txt"_qs, u"b.txt"_qs}, s.path(u"src"_qs)).code, 0);
    const QString dest = s.path(u"dest"_qs);
    extract_tar(arc, dest);
    EXPECT_EQ(read_all(dest + u"/b.txt"_qs), "mine");
    struct stat a {}, b {};
    ASSERT_EQ(::stat(QFile::encodeName(dest + u"/a.txt"_qs).constData(), &a), 0);
    ASSERT_EQ(::stat(QFile::encodeName(dest + u"/b.txt"_qs).constData(), &b), 0);
    EXPECT_NE(a.st_ino, b.st_ino); // a copy, not a link
}

// ---------------------------------------------------------------------------------------------
// Two extractions of one tar into one folder at the same time (a double click twice): both
// succeed, each file whole. A file is replaced by renaming a whole new one over it, so the other
// never finds a name missing between its removal and its creation ("File exists").

TEST(HeldFiles, TwoTarExtractionsIntoOneFolderAtOnce)
{
    fixtures::Scratch s;
    for (int i = 0; i < 400; ++i)
        s.write(QStringLiteral("src/f%1.txt").arg(i), noise(2000, quint32(i)));
    const QString arc = s.path(u"many.tar"_qs);
    ASSERT_EQ(run_tool(u"tar"_qs, {u"-cf"_qs, arc, u"."_qs}, s.path(u"src"_qs)).code, 0);
    const QString dest = s.mkdir(u"dest"_qs);
    for (int round = 0; round < 8; ++round) {
        QString first, second;
        std::thread other([&] { second = error_of([&] { extract_tar(arc, dest); }); });
        first = error_of([&] { extract_tar(arc, dest); });
        other.join();
        ASSERT_EQ(first, u"(no error)"_qs) << "round " << round;
        ASSERT_EQ(second, u"(no error)"_qs) << "round " << round;
    }
    const QMap<QString, QByteArray> t = tree(dest);
    EXPECT_EQ(t.size(), 400);
    EXPECT_EQ(t.value(u"f399.txt"_qs), noise(2000, 399));
}

} // namespace

#endif
