// ZIP entries in compression methods libzip does not read (LZMA, PPMd, Deflate64, as 7-Zip and
// WinZip write them) are extracted through 7-Zip, with the same rules as every other entry.
// Skipped without 7-Zip, except the case of its absence.
#include "engine/archive_error.h"
#include "engine/support.h"
#include "engine/zip_archive.h"
#include "tests/engine/fixtures.h"
#include "tests/engine/noise.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace parvela;
using fixtures::error_of;
using fixtures::noise;
using fixtures::run_tool;
using fixtures::tree;

namespace {

struct Method {
    const char *name;
    QString switch_;   // -mm=...
    QString password; // empty: none
    QString cipher;   // -mem=..., with a password
};

void PrintTo(const Method &m, std::ostream *os) { *os << m.name; }

class ZipOtherMethods : public testing::TestWithParam<Method> {
protected:
    void SetUp() override
    {
        if (!HAS_7Z)
            GTEST_SKIP() << "7-Zip (7zz or 7z) not found";
        s.write(u"src/a.txt"_qs, QByteArray("a line of text\n").repeated(5000));
        s.write(u"src/sub/b.bin"_qs, noise(200000));
        s.write(u"src/中文 名.txt"_qs, "你好\n");
    }
    // The archive 7-Zip makes of src/ with this method.
    QString make(const QStringList &extra = {})
    {
        const Method &m = GetParam();
        const QString arc = s.path(QString::fromLatin1(m.name) + u".zip"_qs);
        QStringList args{u"a"_qs, u"-tzip"_qs, u"-mm="_qs + m.switch_};
        if (!m.password.isEmpty())
            args << u"-p"_qs + m.password << m.cipher;
        const auto made = run_tool(sevenzip_program(), args + extra + QStringList{arc, u"a.txt"_qs, u"sub"_qs, u"中文 名.txt"_qs},
                                   s.path(u"src"_qs));
        EXPECT_EQ(made.code, 0) << made.out.toStdString();
        return arc;
    }
    std::optional<QString> password() const
    {
        return GetParam().password.isEmpty() ? std::nullopt : std::optional<QString>(GetParam().password);
    }
    fixtures::Scratch s;
};

TEST_P(ZipOtherMethods, ExtractWithProgressAndTheSameTree)
{
    const QString arc = make();
    const QString dest = s.path(u"out"_qs);
    std::vector<std::pair<qint64, qint64>> calls;
    extract_zip(arc, dest, password(), [&](qint64 d, qint64 t, double) { calls.emplace_back(d, t); });
    EXPECT_EQ(tree(dest), tree(s.path(u"src"_qs)));
    ASSERT_FALSE(calls.empty());
    for (size_t i = 1; i < calls.size(); ++i)
        EXPECT_LE(calls[i - 1].first, calls[i].first);
    EXPECT_EQ(calls.back().first, calls.back().second);
    EXPECT_EQ(calls.back().second, 75000 + 200000 + 7);
    for (const QString &n : QDir(dest).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
        EXPECT_FALSE(n.startsWith(u".parvela-7z-"_qs)) << n.toStdString();

    if (!GetParam().password.isEmpty()) {
        for (const std::optional<QString> &wrong : {std::optional<QString>(), std::optional<QString>(u"not it"_qs)}) {
            const QString text = error_of([&] { extract_zip(arc, s.path(u"wrong"_qs), wrong); }).toLower();
            EXPECT_TRUE(text.contains(u"password"_qs) || text.contains(u"encrypted"_qs)) << text.toStdString();
        }
    }
}

// Entries of the same archive in Deflate and in the other method, and a link in the way.
TEST_P(ZipOtherMethods, MixedWithDeflateAndNeverThroughALink)
{
    SKIP_ON_WINDOWS("a symbolic link in the fixture");
    const QString arc = make();
    s.write(u"src/plain.txt"_qs, "deflated\n");
    QStringList args{u"a"_qs, u"-tzip"_qs, u"-mm=Deflate"_qs};
    if (!GetParam().password.isEmpty())
        args << u"-p"_qs + GetParam().password << GetParam().cipher;
    ASSERT_EQ(run_tool(sevenzip_program(), args + QStringList{arc, u"plain.txt"_qs}, s.path(u"src"_qs)).code, 0);
    const QString dest = s.path(u"mixed"_qs);
    extract_zip(arc, dest, password());
    EXPECT_EQ(tree(dest), tree(s.path(u"src"_qs)));

    const QString outside = s.mkdir(u"outside"_qs);
    const QString linked = s.mkdir(u"linked"_qs);
    std::filesystem::create_symlink(outside.toStdString(), (linked + u"/sub"_qs).toStdString());
    const QString text = error_of([&] { extract_zip(arc, linked, password()); });
    EXPECT_TRUE(text.contains(u"symbolic link"_qs)) << text.toStdString();
    EXPECT_TRUE(tree(outside).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Methods, ZipOtherMethods,
    testing::Values(Method{"LZMA", u"LZMA"_qs, {}, {}}, Method{"PPMd", u"PPMd"_qs, {}, {}},
                    Method{"Deflate64", u"Deflate64"_qs, {}, {}}, Method{"BZip2", u"BZip2"_qs, {}, {}},
                    Method{"LZMA_ZipCrypto", u"LZMA"_qs, u"pass word"_qs, u"-mem=ZipCrypto"_qs},
                    Method{"PPMd_AES256", u"PPMd"_qs, u" spaced pw "_qs, u"-mem=AES256"_qs},
                    Method{"Deflate64_AES256", u"Deflate64"_qs, u"secret"_qs, u"-mem=AES256"_qs}),
    [](const auto &info) { return std::string(info.param.name); });

// Without 7-Zip the error names the method and says what is missing.
TEST(ZipOtherMethodsWithout7Zip, TheErrorNamesTheMethod)
{
    if (!HAS_7Z)
        GTEST_SKIP() << "7-Zip is needed to make the archive";
    fixtures::Scratch s;
    s.write(u"src/a.txt"_qs, QByteArray("text\n").repeated(1000));
    const QString arc = s.path(u"lzma.zip"_qs);
    ASSERT_EQ(run_tool(sevenzip_program(), {u"a"_qs, u"-tzip"_qs, u"-mm=LZMA"_qs, arc, u"a.txt"_qs}, s.path(u"src"_qs)).code, 0);
    const QString saved = sevenzip_program();
    force_sevenzip_program({});
    const QString text = error_of([&] { extract_zip(arc, s.path(u"out"_qs)); });
    force_sevenzip_program(saved);
    EXPECT_TRUE(text.contains(u"LZMA"_qs)) << text.toStdString();
    EXPECT_TRUE(text.contains(u"7-Zip"_qs)) << text.toStdString();
}

} // namespace
