#pragma once
// A small tmpfs mounted on a folder for the length of a test: a disk that fills after a few MiB,
// or one that refuses every write once remounted read-only. Mounting needs root and a system
// that lets the process mount; where either is missing, `error` says why and the test skips.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>

#ifndef _WIN32
#include <sys/mount.h>
#include <unistd.h>
#endif

namespace fixtures {

class SmallDisk {
public:
    explicit SmallDisk(int mib = 4)
    {
        if (!_dir.isValid()) {
            error = QStringLiteral("no temporary folder");
            return;
        }
#ifdef _WIN32
        (void)mib;
        error = QStringLiteral("no tmpfs on Windows");
#else
        if (geteuid() != 0) {
            error = QStringLiteral("mounting a tmpfs needs root");
            return;
        }
        const QByteArray opts = "size=" + QByteArray::number(mib) + "m";
        if (::mount("tmpfs", QFile::encodeName(_dir.path()).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                    opts.constData()) != 0) {
            error = QStringLiteral("cannot mount a tmpfs here: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            return;
        }
        _mounted = true;
#endif
    }
    ~SmallDisk()
    {
#ifndef _WIN32
        // Lazily, so a file a failed test left open cannot keep the mount.
        if (_mounted)
            ::umount2(QFile::encodeName(_dir.path()).constData(), MNT_DETACH);
#endif
    }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;

    bool ok() const { return _mounted; }
    QString path(const QString &rel = {}) const { return rel.isEmpty() ? _dir.path() : _dir.filePath(rel); }

    // From now on every write fails with EROFS; false (and `error`) when the remount is refused.
    bool make_read_only()
    {
#ifdef _WIN32
        return false;
#else
        if (::mount(nullptr, QFile::encodeName(_dir.path()).constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            error = QStringLiteral("cannot remount read-only: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        return true;
#endif
    }

    QString error;

private:
    QTemporaryDir _dir;
    bool _mounted = false;
};

} // namespace fixtures
