// A machine under load may refuse a new thread (pthread_create fails with EAGAIN). Work that
// starts several must then go on with those it has, or fail as an error; a std::thread left
// running in a vector that unwinds ends the whole process with std::terminate (SIGABRT).
#include "engine/archive_error.h"
#include "engine/parallel_work.h"
#include "engine/tar_archive.h"
#include "engine/zip_archive.h"
#include "tests/engine/fixtures.h"
#include "tests/engine/noise.h"

#include <QDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <dlfcn.h>
#include <functional>
#include <pthread.h>
#include <set>
#include <string>

namespace {

// While armed, the `refuse`-th thread started from now on (1 = the first) is refused.
std::atomic<int> g_started{0};
std::atomic<int> g_refuse{0};

} // namespace

// Stands in for the C library's: every std::thread of this program starts here.
extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg)
{
    using Real = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_create"));
    const int refuse = g_refuse.load();
    if (refuse > 0 && g_started.fetch_add(1) + 1 == refuse)
        return EAGAIN;
    return real(thread, attr, start, arg);
}

using namespace parvela;

namespace {

struct Armed {
    explicit Armed(int refuse)
    {
        g_started = 0;
        g_refuse = refuse;
    }
    ~Armed() { g_refuse = 0; }
    bool refused() const { return g_started.load() >= g_refuse.load(); }
};

struct Case {
    const char *name;
    std::function<void(const fixtures::Scratch &)> work; // checks its own result
};


class ThreadRefused : public testing::TestWithParam<std::tuple<Case, int>> {};

TEST_P(ThreadRefused, WorkGoesOnOrFailsAsAnError)
{
    const auto &[c, refuse] = GetParam();
    fixtures::Scratch s;
    bool reached = false;
    {
        Armed armed(refuse);
        try {
            c.work(s);
        } catch (const std::system_error &) {
            // refused before any worker ran: an error the boundary reports, nothing left running
        } catch (const ArchiveError &) {
        }
        reached = armed.refused();
    }
    if (!reached)
        GTEST_SKIP() << "this work starts fewer threads";
}

const Case FOR_EACH{"for_each_in_order", [](const fixtures::Scratch &) {
                        std::atomic<int> ran{0};
                        std::set<qint64> seen;
                        std::mutex m;
                        for_each_in_order(64, 6, [&](int, qint64 i) {
                            std::lock_guard<std::mutex> lock(m);
                            seen.insert(i);
                            ++ran;
                        });
                        EXPECT_EQ(ran.load(), 64);
                        EXPECT_EQ(seen.size(), 64u);
                    }};

const Case ZIP{"compress_and_extract_zip", [](const fixtures::Scratch &s) {
                   for (int i = 0; i < 12; ++i)
                       s.write(QStringLiteral("in/Файл-%1.bin").arg(i), fixtures::noise(300000 + i * 1000, quint32(i + 1)));
                   const QString zip = s.path(u"a.zip"_qs);
                   compress_zip({s.path(u"in"_qs)}, zip, std::nullopt);
                   extract_zip(zip, s.path(u"out"_qs), std::nullopt);
                   EXPECT_EQ(fixtures::read_all(s.path(u"out/in/Файл-3.bin"_qs)), fixtures::noise(303000, 4));
               }};

const Case TAR{"compress_and_extract_tar_gz", [](const fixtures::Scratch &s) {
                   for (int i = 0; i < 40; ++i)
                       s.write(QStringLiteral("in/f%1.txt").arg(i), fixtures::noise(20000 + i, quint32(i + 7)));
                   const QString tgz = s.path(u"a.tar.gz"_qs);
                   compress_tar({s.path(u"in"_qs)}, tgz);
                   extract_tar(tgz, s.path(u"out"_qs));
                   EXPECT_EQ(fixtures::read_all(s.path(u"out/in/f5.txt"_qs)), fixtures::noise(20005, 12));
               }};

INSTANTIATE_TEST_SUITE_P(Work, ThreadRefused,
                         testing::Combine(testing::Values(FOR_EACH, ZIP, TAR), testing::Values(1, 2, 3, 4, 6)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_refusing_thread_" +
                                    std::to_string(std::get<1>(info.param));
                         });

} // namespace
