// Pairwise session set-up between real parties: each party is an encryption service over its own
// secure box on disk, with its own identity and ML-DSA key, publishing its real pre-key bundle
// into a scripted key-bundle directory that hands bundles out the way the server does. Device
// lists come from the in-process test server. Covers the initiator's bundle checks, the
// responder's pre-key checks, the device gates and the round trip of a first message.
#include <map>

#include "crypto/bundle_authentication.h"
#include "integration/support/server_fixture.h"
#include "e2ee/e2ee_test_support.h"
#include "testserver/test_server.h"

using namespace varnel;
using namespace varnel::test;

namespace {

// Seven days in seconds (7 * 86400). The validity cases below use it as the longest lifetime still
// accepted for a one-time pre-key: exactly this span passes, and one second more is refused.
constexpr int64_t kWeek = 604800;
// One text answers several different causes: no trust record, an unverified one, a pending key
// change, a record without an ML-DSA key, and a bundle whose ML-DSA key differs from the recorded
// one. A test that sees it therefore can't tell from the text alone which of these applied.
constexpr const char* kUntrusted =
    "Verify this device\u2019s post-quantum safety number before communicating";
// Returned bare by establishSessionBob and again by the incoming gate, there behind the prefix
// "Session establishment failed: ". Both tests share this constant so that the two texts can't
// drift apart.
constexpr const char* kGoneOneTimeKey =
    "Der f\u00fcr diese Nachricht verwendete Einmal-Schl\u00fcssel ist auf diesem Ger\u00e4t "
    "nicht mehr vorhanden.";

// The first pair with the key wins. An absent key gives nullopt rather than an empty string, which
// the consume_otpk check in the directory depends on.
std::optional<std::string> queryValue(const QueryParams& query, const std::string& key) {
  for (const auto& [k, v] : query) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// What the server's key-bundle routes hold: each device's published upload, from which every
// fetch offers the first one-time pre-key still there and, unless told otherwise, removes it.
class BundleDirectory {
 public:
  // Keyed by user and device. The stored upload is live state: offer() takes one-time pre-keys out
  // of it in place, and a new upload for the same pair replaces it whole, including whatever keys
  // were left.
  std::map<PeerKey, OrderedJson> published;
  // Applied to every bundle handed out; a test turns a real bundle into a hostile one.
  std::function<void(OrderedJson&)> tamper;

  // Stands in for the server on the calls a party's service makes. A path that doesn't match and a
  // device with nothing published both fall through to the same 404, whose "Not found" text shows
  // up again in the error and log texts the tests expect.
  ApiResult<OrderedJson> answer(const RestCall& call, const std::string& caller) {
    static const std::string prefix = "/api/v1/users/";
    static const std::string suffix = "/key-bundle";
    if (call.method == "GET" && call.path == "/api/v1/users/me") {
      return ApiOk<OrderedJson>{OrderedJson{{"id", caller}}, 200};
    }
    const std::string& path = call.path;
    // The size test comes before the suffix comparison, so the subtraction there can't wrap around
    // and the user part can't be empty. For "/api/v1/users/bob/key-bundle" the prefix takes 14
    // characters and the suffix 11, which leaves 28 - 25 = 3 for "bob".
    if (path.rfind(prefix, 0) == 0 && path.size() > prefix.size() + suffix.size() &&
        path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
      const std::string user =
          path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
      if (call.method == "POST") {
        // The user comes from the path but the device from the body, so the two together form the
        // key that later fetches look up.
        published[{user, call.body["device_id"].get<std::string>()}] = call.body;
        return ApiOk<OrderedJson>{OrderedJson{{"status", "ok"}}, 200};
      }
      const std::string device = queryValue(call.query, "device_id").value_or("");
      // Consuming is the default: a missing parameter is nullopt, which differs from "false" and
      // so counts as yes. Only the exact text "false" leaves the key in place.
      const bool consume = queryValue(call.query, "consume_otpk") != "false";
      std::optional<OrderedJson> bundle = offer(user, device, consume);
      if (bundle) {
        // The change is made to the copy being handed out, after offer() has done its work. The
        // published upload stays genuine, and a fetch that ends in a hostile bundle has still used
        // up a one-time pre-key.
        if (tamper) tamper(*bundle);
        return ApiOk<OrderedJson>{*bundle, 200};
      }
    }
    return ApiError{"Not found", 404, OrderedJson{{"message", "Not found"}}};
  }

  // The server's answer shape for one device's bundle.
  std::optional<OrderedJson> offer(const std::string& user, const std::string& device,
                                   bool consume) {
    // A lookup with find rather than operator[], so that asking for an unknown device doesn't
    // create an empty upload for it.
    auto it = published.find({user, device});
    if (it == published.end()) return std::nullopt;
    OrderedJson& body = it->second;
    OrderedJson offered = OrderedJson::array();
    OrderedJson& held = body["one_time_pre_keys"];
    if (!held.empty()) {
      offered.push_back(held.front());
      // The entry was copied into the offer on the line before, so erasing it here doesn't affect
      // the answer. Without the erase the next fetch offers the same key again, which is what
      // bundleOf() relies on to give each test case the same starting bundle.
      if (consume) held.erase(held.begin());
    }
    // Counted now: the lookups below may add keys to body and move what held refers to.
    const auto available = static_cast<int64_t>(held.size());
    OrderedJson answer = OrderedJson::object();
    answer["user_id"] = user;
    answer["device_id"] = device;
    // A field missing from the upload is handed out as null instead of failing, because the
    // non-const operator[] inserts it. TheIncomingGateRefusesWithItsReasons makes use of this with
    // an upload that has almost no fields.
    for (const char* key : {"identity_key", "signed_pre_key", "signed_pre_key_signature"}) {
      answer[key] = body[key];
    }
    answer["one_time_pre_keys"] = std::move(offered);
    answer["kem_pre_key"] = body["kem_pre_key"];
    answer["kem_pre_key_signature"] = body["kem_pre_key_signature"];
    answer["pq_public_key"] = body["pq_public_key"];
    // Counts what is left after this fetch. With three keys held, a consuming fetch reports 2,
    // while one that doesn't consume reports 3 and so includes the key it has just offered.
    answer["available_pre_keys"] = available;
    return answer;
  }

  // Returns 0 both for a device that never published and for one whose keys have run out. Tests
  // take the number before a step and compare it afterwards.
  size_t held(const std::string& user, const std::string& device) {
    auto it = published.find({user, device});
    return it == published.end() ? 0 : it->second["one_time_pre_keys"].size();
  }
};

// One installation of one account.
struct Party {
  std::string userId;
  std::string deviceId;
  std::shared_ptr<KestStorage> box;
  std::shared_ptr<KestStorage> settings;
  std::shared_ptr<SwitchableStorageBackend> secure;
  std::shared_ptr<StorageService> storage;
  // Shared with the service built in addParty, so a test that calls generateKeyPair on it changes
  // the key the service signs and publishes with, without a restart.
  std::shared_ptr<Signer> signer = std::make_shared<Signer>();
  std::shared_ptr<InMemoryTokenStore> tokens = std::make_shared<InMemoryTokenStore>();
  std::shared_ptr<ApiService> api;
  // Declared last, and so destroyed first, before the storage, signer and api it was built on.
  std::unique_ptr<ScriptedE2eeService> service;

  E2eeService& e2ee() { return *service; }
  // Dereferences the identity, so it may be called only after the service's init() has run.
  std::string identityKey() const { return base64Encode(service->identity()->publicKey); }
  // Read from the signer at each call. After a new key pair was generated this gives the new key,
  // while trust records and sessions made earlier still name the old one.
  std::string pqKey() const { return *signer->publicKeyBase64(); }
};

// Starts each test with alice and bob installed and published, but with no trust between them in
// either direction. A test has to call trust() for each direction it needs, and leaving one out is
// how several refusals are produced.
class EstablishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_dir.init());
    sodium->init();
    // The log service is one instance for the whole process. The tests count exact numbers of log
    // lines, so lines left by an earlier test would break them.
    LogService::instance().clear();
    testserver::TestServerOptions options;
    options.certificate = testCertificates().server;
    options.privateKey = testCertificates().key;
    server = std::make_unique<testserver::TestServer>(options);
    // Port 0 lets the system choose a free port. The parties learn the real address later through
    // baseUrl(), so this has to come before any addParty call.
    ASSERT_NE(server->listenLocal(0), 0) << "test server could not listen";
    for (const char* user : {"alice", "bob", "dave"}) {
      testserver::User& account =
          server->state().createUser(std::string(user) + "@example.org", "password");
      // Replaces the id given at creation with the plain name, so that sessions, device
      // registration and key-bundle paths can all be addressed as "alice" or "bob". dave gets an
      // account but no installation, which makes him the user without devices.
      account.id = user;
    }
    alice = addParty("alice", "alice1");
    bob = addParty("bob", "bob1");
  }

  void TearDown() override {
    for (auto& party : parties) {
      // The service goes first, while the storage it works on is still open. Only then is the
      // secure box detached and the settings box closed. The server is stopped after the parties,
      // whose api objects point at it.
      party->service.reset();
      runTask(party->secure->detach());
      runTask(party->settings->close());
    }
    parties.clear();
    server.reset();
    drainEvents();
  }

  // A new installation of `user`, started, registered with the server and with its bundle
  // published.
  Party* addParty(const std::string& user, const std::string& label) {
    // The steps follow what each one needs: the boxes are attached and the user and clock set
    // before init() loads or creates the identity, the signer has its key before the bundle is
    // signed, and the device id is read only once the service has started.
    auto party = std::make_unique<Party>();
    Party& p = *party;
    p.userId = user;
    // The label goes into the names of both boxes, so two installations of one account, such as
    // bob1 and bob2, keep separate stores. The settings box is opened without a key.
    p.box = std::make_shared<KestStorage>(label + "_secure", Bytes(32, 0x42));
    p.settings = std::make_shared<KestStorage>(label + "_prefs", std::nullopt);
    p.secure = std::make_shared<SwitchableStorageBackend>();
    runTask(p.secure->attach(p.box));
    p.storage = std::make_shared<StorageService>(p.settings, p.secure);
    p.storage->setCurrentUserId(user);
    // Storage and service are given the same clock object, so one advanceSeconds call moves time
    // for both and for each party alike.
    p.storage->setClock(clock);
    p.signer->generateKeyPair();
    ApiServiceOptions apiOptions;
    // The test server presents a certificate from the test set, so the client has to be told to
    // accept the authority belonging to it.
    apiOptions.trustAnchors = QList<QSslCertificate>{testCertificates().ca};
    p.api = std::make_shared<ApiService>(p.tokens, apiOptions);
    p.api->updateBaseUrl(server->baseUrl());
    p.tokens->setAccessToken(server->state().startSession(user).accessToken);
    p.service = std::make_unique<ScriptedE2eeService>(p.api, p.signer, sodium, p.storage, clock);
    p.service->currentUserId = user;
    // The user name is captured by value because the service keeps this function long after
    // addParty has returned. All parties answer from the same directory, which is how one party's
    // upload reaches another party's fetch.
    p.service->answer = [this, user](const RestCall& call) { return directory.answer(call, user); };
    runTask(p.service->init());
    // The id comes from the service and not from the label, which serves as the display name.
    // Tests must therefore go through deviceId and can't write "bob1" where an id is expected.
    p.deviceId = runTask(p.service->deviceIdentity().deviceId());
    // Puts the device on the server's list, which the gates for all devices read. This is separate
    // from publishing a bundle: a device can be listed and yet have none, as the rollback test
    // arranges.
    server->state().devices.registerDevice(user, p.deviceId, label, "linux",
                                           server->state().nowIso());
    const ApiResult<OrderedJson> published = runTask(p.service->uploadKeyBundle());
    // EXPECT rather than ASSERT, because ASSERT returns without a value and can't be used in a
    // function that returns a pointer.
    EXPECT_TRUE(published.isOk());
    parties.push_back(std::move(party));
    return parties.back().get();
  }

  // `who` records `of`'s device as verified (or as told) with its current keys.
  void trust(Party& who, const Party& of, bool verified = true,
             std::optional<int64_t> changedAt = std::nullopt,
             std::optional<std::string> pqKey = std::string()) {
    // The pqKey argument has three meanings. The empty default stands for the key the device has
    // now, nullopt writes a record without an ML-DSA key, and any other text is stored as given.
    // The current key is looked up at the moment of the call, so a record doesn't follow a later
    // key change until trust() is called again.
    runTask(who.storage->saveTrustedIdentity(
        of.userId, of.deviceId, of.identityKey(),
        pqKey && pqKey->empty() ? std::optional<std::string>(of.pqKey()) : pqKey, verified,
        changedAt));
  }

  // The bundle of `of`'s device as the server hands it out, without consuming its key.
  OrderedJson bundleOf(Party& of) { return *directory.offer(of.userId, of.deviceId, false); }

  // Signs the bundle's first one-time pre-key entry anew with `of`'s ML-DSA key, over the values
  // it now holds, so that a test reaches the checks behind the signature.
  void resign(OrderedJson& bundle, const Party& of) {
    // A reference into the bundle, so the new signature lands in the bundle itself. Everything
    // signed is read from the bundle as changed, except the user and device ids, which come from
    // the party. The ratchet profile and kem_pre_key are not among the values passed on.
    OrderedJson& entry = bundle["one_time_pre_keys"][0];
    entry["kem_signature"] = of.signer->signBytes(bundleSignatureInput(
        of.userId, of.deviceId, bundle["identity_key"].get<std::string>(),
        bundle["signed_pre_key"].get<std::string>(), entry["kem_key"].get<std::string>(),
        bundle["pq_public_key"].get<std::string>(), entry["id"].get<int64_t>(),
        entry["key"].get<std::string>(), entry["issued_at"].get<int64_t>(),
        entry["expires_at"].get<int64_t>()));
  }

  // Folds success and failure into one string, so that a case table can hold either in a single
  // column; "<ok>" stands for success.
  std::string establishError(Party& from, const Party& to, const OrderedJson& bundle) {
    const ApiResult<std::monostate> result =
        runTask(from.e2ee().establishSession(to.userId, bundle, to.deviceId));
    if (result.isOk()) {
      EXPECT_EQ(result.ok()->statusCode, 200);
      return "<ok>";
    }
    // These refusals are made on the device itself and carry status 0, unlike an answer from the
    // directory such as its 404.
    EXPECT_EQ(result.error()->statusCode, 0);
    return result.error()->message;
  }

  // The first message from `from` to `to` through the initiator session, and what it carries.
  struct FirstMessage {
    Bytes ciphertext;
    Bytes ephemeralKey;
    Bytes kemCiphertext;
    int64_t oneTimePreKeyId;
  };
  // Needs a session that `from` started as initiator. Only such a session has the ephemeral key,
  // KEM ciphertext and pre-key id that the responder must be given along with the message.
  FirstMessage firstMessage(Party& from, const Party& to, std::string_view text) {
    auto session = from.e2ee().session(to.userId, to.deviceId);
    EXPECT_TRUE(session);
    const SessionState* state = session->state();
    // The handshake values are copied out before encrypting, so nothing that encryption does to
    // the session state can alter them. The empty first member is the ciphertext, filled in below.
    FirstMessage first{
        {}, *state->x3dhEphemeralPublic, *state->kemCiphertext, *state->usedOneTimePreKeyId};
    first.ciphertext = session->encryptBytes(asBytes(text));
    return first;
  }

  // Looks at the stored copy, whereas e2ee().session() looks at the one in memory. Tests check
  // both, because a session on the responder's side exists in memory before it is stored.
  bool storedSession(Party& party, const Party& peer) {
    return runTask(party.storage->loadSession(peer.userId, peer.deviceId)).has_value();
  }
  // Clears all three places a session can be: memory, the stored copy and the archive, which is
  // overwritten with an empty list. Trust records and the one-time key usage count stay as they
  // were.
  void dropSession(Party& party, const Party& peer) {
    party.e2ee().removeSession(peer.userId, peer.deviceId);
    runTask(party.storage->deleteSession(peer.userId, peer.deviceId));
    runTask(party.storage->saveSessionArchive(peer.userId, peer.deviceId, {}));
  }

  // Declared first and so removed last, after everything that keeps files in it.
  TempKestDir m_dir;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<SodiumProvider> sodium = std::make_shared<SodiumProvider>();
  std::unique_ptr<testserver::TestServer> server;
  // Declared before the parties, whose services hold functions that refer to it.
  BundleDirectory directory;
  // Holds pointers rather than Party objects, so the raw pointers given out by addParty, including
  // alice and bob below, stay valid when the vector grows.
  std::vector<std::unique_ptr<Party>> parties;
  Party* alice = nullptr;
  Party* bob = nullptr;
};

}  // namespace

// --- Small pieces

TEST(SessionEnsureErrorTest, TextForm) {
  EXPECT_EQ(toString(SessionEnsureError::establishFailed), "SessionEnsureError.establishFailed");
}

// Each refused case has at least one reason of its own. The verified flag must be the boolean
// true, so the text "true" doesn't count, and a changedAt value makes even a verified record with
// a key unusable.
TEST(UsableTrustRecordTest, NeedsVerifiedUnchangedAndAnMlDsaKey) {
  const OrderedJson good{{"identityKey", "ik"}, {"verified", true}, {"pqPublicKey", "pq"}};
  struct Case {
    const char* name;
    std::optional<OrderedJson> record;
    bool usable;
  } cases[] = {
      {"verified with its key", good, true},
      {"absent", std::nullopt, false},
      {"not an object", OrderedJson::array(), false},
      {"unverified", OrderedJson{{"identityKey", "ik"}, {"verified", false}, {"pqPublicKey", "pq"}},
       false},
      {"verified as text", OrderedJson{{"verified", "true"}, {"pqPublicKey", "pq"}}, false},
      {"key change pending",
       OrderedJson{
           {"verified", true}, {"pqPublicKey", "pq"}, {"changedAt", "2026-01-01T00:00:00Z"}},
       false},
      {"no ML-DSA key", OrderedJson{{"identityKey", "ik"}, {"verified", true}}, false},
      {"ML-DSA key not text", OrderedJson{{"verified", true}, {"pqPublicKey", 5}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isUsableTrustRecord(c.record), c.usable);
  }
}

// --- The round trip

TEST_F(EstablishTest, AFirstMessageOpensOnTheResponderAndBothSidesTalk) {
  // Both directions are needed. Alice's record of Bob lets her take his bundle and start the
  // session, and Bob's record of Alice lets him accept her handshake.
  trust(*alice, *bob);
  trust(*bob, *alice);
  const size_t offered = directory.held("bob", bob->deviceId);

  EXPECT_EQ(runTask(alice->e2ee().ensureSessionsForAllDevices("bob")),
            std::vector<std::string>{bob->deviceId});
  // The initiator's session is stored at once and carries the handshake for its first message.
  EXPECT_EQ(directory.held("bob", bob->deviceId), offered - 1);
  // The initiator's side is written without waiting for an answer. The responder's side behaves
  // differently further down and is stored only after it has read a message.
  EXPECT_TRUE(storedSession(*alice, *bob));
  // This pointer is kept to the end of the test, where the same session object opens Bob's reply.
  auto initiator = alice->e2ee().session("bob", bob->deviceId);
  ASSERT_TRUE(initiator);
  const SessionState* state = initiator->state();
  EXPECT_TRUE(initiator->hasHybridRatchet());
  EXPECT_TRUE(state->isPostQuantum);
  EXPECT_EQ(state->remotePqPublicKey, bob->pqKey());
  // The directory offers the first entry of the published list, and in a fresh upload that entry
  // has the id 0.
  EXPECT_EQ(state->usedOneTimePreKeyId, 0);
  ASSERT_TRUE(state->kemCiphertext);
  EXPECT_EQ(state->kemCiphertext->size(), PqKem::kCiphertextBytes);
  EXPECT_EQ(alice->e2ee().otpkUsageCount(), 1);
  EXPECT_EQ(logLines("[E2EE establishSession] Session f\u00fcr bob/" + bob->deviceId +
                         " erfolgreich etabliert und persistiert",
                     LogLevel::debug),
            1);
  // A second send reuses it: no further bundle is fetched.
  EXPECT_EQ(runTask(alice->e2ee().ensureSessionsForAllDevices("bob")).size(), 1u);
  // Counts Alice's fetches over the whole test. The value is still 1, so the second call found the
  // held session usable.
  EXPECT_EQ(alice->service->count("GET", "/key-bundle"), 1);

  const FirstMessage first = firstMessage(*alice, *bob, "Hallo Bob");
  ASSERT_TRUE(runTask(bob->storage->loadOneTimePreKey(first.oneTimePreKeyId)));
  Bytes opened;
  // The handshake, the first decryption and the commit run as one transaction. The lambda needs a
  // name and must live until runTask returns, because a coroutine lambda reaches its captures
  // through the lambda object. Checks inside it use EXPECT, since ASSERT contains a plain return,
  // which a coroutine doesn't allow.
  auto respond = [&]() -> Task<void> {
    const ApiResult<std::monostate> result = co_await bob->e2ee().establishSessionBob(
        "alice", first.ephemeralKey, alice->service->identity()->publicKey, alice->deviceId,
        first.kemCiphertext, first.oneTimePreKeyId);
    EXPECT_TRUE(result.isOk());
    // Pending until a message was read with it.
    EXPECT_EQ(bob->e2ee().pendingOneTimePreKey("alice", alice->deviceId), first.oneTimePreKeyId);
    const std::optional<OrderedJson> stored =
        co_await bob->storage->loadSession("alice", alice->deviceId);
    EXPECT_FALSE(stored);
    auto session = bob->e2ee().session("alice", alice->deviceId);
    // Reading the message comes before the commit on purpose: it is the proof that the handshake
    // was right. Until then neither the session is stored nor the one-time pre-key given up.
    opened = session->decryptBytes(first.ciphertext);
    co_await bob->e2ee().commitInboundSession("alice", alice->deviceId, session);
  };
  runTask(bob->e2ee().cryptoTransaction(respond));
  EXPECT_EQ(opened, toBytes("Hallo Bob"));
  // The commit did three things at once: it cleared the pending mark, stored the session and
  // deleted the one-time pre-key's record, so the same handshake can't be completed a second time.
  EXPECT_FALSE(bob->e2ee().pendingOneTimePreKey("alice", alice->deviceId));
  EXPECT_TRUE(storedSession(*bob, *alice));
  EXPECT_FALSE(runTask(bob->storage->loadOneTimePreKey(first.oneTimePreKeyId)));
  EXPECT_EQ(bob->e2ee().otpkUsageCount(), 1);
  // The session remembers the peer's ML-DSA key it was made under. The gates compare this with the
  // trust record later to decide whether the session may still be used.
  EXPECT_EQ(bob->e2ee().session("alice", alice->deviceId)->state()->remotePqPublicKey,
            alice->pqKey());

  // The answer goes the other way through the same pair of sessions.
  const Bytes reply = bob->e2ee().session("alice", alice->deviceId)->encryptBytes(asBytes("Hi"));
  EXPECT_EQ(initiator->decryptBytes(reply), toBytes("Hi"));
}

TEST_F(EstablishTest, TheIncomingGateSetsUpTheResponderAndReusesWhatMatches) {
  trust(*alice, *bob);
  trust(*bob, *alice);
  ASSERT_TRUE(runTask(alice->e2ee().ensureSessionForDevice("bob", bob->deviceId)));
  const FirstMessage first = firstMessage(*alice, *bob, "eins");

  Bytes opened;
  auto receive = [&]() -> Task<void> {
    // The gate takes the handshake values in their message form: the pre-key id as decimal text
    // and the ephemeral key as base64, with the KEM ciphertext as raw bytes. Inside a transaction,
    // as with the direct call, because the session has yet to be committed.
    auto session = co_await bob->e2ee().ensureSessionForIncoming(
        first.kemCiphertext, alice->deviceId, "alice", std::to_string(first.oneTimePreKeyId),
        base64Encode(first.ephemeralKey));
    opened = session->decryptBytes(first.ciphertext);
    co_await bob->e2ee().commitInboundSession("alice", alice->deviceId, session);
  };
  runTask(bob->e2ee().cryptoTransaction(receive));
  EXPECT_EQ(opened, toBytes("eins"));
  // The sender's identity key was read from its bundle without taking a one-time pre-key.
  ASSERT_EQ(bob->service->calls.back().path, "/api/v1/users/alice/key-bundle");
  // A consuming fetch here would cost Alice one of her one-time pre-keys for each new sender she
  // writes to, though only her identity key is wanted.
  EXPECT_EQ(queryValue(bob->service->calls.back().query, "consume_otpk"), "false");
  const int fetches = bob->service->count("GET", "/key-bundle");

  // A later message finds the held session; nothing is fetched.
  const Bytes second = alice->e2ee().session("bob", bob->deviceId)->encryptBytes(asBytes("zwei"));
  // No handshake values are passed, as with any message after the first. The gate can therefore
  // answer only from the session it already holds, and the next check confirms it is the very same
  // object.
  auto held = runTask(bob->e2ee().ensureSessionForIncoming(std::nullopt, alice->deviceId, "alice",
                                                           std::nullopt, std::nullopt));
  EXPECT_EQ(held, bob->e2ee().session("alice", alice->deviceId));
  EXPECT_EQ(held->decryptBytes(second), toBytes("zwei"));
  EXPECT_EQ(bob->service->count("GET", "/key-bundle"), fetches);
}

// --- The initiator's bundle checks

TEST_F(EstablishTest, HostileOrStaleBundlesAreRefusedWithTheirReason) {
  // One direction is enough, because only Alice's side as initiator is under test here.
  trust(*alice, *bob);
  const int64_t now = clock->nowSeconds();
  const std::string refused = "Secure session refused: Bad state: ";
  const std::string validity = refused + "Expired or unsupported one-time pre-key validity";
  const std::string unauthenticated =
      refused + "Missing or invalid authenticated PQ bundle; update and verify the device";
  // Sets both times and signs again, so a refusal comes from the times themselves and not from a
  // broken signature. The inner function captures the two numbers by value because it runs long
  // after this call has ended.
  auto times = [&](int64_t issued, int64_t expires) {
    return [this, issued, expires](OrderedJson& b) {
      b["one_time_pre_keys"][0]["issued_at"] = issued;
      b["one_time_pre_keys"][0]["expires_at"] = expires;
      resign(b, *bob);
    };
  };
  // Changes one field of the offered entry and leaves the signature as it was. It suits values
  // that have to be refused whether or not anyone signed them.
  auto entryValue = [](const char* key, OrderedJson value) {
    return [key, value](OrderedJson& b) { b["one_time_pre_keys"][0][key] = value; };
  };
  auto bundleValue = [](const char* key, OrderedJson value) {
    return [key, value](OrderedJson& b) { b[key] = value; };
  };
  // A real ML-DSA key from a second signer. It is well formed, so what refuses it is the
  // comparison with the verified key and not a failure to read it.
  const std::string otherPq = [] {
    Signer other;
    other.generateKeyPair();
    return *other.publicKeyBase64();
  }();

  // The times are checked to the second. A key may be issued up to 300 s ahead of the clock, so
  // now + 300 passes and now + 301 doesn't. It must expire strictly later than now and last at
  // most kWeek: now - 604799 to now + 1 is exactly 604800 s and passes, while now - 10 to now +
  // 604791 is 604801 s and is refused.
  struct Case {
    const char* name;
    std::function<void(OrderedJson&)> change;
    std::string expected;
  } cases[] = {
      {"as published", [](OrderedJson&) {}, "<ok>"},
      {"issued 300 s ahead", times(now + 300, now + 300 + kWeek), "<ok>"},
      {"issued 301 s ahead", times(now + 301, now + 301 + kWeek), validity},
      {"expires one second from now", times(now - kWeek + 1, now + 1), "<ok>"},
      {"expires this second", times(now - kWeek, now), validity},
      {"valid for a week and a second", times(now - 10, now - 10 + kWeek + 1), validity},
      {"issued at the epoch", times(0, 100), validity},
      {"issued after it expires", times(now + 10, now + 5), validity},
      {"issued_at as text", entryValue("issued_at", std::to_string(now)), validity},
      {"issued_at as a float", entryValue("issued_at", static_cast<double>(now)), validity},
      {"expires_at beyond 64 bits", entryValue("expires_at", UINT64_MAX), validity},
      {"older KEM pre-key kind", bundleValue("kem_pre_key", "one-time-v2"), validity},
      {"other ML-DSA key than the verified one", bundleValue("pq_public_key", otherPq),
       refused + kUntrusted},
      {"no ML-DSA key", bundleValue("pq_public_key", nullptr), refused + kUntrusted},
      {"classical ratchet profile", entryValue("ratchet_profile", "messenger-dr-v1"),
       refused + "Das Ger\u00e4t muss f\u00fcr den PQ-Ratchet aktualisiert werden"},
      {"no one-time pre-key", bundleValue("one_time_pre_keys", OrderedJson::array()),
       refused + "No post-quantum one-time pre-key available"},
      {"one-time pre-keys not a list", bundleValue("one_time_pre_keys", "x"),
       refused + "No post-quantum one-time pre-key available"},
      {"entry not a map", bundleValue("one_time_pre_keys", OrderedJson::array({5})),
       refused + "Das Ger\u00e4t muss f\u00fcr den PQ-Ratchet aktualisiert werden"},
      {"no KEM signature", entryValue("kem_signature", nullptr), unauthenticated},
      {"KEM signature not base64", entryValue("kem_signature", "!!!!"), unauthenticated},
      {"KEM key swapped under the signature",
       [](OrderedJson& b) {
         // The replacement is a valid KEM key of the right length, so nothing but the signature
         // made over the former key gives it away.
         b["one_time_pre_keys"][0]["kem_key"] = base64Encode(PqKem::generateKeyPair().publicKey);
       },
       unauthenticated},
      {"one-time pre-key id as text", entryValue("id", "0"), unauthenticated},
      {"one-time pre-key id beyond 64 bits", entryValue("id", UINT64_MAX), unauthenticated},
      {"signed KEM key of the wrong length",
       [this](OrderedJson& b) {
         // A key of 100 bytes instead of 1184. It is signed again so that the signature holds and
         // the length check of the KEM itself is what answers.
         b["one_time_pre_keys"][0]["kem_key"] = base64Encode(Bytes(100, 1));
         resign(b, *bob);
       },
       "Secure session refused: Invalid argument: ML-KEM-768-Public-Key muss 1184 Bytes haben, "
       "hat 100"},
      {"not a map", [](OrderedJson& b) { b = OrderedJson::array({1}); },
       "Bundle-Parsing fehlgeschlagen: identity_key ung\u00fcltig (TypeError: expected a JSON "
       "object)"},
      {"identity key not text", bundleValue("identity_key", 5),
       "Bundle-Parsing fehlgeschlagen: identity_key ung\u00fcltig (TypeError: \"identity_key\" is "
       "not a string)"},
      {"signed pre-key not base64", bundleValue("signed_pre_key", "a=b"),
       "Bundle-Parsing fehlgeschlagen: signed_pre_key ung\u00fcltig (FormatException: Invalid "
       "base64 data)"},
      {"no signed pre-key signature", bundleValue("signed_pre_key_signature", nullptr),
       "Bundle-Parsing fehlgeschlagen: signed_pre_key_signature ung\u00fcltig (TypeError: "
       "\"signed_pre_key_signature\" is not a string)"},
      {"signed pre-key signature forged",
       bundleValue("signed_pre_key_signature", base64Encode(Bytes(64, 7))),
       "Signed pre-key signature verification failed"},
      {"signed pre-key of the wrong length under valid signatures",
       [this](OrderedJson& b) {
         // To get a 31-byte key as far as the key agreement, both signatures have to be renewed:
         // the Ed25519 one by Bob's identity key over the pre-key, and the ML-DSA one over the
         // bundle values. With either left as it was, an earlier check could answer in place of
         // X3DH.
         const Bytes shortKey(31, 5);
         b["signed_pre_key"] = base64Encode(shortKey);
         b["signed_pre_key_signature"] =
             base64Encode(sodium->ed25519Sign(shortKey, bob->service->identity()->secretKey));
         resign(b, *bob);
       },
       "X3DH fehlgeschlagen: RangeError (publicKey): Only allowed value is 32, but was 31"},
      {"identity key of the wrong length", bundleValue("identity_key", base64Encode(Bytes(31, 1))),
       "Signed pre-key signature verification failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that succeeds leaves a session in memory and on disk, which the checks for the
    // following refused case would find.
    dropSession(*alice, *bob);
    // A fresh copy for each case. It is taken without consuming, so the cases all start from the
    // same one-time pre-key and changes don't add up.
    OrderedJson bundle = bundleOf(*bob);
    c.change(bundle);
    EXPECT_EQ(establishError(*alice, *bob, bundle), c.expected);
    const bool ok = c.expected == "<ok>";
    // Memory and store have to agree: a refused bundle may leave no session in either, and an
    // accepted one must be in both.
    EXPECT_EQ(alice->e2ee().session("bob", bob->deviceId) != nullptr, ok);
    EXPECT_EQ(storedSession(*alice, *bob), ok);
  }
}

TEST_F(EstablishTest, TheInitiatorNeedsAUsableTrustRecordIdentityAndSigner) {
  const OrderedJson bundle = bundleOf(*bob);
  const std::string refused = std::string("Secure session refused: Bad state: ") + kUntrusted;
  struct Case {
    const char* name;
    // The order of the cases matters. The first needs the state before any trust() call, and the
    // others each write a new record for the same device.
    std::function<void()> arrange;
  } cases[] = {
      {"no trust record", [] {}},
      {"unverified", [&] { trust(*alice, *bob, false); }},
      {"key change pending", [&] { trust(*alice, *bob, true, clock->nowMicros()); }},
      {"no ML-DSA key recorded", [&] { trust(*alice, *bob, true, std::nullopt, std::nullopt); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_EQ(establishError(*alice, *bob, bundle), refused);
    EXPECT_FALSE(alice->e2ee().session("bob", bob->deviceId));
  }

  // From here on the trust record is good, so the refusals that follow must come from the
  // service's own missing parts.
  trust(*alice, *bob);
  // Another service over the same store: first without its identity, then without a signer.
  ScriptedE2eeService other(alice->api, nullptr, sodium, alice->storage, clock);
  other.currentUserId = "alice";
  // The store does hold Alice's identity, but this service has not run init() and so has not
  // loaded it. The call is answered with an error result and not with an exception.
  const ApiResult<std::monostate> noIdentity =
      runTask(other.establishSession("bob", bundle, bob->deviceId));
  ASSERT_FALSE(noIdentity.isOk());
  EXPECT_EQ(noIdentity.error()->message, "Identity not initialized");
  EXPECT_EQ(logLines("[E2EE establishSession] Identity not initialized", LogLevel::error), 1);
  // The responder makes the same check. The ephemeral key and KEM ciphertext have their proper
  // lengths, 32 and 1088 bytes, so length is no other reason to refuse.
  const ApiResult<std::monostate> responderWithoutIdentity = runTask(other.establishSessionBob(
      "bob", Bytes(32, 1), bob->service->identity()->publicKey, bob->deviceId, Bytes(1088, 0), 0));
  ASSERT_FALSE(responderWithoutIdentity.isOk());
  EXPECT_EQ(responderWithoutIdentity.error()->message, "Identity not initialized");

  // Now the identity is there and the check gets one step further, to the signer that was passed
  // as null.
  runTask(other.init());
  const ApiResult<std::monostate> noSigner =
      runTask(other.establishSession("bob", bundle, bob->deviceId));
  ASSERT_FALSE(noSigner.isOk());
  EXPECT_EQ(noSigner.error()->message, "Secure session refused: Bad state: ML-DSA is required");
  EXPECT_FALSE(other.session("bob", bob->deviceId));
}

TEST_F(EstablishTest, ARefusalAfterTheOneTimeKeyWasReadKeepsTheRaisedCount) {
  trust(*alice, *bob);
  OrderedJson bundle = bundleOf(*bob);
  // Picked because this refusal comes after the one-time key was read and counted. A bundle
  // refused earlier would not show whether the count survives.
  bundle["one_time_pre_keys"][0]["ratchet_profile"] = "messenger-dr-v1";
  EXPECT_NE(establishError(*alice, *bob, bundle), "<ok>");
  // Refusals are returned, not thrown: the transaction keeps what was done before them.
  EXPECT_EQ(alice->e2ee().otpkUsageCount(), 1);
  // The raised count is in the store as well as in memory, so it was committed. Compare
  // AnUnreachableDeviceRollsBackTheSessionsOfTheOthers, where a thrown error takes the count back
  // to 0.
  EXPECT_EQ(runTask(alice->storage->loadOtpkUsageCount()), 1);
  EXPECT_EQ(logLines("[E2EE establishSession] OTPK verwendet | id=0 keyLen=32 | "
                     "_otpkUsageCount vorher=0",
                     LogLevel::debug),
            1);
}

TEST_F(EstablishTest, AnInitiatorSessionReplacesAPendingResponderSessionWithoutArchivingIt) {
  trust(*alice, *bob);
  trust(*bob, *alice);
  ASSERT_TRUE(runTask(alice->e2ee().ensureSessionForDevice("bob", bob->deviceId)));
  const FirstMessage first = firstMessage(*alice, *bob, "x");
  // Both set-ups run in one transaction, with no commitInboundSession between them, so the
  // responder session is still pending when the initiator session takes its place.
  auto both = [&]() -> Task<void> {
    const ApiResult<std::monostate> responder = co_await bob->e2ee().establishSessionBob(
        "alice", first.ephemeralKey, alice->service->identity()->publicKey, alice->deviceId,
        first.kemCiphertext, first.oneTimePreKeyId);
    EXPECT_TRUE(responder.isOk());
    // Holding the pointer keeps the old session alive. Its address can't be reused for the new
    // one, which makes the comparison below meaningful.
    auto pending = bob->e2ee().session("alice", alice->deviceId);
    const ApiResult<std::monostate> initiator =
        co_await bob->e2ee().establishSession("alice", bundleOf(*alice), alice->deviceId);
    EXPECT_TRUE(initiator.isOk());
    EXPECT_NE(bob->e2ee().session("alice", alice->deviceId), pending);
    // Replacing the session also drops its pending mark. If it stayed, the new session would be
    // tied to a one-time pre-key it has nothing to do with.
    EXPECT_FALSE(bob->e2ee().pendingOneTimePreKey("alice", alice->deviceId));
  };
  runTask(bob->e2ee().cryptoTransaction(both));
  // A session that never read a message has nothing worth keeping for late ones.
  EXPECT_TRUE(runTask(bob->storage->loadSessionArchive("alice", alice->deviceId)).empty());
  // What is stored is the initiator session. The responder session it replaced had read no message
  // and was never written.
  EXPECT_TRUE(storedSession(*bob, *alice));
  // Its one-time pre-key was never confirmed, so it stays for a later handshake.
  EXPECT_TRUE(runTask(bob->storage->loadOneTimePreKey(first.oneTimePreKeyId)));
}

// --- The responder's checks

TEST_F(EstablishTest, TheResponderRefusesWhatItCannotCompleteAndKeepsNoSession) {
  trust(*alice, *bob);
  trust(*bob, *alice);
  ASSERT_TRUE(runTask(alice->e2ee().ensureSessionForDevice("bob", bob->deviceId)));
  const FirstMessage first = firstMessage(*alice, *bob, "x");
  const int64_t id = first.oneTimePreKeyId;
  // The untouched record from which each case builds its own, so no case inherits what the one
  // before changed or deleted.
  const OrderedJson original = *runTask(bob->storage->loadOneTimePreKey(id));
  const int64_t now = clock->nowSeconds();
  const Bytes aliceIdentity = alice->service->identity()->publicKey;

  struct Case {
    const char* name;
    // An empty function means the record is deleted before the call. A function that does nothing
    // is different: the original record is written back, and the fault lies in the arguments.
    std::function<void(OrderedJson& record)> arrange;  // the stored one-time pre-key
    std::optional<Bytes> kem;
    std::optional<int64_t> oneTimeId;
    Bytes identity;
    std::string expected;
    // Whether the one-time pre-key record exists after the refusal. It is false for the key that
    // was deleted beforehand and for the one past its delivery window, which the responder removes
    // as it refuses. The other refusals leave the key, so a proper handshake can still use it.
    bool keyStays;
  } cases[] = {
      {"consumed key gone", nullptr, first.kemCiphertext, id, aliceIdentity, kGoneOneTimeKey,
       false},
      {"delivery window over",
       [&](OrderedJson& r) {
         // Both times are moved back so that the span remains one week and the expiry lies a full
         // week in the past.
         r["issued_at"] = now - 2 * kWeek;
         r["expires_at"] = now - kWeek;
       },
       first.kemCiphertext, id, aliceIdentity, "One-time pre-key delivery window expired", false},
      {"classical profile", [](OrderedJson& r) { r["ratchet_profile"] = "messenger-dr-v1"; },
       first.kemCiphertext, id, aliceIdentity, "Pre-key does not authorize the PQ ratchet profile",
       true},
      {"no KEM secret", [](OrderedJson& r) { r.erase("kemPrivateKey"); }, first.kemCiphertext, id,
       aliceIdentity, "Post-quantum one-time pre-key missing or already consumed", true},
      {"private key not base64", [](OrderedJson& r) { r["privateKey"] = "%%%%"; },
       first.kemCiphertext, id, aliceIdentity,
       "Bob session establishment failed: FormatException: Invalid base64 data", true},
      {"KEM ciphertext cut short", [](OrderedJson&) {},
       Bytes(first.kemCiphertext.begin(), first.kemCiphertext.end() - 1), id, aliceIdentity,
       "Bob session establishment failed: Invalid argument: ML-KEM-768-Chiffretext muss 1088 "
       "Bytes haben, hat 1087",
       true},
      {"no KEM ciphertext", [](OrderedJson&) {}, std::nullopt, id, aliceIdentity,
       "A post-quantum handshake is required", true},
      {"no one-time pre-key id", [](OrderedJson&) {}, first.kemCiphertext, std::nullopt,
       aliceIdentity, "A post-quantum handshake is required", true},
      {"identity key not the verified one", [](OrderedJson&) {}, first.kemCiphertext, id,
       Bytes(32, 9), "Sender identity is not independently verified", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.arrange) {
      // Writing the whole record again also restores it after a case that removed it, such as the
      // expired one.
      OrderedJson record = original;
      c.arrange(record);
      runTask(bob->storage->saveOneTimePreKey(id, record));
    } else {
      runTask(bob->storage->deleteOneTimePreKey(id));
    }
    const ApiResult<std::monostate> result = runTask(bob->e2ee().establishSessionBob(
        "alice", first.ephemeralKey, c.identity, alice->deviceId, c.kem, c.oneTimeId));
    ASSERT_FALSE(result.isOk());
    EXPECT_EQ(result.error()->statusCode, 0);
    EXPECT_EQ(result.error()->message, c.expected);
    EXPECT_FALSE(bob->e2ee().session("alice", alice->deviceId));
    // A refused handshake leaves no pending mark behind, which would otherwise point to a session
    // that doesn't exist.
    EXPECT_FALSE(bob->e2ee().pendingOneTimePreKey("alice", alice->deviceId));
    EXPECT_EQ(runTask(bob->storage->loadOneTimePreKey(id)).has_value(), c.keyStays);
  }
  // Exactly one line: among these cases only the unreadable private key fails with this exception
  // text. The count would rise if another case began to fail in the same way.
  EXPECT_EQ(logLines("[E2EE establishSessionBob] FEHLGESCHLAGEN: FormatException: Invalid base64 "
                     "data",
                     LogLevel::error),
            1);
  EXPECT_GE(logLines("[E2EE establishSessionBob] OTPK (id=0) lokal nicht vorhanden \u2013 Session "
                     "kann nicht aufgebaut werden.",
                     LogLevel::error),
            1);

  // An unverified sender is refused before anything is read.
  runTask(bob->storage->saveOneTimePreKey(id, original));
  // The original one-time record was put back just before, so the sender's trust is the sole thing
  // wrong in this call.
  trust(*bob, *alice, false);
  const ApiResult<std::monostate> unverified = runTask(bob->e2ee().establishSessionBob(
      "alice", first.ephemeralKey, aliceIdentity, alice->deviceId, first.kemCiphertext, id));
  ASSERT_FALSE(unverified.isOk());
  EXPECT_EQ(unverified.error()->message, "Sender identity is not independently verified");

  // Without its signed pre-key this device can complete no handshake.
  trust(*bob, *alice);
  // The one-time pre-key is still in place after the unverified attempt and the sender is verified
  // again, so the missing signed pre-key with id 0 is what stops the handshake.
  runTask(bob->storage->deleteKey(bob->storage->signedPreKeyKey(0)));
  const ApiResult<std::monostate> noSignedPreKey = runTask(bob->e2ee().establishSessionBob(
      "alice", first.ephemeralKey, aliceIdentity, alice->deviceId, first.kemCiphertext, id));
  ASSERT_FALSE(noSignedPreKey.isOk());
  EXPECT_EQ(noSignedPreKey.error()->message, "No signed pre-key found locally");
  EXPECT_EQ(logLines("[E2EE establishSessionBob] kein Signed Pre-Key lokal gefunden (id=0)",
                     LogLevel::error),
            1);
  EXPECT_FALSE(bob->e2ee().session("alice", alice->deviceId));
}

TEST_F(EstablishTest, TheIncomingGateRefusesWithItsReasons) {
  // Bob doesn't trust Alice yet. Her session can be set up all the same, because it depends only
  // on her own record of Bob.
  trust(*alice, *bob);
  ASSERT_TRUE(runTask(alice->e2ee().ensureSessionForDevice("bob", bob->deviceId)));
  const FirstMessage first = firstMessage(*alice, *bob, "x");
  const std::string ek = base64Encode(first.ephemeralKey);
  const std::string id = std::to_string(first.oneTimePreKeyId);
  // Varies the pre-key id and the ephemeral key and keeps the KEM ciphertext and sender fixed.
  // This gate throws a StateError when it refuses, unlike establishSessionBob, which returns its
  // error.
  auto incoming = [&](std::optional<std::string> otpk, std::optional<std::string> ephemeral) {
    return errorText<StateError>(bob->e2ee().ensureSessionForIncoming(
        first.kemCiphertext, alice->deviceId, "alice", otpk, ephemeral));
  };

  EXPECT_EQ(incoming(id, ek), "Sender device is not verified");
  trust(*bob, *alice);
  // Without a held session the ephemeral key is the one way to make one, so the gate asks for a
  // new session instead of trying the handshake.
  EXPECT_EQ(incoming(id, std::nullopt),
            "No session for sender alice and no X3DH ephemeral key: message cannot be "
            "decrypted. Request a new session from alice");
  // An id that isn't a number is treated like a missing one: the text is the same as the responder
  // gives when no one-time pre-key id is passed.
  EXPECT_EQ(incoming("seven", ek),
            "Session establishment failed: A post-quantum handshake is required");
  runTask(bob->storage->deleteOneTimePreKey(first.oneTimePreKeyId));
  EXPECT_EQ(incoming(id, ek), std::string("Session establishment failed: ") + kGoneOneTimeKey);
  directory.published.erase({"alice", alice->deviceId});
  // The one-time pre-key was already deleted a step earlier, yet the reason given is the bundle.
  // The sender's identity key is fetched first, and the handshake starts only once it is there.
  EXPECT_EQ(incoming(id, ek),
            "No session for sender alice and could not fetch key bundle: Not found");
  directory.tamper = [](OrderedJson& b) { b.erase("identity_key"); };
  // Alice's upload was removed above, so a minimal one is published to make the fetch succeed. The
  // directory would fill in identity_key as null, and the tamper function then removes it
  // altogether.
  directory.published[{"alice", alice->deviceId}] =
      OrderedJson{{"device_id", alice->deviceId}, {"one_time_pre_keys", OrderedJson::array()}};
  EXPECT_EQ(incoming(id, ek), "Key bundle for sender alice has no identity_key");
  EXPECT_TRUE(bob->e2ee().sessions().empty());
}

// --- The device gates

TEST_F(EstablishTest, EverySendGateChecksAllTrustBeforeAnyBundleIsTaken) {
  // A second device of the same account, registered after the first and so listed behind it. The
  // order matters here: the device that fails the check has to come second.
  Party* bob2 = addParty("bob", "bob2");
  trust(*alice, *bob);
  trust(*alice, *bob2, false);
  const size_t heldFirst = directory.held("bob", bob->deviceId);

  // The first listed device is fine; the second is not verified. Nothing may be taken from the
  // server for the first one before the second is found.
  EXPECT_EQ(errorText<StateError>(alice->e2ee().ensureSessionsForAllDevices("bob")),
            "Verify every recipient device before sending");
  // The trust of all listed devices is checked in a pass of its own before the first fetch.
  // Checked one by one, bob1 would already have lost a one-time pre-key when bob2 is refused.
  EXPECT_EQ(alice->service->count("GET", "/key-bundle"), 0);
  EXPECT_EQ(directory.held("bob", bob->deviceId), heldFirst);
  EXPECT_TRUE(alice->e2ee().sessions().empty());

  // With the second one left out the first is reached.
  EXPECT_EQ(runTask(alice->e2ee().ensureSessionsForAllDevices("bob", bob2->deviceId)),
            std::vector<std::string>{bob->deviceId});
  // Removes the session just made, so that the next call has to set up both devices and the
  // returned list is not helped by a held session.
  dropSession(*alice, *bob);

  // Both verified: sessions with both, in list order.
  trust(*alice, *bob2);
  // The device left out above was also spared the trust check. Now it is included, and the result
  // names both devices in the order the server lists them.
  EXPECT_EQ(runTask(alice->e2ee().ensureSessionsForAllDevices("bob")),
            (std::vector<std::string>{bob->deviceId, bob2->deviceId}));
  EXPECT_TRUE(storedSession(*alice, *bob2));
}

TEST_F(EstablishTest, AnUnreachableDeviceRollsBackTheSessionsOfTheOthers) {
  Party* bob2 = addParty("bob", "bob2");
  trust(*alice, *bob);
  trust(*alice, *bob2);
  // The second device stays on the server's list and stays trusted. It passes the trust pass and
  // fails only when its bundle is fetched, by which time the first device's session exists.
  directory.published.erase({"bob", bob2->deviceId});
  const size_t heldFirst = directory.held("bob", bob->deviceId);

  EXPECT_EQ(errorText<StateError>(alice->e2ee().ensureSessionsForAllDevices("bob")),
            "Cannot securely reach every recipient device");
  // The error is thrown inside the transaction, so the first device's session is undone in memory
  // and in the store, and the usage count goes back to 0. A message either reaches each device or
  // leaves no trace here.
  EXPECT_FALSE(alice->e2ee().session("bob", bob->deviceId));
  EXPECT_FALSE(storedSession(*alice, *bob));
  EXPECT_EQ(alice->e2ee().otpkUsageCount(), 0);
  // What the server handed out stays handed out.
  EXPECT_EQ(directory.held("bob", bob->deviceId), heldFirst - 1);
  EXPECT_EQ(logLines("[E2EE] kein Key-Bundle f\u00fcr bob/" + bob2->deviceId +
                         " (Not found) \u2013 Versand wird abgebrochen",
                     LogLevel::warning),
            1);

  // A device list that cannot be fetched (the server knows no such user) verifies nothing.
  EXPECT_EQ(errorText<StateError>(alice->e2ee().ensureSessionsForAllDevices("carol")),
            "Cannot verify current recipient devices");
}

TEST_F(EstablishTest, TheDeviceGateLogsWhyItCannotSend) {
  trust(*alice, *bob);
  // Stays in force for each later fetch until the test sets another function.
  directory.tamper = [](OrderedJson& b) { b.erase("identity_key"); };
  EXPECT_FALSE(runTask(alice->e2ee().ensureSessionForDevice("bob", bob->deviceId)));
  EXPECT_EQ(logLines("[E2EE] Key-Bundle f\u00fcr bob/" + bob->deviceId +
                         " ohne identity_key \u2013 \u00fcbersprungen",
                     LogLevel::warning),
            1);
  // Differs from the key in the trust record, so the session is refused rather than the bundle
  // skipped. The gate returns false in both cases, and just the log line tells them apart.
  directory.tamper = [](OrderedJson& b) { b["pq_public_key"] = "AAAA"; };
  EXPECT_FALSE(runTask(alice->e2ee().ensureSessionForDevice("bob", bob->deviceId)));
  EXPECT_EQ(logLines("[E2EE] Session zu bob/" + bob->deviceId +
                         " fehlgeschlagen (Secure session refused: Bad state: " + kUntrusted +
                         ") \u2013 Versand abgebrochen",
                     LogLevel::warning),
            1);
  EXPECT_FALSE(alice->e2ee().session("bob", bob->deviceId));
}

TEST_F(EstablishTest, ASessionUnderAnOlderMlDsaKeyIsReplacedAfterTheNewKeyIsVerified) {
  trust(*alice, *bob);
  ASSERT_TRUE(runTask(alice->e2ee().ensureSessionForDevice("bob", bob->deviceId)));
  // Kept alive to the end so that later steps can compare against this very object and build on
  // it.
  auto old = alice->e2ee().session("bob", bob->deviceId);
  // Exported now, to be compared with the archived state once the session has been replaced.
  const std::string oldState = compactJson(old->exportState());

  // Bob's device gets a new ML-DSA key and publishes again once the upload cooldown has run.
  bob->signer->generateKeyPair();
  // An hour and one second. Without moving the clock the second upload would fall within the
  // cooldown, and the directory would go on offering the bundle under the former key.
  clock->advanceSeconds(3601);
  ASSERT_TRUE(runTask(bob->service->uploadKeyBundle()).isOk());
  EXPECT_TRUE(runTask(alice->e2ee().ensureSessionForDevice("bob", bob->deviceId)));
  // The old key's session still counts while the record names the old key.
  EXPECT_EQ(alice->e2ee().session("bob", bob->deviceId), old);
  // No new fetch, although a bundle under the new key is already published. The gate compares the
  // held session with Alice's trust record and not with the server, so a key change there has no
  // effect until she has verified it.
  EXPECT_EQ(alice->service->count("GET", "/key-bundle"), 1);

  trust(*alice, *bob);  // the new key verified
  EXPECT_TRUE(runTask(alice->e2ee().ensureSessionForDevice("bob", bob->deviceId)));
  // Verifying alone changed nothing in the session. The next call to the gate sees that the
  // session's key no longer matches the record and fetches a bundle.
  EXPECT_EQ(alice->service->count("GET", "/key-bundle"), 2);
  auto renewed = alice->e2ee().session("bob", bob->deviceId);
  ASSERT_NE(renewed, old);
  EXPECT_EQ(renewed->state()->remotePqPublicKey, bob->pqKey());
  // The replaced session was not pending, so it is kept for late messages.
  const std::vector<OrderedJson> archive =
      runTask(alice->storage->loadSessionArchive("bob", bob->deviceId));
  ASSERT_EQ(archive.size(), 1u);
  // The archive holds the former session exactly as it was before the change. Contrast the pending
  // responder session in the earlier test, which is dropped without being archived.
  EXPECT_EQ(compactJson(archive[0]["state"]), oldState);

  // The incoming gate does not reuse a session under the old key either.
  trust(*bob, *alice);
  const FirstMessage first = firstMessage(*alice, *bob, "neu");
  // Serves as a session that Bob already holds for Alice. Its recorded ML-DSA key is set to a text
  // that can't equal the one in Bob's trust record, which is the mismatch the gate has to notice.
  auto stale = std::make_shared<AppRatchet>(*old);
  stale->state()->remotePqPublicKey = "old-key";
  bob->e2ee().putSession("alice", alice->deviceId, stale);
  Bytes opened;
  auto receive = [&]() -> Task<void> {
    auto session = co_await bob->e2ee().ensureSessionForIncoming(
        first.kemCiphertext, alice->deviceId, "alice", std::to_string(first.oneTimePreKeyId),
        base64Encode(first.ephemeralKey));
    // Had the gate handed back the held session because one existed, the decryption below would
    // run against the wrong keys. It has to use the handshake values and build a new one.
    EXPECT_NE(session, stale);
    opened = session->decryptBytes(first.ciphertext);
    co_await bob->e2ee().commitInboundSession("alice", alice->deviceId, session);
  };
  runTask(bob->e2ee().cryptoTransaction(receive));
  EXPECT_EQ(opened, toBytes("neu"));
}

TEST_F(EstablishTest, TheDirectSessionUsesThePrimaryDevice) {
  Party* bob2 = addParty("bob", "bob2");
  trust(*alice, *bob);
  EXPECT_EQ(runTask(alice->e2ee().resolvePrimaryDeviceId("bob")), bob->deviceId);
  // An empty result means success; otherwise the value names the error. bob2 was never verified,
  // but a direct session concerns the primary device alone, so that doesn't stand in the way.
  EXPECT_EQ(runTask(alice->e2ee().ensureDirectSession("bob")), std::nullopt);
  EXPECT_TRUE(alice->e2ee().session("bob", bob->deviceId));
  EXPECT_FALSE(alice->e2ee().session("bob", bob2->deviceId));

  // dave is known to the server but lists no device.
  EXPECT_EQ(runTask(alice->e2ee().resolvePrimaryDeviceId("dave")), "default");
  EXPECT_EQ(logLines("[E2EE] keine Ger\u00e4te f\u00fcr dave gemeldet \u2013 verwende die "
                     "Alt-Kennung \"default\"",
                     LogLevel::debug),
            1);
  // The fallback id "default" has neither a trust record nor a bundle, so no session can come of
  // it. The failure arrives as a value and not as an exception.
  EXPECT_EQ(runTask(alice->e2ee().ensureDirectSession("dave")),
            SessionEnsureError::establishFailed);

  // A refusal inside keeps what was done before it: the one-time key read counts.
  dropSession(*alice, *bob);
  directory.tamper = [](OrderedJson& b) {
    b["one_time_pre_keys"][0]["ratchet_profile"] = "messenger-dr-v1";
  };
  // Taken as a starting point because the session set up earlier in this test has already raised
  // the count.
  const int64_t before = alice->e2ee().otpkUsageCount();
  EXPECT_EQ(runTask(alice->e2ee().ensureDirectSession("bob")), SessionEnsureError::establishFailed);
  // Up by one although no session came about. ensureDirectSession returns its failure, so the
  // transaction commits, whereas the gate for all devices throws and loses the count.
  EXPECT_EQ(alice->e2ee().otpkUsageCount(), before + 1);
  EXPECT_FALSE(alice->e2ee().session("bob", bob->deviceId));
}
