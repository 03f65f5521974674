#pragma once
// Driving the 7-Zip command-line program: the argument vectors, the password on standard input,
// the technical listing (`l -slt`), the percentage output of `-bsp1`, and the mapping of its exit
// codes and messages to one error text. Nothing here decides what to extract; see sevenzip_archive.cpp.
#include "engine/archive_error.h"
#include "engine/listing.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QIODevice>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace parvela::sevenzip {

// One entry of a technical listing, as 7-Zip printed it.
struct Entry {
    QString path;                 // control characters come out as '_' (7-Zip replaces them)
    std::optional<qint64> size;
    std::optional<qint64> packed; // absent for all but the first file of a solid block
    std::optional<qint64> block;  // the solid block (7z folder) that holds the data; none for folders and empty files
    QString modified;             // "YYYY-MM-DD HH:MM" in the child's time zone, or empty
    bool folder = false;
    bool link = false;            // symbolic link, or a Windows reparse point
    bool special = false;         // device, fifo, socket or a file type this parser does not know
};

// An entry's `modified` read as UTC (a listing run with how.utc), in seconds since the epoch.
std::optional<qint64> utc_seconds(const QString &modified);

// Reads the output of `7z l -slt` as it arrives: the entries after the "----------" line, in
// archive order. Output may be cut anywhere between two feeds.
class SltParser {
public:
    // Called with the archive's count of solid blocks ("Blocks = N") as soon as it is read, before
    // any entry.
    std::function<void(qint64 blocks)> on_blocks;
    void feed(const QByteArray &chunk);
    std::vector<Entry> finish();

private:
    void line(QByteArrayView raw);
    void close_entry();
    QByteArray pending_;
    std::vector<Entry> entries_;
    Entry cur_;
    bool in_entries_ = false;
    bool open_ = false;
};

// The same for a whole listing at once.
std::vector<Entry> parse_slt(const QByteArray &text);

// The listing rows of those entries: folders dropped; an entry without a time shows the time of
// the nearest earlier entry that has one (folders count), or "-".
Listing rows_of(const std::vector<Entry> &entries);

// The solid blocks of an archive shared out among several 7-Zip runs that extract side by side
// into the same private folder, each decoding only its own blocks. Every entry must come out of
// exactly one run: the runs after the first take the files of their blocks by name (-i@), and the
// first takes everything the others do not (-x@ with the same names), so an entry that 7-Zip
// knows by another name than its listing shows (a line break shown as '_', a name that is not
// UTF-8) is extracted by the first run whatever block it is in, and never by two.
// An archive of a single block is cut in two, in archive order, from SPLIT_ONE_BLOCK_FROM runs
// on, where its files are many for their bytes (a fifth of the weight or more is the files'
// own): both runs decode all of it, each writes half.
// Empty when the listing gives no two groups: one run does the whole archive then.
struct Share {
    QStringList names; // the files of the share's blocks, as listed; the first share's are left implicit
};
constexpr int SPLIT_ONE_BLOCK_FROM = 6;
std::vector<Share> share_blocks(const std::vector<Entry> &entries, int runs);

// Reads `-bsp1 -bb1` output as it arrives: percentages (of all bytes) and the "+ name" lines
// 7-Zip prints when it starts on a file. Output may be cut anywhere between two calls.
class ProgressParser {
public:
    std::function<void(int percent)> on_percent;
    std::function<void(const QString &name)> on_added;
    void feed(const QByteArray &chunk);

private:
    void token(const QByteArray &t);
    QByteArray pending_;
};

// Argument vectors (without the program). The archive goes after "--", and wildcard matching is
// off (-spd), so no name is ever read as a switch, a list file or a pattern. The items to pack and
// the entries to leave out come in list files (see write_list_file): a Windows command line holds
// only 32767 characters.
// `input_bytes` and `cores` choose the solid and LZMA2 block sizes (block_layout); with 0 bytes
// 7-Zip keeps its own. 7-Zip chooses the thread count itself, within a quarter of the machine's
// memory (-mmemuse).
// `store_links` false: links among the items are followed (their targets' bytes are stored under
// the links' names).
QStringList add_args(const QString &archive, const QString &item_list_file, bool encrypt, qint64 input_bytes = 0,
                     int cores = 1, bool store_links = true);

// How an archive is cut up. 7-Zip decodes its solid blocks one after the other, each on a thread
// or two, and writes the files of all of them from one thread; blocks of their own can be
// extracted side by side by several 7-Zip runs. And LZMA2 compresses its input in blocks side by
// side, two threads to a block, so a solid block keeps every pair of cores busy only when it holds
// one LZMA2 block per pair. So: at least two solid blocks per core (for extracting them in turns,
// the largest first), each one LZMA2 block per pair of cores, an LZMA2 block never below 8 MiB
// nor above 7-Zip's own 256 MiB. Input of 32 MiB or less stays one block (zeros: 7-Zip's own).
struct BlockLayout {
    qint64 solid_bytes = 0;
    qint64 lzma2_bytes = 0;
};
BlockLayout block_layout(qint64 input_bytes, int cores);

// `exclude_list_file`, `include_list_file`: entries left out, or the only ones extracted (either
// may be empty). `threads` > 0: 7-Zip decodes with that many threads (-mmt).
QStringList extract_args(const QString &archive, const QString &exclude_list_file,
                         const QString &include_list_file = {}, int threads = 0);
// Only the entries named in `include_list_file`, of an archive of `type` ("7z", "zip"), with the
// percentages of -bsp1 on standard output.
QStringList extract_some_args(const QString &archive, const QString &type, const QString &include_list_file);
// The data of the one entry named in `include_list_file` of an archive of `type` (7z, zip) on
// standard output, and nothing else.
QStringList extract_to_stdout_args(const QString &archive, const QString &type, const QString &include_list_file);
// `t`: every entry read and checked, nothing written; with an include list, only those entries,
// of an archive of `type` ("7z", "zip").
QStringList test_args(const QString &archive, const QString &type = QStringLiteral("7z"),
                      const QString &include_list_file = {});
// `only`: the listing names only that entry (the archive's own properties come first all the same).
QStringList list_args(const QString &archive, const QString &only = {});

// Writes names one a line for -i@ / -x@, in UTF-8 (-scsUTF-8). 7-Zip trims each line and then
// takes off one pair of double quotes, so every name is quoted. A name with a line break cannot be
// written: ArchiveError.
void write_list_file(QIODevice &file, const QStringList &names);

// How one child is run. The password, when there is one, is written to its standard input
// followed by a newline; 7-Zip reads it only if the archive asks for one (or `a -p` is given).
struct Run {
    QStringList args;
    std::optional<QString> password;
    QString cwd;
    bool utc = false;       // TZ=UTC, so listed times are UTC
    std::function<void(const QByteArray &)> on_output;
    // A child that for this long neither runs nor reads nor writes anything waits for input that
    // will not come (a named pipe put in place of the archive, a terminal): it is stopped. Where
    // the system does not tell (no /proc), there is no such bound.
    int stall_seconds = 60;
    // Asked every 100 ms while the child runs: true stops it (the run then counts as killed).
    // Called on the thread that runs it.
    std::function<bool()> stop;
};

struct Result {
    bool started = true;
    QString start_error;
    bool crashed = false; // died from a signal, or was killed
    bool stalled = false; // stopped after stall_seconds without any sign of work
    int exit_code = 0;
    QByteArray out; // the tail of what it printed (its prompts and summaries are at the end)
    QByteArray err; // the head, in whole lines (its messages come in the entries' order)
    bool err_cut = false; // more followed than err holds
};

// Every child is tied to this process's life: it is killed when this process ends, however it
// ends (a kill -9 included; 7-Zip run with -bsp0 never notices a closed pipe).
Result run(const Run &how);

// Kills the 7-Zip children still running, for a process about to end. Safe from any thread.
void end_children();

// The one error text for a run that did not succeed, or nothing when it succeeded. `archive`
// names the archive in the text; `password_given` tells a prompt for a password from a wrong one.
std::optional<QString> failure_text(const Result &r, const QString &archive, bool password_given);
// The same failure as an error whose reason leaves out the names 7-Zip mentions.
std::optional<ArchiveError> failure(const Result &r, const QString &archive, bool password_given);

// Throws ArchiveError with failure_text() unless the run succeeded.
void check(const Result &r, const QString &archive, bool password_given);

} // namespace parvela::sevenzip
