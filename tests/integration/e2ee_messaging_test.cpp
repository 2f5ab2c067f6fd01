// Direct messages and call signals between two accounts with two devices each, every device a
// full installation (its own boxes on disk, tokens, ML-DSA key and encryption service) talking
// to the test server over TLS: A1 writes, A2 is A's other device, B1 and B2 are B's devices.
//
// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/encoding.h"
#include "core/errors.h"
#include "core/hash.h"
#include "core/log_service.h"
#include "crypto/call_signal.h"
#include "crypto/envelope.h"
#include "integration/support/e2ee_client.h"
#include "integration/support/e2ee_server_test.h"
#include "models/message.h"
#include "server/chat_service.h"
#include "e2ee/identity_trust_service.h"
#include "server/message_service.h"
#include "storage/temp_kest_dir.h"
#include "support/async_test.h"
#include "support/errors.h"

using namespace varnel;
using varnel::test::E2eeClient;
using varnel::test::errorOf;
using varnel::test::runTask;

namespace {

// The refusal of a first message read a second time: its one-time pre-key was used up.
constexpr const char* kUsedUpPreKey =
    "Session establishment failed: Der für diese Nachricht verwendete Einmal-Schlüssel ist auf "
    "diesem Gerät nicht mehr vorhanden.";

class E2eeMessagingTest : public varnel::test::E2eeServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    ASSERT_TRUE(m_dir.init());
    m_server->state().createUser("alice@example.org", kPassword);
    m_server->state().createUser("bob@example.org", kPassword);
    // Registration order makes A1 and B1 the primary devices.
    a1 = makeClient("a1", "alice@example.org");
    b1 = makeClient("b1", "bob@example.org");
    a2 = makeClient("a2", "alice@example.org");
    b2 = makeClient("b2", "bob@example.org");
    const auto chat = runTask(ChatService(a1->api()).createDirectChat(b1->userId()));
    ASSERT_TRUE(chat.isOk()) << chat.error()->message;
    m_chatId = chat.ok()->data.id;
  }

  void TearDown() override {
    a1.reset();
    a2.reset();
    b1.reset();
    b2.reset();
    ServerTest::TearDown();
  }

  std::vector<E2eeClient*> all() { return {a1.get(), a2.get(), b1.get(), b2.get()}; }

  // `who` looks at `peer`'s published bundle, as the safety-number screen does: a device seen
  // for the first time is pinned, one whose keys differ from the pinned ones is marked.
  IdentityTrust sight(E2eeClient& who, const E2eeClient& peer) {
    const auto bundle = runTask(who.e2ee().fetchKeyBundle(peer.userId(), peer.deviceId(), false));
    if (!bundle.isOk()) throw std::runtime_error("no bundle: " + bundle.error()->message);
    return runTask(who.trust().checkAndPin(peer.userId(), peer.deviceId(),
                                           bundle.ok()->data["identity_key"].get<std::string>(),
                                           bundle.ok()->data["pq_public_key"].get<std::string>()));
  }
  // `who` has seen `peer` and confirmed its keys (or, unverified, has only seen them).
  void pin(E2eeClient& who, const E2eeClient& peer, bool verified = true) {
    const IdentityTrust seen = sight(who, peer);
    runTask(who.trust().markVerified(peer.userId(), peer.deviceId(), seen.identityKey,
                                     seen.pqPublicKey, verified));
  }
  std::optional<std::string> safetyNumber(E2eeClient& who, const E2eeClient& peer) {
    return runTask(who.trust().safetyNumber(peer.deviceId(), who.userId(), std::nullopt,
                                            std::nullopt, peer.userId()));
  }
  // Every device has seen every other one, the two users compared each pair's safety number,
  // and every device marked the others verified.
  void verifyEveryone() {
    for (E2eeClient* who : all()) {
      for (E2eeClient* peer : all()) {
        if (who != peer) EXPECT_EQ(sight(*who, *peer).status, IdentityTrustStatus::pinned);
      }
    }
    for (E2eeClient* who : all()) {
      for (E2eeClient* peer : all()) {
        if (who == peer) continue;
        const std::optional<std::string> number = safetyNumber(*who, *peer);
        ASSERT_TRUE(number);
        EXPECT_EQ(number->size(), 60u);
        EXPECT_EQ(number, safetyNumber(*peer, *who)) << who->name() << " / " << peer->name();
        pin(*who, *peer);
      }
    }
  }

  // The packet as the outbox builds it: the direct-message ciphertext for every device of `to`
  // and the sender's other devices, signed by the sender device's ML-DSA key and posted to the
  // chat. The server's receipt.
  Message send(E2eeClient& from, const E2eeClient& to, const std::string& text) {
    const OrderedJson sealed =
        runTask(from.e2ee().encryptDirectMessage(m_chatId, toBytes(text), to.userId()), 60000);
    Message m;
    m.chat_id = sealed["chat_id"].get<std::string>();
    m.sender_id = from.userId();
    m.sender_device_id = from.deviceId();
    m.ciphertext = sealed["ciphertext"].get<std::string>();
    m.nonce = sealed["nonce"].get<std::string>();
    m.prev_message_hash = m_previousHash;
    sign(from, m);
    OrderedJson packet = OrderedJson::object();
    packet["chat_id"] = m.chat_id;
    packet["ciphertext"] = m.ciphertext;
    packet["nonce"] = m.nonce;
    packet["sender_device_id"] = m.sender_device_id;
    packet["prev_message_hash"] = m.prev_message_hash;
    packet["signature"] = m.signature;
    packet["signing_key_algo"] = m.signing_key_algo;
    packet["sender_key_fingerprint"] = m.sender_key_fingerprint;
    const auto receipt = runTask(MessageService(from.api()).sendPrepared(packet));
    if (!receipt.isOk()) throw std::runtime_error("not posted: " + receipt.error()->message);
    const Message& r = receipt.ok()->data;
    m_previousHash = Signer::computeLeafHash(r.id, r.sender_id, r.ciphertext, r.nonce, r.signature,
                                             r.prev_message_hash);
    return r;
  }
  // The record of a posted message as `to` reads it from the server.
  Message fetched(E2eeClient& to, const Message& posted) {
    const auto page = runTask(MessageService(to.api()).getMessages(m_chatId));
    if (!page.isOk()) throw std::runtime_error("no messages: " + page.error()->message);
    for (const Message& m : page.ok()->data) {
      if (m.id == posted.id) return m;
    }
    throw std::runtime_error("message " + posted.id + " not on the server");
  }
  static void sign(E2eeClient& by, Message& m) {
    const OrderedJson fields =
        by.signer().signMessage(m.chat_id, m.ciphertext, m.nonce, m.prev_message_hash,
                                m.sender_device_id, m.sender_id, m.sender_key_blob.value_or(""));
    m.signature = fields["signature"].get<std::string>();
    m.signing_key_algo = fields["signing_key_algo"].get<std::string>();
    m.sender_key_fingerprint = fields["sender_key_fingerprint"].get<std::string>();
  }

  // What the message cache does with a received packet: verify, then decrypt, in one crypto
  // transaction.
  static std::string receive(E2eeClient& to, const Message& m) {
    std::shared_ptr<E2eeService> e2ee = to.e2eePtr();
    auto body = [e2ee, m, me = to.userId()]() -> Task<Bytes> {
      co_await e2ee->verifyIncomingMessage(m, m.chat_id);
      co_return co_await e2ee->decryptDirectMessage(m.ciphertext, me, m.nonce, m.ratchet_pub_key,
                                                    m.sender_id, m.sender_device_id,
                                                    m.x3dh_ephemeral_key);
    };
    return toText(runTask(e2ee->cryptoTransaction(std::move(body)), 60000));
  }
  // The decryption alone, without the packet check in front of it.
  static std::string decryptOnly(E2eeClient& to, const Message& m) {
    return toText(runTask(
        to.e2ee().decryptDirectMessage(m.ciphertext, to.userId(), m.nonce, m.ratchet_pub_key,
                                       m.sender_id, m.sender_device_id, m.x3dh_ephemeral_key),
        60000));
  }
  // The text of the state error that refuses the packet.
  static std::string refusal(E2eeClient& to, const Message& m) {
    return errorOf<StateError>([&] { receive(to, m); });
  }

  // What the call service does with a received signal: open it inside a crypto transaction.
  static std::string openSignal(E2eeClient& to, const E2eeClient& from, const OrderedJson& sealed) {
    std::shared_ptr<E2eeService> e2ee = to.e2eePtr();
    std::optional<Bytes> kem;
    if (sealed.contains("kem_ciphertext"))
      kem = base64Decode(sealed["kem_ciphertext"].get<std::string>());
    const auto text = [&](const char* key) -> std::optional<std::string> {
      if (!sealed.contains(key)) return std::nullopt;
      return sealed[key].get<std::string>();
    };
    auto body = [e2ee, ciphertext = sealed["ciphertext"].get<std::string>(), kem,
                 device = from.deviceId(), user = from.userId(),
                 otpk = text("used_one_time_pre_key_id"), ek = text("x3dh_ephemeral_key")]() {
      return e2ee->decryptCallSignal(ciphertext, kem, device, user, otpk, ek);
    };
    return toText(runTask(e2ee->cryptoTransaction(std::move(body)), 60000));
  }
  // `from` rings `to`: the signal sealed for that one device and opened there.
  static std::string ring(E2eeClient& from, E2eeClient& to, const std::string& text) {
    const OrderedJson sealed =
        runTask(from.e2ee().encryptCallSignal(toBytes(text), to.deviceId(), to.userId()));
    return openSignal(to, from, sealed);
  }

  static EnvelopeSet envelopesOf(const Message& m) {
    const WireMessage wire = WireMessage::fromBytes(base64Decode(m.ciphertext));
    EXPECT_EQ(wire.version, WireMessage::kEnvelopeSetVersion);
    return EnvelopeSet::fromBytes(wire.payload);
  }
  static bool carriesHandshake(const EnvelopeSet& set, const E2eeClient& device) {
    const MessageEnvelope* e = set.forDevice(device.deviceId());
    EXPECT_NE(e, nullptr) << "no envelope for " << device.name();
    return e && e->x3dhEphemeralKey && e->usedOneTimePreKeyId && e->kemCiphertext;
  }
  // The session `who` holds as current with `peer`, named by its binding key, which both sides
  // of a session share for its whole life.
  static Bytes currentSession(E2eeClient& who, const E2eeClient& peer) {
    const std::shared_ptr<AppRatchet> held = who.e2ee().session(peer.userId(), peer.deviceId());
    if (!held || !held->state() || !held->state()->sessionBindingKey) {
      throw std::runtime_error(who.name() + " holds no session with " + peer.name());
    }
    return *held->state()->sessionBindingKey;
  }
  // A1 and B1 write to each other until each has read an answer to its own message.
  void talk(const std::string& text) {
    ASSERT_EQ(receive(*b1, send(*a1, *b1, text + " von A")), text + " von A");
    ASSERT_EQ(receive(*a1, send(*b1, *a1, text + " von B")), text + " von B");
    ASSERT_EQ(receive(*b1, send(*a1, *b1, text + " noch einmal")), text + " noch einmal");
  }
  int64_t availablePreKeys(const E2eeClient& device) {
    return static_cast<int64_t>(m_server->state().keyBundles.availablePreKeys(
        device.userId(), device.deviceId(), m_clock->nowSeconds()));
  }

  static Bytes toBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }
  static std::string toText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

  varnel::test::TempKestDir m_dir;
  std::unique_ptr<E2eeClient> a1, a2, b1, b2;
  std::string m_chatId;
  std::string m_previousHash;
};

}  // namespace

TEST_F(E2eeMessagingTest, AFirstMessageReachesEveryOtherDeviceAndTheAnswerComesBack) {
  // Two logins per account, each device registered and published on its own.
  EXPECT_EQ(a1->userId(), a2->userId());
  EXPECT_EQ(b1->userId(), b2->userId());
  EXPECT_EQ(runTask(a1->e2ee().remoteDeviceIds(b1->userId(), true)),
            (std::vector<std::string>{b1->deviceId(), b2->deviceId()}));
  EXPECT_EQ(runTask(b1->e2ee().remoteDeviceIds(a1->userId(), true)),
            (std::vector<std::string>{a1->deviceId(), a2->deviceId()}));
  verifyEveryone();

  // A writes before B ever sent: one envelope for each of B's devices and for A's other one,
  // each opening a new session with its handshake material.
  const Message first = send(*a1, *b1, "Hallo B");
  EXPECT_EQ(first.signing_key_algo, "ML-DSA-65-v2");
  EXPECT_EQ(first.sender_key_fingerprint, sha256Hex(base64Decode(a1->pqPublicKeyBase64())));
  const EnvelopeSet firstSet = envelopesOf(first);
  EXPECT_EQ(firstSet.senderDeviceId(), a1->deviceId());
  EXPECT_EQ(firstSet.envelopes().size(), 3u);
  for (E2eeClient* device : {b1.get(), b2.get(), a2.get()}) {
    EXPECT_TRUE(carriesHandshake(firstSet, *device)) << device->name();
    EXPECT_EQ(availablePreKeys(*device), 99) << device->name();
  }
  for (E2eeClient* device : {b1.get(), b2.get(), a2.get()}) {
    EXPECT_EQ(receive(*device, fetched(*device, first)), "Hallo B") << device->name();
  }
  // Reading the first message used up the one-time pre-key it was sealed to.
  const auto usedId = firstSet.forDevice(b1->deviceId())->usedOneTimePreKeyId;
  EXPECT_FALSE(runTask(b1->storage().loadOneTimePreKey(std::stoll(*usedId))));

  // B answers through the session A opened: A1's envelope needs no handshake and A1's bundle
  // keeps every one-time pre-key, while A2 and B2 get sessions of their own from B1.
  const Message answer = send(*b1, *a1, "Hallo A");
  const EnvelopeSet answerSet = envelopesOf(answer);
  EXPECT_EQ(answerSet.senderDeviceId(), b1->deviceId());
  EXPECT_EQ(answerSet.envelopes().size(), 3u);
  EXPECT_FALSE(answerSet.forDevice(a1->deviceId())->x3dhEphemeralKey);
  EXPECT_TRUE(carriesHandshake(answerSet, *a2));
  EXPECT_TRUE(carriesHandshake(answerSet, *b2));
  EXPECT_EQ(availablePreKeys(*a1), 100);
  for (E2eeClient* device : {a1.get(), a2.get(), b2.get()}) {
    EXPECT_EQ(receive(*device, fetched(*device, answer)), "Hallo A") << device->name();
  }

  // The conversation goes on in both directions through the held sessions. B1 has answered, so
  // its envelope needs no handshake; B2 and A2 have not, so theirs repeat A1's first offer.
  const Message second = send(*a1, *b1, "Wie geht's?");
  EXPECT_FALSE(envelopesOf(second).forDevice(b1->deviceId())->x3dhEphemeralKey);
  for (E2eeClient* device : {b2.get(), a2.get()}) {
    EXPECT_EQ(envelopesOf(second).forDevice(device->deviceId())->x3dhEphemeralKey,
              firstSet.forDevice(device->deviceId())->x3dhEphemeralKey)
        << device->name();
  }
  for (E2eeClient* device : {b1.get(), b2.get(), a2.get()}) {
    EXPECT_EQ(receive(*device, fetched(*device, second)), "Wie geht's?") << device->name();
  }
  EXPECT_EQ(receive(*a1, send(*b2, *a1, "Gut")), "Gut");

  // A third device of A, added later, cannot read what was sealed before it existed; the next
  // message reaches it, as senders fetch the device list afresh.
  std::unique_ptr<E2eeClient> a3 = makeClient("a3", "alice@example.org");
  pin(*a3, *a1);
  pin(*a3, *b1);
  pin(*b1, *a3);
  EXPECT_THROW(receive(*a3, fetched(*a3, first)), OwnMessageNotCachedError);
  EXPECT_EQ(refusal(*a3, fetched(*a3, answer)),
            "Message carries no envelope for this device – it was sent before this device existed");
  const Message late = send(*b1, *a1, "auch an A3");
  EXPECT_EQ(envelopesOf(late).envelopes().size(), 4u);
  EXPECT_EQ(receive(*a3, fetched(*a3, late)), "auch an A3");
}

TEST_F(E2eeMessagingTest, AMessageFromAnUnverifiedDeviceIsRefusedUntilItIsVerified) {
  verifyEveryone();
  pin(*b1, *a2, false);  // B1 has seen A2's keys but not confirmed them

  const Message fromA2 = send(*a2, *b1, "von A2");
  EXPECT_EQ(refusal(*b1, fromA2), "Message signature or device trust invalid");
  // The decryption itself will not set up a session with the unverified device either, and
  // the one-time pre-key the message was sealed to stays for a later try.
  EXPECT_EQ(errorOf<StateError>([&] { decryptOnly(*b1, fromA2); }),
            "Session establishment failed: Sender identity is not independently verified");
  EXPECT_FALSE(b1->e2ee().session(a2->userId(), a2->deviceId()));
  const auto usedId = envelopesOf(fromA2).forDevice(b1->deviceId())->usedOneTimePreKeyId;
  EXPECT_TRUE(runTask(b1->storage().loadOneTimePreKey(std::stoll(*usedId))));
  // B's other device has verified A2 and reads it.
  EXPECT_EQ(receive(*b2, fromA2), "von A2");

  // Neither may B1 write to A while one of A's devices is unverified, and the refusal comes
  // before any of A's one-time pre-keys is handed out.
  EXPECT_EQ(errorOf<StateError>([&] {
              runTask(b1->e2ee().encryptDirectMessage(m_chatId, toBytes("x"), a1->userId()));
            }),
            "Verify every recipient device before sending");
  EXPECT_EQ(availablePreKeys(*a1), 99);  // one went to A2's message to A's own other device
  EXPECT_EQ(availablePreKeys(*a2), 100);
  EXPECT_TRUE(b1->e2ee().sessions().empty());

  pin(*b1, *a2);
  EXPECT_EQ(receive(*b1, fromA2), "von A2");
  EXPECT_EQ(receive(*a2, send(*b1, *a2, "jetzt verifiziert")), "jetzt verifiziert");
}

TEST_F(E2eeMessagingTest, ReplayedSwappedAndBadlySignedMessagesAreRefusedAndLeaveTheSessionAlone) {
  verifyEveryone();
  const Message first = send(*a1, *b1, "eins");
  const Message second = send(*a1, *b1, "zwei");
  ASSERT_EQ(receive(*b1, first), "eins");
  ASSERT_EQ(receive(*b1, second), "zwei");
  const Message third = send(*a1, *b1, "drei");

  Message swapped = third;  // the server names A's other device as the sender
  swapped.sender_device_id = a2->deviceId();
  Message resigned = swapped;  // A2's own signature over A1's ciphertext
  sign(*a2, resigned);
  Message badSignature = third;
  Bytes signature = base64Decode(badSignature.signature);
  signature[signature.size() / 2] ^= 0x01;
  badSignature.signature = base64Encode(signature);

  struct Case {
    const char* name;
    const Message* message;
    const char* error;
  };
  const Case cases[] = {
      // The held session has used its key; the handshake cannot be redone, as its one-time
      // pre-key was used up by the first reading.
      {"the first message again, with its handshake", &first, kUsedUpPreKey},
      {"the second message again", &second, "Replay or expired message"},
      {"another sender device", &swapped, "Message signature or device trust invalid"},
      {"another sender device, signed by it", &resigned, "Sender device mismatch"},
      {"a bad ML-DSA signature", &badSignature, "Message signature or device trust invalid"},
  };
  const std::optional<OrderedJson> before = b1->sessionState(*a1);
  ASSERT_TRUE(before);
  const std::optional<OrderedJson> storedBefore =
      runTask(b1->storage().loadSession(a1->userId(), a1->deviceId()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf<std::exception>([&] { receive(*b1, *c.message); }), c.error);
    EXPECT_TRUE(b1->sessionState(*a1) == before) << "the held session changed";
    EXPECT_TRUE(runTask(b1->storage().loadSession(a1->userId(), a1->deviceId())) == storedBefore)
        << "the stored session changed";
    EXPECT_FALSE(b1->e2ee().session(a2->userId(), a2->deviceId()));
  }
  // The decryption checks the record's sender device on its own as well.
  EXPECT_EQ(errorOf<StateError>([&] { decryptOnly(*b1, swapped); }), "Sender device mismatch");
  EXPECT_TRUE(b1->sessionState(*a1) == before) << "the held session changed";

  EXPECT_EQ(receive(*b1, third), "drei");
}

TEST_F(E2eeMessagingTest, CallSignalsRoundTripBetweenTheTwoClients) {
  verifyEveryone();
  CallSignalPayload offer;
  offer.kind = CallSignalKind::offer;
  offer.callId = "call-1";
  offer.seq = 1;
  offer.body = OrderedJson{{"sdp", "v=0 offer"}};
  CallSignalPayload answer = offer;
  answer.kind = CallSignalKind::answer;
  answer.seq = 2;
  answer.body = OrderedJson{{"sdp", "v=0 answer"}};
  CallSignalPayload candidate = offer;
  candidate.kind = CallSignalKind::iceCandidate;
  candidate.seq = 3;
  candidate.body =
      OrderedJson{{"candidate", "candidate:1 1 udp 2122260223 10.0.0.1 4444 typ host"}};

  const std::vector<std::string> kFirstSignalKeys{"to_user_id",
                                                  "to_device_id",
                                                  "ciphertext",
                                                  "x3dh_ephemeral_key",
                                                  "used_one_time_pre_key_id",
                                                  "kem_ciphertext"};
  const auto keysOf = [](const OrderedJson& map) {
    std::vector<std::string> keys;
    for (const auto& item : map.items()) keys.push_back(item.key());
    return keys;
  };
  const auto open = [](E2eeClient& to, const E2eeClient& from, const OrderedJson& sealed) {
    return CallSignalPayload::fromJson(OrderedJson::parse(openSignal(to, from, sealed)));
  };

  EXPECT_EQ(runTask(a1->e2ee().ensureSessionsForAllDevices(b1->userId()), 60000),
            (std::vector<std::string>{b1->deviceId(), b2->deviceId()}));
  const OrderedJson sealedOffer =
      runTask(a1->e2ee().encryptCallSignal(offer.toBytes(), b1->deviceId(), b1->userId()));
  EXPECT_EQ(sealedOffer["to_user_id"], b1->userId());
  EXPECT_EQ(sealedOffer["to_device_id"], b1->deviceId());
  EXPECT_EQ(keysOf(sealedOffer), kFirstSignalKeys);
  EXPECT_EQ(open(*b1, *a1, sealedOffer), offer);

  EXPECT_EQ(runTask(b1->e2ee().ensureSessionsForAllDevices(a1->userId()), 60000),
            (std::vector<std::string>{a1->deviceId(), a2->deviceId()}));
  const OrderedJson sealedAnswer =
      runTask(b1->e2ee().encryptCallSignal(answer.toBytes(), a1->deviceId(), a1->userId()));
  EXPECT_EQ(keysOf(sealedAnswer),
            (std::vector<std::string>{"to_user_id", "to_device_id", "ciphertext"}));
  EXPECT_EQ(open(*a1, *b1, sealedAnswer), answer);
  // A's other device rings along; B1's first signal to it opens a session of its own.
  const OrderedJson sealedToA2 =
      runTask(b1->e2ee().encryptCallSignal(answer.toBytes(), a2->deviceId(), a2->userId()));
  EXPECT_EQ(keysOf(sealedToA2), kFirstSignalKeys);
  EXPECT_EQ(open(*a2, *b1, sealedToA2), answer);

  const OrderedJson sealedCandidate =
      runTask(a1->e2ee().encryptCallSignal(candidate.toBytes(), b1->deviceId(), b1->userId()));
  EXPECT_FALSE(sealedCandidate.contains("x3dh_ephemeral_key"));
  EXPECT_EQ(open(*b1, *a1, sealedCandidate), candidate);

  // A signal from a device B1 no longer trusts is refused, also through the held session, and
  // that session stays as it was.
  pin(*b1, *a1, false);
  const std::optional<OrderedJson> before = b1->sessionState(*a1);
  const OrderedJson late =
      runTask(a1->e2ee().encryptCallSignal(candidate.toBytes(), b1->deviceId(), b1->userId()));
  EXPECT_EQ(errorOf<StateError>([&] { open(*b1, *a1, late); }), "Sender device is not verified");
  EXPECT_TRUE(b1->sessionState(*a1) == before) << "the held session changed";
}

TEST_F(E2eeMessagingTest, AChangedKeyOnBsDeviceBlocksSendingAndReadingUntilItIsAccepted) {
  verifyEveryone();
  const Message before = send(*a1, *b1, "vorher");
  for (E2eeClient* device : {b1.get(), b2.get(), a2.get()}) {
    ASSERT_EQ(receive(*device, before), "vorher") << device->name();
  }

  // B1 is set up anew under its device id: new identity and ML-DSA keys, a new bundle.
  const std::string oldIdentity = b1->identityKeyBase64();
  b1->reinstall();
  ASSERT_NE(b1->identityKeyBase64(), oldIdentity);
  for (E2eeClient* peer : {a1.get(), a2.get(), b2.get()}) pin(*b1, *peer);

  // A1 meets the new keys where the screens look for them: the device's published bundle.
  const IdentityTrust seen = sight(*a1, *b1);
  EXPECT_EQ(seen.status, IdentityTrustStatus::changed);
  EXPECT_EQ(seen.identityKey, b1->identityKeyBase64());
  EXPECT_EQ(seen.pqPublicKey, b1->pqPublicKeyBase64());

  // Nothing B1's new installation sends is read meanwhile, and the session with the old one
  // stays as it was.
  const Message fromNewB1 = send(*b1, *a1, "vom neuen B1");
  const std::optional<OrderedJson> withOldB1 = a1->sessionState(*b1);
  EXPECT_EQ(refusal(*a1, fromNewB1), "Message signature or device trust invalid");
  EXPECT_EQ(errorOf<StateError>([&] { decryptOnly(*a1, fromNewB1); }),
            "Session establishment failed: Sender identity is not independently verified");
  EXPECT_TRUE(a1->sessionState(*b1) == withOldB1) << "the session with the old B1 changed";

  // Sending stops before anything advances or any one-time pre-key of B is handed out.
  const std::optional<OrderedJson> toB2 = a1->sessionState(*b2);
  const int64_t heldByB1 = availablePreKeys(*b1);
  const int64_t heldByB2 = availablePreKeys(*b2);
  const auto refused = [&] { return errorOf<StateError>([&] { send(*a1, *b1, "blockiert"); }); };
  EXPECT_EQ(refused(), "Verify every recipient device before sending");
  EXPECT_EQ(runTask(a1->trust().allDevicesVerifiedForSending(b1->userId())), false);
  EXPECT_TRUE(a1->sessionState(*b2) == toB2) << "the session with B2 advanced";
  EXPECT_EQ(availablePreKeys(*b1), heldByB1);
  EXPECT_EQ(availablePreKeys(*b2), heldByB2);

  // Accepting the change alone is not enough: the device must be verified again.
  runTask(a1->trust().acceptChangedIdentity(b1->userId(), b1->deviceId(), seen.identityKey,
                                            seen.pqPublicKey));
  EXPECT_EQ(runTask(a1->trust().peek(b1->userId(), b1->deviceId()))->status,
            IdentityTrustStatus::pinned);
  EXPECT_EQ(refused(), "Verify every recipient device before sending");
  runTask(a1->trust().markVerified(b1->userId(), b1->deviceId(), seen.identityKey, seen.pqPublicKey,
                                   true));
  EXPECT_EQ(runTask(a1->trust().allDevicesVerifiedForSending(b1->userId())), true);

  // A new session with B1's new installation; the other devices keep theirs.
  const Message after = send(*a1, *b1, "nachher");
  EXPECT_TRUE(carriesHandshake(envelopesOf(after), *b1));
  EXPECT_NE(envelopesOf(after).forDevice(b1->deviceId())->x3dhEphemeralKey,
            envelopesOf(before).forDevice(b1->deviceId())->x3dhEphemeralKey);
  // B2 has not answered A1 yet: its envelope repeats the offer it read before.
  EXPECT_EQ(envelopesOf(after).forDevice(b2->deviceId())->x3dhEphemeralKey,
            envelopesOf(before).forDevice(b2->deviceId())->x3dhEphemeralKey);
  for (E2eeClient* device : {b1.get(), b2.get(), a2.get()}) {
    EXPECT_EQ(receive(*device, fetched(*device, after)), "nachher") << device->name();
  }
  // What the new installation sent before is readable now, and the two go on talking.
  EXPECT_EQ(receive(*a1, fromNewB1), "vom neuen B1");
  EXPECT_EQ(receive(*a1, send(*b1, *a1, "neu hier")), "neu hier");
  EXPECT_EQ(receive(*b1, send(*a1, *b1, "willkommen")), "willkommen");
}

TEST_F(E2eeMessagingTest, FirstMessagesThatCrossOpenOnBothSidesAlsoAfterARestart) {
  verifyEveryone();
  // A1 and B1 each write first, before either has read the other: two sessions are opened.
  const Message fromA = send(*a1, *b1, "A zuerst");
  const Message fromB = send(*b1, *a1, "B zuerst");
  EXPECT_TRUE(carriesHandshake(envelopesOf(fromA), *b1));
  EXPECT_TRUE(carriesHandshake(envelopesOf(fromB), *a1));
  EXPECT_EQ(receive(*b1, fromA), "A zuerst");
  EXPECT_EQ(receive(*a1, fromB), "B zuerst");
  for (auto [who, peer] : {std::pair{b1.get(), a1.get()}, std::pair{a1.get(), b1.get()}}) {
    EXPECT_EQ(runTask(who->storage().loadSessionArchive(peer->userId(), peer->deviceId())).size(),
              1u)
        << who->name();
  }
  // Each side now holds the session the other opened and keeps its own in the archive; the
  // conversation goes on whichever of the two each side seals with, also after both apps were
  // restarted from what they stored.
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      a1->restart();
      b1->restart();
    }
    const std::string text = "Runde " + std::to_string(round);
    EXPECT_EQ(receive(*b1, send(*a1, *b1, text + " von A")), text + " von A");
    EXPECT_EQ(receive(*a1, send(*b1, *a1, text + " von B")), text + " von B");
  }
  // A read packet stays refused after the restart.
  EXPECT_EQ(errorOf<StateError>([&] { receive(*b1, fromA); }), kUsedUpPreKey);
}

TEST_F(E2eeMessagingTest, CrossedFirstMessagesSettleOnOneSessionThatOutlivesTheArchives) {
  verifyEveryone();
  const Message fromA = send(*a1, *b1, "A zuerst");
  const Message fromB = send(*b1, *a1, "B zuerst");
  ASSERT_EQ(receive(*b1, fromA), "A zuerst");
  ASSERT_EQ(receive(*a1, fromB), "B zuerst");
  // Each side now seals with the session the other one holds only in its archive. Calls right
  // after the crossing, then messages; then again once a week has passed and the restart has
  // pruned the archives: whatever opened through an archive made that session current again,
  // so both sides seal with one session and no archive is needed any more.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "right after the crossing" : "eight days later");
    if (round == 1) {
      m_clock->advanceSeconds(8 * 86400);
      a1->restart();
      b1->restart();
      for (auto [who, peer] : {std::pair{b1.get(), a1.get()}, std::pair{a1.get(), b1.get()}}) {
        EXPECT_TRUE(
            runTask(who->storage().loadSessionArchive(peer->userId(), peer->deviceId())).empty())
            << who->name();
      }
    }
    EXPECT_EQ(ring(*a1, *b1, "offer"), "offer");
    EXPECT_EQ(ring(*b1, *a1, "answer"), "answer");
    EXPECT_EQ(receive(*b1, send(*a1, *b1, "an B")), "an B");
    EXPECT_EQ(receive(*a1, send(*b1, *a1, "an A")), "an A");
    EXPECT_EQ(ring(*a1, *b1, "candidate"), "candidate");
  }
}

TEST_F(E2eeMessagingTest, ADamagedStoredSessionIsSetAsideAndTheNextMessageOpensANewOne) {
  verifyEveryone();
  const Message first = send(*a1, *b1, "Hallo");
  for (E2eeClient* device : {b1.get(), b2.get(), a2.get()}) {
    ASSERT_EQ(receive(*device, fetched(*device, first)), "Hallo") << device->name();
  }
  // One of A1's three stored sessions is damaged; the app starts again from what it stored.
  runTask(a1->storage().writeKey(a1->storage().sessionKey(b2->userId(), b2->deviceId()),
                                 "{\"profile\":7,"));
  LogService::instance().clear();
  ASSERT_NO_THROW(a1->restart());
  EXPECT_TRUE(a1->e2ee().isInitialized());
  const std::string warning = "[E2EE] Gespeicherte Session (" + b2->userId() + ", " +
                              b2->deviceId() +
                              ") lässt sich nicht wiederherstellen – beiseitegelegt, die nächste "
                              "Nachricht baut eine neue auf";
  int warned = 0;
  for (const LogEntry& entry : LogService::instance().logs()) {
    warned += entry.level == LogLevel::warning && entry.message == warning;
    EXPECT_EQ(entry.message.find("profile"), std::string::npos) << entry.message;
  }
  EXPECT_EQ(warned, 1);
  // Kept as it was, where nothing takes it for a session.
  StorageService& stored = a1->storage();
  EXPECT_EQ(runTask(stored.readKey(stored.userIdPrefix() + "sessions_set_aside/" +
                                   StorageService::b64url(b2->userId()) + "/" +
                                   StorageService::b64url(b2->deviceId()))),
            "{\"profile\":7,");
  EXPECT_FALSE(runTask(stored.loadSession(b2->userId(), b2->deviceId())));

  // The next message opens a new session with B2 only; every device reads it, and B2 answers.
  const Message next = send(*a1, *b1, "weiter");
  // B1 and A2 keep theirs: not having answered yet, they get A1's first offer again.
  EXPECT_TRUE(carriesHandshake(envelopesOf(next), *b2));
  EXPECT_NE(envelopesOf(next).forDevice(b2->deviceId())->x3dhEphemeralKey,
            envelopesOf(first).forDevice(b2->deviceId())->x3dhEphemeralKey);
  for (E2eeClient* device : {b1.get(), a2.get()}) {
    EXPECT_EQ(envelopesOf(next).forDevice(device->deviceId())->x3dhEphemeralKey,
              envelopesOf(first).forDevice(device->deviceId())->x3dhEphemeralKey)
        << device->name();
  }
  for (E2eeClient* device : {b1.get(), b2.get(), a2.get()}) {
    EXPECT_EQ(receive(*device, fetched(*device, next)), "weiter") << device->name();
  }
  EXPECT_EQ(receive(*a1, send(*b2, *a1, "zurück")), "zurück");
  EXPECT_EQ(receive(*a1, send(*b1, *a1, "auch")), "auch");
}

TEST_F(E2eeMessagingTest, ABundleTheServerSwapsForAnotherDevicesIsRefusedBeforeAnythingIsSealed) {
  verifyEveryone();
  // Asked for B1's bundle, the server hands out B2's: genuine, signed, and verified by A1, but
  // not B1's keys.
  const auto b2Bundle = m_server->state().keyBundles.fetch(b2->userId(), b2->deviceId(), false,
                                                           m_clock->nowSeconds());
  ASSERT_TRUE(b2Bundle);
  m_server->injectFault("GET", "/api/v1/users/" + b1->userId() + "/key-bundle",
                        testserver::Response::json(200, *b2Bundle));
  LogService::instance().clear();
  EXPECT_EQ(errorOf<StateError>([&] { send(*a1, *b1, "an B1?"); }),
            "Cannot securely reach every recipient device");
  const std::string refusedSession =
      "[E2EE] Session zu " + b1->userId() + "/" + b1->deviceId() +
      " fehlgeschlagen (Secure session refused: Bad state: Verify this device\u2019s "
      "post-quantum safety number before communicating) \u2013 Versand abgebrochen";
  bool logged = false;
  for (const LogEntry& entry : LogService::instance().logs()) {
    logged = logged || (entry.level == LogLevel::warning && entry.message == refusedSession);
  }
  EXPECT_TRUE(logged) << refusedSession;
  EXPECT_TRUE(a1->e2ee().sessions().empty());
  EXPECT_TRUE(runTask(a1->storage().loadSession(b1->userId(), b1->deviceId())) == std::nullopt);
  EXPECT_EQ(m_server->state().chats.find(m_chatId)->messages.size(), 0u);
  // With the server honest again the message goes out.
  const Message sent = send(*a1, *b1, "an B1");
  EXPECT_EQ(receive(*b1, sent), "an B1");
}

TEST_F(E2eeMessagingTest, AResetHoldsWhenTheNewMessageIsReadBeforeTheOldOneOnEitherSide) {
  verifyEveryone();
  talk("Anfang");
  struct Case {
    const char* name;
    bool bobResets;  // else Alice resets, and the server holds Bob's last old message back
  };
  const Case cases[] = {{"Bob resets", true}, {"Alice resets", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Message old = send(*b1, *a1, "alt");
    Message newest;
    Bytes reset;
    if (c.bobResets) {
      runTask(b1->e2ee().resetDirectSession(a1->userId()));
      newest = send(*b1, *a1, "neu");
      reset = currentSession(*b1, *a1);
    } else {
      runTask(a1->e2ee().resetDirectSession(b1->userId()));
      const Message offer = send(*a1, *b1, "neu");
      reset = currentSession(*a1, *b1);
      ASSERT_EQ(receive(*b1, offer), "neu");
      newest = send(*b1, *a1, "auf neu");
    }
    // Alice reads the newest message first, as the chat list does at start-up, then the old one.
    EXPECT_EQ(receive(*a1, newest), c.bobResets ? "neu" : "auf neu");
    EXPECT_EQ(receive(*a1, old), "alt");
    // Both write on and read everything, on the session the reset set up.
    talk("danach");
    EXPECT_EQ(currentSession(*a1, *b1), reset);
    EXPECT_EQ(currentSession(*b1, *a1), reset);
  }
}

TEST_F(E2eeMessagingTest, RepliesOpenAtBobAfterHisOldSessionIsGoneAndItsLastMessageIsReadLast) {
  verifyEveryone();
  struct Case {
    const char* name;
    std::function<void()> loseOldSession;  // Bob no longer holds his session with A1
  };
  const Case cases[] = {
      {"pruned from the archive",
       [&] {
         runTask(b1->e2ee().resetDirectSession(a1->userId()));
         m_clock->advanceSeconds(8 * 86400);
         b1->restart();
         ASSERT_TRUE(
             runTask(b1->storage().loadSessionArchive(a1->userId(), a1->deviceId())).empty());
         // A's devices publish new pre-keys once the old ones expired.
         for (E2eeClient* device : {a1.get(), a2.get()}) {
           ASSERT_TRUE(runTask(device->e2ee().uploadKeyBundle(), 120000).isOk());
         }
       }},
      {"set aside as damaged",
       [&] {
         runTask(b1->storage().writeKey(b1->storage().sessionKey(a1->userId(), a1->deviceId()),
                                        "{\"profile\":7,"));
         b1->restart();
         ASSERT_FALSE(b1->e2ee().session(a1->userId(), a1->deviceId()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    talk("vorher");
    const Message old = send(*b1, *a1, "alt");
    c.loseOldSession();
    const Message newest = send(*b1, *a1, "neu");
    EXPECT_TRUE(carriesHandshake(envelopesOf(newest), *a1));
    EXPECT_EQ(receive(*a1, newest), "neu");
    EXPECT_EQ(receive(*a1, old), "alt");
    EXPECT_EQ(receive(*b1, send(*a1, *b1, "Antwort")), "Antwort");
    talk("weiter");
    EXPECT_EQ(currentSession(*a1, *b1), currentSession(*b1, *a1));
  }
}

TEST_F(E2eeMessagingTest, APacketPreparedAndNeverPostedLeavesTheNextOneOpenableOnEveryDevice) {
  verifyEveryone();
  const std::string group = "group-1";
  runTask(a1->e2ee().rotateOwnSenderKey(group));
  const std::vector<E2eeClient*> peers{b1.get(), b2.get(), a2.get()};
  const auto reachEveryone = [&] {
    runTask(a1->e2ee().ensureSessionsForAllDevices(b1->userId()), 60000);
    runTask(a1->e2ee().ensureSessionsForAllDevices(a1->userId(), a1->deviceId()), 60000);
  };
  const auto deliver = [&](E2eeClient& to) {
    OrderedJson distribution =
        runTask(a1->e2ee().buildDistributionMessageFor(group, to.userId(), to.deviceId()), 60000)
            .toJson();
    distribution["recipientUserId"] = to.userId();
    distribution["recipientDeviceId"] = to.deviceId();
    return distribution;
  };
  std::optional<Message> next;  // the direct message that is posted
  struct Case {
    const char* name;
    // A1 seals a first packet for every peer device and never posts it.
    std::function<void()> sealFirst;
    // A1's next packet to `to`, posted, as `to` reads it.
    std::function<std::string(E2eeClient& to)> openNext;
  };
  const Case cases[] = {
      {"direct message",
       [&] {
         (void)runTask(
             a1->e2ee().encryptDirectMessage(m_chatId, toBytes("nie gesendet"), b1->userId()),
             60000);
       },
       [&](E2eeClient& to) {
         if (!next) next = send(*a1, *b1, "zweite");
         return receive(to, fetched(to, *next));
       }},
      {"call signal",
       [&] {
         reachEveryone();
         for (E2eeClient* to : peers) {
           (void)runTask(
               a1->e2ee().encryptCallSignal(toBytes("offer"), to->deviceId(), to->userId()));
         }
       },
       [&](E2eeClient& to) { return ring(*a1, to, "zweite"); }},
      {"sender-key delivery",
       [&] {
         reachEveryone();
         for (E2eeClient* to : peers) (void)deliver(*to);
       },
       [&](E2eeClient& to) {
         runTask(to.e2ee().receiveSenderKeyDistribution(deliver(to), a1->deviceId(), a1->userId(),
                                                        std::nullopt, std::nullopt),
                 60000);
         const std::string sealed = a1->e2ee().encryptGroupMessage(group, toBytes("zweite"));
         return toText(to.e2ee().decryptGroupMessage(group, sealed));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts without sessions, so its first packet is the one that sets them up.
    runTask(a1->e2ee().resetDirectSession(b1->userId()));
    runTask(a1->e2ee().resetDirectSession(a1->userId()));
    c.sealFirst();
    for (E2eeClient* to : peers) EXPECT_EQ(c.openNext(*to), "zweite") << to->name();
  }
  // The peers answer on the sessions they took from the handshake; A1 reads them all.
  for (E2eeClient* from : peers) {
    EXPECT_EQ(receive(*a1, send(*from, *a1, "Antwort")), "Antwort") << from->name();
  }
}
