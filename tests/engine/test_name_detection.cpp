// "自动识别" over a corpus no one here wrote: file and folder names made from the translated
// strings of Debian's message catalogs (data/name_corpus.tsv, made by data/make_name_corpus.py),
// each language in the code page its systems write without a UTF-8 flag. Every language's names
// are cut into archives of 1, 5 and 50 names (100, 20 and 2 archives); each archive is written
// as a ZIP without flags, its names read, and counted as right (every name as written), fell back (the
// detector found nothing it could use, the old rule decided, and got some name wrong) or wrong
// (the detector chose a code page and some name came out wrong).
//
// The floors and ceilings below are what uchardet 0.0.7 gives (Debian 12); a better detector
// may raise a floor, no change may lower one. Chinese (GBK) names are never read as anything else.
#include "engine/name_decoding.h"
#include "engine/zip_names.h"
#include "fixtures.h"
#include "zip_raw.h"

#include <QFile>

#include <zip.h>

#include <map>

using namespace parvela;
using namespace fixtures;

namespace {

struct CorpusName {
    QString text;
    QByteArray raw;
};

const std::map<QString, std::vector<CorpusName>> &corpus()
{
    static const std::map<QString, std::vector<CorpusName>> names = [] {
        std::map<QString, std::vector<CorpusName>> out;
        QFile f(QStringLiteral(PARVELA_TEST_DATA "/name_corpus.tsv"));
        EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << f.fileName().toStdString();
        while (!f.atEnd()) {
            const QByteArray line = f.readLine().chopped(1);
            if (line.startsWith('#') || line.isEmpty())
                continue;
            const QList<QByteArray> cols = line.split('\t');
            EXPECT_EQ(cols.size(), 4) << line.toStdString();
            if (cols.size() == 4)
                out[QString::fromLatin1(cols[0])].push_back({QString::fromUtf8(cols[2]), QByteArray::fromHex(cols[3])});
        }
        return out;
    }();
    return names;
}

struct Tally {
    int right = 0, fell_back = 0, wrong = 0;
};

Tally measure(const QString &language, size_t per_archive)
{
    Tally t;
    const std::vector<CorpusName> &names = corpus().at(language);
    Scratch s;
    for (size_t from = 0; from + per_archive <= names.size(); from += per_archive) {
        std::vector<RawEntry> entries;
        std::vector<QByteArray> raw;
        for (size_t k = from; k < from + per_archive; ++k) {
            entries.push_back(stored(names[k].raw, "x"));
            raw.push_back(names[k].raw);
        }
        const QString zip = s.write(QStringLiteral("a.zip"), raw_zip(entries));
        int code = 0;
        zip_t *za = zip_open(QFile::encodeName(zip).constData(), ZIP_RDONLY, &code);
        EXPECT_TRUE(za) << code;
        if (!za)
            continue;
        const std::vector<QString> got = _zip_entry_names(za);
        zip_discard(za);
        bool right = got.size() == per_archive;
        for (size_t k = 0; right && k < per_archive; ++k)
            right = got[k] == names[from + k].text;
        if (right)
            ++t.right;
        else if (_guess_code_page(raw).detected)
            ++t.wrong;
        else
            ++t.fell_back;
    }
    return t;
}

} // namespace

struct DetectionRow {
    const char *language;
    size_t per_archive;
    int right_at_least;
    int wrong_at_most;
};

void PrintTo(const DetectionRow &r, std::ostream *os) { *os << r.language << " x" << r.per_archive; }

class NameDetection : public testing::TestWithParam<DetectionRow> {};

TEST_P(NameDetection, Table)
{
    const DetectionRow &row = GetParam();
    const Tally t = measure(QString::fromLatin1(row.language), row.per_archive);
    std::printf("%-8s %3zu names: right %3d  fell back %3d  wrong %3d\n", row.language, row.per_archive, t.right,
                t.fell_back, t.wrong);
    EXPECT_GE(t.right, row.right_at_least);
    EXPECT_LE(t.wrong, row.wrong_at_most);
}

INSTANTIATE_TEST_SUITE_P(
    Corpus, NameDetection,
    testing::Values(
        // GBK: every archive right, whatever its size.
        DetectionRow{"zh_CN", 1, 100, 0}, DetectionRow{"zh_CN", 5, 20, 0}, DetectionRow{"zh_CN", 50, 2, 0},
        DetectionRow{"zh_TW", 1, 64, 1}, DetectionRow{"zh_TW", 5, 20, 0}, DetectionRow{"zh_TW", 50, 2, 0},
        DetectionRow{"ja", 1, 90, 0}, DetectionRow{"ja", 5, 20, 0}, DetectionRow{"ja", 50, 2, 0},
        DetectionRow{"ko", 1, 23, 0}, DetectionRow{"ko", 5, 20, 0}, DetectionRow{"ko", 50, 2, 0},
        DetectionRow{"ru", 1, 95, 0}, DetectionRow{"ru", 5, 20, 0}, DetectionRow{"ru", 50, 2, 0},
        DetectionRow{"ru-1251", 1, 93, 0}, DetectionRow{"ru-1251", 5, 20, 0}, DetectionRow{"ru-1251", 50, 2, 0},
        // No detector knows 437: it is right where the old rule (GB18030 else 437) is.
        DetectionRow{"fr-437", 1, 22, 0}, DetectionRow{"fr-437", 5, 13, 0}, DetectionRow{"fr-437", 50, 2, 0},
        DetectionRow{"ja-utf8", 1, 100, 0}, DetectionRow{"ja-utf8", 5, 20, 0}, DetectionRow{"ja-utf8", 50, 2, 0}),
    [](const auto &info) {
        std::string n = info.param.language;
        for (char &c : n)
            if (c == '-')
                c = '_';
        return n + "_" + std::to_string(info.param.per_archive);
    });
