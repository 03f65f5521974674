// Archive kinds, stems, selection expansion and the safe-path rule.
#include "engine/archive_kinds.h"
#include "fixtures.h"

#include <QDir>

#include <algorithm>

using namespace parvela;

// Checks the path and name rules of the engine in two styles. Tables of cases drive the pure
// string functions: each row is an input with its expected result, and a null expectation means
// the function must return no value. The later tests build small trees in a scratch folder and
// compare what collecting or measuring them gives, by entry name, by path or by total bytes. Each
// test makes its own input, so no order between them matters; the one piece of shared state is the
// process's current folder, which one test changes and puts back.
struct KindCase {
    const char *path;
    const char *kind; // nullptr: not supported
};

class DetectFormat : public testing::TestWithParam<KindCase> {};

TEST_P(DetectFormat, NameAloneDecides)
{
    const auto got = detect_format(QString::fromUtf8(GetParam().path));
    // With a kind expected, value_or turns a missing result into "none", so the case fails with a
    // readable text instead of dereferencing an empty optional.
    if (GetParam().kind)
        EXPECT_EQ(got.value_or("none").toStdString(), GetParam().kind);
    else
        EXPECT_FALSE(got.has_value()) << got->toStdString();
}

// "/missing/file.zip" shows that the file need not exist, and the bare name "zip" that the dot is
// required. "a.tar.xz" and "a.gz" have to be refused although they resemble the accepted tar
// forms.
INSTANTIATE_TEST_SUITE_P(Kinds, DetectFormat,
                         testing::Values(KindCase{"a.zip", "zip"}, KindCase{"A.ZIP", "zip"},
                                         KindCase{"x/y.7z", "7z"}, KindCase{"Backup.TAR.GZ", "tar"},
                                         KindCase{"a.tgz", "tar"}, KindCase{"a.tar.bz2", "tar"},
                                         KindCase{"a.tbz2", "tar"}, KindCase{"a.tar", "tar"},
                                         KindCase{"/missing/file.zip", "zip"}, KindCase{"a.tar.xz", nullptr},
                                         KindCase{"a.gz", nullptr}, KindCase{"notes.txt", nullptr},
                                         KindCase{"zip", nullptr}),
                         [](const auto &info) { return fixtures::case_name(QString::fromUtf8(info.param.path)); });

struct StemCase {
    const char *name;
    const char *stem;
    const char *ext;
};

class Stems : public testing::TestWithParam<StemCase> {};

TEST_P(Stems, FinalExtensionRule)
{
    // In every row stem and extension joined give the name back, so nothing is lost by splitting.
    // Leading dots do not start an extension (".profile" has none), while a closing dot is one by
    // itself: "name." gives "name" and ".".
    const QString name = QString::fromUtf8(GetParam().name);
    EXPECT_EQ(stem_of(name).toStdString(), GetParam().stem);
    EXPECT_EQ(final_extension(name).toStdString(), GetParam().ext);
}

INSTANTIATE_TEST_SUITE_P(Names, Stems,
                         testing::Values(StemCase{"a.tar.gz", "a.tar", ".gz"},
                                         StemCase{"report.final.docx", "report.final", ".docx"},
                                         StemCase{".profile", ".profile", ""}, StemCase{"..", "..", ""},
                                         StemCase{"..hidden.txt", "..hidden", ".txt"},
                                         StemCase{"name.", "name", "."}, StemCase{"plain", "plain", ""},
                                         StemCase{"", "", ""}, StemCase{"照片.zip", "照片", ".zip"},
                                         StemCase{"my.photos", "my", ".photos"}),
                         [](const auto &info) { return fixtures::case_name(QString::fromUtf8(info.param.name)); });

// Where drive letters exist (Windows), "\\" separates and "C:" is a drive; elsewhere both are
// characters of a name ("a:b.txt", Perl's "B::Hooks::EndOfScope.3pm", "back\\slash.txt").
struct JoinCase {
    const char *name;
    const char *rel;   // expected path below dest with '/' separators; nullptr: rejected
    // A null here would mean rejected where there are no drive letters, which differs from "":
    // that falls back to rel, itself possibly null.
    const char *posix; // where it differs without drive letters; "" = as rel
};

class SafeJoin : public testing::TestWithParam<JoinCase> {};

TEST_P(SafeJoin, StaysInsideDestination)
{
    const QString dest = QStringLiteral("/dest");
    const auto got = _safe_join(dest, QString::fromUtf8(GetParam().name));
#ifdef _WIN32
    const char *rel = GetParam().rel;
#else
    // For "a\\b.txt" the posix column is not empty, so the backslash stays part of one file name
    // here, while Windows expects "a/b.txt". For "../x" the column is "", so the null in rel
    // applies and the name must be rejected on both.
    const char *rel = GetParam().posix && !*GetParam().posix ? GetParam().rel : GetParam().posix;
#endif
    if (!rel) {
        EXPECT_FALSE(got.has_value()) << got->toStdString();
        return;
    }
    // Must be an ASSERT: the next line dereferences the optional.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(QDir::fromNativeSeparators(*got).toStdString(), std::string("/dest/") + rel);
}

// "1:x" is accepted on both systems because a digit is no drive letter. Names that reduce to
// nothing ("", "/", "./") are rejected, since they would mean the destination itself, but "..."
// and "a..b" are ordinary names: only a component that is exactly ".." climbs.
INSTANTIATE_TEST_SUITE_P(
    Names, SafeJoin,
    testing::Values(JoinCase{"../x", nullptr, ""}, JoinCase{"a/../b", nullptr, ""}, JoinCase{"a/../../b", nullptr, ""},
                    JoinCase{"/etc/x", nullptr, ""}, JoinCase{"c:x", nullptr, "c:x"}, JoinCase{"C:\\x", nullptr, "C:\\x"},
                    JoinCase{"a/C:x", nullptr, "a/C:x"}, JoinCase{"\\\\server\\share\\x", nullptr, "\\\\server\\share\\x"},
                    JoinCase{"\\etc\\x", nullptr, "\\etc\\x"}, JoinCase{"..\\x", nullptr, "..\\x"},
                    JoinCase{"a\\..\\..\\b", nullptr, "a\\..\\..\\b"}, JoinCase{"", nullptr, ""},
                    JoinCase{"/", nullptr, ""}, JoinCase{"./", nullptr, ""}, JoinCase{"./././", nullptr, ""},
                    JoinCase{"./a/./b", "a/b", ""}, JoinCase{"a//b", "a/b", ""}, JoinCase{"...", "...", ""},
                    JoinCase{"a\\b.txt", "a/b.txt", "a\\b.txt"}, JoinCase{"目录/文件 名.txt", "目录/文件 名.txt", ""},
                    JoinCase{"dir/", "dir", ""}, JoinCase{"1:x", "1:x", ""}, JoinCase{"a..b", "a..b", ""},
                    JoinCase{"a:b.txt", nullptr, "a:b.txt"}, JoinCase{"man/B::Hooks::EndOfScope.3pm", nullptr, "man/B::Hooks::EndOfScope.3pm"}),
    [](const auto &info) { return fixtures::case_name(QString::fromUtf8(info.param.name)); });

TEST(SafeJoinDest, TrailingSeparatorOfDestIsNotDoubled)
{
    EXPECT_EQ(QDir::fromNativeSeparators(_safe_join(QStringLiteral("/d/"), QStringLiteral("x")).value()).toStdString(),
              "/d/x");
}

// The system reads a path only up to a NUL: "..\0x" would be opened as "..", and "\0" as the
// destination itself. A ZIP name can hold one (names are counted, not ended).
TEST(SafeJoinNul, NamesHoldingANulAreRejected)
{
    // The NUL is joined on as a QChar so that it counts as a character of the string. A failure
    // prints the length (12, 1 or 3), as the text itself would be hard to read with a NUL in it.
    for (const QString &name : {QStringLiteral("..") + QChar(0) + QStringLiteral("/evil.txt"), QString(QChar(0)),
                                QStringLiteral("a") + QChar(0) + QStringLiteral("b.txt")})
        EXPECT_FALSE(_safe_join(QStringLiteral("/dest"), name).has_value()) << name.size();
}

// QDir::filePath returns a name beginning with ':' alone (Qt takes it for a resource path).
TEST(InFolder, NameAlwaysLandsInTheFolder)
{
    EXPECT_EQ(_in_folder(QStringLiteral("/home/u"), QStringLiteral(":notes.zip")).toStdString(), "/home/u/:notes.zip");
    EXPECT_EQ(_in_folder(QStringLiteral("/"), QStringLiteral("a")).toStdString(), "/a");
    // An empty folder must add no separator, or the relative name "a" would become the absolute
    // "/a".
    EXPECT_EQ(_in_folder(QString(), QStringLiteral("a")).toStdString(), "a");
}

// Keeps the order of the entries, so a test may check that order or sort the result first when it
// does not matter.
static std::vector<std::string> names_of(const std::vector<SourceEntry> &entries)
{
    std::vector<std::string> out;
    for (const auto &e : entries)
        out.push_back(e.name.toStdString());
    return out;
}

TEST(Collect, FolderEntriesStartWithItsOwnNameEvenWithTrailingSeparator)
{
    fixtures::Scratch s;
    s.write("photos/a.jpg", "a");
    s.write("photos/sub/x.jpg", "xx");
    s.write("photos/sub/deeper/y.jpg", "y");
    s.write("photos/.hidden", "h");

    // With the slash at the end, the part after the last separator is empty; the entries must
    // still begin with "photos/".
    auto entries = _collect({s.path("photos") + "/"});
    auto names = names_of(entries);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"photos/.hidden", "photos/a.jpg", "photos/sub/deeper/y.jpg",
                                               "photos/sub/x.jpg"}));
    for (const auto &e : entries)
        EXPECT_TRUE(QFileInfo(e.path).isFile()) << e.path.toStdString();
}

TEST(Collect, FilesOfAFolderComeBeforeItsSubfolders)
{
    fixtures::Scratch s;
    s.write("top/sub/inner.txt", "1");
    s.write("top/z.txt", "2");
    s.write("top/a.txt", "3");
    const auto names = names_of(_collect({s.path("top")}));
    ASSERT_EQ(names.size(), 3u);
    // By plain name order "sub" would fall between "a.txt" and "z.txt", so this fails for a walk
    // that merely sorts. The order of the two files is left open.
    EXPECT_EQ(names.back(), "top/sub/inner.txt");
}

TEST(Collect, EmptyFolderGivesNoEntryAndFilesKeepTheirPath)
{
    fixtures::Scratch s;
    s.mkdir("empty/inner");
    const QString f = s.write("one.txt", "x");
    const auto entries = _collect({s.path("empty"), f, f});
    ASSERT_EQ(entries.size(), 2u); // duplicates are kept, the empty folder contributes nothing
    // The empty folder was selected first, yet the first entry is already the file.
    EXPECT_EQ(entries[0].path, f);
    EXPECT_EQ(entries[0].name, QStringLiteral("one.txt"));
}

TEST(Collect, RelativeCurrentFolderUsesItsRealName)
{
    fixtures::Scratch s;
    s.write("proj/f.txt", "x");
    const QString old = QDir::currentPath();
    QDir::setCurrent(s.path("proj"));
    const auto names = names_of(_collect({QStringLiteral(".")}));
    // The current folder belongs to the whole process, so it is restored before the check and
    // before the scratch folder goes away.
    QDir::setCurrent(old);
    EXPECT_EQ(names, std::vector<std::string>{"proj/f.txt"});
}

#ifndef _WIN32
TEST(Collect, LinksToFoldersAreNotFollowedAndBackslashStaysOnLinux)
{
    fixtures::Scratch s;
    s.write("t/real/f.txt", "x");
    s.write("t/back\\slash.txt", "b");
    ASSERT_TRUE(QFile::link(s.path("t/real"), s.path("t/loop")));
    auto names = names_of(_collect({s.path("t")}));
    std::sort(names.begin(), names.end());
    // Following the link would add "t/loop/f.txt" as a third name.
    EXPECT_EQ(names, (std::vector<std::string>{"t/back\\slash.txt", "t/real/f.txt"}));
}
#endif

TEST(SizeOf, FilesFoldersAndMissingPaths)
{
    fixtures::Scratch s;
    const QString f = s.write("d/a.bin", QByteArray(1000, 'a'));
    s.write("d/sub/b.bin", QByteArray(24, 'b'));
    EXPECT_EQ(_size_of(f), 1000);
    // 1000 bytes in the folder plus 24 in its subfolder.
    EXPECT_EQ(_size_of(s.path("d")), 1024);
    // A missing path counts as 0 and is not an error.
    EXPECT_EQ(_size_of(s.path("nothing-here")), 0);
    s.mkdir("e");
    EXPECT_EQ(_size_of(s.path("e")), 0);
}
