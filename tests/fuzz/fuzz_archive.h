#pragma once
// The archive targets: the fuzzer's bytes become an archive file in a scratch folder of this
// process, the engine lists or extracts it, and afterwards the whole scratch tree is walked to
// prove that nothing landed outside the destination and that no link was made.
//
// Layout of the scratch folder (one per process, so several fuzzers can share a machine):
//   in/archive.<suffix>         the input
//   w1/w2/w3/box/dest/          the destination; an escape of up to five levels stays in here
//   w1/w2/w3/box/dest/planted   a link placed before extracting, pointing at outside/
//   outside/                    must stay empty: entries written through the link would land here
#include "engine/archive_error.h"
#include "engine/listing.h"
#include "engine/progress.h"
#include "engine/support.h"
#include "fuzz_util.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <csignal>
#include <cstring>
#include <functional>
#include <memory>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fuzz {

class ArchiveBox {
public:
    explicit ArchiveBox(const char *suffix)
        : _tmp(QDir::temp().filePath(QStringLiteral("parvela-fuzz-XXXXXX"))),
          _archive(_tmp.filePath(QStringLiteral("in/archive") + QLatin1String(suffix)))
    {
        if (!_tmp.isValid())
            fail("scratch folder", _tmp.path());
        // A small archive can inflate to far more than the disk should take: any one file stops
        // growing at 64 MiB (the write fails with EFBIG, which the engine reports as an error).
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit cap{64u << 20, 64u << 20};
        setrlimit(RLIMIT_FSIZE, &cap);
        parvela::settle_support();
        QDir().mkpath(_tmp.filePath(QStringLiteral("in")));
    }

    QString root() const { return _tmp.path(); }
    QString dest() const { return _tmp.filePath(QStringLiteral("w1/w2/w3/box/dest")); }

    // Writes the input as the archive file.
    const QString &put(const uint8_t *data, size_t size)
    {
        QFile f(_archive);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            f.write(reinterpret_cast<const char *>(data), qint64(size)) != qint64(size))
            fail("writing the input", f.errorString());
        return _archive;
    }

    // Clears what the previous extraction left and sets the layout up again, with the link to
    // outside/ in the destination when `plant_link`.
    void reset(bool plant_link)
    {
        QDir(_tmp.filePath(QStringLiteral("w1"))).removeRecursively();
        QDir(_tmp.filePath(QStringLiteral("outside"))).removeRecursively();
        QDir().mkpath(_tmp.filePath(QStringLiteral("outside")));
        QDir().mkpath(_tmp.filePath(QStringLiteral("w1/w2/w3/box")));
        if (plant_link) {
            QDir().mkpath(dest());
            const QByteArray target = QFile::encodeName(_tmp.filePath(QStringLiteral("outside")));
            const QByteArray at = QFile::encodeName(dest() + QStringLiteral("/planted"));
            if (symlink(target.constData(), at.constData()) != 0)
                fail("planting the link", QString::fromLocal8Bit(std::strerror(errno)));
        }
    }

    // Everything in the scratch tree must be where this layout put it, or inside dest; nothing
    // may be a link but the planted one, nor a special file, nor a file with a second name.
    void check(bool planted) const
    {
        const QByteArray root = QFile::encodeName(_tmp.path());
        const QByteArray dest = QFile::encodeName(this->dest());
        walk(root, [&](const QByteArray &path, const struct stat &st) {
            const QString shown_path = QFile::decodeName(path);
            const bool in_dest = path == dest || path.startsWith(dest + '/');
            const bool is_planted = planted && path == dest + "/planted";
            if (!in_dest) {
                static const char *const allowed[] = {"/in", "/outside", "/w1", "/w1/w2", "/w1/w2/w3", "/w1/w2/w3/box"};
                bool ok = path == QFile::encodeName(_archive);
                for (const char *a : allowed)
                    ok = ok || path == root + a;
                FUZZ_CHECK(ok, QStringLiteral("written outside the destination: ") + shown(shown_path));
            }
            if (S_ISLNK(st.st_mode)) {
                FUZZ_CHECK(is_planted, QStringLiteral("a link was made: ") + shown(shown_path));
                return;
            }
            FUZZ_CHECK(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode), QStringLiteral("a special file: ") + shown(shown_path));
            FUZZ_CHECK(!S_ISREG(st.st_mode) || st.st_nlink == 1, QStringLiteral("a hard link: ") + shown(shown_path));
        });
    }

private:
    static void walk(const QByteArray &dir, const std::function<void(const QByteArray &, const struct stat &)> &visit)
    {
        std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.constData()), closedir);
        if (!d)
            return;
        while (dirent *e = readdir(d.get())) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
                continue;
            const QByteArray path = dir + '/' + e->d_name;
            struct stat st {};
            if (lstat(path.constData(), &st) != 0)
                continue;
            visit(path, st);
            if (S_ISDIR(st.st_mode))
                walk(path, visit);
        }
    }

    QTemporaryDir _tmp;
    QString _archive;
};

// A progress callback that holds the engine to sane counts.
inline parvela::ProgressFn checked_progress()
{
    return [](qint64 done, qint64 total, double rate) {
        FUZZ_CHECK(done >= 0 && total >= 0 && rate >= 0, QStringLiteral("progress %1 of %2").arg(done).arg(total));
        FUZZ_CHECK(total == 0 || done <= total, QStringLiteral("progress %1 of %2").arg(done).arg(total));
    };
}

// A listing holds sane sizes and either "-" or a full date and time for each row.
inline void check_listing(const parvela::Listing &rows)
{
    for (const parvela::ListingRow &row : rows) {
        FUZZ_CHECK(row.size >= 0 && row.packed.value_or(0) >= 0, shown(row.name));
        FUZZ_CHECK(row.time == u"-" || row.time.size() >= 16, shown(row.time));
    }
}

} // namespace fuzz
