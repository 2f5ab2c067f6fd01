#pragma once
// Small values the shell keeps in the provider container.
#include <cstdint>
#include <string>

namespace varnel {

// Whether the server answers, as the connection indicator shows it (green, red, orange).
enum class ConnectionStatus { connected, disconnected, connecting };

enum class ChatListFilter { all, unread };

// Which of the two chat lists the home screen shows.
enum class SidebarSection { chats, groups };

// The side of the sidebar; stored as "left" or "right", anything but "left" meaning right.
enum class SidebarPosition { left, right };

// A PIN login to offer once the sign-in that asked for it has succeeded.
struct PendingPinSetup {
  std::string email;
  std::string password;
  int64_t pinLength = 4;

  bool operator==(const PendingPinSetup&) const = default;
};

}  // namespace varnel
