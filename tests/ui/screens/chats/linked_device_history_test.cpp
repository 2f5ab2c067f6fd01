// A device that joins an account later finds the chats' earlier messages on the server, sealed
// for the devices there were then: they read as sent before this device was linked (not as a
// failure, nor as a key still to come), in a direct chat and in a group, for the contact's
// messages and the user's own, and the chats are read once shown.
#include <QPushButton>
#include <QTest>

#include "server/chat_service.h"
#include "ui/screens/chats/chat_screens_support.h"
#include "ui/screens/chats/chat_view_page.h"
#include "ui/state/chat_list_notifier.h"

namespace varnel {
namespace {

using namespace test;
using ui::ChatDetailScreen;
using ui::DisplayMessage;

class LinkedDeviceHistoryTest : public ChatServerTest {
 protected:
  // Sends text from the view and waits for the server's receipt.
  static void sendFrom(ChatDetailScreen* view, const std::string& text) {
    ASSERT_TRUE(waitUntil(
        [&] { return view->state()->trustLoaded() && !view->state()->showSafetyGate(); }, 60000));
    view->composer()->setText(QString::fromStdString(text));
    QTest::mouseClick(view->sendButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil(
        [&] {
          for (const DisplayMessage& m : view->state()->messages()) {
            if (m.text == text && !m.isFailed && m.id.rfind("temp_", 0) != 0) return true;
          }
          return false;
        },
        60000));
  }
  static const ui::ChatListEntry* entryOf(ChatInstallation& device, const std::string& chatId) {
    for (const ui::ChatListEntry& e : device.container->read(ui::chatListProvider).chats) {
      if (e.chatId() == chatId) return &e;
    }
    return nullptr;
  }
};

TEST_F(LinkedDeviceHistoryTest, MessagesFromBeforeTheDeviceReadAsSuchAndLeaveNoChatUnread) {
  auto alice = signIn("alice", "alice@example.org");
  auto bob = signIn("bob", "bob@example.org");
  ASSERT_NO_FATAL_FAILURE(verifyAllDevices(*alice, bob->userId()));
  ASSERT_NO_FATAL_FAILURE(verifyAllDevices(*bob, alice->userId()));
  auto chats = alice->container->read(ui::chatServiceProvider);
  auto direct = runTask(chats->createDirectChat(bob->userId()));
  ASSERT_TRUE(direct.isOk());
  auto group = runTask(chats->createGroupChat("Chor", {bob->userId()}));
  ASSERT_TRUE(group.isOk());
  const std::string directId = direct.ok()->data.id;
  const std::string groupId = group.ok()->data.id;

  {
    // Alice writes first, Bob answers last: his message is each chat's newest.
    TestWindow aliceWindow, bobWindow(true);
    auto* aliceDirect = new ChatDetailScreen(*alice->container, directId, "Bob", false);
    aliceWindow.show(aliceDirect);
    ASSERT_NO_FATAL_FAILURE(sendFrom(aliceDirect, "Hallo Bob"));
    auto* bobDirect = new ChatDetailScreen(*bob->container, directId, "Alice", false);
    bobWindow.show(bobDirect);
    ASSERT_NO_FATAL_FAILURE(sendFrom(bobDirect, "Hallo Alice"));
    auto* bobGroup = new ChatDetailScreen(*bob->container, groupId, "Chor", true);
    bobWindow.nav().push(bobGroup);
    ASSERT_NO_FATAL_FAILURE(sendFrom(bobGroup, "Hallo Chor"));
  }

  // Alice's laptop joins her account afterwards (the server's clock stands still unless moved),
  // with an identity of its own.
  m_clock->advanceMicros(1000);
  auto laptop = std::make_unique<ChatInstallation>("alice2", server().baseUrl(), trustingOptions());
  ASSERT_TRUE(laptop->login("alice@example.org", kPassword));
  runTask(laptop->auth->setupFreshIdentity(alice->userId()), 120000);
  runTask(laptop->auth->whenSettled(), 120000);
  ASSERT_NO_FATAL_FAILURE(verifyAllDevices(*laptop, bob->userId()));
  ASSERT_NO_FATAL_FAILURE(verifyAllDevices(*laptop, alice->userId()));
  auto list = laptop->container->notifier(ui::chatListProvider);
  runTask(list->loadChats(), 60000);
  for (const std::string& id : {directId, groupId}) {
    const ui::ChatListEntry* entry = entryOf(*laptop, id);
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->hasUnread()) << "not shown yet";
    // The preview says the same as the chat will, not that a key is still to come.
    EXPECT_EQ(entry->previewKind(), ui::ChatPreviewKind::sentBeforeDevice);
  }

  const std::string before = "Sent before this device was linked.";
  struct Case {
    const char* what;
    std::string chatId;
    bool isGroup;
    size_t shown;
  };
  const Case cases[] = {{"direct: the contact's and the own message", directId, false, 2},
                        {"group: the contact's message", groupId, true, 1}};
  TestWindow window;
  auto* first = new QWidget;
  window.show(first);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto* view = new ChatDetailScreen(*laptop->container, c.chatId, "Chat", c.isGroup);
    window.nav().push(view);
    const ui::ChatDetailScreenState& state = *view->state();
    ASSERT_TRUE(
        waitUntil([&] { return !state.isLoading() && state.messages().size() == c.shown; }, 60000));
    for (const DisplayMessage& m : state.messages()) EXPECT_EQ(m.text, before);
    window.shoot(QString("chat_view_before_linking_%1.png").arg(c.isGroup ? "group" : "direct"));
    const ui::ChatListEntry* entry = entryOf(*laptop, c.chatId);
    ASSERT_NE(entry, nullptr);
    EXPECT_FALSE(entry->hasUnread()) << "read once shown";
    window.nav().pop();
  }
  // Also when the list is read afresh from the server.
  runTask(list->loadChats(), 60000);
  for (const std::string& id : {directId, groupId}) {
    const ui::ChatListEntry* entry = entryOf(*laptop, id);
    ASSERT_NE(entry, nullptr);
    EXPECT_FALSE(entry->hasUnread());
  }
}

}  // namespace
}  // namespace varnel
