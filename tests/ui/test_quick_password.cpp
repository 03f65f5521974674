// The password question of quick extraction: the real "需要密码" dialog, the worker's blocking
// wait for its answer, and the retry loop's refusals that need no archive engine.
#include "engine/archive_error.h"
#include "scripted_dialogs.h"
#include "ui/app.h"
#include "ui/dialogs.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <thread>

using namespace parvela;
using parvela::testing_support::ScriptedDialogs;

namespace {

QDialog *open_password_dialog()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String("password_dialog") && w->isVisible())
            return qobject_cast<QDialog *>(w);
    return nullptr;
}

// A seam whose password question is never answered (the person went away).
class SilentDialogs : public ScriptedDialogs {
public:
    void ask_password(QWidget *, const QString &name, std::function<void(std::optional<QString>)> answer) override
    {
        asked << name;
        pending = std::move(answer);
    }
    QStringList asked;
    std::function<void(std::optional<QString>)> pending;
};

} // namespace

class PasswordTest : public QObject {
    Q_OBJECT
private slots:
    void dialog_answers_data();
    void dialog_answers();
    void worker_waits_for_answer_data();
    void worker_waits_for_answer();
    void worker_gives_up_after_wait_limit();
    void unsupported_kind_fails_before_anything();
};

void PasswordTest::dialog_answers_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QVariant>("expected"); // invalid: no password
    QTest::newRow("Enter") << QStringLiteral("s3cret 密") << QStringLiteral("enter") << QVariant(QStringLiteral("s3cret 密"));
    QTest::newRow("确定") << QStringLiteral(" pad ") << QStringLiteral("ok") << QVariant(QStringLiteral(" pad "));
    QTest::newRow("确定 with an empty field") << QString() << QStringLiteral("ok") << QVariant();
    QTest::newRow("取消") << QStringLiteral("typed") << QStringLiteral("cancel") << QVariant();
    QTest::newRow("title-bar close") << QStringLiteral("typed") << QStringLiteral("close") << QVariant();
}

void PasswordTest::dialog_answers()
{
    QFETCH(QString, typed);
    QFETCH(QString, action);
    QFETCH(QVariant, expected);
    QtDialogs real;
    int calls = 0;
    std::optional<QString> got = QStringLiteral("untouched");
    real.ask_password(nullptr, QStringLiteral("年报.zip"), [&](std::optional<QString> pw) {
        ++calls;
        got = pw;
    });
    QDialog *dlg = open_password_dialog();
    QVERIFY(dlg);
    QPointer<QDialog> guard(dlg);
    QCOMPARE(dlg->windowTitle(), QStringLiteral("需要密码"));
    QVERIFY(dlg->isModal());
    QStringList texts;
    for (QLabel *l : dlg->findChildren<QLabel *>())
        texts << l->text();
    QVERIFY2(texts.contains(QStringLiteral("「年报.zip」是加密压缩包，\n请输入密码：")), qPrintable(texts.join('|')));
    auto *entry = dlg->findChild<QLineEdit *>(QStringLiteral("password"));
    QVERIFY(entry);
    QCOMPARE(entry->echoMode(), QLineEdit::Password);
    QCOMPARE(calls, 0); // it does not block and does not answer by itself

    entry->setText(typed);
    // Masked with "*", as the main window's password fields are.
    QCOMPARE(entry->displayText(), QString(typed.size(), u'*'));
    if (action == u"enter")
        QTest::keyClick(entry, Qt::Key_Return);
    else if (action == u"ok")
        dlg->findChild<QPushButton *>(QStringLiteral("ok"))->click();
    else if (action == u"cancel")
        dlg->findChild<QPushButton *>(QStringLiteral("cancel"))->click();
    else
        dlg->close();

    QCOMPARE(calls, 1);
    if (expected.isValid())
        QCOMPARE(got, std::optional<QString>(expected.toString()));
    else
        QVERIFY(!got.has_value());
    QTRY_VERIFY(guard.isNull()); // the dialog is gone afterwards
}

void PasswordTest::worker_waits_for_answer_data()
{
    QTest::addColumn<bool>("cancel");
    QTest::newRow("answered") << false;
    QTest::newRow("cancelled") << true;
}

void PasswordTest::worker_waits_for_answer()
{
    QFETCH(bool, cancel);
    QMainWindow root;
    ScriptedDialogs d;
    d.expect("password", QStringLiteral("a.zip"), QStringLiteral("pw1"), cancel);
    App app(&root, true, &d);
    std::atomic<bool> finished{false};
    std::optional<QString> got;
    std::thread worker([&] {
        got = app.ask_password_async(QStringLiteral("a.zip"));
        finished = true;
    });
    // The GUI thread stays free while the worker waits: the question is asked from its loop.
    QTRY_VERIFY(finished);
    worker.join();
    QVERIFY2(d.problems().isEmpty(), qPrintable(d.problems().join('\n')));
    if (cancel)
        QVERIFY(!got.has_value());
    else
        QCOMPARE(got, std::optional<QString>(QStringLiteral("pw1")));
}

void PasswordTest::worker_gives_up_after_wait_limit()
{
    QMainWindow root;
    SilentDialogs d;
    App app(&root, true, &d);
    app._password_wait_ms = 300;
    std::atomic<bool> finished{false};
    std::optional<QString> got = QStringLiteral("untouched");
    std::thread worker([&] {
        got = app.ask_password_async(QStringLiteral("b.7z"));
        finished = true;
    });
    QTRY_COMPARE(d.asked, QStringList{QStringLiteral("b.7z")});
    QTest::qWait(100);
    QVERIFY(!finished); // still waiting
    QTRY_VERIFY(finished);
    worker.join();
    QVERIFY(!got.has_value());
    d.pending(QStringLiteral("too late")); // a late answer lands in a record nobody reads
}

void PasswordTest::unsupported_kind_fails_before_anything()
{
    QTemporaryDir dir;
    const QString dest = dir.filePath(QStringLiteral("out"));
    QMainWindow root;
    ScriptedDialogs d; // no question may be asked
    App app(&root, true, &d);
    try {
        app._try_extract(dir.filePath(QStringLiteral("notes.txt")), dest, std::nullopt);
        QFAIL("no error");
    } catch (const ArchiveError &e) {
        QCOMPARE(e.text(), QStringLiteral("不支持的格式：notes.txt"));
    }
    QVERIFY(!QDir(dest).exists());
    QVERIFY(d.shown.empty());
}

QTEST_MAIN(PasswordTest)
#include "test_quick_password.moc"
