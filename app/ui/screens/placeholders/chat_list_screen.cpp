// Stand-in until the real screen lands (its files replace this one).
#include "ui/screens/placeholders/placeholder_page.h"
#include "ui/screens/screens.h"

namespace varnel::ui {

QWidget* createChatListScreen(ProviderContainer&, SidebarSection section) {
  return placeholders::page("chatListScreen",
                            section == SidebarSection::groups ? "Gruppen" : "Chats");
}

}  // namespace varnel::ui
