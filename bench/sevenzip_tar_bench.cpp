// 7z and tar.gz: Parvela's engine against the programs it stands next to, side by side in one
// run. See bench/README.md.
//
//   sevenzip_tar_bench CORPUS... [--work DIR] [--verify] [--repeat N] [--compress-repeat N] [--only 7z]
//   corpora made by bench/make-corpus [--real]
//
// 7z: compress_7z drives 7zz, so the question is what the driving costs: it is set against `7zz a`
// run directly with the same switches, and the overhead must stay under 5 %. extract_7z runs
// 7zz side by side on the solid blocks: it is set against `7zz x` on Parvela's archive and on
// one 7zz wrote with its own block sizes, turn by turn, with the spread of the ratios. tar.gz: compress_tar (libarchive, our own gzip -9 stream) against GNU tar with
// `gzip -9` and bsdtar at gzip level 9; extract_tar against `tar -xzf` and `bsdtar -xzf`.
#include "bench_common.h"

#include "engine/parallel_work.h"
#include "engine/sevenzip_archive.h"
#include "engine/sevenzip_runner.h"
#include "engine/support.h"
#include "engine/tar_archive.h"

#include <QCoreApplication>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

using namespace bench;

namespace {

QString q(const std::string &s) { return QString::fromStdString(s); }

// Child operations, run in a fresh process by run_self().
//   7z-compress TARGET ITEM...     7z-extract SRC DEST     7z-list SRC
//   tar-compress TARGET ITEM...    tar-extract SRC DEST
int child_7z_compress(const std::vector<std::string> &a)
{
    QStringList items;
    for (size_t i = 1; i < a.size(); ++i)
        items << q(a[i]);
    parvela::compress_7z(items, q(a.at(0)), std::nullopt, [](qint64, qint64, double) {});
    return 0;
}
int child_7z_extract(const std::vector<std::string> &a)
{
    parvela::extract_7z(q(a.at(0)), q(a.at(1)), std::nullopt, [](qint64, qint64, double) {});
    return 0;
}
int child_7z_list(const std::vector<std::string> &a)
{
    return parvela::list_7z(q(a.at(0))).empty() ? 1 : 0;
}
int child_tar_compress(const std::vector<std::string> &a)
{
    QStringList items;
    for (size_t i = 1; i < a.size(); ++i)
        items << q(a[i]);
    parvela::compress_tar(items, q(a.at(0)), [](qint64, qint64, double) {});
    return 0;
}
int child_tar_extract(const std::vector<std::string> &a)
{
    parvela::extract_tar(q(a.at(0)), q(a.at(1)), [](qint64, qint64, double) {});
    return 0;
}

struct Options {
    std::vector<fs::path> corpora;
    fs::path work;
    bool verify = false;
    int repeat = 3;
    int compress_repeat = -1; // the 7z compressions; -1: as `repeat`
    bool only_7z = false; // leaves out the tar.gz groups
};

// The fastest of `n` runs (each after `before`), as the least disturbed by a shared machine.
Measure best_of(int n, const std::function<Measure()> &run, const std::function<void()> &before = {})
{
    Measure best;
    for (int i = 0; i < n; ++i) {
        if (before)
            before();
        const Measure m = run();
        if (!m.ok())
            return m;
        if (i == 0 || m.wall < best.wall)
            best = m;
    }
    return best;
}

// The same for two contenders taken in turns (A B, B A, A B, ...), so that a change in the
// machine's load falls on both; `after` runs once after each contender's last run.
struct Contender {
    std::function<Measure()> run;
    std::function<void()> before;
    std::function<void()> after;
    Measure best;
    std::vector<double> walls; // every run's, in turn order
};

void in_turns(int n, Contender &a, Contender &b)
{
    for (int i = 0; i < n; ++i) {
        for (Contender *c : (i % 2 == 0) ? std::vector<Contender *>{&a, &b} : std::vector<Contender *>{&b, &a}) {
            if (c->before)
                c->before();
            const Measure m = c->run();
            c->walls.push_back(m.wall);
            if (i == 0 || !m.ok() || (c->best.ok() && m.wall < c->best.wall))
                c->best = m;
            if (i == n - 1 && c->after)
                c->after();
        }
    }
}

// a's time over b's, turn by turn: the median and the spread ("0.62 (0.55-0.70, 5 turns)").
std::string ratio_text(const Contender &a, const Contender &b)
{
    std::vector<double> r;
    for (size_t i = 0; i < a.walls.size() && i < b.walls.size(); ++i)
        if (b.walls[i] > 0)
            r.push_back(a.walls[i] / b.walls[i]);
    if (r.empty())
        return {};
    std::sort(r.begin(), r.end());
    const double median = r.size() % 2 ? r[r.size() / 2] : (r[r.size() / 2 - 1] + r[r.size() / 2]) / 2;
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.2f (%.2f-%.2f, %zu turns)", median, r.front(), r.back(), r.size());
    return buf;
}

// The switches that make 7zz write what compress_7z writes for `bytes` of input: BCJ + LZMA2 at
// level 7, with the solid and LZMA2 block sizes and the memory bound compress_7z chooses.
std::vector<std::string> same_as_compress_7z(long long bytes)
{
    std::vector<std::string> a{"-t7z", "-mx=7", "-m0=BCJ"};
    const parvela::sevenzip::BlockLayout l = parvela::sevenzip::block_layout(bytes, parvela::worker_count());
    if (l.lzma2_bytes > 0) {
        const long long mib = l.lzma2_bytes / 1048576;
        a.push_back("-m1=LZMA2:d=" + std::to_string(std::min(64LL, mib)) + "m:c=" + std::to_string(mib) + "m");
        a.push_back("-ms=" + std::to_string(l.solid_bytes / 1048576) + "m");
    } else {
        a.push_back("-m1=LZMA2");
    }
    for (const char *s : {"-mmemuse=p25", "-snl", "-bd", "-bso0", "-bsp0", "-y"})
        a.push_back(s);
    return a;
}

struct Overhead {
    std::string what;
    double parvela, direct;
};

void bench_set(const Options &o, const CorpusSet &cs, bool with_7z, std::vector<Row> &rows,
               std::vector<Overhead> &overheads)
{
    const std::string set = cs.name;
    const fs::path src = cs.path();
    const long long bytes = tree_bytes(src);
    const fs::path out = o.work / set;
    remove_tree(out);
    fs::create_directories(out);
    warm(src);
    const fs::path x = out / "x";
    auto add = [&](const std::string &group, const std::string &tool, const Measure &m, long long output, std::string note = {}) {
        rows.push_back({group, tool, m, bytes, output, std::move(note)});
        std::fprintf(stderr, "  %-18s %-22s %.2f s (inner %.2f s)\n", group.c_str(), tool.c_str(), m.wall, m.inner);
    };
    auto verified = [&](const fs::path &dest) {
        if (!o.verify)
            return std::string();
        std::string why;
        if (same_tree(src, dest / set, &why))
            return std::string("verified");
        std::fprintf(stderr, "  %s\n", why.c_str());
        return std::string("DIFFERS");
    };

    if (with_7z) {
        // 7zz's own rows are taken in turns with Parvela's: the overhead is a small difference
        // between two long runs, which a shared machine's changing load would swamp otherwise.
        const std::string cg = set + ": 7z compress";
        const fs::path a_p = out / "parvela.7z", a_d = out / "7zz.7z";
        auto rm = [](fs::path p) { return [p] { std::error_code ec; fs::remove(p, ec); }; };
        std::vector<std::string> argv{"7zz", "a"};
        const auto same = same_as_compress_7z(bytes);
        argv.insert(argv.end(), same.begin(), same.end());
        argv.insert(argv.end(), {"--", a_d.string(), src.string()});
        Contender cp{[&] { return run_self("7z-compress", {a_p.string(), src.string()}); }, rm(a_p), {}, {}, {}};
        Contender cd{[&] { return run_child(argv); }, rm(a_d), {}, {}, {}};
        in_turns(o.compress_repeat, cp, cd);
        add(cg, "parvela", cp.best, file_size_or(a_p), "t/7zz per turn " + ratio_text(cp, cd));
        add(cg, "7zz a (same coders)", cd.best, file_size_or(a_d));
        overheads.push_back({cg, cp.best.inner > 0 ? cp.best.inner : cp.best.wall, cd.best.wall});
        // 7-Zip's own archive: the same coders, its own block sizes (one solid block here).
        const fs::path a_7 = out / "7zz-own.7z";
        const Measure own = run_child({"7zz", "a", "-t7z", "-mx=7", "-m0=BCJ", "-m1=LZMA2", "-snl", "-bd", "-bso0",
                                       "-bsp0", "-y", "--", a_7.string(), src.string()});
        add(cg, "7zz a (own blocks)", own, file_size_or(a_7));

        // Both archives extracted by Parvela and by 7zz x, in turns.
        for (const auto &[which, arc] : {std::pair<std::string, fs::path>{"ours", a_p}, {"7-Zip's", a_7}}) {
            const std::string xg = set + ": 7z extract " + which;
            std::string note_p, note_d;
            Contender xp{[&] { return run_self("7z-extract", {arc.string(), x.string()}); }, [&] { remove_tree(x); },
                         [&] { note_p = verified(x); }, {}, {}};
            Contender xd{[&] { return run_child({"7zz", "x", "-y", "-bd", "-bso0", "-bsp0", "-snl-", "-o" + x.string(), arc.string()}); },
                         [&] { remove_tree(x); }, [&] { note_d = verified(x); }, {}, {}};
            in_turns(o.repeat, xp, xd);
            add(xg, "parvela", xp.best, -1, note_p + (note_p.empty() ? "" : "; ") + "t/7zz per turn " + ratio_text(xp, xd));
            add(xg, "7zz x", xd.best, -1, note_d);
            remove_tree(x);
        }

        const std::string lg = set + ": 7z list";
        Contender lp{[&] { return run_self("7z-list", {a_d.string()}); }, {}, {}, {}, {}};
        Contender ld{[&] { return run_child({"7zz", "l", "-slt", a_d.string()}); }, {}, {}, {}, {}};
        in_turns(o.repeat, lp, ld);
        add(lg, "parvela", lp.best, -1);
        add(lg, "7zz l -slt", ld.best, -1);
        overheads.push_back({lg, lp.best.inner > 0 ? lp.best.inner : lp.best.wall, ld.best.wall});
        if (o.verify) {
            const Measure t = run_child({"7zz", "t", a_p.string()});
            std::fprintf(stderr, "  7zz t of parvela.7z: %s\n", t.ok() ? "ok" : "FAILED");
        }
    }

    if (o.only_7z) {
        remove_tree(out);
        return;
    }
    // Each measure is taken before its row is built: the output size and the check of the
    // extracted tree must come after the run.
    const std::string tg = set + ": tar.gz compress";
    const fs::path t_p = out / "parvela.tar.gz", t_g = out / "gnutar.tar.gz", t_b = out / "bsdtar.tar.gz";
    Measure m = best_of(o.repeat, [&] { return run_self("tar-compress", {t_p.string(), src.string()}); });
    add(tg, "parvela", m, file_size_or(t_p));
    m = best_of(o.repeat, [&] { return run_child({"tar", "-I", "gzip -9", "-cf", t_g.string(), set}, cs.corpus.string()); });
    add(tg, "tar -I 'gzip -9'", m, file_size_or(t_g));
    m = best_of(o.repeat, [&] {
        return run_child({"bsdtar", "-czf", t_b.string(), "--options", "gzip:compression-level=9", set}, cs.corpus.string());
    });
    add(tg, "bsdtar gzip level 9", m, file_size_or(t_b));
    if (o.verify) {
        const Measure t = run_child({"tar", "-tzf", t_p.string()});
        std::fprintf(stderr, "  tar -tzf of parvela.tar.gz: %s\n", t.ok() ? "ok" : "FAILED");
    }

    // Every extractor reads GNU tar's archive. Parvela's progress callback is given, as the
    // application always gives one (it makes extract_tar count the members first).
    const std::string xg = set + ": tar.gz extract";
    auto clean = [&] { remove_tree(x); fs::create_directories(x); };
    m = best_of(o.repeat, [&] { return run_self("tar-extract", {t_g.string(), x.string()}); }, clean);
    add(xg, "parvela", m, -1, verified(x));
    m = best_of(o.repeat, [&] { return run_child({"tar", "-xzf", t_g.string(), "-C", x.string()}); }, clean);
    add(xg, "tar -xzf", m, -1, verified(x));
    m = best_of(o.repeat, [&] { return run_child({"bsdtar", "-xzf", t_g.string(), "-C", x.string()}); }, clean);
    add(xg, "bsdtar -xzf", m, -1, verified(x));
    remove_tree(out);
}

int usage()
{
    std::fprintf(stderr, "usage: sevenzip_tar_bench CORPUS... [--work DIR] [--verify] [--repeat N] [--compress-repeat N] [--only 7z]\n"
                         "Each CORPUS is a folder made by bench/make-corpus (mixed and small) or bench/make-corpus --real\n"
                         "(real); give both to run both.\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    parvela::settle_local_time(); // as the program does
    if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) {
        // The engine's 7z calls run 7-Zip through QProcess and need the program found first;
        // that happens once at start-up in the application, so it stays out of the timing.
        QCoreApplication app(argc, argv);
        parvela::settle_support();
        return *child_main(argc, argv,
                           {{"7z-compress", child_7z_compress}, {"7z-extract", child_7z_extract}, {"7z-list", child_7z_list},
                            {"tar-compress", child_tar_compress}, {"tar-extract", child_tar_extract}});
    }

    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--work" && i + 1 < argc)
            o.work = argv[++i];
        else if (a == "--only" && i + 1 < argc && std::string(argv[i + 1]) == "7z") {
            o.only_7z = true;
            ++i;
        } else if (a == "--repeat" && i + 1 < argc)
            o.repeat = std::max(1, std::atoi(argv[++i]));
        else if (a == "--compress-repeat" && i + 1 < argc)
            o.compress_repeat = std::max(1, std::atoi(argv[++i]));
        else if (a == "--verify")
            o.verify = true;
        else if (!a.empty() && a[0] != '-')
            o.corpora.push_back(fs::absolute(a));
        else
            return usage();
    }
    if (o.corpora.empty())
        return usage();
    if (o.compress_repeat < 0)
        o.compress_repeat = o.repeat;
    if (o.work.empty())
        o.work = fs::temp_directory_path() / "parvela-7z-tar-bench";
    fs::create_directories(o.work);
    o.work = fs::absolute(o.work);
    for (const char *p : {"tar", "bsdtar", "gzip"}) {
        if (!have_program(p)) {
            std::fprintf(stderr, "%s is needed (Debian: apt install tar libarchive-tools gzip)\n", p);
            return 1;
        }
    }
    const bool with_7z = have_program("7zz");
    if (!with_7z)
        std::fprintf(stderr, "7zz not found: the 7z rows are left out\n");

    std::vector<Row> rows;
    std::vector<Overhead> overheads;
    const std::vector<CorpusSet> sets = find_sets(o.corpora);
    if (sets.empty()) {
        std::fprintf(stderr, "no mixed, small or real folder in the corpora given; run bench/make-corpus first\n");
        return 1;
    }
    for (const CorpusSet &s : sets) {
        std::fprintf(stderr, "%s (%lld files, %s MiB), best of %d\n", s.name.c_str(), tree_files(s.path()),
                     mib(static_cast<double>(tree_bytes(s.path()))).c_str(), o.repeat);
        bench_set(o, s, with_7z, rows, overheads);
    }
    print_table(rows);

    bool all_ok = true;
    for (const Row &r : rows)
        all_ok = all_ok && r.m.ok() && r.note != "DIFFERS";
    if (!overheads.empty()) {
        std::printf("\nWrapper overhead (Parvela's engine call, timed inside its process, against 7zz run directly;\n"
                    "limit 5 %% for compress):\n");
        for (const Overhead &ov : overheads) {
            const double pct = (ov.parvela / ov.direct - 1) * 100;
            const bool limited = ov.what.find("list") == std::string::npos;
            std::printf("  %-22s %8.3f s vs %8.3f s  %+6.1f %%%s\n", ov.what.c_str(), ov.parvela, ov.direct, pct,
                        limited ? (pct < 5 ? "  ok" : "  OVER") : "");
            if (limited && pct >= 5)
                all_ok = false;
        }
    }
    return all_ok ? 0 : 1;
}
