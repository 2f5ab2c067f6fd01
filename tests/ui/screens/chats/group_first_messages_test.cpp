// A group of three, each member's chat view open: the first message of each sender comes under a
// sender key that the others do not hold yet. It must read as its text soon after it shows up,
// not only once the direct chat that carries the key is read at some later refresh; and the
// direct chats that carry the keys stay out of every member's chat list.
#include <QDateTime>
#include <QPushButton>
#include <QTest>
#include <array>

#include "server/chat_service.h"
#include "ui/screens/chats/chat_screens_support.h"
#include "ui/screens/chats/chat_view_page.h"
#include "ui/state/chat_list_notifier.h"

namespace varnel {
namespace {

using test::ChatInstallation;
using test::runTask;
using test::TestWindow;
using test::waitUntil;
using ui::ChatDetailScreen;
using ui::DisplayMessage;

constexpr int kReadableWithinMs = 2000;

class GroupFirstMessagesTest : public test::ChatServerTest {};

const DisplayMessage* withId(const ui::ChatDetailScreenState& s, const std::string& id) {
  for (const DisplayMessage& m : s.messages()) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

TEST_F(GroupFirstMessagesTest, EachSendersFirstMessageReadsOnTheOthersSoonAndNoKeyChatIsListed) {
  const std::array<std::string, 3> names{"alice", "bob", "carol"};
  std::array<std::unique_ptr<ChatInstallation>, 3> members;
  for (size_t i = 0; i < members.size(); ++i) {
    members[i] = signIn(names[i], names[i] + "@example.org");
  }
  for (auto& me : members) {
    for (auto& other : members) {
      if (me != other) ASSERT_NO_FATAL_FAILURE(test::verifyAllDevices(*me, other->userId()));
    }
  }
  auto created = runTask(members[0]->container->read(ui::chatServiceProvider)
                             ->createGroupChat("Trio", {members[1]->userId(), members[2]->userId()}));
  ASSERT_TRUE(created.isOk());
  const std::string groupId = created.ok()->data.id;

  std::array<TestWindow, 3> windows{TestWindow(false), TestWindow(true), TestWindow(false)};
  std::array<ChatDetailScreen*, 3> views{};
  for (size_t i = 0; i < views.size(); ++i) {
    views[i] = new ChatDetailScreen(*members[i]->container, groupId, "Trio", true);
    windows[i].show(views[i]);
  }
  for (ChatDetailScreen* view : views) {
    ASSERT_TRUE(waitUntil(
        [&] { return view->state()->trustLoaded() && !view->state()->showSafetyGate(); }, 60000));
  }

  for (size_t from = 0; from < members.size(); ++from) {
    SCOPED_TRACE(names[from]);
    const std::string text = "Erste Nachricht von " + names[from];
    views[from]->composer()->setText(QString::fromStdString(text));
    QTest::mouseClick(views[from]->sendButton(), Qt::LeftButton);
    std::string id;
    ASSERT_TRUE(waitUntil(
        [&] {
          for (const DisplayMessage& m : views[from]->state()->messages()) {
            if (m.text == text && !m.isFailed && m.id.rfind("temp_", 0) != 0) id = m.id;
          }
          return !id.empty();
        },
        60000));
    for (size_t to = 0; to < members.size(); ++to) {
      if (to == from) continue;
      SCOPED_TRACE("read by " + names[to]);
      const ui::ChatDetailScreenState& state = *views[to]->state();
      // Arrived: the message is in the timeline, as its text or as the missing key's notice.
      ASSERT_TRUE(waitUntil([&] { return withId(state, id) != nullptr; }, 30000));
      const qint64 arrived = QDateTime::currentMSecsSinceEpoch();
      ASSERT_TRUE(waitUntil(
          [&] {
            const DisplayMessage* m = withId(state, id);
            return m && m->text == text;
          },
          30000))
          << withId(state, id)->text;
      EXPECT_LE(QDateTime::currentMSecsSinceEpoch() - arrived, kReadableWithinMs);
    }
  }

  // The direct chats made only to carry the keys are in nobody's chat list.
  for (size_t i = 0; i < members.size(); ++i) {
    auto list = members[i]->container->notifier(ui::chatListProvider);
    runTask(list->loadChats(), 60000);
    const auto& chats = members[i]->container->read(ui::chatListProvider).chats;
    ASSERT_EQ(chats.size(), 1u) << names[i];
    EXPECT_EQ(chats[0].chatId(), groupId) << names[i];
  }
}

// After a restart the group names each sender again, also when the member list could not be read
// at the opening (the first requests of a start may fail): it is asked for again at the next
// refresh.
TEST_F(GroupFirstMessagesTest, ASendersNameSurvivesARestartWhoseFirstMemberListFailed) {
  auto alice = signIn("alice", "alice@example.org");
  auto bob = signIn("bob", "bob@example.org");
  ASSERT_NO_FATAL_FAILURE(test::verifyAllDevices(*alice, bob->userId()));
  ASSERT_NO_FATAL_FAILURE(test::verifyAllDevices(*bob, alice->userId()));
  auto created = runTask(
      alice->container->read(ui::chatServiceProvider)->createGroupChat("Duo", {bob->userId()}));
  ASSERT_TRUE(created.isOk());
  const std::string groupId = created.ok()->data.id;
  const std::string text = "Hallo Gruppe";
  TestWindow bobWindow(true);
  auto* bobView = new ChatDetailScreen(*bob->container, groupId, "Duo", true);
  bobWindow.show(bobView);
  ASSERT_TRUE(waitUntil(
      [&] { return bobView->state()->trustLoaded() && !bobView->state()->showSafetyGate(); },
      60000));
  bobView->composer()->setText(QString::fromStdString(text));
  QTest::mouseClick(bobView->sendButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto& shown = bobView->state()->messages();
        return !shown.empty() && shown.back().id.rfind("temp_", 0) != 0;
      },
      60000));

  auto nameShown = [&](ChatDetailScreen* view) {
    auto it = view->state()->memberNames().find(bob->userId());
    const auto& shown = view->state()->messages();
    return it != view->state()->memberNames().end() && !it->second.empty() && !shown.empty() &&
           shown.back().senderId == bob->userId();
  };
  {
    TestWindow window;
    auto* view = new ChatDetailScreen(*alice->container, groupId, "Duo", true);
    window.show(view);
    ASSERT_TRUE(waitUntil([&] { return nameShown(view); }, 60000));
  }

  // The restart: a new installation over Alice's boxes, whose first read of the group fails.
  alice.reset();
  alice = std::make_unique<ChatInstallation>("alice", server().baseUrl(), trustingOptions());
  ASSERT_TRUE(alice->login("alice@example.org", kPassword));
  server().injectFault("GET", "/api/v1/chats/" + groupId, testserver::Response::drop());
  TestWindow window;
  auto* view = new ChatDetailScreen(*alice->container, groupId, "Duo", true);
  window.show(view);
  EXPECT_TRUE(waitUntil([&] { return nameShown(view); },
                        ui::ChatDetailScreenState::kRefreshMs + 10000));
}

}  // namespace
}  // namespace varnel
