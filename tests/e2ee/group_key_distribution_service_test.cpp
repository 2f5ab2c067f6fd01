// Group key distribution against the test server (in-process, over TLS) and the real encrypted
// boxes on disk. This device is Alice's; Bob, Carol (and at times Alice's second device) are
// stand-in devices: registered on the server, pinned and verified here, and reached through a
// pairwise session this device already holds, so every delivery is really built, sealed, posted
// and confirmed by the outbox. The deliveries the server holds show who received which key.
//
// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/encoding.h"
#include "core/errors.h"
#include "core/log_service.h"
#include "crypto/app_ratchet.h"
#include "crypto/signer.h"
#include "crypto/sodium_provider.h"
#include "integration/support/server_fixture.h"
#include "models/message.h"
#include "server/chat_service.h"
#include "server/device_identity_service.h"
#include "e2ee/durable_message_sender.h"
#include "e2ee/e2ee_service.h"
#include "e2ee/group_key_distribution_service.h"
#include "storage/kest_storage.h"
#include "e2ee/message_cache_service.h"
#include "server/message_service.h"
#include "storage/storage_service.h"
#include "storage/switchable_storage_backend.h"
#include "storage/temp_kest_dir.h"
#include "support/async_test.h"
#include "support/errors.h"
#include "support/ratchet_parties.h"

using namespace varnel;
using varnel::test::errorText;
using varnel::test::runTask;

namespace {

constexpr const char* kPassword = "pa55word-long";
using Service = GroupKeyDistributionService;

// The outbox with two openings for a test: a post can be answered with an error before it
// reaches the server, and something can happen at the moment a send's turn in the outbox
// begins (it reads the chat head there, before it encrypts).
class ScriptedSender final : public DurableMessageSender {
 public:
  using DurableMessageSender::DurableMessageSender;

  std::function<std::optional<ApiError>(const OrderedJson& packet)> refuse;
  // Runs once, then is gone.
  std::function<Task<void>()> atTurnStart;

 protected:
  Task<ApiResult<Message>> postPacket(OrderedJson packet) override {
    if (refuse) {
      if (std::optional<ApiError> error = refuse(packet)) co_return *error;
    }
    co_return co_await DurableMessageSender::postPacket(std::move(packet));
  }
  Task<ApiResult<std::vector<Message>>> newestMessages(std::string chatId, int limit) override {
    if (atTurnStart) {
      std::function<Task<void>()> hook = std::move(atTurnStart);
      atTurnStart = nullptr;
      co_await hook();
    }
    co_return co_await DurableMessageSender::newestMessages(std::move(chatId), limit);
  }
};

// One delivery as the server holds it.
struct Held {
  std::string chatId;
  std::string recipientUserId;
  std::string recipientDeviceId;
  int64_t keyId = -1;
  std::string groupId;
  Message message;
};

OrderedJson blobOf(const std::string& base64) {
  const Bytes raw = base64Decode(base64);
  return parseJson(std::string(raw.begin(), raw.end()));
}

class GroupKeyDistributionTest : public varnel::test::ServerTest {
 public:
  void SetUp() override {
    ServerTest::SetUp();
    ASSERT_TRUE(m_dir.init());
    LogService::instance().clear();
    sodium->init();
    bob = m_server->state().createUser("bob@example.org", kPassword).id;
    carol = m_server->state().createUser("carol@example.org", kPassword).id;
    me = createAccountAndLogin("alice@example.org", kPassword);

    settings = std::make_shared<KestStorage>("messenger_prefs", std::nullopt);
    box = std::make_shared<KestStorage>(StorageService::secureBoxName(0), Bytes(32, 0x42));
    secure = std::make_shared<SwitchableStorageBackend>();
    runTask(secure->attach(box));
    storage = std::make_shared<StorageService>(settings, secure);
    storage->setCurrentUserId(me);
    storage->setClock(m_clock);
    signer->generateKeyPair();
    e2ee = std::make_shared<E2eeService>(m_api, signer, sodium, storage, m_clock);
    e2ee->currentUserId = me;
    runTask(e2ee->init());
    devices = std::make_shared<DeviceIdentityService>(storage, m_api, m_clock);
    runTask(devices->registerWithServer());
    ownDevice = runTask(devices->deviceId());
    chats = std::make_shared<ChatService>(m_api);
    cache = std::make_shared<MessageCacheService>(
        storage, e2ee, MessageCacheService::GroupMembersLookup{}, m_clock);
    sender = std::make_shared<ScriptedSender>(
        e2ee, storage, std::make_shared<MessageService>(m_api), cache, signer, devices, m_clock);
    service = std::make_shared<Service>(chats, devices, e2ee, sender, storage, m_clock);

    const auto group = runTask(chats->createGroupChat("Runde", {bob, carol}));
    ASSERT_TRUE(group.isOk()) << group.error()->message;
    groupId = group.ok()->data.id;
    addDevice(bob, "b1");
    addDevice(bob, "b2");
    addDevice(carol, "c1");
  }

  void TearDown() override {
    service.reset();
    sender.reset();
    cache.reset();
    if (e2ee) runTask(e2ee->clearAll());
    e2ee.reset();
    storage.reset();
    runTask(secure->detach());
    runTask(settings->close());
    ServerTest::TearDown();
  }

  // A device of `user` on the server, pinned and verified here with a fresh identity key, and a
  // pairwise session with it held by this device.
  void addDevice(const std::string& user, const std::string& deviceId) {
    m_server->state().devices.registerDevice(user, deviceId, deviceId, "linux",
                                             m_server->state().nowIso());
    giveIdentity(user, deviceId);
  }
  // The device (re)appears with a new identity key, accepted and verified again.
  void giveIdentity(const std::string& user, const std::string& deviceId) {
    varnel::test::RatchetParties p = varnel::test::runHandshake(*sodium, ++m_handshakes);
    p.aliceId.publicKey = e2ee->identity()->publicKey;
    p.aliceId.secretKey = e2ee->identity()->secretKey;
    auto mine = std::make_shared<AppRatchet>(*sodium, m_clock);
    AppRatchet theirs(*sodium, m_clock);
    varnel::test::startRatchets(*sodium, p, *mine, theirs);
    const std::string pqKey = "pq-" + user + "-" + deviceId + "-" + std::to_string(m_handshakes);
    mine->state()->remotePqPublicKey = pqKey;
    mine->state()->isPostQuantum = true;
    e2ee->putSession(user, deviceId, mine);
    runTask(storage->saveSession(user, deviceId, mine->exportState()));
    runTask(
        storage->saveTrustedIdentity(user, deviceId, base64Encode(p.bobId.publicKey), pqKey, true));
  }

  // Every delivery the server holds in this account's direct chats, in chat order.
  std::vector<Held> held() {
    std::vector<Held> out;
    for (testserver::StoredChat* chat : m_server->state().chats.chatsOf(me)) {
      if (chat->group) continue;
      for (const OrderedJson& record : chat->messages) {
        const Message m = Message::fromJson(record);
        if (!m.sender_key_blob) continue;
        const OrderedJson blob = blobOf(*m.sender_key_blob);
        out.push_back(Held{chat->id, blob.at("recipientUserId").get<std::string>(),
                           blob.at("recipientDeviceId").get<std::string>(),
                           blob.at("keyId").get<int64_t>(), blob.at("groupId").get<std::string>(),
                           m});
      }
    }
    return out;
  }
  // How many deliveries of each key every device received: device -> key id -> count.
  std::map<std::string, std::map<int64_t, int>> receivedKeys() {
    std::map<std::string, std::map<int64_t, int>> out;
    for (const Held& h : held()) ++out[h.recipientDeviceId][h.keyId];
    return out;
  }
  std::map<std::string, std::map<int64_t, int>> everyDeviceOnce(
      const std::vector<std::string>& deviceIds, int64_t keyId) {
    std::map<std::string, std::map<int64_t, int>> out;
    for (const std::string& d : deviceIds) out[d][keyId] = 1;
    return out;
  }

  testserver::TestServer& testServer() { return *m_server; }
  void prepare() { runTask(service->prepareForSend(groupId), 60000); }
  std::string prepareError() { return errorText<StateError>(service->prepareForSend(groupId)); }
  std::optional<std::string> stored(const std::string& prefix) {
    return runTask(storage->loadGroupMemberFingerprint(prefix + groupId));
  }
  std::optional<int64_t> mark(const std::string& user, const std::string& deviceId) {
    return runTask(storage->loadSenderKeyDelivered(groupId, user, deviceId));
  }
  int deviceListings() {
    int n = 0;
    for (const auto& r : m_server->requests()) {
      if (r.method == "GET" && r.path.size() > 8 &&
          r.path.compare(r.path.size() - 8, 8, "/devices") == 0) {
        ++n;
      }
    }
    return n;
  }
  // The device's trust record written anew with its current keys.
  void retrust(const std::string& user, const std::string& deviceId, bool verified, bool withPqKey,
               std::optional<int64_t> changedAtMicros) {
    const OrderedJson record = *runTask(storage->loadTrustedIdentity(user, deviceId));
    runTask(storage->saveTrustedIdentity(
        user, deviceId, record["identityKey"].get<std::string>(),
        withPqKey ? std::optional<std::string>(record["pqPublicKey"].get<std::string>())
                  : std::nullopt,
        verified, changedAtMicros));
  }
  // Refuses the posts of deliveries meant for one device, `times` times.
  void refuseDeliveriesTo(const std::string& deviceId, int times = 1) {
    auto left = std::make_shared<int>(times);
    sender->refuse = [deviceId, left](const OrderedJson& packet) -> std::optional<ApiError> {
      const auto blob = packet.find("sender_key_blob");
      if (blob == packet.end() || *left == 0) return std::nullopt;
      if (blobOf(blob->get<std::string>()).value("recipientDeviceId", "") != deviceId) {
        return std::nullopt;
      }
      --*left;
      return ApiError{"Service unavailable", 503, std::nullopt};
    };
  }

  varnel::test::TempKestDir m_dir;
  std::shared_ptr<SodiumProvider> sodium = std::make_shared<SodiumProvider>();
  std::shared_ptr<Signer> signer = std::make_shared<Signer>();
  std::shared_ptr<KestStorage> settings;
  std::shared_ptr<KestStorage> box;
  std::shared_ptr<SwitchableStorageBackend> secure;
  std::shared_ptr<StorageService> storage;
  std::shared_ptr<E2eeService> e2ee;
  std::shared_ptr<DeviceIdentityService> devices;
  std::shared_ptr<ChatService> chats;
  std::shared_ptr<MessageCacheService> cache;
  std::shared_ptr<ScriptedSender> sender;
  std::shared_ptr<Service> service;
  std::string me, bob, carol, ownDevice, groupId;
  int64_t m_handshakes = 0;
};

TEST(GroupKeyDistributionFormat, FingerprintSortsRowsByTheirOwnJsonTextAndOutboxIdNamesAll) {
  // "a!" sorts before "a" as JSON text ('!' < '"'), though "a" is the shorter id: the order is
  // that of the rows' compact JSON, not of their fields.
  EXPECT_EQ(Service::rosterFingerprint(
                3, {{"a", "d", "k1", "p1"}, {"a!", "d", "k2", "p2"}, {"a", "c", "k3", "p3"}}),
            R"([3,[["a!","d","k2","p2"],["a","c","k3","p3"],["a","d","k1","p1"]]])");
  EXPECT_EQ(Service::rosterFingerprint(0, {}), "[0,[]]");
  // Each id is encoded: ids holding ":" cannot name another delivery, and every delivery of a
  // group and key id begins with that pair's prefix.
  const std::string id = Service::deliveryOutboxId("g-1", 12, "u-2", "dev-3");
  EXPECT_EQ(id.rfind(Service::deliveryIdPrefix("g-1", 12), 0), 0u);
  EXPECT_EQ(id.rfind("skd:", 0), 0u);
  EXPECT_NE(id.rfind(Service::deliveryIdPrefix("g-1", 1), 0), 0u);
  EXPECT_NE(Service::deliveryOutboxId("g", 1, "2:m", "d"), Service::deliveryOutboxId("g:1", 2, "m", "d"));
  EXPECT_NE(Service::deliveryOutboxId("g", 1, "m:d", "e"), Service::deliveryOutboxId("g", 1, "m", "d:e"));
  EXPECT_NE(Service::deliveryOutboxId("g:1", 2, "m", "d").rfind(Service::deliveryIdPrefix("g", 1), 0), 0u);
  // Long ids still give an id that fits a storage key.
  EXPECT_LT(Service::deliveryOutboxId(std::string(200, 'g'), 7, std::string(200, 'u'),
                                      std::string(200, 'd')).size(), 100u);
}

// The rotation clears the outbox entries of its own group and key id, and no others: not those
// of a group whose id begins with this one's followed by ":", nor ids written in the old form.
TEST_F(GroupKeyDistributionTest, ARotationLeavesTheOutboxEntriesOfOtherGroupsAlone) {
  auto receiptEntry = [&](const std::string& outboxId) {
    OrderedJson e = OrderedJson::object();
    e["chatId"] = "direct";
    e["senderId"] = me;
    e["createdAt"] = m_clock->nowMicros();
    e["receipt"] = Message{}.toJson();
    runTask(storage->saveOutbox(outboxId, e));
  };
  const std::string other = Service::deliveryOutboxId(groupId + ":0", 5, bob, "b1");
  const std::string legacy = "skd:" + groupId + ":0:" + bob + ":b1";
  const std::string stale = Service::deliveryOutboxId(groupId, 0, bob, "b1");
  receiptEntry(other);
  receiptEntry(legacy);
  receiptEntry(stale);
  prepare();
  EXPECT_TRUE(runTask(storage->loadOutbox(other)));
  EXPECT_TRUE(runTask(storage->loadOutbox(legacy)));
  // The stale receipt was dropped, so the new key really went to b1.
  EXPECT_EQ(receivedKeys(), everyDeviceOnce({"b1", "b2", "c1"}, 0));
}

TEST_F(GroupKeyDistributionTest, FirstRunRotatesAndReachesEveryMemberDeviceButThisOne) {
  addDevice(me, "a2");
  EXPECT_FALSE(e2ee->hasOwnSenderKey(groupId));
  const int64_t before = m_clock->nowMicros();
  prepare();

  ASSERT_EQ(e2ee->ownSenderKeyId(groupId), std::optional<int64_t>(0));
  EXPECT_EQ(receivedKeys(), everyDeviceOnce({"a2", "b1", "b2", "c1"}, 0));
  const auto selfChat = m_server->state().chats.findDirect(me, me);
  ASSERT_NE(selfChat, nullptr);
  for (const Held& h : held()) {
    EXPECT_EQ(h.groupId, groupId);
    EXPECT_EQ(h.message.ciphertext, "group_key_distribution");
    EXPECT_EQ(h.message.sender_device_id, ownDevice);
    const Bytes nonce = base64Decode(h.message.nonce);
    const std::string nonceText(nonce.begin(), nonce.end());
    ASSERT_EQ(nonceText.rfind("dist_", 0), 0u) << nonceText;
    EXPECT_GE(std::stoll(nonceText.substr(5)), before);
    if (h.recipientDeviceId == "a2") {
      EXPECT_EQ(h.recipientUserId, me);
      EXPECT_EQ(h.chatId, selfChat->id);
    }
    EXPECT_EQ(mark(h.recipientUserId, h.recipientDeviceId), std::optional<int64_t>(0));
    const auto entry = runTask(storage->loadOutbox(
        Service::deliveryOutboxId(groupId, 0, h.recipientUserId, h.recipientDeviceId)));
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(DurableMessageSender::formOf(*entry), DurableMessageSender::EntryForm::receipt);
  }

  // What was distributed to: the server's revision and the rows of every pinned device.
  std::vector<std::array<std::string, 4>> rows;
  for (const auto& [user, device] : std::vector<std::pair<std::string, std::string>>{
           {me, ownDevice}, {me, "a2"}, {bob, "b1"}, {bob, "b2"}, {carol, "c1"}}) {
    const OrderedJson record = *runTask(storage->loadTrustedIdentity(user, device));
    rows.push_back({user, device, record["identityKey"].get<std::string>(),
                    record["pqPublicKey"].get<std::string>()});
  }
  EXPECT_EQ(stored(Service::kRosterPrefix), Service::rosterFingerprint(1, rows));
  EXPECT_EQ(stored(Service::kRevisionPrefix), std::optional<std::string>("1"));
  EXPECT_EQ(stored(Service::kPendingRotationPrefix), std::nullopt);

  // Nothing changed: no rotation and nothing sent again.
  runTask(service->rotateAndRedistribute(groupId), 60000);
  prepare();
  EXPECT_EQ(e2ee->ownSenderKeyId(groupId), std::optional<int64_t>(0));
  EXPECT_EQ(held().size(), 4u);
}

TEST_F(GroupKeyDistributionTest, UnchangedRosterDeliversOnlyToDevicesWhoseMarkDiffers) {
  prepare();
  const std::optional<std::string> fingerprint = stored(Service::kRosterPrefix);
  // b2's mark names another key, and its outbox entry is gone, so it must really be sent again.
  runTask(storage->markSenderKeyDelivered(groupId, bob, "b2", 7));
  runTask(storage->deleteOutbox(Service::deliveryOutboxId(groupId, 0, bob, "b2")));
  prepare();
  EXPECT_EQ(e2ee->ownSenderKeyId(groupId), std::optional<int64_t>(0));
  auto expected = everyDeviceOnce({"b1", "b2", "c1"}, 0);
  expected["b2"][0] = 2;
  EXPECT_EQ(receivedKeys(), expected);
  EXPECT_EQ(mark(bob, "b2"), std::optional<int64_t>(0));
  EXPECT_EQ(stored(Service::kRosterPrefix), fingerprint);
}

// A group message in a group of ten whose devices all hold the key: the caller's read of the
// group, every member's device list at once and the chat head, then the message itself.
TEST_F(GroupKeyDistributionTest, AMessageToTenMembersWhoAllHoldTheKeyGoesOutAfterThreeRoundTrips) {
  std::vector<std::string> others{bob, carol};
  for (int i = 3; i <= 9; ++i) {
    const std::string user =
        m_server->state().createUser("member" + std::to_string(i) + "@example.org", kPassword).id;
    addDevice(user, "d" + std::to_string(i));
    others.push_back(user);
  }
  const auto created = runTask(chats->createGroupChat("Zehn", others));
  ASSERT_TRUE(created.isOk()) << created.error()->message;
  const std::string tenId = created.ok()->data.id;
  ASSERT_EQ(created.ok()->data.members.size(), 10u);
  runTask(service->prepareForSend(tenId), 120000);
  const size_t deliveries = held().size();
  ASSERT_EQ(deliveries, 10u);  // b1, b2, c1 and one device of each of the seven others

  // Round r holds the requests started while r-1 answers had come back since the start.
  int round = 0;
  m_api->setInFlightObserver([&round, previous = 0](int inFlight) mutable {
    if (previous == 0 && inFlight > 0) ++round;
    previous = inFlight;
  });
  std::vector<std::pair<int, std::string>> seen;
  testServer().setRequestObserver([&](const testserver::LoggedRequest& r) {
    seen.emplace_back(round, r.method.toStdString() + " " + r.path);
  });
  const ApiResult<ChatData> group = runTask(chats->getChat(tenId));
  ASSERT_TRUE(group.isOk());
  runTask(service->prepareForSend(tenId, group.ok()->data), 120000);
  std::shared_ptr<E2eeService> keys = e2ee;
  DurableMessageSender::PacketBuilder build = [keys, tenId]() -> Task<OrderedJson> {
    OrderedJson packet = OrderedJson::object();
    packet["ciphertext"] = keys->encryptGroupMessage(tenId, asBytes("an alle"));
    packet["nonce"] = DurableMessageSender::kGroupNonce;
    co_return packet;
  };
  const auto sent = runTask(sender->send(tenId, build, "temp_group", me, "an alle"), 60000);
  testServer().setRequestObserver(nullptr);
  m_api->setInFlightObserver(nullptr);
  ASSERT_TRUE(sent.isOk()) << sent.error()->message;

  EXPECT_EQ(held().size(), deliveries) << "nothing delivered again";
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().second, "POST /api/v1/messages");
  EXPECT_LE(seen.back().first, 4) << "at most three round trips before the message";
  int listings = 0;
  for (const auto& [r, request] : seen) {
    if (request.size() > 8 && request.compare(request.size() - 8, 8, "/devices") == 0) {
      ++listings;
      EXPECT_EQ(r, 2) << request;
    }
  }
  EXPECT_EQ(listings, 10);
  EXPECT_EQ(seen.size(), 13u);  // the group, ten lists, the chat head, the message
}

TEST_F(GroupKeyDistributionTest, AChangedRosterRotatesAndReachesEveryDeviceWithTheNewKey) {
  const std::string dave = m_server->state().createUser("dave@example.org", kPassword).id;
  struct Case {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> reached;
    std::string revision;
  };
  const std::vector<Case> cases = {
      {"a new device of a member", [&] { addDevice(bob, "b3"); }, {"b1", "b2", "b3", "c1"}, "1"},
      {"a member device's identity key changed and was verified again",
       [&] { giveIdentity(carol, "c1"); },
       {"b1", "b2", "b3", "c1"},
       "1"},
      {"a new member",
       [&] {
         addDevice(dave, "d1");
         ASSERT_TRUE(runTask(chats->addMembers(groupId, {dave})).isOk());
       },
       {"b1", "b2", "b3", "c1", "d1"},
       "2"},
  };
  prepare();
  int64_t key = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    prepare();
    ++key;
    EXPECT_EQ(e2ee->ownSenderKeyId(groupId), std::optional<int64_t>(key));
    std::map<std::string, int> reached;
    for (const auto& [device, keys] : receivedKeys()) {
      // Every key but the newest was delivered before this change.
      for (const auto& [id, count] : keys) EXPECT_LE(id, key);
      if (keys.count(key)) reached[device] = keys.at(key);
    }
    std::map<std::string, int> expected;
    for (const std::string& d : c.reached) expected[d] = 1;
    EXPECT_EQ(reached, expected);
    EXPECT_EQ(stored(Service::kRevisionPrefix), std::optional<std::string>(c.revision));
  }
}

TEST_F(GroupKeyDistributionTest, ARotationWhileADeliveryWaitsInTheOutboxFailsThatDelivery) {
  // The first delivery's turn in the outbox comes after its key id was read; the key is rotated
  // right then, before the packet is built.
  sender->atTurnStart = [this]() -> Task<void> { co_await e2ee->rotateOwnSenderKey(groupId); };
  EXPECT_EQ(prepareError(), "Group key changed during distribution");
  EXPECT_EQ(e2ee->ownSenderKeyId(groupId), std::optional<int64_t>(1));
  EXPECT_TRUE(held().empty());
  EXPECT_EQ(stored(Service::kRosterPrefix), std::nullopt);

  // The next run does not take the interloper's key for its own unfinished rotation.
  prepare();
  EXPECT_EQ(e2ee->ownSenderKeyId(groupId), std::optional<int64_t>(2));
  EXPECT_EQ(receivedKeys(), everyDeviceOnce({"b1", "b2", "c1"}, 2));
}

TEST_F(GroupKeyDistributionTest, ARotationWhoseDeliveriesPartlyFailedIsFinishedWithTheSameKey) {
  // The members' order is their ids' text order; the device refused is the second one reached.
  std::vector<std::pair<std::string, std::string>> order = {
      {bob, "b1"}, {bob, "b2"}, {carol, "c1"}};
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const auto [failedUser, failedDevice] = order[1];
  refuseDeliveriesTo(failedDevice);
  EXPECT_EQ(prepareError(), "Sender-key delivery failed: Service unavailable");
  ASSERT_EQ(e2ee->ownSenderKeyId(groupId), std::optional<int64_t>(0));
  EXPECT_EQ(receivedKeys(), everyDeviceOnce({order[0].second}, 0));
  EXPECT_EQ(mark(order[0].first, order[0].second), std::optional<int64_t>(0));
  EXPECT_EQ(mark(failedUser, failedDevice), std::nullopt);
  // Not distributed yet; what is kept is the rotation still to be finished.
  EXPECT_EQ(stored(Service::kRosterPrefix), std::nullopt);
  EXPECT_EQ(stored(Service::kRevisionPrefix), std::nullopt);
  const std::optional<std::string> pending = stored(Service::kPendingRotationPrefix);
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(parseJson(*pending)["keyId"], 0);

  // The next refresh delivers the same key to the devices still missing it, each once: the
  // refused packet is posted again as it was committed.
  runTask(service->rotateAndRedistribute(groupId), 60000);
  EXPECT_EQ(e2ee->ownSenderKeyId(groupId), std::optional<int64_t>(0));
  EXPECT_EQ(receivedKeys(), everyDeviceOnce({"b1", "b2", "c1"}, 0));
  EXPECT_EQ(mark(failedUser, failedDevice), std::optional<int64_t>(0));
  EXPECT_EQ(stored(Service::kRosterPrefix), parseJson(*pending)["fingerprint"].get<std::string>());
  EXPECT_EQ(stored(Service::kRevisionPrefix), std::optional<std::string>("1"));
  EXPECT_EQ(stored(Service::kPendingRotationPrefix), std::nullopt);

  prepare();
  EXPECT_EQ(held().size(), 3u);
}

TEST_F(GroupKeyDistributionTest, AnUnfinishedRotationIsReplacedWhenTheRosterChanges) {
  refuseDeliveriesTo("c1");
  EXPECT_EQ(prepareError(), "Sender-key delivery failed: Service unavailable");
  ASSERT_EQ(e2ee->ownSenderKeyId(groupId), std::optional<int64_t>(0));
  const auto before = receivedKeys();

  addDevice(carol, "c2");
  prepare();
  EXPECT_EQ(e2ee->ownSenderKeyId(groupId), std::optional<int64_t>(1));
  std::map<std::string, int> reached;
  for (const auto& [device, keys] : receivedKeys()) {
    if (keys.count(1)) reached[device] = keys.at(1);
    // The refused packet of the old key is the only one of that key that went out later: the
    // outbox posts what it committed before it sends anything new.
    const int oldNow = keys.count(0) ? keys.at(0) : 0;
    const int oldBefore =
        before.count(device) && before.at(device).count(0) ? before.at(device).at(0) : 0;
    EXPECT_EQ(oldNow - oldBefore, device == "c1" ? 1 : 0) << device;
  }
  EXPECT_EQ(reached, (std::map<std::string, int>{{"b1", 1}, {"b2", 1}, {"c1", 1}, {"c2", 1}}));
  EXPECT_EQ(stored(Service::kPendingRotationPrefix), std::nullopt);
}

TEST_F(GroupKeyDistributionTest, ARosterThatChangesBackLeavesNoUnfinishedRotationBehind) {
  prepare();
  // b2 leaves; the rotation that shuts it out does not reach c1.
  testServer().state().devices.removeDevice(bob, "b2");
  refuseDeliveriesTo("c1");
  EXPECT_EQ(prepareError(), "Sender-key delivery failed: Service unavailable");
  ASSERT_EQ(e2ee->ownSenderKeyId(groupId), std::optional<int64_t>(1));

  // The server lists b2 again: the roster is the one distributed to before, so the current key
  // goes to b2 as well.
  testServer().state().devices.registerDevice(bob, "b2", "b2", "linux",
                                              testServer().state().nowIso());
  prepare();
  EXPECT_EQ(e2ee->ownSenderKeyId(groupId), std::optional<int64_t>(1));
  EXPECT_EQ(receivedKeys()["b2"][1], 1);

  // b2 leaves once more: the key it now holds must not stay the group's key.
  testServer().state().devices.removeDevice(bob, "b2");
  prepare();
  EXPECT_EQ(e2ee->ownSenderKeyId(groupId), std::optional<int64_t>(2));
  const auto keys = receivedKeys();
  EXPECT_EQ(keys.at("b1").count(2), 1u);
  EXPECT_EQ(keys.at("c1").count(2), 1u);
  EXPECT_EQ(keys.at("b2").count(2), 0u);
}

TEST_F(GroupKeyDistributionTest, AKeyMadeAgainUnderALostKeysIdStillReachesEveryDevice) {
  prepare();
  ASSERT_EQ(e2ee->ownSenderKeyId(groupId), std::optional<int64_t>(0));
  // The group's stored sender keys are gone (an entry that could not be restored at a start is
  // discarded), so the next own key is numbered from 0 again: its deliveries carry the outbox
  // ids of the lost key's deliveries, whose receipts are still kept.
  runTask(e2ee->clearAll());
  runTask(storage->deleteSenderKeys(groupId));
  e2ee->currentUserId = me;
  runTask(e2ee->init());
  ASSERT_FALSE(e2ee->hasOwnSenderKey(groupId));

  prepare();
  ASSERT_EQ(e2ee->ownSenderKeyId(groupId), std::optional<int64_t>(0));
  auto expected = everyDeviceOnce({"b1", "b2", "c1"}, 0);
  for (auto& [device, keys] : expected) keys[0] = 2;
  EXPECT_EQ(receivedKeys(), expected);
}

TEST_F(GroupKeyDistributionTest, CallsForOneChatRunOneAfterAnotherEvenAfterAFailure) {
  refuseDeliveriesTo("c1");
  // Three calls at once: the first fails at c1, the second finishes its rotation, the third
  // finds everything delivered. Each reads the group only once the one before it has ended.
  std::optional<Task<void>> first, second, third;
  std::vector<std::pair<bool, bool>> endedAtGroupRead;
  const std::string groupPath = "/api/v1/chats/" + groupId;
  m_server->setRequestObserver([&](const testserver::LoggedRequest& r) {
    if (r.method != "GET" || r.path != groupPath) return;
    endedAtGroupRead.emplace_back(first && first->isReady(), second && second->isReady());
  });
  first.emplace(service->prepareForSend(groupId));
  second.emplace(service->prepareForSend(groupId));
  third.emplace(service->rotateAndRedistribute(groupId));
  EXPECT_EQ(errorText<StateError>(*first), "Sender-key delivery failed: Service unavailable");
  runTask(*second, 60000);
  runTask(*third, 60000);
  m_server->setRequestObserver(nullptr);
  EXPECT_EQ(endedAtGroupRead,
            (std::vector<std::pair<bool, bool>>{{false, false}, {true, false}, {true, true}}));
  EXPECT_EQ(e2ee->ownSenderKeyId(groupId), std::optional<int64_t>(0));
  EXPECT_EQ(receivedKeys(), everyDeviceOnce({"b1", "b2", "c1"}, 0));
  EXPECT_TRUE(stored(Service::kRosterPrefix).has_value());
}

// --- Refusals: nothing is rotated, sent or stored.

enum class Target { group, direct, unknown };

struct Refusal {
  const char* name;
  std::function<void(GroupKeyDistributionTest&)> arrange;
  const char* error;
  // The revision check comes before the server is asked for any device list.
  bool listsDevices;
  Target target = Target::group;
};

// A group answer from the server that no longer lists this user.
void answerGroupWithout(GroupKeyDistributionTest& t) {
  OrderedJson chat = OrderedJson::object();
  chat["id"] = t.groupId;
  chat["type"] = "group";
  chat["membership_revision"] = 1;
  chat["members"] = OrderedJson::array({{{"id", t.bob}}, {{"id", t.carol}}});
  t.testServer().injectFault("GET", "/api/v1/chats/" + t.groupId,
                             testserver::Response::json(200, chat));
}

const Refusal kRefusals[] = {
    {"StoredRevisionAboveTheServers",
     [](GroupKeyDistributionTest& t) {
       runTask(t.storage->saveGroupMemberFingerprint(Service::kRevisionPrefix + t.groupId, "2"));
     },
     "Group membership revision rollback", false},
    {"StoredRevisionThatIsNoDecimal",
     [](GroupKeyDistributionTest& t) {
       runTask(t.storage->saveGroupMemberFingerprint(Service::kRevisionPrefix + t.groupId, "1x"));
     },
     "Group membership revision rollback", false},
    {"MemberWithoutAnyDevice",
     [](GroupKeyDistributionTest& t) {
       t.testServer().state().devices.removeDevice(t.carol, "c1");
     },
     "Cannot verify group device roster", true},
    {"DeviceWithAPendingKeyChange",
     [](GroupKeyDistributionTest& t) { t.retrust(t.carol, "c1", true, true, 1'000'000); },
     "Verify all group devices before sending", true},
    {"DeviceNotVerified",
     [](GroupKeyDistributionTest& t) { t.retrust(t.bob, "b2", false, true, std::nullopt); },
     "Verify all group devices before sending", true},
    {"DeviceWithoutItsMlDsaKey",
     [](GroupKeyDistributionTest& t) { t.retrust(t.bob, "b1", true, false, std::nullopt); },
     "Verify all group devices before sending", true},
    {"DeviceNeverPinned",
     [](GroupKeyDistributionTest& t) {
       t.testServer().state().devices.registerDevice(t.carol, "c2", "c2", "linux",
                                                     t.testServer().state().nowIso());
     },
     "Verify all group devices before sending", true},
    {"ADirectChat", [](GroupKeyDistributionTest&) {}, "Cannot verify current group membership",
     false, Target::direct},
    {"AnUnknownChat", [](GroupKeyDistributionTest&) {}, "Cannot verify current group membership",
     false, Target::unknown},
    {"AGroupThatNoLongerListsThisUser", answerGroupWithout,
     "Cannot verify current group membership", false},
    {"NobodySignedIn", [](GroupKeyDistributionTest& t) { t.e2ee->currentUserId.reset(); },
     "Not signed in", false},
};

class GroupKeyDistributionRefusal : public GroupKeyDistributionTest,
                                    public ::testing::WithParamInterface<Refusal> {};

TEST_P(GroupKeyDistributionRefusal, NothingIsRotatedSentOrStored) {
  const Refusal& c = GetParam();
  std::string chat = groupId;
  if (c.target == Target::direct) chat = runTask(chats->createDirectChat(bob)).ok()->data.id;
  if (c.target == Target::unknown) chat = "no-such-chat";
  c.arrange(*this);
  m_server->clearRequestLog();
  EXPECT_EQ(errorText<StateError>(service->prepareForSend(chat)), c.error);
  EXPECT_EQ(deviceListings() > 0, c.listsDevices);
  EXPECT_FALSE(e2ee->hasOwnSenderKey(groupId));
  EXPECT_TRUE(held().empty());
  EXPECT_EQ(stored(Service::kRosterPrefix), std::nullopt);
  EXPECT_EQ(stored(Service::kPendingRotationPrefix), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Cases, GroupKeyDistributionRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
