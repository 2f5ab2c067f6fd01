/*
 * Pins down the plain values the shell's UI state is built from: a default AuthState, what
 * copyWith carries over from its source, the numeric order of ConnectionStatus, and the text form
 * of SidebarPosition in both directions. The tests share no state and need no event loop.
 */
#include <gtest/gtest.h>

#include "ui/models/auth_state.h"
#include "ui/models/shell_values.h"

using varnel::AuthState;
using varnel::AuthStatus;

TEST(AuthState, InitialStateIsSignedOutWithNothingElse) {
  const AuthState s;
  EXPECT_EQ(s.status, AuthStatus::unauthenticated);
  EXPECT_EQ(s.userId, std::nullopt);
  EXPECT_EQ(s.email, std::nullopt);
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_EQ(s.profile, std::nullopt);
}

TEST(AuthState, CopyWithKeepsWhatIsNotGivenExceptTheError) {
  const AuthState s{AuthStatus::authenticated, "u", "a@x", "boom", std::nullopt};
  const AuthState loading = s.copyWith({.status = AuthStatus::loading});
  EXPECT_EQ(loading.status, AuthStatus::loading);
  EXPECT_EQ(loading.userId, std::optional<std::string>("u"));
  EXPECT_EQ(loading.email, std::optional<std::string>("a@x"));
  EXPECT_EQ(loading.error, std::nullopt);  // an error not given is gone

  // An optional that is given but empty still counts as given, so it clears userId; a field left
  // out keeps its value, as status does here.
  const AuthState cleared = s.copyWith({.userId = std::optional<std::string>()});
  EXPECT_EQ(cleared.userId, std::nullopt);
  EXPECT_EQ(cleared.status, AuthStatus::authenticated);
  EXPECT_EQ(s.copyWith({.error = "again"}).error, std::optional<std::string>("again"));
}

TEST(ConnectionStatus, ValuesInTheirOrder) {
  using varnel::ConnectionStatus;
  EXPECT_LT(static_cast<int>(ConnectionStatus::connected),
            static_cast<int>(ConnectionStatus::disconnected));
  EXPECT_LT(static_cast<int>(ConnectionStatus::disconnected),
            static_cast<int>(ConnectionStatus::connecting));
}

TEST(SidebarPosition, OnlyTheTextLeftIsTheLeftSide) {
  using varnel::SidebarPosition;
  EXPECT_EQ(varnel::sidebarPositionFromText("left"), SidebarPosition::left);
  // The match is exact and case-sensitive, so "Left" and the unknown word "links" fall back to the
  // right side instead of failing.
  for (const char* other : {"right", "", "Left", "links"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(varnel::sidebarPositionFromText(other), SidebarPosition::right);
  }
  EXPECT_STREQ(varnel::sidebarPositionText(SidebarPosition::left), "left");
  EXPECT_STREQ(varnel::sidebarPositionText(SidebarPosition::right), "right");
}
