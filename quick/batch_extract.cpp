// Batch extraction for the file manager's extract commands.
#include "ui/app.h"

namespace parvela {

// Until batch extraction exists, these commands only bring the window forward.
void App::extract_archives(const QStringList &, const QString &) { _focus(); }
void App::extract_ask(const QStringList &) { _focus(); }

} // namespace parvela
