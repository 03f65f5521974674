#pragma once
// Which optional archive support this process has, settled once at start-up.
#include <QString>

namespace parvela {

// 7z support: a 7-Zip command-line program (7zz, else 7z) was found and answers.
extern bool HAS_7Z;
// ZIP encryption: libzip can write WinZip AES-256.
extern bool HAS_AESZIP;

// Probes both; later calls do nothing. Tests may set the flags afterwards to force a case.
void settle_support();

// The first 7-Zip program that answers as 7-Zip: on Windows 7zz.exe beside the program, then
// 7-Zip\7z.exe in the Program Files folders, then 7zz and 7z on the search path. Empty when
// there is none. settle_support() asks it once.
QString _find_sevenzip();

// The 7-Zip program found by settle_support(), or an empty string.
QString sevenzip_program();

// Makes `program` the 7-Zip program (an empty text: none) and sets HAS_7Z to match. For tests,
// which also use it to put a wrapper around the real one.
void force_sevenzip_program(const QString &program);

// Names and install instructions of the optional components, for notices and errors.
QString sevenzip_component();
QString aeszip_component();
QString install_instruction();          // installs both
QString sevenzip_install_instruction();
QString aeszip_install_instruction();

// "7Z 格式需要扩展库 …，请先执行：…" and its ZIP counterpart.
QString missing_7z_text();
QString missing_aeszip_text();

// Bytes an archive unpacks to; 0 when it cannot tell. Never fails.
qint64 uncompressed_size(const QString &path);

} // namespace parvela
