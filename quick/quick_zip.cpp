// Quick zip for the file manager's "--quick-zip" command.
#include "ui/app.h"

namespace parvela {

// Until quick zip exists, the command only brings the window forward.
void App::queue_quick_zip(const QStringList &) { _focus(); }

} // namespace parvela
