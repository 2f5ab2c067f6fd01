/*
 * Checks how a chat record is read from JSON: a full group, defaults for absent and null keys, the
 * choice of chat type, and the failures. id is the one key that must be present, both in the chat
 * and in each member; the others fall back to defaults. Two kinds of failure are told apart,
 * FormatError for a bad membership_revision and TypeError for the rest of the cases.
 */
#include <gtest/gtest.h>

#include "models/chat_data.h"

using namespace varnel;

namespace {
OrderedJson j(const char* text) { return OrderedJson::parse(text); }
}  // namespace

TEST(ChatData, ReadsEveryFieldOfAGroup) {
  auto c = ChatData::fromJson(j(R"({
    "membership_revision": 7, "id": "c1", "type": "group", "name": "Team",
    "participant_ids": ["u1", "u2"], "display_name": "Mine", "default_display_name": "Team 2",
    "admin_user_id": "u1", "created_at": "2024-01-01T00:00:00Z", "updated_at": null,
    "members": [{"id": "u1", "display_name": "Ann", "avatar_url": "/a.png", "username": "ann"},
                {"id": "u2"}]})"));
  EXPECT_EQ(c.membershipRevision, 7);
  EXPECT_EQ(c.id, "c1");
  EXPECT_EQ(c.type, ChatType::group);
  EXPECT_EQ(c.name, "Team");
  EXPECT_EQ(c.participantIds, (std::vector<std::string>{"u1", "u2"}));
  EXPECT_EQ(c.displayName, "Mine");
  EXPECT_EQ(c.defaultDisplayName, "Team 2");
  EXPECT_EQ(c.adminUserId, "u1");
  // ASSERT stops the test here on a wrong count, as the next lines index into the vector.
  ASSERT_EQ(c.members.size(), 2u);
  EXPECT_EQ(c.members[0], (ChatMemberProfile{"u1", "Ann", "/a.png"}));
  // A member needs only its id; the missing names become empty texts, not an error.
  EXPECT_EQ(c.members[1], (ChatMemberProfile{"u2", "", ""}));
}

TEST(ChatData, AbsentAndNullKeysTakeTheirDefaults) {
  for (const char* text : {R"({"id": "c2"})",
                           R"({"id": "c2", "membership_revision": null, "type": null,
                               "name": null, "participant_ids": null, "members": null,
                               "admin_user_id": null, "display_name": null})"}) {
    SCOPED_TRACE(text);
    auto c = ChatData::fromJson(j(text));
    // The initializer is positional, so adding or reordering fields in ChatData changes what this
    // line expects. The nullopt is adminUserId, which stays unset, while the missing names become
    // empty texts.
    EXPECT_EQ(c, (ChatData{0, "c2", ChatType::direct, "", {}, "", "", std::nullopt, {}}));
  }
}

// type is more lenient than the other keys: a number or an array gives direct instead of a
// TypeError. Each entry is JSON source, so the quotes inside the raw strings are part of the value
// and "1" is the number 1.
TEST(ChatData, TypeIsGroupOnlyForTheExactText) {
  for (const char* type : {R"("Group")", R"("GROUP")", R"("direct")", "1", R"(["group"])"}) {
    SCOPED_TRACE(type);
    auto json = j(R"({"id": "c"})");
    json["type"] = OrderedJson::parse(type);
    EXPECT_EQ(ChatData::fromJson(json).type, ChatType::direct);
  }
}

// Keys with no expectation in the tests above, such as created_at, updated_at and a member's
// username, are still checked for their type. A single bad element, like the 2 in participant_ids,
// fails the whole chat instead of being skipped.
TEST(ChatData, WrongJsonTypesFail) {
  struct Case {
    const char* text;
    bool formatError;  // else a type error
  };
  const Case cases[] = {
      {R"({"id": "c", "membership_revision": 7.5})", true},
      {R"({"id": "c", "membership_revision": "7"})", true},
      {R"({"id": 5})", false},
      {R"({"name": "no id"})", false},
      {R"({"id": "c", "name": 3})", false},
      {R"({"id": "c", "participant_ids": "u1"})", false},
      {R"({"id": "c", "participant_ids": ["u1", 2]})", false},
      {R"({"id": "c", "admin_user_id": 9})", false},
      {R"({"id": "c", "members": {"id": "u1"}})", false},
      {R"({"id": "c", "members": ["u1"]})", false},
      {R"({"id": "c", "members": [{"display_name": "no id"}]})", false},
      {R"({"id": "c", "members": [{"id": "u1", "username": 4}]})", false},
      {R"({"id": "c", "created_at": 1700000000})", false},
      {R"({"id": "c", "updated_at": false})", false},
      {R"(["not an object"])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.formatError) {
      EXPECT_THROW(ChatData::fromJson(j(c.text)), FormatError);
    } else {
      EXPECT_THROW(ChatData::fromJson(j(c.text)), TypeError);
    }
  }
}
