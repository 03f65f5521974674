// Deflate on several cores: the joined blocks must be one stream that zlib, gzip and unzip read
// back byte for byte, with the right CRC, at the size of one zlib stream.
#include "fixtures.h"
#include "noise.h"

#include "engine/parallel_deflate.h"

#include <zlib.h>

#include <random>

using namespace parvela;
using namespace fixtures;

namespace {

// Text-like bytes in which a stretch of noise recurs far apart (across block boundaries, within
// 32 KiB), so that a block which did not get the bytes before it as dictionary would show.
QByteArray sample(qint64 n, unsigned seed = 7)
{
    std::mt19937 rng(seed);
    QByteArray motif(20000, Qt::Uninitialized);
    for (char &c : motif)
        c = char(rng());
    static const char *const words[] = {"archive ", "folder ", "压缩 ", "entry ", "stream ", "block\n"};
    QByteArray out;
    out.reserve(n + 32);
    while (out.size() < n) {
        if (rng() % 4 == 0)
            out += motif;
        for (int i = 0; i < 200; ++i)
            out += words[rng() % 6];
    }
    out.truncate(n);
    return out;
}

QByteArray inflate_all(const QByteArray &z, int window_bits, bool *complete)
{
    z_stream zs{};
    EXPECT_EQ(inflateInit2(&zs, window_bits), Z_OK);
    QByteArray out;
    char buf[65536];
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(z.constData()));
    zs.avail_in = uInt(z.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef *>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, qsizetype(sizeof buf - zs.avail_out));
        if (rc == Z_BUF_ERROR && zs.avail_in == 0)
            break;
    }
    *complete = rc == Z_STREAM_END && zs.avail_in == 0;
    inflateEnd(&zs);
    return out;
}

struct StreamCase {
    const char *label;
    qint64 size;
    ParallelDeflateWriter::Wrap wrap;
    int threads;
    bool with_noise = false; // noise before and after the text: stored blocks among deflated ones
};

class ParallelDeflateStream : public testing::TestWithParam<StreamCase> {};

TEST_P(ParallelDeflateStream, ReadsBackWithCrcAndLength)
{
    const StreamCase c = GetParam();
    const QByteArray data = c.with_noise ? noise(c.size / 3, 5) + sample(c.size - 2 * (c.size / 3)) + noise(c.size / 3, 6)
                                         : sample(c.size);
    QByteArray z;
    ParallelDeflateWriter w([&](const char *d, qint64 n) { z.append(d, qsizetype(n)); }, 6, c.wrap, c.threads);
    // Odd pieces, so block edges fall inside writes.
    for (qint64 pos = 0; pos < data.size(); pos += 77777)
        w.write(data.constData() + pos, std::min<qint64>(77777, data.size() - pos));
    w.finish();

    EXPECT_EQ(w.bytes_in(), c.size);
    EXPECT_EQ(w.bytes_out(), z.size());
    EXPECT_EQ(w.crc(), quint32(crc32_z(0, reinterpret_cast<const Bytef *>(data.constData()), size_t(data.size()))));
    bool complete = false;
    const bool gzip = c.wrap == ParallelDeflateWriter::Wrap::Gzip;
    EXPECT_TRUE(inflate_all(z, gzip ? 31 : -15, &complete) == data);
    EXPECT_TRUE(complete) << "one stream, ended, nothing after it";
    // Each extra block costs a few bytes of flush marker, nothing more: the dictionary carries
    // the recurring stretch across the cuts.
    const qint64 single = one_stream_size(data, 6) + (gzip ? 18 : 0);
    EXPECT_LE(z.size(), single + 16 + 8 * (c.size / DEFLATE_BLOCK + 1)) << "single stream: " << single;

    if (gzip && have_tool("gzip")) {
        Scratch s;
        const QString f = s.write("out.gz", z);
        EXPECT_EQ(run_tool("gzip", {"-t", f}).code, 0);
        EXPECT_EQ(run_tool("gzip", {"-dc", f}).out.size(), c.size);
    }
}

using W = ParallelDeflateWriter::Wrap;
INSTANTIATE_TEST_SUITE_P(
    Sizes, ParallelDeflateStream,
    testing::Values(StreamCase{"empty_raw", 0, W::Raw, 4}, StreamCase{"empty_gzip", 0, W::Gzip, 4},
                    StreamCase{"small_raw", 1000, W::Raw, 4}, StreamCase{"one_block_raw", DEFLATE_BLOCK, W::Raw, 4},
                    StreamCase{"one_block_gzip", DEFLATE_BLOCK, W::Gzip, 4},
                    StreamCase{"block_and_a_byte", DEFLATE_BLOCK + 1, W::Raw, 4},
                    StreamCase{"many_blocks_raw", 9 * DEFLATE_BLOCK + 4321, W::Raw, 4},
                    StreamCase{"many_blocks_gzip", 9 * DEFLATE_BLOCK + 4321, W::Gzip, 4},
                    StreamCase{"many_blocks_one_thread", 5 * DEFLATE_BLOCK, W::Gzip, 1},
                    StreamCase{"noise_and_text_gzip", 9 * DEFLATE_BLOCK + 999, W::Gzip, 4, true},
                    StreamCase{"noise_and_text_raw_one_thread", 7 * DEFLATE_BLOCK, W::Raw, 1, true}),
    [](const auto &info) { return std::string(info.param.label); });

// Blocks are stored rather than deflated only where deflate would have found next to nothing.
struct Looks {
    const char *label;
    std::function<QByteArray()> make;
    bool incompressible;
};

class Incompressible : public testing::TestWithParam<Looks> {};

TEST_P(Incompressible, TellsDataDeflateCannotShorten)
{
    const QByteArray d = GetParam().make();
    EXPECT_EQ(_incompressible(d.constData(), size_t(d.size())), GetParam().incompressible);
    if (GetParam().incompressible) { // what deflate itself makes of it
        EXPECT_GT(double(one_stream_size(d, 9)), 0.998 * double(d.size()));
    }
}

QByteArray repeated(const QByteArray &unit, qsizetype n)
{
    QByteArray out;
    while (out.size() < n)
        out += unit;
    out.truncate(n);
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, Incompressible,
    testing::Values(Looks{"noise", [] { return noise(DEFLATE_BLOCK, 11); }, true},
                    Looks{"small_noise", [] { return noise(32768, 11); }, false},
                    Looks{"text", [] { return sample(DEFLATE_BLOCK); }, false},
                    // Uniform byte counts, but every record recurs: deflate halves it.
                    Looks{"repeated_noise_records", [] { return repeated(noise(8192, 3), DEFLATE_BLOCK); }, false},
                    Looks{"noise_with_a_text_stretch",
                          [] { return noise(100000, 4) + sample(40000) + noise(DEFLATE_BLOCK - 140000, 5); }, false},
                    Looks{"noise_with_a_repeat_far_back",
                          [] {
                              // A repeat 64 KiB back lies outside what deflate can reach.
                              const QByteArray a = noise(65536, 8);
                              return a + a + noise(DEFLATE_BLOCK - 131072, 9);
                          },
                          true}),
    [](const auto &info) { return std::string(info.param.label); });

// A sink that fails (a full disk) ends the writer with that failure, without hanging.
TEST(ParallelDeflateStream, SinkFailureStopsTheWriter)
{
    const QByteArray data = sample(20 * DEFLATE_BLOCK);
    qint64 seen = 0;
    ParallelDeflateWriter w(
        [&](const char *, qint64 n) {
            seen += n;
            if (seen > 100000)
                throw std::runtime_error("disk full");
        },
        9, W::Gzip, 4);
    EXPECT_THROW(
        {
            for (qint64 pos = 0; pos < data.size(); pos += 65536)
                w.write(data.constData() + pos, 65536);
            w.finish();
        },
        std::runtime_error);
}

} // namespace
