// Stand-in until the real screen lands (its files replace this one).
#include "ui/screens/placeholders/placeholder_page.h"
#include "ui/screens/screens.h"

namespace varnel::ui {

Task<void> showDeviceLinkSuggestionDialog(ProviderContainer&, QWidget*, std::string) {
  co_return;
}

}  // namespace varnel::ui
