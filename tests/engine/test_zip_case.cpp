// Entries whose names differ only in case, as system headers have them (xt_mark.h and
// xt_MARK.h): where the file system tells case apart they are different files and the archive
// is extracted on every core as any other; where it ignores case (FAT) they would be one file,
// the later entry's bytes replacing the earlier's: the later is kept beside it under a numbered
// name instead, as 7-Zip's renaming keeps it.
#include "engine/parallel_work.h"
#include "engine/zip_archive.h"
#include "fixtures.h"
#include "mounts.h"
#include "zip_raw.h"

#include <QDirIterator>

#include <mutex>
#include <set>
#include <thread>

using namespace parvela;
using namespace fixtures;

namespace {

QByteArray raw_deflate(const QByteArray &data)
{
    const QByteArray z = qCompress(data, 6);
    return z.mid(4 + 2, z.size() - 4 - 2 - 4);
}

RawEntry entry(const QByteArray &name, const QByteArray &data)
{
    RawEntry e = stored(name, data);
    e.method = 8;
    e.packed = raw_deflate(data);
    return e;
}

QByteArray filler(int i) { return QByteArray::number(i).repeated(1 + (300000 / 8)) + QByteArray::number(i * 7919); }

// Pairs that meet only where case is ignored, with enough other entries between them that the
// workers are busy with several at once.
std::vector<RawEntry> case_pairs()
{
    std::vector<RawEntry> out{entry("inc/xt_mark.h", "lower mark")};
    for (int i = 0; i < 60; ++i)
        out.push_back(entry(QStringLiteral("inc/f%1.h").arg(i, 2, 10, QLatin1Char('0')).toUtf8(), filler(i)));
    out.push_back(entry("inc/xt_MARK.h", "upper MARK"));
    out.push_back(entry("Docs/readme.txt", "first readme"));
    for (int i = 0; i < 60; ++i)
        out.push_back(entry(QStringLiteral("Docs/g%1.txt").arg(i, 2, 10, QLatin1Char('0')).toUtf8(), filler(100 + i)));
    out.push_back(entry("docs/README.TXT", "second readme"));
    out.push_back(entry("Makefile", "M"));
    out.push_back(entry("makefile", "m"));
    return out;
}

// Whether names differing in case name one file in `dir` (NTFS and Wine's drives; FAT).
bool ignores_case(const QString &dir)
{
    QDir().mkpath(dir);
    QFile f(dir + "/case-probe");
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    const bool one = QFileInfo::exists(dir + "/CASE-PROBE");
    QFile::remove(dir + "/case-probe");
    return one;
}

struct Extraction {
    std::set<std::thread::id> threads; // that reported progress
};

Extraction extract_counting_threads(const QString &zip, const QString &dest)
{
    Extraction r;
    std::mutex m;
    extract_zip(zip, dest, std::nullopt, [&](qint64, qint64, double) {
        std::lock_guard<std::mutex> lock(m);
        r.threads.insert(std::this_thread::get_id());
    });
    return r;
}

void expect_fillers(const QString &dest)
{
    for (int i = 0; i < 60; ++i) {
        EXPECT_EQ(read_all(dest + QStringLiteral("/inc/f%1.h").arg(i, 2, 10, QLatin1Char('0'))), filler(i)) << i;
        EXPECT_EQ(read_all(dest + QStringLiteral("/Docs/g%1.txt").arg(i, 2, 10, QLatin1Char('0'))), filler(100 + i)) << i;
    }
}

} // namespace

TEST(ZipCaseNames, DifferentFilesWhereCaseIsToldApart)
{
    Scratch s;
    if (ignores_case(s.path("probe")))
        GTEST_SKIP() << "this file system ignores case";
    const QString zip = s.write("pairs.zip", raw_zip(case_pairs()));
    for (int round = 0; round < 3; ++round) {
        const QString dest = s.path(QStringLiteral("x%1").arg(round));
        const Extraction r = extract_counting_threads(zip, dest);
        EXPECT_EQ(read_all(dest + "/inc/xt_mark.h"), "lower mark");
        EXPECT_EQ(read_all(dest + "/inc/xt_MARK.h"), "upper MARK");
        EXPECT_EQ(read_all(dest + "/Docs/readme.txt"), "first readme");
        EXPECT_EQ(read_all(dest + "/docs/README.TXT"), "second readme");
        EXPECT_EQ(read_all(dest + "/Makefile"), "M");
        EXPECT_EQ(read_all(dest + "/makefile"), "m");
        expect_fillers(dest);
        // Names that differ only in case keep nothing from running on every core.
        if (worker_count() > 1) {
            EXPECT_GT(r.threads.size(), 1u) << "the archive was extracted on one thread";
        }
    }
}

TEST(ZipCaseNames, LaterEntryIsKeptNumberedWhereCaseIsIgnored)
{
    Scratch s;
    // Windows' own folders ignore case (NTFS, and Wine's drives); elsewhere a FAT image does.
    const bool here = ignores_case(s.path("probe"));
    FatImage fat;
    if (!here && !fat.ok())
        GTEST_SKIP() << fat.error.toStdString();
    const QString zip = s.write("pairs.zip", raw_zip(case_pairs()));
    for (int round = 0; round < 3; ++round) {
        const QString name = QStringLiteral("x%1").arg(round);
        const QString dest = here ? s.path(name) : fat.path(name);
        extract_counting_threads(zip, dest);
        EXPECT_EQ(read_all(dest + "/inc/xt_mark.h"), "lower mark");
        EXPECT_EQ(read_all(dest + "/inc/xt_MARK_1.h"), "upper MARK");
        EXPECT_EQ(read_all(dest + "/docs/readme.txt"), "first readme");
        EXPECT_EQ(read_all(dest + "/docs/README_1.TXT"), "second readme");
        EXPECT_EQ(read_all(dest + "/Makefile"), "M");
        EXPECT_EQ(read_all(dest + "/makefile_1"), "m");
        expect_fillers(dest);
        // Two files for each pair, one folder for Docs and docs; nothing left under a scratch name.
        QStringList names;
        QDirIterator it(dest, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext())
            names << QDir(dest).relativeFilePath(it.next()).toLower();
        EXPECT_EQ(names.size(), 2 + 1 + 60 + 1 + 60 + 1 + 3) << names.join(u' ').toStdString();
        for (const QString &n : names)
            EXPECT_FALSE(n.contains(u".parvela-")) << n.toStdString();
    }
}
