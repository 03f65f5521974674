// A window with nothing to do wakes nobody: after each kind of task (compress, extract,
// preview, test, a task that fails, a quick job the window instance runs) no timer fires and no
// animation runs. Counted as timer events delivered in this thread, not as time: Qt's busy bar
// is driven by an animation timer that fires some sixty times a second for as long as it runs,
// whether it paints anything or not.
#include "tab_fixtures.h"

#include "engine/support.h"

#include <QAbstractAnimation>
#include <QApplication>
#include <QLineEdit>
#include <QMap>
#include <QProgressBar>

using namespace parvela;
using namespace tabs_fixtures;

namespace {

// Every timer event of the GUI thread, by the class of the object it woke.
class WakeupCounter : public QObject {
public:
    WakeupCounter() { qApp->installEventFilter(this); }
    ~WakeupCounter() override { qApp->removeEventFilter(this); }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Timer)
            ++by_class[QString::fromLatin1(watched->metaObject()->className())];
        return false;
    }

    QString report() const
    {
        QStringList out;
        for (auto it = by_class.begin(); it != by_class.end(); ++it)
            out << QStringLiteral("%1 x%2").arg(it.key()).arg(it.value());
        return out.join(QStringLiteral(", "));
    }

    QMap<QString, int> by_class;
};

// The animations still running anywhere in the program's windows.
QStringList running_animations()
{
    QStringList out;
    for (QWidget *top : QApplication::topLevelWidgets())
        for (QAbstractAnimation *a : top->findChildren<QAbstractAnimation *>())
            if (a->state() == QAbstractAnimation::Running)
                out << QString::fromLatin1(a->metaObject()->className()) + QStringLiteral(" on ") +
                           QString::fromLatin1(a->parent() ? a->parent()->metaObject()->className() : "nothing");
    return out;
}

} // namespace

class IdleWakeups : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void idle_after_task_data();
    void idle_after_task();

private:
    QTemporaryDir work;
    QString src;
    QStringList names;
    QString zip, bad_zip;
};

void IdleWakeups::initTestCase()
{
    settle_support();
    QVERIFY(work.isValid());
    src = work.filePath(QStringLiteral("src"));
    names = make_tree(src);
    zip = work.filePath(QStringLiteral("sample.zip"));
    QCOMPARE(tool(QStringLiteral("zip"), QStringList{QStringLiteral("-q"), QStringLiteral("-D"), zip} + names, src).code, 0);
    // Half an archive: listing it fails.
    QByteArray half = read_file(zip);
    half.truncate(half.size() / 2);
    bad_zip = write_file(work.filePath(QStringLiteral("half.zip")), half);
}

void IdleWakeups::idle_after_task_data()
{
    QTest::addColumn<QString>("kind");
    for (const char *k : {"compress", "extract", "preview", "test", "failed preview", "quick extraction"})
        QTest::newRow(k) << QString::fromLatin1(k);
}

void IdleWakeups::idle_after_task()
{
    QFETCH(QString, kind);
    Page p;
    p.root.show();
    QVERIFY(QTest::qWaitForWindowExposed(&p.root));
    const QString out = work.filePath(QStringLiteral("out-") + QString(kind).replace(u' ', u'_'));

    if (kind == u"compress") {
        p.app.compress_paths({src + QStringLiteral("/资料")});
        p.app.out_path->setText(out + QStringLiteral(".zip"));
        p.app.do_compress();
    } else if (kind == u"extract") {
        p.app.nb->setCurrentWidget(p.app.tab_x);
        p.app.arc_path->setText(zip);
        p.app.dest->setText(out);
        p.app.do_extract();
    } else if (kind == u"preview") {
        p.app.nb->setCurrentWidget(p.app.tab_x);
        p.app.arc_path->setText(zip);
        p.app.preview();
    } else if (kind == u"test") {
        p.app.nb->setCurrentWidget(p.app.tab_x);
        p.app.arc_path->setText(zip);
        p.app.preview();
        QTRY_VERIFY_WITH_TIMEOUT(!p.app.busy, 30000);
        p.app.test_archive();
    } else if (kind == u"failed preview") {
        p.app.nb->setCurrentWidget(p.app.tab_x);
        p.app.arc_path->setText(bad_zip);
        p.d.expect("error", QStringLiteral("出错"));
        p.app.preview();
    } else {
        p.app.extract_archives({zip}, QStringLiteral("direct"));
    }
    // The task runs long enough for the busy bar to be drawn moving.
    QTRY_VERIFY_WITH_TIMEOUT(!p.app.busy && p.app._busy_ops == 0, 30000);
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
    // A quick job's window goes 900 ms after its end; _focus's always-on-top ends after 250 ms.
    QTest::qWait(kind == u"quick extraction" ? 1500 : 600);
    // Nothing in a text field: its caret blinks, which is no work of ours.
    p.app.nb->setFocus();

    WakeupCounter counter;
    QTest::qWait(1000);
    QVERIFY2(running_animations().isEmpty(), qPrintable(running_animations().join(QStringLiteral(", "))));
    QVERIFY2(counter.by_class.isEmpty(), qPrintable(counter.report()));
}

QTEST_MAIN(IdleWakeups)
#include "test_idle_wakeups.moc"
