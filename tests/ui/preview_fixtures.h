#pragma once
// What the preview tests share: sample archives of one tree made by Info-ZIP, GNU tar and 7-Zip,
// the table of their kinds, listing one in a page, choosing rows by name, and reading back what
// was extracted.
#include "tab_fixtures.h"

#include "engine/support.h"
#include "ui/listing_model.h"

#include <QDirIterator>
#include <QLineEdit>
#include <QMap>
#include <QTreeView>

namespace preview_fixtures {

using namespace tabs_fixtures;

inline bool have_7z() { return parvela::HAS_7Z && !sevenzip().isEmpty(); }

// sample.<kind> in `dir` for every kind of sample_kinds(), of the tab fixtures' tree with
// 资料/other/note.txt beside it, written under `src`; the names stored go into `names`. The
// encrypted ones take the password "secret"; `hide_7z_names` encrypts enc.7z's names too.
inline void make_samples(const QString &dir, const QString &src, QStringList &names, bool hide_7z_names)
{
    names = make_tree(src);
    write_file(src + QStringLiteral("/资料/other/note.txt"), "a note\n");
    names << QStringLiteral("资料/other/note.txt");
    auto sample = [&](const char *kind) { return dir + QStringLiteral("/sample.") + QLatin1String(kind); };
    QCOMPARE(tool(QStringLiteral("zip"), QStringList{QStringLiteral("-q"), QStringLiteral("-D"), sample("zip")} + names, src).code, 0);
    QCOMPARE(tool(QStringLiteral("tar"), QStringList{QStringLiteral("-czf"), sample("tar.gz")} + names, src).code, 0);
    if (!have_7z())
        return;
    QCOMPARE(tool(sevenzip(), QStringList{QStringLiteral("a"), QStringLiteral("-bso0"), sample("7z")} + names, src).code, 0);
    QCOMPARE(tool(sevenzip(), QStringList{QStringLiteral("a"), QStringLiteral("-bso0"), QStringLiteral("-tzip"),
                                          QStringLiteral("-mem=AES256"), QStringLiteral("-psecret"), sample("aes.zip")} + names,
                  src).code, 0);
    QStringList enc{QStringLiteral("a"), QStringLiteral("-bso0"), QStringLiteral("-psecret")};
    if (hide_7z_names)
        enc << QStringLiteral("-mhe=on");
    QCOMPARE(tool(sevenzip(), enc + QStringList{sample("enc.7z")} + names, src).code, 0);
}

// The rows of a data function over the samples: the kind, and the password to give.
inline void sample_kinds(const char *enc_7z_row)
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("password");
    QTest::newRow("zip (Info-ZIP)") << "zip" << "";
    QTest::newRow("tar.gz (GNU tar)") << "tar.gz" << "";
    QTest::newRow("7z (7-Zip)") << "7z" << "";
    QTest::newRow("zip, WinZip AES, password field") << "aes.zip" << "secret";
    QTest::newRow(enc_7z_row) << "enc.7z" << "secret";
}

inline bool needs_7z(const QString &kind) { return kind.contains(u"7z") || kind == u"aes.zip"; }

// Lists `arc` in the page and waits for the rows.
inline void list(Page &p, const QString &arc)
{
    p.app.arc_path->setText(arc);
    p.app.preview();
    QTRY_VERIFY_WITH_TIMEOUT(!p.app.busy, 30000);
    QVERIFY2(p.problems().isEmpty(), qPrintable(p.problems()));
}

// Relative path -> bytes of every file under root.
inline QMap<QString, QByteArray> files_under(const QString &root)
{
    QMap<QString, QByteArray> out;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString p = it.next();
        out[QDir(root).relativeFilePath(p)] = read_file(p);
    }
    return out;
}

} // namespace preview_fixtures
