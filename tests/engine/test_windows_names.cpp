// Entry names that Windows takes for something else than a file of that name, from archives made
// elsewhere: "a.txt:x" is the stream x of a.txt on NTFS, "nul.txt" and "con" are devices, "name."
// and "name " are the file "name". On Windows each is written under the name 7-Zip gives it
// there (_windows_name) and told, never as a stream or to a device, and a name made good that
// meets another entry's is numbered rather than replacing it; a path longer than 260 characters
// is written. Elsewhere every one of these names is a file name of its own and stays as it is.
// ZIP, tar and 7z (extracted whole and by chosen names), the archives written here (libzip,
// libarchive, 7-Zip renaming the entries of an archive of plain names), so that they can be made
// on Windows too.
#include "engine/archive_kinds.h"
#include "engine/extract_options.h"
#include "engine/sevenzip_archive.h"
#include "engine/support.h"
#include "engine/tar_archive.h"
#include "engine/zip_archive.h"
#include "fixtures.h"

#ifdef _WIN32
#include "engine/win_fs.h"
#endif

#include <archive.h>
#include <archive_entry.h>
#include <zip.h>

#include <memory>

using namespace parvela;
using namespace fixtures;

namespace {

// A folder chain that makes the entry's path alone longer than 260 characters.
QString long_path()
{
    QString p = u"deep"_qs;
    for (int i = 0; i < 9; ++i)
        p += QStringLiteral("/folder-with-a-long-name-%1-0123456789").arg(i);
    return p + u"/file.txt"_qs;
}

struct Case {
    QString name;       // in the archive
    QString on_windows; // where it is written on Windows
};

std::vector<Case> cases()
{
    return {{u"a.txt:x"_qs, u"a.txt_x"_qs},
            {u"nul.txt"_qs, u"_nul.txt"_qs},
            {u"con"_qs, u"_con"_qs},
            {u"COM1.tar.gz"_qs, u"_COM1.tar.gz"_qs},
            {u"lpt\u00B2.log"_qs, u"_lpt\u00B2.log"_qs},
            {u"name."_qs, u"name_"_qs},
            // Made good, it is "name_" too, which the entry before has: numbered.
            {u"name "_qs, u"name _1"_qs},
            {u"tab\there.txt"_qs, u"tab_here.txt"_qs},
            // (No '"': 7-Zip's own command line, which renames the entries of the 7z, cannot take one.)
            {u"a<b>|*?.txt"_qs, u"a_b____.txt"_qs},
            {u"sub:dir/in.txt"_qs, u"sub_dir/in.txt"_qs},
            {u"aux .txt/in.txt"_qs, u"_aux .txt/in.txt"_qs},
            {u"plain.txt"_qs, u"plain.txt"_qs},
            {long_path(), long_path()}};
}

QByteArray content_of(const QString &name) { return "bytes of " + name.toUtf8(); }

QString write_zip(const Scratch &s)
{
    const QString arc = s.path(u"names.zip"_qs);
    int err = 0;
    zip_t *za = zip_open(arc.toUtf8().constData(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    EXPECT_NE(za, nullptr);
    std::vector<QByteArray> keep;
    for (const Case &c : cases()) {
        keep.push_back(content_of(c.name));
        zip_source_t *src = zip_source_buffer(za, keep.back().constData(), zip_uint64_t(keep.back().size()), 0);
        EXPECT_GE(zip_file_add(za, c.name.toUtf8().constData(), src, ZIP_FL_ENC_UTF_8), 0) << c.name.toStdString();
    }
    EXPECT_EQ(zip_close(za), 0);
    return arc;
}

QString write_tar(const Scratch &s)
{
    std::unique_ptr<archive, decltype(&archive_write_free)> w(archive_write_new(), archive_write_free);
    archive_write_set_format_pax_restricted(w.get());
    std::vector<char> buf(1 << 20);
    size_t used = 0;
    EXPECT_EQ(archive_write_open_memory(w.get(), buf.data(), buf.size(), &used), ARCHIVE_OK);
    for (const Case &c : cases()) {
        const QByteArray data = content_of(c.name);
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), archive_entry_free);
#ifdef _WIN32
        archive_entry_set_pathname_utf8(e.get(), c.name.toUtf8().constData());
#else
        // The bytes as they are: libarchive cannot take UTF-8 text in the C locale.
        archive_entry_copy_pathname(e.get(), c.name.toUtf8().constData());
#endif
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_perm(e.get(), 0644);
        archive_entry_set_size(e.get(), data.size());
        // (A warning in the C locale: the name goes in as bytes, marked as such.)
        EXPECT_GE(archive_write_header(w.get(), e.get()), ARCHIVE_WARN) << c.name.toStdString();
        EXPECT_EQ(archive_write_data(w.get(), data.constData(), size_t(data.size())), data.size());
    }
    EXPECT_EQ(archive_write_close(w.get()), ARCHIVE_OK);
    return s.write(u"names.tar"_qs, QByteArray(buf.data(), qsizetype(used)));
}

// Plain names f00, f01, ... put in by 7-Zip, then given the names of the cases (7-Zip's "rn"
// renames inside the archive, where any name can be had).
QString write_7z(const Scratch &s)
{
    const QString arc = s.path(u"names.7z"_qs);
    const std::vector<Case> all = cases();
    QStringList add{u"a"_qs, u"-bso0"_qs, u"-bd"_qs, u"-mx=1"_qs, arc};
    QStringList rn{u"rn"_qs, u"-bso0"_qs, u"-bd"_qs, arc};
    for (size_t i = 0; i < all.size(); ++i) {
        const QString plain = QStringLiteral("f%1").arg(i, 2, 10, QChar(u'0'));
        s.write(u"src/"_qs + plain, content_of(all[i].name));
        add << plain;
        rn << plain << all[i].name;
    }
    const auto a = run_tool(sevenzip_program(), add, s.path(u"src"_qs));
    EXPECT_EQ(a.code, 0) << a.out.toStdString();
    const auto r = run_tool(sevenzip_program(), rn);
    EXPECT_EQ(r.code, 0) << r.out.toStdString();
    return arc;
}

class WindowsNames : public testing::TestWithParam<const char *> {
protected:
    void SetUp() override
    {
        settle_support();
        if (QString::fromUtf8(GetParam()).startsWith(u"7z") && !HAS_7Z)
            GTEST_SKIP() << "7-Zip not found";
    }
    Scratch s;
};

} // namespace

TEST(WindowsName, MadeGoodOnceOnly)
{
    // What 7-Zip wrote on Windows is found under the same name: made good, a name stays.
    for (const Case &c : cases())
        for (const QString &part : c.on_windows.split(u'/'))
            EXPECT_EQ(_windows_name(part), part) << part.toStdString();
    for (const char *good : {"COM10", "CONSOLE", "nul_.txt", "LPT", "COM\u00B9x", "con_"})
        EXPECT_EQ(_windows_name(QString::fromUtf8(good)), QString::fromUtf8(good)) << good;
}

TEST_P(WindowsNames, EveryEntryIsWrittenAsAFileAndRenamesAreTold)
{
    const QString kind = QString::fromUtf8(GetParam());
    const QString arc = kind == u"zip" ? write_zip(s) : kind == u"tar" ? write_tar(s) : write_7z(s);
    const QString dest = s.path(u"out"_qs);
    std::vector<RenamedEntry> renamed;
    ExtractOptions o;
    o.renamed = &renamed;
    if (kind == u"7z_chosen") {
        QStringList names;
        for (const ListingRow &r : list_7z(arc))
            names << r.name;
        o.only = EntrySelection(names);
    }
    if (kind == u"zip")
        extract_zip(arc, dest, std::nullopt, nullptr, o);
    else if (kind == u"tar")
        extract_tar(arc, dest, nullptr, o);
    else
        extract_7z(arc, dest, std::nullopt, nullptr, o);

    std::map<QString, QByteArray> want;
    for (const Case &c : cases()) {
#ifdef _WIN32
        want[c.on_windows] = content_of(c.name);
#else
        want[c.name] = content_of(c.name);
#endif
    }
    // Every entry a file of its own, nothing else: no "a.txt" holding a stream, none lost to a
    // device or to another entry's name.
    EXPECT_EQ(tree_of(dest), want);

    QMap<QString, QString> told;
    for (const RenamedEntry &r : renamed)
        told[r.name] = r.written_as;
#ifdef _WIN32
    qsizetype n = 0;
    for (const Case &c : cases()) {
        if (c.on_windows == c.name)
            continue;
        ++n;
        EXPECT_EQ(told.value(c.name), c.on_windows) << c.name.toStdString();
    }
    EXPECT_EQ(told.size(), n);
    // No two of these names differ only in case: "name " met "name." only as Windows writes both.
    for (const RenamedEntry &r : renamed)
        EXPECT_FALSE(r.case_only) << r.name.toStdString();
    const QString text = renamed_text(renamed);
    EXPECT_TRUE(text.startsWith(QStringLiteral("有 %1 个条目无法以原名保存到目标文件夹，已改名保存：").arg(n))) << text.toStdString();
    EXPECT_TRUE(text.contains(u"nul.txt → _nul.txt"_qs)) << text.toStdString();
#else
    EXPECT_TRUE(told.isEmpty()) << renamed_text(renamed).toStdString();
#endif
}

// The destination itself (and the archive) longer than 260 characters: the Win32 calls that reach
// them by path are given the long form, which Windows takes past MAX_PATH without long paths
// switched on. (Wine takes long paths either way: what it shows is that the long form reaches
// the same files.)
TEST_P(WindowsNames, ADestinationPast260CharactersIsWritten)
{
    const QString kind = QString::fromUtf8(GetParam());
    if (kind == u"7z_chosen")
        GTEST_SKIP() << "the same path as 7z";
    const QString deep = s.path(long_path().chopped(QStringLiteral("/file.txt").size()));
    ASSERT_TRUE(QDir().mkpath(deep));
    Scratch src;
    const QString made = kind == u"zip" ? write_zip(src) : kind == u"tar" ? write_tar(src) : write_7z(src);
    const QString arc = deep + u"/names."_qs + kind;
    ASSERT_TRUE(QFile::rename(made, arc));
    const QString dest = deep + u"/out"_qs;
    ASSERT_GT(dest.size(), 260);
    if (kind == u"zip")
        extract_zip(arc, dest);
    else if (kind == u"tar")
        extract_tar(arc, dest);
    else
        extract_7z(arc, dest);
    EXPECT_EQ(read_all(dest + u"/plain.txt"_qs), content_of(u"plain.txt"_qs));
    EXPECT_EQ(read_all(dest + u'/' + long_path()), content_of(long_path()));
}

#ifdef _WIN32
TEST(WindowsName, LongPathsTakeTheLongForm)
{
    const QString long_one = QStringLiteral("C:/users/x/") + QString(250, u'd') + QStringLiteral("/f.txt");
    EXPECT_EQ(QString::fromStdWString(winfs::native_path(u"C:/users/x/a.txt"_qs)), u"C:\\users\\x\\a.txt"_qs);
    EXPECT_EQ(QString::fromStdWString(winfs::native_path(long_one)), u"\\\\?\\"_qs + QDir::toNativeSeparators(long_one));
    EXPECT_EQ(QString::fromStdWString(winfs::native_path(QStringLiteral("C:/users/x/y/../") + QString(250, u'd'))),
              u"\\\\?\\C:\\users\\x\\"_qs + QString(250, u'd'));
    EXPECT_EQ(QString::fromStdWString(winfs::native_path(QStringLiteral("//server/share/") + QString(250, u'd'))),
              u"\\\\?\\UNC\\server\\share\\"_qs + QString(250, u'd'));
}
#endif

INSTANTIATE_TEST_SUITE_P(Kinds, WindowsNames, testing::Values("zip", "tar", "7z", "7z_chosen"),
                         [](const testing::TestParamInfo<const char *> &i) { return std::string(i.param); });
