#pragma once
// Shared pieces of the benchmark programs (bench/*_bench.cpp): running a peer tool or one of
// our own engine calls as a child process with its wall time, CPU time and peak memory, folder
// sizes, and a table printer with ratios against a reference row.
//
// Every measured operation runs in a fresh child process, Parvela's engine included: the
// program re-executes itself with "--child OP ARGS..." (see child_main), so the peak resident
// size comes from wait4() for every contender in the same way, without the bench's own memory.
// Linux only, like the rest of bench/.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace bench {

namespace fs = std::filesystem;

struct Measure {
    double wall = 0;        // seconds, measured by the parent around fork .. wait4
    double cpu = 0;         // user + system seconds of the child (and its waited-for children)
    long peak_kib = 0;      // peak resident set of the child, KiB (ru_maxrss)
    int exit_code = -1;     // -1: did not start or died by a signal
    double inner = -1;      // seconds the child itself reported for the operation (engine calls), or -1
    bool ok() const { return exit_code == 0; }
};

inline double now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Runs argv (no shell) in cwd, output to /dev/null unless `show_output`. The child's first line
// on stdout that starts with "inner-seconds " is taken as its own timing of the operation.
inline Measure run_child(const std::vector<std::string> &argv, const std::string &cwd = {},
                         bool show_output = false)
{
    Measure m;
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return m;
    // What the previous contender wrote is flushed first: otherwise its write-back falls into
    // the next one's time (most of all into the first extraction after a few compressions).
    sync();
    const double t0 = now();
    const pid_t pid = fork();
    if (pid < 0) {
        close(pipefd[0]);
        close(pipefd[1]);
        return m;
    }
    if (pid == 0) {
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(127);
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        if (!show_output) {
            dup2(devnull, 2);
        }
        // stdout goes to the pipe so an engine child can report its inner timing; a peer
        // tool's chatter is read and dropped.
        dup2(pipefd[1], 1);
        close(pipefd[0]);
        close(pipefd[1]);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(pipefd[1]);
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(pipefd[0], buf, sizeof buf);
        if (n <= 0)
            break;
        if (out.size() < (1 << 16))
            out.append(buf, static_cast<size_t>(n));
        if (show_output)
            fwrite(buf, 1, static_cast<size_t>(n), stdout);
    }
    close(pipefd[0]);
    int status = 0;
    struct rusage ru {};
    while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
    }
    m.wall = now() - t0;
    m.cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    m.peak_kib = ru.ru_maxrss;
    m.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const auto pos = out.find("inner-seconds ");
    if (pos != std::string::npos)
        m.inner = std::atof(out.c_str() + pos + 14);
    return m;
}

// The running program, to start it again as a child (still this very binary when the file
// has been rebuilt meanwhile).
inline std::string self_exe() { return "/proc/self/exe"; }

// An in-process operation run by "--child NAME ARGS...": returns 0 on success.
using ChildOp = std::function<int(const std::vector<std::string> &args)>;

// Call first thing in main: when argv is "--child NAME ARGS...", runs that operation, prints
// "inner-seconds S" and returns its exit code; otherwise returns nothing and the bench goes on.
inline std::optional<int> child_main(int argc, char **argv, const std::map<std::string, ChildOp> &ops)
{
    if (argc < 3 || std::strcmp(argv[1], "--child") != 0)
        return std::nullopt;
    const auto it = ops.find(argv[2]);
    if (it == ops.end()) {
        std::fprintf(stderr, "unknown child operation %s\n", argv[2]);
        return 2;
    }
    std::vector<std::string> args(argv + 3, argv + argc);
    const double t0 = now();
    int rc = 1;
    try {
        rc = it->second(args);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s failed: %s\n", argv[2], e.what());
        rc = 1;
    }
    std::printf("inner-seconds %.6f\n", now() - t0);
    std::fflush(stdout);
    return rc;
}

// Runs one of this program's own child operations in a fresh process.
inline Measure run_self(const std::string &op, const std::vector<std::string> &args, bool show_output = false)
{
    std::vector<std::string> argv{self_exe(), "--child", op};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_child(argv, {}, show_output);
}

// A file's size, or -1 when it cannot be read (an archive a contender failed to write).
inline long long file_size_or(const fs::path &p)
{
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? -1 : static_cast<long long>(n);
}

// Bytes in the regular files under a path (a file's own size for a file); links not followed.
inline long long tree_bytes(const fs::path &p)
{
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(p, ec)))
        return static_cast<long long>(fs::file_size(p, ec));
    long long total = 0;
    for (fs::recursive_directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec) && !it->is_symlink(ec))
            total += static_cast<long long>(it->file_size(ec));
    }
    return total;
}

inline long long tree_files(const fs::path &p)
{
    std::error_code ec;
    long long n = 0;
    for (fs::recursive_directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec))
            ++n;
    return n;
}

inline void remove_tree(const fs::path &p)
{
    std::error_code ec;
    fs::remove_all(p, ec);
}

inline bool same_bytes(const fs::path &a, const fs::path &b)
{
    std::error_code ec;
    if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec)
        return false;
    FILE *fa = std::fopen(a.c_str(), "rb");
    FILE *fb = std::fopen(b.c_str(), "rb");
    bool same = fa && fb;
    static std::vector<char> ba(1 << 20), bb(1 << 20);
    while (same) {
        const size_t na = std::fread(ba.data(), 1, ba.size(), fa);
        const size_t nb = std::fread(bb.data(), 1, bb.size(), fb);
        same = na == nb && std::memcmp(ba.data(), bb.data(), na) == 0;
        if (na == 0)
            break;
    }
    if (fa)
        std::fclose(fa);
    if (fb)
        std::fclose(fb);
    return same;
}

// True when the extracted tree `b` holds exactly the regular files of `a`, with the same bytes.
// Links are what the tools disagree on, so they are judged apart: a link in `a` to a regular
// file may come out as that file's copy (it was stored as the file) or not at all (it was
// stored as a link, which the extractor made or skipped); links that lead nowhere or to folders
// must not come out as files. Links in `b` are not looked at, nor followed.
inline bool same_tree(const fs::path &a, const fs::path &b, std::string *why = nullptr)
{
    auto fail = [&](const std::string &w) {
        if (why)
            *why = w;
        return false;
    };
    std::map<std::string, fs::path> must, may;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(a, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string rel = it->path().lexically_relative(a).string(); // not fs::relative: it resolves links
        if (it->is_symlink(ec)) {
            if (fs::is_regular_file(it->path(), ec))
                may[rel] = it->path();
        } else if (it->is_regular_file(ec)) {
            must[rel] = it->path();
        }
    }
    if (ec)
        return fail("cannot walk " + a.string());
    size_t found = 0;
    for (fs::recursive_directory_iterator it(b, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_symlink(ec) || !it->is_regular_file(ec))
            continue;
        const std::string rel = it->path().lexically_relative(b).string();
        const auto m = must.find(rel);
        const fs::path *src = m != must.end() ? &m->second : nullptr;
        if (!src) {
            const auto o = may.find(rel);
            if (o == may.end())
                return fail("only in the extracted tree: " + rel);
            src = &o->second;
        } else {
            ++found;
        }
        if (!same_bytes(*src, it->path()))
            return fail("differs: " + rel);
    }
    if (ec)
        return fail("cannot walk " + b.string());
    if (found != must.size())
        return fail(std::to_string(must.size() - found) + " files missing");
    return true;
}

inline bool have_program(const std::string &name)
{
    return run_child({"sh", "-c", "command -v \"$0\" >/dev/null", name}).exit_code == 0;
}

// Reads every file under p once, so that every contender starts from the same warm page cache
// and no one pays for the first cold read.
inline void warm(const fs::path &p) { run_child({"sh", "-c", "find \"$0\" -type f -exec cat {} + >/dev/null", p.string()}); }

inline std::string mib(double bytes) { char b[32]; std::snprintf(b, sizeof b, "%.1f", bytes / 1048576.0); return b; }

// One row of a results table.
struct Row {
    std::string group;      // e.g. "mixed: compress"
    std::string tool;       // e.g. "parvela", "zip -6", "7zz -mx=5"
    Measure m;
    long long input_bytes = 0;   // bytes the operation processed (uncompressed side)
    long long output_bytes = -1; // archive size for compression, -1 when not meaningful
    std::string note;            // e.g. "FAILED" or "verify ok"
};

// Prints rows grouped by `group`; within a group the first row is the reference, and every
// other row shows its time, size and memory as multiples of that reference.
inline void print_table(const std::vector<Row> &rows)
{
    std::printf("\n%-28s %-16s %9s %9s %9s %11s %9s %7s %7s %7s  %s\n", "operation", "tool", "wall s", "cpu s",
                "MiB/s", "output MiB", "peak MiB", "t/ref", "sz/ref", "mem/ref", "note");
    std::string group;
    const Row *ref = nullptr;
    for (const Row &r : rows) {
        if (r.group != group) {
            group = r.group;
            ref = &r;
            std::printf("%s\n", std::string(134, '-').c_str());
        }
        const double mbps = r.m.wall > 0 ? r.input_bytes / 1048576.0 / r.m.wall : 0;
        auto ratio = [](double a, double b) {
            char buf[16];
            if (b <= 0 || a < 0)
                return std::string("-");
            std::snprintf(buf, sizeof buf, "%.2f", a / b);
            return std::string(buf);
        };
        const bool is_ref = ref == &r;
        std::printf("%-28s %-16s %9.2f %9.2f %9.1f %11s %9.1f %7s %7s %7s  %s\n", r.group.c_str(), r.tool.c_str(),
                    r.m.wall, r.m.cpu, mbps, r.output_bytes >= 0 ? mib(static_cast<double>(r.output_bytes)).c_str() : "-",
                    r.m.peak_kib / 1024.0, is_ref ? "1.00" : ratio(r.m.wall, ref->m.wall).c_str(),
                    r.output_bytes < 0 ? "-" : is_ref ? "1.00" : ratio(static_cast<double>(r.output_bytes), static_cast<double>(ref->output_bytes)).c_str(),
                    is_ref ? "1.00" : ratio(static_cast<double>(r.m.peak_kib), static_cast<double>(ref->m.peak_kib)).c_str(),
                    (r.m.ok() ? r.note : "FAILED (exit " + std::to_string(r.m.exit_code) + ") " + r.note).c_str());
    }
    std::printf("%s\n", std::string(134, '-').c_str());
    std::printf("t/ref, sz/ref, mem/ref: wall time, output size and peak memory as multiples of the group's first row.\n"
                "MiB/s: uncompressed bytes per wall second. cpu s above wall s means the tool used several cores.\n");
}

// A folder of a corpus that a bench runs on: "mixed" and "small" (bench/make-corpus DIR) or
// "real" (bench/make-corpus --real DIR); `corpus` is the folder holding it.
struct CorpusSet {
    fs::path corpus;
    std::string name;
    fs::path path() const { return corpus / name; }
};

// The sets found in the given corpus folders, in the order given.
inline std::vector<CorpusSet> find_sets(const std::vector<fs::path> &corpora)
{
    std::vector<CorpusSet> sets;
    for (const fs::path &c : corpora)
        for (const char *name : {"mixed", "small", "real"})
            if (fs::is_directory(c / name))
                sets.push_back({c, name});
    return sets;
}

// Contenders of one group run in turns, `n` rounds, each round in another order (A B C, then
// C B A, then B C A, ...), and the fastest run of each is kept: a shared machine's changing load
// then falls on all of them alike. `before` runs before every run (removing the output), `after`
// after the last one (checking the output).
struct Entrant {
    std::string tool;
    std::function<Measure()> run;
    std::function<void()> before = {};
    std::function<void()> after = {};
    Measure best = {};
    int runs = 0;
};

inline void take_turns(int n, std::vector<Entrant> &cs)
{
    const size_t k = cs.size();
    for (int round = 0; round < n; ++round) {
        for (size_t j = 0; j < k; ++j) {
            size_t idx = (j + size_t(round / 2)) % k;
            if (round % 2 == 1)
                idx = k - 1 - idx;
            Entrant &c = cs[idx];
            if (c.before)
                c.before();
            const Measure m = c.run();
            // A failure is kept (and ends that contender's runs): it must show in the table.
            if (c.runs == 0 || (c.best.ok() && (!m.ok() || m.wall < c.best.wall)))
                c.best = m;
            ++c.runs;
            if (round == n - 1 && c.after)
                c.after();
        }
    }
}

// Writes `bytes` of deterministic, incompressible data to `path` (xorshift64*), in 1 MiB blocks.
inline bool write_noise_file(const fs::path &path, long long bytes, unsigned long long seed = 88172645463325252ull)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    std::vector<unsigned long long> block(1 << 17);
    unsigned long long x = seed;
    long long left = bytes;
    while (left > 0) {
        for (auto &w : block) {
            x ^= x >> 12;
            x ^= x << 25;
            x ^= x >> 27;
            w = x * 2685821657736338717ull;
        }
        const size_t n = static_cast<size_t>(std::min<long long>(left, static_cast<long long>(block.size() * 8)));
        if (std::fwrite(block.data(), 1, n, f) != n) {
            std::fclose(f);
            return false;
        }
        left -= static_cast<long long>(n);
    }
    return std::fclose(f) == 0;
}

} // namespace bench
