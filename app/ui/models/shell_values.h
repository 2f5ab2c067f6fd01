#pragma once
// Small values the shell keeps in the provider container.
#include <cstdint>
#include <string>
#include <string_view>

namespace varnel {

// Whether the server answers, as the connection indicator shows it (green, red, orange).
enum class ConnectionStatus { connected, disconnected, connecting };

enum class ChatListFilter { all, unread };

// Which of the two chat lists the home screen shows.
enum class SidebarSection { chats, groups };

// The side of the sidebar; stored as "left" or "right", anything but "left" meaning right.
enum class SidebarPosition { left, right };

// The stored text of a side, and back: only "left" is the left side.
inline const char* sidebarPositionText(SidebarPosition p) {
  return p == SidebarPosition::left ? "left" : "right";
}
inline SidebarPosition sidebarPositionFromText(std::string_view text) {
  return text == "left" ? SidebarPosition::left : SidebarPosition::right;
}

// A PIN login to offer once the sign-in that asked for it has succeeded.
struct PendingPinSetup {
  std::string email;
  std::string password;
  int64_t pinLength = 4;

  bool operator==(const PendingPinSetup&) const = default;
};

}  // namespace varnel
