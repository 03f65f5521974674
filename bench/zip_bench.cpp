// ZIP throughput, size and memory: Parvela's engine against Info-ZIP (zip -6 / unzip) and
// 7-Zip (7zz a -tzip -mx=5 / 7zz x), plain and WinZip AES-256, side by side in one run. See
// bench/README.md.
//
//   zip_bench CORPUS... [--work DIR] [--verify]  corpora made by bench/make-corpus [--real]
//   zip_bench --big-file [GIB] [--work DIR]     peak memory for one large file (default 2 GiB)
#include "bench_common.h"

#include "engine/parallel_work.h"
#include "engine/support.h"
#include "engine/zip_archive.h"

#include <QString>
#include <QStringList>

#include <cstdio>
#include <string>
#include <vector>

using namespace bench;

namespace {

QString q(const std::string &s) { return QString::fromStdString(s); }

// The application always gives a progress callback (the status line, the job window); so does
// the benchmark, so that the progress accounting is part of what is measured.
const parvela::ProgressFn PROGRESS = [](qint64, qint64, double) {};

// Child operations, run in a fresh process by run_self().
//   zip-compress TARGET [--password=PW] ITEM...
//   zip-extract SRC DEST [--password=PW]
int child_compress(const std::vector<std::string> &args)
{
    if (args.size() < 2)
        return 2;
    std::optional<QString> password;
    QStringList items;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i].rfind("--password=", 0) == 0)
            password = q(args[i].substr(11));
        else
            items << q(args[i]);
    }
    if (password)
        parvela::settle_support(); // AES needs HAS_AESZIP; the probe is left out of plain runs
    parvela::compress_zip(items, q(args[0]), password, PROGRESS);
    return 0;
}

int child_extract(const std::vector<std::string> &args)
{
    if (args.size() < 2)
        return 2;
    std::optional<QString> password;
    if (args.size() > 2 && args[2].rfind("--password=", 0) == 0)
        password = q(args[2].substr(11));
    if (password)
        parvela::settle_support();
    parvela::extract_zip(q(args[0]), q(args[1]), password, PROGRESS);
    return 0;
}

const char *const PASSWORD = "bench-password";

struct Options {
    std::vector<fs::path> corpora;
    fs::path work;
    bool verify = false;
    double big_gib = 0;
};

// 7zz x with the links of a real tree (../x.h, links through links) made as they are, where
// 7-Zip would otherwise refuse them and fail the run.
std::vector<std::string> sevenzip_x(const fs::path &dest, const fs::path &archive, bool password = false)
{
    std::vector<std::string> argv{"7zz", "x", "-y", "-snld20", "-bd", "-bso0", "-bsp0"};
    if (password)
        argv.push_back(std::string("-p") + PASSWORD);
    argv.push_back("-o" + dest.string());
    argv.push_back(archive.string());
    return argv;
}

// Compresses a set with every contender, then extracts the Info-ZIP archive with every
// contender, so that all extractors read the same bytes. The peers store links as links (-y,
// -snl); Parvela stores a link to a file as that file and leaves out the others.
void bench_set(const Options &o, const CorpusSet &cs, bool with_7z, std::vector<Row> &rows)
{
    const std::string set = cs.name;
    const fs::path src = cs.path();
    const long long bytes = tree_bytes(src);
    const fs::path out = o.work / set;
    remove_tree(out);
    fs::create_directories(out);
    warm(src);

    const std::string cgroup = set + ": compress";
    auto compress_row = [&](const std::string &tool, const fs::path &archive, const Measure &m) {
        rows.push_back({cgroup, tool, m, bytes, file_size_or(archive), {}});
        std::fprintf(stderr, "  %-12s %-16s %.2f s\n", cgroup.c_str(), tool.c_str(), m.wall);
    };
    const fs::path a_parvela = out / "parvela.zip", a_zip = out / "infozip.zip", a_7z = out / "7zz.zip";
    compress_row("parvela", a_parvela, run_self("zip-compress", {a_parvela.string(), src.string()}));
    compress_row("zip -6", a_zip, run_child({"zip", "-6", "-r", "-y", "-q", a_zip.string(), set}, cs.corpus.string()));
    if (with_7z)
        compress_row("7zz -mx=5", a_7z,
                     run_child({"7zz", "a", "-tzip", "-mx=5", "-snl", "-bd", "-bso0", "-bsp0", a_7z.string(), set},
                               cs.corpus.string()));

    const std::string xgroup = set + ": extract";
    auto extract_row = [&](const std::string &tool, const fs::path &dest, const Measure &m) {
        Row r{xgroup, tool, m, bytes, -1, {}};
        std::string why;
        if (o.verify && m.ok())
            r.note = same_tree(src, dest / set, &why) ? "verified" : "DIFFERS " + why;
        rows.push_back(r);
        std::fprintf(stderr, "  %-12s %-16s %.2f s\n", xgroup.c_str(), tool.c_str(), m.wall);
        remove_tree(dest);
    };
    const fs::path x = out / "x";
    remove_tree(x);
    extract_row("parvela", x, run_self("zip-extract", {a_zip.string(), x.string()}));
    extract_row("unzip", x, run_child({"unzip", "-q", "-o", a_zip.string(), "-d", x.string()}));
    if (with_7z)
        extract_row("7zz x", x, run_child(sevenzip_x(x, a_zip)));
    if (set != "mixed") {
        // The floor for writing a tree of many files: copying it.
        fs::create_directories(x);
        extract_row("cp -r", x, run_child({"cp", "-r", src.string(), (x / set).string()}));
    }

    // Parvela's own archive must read back with the peers (and itself) too.
    if (o.verify) {
        const Measure t = run_child({"unzip", "-tqq", a_parvela.string()});
        std::fprintf(stderr, "  unzip -t of parvela.zip: %s\n", t.ok() ? "ok" : "FAILED");
    }

    // WinZip AES-256: Parvela and 7-Zip (Info-ZIP has only the traditional cipher), and
    // Parvela's own plain compression of the same files for the cost of the cipher.
    if (with_7z) {
        const std::string egroup = set + ": AES-256";
        const fs::path e_parvela = out / "parvela-aes.zip", e_7z = out / "7zz-aes.zip";
        Measure m = run_self("zip-compress", {e_parvela.string(), std::string("--password=") + PASSWORD, src.string()});
        Row r{egroup, "parvela", m, bytes, file_size_or(e_parvela), {}};
        if (o.verify)
            r.note = run_child({"7zz", "t", std::string("-p") + PASSWORD, e_parvela.string()}).ok() ? "7zz t ok" : "7zz t FAILED";
        rows.push_back(r);
        m = run_child({"7zz", "a", "-tzip", "-mx=5", "-mem=AES256", std::string("-p") + PASSWORD, "-snl", "-bd", "-bso0",
                       "-bsp0", e_7z.string(), set},
                      cs.corpus.string());
        rows.push_back({egroup, "7zz -mx=5", m, bytes, file_size_or(e_7z), {}});
        for (const Row &plain : std::vector<Row>(rows))
            if (plain.group == cgroup && plain.tool == "parvela")
                rows.push_back({egroup, "parvela plain", plain.m, bytes, plain.output_bytes, "the compress row"});
        for (const auto &[whose, archive] : {std::pair<std::string, fs::path>{"7-Zip's", e_7z}, {"ours", e_parvela}}) {
            const std::string dgroup = set + ": AES-256 extract " + whose;
            extract_row("parvela", x, run_self("zip-extract", {archive.string(), x.string(), std::string("--password=") + PASSWORD}));
            rows.back().group = dgroup;
            extract_row("7zz x", x, run_child(sevenzip_x(x, archive, true)));
            rows.back().group = dgroup;
        }
    }
    remove_tree(out);
}

// One big incompressible file: memory must stay flat (under 100 MiB) however large it is.
int bench_big_file(const Options &o)
{
    const fs::path dir = o.work / "bigfile";
    remove_tree(dir);
    fs::create_directories(dir);
    const long long bytes = static_cast<long long>(o.big_gib * 1024 * 1024 * 1024);
    const fs::path file = dir / "big.bin";
    std::fprintf(stderr, "writing %s (%.2f GiB)...\n", file.c_str(), o.big_gib);
    if (!write_noise_file(file, bytes)) {
        std::fprintf(stderr, "cannot write %s\n", file.c_str());
        return 1;
    }
    std::vector<Row> rows;
    const fs::path a_parvela = dir / "parvela.zip", a_zip = dir / "infozip.zip";
    std::fprintf(stderr, "compressing...\n");
    rows.push_back({"big: compress", "parvela", run_self("zip-compress", {a_parvela.string(), file.string()}), bytes,
                    file_size_or(a_parvela), {}});
    rows.push_back({"big: compress", "zip -6", run_child({"zip", "-6", "-q", a_zip.string(), "big.bin"}, dir.string()),
                    bytes, file_size_or(a_zip), {}});
    std::fprintf(stderr, "extracting...\n");
    const fs::path x = dir / "x";
    rows.push_back({"big: extract", "parvela", run_self("zip-extract", {a_parvela.string(), x.string()}), bytes, -1, {}});
    const bool same = file_size_or(x / "big.bin") == bytes &&
                      run_child({"cmp", "-s", file.string(), (x / "big.bin").string()}).exit_code == 0;
    rows.back().note = same ? "verified" : "DIFFERS";
    remove_tree(x);
    rows.push_back({"big: extract", "unzip", run_child({"unzip", "-q", "-o", a_parvela.string(), "-d", x.string()}),
                    bytes, -1, "reads parvela.zip"});
    print_table(rows);
    const long limit_kib = 100 * 1024;
    const bool pass = rows[0].m.ok() && rows[2].m.ok() && rows[0].m.peak_kib < limit_kib &&
                      rows[2].m.peak_kib < limit_kib && same;
    std::printf("\nparvela peak memory: compress %.1f MiB, extract %.1f MiB (limit 100 MiB): %s\n",
                rows[0].m.peak_kib / 1024.0, rows[2].m.peak_kib / 1024.0, pass ? "PASS" : "FAIL");
    remove_tree(dir);
    return pass ? 0 : 1;
}

int usage()
{
    std::fprintf(stderr, "usage: zip_bench CORPUS... [--work DIR] [--verify]\n"
                         "       zip_bench --big-file [GIB] [--work DIR]\n"
                         "Each CORPUS is a folder made by bench/make-corpus (mixed and small) or bench/make-corpus --real\n"
                         "(real); give both to run both.\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    parvela::settle_local_time(); // as the program does: libzip's mktime per entry reads no zone file
    if (auto rc = child_main(argc, argv, {{"zip-compress", child_compress}, {"zip-extract", child_extract}}))
        return *rc;

    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--work" && i + 1 < argc)
            o.work = argv[++i];
        else if (a == "--verify")
            o.verify = true;
        else if (a == "--big-file") {
            o.big_gib = 2;
            if (i + 1 < argc && argv[i + 1][0] != '-')
                o.big_gib = std::atof(argv[++i]);
        } else if (!a.empty() && a[0] != '-')
            o.corpora.push_back(fs::absolute(a));
        else
            return usage();
    }
    if (o.work.empty())
        o.work = fs::temp_directory_path() / "parvela-zip-bench";
    fs::create_directories(o.work);
    o.work = fs::absolute(o.work);

    if (o.big_gib > 0)
        return bench_big_file(o);
    if (o.corpora.empty())
        return usage();
    if (!have_program("zip") || !have_program("unzip")) {
        std::fprintf(stderr, "zip and unzip are needed (Debian: apt install zip unzip)\n");
        return 1;
    }
    const bool with_7z = have_program("7zz");
    if (!with_7z)
        std::fprintf(stderr, "7zz not found: its rows are left out\n");

    const std::vector<CorpusSet> sets = find_sets(o.corpora);
    if (sets.empty()) {
        std::fprintf(stderr, "no mixed, small or real folder in the corpora given; run bench/make-corpus first\n");
        return 1;
    }
    std::vector<Row> rows;
    for (const CorpusSet &s : sets) {
        std::fprintf(stderr, "%s (%lld files, %s MiB)\n", s.name.c_str(), tree_files(s.path()),
                     mib(static_cast<double>(tree_bytes(s.path()))).c_str());
        bench_set(o, s, with_7z, rows);
    }
    print_table(rows);
    bool all_ok = true;
    for (const Row &r : rows)
        all_ok = all_ok && r.m.ok() && r.note.find("DIFFERS") == std::string::npos && r.note.find("FAILED") == std::string::npos;
    return all_ok ? 0 : 1;
}
