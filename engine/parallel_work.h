#pragma once
// Running archive work on several cores: how many, a loop over items on worker threads that
// fails like a sequential loop would, and progress that many threads can share.
#include "engine/progress.h"

#include <QtGlobal>
#include <functional>
#include <mutex>

namespace parvela {

// Cores this process may run on (its CPU affinity, so `taskset` is honoured); at least 1.
int worker_count();

// Runs job(worker, i) for every i in [0, n) on up to `threads` threads (worker in [0, threads)),
// handing the items out in increasing order. After an item fails no further item is started;
// the ones already running finish, and the exception of the lowest failing item is rethrown,
// so the caller sees the first failure in item order, as a plain loop would report it.
// With one thread (or one item) everything runs on the calling thread.
void for_each_in_order(qint64 n, int threads, const std::function<void(int worker, qint64 i)> &job);

// Lets the calling thread run only on time no other thread of the machine wants (SCHED_IDLE on
// Linux, the idle priority on Windows): for work that helps only when a core is spare, such as
// the pass that totals a compressed tar beside its extraction, which on one or two cores would
// otherwise take half the time of the extraction itself.
void run_on_spare_time();

// Call first thing in main, before any thread runs. Where TZ is unset it names the system's
// zone file, which glibc would otherwise look up again (a stat of /etc/localtime under its
// time-zone lock) on every mktime: libzip calls mktime for every entry when it opens an
// archive, and with one reader per core that lock was most of the time taken to extract many
// small files. Local time stays what it was.
void settle_local_time();

// A Tracker fed from several threads: counts under a lock, so the callback sees a monotone
// count and runs on one thread at a time. Small adds are gathered into steps of about `step`
// bytes; flush() reports what is left.
class SharedTracker {
public:
    explicit SharedTracker(Tracker &tr, qint64 step = 1048576) : _tr(tr), _step(step) {}
    void add(qint64 n);
    void flush();
    // All bytes added so far.
    qint64 added();
    // The next n bytes added were counted before (work done again): they are not counted twice.
    void counted_before(qint64 n);

private:
    Tracker &_tr;
    qint64 _step;
    qint64 _pending = 0;
    qint64 _added = 0;
    qint64 _credit = 0;
    std::mutex _m;
};

} // namespace parvela
