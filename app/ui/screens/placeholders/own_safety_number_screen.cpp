// Stand-in until the real screen lands (its files replace this one).
#include "ui/screens/placeholders/placeholder_page.h"
#include "ui/screens/screens.h"

namespace varnel::ui {

QWidget* createOwnSafetyNumberScreen(ProviderContainer&, std::string) {
  return placeholders::page("ownSafetyNumberScreen", "Eigene Geräte");
}

}  // namespace varnel::ui
