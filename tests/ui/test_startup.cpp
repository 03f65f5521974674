// Start-up pieces of the window instance: the command table's fall-through and the
// missing-support notice.
#include "app/startup.h"
#include "engine/support.h"
#include "scripted_dialogs.h"
#include "ui/app.h"

#include <QMainWindow>
#include <QtTest>

using namespace parvela;
using parvela::testing_support::ScriptedDialogs;

class StartupTest : public QObject {
    Q_OBJECT
private slots:
    void unrecognised_commands_bring_window_forward_data();
    void unrecognised_commands_bring_window_forward();
    void notice_text_has_six_lines();
    void notice_appears_after_start_when_support_missing_data();
    void notice_appears_after_start_when_support_missing();
    void windows_command_line_data();
    void windows_command_line();
};

void StartupTest::unrecognised_commands_bring_window_forward_data()
{
    QTest::addColumn<QStringList>("argv");
    QTest::newRow("no arguments") << QStringList{};
    QTest::newRow("archive path alone") << QStringList{QStringLiteral("/tmp/a.zip")};
    QTest::newRow("unknown word") << QStringList{QStringLiteral("--bogus"), QStringLiteral("x")};
    QTest::newRow("case matters") << QStringList{QStringLiteral("--Quick-Zip"), QStringLiteral("x")};
    QTest::newRow("quick zip without paths") << QStringList{QStringLiteral("--quick-zip")};
    QTest::newRow("only empty paths") << QStringList{QStringLiteral("--extract-smart"), QString(), QString()};
    QTest::newRow("compress with empty path only") << QStringList{QStringLiteral("--compress"), QString()};
}

void StartupTest::unrecognised_commands_bring_window_forward()
{
    QFETCH(QStringList, argv);
    QMainWindow root;
    ScriptedDialogs d;
    App app(&root, true, &d); // headless: the root starts hidden
    QVERIFY(root.isHidden());
    app.apply_args(argv);
    QVERIFY(root.isVisible());
    QTRY_VERIFY(!root.windowFlags().testFlag(Qt::WindowStaysOnTopHint)); // released after 250 ms
    QVERIFY(root.isVisible());
    QVERIFY(d.problems().isEmpty());
}

// The command line as Windows hands it over (one string, CommandLineToArgvW's rules): Chinese
// names, spaces and quotes, and the backslash that ends a folder's path.
void StartupTest::windows_command_line_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QStringList>("argv");
    const QString exe = QStringLiteral("\"C:\\Program Files\\Parvela\\parvela.exe\" ");
    QTest::newRow("program alone") << QStringLiteral("parvela.exe") << QStringList{};
    QTest::newRow("chinese path with spaces")
        << exe + QStringLiteral("--extract-smart \"C:\\Users\\张三\\下载\\资料 2024（终版）.zip\"")
        << QStringList{QStringLiteral("--extract-smart"), QStringLiteral("C:\\Users\\张三\\下载\\资料 2024（终版）.zip")};
    QTest::newRow("quoted and bare paths")
        << exe + QStringLiteral("--compress C:\\a\\b.txt \"D:\\新建 文件夹\"  e.txt")
        << QStringList{QStringLiteral("--compress"), QStringLiteral("C:\\a\\b.txt"), QStringLiteral("D:\\新建 文件夹"),
                       QStringLiteral("e.txt")};
    QTest::newRow("quote written out") << exe + QStringLiteral("\"say \\\"hi\\\".txt\" x")
                                       << QStringList{QStringLiteral("say \"hi\".txt"), QStringLiteral("x")};
    QTest::newRow("empty argument kept") << exe + QStringLiteral("--quick-zip \"\" x")
                                         << QStringList{QStringLiteral("--quick-zip"), QString(), QStringLiteral("x")};
    QTest::newRow("bare trailing backslash") << exe + QStringLiteral("--quick-zip C:\\dir\\ x")
                                             << QStringList{QStringLiteral("--quick-zip"), QStringLiteral("C:\\dir\\"), QStringLiteral("x")};
    QTest::newRow("trailing backslash doubled") << exe + QStringLiteral("--quick-zip \"C:\\My Folder\\\\\"")
                                                << QStringList{QStringLiteral("--quick-zip"), QStringLiteral("C:\\My Folder\\")};
    QTest::newRow("trailing backslash in quotes") << exe + QStringLiteral("--quick-zip \"C:\\My Folder\\\"")
                                                  << QStringList{QStringLiteral("--quick-zip"), QStringLiteral("C:\\My Folder\\")};
    QTest::newRow("drive as Explorer gives it") << exe + QStringLiteral("--extract-ask \"D:\\\"")
                                                << QStringList{QStringLiteral("--extract-ask"), QStringLiteral("D:\\")};
    QTest::newRow("Qt's own options are paths") << exe + QStringLiteral("-reverse -style fusion")
                                                << QStringList{QStringLiteral("-reverse"), QStringLiteral("-style"), QStringLiteral("fusion")};
}

void StartupTest::windows_command_line()
{
#ifdef _WIN32
    QFETCH(QString, line);
    QFETCH(QStringList, argv);
    QCOMPARE(_arguments_of_command_line(line), argv);
#else
    QSKIP("Windows hands a program one string; elsewhere the arguments come apart already");
#endif
}

void StartupTest::notice_text_has_six_lines()
{
    const QStringList lines = missing_support_notice().split(u'\n');
    QCOMPARE(lines.size(), 6);
    QCOMPARE(lines[0], QStringLiteral("未检测到扩展库，以下功能暂不可用："));
    QVERIFY(lines[1].startsWith(QStringLiteral("  · 7Z 格式（需要 ")) && lines[1].endsWith(u'）'));
    QVERIFY(lines[2].startsWith(QStringLiteral("  · ZIP 加密（需要 ")) && lines[2].endsWith(u'）'));
    QCOMPARE(lines[3], QString());
    QVERIFY(lines[4].startsWith(QStringLiteral("安装方法：")) && lines[4].size() > 5);
    QCOMPARE(lines[5], QStringLiteral("未安装时，ZIP / TAR.GZ 的无密码功能可正常使用。"));
}

void StartupTest::notice_appears_after_start_when_support_missing_data()
{
    QTest::addColumn<bool>("has7z");
    QTest::addColumn<bool>("hasaes");
    QTest::addColumn<bool>("shown");
    QTest::newRow("both present") << true << true << false;
    QTest::newRow("no 7z") << false << true << true;
    QTest::newRow("no aes") << true << false << true;
    QTest::newRow("neither") << false << false << true;
}

void StartupTest::notice_appears_after_start_when_support_missing()
{
    QFETCH(bool, has7z);
    QFETCH(bool, hasaes);
    QFETCH(bool, shown);
    const bool saved7z = HAS_7Z, savedaes = HAS_AESZIP;
    HAS_7Z = has7z;
    HAS_AESZIP = hasaes;
    QMainWindow root;
    ScriptedDialogs d;
    if (shown)
        d.expect("info", QStringLiteral("提示"));
    App app(&root, false, &d);
    schedule_missing_support_notice(app);
    HAS_7Z = saved7z;
    HAS_AESZIP = savedaes;
    QVERIFY(d.shown.empty()); // not before the event loop runs
    QTest::qWait(400);
    QVERIFY2(d.problems().isEmpty(), qPrintable(d.problems().join('\n')));
    if (shown)
        QCOMPARE(d.shown.back().text, missing_support_notice()); // the same text whichever is missing
}

QTEST_MAIN(StartupTest)
#include "test_startup.moc"
