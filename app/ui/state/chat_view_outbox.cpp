/*
 * Turns stored outbox entries, which are loose JSON, into what the chat view can show. Both public
 * functions scan the entries front to back, check an entry's shape before reading its text and
 * pass over what does not fit. They keep no state between calls: the caller hands in the outbox,
 * the fetched messages and the ids being sent, and the result follows from those.
 */
#include "ui/state/chat_view_outbox.h"

#include <algorithm>

#include "ui/state/chat_view_support.h"

namespace varnel::ui {

using namespace chat_view;

namespace {

// An entry without a signature counts as not held. Without the empty check it would match a
// fetched message whose signature is empty too, and its bubble would vanish.
bool serverHoldsPacket(const OrderedJson& entry, const std::vector<Message>& fetched) {
  if (!hasMember(entry, "body") || !entry["body"].is_object()) return false;
  const std::string signature = stringMember(entry["body"], "signature");
  return !signature.empty() && std::any_of(fetched.begin(), fetched.end(), [&](const Message& m) {
    return m.signature == signature;
  });
}

}  // namespace

std::vector<DisplayMessage> unsentOutboxBubbles(
    const std::vector<OrderedJson>& outbox, const std::string& chatId,
    const std::vector<Message>& fetched, const std::function<bool(const std::string&)>& confirmed,
    const std::set<std::string>& sending) {
  std::vector<DisplayMessage> out;
  for (const OrderedJson& entry : outbox) {
    if (!entry.is_object() || stringMember(entry, "chatId") != chatId) continue;
    if (!hasMember(entry, "plaintext") || !entry["plaintext"].is_string()) continue;
    if (hasMember(entry, "receipt")) continue;
    const std::string id = stringMember(entry, "id");
    if (id.empty() || (confirmed && confirmed(id)) || serverHoldsPacket(entry, fetched)) continue;
    DisplayMessage m;
    m.id = id;
    m.senderId = "me";
    m.text = entry["plaintext"].get<std::string>();
    // A missing or non-integer createdAt stays 0; the entry still gets its bubble.
    int64_t createdAt = 0;
    if (hasMember(entry, "createdAt") && entry["createdAt"].is_number_integer()) {
      createdAt = entry["createdAt"].get<int64_t>();
    }
    m.time = localTimeOfMicros(createdAt);
    m.isMine = true;
    m.status = "sent";
    // Being sent by this view right now: it is not failed (yet).
    m.isFailed = sending.count(id) == 0;
    if (m.isFailed) m.originalText = m.text;
    out.push_back(std::move(m));
  }
  return out;
}

std::optional<std::string> outboxPlaintextOf(const std::vector<OrderedJson>& outbox,
                                             const std::string& chatId,
                                             const std::string& signature) {
  if (signature.empty()) return std::nullopt;
  for (const OrderedJson& entry : outbox) {
    if (!entry.is_object() || stringMember(entry, "chatId") != chatId) continue;
    if (!hasMember(entry, "body") || !entry["body"].is_object()) continue;
    if (stringMember(entry["body"], "signature") != signature) continue;
    // A match without string plaintext does not end the search: a later entry with the same
    // signature may still supply the text.
    if (hasMember(entry, "plaintext") && entry["plaintext"].is_string()) {
      return entry["plaintext"].get<std::string>();
    }
  }
  return std::nullopt;
}

}  // namespace varnel::ui
