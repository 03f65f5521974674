#include "engine/parallel_work.h"

#include <QThread>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace parvela {

int worker_count()
{
    // Qt reads the affinity mask (sched_getaffinity on Linux, the process mask on Windows).
    return std::max(1, QThread::idealThreadCount());
}

void run_on_spare_time()
{
    // Qt knows each platform's way; std::thread is adopted by QThread::currentThread().
    QThread::currentThread()->setPriority(QThread::IdlePriority);
}

void settle_local_time()
{
#ifndef _WIN32
    if (!std::getenv("TZ"))
        setenv("TZ", ":/etc/localtime", 0);
#endif
}

void for_each_in_order(qint64 n, int threads, const std::function<void(int, qint64)> &job)
{
    threads = int(std::clamp<qint64>(n, 1, std::max(1, threads)));
    if (threads == 1) {
        for (qint64 i = 0; i < n; ++i)
            job(0, i);
        return;
    }
    std::atomic<qint64> next{0};
    std::atomic<bool> stop{false};
    std::mutex m;
    qint64 failed_at = n;
    std::exception_ptr failure;

    auto run = [&](int worker) {
        while (!stop.load(std::memory_order_relaxed)) {
            const qint64 i = next.fetch_add(1);
            if (i >= n)
                return;
            try {
                job(worker, i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(m);
                if (i < failed_at) {
                    failed_at = i;
                    failure = std::current_exception();
                }
                stop = true;
            }
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(size_t(threads - 1));
    // A thread the system refuses (EAGAIN under load) means fewer workers, not a failure: the
    // exception must not leave this function while the started ones still run.
    for (int w = 1; w < threads; ++w) {
        try {
            pool.emplace_back(run, w);
        } catch (const std::system_error &) {
            break;
        }
    }
    run(0);
    for (std::thread &t : pool)
        t.join();
    if (failure)
        std::rethrow_exception(failure);
}

void SharedTracker::add(qint64 n)
{
    std::lock_guard<std::mutex> lock(_m);
    const qint64 again = std::min(n, _credit);
    _credit -= again;
    n -= again;
    _added += n;
    _pending += n;
    if (_pending >= _step) {
        const qint64 k = _pending;
        _pending = 0;
        _tr.add(k);
    }
}

void SharedTracker::flush()
{
    std::lock_guard<std::mutex> lock(_m);
    if (_pending > 0) {
        const qint64 k = _pending;
        _pending = 0;
        _tr.add(k);
    }
}

} // namespace parvela

namespace parvela {

qint64 SharedTracker::added()
{
    std::lock_guard<std::mutex> lock(_m);
    return _added;
}

void SharedTracker::counted_before(qint64 n)
{
    std::lock_guard<std::mutex> lock(_m);
    _credit += std::max<qint64>(0, n);
}

} // namespace parvela
