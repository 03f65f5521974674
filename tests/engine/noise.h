#pragma once

#include <QByteArray>

namespace fixtures {

// Bytes that do not compress, the same on every run for a given seed (xorshift32).
inline QByteArray noise(qsizetype n, quint32 seed = 2463534242u)
{
    QByteArray b(n, Qt::Uninitialized);
    quint32 x = seed;
    for (char &c : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x);
    }
    return b;
}

} // namespace fixtures
