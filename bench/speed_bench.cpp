// Every format against the tools a user would otherwise pick, side by side in one run: ZIP
// (zip -6 / unzip, 7zz -tzip), WinZip AES-256 ZIP (7zz -mem=AES256), TAR.GZ (tar | pigz -9,
// tar | gzip -9, bsdtar), 7z (7zz -mx=7), many small files and real trees (cp -r), listing a ZIP
// of 100,000 entries; then the main pairs again on 1, 2 and all cores (taskset). See
// bench/README.md.
//
//   speed_bench CORPUS... [--work DIR] [--verify] [--quick] [--repeat N] [--only zip] [--no-cores]
#include "bench_common.h"

#include "engine/parallel_work.h"
#include "engine/sevenzip_archive.h"
#include "engine/support.h"
#include "engine/tar_archive.h"
#include "engine/zip_archive.h"

#include <sched.h>

#include <QString>
#include <QStringList>

#include <cstdio>
#include <string>
#include <vector>

using namespace bench;

namespace {

QString q(const std::string &s) { return QString::fromStdString(s); }

QStringList items_of(const std::vector<std::string> &args, size_t from)
{
    QStringList items;
    for (size_t i = from; i < args.size(); ++i)
        items << q(args[i]);
    return items;
}

// What the application gives every operation: a progress callback that makes its status text.
parvela::ProgressFn status()
{
    return [](qint64 done, qint64 total, double speed) {
        QString text = parvela::human_size(done) + QStringLiteral("  ") + parvela::speed_text(speed);
        if (total != 0)
            text += QStringLiteral("  ") + QString::number(done * 100 / total) + u'%';
    };
}

// Child operations, each run in a fresh process by run_self().
const std::map<std::string, ChildOp> OPS = {
    {"zip-compress", [](const std::vector<std::string> &a) { parvela::compress_zip(items_of(a, 1), q(a.at(0)), std::nullopt, status()); return 0; }},
    {"zip-extract", [](const std::vector<std::string> &a) { parvela::extract_zip(q(a.at(0)), q(a.at(1)), std::nullopt, status()); return 0; }},
    // zip-compress-aes PASSWORD TARGET ITEM...   zip-extract-aes PASSWORD SRC DEST
    // WinZip AES needs the support probe (HAS_AESZIP); the plain operations leave it out.
    {"zip-compress-aes",
     [](const std::vector<std::string> &a) {
         parvela::settle_support();
         parvela::compress_zip(items_of(a, 2), q(a.at(1)), q(a.at(0)), status());
         return 0;
     }},
    {"zip-extract-aes",
     [](const std::vector<std::string> &a) {
         parvela::settle_support();
         parvela::extract_zip(q(a.at(1)), q(a.at(2)), q(a.at(0)), status());
         return 0;
     }},
    {"zip-list",
     [](const std::vector<std::string> &a) {
         const auto rows = parvela::list_zip(q(a.at(0)));
         std::printf("entries %zu\n", rows.size());
         return rows.empty() ? 1 : 0;
     }},
    {"tar-compress", [](const std::vector<std::string> &a) { parvela::compress_tar(items_of(a, 1), q(a.at(0)), status()); return 0; }},
    {"tar-extract", [](const std::vector<std::string> &a) { parvela::extract_tar(q(a.at(0)), q(a.at(1)), status()); return 0; }},
    // Only the 7z operations need to know whether 7-Zip is there; the others leave out the probe.
    {"7z-compress",
     [](const std::vector<std::string> &a) {
         parvela::settle_support();
         parvela::compress_7z(items_of(a, 1), q(a.at(0)), std::nullopt, status());
         return 0;
     }},
    {"7z-extract",
     [](const std::vector<std::string> &a) {
         parvela::settle_support();
         parvela::extract_7z(q(a.at(0)), q(a.at(1)), std::nullopt, status());
         return 0;
     }},
};

struct Options {
    std::vector<fs::path> corpora;
    fs::path work;
    bool verify = false;
    bool quick = false; // leaves out the slow single-core peers (tar | gzip -9, bsdtar -9)
    bool only_zip = false; // ZIP and AES groups only
    bool cores = true;     // the table by core count
    int repeat = 1;        // runs of each contender, in turns; the fastest is shown
};

const char *const PASSWORD = "bench-password";

long long size_or(const fs::path &p)
{
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? -1 : static_cast<long long>(n);
}

std::string sh_quote(const std::string &s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs argv, or this program's own operation, restricted to the first `cores` CPUs this
// process may use (0: all of them).
std::vector<int> allowed_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int i = 0; i < CPU_SETSIZE; ++i)
            if (CPU_ISSET(i, &set))
                cpus.push_back(i);
    return cpus;
}

std::vector<std::string> pinned(int cores, std::vector<std::string> argv)
{
    const std::vector<int> cpus = allowed_cpus();
    if (cores <= 0 || cores >= int(cpus.size()))
        return argv;
    std::string list;
    for (int i = 0; i < cores; ++i) {
        if (i)
            list += ',';
        list += std::to_string(cpus[size_t(i)]);
    }
    argv.insert(argv.begin(), {"taskset", "-c", list});
    return argv;
}

// This program's file, taken at start: under taskset, /proc/self/exe would name taskset.
const std::string &own_file()
{
    static const std::string path = [] {
        std::error_code ec;
        return fs::read_symlink("/proc/self/exe", ec).string();
    }();
    return path;
}

Measure ours(int cores, const std::string &op, const std::vector<std::string> &args)
{
    std::vector<std::string> argv{cores > 0 ? own_file() : self_exe(), "--child", op};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_child(pinned(cores, argv));
}

Measure peer(int cores, const std::vector<std::string> &argv, const fs::path &cwd) { return run_child(pinned(cores, argv), cwd.string()); }

Measure shell(int cores, const std::string &cmd, const fs::path &cwd) { return peer(cores, {"sh", "-c", cmd}, cwd); }

void log_row(const Row &r) { std::fprintf(stderr, "  %-26s %-18s %7.2f s%s\n", r.group.c_str(), r.tool.c_str(), r.m.wall, r.m.ok() ? "" : "  FAILED"); }

struct Bench {
    Options o;
    std::vector<Row> rows;
    long long mixed_bytes = 0, small_bytes = 0;
    fs::path synthetic; // the corpus holding mixed and small, if one was given

    // The output's size and the note are taken after the run: `out` and `note` are called then
    // (arguments of one call are evaluated in no fixed order).
    void add(const std::string &group, const std::string &tool, const Measure &m, long long in,
             const std::function<long long()> &out = {}, const std::function<std::string()> &note = {})
    {
        rows.push_back({group, tool, m, in, out ? out() : -1, note ? note() : std::string()});
        log_row(rows.back());
    }
    std::string check(const std::vector<std::string> &argv)
    {
        return run_child(argv).ok() ? "verified" : "CHECK FAILED";
    }
    std::string same(const fs::path &a, const fs::path &b)
    {
        std::string why;
        if (same_tree(a, b, &why))
            return "verified";
        std::fprintf(stderr, "  %s\n", why.c_str());
        return "DIFFERS";
    }

    fs::path w(const std::string &name) const { return o.work / name; }
    std::string c(const std::string &name) const { return (synthetic / name).string(); }

    static std::vector<std::string> sevenzip_x(const fs::path &dest, const fs::path &archive, const char *password = nullptr)
    {
        // -snld20: the links of a real tree (../x.h, links through links) are made as they are,
        // where 7-Zip would otherwise refuse them and fail the run.
        std::vector<std::string> argv{"7zz", "x", "-y", "-snld20", "-bd", "-bso0", "-bsp0"};
        if (password)
            argv.push_back(std::string("-p") + password);
        argv.push_back("-o" + dest.string());
        argv.push_back(archive.string());
        return argv;
    }

    void zip_pairs(const CorpusSet &s, long long bytes)
    {
        const std::string set = s.name, src = s.path().string();
        const std::string g = set + ": zip compress";
        const fs::path ours_zip = w(set + "-parvela.zip"), zip6 = w(set + "-zip6.zip"), z7 = w(set + "-7zz.zip");
        auto rm = [](const fs::path &p) { return [p] { std::error_code ec; fs::remove(p, ec); }; };
        // Links are stored as links by the peers (-snl, -y): Parvela stores a link to a file
        // as that file and leaves out the others, so neither side stores a folder twice.
        std::vector<Entrant> cs{
            {"parvela", [&] { return ours(0, "zip-compress", {ours_zip.string(), src}); }, rm(ours_zip)},
            {"7zz -tzip -mx=5", [&] { return peer(0, {"7zz", "a", "-tzip", "-mx=5", "-snl", "-bd", "-bso0", "-bsp0", z7.string(), set}, s.corpus); }, rm(z7)},
            {"zip -6", [&] { return peer(0, {"zip", "-6", "-r", "-y", "-q", zip6.string(), set}, s.corpus); }, rm(zip6)},
        };
        take_turns(o.repeat, cs);
        const Measure plain = cs[0].best;
        add(g, cs[0].tool, cs[0].best, bytes, [&] { return size_or(ours_zip); },
            [&] { return o.verify ? check({"unzip", "-tqq", ours_zip.string()}) : std::string(); });
        add(g, cs[1].tool, cs[1].best, bytes, [&] { return size_or(z7); });
        add(g, cs[2].tool, cs[2].best, bytes, [&] { return size_or(zip6); });
        fs::remove(z7);

        // Every extractor reads Info-ZIP's archive.
        const fs::path dest = w("x");
        auto fresh = [&] { remove_tree(dest); };
        auto extraction = [&](const std::string &tool, std::function<Measure()> run, std::string &note, bool make_dest = false) {
            return Entrant{tool, std::move(run),
                           [&, make_dest] {
                               remove_tree(dest);
                               if (make_dest)
                                   fs::create_directories(dest);
                           },
                           [&] { note = o.verify ? same(s.path(), dest / set) : std::string(); }};
        };
        {
            std::vector<std::string> notes(4);
            std::vector<Entrant> xs{
                extraction("parvela", [&] { return ours(0, "zip-extract", {zip6.string(), dest.string()}); }, notes[0]),
                extraction("7zz x", [&] { return peer(0, sevenzip_x(dest, zip6), o.work); }, notes[1]),
                extraction("unzip", [&] { return peer(0, {"unzip", "-q", "-o", zip6.string(), "-d", dest.string()}, o.work); }, notes[2]),
            };
            // The floor for writing a tree of many files: copying it.
            if (set != "mixed")
                xs.push_back(extraction("cp -r", [&] { return peer(0, {"cp", "-r", src, (dest / set).string()}, o.work); }, notes[3], true));
            take_turns(o.repeat, xs);
            for (size_t i = 0; i < xs.size(); ++i)
                add(set + ": zip extract", xs[i].tool, xs[i].best, bytes, {}, [&] { return xs[i].best.ok() ? notes[i] : std::string(); });
            fresh();
        }

        // WinZip AES-256: compressing against 7-Zip, and against Parvela's own plain ZIP above.
        const fs::path ours_aes = w(set + "-parvela-aes.zip"), z7_aes = w(set + "-7zz-aes.zip");
        {
            std::vector<Entrant> es{
                {"parvela", [&] { return ours(0, "zip-compress-aes", {PASSWORD, ours_aes.string(), src}); }, rm(ours_aes)},
                {"7zz -mem=AES256", [&] {
                     return peer(0, {"7zz", "a", "-tzip", "-mx=5", "-mem=AES256", std::string("-p") + PASSWORD, "-snl", "-bd", "-bso0",
                                     "-bsp0", z7_aes.string(), set}, s.corpus);
                 }, rm(z7_aes)},
            };
            take_turns(o.repeat, es);
            const std::string ag = set + ": AES compress";
            add(ag, "parvela", es[0].best, bytes, [&] { return size_or(ours_aes); },
                [&] { return o.verify ? check({"7zz", "t", std::string("-p") + PASSWORD, ours_aes.string()}) : std::string(); });
            add(ag, es[1].tool, es[1].best, bytes, [&] { return size_or(z7_aes); });
            add(ag, "parvela plain", plain, bytes, [&] { return size_or(ours_zip); }, [] { return std::string("zip compress row"); });
        }
        for (const auto &[what, archive] : {std::pair<std::string, fs::path>{"7-Zip's", z7_aes}, {"ours", ours_aes}}) {
            std::vector<std::string> notes(2);
            std::vector<Entrant> xs{
                extraction("parvela", [&, archive = archive] { return ours(0, "zip-extract-aes", {PASSWORD, archive.string(), dest.string()}); },
                           notes[0]),
                extraction("7zz x -p", [&, archive = archive] { return peer(0, sevenzip_x(dest, archive, PASSWORD), o.work); }, notes[1]),
            };
            take_turns(o.repeat, xs);
            for (size_t i = 0; i < xs.size(); ++i)
                add(set + ": AES extract " + what, xs[i].tool, xs[i].best, bytes, {},
                    [&] { return xs[i].best.ok() ? notes[i] : std::string(); });
            fresh();
        }
        for (const auto &p : {z7_aes, ours_aes, ours_zip})
            fs::remove(p);
    }

    void tar_pairs()
    {
        const long long bytes = mixed_bytes + small_bytes;
        const std::string g = "all: tar.gz compress";
        const fs::path ours_tgz = w("parvela.tar.gz"), pigz = w("pigz.tar.gz"), gz = w("gzip.tar.gz"), bsd = w("bsdtar.tar.gz");
        add(g, "parvela", ours(0, "tar-compress", {ours_tgz.string(), c("mixed"), c("small")}), bytes, [&] { return size_or(ours_tgz); },
            [&] { return o.verify ? check({"gzip", "-t", ours_tgz.string()}) : std::string(); });
        add(g, "tar | pigz -9", shell(0, "tar cf - mixed small | pigz -9 > " + sh_quote(pigz.string()), synthetic), bytes,
            [&] { return size_or(pigz); });
        if (!o.quick) {
            add(g, "tar | gzip -9", shell(0, "tar cf - mixed small | gzip -9 > " + sh_quote(gz.string()), synthetic), bytes,
                [&] { return size_or(gz); });
            add(g, "bsdtar gzip -9",
                peer(0, {"bsdtar", "--options", "gzip:compression-level=9", "-czf", bsd.string(), "mixed", "small"}, synthetic),
                bytes, [&] { return size_or(bsd); });
        }
        const std::string x = "all: tar.gz extract";
        const fs::path dest = w("x");
        auto extracted = [&](const std::string &tool, const Measure &m) {
            add(x, tool, m, bytes, {}, [&] { return o.verify && m.ok() ? same(synthetic / "small", dest / "small") : std::string(); });
            remove_tree(dest);
        };
        remove_tree(dest);
        extracted("parvela", ours(0, "tar-extract", {pigz.string(), dest.string()}));
        fs::create_directories(dest);
        extracted("bsdtar -xzf", peer(0, {"bsdtar", "-xzf", pigz.string(), "-C", dest.string()}, o.work));
        fs::create_directories(dest);
        extracted("tar -xzf", peer(0, {"tar", "-xzf", pigz.string(), "-C", dest.string()}, o.work));
        for (const auto &p : {ours_tgz, gz, bsd})
            fs::remove(p);
    }

    void sevenzip_pairs()
    {
        const long long bytes = mixed_bytes + small_bytes;
        const std::string g = "all: 7z compress";
        const fs::path ours_7z = w("parvela.7z"), peer_7z = w("7zz.7z");
        add(g, "parvela", ours(0, "7z-compress", {ours_7z.string(), c("mixed"), c("small")}), bytes, [&] { return size_or(ours_7z); },
            [&] { return o.verify ? check({"7zz", "t", ours_7z.string()}) : std::string(); });
        // The same coder chain as Parvela's, 7-Zip's own block size and threads.
        add(g, "7zz -mx=7", peer(0, {"7zz", "a", "-t7z", "-mx=7", "-m0=BCJ", "-m1=LZMA2", "-bd", "-bso0", "-bsp0",
                                      peer_7z.string(), "mixed", "small"}, synthetic),
            bytes, [&] { return size_or(peer_7z); });
        const std::string x = "all: 7z extract";
        const fs::path dest = w("x");
        remove_tree(dest);
        const Measure m = ours(0, "7z-extract", {peer_7z.string(), dest.string()});
        add(x, "parvela", m, bytes, {}, [&] { return o.verify && m.ok() ? same(synthetic / "small", dest / "small") : std::string(); });
        remove_tree(dest);
        add(x, "7zz x", peer(0, {"7zz", "x", "-y", "-bd", "-bso0", "-bsp0", "-o" + dest.string(), peer_7z.string()}, o.work),
            bytes);
        remove_tree(dest);
        fs::remove(ours_7z);
        fs::remove(peer_7z);
    }

    void list_pair()
    {
        const fs::path big = w("list-100k.zip");
        if (!fs::exists(big)) {
            // Stored entries of a few bytes in 1000 folders, written without touching the disk per file.
            const std::string py = "import zipfile,sys\n"
                                   "with zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_STORED) as z:\n"
                                   "    for i in range(100000): z.writestr('d%03d/file_%06d.txt' % (i % 1000, i), b'x%d' % i)\n";
            run_child({"python3", "-c", py, big.string()});
        }
        const std::string g = "list 100k entries";
        add(g, "parvela", ours(0, "zip-list", {big.string()}), 0, [&] { return size_or(big); });
        add(g, "unzip -l", peer(0, {"unzip", "-l", big.string()}, o.work), 0, [&] { return size_or(big); });
        add(g, "7zz l", peer(0, {"7zz", "l", big.string()}, o.work), 0, [&] { return size_or(big); });
    }

    // The main pairs on 1, 2 and all cores. 7z is left out: below four cores Parvela runs 7-Zip
    // with its own settings, and on all cores it is in the first table.
    void cores_table(std::vector<Row> &out)
    {
        const int all = int(allowed_cpus().size());
        std::vector<int> counts{1, 2, all};
        counts.erase(std::remove_if(counts.begin(), counts.end(), [&](int n) { return n > all; }), counts.end());
        counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
        const fs::path zip6 = w("mixed-zip6.zip"), tgz = w("c.tar.gz"), z = w("c.zip"), s7 = w("c.7z"), dest = w("x");
        const long long bytes = mixed_bytes;
        for (int n : counts) {
            const std::string tag = " x" + std::to_string(n) + (n == all ? " (all)" : "");
            auto put = [&](const std::string &g, const std::string &tool, const Measure &m,
                           const std::function<long long()> &outb = {}) {
                out.push_back({g + tag, tool, m, bytes, outb ? outb() : -1, {}});
                log_row(out.back());
            };
            fs::remove(z);
            put("zip compress", "parvela", ours(n, "zip-compress", {z.string(), c("mixed")}), [&] { return size_or(z); });
            fs::remove(z);
            put("zip compress", "7zz -tzip -mx=5",
                peer(n, {"7zz", "a", "-tzip", "-mx=5", "-bd", "-bso0", "-bsp0", z.string(), "mixed"}, synthetic), [&] { return size_or(z); });
            fs::remove(z);
            remove_tree(dest);
            put("zip extract", "parvela", ours(n, "zip-extract", {zip6.string(), dest.string()}));
            remove_tree(dest);
            put("zip extract", "7zz x", peer(n, {"7zz", "x", "-y", "-bd", "-bso0", "-bsp0", "-o" + dest.string(), zip6.string()}, o.work));
            remove_tree(dest);
            put("zip extract", "unzip", peer(n, {"unzip", "-q", "-o", zip6.string(), "-d", dest.string()}, o.work));
            remove_tree(dest);
            fs::remove(tgz);
            put("tar.gz compress", "parvela", ours(n, "tar-compress", {tgz.string(), c("mixed")}), [&] { return size_or(tgz); });
            fs::remove(tgz);
            put("tar.gz compress", "tar | pigz -9", shell(n, "tar cf - mixed | pigz -9 > " + sh_quote(tgz.string()), synthetic), [&] { return size_or(tgz); });
            fs::remove(tgz);
        }
    }
};

int usage()
{
    std::fprintf(stderr, "usage: speed_bench CORPUS... [--work DIR] [--verify] [--quick] [--repeat N] [--only zip] [--no-cores]\n"
                         "Each CORPUS is a folder made by bench/make-corpus (mixed and small) or bench/make-corpus --real\n"
                         "(real); give both to run both.\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    parvela::settle_local_time();
    if (auto rc = child_main(argc, argv, OPS))
        return *rc;
    parvela::settle_support();
    own_file();

    Bench b;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--work" && i + 1 < argc)
            b.o.work = argv[++i];
        else if (a == "--verify")
            b.o.verify = true;
        else if (a == "--quick")
            b.o.quick = true;
        else if (a == "--no-cores")
            b.o.cores = false;
        else if (a == "--repeat" && i + 1 < argc)
            b.o.repeat = std::max(1, std::atoi(argv[++i]));
        else if (a == "--only" && i + 1 < argc && std::string(argv[i + 1]) == "zip") {
            b.o.only_zip = true;
            ++i;
        } else if (!a.empty() && a[0] != '-')
            b.o.corpora.push_back(fs::absolute(a));
        else
            return usage();
    }
    if (b.o.corpora.empty())
        return usage();
    if (b.o.work.empty())
        b.o.work = fs::temp_directory_path() / "parvela-speed-bench";
    fs::create_directories(b.o.work);
    b.o.work = fs::absolute(b.o.work);
    const std::vector<CorpusSet> sets = find_sets(b.o.corpora);
    for (const CorpusSet &s : sets)
        if (s.name == "mixed" && fs::is_directory(s.corpus / "small"))
            b.synthetic = s.corpus;
    if (sets.empty()) {
        std::fprintf(stderr, "no mixed, small or real folder in the corpora given; run bench/make-corpus first\n");
        return 1;
    }
    for (const char *tool : {"zip", "unzip", "7zz", "pigz", "gzip", "tar", "bsdtar", "taskset", "python3", "cp"})
        if (!have_program(tool)) {
            std::fprintf(stderr, "%s is needed for the side-by-side runs\n", tool);
            return 1;
        }
    std::string what;
    for (const CorpusSet &s : sets) {
        const long long bytes = tree_bytes(s.path());
        if (s.name == "mixed")
            b.mixed_bytes = bytes;
        if (s.name == "small")
            b.small_bytes = bytes;
        what += (what.empty() ? "" : "; ") + s.name + " " + std::to_string(tree_files(s.path())) + " files " + mib(double(bytes)) + " MiB";
    }
    std::fprintf(stderr, "corpus: %s; %zu cores, best of %d in turns\n", what.c_str(), allowed_cpus().size(), b.o.repeat);

    for (const CorpusSet &s : sets) {
        warm(s.path());
        b.zip_pairs(s, tree_bytes(s.path()));
    }
    if (!b.synthetic.empty() && !b.o.only_zip) {
        b.tar_pairs();
        if (parvela::HAS_7Z)
            b.sevenzip_pairs();
    }
    if (!b.o.only_zip)
        b.list_pair();
    std::vector<Row> cores;
    if (!b.synthetic.empty() && b.o.cores)
        b.cores_table(cores);

    std::printf("\nSide by side, %zu cores, best of %d (corpus: %s)\n", allowed_cpus().size(), b.o.repeat, what.c_str());
    print_table(b.rows);
    if (!cores.empty()) {
        std::printf("\nBy core count (taskset), mixed only\n");
        print_table(cores);
    }
    remove_tree(b.o.work / "x");
    bool ok = true;
    for (const Row &r : b.rows)
        ok = ok && r.m.ok() && r.note.find("FAIL") == std::string::npos && r.note != "DIFFERS";
    return ok ? 0 : 1;
}
