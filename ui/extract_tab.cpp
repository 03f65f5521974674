// The extract page and its commands.
#include "ui/app.h"

namespace parvela {

void App::_build_extract_tab() {}

// Until the page exists, "--extract" only brings the window forward.
void App::open_archive(const QString &) { _focus(); }

} // namespace parvela
