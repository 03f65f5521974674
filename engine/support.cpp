#include "engine/support.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>

#include <zip.h>

#include <mutex>

namespace parvela {

bool HAS_7Z = false;
bool HAS_AESZIP = false;

static QString g_sevenzip;

static QStringList sevenzip_candidates()
{
    QStringList found;
#ifdef _WIN32
    // The installer and the portable ZIP put 7zz.exe beside parvela.exe; the search path
    // (QStandardPaths) does not hold the program's own folder on Windows. Then the folder 7-Zip's
    // own installer writes to, before the search path, where a 7z.exe of another make (an old
    // p7zip of a tool kit) may come first.
    if (QCoreApplication::instance())
        found << QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("7zz.exe"));
    for (const char *env : {"ProgramW6432", "ProgramFiles", "ProgramFiles(x86)"}) {
        const QString base = qEnvironmentVariable(env);
        if (!base.isEmpty() && !found.contains(QDir(base).filePath(QStringLiteral("7-Zip/7z.exe"))))
            found << QDir(base).filePath(QStringLiteral("7-Zip/7z.exe"));
    }
#endif
    for (const char *name : {"7zz", "7z"}) {
        const QString p = QStandardPaths::findExecutable(QString::fromLatin1(name));
        if (!p.isEmpty())
            found << p;
    }
    return found;
}

// A candidate counts only when it runs and introduces itself as 7-Zip.
static bool answers_as_7zip(const QString &program)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, {QStringLiteral("i")});
    p.closeWriteChannel();
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished(1000);
        return false;
    }
    return p.exitStatus() == QProcess::NormalExit && p.readAll().contains("7-Zip");
}

QString _find_sevenzip()
{
    for (const QString &c : sevenzip_candidates())
        if (answers_as_7zip(c))
            return c;
    return {};
}

void settle_support()
{
    static std::once_flag once;
    std::call_once(once, [] {
        HAS_AESZIP = zip_encryption_method_supported(ZIP_EM_AES_256, 1) != 0;
        g_sevenzip = _find_sevenzip();
        HAS_7Z = !g_sevenzip.isEmpty();
    });
}

QString sevenzip_program() { return g_sevenzip; }

void force_sevenzip_program(const QString &program)
{
    g_sevenzip = program;
    HAS_7Z = !program.isEmpty();
}

QString sevenzip_component() { return QStringLiteral("7-Zip 命令行程序（7zz）"); }
QString aeszip_component() { return QStringLiteral("libzip（WinZip AES 加密）"); }

#ifdef _WIN32
QString sevenzip_install_instruction() { return QStringLiteral("从 https://www.7-zip.org 下载并安装 7-Zip"); }
QString aeszip_install_instruction() { return QStringLiteral("重新安装 Parvela（安装包自带 libzip）"); }
QString install_instruction() { return sevenzip_install_instruction() + QStringLiteral("；") + aeszip_install_instruction(); }
#else
QString sevenzip_install_instruction() { return QStringLiteral("sudo apt install 7zip"); }
QString aeszip_install_instruction() { return QStringLiteral("sudo apt install libzip4"); }
QString install_instruction() { return QStringLiteral("sudo apt install 7zip libzip4"); }
#endif

QString missing_7z_text()
{
    return QStringLiteral("7Z 格式需要扩展库 ") + sevenzip_component() + QStringLiteral("，请先执行：") +
           sevenzip_install_instruction();
}

QString missing_aeszip_text()
{
    return QStringLiteral("ZIP 加密需要扩展库 ") + aeszip_component() + QStringLiteral("，请先执行：") +
           aeszip_install_instruction();
}

} // namespace parvela
