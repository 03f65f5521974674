#include "app/startup.h"

#include "engine/support.h"
#include "ui/app.h"
#include "ui/dialogs.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QMainWindow>
#include <QTimer>
#include <QTranslator>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace parvela {

#ifndef _WIN32
namespace {

int g_signal_pipe[2] = {-1, -1};

// All a handler may do: hand the number on.
void _on_ending_signal(int sig)
{
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(sig);
    (void)!::write(g_signal_pipe[1], &b, 1);
    errno = saved;
}

} // namespace
#endif

void end_on_signals(void (*end)(int signal))
{
#ifndef _WIN32
    if (g_signal_pipe[0] >= 0 || ::pipe2(g_signal_pipe, O_CLOEXEC) != 0)
        return;
    std::thread([end] {
        for (;;) {
            unsigned char b = 0;
            const ssize_t n = ::read(g_signal_pipe[0], &b, 1);
            if (n == 1)
                end(b);
            else if (n < 0 && errno == EINTR)
                continue;
            else
                return;
        }
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = _on_ending_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (const int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaction(sig, &sa, nullptr);
#else
    (void)end;
#endif
}

bool HAS_TK()
{
#if defined(_WIN32) || defined(__APPLE__)
    return true;
#else
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
           !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
#endif
}

QString missing_toolkit_line()
{
    return QStringLiteral("未找到图形界面组件（无法连接显示器或缺少 Qt 6 运行库），请安装完整的运行环境后重试。");
}

#ifdef _WIN32
QStringList _arguments_of_command_line(const QString &line)
{
    QStringList args;
    int n = 0;
    const std::wstring w = line.toStdWString();
    if (LPWSTR *v = CommandLineToArgvW(w.c_str(), &n)) {
        for (int i = 1; i < n; ++i)
            args << QString::fromWCharArray(v[i]);
        LocalFree(v);
    }
    // A folder given in quotes with the backslash that ends it ("D:\", as Explorer gives a
    // drive) ends the line in \", which the rules read as a quote written out: the path arrives
    // as D:". No Windows name holds a '"', so that quote was the backslash.
    if (!args.isEmpty() && line.endsWith(QLatin1String("\\\"")) && args.back().endsWith(u'"') &&
        args.back().count(u'"') == 1)
        args.back().back() = u'\\';
    return args;
}
#endif

QStringList command_line_arguments(int argc, char **argv)
{
    QStringList args;
#ifdef _WIN32
    // The wide command line: argv holds it in the ANSI code page, which loses names.
    (void)argc;
    (void)argv;
    args = _arguments_of_command_line(QString::fromWCharArray(GetCommandLineW()));
#else
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]); // as QCoreApplication::arguments() reads them
#endif
    return args;
}

namespace {

QtMessageHandler g_before_platform = nullptr;

void platform_opening_messages(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type != QtFatalMsg) {
        if (g_before_platform)
            g_before_platform(type, context, message);
        else
            std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
        return;
    }
    // Qt's own reason stays on the diagnostic output; the user's line goes where it always goes.
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
    std::fflush(stderr);
    std::cout << missing_toolkit_line().toStdString() << std::endl;
    std::_Exit(1);
}

} // namespace

void watch_platform_opening() { g_before_platform = qInstallMessageHandler(platform_opening_messages); }

void platform_opened() { qInstallMessageHandler(g_before_platform); }

void declare_dpi_awareness()
{
#ifdef _WIN32
    // shcore's SetProcessDpiAwareness exists from Windows 8.1 on; look it up at run time.
    if (HMODULE shcore = LoadLibraryW(L"shcore.dll")) {
        using SetAwareness = HRESULT(WINAPI *)(int);
        if (auto fn = reinterpret_cast<SetAwareness>(GetProcAddress(shcore, "SetProcessDpiAwareness")))
            fn(1); // PROCESS_SYSTEM_DPI_AWARE; a failure is ignored
    }
#endif
}

void install_chinese(QApplication &qapp)
{
    auto *tr = new QTranslator(&qapp);
    if (tr->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"), QStringLiteral("_"),
                 QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        qapp.installTranslator(tr);
    else
        delete tr;

    // Prefer a CJK font so that Chinese text never falls back to missing-glyph boxes.
    const QStringList families = QFontDatabase::families();
    for (const char *name : {"Noto Sans CJK SC", "Microsoft YaHei UI", "Microsoft YaHei", "WenQuanYi Micro Hei",
                             "Source Han Sans SC"}) {
        if (families.contains(QLatin1String(name))) {
            QFont f = qapp.font();
            f.setFamily(QLatin1String(name));
            qapp.setFont(f);
            break;
        }
    }
}

void set_program_icon()
{
    QIcon icon;
    for (int s : {16, 24, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/parvela/%1x%1/apps/parvela.png").arg(s), QSize(s, s));
    QApplication::setWindowIcon(icon);
    QGuiApplication::setDesktopFileName(QStringLiteral("parvela"));
}

QString missing_support_notice()
{
    return QStringLiteral("未检测到扩展库，以下功能暂不可用：\n") + QStringLiteral("  · 7Z 格式（需要 ") +
           sevenzip_component() + QStringLiteral("）\n") + QStringLiteral("  · ZIP 加密（需要 ") +
           aeszip_component() + QStringLiteral("）\n") + QStringLiteral("\n") + QStringLiteral("安装方法：") +
           install_instruction() + QStringLiteral("\n") +
           QStringLiteral("未安装时，ZIP / TAR.GZ 的无密码功能可正常使用。");
}

void schedule_missing_support_notice(App &app)
{
    if (HAS_7Z && HAS_AESZIP)
        return;
    QTimer::singleShot(200, &app, [&app] {
        app.dialogs().info(app.root, QStringLiteral("提示"), missing_support_notice());
    });
}

} // namespace parvela
