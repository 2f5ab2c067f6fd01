// Stand-in until the real screen lands (its files replace this one).
#include "ui/screens/placeholders/placeholder_page.h"
#include "ui/screens/screens.h"

namespace varnel::ui {

QWidget* createProfileScreen(ProviderContainer&) {
  return placeholders::page("profileScreen", "Profil");
}

}  // namespace varnel::ui
