#pragma once
// How the chat view reads the outbox: the entries still without a receipt as bubbles, and the
// text of an own message whose packet is in it.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "models/message.h"
#include "ui/state/chat_view_message.h"

namespace varnel::ui {

// The entries of chatId in `outbox` without a receipt, as own bubbles in the outbox's order.
// Left out: entries `confirmed` names (their receipt is on its way to storage) and entries whose
// packet the server already holds (its signature among `fetched`: the answer was lost). An entry
// in `sending` shows as being sent, every other one as failed with its text to resend.
std::vector<DisplayMessage> unsentOutboxBubbles(
    const std::vector<OrderedJson>& outbox, const std::string& chatId,
    const std::vector<Message>& fetched, const std::function<bool(const std::string&)>& confirmed,
    const std::set<std::string>& sending);

// The plaintext of the entry of chatId whose packet carries this signature, if any.
std::optional<std::string> outboxPlaintextOf(const std::vector<OrderedJson>& outbox,
                                             const std::string& chatId,
                                             const std::string& signature);

}  // namespace varnel::ui
