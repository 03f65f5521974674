// One ZIP of many small entries: listing and extraction time and peak memory at 10,000 and at
// 100,000 entries, side by side with unzip, so that "memory stays flat" shows as the growth per
// entry between the two sizes. Each operation runs in a fresh child process (bench_common.h).
//
//   many_entries_bench [--work DIR] [--counts 10000,100000] [--also OTHER_BUILD_OF_THIS_BENCH]
//
// --also runs the same operations through another build of this program (an older engine, say)
// as extra rows, so a change is measured against its predecessor in the same run.
#include "bench_common.h"

#include "engine/parallel_work.h"
#include "engine/zip_archive.h"

#include <QString>

#include <zip.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace bench;

namespace {

QString q(const std::string &s) { return QString::fromStdString(s); }

const std::map<std::string, ChildOp> OPS = {
    {"list",
     [](const std::vector<std::string> &a) {
         const auto rows = parvela::list_zip(q(a.at(0)));
         return rows.empty() ? 1 : 0;
     }},
    {"extract",
     [](const std::vector<std::string> &a) {
         // With a progress callback, as the application extracts.
         parvela::extract_zip(q(a.at(0)), q(a.at(1)), std::nullopt, [](qint64, qint64, double) {});
         return 0;
     }},
};

// `count` stored entries of a few bytes in 1000 folders, written by libzip from memory.
bool make_zip(const fs::path &path, int count)
{
    int err = 0;
    zip_t *z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z)
        return false;
    std::vector<std::string> data(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "d%03d/file_%06d.txt", i % 1000, i);
        data[size_t(i)] = std::to_string(i);
        data[size_t(i)].insert(0, 1, 'x').push_back('\n');
        zip_source_t *s = zip_source_buffer(z, data[size_t(i)].data(), data[size_t(i)].size(), 0);
        const zip_int64_t idx = s ? zip_file_add(z, name, s, 0) : -1;
        if (idx < 0 || zip_set_file_compression(z, zip_uint64_t(idx), ZIP_CM_STORE, 0) < 0) {
            zip_discard(z);
            return false;
        }
    }
    return zip_close(z) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::string(argv[1]) == "--make-zip")
        return make_zip(argv[2], std::atoi(argv[3])) ? 0 : 1;
    if (auto rc = child_main(argc, argv, OPS)) {
        return *rc;
    }
    parvela::settle_local_time();
    fs::path work = fs::temp_directory_path() / "parvela-many-entries";
    std::vector<int> counts{10000, 100000};
    std::string also;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--work")
            work = argv[i + 1];
        else if (opt == "--also")
            also = argv[i + 1];
        else if (opt == "--counts") {
            counts.clear();
            for (const char *p = argv[i + 1]; *p;) {
                counts.push_back(std::atoi(p));
                while (*p && *p != ',')
                    ++p;
                if (*p == ',')
                    ++p;
            }
        }
    }
    fs::create_directories(work);
    const bool have_unzip = have_program("unzip");

    std::vector<Row> rows;
    struct Peak {
        int count;
        long list_kib, extract_kib;
        double list_s, extract_s;
    };
    std::vector<Peak> peaks;
    for (const int n : counts) {
        const fs::path zip = work / ("entries-" + std::to_string(n) + ".zip");
        // Written by a child: a child started later inherits the peak of the memory its parent
        // holds when it forks (Linux keeps ru_maxrss across exec), and libzip's table of 100,000
        // entries would show as every tool's peak.
        if (!fs::exists(zip) && !run_child({self_exe(), "--make-zip", zip.string(), std::to_string(n)}).ok()) {
            std::fprintf(stderr, "cannot write %s\n", zip.c_str());
            return 1;
        }
        const long long bytes = tree_bytes(zip);
        const std::string tag = std::to_string(n / 1000) + "k";
        Peak p{n, 0, 0, 0, 0};

        Row list{"list " + tag, "parvela", run_self("list", {zip.string()}), bytes, -1, ""};
        p.list_kib = list.m.peak_kib;
        p.list_s = list.m.wall;
        rows.push_back(list);
        if (!also.empty())
            rows.push_back({"list " + tag, "--also build", run_child({also, "--child", "list", zip.string()}), bytes, -1, ""});
        if (have_unzip)
            rows.push_back({"list " + tag, "unzip -l", run_child({"unzip", "-l", zip.string()}), bytes, -1, ""});

        const fs::path out = work / ("out-" + tag);
        remove_tree(out);
        Row ex{"extract " + tag, "parvela", run_self("extract", {zip.string(), out.string()}), bytes, -1, ""};
        ex.note = tree_files(out) == n ? "all files" : "FILES MISSING";
        p.extract_kib = ex.m.peak_kib;
        p.extract_s = ex.m.wall;
        rows.push_back(ex);
        remove_tree(out);
        if (!also.empty()) {
            Row other{"extract " + tag, "--also build", run_child({also, "--child", "extract", zip.string(), out.string()}),
                      bytes, -1, ""};
            other.note = tree_files(out) == n ? "all files" : "FILES MISSING";
            rows.push_back(other);
            remove_tree(out);
        }
        if (have_unzip) {
            Row uz{"extract " + tag, "unzip -q", run_child({"unzip", "-q", zip.string(), "-d", out.string()}), bytes, -1, ""};
            uz.note = tree_files(out) == n ? "all files" : "FILES MISSING";
            rows.push_back(uz);
            remove_tree(out);
        }
        peaks.push_back(p);
    }
    print_table(rows);
    std::printf("\n%d worker threads. Growth from the first to the last size:\n", parvela::worker_count());
    if (peaks.size() >= 2) {
        const Peak &a = peaks.front(), &b = peaks.back();
        const double more = double(b.count - a.count);
        std::printf("  list:    peak %.1f -> %.1f MiB (x%.2f), %.0f bytes per extra entry; time x%.2f for x%.1f entries\n",
                    a.list_kib / 1024.0, b.list_kib / 1024.0, double(b.list_kib) / double(a.list_kib),
                    (b.list_kib - a.list_kib) * 1024.0 / more, b.list_s / a.list_s, double(b.count) / a.count);
        std::printf("  extract: peak %.1f -> %.1f MiB (x%.2f), %.0f bytes per extra entry; time x%.2f for x%.1f entries\n",
                    a.extract_kib / 1024.0, b.extract_kib / 1024.0, double(b.extract_kib) / double(a.extract_kib),
                    (b.extract_kib - a.extract_kib) * 1024.0 / more, b.extract_s / a.extract_s, double(b.count) / a.count);
    }
    return 0;
}
