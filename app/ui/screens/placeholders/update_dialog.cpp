// Stand-in until the real screen lands (its files replace this one).
#include "ui/screens/placeholders/placeholder_page.h"
#include "ui/screens/screens.h"

namespace varnel::ui {

Task<void> showUpdateDialog(ProviderContainer&, QWidget*, UpdateInfo) { co_return; }

}  // namespace varnel::ui
