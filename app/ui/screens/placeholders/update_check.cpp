// Stand-in until the real screen lands (its files replace this one).
#include "ui/screens/placeholders/placeholder_page.h"
#include "ui/screens/screens.h"

namespace varnel::ui {

Task<std::optional<UpdateInfo>> checkForUpdateSilently(ProviderContainer&) {
  co_return std::nullopt;
}

Task<void> checkForUpdateAndPrompt(ProviderContainer&, QWidget*) { co_return; }

}  // namespace varnel::ui
