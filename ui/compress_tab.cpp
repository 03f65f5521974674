// The compress page and its commands.
#include "ui/app.h"

namespace parvela {

void App::_build_compress_tab() {}

// Until the page exists, "--compress" only brings the window forward.
void App::compress_paths(const QStringList &) { _focus(); }

} // namespace parvela
