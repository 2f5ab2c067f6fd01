/*
 * Checks how call records and TURN credentials are read from JSON. Each test parses a literal text
 * with j() and hands the value to fromJson, then compares either the resulting fields or the text
 * of the TypeError. Together the cases draw the line between what is tolerated (missing keys,
 * nulls, unknown keys) and what is refused (a key holding another JSON type, a document that is
 * not an object). The tests share no state and can run in any order.
 */
#include "models/call.h"

#include <gtest/gtest.h>

#include "support/errors.h"

using namespace varnel;
using varnel::test::errorOf;

namespace {

OrderedJson j(const char* text) { return OrderedJson::parse(text); }

}  // namespace

// The unknown key "extra" must not make the read fail. answered_by_device_id is given a valid text
// but has no expectation below, as its value is not kept.
TEST(Call, ReadsEveryFieldOfAFullRecord) {
  const Call c = Call::fromJson(j(R"({
    "id": "k1", "chat_id": "c1", "caller_id": "u1", "caller_device_id": "d1",
    "kind": "video", "status": "ended", "answered_by_user_id": "u2",
    "answered_by_device_id": "d2", "ended_reason": "declined",
    "created_at": "2026-01-02T03:04:05Z", "started_at": "2026-01-02T03:04:06Z",
    "ended_at": "2026-01-02T03:05:00Z", "extra": 5})"));
  EXPECT_EQ(c.id, "k1");
  EXPECT_EQ(c.chatId, "c1");
  EXPECT_EQ(c.callerId, "u1");
  EXPECT_EQ(c.callerDeviceId, "d1");
  EXPECT_EQ(c.kind, "video");
  EXPECT_EQ(c.status, "ended");
  EXPECT_EQ(c.answeredByUserId, "u2");
  EXPECT_EQ(c.endedReason, "declined");
  EXPECT_EQ(c.createdAt, "2026-01-02T03:04:05Z");
  EXPECT_EQ(c.startedAt, "2026-01-02T03:04:06Z");
  EXPECT_EQ(c.endedAt, "2026-01-02T03:05:00Z");
}

TEST(Call, MissingAndNullKeysTakeTheirDefaults) {
  for (const char* text : {R"({})", R"({"id":null,"chat_id":null,"caller_id":null,
      "caller_device_id":null,"kind":null,"status":null,"answered_by_user_id":null,
      "answered_by_device_id":null,"ended_reason":null,"created_at":null,"started_at":null,
      "ended_at":null})"}) {
    SCOPED_TRACE(text);
    const Call c = Call::fromJson(j(text));
    // Equality with Call{} alone would still pass if a default changed, so the lines after it pin
    // the values themselves: "audio", "ringing" and empty texts.
    EXPECT_EQ(c, Call{});
    EXPECT_EQ(c.kind, "audio");
    EXPECT_EQ(c.status, "ringing");
    EXPECT_EQ(c.id, "");
    EXPECT_EQ(c.createdAt, "");
    // These four stay unset rather than becoming empty texts, so a caller can tell "not answered"
    // or "not ended" from a blank value.
    EXPECT_FALSE(c.answeredByUserId);
    EXPECT_FALSE(c.endedReason);
    EXPECT_FALSE(c.startedAt);
    EXPECT_FALSE(c.endedAt);
  }
}

// The message names the JSON key, such as "created_at", and not the C++ member. When the document
// itself is no object there is no key to name, so the message says "call" instead.
TEST(Call, AnyKeyOfAnotherTypeIsATypeError) {
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"status": 1})", "\"status\" is not a string"},
      {R"({"kind": true})", "\"kind\" is not a string"},
      {R"({"id": 7})", "\"id\" is not a string"},
      {R"({"created_at": 1700000000})", "\"created_at\" is not a string"},
      {R"({"started_at": {}})", "\"started_at\" is not a string"},
      {R"({"ended_reason": []})", "\"ended_reason\" is not a string"},
      // Not kept, still checked.
      {R"({"answered_by_device_id": 5})", "\"answered_by_device_id\" is not a string"},
      {R"([])", "call is not a JSON object"},
      {R"("k1")", "call is not a JSON object"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf<TypeError>([&] { Call::fromJson(j(c.json)); }), c.error) << c.json;
  }
}

// Elements of urls that are not texts are dropped and the rest keep their order: of the four
// entries here, 5 and null go and two remain.
TEST(TurnCredentials, KeepsTextUrlsAndDefaultsMissingFields) {
  const TurnCredentials full = TurnCredentials::fromJson(j(
      R"({"urls":["turn:relay.example:3478",5,null,"turns:relay.example:5349"],
          "username":"1700000000:u1","password":"cGFzcw==","ttl":86400})"));
  EXPECT_EQ(full.urls,
            (std::vector<std::string>{"turn:relay.example:3478", "turns:relay.example:5349"}));
  EXPECT_EQ(full.username, "1700000000:u1");
  EXPECT_EQ(full.password, "cGFzcw==");

  const TurnCredentials oneOfTwo =
      TurnCredentials::fromJson(j(R"({"urls":["turn:a",3],"username":"n","password":"p"})"));
  EXPECT_EQ(oneOfTwo.urls, std::vector<std::string>{"turn:a"});

  // A null or absent urls gives an empty list, and the three texts between them leave out or null
  // every key.
  for (const char* text : {R"({"urls":null})", R"({})", R"({"ttl":null,"username":null})"}) {
    const TurnCredentials empty = TurnCredentials::fromJson(j(text));
    EXPECT_TRUE(empty.urls.empty()) << text;
    EXPECT_EQ(empty.username, "") << text;
    EXPECT_EQ(empty.password, "") << text;
  }
}

// Leniency covers the elements of urls only: urls itself must be an array. ttl is checked for
// being an integer, so neither the text "86400" nor 1.5 is converted. A null document is refused,
// although null under a key counts as absent.
TEST(TurnCredentials, WrongTypesAreTypeErrors) {
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"urls":"turn:a"})", "\"urls\" is not an array"},
      {R"({"urls":{}})", "\"urls\" is not an array"},
      {R"({"username":1})", "\"username\" is not a string"},
      {R"({"password":false})", "\"password\" is not a string"},
      {R"({"ttl":"86400"})", "\"ttl\" is not an integer"},
      {R"({"ttl":1.5})", "\"ttl\" is not an integer"},
      {R"(null)", "TURN credentials is not a JSON object"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf<TypeError>([&] { TurnCredentials::fromJson(j(c.json)); }), c.error) << c.json;
  }
}
