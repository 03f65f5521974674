#pragma once
// The progress record of one quick-command job. The job's worker writes it (directly and through
// the byte callback), the job window's poll on the GUI thread reads it. It is held by shared_ptr
// by both sides, so a worker that outlives its window still writes into a live record.
#include <QString>

#include <mutex>
#include <optional>

namespace parvela {

// A folder whose growth stands in for byte progress (7-Zip reports none we can use).
struct JobWatch {
    QString dir;
    qint64 total = 0; // expected bytes; 0 when unknown
    qint64 base = 0;  // bytes the folder held before the job began: not progress
};

class JobInfo {
public:
    struct Snapshot {
        QString text;
        QString speed;
        std::optional<qint64> pct;
        bool done = false;
        std::optional<JobWatch> watch;
    };

    Snapshot get() const
    {
        std::lock_guard<std::mutex> lock(_m);
        return _s;
    }

    void set_text(const QString &t) { with([&](Snapshot &s) { s.text = t; }); }
    void set_speed(const QString &t) { with([&](Snapshot &s) { s.speed = t; }); }
    void set_pct(std::optional<qint64> p) { with([&](Snapshot &s) { s.pct = p; }); }
    void set_done(bool d) { with([&](Snapshot &s) { s.done = d; }); }
    void set_watch(std::optional<JobWatch> w) { with([&](Snapshot &s) { s.watch = std::move(w); }); }
    // The job ended well: its last text, and a percentage being shown reads 100, whatever the
    // last report or measurement had reached.
    void succeed(const QString &t)
    {
        with([&](Snapshot &s) {
            s.done = true;
            s.text = t;
            s.speed.clear();
            if (s.pct)
                s.pct = 100;
        });
    }

    // Several fields at once, so that the poll never shows a text with the previous percentage.
    template <class Fn>
    void with(Fn &&fn)
    {
        std::lock_guard<std::mutex> lock(_m);
        fn(_s);
    }

private:
    mutable std::mutex _m;
    Snapshot _s{QStringLiteral("准备中…"), {}, std::nullopt, false, std::nullopt};
};

} // namespace parvela
