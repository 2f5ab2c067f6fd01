#pragma once
// The server's message record: ciphertext and the metadata the chain, the signature check and
// the delivery marks need. The ciphertext and the sender-key blob are opaque here. Fields bear
// the names of their JSON keys, since the record mirrors the server's object one to one.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"

namespace varnel {

struct Message {
  std::string id;
  std::string chat_id;
  std::string sender_id;
  std::string sender_device_id;
  std::string ciphertext;
  std::string nonce;
  std::optional<std::string> ratchet_pub_key;
  std::optional<std::string> x3dh_ephemeral_key;
  std::optional<std::string> used_one_time_pre_key_id;
  std::optional<std::string> sender_key_blob;
  std::string created_at;
  std::string signature;
  std::string prev_message_hash;
  std::string signing_key_algo;
  std::string sender_key_fingerprint;
  int64_t merkle_leaf_index = 0;
  std::string status = "sent";

  // Absent and null keys take their defaults. TypeError when `json` is not an object or a key
  // has the wrong JSON type (a number for a text, a fractional or out-of-range index);
  // "used_one_time_pre_key_id" takes any value in its text form.
  static Message fromJson(const OrderedJson& json);
  // The stored form of receipts and queued packets; optional keys only when set, "created_at"
  // last. fromJson of it gives the same Message.
  OrderedJson toJson() const;

  bool operator==(const Message&) const = default;
};

// How turning a Message into text ended.
enum class MessageDecryptStatus {
  ok,
  failed,
  historyUnavailable,
  keyNotYetReceived,
  ownMessageUnavailable
};
// "MessageDecryptStatus." followed by the value's name.
std::string toString(MessageDecryptStatus status);

}  // namespace varnel
