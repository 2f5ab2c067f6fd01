/*
 * Converts message records between the server's JSON and Message, and names the decrypt results.
 * Reading is lenient about absent keys but strict about types, apart from the pre-key id, which is
 * brought to text. Writing leaves out optional fields that are not set, so that a record read back
 * compares equal to the one written.
 */
#include "models/message.h"

#include <limits>

namespace varnel {

namespace {

// The one-time pre-key id arrives as a number from some servers and as a text from others; the
// decryptor only ever compares texts.
std::optional<std::string> textForm(const OrderedJson& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  // Any other value becomes its JSON text: the number 42 turns into "42", which then equals an id
  // that arrived as the text "42".
  return compactJson(*it);
}

int64_t leafIndex(const OrderedJson& json) {
  auto it = json.find("merkle_leaf_index");
  if (it == json.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) throw TypeError("\"merkle_leaf_index\" is not an integer");
  // The JSON value may hold an unsigned number beyond the signed range. Converting
  // 9223372036854775808 straight to int64_t would give a negative index, so it is refused before
  // the conversion.
  if (it->is_number_unsigned() &&
      it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    throw TypeError("\"merkle_leaf_index\" is out of range");
  }
  return it->get<int64_t>();
}

// Tests whether a value is set, not whether it is empty: a set but empty text is written as "" and
// comes back set, while an unset one leaves no key at all.
void putOptional(OrderedJson& j, const char* key, const std::optional<std::string>& value) {
  if (value) j[key] = *value;
}

}  // namespace

Message Message::fromJson(const OrderedJson& json) {
  requireObject(json, "message");
  Message m;
  m.id = stringOr(json, "id", "");
  m.chat_id = stringOr(json, "chat_id", "");
  m.sender_id = stringOr(json, "sender_id", "");
  m.sender_device_id = stringOr(json, "sender_device_id", "");
  m.ciphertext = stringOr(json, "ciphertext", "");
  m.nonce = stringOr(json, "nonce", "");
  m.ratchet_pub_key = optString(json, "ratchet_pub_key");
  m.x3dh_ephemeral_key = optString(json, "x3dh_ephemeral_key");
  m.used_one_time_pre_key_id = textForm(json, "used_one_time_pre_key_id");
  m.sender_key_blob = optString(json, "sender_key_blob");
  m.created_at = stringOr(json, "created_at", "");
  m.signature = stringOr(json, "signature", "");
  m.prev_message_hash = stringOr(json, "prev_message_hash", "");
  m.signing_key_algo = stringOr(json, "signing_key_algo", "");
  m.sender_key_fingerprint = stringOr(json, "sender_key_fingerprint", "");
  m.merkle_leaf_index = leafIndex(json);
  m.status = stringOr(json, "status", "sent");
  return m;
}

OrderedJson Message::toJson() const {
  // An ordered object writes its keys in the order of assignment, so moving a line below changes
  // the stored text.
  OrderedJson j = OrderedJson::object();
  j["id"] = id;
  j["chat_id"] = chat_id;
  j["sender_id"] = sender_id;
  j["sender_device_id"] = sender_device_id;
  j["ciphertext"] = ciphertext;
  j["nonce"] = nonce;
  putOptional(j, "ratchet_pub_key", ratchet_pub_key);
  putOptional(j, "x3dh_ephemeral_key", x3dh_ephemeral_key);
  putOptional(j, "used_one_time_pre_key_id", used_one_time_pre_key_id);
  putOptional(j, "sender_key_blob", sender_key_blob);
  j["signature"] = signature;
  j["prev_message_hash"] = prev_message_hash;
  j["signing_key_algo"] = signing_key_algo;
  j["sender_key_fingerprint"] = sender_key_fingerprint;
  j["merkle_leaf_index"] = merkle_leaf_index;
  j["status"] = status;
  j["created_at"] = created_at;
  return j;
}

std::string toString(MessageDecryptStatus status) {
  switch (status) {
    case MessageDecryptStatus::ok:
      return "MessageDecryptStatus.ok";
    case MessageDecryptStatus::failed:
      return "MessageDecryptStatus.failed";
    case MessageDecryptStatus::historyUnavailable:
      return "MessageDecryptStatus.historyUnavailable";
    case MessageDecryptStatus::keyNotYetReceived:
      return "MessageDecryptStatus.keyNotYetReceived";
    case MessageDecryptStatus::ownMessageUnavailable:
      return "MessageDecryptStatus.ownMessageUnavailable";
  }
  // Reached only by a value outside the enumeration; each named status returns from the switch.
  return "MessageDecryptStatus.failed";
}

}  // namespace varnel
