// The group key distribution between complete installations on the test server: A1 and A2 are
// Alice's devices, B1 Bob's, C1 Carol's. A1 keeps its own sender key of the group in step with
// the group's roster through its key distribution service, which posts one delivery per member
// device through the outbox; the receiving devices apply what arrives in their direct chats
// through the message cache and read A1's group messages with it.
//
// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/encoding.h"
#include "core/errors.h"
#include "integration/support/e2ee_client.h"
#include "integration/support/server_fixture.h"
#include "models/message.h"
#include "e2ee/group_key_distribution_service.h"
#include "e2ee/message_cache_service.h"
#include "storage/temp_kest_dir.h"
#include "support/async_test.h"
#include "support/errors.h"

using namespace varnel;
using varnel::test::E2eeClient;
using varnel::test::runTask;

namespace {

constexpr const char* kPassword = "pa55word-long";
constexpr const char* kGroupNonce = "group_message";
const std::string kMessagesPath = "/api/v1/messages";

OrderedJson blobOf(const std::string& base64) {
  const Bytes raw = base64Decode(base64);
  return parseJson(std::string(raw.begin(), raw.end()));
}

class GroupKeyDistributionIntegrationTest : public varnel::test::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    ASSERT_TRUE(m_dir.init());
    for (const char* email : {"alice@example.org", "bob@example.org", "carol@example.org"}) {
      m_server->state().createUser(email, kPassword);
    }
    a1 = makeClient("ka1", "alice@example.org");
    a2 = makeClient("ka2", "alice@example.org");
    b1 = makeClient("kb1", "bob@example.org");
    c1 = makeClient("kc1", "carol@example.org");
    for (E2eeClient* who : all()) {
      for (E2eeClient* peer : all()) {
        if (who != peer) who->pin(*peer);
      }
    }
  }

  void TearDown() override {
    a1.reset();
    a2.reset();
    b1.reset();
    c1.reset();
    ServerTest::TearDown();
  }

  std::unique_ptr<E2eeClient> makeClient(const std::string& name, const std::string& email) {
    varnel::test::E2eeClientOptions options;
    options.name = name;
    options.email = email;
    options.password = kPassword;
    options.baseUrl = m_server->baseUrl();
    options.apiOptions = trustingOptions();
    options.clock = m_clock;
    auto client = std::make_unique<E2eeClient>(std::move(options));
    client->start();
    return client;
  }

  std::vector<E2eeClient*> all() { return {a1.get(), a2.get(), b1.get(), c1.get()}; }

  std::string createGroup(const std::vector<std::string>& others) {
    const auto group = runTask(a1->chats().createGroupChat("Runde", others));
    if (!group.isOk()) throw std::runtime_error("no group: " + group.error()->message);
    return group.ok()->data.id;
  }

  // The deliveries of A1's keys for the group that the server holds: recipient device ->
  // key id -> count.
  std::map<std::string, std::map<int64_t, int>> heldDeliveries(const std::string& groupId) {
    std::map<std::string, std::map<int64_t, int>> out;
    for (testserver::StoredChat* chat : m_server->state().chats.chatsOf(a1->userId())) {
      if (chat->group) continue;
      for (const OrderedJson& record : chat->messages) {
        const Message m = Message::fromJson(record);
        if (!m.sender_key_blob || m.sender_device_id != a1->deviceId()) continue;
        const OrderedJson blob = blobOf(*m.sender_key_blob);
        if (blob.value("groupId", "") != groupId) continue;
        ++out[blob.at("recipientDeviceId").get<std::string>()][blob.at("keyId").get<int64_t>()];
      }
    }
    return out;
  }

  // `to` applies every delivery addressed to it that waits unprocessed in its direct chats, as
  // the distribution inbox does. The key ids it applied, one entry per delivery.
  std::vector<int64_t> applyDistributions(E2eeClient& to) {
    const auto chats = runTask(to.chats().listChats());
    if (!chats.isOk()) throw std::runtime_error("no chats: " + chats.error()->message);
    std::vector<int64_t> applied;
    for (const auto& chat : chats.ok()->data) {
      if (chat.type == ChatType::group) continue;
      for (const Message& m : to.allMessages(chat.id)) {
        if (!m.sender_key_blob || m.sender_device_id == to.deviceId()) continue;
        const OrderedJson blob = blobOf(*m.sender_key_blob);
        if (blob.value("recipientDeviceId", "") != to.deviceId()) continue;
        if (runTask(to.cache().isDistributionProcessed(chat.id, m.id))) continue;
        runTask(to.cache().processDistribution(m, chat.id), 60000);
        applied.push_back(blob.at("keyId").get<int64_t>());
      }
    }
    return applied;
  }

  Message sendToGroup(const std::string& groupId, const std::string& text) {
    runTask(a1->keyDistribution().prepareForSend(groupId), 120000);
    OrderedJson packet = OrderedJson::object();
    packet["ciphertext"] = a1->e2ee().encryptGroupMessage(groupId, asBytes(text));
    packet["nonce"] = kGroupNonce;
    const auto posted = a1->post(groupId, std::move(packet));
    if (!posted.isOk()) throw std::runtime_error("not posted: " + posted.error()->message);
    return posted.ok()->data;
  }

  CachedMessage read(E2eeClient& who, const std::string& groupId, const Message& m) {
    return runTask(who.cache().getOrDecrypt(m, groupId, true, who.userId()), 60000);
  }

  varnel::test::TempKestDir m_dir;
  std::unique_ptr<E2eeClient> a1, a2, b1, c1;
};

}  // namespace

TEST_F(GroupKeyDistributionIntegrationTest, AMembershipChangeRotatesAndEveryDeviceGetsTheKeyOnce) {
  const std::string groupId = createGroup({b1->userId()});
  runTask(a1->keyDistribution().prepareForSend(groupId), 120000);
  EXPECT_EQ(a1->e2ee().ownSenderKeyId(groupId), std::optional<int64_t>(0));
  using Held = std::map<std::string, std::map<int64_t, int>>;
  EXPECT_EQ(heldDeliveries(groupId),
            (Held{{a2->deviceId(), {{0, 1}}}, {b1->deviceId(), {{0, 1}}}}));
  EXPECT_EQ(applyDistributions(*a2), std::vector<int64_t>{0});
  EXPECT_EQ(applyDistributions(*b1), std::vector<int64_t>{0});
  const Message before = sendToGroup(groupId, "Zu zweit");
  EXPECT_EQ(read(*a2, groupId, before).text, "Zu zweit");
  EXPECT_EQ(read(*b1, groupId, before).text, "Zu zweit");

  // Carol joins: the next refresh rotates and hands the new key to every member device, A1's
  // second device included, each exactly once.
  ASSERT_TRUE(runTask(a1->chats().addMembers(groupId, {c1->userId()})).isOk());
  runTask(a1->keyDistribution().rotateAndRedistribute(groupId), 120000);
  EXPECT_EQ(a1->e2ee().ownSenderKeyId(groupId), std::optional<int64_t>(1));
  EXPECT_EQ(heldDeliveries(groupId), (Held{{a2->deviceId(), {{0, 1}, {1, 1}}},
                                           {b1->deviceId(), {{0, 1}, {1, 1}}},
                                           {c1->deviceId(), {{1, 1}}}}));
  for (E2eeClient* to : {a2.get(), b1.get(), c1.get()}) {
    EXPECT_EQ(applyDistributions(*to), std::vector<int64_t>{1}) << to->name();
  }

  // Nothing changed since: the message goes out without another rotation or delivery.
  const Message after = sendToGroup(groupId, "Zu dritt");
  EXPECT_EQ(a1->e2ee().ownSenderKeyId(groupId), std::optional<int64_t>(1));
  for (E2eeClient* to : {a2.get(), b1.get(), c1.get()}) {
    const CachedMessage got = read(*to, groupId, after);
    EXPECT_EQ(got.status, MessageDecryptStatus::ok) << to->name();
    EXPECT_EQ(got.text, "Zu dritt") << to->name();
    EXPECT_TRUE(applyDistributions(*to).empty()) << to->name();
  }
  EXPECT_EQ(heldDeliveries(groupId).at(c1->deviceId()), (std::map<int64_t, int>{{1, 1}}));
}

TEST_F(GroupKeyDistributionIntegrationTest, AFailedDeliveryIsRetriedWithoutANewRotation) {
  const std::string groupId = createGroup({b1->userId(), c1->userId()});
  // The server refuses the second delivery post; the first one went through.
  int posts = 0;
  m_server->setRequestObserver([&](const varnel::testserver::LoggedRequest& r) {
    if (r.method != "POST" || r.path != kMessagesPath || ++posts != 2) return;
    m_server->injectFault("POST", kMessagesPath,
                          testserver::Response::error(503, "Server busy", "UNAVAILABLE"));
  });
  const std::string failure = varnel::test::errorOf<StateError>(
      [&] { runTask(a1->keyDistribution().prepareForSend(groupId), 120000); });
  EXPECT_EQ(failure.rfind("Sender-key delivery failed: ", 0), 0u) << failure;
  EXPECT_EQ(a1->e2ee().ownSenderKeyId(groupId), std::optional<int64_t>(0));
  int heldBefore = 0;
  for (const auto& [device, keys] : heldDeliveries(groupId)) heldBefore += keys.at(0);
  EXPECT_EQ(heldBefore, 1);

  // The next call finishes with the same key: the refused packet is posted again as it was,
  // the device not reached yet gets its delivery, the one already served gets nothing.
  runTask(a1->keyDistribution().prepareForSend(groupId), 120000);
  EXPECT_EQ(a1->e2ee().ownSenderKeyId(groupId), std::optional<int64_t>(0));
  using Held = std::map<std::string, std::map<int64_t, int>>;
  EXPECT_EQ(
      heldDeliveries(groupId),
      (Held{{a2->deviceId(), {{0, 1}}}, {b1->deviceId(), {{0, 1}}}, {c1->deviceId(), {{0, 1}}}}));
  for (E2eeClient* to : {a2.get(), b1.get(), c1.get()}) {
    EXPECT_EQ(applyDistributions(*to), std::vector<int64_t>{0}) << to->name();
  }
  const Message m = sendToGroup(groupId, "Alle da");
  EXPECT_EQ(a1->e2ee().ownSenderKeyId(groupId), std::optional<int64_t>(0));
  for (E2eeClient* to : {a2.get(), b1.get(), c1.get()}) {
    EXPECT_EQ(read(*to, groupId, m).text, "Alle da") << to->name();
  }
}
