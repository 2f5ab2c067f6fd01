// Two app processes, each with its own HOME, against one test server, worked through their
// driver sockets under an X server of the test's own.
#include "e2e/support/e2e_fixture.h"

namespace varnel::e2e {
namespace {

TEST_F(TwoProcessTest, BothSignInThroughTheLoginScreenAndReachHome) {
  server().state().createUser("bob@example.org", kPassword);
  DrivenApp& alice = launch("alice", 0);
  DrivenApp& bob = launch("bob", 1);
  ASSERT_TRUE(alice.waitFor(byName("loginScreen.server"), 60000)) << alice.describe();
  ASSERT_TRUE(alice.grab("smoke_login.png")) << alice.describe();
  EXPECT_TRUE(enterThroughLogin(alice, "alice@example.org", true));
  EXPECT_TRUE(enterThroughLogin(bob, "bob@example.org", false));
  EXPECT_TRUE(alice.grab("smoke_home_alice.png")) << alice.describe();
  EXPECT_TRUE(bob.grab("smoke_home_bob.png")) << bob.describe();
  shootScreen(alice, "smoke_screen.png");
  EXPECT_EQ(server().countRequests("POST", "/api/v1/auth/register"), 1);
}

}  // namespace
}  // namespace varnel::e2e
