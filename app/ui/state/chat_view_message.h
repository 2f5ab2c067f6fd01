#pragma once
// What the chat view's timeline holds: its messages as shown, and the call records among them.
#include <QDateTime>
#include <optional>
#include <string>
#include <variant>

#include "models/call.h"

namespace varnel::ui {

// One entry of the conversation. Immutable; copyWith replaces the given fields.
struct DisplayMessage {
  std::string id;
  std::string senderId;  // "me" for own entries built by the view itself
  std::string text;
  std::optional<std::string> originalText;  // failed own messages only
  QDateTime time;                           // local
  bool isMine = false;
  bool isFailed = false;
  std::string status = "sent";

  struct Changes {
    std::optional<std::string> text;
    std::optional<std::optional<std::string>> originalText;
    std::optional<bool> isFailed;
    std::optional<std::string> status;
  };
  DisplayMessage copyWith(Changes changes) const;
  bool operator==(const DisplayMessage&) const = default;
};

// One entry of the timeline: a message or a call record.
using TimelineItem = std::variant<DisplayMessage, Call>;

}  // namespace varnel::ui
