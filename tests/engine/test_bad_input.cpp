// Input no one should give but someone will: an "archive" that is a folder or an empty file, file
// names that are not UTF-8, a folder tree 10,000 levels deep, names of the full 255 bytes, and
// pipes inside a selected folder. Every operation must end, without a crash, either doing the
// right thing or failing with a text that says what is wrong.
#include <gtest/gtest.h>

#ifdef _WIN32
// Pipes, raw byte names and trees past PATH_MAX are the Unix side of these cases.
TEST(BadInput, UnixOnly) { GTEST_SKIP() << "made with Unix system calls"; }
#else

#include "engine/archive_error.h"
#include "engine/archive_kinds.h"
#include "engine/fs_util.h"
#include "engine/progress.h"
#include "engine/sevenzip_archive.h"
#include "engine/support.h"
#include "engine/tar_archive.h"
#include "engine/zip_archive.h"
#include "tests/engine/deadline.h"
#include "tests/engine/fixtures.h"
#include "tests/engine/zip_raw.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <vector>
#include <unistd.h>

using namespace parvela;
using fixtures::error_of;
using fixtures::read_all;
using fixtures::run_tool;
using fixtures::Scratch;
using fixtures::within;

namespace {

struct Kind {
    const char *name;
    const char *suffix;
    std::function<void(const QStringList &, const QString &)> compress;
    std::function<void(const QString &, const QString &)> extract;
    std::function<Listing(const QString &)> list;
    bool needs_7z = false;
};

const Kind KINDS[] = {
    {"zip", ".zip", [](const QStringList &i, const QString &t) { compress_zip(i, t); },
     [](const QString &s, const QString &d) { extract_zip(s, d); }, [](const QString &s) { return list_zip(s); }},
    {"tar", ".tar.gz", [](const QStringList &i, const QString &t) { compress_tar(i, t); },
     [](const QString &s, const QString &d) { extract_tar(s, d); }, [](const QString &s) { return list_tar(s); }},
    {"7z", ".7z", [](const QStringList &i, const QString &t) { compress_7z(i, t); },
     [](const QString &s, const QString &d) { extract_7z(s, d); }, [](const QString &s) { return list_7z(s); }, true},
};

void PrintTo(const Kind &k, std::ostream *os) { *os << k.name; }
std::string kind_name(const testing::TestParamInfo<Kind> &info) { return info.param.name; }

class BadInput : public testing::TestWithParam<Kind> {
protected:
    void SetUp() override
    {
        if (GetParam().needs_7z && !HAS_7Z)
            GTEST_SKIP() << "7-Zip (7zz or 7z) not found";
    }
    // rm, because QTemporaryDir cannot remove a name that is not UTF-8.
    void TearDown() override { run_tool(u"rm"_qs, {u"-rf"_qs, s.path()}); }
    const Kind &kind() const { return GetParam(); }
    QString suffix() const { return QString::fromLatin1(kind().suffix); }
    Scratch s;
};

TEST_P(BadInput, AFolderIsNoArchive)
{
    const QString dir = s.mkdir(u"looks like"_qs + suffix());
    ASSERT_TRUE(detect_format(dir).has_value()); // only the name decides
    for (const QString &text : {error_of([&] { kind().list(dir); }), error_of([&] { kind().extract(dir, s.path(u"out"_qs)); })})
        EXPECT_TRUE(text.contains(u"this is a folder, not an archive"_qs)) << text.toStdString();
    EXPECT_EQ(uncompressed_size(dir), 0);
    EXPECT_FALSE(QFileInfo::exists(s.path(u"out"_qs)));
}

TEST_P(BadInput, AnEmptyFileIsNoArchive)
{
    QStringList suffixes{suffix()};
    if (kind().name == std::string("tar"))
        suffixes << u".tar"_qs << u".tgz"_qs << u".tar.bz2"_qs << u".tbz2"_qs;
    for (const QString &sfx : suffixes) {
        SCOPED_TRACE(sfx.toStdString());
        const QString arc = s.write(u"empty"_qs + sfx, {});
        const QString dest = s.path(u"out"_qs + sfx);
        EXPECT_NE(error_of([&] { kind().list(arc); }), u"(no error)"_qs);
        EXPECT_NE(error_of([&] { kind().extract(arc, dest); }), u"(no error)"_qs);
        EXPECT_EQ(uncompressed_size(arc), 0);
        EXPECT_FALSE(QFileInfo::exists(dest)); // nothing is made for an archive that does not open
    }
}

// Names of exactly 255 bytes, the most a file name may have, in ASCII and in Chinese (85
// characters of three bytes), stored and extracted; and an archive whose own name has 255 bytes
// (libzip and the 7z scratch file used to add a suffix to it and fail).
TEST_P(BadInput, NamesOfTheFull255Bytes)
{
    const QString ascii = QString(251, u'n') + u".txt"_qs;
    const QString chinese = QString(85, QChar(0x6587));
    ASSERT_EQ(QFile::encodeName(ascii).size(), 255);
    ASSERT_EQ(QFile::encodeName(chinese).size(), 255);
    const QString src = s.mkdir(u"src"_qs);
    s.write(u"src/"_qs + ascii, "ascii\n");
    s.write(u"src/"_qs + chinese, "中文\n");

    const QString stem = QString(255 - QFile::encodeName(suffix()).size(), u't');
    const QString target = s.path(stem + suffix());
    ASSERT_EQ(QFile::encodeName(QFileInfo(target).fileName()).size(), 255);
    kind().compress({src}, target);
    EXPECT_EQ(kind().list(target).size(), 2u);
    const QString out = s.path(u"out"_qs);
    kind().extract(target, out);
    EXPECT_EQ(read_all(out + u"/src/"_qs + ascii), "ascii\n");
    EXPECT_EQ(read_all(out + u"/src/"_qs + chinese), "中文\n");
    QStringList beside = QDir(s.path()).entryList(QDir::Files | QDir::Hidden);
    EXPECT_EQ(beside, QStringList{stem + suffix()}) << "a scratch file was left";
}

// A name that is not valid UTF-8 cannot be a QString and come back as the same bytes. ZIP and
// tar read the files by name, so they refuse the selection, naming the file; 7-Zip walks the
// folder itself and stores it.
TEST_P(BadInput, ANameThatIsNotUtf8)
{
    const QString src = s.mkdir(u"src"_qs);
    s.write(u"src/good.txt"_qs, "good\n");
    const QByteArray raw = QFile::encodeName(src) + "/\xff\xfe.txt";
    {
        const int fd = ::open(raw.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "raw\n", 4), 4);
        ::close(fd);
    }
    const QString target = s.path(u"out"_qs + suffix());
    const QString text = error_of([&] { kind().compress({src}, target); });
    if (kind().needs_7z) {
        ASSERT_EQ(text, u"(no error)"_qs);
        EXPECT_EQ(kind().list(target).size(), 2u);
        const QString out = s.path(u"x"_qs);
        kind().extract(target, out);
        EXPECT_EQ(read_all(out + u"/src/good.txt"_qs), "good\n");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(to_fs(out + u"/src"_qs)), {}), 2);
    } else {
        EXPECT_TRUE(text.contains(u"not valid UTF-8"_qs)) << text.toStdString();
        EXPECT_TRUE(text.contains(u".txt"_qs)) << text.toStdString();
    }

    // An archive whose own path has such bytes reaches the engine decoded, so as another name.
    const QByteArray raw_arc = QFile::encodeName(s.path()) + "/\xff" + QByteArray(kind().suffix);
    QFile::copy(s.path(u"src/good.txt"_qs), QFile::decodeName(raw_arc)); // lands under the other name
    EXPECT_NE(error_of([&] { kind().list(QFile::decodeName(raw_arc)); }), u"(no error)"_qs);
}

// Members whose names are not UTF-8 (written so by older tools) are extracted under a name that is.
TEST(BadInputNames, TarMembersThatAreNotUtf8AreExtracted)
{
    Scratch s;
    const QByteArray raw = QFile::encodeName(s.mkdir(u"in"_qs)) + "/\xff\xfe.txt";
    const int fd = ::open(raw.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "raw\n", 4), 4);
    ::close(fd);
    const QString arc = s.path(u"legacy.tar"_qs);
    ASSERT_EQ(run_tool(u"tar"_qs, {u"--format=gnu"_qs, u"-cf"_qs, arc, u"in"_qs}, s.path()).code, 0);
    EXPECT_EQ(list_tar(arc).size(), 1u);
    extract_tar(arc, s.path(u"out"_qs));
    const QStringList got = QDir(s.path(u"out/in"_qs)).entryList(QDir::Files);
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(read_all(s.path(u"out/in/"_qs) + got[0]), "raw\n");
    run_tool(u"rm"_qs, {u"-rf"_qs, s.path()});
}

// Pipes are no files to store: inside a selected folder they are passed over (reading one would
// wait for a writer forever), and a selected pipe itself is refused.
TEST_P(BadInput, APipeNeverHangsCompression)
{
    const QString src = s.mkdir(u"src"_qs);
    s.write(u"src/a.txt"_qs, "a\n");
    ASSERT_EQ(::mkfifo(QFile::encodeName(s.path(u"src/pipe"_qs)).constData(), 0644), 0);
    const QString target = s.path(u"out"_qs + suffix());
    QString text;
    within(60, [&] { text = error_of([&] { kind().compress({src}, target); }); });
    ASSERT_EQ(text, u"(no error)"_qs);
    const Listing rows = kind().list(target);
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const ListingRow &r) { return r.name == u"src/a.txt"_qs; }));
    if (!kind().needs_7z) {
        EXPECT_EQ(rows.size(), 1u);
        within(60, [&] { text = error_of([&] { kind().compress({s.path(u"src/pipe"_qs)}, target); }); });
        EXPECT_TRUE(text.contains(u"not a regular file"_qs)) << text.toStdString();
    }
}

// A named pipe where an archive is expected (or a link to a device) is refused before anything is
// read: reading would wait for a writer that never comes, or never end.
TEST_P(BadInput, APipeOrDeviceWhereTheArchiveShouldBeIsRefused)
{
    QStringList suffixes{suffix()};
    if (kind().name == std::string("tar"))
        suffixes << u".tar"_qs << u".tgz"_qs;
    for (const QString &sfx : suffixes) {
        const QString pipe = s.path(u"photos"_qs + sfx);
        ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0644), 0);
        const QString device = s.path(u"zero"_qs + sfx);
        std::filesystem::create_symlink("/dev/zero", device.toStdString());
        for (const QString &arc : {pipe, device}) {
            SCOPED_TRACE(arc.toStdString());
            const QString dest = s.path(u"out"_qs);
            QString listed, extracted;
            qint64 size = -1;
            within(60, [&] {
                listed = error_of([&] { kind().list(arc); });
                extracted = error_of([&] { kind().extract(arc, dest); });
                size = uncompressed_size(arc);
            });
            EXPECT_TRUE(listed.contains(u"not a regular file"_qs)) << listed.toStdString();
            EXPECT_TRUE(extracted.contains(u"not a regular file"_qs)) << extracted.toStdString();
            EXPECT_EQ(size, 0);
            EXPECT_FALSE(QFileInfo::exists(dest));
        }
    }
}

// A folder copied without what its links point to: a slice of /usr/share/doc (links between
// package folders, links inside a package's folder), and links of every kind made here. Links
// that lead nowhere hold nothing to store and are passed over; a link to a file is stored as that
// file under the link's name; a link to a folder is not entered.
TEST_P(BadInput, LinksThatLeadNowhereAreSkipped)
{
    namespace fs = std::filesystem;
    const QString src = s.mkdir(u"doc"_qs);
    int copied = 0;
    std::error_code ec;
    for (const char *name : {"perl", "python3", "libcc1-0", "g++", "libasan8", "libtsan2", "cpp"}) {
        const fs::path from = fs::path("/usr/share/doc") / name;
        if (fs::exists(fs::symlink_status(from, ec)) && run_tool(u"cp"_qs, {u"-a"_qs, from_fs(from), src}).code == 0)
            ++copied;
    }
    s.write(u"doc/own/real.txt"_qs, "real\n");
    fs::create_symlink("real.txt", to_fs(s.path(u"doc/own/to_file"_qs)));
    fs::create_symlink("missing.txt", to_fs(s.path(u"doc/own/gone"_qs)));
    fs::create_symlink("loop", to_fs(s.path(u"doc/own/loop"_qs)));
    fs::create_symlink("real.txt/below", to_fs(s.path(u"doc/own/through_a_file"_qs)));
    fs::create_symlink("../own", to_fs(s.path(u"doc/own/to_folder"_qs)));
    s.write(u"doc/own/sub/z.txt"_qs, "z\n");
    fs::create_symlink("../gone", to_fs(s.path(u"doc/own/sub/to_the_dangling_one"_qs)));

    // What a copy that follows links to files gives: the files to expect.
    std::map<QString, QByteArray> want, linked;
    int dangling = 0;
    for (auto it = fs::recursive_directory_iterator(to_fs(src)); it != fs::recursive_directory_iterator(); ++it) {
        const QString rel = from_fs(fs::path("doc") / it->path().lexically_relative(to_fs(src)));
        if (fs::is_regular_file(it->status(ec)))
            (it->is_symlink() ? linked : want)[rel] = read_all(from_fs(it->path()));
        else if (it->is_symlink() && !fs::exists(it->status(ec)))
            ++dangling;
    }
    ASSERT_GE(dangling, 4 + (copied > 0 ? 1 : 0));
    // 7-Zip stores a link as a link (and makes it again): only the files are compared there.
    if (!kind().needs_7z)
        want.merge(linked);

    const QString target = s.path(u"doc"_qs + suffix());
    const QString text = error_of([&] { kind().compress({src}, target); });
    ASSERT_EQ(text, u"(no error)"_qs);
    const QString out = s.path(u"out"_qs);
    kind().extract(target, out);
    const std::map<QString, QByteArray> got = fixtures::tree_of(out);
    auto names = [](const std::map<QString, QByteArray> &m) {
        QStringList n;
        for (const auto &kv : m)
            n << kv.first;
        return n;
    };
    EXPECT_EQ(names(got), names(want));
    EXPECT_TRUE(got == want);
}

INSTANTIATE_TEST_SUITE_P(Formats, BadInput, testing::ValuesIn(KINDS), kind_name);

// A gzip-compressed pax tar of (name, bytes) members, names taken as they are.
bool write_pax(const QString &path, const std::vector<std::pair<QByteArray, QByteArray>> &members)
{
    std::unique_ptr<archive, decltype(&archive_write_free)> w(archive_write_new(), archive_write_free);
    archive_write_set_format_pax_restricted(w.get());
    archive_write_add_filter_gzip(w.get());
    if (archive_write_open_filename(w.get(), QFile::encodeName(path).constData()) != ARCHIVE_OK)
        return false;
    for (const auto &[name, data] : members) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(e.get(), name.constData());
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_perm(e.get(), 0644);
        archive_entry_set_size(e.get(), data.size());
        if (archive_write_header(w.get(), e.get()) != ARCHIVE_OK ||
            archive_write_data(w.get(), data.constData(), size_t(data.size())) != data.size())
            return false;
    }
    return archive_write_close(w.get()) == ARCHIVE_OK;
}

// An entry with one name component of 300 bytes cannot be created on any usual file system: a
// clear error, after the entries before it.
TEST(BadInputNames, AComponentLongerThanTheSystemTakes)
{
    Scratch s;
    const QByteArray too_long = "dir/" + QByteArray(300, 'x') + ".txt";
    const QString zip = s.write(u"long.zip"_qs, fixtures::raw_zip({fixtures::stored("a.txt", "a"), fixtures::stored(too_long, "x")}));
    const QString tar = s.path(u"long.tar.gz"_qs);
    ASSERT_TRUE(write_pax(tar, {{"a.txt", "a"}, {too_long, "x"}}));
    for (const auto &[arc, extract] :
         {std::pair<QString, std::function<void(const QString &, const QString &)>>{zip, [](const QString &a, const QString &d) { extract_zip(a, d); }},
          {tar, [](const QString &a, const QString &d) { extract_tar(a, d); }}}) {
        SCOPED_TRACE(arc.toStdString());
        const QString out = s.path(QFileInfo(arc).fileName() + u".out"_qs);
        const QString text = error_of([&] { extract(arc, out); });
        EXPECT_TRUE(text.contains(u"File name too long"_qs)) << text.toStdString();
        EXPECT_EQ(read_all(out + u"/a.txt"_qs), "a");
    }
}

// ---------------------------------------------------------------------------------------------
// A tree 10,000 folders deep. Its paths are far longer than the system's PATH_MAX, so it is made
// and checked one folder at a time (openat), and removed with rm, which walks it the same way.

constexpr int DEPTH = 10000;

class DeepTree : public testing::Test {
protected:
    void TearDown() override { run_tool(u"rm"_qs, {u"-rf"_qs, s.path()}); }

    // root/top/shallow.txt and root/top/d/d/.../d/leaf.txt
    void make(const QString &root)
    {
        int fd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::mkdirat(fd, "top", 0755), 0);
        fd = down(fd, "top");
        write_at(fd, "shallow.txt", "s");
        for (int i = 0; i < DEPTH; ++i) {
            ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
            fd = down(fd, "d");
        }
        write_at(fd, "leaf.txt", "leaf");
        ::close(fd);
    }
    // The bytes of root/top/d/.../leaf.txt, or "(missing)".
    static QByteArray leaf_of(const QString &root)
    {
        int fd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY);
        fd = down(fd, "top");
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
    static int down(int fd, const char *name)
    {
        if (fd < 0)
            return -1;
        const int next = ::openat(fd, name, O_RDONLY | O_DIRECTORY);
        ::close(fd);
        return next;
    }
    static void write_at(int fd, const char *name, const char *text)
    {
        const int f = ::openat(fd, name, O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(f, 0);
        ASSERT_EQ(::write(f, text, strlen(text)), ssize_t(strlen(text)));
        ::close(f);
    }
    static QByteArray deep_name() { return "top/" + QByteArray("d/").repeated(DEPTH) + "leaf.txt"; }
    Scratch s;
};

// Walking such a tree on a thread with a small stack (Windows gives threads 1 MiB) must not
// overflow it; and the files too deep to be opened by their path must not be left out silently.
TEST_F(DeepTree, CompressionFailsClearlyAndNeverOverflowsTheStack)
{
    make(s.path());
    const QString top = s.path(u"top"_qs);
    qint64 size = -1;
    QString collected;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    struct Job {
        QString top;
        qint64 *size;
        QString *collected;
    } job{top, &size, &collected};
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, &attr,
                             [](void *p) -> void * {
                                 auto *j = static_cast<Job *>(p);
                                 *j->size = _size_of(j->top);
                                 *j->collected = error_of([&] { _collect({j->top}); });
                                 return nullptr;
                             },
                             &job),
              0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_GE(size, 1);
    EXPECT_TRUE(collected.contains(u"File name too long"_qs)) << collected.left(300).toStdString();

    for (const Kind &k : KINDS) {
        if (k.needs_7z && !HAS_7Z)
            continue;
        SCOPED_TRACE(k.name);
        const QString text = error_of([&] { k.compress({top}, s.path(u"deep"_qs + QString::fromLatin1(k.suffix))); });
        EXPECT_TRUE(text.contains(u"File name too long"_qs) || text.contains(u"errno=36"_qs)) << text.left(300).toStdString();
        EXPECT_TRUE(friendly_error(text).startsWith(u"操作失败："_qs));
    }
}

// An archive can hold such a name; extraction creates the folders one below the other and so is
// not bound by PATH_MAX.
TEST_F(DeepTree, ZipAndTarEntriesThatDeepAreExtracted)
{
    const QString zip = s.write(u"deep.zip"_qs,
                                fixtures::raw_zip({fixtures::stored("top/shallow.txt", "s"), fixtures::stored(deep_name(), "leaf")}));
    const QString tar = s.path(u"deep.tar.gz"_qs);
    ASSERT_TRUE(write_pax(tar, {{"top/shallow.txt", "s"}, {deep_name(), "leaf"}}));
    struct Case {
        QString arc;
        std::function<Listing(const QString &)> list;
        std::function<void(const QString &, const QString &)> extract;
    };
    for (const Case &c : {Case{zip, [](const QString &a) { return list_zip(a); }, [](const QString &a, const QString &d) { extract_zip(a, d); }},
                          Case{tar, [](const QString &a) { return list_tar(a); }, [](const QString &a, const QString &d) { extract_tar(a, d); }}}) {
        SCOPED_TRACE(c.arc.toStdString());
        const Listing rows = c.list(c.arc);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[1].name.toUtf8(), deep_name());
        const QString out = s.path(QFileInfo(c.arc).fileName() + u".out"_qs);
        c.extract(c.arc, out);
        EXPECT_EQ(read_all(out + u"/top/shallow.txt"_qs), "s");
        EXPECT_EQ(leaf_of(out), "leaf");
    }
}

} // namespace

#endif
