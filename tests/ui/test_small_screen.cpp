// The main window on a small screen: 1366 x 768 at 150 % (a common laptop; 911 x 512 to lay out).
// The whole window, frame included, is on the screen, and so are both start buttons and the
// status line, none squeezed below the size it needs. The offscreen platform is given that
// screen through its configuration file, with window frames.
#include "scripted_dialogs.h"
#include "ui/app.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QTemporaryFile>
#include <QtTest>

#include <cstdio>

using namespace parvela;
using parvela::testing_support::ScriptedDialogs;

class SmallScreen : public QObject {
    Q_OBJECT
private slots:
    void window_fits_data();
    void window_fits();
};

void SmallScreen::window_fits_data()
{
    QTest::addColumn<int>("tab");
    QTest::newRow("compress tab") << 0;
    QTest::newRow("extract tab") << 1;
}

void SmallScreen::window_fits()
{
    QFETCH(int, tab);
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    QVERIFY2(screen.height() <= 520, "the screen is not the small one");
    QMainWindow root;
    ScriptedDialogs d;
    App app(&root, false, &d);
    root.show();
    QVERIFY(QTest::qWaitForWindowExposed(&root));
    app.nb->setCurrentIndex(tab);
    QCoreApplication::processEvents();
    QVERIFY2(screen.contains(root.frameGeometry()),
             qPrintable(QStringLiteral("window %1x%2 at %3,%4 on a screen of %5x%6")
                            .arg(root.frameGeometry().width()).arg(root.frameGeometry().height())
                            .arg(root.frameGeometry().x()).arg(root.frameGeometry().y())
                            .arg(screen.width()).arg(screen.height())));
    // The layout got at least what it needs: nothing overlaps or is cut.
    QVERIFY2(root.height() >= root.minimumSizeHint().height(),
             qPrintable(QStringLiteral("%1 < %2").arg(root.height()).arg(root.minimumSizeHint().height())));
    QWidget *page = app.nb->widget(tab);
    const QString start = tab == 0 ? QStringLiteral("开 始 压 缩") : QStringLiteral("开 始 解 压");
    QPushButton *button = nullptr;
    for (QPushButton *b : page->findChildren<QPushButton *>())
        if (b->text() == start)
            button = b;
    QVERIFY(button);
    for (QWidget *w : {static_cast<QWidget *>(button), static_cast<QWidget *>(app.status_label)}) {
        const QRect in_window(w->mapTo(&root, QPoint(0, 0)), w->size());
        QVERIFY2(root.rect().contains(in_window), qPrintable(w->objectName() + QStringLiteral(" is cut")));
        QVERIFY(w->height() >= w->minimumSizeHint().height());
        QVERIFY(!w->visibleRegion().isEmpty());
    }
}

int main(int argc, char **argv)
{
    // Named relative to the working folder: the platform's arguments are split at ':', and a
    // Windows path ("C:/...") holds one.
    QTemporaryFile config(QStringLiteral("small-screen-XXXXXX.json"));
    if (!config.open()) {
        fprintf(stderr, "cannot make the screen file: %s\n", qPrintable(config.errorString()));
        return 2;
    }
    config.write(R"({"windowFrameMargins": true,
                     "screens": [{"name": "laptop", "x": 0, "y": 0, "width": 1366, "height": 768,
                                  "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
    config.flush();
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QDir::current().relativeFilePath(config.fileName()).toLocal8Bit());
    qputenv("QT_SCALE_FACTOR", "1.5");
    QApplication a(argc, argv);
    SmallScreen t;
    return QTest::qExec(&t, argc, argv);
}

#include "test_small_screen.moc"
