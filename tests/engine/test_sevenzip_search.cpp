// Where 7-Zip is looked for on Windows: 7zz.exe beside the program first (the installer puts it
// there), then 7-Zip\7z.exe where 7-Zip's own installer puts it (the Program Files folders), then
// the search path; a candidate that does not answer as 7-Zip is passed over.
#include "engine/support.h"
#include "fixtures.h"

#include <QCoreApplication>

using namespace parvela;
using namespace fixtures;

#ifdef _WIN32

namespace {

// Sets an environment variable for the life of the object.
class EnvSet {
public:
    EnvSet(const char *name, const QString &value) : _name(name), _had(qEnvironmentVariableIsSet(name)), _old(qEnvironmentVariable(name))
    {
        qputenv(name, value.toUtf8());
    }
    ~EnvSet()
    {
        if (_had)
            qputenv(_name, _old.toUtf8());
        else
            qunsetenv(_name);
    }

private:
    const char *_name;
    bool _had;
    QString _old;
};

bool same_file(const QString &a, const QString &b)
{
    return QDir::cleanPath(QFileInfo(a).absoluteFilePath()).compare(QDir::cleanPath(QFileInfo(b).absoluteFilePath()),
                                                                    Qt::CaseInsensitive) == 0;
}

} // namespace

TEST(SevenZipSearch, BesideTheProgramThenProgramFilesThenThePath)
{
    const QString on_path = QStandardPaths::findExecutable(u"7zz"_qs);
    if (on_path.isEmpty())
        GTEST_SKIP() << "no 7zz.exe on the search path to copy";
    const QString beside = QDir(QCoreApplication::applicationDirPath()).filePath(u"7zz.exe"_qs);
    ASSERT_FALSE(QFileInfo::exists(beside)) << "a 7zz.exe beside the test program already";

    Scratch s;
    const QString installed = s.path(u"Program Files/7-Zip/7z.exe"_qs);
    QDir().mkpath(QFileInfo(installed).path());
    ASSERT_TRUE(QFile::copy(on_path, installed));
    const EnvSet w6432("ProgramW6432", QDir::toNativeSeparators(s.path(u"Program Files"_qs)));
    const EnvSet pf("ProgramFiles", QDir::toNativeSeparators(s.path(u"Program Files"_qs)));
    const EnvSet x86("ProgramFiles(x86)", QString());
    EXPECT_TRUE(same_file(_find_sevenzip(), installed)) << _find_sevenzip().toStdString();

    ASSERT_TRUE(QFile::copy(on_path, beside));
    EXPECT_TRUE(same_file(_find_sevenzip(), beside)) << _find_sevenzip().toStdString();
    ASSERT_TRUE(QFile::remove(beside));

    // One that cannot be started (or is not 7-Zip) is passed over.
    ASSERT_TRUE(QFile::remove(installed));
    s.write(u"Program Files/7-Zip/7z.exe"_qs, "not a program");
    EXPECT_TRUE(same_file(_find_sevenzip(), on_path)) << _find_sevenzip().toStdString();
}

#else

TEST(SevenZipSearch, BesideTheProgramThenProgramFilesThenThePath)
{
    GTEST_SKIP() << "the Windows folders; elsewhere 7-Zip is found on the search path";
}

#endif
