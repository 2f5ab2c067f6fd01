/*
 * Adds the routes that append a message to a chat, list a chat's messages and mark a message as
 * delivered. Each handler authenticates the caller and passes the chat through requireMember
 * before it returns or changes a stored message. The messages of a chat form a hash chain, so an
 * append must name the present head. The handlers capture state by reference, so it must outlive
 * the router.
 */
#include <algorithm>
#include <charconv>

#include "testserver/routes.h"

namespace varnel::testserver {

namespace {

// The one-time pre-key id travels as a decimal text; a number is taken in its text form too.
std::optional<std::string> anyAsText(const OrderedJson& body, const char* key) {
  auto it = body.find(key);
  // A missing key and an explicit null are treated alike.
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return compactJson(*it);
}

int pageLimit(const Request& req) {
  const auto text = req.queryValue("limit");
  if (!text) return 50;
  int value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // from_chars stops at the first character that is not a digit, so "10x" is caught by the end
  // test; a number too large for int is caught through ec.
  if (ec != std::errc() || end != text->data() + text->size() || value < 1) {
    throw HttpError(400, "\"limit\" must be a positive integer", "BAD_REQUEST");
  }
  return value;
}

// An empty or non-text blob leaves the message an ordinary one, which "display_only" keeps.
bool isKeyDelivery(const OrderedJson& message) {
  auto it = message.find("sender_key_blob");
  return it != message.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

const std::string& idOf(const OrderedJson& message) {
  return message.at("id").get_ref<const std::string&>();
}

}  // namespace

void registerMessageRoutes(Router& router, State& state) {
  router.add("POST", "/api/v1/messages", [&state](const Request& req) {
    const User& user = state.authenticate(req);
    const OrderedJson body = req.jsonObject();
    StoredChat& chat = state.chats.requireMember(requireText(body, "chat_id"), user.id);

    OrderedJson record = OrderedJson::object();
    record["id"] = "";  // assigned when stored; first in the record
    record["chat_id"] = chat.id;
    record["sender_id"] = user.id;
    record["sender_device_id"] = optionalText(body, "sender_device_id").value_or("");
    record["ciphertext"] = requireText(body, "ciphertext");
    record["nonce"] = requireText(body, "nonce");
    // Left out of the record when absent, unlike "signature", which is then stored as an empty
    // text.
    for (const char* key : {"ratchet_pub_key", "x3dh_ephemeral_key"}) {
      if (auto v = optionalText(body, key)) record[key] = *v;
    }
    if (auto v = anyAsText(body, "used_one_time_pre_key_id")) {
      record["used_one_time_pre_key_id"] = *v;
    }
    if (auto v = optionalText(body, "sender_key_blob")) record["sender_key_blob"] = *v;
    record["signature"] = optionalText(body, "signature").value_or("");
    const std::string prev = requireText(body, "prev_message_hash");
    record["prev_message_hash"] = prev;
    record["signing_key_algo"] = optionalText(body, "signing_key_algo").value_or("");
    record["sender_key_fingerprint"] = optionalText(body, "sender_key_fingerprint").value_or("");
    // The count before the append is the new message's zero-based position: with 3 messages stored
    // it gets 3.
    record["merkle_leaf_index"] = static_cast<int64_t>(chat.messages.size());
    record["status"] = "sent";
    record["created_at"] = state.nowIso();

    // Two senders that read the same head race; the loser must re-read it and sign again.
    if (prev != ChatStore::chainHead(chat)) {
      ++state.chainRefusals;
      throw HttpError(409, "Hash chain broken: not the chat's newest message", "HASH_CHAIN_BROKEN");
    }
    // Read before the record is moved on the next line, so the chat and its newest message carry
    // the same time.
    chat.updatedAt = record["created_at"].get<std::string>();
    return Response::json(201, state.chats.appendMessage(chat, std::move(record)));
  });

  router.add("GET", "/api/v1/chats/{id}/messages", [&state](const Request& req) {
    const User& user = state.authenticate(req);
    const StoredChat& chat = state.chats.requireMember(req.param("id"), user.id);
    const size_t limit = static_cast<size_t>(pageLimit(req));
    const auto after = req.queryValue("after");
    const bool displayOnly = req.queryValue("display_only") == "true";

    // Points into chat.messages, which must not change until the records are copied into the list
    // below.
    std::vector<const OrderedJson*> picked;
    auto wanted = [&](const OrderedJson& m) { return !(displayOnly && isKeyDelivery(m)); };
    if (after) {
      // Ids ascend in chat order, so an id that is not in the chat (the all-zero cursor of a
      // first sync) still marks a place in it.
      for (const auto& m : chat.messages) {
        // The limit counts picked messages only, so skipped key deliveries do not shorten a page.
        if (picked.size() == limit) break;
        if (idOf(m) > *after && wanted(m)) picked.push_back(&m);
      }
    } else {
      // Without a cursor the newest come first: of messages 1 to 5 a limit of 2 gives 5, 4, while
      // "after" 1 gives 2, 3.
      for (auto it = chat.messages.rbegin(); it != chat.messages.rend(); ++it) {
        if (picked.size() == limit) break;
        if (wanted(*it)) picked.push_back(&*it);
      }
    }
    OrderedJson list = OrderedJson::array();
    for (const OrderedJson* m : picked) list.push_back(*m);
    return Response::json(200, list);
  });

  router.add("PUT", "/api/v1/messages/{id}/status", [&state](const Request& req) {
    const User& user = state.authenticate(req);
    auto [chat, message] = state.chats.findMessage(req.param("id"));
    if (!chat || !message) throw HttpError(404, "Message not found", "MESSAGE_NOT_FOUND");
    // Called for its check alone; the result is not needed.
    state.chats.requireMember(chat->id, user.id);
    if (requireText(req.jsonObject(), "status") != "delivered") {
      throw HttpError(400, "\"status\" must be \"delivered\"", "BAD_REQUEST");
    }
    if ((*message)["sender_id"] == user.id) {
      throw HttpError(403, "A sender cannot mark its own message as delivered", "OWN_MESSAGE");
    }
    (*message)["status"] = "delivered";
    // message points at the stored record, so the answer shows the change, and a repeated call
    // gives the same status.
    return Response::json(200, *message);
  });
}

}  // namespace varnel::testserver
