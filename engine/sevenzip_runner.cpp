#include "engine/sevenzip_runner.h"

#include "engine/archive_error.h"
#include "engine/archive_kinds.h"
#include "engine/progress.h"
#include "engine/sevenzip_staging.h"
#include "engine/support.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#ifndef _WIN32
#include <csignal>
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace parvela::sevenzip {

// ---------------------------------------------------------------------------------------------
// The technical listing

// The listing is read as bytes: a tree of 15,000 files prints 150,000 lines, and only names are
// worth turning into text.
static bool all_of(QByteArrayView w, const char *allowed)
{
    for (const char c : w)
        if (c == 0 || !std::strchr(allowed, c))
            return false;
    return true;
}

// 7-Zip prints the Windows attribute bits as letters (PropIDUtils.cpp, g_WinAttribChars:
// "RHS8DAdNTsLCOIEVvX.PU.M......B"; 'L' is a reparse point, 'd' a device); p7zip added '_' for
// "unix mode present". The unix mode follows as `ls` prints it, its type letter taken from
// "0pc3d5b7-9lBsDEF". Unknown bits come out as one hex word.
static void read_attributes(QByteArrayView value, Entry &e)
{
    bool first = true;
    while (!value.isEmpty()) {
        const qsizetype sp = value.indexOf(' ');
        const QByteArrayView w = sp < 0 ? value : value.first(sp);
        value = sp < 0 ? QByteArrayView() : value.sliced(sp + 1);
        if (w.isEmpty())
            continue;
        if (w.size() == 10 && all_of(w.first(1), "0pc3d5b79lBsDEF-") && all_of(w.sliced(1), "rwxsStT-")) {
            const char t = w[0];
            e.folder = e.folder || t == 'd';
            e.link = e.link || t == 'l';
            e.special = e.special || (t != '-' && t != 'd' && t != 'l');
        } else if (first && all_of(w, "RHS8DAdNTsLCOIEVvXPUMB._")) {
            e.folder = e.folder || w.contains('D');
            e.link = e.link || w.contains('L');
            e.special = e.special || w.contains('d');
        } else if (!(w.size() == 8 && all_of(w, "0123456789ABCDEFabcdef"))) {
            e.special = true; // a shape this parser was not written for: do not trust the entry
        }
        first = false;
    }
}

static std::optional<qint64> number(QByteArrayView v)
{
    bool ok = false;
    const qint64 n = v.trimmed().toLongLong(&ok);
    return ok ? std::optional<qint64>(n) : std::nullopt;
}

// "2026-12-20 21:00:45.2053788" -> "2026-12-20 21:00". On Windows 7-Zip prints local time
// whatever TZ says, so the text is turned into UTC there.
static QString minute_text(QByteArrayView v)
{
    static constexpr char shape[] = "dddd-dd-dd dd:dd";
    if (v.size() < 16)
        return {};
    for (int i = 0; i < 16; ++i)
        if (shape[i] == 'd' ? !(v[i] >= '0' && v[i] <= '9') : v[i] != shape[i])
            return {};
#ifdef _WIN32
    QDateTime local = QDateTime::fromString(QString::fromLatin1(v.first(std::min<qsizetype>(19, v.size()))),
                                            QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    if (local.isValid())
        return local.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
#endif
    return QString::fromLatin1(v.first(16));
}

void SltParser::feed(const QByteArray &chunk)
{
    pending_ += chunk;
    const QByteArrayView all(pending_);
    qsizetype start = 0;
    for (qsizetype nl; (nl = all.indexOf('\n', start)) >= 0; start = nl + 1)
        line(all.sliced(start, nl - start));
    pending_.remove(0, start);
}

std::vector<Entry> SltParser::finish()
{
    if (!pending_.isEmpty())
        line(pending_);
    pending_.clear();
    close_entry();
    return std::move(entries_);
}

void SltParser::close_entry()
{
    if (open_)
        entries_.push_back(std::move(cur_));
    cur_ = Entry{};
    open_ = false;
}

void SltParser::line(QByteArrayView raw)
{
    if (raw.endsWith('\r'))
        raw.chop(1);
    if (!in_entries_) {
        // The archive's own block ("--", "Path = archive.7z", "Type = 7z", ...) comes first.
        in_entries_ = raw == QByteArrayView("----------");
        if (raw.startsWith("Blocks = ") && on_blocks)
            if (const auto n = number(raw.sliced(9)))
                on_blocks(*n);
        return;
    }
    if (raw.isEmpty()) {
        close_entry();
        return;
    }
    // "Key = value"; values are kept as printed (names may begin or end with spaces).
    const qsizetype eq = raw.indexOf(QByteArrayView(" ="));
    if (eq <= 0)
        return; // "Errors: 1" and other trailers
    const QByteArrayView key = raw.first(eq);
    QByteArrayView value = raw.sliced(eq + 2);
    if (value.startsWith(' '))
        value = value.sliced(1);
    if (key == QByteArrayView("Path")) {
        close_entry();
        open_ = true;
        cur_.path = QString::fromUtf8(value);
        return;
    }
    if (!open_)
        return;
    if (key == QByteArrayView("Size"))
        cur_.size = number(value);
    else if (key == QByteArrayView("Packed Size"))
        cur_.packed = number(value);
    else if (key == QByteArrayView("Block"))
        cur_.block = number(value);
    else if (key == QByteArrayView("Modified"))
        cur_.modified = minute_text(value);
    else if (key == QByteArrayView("Folder"))
        cur_.folder = cur_.folder || value.trimmed() == QByteArrayView("+");
    else if (key == QByteArrayView("Attributes"))
        read_attributes(value, cur_);
    else if (key == QByteArrayView("Symbolic Link") || key == QByteArrayView("Hard Link"))
        cur_.link = cur_.link || !value.trimmed().isEmpty();
}

// Read without a time zone: Qt's parser of a format goes through the local zone (the system's
// mktime, which reads the zone file again on every call: a third of a large extraction's own
// time) and finds no such time in a gap of that zone (the hour skipped in spring).
std::optional<qint64> utc_seconds(const QString &modified)
{
    if (modified.size() != 16 || modified[10] != u' ')
        return std::nullopt;
    const QDate d = QDate::fromString(QStringView(modified).first(10), Qt::ISODate);
    const QTime t = QTime::fromString(QStringView(modified).sliced(11), Qt::ISODate);
    if (!d.isValid() || !t.isValid())
        return std::nullopt;
    return (d.toJulianDay() - QDate(1970, 1, 1).toJulianDay()) * 86400 + t.msecsSinceStartOfDay() / 1000;
}

std::vector<Entry> parse_slt(const QByteArray &text)
{
    SltParser p;
    p.feed(text);
    return p.finish();
}

Listing rows_of(const std::vector<Entry> &entries)
{
    Listing rows;
    QString last_time;
    for (const Entry &e : entries) {
        if (!e.modified.isEmpty())
            last_time = e.modified;
        if (e.folder)
            continue;
        rows.push_back({e.path, e.size.value_or(0), e.packed, last_time.isEmpty() ? QStringLiteral("-") : last_time});
    }
    return rows;
}

// ---------------------------------------------------------------------------------------------
// Sharing the solid blocks among runs

// A name's parts in the form the listing shows them, for comparing names.
static QStringList listed_parts(QString name)
{
    name.replace(u'\\', u'/');
    QStringList parts = name.split(u'/', Qt::SkipEmptyParts);
    parts.removeAll(QStringLiteral("."));
    for (QString &p : parts)
        p = listing_form(p);
    return parts;
}

std::vector<Share> share_blocks(const std::vector<Entry> &entries, int runs)
{
    if (runs < 2)
        return {};
    // Blocks go to runs in groups. Two entries whose names meet (the same name, as a file system
    // that compares names without case sees them, or a file's name that is a folder above
    // another entry: a folder named in a list brings what is under it) are written by one run,
    // in the archive's order, as one run of 7-Zip writes them: their blocks form one group, and
    // an entry no list names (a folder, an empty file, a link) ties its group to the first run.
    constexpr qint64 FIRST = -1;
    QHash<qint64, qint64> parent;
    auto find = [&](qint64 b) {
        while (parent.value(b, b) != b)
            b = parent[b] = parent.value(parent[b], parent[b]);
        return b;
    };
    auto join = [&](qint64 a, qint64 b) {
        a = find(a);
        b = find(b);
        if (a != b)
            parent[std::max(a, b)] = std::min(a, b); // FIRST is the smallest: it stays the root
    };
    std::vector<qint64> node(entries.size(), FIRST);
    std::vector<QStringList> parts(entries.size());
    // Decoding costs by the byte, and each file created costs about as much as 16 KiB decoded.
    auto weight = [&](size_t i) { return entries[i].size.value_or(0) + 16384; };
    std::set<qint64> blocks;
    qint64 total = 0, files_taken = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry &e = entries[i];
        parts[i] = listed_parts(e.path);
        // Links, special files and names the skip rule refuses are no run's to take.
        if (!e.folder && e.block && !e.link && !e.special && !e.path.contains(u'\n') && !e.path.contains(u'\r') &&
            parvela::_safe_join(QStringLiteral("."), e.path)) {
            node[i] = *e.block;
            blocks.insert(*e.block);
            total += weight(i);
            ++files_taken;
        }
    }
    // A single block (7-Zip's own archives) is cut in two, in archive order, where the cores
    // allow and the files are many for their bytes: each run decodes the whole block (7-Zip
    // reads a block to its end, whatever it writes of it) on threads of its own, and writes half
    // the files, which one run writes on a single thread after its decoder. A block of a few
    // large files is bound by its decoding: two runs would only decode it twice.
    const qint64 file_cost = files_taken * 16384;
    if (blocks.size() == 1 && runs >= SPLIT_ONE_BLOCK_FROM && 5 * file_cost >= total) {
        qint64 before = 0;
        for (size_t i = 0; i < entries.size(); ++i) {
            if (node[i] == FIRST)
                continue;
            node[i] = 2 * before >= total ? 1 : 0;
            before += weight(i);
        }
    }
    QHash<QString, qint64> files;
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry &e = entries[i];
        if (e.folder)
            continue;
        const QString key = parts[i].join(u'/').toCaseFolded();
        if (const auto it = files.constFind(key); it != files.cend())
            join(*it, node[i]);
        else
            files.insert(key, node[i]);
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        QString key = parts[i].join(u'/').toCaseFolded();
        for (qsizetype up = parts[i].size() - 1; up > 0; --up) {
            key.truncate(key.lastIndexOf(u'/'));
            if (const auto it = files.constFind(key); it != files.cend())
                join(*it, node[i]);
        }
    }
    struct Group {
        qint64 weight = 0;
        QStringList names;
    };
    QHash<qint64, Group> groups;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (node[i] == FIRST)
            continue;
        Group &g = groups[find(node[i])];
        g.weight += weight(i);
        g.names << entries[i].path;
    }
    const size_t count = std::min<size_t>(size_t(runs), size_t(groups.size()));
    if (count < 2)
        return {};
    // The first run's own group first, then the heaviest, each to the run with the least so far (so
    // no run is left without a group).
    std::vector<std::pair<qint64, const Group *>> order;
    for (auto it = groups.cbegin(); it != groups.cend(); ++it)
        order.emplace_back(it.key(), &it.value());
    std::sort(order.begin(), order.end(), [](const auto &a, const auto &b) {
        return (a.first == FIRST) != (b.first == FIRST) ? a.first == FIRST : a.second->weight > b.second->weight;
    });
    std::vector<Share> shares(count);
    std::vector<qint64> load(count, 0);
    for (const auto &[root, g] : order) {
        const size_t least = root == FIRST ? 0 : size_t(std::min_element(load.begin(), load.end()) - load.begin());
        load[least] += g->weight;
        shares[least].names << g->names;
    }
    return shares;
}

// ---------------------------------------------------------------------------------------------
// Progress

void ProgressParser::feed(const QByteArray &chunk)
{
    pending_ += chunk;
    // 7-Zip rewrites its percentage in place with backspaces; lines end with '\n'.
    qsizetype start = 0;
    for (qsizetype i = 0; i < pending_.size(); ++i) {
        const char c = pending_[i];
        if (c == '\b' || c == '\n' || c == '\r') {
            token(pending_.mid(start, i - start));
            start = i + 1;
        }
    }
    pending_.remove(0, start);
}

void ProgressParser::token(const QByteArray &t)
{
    const QByteArray s = t.trimmed();
    if (s.isEmpty())
        return;
    if (s.startsWith("+ ")) {
        if (on_added)
            on_added(QString::fromUtf8(t.mid(t.indexOf('+') + 2)));
        return;
    }
    const qsizetype pct = s.indexOf('%');
    if (pct > 0 && pct <= 3) {
        bool ok = false;
        const int v = s.left(pct).toInt(&ok);
        if (ok && v >= 0 && v <= 100 && on_percent)
            on_percent(v);
    }
}

// ---------------------------------------------------------------------------------------------
// Argument vectors

// Switches every run shares: UTF-8 on the console (names, the password), messages on stdout and
// errors on stderr, and no wildcard matching, also for the archive's own name.
static QStringList common_switches()
{
    return {QStringLiteral("-sccUTF-8"), QStringLiteral("-spd"), QStringLiteral("-bso1"),
            QStringLiteral("-bse2")};
}

BlockLayout block_layout(qint64 input_bytes, int cores)
{
    constexpr qint64 MiB = 1048576, MAX = 256 * MiB, FLOOR = 8 * MiB, ONE_BLOCK = 32 * MiB;
    if (input_bytes <= ONE_BLOCK)
        return {};
    const qint64 pairs = std::max(1, cores / 2);
    const qint64 blocks = 2 * std::max(2, cores);
    auto whole_mib = [](qint64 n) { return (n + MiB - 1) / MiB * MiB; };
    const qint64 lzma2 = std::clamp(whole_mib((input_bytes + blocks * pairs - 1) / (blocks * pairs)), FLOOR, MAX);
    return {lzma2 * pairs, lzma2};
}

QStringList add_args(const QString &archive, const QString &item_list_file, bool encrypt, qint64 input_bytes, int cores,
                     bool store_links)
{
    QStringList a{QStringLiteral("a"), QStringLiteral("-t7z"), QStringLiteral("-mx=7")};
    // An LZMA2 block's dictionary is never larger than the block (7-Zip cuts it down to the block
    // size): saying so keeps 7-Zip's reckoning of its memory true, and with it the thread count
    // -mmemuse allows. At the level's 64 MiB and above, the level's own dictionary.
    const BlockLayout layout = block_layout(input_bytes, cores);
    const qint64 mib = layout.lzma2_bytes / 1048576;
    const QString lzma2 = layout.lzma2_bytes > 0
                              ? QStringLiteral("LZMA2:d=%1m:c=%2m").arg(std::min<qint64>(64, mib)).arg(mib)
                              : QStringLiteral("LZMA2");
    if (encrypt) {
        // LZMA2 + AES-256; the header stays readable so names list without the password.
        a << QStringLiteral("-m0=") + lzma2 << QStringLiteral("-mhe=off") << QStringLiteral("-p");
    } else {
        a << QStringLiteral("-m0=BCJ") << QStringLiteral("-m1=") + lzma2;
    }
    if (layout.solid_bytes > 0)
        a << QStringLiteral("-ms=%1m").arg(layout.solid_bytes / 1048576);
    // A quarter of the memory, whatever the tree and the cores: 7-Zip takes as many LZMA2 block
    // threads as fit (only while no -mmt forces a count).
    a << QStringLiteral("-mmemuse=p25");
    // Links are stored as links, never followed: a link to a parent folder would loop.
    if (store_links)
        a << QStringLiteral("-snl");
    a << QStringLiteral("-scsUTF-8") << common_switches() << QStringLiteral("-bsp1")
      << QStringLiteral("-bb1") << QStringLiteral("-y") << QStringLiteral("-i@") + QDir::toNativeSeparators(item_list_file)
      << QStringLiteral("--") << QDir::toNativeSeparators(archive);
    return a;
}

QStringList extract_args(const QString &archive, const QString &exclude_list_file, const QString &include_list_file,
                         int threads)
{
    // Runs in the destination folder: -o would read a '*' in the path as the archive's name.
    // -snl- : links are never created (7-Zip makes relative ones by default on Linux).
    QStringList a{QStringLiteral("x"), QStringLiteral("-t7z"), QStringLiteral("-snl-"), QStringLiteral("-aoa"),
                  QStringLiteral("-scsUTF-8")};
    a << common_switches() << QStringLiteral("-bsp0") << QStringLiteral("-y");
    if (threads > 0)
        a << QStringLiteral("-mmt=%1").arg(threads);
    if (!include_list_file.isEmpty())
        a << QStringLiteral("-i@") + QDir::toNativeSeparators(include_list_file);
    if (!exclude_list_file.isEmpty())
        a << QStringLiteral("-x@") + QDir::toNativeSeparators(exclude_list_file);
    a << QStringLiteral("--") << QDir::toNativeSeparators(archive);
    return a;
}

QStringList extract_some_args(const QString &archive, const QString &type, const QString &include_list_file)
{
    QStringList a{QStringLiteral("x"), QStringLiteral("-t") + type, QStringLiteral("-snl-"), QStringLiteral("-aoa"),
                  QStringLiteral("-scsUTF-8")};
    a << common_switches() << QStringLiteral("-bsp1") << QStringLiteral("-y")
      << QStringLiteral("-i@") + QDir::toNativeSeparators(include_list_file) << QStringLiteral("--")
      << QDir::toNativeSeparators(archive);
    return a;
}

QStringList extract_to_stdout_args(const QString &archive, const QString &type, const QString &include_list_file)
{
    // -spd: the name is the entry's, no wildcard; messages go to standard error only.
    return {QStringLiteral("e"),      QStringLiteral("-t") + type, QStringLiteral("-so"), QStringLiteral("-scsUTF-8"),
            QStringLiteral("-sccUTF-8"), QStringLiteral("-spd"), QStringLiteral("-bso0"), QStringLiteral("-bse2"),
            QStringLiteral("-bsp0"),  QStringLiteral("-i@") + QDir::toNativeSeparators(include_list_file),
            QStringLiteral("--"),     QDir::toNativeSeparators(archive)};
}

QStringList test_args(const QString &archive, const QString &type, const QString &include_list_file)
{
    QStringList a{QStringLiteral("t"), QStringLiteral("-t") + type, QStringLiteral("-scsUTF-8")};
    a << common_switches() << QStringLiteral("-bsp0");
    if (!include_list_file.isEmpty())
        a << QStringLiteral("-i@") + QDir::toNativeSeparators(include_list_file);
    a << QStringLiteral("--") << QDir::toNativeSeparators(archive);
    return a;
}

QStringList list_args(const QString &archive, const QString &only)
{
    QStringList a{QStringLiteral("l"), QStringLiteral("-slt"), QStringLiteral("-t7z")};
    a << common_switches() << QStringLiteral("-bsp0");
    if (!only.isEmpty())
        a << QStringLiteral("-i!") + only;
    a << QStringLiteral("--") << QDir::toNativeSeparators(archive);
    return a;
}

void write_list_file(QIODevice &file, const QStringList &names)
{
    QByteArray text;
    for (const QString &name : names) {
        if (name.contains(u'\n') || name.contains(u'\r'))
            throw ArchiveError::naming(QStringLiteral("7-Zip cannot take a name with a line break: %1"), {name.simplified()});
        text += '"' + name.toUtf8() + "\"\n";
    }
    if (file.write(text) != text.size())
        throw ArchiveError(QStringLiteral("cannot write a temporary file: %1").arg(file.errorString()));
}

// ---------------------------------------------------------------------------------------------
// Running

static constexpr qsizetype kTail = 64 * 1024;

// Only the tail of what 7-Zip prints is kept (its prompts and summaries are at the end); callers
// that want all of it read it through on_output as it comes.
static void append_capped(QByteArray &buf, const QByteArray &more)
{
    buf += more;
    if (buf.size() > 2 * kTail)
        buf.remove(0, buf.size() - kTail);
}

// Of its messages only the head is kept, in whole lines: 7-Zip names the failing entries in
// the archive's order, and the first is the one to tell (a damaged solid block fails every entry
// after it, thousands of lines whose tail would start inside a name).
static void append_head(Result &r, const QByteArray &more)
{
    if (r.err_cut || more.isEmpty())
        return;
    r.err += more;
    if (r.err.size() <= kTail)
        return;
    r.err.truncate(r.err.lastIndexOf('\n', kTail) + 1);
    r.err_cut = true;
}

// What the system counts of a process's work: processor time and bytes read and written. It
// stays the same only while the process waits. Empty where it cannot be read.
static QByteArray work_done(qint64 pid)
{
#ifdef __linux__
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid)), io(QStringLiteral("/proc/%1/io").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    QByteArray text = stat.readAll();
    // utime and stime are the 12th and 13th fields after the ")" that ends the command's name.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    QByteArray out = fields.size() > 12 ? fields[11] + ' ' + fields[12] : QByteArray();
    if (io.open(QIODevice::ReadOnly))
        for (const QByteArray &line : io.readAll().split('\n'))
            if (line.startsWith("rchar") || line.startsWith("wchar"))
                out += ' ' + line;
    return out;
#else
    (void)pid;
    return {};
#endif
}

// The children running now, by process id.
static std::mutex &children_mutex()
{
    static std::mutex m;
    return m;
}

static std::set<qint64> &children()
{
    static std::set<qint64> ids;
    return ids;
}

void end_children()
{
    std::lock_guard<std::mutex> lock(children_mutex());
#ifndef _WIN32
    for (const qint64 pid : children())
        ::kill(pid_t(pid), SIGKILL);
#endif
}

// Known while it runs, from its start until it has been waited for.
class ChildKnown {
public:
    explicit ChildKnown(qint64 pid) : _pid(pid)
    {
        std::lock_guard<std::mutex> lock(children_mutex());
        children().insert(_pid);
    }
    ~ChildKnown()
    {
        std::lock_guard<std::mutex> lock(children_mutex());
        children().erase(_pid);
    }
    ChildKnown(const ChildKnown &) = delete;
    ChildKnown &operator=(const ChildKnown &) = delete;

private:
    qint64 _pid;
};

Result run(const Run &how)
{
    Result r;
    const QString program = sevenzip_program();
    if (how.password && (how.password->contains(u'\n') || how.password->contains(u'\r'))) {
        // 7-Zip reads the password up to the end of the line.
        throw ArchiveError(QStringLiteral("7-Zip cannot take a password that contains a line break"));
    }
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
#ifndef _WIN32
    // File names on disk and on the console are UTF-8, as Qt takes them.
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
#endif
    if (how.utc)
        env.insert(QStringLiteral("TZ"), QStringLiteral("UTC0"));
    p.setProcessEnvironment(env);
#ifdef _WIN32
    // Windows will not remove a folder that is a process's current directory, and the folder
    // 7-Zip writes into is a private one that goes afterwards: 7-Zip is told it with -o instead
    // (a Windows path holds no '*', which -o would read as the archive's name).
    QStringList args = how.args;
    if (!how.cwd.isEmpty()) {
        const qsizetype end = args.indexOf(QStringLiteral("--"));
        args.insert(end < 0 ? args.size() : end, QStringLiteral("-o") + QDir::toNativeSeparators(how.cwd));
    }
#else
    if (!how.cwd.isEmpty())
        p.setWorkingDirectory(how.cwd);
    const QStringList &args = how.args;
#endif
#ifdef __linux__
    // In the child, before 7-Zip starts: killed when the thread that started it ends, which
    // outlives the child unless the whole process goes. Should this process have gone between
    // the fork and the tie, the child has another parent already and ends at once.
    const pid_t parent = getpid();
    p.setChildProcessModifier([parent] {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
    });
#endif
    p.start(program, args);
    if (!p.waitForStarted(-1)) {
        r.started = false;
        r.start_error = program + QStringLiteral(": ") + p.errorString();
        return r;
    }
    // For the end of this process on a signal or a closed window (end_children).
    const ChildKnown known(p.processId());
    if (how.password)
        p.write((*how.password + u'\n').toUtf8());
    // A closed standard input turns a password prompt into an immediate stop.
    p.closeWriteChannel();

    auto drain = [&] {
        const QByteArray out = p.readAllStandardOutput();
        if (!out.isEmpty()) {
            if (how.on_output)
                how.on_output(out);
            append_capped(r.out, out);
        }
        append_head(r, p.readAllStandardError());
    };
    // waitForFinished reads both pipes while it waits, so the child never blocks on a full one;
    // what arrived is handed on every 100 ms at most.
    QByteArray last_work;
    double since = now_seconds();
    while (p.state() != QProcess::NotRunning && !p.waitForFinished(100)) {
        drain();
        if (how.stop && how.stop()) {
            p.kill();
            p.waitForFinished(-1);
            break;
        }
        const QByteArray work = work_done(p.processId());
        const double now = now_seconds();
        if (work.isEmpty() || work != last_work) {
            last_work = work;
            since = now;
        } else if (how.stall_seconds > 0 && now - since >= how.stall_seconds) {
            r.stalled = true;
            p.kill();
            p.waitForFinished(-1);
        }
    }
    drain();
    r.crashed = p.exitStatus() == QProcess::CrashExit;
    r.exit_code = p.exitCode();
    return r;
}

// The lines of 7-Zip's messages worth showing, without its banners and its own stop notice.
static QStringList message_lines(const QByteArray &err)
{
    QStringList lines;
    for (const QByteArray &raw : err.split('\n')) {
        QString l = QString::fromUtf8(raw).trimmed();
        if (l.isEmpty() || l == QLatin1String("Break signaled") || l == QLatin1String("ERRORS:") ||
            l == QLatin1String("System ERROR:") || l == QLatin1String("ERROR:") || l == QLatin1String("WARNINGS:"))
            continue;
        if (l.startsWith(QLatin1String("ERROR: ")))
            l = l.mid(7);
        if (!lines.contains(l))
            lines << l;
    }
    return lines;
}

// A message line of 7-Zip without the names in it: the archive's path ("<archive> : Cannot open
// encrypted archive"), and the " : <name>" that ends its lines about one file ("CRC Failed :
// docs/password.txt").
static QString without_names(QString line, const QString &archive)
{
    for (const QString &p : {QDir::toNativeSeparators(archive), archive})
        if (!p.isEmpty())
            line.replace(p, QString());
    line = line.trimmed();
    // A line of its own naming a file ("WARNING: errno=13 : Permission denied" is followed by it).
    if (const QFileInfo fi(line); !line.isEmpty() && (fi.exists() || fi.isSymLink()))
        return QString();
    if (line.startsWith(u':'))
        line = line.mid(1).trimmed();
    // "errno=28 : No space left on device" is one message, not a message and a name.
    const QLatin1String sep(" : ");
    qsizetype from = 0;
    if (line.startsWith(QLatin1String("errno=")) && line.indexOf(sep) >= 0)
        from = line.indexOf(sep) + sep.size();
    const qsizetype cut = line.indexOf(sep, from);
    return (cut >= 0 ? line.left(cut) : line).trimmed();
}

std::optional<ArchiveError> failure(const Result &r, const QString &archive, bool password_given)
{
    const QString name = last_component(archive);
    if (!r.started)
        return ArchiveError(QStringLiteral("7-Zip could not be started (%1)").arg(r.start_error));
    const bool prompted = r.out.contains("Enter password");
    if (!r.crashed && r.exit_code == 0)
        return std::nullopt;
    if (prompted && !password_given)
        return ArchiveError(QStringLiteral("the archive is encrypted and a password is required"), name);
    if (r.stalled)
        return ArchiveError(QStringLiteral("7-Zip waited without doing anything, for input that did not come, and was stopped"),
                            name);
    if (r.crashed)
        return ArchiveError(QStringLiteral("7-Zip stopped unexpectedly (killed or crashed)"), name);

    QStringList lines = message_lines(r.err);
    if (lines.size() > 6 || r.err_cut) {
        const qsizetype more = std::max<qsizetype>(0, lines.size() - 6);
        lines = lines.mid(0, 6);
        lines << (r.err_cut ? QStringLiteral("… (%1 more and others)").arg(more) : QStringLiteral("… (%1 more)").arg(more));
    }
    QString text = lines.join(QStringLiteral("; "));
    QStringList own;
    for (const QString &l : std::as_const(lines))
        own << without_names(l, archive);
    QString reason = own.join(QStringLiteral("; "));
    if (text.isEmpty()) {
        switch (r.exit_code) {
        case 1: text = QStringLiteral("7-Zip reported a warning"); break;
        case 2: text = QStringLiteral("7-Zip reported a fatal error"); break;
        case 7: text = QStringLiteral("7-Zip did not accept its command line"); break;
        case 8: text = QStringLiteral("7-Zip ran out of memory"); break;
        case 255: text = QStringLiteral("7-Zip was stopped"); break;
        default: text = QStringLiteral("7-Zip failed"); break;
        }
        text += QStringLiteral(" (exit code %1)").arg(r.exit_code);
        reason = text;
    }
    // 7-Zip says "Data Error" or "Headers Error" for damage; the boundary keys on "corrupt".
    // A wrong password is reported by 7-Zip itself ("Wrong password?") and keeps that word.
    const QString low = reason.toLower();
    if (!low.contains(QLatin1String("password")) && !low.contains(QLatin1String("crc"))) {
        // "Is not archive" is no damage: like ZIP, a file that is not an archive is a plain failure.
        for (const char *w : {"data error", "headers error", "unexpected end", "unconfirmed start",
                              "data after the end"}) {
            if (low.contains(QLatin1String(w))) {
                text += QStringLiteral(" (corrupt archive)");
                reason += QStringLiteral(" (corrupt archive)");
                break;
            }
        }
    }
    return ArchiveError::with_reason(name + QStringLiteral(": ") + text, reason);
}

std::optional<QString> failure_text(const Result &r, const QString &archive, bool password_given)
{
    if (auto e = failure(r, archive, password_given))
        return e->text();
    return std::nullopt;
}

void check(const Result &r, const QString &archive, bool password_given)
{
    if (auto e = failure(r, archive, password_given))
        throw *e;
}

} // namespace parvela::sevenzip
