// The drop target of the drag tests: a window that takes dropped file addresses and copies each
// named file or folder into FOLDER once the drop is over, the way file managers copy in the
// background; it lists what FOLDER holds, and appends one line per drop to LOG: the offered
// types, then the addresses. Usage: e2e_drop_target [--plain] FOLDER LOG
// --plain: a maximized window of one colour (magenta) and nothing else, so that a test can tell
// from a screenshot where it is and where the windows above it are.
#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QMimeData>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>

#include <filesystem>
#include <system_error>

namespace {

QStringList entries_under(const QString &root)
{
    QStringList out;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(root).relativeFilePath(it.next());
    out.sort();
    return out;
}

class DropWindow : public QWidget {
public:
    DropWindow(const QString &folder, const QString &log, bool plain) : _folder(folder), _log(log)
    {
        setWindowTitle(QStringLiteral("drop-target"));
        setAcceptDrops(true);
        if (plain) {
            setAutoFillBackground(true);
            QPalette pal = palette();
            pal.setColor(QPalette::Window, QColor(255, 0, 255));
            setPalette(pal);
            return;
        }
        auto *col = new QVBoxLayout(this);
        col->addWidget(new QLabel(QStringLiteral("拖放目标：") + QDir::toNativeSeparators(folder), this));
        _list = new QListWidget(this);
        _list->setAcceptDrops(false);
        col->addWidget(_list, 1);
        resize(400, 440);
        _refresh();
    }

protected:
    void dragEnterEvent(QDragEnterEvent *e) override { _take(e); }
    void dragMoveEvent(QDragMoveEvent *e) override { _take(e); }
    void dropEvent(QDropEvent *e) override
    {
        if (!e->mimeData()->hasUrls())
            return e->ignore();
        const QList<QUrl> urls = e->mimeData()->urls();
        QStringList line{e->mimeData()->formats().join(u',')};
        for (const QUrl &u : urls)
            line << u.toString();
        e->setDropAction(Qt::CopyAction);
        e->accept();
        QTimer::singleShot(300, this, [this, urls, line] {
            for (const QUrl &u : urls) {
                const std::filesystem::path from = u.toLocalFile().toStdString();
                std::error_code ec;
                std::filesystem::copy(from, std::filesystem::path(_folder.toStdString()) / from.filename(),
                                      std::filesystem::copy_options::recursive, ec);
            }
            QFile f(_log);
            if (f.open(QIODevice::Append))
                f.write(line.join(u' ').toUtf8() + '\n');
            _refresh();
        });
    }

private:
    void _take(QDragMoveEvent *e)
    {
        if (e->mimeData()->hasUrls()) {
            e->setDropAction(Qt::CopyAction);
            e->accept();
        } else {
            e->ignore();
        }
    }
    void _refresh()
    {
        if (!_list)
            return;
        _list->clear();
        _list->addItems(entries_under(_folder));
    }

    QString _folder, _log;
    QListWidget *_list = nullptr;
};

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const bool plain = argc == 4 && qstrcmp(argv[1], "--plain") == 0;
    if (argc != 3 + int(plain))
        return 2;
    DropWindow w(QString::fromLocal8Bit(argv[1 + int(plain)]), QString::fromLocal8Bit(argv[2 + int(plain)]), plain);
    if (plain)
        w.showMaximized();
    else
        w.show();
    return app.exec();
}
