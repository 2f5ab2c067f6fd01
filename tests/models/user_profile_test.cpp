/*
 * Checks how a UserProfile is read from JSON and what is then derived from it. Most tests run a
 * table of JSON texts through fromJson and compare either the fields or the results of role() and
 * displayNameOrFallback(), which work on the parsed profile. Wrong types throw TypeError, except
 * in profile_data, where unusable values turn into an empty map or none. The last test covers
 * copyWith, which returns a changed profile and leaves its source alone.
 */
#include <gtest/gtest.h>

#include "core/errors.h"
#include "models/user_profile.h"

using varnel::OrderedJson;
using varnel::TypeError;
using varnel::UserProfile;

TEST(UserProfile, ReadsEveryFieldAndLeavesTimestampsAsSent) {
  auto p = UserProfile::fromJson(OrderedJson::parse(R"({
    "id": "u-1", "email": "a@example.org", "username": "anna", "display_name": "Anna",
    "avatar_url": "/api/v1/avatars/x", "phone": "+49 1", "profile_data": {"bio": "hi", "n": 3},
    "public_key": "cGs=", "created_at": "2024-05-01 12:00", "updated_at": "yesterday"})"));
  EXPECT_EQ(p.id, "u-1");
  EXPECT_EQ(p.email, "a@example.org");
  EXPECT_EQ(p.username, "anna");
  EXPECT_EQ(p.displayName, "Anna");
  EXPECT_EQ(p.avatarUrl, "/api/v1/avatars/x");
  EXPECT_EQ(p.phone, "+49 1");
  // ASSERT rather than EXPECT, because the next line dereferences the map and must not run without
  // one.
  ASSERT_TRUE(p.profileData);
  EXPECT_EQ(*p.profileData, OrderedJson::parse(R"({"bio": "hi", "n": 3})"));
  EXPECT_EQ(p.publicKey, "cGs=");
  EXPECT_EQ(p.createdAt, "2024-05-01 12:00");
  EXPECT_EQ(p.updatedAt, "yesterday");
}

TEST(UserProfile, AbsentAndNullOptionalsAreNoneAndEmailIsEmpty) {
  for (const char* text : {R"({"id": "u"})",
                           R"({"id": "u", "email": null, "username": null, "display_name": null,
                               "avatar_url": null, "phone": null, "public_key": null,
                               "created_at": null, "updated_at": null, "profile_data": null})"}) {
    SCOPED_TRACE(text);
    auto p = UserProfile::fromJson(OrderedJson::parse(text));
    EXPECT_EQ(p.id, "u");
    EXPECT_EQ(p.email, "");
    // Each operand tests presence, not content, so a field holding an empty string instead of none
    // would fail here. Email is the exception and is checked as empty text above.
    EXPECT_FALSE(p.username || p.displayName || p.avatarUrl || p.phone || p.publicKey ||
                 p.createdAt || p.updatedAt || p.profileData);
  }
}

// Text is decoded a second time as JSON. Non-empty text that yields no object still gives a map,
// an empty one, while empty text and JSON values that are neither text nor object give none;
// neither case throws.
TEST(UserProfile, ProfileDataFromObjectTextOrNothing) {
  struct Case {
    const char* value;
    std::optional<const char*> expected;  // JSON of the map, or none
  };
  const Case cases[] = {
      {R"({"a": [1, 2]})", R"({"a": [1, 2]})"},
      {R"("{\"a\": true}")", R"({"a": true})"},  // JSON text holding an object
      {R"("")", std::nullopt},                   // empty text
      {R"("not json")", "{}"},                   // undecodable text
      {R"("[1, 2]")", "{}"},                     // text of a non-object
      {R"("\"str\"")", "{}"},
      {"[1, 2]", std::nullopt},                  // other JSON types
      {"42", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The value is spliced in as raw JSON, so 42 becomes {"id": "u", "profile_data": 42}. Rows
    // that stand for text therefore bring their own quotes.
    auto json = OrderedJson::parse(std::string(R"({"id": "u", "profile_data": )") + c.value + "}");
    auto p = UserProfile::fromJson(json);
    if (c.expected) {
      ASSERT_TRUE(p.profileData);
      EXPECT_EQ(*p.profileData, OrderedJson::parse(*c.expected));
    } else {
      EXPECT_FALSE(p.profileData);
    }
  }
}

// The id has no fallback: absent and null fail just like a number. The last two cases are not
// objects at all.
TEST(UserProfile, WrongTypesFailWithTypeError) {
  for (const char* text : {R"({})", R"({"id": null})", R"({"id": 7})", R"({"id": "u", "email": 1})",
                           R"({"id": "u", "username": false})", R"({"id": "u", "phone": {}})",
                           R"({"id": "u", "display_name": []})", R"({"id": "u", "avatar_url": 1})",
                           R"({"id": "u", "public_key": 1})", R"({"id": "u", "created_at": 1})",
                           R"({"id": "u", "updated_at": 1.5})", R"([])", R"("u")"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(UserProfile::fromJson(OrderedJson::parse(text)), TypeError);
  }
}

// The role is read leniently: a number under "role" gives none, though a number in a field such as
// phone throws. The text "not json" becomes an empty map and so has no role either.
TEST(UserProfile, RoleFromProfileDataOnlyAsANonEmptyText) {
  struct Case {
    const char* json;
    std::optional<std::string> role;
  };
  const Case cases[] = {
      {R"({"id": "u", "profile_data": "{\"role\": \"admin\"}"})", "admin"},
      {R"({"id": "u", "profile_data": {"role": "member"}})", "member"},
      {R"({"id": "u", "profile_data": "not json"})", std::nullopt},
      {R"({"id": "u", "profile_data": ""})", std::nullopt},
      {R"({"id": "u", "profile_data": {"role": ""}})", std::nullopt},
      {R"({"id": "u", "profile_data": {"role": 1}})", std::nullopt},
      {R"({"id": "u"})", std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.json);
    EXPECT_EQ(UserProfile::fromJson(OrderedJson::parse(k.json)).role(), k.role);
  }
}

// An empty string counts as missing at each step. In the third row display_name is null and
// username is "", so the email a@x is shown; in the last row the email itself defaults to "",
// which is then the result.
TEST(UserProfile, DisplayNameFallsBackToUsernameThenEmail) {
  struct Case {
    const char* json;
    const char* shown;
  };
  const Case cases[] = {
      {R"({"id": "u", "email": "a@x", "username": "anna", "display_name": "Anna"})", "Anna"},
      {R"({"id": "u", "email": "a@x", "username": "anna", "display_name": ""})", "anna"},
      {R"({"id": "u", "email": "a@x", "username": "", "display_name": null})", "a@x"},
      {R"({"id": "u"})", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.json);
    EXPECT_EQ(UserProfile::fromJson(OrderedJson::parse(k.json)).displayNameOrFallback(), k.shown);
  }
}

TEST(UserProfile, CopyWithANewAvatarKeepsEverythingElse) {
  const auto p = UserProfile::fromJson(OrderedJson::parse(
      R"({"id": "u", "email": "a@x", "avatar_url": "/old", "profile_data": {"role": "admin"}})"));
  const auto q = p.copyWith({.avatarUrl = "/new"});
  EXPECT_EQ(q.avatarUrl, "/new");
  // Changing one field of a copy and comparing whole profiles also catches any compared field that
  // copyWith drops.
  UserProfile expected = p;
  expected.avatarUrl = "/new";
  EXPECT_EQ(q, expected);
  EXPECT_EQ(p.copyWith({}), p);
}
