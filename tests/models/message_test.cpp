/*
 * Checks that a message survives the trip to JSON and back, and how loosely or strictly each key
 * is read. fullMessage() supplies a record with every key set, whose written text is compared
 * character by character, so the key order is part of what is fixed. The remaining tests cover
 * defaults, the one key that accepts any JSON type, the type errors, the integer range of the leaf
 * index and the text form of the decrypt status.
 */
#include "models/message.h"

#include <gtest/gtest.h>

using namespace varnel;

namespace {

OrderedJson j(const char* text) { return OrderedJson::parse(text); }

// Every field gets a value that differs from its default and from the other fields. A key that is
// forgotten or swapped in toJson or fromJson therefore shows up as a difference after the round
// trip.
Message fullMessage() {
  Message m;
  m.id = "m1";
  m.chat_id = "c1";
  m.sender_id = "u1";
  m.sender_device_id = "d1";
  m.ciphertext = "Y2lwaGVy";
  m.nonce = "group_message";
  m.ratchet_pub_key = "cmF0Y2hldA==";
  m.x3dh_ephemeral_key = "ZXBo";
  m.used_one_time_pre_key_id = "17";
  m.sender_key_blob = "YmxvYg==";
  m.created_at = "2024-05-01T10:00:00.000Z";
  m.signature = "c2ln";
  m.prev_message_hash = std::string(64, 'a');
  m.signing_key_algo = "ML-DSA-65-v2";
  m.sender_key_fingerprint = std::string(64, 'f');
  m.merkle_leaf_index = 3;
  m.status = "delivered";
  return m;
}

}  // namespace

TEST(Message, ToJsonWritesTheKeysInOrderAndReadsBackEqual) {
  const Message m = fullMessage();
  const OrderedJson json = m.toJson();
  // Comparing text rather than JSON values pins the order as well: created_at comes last, after
  // status, whatever the order of assignment in fullMessage().
  EXPECT_EQ(compactJson(json),
            R"({"id":"m1","chat_id":"c1","sender_id":"u1","sender_device_id":"d1",)"
            R"("ciphertext":"Y2lwaGVy","nonce":"group_message","ratchet_pub_key":"cmF0Y2hldA==",)"
            R"("x3dh_ephemeral_key":"ZXBo","used_one_time_pre_key_id":"17",)"
            R"("sender_key_blob":"YmxvYg==","signature":"c2ln","prev_message_hash":")" +
                std::string(64, 'a') +
                R"(","signing_key_algo":"ML-DSA-65-v2","sender_key_fingerprint":")" +
                std::string(64, 'f') +
                R"(","merkle_leaf_index":3,"status":"delivered",)"
                R"("created_at":"2024-05-01T10:00:00.000Z"})");
  EXPECT_EQ(Message::fromJson(json), m);
  // A stored copy read back and written again is byte for byte the same.
  EXPECT_EQ(compactJson(Message::fromJson(parseJson(compactJson(json))).toJson()),
            compactJson(json));
}

TEST(Message, EmptyAndNullObjectsTakeTheDefaults) {
  for (const char* text : {"{}", R"({"id": null, "chat_id": null, "ratchet_pub_key": null,
                  "used_one_time_pre_key_id": null, "sender_key_blob": null,
                  "merkle_leaf_index": null, "status": null, "created_at": null})"}) {
    SCOPED_TRACE(text);
    const Message m = Message::fromJson(j(text));
    // Equality with Message{} cannot notice a changed default, hence the explicit "sent" and 0
    // below.
    EXPECT_EQ(m, Message{});
    EXPECT_EQ(m.status, "sent");
    EXPECT_EQ(m.merkle_leaf_index, 0);
    EXPECT_FALSE(m.ratchet_pub_key || m.x3dh_ephemeral_key || m.used_one_time_pre_key_id ||
                 m.sender_key_blob);
    // The four unset optionals are left out of the output altogether, not written as null, whereas
    // empty texts are written as "". Of the 17 keys of a full message, 13 remain.
    EXPECT_EQ(compactJson(m.toJson()),
              R"({"id":"","chat_id":"","sender_id":"","sender_device_id":"","ciphertext":"",)"
              R"("nonce":"","signature":"","prev_message_hash":"","signing_key_algo":"",)"
              R"("sender_key_fingerprint":"","merkle_leaf_index":0,"status":"sent",)"
              R"("created_at":""})");
  }
}

// A text is taken as it is, without quotes, and any other value becomes its compact JSON text. So
// 42 and "42" both read as the text 42 and can't be told apart afterwards.
TEST(Message, OneTimePreKeyIdTakesAnyValueInItsTextForm) {
  struct Case {
    const char* value;
    const char* text;
  };
  const Case cases[] = {{"42", "42"},
                        {R"("42")", "42"},
                        {"-1", "-1"},
                        {"true", "true"},
                        {"1.5", "1.5"},
                        {"[1,2]", "[1,2]"},
                        {R"({"a":1})", R"({"a":1})"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    OrderedJson json = OrderedJson::object();
    json["used_one_time_pre_key_id"] = j(c.value);
    const Message m = Message::fromJson(json);
    EXPECT_EQ(m.used_one_time_pre_key_id, c.text);
    // Writing gives a JSON text even where a number was read: 42 goes in as a number and comes out
    // as "42". The comparison would fail for a number.
    EXPECT_EQ(m.toJson()["used_one_time_pre_key_id"], c.text);
  }
}

// used_one_time_pre_key_id has no row here because it accepts every type. For merkle_leaf_index,
// 2.0 is refused although its value is whole, since it parses as a floating-point number, and
// 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold.
TEST(Message, WrongJsonTypesFailWithATypeError) {
  const char* cases[] = {
      "[]",
      R"("a message")",
      R"({"id": 5})",
      R"({"chat_id": true})",
      R"({"sender_id": ["u1"]})",
      R"({"sender_device_id": {}})",
      R"({"ciphertext": 1})",
      R"({"nonce": 0})",
      R"({"ratchet_pub_key": 1})",
      R"({"x3dh_ephemeral_key": false})",
      R"({"sender_key_blob": []})",
      R"({"created_at": 1714557600})",
      R"({"signature": {}})",
      R"({"prev_message_hash": 0})",
      R"({"signing_key_algo": 65})",
      R"({"sender_key_fingerprint": []})",
      R"({"merkle_leaf_index": 1.5})",
      R"({"merkle_leaf_index": 2.0})",
      R"({"merkle_leaf_index": "3"})",
      R"({"merkle_leaf_index": true})",
      R"({"merkle_leaf_index": 9223372036854775808})",
      R"({"status": 1})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_THROW(Message::fromJson(j(text)), TypeError);
  }
}

// 2^63 - 1 has no exact double, so reading the index by way of a floating-point value would break
// the first check. The second shows that negative values pass through unchanged; reading applies
// no lower bound of zero.
TEST(Message, LeafIndexKeepsTheWholeIntegerRange) {
  EXPECT_EQ(Message::fromJson(j(R"({"merkle_leaf_index": 9223372036854775807})")).merkle_leaf_index,
            INT64_MAX);
  EXPECT_EQ(Message::fromJson(j(R"({"merkle_leaf_index": -2})")).merkle_leaf_index, -2);
}

// The text carries the type name and a dot before the enumerator's name, so renaming an enumerator
// along with its text fails here.
TEST(MessageDecryptStatus, TextForm) {
  EXPECT_EQ(toString(MessageDecryptStatus::ok), "MessageDecryptStatus.ok");
  EXPECT_EQ(toString(MessageDecryptStatus::failed), "MessageDecryptStatus.failed");
  EXPECT_EQ(toString(MessageDecryptStatus::historyUnavailable),
            "MessageDecryptStatus.historyUnavailable");
  EXPECT_EQ(toString(MessageDecryptStatus::keyNotYetReceived),
            "MessageDecryptStatus.keyNotYetReceived");
  EXPECT_EQ(toString(MessageDecryptStatus::ownMessageUnavailable),
            "MessageDecryptStatus.ownMessageUnavailable");
}
