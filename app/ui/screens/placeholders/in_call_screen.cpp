// Stand-in until the real screen lands (its files replace this one).
#include "ui/screens/placeholders/placeholder_page.h"
#include "ui/screens/screens.h"

namespace varnel::ui {

QWidget* createInCallScreen(ProviderContainer&) {
  return placeholders::page("inCallScreen", "Anruf");
}

}  // namespace varnel::ui
