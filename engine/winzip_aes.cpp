#include "engine/winzip_aes.h"

#include <QMessageAuthenticationCode>

#include <vector>

namespace parvela {

// PBKDF2 with HMAC-SHA1 (RFC 8018), 1000 iterations, as WinZip AES derives its keys.
static QByteArray pbkdf2_sha1(const QByteArray &password, const QByteArray &salt, int iterations, int length)
{
    QByteArray out;
    QMessageAuthenticationCode mac(QCryptographicHash::Sha1, password);
    for (quint32 block = 1; out.size() < length; ++block) {
        QByteArray s = salt;
        s.append(char(block >> 24)).append(char(block >> 16)).append(char(block >> 8)).append(char(block));
        mac.reset();
        mac.addData(s);
        QByteArray u = mac.result();
        QByteArray t = u;
        for (int i = 1; i < iterations; ++i) {
            mac.reset();
            mac.addData(u);
            u = mac.result();
            for (qsizetype k = 0; k < t.size(); ++k)
                t[k] = char(t[k] ^ u[k]);
        }
        out += t;
    }
    return out.left(length);
}

bool _winzip_aes_authentic(const std::function<qint64(char *, qint64)> &read, int key_bytes,
                           const QByteArray &password)
{
    const int salt_bytes = key_bytes / 2;
    constexpr int VERIFIER = 2, CODE = 10;

    // Fills `buf` completely unless the data ends first.
    auto read_full = [&](char *buf, qint64 n) {
        qint64 got = 0;
        while (got < n) {
            const qint64 r = read(buf + got, n - got);
            if (r <= 0)
                return r < 0 ? qint64(-1) : got;
            got += r;
        }
        return got;
    };

    QByteArray head(salt_bytes + VERIFIER, Qt::Uninitialized);
    if (read_full(head.data(), head.size()) != head.size())
        return false;
    const QByteArray keys = pbkdf2_sha1(password, head.left(salt_bytes), 1000, 2 * key_bytes + VERIFIER);
    if (keys.mid(2 * key_bytes, VERIFIER) != head.mid(salt_bytes))
        return false;

    // The code covers the ciphertext: everything up to the last 10 bytes, which are the code.
    QMessageAuthenticationCode mac(QCryptographicHash::Sha1, keys.mid(key_bytes, key_bytes));
    std::vector<char> buf(1 << 20);
    QByteArray tail; // the last CODE bytes seen, held back from the MAC
    for (;;) {
        const qint64 n = read_full(buf.data(), qint64(buf.size()));
        if (n < 0)
            return false;
        if (n == 0)
            break;
        QByteArray chunk = tail + QByteArray::fromRawData(buf.data(), n);
        const qsizetype feed = qMax<qsizetype>(0, chunk.size() - CODE);
        mac.addData(chunk.constData(), feed);
        tail = chunk.mid(feed);
        if (n < qint64(buf.size()))
            break;
    }
    return tail.size() == CODE && mac.result().left(CODE) == tail;
}

} // namespace parvela
