// The password question asked on behalf of an extraction worker.
#include "ui/dialogs.h"

namespace parvela {

// Until the question window exists, every question counts as cancelled.
void QtDialogs::ask_password(QWidget *, const QString &, std::function<void(std::optional<QString>)> answer)
{
    answer(std::nullopt);
}

} // namespace parvela
