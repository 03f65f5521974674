#include "engine/sevenzip_archive.h"

#include "engine/archive_error.h"
#include "engine/archive_kinds.h"
#include "engine/fs_util.h"
#include "engine/parallel_work.h"
#include "engine/safe_output.h"
#include "engine/win_fs.h"
#include "engine/scratch_files.h"
#include "engine/sevenzip_runner.h"
#include "engine/sevenzip_staging.h"
#include "engine/support.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <future>
#include <list>
#include <system_error>

namespace parvela {

namespace sz = sevenzip;

static void require_7z()
{
    if (!HAS_7Z)
        throw ArchiveError(missing_7z_text());
}

// An empty password is no password.
static std::optional<QString> given(const std::optional<QString> &password)
{
    if (password && !password->isEmpty())
        return password;
    return std::nullopt;
}

static QStringList parts_of(const QString &name)
{
    return _name_parts(name);
}

static QString absolute(const QString &p) { return QDir::cleanPath(QFileInfo(p).absoluteFilePath()); }

static void refuse_non_archive(const QString &src)
{
    refuse_special_file(src);
    if (QFileInfo(src).isDir())
        throw ArchiveError(QStringLiteral("this is a folder, not an archive"), last_component(src));
}

// The archive opened once at the start of an extraction: 7-Zip reads it by the name of this
// descriptor, so that every run (the listing, the extraction, a run again) reads this same file,
// whatever is given its name meanwhile (an entry of the same name, moved next to it).
namespace {
class Held7z {
public:
    explicit Held7z(const QString &src)
    {
        refuse_non_archive(src);
#ifdef _WIN32
        _read_as = absolute(src);
        _h = winfs::open_to_read(src);
#else
        _fd = ::open(QFile::encodeName(src).constData(), O_RDONLY | O_CLOEXEC);
        if (_fd < 0)
            throw ArchiveError(QString::fromLocal8Bit(std::strerror(errno)), QStringLiteral("Cannot open ") + src);
        _read_as = child_path(_fd, absolute(src));
#endif
    }
    ~Held7z()
    {
#ifndef _WIN32
        ::close(_fd);
#else
        winfs::close(_h);
#endif
    }
    Held7z(const Held7z &) = delete;
    Held7z &operator=(const Held7z &) = delete;

    const QString &read_as() const { return _read_as; }
    // Tells `dest` which file no entry may replace.
    void guard(Destination &dest) const
    {
#ifndef _WIN32
        dest.reading(_fd);
#else
        dest.reading_handle(_h);
#endif
    }

private:
    QString _read_as;
#ifndef _WIN32
    int _fd = -1;
#else
    winfs::Handle _h = nullptr;
#endif
};
} // namespace

// A run's output as if 7-Zip had been given the archive's own name: its messages name the file
// it opened, and they are shown (and looked at for their words) with the name the user knows.
static sz::Result as_named(sz::Result r, const QString &read_as, const QString &src)
{
    const QByteArray via = QFile::encodeName(QDir::toNativeSeparators(read_as));
    const QByteArray own = QFile::encodeName(QDir::toNativeSeparators(absolute(src)));
    if (via != own) {
        r.err.replace(via, own);
        r.out.replace(via, own);
    }
    return r;
}

// `read_as`: the name 7-Zip opens the archive `src` by.
static std::vector<sz::Entry> list_entries(const QString &src, const QString &read_as, const std::optional<QString> &password)
{
    sz::Run how;
    how.args = sz::list_args(read_as);
    how.password = password;
    how.utc = true;
    sz::SltParser parser;
    how.on_output = [&](const QByteArray &chunk) { parser.feed(chunk); };
    sz::check(as_named(sz::run(how), read_as, src), src, password.has_value());
    return parser.finish();
}

// The archive's count of solid blocks, read from the start of a listing that names no entry
// (7-Zip prints it before the entries), so in the time it takes to open the archive; 0 when it
// cannot tell.
static qint64 solid_blocks(const QString &src, const QString &read_as, const std::optional<QString> &password)
{
    sz::Run how;
    how.args = sz::list_args(read_as, QStringLiteral("\x01"));
    how.password = password;
    qint64 blocks = 0;
    sz::SltParser parser;
    parser.on_blocks = [&](qint64 n) { blocks = n; };
    how.on_output = [&](const QByteArray &chunk) { parser.feed(chunk); };
    const sz::Result r = sz::run(how);
    return sz::failure(r, src, password.has_value()) ? 0 : blocks;
}

static std::vector<sz::Entry> list_entries(const QString &src, const std::optional<QString> &password)
{
    refuse_non_archive(src);
    return list_entries(src, absolute(src), password);
}

#ifdef _WIN32
// A list file for 7-Zip. QTemporaryFile keeps its handle, open for writing, until it is destroyed
// (its close() only goes back to the start), and 7-Zip opens its list sharing it with readers
// only: "The file operation error for listfile; Sharing violation". This one is made by
// QTemporaryFile, written, and closed for real; it is removed when this object goes.
class ListFile : public QFile {
public:
    explicit ListFile(const QString &pattern) : _pattern(pattern) {}
    ~ListFile() override
    {
        if (!fileName().isEmpty()) {
            QFile::close();
            QFile::remove(fileName());
        }
    }
    bool open()
    {
        QString name;
        {
            QTemporaryFile t(_pattern);
            t.setAutoRemove(false);
            if (!t.open()) {
                _why = t.errorString();
                return false;
            }
            name = t.fileName();
        }
        setFileName(name);
        return QFile::open(QIODevice::WriteOnly | QIODevice::Truncate);
    }
    QString errorString() const { return _why.isEmpty() ? QFile::errorString() : _why; }

private:
    QString _pattern, _why;
};
#else
using ListFile = QTemporaryFile;
#endif

static void open_list(ListFile &f)
{
    if (!f.open())
        throw ArchiveError(QStringLiteral("cannot write a temporary file: %1").arg(f.errorString()));
}

// A name next to the target that does not exist yet and ends in ".7z": 7-Zip's `a` would add to
// an existing file, and appends ".7z" to a target that has no extension (and drops a trailing dot).
// Where the target's own name is too long to take the suffix (file names hold 255 bytes), a short
// name in the same folder.
static QString scratch_name(const QString &target)
{
    const QString leaf = last_component(target);
    const QString folder = target.left(target.size() - leaf.size());
    for (;;) {
        const QString tag = QStringLiteral("%1.7z").arg(QRandomGenerator::global()->generate(), 8, 16, QChar(u'0'));
        QString name = leaf + QStringLiteral(".part-") + tag;
        if (QFile::encodeName(name).size() > 255 || name.size() > 255)
            name = QStringLiteral("~parvela-") + tag;
        name = folder + name;
        if (!QFileInfo::exists(name) && !QFileInfo(name).isSymLink())
            return name;
    }
}

void compress_7z(const QStringList &items, const QString &target, const std::optional<QString> &password,
                 ProgressFn progress)
{
    require_7z();
    // 7-Zip's `a` without a file argument would pack its whole working folder.
    if (items.isEmpty())
        throw ArchiveError(QStringLiteral("nothing to compress"));
    const auto pw = given(password);
    qint64 total = 0;
    for (const QString &item : items)
        total += _size_of(item);
    Tracker tr(std::move(progress), total);

    // Each item goes in under the last component of its absolute path; inside the tree, links
    // stay links (-snl). A selected link to a file is stored as that file under the link's own
    // name, as ZIP and TAR store it: 7-Zip does so when it follows links, which it is told in a
    // run of its own for those items. A selected link to a folder is stored as the folder it
    // points at (following links inside it could loop).
    QStringList paths, followed;
    qint64 followed_bytes = 0;
    QSet<QString> pending_names;
    for (const QString &item : items) {
        const QFileInfo fi(item);
        QString p = absolute(item);
        if (fi.isSymLink() && !fi.canonicalFilePath().isEmpty()) {
            if (fi.isFile()) {
                followed << p;
                followed_bytes += _size_of(p);
                pending_names.insert(last_component(p));
                continue;
            }
            p = fi.canonicalFilePath();
        }
        paths << p;
        pending_names.insert(last_component(p));
    }

    const QString out = absolute(target);
    const QFileInfo oi(out);
    if (oi.isDir() && !oi.isSymLink())
        throw ArchiveError(QStringLiteral("is a folder"), QDir::toNativeSeparators(out));
    // An existing target is replaced only by what 7-Zip writes: a run that fails keeps it.
    const bool replacing = oi.exists() || oi.isSymLink();
    const QString scratch = scratch_name(out);
    const ScratchName scratch_held(scratch);

    double last_report = 0;
    auto report = [&](qint64 done, bool always) {
        const double now = now_seconds();
        if (!always && (done <= tr.done || now - last_report < 0.1))
            return;
        last_report = now;
        tr.add(std::max<qint64>(0, done - tr.done));
    };
    // One run of 7-Zip's `a` over `list`, whose bytes come after `base` of the total.
    auto add = [&](const QStringList &list, bool store_links, qint64 base, qint64 bytes) {
        ListFile item_list(QDir::temp().filePath(QStringLiteral("parvela-items-XXXXXX.txt")));
        open_list(item_list);
        const ScratchName list_held(item_list.fileName());
        QStringList native;
        for (const QString &p : list)
            native << QDir::toNativeSeparators(p);
        sz::write_list_file(item_list, native);
        item_list.close();
        sz::ProgressParser parser;
        parser.on_percent = [&](int pct) { report(base + bytes * pct / 100, false); };
        // 7-Zip names each file as it starts on it; the first file of every selected item reports.
        parser.on_added = [&](const QString &name) {
            qsizetype cut = 0;
            while (cut < name.size() && name[cut] != u'/' && name[cut] != u'\\')
                ++cut;
            if (!pending_names.isEmpty() && pending_names.remove(name.left(cut)))
                report(tr.done, true);
        };
        sz::Run how;
        how.args = sz::add_args(scratch, item_list.fileName(), pw.has_value(), total, worker_count(), store_links);
        how.password = pw;
        how.on_output = [&](const QByteArray &chunk) { parser.feed(chunk); };
        return sz::run(how);
    };
    sz::Result r;
    if (!paths.isEmpty())
        r = add(paths, true, 0, total - followed_bytes);
    const bool first_failed = sz::failure_text(r, target, pw.has_value()).has_value();
    if (!followed.isEmpty() && !first_failed)
        r = add(followed, false, total - followed_bytes, followed_bytes);

    // Whatever 7-Zip left is the target, finished or not; but a failed run does not take the
    // place of an archive that was already there.
    std::error_code ec;
    const bool failed = sz::failure_text(r, target, pw.has_value()).has_value();
    if (QFileInfo::exists(scratch)) {
        if (failed && replacing)
            QFile::remove(scratch);
        else
            std::filesystem::rename(to_fs(scratch), to_fs(out), ec); // replaces a file or a link itself
    }
    sz::check(r, target, pw.has_value());
    if (ec)
        throw ArchiveError(QString::fromStdString(ec.message()), QDir::toNativeSeparators(out));
    if (!QFileInfo::exists(out))
        throw ArchiveError(QStringLiteral("7-Zip wrote no archive"), QDir::toNativeSeparators(out));
    report(total, true);
}

// The form in which names are compared: the parts in the form the listing shows them, joined
// by '/'. No part holds a '/' (parts_of splits at '\\' too).
// On Windows in the form 7-Zip writes them there (_windows_name: "a.txt:x" is on disk as
// "a.txt_x"), which a name made good already keeps.
static QString key_of(const QStringList &parts)
{
    QString key;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (i)
            key += u'/';
#ifdef _WIN32
        key += _windows_name(sz::listing_form(parts[i]));
#else
        key += sz::listing_form(parts[i]);
#endif
    }
    return key;
}

// Whether the name of a file on disk (one component) is the one 7-Zip's listing shows as
// `listed`: the same characters, except that where the listing shows '_' the disk may hold a line
// break (which the listing cannot show), and a carriage return that ended the name may be missing
// from the listing (its parser takes it for the end of the line).
static bool shown_as(QStringView disk, QStringView listed)
{
#ifdef _WIN32
    // 7-Zip writes a line break as '_' on Windows, as its listing shows it: the names on disk
    // are those of the listing, made good for Windows.
    return _windows_name(disk.toString()) == _windows_name(listed.toString());
#endif
    if (disk.size() == listed.size() + 1 && disk.endsWith(u'\r'))
        disk.chop(1);
    if (disk.size() != listed.size())
        return false;
    for (qsizetype i = 0; i < disk.size(); ++i)
        if (disk[i] != listed[i] && !(listed[i] == u'_' && disk[i] == u'\n'))
            return false;
    return true;
}

static bool shown_as(const QStringList &disk, const QStringList &listed)
{
    if (disk.size() != listed.size())
        return false;
    for (qsizetype i = 0; i < disk.size(); ++i)
        if (!shown_as(disk[i], listed[i]))
            return false;
    return true;
}

// Which of what 7-Zip wrote may be moved into the destination: the entries whose names the
// skip rule takes, and the folders above them. Names on disk are looked up in the form the
// listing shows them and then compared with the names listed character by character, so that
// "todo\n.txt" on disk is the entry listed as "todo_.txt", but "notes\n.txt" (which 7-Zip made
// of "../notes\n.txt") is not the entry "notes_.txt". Links and special files were never to be
// extracted (-snl- keeps 7-Zip from making links).
class Wanted {
public:
    void add(const QStringList &parts, bool folder, std::optional<qint64> size = std::nullopt)
    {
        if (parts.isEmpty())
            return;
        QString key = key_of(parts);
        if (!folder && size)
            _sizes.insert(key, *size);
        note(folder ? _folders : _files, key, parts);
        // The folders above, up to one already known (and with it all above it).
        for (qsizetype up = parts.size() - 1; up > 0; --up) {
            key.truncate(key.lastIndexOf(u'/'));
            const QStringList above = parts.mid(0, up);
            if (!note(_folders, key, above))
                break;
        }
    }
    // A file whose size on disk is not the one the listing gives: 7-Zip stopped while writing it.
    bool cut_short(const QStringList &parts, qint64 on_disk) const
    {
        const auto it = _sizes.constFind(key_of(parts));
        return it != _sizes.constEnd() && *it != on_disk;
    }
    bool operator()(const QStringList &parts, bool folder) const
    {
        const QString key = key_of(parts);
        // An empty folder of an archive that sets no attributes is listed as no folder.
        return holds(_files, key, parts) || (folder && holds(_folders, key, parts));
    }
    // Whether one of `names` (keys as add() makes them, case folded) is the name of something
    // wanted, or `above` (their folders) the name of a wanted file. Without case, as some file
    // systems compare names.
    bool meets(const QSet<QString> &names, const QSet<QString> &above) const
    {
        for (auto it = _folders.cbegin(); it != _folders.cend(); ++it)
            if (names.contains(it.key().toCaseFolded()))
                return true;
        for (auto it = _files.cbegin(); it != _files.cend(); ++it) {
            const QString f = it.key().toCaseFolded();
            if (names.contains(f) || above.contains(f))
                return true;
        }
        return false;
    }

private:
    using Names = QHash<QString, QList<QStringList>>; // by key, the names listed
    // False when that name was noted already.
    static bool note(Names &in, const QString &key, const QStringList &parts)
    {
        QList<QStringList> &listed = in[key];
        if (listed.contains(parts))
            return false;
        listed << parts;
        return true;
    }
    static bool holds(const Names &in, const QString &key, const QStringList &parts)
    {
        const auto it = in.constFind(key);
        if (it == in.cend())
            return false;
        for (const QStringList &listed : *it)
            if (shown_as(parts, listed))
                return true;
        return false;
    }
    Names _files, _folders;
    QHash<QString, qint64> _sizes;
};

// The names an entry the listing shows as `listed` may have on its own: every '_' may be a line
// break, and a carriage return may have ended it. Each '_' both ways for up to 8 of them (256
// names); beyond that, the name with all of them one way or the other. For leaving out an entry
// refused because of its form ("../x", "/x"): every one of these names has that form too.
static QStringList forms_of(const QString &listed)
{
    QList<qsizetype> at;
    for (qsizetype i = 0; i < listed.size(); ++i)
        if (listed[i] == u'_')
            at << i;
    QStringList out;
    if (at.size() <= 8) {
        for (quint32 mask = 0; mask < (1u << at.size()); ++mask) {
            QString name = listed;
            for (qsizetype b = 0; b < at.size(); ++b)
                if (mask & (1u << b))
                    name[at[b]] = u'\n';
            out << name;
        }
    } else {
        QString all = listed;
        all.replace(u'_', u'\n');
        out << listed << all;
    }
    const qsizetype n = out.size();
    for (qsizetype i = 0; i < n; ++i)
        if (!out[i].endsWith(u'\r'))
            out << out[i] + u'\r';
    return out;
}

// A run of 7-Zip on a thread of its own; stopped and waited for when it goes out of scope
// before its result was taken.
class RunAside {
public:
    explicit RunAside(sz::Run how)
    {
        how.stop = [this] { return _stop.load(); };
        _result = std::async(std::launch::async, [how = std::move(how)] { return sz::run(how); });
    }
    ~RunAside() { stop(); }
    RunAside(const RunAside &) = delete;
    RunAside &operator=(const RunAside &) = delete;

    void stop()
    {
        if (!_result.valid())
            return;
        _stop = true;
        _result.wait();
        _result = {};
    }
    sz::Result result() { return _result.get(); }
    // The run has ended (its result waits).
    bool ended() const { return _result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

private:
    std::atomic<bool> _stop{false};
    std::future<sz::Result> _result;
};

// What 7-Zip could not do on a destination of Windows' rules (a FAT stick mounted on Linux) that
// the extraction makes good itself, read from its error lines: files whose names the file
// system refused (EPERM, EINVAL; a file in a folder it refused fails with ENOENT), which are then
// written one at a time under 7-Zip's Windows name; and modes it could not set (FAT keeps none:
// EPERM, or ENOSYS from fusefat), which change nothing that is written. Whatever else 7-Zip
// reported stays its failure.
struct RefusedBy7z {
    QStringList files;   // entry names, as 7-Zip names them below its folder
    QStringList folders; // the same, of folders
    sz::Result rest;   // the run with those lines taken out (and a success if nothing is left)
};

static RefusedBy7z refused_by_7z(const sz::Result &r)
{
    RefusedBy7z out;
    out.rest = r;
    if (r.exit_code == 0 || r.crashed || r.stalled || !r.started)
        return out;
    // "ERROR: Cannot open output file : errno=1 : Operation not permitted : ./what?.txt"
    auto parse = [](const QString &line, const QString &what, int &err, QString &name) {
        const QString lead = QStringLiteral("ERROR: ") + what + QStringLiteral(" : errno=");
        if (!line.startsWith(lead))
            return false;
        const qsizetype num_end = line.indexOf(u' ', lead.size());
        const qsizetype msg_end = num_end < 0 ? -1 : line.indexOf(QLatin1String(" : "), num_end + 3);
        if (msg_end < 0)
            return false;
        err = line.mid(lead.size(), num_end - lead.size()).toInt();
        name = line.mid(msg_end + 3);
        if (name.startsWith(QLatin1String("./")))
            name = name.mid(2);
        return true;
    };
    const QStringList lines = QString::fromUtf8(r.err).split(u'\n');
    QStringList folders, kept;
    for (const QString &raw : lines) {
        const QString line = raw.trimmed();
        int err = 0;
        QString name;
        if (parse(line, QStringLiteral("Cannot create folder"), err, name) && (err == EPERM || err == EINVAL)) {
            folders << name + u'/';
            out.folders << name;
        }
    }
    for (const QString &raw : lines) {
        const QString line = raw.trimmed();
        int err = 0;
        QString name;
        if (parse(line, QStringLiteral("Cannot set file attribute"), err, name) &&
            (err == EPERM || err == ENOSYS || err == EOPNOTSUPP))
            continue;
        if (parse(line, QStringLiteral("Cannot create folder"), err, name) && (err == EPERM || err == EINVAL))
            continue;
        // ENOENT: a folder on its way was refused (7-Zip tells that only for folders it
        // extracts as entries of their own).
        auto folder_refused = [&] {
            const QStringList parts = parts_of(name);
            return std::any_of(folders.begin(), folders.end(), [&](const QString &f) { return name.startsWith(f); }) ||
                   (parts.size() > 1 &&
                    std::any_of(parts.begin(), parts.end() - 1, [](const QString &p) { return _windows_name(p) != p; }));
        };
        if (parse(line, QStringLiteral("Cannot open output file"), err, name) &&
            (err == EPERM || err == EINVAL || (err == ENOENT && folder_refused()))) {
            out.files << name;
            continue;
        }
        if (!line.isEmpty())
            kept << raw;
    }
    out.rest.err = kept.join(u'\n').toUtf8();
    if (kept.isEmpty())
        out.rest.exit_code = 0;
    return out;
}

// Writes the 7z entry `name` into `folders` at `parts` (a part the destination refuses under its
// Windows name, see SafeOutput), its data taken from 7-Zip's standard output.
static void extract_one_through_stdout(const QString &src, const QString &read_as, const QString &type, const QString &name,
                                       const std::optional<QString> &pw, OutputFolders &folders, const QStringList &parts,
                                       std::optional<qint64> mtime)
{
    ListFile list(QDir::temp().filePath(QStringLiteral("parvela-include-XXXXXX.txt")));
    open_list(list);
    const ScratchName list_held(list.fileName());
    sz::write_list_file(list, {name});
    list.close();
    SafeOutput out(folders, parts);
    sz::Run how;
    how.args = sz::extract_to_stdout_args(read_as, type, list.fileName());
    how.password = pw;
    std::exception_ptr failed;
    how.on_output = [&](const QByteArray &chunk) {
        if (failed)
            return;
        try {
            out.write(chunk.constData(), chunk.size());
        } catch (...) {
            failed = std::current_exception();
        }
    };
    how.stop = [&] { return bool(failed); };
    const sz::Result r = as_named(sz::run(how), read_as, src);
    if (failed)
        std::rethrow_exception(failed);
    sz::check(r, src, pw.has_value());
    out.finish(mtime);
}

// Runs 7-Zip once per share, side by side, in `how.cwd`; the first run leaves out the names of the
// other shares, and `left_out`. The result is the first failure in share order (or a success),
// with the messages of every run, so that what any of them could not do on the destination is
// read from it (refused_by_7z).
// Each run decodes the LZMA2 blocks of a solid block on threads of its own while it writes: 7-Zip's
// own count, however many runs share the cores.
static sz::Result extract_shared(const sz::Run &how, const QString &archive, const std::vector<sz::Share> &shares,
                                 const QStringList &left_out)
{
    QStringList others = left_out;
    for (size_t i = 1; i < shares.size(); ++i)
        others << shares[i].names;
    std::vector<std::unique_ptr<ListFile>> lists;
    std::list<ScratchName> held;
    auto list_of = [&](const QStringList &names) {
        auto f = std::make_unique<ListFile>(QDir::temp().filePath(QStringLiteral("parvela-share-XXXXXX.txt")));
        open_list(*f);
        held.emplace_back(f->fileName());
        sz::write_list_file(*f, names);
        f->close();
        const QString name = f->fileName();
        lists.push_back(std::move(f));
        return name;
    };
    std::vector<std::unique_ptr<RunAside>> running;
    for (size_t i = 0; i < shares.size(); ++i) {
        sz::Run one = how;
        one.args = i == 0 ? sz::extract_args(archive, list_of(others))
                          : sz::extract_args(archive, QString(), list_of(shares[i].names));
        running.push_back(std::make_unique<RunAside>(std::move(one)));
    }
    std::optional<sz::Result> failed;
    QByteArray err;
    bool cut = false;
    for (auto &r : running) {
        sz::Result one = r->result();
        cut = cut || one.err_cut;
        if (!one.err.isEmpty())
            err += one.err.endsWith('\n') ? one.err : one.err + '\n';
        if (!failed && (one.crashed || one.exit_code != 0 || !one.started))
            failed = std::move(one);
    }
    sz::Result all = failed ? *failed : sz::Result{};
    all.err = err;
    all.err_cut = cut; // one run's messages were cut: so are all of them
    return all;
}

static void extract_chosen(const QString &src, const Held7z &held, const std::shared_ptr<Destination> &into,
                           const std::vector<sz::Entry> &entries, const QStringList &names,
                           const std::optional<QString> &pw, ProgressFn progress,
                           std::vector<RenamedEntry> *renamed);

void extract_7z(const QString &src, const QString &dest, const std::optional<QString> &password,
                ProgressFn progress, const ExtractOptions &options)
{
    require_7z();
    const Held7z held(src);
    const auto pw = given(password);

    if (!options.only.everything()) {
        // The chosen entries (a chosen folder brings what is under it) through extract_7z_entries,
        // the one way of extracting named entries: the same rules, byte progress, and every
        // chosen entry must come out. A name with a line break cannot go into 7-Zip's list file.
        QStringList names;
        const std::vector<sz::Entry> entries = list_entries(src, held.read_as(), pw);
        for (const sz::Entry &e : entries)
            if (!e.folder && options.only.contains(e.path) && !e.path.contains(u'\n') && !e.path.contains(u'\r'))
                names << e.path;
        extract_chosen(src, held, options.into ? options.into : Destination::open(dest), entries, names, pw,
                       std::move(progress), options.renamed);
        return;
    }

    // 7-Zip extracts while the archive is listed: the listing is needed only to know what to
    // move, and, rarely, what 7-Zip must leave out (below), for which it is then run again. An
    // archive of several solid blocks (and large enough for it to matter) is extracted by several
    // runs side by side instead: the run started is stopped as soon as the archive's own
    // properties tell (the listing goes on beside it), before it has written much.
    const int cores = worker_count();
    constexpr qint64 SIDE_BY_SIDE_FROM = 4 * 1048576;
    const bool may_share = cores >= 2 && QFileInfo(src).size() >= SIDE_BY_SIDE_FROM;
    const std::shared_ptr<Destination> into = options.into ? options.into : Destination::open(dest);
    held.guard(*into);
    auto staging = std::make_unique<sz::Staging>(into);
    // Where the destination ignores case, the later of two files whose names differ only in
    // case is left out of 7-Zip's run (it would replace the earlier) and written afterwards
    // under a numbered name (CaseClaims).
    CaseClaims claims(_folder_tells_case(*into));
    struct Numbered {
        QString name, written_as;
        std::optional<qint64> mtime;
        bool case_only;
    };
    std::vector<Numbered> numbered;
    QHash<QString, std::optional<qint64>> times; // of the files, for those written one at a time
    sz::Run how;
    how.args = sz::extract_args(held.read_as(), QString());
    how.password = pw;
    how.cwd = staging->child_folder();
    auto first = std::make_unique<RunAside>(how);
    // The run started and the folder it wrote into, going while the runs side by side write (held
    // here so that both are gone before this returns, whichever way).
    std::future<void> first_gone;
    bool side_by_side = false;
    Wanted wanted;
    std::vector<RenamedEntry> made_good; // on Windows, the names 7-Zip writes otherwise
    ListFile list(QDir::temp().filePath(QStringLiteral("parvela-exclude-XXXXXX.txt")));
    std::optional<ScratchName> list_held;
    sz::Result r;
    try {
        // Listed beside the count of blocks and the run: each is 7-Zip opening the archive.
        std::future<std::vector<sz::Entry>> listing =
            std::async(std::launch::async, [&src, read_as = held.read_as(), &pw] { return list_entries(src, read_as, pw); });
        // The runs side by side write into a private folder of their own: stopping the run
        // started and emptying its folder (thousands of small files, by then) take longer than
        // the listing.
        auto go_aside = [&] {
            auto fresh = std::make_unique<sz::Staging>(into);
            first_gone = std::async(std::launch::async, [run = std::move(first), old = std::move(staging)]() mutable {
                run.reset();
                old.reset();
            });
            staging = std::move(fresh);
            how.cwd = staging->child_folder();
        };
        const qint64 blocks = may_share ? solid_blocks(src, held.read_as(), pw) : 0;
        side_by_side = blocks >= 2;
        if (side_by_side)
            go_aside();
        const std::vector<sz::Entry> entries = listing.get();
        // The blocks shared out while the names are looked at, for runs side by side. A single
        // block is too, where the cores allow it (share_blocks); the run started goes on
        // meanwhile, and is stopped only if the block is shared out after all.
        std::future<std::vector<sz::Share>> sharing;
        if (side_by_side || (blocks == 1 && cores >= sz::SPLIT_ONE_BLOCK_FROM))
            sharing = std::async(std::launch::async, [&entries, cores] { return sz::share_blocks(entries, cores); });
        // 7-Zip on its own rewrites "../x" and "/etc/x" to names inside its folder; the rule
        // here is to skip such entries, and links. What it writes of them could take the place
        // of an entry that is moved (or of a folder above one), so they are left out of its work
        // (a refused name in every form the listing may stand for: it shows a line break as '_';
        // names with a line break or a carriage return are given on the command line, as no
        // list file can hold them); whatever it writes all the same is not moved. A link or a special file that shares no name with what is moved changes
        // nothing: 7-Zip makes no links (-snl-), and what it writes in their place stays behind.
        QStringList excluded, excluded_breaks; // the second on the command line: no list file holds them
        bool rewritten = false;
        QSet<QString> refused, above_refused;
        for (const sz::Entry &e : entries) {
            const bool safe = _safe_join(QStringLiteral("."), e.path).has_value();
            if (!safe || e.link || e.special) {
                // A link's name is left out only as listed: a pattern could take a wanted file
                // with it. A name 7-Zip rewrites is left out in every form it may have.
                for (const QString &name : safe ? QStringList{e.path} : forms_of(e.path))
                    (name.contains(u'\n') || name.contains(u'\r') ? excluded_breaks : excluded) << name;
                rewritten = rewritten || !safe;
                const QStringList parts = parts_of(e.path);
                QString key = key_of(parts).toCaseFolded();
                refused.insert(key);
                for (qsizetype up = parts.size() - 1; up > 0; --up) {
                    key.truncate(key.lastIndexOf(u'/'));
                    above_refused.insert(key);
                }
                continue;
            }
            if (!e.folder) {
                const std::optional<qint64> mtime = sz::utc_seconds(e.modified);
                const QString own = parts_of(e.path).join(u'/');
                const QString path = claims.claim(own);
                if (path != own && !e.path.contains(u'\n') && !e.path.contains(u'\r')) {
                    numbered.push_back({e.path, path, mtime, claims.case_only(own)});
                    excluded << e.path;
                    continue;
                }
                times.insert(own, mtime);
            }
#ifdef _WIN32
            if (const QStringList good = _windows_parts(parts_of(e.path)); good != parts_of(e.path))
                made_good.push_back({parts_of(e.path).join(u'/'), good.join(u'/'), false});
#endif
            wanted.add(parts_of(e.path), e.folder, e.size);
        }
        const bool leave_out = rewritten || !numbered.empty() || (!refused.isEmpty() && wanted.meets(refused, above_refused));
        // Side by side only where no entry is to be written under a numbered name of its own.
        std::vector<sz::Share> shares = sharing.valid() && numbered.empty() ? sharing.get() : std::vector<sz::Share>{};
        if (first && first->ended())
            shares.clear(); // the run started has done it all already
        if (!shares.empty() && first)
            go_aside();
        if (!shares.empty()) {
            // The refused entries are always left out here: the first run would otherwise decode
            // the blocks that hold links only to write what is never moved.
            r = extract_shared(how, held.read_as(), shares, excluded);
        } else if (leave_out) {
            open_list(list);
            list_held.emplace(list.fileName());
            sz::write_list_file(list, excluded);
            list.close();
            if (first) {
                first->stop();
                staging->clear();
            }
            how.args = sz::extract_args(held.read_as(), list.fileName());
            const qsizetype end = how.args.indexOf(QStringLiteral("--"));
            for (const QString &name : excluded_breaks)
                how.args.insert(end, QStringLiteral("-x!") + name);
            r = sz::run(how);
        } else if (!first) {
            r = sz::run(how);
        } else {
            r = first->result();
        }
        r = as_named(std::move(r), held.read_as(), src);
    } catch (...) {
        // The archive could not be read (or the list not written): the destination stays as it was.
        if (first)
            first->stop();
        if (first_gone.valid())
            first_gone.wait(); // before the destination's own folders may be removed (abandon)
        staging->abandon();
        throw;
    }
    // Names the destination refused and modes it cannot keep are made good here (refused_by_7z).
    const RefusedBy7z refused_names = refused_by_7z(r);
    // What a failed run wrote is moved all the same, as a ZIP extraction keeps the entries before
    // the one that failed (a full disk keeps the files before); its error is the one told. But not
    // a file 7-Zip was still writing when it stopped (killed, out of room): cut short, it would
    // take the place of the user's file of that name. (A file whose data failed its check 7-Zip
    // deletes itself, unless told -kb.)
    if (const auto failed = sz::failure(refused_names.rest, src, pw.has_value())) {
        const QString staged = staging->child_folder();
        const auto whole = [&](const QStringList &parts, bool folder) {
            return wanted(parts, folder) &&
                   (folder || !wanted.cut_short(parts, QFileInfo(staged + u'/' + parts.join(u'/')).size()));
        };
        try {
            staging->move_into_destination(whole);
        } catch (const std::exception &) {
        }
        throw *failed;
    }
    staging->move_into_destination(std::cref(wanted));
    // One at a time, 7-Zip writing each to its standard output: the files it could not name, and
    // the numbered ones. Both are told (ExtractOptions::renamed).
    OutputFolders folders(into);
    std::vector<RenamedEntry> renamed;
    struct TellRenamed {
        const ExtractOptions &options;
        std::vector<RenamedEntry> &renamed;
        ~TellRenamed()
        {
            if (options.renamed)
                options.renamed->swap(renamed);
        }
    } tell_renamed{options, renamed};
    renamed = std::move(made_good);
    for (const QString &name : refused_names.folders) {
        const QStringList parts = parts_of(name);
        if (!wanted(parts, true))
            continue;
        const size_t before = folders.renamed().size();
        folders.make(parts);
        if (folders.renamed().size() > before)
            renamed.push_back({name, folders.renamed().back().written_as, false});
    }
    for (const QString &name : refused_names.files) {
        const QStringList parts = parts_of(name);
        if (!wanted(parts, false))
            continue;
        const size_t before = folders.renamed().size();
        extract_one_through_stdout(src, held.read_as(), QStringLiteral("7z"), name, pw, folders, parts, times.value(parts.join(u'/')));
        if (folders.renamed().size() > before)
            renamed.push_back({name, folders.renamed().back().written_as, false});
    }
    for (const Numbered &n : numbered) {
        const size_t before = folders.renamed().size();
        extract_one_through_stdout(src, held.read_as(), QStringLiteral("7z"), n.name, pw, folders, parts_of(n.written_as), n.mtime);
        renamed.push_back({n.name, folders.renamed().size() > before ? folders.renamed().back().written_as : n.written_as,
                           folders.renamed().size() == before && n.case_only});
    }
    into->throw_if_refused();
    if (progress)
        progress(0, 0, 0);
}

// The entries `names` of an archive of `type` (read by 7-Zip under the name `read_as`) extracted
// by 7-Zip into the private folder and moved from there; every one of them must have been written.
// `sizes`, where known, are the listed sizes of `names`, in order.
static void extract_named(const QString &src, const QString &read_as, const QString &type,
                          const std::shared_ptr<Destination> &dest, const QStringList &names,
                          const std::optional<QString> &pw, qint64 bytes, const std::function<void(qint64)> &add,
                          std::vector<RenamedEntry> *renamed, const std::vector<std::optional<qint64>> &sizes = {})
{
    sz::Staging staging(dest);
    // As in extract_7z: the later of two names that differ only in case where the destination
    // ignores case is written afterwards, numbered.
    CaseClaims claims(_folder_tells_case(*dest));
    Wanted wanted;
    QStringList run_names;
    std::vector<std::pair<QString, QString>> numbered;
    for (qsizetype i = 0; i < names.size(); ++i) {
        const QString &n = names[i];
        const QString own = parts_of(n).join(u'/');
        const QString path = claims.claim(own);
        if (path != own) {
            numbered.push_back({n, path});
            continue;
        }
        wanted.add(parts_of(n), false, size_t(i) < sizes.size() ? sizes[size_t(i)] : std::nullopt);
        run_names << n;
    }
    ListFile list(QDir::temp().filePath(QStringLiteral("parvela-include-XXXXXX.txt")));
    open_list(list);
    sz::write_list_file(list, run_names);
    list.close();

    qint64 reported = 0;
    sz::ProgressParser parser;
    parser.on_percent = [&](int pct) {
        const qint64 now = bytes * pct / 100;
        if (now > reported && add) {
            add(now - reported);
            reported = now;
        }
    };
    sz::Run how;
    how.args = sz::extract_some_args(read_as, type, list.fileName());
    how.password = pw;
    how.cwd = staging.child_folder();
    how.on_output = [&](const QByteArray &chunk) { parser.feed(chunk); };
    const sz::Result r = as_named(sz::run(how), read_as, src);
    QSet<QString> moved;
    auto keep = [&](const QStringList &parts, bool folder) {
        if (!wanted(parts, folder))
            return false;
        if (!folder)
            moved.insert(key_of(parts));
        return true;
    };
    const RefusedBy7z refused_names = refused_by_7z(r);
    if (const auto failed = sz::failure(refused_names.rest, src, pw.has_value())) {
        // As in extract_7z: a file cut short when 7-Zip stopped is not moved.
        const QString staged = staging.child_folder();
        const auto whole = [&](const QStringList &parts, bool folder) {
            return (folder || !wanted.cut_short(parts, QFileInfo(staged + u'/' + parts.join(u'/')).size())) && keep(parts, folder);
        };
        try {
            staging.move_into_destination(whole);
        } catch (const std::exception &) {
        }
        throw *failed;
    }
    staging.move_into_destination(keep);
#ifdef _WIN32
    // The names 7-Zip wrote otherwise than listed, as Windows holds no such name.
    if (renamed)
        for (const QString &n : run_names)
            if (const QStringList good = _windows_parts(parts_of(n)); good != parts_of(n))
                renamed->push_back({parts_of(n).join(u'/'), good.join(u'/'), false});
#endif
    // The files 7-Zip could not name on this destination, and the numbered ones, one at a time.
    OutputFolders folders(dest);
    auto one = [&](const QString &name, const QStringList &parts, bool numbered, bool case_only) {
        const size_t before = folders.renamed().size();
        extract_one_through_stdout(src, read_as, type, name, pw, folders, parts, std::nullopt);
        moved.insert(key_of(parts_of(name)));
        const bool refused = folders.renamed().size() > before;
        if (renamed && (refused || numbered))
            renamed->push_back({name, refused ? folders.renamed().back().written_as : parts.join(u'/'), case_only && !refused});
    };
    for (const QString &name : refused_names.files)
        if (wanted(parts_of(name), false))
            one(name, parts_of(name), false, false);
    for (const auto &[name, path] : numbered)
        one(name, parts_of(path), true, claims.case_only(parts_of(name).join(u'/')));
    // 7-Zip reads the names of an archive without the UTF-8 flag in a code page of its own: an
    // entry it knows by another name is not extracted, and must not pass unnoticed.
    for (const QString &n : names) {
        if (!moved.contains(key_of(parts_of(n))))
            throw ArchiveError(QStringLiteral("7-Zip did not extract this entry"), n);
    }
    if (add && bytes > reported)
        add(bytes - reported);
}

void extract_zip_entries_7z(const QString &src, const std::shared_ptr<Destination> &dest, const QString &read_as,
                            const QStringList &names, const std::optional<QString> &password, qint64 bytes,
                            const std::function<void(qint64)> &add, std::vector<RenamedEntry> *renamed)
{
    require_7z();
    extract_named(src, read_as, QStringLiteral("zip"), dest, names, given(password), bytes, add, renamed);
}

// The chosen entries of `entries` (the archive's listing), into `into`.
static void extract_chosen(const QString &src, const Held7z &held, const std::shared_ptr<Destination> &into,
                           const std::vector<sz::Entry> &entries, const QStringList &names,
                           const std::optional<QString> &pw, ProgressFn progress,
                           std::vector<RenamedEntry> *renamed)
{
    held.guard(*into);
    const QSet<QString> chosen(names.begin(), names.end());
    QStringList todo;
    std::vector<std::optional<qint64>> sizes;
    qint64 bytes = 0;
    for (const sz::Entry &e : entries) {
        if (!chosen.contains(e.path) || e.folder || e.link || e.special || !_safe_join(QStringLiteral("."), e.path))
            continue;
        todo << e.path;
        sizes.push_back(e.size);
        bytes += e.size.value_or(0);
    }
    if (todo.isEmpty())
        return;
    Tracker tr(std::move(progress), bytes);
    extract_named(src, held.read_as(), QStringLiteral("7z"), into, todo, pw, bytes, [&](qint64 n) { tr.add(n); },
                  renamed, sizes);
    into->throw_if_refused();
}

void extract_7z_entries(const QString &src, const QString &dest, const QStringList &names,
                        const std::optional<QString> &password, ProgressFn progress, std::vector<RenamedEntry> *renamed)
{
    require_7z();
    const Held7z held(src);
    const auto pw = given(password);
    const std::vector<sz::Entry> entries = list_entries(src, held.read_as(), pw);
    extract_chosen(src, held, Destination::open(dest), entries, names, pw, std::move(progress), renamed);
}

void test_zip_entries_7z(const QString &src, const QStringList &names, const std::optional<QString> &password)
{
    require_7z();
    const auto pw = given(password);
    ListFile list(QDir::temp().filePath(QStringLiteral("parvela-include-XXXXXX.txt")));
    open_list(list);
    const ScratchName held(list.fileName());
    sz::write_list_file(list, names);
    list.close();
    sz::Run how;
    how.args = sz::test_args(absolute(src), QStringLiteral("zip"), list.fileName());
    how.password = pw;
    sz::check(sz::run(how), src, pw.has_value());
}

qint64 test_7z(const QString &src, const std::optional<QString> &password)
{
    require_7z();
    refuse_special_file(src);
    const auto pw = given(password);
    qint64 files = 0;
    for (const sz::Entry &e : list_entries(src, pw))
        files += e.folder ? 0 : 1;
    sz::Run how;
    how.args = sz::test_args(absolute(src));
    how.password = pw;
    sz::check(sz::run(how), src, pw.has_value());
    return files;
}

Listing list_7z(const QString &src, const std::optional<QString> &password)
{
    require_7z();
    return sz::rows_of(list_entries(src, given(password)));
}

} // namespace parvela
