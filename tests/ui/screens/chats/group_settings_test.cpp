// The group settings screen against the in-process test server, with three installations (Alice,
// Bob, Carol): Alice creates a group with Bob, adds Carol through the user picker, removes her
// again, is refused leaving as admin with the admin-transfer text, hands the admin role to Bob
// and leaves (two pops); Bob then deletes the group. Each step is photographed.
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include "integration/support/server_fixture.h"
#include "server/chat_service.h"
#include "e2ee/message_cache_service.h"
#include "storage/storage_service.h"
#include "ui/navigation/dialogs.h"
#include "ui/screens/chats/chat_screens_support.h"
#include "ui/screens/chats/group_settings_screen.h"
#include "ui/screens/widget_test_helpers.h"
#include "ui/widgets/user_avatar.h"
#include "ui/widgets/user_picker.h"

namespace varnel {
namespace {

using test::ChatInstallation;
using test::runTask;
using test::TestWindow;
using test::waitUntil;
using ui::GroupSettingsScreen;

void shoot(TestWindow& window, const QString& name) {
  test::shootSettled(window, name);
}

// The confirm button of the open dialog; closed dialogs may linger until deleted.
QPushButton* visibleConfirm(TestWindow& window) {
  for (QPushButton* b : window.nav().findChildren<QPushButton*>("confirmDialog.confirm")) {
    if (b->isVisible()) return b;
  }
  return nullptr;
}

// Clicks the confirm button of the dialog that is open in the window.
bool confirmOpenDialog(TestWindow& window) {
  QPushButton* button = nullptr;
  if (!waitUntil([&] { return (button = visibleConfirm(window)); })) return false;
  button->click();
  return true;
}

// The add-member sheet lies on the navigator's bottom edge, three quarters of its height tall.
void expectAddSheetAtTheBottom(TestWindow& window) {
  QApplication::processEvents();
  auto* sheet = window.nav().findChild<QWidget*>("groupSettings.addSheet");
  ASSERT_NE(sheet, nullptr);
  const QWidget* frame = sheet->parentWidget();
  ASSERT_NE(frame, nullptr);
  const QRect box(frame->mapTo(&window.nav(), QPoint(0, 0)), frame->size());
  const int height = window.nav().height();
  EXPECT_EQ(box.y() + box.height(), height) << "window height " << height;
  EXPECT_NEAR(box.height(), height * 0.75, 1.0) << "window height " << height;
  EXPECT_GE(box.x(), 0);
  EXPECT_LE(box.x() + box.width(), window.nav().width());
}

QStringList menuEntriesOf(QWidget* row) {
  QStringList out;
  auto* button = row ? row->findChild<QToolButton*>("groupSettings.memberMenu") : nullptr;
  if (!button || !button->menu()) return out;
  for (QAction* a : button->menu()->actions()) out << a->data().toString();
  return out;
}

class GroupSettingsTest : public test::ChatServerTest {
 protected:
  // The window shows the screen as the chat view would push it: above a first route and a page
  // standing for the chat view.
  GroupSettingsScreen* open(TestWindow& window, ChatInstallation& who, const std::string& chatId) {
    window.show(new QLabel("home"));
    window.nav().push(new QLabel("chat view"));
    auto* screen = new GroupSettingsScreen(*who.container, chatId);
    window.nav().push(screen);
    EXPECT_TRUE(waitUntil([&] { return !screen->isLoading(); }));
    return screen;
  }

  // The group "Team" that `admin` creates with these members; empty when the server refused it.
  std::string createTeam(ChatInstallation& admin, std::vector<std::string> memberIds) {
    auto created = runTask(admin.container->read(ui::chatServiceProvider)
                               ->createGroupChat("Team", std::move(memberIds)));
    EXPECT_TRUE(created.isOk());
    return created.isOk() ? created.ok()->data.id : std::string();
  }

  QWidget* rowOf(GroupSettingsScreen* screen, const std::string& userId) {
    // The list is rebuilt on every change; the rows it replaced linger hidden until deleted,
    // and new rows are shown at the next turn of the event loop.
    QApplication::processEvents();
    for (QWidget* row :
         screen->findChildren<QWidget*>(QString::fromStdString("groupSettings.member." + userId))) {
      if (row->isVisible()) return row;
    }
    return nullptr;
  }
};

TEST_F(GroupSettingsTest, AddRemoveTransferLeaveAndDelete) {
  auto alice = signIn("alice", "alice@example.org");
  auto bob = signIn("bob", "bob@example.org");
  auto carol = signIn("carol", "carol@example.org");
  const std::string chatId = createTeam(*alice, {bob->userId()});
  ASSERT_FALSE(chatId.empty());

  TestWindow window;
  GroupSettingsScreen* screen = open(window, *alice, chatId);
  ASSERT_TRUE(screen->chat());
  EXPECT_TRUE(screen->canManage());
  EXPECT_EQ(screen->chat()->members.size(), 2u);
  // The admin's own row: the chip and only the leave entry; Bob's: remove and transfer.
  EXPECT_NE(rowOf(screen, alice->userId())->findChild<QLabel*>("groupSettings.adminChip"), nullptr);
  EXPECT_EQ(menuEntriesOf(rowOf(screen, alice->userId())), QStringList{"remove"});
  EXPECT_EQ(menuEntriesOf(rowOf(screen, bob->userId())), (QStringList{"remove", "transfer"}));
  EXPECT_TRUE(screen->findChild<QToolButton*>("groupSettings.addMember")->isVisible());
  shoot(window, "group_settings_admin.png");

  // Add Carol through the sheet: members are not offered, "Add" waits for a choice.
  (void)screen->openAddMemberSheet();
  ui::UserPicker* picker = nullptr;
  // (No meta-object of its own: found by name.)
  ASSERT_TRUE(waitUntil([&] {
    return (picker = static_cast<ui::UserPicker*>(window.nav().findChild<QWidget*>("userPicker")));
  }));
  auto* add = window.nav().findChild<QPushButton*>("groupSettings.addButton");
  ASSERT_NE(add, nullptr);
  EXPECT_FALSE(add->isEnabled());
  expectAddSheetAtTheBottom(window);
  // It follows the window's height, short or tall.
  const QSize windowSize = window.nav().size();
  for (const QSize size : {QSize(900, 480), QSize(520, 960)}) {
    window.nav().resize(size);
    expectAddSheetAtTheBottom(window);
  }
  window.nav().resize(windowSize);
  expectAddSheetAtTheBottom(window);
  shoot(window, "group_settings_add_sheet_empty.png");
  QTest::keyClicks(picker->searchField(), "example.org");
  ASSERT_TRUE(waitUntil([&] { return !picker->isSearching() && !picker->results().empty(); }));
  ASSERT_EQ(picker->results().size(), 1u);  // Alice and Bob are members already
  EXPECT_EQ(picker->results()[0].id, carol->userId());
  auto* carolRow =
      picker->findChild<QWidget*>(QString::fromStdString("userPicker.row." + carol->userId()));
  ASSERT_NE(carolRow, nullptr);
  QTest::mouseClick(carolRow, Qt::LeftButton);
  EXPECT_TRUE(add->isEnabled());
  shoot(window, "group_settings_add_sheet_chosen.png");
  add->click();
  ASSERT_TRUE(waitUntil([&] { return !screen->isBusy() && screen->chat()->members.size() == 3; }));
  shoot(window, "group_settings_three_members.png");

  // Remove Carol: confirmed, the list reloads.
  ChatMemberProfile carolMember;
  for (const auto& m : screen->chat()->members)
    if (m.id == carol->userId()) carolMember = m;
  (void)screen->confirmRemoveMember(carolMember);
  ASSERT_TRUE(confirmOpenDialog(window));
  ASSERT_TRUE(waitUntil([&] {
    return !screen->isBusy() && !screen->isLoading() && screen->chat()->members.size() == 2;
  }));

  // The admin may not leave before handing the role over.
  ChatMemberProfile me, bobMember;
  for (const auto& m : screen->chat()->members) (m.id == alice->userId() ? me : bobMember) = m;
  (void)screen->confirmRemoveMember(me);
  ASSERT_TRUE(waitUntil([&] { return visibleConfirm(window); }));
  shoot(window, "group_settings_leave_dialog.png");
  ASSERT_TRUE(confirmOpenDialog(window));
  const QString mustTransfer = "Please transfer the admin role before leaving the group.";
  ASSERT_TRUE(waitUntil([&] { return window.nav().snackBars().history().contains(mustTransfer); }));
  EXPECT_FALSE(screen->isBusy());
  EXPECT_EQ(window.nav().depth(), 3);
  shoot(window, "group_settings_admin_must_transfer.png");

  // Transfer to Bob: the chip moves and Alice's management goes at once.
  (void)screen->confirmTransferAdmin(bobMember);
  ASSERT_TRUE(confirmOpenDialog(window));
  ASSERT_TRUE(waitUntil([&] { return !screen->isBusy() && !screen->canManage(); }));
  EXPECT_EQ(screen->chat()->adminUserId, bob->userId());
  EXPECT_FALSE(screen->findChild<QToolButton*>("groupSettings.addMember")->isVisible());
  EXPECT_EQ(menuEntriesOf(rowOf(screen, bob->userId())), QStringList{});
  EXPECT_EQ(menuEntriesOf(rowOf(screen, alice->userId())), QStringList{"remove"});
  shoot(window, "group_settings_member.png");

  // Now she may leave: both this page and the chat view close.
  (void)screen->confirmRemoveMember(me);
  ASSERT_TRUE(confirmOpenDialog(window));
  ASSERT_TRUE(waitUntil([&] { return window.nav().depth() == 1; }));

  // Bob, now admin, deletes the group.
  TestWindow bobWindow(true);
  GroupSettingsScreen* bobScreen = open(bobWindow, *bob, chatId);
  ASSERT_TRUE(bobScreen->canManage());
  (void)bobScreen->confirmDeleteGroup();
  ASSERT_TRUE(waitUntil([&] { return visibleConfirm(bobWindow); }));
  shoot(bobWindow, "group_settings_delete_dialog_dark.png");
  ASSERT_TRUE(confirmOpenDialog(bobWindow));
  ASSERT_TRUE(waitUntil([&] { return bobWindow.nav().depth() == 1; }));
  auto gone = runTask(bob->container->read(ui::chatServiceProvider)->getChat(chatId));
  EXPECT_FALSE(gone.isOk());
}

TEST_F(GroupSettingsTest, DeletingClosesThisPageAndTheChatViewButNotAPagePushedAboveMeanwhile) {
  auto alice = signIn("alice", "alice@example.org");
  auto bob = signIn("bob", "bob@example.org");
  const std::string chatId = createTeam(*alice, {bob->userId()});
  ASSERT_FALSE(chatId.empty());

  TestWindow window;
  GroupSettingsScreen* screen = open(window, *alice, chatId);
  QWidget* chatView = window.nav().pageAt(1);
  (void)screen->confirmDeleteGroup();
  ASSERT_TRUE(confirmOpenDialog(window));
  // An incoming call comes over every route while the deletion is under way.
  auto* call = new QLabel("incoming call");
  window.nav().push(call);
  ASSERT_TRUE(waitUntil([&] { return window.nav().depth() == 2; }));
  QApplication::processEvents();
  EXPECT_EQ(window.nav().top(), call);
  const std::vector<QWidget*> pages = window.nav().pages();
  EXPECT_EQ(std::find(pages.begin(), pages.end(), chatView), pages.end());
  EXPECT_FALSE(runTask(alice->container->read(ui::chatServiceProvider)->getChat(chatId)).isOk());
}

TEST_F(GroupSettingsTest, ALongNameIsCutWithAnEllipsisAndKeepsTheMenuInANarrowWindow) {
  auto alice = signIn("alice", "alice@example.org");
  auto bob = signIn("bob", "bob.with.a.rather.long.address.for.a.narrow.window@example.org");
  const std::string chatId = createTeam(*alice, {bob->userId()});
  ASSERT_FALSE(chatId.empty());

  TestWindow window;
  window.nav().resize(360, 640);
  GroupSettingsScreen* screen = open(window, *alice, chatId);
  QWidget* row = rowOf(screen, bob->userId());
  ASSERT_NE(row, nullptr);
  QApplication::processEvents();
  auto* name = row->findChild<QLabel*>("groupSettings.memberName");
  auto* menu = row->findChild<QToolButton*>("groupSettings.memberMenu");
  ASSERT_NE(name, nullptr);
  ASSERT_NE(menu, nullptr);
  EXPECT_TRUE(name->text().endsWith(QChar(0x2026))) << name->text().toStdString();
  EXPECT_LE(name->fontMetrics().horizontalAdvance(name->text()), name->width());
  EXPECT_LE(menu->mapTo(&window.nav(), QPoint(menu->width(), 0)).x(), window.nav().width());
  shoot(window, "group_settings_narrow.png");
}

// The add sheet's header in a narrow window, in German: the title gives way (cut with an
// ellipsis) and the "Add" button keeps the width its label needs, inside the window.
TEST_F(GroupSettingsTest, TheAddSheetHeaderFitsANarrowWindow) {
  auto alice = signIn("alice", "alice@example.org");
  auto bob = signIn("bob", "bob@example.org");
  const std::string chatId = createTeam(*alice, {bob->userId()});
  ASSERT_FALSE(chatId.empty());
  TestWindow window;
  window.nav().resize(360, 640);
  window.nav().setProperty(ui::kScopeProperty, "de");
  GroupSettingsScreen* screen = open(window, *alice, chatId);
  (void)screen->openAddMemberSheet();
  QPushButton* add = nullptr;
  ASSERT_TRUE(waitUntil(
      [&] { return (add = window.nav().findChild<QPushButton*>("groupSettings.addButton")); }));
  test::drainEvents();
  auto* title = window.nav().findChild<QLabel*>("groupSettings.addSheetTitle");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text(), "Mitglied hinzufügen");
  EXPECT_EQ(add->text(), "Hinzufügen");
  EXPECT_GE(add->width(), add->sizeHint().width());
  EXPECT_LE(add->mapTo(&window.nav(), QPoint(add->width(), 0)).x(), window.nav().width());
  // Title and button side by side fit, whatever the title's length.
  const QWidget* header = add->parentWidget();
  EXPECT_LE(title->minimumSizeHint().width() + add->sizeHint().width(), header->width());
  EXPECT_LE(title->mapTo(header, QPoint(title->width(), 0)).x(), add->mapTo(header, QPoint()).x());
  shoot(window, "group_settings_add_sheet_narrow_de.png");
}

TEST_F(GroupSettingsTest, FailedLoadShowsItsMessage) {
  auto alice = signIn("alice", "alice@example.org");
  TestWindow window;
  GroupSettingsScreen* screen = open(window, *alice, "no-such-chat");
  EXPECT_FALSE(screen->chat());
  ASSERT_TRUE(screen->errorText());
  auto* error = screen->findChild<QLabel*>("groupSettings.error");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->text(), *screen->errorText());
  EXPECT_FALSE(screen->findChild<QToolButton*>("groupSettings.addMember")->isVisible());
}

// Markup that, read as rich text, would draw a picture far wider than any window.
constexpr const char* kMarkup = "<img width=99999 height=400 src=x><b>loud</b>";

TEST_F(GroupSettingsTest, AServerMessageHoldingMarkupIsShownAsTyped) {
  auto alice = signIn("alice", "alice@example.org");
  server().injectFault("GET", "/api/v1/chats/some-chat",
                       testserver::Response::error(500, kMarkup, "INTERNAL"));
  TestWindow window;
  GroupSettingsScreen* screen = open(window, *alice, "some-chat");
  auto* error = screen->findChild<QLabel*>("groupSettings.error");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->textFormat(), Qt::PlainText);
  EXPECT_EQ(error->text(), kMarkup);
  EXPECT_LT(error->sizeHint().width(), 2000);
  shoot(window, "group_settings_markup_error.png");
}

// A server message may hold a word longer than the window is wide (an address, a token): the
// screen's load error and the picker's error box break it wherever they must, so neither grows
// past a narrow window.
TEST_F(GroupSettingsTest, AServerMessageWithAVeryLongWordStaysInsideANarrowWindow) {
  auto alice = signIn("alice", "alice@example.org");
  const std::string message = "see https://example.org/" + std::string(200, 'x') + " for details";
  server().injectFault("GET", "/api/v1/chats/some-chat",
                       testserver::Response::error(500, message, "INTERNAL"));
  server().injectFault("GET", "/api/v1/users",
                       testserver::Response::error(500, message, "INTERNAL"));
  const auto expectInside = [&](TestWindow& window, QLabel* label) {
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(label->text().endsWith(QString::fromStdString(message)));
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_LE(label->mapTo(&window.nav(), QPoint(label->width(), 0)).x(), window.nav().width());
    // The long word is broken over several lines, not cut at the edge: all of it is shown.
    EXPECT_GE(label->height(), 5 * label->fontMetrics().height());
  };
  {
    TestWindow window;
    window.nav().resize(360, 640);
    GroupSettingsScreen* screen = open(window, *alice, "some-chat");
    ASSERT_TRUE(screen->errorText());
    test::drainEvents();
    expectInside(window, screen->findChild<QLabel*>("groupSettings.error"));
    shoot(window, "group_settings_long_word_error.png");
  }
  {
    TestWindow window(false, {360, 640});
    auto* picker = new ui::UserPicker(*alice->container, {alice->userId()}, {});
    window.show(picker);
    picker->searchField()->setText("bo");
    ASSERT_TRUE(waitUntil([&] { return !picker->isSearching() && picker->errorText(); }));
    test::drainEvents();
    expectInside(window, picker->findChild<QLabel*>("userPicker.errorText"));
    shoot(window, "user_picker_long_word_error.png");
  }
}

// A member's name is the member's own words: the row, and the tooltip that shows the whole of a
// cut name, put it on screen exactly as typed, markup and entities included.
TEST_F(GroupSettingsTest, AMembersNameShowsAsTypedInItsRowAndItsTooltip) {
  auto alice = signIn("alice", "alice@example.org");
  auto bob = signIn("bob", "bob@example.org");
  const std::string chatId = createTeam(*alice, {bob->userId()});
  ASSERT_FALSE(chatId.empty());
  const std::string names[] = {
      std::string(kMarkup) + " R&D",
      "a &lt; b",
      "Tom  &  Jerry",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    server().state().findUser(bob->userId())->displayName = name;
    TestWindow window;
    GroupSettingsScreen* screen = open(window, *alice, chatId);
    QWidget* row = rowOf(screen, bob->userId());
    ASSERT_NE(row, nullptr);
    auto* label = row->findChild<QLabel*>("groupSettings.memberName");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(test::renderedToolTip(label).toStdString(), name);
  }
}

// Every change that the server refuses clears busy, tells the user with that change's own text
// and the server's message, and leaves the user on the screen with the group as it was. While
// the request is out, the screen is busy: the app-bar actions are disabled and no member menu
// is offered.
TEST_F(GroupSettingsTest, ARefusedChangeClearsBusyShowsItsTextAndStays) {
  auto alice = signIn("alice", "alice@example.org");
  auto bob = signIn("bob", "bob@example.org");
  auto carol = signIn("carol", "carol@example.org");
  const std::string chatId = createTeam(*alice, {bob->userId()});
  ASSERT_FALSE(chatId.empty());
  const std::string base = "/api/v1/chats/" + chatId;
  const auto bobOf = [&](GroupSettingsScreen* screen) {
    for (const auto& m : screen->chat()->members)
      if (m.id == bob->userId()) return m;
    return ChatMemberProfile{};
  };
  struct Case {
    const char* what;
    QString method;
    std::string path;
    bool confirmed;  // asks first
    std::function<void(GroupSettingsScreen*)> run;
    QString snack;
  };
  const Case cases[] = {
      {"remove", "DELETE", base + "/members/" + bob->userId(), true,
       [&](GroupSettingsScreen* s) { (void)s->confirmRemoveMember(bobOf(s)); }, "Failed: boom"},
      {"transfer", "PUT", base + "/admin", true,
       [&](GroupSettingsScreen* s) { (void)s->confirmTransferAdmin(bobOf(s)); },
       "Transfer failed: boom"},
      {"delete", "DELETE", base, true, [](GroupSettingsScreen* s) { (void)s->confirmDeleteGroup(); },
       "Delete failed: boom"},
      {"add", "POST", base + "/members", false,
       [&](GroupSettingsScreen* s) { (void)s->addMembers({carol->userId()}); },
       "Failed to add: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestWindow window;
    GroupSettingsScreen* screen = open(window, *alice, chatId);
    ASSERT_TRUE(screen->chat());
    server().injectFault(c.method, c.path, testserver::Response::error(500, "boom", "INTERNAL"));
    std::optional<bool> busyAtServer, actionsEnabledAtServer, menusAtServer;
    server().setRequestObserver([&](const testserver::LoggedRequest& r) {
      if (r.method != c.method || r.path != c.path) return;
      busyAtServer = screen->isBusy();
      actionsEnabledAtServer =
          screen->findChild<QToolButton*>("groupSettings.addMember")->isEnabled() ||
          screen->findChild<QToolButton*>("groupSettings.deleteGroup")->isEnabled();
      bool menus = false;
      for (auto* b : screen->findChildren<QToolButton*>("groupSettings.memberMenu"))
        menus = menus || b->isVisibleTo(screen);
      menusAtServer = menus;
    });
    c.run(screen);
    if (c.confirmed) ASSERT_TRUE(confirmOpenDialog(window));
    ASSERT_TRUE(waitUntil([&] { return window.nav().snackBars().history().contains(c.snack); }))
        << window.nav().snackBars().history().join(" | ").toStdString();
    server().setRequestObserver({});
    EXPECT_EQ(busyAtServer, true);
    EXPECT_EQ(actionsEnabledAtServer, false);
    EXPECT_EQ(menusAtServer, false);
    EXPECT_FALSE(screen->isBusy());
    EXPECT_EQ(window.nav().depth(), 3);
    EXPECT_EQ(screen->chat()->members.size(), 2u);
    EXPECT_EQ(screen->chat()->adminUserId, alice->userId());
    EXPECT_TRUE(screen->findChild<QToolButton*>("groupSettings.addMember")->isEnabled());
    EXPECT_EQ(menuEntriesOf(rowOf(screen, bob->userId())), (QStringList{"remove", "transfer"}));
  }
  EXPECT_TRUE(runTask(alice->container->read(ui::chatServiceProvider)->getChat(chatId)).isOk());
}

// Removing, leaving, transferring and deleting go on only when confirmed: cancelling the dialog
// sends nothing, and so does closing the add sheet without adding.
TEST_F(GroupSettingsTest, AChangeThatIsNotConfirmedSendsNothing) {
  auto alice = signIn("alice", "alice@example.org");
  auto bob = signIn("bob", "bob@example.org");
  const std::string chatId = createTeam(*alice, {bob->userId()});
  ASSERT_FALSE(chatId.empty());
  TestWindow window;
  GroupSettingsScreen* screen = open(window, *alice, chatId);
  ASSERT_TRUE(screen->chat());
  ChatMemberProfile me, bobMember;
  for (const auto& m : screen->chat()->members) (m.id == alice->userId() ? me : bobMember) = m;
  server().enableRequestLog();
  server().clearRequestLog();
  const std::function<void()> asks[] = {
      [&] { (void)screen->confirmRemoveMember(bobMember); },
      [&] { (void)screen->confirmRemoveMember(me); },
      [&] { (void)screen->confirmTransferAdmin(bobMember); },
      [&] { (void)screen->confirmDeleteGroup(); },
  };
  for (const auto& ask : asks) {
    ask();
    QPushButton* cancel = nullptr;
    ASSERT_TRUE(waitUntil([&] {
      for (QPushButton* b : window.nav().findChildren<QPushButton*>("confirmDialog.cancel"))
        if (b->isVisible()) cancel = b;
      return cancel != nullptr;
    }));
    EXPECT_EQ(cancel->text(), "Cancel");
    cancel->click();
    ASSERT_TRUE(waitUntil([&] { return !visibleConfirm(window); }));
    EXPECT_FALSE(screen->isBusy());
  }
  (void)screen->openAddMemberSheet();
  QWidget* sheet = nullptr;
  ASSERT_TRUE(waitUntil(
      [&] { return (sheet = window.nav().findChild<QWidget*>("groupSettings.addSheet")); }));
  ui::DialogLayer::closeDialogOf(sheet, QVariant());
  test::drainEvents();
  for (const auto& r : server().requests()) {
    EXPECT_EQ(r.method, "GET") << r.method.toStdString() << " " << r.path;
  }
  EXPECT_EQ(window.nav().depth(), 3);
  EXPECT_FALSE(screen->isBusy());
  auto chat = runTask(alice->container->read(ui::chatServiceProvider)->getChat(chatId));
  ASSERT_TRUE(chat.isOk());
  EXPECT_EQ(chat.ok()->data.members.size(), 2u);
  EXPECT_EQ(chat.ok()->data.adminUserId, alice->userId());
}

// A group without an admin: every member may manage it, and no row carries the admin chip.
TEST_F(GroupSettingsTest, AGroupWithoutAdminLetsEveryMemberManageIt) {
  auto alice = signIn("alice", "alice@example.org");
  auto bob = signIn("bob", "bob@example.org");
  auto carol = signIn("carol", "carol@example.org");
  const std::string chatId = createTeam(*alice, {bob->userId(), carol->userId()});
  ASSERT_FALSE(chatId.empty());
  server().state().chats.find(chatId)->adminUserId.reset();
  TestWindow window;
  GroupSettingsScreen* screen = open(window, *bob, chatId);
  ASSERT_TRUE(screen->chat());
  EXPECT_FALSE(screen->chat()->adminUserId);
  EXPECT_TRUE(screen->canManage());
  EXPECT_TRUE(screen->findChild<QToolButton*>("groupSettings.addMember")->isVisible());
  EXPECT_TRUE(screen->findChild<QToolButton*>("groupSettings.deleteGroup")->isVisible());
  EXPECT_EQ(menuEntriesOf(rowOf(screen, bob->userId())), QStringList{"remove"});
  for (const std::string& other : {alice->userId(), carol->userId()}) {
    EXPECT_EQ(menuEntriesOf(rowOf(screen, other)), (QStringList{"remove", "transfer"}));
  }
  EXPECT_EQ(screen->findChild<QLabel*>("groupSettings.adminChip"), nullptr);
  shoot(window, "group_settings_no_admin.png");
}

// The reload after a removal can fail: its message takes the place of the list, though the
// chat loaded before is still held, and the screen is no longer busy.
TEST_F(GroupSettingsTest, AFailedReloadAfterARemovalShowsItsMessageInPlaceOfTheList) {
  auto alice = signIn("alice", "alice@example.org");
  auto bob = signIn("bob", "bob@example.org");
  auto carol = signIn("carol", "carol@example.org");
  const std::string chatId = createTeam(*alice, {bob->userId(), carol->userId()});
  ASSERT_FALSE(chatId.empty());
  TestWindow window;
  GroupSettingsScreen* screen = open(window, *alice, chatId);
  ASSERT_TRUE(screen->chat());
  ChatMemberProfile carolMember;
  for (const auto& m : screen->chat()->members)
    if (m.id == carol->userId()) carolMember = m;
  // The removal goes through; the reload that follows it is refused.
  const std::string removal = "/api/v1/chats/" + chatId + "/members/" + carol->userId();
  server().setRequestObserver([&](const testserver::LoggedRequest& r) {
    if (r.method == "DELETE" && r.path == removal) {
      server().injectFault("GET", "/api/v1/chats/" + chatId,
                           testserver::Response::error(503, "try later", "UNAVAILABLE"));
    }
  });
  (void)screen->confirmRemoveMember(carolMember);
  ASSERT_TRUE(confirmOpenDialog(window));
  ASSERT_TRUE(waitUntil([&] { return screen->errorText() && !screen->isBusy(); }));
  server().setRequestObserver({});
  EXPECT_EQ(*screen->errorText(), "try later");
  ASSERT_TRUE(screen->chat());
  EXPECT_EQ(screen->chat()->members.size(), 3u);
  QApplication::processEvents();
  QLabel* error = nullptr;
  for (QLabel* l : screen->findChildren<QLabel*>("groupSettings.error"))
    if (l->isVisible()) error = l;
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->text(), "try later");
  EXPECT_EQ(rowOf(screen, bob->userId()), nullptr);
  EXPECT_EQ(window.nav().depth(), 3);
}

// Deleting the group also removes what this device kept of it: its sender keys and the cached
// texts of its messages.
TEST_F(GroupSettingsTest, DeletingRemovesTheGroupsLocalSenderKeysAndCachedMessages) {
  auto alice = signIn("alice", "alice@example.org");
  auto bob = signIn("bob", "bob@example.org");
  const std::string chatId = createTeam(*alice, {bob->userId()});
  ASSERT_FALSE(chatId.empty());
  auto storage = alice->container->read(ui::storageServiceProvider);
  auto cache = alice->container->read(ui::messageCacheServiceProvider);
  runTask(storage->saveSenderKeys(chatId, OrderedJson{{"keyId", 1}}));
  runTask(cache->putOwnMessage(chatId, "m-1", "hello", alice->userId(), 1'000'000));
  ASSERT_TRUE(runTask(storage->loadSenderKeys(chatId)));
  ASSERT_TRUE(runTask(storage->loadMessage(chatId, "m-1")));

  TestWindow window;
  GroupSettingsScreen* screen = open(window, *alice, chatId);
  (void)screen->confirmDeleteGroup();
  ASSERT_TRUE(confirmOpenDialog(window));
  ASSERT_TRUE(waitUntil([&] { return window.nav().depth() == 1; }));
  EXPECT_FALSE(runTask(storage->loadSenderKeys(chatId)));
  EXPECT_FALSE(runTask(storage->loadMessage(chatId, "m-1")));
}

}  // namespace
}  // namespace varnel

namespace varnel {
namespace {

class UserPickerTest : public GroupSettingsTest {};

// The chip of a chosen user that is on screen, if any.
QPushButton* shownChip(ui::UserPicker* picker, const std::string& userId) {
  QPushButton* chip = nullptr;
  for (auto* b :
       picker->findChildren<QPushButton*>(QString::fromStdString("userPicker.chip." + userId)))
    if (b->isVisible()) chip = b;
  return chip;
}

TEST_F(UserPickerTest, SearchExcludesSelectsAndKeepsTheSelection) {
  auto alice = signIn("alice", "alice@example.org");
  auto bob = signIn("bob", "bob@example.org");
  std::vector<ui::UserSelection> reports;
  TestWindow window;
  auto* picker = new ui::UserPicker(*alice->container, {alice->userId()},
                                    [&](const ui::UserSelection& s) { reports.push_back(s); });
  window.show(picker);
  auto emptyText = [&] {
    QApplication::processEvents();
    for (QLabel* l : picker->findChildren<QLabel*>("userPicker.empty"))
      if (l->isVisible()) return l->text();
    return QString();
  };
  EXPECT_EQ(emptyText(), "Enter a name to search for users");
  // Blanks: no request, but the field holds text.
  picker->searchField()->setText("   ");
  EXPECT_FALSE(picker->isSearching());
  EXPECT_EQ(emptyText(), "No users found");
  // Only excluded users match: none offered.
  picker->searchField()->setText("alice");
  ASSERT_TRUE(waitUntil([&] { return !picker->isSearching(); }));
  EXPECT_TRUE(picker->results().empty());
  EXPECT_EQ(emptyText(), "No users found");
  picker->searchField()->setText("bob");
  ASSERT_TRUE(waitUntil([&] { return !picker->isSearching() && !picker->results().empty(); }));
  picker->toggleUserSelection(bob->userId(), "bob@example.org");
  shoot(window, "user_picker_selected.png");
  // The selection survives a search that does not find the user; the chip deselects.
  picker->searchField()->setText("nobody");
  ASSERT_TRUE(waitUntil([&] { return !picker->isSearching(); }));
  ASSERT_EQ(picker->selection().size(), 1u);
  QApplication::processEvents();
  QPushButton* chip = shownChip(picker, bob->userId());
  ASSERT_NE(chip, nullptr);
  chip->click();
  EXPECT_TRUE(picker->selection().empty());
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], (ui::UserSelection{{bob->userId(), "bob@example.org"}}));
  EXPECT_TRUE(reports[1].empty());
  // A failing search keeps the results and shows the server's message.
  stopServer();
  picker->searchField()->setText("bo");
  ASSERT_TRUE(waitUntil([&] { return !picker->isSearching(); }));
  ASSERT_TRUE(picker->errorText());
  EXPECT_FALSE(picker->errorText()->isEmpty());
  shoot(window, "user_picker_error.png");
}

// Each keystroke asks the server; an answer that arrives after a newer query, or after the field
// was cleared, is not shown.
TEST_F(UserPickerTest, OnlyTheNewestQuerysAnswerIsShown) {
  auto alice = signIn("alice", "alice@example.org");
  auto bob = signIn("bob", "bob@example.org");
  auto carol = signIn("carol", "carol@example.org");
  TestWindow window;
  auto* picker = new ui::UserPicker(*alice->container, {alice->userId()}, {});
  window.show(picker);
  const auto emails = [&] {
    std::vector<std::string> out;
    for (const auto& hit : picker->results()) out.push_back(hit.email);
    return out;
  };
  picker->searchField()->setText("carol");
  picker->searchField()->setText("bob");
  ASSERT_TRUE(waitUntil([&] { return !picker->isSearching() && !picker->results().empty(); }));
  QTest::qWait(300);
  EXPECT_EQ(emails(), (std::vector<std::string>{"bob@example.org"}));
  picker->searchField()->setText("carol");
  picker->searchField()->setText("");
  QTest::qWait(300);
  EXPECT_TRUE(picker->results().empty()) << "the answer came after the field was cleared";
  EXPECT_FALSE(picker->isSearching());
}

// A broad query keeps the first hits in the server's order, after the excluded users went.
TEST_F(UserPickerTest, OneAnswerShowsAtMostItsFirstHits) {
  auto alice = signIn("alice", "alice@example.org");
  OrderedJson crowd = OrderedJson::array();
  for (int i = 0; i < 70; ++i) {
    testserver::User u;
    u.id = "crowd-" + std::to_string(i);
    u.email = "crowd" + std::to_string(i) + "@example.org";
    u.createdAt = u.updatedAt = "2026-01-01T00:00:00Z";
    crowd.push_back(testserver::State::profileJson(u));
  }
  server().injectFault("GET", "/api/v1/users", testserver::Response::json(200, crowd));
  TestWindow window;
  auto* picker = new ui::UserPicker(*alice->container, {"crowd-0", "crowd-2"}, {});
  window.show(picker);
  picker->searchField()->setText("crowd");
  ASSERT_TRUE(waitUntil([&] { return !picker->isSearching() && !picker->results().empty(); }));
  ASSERT_EQ(picker->results().size(), ui::UserPicker::kMaxResults);
  EXPECT_EQ(picker->results().front().id, "crowd-1");
  EXPECT_EQ(picker->results()[1].id, "crowd-3");
  EXPECT_EQ(picker->results().back().id, "crowd-51");
  QApplication::processEvents();
  int rows = 0;
  for (QWidget* w : picker->findChildren<QWidget*>())
    rows += w->isVisible() && w->objectName().startsWith("userPicker.row.");
  EXPECT_EQ(rows, static_cast<int>(ui::UserPicker::kMaxResults));
}

// What other users put in their profiles, and what the server says, is text: never markup and
// never a shortcut key.
TEST_F(UserPickerTest, NamesAddressesAndServerMessagesShowAsTyped) {
  auto alice = signIn("alice", "alice@example.org");
  auto bob = signIn("bob", "bob@example.org");
  const std::string name = std::string(kMarkup) + " R&D";
  server().state().findUser(bob->userId())->displayName = name;
  TestWindow window;
  auto* picker = new ui::UserPicker(*alice->container, {alice->userId()}, {});
  window.show(picker);
  picker->searchField()->setText("bob");
  ASSERT_TRUE(waitUntil([&] { return !picker->isSearching() && !picker->results().empty(); }));
  QApplication::processEvents();
  auto* row =
      picker->findChild<QWidget*>(QString::fromStdString("userPicker.row." + bob->userId()));
  ASSERT_NE(row, nullptr);
  auto* nameLabel = row->findChild<QLabel*>("userPicker.name");
  auto* mailLabel = row->findChild<QLabel*>("userPicker.email");
  ASSERT_NE(nameLabel, nullptr);
  ASSERT_NE(mailLabel, nullptr);
  for (QLabel* label : {nameLabel, mailLabel}) EXPECT_EQ(label->textFormat(), Qt::PlainText);
  EXPECT_EQ(nameLabel->text().toStdString(), name);
  EXPECT_LT(nameLabel->sizeHint().width(), 2000);
  EXPECT_LE(row->mapTo(&window.nav(), QPoint(row->width(), 0)).x(), window.nav().width());

  // The chip keeps the "&" as a letter rather than turning the next one into a shortcut.
  picker->toggleUserSelection(bob->userId(), "R&D Team");
  QApplication::processEvents();
  QPushButton* chip = shownChip(picker, bob->userId());
  ASSERT_NE(chip, nullptr);
  EXPECT_TRUE(QKeySequence::mnemonic(chip->text()).isEmpty()) << chip->text().toStdString();
  EXPECT_TRUE(chip->text().startsWith("R&&D Team"));
  shoot(window, "user_picker_markup_name.png");

  server().injectFault("GET", "/api/v1/users",
                       testserver::Response::error(500, kMarkup, "INTERNAL"));
  picker->searchField()->setText("bo");
  ASSERT_TRUE(waitUntil([&] { return !picker->isSearching(); }));
  auto* errorLabel = picker->findChild<QLabel*>("userPicker.errorText");
  ASSERT_NE(errorLabel, nullptr);
  EXPECT_EQ(errorLabel->textFormat(), Qt::PlainText);
  EXPECT_EQ(errorLabel->text(), kMarkup);
  EXPECT_LT(errorLabel->sizeHint().width(), 2000);
}

// In a narrow window a long name and address are cut, so the selection mark at the end of a hit
// and the close mark of a chip stay on screen and the hits never scroll sideways.
TEST_F(UserPickerTest, LongNamesAreCutInANarrowWindow) {
  auto alice = signIn("alice", "alice@example.org");
  auto bob = signIn("bob", "bob.with.a.rather.long.address.for.a.narrow.window@example.org");
  const std::string longName = "Bartholomäus Maximilian Friedrich von Habsburg-Lothringen";
  server().state().findUser(bob->userId())->displayName = longName;
  TestWindow window(false, {360, 640});
  auto* picker = new ui::UserPicker(*alice->container, {alice->userId()}, {});
  window.show(picker);
  picker->searchField()->setText("bob");
  ASSERT_TRUE(waitUntil([&] { return !picker->isSearching() && !picker->results().empty(); }));
  picker->toggleUserSelection(bob->userId(), longName + " " + longName);
  test::drainEvents();
  const int right = window.nav().width();
  auto rightEdge = [&](QWidget* w) { return w->mapTo(&window.nav(), QPoint(w->width(), 0)).x(); };

  QWidget* row = nullptr;
  for (auto* w :
       picker->findChildren<QWidget*>(QString::fromStdString("userPicker.row." + bob->userId())))
    if (w->isVisible()) row = w;
  ASSERT_NE(row, nullptr);
  QWidget* mark = row->findChild<QWidget*>("userPicker.selected");
  ASSERT_NE(mark, nullptr);
  EXPECT_LE(rightEdge(mark), right);
  for (const char* name : {"userPicker.name", "userPicker.email"}) {
    auto* label = row->findChild<QLabel*>(name);
    ASSERT_NE(label, nullptr);
    EXPECT_LE(rightEdge(label), mark->mapTo(&window.nav(), QPoint(0, 0)).x()) << name;
  }
  for (auto* bar : picker->findChildren<QScrollBar*>())
    EXPECT_FALSE(bar->orientation() == Qt::Horizontal && bar->isVisible());

  QPushButton* chip = shownChip(picker, bob->userId());
  ASSERT_NE(chip, nullptr);
  EXPECT_LE(rightEdge(chip), right);
  EXPECT_TRUE(chip->text().endsWith(QChar(0x2715))) << chip->text().toStdString();
  EXPECT_LT(chip->fontMetrics().horizontalAdvance(chip->text()), chip->width());
  shoot(window, "user_picker_narrow.png");
}

// A search that fails, by the server's answer or by an answer that cannot be read, shows why in
// the error box and leaves the results and the selection as they were; the error stays shown
// after a later search succeeds. Deselecting through the row reports what the chip would.
TEST_F(UserPickerTest, AFailedSearchKeepsResultsAndSelectionAndItsErrorStays) {
  auto alice = signIn("alice", "alice@example.org");
  auto bob = signIn("bob", "bob@example.org");
  std::vector<ui::UserSelection> reports;
  TestWindow window;
  auto* picker = new ui::UserPicker(*alice->container, {alice->userId()},
                                    [&](const ui::UserSelection& s) { reports.push_back(s); });
  window.show(picker);
  const auto shownError = [&]() -> QString {
    QApplication::processEvents();
    auto* box = picker->findChild<QWidget*>("userPicker.error");
    if (!box || !box->isVisible()) return {};
    return picker->findChild<QLabel*>("userPicker.errorText")->text();
  };
  picker->searchField()->setText("bob");
  ASSERT_TRUE(waitUntil([&] { return !picker->isSearching() && !picker->results().empty(); }));
  EXPECT_EQ(shownError(), QString());
  picker->toggleUserSelection(bob->userId(), "Bob");

  OrderedJson unreadable = OrderedJson::array();
  unreadable.push_back(OrderedJson{{"id", 5}});
  struct Case {
    const char* what;
    testserver::Response answer;
    QString error;  // the whole error text, or its start when it ends with a blank
  };
  const Case cases[] = {
      {"refused", testserver::Response::error(500, "directory offline", "INTERNAL"),
       "directory offline"},
      {"unreadable", testserver::Response::json(200, unreadable), "Search failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server().injectFault("GET", "/api/v1/users", c.answer);
    picker->searchField()->setText(picker->searchField()->text() + "b");
    ASSERT_TRUE(waitUntil([&] { return !picker->isSearching() && picker->errorText(); }));
    // The server's message as it is; an exception's text after the prefix.
    EXPECT_TRUE(picker->errorText()->startsWith(c.error)) << picker->errorText()->toStdString();
    EXPECT_EQ(c.error.endsWith(' '), picker->errorText()->size() > c.error.size());
    EXPECT_EQ(shownError(), *picker->errorText());
    ASSERT_EQ(picker->results().size(), 1u);
    EXPECT_EQ(picker->results()[0].id, bob->userId());
    EXPECT_EQ(picker->selection(), (ui::UserSelection{{bob->userId(), "Bob"}}));
    shoot(window, QString("user_picker_failed_%1.png").arg(c.what));
  }
  const QString lastError = *picker->errorText();
  picker->searchField()->setText("bob");
  ASSERT_TRUE(waitUntil([&] { return !picker->isSearching(); }));
  ASSERT_EQ(picker->results().size(), 1u);
  EXPECT_EQ(shownError(), lastError);

  // Deselecting through the row gives the same selection and report as through the chip.
  QApplication::processEvents();
  QWidget* row = nullptr;
  for (auto* w :
       picker->findChildren<QWidget*>(QString::fromStdString("userPicker.row." + bob->userId())))
    if (w->isVisible()) row = w;
  ASSERT_NE(row, nullptr);
  QTest::mouseClick(row, Qt::LeftButton);
  EXPECT_TRUE(picker->selection().empty());
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_TRUE(reports[1].empty());
}

// The clear button shows while the field holds text; it empties the field and the results
// without asking the server.
TEST_F(UserPickerTest, TheClearButtonEmptiesTheFieldAndTheResults) {
  auto alice = signIn("alice", "alice@example.org");
  auto bob = signIn("bob", "bob@example.org");
  TestWindow window;
  auto* picker = new ui::UserPicker(*alice->container, {alice->userId()}, {});
  window.show(picker);
  auto* clear = picker->findChild<QToolButton*>("userPicker.clear");
  ASSERT_NE(clear, nullptr);
  EXPECT_FALSE(clear->isVisible());
  QTest::keyClicks(picker->searchField(), "bob");
  EXPECT_TRUE(clear->isVisible());
  ASSERT_TRUE(waitUntil([&] { return !picker->isSearching() && !picker->results().empty(); }));
  server().enableRequestLog();
  server().clearRequestLog();
  clear->click();
  EXPECT_TRUE(picker->searchField()->text().isEmpty());
  EXPECT_FALSE(clear->isVisible());
  EXPECT_TRUE(picker->results().empty());
  EXPECT_FALSE(picker->isSearching());
  test::drainEvents();
  EXPECT_EQ(server().countRequests("GET", "/api/v1/users"), 0);
  QString line;
  for (QLabel* l : picker->findChildren<QLabel*>("userPicker.empty"))
    if (l->isVisible()) line = l->text();
  EXPECT_EQ(line, "Enter a name to search for users");
}

// A display name that is empty text, not absent, gives a hit with an empty name, whose avatar
// shows "?".
TEST_F(UserPickerTest, AnEmptyDisplayNameGivesAHitWithAnEmptyName) {
  auto alice = signIn("alice", "alice@example.org");
  auto bob = signIn("bob", "bob@example.org");
  server().state().findUser(bob->userId())->displayName = "";
  TestWindow window;
  auto* picker = new ui::UserPicker(*alice->container, {alice->userId()}, {});
  window.show(picker);
  picker->searchField()->setText("bob");
  ASSERT_TRUE(waitUntil([&] { return !picker->isSearching() && !picker->results().empty(); }));
  EXPECT_EQ(picker->results()[0].name, "");
  EXPECT_EQ(picker->results()[0].email, "bob@example.org");
  QApplication::processEvents();
  QWidget* row = nullptr;
  for (auto* w :
       picker->findChildren<QWidget*>(QString::fromStdString("userPicker.row." + bob->userId())))
    if (w->isVisible()) row = w;
  ASSERT_NE(row, nullptr);
  auto* avatar = static_cast<ui::UserAvatar*>(row->findChild<QWidget*>("userAvatar"));
  ASSERT_NE(avatar, nullptr);
  EXPECT_EQ(avatar->initials(), "?");
  EXPECT_EQ(avatar->radius(), 20);
}

}  // namespace
}  // namespace varnel
