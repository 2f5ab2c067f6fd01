// Direct messages and call signals over the real box on disk, with the device lists served by an
// in-process test server and the key-bundle answers scripted: envelopes per device, the pending
// handshake fields, the size limit of a sealed frame, the checks of a received packet, the
// decryption paths (held session, archive, refusals) and call signals both ways.
#include "core/hash.h"
#include "crypto/envelope.h"
#include "crypto/experimental_pq_ratchet.h"
#include "crypto/key_bundle.h"
#include "crypto/pq_kem.h"
#include "integration/support/server_fixture.h"
#include "pq_ratchet/ratchet.h"
#include "e2ee/e2ee_test_support.h"

using namespace varnel;
using namespace varnel::test;

namespace {

// The two ids are also written out as literals in expected texts and paths further down, such as
// "remoteUserId=peer" and "/api/v1/users/peer/key-bundle", so a change here has to be carried
// through there as well.
constexpr const char* kMe = "u1";
constexpr const char* kPeer = "peer";
// 24 * 60 * 60 * 1000; the archive test dates its entries in milliseconds with it.
constexpr int64_t kDayMs = 86'400'000;

// The largest plaintext whose hybrid frame fits an envelope: the frame adds its fixed part and a
// post-quantum header of at most pq::kHeaderLength bytes.
constexpr size_t kMaxPlaintext = EnvelopeSet::kMaxCiphertextBytes -
                                 ExperimentalTripleRatchetMessage::kMinFrameBytes -
                                 pq::kHeaderLength;

// Joins two halves: a test server that knows both accounts and their device lists, and the service
// under test with its storage, which the base fixture supplies. A device becomes fully usable in
// three separate steps, namely a session, a trust record and an entry in the server's list. Tests
// leave one of them out to reach a refusal.
class MessagesTest : public E2eeTest {
 protected:
  void SetUp() override {
    // The server runs on its own clock, seeded once from the system time. The ratchets and the
    // stored timestamps use the inherited `clock` instead, so the two can differ.
    serverClock = std::make_shared<FakeClock>(SystemClock().nowMicros());
    testserver::TestServerOptions options;
    options.certificate = testCertificates().server;
    options.privateKey = testCertificates().key;
    options.clock = serverClock;
    server = std::make_unique<testserver::TestServer>(options);
    // Port 0 lets the system pick a free port, and a result of 0 means that listening failed. The
    // base URL can only be read after this call, because the port is not known before.
    ASSERT_NE(server->listenLocal(0), 0);
    ApiServiceOptions apiOptions;
    // The server presents a certificate from the test CA, which no system store knows, so the
    // client has to be given that CA as its trust anchor.
    apiOptions.trustAnchors = QList<QSslCertificate>{testCertificates().ca};
    api = std::make_shared<ApiService>(std::make_shared<InMemoryTokenStore>(), apiOptions);
    api->updateBaseUrl(server->baseUrl());
    // The id is overwritten right after creation so that the tests can name the accounts by fixed
    // strings.
    server->state().createUser("me@example.org", "secret-1").id = kMe;
    server->state().createUser("peer@example.org", "secret-2").id = kPeer;
    AuthService auth(api);
    // Without this sign-in there would be no current account, and the tests rely on it where
    // decryption is called without naming the own user.
    ASSERT_TRUE(runTask(auth.login("me@example.org", "secret-1")).isOk());

    E2eeTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function. Without this check the
    // code would go on and use a service that may not exist.
    if (HasFatalFailure()) return;
    runTask(service->init());
    ownDevice = runTask(service->deviceIdentity().deviceId());
    // The own account lists this device, which is never addressed.
    listDevice(kMe, ownDevice);
    // A single ML-DSA key pair stands behind each device that connect() and trust() set up, those
    // of the own account included, and signs the packets of VerifyTest.
    peerSigner->generateKeyPair();
  }
  // Takes things down in the reverse order of SetUp: the service side first, then this fixture's
  // hold on the API client, then the server that the client points at.
  void TearDown() override {
    E2eeTest::TearDown();
    api.reset();
    server.reset();
    drainEvents();
  }

  // Touches only the server's list. It creates neither a session nor a trust record, so a device
  // listed by this alone makes a send fail.
  void listDevice(const std::string& user, const std::string& device) {
    server->state().devices.registerDevice(user, device, device, "linux", server->state().nowIso());
  }

  // A live session with a device of `user`, held and stored by the service, trusted, listed on
  // the server, and already used once, so that both sides can send.
  SessionPair connect(const std::string& user, const std::string& device) {
    // Here this device seals first, so `mine` is the offering end and `peer` the answering one.
    // The peer's end can seal only after it has read something, hence the "hello" that follows.
    SessionPair pair = makeSession(*peerSigner->publicKeyBase64());
    (void)pair.peer->decryptBytes(pair.mine->encryptBytes(asBytes("hello")));
    // The service holds the very object the test keeps in `pair.mine`, not a copy. That is why the
    // tests can read the service's effect on a session through their own pointer.
    service->putSession(user, device, pair.mine);
    // Exported after the "hello", so memory and storage start out equal. An export taken earlier
    // would make later comparisons with the stored state fail.
    runTask(storage->saveSession(user, device, pair.mine->exportState()));
    trust(user, device, pair);
    listDevice(user, device);
    return pair;
  }
  // A session the peer offered and this device set up from its first message, without having
  // sealed anything on it yet.
  SessionPair offeredByPeer(const std::string& user, const std::string& device) {
    // The roles are the reverse of connect(): the peer takes the initiator's part and this device
    // the responder's. Neither a trust record nor a list entry is written here, which is left to
    // the caller.
    RatchetParties p = runHandshake(*sodium, 7);
    // The secret is already agreed at this point, and only the identity that the ratchets are
    // started with is replaced. Both ends start from the same `p`, so they still match each other.
    p.bobId.publicKey = service->identity()->publicKey;
    p.bobId.secretKey = service->identity()->secretKey;
    SessionPair pair{std::make_shared<AppRatchet>(*sodium, clock),
                     std::make_shared<AppRatchet>(*sodium, clock), p.aliceId.publicKey};
    startRatchets(*sodium, p, *pair.peer, *pair.mine);
    // The helper that starts the ratchets is not given the peer's ML-DSA key, so it is entered by
    // hand. A session whose key differs from the trust record is refused, as the test on keys no
    // longer trusted shows.
    pair.mine->state()->remotePqPublicKey = *peerSigner->publicKeyBase64();
    pair.mine->state()->isPostQuantum = true;
    (void)pair.mine->decryptBytes(pair.peer->encryptBytes(asBytes("hello")));
    // Replaces whatever session the service held for this device, in memory here and in storage
    // with the next line.
    service->putSession(user, device, pair.mine);
    runTask(storage->saveSession(user, device, pair.mine->exportState()));
    return pair;
  }
  // Writes the record anew on each call, so a test can switch a device between trusted and
  // refused. A value in `changedAt` marks a pending key change and blocks the device even while
  // `verified` is true.
  void trust(const std::string& user, const std::string& device, const SessionPair& pair,
             bool verified = true, std::optional<int64_t> changedAt = std::nullopt) {
    runTask(storage->saveTrustedIdentity(user, device, base64Encode(pair.peerIdentity),
                                         peerSigner->publicKeyBase64(), verified, changedAt));
  }

  // The base64 wire message of one sealed plaintext per recipient, as the sender device builds it.
  static std::string wireOf(const std::string& senderDevice, std::vector<MessageEnvelope> envelopes,
                            uint8_t version = 2) {
    // The sender name goes into the set unchecked, so a test can let a packet claim any device.
    // The version byte sits outside the set and can be varied without touching the payload.
    const EnvelopeSet set(senderDevice, std::move(envelopes));
    return base64Encode(WireMessage{version, set.toBytes()}.toBytes());
  }
  // Each call advances the sender's ratchet, so two calls with the same text give different
  // ciphertexts. The envelope is addressed to this device and has no handshake fields, so only a
  // session that already exists can open it.
  MessageEnvelope sealFor(AppRatchet& sender, const std::string& text) {
    return MessageEnvelope{ownDevice, sender.encryptBytes(asBytes(text)), {}, {}, {}};
  }

  // Leaving `myUserId` out makes the service fall back to the signed-in account, which decides
  // whether a message counts as the user's own.
  Task<Bytes> decrypt(const std::string& wire, const std::string& sender,
                      const std::string& senderDevice,
                      std::optional<std::string> myUserId = std::nullopt) {
    return service->decryptDirectMessage(wire, std::move(myUserId), "", std::nullopt, sender,
                                         senderDevice, std::nullopt);
  }

  // Undoes the layers in the order opposite to wireOf(): base64, then the version, then the
  // envelope set. Input that does not parse throws and so fails the calling test.
  static EnvelopeSet envelopesOf(const OrderedJson& result) {
    const WireMessage wire =
        WireMessage::fromBytes(base64Decode(result["ciphertext"].get<std::string>()));
    EXPECT_EQ(wire.version, 2);
    return EnvelopeSet::fromBytes(wire.payload);
  }

  // Turns the whole exported state into text, so one comparison covers each exported counter and
  // key. Equal texts before and after a call show that the ratchet did not move.
  std::string stateOf(AppRatchet& session) { return compactJson(session.exportState()); }
  // Gives the stored state in the same text form as stateOf(), so the two can be compared
  // directly, and nullopt when nothing is stored for the device.
  std::optional<std::string> storedSession(const std::string& user, const std::string& device) {
    auto stored = runTask(storage->loadSession(user, device));
    if (!stored) return std::nullopt;
    return compactJson(*stored);
  }

  std::shared_ptr<FakeClock> serverClock;
  std::unique_ptr<testserver::TestServer> server;
  std::shared_ptr<Signer> peerSigner = std::make_shared<Signer>();
  // Known only after the service has been initialised in SetUp. sealFor() addresses its envelopes
  // to it.
  std::string ownDevice;
};

}  // namespace

// --- Sending

TEST_F(MessagesTest, OneEnvelopePerPeerDeviceAndOwnOtherDeviceFromThisDevice) {
  // Four devices are on the server's lists, these three and this device itself, yet three
  // envelopes are expected because the sending device is left out.
  auto p1 = connect(kPeer, "p1");
  auto p2 = connect(kPeer, "p2");
  auto own = connect(kMe, "o2");

  const OrderedJson result =
      runTask(service->encryptDirectMessage("chat-1", toBytes("hi all"), kPeer));
  // This counts the JSON fields chat_id, ciphertext and nonce. That there are also three envelopes
  // is a coincidence, and they are counted separately below.
  ASSERT_EQ(result.size(), 3u);
  // OrderedJson keeps the order of insertion, so the position of the first two fields can be
  // checked as well as their presence.
  EXPECT_EQ(result.begin().key(), "chat_id");
  EXPECT_EQ((++result.begin()).key(), "ciphertext");
  EXPECT_EQ(result["nonce"], "");

  const EnvelopeSet set = envelopesOf(result);
  EXPECT_EQ(set.senderDeviceId(), ownDevice);
  ASSERT_EQ(set.envelopes().size(), 3u);
  const std::pair<const char*, SessionPair*> readers[] = {{"p1", &p1}, {"p2", &p2}, {"o2", &own}};
  for (const auto& [device, pair] : readers) {
    SCOPED_TRACE(device);
    const MessageEnvelope* envelope = set.forDevice(device);
    ASSERT_TRUE(envelope);
    // Each envelope is opened with the far end of its own session, which shows that the text was
    // sealed once per device and that no ciphertext landed under the wrong device id.
    EXPECT_EQ(pair->peer->decryptBytes(envelope->ciphertext), toBytes("hi all"));
  }
  EXPECT_EQ(logLines("[E2EE encryptDM] start | remoteUserId=peer chatId=chat-1 plainLen=6",
                     LogLevel::debug),
            1);
  // The text stops before the wire length, as that number depends on the frame sizes, while the
  // number of envelopes is fixed at 3.
  EXPECT_EQ(
      logLines("[E2EE encryptDM] erfolgreich | 3 Umschlag/Umschläge | wireLen=", LogLevel::debug),
      1);
  // Every session was stored as it stands after sealing.
  EXPECT_EQ(storedSession(kPeer, "p1"), stateOf(*p1.mine));
  EXPECT_EQ(storedSession(kMe, "o2"), stateOf(*own.mine));
}

TEST_F(MessagesTest, ADeviceIdListedForPeerAndOwnAccountGetsOneEnvelopeAndAWarning) {
  auto peer = connect(kPeer, "shared");
  auto own = connect(kMe, "shared");
  // Taken before the send, to show below that the skipped session was not used at all.
  const std::string ownBefore = stateOf(*own.mine);

  const EnvelopeSet set =
      envelopesOf(runTask(service->encryptDirectMessage("chat-1", toBytes("x"), kPeer)));
  ASSERT_EQ(set.envelopes().size(), 1u);
  // The first target (the peer's device) is the one addressed.
  EXPECT_EQ(peer.peer->decryptBytes(set.envelopes()[0].ciphertext), toBytes("x"));
  // The duplicate is dropped before anything is sealed for it. Sealing first and discarding
  // afterwards would move this ratchet on for a message that nobody receives.
  EXPECT_EQ(stateOf(*own.mine), ownBefore);
  EXPECT_EQ(logLines("[E2EE encryptDM] doppelt adressierte Geräte übersprungen: shared",
                     LogLevel::warning),
            1);
}

TEST_F(MessagesTest, EveryMessageCarriesTheHandshakeUntilThePeerHasAnswered) {
  auto pair = connect(kPeer, "p1");
  SessionState* state = pair.mine->state();
  // The three fields are entered by hand into a session whose far end is already running. The
  // peer's ratchet opens the bare ciphertext and never looks at them, so the test can follow them
  // purely as passengers.
  state->x3dhEphemeralPublic = Bytes(32, 0x11);
  state->usedOneTimePreKeyId = 42;
  state->kemCiphertext = Bytes(1088, 0x22);
  // connect() stored the session before the fields were set, so it is stored once more to bring
  // storage in line with memory.
  runTask(storage->saveSession(kPeer, "p1", pair.mine->exportState()));
  // Returns the envelope by value. A reference would dangle, since the set it lives in is a
  // temporary that ends with the statement. at(0) throws if no envelope was made.
  const auto seal = [&](const std::string& text) {
    return envelopesOf(runTask(service->encryptDirectMessage("chat-1", toBytes(text), kPeer)))
        .envelopes()
        .at(0);
  };
  // Loads the stored state into a new ratchet, the way a restart would, instead of looking at the
  // object in memory.
  const auto storedHandshake = [&] {
    AppRatchet restored(*sodium, clock);
    restored.restore(*runTask(storage->loadSession(kPeer, "p1")));
    return restored.state()->x3dhEphemeralPublic;
  };

  // Whichever of the first two reaches the peer sets its side up; both carry the handshake, and
  // so does the stored session, so a restart does not lose it.
  for (const char* text : {"one", "two"}) {
    SCOPED_TRACE(text);
    const MessageEnvelope e = seal(text);
    EXPECT_EQ(e.x3dhEphemeralKey, Bytes(32, 0x11));
    // The session keeps the id as the number 42, while the envelope carries it as text.
    EXPECT_EQ(e.usedOneTimePreKeyId, "42");
    EXPECT_EQ(e.kemCiphertext, Bytes(1088, 0x22));
    EXPECT_EQ(pair.peer->decryptBytes(e.ciphertext), toBytes(text));
    EXPECT_EQ(storedHandshake(), Bytes(32, 0x11));
  }

  // Once the peer's answer was read, nothing carries the handshake any more.
  EXPECT_EQ(runTask(decrypt(wireOf("p1", {sealFor(*pair.peer, "answer")}), kPeer, "p1")),
            toBytes("answer"));
  // Reading the answer proves that the peer has the session, so the material is no longer needed.
  // The three fields have to vanish together, from the envelope and from the stored state alike.
  const MessageEnvelope after = seal("three");
  EXPECT_FALSE(after.x3dhEphemeralKey);
  EXPECT_FALSE(after.usedOneTimePreKeyId);
  EXPECT_FALSE(after.kemCiphertext);
  EXPECT_FALSE(storedHandshake());
  EXPECT_EQ(pair.peer->decryptBytes(after.ciphertext), toBytes("three"));
}

TEST_F(MessagesTest, APlaintextTooLargeForAnEnvelopeIsRefusedBeforeAnySessionAdvances) {
  auto pair = connect(kPeer, "p1");
  // Largest accepted: sealed, it fits the envelope and opens.
  const Bytes largest(kMaxPlaintext, 0x5a);
  const EnvelopeSet set =
      envelopesOf(runTask(service->encryptDirectMessage("chat-1", largest, kPeer)));
  ASSERT_EQ(set.envelopes().size(), 1u);
  // An upper bound and not an equality, because kMaxPlaintext reserves room for the longest
  // possible header and the actual one may be shorter.
  EXPECT_LE(set.envelopes()[0].ciphertext.size(), EnvelopeSet::kMaxCiphertextBytes);
  EXPECT_EQ(pair.peer->decryptBytes(set.envelopes()[0].ciphertext), largest);

  // One byte more: refused before the session object the caller holds moved on; nothing stored.
  const std::shared_ptr<AppRatchet> held = service->session(kPeer, "p1");
  const std::string before = stateOf(*held);
  // The stored state is recorded next to the one in memory, since a refusal could leave one
  // untouched and still write the other.
  const auto storedBefore = storedSession(kPeer, "p1");
  // The accepted send above may already have made calls, so the count is remembered and compared
  // instead of being expected to be zero.
  const auto bundleFetches = service->calls.size();
  // The message names the size that was offered and the limit, which differ by exactly one byte
  // here, so an error in the boundary by one would show.
  EXPECT_EQ(errorText<StateError>(
                service->encryptDirectMessage("chat-1", Bytes(kMaxPlaintext + 1, 0x5a), kPeer)),
            "Plaintext too large for one envelope: " + std::to_string(kMaxPlaintext + 1) +
                " bytes, at most " + std::to_string(kMaxPlaintext));
  EXPECT_EQ(stateOf(*held), before);
  // The service could have put another object in its map while the old one stayed as it was, so
  // both the held pointer and a fresh lookup are compared.
  EXPECT_EQ(stateOf(*service->session(kPeer, "p1")), before);
  EXPECT_EQ(storedSession(kPeer, "p1"), storedBefore);
  EXPECT_EQ(service->calls.size(), bundleFetches);
}

TEST_F(MessagesTest, AnUnverifiedOwnDeviceStopsTheSendBeforeAnyPeerBundleIsTaken) {
  // The peer's device is verified but has no session yet: reaching it takes one of its one-time
  // pre-keys from the server. The own other device has no trust record at all.
  const SessionPair peer = makeSession(*peerSigner->publicKeyBase64());
  // Only the identity of this pair is used. The session itself is never given to the service,
  // which leaves the device verified but without a session.
  trust(kPeer, "p1", peer);
  listDevice(kPeer, "p1");
  listDevice(kMe, "o2");

  EXPECT_EQ(errorText<StateError>(service->encryptDirectMessage("chat-1", toBytes("x"), kPeer)),
            "Verify every recipient device before sending");
  // Fetching a bundle can use up a one-time pre-key of the peer. Trust therefore has to be settled
  // for all recipients before the first fetch, or a refused send would already have cost one.
  EXPECT_EQ(service->count("GET", "/key-bundle"), 0);
  EXPECT_TRUE(service->sessions().empty());
}

// --- Checks of a received packet

class VerifyTest : public MessagesTest {
 protected:
  void SetUp() override {
    MessagesTest::SetUp();
    if (HasFatalFailure()) return;
    // Besides the session this writes the trust record for p1, which the signature and trust
    // checks go by.
    pair = connect(kPeer, "p1");
  }
  // A packet of the peer's device p1, signed with its ML-DSA key.
  Message signedPacket(std::string ciphertext, std::optional<std::string> blob = std::nullopt,
                       const std::string& senderDevice = "p1") {
    Message m;
    m.id = "m1";
    m.chat_id = "chat-1";
    m.sender_id = kPeer;
    m.sender_device_id = senderDevice;
    m.ciphertext = std::move(ciphertext);
    m.nonce = "";
    m.sender_key_blob = std::move(blob);
    m.prev_message_hash = "prev";
    // The signature covers the chat, the ciphertext, the previous hash, both sender ids and the
    // blob. The arguments are mostly plain strings, so swapping two of them still compiles but
    // yields a signature that does not verify.
    const OrderedJson fields =
        peerSigner->signMessage(m.chat_id, m.ciphertext, m.nonce, m.prev_message_hash,
                                m.sender_device_id, m.sender_id, m.sender_key_blob.value_or(""));
    m.signature = fields["signature"].get<std::string>();
    m.signing_key_algo = fields["signing_key_algo"].get<std::string>();
    m.sender_key_fingerprint = fields["sender_key_fingerprint"].get<std::string>();
    return m;
  }
  // Seals a new frame on each call, so two packets from here never have the same ciphertext. The
  // envelope is sealed by p1's session whatever name is passed in.
  std::string directWire(const std::string& senderDevice) {
    return wireOf(senderDevice, {sealFor(*pair.peer, "x")});
  }
  // The expected chat is fixed to "chat-1". An accepted packet gives "<no error>", a StateError
  // gives its own text, and another kind of exception shows up in angle brackets.
  std::string verify(const Message& m, bool isGroup = false) {
    return errorText<StateError>(service->verifyIncomingMessage(m, "chat-1", isGroup));
  }

  SessionPair pair;
};

TEST_F(VerifyTest, ARecordThatFailsTheFirstChecksIsALegacyOrInvalidMessage) {
  const Message good = signedPacket(directWire("p1"));
  // The unchanged packet has to pass first. Otherwise the cases below could be refused for a
  // reason that has nothing to do with their change.
  ASSERT_EQ(verify(good), "<no error>");
  struct Case {
    const char* name;
    std::function<void(Message&)> change;
  } cases[] = {
      {"algorithm without -v2", [](Message& m) { m.signing_key_algo = "ML-DSA-65"; }},
      {"other chat", [](Message& m) { m.chat_id = "chat-2"; }},
      {"no sender device", [](Message& m) { m.sender_device_id = ""; }},
      {"no signature", [](Message& m) { m.signature = ""; }},
  };
  // The chat id is also one of the signed fields, so the changed chat would fail the signature
  // check as well. Getting this error text shows that the simple field checks run before the
  // signature is looked at.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m = good;
    c.change(m);
    EXPECT_EQ(verify(m), "Unverified legacy or invalid message");
  }
}

TEST_F(VerifyTest, SignatureFingerprintAndTrustAreCheckedTogether) {
  const Message good = signedPacket(directWire("p1"));
  std::string flipped = good.signature;
  // Swaps one letter for another letter of the base64 alphabet, so the text still decodes to the
  // same length. The case thus reaches the ML-DSA check and is not stopped by the decoder.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  // `change` edits the packet and `setUp` edits the trust record. A null function leaves that side
  // good, so each case has exactly one thing wrong.
  struct Case {
    const char* name;
    std::function<void(Message&)> change;
    std::function<void()> setUp;
  } cases[] = {
      {"bad ML-DSA signature", [&](Message& m) { m.signature = flipped; }, nullptr},
      {"signature not base64", [](Message& m) { m.signature = "!!!"; }, nullptr},
      {"signature over another ciphertext",
       [&](Message& m) { m.signature = signedPacket(directWire("p1")).signature; }, nullptr},
      {"other key fingerprint", [](Message& m) { m.sender_key_fingerprint = std::string(64, 'a'); },
       nullptr},
      {"device unverified", nullptr, [&] { trust(kPeer, "p1", pair, false); }},
      {"key change pending", nullptr, [&] { trust(kPeer, "p1", pair, true, 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the good record back before each case, because the last two cases overwrite it. It has
    // to run before `setUp`, or it would undo the case's own change.
    trust(kPeer, "p1", pair);
    Message m = good;
    if (c.change) c.change(m);
    if (c.setUp) c.setUp();
    // Signature, fingerprint and trust share one error text, so a caller cannot tell from it which
    // of them failed.
    EXPECT_EQ(verify(m), "Message signature or device trust invalid");
  }
}

TEST_F(VerifyTest, AGroupPacketMustCarryTheSenderIdentityInItsFirst32Bytes) {
  const Bytes identity = pair.peerIdentity;
  // Copies the leading bytes and pads with 0x01 up to the wanted size. With a 32-byte identity and
  // size 76 that makes 44 bytes of padding.
  auto groupBytes = [&](ByteView first, size_t size) {
    Bytes b(first.begin(), first.end());
    b.resize(size, 0x01);
    return base64Encode(b);
  };
  // The first two cases hold the same identity and differ by one byte in length, which puts the
  // minimum size of a group packet at 76 bytes.
  struct Case {
    const char* name;
    std::string ciphertext;
    bool accepted;
  } cases[] = {
      {"76 bytes, own identity", groupBytes(identity, 76), true},
      {"75 bytes", groupBytes(identity, 75), false},
      {"other identity", groupBytes(Bytes(32, 0x07), 120), false},
      {"not base64", "%%%", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each ciphertext is properly signed before it is checked, so the signature passes and only
    // the comparison of the identity decides.
    EXPECT_EQ(verify(signedPacket(c.ciphertext, "blob"), true),
              c.accepted ? "<no error>" : "Group sender identity mismatch");
  }
}

TEST_F(VerifyTest, ADirectPacketMustComeFromTheDeviceItsEnvelopesName) {
  EXPECT_EQ(verify(signedPacket(directWire("p1"))), "<no error>");
  // Signed by p1, yet the envelope set claims another device.
  EXPECT_EQ(verify(signedPacket(directWire("p2"))), "Sender device mismatch");
  // A packet with a sender-key blob is a distribution; its set is not read.
  EXPECT_EQ(verify(signedPacket(directWire("p2"), "blob")), "<no error>");
  EXPECT_EQ(verify(signedPacket(directWire("p2"), "")), "Sender device mismatch");
  // A version-2 packet whose set does not parse names no device.
  EXPECT_EQ(verify(signedPacket(base64Encode(Bytes{2, 0, 0}))), "Sender device mismatch");
}

// --- Decryption

TEST_F(MessagesTest, TheHeldSessionDecryptsAndAReplayIsRefusedWithTheSessionUnchanged) {
  auto pair = connect(kPeer, "p1");
  // The peer's end can seal here because connect() already let it read a message.
  const std::string wire = wireOf("p1", {sealFor(*pair.peer, "answer")});
  EXPECT_EQ(runTask(decrypt(wire, kPeer, "p1")), toBytes("answer"));
  const std::shared_ptr<AppRatchet> held = service->session(kPeer, "p1");
  EXPECT_EQ(storedSession(kPeer, "p1"), stateOf(*held));
  EXPECT_EQ(logLines("[E2EE decryptDM] Entschlüsselung OK (bestehende Session) | plainLen=6",
                     LogLevel::debug),
            1);

  // From here on the same wire text is offered a second time. Its message key was used up by the
  // first opening, so the attempt must fail without leaving a trace.
  const std::string before = stateOf(*held);
  const auto storedBefore = storedSession(kPeer, "p1");
  // Which exception comes out is left open. Only the fact that the replay fails is checked.
  EXPECT_NE(errorText<std::exception>(decrypt(wire, kPeer, "p1")), "<no error>");
  EXPECT_EQ(stateOf(*held), before);
  EXPECT_EQ(stateOf(*service->session(kPeer, "p1")), before);
  EXPECT_EQ(storedSession(kPeer, "p1"), storedBefore);
  // The envelope carries no handshake fields, so there is nothing to build a new session from. The
  // failure of the held session is then final and logged as an error.
  EXPECT_EQ(logLines("[E2EE decryptDM] Entschlüsselung mit bestehender Session fehlgeschlagen "
                     "und kein X3DH-Material vorhanden: ",
                     LogLevel::error),
            1);
}

TEST_F(MessagesTest, DecryptionRefusesASenderDeviceOtherThanTheRecords) {
  auto p1 = connect(kPeer, "p1");
  auto p2 = connect(kPeer, "p2");
  const std::string before1 = stateOf(*p1.mine);
  const std::string before2 = stateOf(*p2.mine);
  // p2's message relabelled as p1's record (and the reverse): neither session is touched.
  const std::string fromP2 = wireOf("p2", {sealFor(*p2.peer, "x")});
  // The device named by the record and the one named inside the envelope set disagree. The call
  // stops there and does not pick one of the two sessions.
  EXPECT_EQ(errorText<StateError>(decrypt(fromP2, kPeer, "p1")), "Sender device mismatch");
  EXPECT_EQ(stateOf(*p1.mine), before1);
  EXPECT_EQ(stateOf(*p2.mine), before2);
  // No log line about a found envelope means the refusal came before the lookup. This has to be
  // checked before the next line, which decrypts successfully.
  EXPECT_EQ(logLines("[E2EE decryptDM] Umschlag gefunden"), 0);
  // The same bytes open under the right device, so the refused attempt did not use up their
  // message key.
  EXPECT_EQ(runTask(decrypt(fromP2, kPeer, "p2")), toBytes("x"));
}

TEST_F(MessagesTest, AMessageWithoutEnvelopeForThisDevice) {
  auto pair = connect(kPeer, "p1");
  // Built by hand because sealFor() addresses its envelopes to this device, and here the addressee
  // has to be a different one.
  MessageEnvelope other{"another-device", pair.peer->encryptBytes(asBytes("x")), {}, {}, {}};
  const std::string wire = wireOf("p1", {other});
  EXPECT_EQ(errorText<StateError>(decrypt(wire, kPeer, "p1")),
            "Message carries no envelope for this device – it was sent before this device existed");
  EXPECT_EQ(logLines("[E2EE decryptDM] kein Umschlag für dieses Gerät (isOwn=false, 1 Umschläge)",
                     LogLevel::debug),
            1);

  // The own account's message from its other device: the own cache was the only copy.
  auto own = connect(kMe, "o2");
  // The sender is now another device of the own account, again with an envelope for somebody else.
  // Only the account of the sender differs from the first half of the test.
  MessageEnvelope mine{"another-device", own.peer->encryptBytes(asBytes("x")), {}, {}, {}};
  const std::string ownWire = wireOf("o2", {mine});
  const std::string text =
      "Eigene Nachricht ist nicht im lokalen Cache und kann nicht wiederhergestellt werden "
      "(Forward Secrecy)";
  // A separate exception type lets callers tell this case from a message that was sent before the
  // device existed.
  EXPECT_EQ(errorText<OwnMessageNotCachedError>(decrypt(ownWire, kMe, "o2")), text);
  // The account named by the caller counts, else the signed-in one.
  EXPECT_EQ(errorText<OwnMessageNotCachedError>(decrypt(ownWire, kMe, "o2", kMe)), text);
  // With "someone-else" named as the own user, a message from "u1" counts as foreign. The other
  // error is raised, and errorText reports it in angle brackets because it is not of the requested
  // type.
  EXPECT_EQ(errorText<OwnMessageNotCachedError>(decrypt(ownWire, kMe, "o2", "someone-else")),
            "<other error: Message carries no envelope for this device – it was sent before this "
            "device existed>");
}

TEST_F(MessagesTest, AnUnknownWireVersionIsAnArgumentError) {
  auto pair = connect(kPeer, "p1");
  // The envelope set is well formed and addressed to this device. Only the version byte is 3, so
  // nothing else can cause the refusal.
  const std::string wire = wireOf("p1", {sealFor(*pair.peer, "x")}, 3);
  EXPECT_EQ(errorText<ArgumentError>(decrypt(wire, kPeer, "p1")), "Unknown wire version: 3");
  EXPECT_EQ(logLines("[E2EE decryptDM] unbekannte Wire-Version: 3", LogLevel::error), 1);
}

TEST_F(MessagesTest, HostileCiphertextTextsAreFormatErrorsAndTouchNothing) {
  auto pair = connect(kPeer, "p1");
  const std::string before = stateOf(*pair.mine);
  Bytes cut = base64Decode(wireOf("p1", {sealFor(*pair.peer, "x")}));
  cut.resize(cut.size() - 5);
  Bytes longCount = {2, 2, 'p', '1', 0xff, 0xff};
  // The last bytes announce a ciphertext far longer than the input. The parser has to compare the
  // announced length with what is left before it reads.
  Bytes hugeLength = {2, 2, 'p', '1', 0, 1, 1, 'a', 0, 0x7f, 0xff, 0xff, 0xff};
  // The run of 89'618'784 letters is well-formed base64, being 4 * 22'404'696 characters of its
  // alphabet, so it is the size of the text and not its spelling that has to be refused.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"not base64", "@@@@"},
      {"empty", ""},
      {"cut envelope set", base64Encode(cut)},
      {"count over the limit", base64Encode(longCount)},
      {"ciphertext length past the end", base64Encode(hugeLength)},
      {"text longer than any wire message", std::string(89'618'784, 'A')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = errorText<FormatError>(decrypt(c.text, kPeer, "p1"));
    // errorText puts "no error" and foreign exceptions in angle brackets. A text without "<"
    // therefore shows that a FormatError was thrown.
    EXPECT_EQ(error.find("<"), std::string::npos) << error;
  }
  EXPECT_EQ(stateOf(*pair.mine), before);
}

TEST_F(MessagesTest, WhatOnlyAnArchivedSessionOpensMakesItCurrentOnlyWhenFirstMessagesCrossed) {
  // Runs the same scenario through both entry points. A direct message travels inside an envelope
  // set, a call signal as a bare base64 frame. Each kind has its own device, so the sessions of
  // one do not affect the other.
  struct Kind {
    const char* name;
    const char* device;
    std::function<std::string(AppRatchet&, const std::string&)> seal;
    std::function<Task<Bytes>(const std::string&, const std::string&)> open;
  } kinds[] = {
      {"direct message", "p1",
       [&](AppRatchet& from, const std::string& text) {
         return wireOf("p1", {sealFor(from, text)});
       },
       [&](const std::string& sealed, const std::string& device) {
         return decrypt(sealed, kPeer, device);
       }},
      {"call signal", "p2",
       [&](AppRatchet& from, const std::string& text) {
         return base64Encode(from.encryptBytes(toBytes(text)));
       },
       [&](const std::string& sealed, const std::string& device) {
         return service->decryptCallSignal(sealed, std::nullopt, device, kPeer, std::nullopt,
                                           std::nullopt);
       }},
  };
  // When both sides offered a session at once, the peer's answer on the archived one shows which
  // session it uses, so this device must return to it. After an own new offer, a late packet on
  // the old session must be readable without undoing that offer.
  struct Shape {
    const char* name;
    bool heldIsPeersOffer;  // else this device's own offer, as after its reset
    bool crossed;           // the archived session is to be current again
  } shapes[] = {
      {"first messages crossed", true, true},
      {"a late packet after an own new offer", false, false},
  };
  for (const Kind& k : kinds) {
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(std::string(k.name) + ", " + shape.name);
      // This device offered a session the peer never answered, and the peer's answer on it
      // comes in only once that session was archived.
      auto old = connect(kPeer, k.device);
      // Sealed on the peer's end only, so the state of `old.mine` archived next has not seen this
      // message yet and can still open it.
      const std::string late = k.seal(*old.peer, "late");
      // Writes the archive by hand with an entry from six days ago, that is 6 * 86'400'000 =
      // 518'400'000 ms before now, which is still young enough to be used.
      runTask(
          storage->saveSessionArchive(kPeer, k.device,
                                      {OrderedJson{{"archivedAt", clock->nowMillis() - 6 * kDayMs},
                                                   {"state", old.mine->exportState()}}}));
      // Both helpers put their new session in place of `old.mine`, in memory and in storage. After
      // this line the old session exists only in the archive and in the test's own variable.
      auto current =
          shape.heldIsPeersOffer ? offeredByPeer(kPeer, k.device) : connect(kPeer, k.device);
      // connect() writes a trust record for the pair it makes, so this has to come after it. The
      // other way round, the record would not belong to the archived session.
      trust(kPeer, k.device, old);  // the device's keys are those of the archived session
      const std::string before = stateOf(*current.mine);

      // The held session fails on these bytes first and the archive is tried afterwards, so one
      // call covers both steps.
      EXPECT_EQ(runTask(k.open(late, k.device)), toBytes("late"));
      const std::shared_ptr<AppRatchet> held = service->session(kPeer, k.device);
      ASSERT_TRUE(held);
      const std::vector<OrderedJson> archive =
          runTask(storage->loadSessionArchive(kPeer, k.device));
      // The archive does not grow in either shape: the entry is exchanged for the displaced
      // session in one and updated in place in the other.
      ASSERT_EQ(archive.size(), 1u);
      if (shape.crossed) {
        // The archived session is current again, in memory and in storage, and the one held so
        // far takes its place in the archive, dated now.
        EXPECT_NE(held, current.mine);
        EXPECT_EQ(storedSession(kPeer, k.device), stateOf(*held));
        // The displaced session is archived exactly as it was, so the failed attempt to open the
        // message with it left no mark on it.
        EXPECT_EQ(compactJson(archive[0]["state"]), before);
        EXPECT_EQ(archive[0]["archivedAt"], clock->nowMillis());
      } else {
        // Read from the archive, which holds the advanced state; the held session stays.
        EXPECT_EQ(held, current.mine);
        EXPECT_EQ(stateOf(*held), before);
        // The advanced state has to be written back. If the archive kept the old one, the same
        // packet would open again on the next attempt.
        EXPECT_NE(compactJson(archive[0]["state"]), compactJson(old.mine->exportState()));
        // Reading through an archived session does not renew its date, so late traffic cannot keep
        // it alive longer.
        EXPECT_EQ(archive[0]["archivedAt"], clock->nowMillis() - 6 * kDayMs);
      }
      // The same bytes do not open twice; the answer goes out on the session now held.
      EXPECT_NE(errorText<std::exception>(k.open(late, k.device)), "<no error>");
      const OrderedJson answer =
          runTask(service->encryptCallSignal(toBytes("answer"), k.device, kPeer));
      // Only the far end of the session now in use can open the answer, so picking the reader here
      // also proves which session was chosen.
      AppRatchet& reader = shape.crossed ? *old.peer : *current.peer;
      EXPECT_EQ(reader.decryptBytes(base64Decode(answer["ciphertext"].get<std::string>())),
                toBytes("answer"));
      // The next shape uses the same device again and should begin with nothing archived.
      runTask(storage->saveSessionArchive(kPeer, k.device, {}));
    }
  }
}

// --- Call signals

TEST_F(MessagesTest, ACallSignalNeedsAHeldSession) {
  // Sealing a call signal does not set up a session on its own. The error names the account and
  // the device and says that ensureSessionsForAllDevices() has to run before.
  EXPECT_EQ(errorText<StateError>(service->encryptCallSignal(toBytes("{}"), "p9", kPeer)),
            "No Double Ratchet session with peer/p9 – ensureSessionsForAllDevices() muss vorher "
            "aufgerufen werden");
}

TEST_F(MessagesTest, CallSignalsRoundTripAndCarryTheHandshakeUntilThePeerHasAnswered) {
  auto pair = connect(kPeer, "p1");
  pair.mine->state()->x3dhEphemeralPublic = Bytes(32, 0x11);
  pair.mine->state()->usedOneTimePreKeyId = 7;
  pair.mine->state()->kemCiphertext = Bytes(1088, 0x22);

  // While the handshake is pending the signal has six fields. The last three repeat the values
  // from the session state, the two byte strings as base64 and the number 7 as text.
  const OrderedJson first = runTask(service->encryptCallSignal(toBytes("offer"), "p1", kPeer));
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"to_user_id", "to_device_id", "ciphertext",
                                            "x3dh_ephemeral_key", "used_one_time_pre_key_id",
                                            "kem_ciphertext"}));
  EXPECT_EQ(first["to_user_id"], kPeer);
  EXPECT_EQ(first["to_device_id"], "p1");
  EXPECT_EQ(first["x3dh_ephemeral_key"], base64Encode(Bytes(32, 0x11)));
  EXPECT_EQ(first["used_one_time_pre_key_id"], "7");
  EXPECT_EQ(first["kem_ciphertext"], base64Encode(Bytes(1088, 0x22)));
  EXPECT_EQ(pair.peer->decryptBytes(base64Decode(first["ciphertext"].get<std::string>())),
            toBytes("offer"));

  const OrderedJson second = runTask(service->encryptCallSignal(toBytes("ice"), "p1", kPeer));
  // The peer has not answered yet and may have missed the first signal, so the second must be able
  // to set up its side as well.
  EXPECT_EQ(second.size(), 6u);
  EXPECT_EQ(second["x3dh_ephemeral_key"], first["x3dh_ephemeral_key"]);
  EXPECT_EQ(pair.peer->decryptBytes(base64Decode(second["ciphertext"].get<std::string>())),
            toBytes("ice"));

  // The answer comes back through the same session.
  const std::string answer = base64Encode(pair.peer->encryptBytes(asBytes("answer")));
  // Kept as a function so that exactly the same bytes can be opened twice, the second time as a
  // replay.
  auto open = [&] {
    return service->decryptCallSignal(answer, std::nullopt, "p1", kPeer, std::nullopt,
                                      std::nullopt);
  };
  EXPECT_EQ(runTask(open()), toBytes("answer"));
  // `pair.mine` is compared directly with storage, so the session the test holds was advanced by
  // this call and then saved.
  EXPECT_EQ(storedSession(kPeer, "p1"), stateOf(*pair.mine));
  // Replayed: refused, the session as it was.
  const std::string before = stateOf(*pair.mine);
  EXPECT_NE(errorText<std::exception>(open()), "<no error>");
  EXPECT_EQ(stateOf(*service->session(kPeer, "p1")), before);
  // Answered, the session seals without the handshake.
  const OrderedJson third = runTask(service->encryptCallSignal(toBytes("bye"), "p1", kPeer));
  // Only to_user_id, to_device_id and ciphertext are left; the handshake fields are gone from the
  // object and not merely empty.
  EXPECT_EQ(third.size(), 3u);
  EXPECT_EQ(pair.peer->decryptBytes(base64Decode(third["ciphertext"].get<std::string>())),
            toBytes("bye"));
}

TEST_F(MessagesTest, ACallSignalFromADeviceNotTrustedForMessagesIsRefusedDespiteAHeldSession) {
  auto pair = connect(kPeer, "p1");
  // Sealed once and offered again in each case. If a refused attempt touched the ratchet, the last
  // opening in this test would fail.
  const std::string signal = base64Encode(pair.peer->encryptBytes(asBytes("ring")));
  struct Case {
    const char* name;
    std::function<void()> setUp;
  } cases[] = {
      {"unverified", [&] { trust(kPeer, "p1", pair, false); }},
      {"key change pending", [&] { trust(kPeer, "p1", pair, true, 5); }},
      {"no ML-DSA key",
       [&] {
         // Here the record says verified but holds no ML-DSA key. The flag alone is not enough to
         // accept a signal.
         runTask(storage->saveTrustedIdentity(kPeer, "p1", base64Encode(pair.peerIdentity),
                                              std::nullopt, true));
       }},
  };
  const std::string before = stateOf(*pair.mine);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setUp();
    EXPECT_EQ(errorText<StateError>(service->decryptCallSignal(signal, std::nullopt, "p1", kPeer,
                                                               std::nullopt, std::nullopt)),
              "Sender device is not verified");
    EXPECT_EQ(stateOf(*pair.mine), before);
  }
  // With the good record back, the signal that was refused three times opens, so the record alone
  // made the difference.
  trust(kPeer, "p1", pair);
  EXPECT_EQ(runTask(service->decryptCallSignal(signal, std::nullopt, "p1", kPeer, std::nullopt,
                                               std::nullopt)),
            toBytes("ring"));
}

TEST_F(MessagesTest, ACallSignalThroughASessionUnderKeysNoLongerTrustedIsRefused) {
  auto pair = connect(kPeer, "p1");
  const std::string signal = base64Encode(pair.peer->encryptBytes(asBytes("ring")));
  const std::string before = stateOf(*pair.mine);
  const auto storedBefore = storedSession(kPeer, "p1");
  // The device now stands for other keys, verified; the held session was set up under the old.
  Signer other;
  other.generateKeyPair();
  const Bytes otherIdentity = sodium->generateEd25519KeyPair().publicKey;
  // Each case swaps one of the two keys and keeps the other, and the record stays verified. What
  // refuses the signal is therefore the comparison of the record with the keys the session was set
  // up under, for each key on its own.
  struct Case {
    const char* name;
    std::string identityKey;
    std::optional<std::string> pqKey;
  } cases[] = {
      {"other ML-DSA key", base64Encode(pair.peerIdentity), other.publicKeyBase64()},
      {"other identity key", base64Encode(otherIdentity), peerSigner->publicKeyBase64()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runTask(storage->saveTrustedIdentity(kPeer, "p1", c.identityKey, c.pqKey, true));
    EXPECT_EQ(errorText<StateError>(service->decryptCallSignal(signal, std::nullopt, "p1", kPeer,
                                                               std::nullopt, std::nullopt)),
              "Sender device is not verified");
    // The refusal must not throw the session away, because the record may return to the old keys,
    // as it does at the end of the test.
    ASSERT_TRUE(service->session(kPeer, "p1"));
    EXPECT_EQ(stateOf(*service->session(kPeer, "p1")), before);
    EXPECT_EQ(storedSession(kPeer, "p1"), storedBefore);
  }
  trust(kPeer, "p1", pair);
  EXPECT_EQ(runTask(service->decryptCallSignal(signal, std::nullopt, "p1", kPeer, std::nullopt,
                                               std::nullopt)),
            toBytes("ring"));
}

TEST_F(MessagesTest, ACallSignalTooLargeForAFrameIsRefusedBeforeTheSessionAdvances) {
  auto pair = connect(kPeer, "p1");
  // The limit is the same as for direct messages, although a signal travels without an envelope
  // set around it.
  const OrderedJson sealed =
      runTask(service->encryptCallSignal(Bytes(kMaxPlaintext, 1), "p1", kPeer));
  EXPECT_LE(base64Decode(sealed["ciphertext"].get<std::string>()).size(),
            EnvelopeSet::kMaxCiphertextBytes);
  // Taken after the large signal was sealed, since that one did advance the session.
  const std::string before = stateOf(*pair.mine);
  EXPECT_EQ(
      errorText<StateError>(service->encryptCallSignal(Bytes(kMaxPlaintext + 1, 1), "p1", kPeer)),
      "Plaintext too large for one envelope: " + std::to_string(kMaxPlaintext + 1) +
          " bytes, at most " + std::to_string(kMaxPlaintext));
  EXPECT_EQ(stateOf(*pair.mine), before);
  EXPECT_EQ(stateOf(*service->session(kPeer, "p1")), before);
}

// --- A new responder session from the handshake material of a message

namespace {

// A peer device that opens a new session with this device from its published pre-keys, as the
// initiator does: its identity, its first ratchet and the handshake values of its first message.
struct Initiator {
  // The identity and the ratchet stay with the initiator. The ephemeral public key, the KEM
  // ciphertext and the pre-key id go out with its first message, and the responder needs them to
  // reach the same secret.
  SodiumProvider::KeyPair identity;
  std::shared_ptr<AppRatchet> ratchet;
  Bytes ephemeralKey;
  Bytes kemCiphertext;
  int64_t oneTimePreKeyId = 0;
};

}  // namespace

class ResponderTest : public MessagesTest {
 protected:
  // The call signal tests write this id as the literal "17", so both have to change together.
  static constexpr int64_t kOtpkId = 17;

  void SetUp() override {
    MessagesTest::SetUp();
    if (HasFatalFailure()) return;
    // Needs the service's identity and its storage, so it can only run after the base SetUp.
    initiator = startInitiator();
    // The peer's server bundle serves its identity key.
    service->answer = [this](const RestCall& call) -> ApiResult<OrderedJson> {
      if (call.method == "GET" && call.path == "/api/v1/users/peer/key-bundle") {
        // A test that sets `bundleAnswer` replaces the served bundle, errors included. Left empty,
        // the bundle with the initiator's identity key is served.
        if (bundleAnswer) return *bundleAnswer;
        return ApiOk<OrderedJson>{
            OrderedJson{{"identity_key", base64Encode(initiator.identity.publicKey)}}, 200};
      }
      // The other calls keep their scripted default, so only the bundle of this one account is
      // under the test's control.
      return ScriptedE2eeService::defaultAnswer(call);
    };
  }

  // This device's signed pre-key and one one-time pre-key with its ML-KEM key, stored as the
  // publication stores them, and the initiator's handshake against them.
  Initiator startInitiator() {
    const auto signedPreKey = sodium->generateX25519KeyPair();
    runTask(storage->saveSignedPreKey(
        PreKey{0, signedPreKey.publicKey, signedPreKey.secretKey}.toJson()));
    const auto oneTime = sodium->generateX25519KeyPair();
    // The ML-KEM secret key is stored in the same record as the one-time pre-key. Without that
    // record the responder cannot do the post-quantum part either.
    const KemKeyPair kem = PqKem::generateKeyPair();
    // Read from the clock that the service dates its own entries with, so the key is freshly
    // issued from the service's point of view.
    const int64_t now = clock->nowSeconds();
    runTask(storage->saveOneTimePreKey(
        kOtpkId, OrderedJson{{"id", kOtpkId},
                             {"publicKey", base64Encode(oneTime.publicKey)},
                             {"privateKey", base64Encode(oneTime.secretKey)},
                             {"kemPrivateKey", base64Encode(kem.secretKey)},
                             {"ratchet_profile", E2eeService::kRatchetProfile},
                             {"issued_at", now},
                             {"expires_at", now + E2eeService::kPreKeyLifetimeSeconds}}));
    Initiator i;
    i.identity = sodium->generateEd25519KeyPair();
    const KemEncapsulation enc = PqKem::encapsulate(kem.publicKey);
    // Alice's side of X3DH against this device's identity, signed pre-key and one-time pre-key,
    // with the KEM secret mixed in. A message that names another pre-key id thus cannot lead to
    // the same secret.
    const X3DHAliceResult handshake =
        x3dhAliceInit(*sodium, service->identity()->publicKey, signedPreKey.publicKey,
                      ByteView(oneTime.publicKey), kOtpkId, i.identity.publicKey,
                      i.identity.secretKey, enc.sharedSecret);
    i.ratchet = std::make_shared<AppRatchet>(*sodium, clock);
    // The ratchet starts from the same ephemeral key pair as the handshake. Its public half is
    // also what the envelope carries, so the two must not come from different pairs.
    i.ratchet->initializeAlice(handshake.sharedSecret, handshake.ephemeralSecretKey,
                               handshake.ephemeralPublicKey, i.identity.publicKey,
                               service->identity()->publicKey, signedPreKey.publicKey);
    i.ephemeralKey = handshake.ephemeralPublicKey;
    i.kemCiphertext = enc.ciphertext;
    i.oneTimePreKeyId = kOtpkId;
    return i;
  }
  // Replaces the trust record of p1. In tests that also call connect() it must come second,
  // because connect() records the identity of its own pair.
  void trustInitiator() {
    runTask(storage->saveTrustedIdentity(kPeer, "p1", base64Encode(initiator.identity.publicKey),
                                         peerSigner->publicKeyBase64(), true));
  }
  // The pre-key id can be overridden on its own, so a test can pair sound handshake values with an
  // id that is wrong or not a number.
  MessageEnvelope firstEnvelope(Bytes ciphertext,
                                std::optional<std::string> otpk = std::to_string(kOtpkId)) {
    return MessageEnvelope{ownDevice, std::move(ciphertext), initiator.ephemeralKey,
                           std::move(otpk), initiator.kemCiphertext};
  }
  std::string firstMessage(const std::string& text) {
    return wireOf("p1", {firstEnvelope(initiator.ratchet->encryptBytes(asBytes(text)))});
  }
  // Gives the whole archive as one text, so a single comparison notices an added, removed or
  // changed entry.
  std::string archiveOf() {
    return compactJson(OrderedJson(runTask(storage->loadSessionArchive(kPeer, "p1"))));
  }

  Initiator initiator;
  std::optional<ApiResult<OrderedJson>> bundleAnswer;
};

TEST_F(ResponderTest, AMessageThatTheHeldSessionCannotOpenSetsUpTheResponderAndArchivesTheOld) {
  auto old = connect(kPeer, "p1");
  trustInitiator();
  const std::string oldState = stateOf(*old.mine);

  // The held session fails on the message first. Only then are the handshake values in the
  // envelope used to build a responder session, which opens it and takes the old one's place.
  EXPECT_EQ(runTask(decrypt(firstMessage("new session"), kPeer, "p1")), toBytes("new session"));
  const std::shared_ptr<AppRatchet> fresh = service->session(kPeer, "p1");
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, old.mine);
  EXPECT_EQ(storedSession(kPeer, "p1"), stateOf(*fresh));
  EXPECT_FALSE(service->pendingOneTimePreKey(kPeer, "p1"));
  // A one-time pre-key may serve a single handshake, so its record is deleted once the new session
  // has opened the message.
  EXPECT_FALSE(runTask(storage->loadOneTimePreKey(kOtpkId)));
  const auto archive = runTask(storage->loadSessionArchive(kPeer, "p1"));
  ASSERT_EQ(archive.size(), 1u);
  // The old session goes into the archive in the state it had before the call, without traces of
  // the failed attempt to open this message.
  EXPECT_EQ(compactJson(archive[0]["state"]), oldState);
  // The bundle was read without taking a one-time pre-key from the server.
  ASSERT_EQ(service->count("GET", "/key-bundle"), 1);
  EXPECT_EQ(service->calls.back().query,
            (QueryParams{{"device_id", "p1"}, {"consume_otpk", "false"}}));
  EXPECT_EQ(logLines("[E2EE decryptDM] Bestehende Session konnte Nachricht nicht entschlüsseln (",
                     LogLevel::warning),
            1);
  // The peer's next message goes through the new session.
  const std::string next = wireOf("p1", {sealFor(*initiator.ratchet, "again")});
  EXPECT_EQ(runTask(decrypt(next, kPeer, "p1")), toBytes("again"));
}

TEST_F(ResponderTest, AFailedReestablishmentKeepsTheOldSessionAndChangesNothingStored) {
  auto old = connect(kPeer, "p1");
  trustInitiator();
  const std::string oldState = stateOf(*old.mine);
  const auto storedBefore = storedSession(kPeer, "p1");
  const std::string archiveBefore = archiveOf();
  // Handshake material that sets a responder session up, and a ciphertext it cannot open.
  Bytes sealed = initiator.ratchet->encryptBytes(asBytes("x"));
  // Flips one bit at the end of the frame. The handshake values stay correct, so the failure comes
  // only when the new session tries to open the message.
  sealed.back() ^= 0x01;

  EXPECT_NE(errorText<std::exception>(decrypt(wireOf("p1", {firstEnvelope(sealed)}), kPeer, "p1")),
            "<no error>");
  const std::shared_ptr<AppRatchet> heldAgain = service->session(kPeer, "p1");
  ASSERT_TRUE(heldAgain);
  // Both the session now held and the test's own object are compared, because a restore could
  // bring back a different object with the same content.
  EXPECT_EQ(stateOf(*heldAgain), oldState);
  EXPECT_EQ(stateOf(*old.mine), oldState);
  EXPECT_FALSE(service->pendingOneTimePreKey(kPeer, "p1"));
  EXPECT_EQ(storedSession(kPeer, "p1"), storedBefore);
  EXPECT_EQ(archiveOf(), archiveBefore);
  // The key must outlive the failed attempt, or a broken copy of the first message would make the
  // genuine one impossible to open.
  EXPECT_TRUE(runTask(storage->loadOneTimePreKey(kOtpkId)));
  EXPECT_EQ(logLines("[E2EE decryptDM] ratchet.decrypt() FEHLGESCHLAGEN: ", LogLevel::error), 1);
  EXPECT_EQ(logLines("[E2EE decryptDM] Neuetablierung erfolglos – vorherige Session für peer wird "
                     "wiederhergestellt",
                     LogLevel::warning),
            1);
  // The old session still reads what the peer sends through it.
  EXPECT_EQ(runTask(decrypt(wireOf("p1", {sealFor(*old.peer, "still here")}), kPeer, "p1")),
            toBytes("still here"));
}

TEST_F(ResponderTest, RefusalsOfTheResponderPath) {
  trustInitiator();
  const Bytes sealed = initiator.ratchet->encryptBytes(asBytes("x"));
  // The same ciphertext with the handshake fields left out, for the case where there is nothing to
  // set up a responder from.
  const MessageEnvelope plain{ownDevice, sealed, {}, {}, {}};
  // An id that is no number is ignored with a warning. The KEM secret hangs on that pre-key, so
  // the handshake then lacks its post-quantum part and is refused. The id "99" is readable but has
  // no record, which gives a different error.
  struct Case {
    const char* name;
    MessageEnvelope envelope;
    std::optional<ApiResult<OrderedJson>> bundle;
    std::string error;
  } cases[] = {
      {"bundle not served", firstEnvelope(sealed), ApiError{"Not found", 404, std::nullopt},
       "No session for sender peer and could not fetch key bundle: Not found"},
      {"bundle without identity key", firstEnvelope(sealed),
       ApiOk<OrderedJson>{OrderedJson{{"signed_pre_key", "x"}}, 200},
       "Key bundle for sender peer has no identity_key"},
      {"no ephemeral key", plain, std::nullopt,
       "No session for sender peer and no X3DH ephemeral key: message cannot be decrypted. "
       "Request a new session from peer"},
      {"one-time pre-key id that is no number", firstEnvelope(sealed, "seventeen"), std::nullopt,
       "Session establishment failed: A post-quantum handshake is required"},
      {"one-time pre-key gone", firstEnvelope(sealed, "99"), std::nullopt,
       "Session establishment failed: Der für diese Nachricht verwendete Einmal-Schlüssel ist auf "
       "diesem Gerät nicht mehr vorhanden."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empty for the last three cases, which brings the regular bundle back after the first two
    // replaced it.
    bundleAnswer = c.bundle;
    EXPECT_EQ(errorText<StateError>(decrypt(wireOf("p1", {c.envelope}), kPeer, "p1")), c.error);
    EXPECT_FALSE(service->session(kPeer, "p1"));
    EXPECT_FALSE(storedSession(kPeer, "p1"));
    // None of the refusals may use up the stored pre-key, including those that name a wrong id.
    EXPECT_TRUE(runTask(storage->loadOneTimePreKey(kOtpkId)));
  }
  // Logged once over all five cases, so the envelope without an id and the readable but unknown
  // "99" do not cause this warning.
  EXPECT_EQ(logLines("[E2EE decryptDM] usedOneTimePreKeyId \"seventeen\" konnte nicht als int "
                     "geparst werden – ignoriere OTPK",
                     LogLevel::warning),
            1);
}

TEST_F(ResponderTest, TheFirstCallSignalOfANewSessionSetsUpTheResponder) {
  trustInitiator();
  // Passes either all three handshake values or none, so one function serves the first signal as
  // well as the later ones.
  auto open = [&](const std::string& ciphertext, bool handshake) {
    return service->decryptCallSignal(
        ciphertext, handshake ? std::optional<Bytes>(initiator.kemCiphertext) : std::nullopt, "p1",
        kPeer, handshake ? std::optional<std::string>("17") : std::nullopt,
        handshake ? std::optional<std::string>(base64Encode(initiator.ephemeralKey))
                  : std::nullopt);
  };
  const std::string invite = base64Encode(initiator.ratchet->encryptBytes(asBytes("invite")));
  // The same invite opens just below once the handshake values come with it, so this refusal does
  // not spoil it.
  EXPECT_EQ(errorText<StateError>(open(invite, false)),
            "No session for sender peer and no X3DH ephemeral key: call signal cannot be "
            "decrypted.");
  EXPECT_FALSE(service->session(kPeer, "p1"));

  EXPECT_EQ(runTask(open(invite, true)), toBytes("invite"));
  ASSERT_TRUE(service->session(kPeer, "p1"));
  EXPECT_EQ(storedSession(kPeer, "p1"), stateOf(*service->session(kPeer, "p1")));
  EXPECT_FALSE(runTask(storage->loadOneTimePreKey(kOtpkId)));
  const std::string ice = base64Encode(initiator.ratchet->encryptBytes(asBytes("ice")));
  EXPECT_EQ(runTask(open(ice, false)), toBytes("ice"));
  // And this device answers through it.
  const OrderedJson answer = runTask(service->encryptCallSignal(toBytes("answer"), "p1", kPeer));
  // This device is the answering side of the new session and has no handshake of its own to pass
  // on, so its first signal already has only three fields.
  EXPECT_EQ(answer.size(), 3u);
  EXPECT_EQ(initiator.ratchet->decryptBytes(base64Decode(answer["ciphertext"].get<std::string>())),
            toBytes("answer"));
}

TEST_F(ResponderTest,
       ACallerThatCatchesAFailedReestablishmentInItsTransactionStillHasTheOldSession) {
  auto old = connect(kPeer, "p1");
  trustInitiator();
  const std::string oldState = stateOf(*old.mine);
  const auto storedBefore = storedSession(kPeer, "p1");
  Bytes tampered = initiator.ratchet->encryptBytes(asBytes("x"));
  tampered.back() ^= 0x01;
  // The two cases fail at different points: the first after the responder session has been built,
  // the second, with an unknown pre-key id, before there is one.
  struct Case {
    const char* name;
    MessageEnvelope envelope;
  } cases[] = {
      {"responder session cannot open the message", firstEnvelope(tampered)},
      {"responder session refused", firstEnvelope(tampered, "99")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wire = wireOf("p1", {c.envelope});
    // The message cache records the failure and goes on inside its own transaction.
    auto body = [&]() -> Task<std::string> {
      // The exception is caught inside the transaction, so the transaction itself ends normally
      // and its changes stay. Decryption therefore has to put the old session back on its own and
      // cannot count on the caller's transaction being undone.
      try {
        co_await decrypt(wire, kPeer, "p1");
      } catch (const std::exception& e) {
        co_return e.what();
      }
      co_return "<no error>";
    };
    EXPECT_NE(runTask(service->cryptoTransaction(body)), "<no error>");
    // Compares pointers and not contents: the service has to hold the very same object again, not
    // a copy loaded from storage.
    EXPECT_EQ(service->session(kPeer, "p1"), old.mine);
    EXPECT_EQ(stateOf(*old.mine), oldState);
    EXPECT_FALSE(service->pendingOneTimePreKey(kPeer, "p1"));
    EXPECT_EQ(storedSession(kPeer, "p1"), storedBefore);
  }
  // Likewise for a call signal.
  auto signalBody = [&]() -> Task<bool> {
    try {
      // The handshake values are the right ones and only the frame is damaged, so this follows the
      // first of the two cases above through the other entry point.
      co_await service->decryptCallSignal(base64Encode(tampered), initiator.kemCiphertext, "p1",
                                          kPeer, std::string("17"),
                                          base64Encode(initiator.ephemeralKey));
    } catch (const std::exception&) {
      co_return false;
    }
    co_return true;
  };
  EXPECT_FALSE(runTask(service->cryptoTransaction(signalBody)));
  EXPECT_EQ(service->session(kPeer, "p1"), old.mine);
  EXPECT_EQ(stateOf(*old.mine), oldState);
  EXPECT_FALSE(service->pendingOneTimePreKey(kPeer, "p1"));
}

TEST_F(MessagesTest, HostileCallSignalTextsAreFormatErrorsAndTouchNothing) {
  auto pair = connect(kPeer, "p1");
  const std::string before = stateOf(*pair.mine);
  // The long text is valid base64, 4 * 350'000 characters, and the ten bytes decode without
  // trouble. Those two are therefore refused for their length and only the first for its spelling.
  struct Case {
    const char* name;
    std::string ciphertext;
    std::optional<std::string> ephemeralKey;
  } cases[] = {
      {"not base64", "@@@@", std::nullopt},
      {"longer than any frame", std::string(1'400'000, 'A'), std::nullopt},
      {"frame shorter than any", base64Encode(Bytes(10, 1)), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = errorText<FormatError>(service->decryptCallSignal(
        c.ciphertext, std::nullopt, "p1", kPeer, std::nullopt, c.ephemeralKey));
    // As in the test for direct messages, a "<" would mean that nothing was thrown or that the
    // exception was not a FormatError.
    EXPECT_EQ(error.find("<"), std::string::npos) << error;
    // Checked after each case, so a change to the held session is reported under the name of the
    // input that caused it.
    EXPECT_EQ(stateOf(*service->session(kPeer, "p1")), before);
  }
  EXPECT_EQ(stateOf(*pair.mine), before);
}
