#pragma once
// Progress accounting and the texts every progress display and error box uses.
#include <QString>
#include <exception>
#include <functional>
#include <optional>

namespace parvela {

// (bytes done, bytes expected or 0, average bytes per second since the start). Called on the
// worker thread that does the archive work.
using ProgressFn = std::function<void(qint64 done, qint64 total, double bytes_per_sec)>;

// Monotonic seconds, the clock of Tracker and of the job windows' folder measurement.
double now_seconds();

class Tracker {
public:
    explicit Tracker(ProgressFn cb = {}, qint64 total = 0);

    // Counts n more bytes and reports; without a callback nothing is counted.
    void add(qint64 n);

    ProgressFn cb;
    qint64 total = 0;
    qint64 done = 0;
    double t0 = 0.0;
};

// "-" for 0 or nothing; "1023 B"; "1.0 KB" ... "TB" with one decimal, powers of 1024.
QString human_size(std::optional<qint64> n);

// "%.1f MB/s" above 0.05 MiB/s, otherwise "%.0f KB/s".
QString speed_text(double bytes_per_sec);

// Whether `msg` says that a disk (or quota) is full, in the words of the C library in English or
// Chinese, of Windows, or of 7-Zip ("errno=28"). The engine keeps the system's own text in its
// messages, so this is the one place that has to know them.
bool is_disk_full(const QString &msg);

// The text of an error box for a failure shown as `msg` whose own words are `reason` (the
// message without the names it mentions; by default the whole message). The words are looked
// for in `reason` only, a full disk before the rest: the name of the file being written
// ("password.txt", "crc32.c") must not make a failure read as a password problem.
QString friendly_error(const QString &msg, const QString &reason);
QString friendly_error(const QString &msg);
// The same for a caught exception: its text, tested on its reason (error_reason).
QString friendly_error(const std::exception &e);

} // namespace parvela
