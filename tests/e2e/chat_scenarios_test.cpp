// Alice and Bob, each an app process with its own HOME, against one test server: they sign in
// through the login screen, Alice starts a chat with Bob, both pass the trust gate by comparing
// the safety number that each process shows, and then they write to each other. Further cases
// stop the server under a send, kill a process while its message is on the way, and keep a
// draft across reopening the chat and restarting the process.
#include <algorithm>

#include "e2e/support/e2e_fixture.h"
#include "testserver/state.h"
#include "ui/state/chat_view_state.h"

namespace varnel::e2e {
namespace {

constexpr const char* kTimeline = "chatView.timeline";
// One poll of the open chat, and what the work around it may take.
constexpr int kOnePollMs = ui::ChatDetailScreenState::kRefreshMs + 4000;
constexpr const char* kNotSent =
    "Not sent yet. Your message is saved on this device. Check your connection and try again.";

// The header's trust icon of a verified peer.
const json kVerifiedIcon{{"name", "chatView.trust"}, {"toolTipStarts", "Verified\n"}};

// A timeline row starts with the message's text and a line break before its time.
std::string row(const std::string& text) { return text + "\n"; }

class ChatScenariosTest : public TwoProcessTest {
 protected:
  // Both processes started and signed in: Alice registers, Bob has an account already.
  void signInBoth() {
    bobId = server().state().createUser("bob@example.org", kPassword).id;
    alice = &launch("alice", 0);
    bob = &launch("bob", 1);
    ASSERT_TRUE(enterThroughLogin(*alice, "alice@example.org", true));
    ASSERT_TRUE(enterThroughLogin(*bob, "bob@example.org", false));
  }

  // Alice finds Bob in the new-chat screen and starts the chat; its view opens on her side.
  void aliceStartsChat(bool shoot) {
    ASSERT_TRUE(alice->click(byName("chatList.newChat"))) << alice->describe();
    ASSERT_TRUE(alice->type(byName("newChat.search"), "bob")) << alice->describe();
    ASSERT_TRUE(waitForRows(
        *alice, "newChat.results", [](const json& rows) { return rows.size() == 1; }, 30000))
        << alice->describe();
    const std::string name = items(*alice, "newChat.results")[0].value("text", "");
    ASSERT_TRUE(alice->clickItem(byName("newChat.results"), name)) << alice->describe();
    ASSERT_TRUE(alice->waitFor(byName("newChat.create"))) << alice->describe();
    if (shoot) alice->grab("new_chat_selected.png");
    ASSERT_TRUE(alice->click(byName("newChat.create"))) << alice->describe();
    ASSERT_TRUE(alice->waitFor(byName("chatDetailScreen"), 60000)) << alice->describe();
    auto chats = server().state().chats.chatsOf(bobId);
    ASSERT_EQ(chats.size(), 1u);
    chatId = chats[0]->id;
  }

  // Opens the chat from the chat list (the tile appears at the list's next refresh).
  void openFromList(DrivenApp& app) {
    ASSERT_TRUE(app.waitFor(byName("chatList.tile." + chatId), 60000)) << app.describe();
    ASSERT_TRUE(app.click(byName("chatList.tile." + chatId))) << app.describe();
    ASSERT_TRUE(app.waitFor(byName("chatDetailScreen"), 30000)) << app.describe();
  }

  // Through the trust gate: the safety-number screen's digits, marked verified; the gate
  // lifts. Returns the digits as the process shows them.
  std::string verify(DrivenApp& app, const std::string& shots) {
    EXPECT_TRUE(app.waitFor(byName("chatView.directGate"), 60000)) << app.describe();
    EXPECT_FALSE(app.read(byName("chatView.composer")).has_value()) << "the gate hides it";
    if (!shots.empty()) app.grab(QString::fromStdString(shots + "_trust_gate.png"));
    EXPECT_TRUE(app.click(byName("trustGate.compare"))) << app.describe();
    EXPECT_TRUE(app.waitFor(byName("safetyNumber.digits"), 60000)) << app.describe();
    std::string digits = app.text(byName("safetyNumber.digits"));
    std::erase_if(digits, [](char c) { return c < '0' || c > '9'; });
    if (!shots.empty()) app.grab(QString::fromStdString(shots + "_safety_number.png"));
    EXPECT_TRUE(app.click(byName("safetyNumber.markVerified"))) << app.describe();
    // The screen shows the new state once it is stored.
    EXPECT_TRUE(app.waitFor(json{{"name", "safetyNumber.verifiedSubtitle"},
                                 {"text", "You have compared this number."}}))
        << app.describe();
    EXPECT_TRUE(app.waitFor(json{{"name", "safetyNumber.markVerified"}, {"checked", true}}))
        << app.describe();
    if (!shots.empty()) app.grab(QString::fromStdString(shots + "_safety_verified.png"));
    EXPECT_TRUE(app.click(byName("safetyNumber.back"))) << app.describe();
    EXPECT_TRUE(app.waitFor(byName("chatView.composer"), 30000)) << app.describe();
    EXPECT_TRUE(app.waitGone(byName("chatView.directGate"))) << app.describe();
    EXPECT_TRUE(app.waitFor(kVerifiedIcon)) << app.describe();
    return digits;
  }

  // Signed in, chat open on both sides and verified from both.
  void openVerifiedChat(bool shoot = false) {
    signInBoth();
    if (HasFatalFailure()) return;
    aliceStartsChat(shoot);
    if (HasFatalFailure()) return;
    openFromList(*bob);
    if (HasFatalFailure()) return;
    const std::string a = verify(*alice, shoot ? "alice" : "");
    const std::string b = verify(*bob, shoot ? "bob" : "");
    EXPECT_EQ(a.size(), 60u) << a;
    EXPECT_EQ(a, b) << "both processes show the same number";
  }

  bool send(DrivenApp& app, const std::string& text) {
    return app.type(byName("chatView.composer"), text) && app.click(byName("chatView.send"));
  }

  // The row of this text carries the part (a tick, a double tick, the failed mark).
  bool waitForRowWith(DrivenApp& app, const std::string& text, const std::string& part, int ms) {
    return waitForRows(
        app, kTimeline,
        [&](const json& rows) {
          return std::any_of(rows.begin(), rows.end(), [&](const json& r) {
            return r.value("text", std::string()).rfind(row(text), 0) == 0 && hasPart(r, part);
          });
        },
        ms);
  }

  size_t serverMessages() {
    testserver::StoredChat* chat = server().state().chats.find(chatId);
    return chat ? chat->messages.size() : 0;
  }

  DrivenApp* alice = nullptr;
  DrivenApp* bob = nullptr;
  std::string bobId;
  std::string chatId;
};

TEST_F(ChatScenariosTest, BothVerifyTheSameNumberAndMessagesArriveWithinOnePoll) {
  openVerifiedChat(true);
  ASSERT_FALSE(HasFailure());

  // Alice writes: her bubble is confirmed, Bob's poll shows it, and her tick turns double once
  // his view has marked it delivered.
  ASSERT_TRUE(send(*alice, "Hallo Bob")) << alice->describe();
  ASSERT_TRUE(waitForRowWith(*alice, "Hallo Bob", "messageBubble.tick", 30000))
      << alice->describe();
  EXPECT_EQ(alice->text(byName("chatView.composer")), "");
  ASSERT_TRUE(waitForRowWith(*bob, "Hallo Bob", "messageBubble.text", kOnePollMs))
      << bob->describe();
  ASSERT_TRUE(waitForRowWith(*alice, "Hallo Bob", "messageBubble.doubleTick", kOnePollMs))
      << alice->describe();

  // And back.
  ASSERT_TRUE(send(*bob, "Hallo Alice")) << bob->describe();
  ASSERT_TRUE(waitForRowWith(*bob, "Hallo Alice", "messageBubble.tick", 30000)) << bob->describe();
  ASSERT_TRUE(waitForRowWith(*alice, "Hallo Alice", "messageBubble.text", kOnePollMs))
      << alice->describe();
  ASSERT_TRUE(waitForRowWith(*bob, "Hallo Alice", "messageBubble.doubleTick", kOnePollMs))
      << bob->describe();

  EXPECT_EQ(countRows(*alice, kTimeline, row("Hallo Bob")), 1);
  EXPECT_EQ(countRows(*alice, kTimeline, row("Hallo Alice")), 1);
  EXPECT_EQ(countRows(*bob, kTimeline, row("Hallo Bob")), 1);
  EXPECT_EQ(countRows(*bob, kTimeline, row("Hallo Alice")), 1);
  EXPECT_EQ(serverMessages(), 2u);
  alice->grab("alice_messages.png");
  bob->grab("bob_messages.png");
  shootScreen(*alice, "chat_both_windows.png");
}

TEST_F(ChatScenariosTest, StoppedServerShowsTheFailedBubbleAndRetrySendsOnce) {
  openVerifiedChat();
  ASSERT_FALSE(HasFailure());
  m_relay.stop();

  ASSERT_TRUE(send(*alice, "Bist du da?")) << alice->describe();
  ASSERT_TRUE(waitForRowWith(*alice, "Bist du da?", "messageBubble.failed", 60000))
      << alice->describe();
  ASSERT_TRUE(alice->waitFor(byName("chatView.sendErrorBanner"))) << alice->describe();
  EXPECT_EQ(alice->text(byName("chatView.sendError")), kNotSent);
  EXPECT_EQ(countRows(*alice, kTimeline, row("Bist du da?")), 1);
  alice->grab("server_stopped_failed_bubble.png");
  EXPECT_EQ(serverMessages(), 0u);

  // The server is back: a tap on the failed bubble offers the resend, which sends it once.
  ASSERT_TRUE(m_relay.resume());
  // On the bubble itself (its failure mark): the row's free space beside it offers nothing.
  ASSERT_TRUE(alice->click(byName("messageBubble.failed"))) << alice->describe();
  ASSERT_TRUE(alice->waitFor(json{{"class", "QPushButton"}, {"text", "Resend"}}))
      << alice->describe();
  alice->grab("server_back_retry_dialog.png");
  ASSERT_TRUE(alice->click(json{{"class", "QPushButton"}, {"text", "Resend"}}))
      << alice->describe();
  ASSERT_TRUE(waitForRowWith(*alice, "Bist du da?", "messageBubble.tick", 60000) ||
              waitForRowWith(*alice, "Bist du da?", "messageBubble.doubleTick", 1000))
      << alice->describe();
  ASSERT_TRUE(waitForRowWith(*bob, "Bist du da?", "messageBubble.text", kOnePollMs))
      << bob->describe();
  EXPECT_EQ(serverMessages(), 1u);
  // A further poll on each side still shows it once.
  ASSERT_TRUE(waitForRowWith(*alice, "Bist du da?", "messageBubble.doubleTick", kOnePollMs))
      << alice->describe();
  EXPECT_EQ(countRows(*alice, kTimeline, row("Bist du da?")), 1);
  EXPECT_EQ(countRows(*bob, kTimeline, row("Bist du da?")), 1);
  EXPECT_FALSE(alice->read(byName("chatView.sendErrorBanner")).has_value());
  EXPECT_EQ(serverMessages(), 1u);
  alice->grab("server_back_sent_once.png");
}

TEST_F(ChatScenariosTest, KilledWhileSendingShowsTheFailedBubbleAfterRestart) {
  openVerifiedChat();
  ASSERT_FALSE(HasFailure());
  // The server takes the post and never answers: the message is stored and on its way.
  server().injectFault("POST", "/api/v1/messages", testserver::Response::stall(), -1);
  ASSERT_TRUE(send(*alice, "Vor dem Absturz")) << alice->describe();
  ASSERT_TRUE(
      spinUntil([&] { return server().countRequests("POST", "/api/v1/messages") >= 1; }, 60000));
  alice->kill();
  // Until the resend below every post is refused by a cut connection.
  server().clearFaults();
  testserver::Response drop;
  drop.kind = testserver::Response::Kind::drop;
  server().injectFault("POST", "/api/v1/messages", drop, -1);

  alice = &launch("alice", 0);
  ASSERT_TRUE(enterThroughLogin(*alice, "alice@example.org", false));
  openFromList(*alice);
  ASSERT_TRUE(waitForRowWith(*alice, "Vor dem Absturz", "messageBubble.failed", 60000))
      << alice->describe();
  EXPECT_EQ(countRows(*alice, kTimeline, row("Vor dem Absturz")), 1);
  EXPECT_FALSE(alice->read(byName("chatView.directGate")).has_value()) << "still verified";
  EXPECT_TRUE(alice->waitFor(kVerifiedIcon)) << alice->describe();
  alice->grab("restart_failed_bubble.png");
  EXPECT_EQ(serverMessages(), 0u);

  // On the bubble itself (its failure mark): the row's free space beside it offers nothing.
  ASSERT_TRUE(alice->click(byName("messageBubble.failed"))) << alice->describe();
  ASSERT_TRUE(alice->waitFor(json{{"class", "QPushButton"}, {"text", "Resend"}}))
      << alice->describe();
  server().clearFaults();
  ASSERT_TRUE(alice->click(json{{"class", "QPushButton"}, {"text", "Resend"}}))
      << alice->describe();
  ASSERT_TRUE(waitForRowWith(*bob, "Vor dem Absturz", "messageBubble.text", 60000))
      << bob->describe();
  ASSERT_TRUE(waitForRowWith(*alice, "Vor dem Absturz", "messageBubble.doubleTick", kOnePollMs))
      << alice->describe();
  EXPECT_EQ(serverMessages(), 1u);
  EXPECT_EQ(countRows(*alice, kTimeline, row("Vor dem Absturz")), 1);
  EXPECT_EQ(countRows(*bob, kTimeline, row("Vor dem Absturz")), 1);
}

TEST_F(ChatScenariosTest, DraftSurvivesReopeningTheChatAndRestartingTheProcess) {
  openVerifiedChat();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(alice->type(byName("chatView.composer"), "Halb fertig")) << alice->describe();
  ASSERT_TRUE(alice->click(byName("chatView.back"))) << alice->describe();
  const json subtitle{{"name", "chatList.tileSubtitle"},
                      {"within", "chatList.tile." + chatId},
                      {"text", "Draft: Halb fertig"}};
  ASSERT_TRUE(alice->waitFor(subtitle)) << alice->describe();
  alice->grab("draft_in_chat_list.png");

  openFromList(*alice);
  ASSERT_TRUE(alice->waitFor(json{{"name", "chatView.composer"}, {"text", "Halb fertig"}}))
      << alice->describe();

  // A hard end of the process: the draft was stored when it was typed.
  alice->kill();
  alice = &launch("alice", 0);
  ASSERT_TRUE(enterThroughLogin(*alice, "alice@example.org", false));
  ASSERT_TRUE(alice->waitFor(subtitle, 60000)) << alice->describe();
  openFromList(*alice);
  ASSERT_TRUE(alice->waitFor(json{{"name", "chatView.composer"}, {"text", "Halb fertig"}}))
      << alice->describe();
  EXPECT_TRUE(alice->waitFor(kVerifiedIcon)) << alice->describe();
  alice->grab("draft_after_restart.png");

  // Sending it clears the draft.
  ASSERT_TRUE(alice->click(byName("chatView.send"))) << alice->describe();
  ASSERT_TRUE(waitForRowWith(*alice, "Halb fertig", "messageBubble.tick", 30000))
      << alice->describe();
  ASSERT_TRUE(alice->click(byName("chatView.back"))) << alice->describe();
  ASSERT_TRUE(alice->waitGone(subtitle)) << alice->describe();
}

}  // namespace
}  // namespace varnel::e2e
