// Encrypted ZIP entries: the key derivation, WinZip AES entries written here byte by byte (AE-1
// and AE-2, every key size, sizes around the 16-byte AES block), damaged and with wrong passwords;
// archives from 7-Zip and Info-ZIP; and what 7-Zip and bsdtar make of the archives we encrypt.
#include "engine/archive_error.h"
#include "engine/support.h"
#include "engine/zip_archive.h"
#include "engine/zip_crypto.h"
#include "fixtures.h"
#include "zip_raw.h"

#include <QRandomGenerator>
#include <QtEndian>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

using namespace parvela;
using namespace fixtures;

namespace {

QByteArray noise(qsizetype n, quint32 seed)
{
    QByteArray b(n, Qt::Uninitialized);
    QRandomGenerator g(seed);
    for (auto &c : b)
        c = char(g.generate() & 0xff);
    return b;
}

// Text-like data that deflates well, several MiB of it crossing many read chunks.
QByteArray text_of(qsizetype n)
{
    QByteArray b;
    for (int i = 0; b.size() < n; ++i)
        b += "line " + QByteArray::number(i) + " of a text that deflates well\n";
    return b.left(n);
}

QByteArray deflate_raw(const QByteArray &in)
{
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    QByteArray out(qsizetype(deflateBound(&zs, uLong(in.size()))) + 16, Qt::Uninitialized);
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.constData()));
    zs.avail_in = uInt(in.size());
    zs.next_out = reinterpret_cast<Bytef *>(out.data());
    zs.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(qsizetype(zs.total_out));
    deflateEnd(&zs);
    return out;
}

// WinZip AES as WinZip's document describes it, the slow and obvious way: OpenSSL's own PBKDF2,
// one AES block per counter value, OpenSSL's one-shot HMAC. A second, independent writer, so
// the fixtures do not share a fault with the code they test.
QByteArray seal_reference(const QByteArray &password, int key_bytes, const QByteArray &salt, const QByteArray &payload)
{
    std::vector<unsigned char> keys(size_t(2 * key_bytes + 2));
    EXPECT_EQ(PKCS5_PBKDF2_HMAC_SHA1(password.constData(), int(password.size()),
                                     reinterpret_cast<const unsigned char *>(salt.constData()), int(salt.size()),
                                     1000, int(keys.size()), keys.data()),
              1);
    const EVP_CIPHER *cipher = key_bytes == 16 ? EVP_aes_128_ecb() : key_bytes == 24 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, cipher, nullptr, keys.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    QByteArray cipher_text = payload;
    for (qsizetype at = 0; at < cipher_text.size(); at += 16) {
        unsigned char counter[16] = {}, block[16];
        const quint64 n = quint64(at / 16 + 1);
        qToLittleEndian(n, counter);
        int len = 0;
        EVP_EncryptUpdate(ctx, block, &len, counter, 16);
        for (qsizetype k = at; k < std::min(at + 16, cipher_text.size()); ++k)
            cipher_text[k] = char(cipher_text[k] ^ block[k - at]);
    }
    EVP_CIPHER_CTX_free(ctx);
    unsigned char mac[20];
    unsigned int mac_len = 0;
    HMAC(EVP_sha1(), keys.data() + key_bytes, key_bytes, reinterpret_cast<const unsigned char *>(cipher_text.constData()),
         size_t(cipher_text.size()), mac, &mac_len);
    return salt + QByteArray(reinterpret_cast<const char *>(keys.data()) + 2 * key_bytes, 2) + cipher_text +
           QByteArray(reinterpret_cast<const char *>(mac), 10);
}

struct AesFixtureEntry {
    QByteArray name;
    QByteArray plain;
    int key_bytes = 32; // 0: not encrypted
    int version = 2;    // AE-1 keeps the CRC, AE-2 writes 0 there
    bool deflate = true;
    QByteArray password = {}; // when not the archive's
};

struct AesFixture {
    QByteArray zip;
    std::vector<qint64> cipher_at; // where each entry's ciphertext (or plain data) starts in `zip`
    std::vector<qint64> cipher_len;
    std::vector<qint64> local_at; // where each entry's local header starts
};

AesFixture aes_zip(const std::vector<AesFixtureEntry> &entries, const QByteArray &password)
{
    AesFixture f;
    std::vector<RawEntry> raw;
    qint64 at = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const AesFixtureEntry &e = entries[i];
        const QByteArray payload = e.deflate ? deflate_raw(e.plain) : e.plain;
        f.local_at.push_back(at);
        if (e.key_bytes == 0) {
            RawEntry r;
            r.name = e.name;
            r.data = e.plain;
            if (e.deflate) {
                r.method = 8;
                r.packed = payload;
            }
            const qint64 header = 30 + r.name.size();
            f.cipher_at.push_back(at + header);
            f.cipher_len.push_back(payload.size());
            at += header + payload.size();
            raw.push_back(r);
            continue;
        }
        const QByteArray salt = noise(e.key_bytes / 2, quint32(1000 + i));
        RawEntry r;
        r.name = e.name;
        r.flags = 0x0001;
        r.method = 99;
        r.data = e.plain;
        r.crc = e.version == 1 ? crc32_of(e.plain) : 0u;
        r.packed = seal_reference(e.password.isEmpty() ? password : e.password, e.key_bytes, salt, payload);
        QByteArray extra;
        char b[2];
        qToLittleEndian<quint16>(0x9901, b);
        extra.append(b, 2);
        qToLittleEndian<quint16>(7, b);
        extra.append(b, 2);
        qToLittleEndian<quint16>(quint16(e.version), b);
        extra.append(b, 2);
        extra += "AE";
        extra += char(e.key_bytes == 16 ? 1 : e.key_bytes == 24 ? 2 : 3);
        qToLittleEndian<quint16>(e.deflate ? 8 : 0, b);
        extra.append(b, 2);
        r.extra = extra;
        const qint64 header = 30 + r.name.size() + r.extra.size();
        f.cipher_at.push_back(at + header + salt.size() + 2);
        f.cipher_len.push_back(payload.size());
        at += header + r.packed->size();
        raw.push_back(r);
    }
    f.zip = raw_zip(raw);
    return f;
}

void write_file(const QString &path, const QByteArray &data)
{
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(out.write(data), data.size());
}

void expect_no_password_words(const std::string &err)
{
    for (const char *w : {"password", "encrypted", "crc", "corrupt"})
        EXPECT_EQ(lower(err).find(w), std::string::npos) << err << " has " << w;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Key derivation: RFC 6070's PBKDF2-HMAC-SHA1 vectors, and OpenSSL's own PBKDF2 for passwords
// longer than a SHA-1 block (which HMAC hashes first) and the key lengths WinZip AES uses.

struct Pbkdf2Case {
    const char *label;
    QByteArray password, salt;
    int iterations;
    QByteArray hex; // empty: compare with OpenSSL
    int length = 20;
};

class Pbkdf2 : public testing::TestWithParam<Pbkdf2Case> {};

TEST_P(Pbkdf2, MatchesTheReference)
{
    const Pbkdf2Case &c = GetParam();
    const int length = c.hex.isEmpty() ? c.length : int(c.hex.size() / 2);
    QByteArray want = QByteArray::fromHex(c.hex);
    if (c.hex.isEmpty()) {
        want.resize(length);
        ASSERT_EQ(PKCS5_PBKDF2_HMAC_SHA1(c.password.constData(), int(c.password.size()),
                                         reinterpret_cast<const unsigned char *>(c.salt.constData()), int(c.salt.size()),
                                         c.iterations, length, reinterpret_cast<unsigned char *>(want.data())),
                  1);
    }
    // Both ways: on the SHA extensions where this processor has them, and on OpenSSL's SHA-1.
    for (auto derive : {&_pbkdf2_sha1, &_pbkdf2_sha1_portable}) {
        QByteArray ours(length, '\0');
        derive(c.password, reinterpret_cast<const unsigned char *>(c.salt.constData()), size_t(c.salt.size()),
               c.iterations, reinterpret_cast<unsigned char *>(ours.data()), size_t(ours.size()));
        EXPECT_EQ(ours.toHex(), want.toHex()) << (derive == &_pbkdf2_sha1 ? "fast" : "portable");
    }

    // Many keys at once, in vector lanes: five salts that differ in their last byte, so that a
    // lane given another's salt or block shows, and the output blocks of a key fall on both sides
    // of a group of lanes. Each against OpenSSL, the first also against the vector above.
    constexpr size_t keys = 5;
    const size_t salt_len = size_t(c.salt.size());
    QByteArray salts, wants;
    for (size_t k = 0; k < keys; ++k) {
        QByteArray salt = c.salt;
        salt[salt.size() - 1] = char(salt.back() ^ char(k));
        QByteArray w(length, '\0');
        ASSERT_EQ(PKCS5_PBKDF2_HMAC_SHA1(c.password.constData(), int(c.password.size()),
                                         reinterpret_cast<const unsigned char *>(salt.constData()), int(salt.size()),
                                         c.iterations, length, reinterpret_cast<unsigned char *>(w.data())),
                  1);
        salts += salt;
        wants += w;
    }
    ASSERT_EQ(wants.left(length).toHex(), want.toHex());
    const auto *salt_bytes = reinterpret_cast<const unsigned char *>(salts.constData());
    for (const int width : {16, 8, 0}) {
        QByteArray ours(wants.size(), '\0');
        auto *out = reinterpret_cast<unsigned char *>(ours.data());
        if (width == 0)
            _pbkdf2_sha1_many(c.password, salt_bytes, salt_len, keys, c.iterations, out, size_t(length));
        else if (!_pbkdf2_sha1_lanes(width, c.password, salt_bytes, salt_len, keys, c.iterations, out, size_t(length)))
            continue; // not on this processor
        EXPECT_EQ(ours.toHex(), wants.toHex()) << (width ? "lanes of " + std::to_string(width) : "many");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, Pbkdf2,
    testing::Values(
        Pbkdf2Case{"rfc6070_one_round", "password", "salt", 1, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
        Pbkdf2Case{"rfc6070_two_rounds", "password", "salt", 2, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
        Pbkdf2Case{"rfc6070_4096_rounds", "password", "salt", 4096, "4b007901b765489abead49d926f721d065a429c1"},
        Pbkdf2Case{"rfc6070_two_blocks", "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
                   "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        Pbkdf2Case{"rfc6070_nul_bytes", QByteArray("pass\0word", 9), QByteArray("sa\0lt", 5), 4096,
                   "56fa6aa75548099dcc37d7f03425e0c3"},
        Pbkdf2Case{"aes256_keys_long_password", QByteArray(100, 'p'), QByteArray(16, 's'), 1000, {}, 66},
        Pbkdf2Case{"aes128_keys_chinese_password", QStringLiteral("密码 123").toUtf8(), QByteArray(8, '\x01'), 1000, {}, 34},
        Pbkdf2Case{"password_of_one_block", QByteArray(64, 'k'), QByteArray(12, 's'), 1000, {}, 50},
        Pbkdf2Case{"aes192_keys", "key 192", QByteArray(12, '\x7f'), 1000, {}, 50},
        Pbkdf2Case{"one_block_of_output", "x", QByteArray(16, '\0'), 1000, {}, 20},
        Pbkdf2Case{"five_blocks_of_output", "five", QByteArray(16, 'f'), 1000, {}, 97},
        Pbkdf2Case{"empty_password", "", QByteArray(16, 'e'), 1000, {}, 66}),
    [](const auto &info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// WinZip AES entries from the reference writer above.

struct AesCase {
    const char *label;
    int key_bytes;
    int version;
    bool deflate;
    qsizetype size;
};

class AesEntries : public testing::TestWithParam<AesCase> {};

TEST_P(AesEntries, ExtractByteIdentical)
{
    const AesCase &c = GetParam();
    Scratch s;
    const QByteArray plain = c.size > 100000 ? text_of(c.size) : noise(c.size, 5);
    const QByteArray pw = "Open Sesame";
    const AesFixture f = aes_zip({{"data.bin", plain, c.key_bytes, c.version, c.deflate},
                                  {"second.txt", "the entry after it", c.key_bytes, c.version, c.deflate}},
                                 pw);
    write_file(s.path("a.zip"), f.zip);
    // The reference writer is right when 7-Zip agrees with it.
    if (HAS_7Z) {
        const auto t = run_tool("7zz", {"t", "-p" + QString::fromUtf8(pw), s.path("a.zip")});
        EXPECT_EQ(t.code, 0) << t.out.toStdString();
    }
    EXPECT_EQ(error_message_of([&] { extract_zip(s.path("a.zip"), s.path("x"), QString::fromUtf8(pw)); }), "(no error)");
    EXPECT_EQ(read_all(s.path("x/data.bin")), plain);
    EXPECT_EQ(read_all(s.path("x/second.txt")), "the entry after it");
    EXPECT_EQ(QFileInfo(s.path("x/data.bin")).size(), c.size);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, AesEntries,
    testing::Values(AesCase{"ae2_aes256_stored_empty", 32, 2, false, 0},
                    AesCase{"ae2_aes256_deflated_empty", 32, 2, true, 0},
                    AesCase{"ae1_aes128_stored_one_byte", 16, 1, false, 1},
                    AesCase{"ae2_aes256_stored_one_block", 32, 2, false, 16},
                    AesCase{"ae1_aes256_stored_one_block", 32, 1, false, 16},
                    AesCase{"ae2_aes192_stored_block_and_one", 24, 2, false, 17},
                    AesCase{"ae1_aes192_stored_block_and_one", 24, 1, false, 17},
                    AesCase{"ae2_aes128_stored_two_blocks", 16, 2, false, 32},
                    AesCase{"ae1_aes128_deflated_block_and_one", 16, 1, true, 17},
                    AesCase{"ae2_aes256_stored_past_a_key_stream_batch", 32, 2, false, 4096 + 17},
                    AesCase{"ae1_aes256_deflated_several_mib", 32, 1, true, 3 * 1048576 + 7},
                    AesCase{"ae2_aes192_deflated_several_mib", 24, 2, true, 3 * 1048576 + 7},
                    AesCase{"ae2_aes128_stored_several_mib", 16, 2, false, 2 * 1048576 + 9}),
    [](const auto &info) { return std::string(info.param.label); });

// Damage and wrong passwords: the password question comes back only for a wrong password; an
// altered entry fails its authentication with the reader's own words.
struct AesDamageCase {
    const char *label;
    int version;
    bool deflate;
    qsizetype size;
    enum { CipherStart, CipherMiddle, CipherEnd, Code, WrongPassword, WrongCrc } what;
};

class AesDamage : public testing::TestWithParam<AesDamageCase> {};

TEST_P(AesDamage, FailsWithTheRightWords)
{
    const AesDamageCase &c = GetParam();
    Scratch s;
    const QByteArray plain = c.size > 100000 ? text_of(c.size) : noise(c.size, 9);
    const QByteArray pw = "right";
    AesFixture f = aes_zip({{"d/damaged.bin", plain, 32, c.version, c.deflate}}, pw);
    const qint64 at = f.cipher_at[0], len = f.cipher_len[0];
    switch (c.what) {
    case AesDamageCase::CipherStart:
        f.zip[at] = char(f.zip[at] ^ 0x01);
        break;
    case AesDamageCase::CipherMiddle:
        f.zip[at + len / 2] = char(f.zip[at + len / 2] ^ 0x40);
        break;
    case AesDamageCase::CipherEnd:
        f.zip[at + len - 1] = char(f.zip[at + len - 1] ^ 0x80);
        break;
    case AesDamageCase::Code:
        f.zip[at + len + 3] = char(f.zip[at + len + 3] ^ 0x10);
        break;
    case AesDamageCase::WrongCrc: {
        // An AE-1 entry whose code is right but whose CRC (local and central) is not.
        char le[4];
        qToLittleEndian(crc32_of(plain), le);
        const QByteArray good(le, 4);
        for (qsizetype p = f.zip.indexOf(good); p >= 0; p = f.zip.indexOf(good, p + 4))
            f.zip[p] = char(f.zip[p] ^ 0x01);
        break;
    }
    case AesDamageCase::WrongPassword:
        break;
    }
    write_file(s.path("a.zip"), f.zip);
    const QString given = c.what == AesDamageCase::WrongPassword ? QStringLiteral("wrong") : QString::fromUtf8(pw);
    const std::string err = error_message_of([&] { extract_zip(s.path("a.zip"), s.path("x"), given); });
    ASSERT_NE(err, "(no error)");
    EXPECT_NE(err.find("d/damaged.bin"), std::string::npos) << err;
    if (c.what == AesDamageCase::WrongPassword) {
        EXPECT_NE(lower(err).find("password"), std::string::npos) << err;
        EXPECT_FALSE(QFileInfo::exists(s.path("x/d/damaged.bin"))) << "nothing is written before the password is known";
    } else {
        EXPECT_NE(err.find("AES authentication failed"), std::string::npos) << err;
        expect_no_password_words(err);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AesDamage,
    testing::Values(AesDamageCase{"stored_first_byte", 2, false, 5000, AesDamageCase::CipherStart},
                    AesDamageCase{"stored_last_byte", 2, false, 17, AesDamageCase::CipherEnd},
                    AesDamageCase{"ae1_stored_middle", 1, false, 5000, AesDamageCase::CipherMiddle},
                    AesDamageCase{"deflated_first_byte", 2, true, 50000, AesDamageCase::CipherStart},
                    AesDamageCase{"deflated_middle_of_several_mib", 2, true, 3 * 1048576, AesDamageCase::CipherMiddle},
                    AesDamageCase{"ae1_deflated_last_byte", 1, true, 50000, AesDamageCase::CipherEnd},
                    AesDamageCase{"authentication_code", 2, true, 50000, AesDamageCase::Code},
                    AesDamageCase{"ae1_wrong_crc", 1, true, 50000, AesDamageCase::WrongCrc},
                    AesDamageCase{"wrong_password_small", 2, true, 100, AesDamageCase::WrongPassword},
                    AesDamageCase{"wrong_password_large", 2, true, 3 * 1048576, AesDamageCase::WrongPassword}),
    [](const auto &info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// Keys derived a batch at a time (AesEntryKeys): each entry gets the keys of its own salt, and an
// archive of many small entries reads, and fails, as when every entry derived its own.

// Many workers at once, entries of every key size and some without one, salts that cannot be
// read (false, or an exception as from a damaged local header); then an entry asked about again.
TEST(AesEntryKeys, EveryEntryGetsTheKeysOfItsOwnSalt)
{
    const QByteArray pw = QStringLiteral("批 password").toUtf8();
    constexpr qint64 n = 240;
    std::vector<quint8> sizes(n);
    for (qint64 i = 0; i < n; ++i)
        sizes[size_t(i)] = quint8(i % 7 == 3 ? 0 : i % 5 == 0 ? 16 : i % 5 == 1 ? 24 : 32);
    auto salt_for = [](qint64 i) { return noise(16, quint32(7000 + i)); };
    auto unreadable = [](qint64 i) { return i % 23 == 11; };
    auto throws = [](qint64 i) { return i % 31 == 17; };
    std::vector<std::atomic<int>> reads(n);
    AesEntryKeys keys(
        pw, sizes,
        [&](qint64 i, unsigned char *out) {
            ++reads[size_t(i)];
            if (throws(i))
                throw ArchiveError(QStringLiteral("no local header"), QStringLiteral("entry"));
            if (unreadable(i))
                return false;
            const QByteArray salt = salt_for(i);
            memcpy(out, salt.constData(), size_t(sizes[size_t(i)] / 2));
            return true;
        },
        4);
    if (!AesEntryKeys::batches(32)) {
        AesDerivedKey k;
        EXPECT_FALSE(keys.take(0, k));
        GTEST_SKIP() << "no vector lanes here: every entry derives its own keys";
    }
    std::vector<AesDerivedKey> got(n);
    std::vector<char> had(n, 0);
    std::atomic<qint64> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&] {
            for (qint64 i; (i = next.fetch_add(1)) < n;)
                had[size_t(i)] = keys.take(i, got[size_t(i)]) ? 1 : 0;
        });
    for (std::thread &t : workers)
        t.join();
    for (qint64 i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        const int kb = sizes[size_t(i)];
        if (kb == 0) {
            EXPECT_FALSE(had[size_t(i)]);
            EXPECT_EQ(reads[size_t(i)], 0);
            continue;
        }
        EXPECT_EQ(reads[size_t(i)], 1) << "each salt is read, and each key derived, once";
        if (unreadable(i) || throws(i)) {
            EXPECT_FALSE(had[size_t(i)]);
            continue;
        }
        ASSERT_TRUE(had[size_t(i)]);
        const QByteArray salt = salt_for(i).left(kb / 2);
        QByteArray want(2 * kb + 2, '\0');
        ASSERT_EQ(PKCS5_PBKDF2_HMAC_SHA1(pw.constData(), int(pw.size()), reinterpret_cast<const unsigned char *>(salt.constData()),
                                         int(salt.size()), 1000, int(want.size()), reinterpret_cast<unsigned char *>(want.data())),
                  1);
        EXPECT_EQ(got[size_t(i)].key_bytes, kb);
        EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(got[size_t(i)].salt), kb / 2).toHex(), salt.toHex());
        EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(got[size_t(i)].derived), want.size()).toHex(), want.toHex());
    }
    // Read once more (as after a full disk): derived again, from its salt read again.
    AesDerivedKey again;
    ASSERT_TRUE(keys.take(2, again));
    EXPECT_EQ(reads[2], 2);
    EXPECT_EQ(memcmp(again.derived, got[2].derived, 66), 0);
}

// One worker going through an archive of many entries reads salts only a few batches ahead of
// the entry it is on: the keys of a whole archive are never held at once.
TEST(AesEntryKeys, ReadsAheadOnlyAFewBatches)
{
    if (!AesEntryKeys::batches(16))
        GTEST_SKIP() << "no vector lanes here: every entry derives its own keys";
    constexpr qint64 n = 1000;
    qint64 current = 0, furthest = 0;
    AesEntryKeys keys(
        "pw", std::vector<quint8>(n, 16),
        [&](qint64 i, unsigned char *out) {
            furthest = std::max(furthest, i - current);
            memset(out, int(i), 8);
            return true;
        },
        1);
    AesDerivedKey k;
    for (; current < n; ++current)
        ASSERT_TRUE(keys.take(current, k));
    EXPECT_GE(furthest, 1) << "keys are derived ahead of their entries";
    EXPECT_LE(furthest, 32);
}

// Archives of many small entries, so that keys are derived many at a time: key sizes, AE-1 and
// AE-2, stored, deflated and plain entries interleaved, and one entry of more than a read chunk;
// then a fault at one entry in the middle of a batch. Extraction and testing fail at that entry
// with its own words, and the entries before it are written as a plain loop writes them.
struct AesBatchCase {
    const char *label;
    const char *layout; // an entry a letter: a, b, c for AES-128, -192, -256; p plain; L a large AES-256 one
    int at = -1;        // the faulty entry
    enum { None, OtherPassword, WrongPassword, Damaged, LocalHeader } fault = None;
};

class AesBatches : public testing::TestWithParam<AesBatchCase> {};

TEST_P(AesBatches, ReadAndFailAsEntryByEntry)
{
    const AesBatchCase &c = GetParam();
    Scratch s;
    const QByteArray pw = "batch password";
    std::vector<AesFixtureEntry> entries;
    for (int i = 0; c.layout[i]; ++i) {
        const char k = c.layout[i];
        AesFixtureEntry e;
        e.name = QByteArray("d") + QByteArray::number(i % 3) + "/e" + QByteArray::number(i) + ".txt";
        e.plain = k == 'L' ? text_of(1500000) : i % 4 == 1 ? noise(100 + 37 * i, quint32(i)) : text_of(50 + 61 * i);
        e.key_bytes = k == 'a' ? 16 : k == 'b' ? 24 : k == 'p' ? 0 : 32;
        e.version = i % 3 == 2 ? 1 : 2;
        e.deflate = i % 4 != 1;
        if (c.fault == AesBatchCase::OtherPassword && i == c.at)
            e.password = "another password";
        entries.push_back(e);
    }
    AesFixture f = aes_zip(entries, pw);
    const size_t at = size_t(c.at);
    if (c.fault == AesBatchCase::Damaged)
        f.zip[f.cipher_at[at] + 3] = char(f.zip[f.cipher_at[at] + 3] ^ 0x04);
    if (c.fault == AesBatchCase::LocalHeader)
        f.zip[f.local_at[at] + 1] = 'X'; // the signature
    write_file(s.path("a.zip"), f.zip);
    const QString given = QString::fromUtf8(c.fault == AesBatchCase::WrongPassword ? QByteArray("not it") : pw);
    const std::string err = error_message_of([&] { extract_zip(s.path("a.zip"), s.path("x"), given); });
    const std::string tested = error_message_of([&] { test_zip(s.path("a.zip"), given); });
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(entries[i].name.toStdString());
        const QString out = s.path("x/" + QString::fromUtf8(entries[i].name));
        if (c.fault == AesBatchCase::None || i < at) {
            EXPECT_EQ(read_all(out), entries[i].plain);
        } else if (i > at || c.fault != AesBatchCase::Damaged) {
            EXPECT_FALSE(QFileInfo::exists(out)) << "a plain loop stops before it";
        }
    }
    if (c.fault == AesBatchCase::None) {
        EXPECT_EQ(err, "(no error)");
        EXPECT_EQ(tested, "(no error)");
        return;
    }
    for (const std::string &e : {err, tested}) {
        EXPECT_NE(e.find(entries[at].name.toStdString()), std::string::npos) << e;
        switch (c.fault) {
        case AesBatchCase::OtherPassword:
        case AesBatchCase::WrongPassword:
            EXPECT_NE(e.find("wrong password"), std::string::npos) << e;
            break;
        case AesBatchCase::Damaged:
            EXPECT_NE(e.find("AES authentication failed"), std::string::npos) << e;
            expect_no_password_words(e);
            break;
        default:
            expect_no_password_words(e);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Archives, AesBatches,
    testing::Values(AesBatchCase{"aes256_only", "cccccccccccccccccccccccccccccc"},
                    AesBatchCase{"sizes_and_plain_interleaved", "aabacpcbbcaaaapaacbbbbbLccpcacbaaaaaapc"},
                    AesBatchCase{"other_password_mid_batch", "cccccccccccccccccccc", 9, AesBatchCase::OtherPassword},
                    AesBatchCase{"other_password_among_sizes", "aabacpcbbcaaaapaacbb", 10, AesBatchCase::OtherPassword},
                    AesBatchCase{"wrong_password_after_plain", "pppcccccccccc", 3, AesBatchCase::WrongPassword},
                    AesBatchCase{"damaged_mid_batch", "aaaaaaaaaaaaaaaaaaaa", 11, AesBatchCase::Damaged},
                    AesBatchCase{"local_header_mid_batch", "ccccccccccbbbbbbbbbb", 6, AesBatchCase::LocalHeader}),
    [](const auto &info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// Archives from 7-Zip (WinZip AES at every key size, and its ZipCrypto) and Info-ZIP (the
// traditional cipher), with files around the AES block size, stored and deflated.

struct ForeignCipherCase {
    const char *label;
    const char *tool;
    const char *args;     // ';'-separated, before the archive
    const char *password; // as given in `args`
};

class ForeignEncrypted : public testing::TestWithParam<ForeignCipherCase> {};

TEST_P(ForeignEncrypted, RightPasswordExtractsWrongOneAsksAgain)
{
    const ForeignCipherCase &c = GetParam();
    if (!have_tool(c.tool) || (QString(c.tool) == "7zz" && !HAS_7Z))
        GTEST_SKIP() << c.tool << " is not installed";
    Scratch s;
    s.write("in/empty.txt", "");
    s.write("in/one.bin", "x");
    s.write("in/block.bin", noise(16, 1));
    s.write("in/block_and_one.bin", noise(17, 2));
    s.write("in/odd.bin", noise(33, 3));
    s.write("in/中文 名.txt", text_of(70000));
    s.write("in/sub/random.bin", noise(300000, 4));
    s.write("in/sub/text.txt", text_of(3 * 1048576 + 11));
    const QString zip = s.path("e.zip");
    QStringList args;
    if (QString(c.tool) == "zip")
        args << "-r" << "-q";
    else
        args << "a" << "-tzip";
    args << QString::fromUtf8(c.args).split(u';', Qt::SkipEmptyParts) << zip << "in";
    const auto made = run_tool(c.tool, args, s.path());
    ASSERT_EQ(made.code, 0) << made.out.toStdString();

    const QString pw = QString::fromUtf8(c.password);
    EXPECT_EQ(error_message_of([&] { extract_zip(zip, s.path("x"), pw); }), "(no error)");
    EXPECT_EQ(tree_of(s.path("x/in")), tree_of(s.path("in")));

    const std::string wrong = error_message_of([&] { extract_zip(zip, s.path("y"), pw + u'2'); });
    EXPECT_NE(lower(wrong).find("password"), std::string::npos) << wrong;
    const std::string none = error_message_of([&] { extract_zip(zip, s.path("z")); });
    EXPECT_NE(lower(none).find("password"), std::string::npos) << none;
    EXPECT_NE(lower(none).find("encrypted"), std::string::npos) << none;
}

// 7-Zip refuses a ZIP password that is not ASCII; Info-ZIP takes its UTF-8 bytes.
INSTANTIATE_TEST_SUITE_P(
    Tools, ForeignEncrypted,
    testing::Values(ForeignCipherCase{"sevenzip_aes256_deflate", "7zz", "-mem=AES256;-mx=5;-pOpen Sesame 1", "Open Sesame 1"},
                    ForeignCipherCase{"sevenzip_aes256_stored", "7zz", "-mem=AES256;-mx=0;-pOpen Sesame 1", "Open Sesame 1"},
                    ForeignCipherCase{"sevenzip_aes192_deflate", "7zz", "-mem=AES192;-mx=1;-pOpen Sesame 1", "Open Sesame 1"},
                    ForeignCipherCase{"sevenzip_aes128_stored", "7zz", "-mem=AES128;-mx=0;-pOpen Sesame 1", "Open Sesame 1"},
                    ForeignCipherCase{"sevenzip_aes128_deflate", "7zz", "-mem=AES128;-mx=9;-pOpen Sesame 1", "Open Sesame 1"},
                    ForeignCipherCase{"sevenzip_zipcrypto_deflate", "7zz", "-mem=ZipCrypto;-mx=5;-pOpen Sesame 1", "Open Sesame 1"},
                    ForeignCipherCase{"sevenzip_zipcrypto_stored", "7zz", "-mem=ZipCrypto;-mx=0;-pOpen Sesame 1", "Open Sesame 1"},
                    ForeignCipherCase{"infozip_traditional_deflate", "zip", "-P;pässwörd 1", "pässwörd 1"},
                    ForeignCipherCase{"infozip_traditional_stored", "zip", "-0;-P;pässwörd 1", "pässwörd 1"}),
    [](const auto &info) { return std::string(info.param.label); });

// A traditional entry damaged after its header: the check byte still passes, so it reads like a
// wrong password that slipped through, and the user is asked again.
TEST(TraditionalDamage, DamagedDataAsksForThePasswordAgain)
{
    Scratch s;
    s.write("in/a.txt", text_of(200000));
    const QString zip = s.path("t.zip");
    ASSERT_EQ(run_tool("zip", {"-q", "-P", "pw", zip, "in/a.txt"}, s.path()).code, 0);
    QByteArray bytes = read_all(zip);
    const qint64 data = 30 + qFromLittleEndian<quint16>(bytes.constData() + 26) + qFromLittleEndian<quint16>(bytes.constData() + 28);
    bytes[data + 12 + 500] = char(bytes[data + 12 + 500] ^ 0x20);
    write_file(zip, bytes);
    const std::string err = error_message_of([&] { extract_zip(zip, s.path("x"), QStringLiteral("pw")); });
    EXPECT_NE(lower(err).find("password"), std::string::npos) << err;
    EXPECT_NE(err.find("in/a.txt"), std::string::npos) << err;
}

// ---------------------------------------------------------------------------------------------
// A wrong password that passes the check. WinZip AES checks a password against two bytes and the
// traditional cipher against one, so one wrong password in 65,536 (or in 256) reaches the data,
// which then fails its authentication code or its CRC. Such an entry must not replace the file
// already there, nor leave its garbage under its name in a fresh folder.

// Two passwords with the same WinZip AES verifier under `salt`: a birthday search over "p0",
// "p1", ... meets a pair after about 320 key derivations (the verifier has 65,536 values).
std::pair<QByteArray, QByteArray> colliding_aes_passwords(int key_bytes, const QByteArray &salt)
{
    std::map<quint16, QByteArray> seen;
    std::vector<unsigned char> derived(aes_derived_bytes(key_bytes));
    for (int i = 0; i < 5000; ++i) {
        const QByteArray pw = "p" + QByteArray::number(i);
        _pbkdf2_sha1(pw, reinterpret_cast<const unsigned char *>(salt.constData()), size_t(salt.size()), AES_ITERATIONS,
                     derived.data(), derived.size());
        const quint16 verifier = quint16(derived[size_t(2 * key_bytes)] | derived[size_t(2 * key_bytes + 1)] << 8);
        const auto [at, fresh] = seen.emplace(verifier, pw);
        if (!fresh)
            return {at->second, pw};
    }
    return {};
}

// A password other than `right` that passes the traditional check of the first entry of `zip`
// (its decrypted twelfth header byte is the high byte of the CRC or of the DOS time, the two the
// readers accept): about 128 tries.
QByteArray passing_traditional_password(const QByteArray &zip, const QByteArray &right)
{
    const qint64 header = 30 + qFromLittleEndian<quint16>(zip.constData() + 26) + qFromLittleEndian<quint16>(zip.constData() + 28);
    const char time_high = zip[11], crc_high = zip[17];
    for (int i = 0; i < 100000; ++i) {
        const QByteArray pw = "p" + QByteArray::number(i);
        if (pw == right)
            continue;
        QByteArray head = zip.mid(header, 12);
        ZipCrypto(pw).decrypt(head.data(), size_t(head.size()));
        if (head[11] == time_high || head[11] == crc_high)
            return pw;
    }
    return {};
}

struct PassingWrongCase {
    const char *label;
    enum { Aes, Traditional } cipher;
    int key_bytes; // AES
    bool deflate;
    qsizetype size; // over 1 MiB: streamed to disk as it is read
};

class PassingWrongPassword : public testing::TestWithParam<PassingWrongCase> {};

TEST_P(PassingWrongPassword, NeitherReplacesAFileNorLeavesGarbage)
{
    const PassingWrongCase &c = GetParam();
    Scratch s;
    const QByteArray plain = c.size > 100000 ? text_of(c.size) : noise(c.size, 5);
    QByteArray zip, wrong;
    if (c.cipher == PassingWrongCase::Aes) {
        // aes_zip gives its first entry the salt noise(key_bytes / 2, 1000).
        const auto [right, other] = colliding_aes_passwords(c.key_bytes, noise(c.key_bytes / 2, 1000));
        ASSERT_FALSE(right.isEmpty()) << "no two passwords share a verifier";
        zip = aes_zip({{"notes.txt", plain, c.key_bytes, 2, c.deflate}}, right).zip;
        wrong = other;
    } else {
        if (!have_tool("zip"))
            GTEST_SKIP() << "Info-ZIP's zip is not installed";
        s.write("in/notes.txt", plain);
        QStringList args{"-q", "-j", "-P", "right"};
        if (!c.deflate)
            args << "-0";
        ASSERT_EQ(run_tool("zip", args << s.path("t.zip") << s.path("in/notes.txt"), s.path()).code, 0);
        zip = read_all(s.path("t.zip"));
        wrong = passing_traditional_password(zip, "right");
        ASSERT_FALSE(wrong.isEmpty()) << "no password passes the check";
    }
    write_file(s.path("a.zip"), zip);
    const QByteArray mine = "the notes the user already had\n";
    s.write("old/notes.txt", mine);
    s.mkdir("fresh");
    for (const char *dest : {"old", "fresh"}) {
        SCOPED_TRACE(dest);
        const std::string err = error_message_of([&] { extract_zip(s.path("a.zip"), s.path(dest), QString::fromUtf8(wrong)); });
        if (c.cipher == PassingWrongCase::Aes)
            EXPECT_NE(err.find("AES authentication failed"), std::string::npos) << err;
        else
            EXPECT_NE(err.find("wrong password or damaged data"), std::string::npos) << err;
    }
    EXPECT_EQ(tree_of(s.path("old")), (std::map<QString, QByteArray>{{"notes.txt", mine}}));
    EXPECT_TRUE(QDir(s.path("fresh")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty())
        << QDir(s.path("fresh")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).join(u' ').toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Ciphers, PassingWrongPassword,
    testing::Values(PassingWrongCase{"aes128_small_stored", PassingWrongCase::Aes, 16, false, 129},
                    PassingWrongCase{"aes256_small_deflated", PassingWrongCase::Aes, 32, true, 70000},
                    PassingWrongCase{"aes256_streamed_deflated", PassingWrongCase::Aes, 32, true, 3 * 1048576 + 7},
                    PassingWrongCase{"traditional_small_stored", PassingWrongCase::Traditional, 0, false, 129},
                    PassingWrongCase{"traditional_streamed_stored", PassingWrongCase::Traditional, 0, false, 3 * 1048576 + 7},
                    PassingWrongCase{"traditional_streamed_deflated", PassingWrongCase::Traditional, 0, true, 3 * 1048576 + 7}),
    [](const auto &info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// Archives we encrypt, as others read them.

struct EncryptedTree {
    explicit EncryptedTree(const Scratch &s)
    {
        root = s.mkdir("src");
        s.write("src/empty.txt", "");
        s.write("src/block.bin", noise(16, 11));
        s.write("src/block_and_one.bin", noise(17, 12));
        s.write("src/same 1.txt", "the same bytes in two files");
        s.write("src/same 2.txt", "the same bytes in two files");
        s.write("src/文档/说明.txt", text_of(200000));
        s.write("src/big/random.bin", noise(3 * 1048576 + 5, 13));
        s.write("src/big/text.txt", text_of(5 * 1048576 + 3));
        for (int i = 0; i < 40; ++i)
            s.write(QStringLiteral("src/many/f%1.txt").arg(i), text_of(100 + i * 37));
    }
    QString root;
};

// What the central directory says of each entry: method, the WinZip AES field, and the salt.
struct CentralAes {
    QByteArray name;
    quint16 method = 0, flags = 0;
    quint32 crc = 0, packed = 0, size = 0;
    QByteArray aes_field; // the 7 bytes of 0x9901
    QByteArray salt;
};

std::vector<CentralAes> central_aes(const QByteArray &zip)
{
    std::vector<CentralAes> out;
    const QByteArray sig("PK\x01\x02", 4);
    for (qsizetype at = zip.indexOf(sig); at >= 0 && at + 46 <= zip.size(); at = zip.indexOf(sig, at + 4)) {
        const char *p = zip.constData() + at;
        CentralAes e;
        e.flags = qFromLittleEndian<quint16>(p + 8);
        e.method = qFromLittleEndian<quint16>(p + 10);
        e.crc = qFromLittleEndian<quint32>(p + 16);
        e.packed = qFromLittleEndian<quint32>(p + 20);
        e.size = qFromLittleEndian<quint32>(p + 24);
        const quint16 name_len = qFromLittleEndian<quint16>(p + 28), extra_len = qFromLittleEndian<quint16>(p + 30);
        const quint32 local = qFromLittleEndian<quint32>(p + 42);
        e.name = zip.mid(at + 46, name_len);
        for (qsizetype x = at + 46 + name_len; x + 4 <= at + 46 + name_len + extra_len;) {
            const quint16 id = qFromLittleEndian<quint16>(zip.constData() + x), len = qFromLittleEndian<quint16>(zip.constData() + x + 2);
            if (id == 0x9901)
                e.aes_field = zip.mid(x + 4, len);
            x += 4 + len;
        }
        const char *l = zip.constData() + local;
        const qint64 data = local + 30 + qFromLittleEndian<quint16>(l + 26) + qFromLittleEndian<quint16>(l + 28);
        e.salt = zip.mid(data, 16);
        out.push_back(e);
    }
    return out;
}

TEST(OurAesArchives, CarryAe2FieldsAndAFreshSaltPerEntry)
{
    if (!HAS_AESZIP)
        GTEST_SKIP() << "no WinZip AES support";
    Scratch s;
    EncryptedTree t(s);
    const QString zip = s.path("ours.zip");
    compress_zip({t.root}, zip, QStringLiteral("pw"));
    const auto entries = central_aes(read_all(zip));
    ASSERT_EQ(entries.size(), 48u);
    std::set<QByteArray> salts;
    for (const CentralAes &e : entries) {
        SCOPED_TRACE(e.name.toStdString());
        EXPECT_EQ(e.method, 99);
        EXPECT_TRUE(e.flags & 1);
        // AE-2, "AE", AES-256, Deflate inside.
        EXPECT_EQ(e.aes_field.toHex(), QByteArray("0200414503") + QByteArray("0800"));
        EXPECT_GE(e.packed, 28u);
        // AE-2 as WinZip and 7-Zip write it: the code stands for the CRC, which would tell
        // about the plain data.
        EXPECT_EQ(e.crc, 0u);
        salts.insert(e.salt);
    }
    EXPECT_EQ(salts.size(), entries.size()) << "no two entries share a salt";
}

// The key pool hands out ciphers whose salt and keys agree with deriving from the salt alone,
// each salt fresh, across more than one batch.
TEST(AesKeyPool, EveryCipherMatchesItsSaltAndNoneRepeats)
{
    const QByteArray pw = QStringLiteral("池 password").toUtf8();
    AesKeyPool pool(pw, 32);
    std::set<std::vector<unsigned char>> salts;
    for (int i = 0; i < 11; ++i) {
        SCOPED_TRACE(i);
        std::vector<unsigned char> salt;
        const std::unique_ptr<WinZipAes> made = pool.next(salt);
        ASSERT_EQ(salt.size(), 16u);
        salts.insert(salt);
        WinZipAes derived(pw, 32, salt.data());
        EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(made->verifier()), AES_VERIFIER).toHex(),
                  QByteArray(reinterpret_cast<const char *>(derived.verifier()), AES_VERIFIER).toHex());
        const QByteArray plain = text_of(5000 + i);
        QByteArray data = plain;
        made->encrypt(data.data(), size_t(data.size()));
        EXPECT_NE(data, plain);
        derived.decrypt(data.data(), size_t(data.size()));
        EXPECT_EQ(data, plain);
        unsigned char a[AES_CODE], b[AES_CODE];
        made->code(a);
        derived.code(b);
        EXPECT_EQ(memcmp(a, b, AES_CODE), 0);
    }
    EXPECT_EQ(salts.size(), 11u);
}

struct ReaderCase {
    const char *label;
    const char *password;
};

class OurAesReadByOthers : public testing::TestWithParam<ReaderCase> {};

TEST_P(OurAesReadByOthers, SevenZipTestsAndBsdtarExtracts)
{
    if (!HAS_AESZIP)
        GTEST_SKIP() << "no WinZip AES support";
    const QString pw = QString::fromUtf8(GetParam().password);
    Scratch s;
    EncryptedTree t(s);
    const QString zip = s.path("ours.zip");
    compress_zip({t.root}, zip, pw);
    bool ran = false;
    if (HAS_7Z) {
        ran = true;
        const auto r = run_tool("7zz", {"t", "-p" + pw, zip});
        EXPECT_EQ(r.code, 0) << r.out.toStdString();
        const auto wrong = run_tool("7zz", {"t", "-pnot it", zip});
        EXPECT_NE(wrong.code, 0) << "7-Zip takes a wrong password";
    }
    if (have_tool("bsdtar")) {
        ran = true;
        s.mkdir("b");
        const auto r = run_tool("bsdtar", {"-x", "--passphrase", pw, "-f", zip, "-C", s.path("b")});
        EXPECT_EQ(r.code, 0) << r.out.toStdString();
        EXPECT_EQ(tree_of(s.path("b/src")), tree_of(t.root));
    }
    EXPECT_EQ(error_message_of([&] { extract_zip(zip, s.path("x"), pw); }), "(no error)");
    EXPECT_EQ(tree_of(s.path("x/src")), tree_of(t.root));
    if (!ran)
        GTEST_SKIP() << "neither 7-Zip nor bsdtar is installed";
}

INSTANTIATE_TEST_SUITE_P(Passwords, OurAesReadByOthers,
                         testing::Values(ReaderCase{"ascii", "s3cret"}, ReaderCase{"chinese_and_spaces", "密码 与 空格 "},
                                         ReaderCase{"longer_than_a_sha1_block",
                                                    "a password that is longer than the sixty-four bytes of a block"}),
                         [](const auto &info) { return std::string(info.param.label); });

// A source that vanishes while an encrypted archive is written: the error names it, and the
// entry finished before it stays in a valid archive, still encrypted (libzip writes the finished
// part again itself, with the archive's password).
TEST(OurAesArchives, FailureKeepsTheFinishedEntriesEncrypted)
{
    if (!HAS_AESZIP)
        GTEST_SKIP() << "no WinZip AES support";
    Scratch s;
    const QString first = s.write("one.bin", noise(2 * 1048576, 1));
    const QString second = s.write("two.txt", "two");
    const QString zip = s.path("part.zip");
    const std::string err = error_message_of([&] {
        compress_zip({first, second}, zip, QStringLiteral("pw"), [&](qint64, qint64, double) { QFile::remove(second); });
    });
    EXPECT_NE(err.find("two.txt"), std::string::npos) << err;
    const auto rows = list_zip(zip);
    ASSERT_EQ(rows.size(), 1u);
    const auto entries = central_aes(read_all(zip));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].method, 99);
    EXPECT_EQ(error_message_of([&] { extract_zip(zip, s.path("x"), QStringLiteral("pw")); }), "(no error)");
    EXPECT_EQ(read_all(s.path("x/one.bin")), read_all(first));
    if (HAS_7Z) {
        const auto t = run_tool("7zz", {"t", "-ppw", zip});
        EXPECT_EQ(t.code, 0) << t.out.toStdString();
    }
}
