#pragma once
// Deflate on every core, the way pigz does it: the input is cut into blocks, each block is
// compressed on its own by zlib, primed with the 32 KiB before it as dictionary (so matches
// reach back across the cut as in one stream) and ended with a sync flush (so it ends on a byte
// boundary and the next block's bits can follow). Joined in order, the blocks are one valid raw
// Deflate stream; the last one ends with Z_FINISH. The CRC-32 of the whole is combined from the
// blocks' own (crc32_combine). The output is within a few bytes per block of one zlib stream at
// the same level.
//
// Memory is bounded: a pool holds at most `max_queued` full blocks' worth of bytes (input while
// waiting, output until taken; a small file counts for its size), plus one zlib stream per
// worker.
#include <QString>
#include <QtGlobal>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace parvela {

// CRC-32 as zlib's crc32_z and gzip compute it (libdeflate's, several times as fast).
quint32 _crc32(quint32 crc, const void *data, size_t n);

// Input bytes per block: large enough that the dictionary and flush cost nothing measurable,
// small enough that one file of a few MiB already keeps several cores busy.
constexpr qint64 DEFLATE_BLOCK = 256 * 1024;
constexpr qint64 DEFLATE_DICT = 32 * 1024;

struct DeflateBlock {
    qint64 stream = 0;       // which stream (e.g. ZIP entry) the block belongs to
    std::vector<char> dict;  // up to 32 KiB of the same stream just before `in`
    std::vector<char> in;
    QString path;            // instead of `in`: the worker reads this whole file itself
    qint64 expect = 0;       // with `path`: the file's size when it was looked at
    bool first = false;      // opens its stream
    bool last = false;       // ends its stream (Z_FINISH)
    QString error;           // set by the producer instead of data: the stream failed here

    // Filled by the pool (`in` and `dict` are released then).
    qint64 size = 0;         // bytes of `in`
    std::vector<char> out;
    quint32 crc = 0;         // CRC-32 of `in`
    bool done = false;
    bool taken = false;      // a worker has started on it
    qint64 cost = 0;         // what it counts against the pool's bound
    std::shared_ptr<void> attached; // whatever the pool's finisher leaves for the consumer
};

// Compresses one block on the calling thread with `zs`, a raw deflate stream (windowBits -15)
// made by deflateInit2; reset and reused. A block that deflate could not shorten (see
// _incompressible) goes through `store` instead, a raw stream at level 0, when one is given.
// Throws ArchiveError when zlib fails.
void _deflate_block(void *zs, void *store, DeflateBlock &b);

// Whether deflate, at any level, could shorten `data` by no more than a trace: its bytes are
// near-uniformly frequent (at least 7.99 bits of order-0 entropy a byte, which bounds what
// Huffman codes save to 0.13 %) and hardly any 4 bytes repeat within the 32 KiB deflate looks
// back over. Compressed, encrypted and media data look like that; deflate spends as long on it
// as on text to end up with stored blocks. Blocks under 64 KiB are never taken for it.
bool _incompressible(const char *data, size_t n);

// Worker threads compressing blocks; blocks come out in the order they went in.
class DeflatePool {
public:
    DeflatePool(int level, int threads, int max_queued);
    ~DeflatePool(); // cancels and joins
    DeflatePool(const DeflatePool &) = delete;
    DeflatePool &operator=(const DeflatePool &) = delete;

    // Work the workers do on each block once it is compressed, before it is handed out (such as
    // encrypting it); throws to fail the block. Set before the first push.
    void set_finisher(std::function<void(DeflateBlock &)> finish) { _finisher = std::move(finish); }

    // Queues a block, waiting while the pool is full. False once cancelled.
    bool push(std::unique_ptr<DeflateBlock> b);
    // The oldest block once it is compressed (or carries an error); nullptr when the pool was
    // cancelled, or closed with nothing left, or (without `wait`) when it is not ready yet.
    std::unique_ptr<DeflateBlock> pop(bool wait = true);
    // No more blocks will be pushed.
    void close();
    // Wakes every waiter; push and pop fail from now on.
    void cancel();
    bool cancelled() const;

    int threads() const { return int(_workers.size()); }

private:
    void work();

    int _level;
    qint64 _limit;            // bytes
    qint64 _load = 0;         // cost of the blocks in _order
    int _idle = 0;            // workers waiting for a block
    bool _space_wanted = false;
    mutable std::mutex _m;
    std::condition_variable _cv_work, _cv_done, _cv_space;
    std::deque<std::unique_ptr<DeflateBlock>> _order; // every block not yet popped, in order
    std::deque<DeflateBlock *> _todo;                 // those no worker has taken
    bool _closed = false, _cancelled = false;
    std::function<void(DeflateBlock &)> _finisher;
    std::vector<std::thread> _workers;
};

// Queues the file at `path` (of `size` bytes when it was looked at) as stream `stream` on
// `pool`. A file of up to one block is queued by name and opened and read by a worker, so many
// small files are read side by side; a larger one is read here into blocks, calling
// `counted(n)` after each n bytes read. A file that cannot be opened or read ends its stream
// with a block carrying the error; false when that happened here. Throws ArchiveError once the
// pool is cancelled.
bool _feed_file(DeflatePool &pool, qint64 stream, const QString &path, qint64 size,
                const std::function<void(qint64)> &counted);

// One stream written through a pool: raw Deflate, or a gzip member (RFC 1952: header, raw
// Deflate, CRC-32 and length). Bytes come in through write() in any amounts; the compressed
// stream goes out through `sink` in order, on the writing thread. Not thread-safe itself.
class ParallelDeflateWriter {
public:
    enum class Wrap { Raw, Gzip };
    using Sink = std::function<void(const char *data, qint64 n)>; // throws to fail

    ParallelDeflateWriter(Sink sink, int level, Wrap wrap, int threads);
    ~ParallelDeflateWriter();

    void write(const char *data, qint64 n);
    // Compresses what is left, writes the end of the stream (and the gzip trailer).
    void finish();

    quint32 crc() const { return _crc; }
    qint64 bytes_in() const { return _in; }
    qint64 bytes_out() const { return _out; }

private:
    void submit(bool last);
    bool take(bool wait);
    void emit_bytes(const char *data, qint64 n);

    Sink _sink;
    int _level;
    Wrap _wrap;
    DeflatePool _pool;
    std::vector<char> _cur;   // input not yet submitted
    std::vector<char> _dict;  // the last 32 KiB submitted
    int _max_queued;
    qint64 _queued = 0;       // blocks pushed and not yet written out
    quint32 _crc = 0;
    qint64 _in = 0, _out = 0;
    bool _finished = false;
};

} // namespace parvela
