// Stand-in until the real screen lands (its files replace this one).
#include "ui/screens/placeholders/placeholder_page.h"
#include "ui/screens/screens.h"

namespace varnel::ui {

QWidget* createNewDeviceLinkScreen(ProviderContainer&, std::string, bool) {
  return placeholders::page("deviceLinkNewDeviceScreen", "Von anderem Gerät übernehmen");
}

}  // namespace varnel::ui
