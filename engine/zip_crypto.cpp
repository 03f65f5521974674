// The key derivation below uses OpenSSL's SHA-1 functions that OpenSSL 3 marks deprecated in
// favour of EVP; through EVP, or through OpenSSL's own PBKDF2, each of the 4000 HMAC rounds of a
// key copies digest contexts, which made deriving a key 2.5 times as slow (measured 1.0 ms against
// 0.4 ms). Every entry of an encrypted archive derives its own key, so that was most of the time
// spent on an archive of small files. Where the processor has the SHA extensions the rounds run on
// them directly, the output blocks side by side (0.25 ms); where many keys are wanted at once (the
// entries written, or read, under one password) and it has AVX-512, all their blocks run in vector
// lanes (0.07 ms a key, on AMD Zen 4).
#define OPENSSL_SUPPRESS_DEPRECATED

#include "engine/zip_crypto.h"

#include "engine/archive_error.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace parvela {

namespace {

// HMAC-SHA1 with the inner and outer key blocks hashed once: every round then costs two SHA-1
// blocks started from these saved states.
struct HmacStates {
    SHA_CTX inner, outer;
    explicit HmacStates(const QByteArray &password)
    {
        unsigned char key[SHA_CBLOCK] = {};
        if (size_t(password.size()) > sizeof key)
            SHA1(reinterpret_cast<const unsigned char *>(password.constData()), size_t(password.size()), key);
        else
            memcpy(key, password.constData(), size_t(password.size()));
        unsigned char pad[SHA_CBLOCK];
        for (size_t i = 0; i < sizeof pad; ++i)
            pad[i] = key[i] ^ 0x36;
        SHA1_Init(&inner);
        SHA1_Update(&inner, pad, sizeof pad);
        for (size_t i = 0; i < sizeof pad; ++i)
            pad[i] = key[i] ^ 0x5c;
        SHA1_Init(&outer);
        SHA1_Update(&outer, pad, sizeof pad);
        OPENSSL_cleanse(key, sizeof key);
        OPENSSL_cleanse(pad, sizeof pad);
    }
    ~HmacStates()
    {
        OPENSSL_cleanse(&inner, sizeof inner);
        OPENSSL_cleanse(&outer, sizeof outer);
    }
    // HMAC of a 20-byte message (or of salt + block index for the first round).
    void mac(const unsigned char *a, size_t na, const unsigned char *b, size_t nb, unsigned char out[SHA_DIGEST_LENGTH]) const
    {
        SHA_CTX c = inner;
        SHA1_Update(&c, a, na);
        if (nb)
            SHA1_Update(&c, b, nb);
        SHA1_Final(out, &c);
        c = outer;
        SHA1_Update(&c, out, SHA_DIGEST_LENGTH);
        SHA1_Final(out, &c);
        OPENSSL_cleanse(&c, sizeof c);
    }
};

// The first round of output block `block` (1-based): HMAC(salt || INT(block)).
void first_round(const HmacStates &h, const unsigned char *salt, size_t salt_len, quint32 block,
                 unsigned char u[SHA_DIGEST_LENGTH])
{
    const unsigned char index[4] = {quint8(block >> 24), quint8(block >> 16), quint8(block >> 8), quint8(block)};
    h.mac(salt, salt_len, index, sizeof index, u);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define PARVELA_SHA_EXTENSIONS 1

// The SHA extensions of x86 (SHA-NI), taken only when the processor has them.
bool sha_extensions()
{
    static const bool yes = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (!__get_cpuid_count(7, 0, &a, &b, &c, &d) || !(b & (1u << 29)))
            return false;
        if (!__get_cpuid(1, &a, &b, &c, &d))
            return false;
        return (c & (1u << 9)) && (c & (1u << 19)); // SSSE3, SSE4.1
    }();
    return yes;
}

#define PARVELA_SHA_TARGET __attribute__((target("sha,ssse3,sse4.1")))

// One SHA-1 block for each of N independent states. OpenSSL's SHA-1 runs one block after
// another, and each waits for the one before it; the rounds of a PBKDF2 block depend on each
// other too, but the output blocks of one key do not, so they are hashed side by side here and
// the processor overlaps them. abcd: A..D with A in lane 3; e: E in lane 3; m: the 16 message
// words, the first in lane 3 of m[0] (the layout the SHA instructions take).
template <int N>
PARVELA_SHA_TARGET inline void sha1_blocks(__m128i *abcd, __m128i *e, __m128i (*m)[4])
{
    __m128i abcd0[N], e_save[N], e0[N], e1[N];
    for (int j = 0; j < N; ++j) {
        abcd0[j] = abcd[j];
        e_save[j] = e[j];
        e0[j] = e[j];
    }
    // Four rounds a group; g picks the message words and their schedule as Intel's SHA
    // extensions paper lays them out, f the round function.
#define PARVELA_SHA1_GROUP(g, f)                                                                       \
    for (int j = 0; j < N; ++j) {                                                                      \
        const __m128i c = m[j][(g) % 4];                                                               \
        if ((g) == 0)                                                                                  \
            e0[j] = _mm_add_epi32(e0[j], c);                                                           \
        else if ((g) % 2)                                                                              \
            e1[j] = _mm_sha1nexte_epu32(e1[j], c);                                                     \
        else                                                                                           \
            e0[j] = _mm_sha1nexte_epu32(e0[j], c);                                                     \
        if ((g) % 2)                                                                                   \
            e0[j] = abcd[j];                                                                           \
        else                                                                                           \
            e1[j] = abcd[j];                                                                           \
        if ((g) >= 3 && (g) <= 18)                                                                     \
            m[j][((g) + 1) % 4] = _mm_sha1msg2_epu32(m[j][((g) + 1) % 4], c);                          \
        abcd[j] = _mm_sha1rnds4_epu32(abcd[j], (g) % 2 ? e1[j] : e0[j], f);                            \
        if ((g) >= 1 && (g) <= 16)                                                                     \
            m[j][((g) + 3) % 4] = _mm_sha1msg1_epu32(m[j][((g) + 3) % 4], c);                          \
        if ((g) >= 2 && (g) <= 17)                                                                     \
            m[j][((g) + 2) % 4] = _mm_xor_si128(m[j][((g) + 2) % 4], c);                               \
    }
    PARVELA_SHA1_GROUP(0, 0) PARVELA_SHA1_GROUP(1, 0) PARVELA_SHA1_GROUP(2, 0) PARVELA_SHA1_GROUP(3, 0)
    PARVELA_SHA1_GROUP(4, 0) PARVELA_SHA1_GROUP(5, 1) PARVELA_SHA1_GROUP(6, 1) PARVELA_SHA1_GROUP(7, 1)
    PARVELA_SHA1_GROUP(8, 1) PARVELA_SHA1_GROUP(9, 1) PARVELA_SHA1_GROUP(10, 2) PARVELA_SHA1_GROUP(11, 2)
    PARVELA_SHA1_GROUP(12, 2) PARVELA_SHA1_GROUP(13, 2) PARVELA_SHA1_GROUP(14, 2) PARVELA_SHA1_GROUP(15, 3)
    PARVELA_SHA1_GROUP(16, 3) PARVELA_SHA1_GROUP(17, 3) PARVELA_SHA1_GROUP(18, 3) PARVELA_SHA1_GROUP(19, 3)
#undef PARVELA_SHA1_GROUP
    for (int j = 0; j < N; ++j) {
        e[j] = _mm_sha1nexte_epu32(e0[j], e_save[j]);
        abcd[j] = _mm_add_epi32(abcd[j], abcd0[j]);
    }
}

// Rounds 2..iterations of N output blocks at once, from their first rounds u1; t: the blocks.
template <int N>
PARVELA_SHA_TARGET void pbkdf2_rounds(const HmacStates &h, const unsigned char (*u1)[SHA_DIGEST_LENGTH],
                                      int iterations, unsigned char (*t)[SHA_DIGEST_LENGTH])
{
    auto state = [](const SHA_CTX &c, __m128i &abcd, __m128i &e) {
        abcd = _mm_set_epi32(int(c.h0), int(c.h1), int(c.h2), int(c.h3));
        e = _mm_set_epi32(int(c.h4), 0, 0, 0);
    };
    __m128i in_abcd, in_e, out_abcd, out_e;
    state(h.inner, in_abcd, in_e);
    state(h.outer, out_abcd, out_e);
    // A 20-byte message after the 64-byte key block: the 0x80 byte, zeros, the length in bits.
    const __m128i pad = _mm_set_epi32(0, int(0x80000000u), 0, 0);
    const __m128i lane3 = _mm_set_epi32(-1, 0, 0, 0);
    const __m128i length = _mm_set_epi32(0, 0, 0, (SHA_CBLOCK + SHA_DIGEST_LENGTH) * 8);
    const __m128i swap = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    __m128i ua[N], ue[N], ta[N], te[N];
    for (int j = 0; j < N; ++j) {
        // The digest's big-endian words, the first in lane 3.
        ua[j] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(u1[j])), swap);
        const quint32 w4 = quint32(u1[j][16]) << 24 | quint32(u1[j][17]) << 16 | quint32(u1[j][18]) << 8 | u1[j][19];
        ue[j] = _mm_set_epi32(int(w4), 0, 0, 0);
        ta[j] = ua[j];
        te[j] = ue[j];
    }
    for (int i = 1; i < iterations; ++i) {
        __m128i a[N], e[N], m[N][4];
        for (int j = 0; j < N; ++j) {
            a[j] = in_abcd;
            e[j] = in_e;
            m[j][0] = ua[j];
            m[j][1] = _mm_or_si128(ue[j], pad);
            m[j][2] = _mm_setzero_si128();
            m[j][3] = length;
        }
        sha1_blocks<N>(a, e, m);
        for (int j = 0; j < N; ++j) {
            m[j][0] = a[j];
            m[j][1] = _mm_or_si128(_mm_and_si128(e[j], lane3), pad);
            m[j][2] = _mm_setzero_si128();
            m[j][3] = length;
            a[j] = out_abcd;
            e[j] = out_e;
        }
        sha1_blocks<N>(a, e, m);
        for (int j = 0; j < N; ++j) {
            ua[j] = a[j];
            ue[j] = _mm_and_si128(e[j], lane3);
            ta[j] = _mm_xor_si128(ta[j], ua[j]);
            te[j] = _mm_xor_si128(te[j], ue[j]);
        }
    }
    for (int j = 0; j < N; ++j) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(t[j]), _mm_shuffle_epi8(ta[j], swap));
        const quint32 w4 = quint32(_mm_extract_epi32(te[j], 3));
        t[j][16] = quint8(w4 >> 24);
        t[j][17] = quint8(w4 >> 16);
        t[j][18] = quint8(w4 >> 8);
        t[j][19] = quint8(w4);
    }
}
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define PARVELA_SHA_LANES 1

// SHA-1 in vector lanes, one independent hash per 32-bit lane: AVX-512 runs 16 of them, AVX2 8.
// The SHA instructions above work on one hash at a time; here every instruction works on all the
// lanes, which on a processor with AVX-512 derives keys twice as fast as the SHA extensions, as
// long as there are enough output blocks to fill the lanes (four AES-256 keys fill sixteen).
// Written with the compiler's vector types, so one text serves both widths. (GCC warns, at the end
// of the file, that such vectors pass differently without AVX; these never cross a call.)
#pragma GCC diagnostic ignored "-Wpsabi"

template <int W>
struct LaneType {
    typedef quint32 type __attribute__((vector_size(W * 4)));
};
template <int W>
using Lanes = typename LaneType<W>::type;

template <typename V>
[[gnu::always_inline]] inline V lanes_of(quint32 x)
{
    V v;
    for (size_t i = 0; i < sizeof(V) / 4; ++i)
        v[i] = x;
    return v;
}

template <typename V>
[[gnu::always_inline]] inline V rotl(const V &x, int n)
{
    return (x << n) | (x >> (32 - n));
}

// One SHA-1 block of a 20-byte message hashed after a 64-byte key block, the only kind PBKDF2
// rounds hash: words 0..4 are the message, the rest its fixed padding, which the compiler folds
// into the schedule. h: the state before; out: the state after.
template <typename V>
[[gnu::always_inline]] inline void sha1_block20(const V (&h)[5], const V (&msg)[5], V (&out)[5])
{
    V w[16];
    for (int i = 0; i < 5; ++i)
        w[i] = msg[i];
    w[5] = lanes_of<V>(0x80000000u);
    for (int i = 6; i < 15; ++i)
        w[i] = lanes_of<V>(0);
    w[15] = lanes_of<V>((SHA_CBLOCK + SHA_DIGEST_LENGTH) * 8);
    V a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
#pragma GCC unroll 80
    for (int t = 0; t < 80; ++t) {
        if (t >= 16)
            w[t & 15] = rotl(w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ w[t & 15], 1);
        V f;
        quint32 k;
        if (t < 20) {
            f = d ^ (b & (c ^ d));
            k = 0x5a827999u;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1u;
        } else if (t < 60) {
            f = (b & c) | (d & (b | c));
            k = 0x8f1bbcdcu;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6u;
        }
        const V next = rotl(a, 5) + f + e + lanes_of<V>(k) + w[t & 15];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = next;
    }
    out[0] = a + h[0];
    out[1] = b + h[1];
    out[2] = c + h[2];
    out[3] = d + h[3];
    out[4] = e + h[4];
}

// Rounds 2..iterations of W output blocks, lane j from its first round u[.][j]; t: the blocks.
template <int W>
[[gnu::always_inline]] inline void pbkdf2_lane_rounds(const HmacStates &hs, Lanes<W> (&u)[5], int iterations,
                                                      Lanes<W> (&t)[5])
{
    using V = Lanes<W>;
    const quint32 inner[5] = {quint32(hs.inner.h0), quint32(hs.inner.h1), quint32(hs.inner.h2), quint32(hs.inner.h3),
                              quint32(hs.inner.h4)};
    const quint32 outer[5] = {quint32(hs.outer.h0), quint32(hs.outer.h1), quint32(hs.outer.h2), quint32(hs.outer.h3),
                              quint32(hs.outer.h4)};
    V hi[5], ho[5];
    for (int i = 0; i < 5; ++i) {
        hi[i] = lanes_of<V>(inner[i]);
        ho[i] = lanes_of<V>(outer[i]);
        t[i] = u[i];
    }
    for (int it = 1; it < iterations; ++it) {
        V x[5];
        sha1_block20(hi, u, x);
        sha1_block20(ho, x, u);
        for (int i = 0; i < 5; ++i)
            t[i] ^= u[i];
    }
}

[[gnu::target("avx512f")]] void pbkdf2_rounds_16(const HmacStates &hs, Lanes<16> (&u)[5], int iterations,
                                                  Lanes<16> (&t)[5])
{
    pbkdf2_lane_rounds<16>(hs, u, iterations, t);
}

[[gnu::target("avx2")]] void pbkdf2_rounds_8(const HmacStates &hs, Lanes<8> (&u)[5], int iterations, Lanes<8> (&t)[5])
{
    pbkdf2_lane_rounds<8>(hs, u, iterations, t);
}

// The first round of every lane's block on OpenSSL's SHA-1 (one in a thousand), then the rest in
// the lanes. jobs: (salt, 1-based block index) per lane, at most W; out: 20 bytes per job.
template <int W>
void pbkdf2_lanes(const HmacStates &hs, const unsigned char *const *salts, size_t salt_len, const quint32 *blocks,
                  size_t jobs, int iterations, unsigned char (*out)[SHA_DIGEST_LENGTH])
{
    using V = Lanes<W>;
    V u[5] = {}, t[5];
    for (size_t j = 0; j < jobs; ++j) {
        unsigned char u1[SHA_DIGEST_LENGTH];
        first_round(hs, salts[j], salt_len, blocks[j], u1);
        for (int i = 0; i < 5; ++i)
            u[i][j] = quint32(u1[4 * i]) << 24 | quint32(u1[4 * i + 1]) << 16 | quint32(u1[4 * i + 2]) << 8 | u1[4 * i + 3];
        OPENSSL_cleanse(u1, sizeof u1);
    }
    if constexpr (W == 16)
        pbkdf2_rounds_16(hs, u, iterations, t);
    else
        pbkdf2_rounds_8(hs, u, iterations, t);
    for (size_t j = 0; j < jobs; ++j)
        for (int i = 0; i < 5; ++i) {
            const quint32 v = t[i][j];
            out[j][4 * i] = quint8(v >> 24);
            out[j][4 * i + 1] = quint8(v >> 16);
            out[j][4 * i + 2] = quint8(v >> 8);
            out[j][4 * i + 3] = quint8(v);
        }
    OPENSSL_cleanse(u, sizeof u);
    OPENSSL_cleanse(t, sizeof t);
}

bool lanes_supported(int width)
{
    static const bool avx512 = __builtin_cpu_supports("avx512f");
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return width == 16 ? avx512 : width == 8 ? avx2 : false;
}

// The widest lanes there are: on AMD Zen 4 an AES-256 key takes 0.066 ms in AVX-512 lanes, 0.12 ms
// in AVX2 lanes and 0.20 ms on the SHA extensions, four output blocks side by side.
int best_lanes()
{
    if (lanes_supported(16))
        return 16;
    if (lanes_supported(8))
        return 8;
    return 0;
}
#endif

} // namespace

void _pbkdf2_sha1_portable(const QByteArray &password, const unsigned char *salt, size_t salt_len, int iterations,
                           unsigned char *out, size_t out_len)
{
    const HmacStates h(password);
    for (quint32 block = 1; out_len > 0; ++block) {
        unsigned char u[SHA_DIGEST_LENGTH], t[SHA_DIGEST_LENGTH];
        first_round(h, salt, salt_len, block, u);
        memcpy(t, u, sizeof t);
        for (int i = 1; i < iterations; ++i) {
            h.mac(u, sizeof u, nullptr, 0, u);
            for (size_t k = 0; k < sizeof t; ++k)
                t[k] ^= u[k];
        }
        const size_t n = std::min(out_len, sizeof t);
        memcpy(out, t, n);
        out += n;
        out_len -= n;
        OPENSSL_cleanse(u, sizeof u);
        OPENSSL_cleanse(t, sizeof t);
    }
}

void _pbkdf2_sha1(const QByteArray &password, const unsigned char *salt, size_t salt_len, int iterations,
                  unsigned char *out, size_t out_len)
{
#ifdef PARVELA_SHA_EXTENSIONS
    if (!sha_extensions() || iterations < 1) {
        _pbkdf2_sha1_portable(password, salt, salt_len, iterations, out, out_len);
        return;
    }
    const HmacStates h(password);
    const size_t blocks = (out_len + SHA_DIGEST_LENGTH - 1) / SHA_DIGEST_LENGTH;
    for (size_t first = 0; first < blocks;) {
        // Four at a time (a 256-bit key with its verifier takes four), two for what is left.
        const size_t n = blocks - first > 2 ? 4 : 2;
        unsigned char u1[4][SHA_DIGEST_LENGTH] = {}, t[4][SHA_DIGEST_LENGTH];
        for (size_t j = 0; j < n; ++j)
            first_round(h, salt, salt_len, quint32(first + j + 1), u1[j]);
        if (n == 4)
            pbkdf2_rounds<4>(h, u1, iterations, t);
        else
            pbkdf2_rounds<2>(h, u1, iterations, t);
        for (size_t j = 0; j < n && first + j < blocks; ++j) {
            const size_t at = (first + j) * SHA_DIGEST_LENGTH;
            memcpy(out + at, t[j], std::min<size_t>(SHA_DIGEST_LENGTH, out_len - at));
        }
        OPENSSL_cleanse(u1, sizeof u1);
        OPENSSL_cleanse(t, sizeof t);
        first += n;
    }
#else
    _pbkdf2_sha1_portable(password, salt, salt_len, iterations, out, out_len);
#endif
}

bool _pbkdf2_sha1_lanes(int width, const QByteArray &password, const unsigned char *salts, size_t salt_len,
                        size_t count, int iterations, unsigned char *out, size_t out_len)
{
#ifdef PARVELA_SHA_LANES
    if (!lanes_supported(width) || iterations < 1)
        return false;
    const HmacStates h(password);
    const size_t blocks = (out_len + SHA_DIGEST_LENGTH - 1) / SHA_DIGEST_LENGTH;
    const size_t jobs = count * blocks;
    for (size_t first = 0; first < jobs; first += size_t(width)) {
        const size_t n = std::min(jobs - first, size_t(width));
        const unsigned char *job_salt[16];
        quint32 job_block[16];
        for (size_t j = 0; j < n; ++j) {
            job_salt[j] = salts + (first + j) / blocks * salt_len;
            job_block[j] = quint32((first + j) % blocks + 1);
        }
        unsigned char t[16][SHA_DIGEST_LENGTH];
        if (width == 16)
            pbkdf2_lanes<16>(h, job_salt, salt_len, job_block, n, iterations, t);
        else
            pbkdf2_lanes<8>(h, job_salt, salt_len, job_block, n, iterations, t);
        for (size_t j = 0; j < n; ++j) {
            const size_t key = (first + j) / blocks, at = (first + j) % blocks * SHA_DIGEST_LENGTH;
            memcpy(out + key * out_len + at, t[j], std::min<size_t>(SHA_DIGEST_LENGTH, out_len - at));
        }
        OPENSSL_cleanse(t, sizeof t);
    }
    return true;
#else
    Q_UNUSED(width);
    Q_UNUSED(password);
    Q_UNUSED(salts);
    Q_UNUSED(salt_len);
    Q_UNUSED(count);
    Q_UNUSED(iterations);
    Q_UNUSED(out);
    Q_UNUSED(out_len);
    return false;
#endif
}

size_t _pbkdf2_sha1_batch(size_t out_len)
{
#ifdef PARVELA_SHA_LANES
    const size_t blocks = (out_len + SHA_DIGEST_LENGTH - 1) / SHA_DIGEST_LENGTH;
    const size_t lanes = size_t(best_lanes());
    return blocks && lanes >= 2 * blocks ? lanes / blocks : 1;
#else
    Q_UNUSED(out_len);
    return 1;
#endif
}

void _pbkdf2_sha1_many(const QByteArray &password, const unsigned char *salts, size_t salt_len, size_t count,
                       int iterations, unsigned char *out, size_t out_len)
{
#ifdef PARVELA_SHA_LANES
    if (count > 1 && _pbkdf2_sha1_batch(out_len) > 1 &&
        _pbkdf2_sha1_lanes(best_lanes(), password, salts, salt_len, count, iterations, out, out_len))
        return;
#endif
    for (size_t k = 0; k < count; ++k)
        _pbkdf2_sha1(password, salts + k * salt_len, salt_len, iterations, out + k * out_len, out_len);
}

int aes_key_bytes(zip_uint16_t encryption)
{
    switch (encryption) {
    case ZIP_EM_AES_128:
        return 16;
    case ZIP_EM_AES_192:
        return 24;
    case ZIP_EM_AES_256:
        return 32;
    default:
        return 0;
    }
}

namespace {

[[noreturn]] void openssl_failed(const char *what)
{
    throw ArchiveError(QStringLiteral("WinZip AES: OpenSSL could not %1").arg(QString::fromLatin1(what)));
}

// Fetched once: an implicit fetch on every entry's init costs a provider lookup under a lock.
const EVP_CIPHER *ecb_cipher(int key_bytes)
{
    static EVP_CIPHER *const ciphers[3] = {EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr),
                                           EVP_CIPHER_fetch(nullptr, "AES-192-ECB", nullptr),
                                           EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr)};
    const EVP_CIPHER *c = ciphers[key_bytes == 16 ? 0 : key_bytes == 24 ? 1 : 2];
    if (!c)
        openssl_failed("find AES");
    return c;
}

EVP_MAC *hmac()
{
    static EVP_MAC *const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac)
        openssl_failed("find HMAC");
    return mac;
}

// Key stream made per call: 256 counter blocks encrypted at once.
constexpr size_t KEY_STREAM = 4096;

} // namespace

struct WinZipAes::State {
    EVP_CIPHER_CTX *aes = nullptr;
    EVP_MAC_CTX *mac = nullptr;
    quint64 counter = 1;
    unsigned char counters[KEY_STREAM];
    unsigned char stream[KEY_STREAM];
    size_t pos = KEY_STREAM; // next unused byte of `stream`

    ~State()
    {
        EVP_CIPHER_CTX_free(aes);
        EVP_MAC_CTX_free(mac);
        OPENSSL_cleanse(stream, sizeof stream);
    }
};

WinZipAes::WinZipAes(const QByteArray &password, int key_bytes, const unsigned char *salt) : _s(new State)
{
    unsigned char keys[2 * 32 + AES_VERIFIER];
    _pbkdf2_sha1(password, salt, size_t(aes_salt_bytes(key_bytes)), AES_ITERATIONS, keys, aes_derived_bytes(key_bytes));
    try {
        init(key_bytes, keys);
    } catch (...) {
        OPENSSL_cleanse(keys, sizeof keys);
        throw;
    }
    OPENSSL_cleanse(keys, sizeof keys);
}

WinZipAes::WinZipAes(int key_bytes, const unsigned char *derived) : _s(new State)
{
    init(key_bytes, derived);
}

void WinZipAes::init(int key_bytes, const unsigned char *keys)
{
    const size_t kb = size_t(key_bytes);
    memcpy(_verifier, keys + 2 * kb, AES_VERIFIER);
    memset(_s->counters, 0, sizeof _s->counters);

    _s->aes = EVP_CIPHER_CTX_new();
    bool ok = _s->aes && EVP_EncryptInit_ex2(_s->aes, ecb_cipher(key_bytes), keys, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(_s->aes, 0) == 1;
    if (ok) {
        char digest[] = "SHA1";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
        _s->mac = EVP_MAC_CTX_new(hmac());
        ok = _s->mac && EVP_MAC_init(_s->mac, keys + kb, kb, params) == 1;
    }
    if (!ok)
        openssl_failed("set up the cipher");
}

WinZipAes::~WinZipAes() = default;

void WinZipAes::crypt(char *data, size_t n)
{
    State &s = *_s;
    while (n > 0) {
        if (s.pos == KEY_STREAM) {
            for (size_t b = 0; b < KEY_STREAM; b += 16, ++s.counter) {
                quint64 c = s.counter;
                for (size_t k = 0; k < 8; ++k, c >>= 8)
                    s.counters[b + k] = quint8(c);
            }
            int len = 0;
            if (EVP_EncryptUpdate(s.aes, s.stream, &len, s.counters, int(KEY_STREAM)) != 1 || len != int(KEY_STREAM))
                openssl_failed("encrypt");
            s.pos = 0;
        }
        const size_t k = std::min(n, KEY_STREAM - s.pos);
        const unsigned char *ks = s.stream + s.pos;
        for (size_t i = 0; i < k; ++i)
            data[i] = char(quint8(data[i]) ^ ks[i]);
        s.pos += k;
        data += k;
        n -= k;
    }
}

void WinZipAes::encrypt(char *data, size_t n)
{
    crypt(data, n);
    if (n && EVP_MAC_update(_s->mac, reinterpret_cast<const unsigned char *>(data), n) != 1)
        openssl_failed("authenticate");
}

void WinZipAes::decrypt(char *data, size_t n)
{
    if (n && EVP_MAC_update(_s->mac, reinterpret_cast<const unsigned char *>(data), n) != 1)
        openssl_failed("authenticate");
    crypt(data, n);
}

void WinZipAes::code(unsigned char out[AES_CODE])
{
    unsigned char full[EVP_MAX_MD_SIZE];
    size_t len = 0;
    if (EVP_MAC_final(_s->mac, full, &len, sizeof full) != 1 || len < size_t(AES_CODE))
        openssl_failed("authenticate");
    memcpy(out, full, AES_CODE);
}

// Fills `out` with `n` bytes from OpenSSL's generator.
static void random_salts(unsigned char *out, size_t n)
{
    if (RAND_bytes(out, int(n)) != 1)
        throw ArchiveError(QStringLiteral("WinZip AES: OpenSSL's random generator failed"));
}

std::vector<unsigned char> _aes_salt(int key_bytes)
{
    std::vector<unsigned char> salt(size_t(aes_salt_bytes(key_bytes)));
    random_salts(salt.data(), salt.size());
    return salt;
}

struct AesKeyPool::Ready {
    std::mutex lock;
    std::vector<AesDerivedKey> keys; // each wipes itself, also where the vector moves them
};

AesKeyPool::AesKeyPool(const QByteArray &password, int key_bytes)
    : _password(password), _key_bytes(key_bytes), _batch(_pbkdf2_sha1_batch(aes_derived_bytes(key_bytes))),
      _ready(new Ready)
{
}

AesKeyPool::~AesKeyPool() = default;

std::unique_ptr<WinZipAes> AesKeyPool::next(std::vector<unsigned char> &salt)
{
    const size_t salt_len = size_t(aes_salt_bytes(_key_bytes)), key_len = aes_derived_bytes(_key_bytes);
    AesDerivedKey key;
    bool have = false;
    {
        const std::lock_guard<std::mutex> g(_ready->lock);
        if (!_ready->keys.empty()) {
            key = _ready->keys.back();
            _ready->keys.pop_back();
            have = true;
        }
    }
    if (!have) {
        // Derived outside the lock, so that the other threads keep taking what is ready or
        // derive batches of their own meanwhile.
        std::vector<unsigned char> salts(_batch * salt_len), derived(_batch * key_len);
        random_salts(salts.data(), salts.size());
        _pbkdf2_sha1_many(_password, salts.data(), salt_len, _batch, AES_ITERATIONS, derived.data(), key_len);
        std::vector<AesDerivedKey> made(_batch);
        for (size_t k = 0; k < _batch; ++k) {
            made[k].key_bytes = _key_bytes;
            memcpy(made[k].salt, salts.data() + k * salt_len, salt_len);
            memcpy(made[k].derived, derived.data() + k * key_len, key_len);
        }
        OPENSSL_cleanse(derived.data(), derived.size());
        key = made[0];
        if (_batch > 1) {
            const std::lock_guard<std::mutex> g(_ready->lock);
            _ready->keys.insert(_ready->keys.end(), made.begin() + 1, made.end());
        }
    }
    salt.assign(key.salt, key.salt + salt_len);
    return std::make_unique<WinZipAes>(_key_bytes, key.derived);
}

AesDerivedKey &AesDerivedKey::operator=(const AesDerivedKey &o)
{
    key_bytes = o.key_bytes;
    memcpy(salt, o.salt, sizeof salt);
    memcpy(derived, o.derived, sizeof derived);
    return *this;
}

AesDerivedKey::~AesDerivedKey()
{
    OPENSSL_cleanse(salt, sizeof salt);
    OPENSSL_cleanse(derived, sizeof derived);
}

namespace {

int size_slot(int key_bytes) { return key_bytes == 16 ? 0 : key_bytes == 24 ? 1 : 2; }

} // namespace

AesEntryKeys::AesEntryKeys(const QByteArray &password, std::vector<quint8> key_bytes,
                           std::function<bool(qint64, unsigned char *)> salt_of, int workers)
    : _password(password), _key_bytes(std::move(key_bytes)), _salt_of(std::move(salt_of)),
      _cap(2 * size_t(std::max(1, workers)) * _pbkdf2_sha1_batch(aes_derived_bytes(16))), _state(_key_bytes.size(), Free)
{
}

AesEntryKeys::~AesEntryKeys() = default;

bool AesEntryKeys::batches(int key_bytes)
{
    return (key_bytes == 16 || key_bytes == 24 || key_bytes == 32) && _pbkdf2_sha1_batch(aes_derived_bytes(key_bytes)) > 1;
}

bool AesEntryKeys::take(qint64 i, AesDerivedKey &out)
{
    if (i < 0 || size_t(i) >= _key_bytes.size())
        return false;
    const int kb = _key_bytes[size_t(i)];
    if (!batches(kb))
        return false;
    const size_t batch = _pbkdf2_sha1_batch(aes_derived_bytes(kb));
    std::unique_lock<std::mutex> lock(_m);
    std::vector<qint64> claimed;
    for (;;) {
        switch (_state[size_t(i)]) {
        case Ready: {
            const auto it = _ready.find(i);
            out = it->second;
            _ready.erase(it); // wiped as it goes
            --_held;
            _state[size_t(i)] = Taken;
            return true;
        }
        case Own:
            _state[size_t(i)] = Taken;
            return false;
        case Free:
        case Taken:
            // Taken: the entry is read once more (after a full disk); its keys were not kept.
            claimed.assign(1, i);
            _state[size_t(i)] = Pending;
            ++_held;
            claim(kb, batch - 1, claimed);
            derive(kb, claimed, lock);
            break;
        case Pending:
            // Another worker derives it at this moment. Rather than wait idle, this one derives
            // the next batch meanwhile: on many cores most workers would otherwise wait while a
            // few derive.
            claimed.clear();
            claim(kb, batch, claimed);
            if (claimed.empty())
                _cv.wait(lock);
            else
                derive(kb, claimed, lock);
            break;
        }
    }
}

void AesEntryKeys::claim(int kb, size_t room, std::vector<qint64> &into)
{
    room = std::min(room, _cap > _held ? _cap - _held : 0);
    qint64 &at = _scan[size_slot(kb)];
    const qint64 n = qint64(_state.size());
    while (room > 0 && at < n) {
        const size_t j = size_t(at++);
        if (_key_bytes[j] == kb && _state[j] == Free) {
            _state[j] = Pending;
            ++_held;
            into.push_back(qint64(j));
            --room;
        }
    }
}

void AesEntryKeys::derive(int kb, const std::vector<qint64> &which, std::unique_lock<std::mutex> &lock)
{
    const size_t salt_len = size_t(aes_salt_bytes(kb)), len = aes_derived_bytes(kb);
    std::vector<unsigned char> salts(which.size() * salt_len), derived(which.size() * len);
    std::vector<char> read(which.size(), 0);
    size_t count = 0;
    lock.unlock();
    try {
        for (size_t k = 0; k < which.size(); ++k) {
            try {
                read[k] = _salt_of(which[k], salts.data() + count * salt_len) ? 1 : 0;
            } catch (const std::exception &) {
                read[k] = 0; // the entry meets its damage again when it is read
            }
            count += read[k];
        }
        _pbkdf2_sha1_many(_password, salts.data(), salt_len, count, AES_ITERATIONS, derived.data(), len);
    } catch (const std::exception &) {
        std::fill(read.begin(), read.end(), 0); // each entry derives its own keys then
    }
    lock.lock();
    size_t at = 0;
    for (size_t k = 0; k < which.size(); ++k) {
        const size_t j = size_t(which[k]);
        if (!read[k]) {
            _state[j] = Own;
            --_held;
            continue;
        }
        AesDerivedKey &key = _ready[qint64(j)];
        key.key_bytes = kb;
        memcpy(key.salt, salts.data() + at * salt_len, salt_len);
        memcpy(key.derived, derived.data() + at * len, len);
        ++at;
        _state[j] = Ready;
    }
    OPENSSL_cleanse(derived.data(), derived.size());
    _cv.notify_all();
}

std::vector<char> _winzip_aes_seal(const QByteArray &password, int key_bytes, const char *data, size_t n)
{
    const std::vector<unsigned char> salt = _aes_salt(key_bytes);
    WinZipAes aes(password, key_bytes, salt.data());
    std::vector<char> out;
    out.reserve(salt.size() + AES_VERIFIER + n + AES_CODE);
    out.insert(out.end(), salt.begin(), salt.end());
    out.insert(out.end(), aes.verifier(), aes.verifier() + AES_VERIFIER);
    const size_t at = out.size();
    out.insert(out.end(), data, data + n);
    aes.encrypt(out.data() + at, n);
    unsigned char code[AES_CODE];
    aes.code(code);
    out.insert(out.end(), code, code + AES_CODE);
    return out;
}

// ---------------------------------------------------------------------------------------------

ZipCrypto::ZipCrypto(const QByteArray &password)
{
    for (const char c : password)
        update(quint8(c));
}

void ZipCrypto::update(unsigned char c)
{
    static const z_crc_t *const table = get_crc_table();
    _k0 = quint32(table[(_k0 ^ c) & 0xff]) ^ (_k0 >> 8);
    _k1 = (_k1 + (_k0 & 0xff)) * 134775813u + 1;
    _k2 = quint32(table[(_k2 ^ (_k1 >> 24)) & 0xff]) ^ (_k2 >> 8);
}

void ZipCrypto::decrypt(char *data, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        const quint32 t = (_k2 | 2) & 0xffff;
        const unsigned char p = quint8(data[i]) ^ quint8((t * (t ^ 1)) >> 8);
        data[i] = char(p);
        update(p);
    }
}

// ---------------------------------------------------------------------------------------------

namespace {

constexpr int TRAD_HEADER = 12;
constexpr qint64 INFLATE_IN = 256 * 1024;

// The high byte of the entry's DOS time, as libzip computes it from the time it read.
quint8 dos_time_high(time_t mtime)
{
    struct tm tm {};
#ifdef _WIN32
    localtime_s(&tm, &mtime);
#else
    localtime_r(&mtime, &tm);
#endif
    const unsigned dostime = unsigned(tm.tm_hour) << 11 | unsigned(tm.tm_min) << 5 | unsigned(tm.tm_sec) >> 1;
    return quint8(dostime >> 8);
}

} // namespace

struct EncryptedEntryReader::Inflate {
    z_stream zs{};
    bool ok = false;
    bool ended = false;
    std::vector<char> in;
    Inflate() : in(size_t(INFLATE_IN)) { ok = inflateInit2(&zs, -15) == Z_OK; }
    ~Inflate()
    {
        if (ok)
            inflateEnd(&zs);
    }
};

bool EncryptedEntryReader::handles(zip_uint16_t encryption, zip_int32_t method)
{
    return (encryption == ZIP_EM_TRAD_PKWARE || aes_key_bytes(encryption) != 0) &&
           (method == ZIP_CM_STORE || method == ZIP_CM_DEFLATE);
}

EncryptedEntryReader::EncryptedEntryReader(zip_file_t *raw, const EncryptedEntry &e, const QByteArray &password,
                                           const AesDerivedKey *key)
    : _raw(raw), _e(e)
{
    start(password, key);
}

EncryptedEntryReader::EncryptedEntryReader(const char *raw, qint64 len, const EncryptedEntry &e,
                                           const QByteArray &password, const AesDerivedKey *key)
    : _raw(nullptr), _mem(raw), _mem_left(len), _e(e)
{
    start(password, key);
}

zip_int64_t EncryptedEntryReader::pull(char *buf, qint64 n)
{
    if (!_raw) {
        const qint64 k = std::min(n, _mem_left);
        memcpy(buf, _mem, size_t(k));
        _mem += k;
        _mem_left -= k;
        return k;
    }
    const zip_int64_t r = zip_fread(_raw, buf, zip_uint64_t(n));
    if (r < 0) {
        zip_error_t *err = zip_file_get_error(_raw);
        fail(zip_error_code_zip(err), zip_error_code_system(err));
    }
    return r;
}

void EncryptedEntryReader::start(const QByteArray &password, const AesDerivedKey *key)
{
    zip_error_init(&_error);
    // libzip gives an entry without data as empty, whatever its flags say; so do we.
    if (_e.packed == 0) {
        _done = true;
        return;
    }
    auto read_exact = [&](char *buf, qint64 n) {
        qint64 got = 0;
        while (got < n) {
            const zip_int64_t r = pull(buf + got, n - got);
            if (r < 0)
                return false;
            if (r == 0) {
                fail(ZIP_ER_EOF);
                return false;
            }
            got += r;
        }
        return true;
    };
    if (const int kb = aes_key_bytes(_e.encryption)) {
        const int salt = aes_salt_bytes(kb);
        if (_e.packed < aes_overhead(kb)) {
            fail(ZIP_ER_EOF);
            return;
        }
        unsigned char head[16 + AES_VERIFIER];
        if (!read_exact(reinterpret_cast<char *>(head), salt + AES_VERIFIER))
            return;
        try {
            // Keys derived ahead from a salt read apart from this stream serve only when it is
            // this entry's salt.
            if (key && key->key_bytes == kb && memcmp(key->salt, head, size_t(salt)) == 0)
                _aes = std::make_unique<WinZipAes>(kb, key->derived);
            else
                _aes = std::make_unique<WinZipAes>(password, kb, head);
        } catch (const ArchiveError &) {
            fail(ZIP_ER_INTERNAL);
            return;
        }
        if (memcmp(_aes->verifier(), head + salt, AES_VERIFIER) != 0) {
            fail(ZIP_ER_WRONGPASSWD);
            return;
        }
        _data_left = _e.packed - aes_overhead(kb);
    } else {
        if (_e.packed < TRAD_HEADER) {
            fail(ZIP_ER_EOF);
            return;
        }
        char head[TRAD_HEADER];
        if (!read_exact(head, TRAD_HEADER))
            return;
        _trad.emplace(password);
        _trad->decrypt(head, TRAD_HEADER);
        // Info-ZIP checks against the time (it encrypts before it knows the CRC, and says so with
        // a data descriptor), PKWARE against the CRC; like libzip, either passes.
        const quint8 check = quint8(head[TRAD_HEADER - 1]);
        if (check != dos_time_high(_e.mtime) && !(_e.crc && check == quint8(*_e.crc >> 24))) {
            fail(ZIP_ER_WRONGPASSWD);
            return;
        }
        _data_left = _e.packed - TRAD_HEADER;
    }
    if (_e.method == ZIP_CM_DEFLATE) {
        _inflate = std::make_unique<Inflate>();
        if (!_inflate->ok)
            fail(ZIP_ER_ZLIB, Z_MEM_ERROR);
    }
}

EncryptedEntryReader::~EncryptedEntryReader() { zip_error_fini(&_error); }

zip_int64_t EncryptedEntryReader::fail(int code, int sys)
{
    if (!failed())
        zip_error_set(&_error, code, sys);
    return -1;
}

qint64 EncryptedEntryReader::raw_read(char *buf, qint64 n)
{
    n = std::min(n, _data_left);
    qint64 got = 0;
    while (got < n) {
        // Never past the data: for a stored entry libzip would check the raw bytes against the
        // entry's CRC at their end.
        const zip_int64_t r = pull(buf + got, n - got);
        if (r < 0)
            return -1;
        if (r == 0)
            return fail(ZIP_ER_EOF);
        got += r;
    }
    _data_left -= got;
    try {
        if (_aes)
            _aes->decrypt(buf, size_t(got));
        else
            _trad->decrypt(buf, size_t(got));
    } catch (const ArchiveError &) {
        return fail(ZIP_ER_INTERNAL);
    }
    return got;
}

bool EncryptedEntryReader::authentic()
{
    if (_aes) {
        // The code covers all the ciphertext, also what follows the end of the deflate stream.
        std::vector<char> rest;
        while (_data_left > 0) {
            rest.resize(size_t(std::min<qint64>(_data_left, INFLATE_IN)));
            if (raw_read(rest.data(), qint64(rest.size())) < 0)
                return false;
        }
        unsigned char stored[AES_CODE], computed[AES_CODE];
        qint64 got = 0;
        while (got < AES_CODE) {
            const zip_int64_t r = pull(reinterpret_cast<char *>(stored) + got, AES_CODE - got);
            if (r < 0)
                return false;
            if (r == 0) {
                fail(ZIP_ER_EOF);
                return false;
            }
            got += r;
        }
        try {
            _aes->code(computed);
        } catch (const ArchiveError &) {
            fail(ZIP_ER_INTERNAL);
            return false;
        }
        if (CRYPTO_memcmp(stored, computed, AES_CODE) != 0) {
            fail(ZIP_ER_CRC);
            return false;
        }
    }
    return true;
}

bool EncryptedEntryReader::finish()
{
    if (!authentic())
        return false;
    // AE-2 leaves the CRC 0 (the code stands for it); AE-1, and libzip's AE-2 writer, give one.
    // The version of the AES field is not visible through libzip, so a zero CRC counts as none.
    const bool check_crc = _e.crc && (!_aes || *_e.crc != 0);
    if (check_crc && _crc != *_e.crc) {
        fail(ZIP_ER_CRC);
        return false;
    }
    _done = true;
    return true;
}

zip_int64_t EncryptedEntryReader::read(char *buf, qint64 n)
{
    if (failed())
        return -1;
    if (_done || n <= 0)
        return 0;
    if (!_inflate) {
        const qint64 k = std::min(n, _data_left);
        if (k == 0)
            return finish() ? 0 : -1;
        if (raw_read(buf, k) < 0)
            return -1;
        _crc = quint32(crc32_z(_crc, reinterpret_cast<const Bytef *>(buf), size_t(k)));
        return k;
    }
    Inflate &f = *_inflate;
    if (f.ended)
        return finish() ? 0 : -1;
    z_stream &zs = f.zs;
    zs.next_out = reinterpret_cast<Bytef *>(buf);
    zs.avail_out = uInt(std::min<qint64>(n, qint64(1) << 30));
    const uInt room = zs.avail_out;
    for (;;) {
        if (zs.avail_in == 0 && _data_left > 0) {
            const qint64 k = raw_read(f.in.data(), qint64(f.in.size()));
            if (k < 0)
                return -1;
            zs.next_in = reinterpret_cast<Bytef *>(f.in.data());
            zs.avail_in = uInt(k);
        }
        const int rc = inflate(&zs, Z_SYNC_FLUSH);
        if (rc == Z_STREAM_END) {
            f.ended = true;
            break;
        }
        const bool starved = rc == Z_BUF_ERROR && zs.avail_in == 0 && _data_left == 0;
        if ((rc != Z_OK && rc != Z_BUF_ERROR) || starved) {
            // Damaged data: for AES the code says whether it was altered (the likely case) or
            // was written so.
            if (_aes && !authentic())
                return -1;
            return fail(ZIP_ER_ZLIB, starved ? Z_BUF_ERROR : rc);
        }
        if (zs.avail_out == 0)
            break;
    }
    const uInt produced = room - zs.avail_out;
    _crc = quint32(crc32_z(_crc, reinterpret_cast<const Bytef *>(buf), produced));
    if (produced == 0)
        return finish() ? 0 : -1;
    return zip_int64_t(produced);
}

} // namespace parvela
