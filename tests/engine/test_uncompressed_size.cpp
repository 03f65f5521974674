// uncompressed_size: what an archive unpacks to, for the progress window; never an error.
#include "engine/support.h"
#include "tests/engine/fixtures.h"

#include <gtest/gtest.h>

#include <limits>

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

// A 7-Zip that lists two entries of 2^63 - 1 bytes each (a hostile header declares what it
// likes): the total stops at the largest count instead of overflowing (UBSan's signed overflow).
TEST(UncompressedSize, DeclaredSizesBeyondACountSaturate)
{
    SKIP_ON_WINDOWS("the stand-in 7-Zip is a shell script");
    if (!fixtures::have_tool(u"sh"_qs))
        GTEST_SKIP() << "no /bin/sh";
    fixtures::Scratch s;
    const QString listing = s.write(u"listing.txt"_qs, "--\nPath = big.7z\nType = 7z\n\n----------\n"
                                                       "Path = a.bin\nSize = 9223372036854775807\nFolder = -\n\n"
                                                       "Path = b.bin\nSize = 9223372036854775807\nFolder = -\n\n"
                                                       "Path = c.bin\nSize = -5\nFolder = -\n\n");
    const QString fake = s.write(u"fake7z"_qs, QStringLiteral("#!/bin/sh\ncat '%1'\n").arg(listing).toUtf8());
    QFile::setPermissions(fake, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString saved = sevenzip_program();
    force_sevenzip_program(fake);
    const QString arc = s.write(u"big.7z"_qs, QByteArray("7z\xbc\xaf\x27\x1c\0\4", 8) + QByteArray(32, '\0'));
    const qint64 got = uncompressed_size(arc);
    force_sevenzip_program(saved);
    EXPECT_EQ(got, std::numeric_limits<qint64>::max());
}

} // namespace
