#pragma once
// ZIP encryption on OpenSSL, fast enough to run inside the parallel workers: WinZip AES (both
// directions) and the traditional PKWARE cipher (reading only), plus the reader that turns the
// raw bytes of an encrypted entry into its plain data in one pass.
//
// libzip 1.7 has both ciphers, but runs AES one 16-byte block per call, derives the keys with
// OpenSSL's PBKDF2 (about 2.5 times the work of the loop below) and, for AE-2 entries, believes a
// CRC field that the format leaves 0. So the entries are read raw (ZIP_FL_ENCRYPTED) and written
// already encrypted, and libzip keeps only the archive's structure.
#include <QByteArray>
#include <QtGlobal>

#include <zip.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace parvela {

// PBKDF2 with HMAC-SHA1 (RFC 8018), as WinZip AES derives its keys (1000 iterations).
void _pbkdf2_sha1(const QByteArray &password, const unsigned char *salt, size_t salt_len, int iterations,
                  unsigned char *out, size_t out_len);
// The same on OpenSSL's SHA-1 alone, one output block after another: what _pbkdf2_sha1 does where
// the processor lacks the SHA extensions.
void _pbkdf2_sha1_portable(const QByteArray &password, const unsigned char *salt, size_t salt_len, int iterations,
                           unsigned char *out, size_t out_len);

// PBKDF2 of `count` salts (each salt_len long, laid end to end) under one password, each result
// out_len long, end to end in `out`. Where the processor has vector lanes (AVX-512 or AVX2) the
// SHA-1 work of all the keys' output blocks runs side by side; elsewhere it is _pbkdf2_sha1 for
// each.
void _pbkdf2_sha1_many(const QByteArray &password, const unsigned char *salts, size_t salt_len, size_t count,
                       int iterations, unsigned char *out, size_t out_len);
// How many keys of out_len bytes _pbkdf2_sha1_many best derives at once: as many as fill its
// lanes, 1 where it has none.
size_t _pbkdf2_sha1_batch(size_t out_len);
// _pbkdf2_sha1_many on lanes of the given width (16: AVX-512, 8: AVX2), whatever is faster here;
// false, with nothing written, where the processor or compiler has no such lanes.
bool _pbkdf2_sha1_lanes(int width, const QByteArray &password, const unsigned char *salts, size_t salt_len,
                        size_t count, int iterations, unsigned char *out, size_t out_len);

constexpr int AES_VERIFIER = 2; // password verification value after the salt
constexpr int AES_CODE = 10;    // authentication code after the data
constexpr int AES_ITERATIONS = 1000;
inline int aes_salt_bytes(int key_bytes) { return key_bytes / 2; }
// What PBKDF2 gives an entry: the AES key, the HMAC key and the verifier.
inline size_t aes_derived_bytes(int key_bytes) { return size_t(2 * key_bytes + AES_VERIFIER); }
// What encryption adds to an entry's data: salt, verifier, code.
inline int aes_overhead(int key_bytes) { return aes_salt_bytes(key_bytes) + AES_VERIFIER + AES_CODE; }
// 16, 24 or 32 for ZIP_EM_AES_128/192/256; 0 for anything else.
int aes_key_bytes(zip_uint16_t encryption);

// One entry's WinZip AES: AES in counter mode with WinZip's counter (a little-endian number in the
// first 8 bytes of the block, starting at 1; OpenSSL's CTR mode counts big-endian), and HMAC-SHA1
// over the ciphertext, cut to 10 bytes.
class WinZipAes {
public:
    // Derives the keys from the password and `salt` (aes_salt_bytes long).
    WinZipAes(const QByteArray &password, int key_bytes, const unsigned char *salt);
    // From keys derived beforehand: the 2 * key_bytes + AES_VERIFIER bytes of PBKDF2's output.
    WinZipAes(int key_bytes, const unsigned char *derived);
    ~WinZipAes();
    WinZipAes(const WinZipAes &) = delete;
    WinZipAes &operator=(const WinZipAes &) = delete;

    // The two bytes that tell a right password from a wrong one.
    const unsigned char *verifier() const { return _verifier; }
    // In place; the code covers what comes out.
    void encrypt(char *data, size_t n);
    // In place; the code covers what goes in.
    void decrypt(char *data, size_t n);
    // The authentication code of everything so far (call once, at the end).
    void code(unsigned char out[AES_CODE]);

private:
    void crypt(char *data, size_t n);
    void init(int key_bytes, const unsigned char *derived);

    struct State;
    std::unique_ptr<State> _s;
    unsigned char _verifier[AES_VERIFIER];
};

// A fresh salt from OpenSSL's generator: every entry has its own, so no two share a key stream.
// Throws ArchiveError when the generator fails.
std::vector<unsigned char> _aes_salt(int key_bytes);

// Ciphers for new entries written under one password, each with a fresh salt of its own. Deriving
// keys is most of the cost of encrypting small files, and where _pbkdf2_sha1_many derives several
// at once for the price of fewer, they are made a batch at a time and handed out one by one.
// Shared by the threads that seal entries. Throws ArchiveError when OpenSSL fails.
class AesKeyPool {
public:
    AesKeyPool(const QByteArray &password, int key_bytes);
    ~AesKeyPool();
    AesKeyPool(const AesKeyPool &) = delete;
    AesKeyPool &operator=(const AesKeyPool &) = delete;

    // The cipher of one new entry; its salt (aes_salt_bytes long) goes to `salt`.
    std::unique_ptr<WinZipAes> next(std::vector<unsigned char> &salt);

private:
    const QByteArray _password;
    const int _key_bytes;
    const size_t _batch;
    struct Ready;
    std::unique_ptr<Ready> _ready;
};

// The keys of one WinZip AES entry derived beforehand: the salt they come from and PBKDF2's
// output (2 * key_bytes + AES_VERIFIER bytes). Wiped when it goes.
struct AesDerivedKey {
    int key_bytes = 0;
    unsigned char salt[16] = {};
    unsigned char derived[2 * 32 + AES_VERIFIER] = {};
    AesDerivedKey() = default;
    AesDerivedKey(const AesDerivedKey &o) { *this = o; }
    AesDerivedKey &operator=(const AesDerivedKey &o);
    ~AesDerivedKey();
};

// The keys of the WinZip AES entries an archive is read with, under one password. Deriving a key
// is most of the cost of reading a small encrypted entry, and where _pbkdf2_sha1_many derives
// several at once for the price of fewer, the entry asked about is derived together with the next
// ones of its key size that nobody asked about yet; their salts are read ahead of their turn.
// Shared by the workers of one extraction (each asks about the entry it is on); keys not yet taken
// are held for two of the largest batches (AES-128's) a worker at most, never for a whole archive.
// Entries are numbered [0, key_bytes.size()).
class AesEntryKeys {
public:
    // `key_bytes`: each entry's key size, or 0 for an entry whose key is never derived here.
    // `salt_of(i, out)` reads entry i's salt (aes_salt_bytes long) into `out`, false when it cannot
    // (the entry then derives its own key, with the failure it has always had). `workers`: how many
    // threads ask at once.
    AesEntryKeys(const QByteArray &password, std::vector<quint8> key_bytes,
                 std::function<bool(qint64, unsigned char *)> salt_of, int workers);
    ~AesEntryKeys();
    AesEntryKeys(const AesEntryKeys &) = delete;
    AesEntryKeys &operator=(const AesEntryKeys &) = delete;

    // Whether several keys of this size are derived at once here; where not, nothing is gained.
    static bool batches(int key_bytes);
    // The keys of entry i, in `out`; false when there are none to be had (no key size, or the salt
    // could not be read): the entry then derives its own from the password. Asking again for an
    // entry (read once more) derives its keys again.
    bool take(qint64 i, AesDerivedKey &out);

private:
    enum State : quint8 { Free, Pending, Ready, Own, Taken };
    // Claims entries of key size kb (their state Free) from _scan[kb] on, as many as `room`.
    void claim(int kb, size_t room, std::vector<qint64> &into);
    // Reads the salts of `which` and derives their keys, outside the lock; then publishes them.
    void derive(int kb, const std::vector<qint64> &which, std::unique_lock<std::mutex> &lock);

    const QByteArray _password;
    const std::vector<quint8> _key_bytes;
    const std::function<bool(qint64, unsigned char *)> _salt_of;
    const size_t _cap; // keys derived or being derived, not yet taken, at most
    std::mutex _m;
    std::condition_variable _cv;
    std::vector<quint8> _state;
    qint64 _scan[3] = {0, 0, 0}; // per key size: entries before it were all claimed once
    size_t _held = 0;
    std::unordered_map<qint64, AesDerivedKey> _ready;
};

// Encrypts one entry's compressed data as WinZip AES, with its own salt:
// salt, verifier, ciphertext, code. Throws ArchiveError when OpenSSL fails.
std::vector<char> _winzip_aes_seal(const QByteArray &password, int key_bytes, const char *data, size_t n);

// The traditional PKWARE cipher (APPNOTE 6.1), for reading.
class ZipCrypto {
public:
    explicit ZipCrypto(const QByteArray &password);
    void decrypt(char *data, size_t n);

private:
    void update(unsigned char c);
    quint32 _k0 = 305419896u, _k1 = 591751049u, _k2 = 878082192u;
};

// What the reader needs to know of an encrypted entry, as the central directory gives it.
struct EncryptedEntry {
    zip_uint16_t encryption = ZIP_EM_NONE; // ZIP_EM_TRAD_PKWARE or ZIP_EM_AES_*
    zip_int32_t method = ZIP_CM_STORE;     // ZIP_CM_STORE or ZIP_CM_DEFLATE (for AES: the real method)
    qint64 packed = 0;                     // raw bytes: header, data, code
    std::optional<quint32> crc;            // when the archive gives one
    time_t mtime = 0;                      // the DOS time as libzip reads it (traditional check byte)
};

// Reads the plain data of an encrypted entry from its raw bytes through `raw` (opened with
// ZIP_FL_ENCRYPTED): decrypts, authenticates and inflates as the data streams by, one pass. The
// password is checked on construction; failures set error() with libzip's codes, so that they are
// worded as libzip's own (ZIP_ER_WRONGPASSWD, ZIP_ER_CRC for a failed AES code or checksum,
// ZIP_ER_ZLIB, ZIP_ER_EOF).
class EncryptedEntryReader {
public:
    // Whether entries of this encryption and method are read here (others go through libzip).
    static bool handles(zip_uint16_t encryption, zip_int32_t method);

    // `key`, when given, holds the entry's AES keys derived beforehand (see AesEntryKeys); they
    // are used when their salt is the one the entry starts with (else the keys are derived from
    // the password as without them), and are not needed past the constructor.
    EncryptedEntryReader(zip_file_t *raw, const EncryptedEntry &e, const QByteArray &password,
                         const AesDerivedKey *key = nullptr);
    // The same from the entry's raw bytes read beforehand (`len` of them at `raw`, which must
    // outlive the reader): a small entry is read whole and its archive handle given back, so that
    // deriving its key and decrypting it do not keep the handle from other workers.
    EncryptedEntryReader(const char *raw, qint64 len, const EncryptedEntry &e, const QByteArray &password,
                         const AesDerivedKey *key = nullptr);
    ~EncryptedEntryReader();
    EncryptedEntryReader(const EncryptedEntryReader &) = delete;
    EncryptedEntryReader &operator=(const EncryptedEntryReader &) = delete;

    bool failed() const { return zip_error_code_zip(&_error) != ZIP_ER_OK; }
    zip_error_t *error() { return &_error; }
    // Like zip_fread: the count, 0 at the end (once every check passed), -1 on failure.
    zip_int64_t read(char *buf, qint64 n);

private:
    void start(const QByteArray &password, const AesDerivedKey *key);
    zip_int64_t pull(char *buf, qint64 n); // raw bytes as they are; -1 on failure
    zip_int64_t fail(int code, int sys = 0);
    qint64 raw_read(char *buf, qint64 n); // decrypted data bytes; -1 on failure
    bool authentic();                     // reads the rest and checks the AES code
    bool finish();                        // ... and the checksum

    zip_file_t *_raw;
    const char *_mem = nullptr;
    qint64 _mem_left = 0;
    EncryptedEntry _e;
    zip_error_t _error;
    std::unique_ptr<WinZipAes> _aes;
    std::optional<ZipCrypto> _trad;
    qint64 _data_left = 0; // encrypted data bytes not yet read
    quint32 _crc = 0;
    bool _done = false;
    struct Inflate;
    std::unique_ptr<Inflate> _inflate;
};

} // namespace parvela
