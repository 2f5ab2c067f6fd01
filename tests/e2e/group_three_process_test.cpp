// A group of three, each member an app process with its own HOME: Alice creates the group
// through the new-chat screen, each member compares the other two through the group's gate, and
// each sends a first message. Every first message comes under a sender key the others do not
// hold yet; on the other two processes it must read as its text within 2 s of showing up in the
// timeline. The direct chats that carry those keys stay out of every chat list: each process
// lists the group and nothing else.
#include <QElapsedTimer>
#include <algorithm>
#include <array>

#include "e2e/support/e2e_fixture.h"
#include "testserver/state.h"
#include "ui/screens/chats/chat_list_screen.h"
#include "ui/state/chat_view_state.h"

namespace varnel::e2e {
namespace {

constexpr int kReadableWithinMs = 2000;
constexpr int kLongMs = 120000;
constexpr const char* kTimeline = "chatView.timeline";

struct Member {
  std::string name;     // the display name
  std::string process;  // the process's name, its account's mail name and what finds it
  std::string id;
  std::string deviceId;
  DrivenApp* app = nullptr;
};

class GroupThreeProcessTest : public TwoProcessTest {
 protected:
  // Alice, on her new-chat screen: group mode, a name, each member found by a search.
  ::testing::AssertionResult createGroup(DrivenApp& app, const std::string& name,
                                         const std::vector<const Member*>& members) {
    auto failed = [&](const std::string& step) {
      app.grab("group_three_create_failed.png");
      return ::testing::AssertionFailure() << step << ": " << app.describe();
    };
    if (!app.click(byName("chatList.newChat"))) return failed("new chat");
    if (!app.waitFor(byName("newChatScreen"))) return failed("no new-chat screen");
    if (!app.click(byName("newChat.mode"))) return failed("group mode");
    if (!app.waitFor(byName("newChat.groupName"))) return failed("no group name field");
    if (!app.type(byName("newChat.groupName"), name)) return failed("group name");
    for (const Member* member : members) {
      const std::string& shown = member->name;
      if (!app.type(byName("newChat.search"), member->process, true)) return failed("search");
      if (!waitForRows(
              app, "newChat.results",
              [&](const json& rows) {
                return rows.size() == 1 && rows[0].value("text", std::string()) == shown;
              },
              60000)) {
        return failed("no result " + shown);
      }
      if (!app.clickItem(byName("newChat.results"), shown)) return failed("pick " + shown);
      if (!app.waitFor(byName("newChat.chip." + member->id))) return failed("chip " + shown);
    }
    app.grab("group_three_1_alice_new_group.png");
    if (!app.click(byName("newChat.create"))) return failed("create");
    if (!app.waitFor(byName("chatDetailScreen"), 60000)) return failed("no chat view");
    return ::testing::AssertionSuccess();
  }

  // Through the group's gate: each other member's card leads to their safety numbers.
  ::testing::AssertionResult passGroupGate(const Member& me) {
    DrivenApp& app = *me.app;
    if (!app.waitFor(byName("chatView.groupGate"), 60000)) {
      return ::testing::AssertionFailure() << "no group gate: " << app.describe();
    }
    for (const Member& other : m_members) {
      if (other.id == me.id) continue;
      const json card{{"class", "QPushButton"}, {"within", "trustGate.card." + other.id}};
      if (auto compared = compareDevice(app, card, other.deviceId); !compared) {
        return compared << " (" << other.name << ")";
      }
    }
    if (!app.waitFor(byName("chatView.composer"), 30000)) {
      return ::testing::AssertionFailure() << "the gate stays: " << app.describe();
    }
    return ::testing::AssertionSuccess();
  }

  // The sender's name a group row shows above its text.
  static std::string senderOf(const json& row) {
    for (const json& part : row.value("parts", json::array())) {
      if (part.value("name", std::string()) == "messageBubble.sender") {
        return part.value("text", std::string());
      }
    }
    return {};
  }

  // Tiles of the direct-chats section; the group's tiles are not drawn there.
  static size_t directTiles(DrivenApp& app) {
    if (app.read(byName("sidebar.chats")) && !app.click(byName("sidebar.chats"))) return 99;
    return app.find(json{{"namePrefix", "chatList.tile."}}).size();
  }

  std::array<Member, 3> m_members{Member{"Alice", "alice", {}, {}, nullptr},
                                  Member{"Bob", "bob", {}, {}, nullptr},
                                  Member{"Carol", "carol", {}, {}, nullptr}};
};

TEST_F(GroupThreeProcessTest, EachSendersFirstMessageReadsOnTheOthersSoonAndOnlyTheGroupIsListed) {
  for (size_t i = 0; i < m_members.size(); ++i) {
    Member& m = m_members[i];
    testserver::User& user = server().state().createUser(m.process + "@example.org", kPassword);
    user.displayName = m.name;
    m.id = user.id;
    // Three windows on a screen for two: the third lies over the second, and each process draws
    // its own window for its pictures.
    m.app = &launch(m.process, static_cast<int>(std::min<size_t>(i, 1)));
  }
  for (Member& m : m_members) {
    ASSERT_TRUE(enterThroughLogin(*m.app, m.process + "@example.org", false));
  }
  // Each set-up has run to its end: the device registered and its keys published.
  for (Member& m : m_members) {
    ASSERT_TRUE(spinUntil(
        [&] {
          const auto& devices = server().state().devices.devices(m.id);
          return devices.size() == 1 && server().state().keyBundles.has(m.id, devices[0].deviceId);
        },
        kLongMs))
        << m.app->describe();
    m.deviceId = server().state().devices.devices(m.id)[0].deviceId;
  }

  Member& alice = m_members[0];
  ASSERT_TRUE(createGroup(*alice.app, "Trio", {&m_members[1], &m_members[2]}));
  std::string groupId;
  for (const testserver::StoredChat* chat : server().state().chats.chatsOf(alice.id)) {
    if (chat->group) groupId = chat->id;
  }
  ASSERT_FALSE(groupId.empty());
  for (size_t i = 1; i < m_members.size(); ++i) {
    ASSERT_TRUE(openChat(*m_members[i].app, groupId, true));
  }
  for (const Member& m : m_members) ASSERT_TRUE(passGroupGate(m)) << m.name;
  shoot(*alice.app, "group_three_2_alice_gate_passed.png");

  // A poll of the open chat brings each message; how it reads from then on is what counts.
  const int arrivalMs = ui::ChatDetailScreenState::kRefreshMs + 30000;
  for (const Member& from : m_members) {
    SCOPED_TRACE(from.name);
    const std::string text = "Erste Nachricht von " + from.name;
    const std::string row = text + "\n";
    struct Reader {
      const Member* member;
      size_t rowsBefore;
      qint64 arrived = -1;
      qint64 readable = -1;
      std::string shown;  // what the row showed when it came
    };
    auto messageRows = [](const json& rows) {
      return static_cast<size_t>(std::count_if(rows.begin(), rows.end(), [](const json& r) {
        return !r.value("text", std::string()).empty();
      }));
    };
    std::vector<Reader> readers;
    for (const Member& to : m_members) {
      if (to.id != from.id)
        readers.push_back({&to, messageRows(items(*to.app, kTimeline)), -1, -1, {}});
    }
    ASSERT_TRUE(from.app->type(byName("chatView.composer"), text)) << from.app->describe();
    ASSERT_TRUE(from.app->click(byName("chatView.send"))) << from.app->describe();

    QElapsedTimer clock;
    clock.start();
    spinUntil(
        [&] {
          bool all = true;
          for (Reader& r : readers) {
            if (r.readable >= 0) continue;
            const json rows = items(*r.member->app, kTimeline);
            const qint64 now = clock.elapsed();
            const bool readsAsText = std::any_of(rows.begin(), rows.end(), [&](const json& x) {
              return x.value("text", std::string()).rfind(row, 0) == 0;
            });
            if (r.arrived < 0 && (readsAsText || messageRows(rows) > r.rowsBefore)) {
              r.arrived = now;
              r.shown = rows.empty() ? std::string() : rows.back().value("text", std::string());
            }
            if (readsAsText) {
              r.readable = now;
            } else {
              all = false;
            }
          }
          if (!all) spinUntil([] { return false; }, 50);
          return all;
        },
        arrivalMs);
    for (const Reader& r : readers) {
      SCOPED_TRACE("read by " + r.member->name);
      ASSERT_GE(r.arrived, 0) << "never shown: " << r.member->app->describe();
      ASSERT_GE(r.readable, 0) << "shown as \"" << r.shown
                               << "\" and never as its text: " << r.member->app->describe();
      EXPECT_LE(r.readable - r.arrived, kReadableWithinMs)
          << "shown first as \"" << r.shown << "\"";
    }
    // And it names its sender.
    for (const Reader& r : readers) {
      EXPECT_TRUE(waitForRows(
          *r.member->app, kTimeline,
          [&](const json& rows) {
            return std::any_of(rows.begin(), rows.end(), [&](const json& x) {
              return x.value("text", std::string()).rfind(row, 0) == 0 && senderOf(x) == from.name;
            });
          },
          ui::ChatDetailScreenState::kRefreshMs + 5000))
          << r.member->name << " does not name the sender: " << r.member->app->describe();
    }
    // The sender's own row went out.
    for (const json& x : items(*from.app, kTimeline)) {
      if (x.value("text", std::string()).rfind(row, 0) == 0) {
        EXPECT_FALSE(hasPart(x, "messageBubble.failed")) << from.app->describe();
      }
    }
  }

  // The keys travelled in direct chats the server holds; no list shows one, across a refresh of
  // each list.
  for (const Member& m : m_members) {
    const auto chats = server().state().chats.chatsOf(m.id);
    EXPECT_TRUE(std::any_of(chats.begin(), chats.end(), [](const auto* c) { return !c->group; }))
        << m.name << " has no direct chat on the server: the check below would prove nothing";
    ASSERT_TRUE(backToList(*m.app)) << m.name;
  }
  QElapsedTimer watched;
  watched.start();
  while (watched.elapsed() < ui::ChatListScreen::kRefreshMs + 2000) {
    for (const Member& m : m_members) {
      ASSERT_EQ(directTiles(*m.app), 0u) << m.name << ": " << m.app->describe();
    }
    spinUntil([] { return false; }, 500);
  }
  for (const Member& m : m_members) {
    shoot(*m.app, "group_three_" + m.process + "_direct_list.png");
    ASSERT_TRUE(m.app->click(byName("sidebar.groups"))) << m.app->describe();
    ASSERT_TRUE(m.app->waitFor(byName("chatList.tile." + groupId))) << m.app->describe();
    EXPECT_EQ(m.app->find(json{{"namePrefix", "chatList.tile."}}).size(), 1u) << m.name;
    shoot(*m.app, "group_three_" + m.process + "_group_list.png");
    ASSERT_TRUE(openChat(*m.app, groupId, true));
    ASSERT_TRUE(m.app->waitFor(byName("chatView.composer"))) << m.app->describe();
    // Opened again, the chat names the senders of the messages it holds.
    EXPECT_TRUE(waitForRows(
        *m.app, kTimeline,
        [&](const json& rows) {
          size_t named = 0;
          for (const json& x : rows) {
            for (const Member& sender : m_members) {
              if (sender.id != m.id && senderOf(x) == sender.name &&
                  x.value("text", std::string()).rfind("Erste Nachricht von " + sender.name, 0) ==
                      0) {
                ++named;
              }
            }
          }
          return named == m_members.size() - 1;
        },
        ui::ChatDetailScreenState::kRefreshMs + 5000))
        << m.name << ": " << items(*m.app, kTimeline).dump();
    shoot(*m.app, "group_three_" + m.process + "_group_chat.png");
  }

  // Carol is removed while her group view is open: its next poll says so, the composer goes, and
  // the notice's button leads back to a list without the group.
  const Member& carol = m_members[2];
  testserver::StoredChat* group = server().state().chats.find(groupId);
  ASSERT_NE(group, nullptr);
  std::erase(group->participantIds, carol.id);
  ++group->membershipRevision;
  ASSERT_TRUE(carol.app->waitFor(byName("chatView.removedNotice"),
                                 ui::ChatDetailScreenState::kRefreshMs + 5000))
      << carol.app->describe();
  EXPECT_TRUE(carol.app->waitGone(byName("chatView.composer"), 5000)) << carol.app->describe();
  EXPECT_EQ(carol.app->text(byName("chatView.removedTitle")),
            "You are no longer a member of this group")
      << carol.app->describe();
  shoot(*carol.app, "group_three_carol_removed.png");
  ASSERT_TRUE(carol.app->click(byName("chatView.removedBack"))) << carol.app->describe();
  ASSERT_TRUE(carol.app->waitGone(byName("chatDetailScreen"), 30000)) << carol.app->describe();
  EXPECT_TRUE(carol.app->waitGone(byName("chatList.tile." + groupId),
                                  ui::ChatListScreen::kRefreshMs + 5000))
      << carol.app->describe();
  shoot(*carol.app, "group_three_carol_list_after_removal.png");
}

}  // namespace
}  // namespace varnel::e2e
