#pragma once
// Checking the authentication code of a WinZip AES entry ourselves.
//
// libzip 1.7 believes the CRC field of an AE-2 entry of 20 bytes or more, which AE-2 leaves 0 on
// purpose, and reports a CRC error after the data has been decrypted correctly (7-Zip, WinZip and
// WinRAR write AE-2 for every file). When that happens the entry's authenticity is decided here,
// from its HMAC-SHA1 code, as the WinZip AES specification defines it.
#include <QByteArray>
#include <functional>

namespace parvela {

// `read` fills the buffer with the next raw (still encrypted) bytes of the entry: salt, password
// verifier, ciphertext, authentication code. It returns the count, 0 at the end, or -1.
// key_bytes: 16, 24 or 32. True when the code matches.
bool _winzip_aes_authentic(const std::function<qint64(char *, qint64)> &read, int key_bytes,
                           const QByteArray &password);

} // namespace parvela
