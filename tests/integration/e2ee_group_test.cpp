// A group chat of three accounts on the test server, every device a full installation: A1 and
// A2 are Alice's devices, B1 Bob's, C1 Carol's. Each member seals group messages with its own
// sender key and hands that key to every other member device as a direct message over the
// pairwise session; readers go through the message cache. When Carol is removed from the group,
// the others rotate and deliver their new keys to the remaining devices only, so Carol cannot
// read what is written afterwards, even holding every packet.
//
// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include <gtest/gtest.h>

#if __has_include("e2ee/message_cache_service.h")

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/encoding.h"
#include "crypto/sender_keys.h"
#include "integration/support/e2ee_client.h"
#include "integration/support/e2ee_server_test.h"
#include "models/message.h"
#include "server/chat_service.h"
#include "e2ee/message_cache_service.h"
#include "storage/temp_kest_dir.h"
#include "support/async_test.h"

using namespace varnel;
using varnel::test::E2eeClient;
using varnel::test::runTask;

namespace {

constexpr const char* kDistributionText = "group_key_distribution";
constexpr const char* kGroupNonce = "group_message";

class E2eeGroupTest : public varnel::test::E2eeServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    ASSERT_TRUE(m_dir.init());
    m_server->state().createUser("alice@example.org", kPassword);
    m_server->state().createUser("bob@example.org", kPassword);
    m_server->state().createUser("carol@example.org", kPassword);
    a1 = makeClient("ga1", "alice@example.org");
    b1 = makeClient("gb1", "bob@example.org");
    c1 = makeClient("gc1", "carol@example.org");
    a2 = makeClient("ga2", "alice@example.org");
    for (E2eeClient* who : all()) {
      for (E2eeClient* peer : all()) {
        if (who != peer) who->pin(*peer);
      }
    }
    const auto group =
        runTask(a1->chats().createGroupChat("Drei", {b1->userId(), c1->userId()}));
    ASSERT_TRUE(group.isOk()) << group.error()->message;
    m_groupId = group.ok()->data.id;
  }

  void TearDown() override {
    a1.reset();
    a2.reset();
    b1.reset();
    c1.reset();
    ServerTest::TearDown();
  }

  std::vector<E2eeClient*> all() { return {a1.get(), a2.get(), b1.get(), c1.get()}; }

  // The group's members as the server lists them now, by user id.
  std::vector<std::string> roster(E2eeClient& who) {
    const auto chat = runTask(who.chats().getChat(m_groupId));
    if (!chat.isOk()) throw std::runtime_error("no group: " + chat.error()->message);
    std::vector<std::string> ids;
    for (const auto& member : chat.ok()->data.members) ids.push_back(member.id);
    return ids;
  }

  // `from` rotates its own sender key of the group and delivers the new key to every device of
  // every member the server lists now (its own other devices included), each over its pairwise
  // session, as one direct message per device. The delivery messages by recipient device.
  std::map<std::string, Message> rotateAndDistribute(E2eeClient& from) {
    runTask(from.e2ee().rotateOwnSenderKey(m_groupId), 60000);
    std::map<std::string, Message> sent;
    for (const std::string& member : roster(from)) {
      const std::optional<std::string> exclude =
          member == from.userId() ? std::optional<std::string>(from.deviceId()) : std::nullopt;
      const std::vector<std::string> devices =
          runTask(from.e2ee().ensureSessionsForAllDevices(member, exclude), 60000);
      if (devices.empty()) continue;
      const auto direct = runTask(from.chats().createDirectChat(member));
      if (!direct.isOk()) throw std::runtime_error("no direct chat: " + direct.error()->message);
      for (const std::string& device : devices) {
        const SenderKeyDistributionMessage distribution =
            runTask(from.e2ee().buildDistributionMessageFor(m_groupId, member, device), 60000);
        OrderedJson blob = distribution.toJson();
        blob["recipientUserId"] = member;
        blob["recipientDeviceId"] = device;
        const std::string nonce = "dist_" + std::to_string(m_clock->nowMicros());
        OrderedJson packet = OrderedJson::object();
        packet["ciphertext"] = kDistributionText;
        packet["nonce"] = base64Encode(asBytes(nonce));
        packet["sender_key_blob"] = base64Encode(asBytes(blob.dump()));
        const auto posted = from.post(direct.ok()->data.id, std::move(packet));
        if (!posted.isOk()) throw std::runtime_error("not posted: " + posted.error()->message);
        sent.emplace(device, posted.ok()->data);
      }
    }
    return sent;
  }

  // `to` applies every delivery waiting in its direct chats that another device sent, as the
  // distribution inbox does. Returns how many it handed to the cache.
  int applyDistributions(E2eeClient& to) {
    const auto chats = runTask(to.chats().listChats());
    if (!chats.isOk()) throw std::runtime_error("no chats: " + chats.error()->message);
    int applied = 0;
    for (const auto& chat : chats.ok()->data) {
      if (chat.id == m_groupId) continue;
      for (const Message& m : to.allMessages(chat.id)) {
        if (!m.sender_key_blob || m.sender_device_id == to.deviceId()) continue;
        runTask(to.cache().processDistribution(m, chat.id), 60000);
        ++applied;
      }
    }
    return applied;
  }

  // A group message sealed with the sender's newest own key and posted to the group.
  Message sendToGroup(E2eeClient& from, const std::string& text) {
    OrderedJson packet = OrderedJson::object();
    packet["ciphertext"] = from.e2ee().encryptGroupMessage(m_groupId, asBytes(text));
    packet["nonce"] = kGroupNonce;
    const auto posted = from.post(m_groupId, std::move(packet));
    if (!posted.isOk()) throw std::runtime_error("not posted: " + posted.error()->message);
    return posted.ok()->data;
  }

  CachedMessage read(E2eeClient& who, const Message& m) {
    return runTask(who.cache().getOrDecrypt(m, m_groupId, true, who.userId()), 60000);
  }

  varnel::test::TempKestDir m_dir;
  std::unique_ptr<E2eeClient> a1, a2, b1, c1;
  std::string m_groupId;
};

}  // namespace

TEST_F(E2eeGroupTest, ThreeMembersReadEachOtherAndARemovedMemberStopsReadingAfterRotation) {
  // Every member delivers its first sender key to every other member device: A1's to A2 goes
  // through the chat with Alice's own account.
  const std::vector<E2eeClient*> senders = {a1.get(), b1.get(), c1.get()};
  // Each sender's deliveries are applied before the next one sets out, so every pair of devices
  // shares one session, opened by whoever wrote first.
  for (E2eeClient* from : senders) {
    const auto sent = rotateAndDistribute(*from);
    for (E2eeClient* to : all()) {
      if (to != from) EXPECT_GT(applyDistributions(*to), 0) << to->name();
    }
    std::set<std::string> reached;
    for (const auto& [device, m] : sent) reached.insert(device);
    std::set<std::string> expected;
    for (E2eeClient* d : all()) {
      if (d != from) expected.insert(d->deviceId());
    }
    EXPECT_EQ(reached, expected) << from->name();
    EXPECT_EQ(from->e2ee().ownSenderKeyId(m_groupId), std::optional<int64_t>(0));
  }

  // Each member writes once; every other device reads every message through its cache.
  std::vector<std::pair<E2eeClient*, Message>> written;
  for (E2eeClient* from : senders) {
    written.emplace_back(from, sendToGroup(*from, "Hallo von " + from->name()));
  }
  for (const auto& [from, m] : written) {
    EXPECT_EQ(m.nonce, kGroupNonce);
    for (E2eeClient* to : all()) {
      if (to == from) continue;
      const CachedMessage got = read(*to, m);
      EXPECT_EQ(got.status, MessageDecryptStatus::ok) << to->name() << " reading " << m.id;
      EXPECT_EQ(got.text, "Hallo von " + from->name());
      EXPECT_EQ(got.senderId, from->userId());
      EXPECT_EQ(got.isOwn, to->userId() == from->userId());
    }
  }
  // A delivery applied once is marked: offering it again neither fails (its message key is
  // used up) nor changes what the device reads.
  for (E2eeClient* to : all()) {
    EXPECT_NO_THROW(applyDistributions(*to)) << to->name();
    const auto& [from, m] = written.front();
    if (to != from) EXPECT_EQ(read(*to, m).status, MessageDecryptStatus::ok) << to->name();
  }

  // Alice removes Carol. The server no longer lets Carol read or write the group.
  const auto removed = runTask(a1->chats().removeMember(m_groupId, c1->userId()));
  ASSERT_TRUE(removed.isOk()) << removed.error()->message;
  EXPECT_EQ(roster(*a1), (std::vector<std::string>{a1->userId(), b1->userId()}));
  const auto outside = runTask(c1->messages().getMessages(m_groupId));
  ASSERT_FALSE(outside.isOk());
  EXPECT_EQ(outside.error()->statusCode, 403);

  // The remaining members rotate and deliver to the remaining devices only.
  const auto fromA = rotateAndDistribute(*a1);
  const auto fromB = rotateAndDistribute(*b1);
  EXPECT_EQ(fromA.size(), 2u);  // B1 and A2
  EXPECT_EQ(fromB.size(), 2u);  // A1 and A2
  EXPECT_EQ(fromA.count(c1->deviceId()), 0u);
  EXPECT_EQ(fromB.count(c1->deviceId()), 0u);
  EXPECT_EQ(a1->e2ee().ownSenderKeyId(m_groupId), std::optional<int64_t>(1));
  for (E2eeClient* to : {a1.get(), a2.get(), b1.get()}) applyDistributions(*to);

  const Message afterA = sendToGroup(*a1, "Ohne Carol");
  const Message afterB = sendToGroup(*b1, "Nur wir");
  EXPECT_EQ(read(*b1, afterA).text, "Ohne Carol");
  EXPECT_EQ(read(*a2, afterA).text, "Ohne Carol");
  EXPECT_EQ(read(*a1, afterB).text, "Nur wir");
  EXPECT_EQ(read(*a2, afterB).text, "Nur wir");

  // Carol, handed the new group messages and even the delivery meant for Bob's device, reads
  // none of it: she can no longer show that its sender is a member of the group, the delivery
  // is addressed to another account and sealed for Bob's session, and her old keys are not the
  // new ones. A failure is never cached, so asking again gives the same answer.
  const auto direct = runTask(a1->chats().createDirectChat(b1->userId()));
  ASSERT_TRUE(direct.isOk());
  const std::string alienChat = direct.ok()->data.id;
  const Message& meantForBob = fromA.at(b1->deviceId());
  EXPECT_ANY_THROW(runTask(c1->cache().processDistribution(meantForBob, alienChat), 60000));
  EXPECT_FALSE(runTask(c1->cache().isDistributionProcessed(alienChat, meantForBob.id)));
  for (const Message& m : {afterA, afterB, afterA}) {
    const CachedMessage got = read(*c1, m);
    EXPECT_EQ(got.status, MessageDecryptStatus::keyNotYetReceived) << m.id;
    EXPECT_EQ(got.text, "");
    EXPECT_EQ(got.senderId, m.sender_id);
  }
  // What Carol read while she was a member stays readable from her cache.
  for (const auto& [from, m] : written) {
    if (from == c1.get()) continue;
    const CachedMessage kept = read(*c1, m);
    EXPECT_EQ(kept.status, MessageDecryptStatus::ok);
    EXPECT_EQ(kept.text, "Hallo von " + from->name());
  }
  // And she cannot write into the group any more.
  OrderedJson packet = OrderedJson::object();
  packet["ciphertext"] = c1->e2ee().encryptGroupMessage(m_groupId, asBytes("noch da?"));
  packet["nonce"] = kGroupNonce;
  const auto refused = c1->post(m_groupId, std::move(packet), std::string());
  ASSERT_FALSE(refused.isOk());
  EXPECT_EQ(refused.error()->statusCode, 403);
}

#endif
