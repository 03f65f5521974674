// The scratch files of a compression in progress, as a process that ends mid-task removes them:
// the archive being written under its scratch name, 7-Zip's list of items and its part-written
// archive; and only those: files a user saves meanwhile under names of the same shape stay.
#include "engine/archive_error.h"
#include "engine/scratch_files.h"
#include "engine/sevenzip_archive.h"
#include "engine/support.h"
#include "engine/zip_archive.h"
#include "tests/engine/fixtures.h"
#include "tests/engine/noise.h"

#include <QDir>
#include <QFileInfo>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>

using namespace parvela;

namespace {

using Compress = std::function<void(const QStringList &, const QString &, ProgressFn)>;

struct Case {
    const char *name;
    const char *target;
    Compress compress;
    bool needs_7z;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

QStringList files_in(const QString &dir, const QStringList &patterns = {})
{
    QStringList names = QDir(dir).entryList(patterns, QDir::Files | QDir::Hidden | QDir::System);
    names.sort();
    return names;
}

// Everything in the folder and in the temporary folder that a compression may have made.
QStringList scratch_now(const QString &folder)
{
    QStringList all;
    for (const QString &n : files_in(folder))
        all << n;
    for (const QString &n : files_in(QDir::tempPath()))
        all << QStringLiteral("tmp/") + n;
    return all;
}

class ScratchOnProcessEnd : public testing::TestWithParam<Case> {};

TEST_P(ScratchOnProcessEnd, RemovedWhileTheTaskStillRuns)
{
    const Case &c = GetParam();
    if (c.needs_7z && !HAS_7Z)
        GTEST_SKIP() << "7-Zip is not installed";
    fixtures::Scratch s;
    // A temporary folder of this test's own: other programs' files there are none of its business.
    const QByteArray tmp_before = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(s.mkdir(u"tmp"_qs)));
    struct Restore {
        QByteArray v;
        ~Restore() { v.isNull() ? qunsetenv("TMPDIR") : qputenv("TMPDIR", v); }
    } restore{tmp_before};
    const QString big = s.write(u"in/big.bin"_qs, fixtures::noise(24 * 1048576, 11));
    const QString target = s.path(u"in/"_qs + QString::fromUtf8(c.target));
    const QStringList before = scratch_now(s.path(u"in"_qs));

    // At the first report, the compression is well under way: its scratch files exist (waited
    // for, as the writer makes them beside the reading), and the process "ends" now.
    std::atomic<bool> done{false};
    QStringList during, after_removal, user_files;
    const QString text = fixtures::error_of([&] {
        c.compress({big}, target, [&](qint64, qint64, double) {
            if (done.exchange(true))
                return;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            do {
                during = scratch_now(s.path(u"in"_qs));
                if (during.size() > before.size())
                    break;
                QThread::msleep(5);
            } while (std::chrono::steady_clock::now() < until);
            // Saved by the user meanwhile, under names a writer's scratch files could have had.
            for (const QString &tail : {u".backup"_qs, u".a1b2c3"_qs})
                user_files << s.write(u"in/"_qs + QString::fromUtf8(c.target) + tail, "the user's");
            remove_scratch_files();
            after_removal = scratch_now(s.path(u"in"_qs));
        });
    });
    ASSERT_TRUE(done.load());
    EXPECT_GT(during.size(), before.size()) << during.join(u' ').toStdString();
    QStringList expected = before;
    for (const QString &f : user_files) {
        EXPECT_EQ(fixtures::read_all(f), "the user's");
        expected << QFileInfo(f).fileName();
    }
    expected.sort();
    EXPECT_EQ(after_removal, expected) << "left: " << after_removal.join(u' ').toStdString();
    (void)text; // the abandoned compression may fail in any way; nothing of it may stay behind
    EXPECT_FALSE(QFileInfo::exists(target));
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ScratchOnProcessEnd,
    testing::Values(Case{"zip", "big.zip",
                         [](const QStringList &items, const QString &target, ProgressFn p) {
                             compress_zip(items, target, std::nullopt, std::move(p));
                         },
                         false},
                    Case{"sevenzip", "big.7z",
                         [](const QStringList &items, const QString &target, ProgressFn p) {
                             compress_7z(items, target, std::nullopt, std::move(p));
                         },
                         true}),
    [](const auto &info) { return std::string(info.param.name); });

// Quick zip holds its archive's name with an empty file until the archive is renamed onto it:
// the end of the process takes that file away, but never the finished archive.
TEST(ReservedName, RemovedOnlyWhileStillTheEmptyFileMade)
{
    fixtures::Scratch s;
    const QString early = s.write(u"early.zip"_qs, "");
    const QString done = s.write(u"done.zip"_qs, "");
    register_reserved(early);
    register_reserved(done);
    // The finished archive renamed onto its name.
    const QString finished = s.write(u"finished.part"_qs, "PK\5\6 the archive");
    ASSERT_TRUE(std::filesystem::exists(finished.toStdString()));
    std::filesystem::rename(finished.toStdString(), done.toStdString());
    remove_scratch_files();
    EXPECT_FALSE(QFileInfo::exists(early));
    EXPECT_EQ(fixtures::read_all(done), "PK\5\6 the archive");
}

} // namespace
