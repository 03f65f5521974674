#pragma once
// Program-wide constants, fixed at build time.
#include <QString>

namespace parvela {

inline constexpr char APP_VERSION[] = "1.3";
inline constexpr quint16 IPC_PORT = 47821;
#ifdef PARVELA_CONFIG_URL
inline constexpr char CONFIG_URL[] = PARVELA_CONFIG_URL;
#else
inline constexpr char CONFIG_URL[] = "https://update.parvela.example/api/app.json";
#endif

// Commands that start a headless process of their own.
inline bool is_quick_command(const QString &word)
{
    return word == u"--quick-zip" || word == u"--extract-ask" || word == u"--extract-here" ||
           word == u"--extract-smart";
}

} // namespace parvela
