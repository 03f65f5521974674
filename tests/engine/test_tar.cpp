// Tar archives on libarchive: round trips checked with GNU tar, archives from GNU tar and bsdtar
// in every compression, hostile members, damaged input, and a failed write.
#include "engine/archive_error.h"
#include "engine/archive_kinds.h"
#include "engine/fs_util.h"
#include "engine/scratch_files.h"
#include "engine/support.h"
#include "engine/tar_archive.h"
#include "tests/engine/fixtures.h"
#include "tests/engine/noise.h"

#include <QDateTime>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringEncoder>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#endif

using namespace parvela;
using fixtures::read_all;
using fixtures::run_tool;
using fixtures::tree;
using fixtures::error_of;

namespace {


QByteArray gunzip(const QByteArray &gz)
{
    z_stream zs{};
    inflateInit2(&zs, 15 + 16);
    QByteArray out;
    char buf[65536];
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(gz.constData()));
    zs.avail_in = static_cast<uInt>(gz.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef *>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, static_cast<qsizetype>(sizeof buf - zs.avail_out));
    }
    inflateEnd(&zs);
    return rc == Z_STREAM_END ? out : QByteArray();
}

// A GNU long name (over 100 bytes) and Chinese names, so GNU tar writes ././@LongLink records and
// pax writers write UTF-8 path records.
const QString kLong = u"src/"_qs + QString(60, u'l') + u"/"_qs + QString(70, u'n') + u".txt"_qs;

class Tar : public testing::Test {
protected:
    QString make_source()
    {
        s.write(u"src/相册/照片 1.txt"_qs, QString::fromUtf8("你好，世界\n").toUtf8());
        s.write(u"src/sub/data.bin"_qs, QByteArray(3 * 1048576 + 17, 'd'));
        s.write(kLong, "long");
        s.mkdir(u"src/空文件夹"_qs);
        QFile::setPermissions(s.path(u"src/sub/data.bin"_qs), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup);
        // A fixed time, so the listing's local time text can be checked.
        QFile f(s.path(u"src/相册/照片 1.txt"_qs));
        f.open(QIODevice::ReadWrite);
        f.setFileTime(QDateTime::fromSecsSinceEpoch(1700000000), QFileDevice::FileModificationTime);
        return s.path(u"src"_qs);
    }
    // The files of the source as an extraction should give them back (no folders: tar drops them).
    QMap<QString, QByteArray> source_files()
    {
        QMap<QString, QByteArray> want;
        for (auto [k, v] : tree(s.path(u"src"_qs)).asKeyValueRange())
            if (!k.endsWith(u'/'))
                want[u"src/"_qs + k] = v;
        return want;
    }
    static QMap<QString, QByteArray> files_only(QMap<QString, QByteArray> t)
    {
        t.removeIf([](const auto &kv) { return kv.key().endsWith(u'/'); });
        return t;
    }
    fixtures::Scratch s;
};

TEST_F(Tar, RoundTripCheckedByGnuTar)
{
    const QString src = make_source();
    const QString arc = s.path(u"out.tar.gz"_qs);
    std::vector<std::pair<qint64, qint64>> calls;
    compress_tar({src}, arc, [&](qint64 d, qint64 t, double) { calls.emplace_back(d, t); });
    const qint64 total = 3 * 1048576 + 17 + 4 + QString::fromUtf8("你好，世界\n").toUtf8().size();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), std::make_pair(total, total));
    EXPECT_GE(calls.size(), 4u); // the 3 MiB file reports per MiB

    // gzip at level 9 (XFL = 2 in the gzip header), a tar GNU tar reads without complaint.
    const QByteArray gz = read_all(arc);
    ASSERT_GT(gz.size(), 10);
    EXPECT_EQ(quint8(gz[0]), 0x1f);
    EXPECT_EQ(quint8(gz[8]), 2);
    const auto t = run_tool(u"tar"_qs, {u"-tzvf"_qs, arc});
    EXPECT_EQ(t.code, 0) << t.out.toStdString();
    EXPECT_TRUE(QString::fromUtf8(t.out).contains(kLong));
    EXPECT_TRUE(t.out.contains("-rwxr-----")) << t.out.toStdString(); // permissions stored

    const Listing rows = list_tar(arc);
    ASSERT_EQ(rows.size(), 3u);
    for (const auto &r : rows) {
        EXPECT_EQ(r.packed, r.size);
        if (r.name == u"src/相册/照片 1.txt"_qs) {
            EXPECT_EQ(r.time, QDateTime::fromSecsSinceEpoch(1700000000).toString(u"yyyy-MM-dd HH:mm"_qs));
        }
    }
    EXPECT_EQ(uncompressed_size(arc), total);

    const QString dest = s.path(u"dest"_qs);
    s.write(u"dest/src/sub/data.bin"_qs, "older, overwritten");
    std::vector<qint64> done;
    extract_tar(arc, dest, [&](qint64 d, qint64 tt, double) {
        EXPECT_TRUE(tt == total || tt == 0) << tt; // 0 until the totalling pass has ended
        done.push_back(d);
    });
    EXPECT_EQ(done.back(), total);
    EXPECT_GE(done.size(), 4u);
    EXPECT_EQ(files_only(tree(dest)), source_files());
    EXPECT_FALSE(QFileInfo::exists(dest + u"/src/空文件夹"_qs)); // the writer stores no folders
    // Dates are data, and so are the permission bits (the file it replaced had others).
    EXPECT_EQ(QFileInfo(dest + u"/src/相册/照片 1.txt"_qs).lastModified().toSecsSinceEpoch(), 1700000000);
    EXPECT_TRUE(QFileInfo(dest + u"/src/sub/data.bin"_qs).permissions() & QFile::ExeOwner);
    EXPECT_FALSE(QFileInfo(dest + u"/src/sub/data.bin"_qs).permissions() & (QFile::WriteGroup | QFile::ReadOther));
}

// Small files are read ahead of the writer, a window of them at a time: many more files than
// the window, of every size around the limit of what is read whole, keep their order, bytes,
// times and permission bits.
TEST_F(Tar, ManySmallFilesRoundTripInOrder)
{
    QStringList names;
    for (int i = 0; i < 1300; ++i) {
        const qsizetype size = i == 7 ? 1048576 : i == 8 ? 1048577 : i == 9 ? 2 * 1048576 + 5 : (i * 37) % 5000;
        const QString name = u"src/d%1/f%2.txt"_qs.arg(i % 13).arg(i, 4, 10, QChar(u'0'));
        s.write(name, QByteArray(size, char('a' + i % 26)));
        names << name;
    }
    const QString odd = s.path(u"src/d3/f0003.txt"_qs);
    QFile::setPermissions(odd, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeOther);
    QFile f(odd);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(QDateTime::fromSecsSinceEpoch(1600000000), QFileDevice::FileModificationTime));
    f.close();

    const QString arc = s.path(u"many.tar.gz"_qs);
    compress_tar({s.path(u"src"_qs)}, arc);
    const auto listed = run_tool(u"tar"_qs, {u"-tzvf"_qs, arc, u"--utc"_qs});
    ASSERT_EQ(listed.code, 0) << listed.out.toStdString();
    const QStringList lines = QString::fromUtf8(listed.out).split(u'\n', Qt::SkipEmptyParts);
    QStringList order;
    for (const QString &l : lines)
        order << l.section(u' ', -1);
    QStringList want;
    for (const SourceEntry &e : _collect({s.path(u"src"_qs)}))
        want << e.name;
    EXPECT_EQ(order, want);
    const QString odd_line = lines.filter(u"f0003.txt"_qs).value(0);
    EXPECT_TRUE(odd_line.startsWith(u"-rwxr----x"_qs)) << odd_line.toStdString();
    EXPECT_TRUE(odd_line.contains(u"2020-09-13 12:26"_qs)) << odd_line.toStdString();

    const QString dest = s.mkdir(u"gnu"_qs);
    const auto x = run_tool(u"tar"_qs, {u"-xzf"_qs, arc, u"-C"_qs, dest});
    ASSERT_EQ(x.code, 0) << x.out.toStdString();
    EXPECT_EQ(files_only(tree(dest)), source_files());
}

// GNU tar stores the holes of sparse files as a map (GNU and pax forms); extraction writes them
// back as zeros, at the start, in the middle and at the end of a file.
TEST_F(Tar, SparseMembersComeBackWithTheirHoles)
{
    auto sparse = [&](const QString &name, qint64 size, const std::vector<std::pair<qint64, QByteArray>> &pieces) {
        QFile f(s.path(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        for (const auto &[at, bytes] : pieces) {
            ASSERT_TRUE(f.seek(at));
            ASSERT_EQ(f.write(bytes), bytes.size());
        }
        ASSERT_TRUE(f.resize(size));
    };
    s.mkdir(u"src"_qs);
    sparse(u"src/middle.bin"_qs, 3 * 1048576 + 100, {{0, "head"}, {3 * 1048576, QByteArray(100, 'e')}});
    sparse(u"src/end.bin"_qs, 2 * 1048576, {{0, QByteArray(5000, 's')}});
    sparse(u"src/start.bin"_qs, 1048576 + 300, {{1048576, QByteArray(300, 't')}});
    s.write(u"src/plain.txt"_qs, "plain\n");
    for (const char *format : {"gnu", "pax"}) {
        SCOPED_TRACE(format);
        const QString arc = s.path(u"sparse-%1.tar.gz"_qs.arg(QLatin1String(format)));
        const auto made = run_tool(u"tar"_qs, {u"--sparse"_qs, u"--format"_qs, QLatin1String(format), u"-czf"_qs, arc, u"-C"_qs,
                                               s.path(), u"src"_qs});
        ASSERT_EQ(made.code, 0) << made.out.toStdString();
        const QString dest = s.path(u"x-%1"_qs.arg(QLatin1String(format)));
        std::vector<qint64> done;
        extract_tar(arc, dest, [&](qint64 d, qint64, double) { done.push_back(d); });
        EXPECT_EQ(files_only(tree(dest)), source_files());
        ASSERT_FALSE(done.empty());
        EXPECT_EQ(done.back(), 3 * 1048576 + 100 + 2 * 1048576 + 1048576 + 300 + 6);
    }
}

// Archives from the usual tools: GNU tar (GNU format, long names as ././@LongLink) and bsdtar
// (pax with UTF-8 names), in every compression extraction has to recognise from the data.
struct Maker {
    const char *name;
    const char *tool;
    QStringList flags;
};

void PrintTo(const Maker &m, std::ostream *os) { *os << m.name; }

class TarInterop : public Tar, public testing::WithParamInterface<Maker> {};

TEST_P(TarInterop, ExtractsAndLists)
{
    const Maker &m = GetParam();
    if (!fixtures::have_tool(QString::fromLatin1(m.tool)))
        GTEST_SKIP() << m.tool << " not found";
    make_source();
    // The name says nothing: the compression is told from the data.
    const QString arc = s.path(u"made.tar"_qs);
    const auto made = run_tool(QString::fromLatin1(m.tool), m.flags + QStringList{arc, u"src"_qs}, s.path());
    ASSERT_EQ(made.code, 0) << made.out.toStdString();
    const Listing rows = list_tar(arc);
    QStringList names;
    for (const auto &r : rows)
        names << r.name;
    names.sort();
    EXPECT_EQ(names, source_files().keys());
    const QString dest = s.path(u"dest"_qs);
    // With a callback the sizes are totalled by a pass of its own, in every compression; each
    // report carries the whole total, whichever of the two passes ends first.
    qint64 want = 0;
    for (const QByteArray &v : source_files())
        want += v.size();
    std::vector<std::pair<qint64, qint64>> calls;
    extract_tar(arc, dest, [&](qint64 d, qint64 t, double) { calls.emplace_back(d, t); });
    EXPECT_EQ(files_only(tree(dest)), source_files());
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), std::make_pair(want, want));
    // Until the pass has ended the total is 0; from then on the true one.
    const auto first_known = std::find_if(calls.begin(), calls.end(), [](const auto &c) { return c.second != 0; });
    for (auto it = first_known; it != calls.end(); ++it)
        EXPECT_EQ(it->second, want);
}

INSTANTIATE_TEST_SUITE_P(
    Tools, TarInterop,
    testing::Values(Maker{"gnu_gzip", "tar", {u"--format=gnu"_qs, u"-czf"_qs}},
                    Maker{"gnu_bzip2", "tar", {u"--format=gnu"_qs, u"-cjf"_qs}},
                    Maker{"gnu_xz", "tar", {u"--format=gnu"_qs, u"-cJf"_qs}},
                    Maker{"gnu_plain", "tar", {u"--format=gnu"_qs, u"-cf"_qs}},
                    Maker{"gnu_pax_gzip", "tar", {u"--format=pax"_qs, u"-czf"_qs}},
                    Maker{"bsdtar_gzip", "bsdtar", {u"-czf"_qs}}, Maker{"bsdtar_bzip2", "bsdtar", {u"-cjf"_qs}},
                    Maker{"bsdtar_xz", "bsdtar", {u"-cJf"_qs}}, Maker{"bsdtar_plain", "bsdtar", {u"-cf"_qs}}),
    [](const auto &info) { return std::string(info.param.name); });

// Names as GNU tar and bsdtar store them in a locale of another encoding: the bytes of that
// encoding, as they are (a ././@LongLink record for a long one; bsdtar marks them as raw bytes in
// a pax record). GBK names come back as the Chinese they are; names in other encodings come back
// under some valid name each, their files whole, listing and extraction agreeing, no two of them
// under one name.
struct LegacyName {
    const char *name;
    const char *encoding;
    const char16_t *text;
    bool exact; // decoded back to `text`
};

void PrintTo(const LegacyName &n, std::ostream *os) { *os << n.name; }

class TarLegacyNames : public Tar, public testing::WithParamInterface<std::tuple<LegacyName, Maker>> {};

TEST_P(TarLegacyNames, ExtractUnderValidNames)
{
    const auto &[n, m] = GetParam();
    if (!fixtures::have_tool(QString::fromLatin1(m.tool)))
        GTEST_SKIP() << m.tool << " not found";
    QStringEncoder enc(n.encoding);
    ASSERT_TRUE(enc.isValid()) << n.encoding;
    const QString text = QString::fromUtf16(n.text);
    // Over 100 bytes, each component under 255.
    const QString long_text = text.section(u'/', 0, 0) + u'/' + QString(40, u'x') + u'/' + text.section(u'/', 1).repeated(4);
    const QByteArray in = QFile::encodeName(s.mkdir(u"legacy"_qs));
    std::map<QByteArray, QByteArray> files; // raw name below legacy/ -> bytes
    files[enc.encode(text)] = "short";
    files[enc.encode(long_text)] = "long";
    files["plain.txt"] = "ascii";
    // Bytes that no encoding tried takes: two names apart only there stay two files.
    files["\xff\x31.txt"] = "ff";
    files["\xfe\x31.txt"] = "fe";
    for (const auto &[raw, bytes] : files) {
        ASSERT_FALSE(enc.hasError());
        const QByteArray path = in + '/' + raw;
        std::filesystem::create_directories(std::filesystem::path(path.toStdString()).parent_path());
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << path.toStdString();
        ASSERT_EQ(::write(fd, bytes.constData(), size_t(bytes.size())), bytes.size());
        ::close(fd);
    }
    const QString arc = s.path(u"legacy.tar.gz"_qs);
    const auto made = run_tool(QString::fromLatin1(m.tool), m.flags + QStringList{arc, u"legacy"_qs}, s.path());
    ASSERT_EQ(made.code, 0) << made.out.toStdString();

    QStringList listed;
    for (const ListingRow &r : list_tar(arc))
        listed << r.name;
    const QString dest = s.path(u"out"_qs);
    extract_tar(arc, dest);
    const QMap<QString, QByteArray> got = files_only(tree(dest));
    QStringList names = got.keys();
    listed.sort();
    EXPECT_EQ(listed, names);
    QStringList contents;
    for (const QByteArray &v : got)
        contents << QString::fromLatin1(v);
    contents.sort();
    EXPECT_EQ(contents, (QStringList{u"ascii"_qs, u"fe"_qs, u"ff"_qs, u"long"_qs, u"short"_qs}));
    EXPECT_EQ(got.value(u"legacy/plain.txt"_qs), "ascii");
    if (n.exact) {
        EXPECT_EQ(got.value(u"legacy/"_qs + text), "short");
        EXPECT_EQ(got.value(u"legacy/"_qs + long_text), "long");
    }
    for (const QString &name : names)
        EXPECT_FALSE(name.contains(QChar::ReplacementCharacter) && n.exact) << name.toStdString();
    run_tool(u"rm"_qs, {u"-rf"_qs, s.path()}); // QTemporaryDir cannot always remove such names
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, TarLegacyNames,
    testing::Combine(testing::Values(LegacyName{"gbk", "GB18030", u"中文目录/简体中文文件名.txt", true},
                                     LegacyName{"utf8_cyrillic", "UTF-8", u"Документы/Привет мир.txt", true},
                                     LegacyName{"shift_jis", "Shift_JIS", u"日本語/ファイル名ｶﾀｶﾅ.txt", false},
                                     LegacyName{"big5", "Big5", u"繁體中文/檔案名稱.txt", false},
                                     LegacyName{"cp1251", "windows-1251", u"Документы/Привет мир.txt", false}),
                     testing::Values(Maker{"gnu", "tar", {u"--format=gnu"_qs, u"-czf"_qs}},
                                     Maker{"gnu_pax", "tar", {u"--format=pax"_qs, u"-czf"_qs}},
                                     Maker{"bsdtar", "bsdtar", {u"-czf"_qs}})),
    [](const auto &info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// GNU tar writes every further name of a file with several links as a hard link member (and
// bsdtar too); such a member whose file was written before in the same extraction becomes a copy
// of it, a file of its own: nothing is linked. Long names go through GNU's ././@LongLink records
// for the link's target too.
class TarHardLinks : public Tar, public testing::WithParamInterface<Maker> {};

TEST_P(TarHardLinks, BecomeCopiesOfTheirFiles)
{
    const Maker &m = GetParam();
    if (!fixtures::have_tool(QString::fromLatin1(m.tool)))
        GTEST_SKIP() << m.tool << " not found";
    namespace fs = std::filesystem;
    const QString deep = u"src/"_qs + QString(80, u'd') + u"/"_qs + QString(60, u'长') + u".txt"_qs;
    s.write(u"src/a.txt"_qs, "first name\n");
    s.write(u"src/big.bin"_qs, fixtures::noise(3 * 1048576 + 5, 9));
    s.write(deep, "long name\n");
    s.mkdir(u"src/other"_qs);
    fs::create_hard_link(to_fs(s.path(u"src/a.txt"_qs)), to_fs(s.path(u"src/other/b.txt"_qs)));
    fs::create_hard_link(to_fs(s.path(u"src/a.txt"_qs)), to_fs(s.path(u"src/c.txt"_qs)));
    fs::create_hard_link(to_fs(s.path(u"src/big.bin"_qs)), to_fs(s.path(u"src/other/big copy.bin"_qs)));
    fs::create_hard_link(to_fs(s.path(deep)), to_fs(s.path(u"src/other/"_qs + QString(120, u'k'))));
    const QString arc = s.path(u"links.tar"_qs);
    const auto made = run_tool(QString::fromLatin1(m.tool), m.flags + QStringList{arc, u"src"_qs}, s.path());
    ASSERT_EQ(made.code, 0) << made.out.toStdString();
    const auto listed = run_tool(u"tar"_qs, {u"-tvf"_qs, arc});
    ASSERT_EQ(QString::fromUtf8(listed.out).count(u" link to "_qs), 4) << listed.out.toStdString();

    const QMap<QString, QByteArray> want = source_files();
    qint64 total = 0;
    for (const QByteArray &v : want)
        total += v.size();
    QStringList names;
    for (const ListingRow &r : list_tar(arc))
        names << r.name;
    names.sort();
    EXPECT_EQ(names, want.keys());
    EXPECT_EQ(uncompressed_size(arc), total);

    const QString dest = s.path(u"dest"_qs);
    std::vector<std::pair<qint64, qint64>> calls;
    extract_tar(arc, dest, [&](qint64 d, qint64 t, double) { calls.emplace_back(d, t); });
    EXPECT_EQ(files_only(tree(dest)), want);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), std::make_pair(total, total));
    // Copies: each a file of its own, changing one leaves the others.
    for (const QString &f : want.keys())
        EXPECT_EQ(fs::hard_link_count(to_fs(dest + u'/' + f)), 1u) << f.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Tools, TarHardLinks,
                         testing::Values(Maker{"gnu_gzip", "tar", {u"--format=gnu"_qs, u"-czf"_qs}},
                                         Maker{"gnu_pax_xz", "tar", {u"--format=pax"_qs, u"-cJf"_qs}},
                                         Maker{"gnu_plain", "tar", {u"--format=gnu"_qs, u"-cf"_qs}},
                                         Maker{"bsdtar_gzip", "bsdtar", {u"-czf"_qs}}),
                         [](const auto &info) { return std::string(info.param.name); });

// A tar written member by member with libarchive, names and link targets taken as they are.
struct RawMember {
    QByteArray name;
    QByteArray data;
    QByteArray hardlink; // a hard link member to this name
    bool symlink = false; // a symbolic link member to `data`
};

void write_raw_tar(const QString &path, const std::vector<RawMember> &members)
{
    std::unique_ptr<archive, decltype(&archive_write_free)> w(archive_write_new(), archive_write_free);
    archive_write_set_format_pax_restricted(w.get());
    ASSERT_EQ(archive_write_open_filename(w.get(), QFile::encodeName(path).constData()), ARCHIVE_OK);
    for (const RawMember &m : members) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), archive_entry_free);
        archive_entry_copy_pathname(e.get(), m.name.constData());
        archive_entry_set_perm(e.get(), 0644);
        if (!m.hardlink.isEmpty()) {
            archive_entry_set_filetype(e.get(), AE_IFREG);
            archive_entry_copy_hardlink(e.get(), m.hardlink.constData());
            archive_entry_set_size(e.get(), 0);
        } else if (m.symlink) {
            archive_entry_set_filetype(e.get(), AE_IFLNK);
            archive_entry_copy_symlink(e.get(), m.data.constData());
        } else {
            archive_entry_set_filetype(e.get(), AE_IFREG);
            archive_entry_set_size(e.get(), m.data.size());
        }
        ASSERT_EQ(archive_write_header(w.get(), e.get()), ARCHIVE_OK) << m.name.toStdString();
        if (!m.hardlink.isEmpty() || m.symlink)
            continue;
        ASSERT_EQ(archive_write_data(w.get(), m.data.constData(), size_t(m.data.size())), m.data.size());
    }
    ASSERT_EQ(archive_write_close(w.get()), ARCHIVE_OK);
}

// Hard links that lead anywhere but to a plain file of this extraction are skipped: outside the
// destination, to a name not yet written (or never), to a symbolic link, to themselves, to a
// name that was itself skipped.
TEST_F(Tar, HardLinksToAnythingElseAreSkipped)
{
    const QString outside = s.write(u"outside/secret.txt"_qs, "secret");
    const QString arc = s.path(u"hostile.tar"_qs);
    auto file = [](const char *name, const char *data) { return RawMember{name, data, {}, false}; };
    auto hard = [](const char *name, const QByteArray &to) { return RawMember{name, {}, to, false}; };
    auto sym = [](const char *name, const char *to) { return RawMember{name, to, {}, true}; };
    write_raw_tar(arc, {
                           hard("early", "later.txt"),
                           file("later.txt", "later"),
                           hard("to_abs", QFile::encodeName(outside)),
                           hard("to_parent", "../outside/secret.txt"),
                           sym("sym", "later.txt"),
                           hard("to_sym", "sym"),
                           hard("self", "self"),
                           file("../escaped.txt", "escaped"),
                           hard("to_escaped", "../escaped.txt"),
                           hard("never", "missing.txt"),
                           hard("sub/./copy.txt", "./later.txt"),
                       });
    const QString dest = s.mkdir(u"d/dest"_qs);
    extract_tar(arc, dest);
    EXPECT_EQ(tree(dest), (QMap<QString, QByteArray>{{u"later.txt"_qs, "later"},
                                                    {u"sub/"_qs, {}},
                                                    {u"sub/copy.txt"_qs, "later"}}));
    EXPECT_FALSE(QFileInfo::exists(s.path(u"d/escaped.txt"_qs)));
    EXPECT_EQ(read_all(outside), "secret");
    QStringList names;
    for (const ListingRow &r : list_tar(arc))
        names << r.name;
    // The listing shows what the archive holds, the names extraction skips too; a hard link to a
    // plain member before it is a file there.
    EXPECT_EQ(names, (QStringList{u"later.txt"_qs, u"../escaped.txt"_qs, u"to_escaped"_qs, u"sub/./copy.txt"_qs}))
        << names.join(u", "_qs).toStdString();
}

// The holes of a sparse member stay holes: the file has its size and its data where it was, and
// takes no more room than its data, also when it declares a terabyte.
struct SparseCase {
    const char *name;
    qint64 size;
    std::vector<std::pair<qint64, QByteArray>> pieces;
};

void PrintTo(const SparseCase &c, std::ostream *os) { *os << c.name; }

#ifdef _WIN32
// A pax member in GNU's sparse format 1.0, as GNU tar --sparse --format=pax writes it: the map of
// data pieces leads the member's data, the pieces follow. (GNU tar does not run here.)
QByteArray pax_record(const QByteArray &key, const QByteArray &value)
{
    const QByteArray body = " " + key + "=" + value + "\n";
    qsizetype n = body.size() + 1;
    while (QByteArray::number(n).size() + body.size() != n)
        ++n;
    return QByteArray::number(n) + body;
}

QByteArray tar_header(const QByteArray &name, char type, qint64 size)
{
    QByteArray h(512, '\0');
    h.replace(0, name.size(), name);
    auto octal = [&](int at, int width, qint64 v) {
        const QByteArray t = QByteArray::number(v, 8).rightJustified(width - 1, '0');
        h.replace(at, t.size(), t);
    };
    octal(100, 8, 0644);
    octal(108, 8, 1000);
    octal(116, 8, 1000);
    octal(124, 12, size);
    octal(136, 12, 1700000000);
    h[156] = type;
    h.replace(257, 8, QByteArray("ustar\0" "00", 8));
    h.replace(148, 8, QByteArray(8, ' '));
    int sum = 0;
    for (char c : h)
        sum += quint8(c);
    h.replace(148, 8, QByteArray::number(sum, 8).rightJustified(6, '0') + '\0' + ' ');
    return h;
}

QByteArray padded(QByteArray b) { return b + QByteArray((512 - b.size() % 512) % 512, '\0'); }

QByteArray sparse_tar(const QByteArray &name, qint64 size, const std::vector<std::pair<qint64, QByteArray>> &pieces)
{
    const QByteArray records = pax_record("GNU.sparse.major", "1") + pax_record("GNU.sparse.minor", "0") +
                               pax_record("GNU.sparse.name", name) + pax_record("GNU.sparse.realsize", QByteArray::number(size));
    QByteArray map = QByteArray::number(qsizetype(pieces.size())) + "\n";
    for (const auto &[at, bytes] : pieces)
        map += QByteArray::number(at) + "\n" + QByteArray::number(bytes.size()) + "\n";
    QByteArray data = padded(map);
    for (const auto &piece : pieces)
        data += piece.second;
    return tar_header("src/PaxHeaders/sparse.bin", 'x', records.size()) + padded(records) +
           tar_header("src/GNUSparseFile.0/sparse.bin", '0', data.size()) + padded(data) + QByteArray(1024, '\0');
}

// The room a file takes on disk (Wine's GetCompressedFileSizeW gives the file's size).
qint64 allocated(const QString &path)
{
    HANDLE h = CreateFileW(QDir::toNativeSeparators(path).toStdWString().c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    FILE_STANDARD_INFO info{};
    const bool ok = h != INVALID_HANDLE_VALUE && GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info);
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    EXPECT_TRUE(ok) << path.toStdString();
    return ok ? qint64(info.AllocationSize.QuadPart) : -1;
}
#else
qint64 allocated(const QString &path)
{
    struct stat st {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    return qint64(st.st_blocks) * 512;
}
#endif

class TarSparse : public Tar, public testing::WithParamInterface<SparseCase> {};

TEST_P(TarSparse, HolesStayHoles)
{
    const SparseCase &c = GetParam();
#ifdef _WIN32
    const QString arc = s.write(u"sparse.tar"_qs, sparse_tar("src/sparse.bin", c.size, c.pieces));
#else
    const QString file = s.path(u"src/sparse.bin"_qs);
    s.mkdir(u"src"_qs);
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        for (const auto &[at, bytes] : c.pieces) {
            ASSERT_TRUE(f.seek(at));
            ASSERT_EQ(f.write(bytes), bytes.size());
        }
        ASSERT_TRUE(f.resize(c.size));
    }
    const QString arc = s.path(u"sparse.tar.gz"_qs);
    const auto made = run_tool(u"tar"_qs, {u"--sparse"_qs, u"-czf"_qs, arc, u"-C"_qs, s.path(), u"src"_qs});
    ASSERT_EQ(made.code, 0) << made.out.toStdString();
    QFile::remove(file);
#endif
    ASSERT_LT(QFileInfo(arc).size(), 64 * 1024);

    const QString dest = s.path(u"x"_qs);
    std::vector<std::pair<qint64, qint64>> calls;
    extract_tar(arc, dest, [&](qint64 d, qint64 t, double) { calls.emplace_back(d, t); });
    const QString out = dest + u"/src/sparse.bin"_qs;
    ASSERT_EQ(QFileInfo(out).size(), c.size);
    qint64 data = 0;
    for (const auto &piece : c.pieces)
        data += piece.second.size();
    EXPECT_LE(allocated(out), data + 64 * 1024) << "holes were written as zeros";
    QFile f(out);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    for (const auto &[at, bytes] : c.pieces) {
        ASSERT_TRUE(f.seek(at));
        EXPECT_EQ(f.read(bytes.size()), bytes) << at;
    }
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), std::make_pair(c.size, c.size));
}

INSTANTIATE_TEST_SUITE_P(
    Holes, TarSparse,
    testing::Values(SparseCase{"hole_in_the_middle", 64 * 1048576 + 5, {{0, "head"}, {64 * 1048576, "tail!"}}},
                    SparseCase{"ends_in_a_hole", 64 * 1048576, {{4096, QByteArray(5000, 's')}}},
                    SparseCase{"starts_with_a_hole", 64 * 1048576 + 3, {{64 * 1048576, "end"}}},
                    SparseCase{"declares_a_terabyte", qint64(1) << 40, {{(qint64(1) << 39) + 12345, "middle"}}}),
    [](const auto &info) { return std::string(info.param.name); });

// Reports flow while data is written, before the totalling pass has gone through the archive:
// with total 0 until it has, then with the true total.
TEST_F(Tar, ExtractionReportsFromTheFirstChunk)
{
    for (int i = 0; i < 40; ++i)
        s.write(u"src/f%1.bin"_qs.arg(i, 2, 10, QChar(u'0')), fixtures::noise(1048576 + 7 * i, i));
    const QString arc = s.path(u"many.tar.gz"_qs);
    const auto made = run_tool(u"tar"_qs, {u"-czf"_qs, arc, u"-C"_qs, s.path(), u"src"_qs});
    ASSERT_EQ(made.code, 0) << made.out.toStdString();
    const QString dest = s.path(u"x"_qs);
    qsizetype files_at_first = -1;
    std::vector<std::pair<qint64, qint64>> calls;
    extract_tar(arc, dest, [&](qint64 d, qint64 t, double) {
        if (calls.empty())
            files_at_first = QDir(dest + u"/src"_qs).entryList(QDir::Files).size();
        calls.emplace_back(d, t);
    });
    qint64 want = 0;
    for (const QByteArray &v : source_files())
        want += v.size();
    ASSERT_FALSE(calls.empty());
    EXPECT_LE(files_at_first, 1) << "the first report came only after " << files_at_first << " of 40 files";
    EXPECT_EQ(calls.front().second, 0);
    EXPECT_EQ(calls.back(), std::make_pair(want, want));
    const auto first_known = std::find_if(calls.begin(), calls.end(), [](const auto &c) { return c.second != 0; });
    for (auto it = first_known; it != calls.end(); ++it)
        EXPECT_EQ(it->second, want);
}

// Members made with bsdtar -s rewriting: "../x", an absolute path, a symbolic link to the outside
// followed by a file through it, a link to /, a hard link, a fifo.
TEST_F(Tar, HostileMembersStayInsideTheDestination)
{
    if (!fixtures::have_tool(u"bsdtar"_qs))
        GTEST_SKIP() << "bsdtar not found";
    const QString outside = s.mkdir(u"outside"_qs);
    const QString abs = outside + u"/abs.txt"_qs;
    s.write(u"h/x"_qs, "evil");
    s.write(u"h/ok.txt"_qs, "safe");
    s.write(u"h/a"_qs, "abs");
    s.write(u"h/t"_qs, "through");
    s.write(u"h/u"_qs, "through root");
    std::filesystem::create_symlink(outside.toStdString(), s.path(u"h/link"_qs).toStdString());
    std::filesystem::create_symlink("/", s.path(u"h/root"_qs).toStdString());
    std::filesystem::create_hard_link(s.path(u"h/ok.txt"_qs).toStdString(), s.path(u"h/hard"_qs).toStdString());
    const QString arc = s.path(u"hostile.tar"_qs);
    const QString through_root = u"root"_qs + outside + u"/root.txt"_qs;
    const auto made = run_tool(u"bsdtar"_qs,
                               {u"-P"_qs, u"-czf"_qs, arc, u"-s"_qs, u"|^x$|../x|"_qs, u"-s"_qs, u"|^a$|"_qs + abs + u"|"_qs,
                                u"-s"_qs, u"|^t$|link/through.txt|"_qs, u"-s"_qs, u"|^u$|"_qs + through_root + u"|"_qs,
                                u"x"_qs, u"ok.txt"_qs, u"a"_qs, u"link"_qs, u"t"_qs, u"root"_qs, u"u"_qs, u"hard"_qs},
                               s.path(u"h"_qs));
    ASSERT_EQ(made.code, 0) << made.out.toStdString();
    const auto listed = run_tool(u"bsdtar"_qs, {u"-tvf"_qs, arc});
    ASSERT_TRUE(listed.out.contains("link/through.txt") && listed.out.contains("../x") && listed.out.contains("link to"))
        << listed.out.toStdString();

    const QString dest = s.mkdir(u"d1/dest"_qs);
    extract_tar(arc, dest);
    EXPECT_TRUE(tree(outside).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(s.path(u"d1/x"_qs)));
    // The links are not made, so what went "through" them lands in real folders inside; the
    // hard link to ok.txt, written before it, becomes a copy of it.
    EXPECT_EQ(files_only(tree(dest)), (QMap<QString, QByteArray>{{u"ok.txt"_qs, "safe"},
                                                                {u"hard"_qs, "safe"},
                                                                {u"link/through.txt"_qs, "through"},
                                                                {through_root, "through root"}}));
    EXPECT_EQ(QFileInfo(dest + u"/hard"_qs).symLinkTarget(), QString());
    const Listing rows = list_tar(arc);
    EXPECT_EQ(rows.size(), 6u); // x, ok.txt, abs, through.txt, root.txt, hard: no symbolic links
}

TEST_F(Tar, RefusesALinkAlreadyInTheDestination)
{
    const QString outside = s.mkdir(u"outside"_qs);
    s.write(u"outside/keep.txt"_qs, "keep");
    s.write(u"p/sub/f.txt"_qs, "new");
    s.write(u"p/keep.txt"_qs, "replaced");
    const QString arc = s.path(u"p.tar.gz"_qs);
    compress_tar({s.path(u"p/sub"_qs), s.path(u"p/keep.txt"_qs)}, arc);
    for (const char *link : {"sub", "keep.txt"}) {
        SCOPED_TRACE(link);
        const QString dest = s.mkdir(u"dest_"_qs + QLatin1String(link));
        std::filesystem::create_symlink((outside + u'/' + QLatin1String(link)).toStdString(),
                                        (dest + u'/' + QLatin1String(link)).toStdString());
        const QString text = error_of([&] { extract_tar(arc, dest); });
        EXPECT_TRUE(text.contains(u"symbolic link"_qs)) << text.toStdString();
        EXPECT_EQ(tree(outside), (QMap<QString, QByteArray>{{u"keep.txt"_qs, "keep"}}));
    }
}

TEST_F(Tar, DamagedArchivesFail)
{
    make_source();
    const QString arc = s.path(u"good.tar.gz"_qs);
    compress_tar({s.path(u"src"_qs)}, arc);
    const QByteArray gz = read_all(arc);
    const QByteArray raw = gunzip(gz);
    ASSERT_FALSE(raw.isEmpty());
    QByteArray badcrc = gz;
    badcrc[badcrc.size() - 6] = char(badcrc[badcrc.size() - 6] ^ 1); // the gzip trailer's CRC
    QByteArray badlength = gz;
    badlength[badlength.size() - 1] = char(badlength[badlength.size() - 1] ^ 1); // the trailer's length
    QByteArray badheader = raw;
    badheader[150] = char(badheader[150] ^ 0x40); // inside the first header's checksum field
    struct Case {
        const char *name;
        QByteArray data;
    };
    for (const Case &c : std::vector<Case>{{"cut.tar.gz", gz.left(gz.size() / 2)},
                                          {"cut.tar", raw.left(raw.size() / 2 + 100)},
                                          {"crc.tar.gz", badcrc},
                                          {"length.tar.gz", badlength},
                                          {"header.tar", badheader},
                                          {"garbage.tar", QByteArray(5000, 'g')}}) {
        SCOPED_TRACE(c.name);
        const QString p = s.write(QString::fromLatin1(c.name), c.data);
        EXPECT_NE(error_of([&] { extract_tar(p, s.path(u"x_"_qs) + QString::fromLatin1(c.name)); }), u"(no error)"_qs);
        EXPECT_EQ(uncompressed_size(p), 0);
    }
    EXPECT_NE(error_of([&] { list_tar(s.path(u"missing.tar"_qs)); }), u"(no error)"_qs);
}

// Damage to the gzip stream under a tar is told as that damage by listing and by extracting
// alike, wherever it lies: libarchive alone would call the same archive "Truncated input file" or
// "Damaged tar archive" when listing, depending on where it noticed.
struct GzipDamage {
    const char *name;
    std::function<QByteArray(QByteArray)> damage;
    const char *reason;
};

void PrintTo(const GzipDamage &d, std::ostream *os) { *os << d.name; }

class TarGzipDamage : public Tar, public testing::WithParamInterface<GzipDamage> {};

QString reason_of(const std::function<void()> &op)
{
    try {
        op();
    } catch (const ArchiveError &e) {
        return e.reason();
    }
    return u"(no error)"_qs;
}

TEST_P(TarGzipDamage, ListingAndExtractionTellTheSameDamage)
{
    for (int i = 0; i < 5; ++i)
        s.write(u"src/f%1.txt"_qs.arg(i), fixtures::noise(300000, i).toBase64());
    const QString good = s.path(u"good.tar.gz"_qs);
    const auto made = run_tool(u"tar"_qs, {u"-czf"_qs, good, u"-C"_qs, s.path(), u"src"_qs});
    ASSERT_EQ(made.code, 0) << made.out.toStdString();
    const QString arc = s.write(u"damaged.tar.gz"_qs, GetParam().damage(read_all(good)));
    const QString listed = reason_of([&] { list_tar(arc); });
    const QString extracted = reason_of([&] { extract_tar(arc, s.path(u"x"_qs)); });
    EXPECT_EQ(listed, extracted);
    EXPECT_EQ(listed, QString::fromUtf8(GetParam().reason));
    EXPECT_EQ(uncompressed_size(arc), 0);
}

QByteArray flip_at(QByteArray gz, double where)
{
    const qsizetype i = qsizetype(double(gz.size()) * where);
    gz[i] = char(gz[i] ^ 0x55);
    return gz;
}

INSTANTIATE_TEST_SUITE_P(
    Damage, TarGzipDamage,
    testing::Values(GzipDamage{"flipped_early", [](QByteArray gz) { return flip_at(gz, 0.1); }, "gzip CRC mismatch, the archive is corrupt"},
                    GzipDamage{"flipped_inside", [](QByteArray gz) { return flip_at(gz, 0.5); }, "gzip CRC mismatch, the archive is corrupt"},
                    GzipDamage{"flipped_near_the_end", [](QByteArray gz) { return flip_at(gz, 0.9); }, "gzip CRC mismatch, the archive is corrupt"},
                    GzipDamage{"cut_in_half", [](QByteArray gz) { return gz.left(gz.size() / 2); }, "truncated gzip input"},
                    GzipDamage{"trailer_crc", [](QByteArray gz) {
                                   gz[gz.size() - 6] = char(gz[gz.size() - 6] ^ 1);
                                   return gz;
                               }, "gzip CRC mismatch, the archive is corrupt"}),
    [](const auto &info) { return std::string(info.param.name); });

// The gzip trailer is checked against what was inflated, also when the file is read in pieces
// that cut through it, and for each member of a multi-member stream.
TEST_F(Tar, GzipTrailersAreCheckedWhereverTheyFall)
{
    s.write(u"src/a.bin"_qs, fixtures::noise(40000, 3));
    const QString plain = s.path(u"a.tar"_qs);
    const auto made = run_tool(u"tar"_qs, {u"-cf"_qs, plain, u"-C"_qs, s.path(), u"src"_qs});
    ASSERT_EQ(made.code, 0) << made.out.toStdString();
    const QByteArray tar = read_all(plain);
    // Stored (level 0) members of exact sizes: filler after the end-of-archive blocks moves the
    // trailer across the 64 KiB pieces the reader takes.
    auto member = [](const QByteArray &data) {
        z_stream zs{};
        deflateInit2(&zs, 0, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
        QByteArray out(int(deflateBound(&zs, uLong(data.size()))) + 64, '\0');
        zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
        zs.avail_in = uInt(data.size());
        zs.next_out = reinterpret_cast<Bytef *>(out.data());
        zs.avail_out = uInt(out.size());
        EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
        out.truncate(qsizetype(zs.total_out));
        deflateEnd(&zs);
        return out;
    };
    const qsizetype base = member(tar).size();
    for (const int trailer_at : {65536 - 8, 65536 - 5, 65536 - 1, 65536}) {
        SCOPED_TRACE(trailer_at);
        const QByteArray gz = member(tar + QByteArray(trailer_at + 8 - base, '\0'));
        ASSERT_EQ(gz.size(), trailer_at + 8);
        for (const bool second : {false, true}) {
            // A second member after the first: its trailer is the one damaged then.
            QByteArray good = second ? gz + member("tail") : gz;
            QByteArray bad = good;
            bad[good.size() - 7] = char(bad[good.size() - 7] ^ 0x10);
            const QString g = s.write(u"good.tar.gz"_qs, good), b = s.write(u"bad.tar.gz"_qs, bad);
            const QString dest = s.path(u"x"_qs);
            EXPECT_EQ(error_of([&] { extract_tar(g, dest); }), u"(no error)"_qs);
            EXPECT_TRUE(read_all(dest + u"/src/a.bin"_qs) == fixtures::noise(40000, 3));
            EXPECT_TRUE(error_of([&] { extract_tar(b, dest); }).contains(u"CRC mismatch"_qs));
        }
    }
}

// The archive is written under a scratch name and renamed onto the target once whole: a write
// that fails half-way leaves the folder as it was (an old archive there byte for byte, no new
// file, no scratch file), and a target that is one of its own sources is read before it is
// replaced.
struct TargetCase {
    const char *name;
    const char *old_bytes; // the target before, or none
    bool fails;
};

void PrintTo(const TargetCase &c, std::ostream *os) { *os << c.name; }

class TarTarget : public Tar, public testing::WithParamInterface<TargetCase> {};

TEST_P(TarTarget, ChangesOnlyOnceWhole)
{
    const TargetCase &c = GetParam();
    const QString first = s.write(u"in/first.txt"_qs, QByteArray(3 * 1048576, 'f'));
    const QString arc = s.path(u"in/broken.tar.gz"_qs);
    if (c.old_bytes)
        s.write(u"in/broken.tar.gz"_qs, c.old_bytes);
    const QMap<QString, QByteArray> before = tree(s.path(u"in"_qs));
    const QStringList items = c.fails ? QStringList{first, s.path(u"in/vanished.txt"_qs)} : QStringList{first};
    std::vector<QStringList> seen; // the folder while the archive is written
    QByteArray target_during;
    const QString text = error_of([&] {
        compress_tar(items, arc, [&](qint64, qint64, double) {
            if (seen.empty())
                target_during = read_all(arc);
            seen.push_back(QDir(s.path(u"in"_qs)).entryList(QDir::Files | QDir::Hidden));
        });
    });
    ASSERT_FALSE(seen.empty());
    // A hidden name of its own beside the target, the target itself untouched meanwhile.
    const QStringList during = seen.front();
    EXPECT_EQ(during.filter(QRegularExpression(u"^\\.broken\\.tar\\.gz\\.[a-z0-9]{6}$"_qs)).size(), 1)
        << during.join(u' ').toStdString();
    EXPECT_EQ(target_during, c.old_bytes ? QByteArray(c.old_bytes) : QByteArray());
    if (c.fails) {
        EXPECT_TRUE(text.contains(u"vanished.txt"_qs)) << text.toStdString();
        EXPECT_EQ(tree(s.path(u"in"_qs)), before);
    } else {
        EXPECT_EQ(text, u"(no error)"_qs);
        EXPECT_TRUE(gunzip(read_all(arc)).endsWith(QByteArray(1024, '\0')));
        EXPECT_EQ(QDir(s.path(u"in"_qs)).entryList(QDir::Files | QDir::Hidden), (QStringList{u"broken.tar.gz"_qs, u"first.txt"_qs}));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TarTarget,
                         testing::Values(TargetCase{"new_target_fails", nullptr, true},
                                         TargetCase{"old_target_fails", "the old archive, kept", true},
                                         TargetCase{"old_target_replaced", "the old archive", false},
                                         TargetCase{"new_target", nullptr, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// notes.txt compressed to TAR.GZ under its own name, the overwrite agreed to: the archive holds
// the text.
TEST_F(Tar, TargetThatIsItsOwnSourceKeepsItsText)
{
    const QByteArray text = "meeting notes\n" + QByteArray(2 * 1048576, 'n');
    const QString notes = s.write(u"notes.txt"_qs, text);
    compress_tar({notes}, notes);
    const QString dest = s.path(u"x"_qs);
    extract_tar(notes, dest);
    EXPECT_EQ(read_all(dest + u"/notes.txt"_qs), text);
}

// A target that is a folder fails before anything is compressed, and the folder stays as it was.
TEST_F(Tar, TargetThatIsAFolderFailsAtOnce)
{
    const QString src = s.write(u"in/a.txt"_qs, "a");
    const QString folder = s.mkdir(u"out.tar.gz"_qs);
    s.write(u"out.tar.gz/keep.txt"_qs, "keep");
    std::vector<qint64> done;
    const QString text = error_of([&] { compress_tar({src}, folder, [&](qint64 d, qint64, double) { done.push_back(d); }); });
    EXPECT_TRUE(text.contains(u"folder"_qs)) << text.toStdString();
    EXPECT_TRUE(done.empty());
    EXPECT_EQ(tree(folder), (QMap<QString, QByteArray>{{u"keep.txt"_qs, "keep"}}));
    EXPECT_EQ(QDir(s.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), (QStringList{u"in"_qs, u"out.tar.gz"_qs}));
}

// The scratch files in progress are known, so a process that ends mid-task can remove them;
// the compression then fails and the old target stays.
TEST_F(Tar, ScratchFilesInProgressCanBeRemoved)
{
    const QString big = s.write(u"in/big.bin"_qs, fixtures::noise(4 * 1048576, 5));
    const QString arc = s.write(u"in/old.tar.gz"_qs, "old");
    bool removed = false;
    const QString text = error_of([&] {
        compress_tar({big}, arc, [&](qint64, qint64, double) {
            if (!std::exchange(removed, true))
                remove_scratch_files();
        });
    });
    EXPECT_NE(text, u"(no error)"_qs);
    EXPECT_EQ(QDir(s.path(u"in"_qs)).entryList(QDir::Files | QDir::Hidden), (QStringList{u"big.bin"_qs, u"old.tar.gz"_qs}));
    EXPECT_EQ(read_all(arc), "old");
}

TEST_F(Tar, EmptySelectionMakesAValidEmptyArchive)
{
    const QString arc = s.path(u"empty.tar.gz"_qs);
    compress_tar({s.mkdir(u"nothing"_qs)}, arc);
    EXPECT_TRUE(list_tar(arc).empty());
    EXPECT_EQ(run_tool(u"tar"_qs, {u"-tzf"_qs, arc}).code, 0);
}

} // namespace

namespace {

// A ustar member written byte by byte, its name stored as it is: what old tars and Python's
// tarfile (with encoding="iso8859-1") wrote, and what Python's own Lib/test/archivetestdata/
// testtar.tar holds ("ustar/umlauts-ÄÖÜäöüß" in Latin-1, beside the same name in UTF-8 from a
// pax record).
QByteArray ustar_member(const QByteArray &name, const QByteArray &data)
{
    QByteArray h(512, '\0');
    h.replace(0, name.size(), name);
    auto octal = [&](int at, int width, qint64 v) {
        const QByteArray t = QByteArray::number(v, 8).rightJustified(width - 1, '0');
        h.replace(at, t.size(), t);
    };
    octal(100, 8, 0644);
    octal(108, 8, 1000);
    octal(116, 8, 1000);
    octal(124, 12, data.size());
    octal(136, 12, 1700000000);
    h[156] = '0';
    h.replace(257, 8, QByteArray("ustar\0" "00", 8));
    h.replace(148, 8, QByteArray(8, ' '));
    int sum = 0;
    for (char c : h)
        sum += quint8(c);
    const QByteArray cs = QByteArray::number(sum, 8).rightJustified(6, '0') + '\0' + ' ';
    h.replace(148, 8, cs);
    return h + data + QByteArray((512 - data.size() % 512) % 512, '\0');
}

// Latin-1 names ending in a byte that starts a GB18030 sequence: the GB18030 reading sees the
// name end, fails, and every byte stays (the last one was dropped, and with it one file).
TEST_F(Tar, Latin1NamesKeepEveryByte)
{
    const QByteArray arc_bytes = ustar_member("notes-\xDF", "sharp s") + ustar_member("notes-\xE0", "a grave") +
                                 ustar_member("ustar/umlauts-\xC4\xD6\xDC\xE4\xF6\xFC\xDF", "latin-1") +
                                 ustar_member("pax/umlauts-\xC3\x84\xC3\x96\xC3\x9C\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F", "utf-8") +
                                 ustar_member("\xD6\xD0\xCE\xC4.txt", "gbk") + QByteArray(1024, '\0');
    const QString arc = s.write(u"latin1.tar"_qs, arc_bytes);
    const QMap<QString, QByteArray> want{{u"notes-ß"_qs, "sharp s"},
                                         {u"notes-à"_qs, "a grave"},
                                         {u"ustar/umlauts-ÄÖÜäöüß"_qs, "latin-1"},
                                         {u"pax/umlauts-ÄÖÜäöüß"_qs, "utf-8"},
                                         {u"中文.txt"_qs, "gbk"}};
    QStringList listed;
    for (const ListingRow &r : list_tar(arc))
        listed << r.name;
    QStringList want_names = want.keys();
    listed.sort();
    EXPECT_EQ(listed, want_names);
    extract_tar(arc, s.path(u"out"_qs));
    EXPECT_EQ(files_only(tree(s.path(u"out"_qs))), want);
}

// A backslash is a character of a tar member's name, and so is a colon where there are no drive
// letters: such names are files of their own, not folders or names to skip.
TEST_F(Tar, BackslashAndColonAreCharacters)
{
    const QByteArray arc_bytes = ustar_member("back\\slash.txt", "b") + ustar_member("a:b.txt", "c") +
                                 ustar_member("C:drive-like.txt", "d") +
                                 ustar_member("man/B::Hooks::EndOfScope.3pm", "perl") + QByteArray(1024, '\0');
    const QString arc = s.write(u"chars.tar"_qs, arc_bytes);
    extract_tar(arc, s.path(u"out"_qs));
#ifdef _WIN32
    EXPECT_EQ(files_only(tree(s.path(u"out"_qs))), (QMap<QString, QByteArray>{{u"back/slash.txt"_qs, "b"}}));
#else
    EXPECT_EQ(files_only(tree(s.path(u"out"_qs))), (QMap<QString, QByteArray>{{u"back\\slash.txt"_qs, "b"},
                                                                             {u"a:b.txt"_qs, "c"},
                                                                             {u"C:drive-like.txt"_qs, "d"},
                                                                             {u"man/B::Hooks::EndOfScope.3pm"_qs, "perl"}}));
#endif
}

} // namespace
