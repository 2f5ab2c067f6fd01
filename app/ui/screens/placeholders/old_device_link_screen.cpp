// Stand-in until the real screen lands (its files replace this one).
#include "ui/screens/placeholders/placeholder_page.h"
#include "ui/screens/screens.h"

namespace varnel::ui {

QWidget* createOldDeviceLinkScreen(ProviderContainer&) {
  return placeholders::page("deviceLinkOldDeviceScreen", "Neues Gerät verknüpfen");
}

}  // namespace varnel::ui
