#include "engine/progress.h"

#include "engine/archive_error.h"

#include <chrono>
#include <cstdio>

namespace parvela {

double now_seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

Tracker::Tracker(ProgressFn cb_, qint64 total_) : cb(std::move(cb_)), total(total_), t0(now_seconds()) {}

void Tracker::add(qint64 n)
{
    if (!cb)
        return;
    done += n;
    const double elapsed = now_seconds() - t0;
    cb(done, total, elapsed > 0 ? static_cast<double>(done) / elapsed : 0.0);
}

static QString printf_text(const char *fmt, double v, const char *unit)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v, unit);
    return QString::fromLatin1(buf);
}

QString human_size(std::optional<qint64> n)
{
    if (!n || *n == 0)
        return QStringLiteral("-");
    static const char *const units[] = {"B", "KB", "MB", "GB", "TB"};
    double v = static_cast<double>(*n);
    for (int i = 0;; ++i) {
        if (v < 1024 || i == 4) {
            if (i == 0)
                return printf_text("%.0f %s", static_cast<double>(static_cast<qint64>(v)), units[i]);
            return printf_text("%.1f %s", v, units[i]);
        }
        v /= 1024;
    }
}

QString speed_text(double bytes_per_sec)
{
    const double mb = bytes_per_sec / 1048576.0;
    char buf[64];
    if (mb > 0.05)
        std::snprintf(buf, sizeof buf, "%.1f MB/s", mb);
    else
        std::snprintf(buf, sizeof buf, "%.0f KB/s", bytes_per_sec / 1024.0);
    return QString::fromLatin1(buf);
}

bool is_disk_full(const QString &msg)
{
    const QString low = msg.toLower();
    for (const char *w : {"no space left on device", "disk quota exceeded", "not enough space on the disk",
                          "errno=28", "errno=122"})
        if (low.contains(QLatin1String(w)))
            return true;
    // glibc's zh_CN texts for ENOSPC and EDQUOT.
    for (const char16_t *w : {u"设备上没有空间", u"超出磁盘限额"})
        if (msg.contains(QStringView(w)))
            return true;
    return false;
}

QString friendly_error(const QString &msg, const QString &reason)
{
    if (is_disk_full(reason))
        return QStringLiteral("磁盘空间不足，写入没有完成。\n请腾出空间或换一个保存位置后重试。\n\n详细信息：") + msg;
    const QString low = reason.toLower();
    for (const char *w : {"password", "encrypted", "corrupt", "crc"})
        if (low.contains(QLatin1String(w)))
            return QStringLiteral("密码错误或压缩包已损坏。\n若是加密压缩包，请填写正确密码后重试。\n\n详细信息：") + msg;
    return QStringLiteral("操作失败：") + msg;
}

QString friendly_error(const QString &msg) { return friendly_error(msg, msg); }

QString friendly_error(const std::exception &e) { return friendly_error(error_text(e), error_reason(e)); }

} // namespace parvela
