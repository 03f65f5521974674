// uncompressed_size: what an archive unpacks to, for the progress window; never an error.
#include "engine/support.h"
#include "tests/engine/fixtures.h"

#include <gtest/gtest.h>

using namespace parvela;
using fixtures::run_tool;

namespace {

TEST(UncompressedSize, SumsTheFilesOfEachKind)
{
    fixtures::Scratch s;
    s.write(u"src/a.txt"_qs, QByteArray(1000, 'a'));
    s.write(u"src/sub/b.bin"_qs, QByteArray(70000, 'b'));
    s.mkdir(u"src/empty"_qs);
    // Info-ZIP stores the folders as entries of their own; they count nothing.
    if (fixtures::have_tool(u"zip"_qs)) {
        ASSERT_EQ(run_tool(u"zip"_qs, {u"-qr"_qs, s.path(u"a.zip"_qs), u"src"_qs}, s.path()).code, 0);
        EXPECT_EQ(uncompressed_size(s.path(u"a.zip"_qs)), 71000);
    }
    ASSERT_EQ(run_tool(u"tar"_qs, {u"-cjf"_qs, s.path(u"a.tar.bz2"_qs), u"src"_qs}, s.path()).code, 0);
    EXPECT_EQ(uncompressed_size(s.path(u"a.tar.bz2"_qs)), 71000);
    if (HAS_7Z) {
        ASSERT_EQ(run_tool(sevenzip_program(), {u"a"_qs, s.path(u"a.7z"_qs), u"src"_qs}, s.path()).code, 0);
        EXPECT_EQ(uncompressed_size(s.path(u"a.7z"_qs)), 71000);
    }
}

TEST(UncompressedSize, ZeroWhenItCannotTell)
{
    fixtures::Scratch s;
    const QString junk = s.write(u"junk"_qs, "not an archive at all");
    for (const char *name : {"junk.zip", "junk.7z", "junk.tar.gz", "junk.tgz", "junk.rar"}) {
        SCOPED_TRACE(name);
        const QString p = s.path(QString::fromLatin1(name));
        QFile::copy(junk, p);
        EXPECT_EQ(uncompressed_size(p), 0);
        EXPECT_EQ(uncompressed_size(p + u".missing"_qs), 0);
    }
}

} // namespace
