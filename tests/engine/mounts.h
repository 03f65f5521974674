#pragma once
// A small tmpfs mounted on a folder for the length of a test: a disk that fills after a few MiB,
// or one that refuses every write once remounted read-only. Mounting needs root and a system
// that lets the process mount; where either is missing, `error` says why and the test skips.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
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

// A FAT file system, which ignores the case of names, in an image mounted through FUSE (fusefat)
// for the length of a test. Needs root, mkfs.vfat, fusefat and /dev/fuse; where one is missing,
// `error` says which and the test skips.
class FatImage {
public:
    explicit FatImage(int mib = 32)
    {
#ifdef _WIN32
        (void)mib;
        error = QStringLiteral("no FUSE on Windows");
#else
        if (!_dir.isValid()) {
            error = QStringLiteral("no temporary folder");
            return;
        }
        if (geteuid() != 0) {
            error = QStringLiteral("mounting a FAT image needs root");
            return;
        }
        _image = _dir.filePath(QStringLiteral("fat.img"));
        _mount = _dir.filePath(QStringLiteral("mnt"));
        QDir().mkpath(_mount);
        {
            QFile img(_image);
            if (!img.open(QIODevice::WriteOnly) || !img.resize(qint64(mib) << 20)) {
                error = QStringLiteral("cannot make the image file");
                return;
            }
        }
        if (!run(QStringLiteral("mkfs.vfat"), {_image}) ) {
            error = QStringLiteral("mkfs.vfat (dosfstools) is not available: ") + _out;
            return;
        }
        if (!run(QStringLiteral("fusefat"), {QStringLiteral("-o"), QStringLiteral("rw+"), _image, _mount})) {
            error = QStringLiteral("fusefat cannot mount the image: ") + _out;
            return;
        }
        _mounted = true;
#endif
    }
    ~FatImage()
    {
#ifndef _WIN32
        if (_mounted)
            ::umount2(QFile::encodeName(_mount).constData(), MNT_DETACH);
#endif
    }
    FatImage(const FatImage &) = delete;
    FatImage &operator=(const FatImage &) = delete;

    bool ok() const { return _mounted; }
    QString path(const QString &rel = {}) const { return rel.isEmpty() ? _mount : _mount + u'/' + rel; }

    QString error;

private:
    bool run(const QString &program, const QStringList &args)
    {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(program, args);
        if (!p.waitForStarted(10000) || !p.waitForFinished(60000))
            return false;
        _out = QString::fromLocal8Bit(p.readAll()).trimmed();
        return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }
    QTemporaryDir _dir;
    QString _image, _mount, _out;
    bool _mounted = false;
};

} // namespace fixtures
