// Group messages and sender-key distribution between two real encryption services, each over its
// own secure box on disk: this device (u1) and a device of alice. Covers the own sender key
// (rotation, storage, sealing), building a delivery through a pairwise session, and accepting
// one: addressing, the owner check, hostile JSON, the held session, the archives and a new
// responder session, and that a refused delivery leaves memory and storage as they were.
#include <nlohmann/json.hpp>

#include "crypto/pq_kem.h"
#include "e2ee/e2ee_test_support.h"
#include "support/errors.h"

using namespace varnel;
using namespace varnel::test;

namespace {

// The expected texts and paths below spell these ids out, such as "u1/" in an error and
// "/api/v1/users/alice/key-bundle" in the scripted answers, so a changed id must be changed there
// too.
constexpr const char* kMe = "u1";
constexpr const char* kAlice = "alice";
constexpr const char* kGroup = "group-1";
// 24 * 60 * 60 * 1000 ms; the archive test uses it to place an entry in the past.
constexpr int64_t kDayMs = 86'400'000;
constexpr const char* kOwnerNotVerified = "Sender-key owner is not the verified sender device";

// Another installation: its own boxes, identity, ML-DSA key and encryption service.
struct Party {
  std::string userId;
  std::string deviceId;
  // The boxes stay reachable here because the party is taken down by hand: TearDown drops the
  // service first, then detaches the secure box and closes the settings.
  std::shared_ptr<KestStorage> box;
  std::shared_ptr<KestStorage> settings;
  std::shared_ptr<SwitchableStorageBackend> secure;
  std::shared_ptr<StorageService> storage;
  std::shared_ptr<Signer> signer = std::make_shared<Signer>();
  std::unique_ptr<ScriptedE2eeService> service;

  E2eeService& e2ee() { return *service; }
  // Needs init() to have run: a service that was not initialized has no identity to take the key
  // from.
  const Bytes& identityKey() const { return service->identity()->publicKey; }
};

// The server's answer to a key-bundle fetch, from a device's published upload: the first
// one-time pre-key it still offers.
OrderedJson offeredBundle(const RestCall& upload, const std::string& user) {
  const OrderedJson& body = upload.body;
  OrderedJson answer = OrderedJson::object();
  answer["user_id"] = user;
  answer["device_id"] = body["device_id"];
  // The upload is read through a const reference, where operator[] does not add a missing key, so
  // the upload must carry each field named here.
  for (const char* key : {"identity_key", "signed_pre_key", "signed_pre_key_signature"}) {
    answer[key] = body[key];
  }
  // One key is offered but the count covers the whole upload: with 20 uploaded keys the answer
  // holds the first one and available_pre_keys says 20.
  answer["one_time_pre_keys"] = OrderedJson::array({body["one_time_pre_keys"][0]});
  for (const char* key : {"kem_pre_key", "kem_pre_key_signature", "pq_public_key"}) {
    answer[key] = body[key];
  }
  answer["available_pre_keys"] = body["one_time_pre_keys"].size();
  return answer;
}

class GroupsTest : public E2eeTest {
 protected:
  // The order matters: the service needs init() before its device id can be read, and alice must
  // exist before her trust record can be written from her keys. An ASSERT in the base SetUp only
  // leaves that function, hence the check for a fatal failure.
  void SetUp() override {
    E2eeTest::SetUp();
    if (HasFatalFailure()) return;
    runTask(service->init());
    ownDevice = runTask(service->deviceIdentity().deviceId());
    alice = addParty(kAlice);
    // This device reads alice's identity key from her bundle when it sets up a responder session.
    service->answer = [this](const RestCall& call) -> ApiResult<OrderedJson> {
      // Looks at serveAliceBundle and alice when the request comes, not when the answer is
      // installed, so a test can switch the bundle off halfway. Requests for other paths get the
      // default answer.
      if (call.method == "GET" && call.path == "/api/v1/users/alice/key-bundle") {
        if (!serveAliceBundle) return ApiError{"Not found", 404, std::nullopt};
        // The identity key is the one field served. It is enough for the responder side, which
        // takes the rest of the handshake from the delivery or the record that carries it.
        return ApiOk<OrderedJson>{
            OrderedJson{{"identity_key", base64Encode(alice->identityKey())}}, 200};
      }
      return ScriptedE2eeService::defaultAnswer(call);
    };
    // Each test starts with alice's device verified; the tests of the owner check replace this
    // record and put it back.
    trustAlice();
  }
  // Alice's service goes before the storage it works on is detached and closed. She is missing
  // when SetUp stopped early, so the check keeps a failed setup from crashing here.
  void TearDown() override {
    if (alice) {
      alice->service.reset();
      runTask(alice->secure->detach());
      runTask(alice->settings->close());
    }
    E2eeTest::TearDown();
  }

  std::unique_ptr<Party> addParty(const std::string& user) {
    // Builds the device from the bottom up: the secure box is attached before the storage service
    // uses it, and the signer has its key pair, the user id is set and the answers are installed
    // before init() runs.
    auto p = std::make_unique<Party>();
    p->userId = user;
    // The user name in front gives each party box names of its own, so two parties in one test do
    // not share data on disk.
    p->box = std::make_shared<KestStorage>(user + "_secure", Bytes(32, 0x24));
    p->settings = std::make_shared<KestStorage>(user + "_prefs", std::nullopt);
    p->secure = std::make_shared<SwitchableStorageBackend>();
    runTask(p->secure->attach(p->box));
    p->storage = std::make_shared<StorageService>(p->settings, p->secure);
    p->storage->setCurrentUserId(user);
    // Both devices run on the test's one clock, so times written by one mean the same to the
    // other.
    p->storage->setClock(clock);
    p->signer->generateKeyPair();
    p->service = std::make_unique<ScriptedE2eeService>(api, p->signer, sodium, p->storage, clock);
    p->service->currentUserId = user;
    // Captures the name by value, because the function is called long after addParty has returned
    // and its reference parameter may be gone.
    p->service->answer = [user](const RestCall& call) -> ApiResult<OrderedJson> {
      if (call.method == "GET" && call.path == "/api/v1/users/me") {
        return ApiOk<OrderedJson>{OrderedJson{{"id", user}}, 200};
      }
      return ScriptedE2eeService::defaultAnswer(call);
    };
    runTask(p->service->init());
    p->deviceId = runTask(p->service->deviceIdentity().deviceId());
    return p;
  }

  // Writes the trust record of alice's device on this side. With no arguments it is verified, has
  // no pending change and matches her real keys, so a plain call also undoes an earlier one.
  // Setting changedAt marks a key change as pending; identityKey records a key other than hers.
  void trustAlice(bool verified = true, std::optional<int64_t> changedAt = std::nullopt,
                  std::optional<Bytes> identityKey = std::nullopt) {
    runTask(storage->saveTrustedIdentity(kAlice, alice->deviceId,
                                         base64Encode(identityKey.value_or(alice->identityKey())),
                                         alice->signer->publicKeyBase64(), verified, changedAt));
  }

  // A pairwise session between alice (the initiator) and this device under both real
  // identities; each side holds and stores its half.
  struct Pair {
    std::shared_ptr<AppRatchet> alices;
    std::shared_ptr<AppRatchet> mine;
  };
  // Takes a ready-made handshake and swaps in the two real identities before the ratchets start,
  // so that the sessions belong to the keys the services and trust records know. Nothing is
  // registered with a service here. Tests call it twice and rely on the two pairs not opening each
  // other's messages.
  Pair sessionPair() {
    RatchetParties p = runHandshake(*sodium, 7);
    p.aliceId.publicKey = alice->identityKey();
    p.aliceId.secretKey = alice->service->identity()->secretKey;
    p.bobId.publicKey = service->identity()->publicKey;
    p.bobId.secretKey = service->identity()->secretKey;
    Pair pair{std::make_shared<AppRatchet>(*sodium, clock),
              std::make_shared<AppRatchet>(*sodium, clock)};
    startRatchets(*sodium, p, *pair.alices, *pair.mine);
    // The signing keys are crossed over: each half records the key of the other side. Both halves
    // are also marked post-quantum, as they have to agree on it.
    pair.alices->state()->remotePqPublicKey = service->signer()->publicKeyBase64();
    pair.mine->state()->remotePqPublicKey = alice->signer->publicKeyBase64();
    pair.alices->state()->isPostQuantum = pair.mine->state()->isPostQuantum = true;
    return pair;
  }
  // Puts each half into its service's memory and its storage, replacing whatever that side held
  // for the other device. Memory and storage start out equal, so a later difference comes from the
  // code under test.
  Pair connect() {
    Pair pair = sessionPair();
    alice->service->putSession(kMe, ownDevice, pair.alices);
    runTask(alice->storage->saveSession(kMe, ownDevice, pair.alices->exportState()));
    service->putSession(kAlice, alice->deviceId, pair.mine);
    runTask(storage->saveSession(kAlice, alice->deviceId, pair.mine->exportState()));
    return pair;
  }

  // Alice's newest sender key of the group for this device, as the distribution service sends
  // it: the delivery's JSON with its recipient.
  OrderedJson deliveryFromAlice(const std::string& group = kGroup) {
    // Each call makes a new generation: the first delivery of a group carries key id 0, the next
    // one id 1. Alice's service must already hold a session with this device, since building the
    // delivery seals the key through it.
    runTask(alice->e2ee().rotateOwnSenderKey(group));
    return addressed(runTask(alice->e2ee().buildDistributionMessageFor(group, kMe, ownDevice)));
  }
  OrderedJson addressed(const SenderKeyDistributionMessage& message) {
    OrderedJson json = message.toJson();
    // The recipient is written after toJson(), so the tests can remove or change the address
    // without touching the rest of the delivery.
    json["recipientUserId"] = kMe;
    json["recipientDeviceId"] = ownDevice;
    return json;
  }
  Task<void> receive(const OrderedJson& distribution,
                     std::optional<std::string> usedOneTimePreKeyId = std::nullopt,
                     std::optional<std::string> x3dhEphemeralKey = std::nullopt) {
    // Alice's device and user id are given as the sender named from outside the JSON; the senderId
    // inside is what the owner check compares with them. The two optional values stand for a
    // handshake that came with the carrying record instead of the delivery.
    return service->receiveSenderKeyDistribution(distribution, alice->deviceId, kAlice,
                                                 std::move(usedOneTimePreKeyId),
                                                 std::move(x3dhEphemeralKey));
  }

  std::string stateOf(AppRatchet& session) { return compactJson(session.exportState()); }
  // Nothing stored gives nullopt, which a comparison keeps apart from a stored but empty value;
  // storedKeys() does the same.
  std::optional<std::string> storedSession() {
    auto stored = runTask(storage->loadSession(kAlice, alice->deviceId));
    if (!stored) return std::nullopt;
    return compactJson(*stored);
  }
  std::optional<std::string> storedKeys(const std::string& group = kGroup) {
    auto stored = runTask(storage->loadSenderKeys(group));
    if (!stored) return std::nullopt;
    return compactJson(*stored);
  }

  // Everything a delivery can touch on this device, in memory and in storage, as one text.
  std::string picture(std::optional<int64_t> oneTimePreKeyId = std::nullopt) {
    // Comparing two of these texts is how the tests show that a refusal changed nothing: half-done
    // work in either memory or storage makes them differ. Trust records are left out, so a test
    // may change them between two pictures. Pictures to be compared must be taken with the same
    // oneTimePreKeyId argument.
    std::string out;
    for (const auto& [key, session] : service->sessions().entries()) {
      out += "session " + key.first + "/" + key.second + " " + stateOf(*session) + "\n";
    }
    for (const auto& [key, id] : service->pendingOneTimePreKeys().entries()) {
      out += "pending " + key.first + "/" + key.second + " " + std::to_string(id) + "\n";
    }
    out += "keys " + compactJson(service->senderKeyStore().toJson()) + "\n";
    out += "usage " + std::to_string(service->otpkUsageCount()) + " stored " +
           std::to_string(runTask(storage->loadOtpkUsageCount())) + "\n";
    for (const auto& user : runTask(storage->listSessionUserIds())) {
      for (const auto& device : runTask(storage->listSessionDeviceIds(user))) {
        // Dereferences without a check, relying on the listed device ids having a stored session
        // each.
        out += "stored " + user + "/" + device + " " +
               compactJson(*runTask(storage->loadSession(user, device))) + "\n";
      }
    }
    // Shows the archive of alice's device alone; a session archived for another device would not
    // appear here.
    out += "archive alice " +
           compactJson(OrderedJson(runTask(storage->loadSessionArchive(kAlice, alice->deviceId)))) +
           "\n";
    for (const auto& group : runTask(storage->listSenderKeyGroupIds())) {
      out += "stored keys " + group + " " + storedKeys(group).value_or("-") + "\n";
    }
    if (oneTimePreKeyId) {
      // Notes just whether the pre-key still exists, which tells if a failed handshake used it up.
      out += "one-time pre-key " +
             std::string(runTask(storage->loadOneTimePreKey(*oneTimePreKeyId)) ? "kept" : "gone") +
             "\n";
    }
    return out;
  }

  // Alice's group message as the outbox builds it, opened on this device.
  Bytes readFromAlice(const std::string& text, const std::string& group = kGroup) {
    // Seals with alice's newest generation, so that one must have been delivered here; otherwise
    // opening throws SenderKeyNotYetReceived. Both calls advance state, so each use is a new
    // message.
    const std::string sealed = alice->e2ee().encryptGroupMessage(group, asBytes(text));
    return service->decryptGroupMessage(group, sealed);
  }

  std::string ownDevice;
  std::unique_ptr<Party> alice;
  // When false, the request for alice's bundle gets a 404 "Not found", a text that shows up again
  // in the error of the delivery.
  bool serveAliceBundle = true;
};

}  // namespace

// --- The own sender key

TEST_F(GroupsTest, WithoutIdentityNothingIsSealedOrDistributedAndRotationDoesNothing) {
  // A service on which init() was not called, which is why it has no identity. The sealing call
  // throws directly and is checked with errorOf; building a delivery is a task and is checked with
  // errorText.
  auto fresh = makeService();
  fresh->currentUserId = kMe;
  EXPECT_EQ(errorOf<StateError>([&] { fresh->encryptGroupMessage(kGroup, asBytes("x")); }),
            "Identity not initialized");
  EXPECT_EQ(errorText<StateError>(fresh->buildDistributionMessageFor(kGroup, kAlice, "a1")),
            "Identity not initialized");
  EXPECT_FALSE(fresh->hasOwnSenderKey(kGroup));
  EXPECT_FALSE(fresh->ownSenderKeyId(kGroup));
  // Rotation without an identity ends normally rather than throwing, so the checks after it are
  // what show that no key came into memory or storage.
  runTask(fresh->rotateOwnSenderKey(kGroup));
  EXPECT_FALSE(fresh->hasOwnSenderKey(kGroup));
  EXPECT_FALSE(storedKeys());
}

TEST_F(GroupsTest, RotatingTwiceGivesTheNextKeyIdAndStoresBothGenerations) {
  EXPECT_FALSE(service->hasOwnSenderKey(kGroup));
  EXPECT_EQ(errorOf<StateError>([&] { service->encryptGroupMessage(kGroup, asBytes("x")); }),
            "No SenderKey for group group-1. Cannot encrypt.");
  runTask(service->rotateOwnSenderKey(kGroup));
  // Key ids count up from 0 for each group: the first rotation gives 0, the second gives 1.
  EXPECT_EQ(service->ownSenderKeyId(kGroup), 0);
  const std::string early = service->encryptGroupMessage(kGroup, asBytes("early"));
  runTask(service->rotateOwnSenderKey(kGroup));
  EXPECT_TRUE(service->hasOwnSenderKey(kGroup));
  EXPECT_EQ(service->ownSenderKeyId(kGroup), 1);

  // The stored form is an object keyed by the owner's base64 identity key, holding that owner's
  // generations as a list with the newest first: here ids 1, 0.
  const auto stored = runTask(storage->loadSenderKeys(kGroup));
  ASSERT_TRUE(stored);
  const std::string me = base64Encode(service->identity()->publicKey);
  ASSERT_EQ(stored->size(), 1u);
  ASSERT_TRUE(stored->contains(me));
  const OrderedJson& generations = (*stored)[me];
  ASSERT_EQ(generations.size(), 2u);
  EXPECT_EQ(generations[0]["keyId"], 1);
  EXPECT_EQ(generations[1]["keyId"], 0);

  // A message sealed now names the new generation; the older one still opens the earlier one.
  const Bytes sealed = base64Decode(service->encryptGroupMessage(kGroup, asBytes("late")));
  // The key id is a 32-bit number at byte 32 of the sealed message, which lets the receiver choose
  // the generation before opening it.
  EXPECT_EQ(readU32(sealed, 32), 1u);
  EXPECT_EQ(service->decryptGroupMessage(kGroup, base64Encode(sealed)), toBytes("late"));
  EXPECT_EQ(service->decryptGroupMessage(kGroup, early), toBytes("early"));

  // A restart reads both back.
  auto restarted = makeService();
  // This second service works on the same storage and shares no memory with the first, so what it
  // knows was written by the rotations. The user id is set before init() loads the data.
  restarted->currentUserId = kMe;
  runTask(restarted->init());
  EXPECT_EQ(restarted->ownSenderKeyId(kGroup), 1);
  EXPECT_EQ(restarted->decryptGroupMessage(kGroup, early), toBytes("early"));
}

TEST_F(GroupsTest, PersistingAGroupWithoutKeysStoresAnEmptyMap) {
  // Another group gets a key first, so the store is not empty as a whole. The tested group must
  // still be written as "{}": neither left out nor filled with the other group's keys.
  runTask(service->rotateOwnSenderKey("other"));
  auto persist = [&]() { return service->persistSenderKeys(kGroup); };
  runTask(service->cryptoTransaction(persist));
  EXPECT_EQ(storedKeys(), "{}");
}

TEST_F(GroupsTest, OpeningFailuresReachTheCallerWithTheirTypes) {
  connect();
  runTask(receive(deliveryFromAlice()));
  const Bytes sealed = base64Decode(alice->e2ee().encryptGroupMessage(kGroup, asBytes("x")));
  Bytes future = sealed;
  // The id takes bytes 32 to 35 with the highest byte first, so changing the last byte turns 00 00
  // 00 00 into 00 00 00 09.
  future[35] = 9;  // generation 9: not delivered yet
  // errorOf names any other error type in angle brackets.
  auto open = [&](const std::string& group, const Bytes& message) {
    // Captures copies, so the returned function can run after the arguments are gone, as it does
    // when called inside errorOf.
    return [this, group, message] { service->decryptGroupMessage(group, base64Encode(message)); };
  };
  // The wording of the message is left open; that no '<' appears shows that the expected type was
  // thrown.
  EXPECT_EQ(errorOf<SenderKeyNotYetReceived>(open(kGroup, future)).find('<'), std::string::npos);
  // A group without any key here gives the same error as an unknown newer generation: in both
  // cases the key has not been delivered.
  EXPECT_EQ(errorOf<SenderKeyNotYetReceived>(open("other", sealed)).find('<'), std::string::npos);
  // Three newer generations push generation 0 out.
  for (int i = 0; i < 3; ++i) runTask(receive(deliveryFromAlice()));
  // Ids 1, 2 and 3 have arrived and id 0 is no longer kept. An id older than the held ones gets
  // this error of its own, so a caller can tell a lost key from one that has yet to come.
  EXPECT_EQ(errorOf<SenderKeyHistoryUnavailable>(open(kGroup, sealed)).find('<'),
            std::string::npos);
  EXPECT_EQ(errorOf<FormatError>([&] { service->decryptGroupMessage(kGroup, "@@@"); }),
            "Invalid base64 data");
}

// --- Building a delivery

TEST_F(GroupsTest, ADeliveryNeedsAHeldSessionAndCarriesTheHandshakeUntilThePeerHasAnswered) {
  // Alice has a key but no session yet, so the error below can only be about the session.
  runTask(alice->e2ee().rotateOwnSenderKey(kGroup));
  EXPECT_EQ(errorText<StateError>(
                alice->e2ee().buildDistributionMessageFor(kGroup, kMe, ownDevice)),
            "No established session with u1/" + ownDevice);

  Pair pair = connect();
  // The pair from connect() is already set up, so the handshake fields are planted by hand, with
  // fill bytes that are easy to recognise in the delivery.
  SessionState* state = pair.alices->state();
  state->x3dhEphemeralPublic = Bytes(32, 0x11);
  state->usedOneTimePreKeyId = 42;
  state->kemCiphertext = Bytes(PqKem::kCiphertextBytes, 0x22);
  // Without an own key nothing is built, and the handshake stays for the next message.
  EXPECT_EQ(errorText<StateError>(alice->e2ee().buildDistributionMessageFor("none", kMe, ownDevice)),
            "No SenderKey for group none. Call generateSenderKey first.");
  // Catches the error inside the transaction, so the transaction itself ends normally and is not
  // undone as a whole. The handshake must therefore survive because the failed build did not take
  // it. The lambda has a name because a coroutine reads its captures from the lambda object, which
  // has to outlive the task.
  auto keepsHandshake = [&]() -> Task<std::string> {
    std::string error;
    try {
      co_await alice->e2ee().buildDistributionMessageFor("none", kMe, ownDevice);
    } catch (const StateError& e) {
      error = e.what();
    }
    co_return error;
  };
  // An empty text would mean that the build did not throw.
  EXPECT_NE(runTask(alice->e2ee().cryptoTransaction(keepsHandshake)), "");
  // Asks the service for the session again instead of using the earlier state pointer, since the
  // held session is the one the next delivery is sealed with.
  EXPECT_EQ(alice->e2ee().session(kMe, ownDevice)->state()->usedOneTimePreKeyId, 42);

  const SenderKeyDistributionMessage first =
      runTask(alice->e2ee().buildDistributionMessageFor(kGroup, kMe, ownDevice));
  EXPECT_EQ(first.groupId, kGroup);
  EXPECT_EQ(first.senderId, alice->identityKey());
  EXPECT_EQ(first.keyId, 0);
  EXPECT_EQ(first.x3dhEphemeralKey, Bytes(32, 0x11));
  EXPECT_EQ(first.usedOneTimePreKeyId, 42);
  EXPECT_EQ(first.kemCiphertext, Bytes(PqKem::kCiphertextBytes, 0x22));
  // The first delivery may never arrive: the next one carries the handshake as well.
  const SenderKeyDistributionMessage second =
      runTask(alice->e2ee().buildDistributionMessageFor(kGroup, kMe, ownDevice));
  EXPECT_EQ(second.x3dhEphemeralKey, Bytes(32, 0x11));
  EXPECT_EQ(second.usedOneTimePreKeyId, 42);
  EXPECT_EQ(second.kemCiphertext, Bytes(PqKem::kCiphertextBytes, 0x22));
  // Once the peer's answer was read, the session seals without it, and is stored so.
  AppRatchet& alices = *alice->e2ee().session(kMe, ownDevice);
  (void)pair.mine->decryptBytes(alices.encryptBytes(asBytes("hello")));
  (void)alices.decryptBytes(pair.mine->encryptBytes(asBytes("answer")));
  // The call is the same as the two before; what changed is that alice has read a message from
  // this device, which proves that it has the session. The three handshake fields must disappear
  // together.
  const SenderKeyDistributionMessage third =
      runTask(alice->e2ee().buildDistributionMessageFor(kGroup, kMe, ownDevice));
  EXPECT_FALSE(third.x3dhEphemeralKey);
  EXPECT_FALSE(third.usedOneTimePreKeyId);
  EXPECT_FALSE(third.kemCiphertext);
  // The stored state has to include the sealing step just made. If storage lagged behind memory, a
  // restart would go back to a ratchet position that was already used.
  const auto stored = runTask(alice->storage->loadSession(kMe, ownDevice));
  ASSERT_TRUE(stored);
  EXPECT_EQ(compactJson(*stored), stateOf(*alice->e2ee().session(kMe, ownDevice)));
  EXPECT_FALSE(alice->e2ee().session(kMe, ownDevice)->state()->kemCiphertext);
}

// --- Two members

TEST_F(GroupsTest, TwoMembersExchangeAGroupMessageThroughTheDeliveredKey) {
  connect();
  runTask(alice->e2ee().rotateOwnSenderKey(kGroup));
  EXPECT_EQ(alice->e2ee().ownSenderKeyId(kGroup), 0);
  const SenderKeyDistributionMessage delivery =
      runTask(alice->e2ee().buildDistributionMessageFor(kGroup, kMe, ownDevice));
  // It travels as JSON text, as the distribution service sends it.
  const OrderedJson wire = parseJson(compactJson(addressed(delivery)));
  runTask(receive(wire));

  const std::string aliceKey = base64Encode(alice->identityKey());
  const auto stored = runTask(storage->loadSenderKeys(kGroup));
  ASSERT_TRUE(stored);
  ASSERT_TRUE(stored->contains(aliceKey));
  EXPECT_EQ((*stored)[aliceKey][0]["keyId"], 0);
  // A key delivered by another member is filed under that member's identity and must not count as
  // this device's own.
  EXPECT_FALSE(service->hasOwnSenderKey(kGroup));
  EXPECT_EQ(readFromAlice("Hallo Gruppe"), toBytes("Hallo Gruppe"));
  // The session advanced and was stored.
  EXPECT_EQ(storedSession(), stateOf(*service->session(kAlice, alice->deviceId)));

  // After a rotation the new key is delivered the same way.
  runTask(alice->e2ee().rotateOwnSenderKey(kGroup));
  // Alice seals with id 1 while this device still holds id 0 alone.
  EXPECT_EQ(errorOf<SenderKeyNotYetReceived>([&] { readFromAlice("too early"); }).find("<"),
            std::string::npos);
  // Built directly, because deliveryFromAlice() would rotate once more and deliver id 2 instead of
  // the key alice just made.
  runTask(receive(addressed(
      runTask(alice->e2ee().buildDistributionMessageFor(kGroup, kMe, ownDevice)))));
  EXPECT_EQ(readFromAlice("neu"), toBytes("neu"));
}

// --- Addressing

TEST_F(GroupsTest, ADeliveryForAnotherDeviceOrUserIsIgnoredWithoutError) {
  Pair pair = connect();
  const OrderedJson delivery = deliveryFromAlice();
  // Not even the sender's trust is looked at: the delivery is not this device's business.
  trustAlice(false);
  const std::string before = picture();
  struct Case {
    const char* name;
    const char* key;
    OrderedJson value;
  } cases[] = {
      {"another device", "recipientDeviceId", "other-device"},
      {"another user", "recipientUserId", "someone-else"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrderedJson json = delivery;
    json[c.key] = c.value;
    // A number here would raise a type error if the field were parsed, so a quiet return shows
    // that the address is checked first.
    json["encryptedKey"] = 17;  // unread
    runTask(receive(json));
    EXPECT_EQ(picture(), before);
  }
}

TEST_F(GroupsTest, ADeliveryWithoutRecipientDeviceIsRefusedAndChangesNothing) {
  connect();
  const OrderedJson delivery = deliveryFromAlice();
  const std::string before = picture();
  // A missing field and one of the wrong type, the number 7 or null, are treated alike and give
  // the same text, also when it is the user that is missing.
  struct Case {
    const char* name;
    std::vector<const char*> removed;
    std::optional<std::pair<const char*, OrderedJson>> replaced;
  } cases[] = {
      {"no recipient at all", {"recipientUserId", "recipientDeviceId"}, std::nullopt},
      {"no recipient device", {"recipientDeviceId"}, std::nullopt},
      {"no recipient user", {"recipientUserId"}, std::nullopt},
      {"recipient device not text", {}, std::pair<const char*, OrderedJson>{"recipientDeviceId", 7}},
      {"recipient user null", {}, std::pair<const char*, OrderedJson>{"recipientUserId", nullptr}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits a fresh copy, so the changes do not add up from one case to the next.
    OrderedJson json = delivery;
    for (const char* key : c.removed) json.erase(key);
    if (c.replaced) json[c.replaced->first] = c.replaced->second;
    EXPECT_EQ(errorText<StateError>(receive(json)),
              "Sender-key distribution without recipient device");
    EXPECT_EQ(picture(), before);
  }
  // Addressed, the very same delivery is taken.
  runTask(receive(delivery));
  EXPECT_EQ(readFromAlice("da"), toBytes("da"));
}

// --- The owner check and hostile input

TEST_F(GroupsTest, ADeliveryFromADeviceThatDoesNotVouchForTheKeyIsRefused) {
  connect();
  const OrderedJson delivery = deliveryFromAlice();
  const std::string before = picture();
  // Each case spoils one part of an otherwise good record. The first is still marked verified and
  // holds the right keys, so the pending change alone must be enough to refuse.
  struct Case {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"key change pending", [&] { trustAlice(true, clock->nowMicros()); }},
      {"unverified", [&] { trustAlice(false); }},
      {"another identity key", [&] { trustAlice(true, std::nullopt, Bytes(32, 7)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_EQ(errorText<StateError>(receive(delivery)), kOwnerNotVerified);
    // Puts the good record back, so that the next case fails for its own reason and not for this
    // one.
    trustAlice();
    EXPECT_EQ(picture(), before);
  }
  // A device without any trust record.
  EXPECT_EQ(errorText<StateError>(service->receiveSenderKeyDistribution(
                delivery, "unknown-device", kAlice, std::nullopt, std::nullopt)),
            kOwnerNotVerified);
  EXPECT_EQ(picture(), before);
  // A delivery that claims another sender's key than the device's own.
  OrderedJson forged = delivery;
  // The trust record is good again at this point, so the refusal comes from comparing the key
  // named in the delivery with the one recorded for the device.
  forged["senderId"] = base64Encode(Bytes(32, 9));
  EXPECT_EQ(errorText<StateError>(receive(forged)), kOwnerNotVerified);
  EXPECT_EQ(picture(), before);
}

TEST_F(GroupsTest, HostileDeliveryJsonGetsAClearErrorAndChangesNothing) {
  connect();
  const OrderedJson delivery = deliveryFromAlice();
  const std::string before = picture();
  // Replaces one field of a valid delivery, so the expected error can only come from that field.
  auto with = [&](const char* key, OrderedJson value) {
    OrderedJson json = delivery;
    json[key] = std::move(value);
    return json;
  };
  // The oversized base64 fields are valid base64, so only the length limit can refuse them with
  // this text. The reported size counts characters, not decoded bytes: 4000 times 'A' would decode
  // to 3000 bytes and is reported as 4000.
  struct Case {
    const char* name;
    OrderedJson json;
    std::string error;  // the text, or "" for any error of the delivery's own kinds
  } cases[] = {
      {"not an object", OrderedJson::array({1, 2}), "Sender-key distribution is not a JSON object"},
      {"text", "skd", "Sender-key distribution is not a JSON object"},
      {"key id as text", with("keyId", "0"), "\"keyId\" is not an integer"},
      {"key id fractional", with("keyId", 1.5), "\"keyId\" is not an integer"},
      {"group id a number", with("groupId", 5), "\"groupId\" is not a string"},
      {"sender id not base64", with("senderId", "@@@@"), "Invalid base64 data"},
      {"sealed key an object", with("encryptedKey", OrderedJson::object()),
       "\"encryptedKey\" is not a string"},
      {"sealed key not base64", with("encryptedKey", "%%%%"), "Invalid base64 data"},
      {"ephemeral key a list", with("x3dhEphemeralKey", OrderedJson::array()),
       "\"x3dhEphemeralKey\" is not a string"},
      {"one-time pre-key id as text", with("usedOneTimePreKeyId", "17"),
       "\"usedOneTimePreKeyId\" is not an integer"},
      {"huge sealed key", with("encryptedKey", std::string(2'000'000, 'A')),
       "Sender-key distribution field \"encryptedKey\" too large: 2000000 characters"},
      {"huge group id", with("groupId", std::string(100'000, 'g')),
       "Sender-key distribution field \"groupId\" too large: 100000 characters"},
      {"huge sender id", with("senderId", std::string(4'000, 'A')),
       "Sender-key distribution field \"senderId\" too large: 4000 characters"},
      {"huge KEM ciphertext", with("kemCiphertext", std::string(1'000'000, 'A')),
       "Sender-key distribution field \"kemCiphertext\" too large: 1000000 characters"},
      {"sealed key that is no frame", with("encryptedKey", base64Encode(Bytes(50, 1))), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays in place when nothing is thrown, and then fails both the comparison with a text and
    // the check for an open error.
    std::string error = "<no error>";
    try {
      runTask(receive(c.json));
    } catch (const nlohmann::json::exception& e) {
      // The library's exception derives from std::exception, so this handler has to come first.
      // Its marked text makes a leaked library error fail the case, even where the exact error is
      // left open.
      error = std::string("<json library error: ") + e.what() + ">";
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (c.error.empty()) {
      EXPECT_NE(error, "<no error>");
      EXPECT_EQ(error.find("json library"), std::string::npos) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(picture(), before);
  }
}

// --- The held session, the archives and a new responder session

TEST_F(GroupsTest, ADeliveryThatOnlyAnArchivedSessionOpensIsReadThereAndTheHeldSessionStays) {
  // Alice's delivery goes through the session this device replaced two days ago.
  Pair old = sessionPair();
  // Only alice gets the old session in memory; this device's half goes into the archive below, so
  // the two sides disagree about the current session.
  alice->service->putSession(kMe, ownDevice, old.alices);
  const OrderedJson delivery = deliveryFromAlice();
  // The entry is dated 2 * 86,400,000 = 172,800,000 ms before the clock's now. The state is
  // exported, so old.mine itself does not move and can later serve as the state before the
  // delivery.
  runTask(storage->saveSessionArchive(
      kAlice, alice->deviceId,
      {OrderedJson{{"archivedAt", clock->nowMillis() - 2 * kDayMs},
                   {"state", old.mine->exportState()}}}));
  Pair current = sessionPair();
  service->putSession(kAlice, alice->deviceId, current.mine);
  runTask(storage->saveSession(kAlice, alice->deviceId, current.mine->exportState()));
  const std::string heldBefore = stateOf(*current.mine);

  runTask(receive(delivery));
  EXPECT_EQ(readFromAlice("spät"), toBytes("spät"));
  EXPECT_TRUE(storedKeys());
  // A late delivery on a session Alice offered before the held one: read from the archive,
  // which keeps the advanced state, while the held session stays current as it was.
  EXPECT_EQ(service->session(kAlice, alice->deviceId), current.mine);
  EXPECT_EQ(stateOf(*current.mine), heldBefore);
  EXPECT_EQ(storedSession(), heldBefore);
  const auto archive = runTask(storage->loadSessionArchive(kAlice, alice->deviceId));
  // Still one entry: the advanced state took the place of the old one, and the held session was
  // not archived.
  ASSERT_EQ(archive.size(), 1u);
  EXPECT_NE(compactJson(archive[0]["state"]), compactJson(old.mine->exportState()));
  // The archived session advanced: the same delivery does not open a second time.
  EXPECT_NE(errorText<std::exception>(receive(delivery)), "<no error>");
}

TEST_F(GroupsTest, ADeliveryTheHeldSessionCannotOpenWithoutHandshakeFailsAndKeepsTheSession) {
  Pair other = sessionPair();
  // Alice seals through this pair first; connect() then replaces her half and gives this device
  // the matching new one. The delivery thus belongs to a session this device has never held or
  // archived.
  alice->service->putSession(kMe, ownDevice, other.alices);
  const OrderedJson delivery = deliveryFromAlice();
  Pair held = connect();
  // Gives the picture a sender key that could be lost, so that undoing too much would show as
  // well.
  runTask(service->rotateOwnSenderKey("mine"));
  const std::string before = picture();
  const std::string heldBefore = stateOf(*held.mine);

  const std::string error = errorText<std::exception>(receive(delivery));
  EXPECT_NE(error, "<no error>");
  EXPECT_EQ(picture(), before);
  EXPECT_EQ(stateOf(*service->session(kAlice, alice->deviceId)), heldBefore);
  EXPECT_EQ(logLines("[E2EE] Sender-Key-Distribution von alice konnte nicht verarbeitet werden (",
                     LogLevel::error),
            1);
  // The warning belongs to replacing a held session. Without a handshake there is nothing to
  // replace it with, so it must not be logged.
  EXPECT_EQ(logLines("[E2EE] Bestehende Session mit", LogLevel::warning), 0);
  // The held session still reads what alice sends through it.
  EXPECT_EQ(held.mine->decryptBytes(held.alices->encryptBytes(asBytes("noch da"))),
            toBytes("noch da"));
}

class ResponderGroupsTest : public GroupsTest {
 protected:
  void SetUp() override {
    GroupsTest::SetUp();
    if (HasFatalFailure()) return;
    // This device publishes its bundle; alice sets a session up from it, as the distribution
    // service does before it delivers the key.
    ASSERT_TRUE(runTask(service->uploadKeyBundle()).isOk());
    // Points into the recorded calls, so the bundle is copied out before further requests are
    // recorded. The loop does not stop at the first match: the latest upload counts.
    const RestCall* upload = nullptr;
    for (const auto& call : service->calls) {
      if (call.method == "POST" && call.path == "/api/v1/users/u1/key-bundle") upload = &call;
    }
    ASSERT_TRUE(upload);
    bundle = offeredBundle(*upload, kMe);
    oneTimePreKeyId = bundle["one_time_pre_keys"][0]["id"].get<int64_t>();
    // The base fixture records trust on this device only; here alice gets the matching record of
    // this device's keys.
    runTask(alice->storage->saveTrustedIdentity(kMe, ownDevice,
                                                base64Encode(service->identity()->publicKey),
                                                service->signer()->publicKeyBase64(), true));
  }

  // Alice's first delivery through a new initiator session: it carries the handshake.
  OrderedJson firstDelivery() {
    // Drops alice's half of any earlier session so that the new one is the one that seals. This
    // device keeps its own half, which is how the tests below get a held session that cannot open
    // the delivery.
    alice->e2ee().removeSession(kMe, ownDevice);
    const ApiResult<std::monostate> established =
        runTask(alice->e2ee().establishSession(kMe, bundle, ownDevice));
    // EXPECT instead of ASSERT, because ASSERT needs a function that returns void.
    EXPECT_TRUE(established.isOk());
    const OrderedJson delivery = deliveryFromAlice();
    EXPECT_TRUE(delivery.contains("x3dhEphemeralKey"));
    EXPECT_TRUE(delivery.contains("kemCiphertext"));
    EXPECT_EQ(delivery["usedOneTimePreKeyId"], oneTimePreKeyId);
    return delivery;
  }

  OrderedJson bundle;
  int64_t oneTimePreKeyId = 0;
};

TEST_F(ResponderGroupsTest, AFirstDeliveryWithHandshakeSetsUpTheResponderAndStoresTheKey) {
  const OrderedJson delivery = firstDelivery();
  const int64_t usageBefore = service->otpkUsageCount();
  runTask(receive(delivery));

  const std::shared_ptr<AppRatchet> fresh = service->session(kAlice, alice->deviceId);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(storedSession(), stateOf(*fresh));
  // While the handshake is in progress the pre-key id is noted as pending. Once the first message
  // has opened, the note is cleared, the pre-key is deleted so that it cannot serve twice, and the
  // usage count goes up by one.
  EXPECT_FALSE(service->pendingOneTimePreKey(kAlice, alice->deviceId));
  EXPECT_FALSE(runTask(storage->loadOneTimePreKey(oneTimePreKeyId)));
  EXPECT_EQ(service->otpkUsageCount(), usageBefore + 1);
  EXPECT_TRUE(storedKeys());
  EXPECT_EQ(readFromAlice("willkommen"), toBytes("willkommen"));
  // The bundle was read without taking a one-time pre-key from the server.
  ASSERT_EQ(service->count("GET", "/key-bundle"), 1);
  // The check above guarantees at least one call, so back() is valid. It also shows that the
  // bundle fetch was the last request: a later one would have another query.
  EXPECT_EQ(service->calls.back().query,
            (QueryParams{{"device_id", alice->deviceId}, {"consume_otpk", "false"}}));
  // Both sides go on through the new session.
  const Bytes reply = fresh->encryptBytes(asBytes("danke"));
  // So far messages went from alice to this device; this one goes back and shows that both sending
  // directions work.
  EXPECT_EQ(alice->e2ee().session(kMe, ownDevice)->decryptBytes(reply), toBytes("danke"));
}

TEST_F(ResponderGroupsTest, TheHandshakeOfTheCarryingRecordServesWhenTheDeliveryHasNone) {
  OrderedJson delivery = firstDelivery();
  const std::string ephemeral = delivery["x3dhEphemeralKey"].get<std::string>();
  // Only these two fields can come from the carrying record. The KEM ciphertext stays in the
  // delivery, as receive() has no argument for it.
  delivery.erase("x3dhEphemeralKey");
  delivery.erase("usedOneTimePreKeyId");
  // The id is a number in the delivery's JSON but text in the carrying record, so it is passed as
  // a string here.
  runTask(receive(delivery, std::to_string(oneTimePreKeyId), ephemeral));
  ASSERT_TRUE(service->session(kAlice, alice->deviceId));
  EXPECT_FALSE(runTask(storage->loadOneTimePreKey(oneTimePreKeyId)));
  EXPECT_EQ(readFromAlice("auch so"), toBytes("auch so"));
}

TEST_F(ResponderGroupsTest, AHeldSessionThatCannotOpenIsReplacedAndArchived) {
  Pair old = connect();
  // Kept as text before the delivery comes, so it can show that the failed try on this session did
  // not move the state that gets archived.
  const std::string oldState = stateOf(*old.mine);
  const OrderedJson delivery = firstDelivery();
  runTask(receive(delivery));

  const std::shared_ptr<AppRatchet> fresh = service->session(kAlice, alice->deviceId);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, old.mine);
  EXPECT_EQ(storedSession(), stateOf(*fresh));
  const auto archive = runTask(storage->loadSessionArchive(kAlice, alice->deviceId));
  ASSERT_EQ(archive.size(), 1u);
  EXPECT_EQ(compactJson(archive[0]["state"]), oldState);
  EXPECT_EQ(readFromAlice("neu"), toBytes("neu"));
  // The text is matched up to the opening bracket, so the reason given inside it may vary.
  EXPECT_EQ(logLines("[E2EE] Bestehende Session mit alice/" + alice->deviceId +
                         " konnte die Sender-Key-Distribution nicht verarbeiten (",
                     LogLevel::warning),
            1);
}

TEST_F(ResponderGroupsTest, AFailedReceiveLeavesSessionsAndSenderKeysAsTheyWere) {
  Pair held = connect();
  runTask(service->rotateOwnSenderKey("mine"));
  OrderedJson delivery = firstDelivery();
  // Neither the held session nor the new one opens it.
  Bytes sealed = base64Decode(delivery["encryptedKey"].get<std::string>());
  // Flips one bit, for example 0x4a to 0x4b. Length, base64, owner and handshake stay valid, so
  // the failure comes late: after a new session was set up, when there is the most to undo.
  sealed.back() ^= 0x01;
  delivery["encryptedKey"] = base64Encode(sealed);
  // Includes the one-time pre-key, which setting up the new session would use up and which must
  // still be kept after the failure.
  const std::string before = picture(oneTimePreKeyId);

  // On its own, and inside a caller's transaction that records the failure and goes on.
  EXPECT_NE(errorText<std::exception>(receive(delivery)), "<no error>");
  EXPECT_EQ(picture(oneTimePreKeyId), before);
  // Counted before the further tries below, which may log the same line again.
  EXPECT_EQ(logLines("[E2EE] Sender-Key-Distribution von alice konnte auch nach "
                     "X3DH-Neuetablierung nicht verarbeitet werden: ",
                     LogLevel::error),
            1);
  const std::shared_ptr<AppRatchet> heldObject = service->session(kAlice, alice->deviceId);
  // Swallows the error, so the surrounding transaction ends normally and keeps its changes. The
  // failed receive has to undo its own part within it; returning false tells that the failure
  // really happened.
  auto caller = [&]() -> Task<bool> {
    try {
      co_await receive(delivery);
    } catch (const std::exception&) {
      co_return false;
    }
    co_return true;
  };
  EXPECT_FALSE(runTask(service->cryptoTransaction(caller)));
  EXPECT_EQ(picture(oneTimePreKeyId), before);
  // The very same object must be back in place, since a caller may still hold a pointer to it.
  EXPECT_EQ(service->session(kAlice, alice->deviceId), heldObject);

  // And a bundle that cannot be read fails before any session is set up, as cleanly.
  serveAliceBundle = false;
  EXPECT_EQ(errorText<StateError>(receive(delivery)),
            "No session for sender alice and could not fetch key bundle: Not found");
  EXPECT_EQ(picture(oneTimePreKeyId), before);
  EXPECT_FALSE(runTask(service->cryptoTransaction(caller)));
  EXPECT_EQ(picture(oneTimePreKeyId), before);
  // The held session still reads what alice sends through it.
  EXPECT_EQ(service->session(kAlice, alice->deviceId)
                ->decryptBytes(held.alices->encryptBytes(asBytes("noch da"))),
            toBytes("noch da"));
}
