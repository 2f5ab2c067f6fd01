// Stand-in until the real screen lands (its files replace this one).
#include "ui/screens/placeholders/placeholder_page.h"
#include "ui/screens/screens.h"

namespace varnel::ui {

QWidget* createVaultUnlockScreen(ProviderContainer&) {
  return placeholders::page("vaultUnlockScreen", "Tresor gesperrt");
}

}  // namespace varnel::ui
