#include "engine/parallel_deflate.h"
#include "engine/per_thread.h"

#include "engine/archive_error.h"
#include "engine/fs_util.h"

#include <QFile>

#include <libdeflate.h>
#include <zlib.h>

#include <system_error>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace parvela {

namespace {

QString zlib_text(const z_stream &zs, int rc)
{
    return QStringLiteral("Deflate compression failed (zlib %1%2)")
        .arg(rc)
        .arg(zs.msg ? QStringLiteral(": ") + QString::fromUtf8(zs.msg) : QString());
}

} // namespace

namespace {

// The whole of a small file, for a block queued by name. False with `error` set on failure.
bool read_whole(const QString &path, std::vector<char> &in, QString &error)
{
    QFile f(path);
    if (QString why; !open_source_file(f, QIODevice::ReadOnly | QIODevice::Unbuffered, why)) {
        error = QStringLiteral("Cannot open %1: %2").arg(path, why);
        return false;
    }
    in.resize(size_t(std::max<qint64>(f.size(), 0)) + 1);
    size_t got = 0;
    for (;;) {
        if (got == in.size())
            in.resize(in.size() * 2);
        const qint64 r = f.read(in.data() + got, qint64(in.size() - got));
        if (r < 0) {
            error = QStringLiteral("Cannot read %1: %2").arg(path, f.errorString());
            return false;
        }
        if (r == 0)
            break;
        got += size_t(r);
    }
    in.resize(got);
    return true;
}

} // namespace

quint32 _crc32(quint32 crc, const void *data, size_t n) { return libdeflate_crc32(crc, data, n); }

bool _incompressible(const char *data, size_t n)
{
    if (n < 65536)
        return false;
    const auto *p = reinterpret_cast<const unsigned char *>(data);
    // Order-0 entropy in bits a byte of the first `m` bytes.
    auto entropy = [&](size_t m) {
        size_t count[256] = {};
        for (size_t i = 0; i < m; ++i)
            ++count[p[i]];
        double bits = 0;
        for (const size_t c : count)
            if (c)
                bits -= double(c) * std::log2(double(c) / double(m));
        return bits / double(m);
    };
    // Text and most other data fail on their first 16 KiB already (random bytes give 7.99 there).
    if (entropy(16384) < 7.9 || entropy(n) < 7.99)
        return false;
    // Repeats of 4 bytes within the window, found through the last position of each hash (some
    // are missed; real structure repeats everywhere). Random bytes have about one in 130,000.
    constexpr int kHashBits = 16;
    auto &last = per_thread([] { return new std::vector<quint32>(size_t(1) << kHashBits); });
    std::fill(last.begin(), last.end(), 0);
    size_t repeats = 0;
    const size_t allowed = n / 256;
    for (size_t i = 0; i + 4 <= n; ++i) {
        quint32 v;
        std::memcpy(&v, p + i, 4);
        const quint32 h = (v * 2654435761u) >> (32 - kHashBits);
        const size_t prev = last[h]; // position + 1, 0 for none
        last[h] = quint32(i + 1);
        if (prev && i + 1 - prev <= size_t(DEFLATE_DICT) && std::memcmp(p + prev - 1, p + i, 4) == 0 && ++repeats > allowed)
            return false;
    }
    return true;
}

void _deflate_block(void *zsv, void *storev, DeflateBlock &b)
{
    if (!b.path.isEmpty() && b.in.empty() && !read_whole(b.path, b.in, b.error))
        return;
    const bool stored = storev && _incompressible(b.in.data(), b.in.size());
    auto *zs = static_cast<z_stream *>(stored ? storev : zsv);
    int rc = deflateReset(zs);
    if (rc == Z_OK && !stored && !b.dict.empty())
        rc = deflateSetDictionary(zs, reinterpret_cast<const Bytef *>(b.dict.data()), uInt(b.dict.size()));
    if (rc != Z_OK)
        throw ArchiveError(zlib_text(*zs, rc));
    b.size = qint64(b.in.size());
    b.crc = _crc32(0, b.in.data(), b.in.size());

    // deflateBound covers a Z_FINISH; a sync flush adds at most an empty stored block. The
    // scratch space stays with the thread, so small blocks do not pay for a fresh one each.
    auto &out = per_thread([] { return new std::vector<char>; });
    out.resize(std::max<size_t>(out.size(), deflateBound(zs, uLong(b.in.size())) + 16));
    zs->next_in = reinterpret_cast<Bytef *>(b.in.data());
    zs->avail_in = uInt(b.in.size());
    size_t used = 0;
    const int flush = b.last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
        zs->next_out = reinterpret_cast<Bytef *>(out.data() + used);
        zs->avail_out = uInt(out.size() - used);
        rc = deflate(zs, flush);
        used = out.size() - zs->avail_out;
        if (rc == Z_STREAM_END || (rc == Z_OK && !b.last && zs->avail_out != 0 && zs->avail_in == 0))
            break;
        if (rc != Z_OK && rc != Z_BUF_ERROR)
            throw ArchiveError(zlib_text(*zs, rc));
        out.resize(out.size() * 2);
    }
    // Exactly sized, so a queue of finished blocks holds no slack.
    b.out.assign(out.data(), out.data() + used);
    std::vector<char>().swap(b.in);
    std::vector<char>().swap(b.dict);
}

// The least a block counts against the pool's bound, so that thousands of tiny files still
// pay for their bookkeeping.
constexpr qint64 MIN_COST = 4096;

DeflatePool::DeflatePool(int level, int threads, int max_queued)
    : _level(level), _limit(qint64(std::max(1, max_queued)) * DEFLATE_BLOCK)
{
    threads = std::max(1, threads);
    _workers.reserve(size_t(threads));
    // A worker the system refuses to start (EAGAIN under load): the pool works with those it
    // has; without any it fails, with nothing left running.
    for (int i = 0; i < threads; ++i) {
        try {
            _workers.emplace_back([this] { work(); });
        } catch (const std::system_error &) {
            if (_workers.empty())
                throw;
            break;
        }
    }
}

DeflatePool::~DeflatePool()
{
    cancel();
    for (std::thread &t : _workers)
        t.join();
}

// Every wake-up below is a system call and, on a busy machine, a trip through the scheduler;
// with thousands of small files they, not the compression, set the pace. So a producer that had
// to wait sleeps until a quarter of the pool is free, the consumer is woken only for the block
// it waits for, and workers only when one is idle and there is something worth waking it for.
bool DeflatePool::push(std::unique_ptr<DeflateBlock> b)
{
    b->cost = std::max<qint64>({qint64(b->in.size()), b->expect, MIN_COST});
    std::unique_lock<std::mutex> lock(_m);
    if (!_order.empty() && _load + b->cost > _limit) {
        if (!_todo.empty() && _idle > 0)
            _cv_work.notify_all(); // whatever is waiting gets a worker before this thread sleeps
        _space_wanted = true;
        _cv_space.wait(lock, [&] { return _cancelled || _order.empty() || _load <= _limit - _limit / 4; });
    }
    if (_cancelled)
        return false;
    const bool ready = !b->error.isEmpty();
    b->done = ready;
    b->taken = ready;
    // Waking a worker costs more than compressing a small file: small blocks are left for a
    // few to gather (a woken worker takes every waiting block).
    // A finisher (encryption: a key derived per stream) makes every block worth a worker.
    const bool wake = !ready && _idle > 0 && (_finisher || b->cost >= 65536 || _todo.size() % 8 == 7);
    const bool front = _order.empty();
    _load += b->cost;
    if (!ready)
        _todo.push_back(b.get());
    _order.push_back(std::move(b));
    lock.unlock();
    if (ready && front)
        _cv_done.notify_all();
    else if (wake)
        _cv_work.notify_one();
    return true;
}

std::unique_ptr<DeflateBlock> DeflatePool::pop(bool wait)
{
    std::unique_lock<std::mutex> lock(_m);
    for (;;) {
        if (_cancelled)
            return nullptr;
        if (!_order.empty() && _order.front()->done) {
            std::unique_ptr<DeflateBlock> b = std::move(_order.front());
            _order.pop_front();
            _load -= b->cost;
            const bool wake = _space_wanted && (_order.empty() || _load <= _limit - _limit / 4);
            if (wake)
                _space_wanted = false;
            lock.unlock();
            if (wake)
                _cv_space.notify_all();
            return b;
        }
        if ((_order.empty() && _closed) || !wait)
            return nullptr;
        // The block waited for may still sit with the small ones no worker was woken for.
        if (!_order.empty() && !_order.front()->taken && _idle > 0)
            _cv_work.notify_one();
        _cv_done.wait(lock);
    }
}

void DeflatePool::close()
{
    {
        std::lock_guard<std::mutex> lock(_m);
        _closed = true;
    }
    _cv_work.notify_all();
    _cv_done.notify_all();
}

void DeflatePool::cancel()
{
    {
        std::lock_guard<std::mutex> lock(_m);
        _cancelled = true;
    }
    _cv_work.notify_all();
    _cv_done.notify_all();
    _cv_space.notify_all();
}

bool DeflatePool::cancelled() const
{
    std::lock_guard<std::mutex> lock(_m);
    return _cancelled;
}

void DeflatePool::work()
{
    z_stream zs{}, store{};
    // Raw deflate (no zlib wrapper), the window and memory zlib's and gzip's defaults.
    const bool ok = deflateInit2(&zs, _level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    const bool store_ok = _level > 0 && deflateInit2(&store, 0, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    std::unique_lock<std::mutex> lock(_m);
    for (;;) {
        if (!_cancelled && !_closed && _todo.empty()) {
            ++_idle;
            _cv_work.wait(lock, [&] { return _cancelled || _closed || !_todo.empty(); });
            --_idle;
        }
        if (_cancelled || _todo.empty())
            break;
        DeflateBlock *b = _todo.front();
        _todo.pop_front();
        b->taken = true;
        lock.unlock();
        try {
            if (!ok)
                throw ArchiveError(QStringLiteral("Deflate compression failed: cannot start zlib"));
            _deflate_block(&zs, store_ok ? &store : nullptr, *b);
            if (_finisher && b->error.isEmpty())
                _finisher(*b);
        } catch (const std::exception &e) {
            b->error = error_text(e);
            if (b->error.isEmpty())
                b->error = QStringLiteral("Deflate compression failed");
        }
        lock.lock();
        b->done = true;
        if (b == _order.front().get())
            _cv_done.notify_all();
    }
    lock.unlock();
    if (ok)
        deflateEnd(&zs);
    if (store_ok)
        deflateEnd(&store);
}

// ---------------------------------------------------------------------------------------------

namespace {

// Fills `buf` from `f` with up to DEFLATE_BLOCK bytes, read through `scratch` so that `buf`
// is allocated at its exact size, never zeroed. False on a read error; `eof` once a read
// returned nothing.
bool fill_block(QFile &f, std::vector<char> &scratch, std::vector<char> &buf, bool &eof)
{
    scratch.resize(size_t(DEFLATE_BLOCK));
    qint64 got = 0;
    while (got < DEFLATE_BLOCK) {
        const qint64 r = f.read(scratch.data() + got, DEFLATE_BLOCK - got);
        if (r < 0)
            return false;
        if (r == 0) {
            eof = true;
            break;
        }
        got += r;
    }
    buf.assign(scratch.data(), scratch.data() + got);
    return true;
}

} // namespace

bool _feed_file(DeflatePool &pool, qint64 stream, const QString &path, qint64 size,
                const std::function<void(qint64)> &counted)
{
    auto queue = [&](std::unique_ptr<DeflateBlock> b) {
        if (!pool.push(std::move(b)))
            throw ArchiveError(QStringLiteral("Deflate compression was stopped"));
    };
    if (size <= DEFLATE_BLOCK) {
        auto b = std::make_unique<DeflateBlock>();
        b->stream = stream;
        b->first = true;
        b->last = true;
        b->path = path;
        b->expect = size;
        queue(std::move(b));
        return true;
    }
    auto failed = [&](const QString &what) {
        auto b = std::make_unique<DeflateBlock>();
        b->stream = stream;
        b->last = true;
        b->error = what;
        queue(std::move(b));
        return false;
    };
    QFile f(path);
    if (QString why; !open_source_file(f, QIODevice::ReadOnly | QIODevice::Unbuffered, why))
        return failed(QStringLiteral("Cannot open %1: %2").arg(path, why));
    auto &scratch = per_thread([] { return new std::vector<char>; });
    std::vector<char> dict;
    std::vector<char> cur, next;
    bool eof = false, started = false;
    if (!fill_block(f, scratch, cur, eof))
        return failed(QStringLiteral("Cannot read %1: %2").arg(path, f.errorString()));
    for (;;) {
        if (!cur.empty() && counted)
            counted(qint64(cur.size()));
        // One block ahead, so the last block is known when it is queued (it ends with Z_FINISH).
        next.clear();
        if (!eof && !fill_block(f, scratch, next, eof))
            return failed(QStringLiteral("Cannot read %1: %2").arg(path, f.errorString()));
        auto b = std::make_unique<DeflateBlock>();
        b->stream = stream;
        b->first = !started;
        started = true;
        b->dict = dict;
        b->last = next.empty();
        if (!b->last)
            dict.assign(cur.end() - std::min<qint64>(DEFLATE_DICT, qint64(cur.size())), cur.end());
        b->in = std::move(cur);
        queue(std::move(b));
        if (next.empty())
            return true;
        cur = std::move(next);
        next = {};
    }
}

ParallelDeflateWriter::ParallelDeflateWriter(Sink sink, int level, Wrap wrap, int threads)
    // The pool has room for one block more than this writer keeps queued, so push() never
    // waits: the thread that would have to make room is this one.
    : _sink(std::move(sink)), _level(level), _wrap(wrap), _pool(level, threads, 3 * std::max(1, threads) + 3),
      _max_queued(3 * std::max(1, threads) + 2)
{
    _cur.reserve(size_t(DEFLATE_BLOCK));
    if (_wrap == Wrap::Gzip) {
        // RFC 1952 header without name or time, as `gzip -n` writes it; XFL tells the level.
        const char xfl = _level >= 9 ? 2 : _level == 1 ? 4 : 0;
#ifdef _WIN32
        const char os = 10; // NTFS, as zlib writes on Windows
#else
        const char os = 3; // Unix
#endif
        const char header[10] = {char(0x1f), char(0x8b), 8, 0, 0, 0, 0, 0, xfl, os};
        emit_bytes(header, sizeof header);
    }
}

ParallelDeflateWriter::~ParallelDeflateWriter() = default;

void ParallelDeflateWriter::write(const char *data, qint64 n)
{
    while (n > 0) {
        // A full block goes out only once more input shows it is not the last one.
        if (qint64(_cur.size()) == DEFLATE_BLOCK)
            submit(false);
        const qint64 k = std::min<qint64>(n, DEFLATE_BLOCK - qint64(_cur.size()));
        _cur.insert(_cur.end(), data, data + k);
        data += k;
        n -= k;
        _in += k;
    }
}

void ParallelDeflateWriter::submit(bool last)
{
    while (take(false)) {
    }
    while (_queued >= _max_queued)
        take(true);
    auto b = std::make_unique<DeflateBlock>();
    b->dict = _dict;
    b->last = last;
    // The next block's dictionary: the 32 KiB that end this one (with the tail of the previous
    // dictionary when this block is shorter).
    if (qint64(_cur.size()) >= DEFLATE_DICT) {
        _dict.assign(_cur.end() - DEFLATE_DICT, _cur.end());
    } else {
        _dict.insert(_dict.end(), _cur.begin(), _cur.end());
        if (qint64(_dict.size()) > DEFLATE_DICT)
            _dict.erase(_dict.begin(), _dict.end() - DEFLATE_DICT);
    }
    b->in = std::move(_cur);
    _cur = {};
    _cur.reserve(size_t(DEFLATE_BLOCK));
    if (!_pool.push(std::move(b)))
        throw ArchiveError(QStringLiteral("Deflate compression was stopped"));
    ++_queued;
}

bool ParallelDeflateWriter::take(bool wait)
{
    if (_queued == 0)
        return false;
    std::unique_ptr<DeflateBlock> b = _pool.pop(wait);
    if (!b) {
        if (wait)
            throw ArchiveError(QStringLiteral("Deflate compression was stopped"));
        return false;
    }
    --_queued;
    if (!b->error.isEmpty())
        throw ArchiveError(b->error);
    _crc = quint32(crc32_combine(_crc, b->crc, z_off_t(b->size)));
    emit_bytes(b->out.data(), qint64(b->out.size()));
    return true;
}

void ParallelDeflateWriter::finish()
{
    if (_finished)
        return;
    submit(true);
    _pool.close();
    while (_queued > 0)
        take(true);
    if (_wrap == Wrap::Gzip) {
        const quint32 isize = quint32(_in); // the length modulo 2^32
        const char trailer[8] = {char(_crc), char(_crc >> 8), char(_crc >> 16), char(_crc >> 24),
                                 char(isize), char(isize >> 8), char(isize >> 16), char(isize >> 24)};
        emit_bytes(trailer, sizeof trailer);
    }
    _finished = true;
}

void ParallelDeflateWriter::emit_bytes(const char *data, qint64 n)
{
    _sink(data, n);
    _out += n;
}

} // namespace parvela
