// Stand-in until the real screen lands (its files replace this one).
#include "ui/screens/placeholders/placeholder_page.h"
#include "ui/screens/screens.h"

namespace varnel::ui {

QWidget* createIncomingCallScreen(ProviderContainer&) {
  return placeholders::page("incomingCallScreen", "Eingehender Anruf");
}

}  // namespace varnel::ui
