/*
 * Exercises group encryption with sender keys, from a single store up to delivery over pairwise
 * ratchet sessions. A member generates a key for a group, the others obtain it through stored JSON
 * or a distribution message, and sealed messages then name the sender and key id needed to open
 * them. The store keeps up to three generations per sender, newest first, and prunes them by age
 * when a key is put or loaded. Time comes from a fake clock shared by the stores of a test, so
 * moving it ages their keys together.
 */
#include "crypto/sender_keys.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unordered_set>

#include "core/errors.h"
#include "core/iso_time.h"
#include "core/json.h"
#include "crypto/app_ratchet.h"
#include "crypto/double_ratchet.h"
#include "crypto/pq_kem.h"
#include "support/vectors.h"
#include "support/errors.h"

namespace varnel {
namespace {

using test::bytesOf;

// One day in microseconds, 86,400,000,000. The leading LL makes the whole product 64-bit; in
// 32-bit int it would overflow.
constexpr int64_t kDay = 24LL * 60 * 60 * 1'000'000;

// The caller names the expected error type E, and F is deduced from the lambda.
template <typename E, typename F>
std::string errorText(F&& f) {
  return test::errorOf<E>(std::forward<F>(f));
}

class SenderKeyTest : public ::testing::Test {
 protected:
  void SetUp() override { m_sodium.init(); }

  SenderKeyStore makeStore() { return SenderKeyStore(m_sodium, m_clock); }
  // Equal bytes are enough as an id here: the store tests use it as a label of fixed length, and
  // no signature is made with it.
  Bytes identity(uint8_t fill) { return Bytes(32, fill); }

  SodiumProvider m_sodium;
  std::shared_ptr<FakeClock> m_clock = std::make_shared<FakeClock>();
};

// A member device: its identity key and its own store.
struct Member {
  Bytes id;
  SenderKeyStore store;
};

// Reads the first sender of the first group, in stored order. The store must hold at least one
// key, since front() on an empty container is undefined, and the result says nothing about further
// groups or senders.
std::vector<int64_t> heldIds(const SenderKeyStore& store) {
  std::vector<int64_t> out;
  for (const auto& k : store.keys().front().second.front().second) out.push_back(k.keyId());
  return out;
}

TEST_F(SenderKeyTest, ThreeMembersEachSealAndTheOthersOpen) {
  const std::string group = "group-1";
  std::vector<Member> members;
  for (uint8_t i = 1; i <= 3; ++i) members.push_back({identity(i), makeStore()});
  for (auto& m : members) m.store.generateSenderKey(group, m.id);

  // Hand every member the others' keys through the stored form.
  for (auto& receiver : members) {
    // A group load replaces the whole group, so the merged object also carries the receiver's own
    // key; without it the receiver could no longer seal or read its own messages.
    OrderedJson merged = OrderedJson::object();
    for (auto& sender : members) {
      const std::string name = base64Encode(sender.id);
      merged[name] = sender.store.toJson()[group][name];
    }
    receiver.store.loadGroupFromJson(group, merged);
  }

  for (auto& sender : members) {
    const std::string text = "hello from " + std::to_string(sender.id[0]);
    const Bytes sealed = sender.store.encryptGroupMessage(group, sender.id, bytesOf(text));
    EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + 32), sender.id);
    // Bytes 32 to 35 hold the key id, 0 for a first generation. With a 24-byte nonce and a 16-byte
    // MAC the overhead is 32 + 4 + 24 + 16 = 76, so the 12 characters of "hello from 1" give 88
    // bytes.
    EXPECT_EQ(readU32(sealed, 32), 0u);
    EXPECT_EQ(sealed.size(), 76u + text.size());
    for (auto& reader : members) {
      EXPECT_EQ(reader.store.decryptGroupMessage(group, sealed), bytesOf(text));
    }
    // Another group of the same members holds no key for this sender.
    EXPECT_THROW(members[0].store.decryptGroupMessage("group-2", sealed), SenderKeyNotYetReceived);
  }
}

TEST_F(SenderKeyTest, RotationKeepsThreeGenerationsAndReportsTheRest) {
  const std::string group = "g";
  const Bytes alice = identity(0xA1);
  SenderKeyStore sender = makeStore();
  std::vector<Bytes> messages;
  // Each message is sealed straight after its key is made, so messages[n] belongs to generation n.
  // The fourth key pushes out generation 0.
  for (int64_t expected = 0; expected < 4; ++expected) {
    EXPECT_EQ(sender.generateSenderKey(group, alice).keyId(), expected);
    messages.push_back(
        sender.encryptGroupMessage(group, alice, bytesOf("m" + std::to_string(expected))));
  }
  EXPECT_EQ(heldIds(sender), (std::vector<int64_t>{3, 2, 1}));

  for (int64_t g = 1; g <= 3; ++g) {
    EXPECT_EQ(sender.decryptGroupMessage(group, messages[static_cast<size_t>(g)]),
              bytesOf("m" + std::to_string(g)));
  }
  // The sender is known and the wanted id is lower than those held, so the error speaks of
  // discarded history and not of a key still to come.
  EXPECT_EQ(errorText<SenderKeyHistoryUnavailable>(
                [&] { sender.decryptGroupMessage(group, messages[0]); }),
            "SenderKey-Generation keyId=0 für Gruppe g ist nicht (mehr) vorhanden – neueste lokale "
            "Generation ist keyId=3. Die Nachricht stammt aus der Zeit vor einer Schlüsselrotation "
            "und der zugehörige Schlüssel wurde bereits verworfen.");

  // A reader that has generations 3 and 2 only: 1 is history, 4 has not arrived yet.
  SenderKeyStore reader = makeStore();
  OrderedJson stored = sender.toJson();
  // The argument is a list index, not a key id. In the newest-first list 3, 2, 1 it removes
  // generation 1.
  stored[group][base64Encode(alice)].erase(2);
  reader.loadFromJson(stored);
  EXPECT_THROW(reader.decryptGroupMessage(group, messages[1]), SenderKeyHistoryUnavailable);
  // This makes generation 4, while the reader's newest is 3. A higher id means that a distribution
  // is still outstanding, which calls for a different error than lost history.
  sender.generateSenderKey(group, alice);
  const Bytes fifth = sender.encryptGroupMessage(group, alice, bytesOf("m4"));
  EXPECT_EQ(errorText<SenderKeyNotYetReceived>([&] { reader.decryptGroupMessage(group, fifth); }),
            "No SenderKey for sender " + base64Encode(alice).substr(0, 8) +
                "… in group g (keyId=4). Call receiveDistribution first.");
}

// A store with no key at all for the sender reports the key as not yet received, even for key id
// 0.
TEST_F(SenderKeyTest, MessageBeforeItsKeyIsNotYetReceived) {
  SenderKeyStore sender = makeStore();
  SenderKeyStore stranger = makeStore();
  const Bytes bob = identity(0xB0);
  sender.generateSenderKey("g", bob);
  const Bytes sealed = sender.encryptGroupMessage("g", bob, bytesOf("early"));
  // The error shows the first eight base64 characters of the sender id. Three bytes of 0xB0 encode
  // as "sLCw", so the pattern appears twice.
  EXPECT_EQ(
      errorText<SenderKeyNotYetReceived>([&] { stranger.decryptGroupMessage("g", sealed); }),
      "No SenderKey for sender sLCwsLCw… in group g (keyId=0). Call receiveDistribution first.");
}

TEST_F(SenderKeyTest, GroupMessageLayoutAndLengthLimits) {
  SenderKeyStore store = makeStore();
  const Bytes id = identity(7);
  EXPECT_EQ(errorText<StateError>([&] { store.encryptGroupMessage("g", id, bytesOf("x")); }),
            "No SenderKey for group g. Cannot encrypt.");
  const SenderKey key = store.generateSenderKey("g", id);

  // An empty plaintext is allowed and gives exactly the minimum length of 76, which the length
  // check below uses as its boundary.
  const Bytes empty = store.encryptGroupMessage("g", id, {});
  ASSERT_EQ(empty.size(), 76u);
  EXPECT_TRUE(store.decryptGroupMessage("g", empty).empty());
  // The body is the nonce followed by the secretbox under the sender key.
  const Bytes sealed = store.encryptGroupMessage("g", id, bytesOf("abc"));
  // Skips the 32-byte sender id and the 4-byte key id. What remains for "abc" is 24 bytes of
  // nonce, then 16 of MAC and 3 of text.
  const ByteView body = ByteView(sealed).subspan(36);
  EXPECT_EQ(m_sodium.secretBoxDecrypt(body.subspan(24), body.first(24), key.key()), bytesOf("abc"));

  EXPECT_EQ(errorText<FormatError>(
                [&] { store.decryptGroupMessage("g", Bytes(empty.begin(), empty.end() - 1)); }),
            "Gruppen-Nachricht benötigt mindestens 76 Bytes (32 senderId + 4 keyId + 24 Nonce + 16 "
            "MAC), erhalten: 75");
  // SenderKey::decrypt takes just the body, without sender id and key id, so its minimum is 76 -
  // 36 = 40.
  EXPECT_EQ(errorText<FormatError>([&] { key.decrypt(m_sodium, Bytes(39, 0)); }),
            "Gruppen-Ciphertext benötigt mindestens 40 Bytes (24 Nonce + 16 MAC), erhalten: 39");

  Bytes tampered = sealed;
  // The last byte belongs to the encrypted text, and changing it makes the MAC check fail.
  tampered.back() ^= 1;
  EXPECT_THROW(store.decryptGroupMessage("g", tampered), CryptoFailure);
  // The sender id travels without a length, so only 32-byte ids may make keys.
  EXPECT_THROW(store.generateSenderKey("g", Bytes(31, 1)), RangeError);
}

TEST_F(SenderKeyTest, OlderGenerationsAgeOutButTheNewestNever) {
  const Bytes id = identity(9);
  // Generation 0 is stored at day 0, generation 1 at day 10 and generation 2 at day 30. One
  // microsecond later generation 0 is past the limit, while generation 1 is 20 days old.
  const int64_t start = m_clock->nowMicros();
  SenderKeyStore store = makeStore();
  store.generateSenderKey("g", id);  // 0
  m_clock->advanceMicros(10 * kDay);
  store.generateSenderKey("g", id);  // 1
  // Exactly 30 days is still young enough; one microsecond more is not.
  m_clock->setMicros(start + SenderKeyStore::kMaxAgeMicros);
  store.generateSenderKey("g", id);  // 2
  EXPECT_EQ(heldIds(store), (std::vector<int64_t>{2, 1, 0}));
  m_clock->advanceMicros(1);
  // Loading the store's own JSON runs the pruning without adding a generation.
  store.loadFromJson(store.toJson());
  EXPECT_EQ(heldIds(store), (std::vector<int64_t>{2, 1}));

  // Long after, only the newest survives, whatever its age; a put prunes like a load.
  m_clock->advanceMicros(400 * kDay);
  SenderKeyStore reloaded = makeStore();
  reloaded.loadFromJson(store.toJson());
  EXPECT_EQ(heldIds(reloaded), (std::vector<int64_t>{2}));
  EXPECT_EQ(reloaded.getOwnSenderKey("g", id)->keyId(), 2);
  store.generateSenderKey("g", id);  // 3, and 2 is now too old to stay behind it
  EXPECT_EQ(heldIds(store), (std::vector<int64_t>{3}));
}

// A generation stamped later than the clock is dropped even if it is one microsecond ahead, but
// the newest one stays whatever its stamp, since the sender would otherwise have no key left.
TEST_F(SenderKeyTest, FutureDatedGenerationsAreDroppedUnlessNewest) {
  const std::string sender = base64Encode(identity(5));
  // The key id also fills the key bytes, so the generations have different keys.
  auto keyJson = [&](int64_t keyId, int64_t storedAt) {
    return SenderKey(Bytes(32, static_cast<uint8_t>(keyId)), identity(5), "g", keyId, storedAt)
        .toJson();
  };
  const int64_t now = m_clock->nowMicros();
  SenderKeyStore store = makeStore();
  OrderedJson group = OrderedJson::object();
  // Out of order on purpose: the load sorts before it prunes.
  group[sender] =
      OrderedJson::array({keyJson(1, now - kDay), keyJson(3, now), keyJson(2, now + 1)});
  store.loadGroupFromJson("g", group);
  EXPECT_EQ(heldIds(store), (std::vector<int64_t>{3, 1}));

  // Here the future stamp is on generation 2, which is the newest and therefore survives a full
  // day ahead.
  group[sender] = OrderedJson::array({keyJson(1, now), keyJson(2, now + kDay)});
  store.loadGroupFromJson("g", group);
  EXPECT_EQ(heldIds(store), (std::vector<int64_t>{2, 1}));
}

TEST_F(SenderKeyTest, SenderKeyJsonAndTextForm) {
  const int64_t at = *parseIso8601("2024-05-01T12:00:00.123Z");
  const SenderKey key(Bytes(32, 0x01), Bytes(32, 0xFF), "chat-9", 4, at);
  const OrderedJson j = key.toJson();
  EXPECT_EQ(compactJson(j),
            R"({"key":")" + base64Encode(Bytes(32, 1)) + R"(","senderId":")" +
                base64Encode(Bytes(32, 0xFF)) +
                R"(","groupId":"chat-9","keyId":4,"storedAt":"2024-05-01T12:00:00.123Z"})");
  EXPECT_EQ(SenderKey::fromJson(j, *m_clock), key);
  // Checked on its own because equality ignores storedAt, so the comparison above would pass with
  // a wrong time.
  EXPECT_EQ(SenderKey::fromJson(j, *m_clock).storedAtMicros(), at);
  EXPECT_EQ(key.toString(), "SenderKey(groupId: chat-9, senderId: ////////…, keyId: 4)");
  // The text form must not reveal the key, so even the first eight characters of its base64 are
  // searched for.
  EXPECT_EQ(key.toString().find(base64Encode(Bytes(32, 1)).substr(0, 8)), std::string::npos);

  // storedAt absent or unreadable: now.
  for (const char* stored : {"", "yesterday", "2024-13-45T99:00:00Z"}) {
    OrderedJson v = j;
    if (*stored)
      v["storedAt"] = stored;
    else
      v.erase("storedAt");
    EXPECT_EQ(SenderKey::fromJson(v, *m_clock).storedAtMicros(), m_clock->nowMicros()) << stored;
  }
  const std::vector<std::pair<std::string, std::function<void(OrderedJson&)>>> bad = {
      {"key missing", [](OrderedJson& v) { v.erase("key"); }},
      {"senderId not base64", [](OrderedJson& v) { v["senderId"] = "!!"; }},
      {"keyId a text", [](OrderedJson& v) { v["keyId"] = "4"; }},
      {"keyId a fraction", [](OrderedJson& v) { v["keyId"] = 4.5; }},
      {"groupId a number", [](OrderedJson& v) { v["groupId"] = 1; }},
  };
  for (const auto& [why, change] : bad) {
    // Each case starts from an intact copy, so one change alone causes the error.
    OrderedJson v = j;
    change(v);
    EXPECT_ANY_THROW(SenderKey::fromJson(v, *m_clock)) << why;
  }
}

TEST_F(SenderKeyTest, EqualityAndHashCoverAllKeyFields) {
  const SenderKey a(Bytes(32, 1), Bytes(32, 2), "g", 1, 0);
  // Each entry differs from a in one field. The 31-byte sender id holds the same byte values and
  // differs in length alone.
  const std::vector<SenderKey> others = {
      SenderKey(Bytes(32, 9), Bytes(32, 2), "g", 1, 0),
      SenderKey(Bytes(32, 1), Bytes(32, 9), "g", 1, 0),
      SenderKey(Bytes(32, 1), Bytes(31, 2), "g", 1, 0),
      SenderKey(Bytes(32, 1), Bytes(32, 2), "h", 1, 0),
      SenderKey(Bytes(32, 1), Bytes(32, 2), "g", 2, 0),
  };
  EXPECT_EQ(a, SenderKey(Bytes(32, 1), Bytes(32, 2), "g", 1, 12345));  // storedAt does not count
  std::unordered_set<SenderKey> set{a};
  // Finding a key with another storedAt requires the hash to ignore that field just as equality
  // does.
  EXPECT_EQ(set.count(SenderKey(Bytes(32, 1), Bytes(32, 2), "g", 1, 7)), 1u);
  for (const auto& o : others) EXPECT_FALSE(a == o) << o.toString();
}

TEST_F(SenderKeyTest, StoredFormRoundTripsAndOldFormIsRead) {
  SenderKeyStore store = makeStore();
  // The two calls for the first identity give generations 0 and 1. The later key for g1 must join
  // the existing group, so the groups stay in order of first use.
  store.generateSenderKey("g1", identity(1));
  store.generateSenderKey("g1", identity(1));
  store.generateSenderKey("g2", identity(2));
  store.generateSenderKey("g1", identity(3));
  const OrderedJson stored = store.toJson();
  std::vector<std::string> groups;
  for (const auto& [name, _] : stored.items()) groups.push_back(name);
  EXPECT_EQ(groups, (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(stored["g1"][base64Encode(identity(1))][0]["keyId"], 1);  // newest first

  SenderKeyStore copy = makeStore();
  copy.loadFromJson(stored);
  EXPECT_EQ(copy.toJson(), stored);
  // Sealed with the newest generation, key id 1, which the older form below also has to contain.
  const Bytes sealed = store.encryptGroupMessage("g1", identity(1), bytesOf("x"));
  EXPECT_EQ(copy.decryptGroupMessage("g1", sealed), bytesOf("x"));

  // The older form: one SenderKey object per sender instead of a list.
  OrderedJson old = OrderedJson::object();
  // Entry 0 is the newest generation, the one the sealed message names.
  old[base64Encode(identity(1))] = stored["g1"][base64Encode(identity(1))][0];
  SenderKeyStore legacy = makeStore();
  legacy.loadGroupFromJson("g1", old);
  EXPECT_EQ(legacy.decryptGroupMessage("g1", sealed), bytesOf("x"));
  EXPECT_TRUE(legacy.toJson()["g1"][base64Encode(identity(1))].is_array());

  // Loading one group replaces that group only.
  copy.loadGroupFromJson("g1", old);
  EXPECT_FALSE(copy.getOwnSenderKey("g1", identity(3)));
  EXPECT_TRUE(copy.getOwnSenderKey("g2", identity(2)));
}

TEST_F(SenderKeyTest, FailedLoadLeavesTheStoreUnchanged) {
  SenderKeyStore store = makeStore();
  store.generateSenderKey("g", identity(1));
  const OrderedJson before = store.toJson();
  OrderedJson broken = before;
  // The valid group g comes first and the incomplete entry in h after it, so the error arises when
  // good data has already been read. Keeping the store unchanged means that nothing may be taken
  // over before the whole input has been parsed.
  broken["h"] = OrderedJson::object({{"x", OrderedJson::array({{{"key", "AAAA"}}})}});
  const std::vector<OrderedJson> badInputs = {
      broken,
      OrderedJson::array(),
      OrderedJson::object({{"g", OrderedJson::object({{"s", 5}})}}),
      OrderedJson::object({{"g", OrderedJson::object({{"s", OrderedJson::array({1})}})}}),
  };
  for (const auto& bad : badInputs) {
    EXPECT_ANY_THROW(store.loadFromJson(bad)) << bad.dump();
    EXPECT_EQ(store.toJson(), before);
  }
  // Loading a single group gives the same guarantee.
  EXPECT_ANY_THROW(store.loadGroupFromJson("g", OrderedJson::object({{"s", "text"}})));
  EXPECT_EQ(store.toJson(), before);
}

TEST_F(SenderKeyTest, DistributionMessageJson) {
  SenderKeyDistributionMessage m;
  m.groupId = "g";
  m.senderId = Bytes(32, 0xFF);
  m.keyId = 2;
  m.encryptedKey = {1, 2, 3};
  // The three optional fields are unset here and are left out of the JSON instead of being written
  // as null.
  EXPECT_EQ(compactJson(m.toJson()), R"({"groupId":"g","senderId":")" + base64Encode(m.senderId) +
                                         R"(","keyId":2,"encryptedKey":"AQID"})");
  EXPECT_EQ(m.toString(),
            "SenderKeyDistributionMessage(groupId: g, senderId: ////////…, keyId: 2)");

  m.x3dhEphemeralKey = Bytes{4};
  m.usedOneTimePreKeyId = 17;
  m.kemCiphertext = Bytes{5, 6};
  const OrderedJson full = m.toJson();
  EXPECT_EQ(compactJson(full), R"({"groupId":"g","senderId":")" + base64Encode(m.senderId) +
                                   R"(","keyId":2,"encryptedKey":"AQID","x3dhEphemeralKey":"BA==",)"
                                   R"("usedOneTimePreKeyId":17,"kemCiphertext":"BQY="})");
  const auto back = SenderKeyDistributionMessage::fromJson(full);
  EXPECT_EQ(back.x3dhEphemeralKey, m.x3dhEphemeralKey);
  EXPECT_EQ(back.usedOneTimePreKeyId, 17);
  EXPECT_EQ(back.kemCiphertext, m.kemCiphertext);
  EXPECT_EQ(back.encryptedKey, m.encryptedKey);

  // On reading, an explicit null counts the same as an absent field.
  OrderedJson nulls = full;
  nulls["x3dhEphemeralKey"] = nullptr;
  nulls["usedOneTimePreKeyId"] = nullptr;
  nulls["kemCiphertext"] = nullptr;
  const auto minimal = SenderKeyDistributionMessage::fromJson(nulls);
  EXPECT_FALSE(minimal.x3dhEphemeralKey || minimal.usedOneTimePreKeyId || minimal.kemCiphertext);
  // These four have no default, so leaving out one of them must raise an error.
  for (const char* required : {"groupId", "senderId", "keyId", "encryptedKey"}) {
    OrderedJson v = full;
    v.erase(required);
    EXPECT_ANY_THROW(SenderKeyDistributionMessage::fromJson(v)) << required;
  }
}

// Pairwise sessions set up from a real hybrid handshake, as the encryption service makes them.
class SenderKeyDistributionTest : public SenderKeyTest {
 protected:
  struct Pair {
    std::unique_ptr<AppRatchet> initiator;
    std::unique_ptr<AppRatchet> responder;
  };
  struct Device {
    SodiumProvider::KeyPair identityKey;
    std::unique_ptr<SenderKeyStore> store;
  };

  // The handshake needs the secret half of the identity key, so devices get real key pairs instead
  // of constant bytes.
  Device makeDevice() {
    return {m_sodium.generateEd25519KeyPair(), std::make_unique<SenderKeyStore>(m_sodium, m_clock)};
  }

  // Plays both ends of a handshake in one place. The sender encapsulates and the recipient
  // decapsulates, so both feed the same KEM secret into the key agreement. The two resulting
  // secrets have to agree, or the responder could not open what the initiator seals. Pre-keys and
  // KEM keys are fresh on each call, which makes the sessions independent of one another.
  Pair connect(const Device& from, const Device& to) {
    const auto signedPreKey = m_sodium.generateX25519KeyPair();
    const auto oneTimePreKey = m_sodium.generateX25519KeyPair();
    const KemKeyPair kem = PqKem::generateKeyPair();
    const KemEncapsulation enc = PqKem::encapsulate(kem.publicKey);
    const X3DHAliceResult handshake =
        x3dhAliceInit(m_sodium, to.identityKey.publicKey, signedPreKey.publicKey,
                      ByteView(oneTimePreKey.publicKey), 1, from.identityKey.publicKey,
                      from.identityKey.secretKey, enc.sharedSecret);
    const Bytes secret =
        x3dhBobReceive(m_sodium, handshake.ephemeralPublicKey, from.identityKey.publicKey,
                       to.identityKey.publicKey, to.identityKey.secretKey,
                       PqKem::decapsulate(enc.ciphertext, kem.secretKey), oneTimePreKey.secretKey,
                       signedPreKey.secretKey);
    Pair p{std::make_unique<AppRatchet>(m_sodium, m_clock),
           std::make_unique<AppRatchet>(m_sodium, m_clock)};
    // Each end passes its own identity key before the peer's, so the order is from, to here and
    // to, from for the responder.
    p.initiator->initializeAlice(handshake.sharedSecret, handshake.ephemeralSecretKey,
                                 handshake.ephemeralPublicKey, from.identityKey.publicKey,
                                 to.identityKey.publicKey, signedPreKey.publicKey);
    const auto ratchet = m_sodium.generateX25519KeyPair();
    p.responder->initializeBob(secret, ratchet.secretKey, ratchet.publicKey,
                               to.identityKey.publicKey, from.identityKey.publicKey,
                               handshake.ephemeralPublicKey);
    return p;
  }

  // A distribution that crossed the wire as JSON text.
  static SenderKeyDistributionMessage overTheWire(const SenderKeyDistributionMessage& m) {
    return SenderKeyDistributionMessage::fromJson(OrderedJson::parse(compactJson(m.toJson())));
  }
};

TEST_F(SenderKeyDistributionTest, DeliveredThroughPairwiseSessionsToEveryMember) {
  const std::string group = "group-7";
  std::vector<Device> members;
  for (int i = 0; i < 3; ++i) members.push_back(makeDevice());
  // Each member seals its own key for each other member over the session between them.
  for (auto& sender : members) {
    // The key is generated once per sender, before the inner loop. Generating it per recipient
    // would rotate it, and the recipients would hold different generations.
    const SenderKey own = sender.store->generateSenderKey(group, sender.identityKey.publicKey);
    for (auto& recipient : members) {
      // Compares addresses, so a device doesn't send its key to itself. Three members thus need
      // six sessions.
      if (&recipient == &sender) continue;
      Pair session = connect(sender, recipient);
      // The KEM ciphertext, pre-key id and ephemeral key are arbitrary here: distributeToMember
      // copies them into the message, and the session is already set up without them.
      const auto message = sender.store->distributeToMember(
          group, sender.identityKey.publicKey, *session.initiator, Bytes{1, 2}, 42, Bytes{3});
      EXPECT_EQ(message.keyId, 0);
      EXPECT_EQ(message.usedOneTimePreKeyId, 42);
      EXPECT_EQ(message.kemCiphertext, (Bytes{1, 2}));
      EXPECT_EQ(message.x3dhEphemeralKey, (Bytes{3}));
      // The key travels sealed: its base64 form is nowhere in the distribution.
      EXPECT_EQ(compactJson(message.toJson()).find(base64Encode(own.key())), std::string::npos);
      const SenderKey received =
          recipient.store->receiveDistribution(*session.responder, overTheWire(message));
      EXPECT_EQ(received, own);
    }
  }
  for (auto& sender : members) {
    const Bytes sealed =
        sender.store->encryptGroupMessage(group, sender.identityKey.publicKey, bytesOf("hi all"));
    for (auto& reader : members) {
      EXPECT_EQ(reader.store->decryptGroupMessage(group, sealed), bytesOf("hi all"));
    }
  }
}

TEST_F(SenderKeyDistributionTest, RotatedKeyReachesTheRecipientAndOldMessagesStillOpen) {
  Device alice = makeDevice();
  Device bob = makeDevice();
  Pair session = connect(alice, bob);
  // A reference into alice, which must therefore outlive it.
  const Bytes& id = alice.identityKey.publicKey;
  alice.store->generateSenderKey("g", id);
  bob.store->receiveDistribution(*session.responder,
                                 alice.store->distributeToMember("g", id, *session.initiator));
  const Bytes before = alice.store->encryptGroupMessage("g", id, bytesOf("before"));
  alice.store->generateSenderKey("g", id);
  const Bytes after = alice.store->encryptGroupMessage("g", id, bytesOf("after"));
  // Bob holds generation 0 and the message names generation 1, so he has to wait for the next
  // distribution.
  EXPECT_THROW(bob.store->decryptGroupMessage("g", after), SenderKeyNotYetReceived);

  // The same session carries the next generation; receiving it twice keeps one entry, the later.
  const auto message = alice.store->distributeToMember("g", id, *session.initiator);
  EXPECT_EQ(message.keyId, 1);
  bob.store->receiveDistribution(*session.responder, message);
  // Moves the clock so that the second receipt gets a different time from the first and shows
  // which entry was kept.
  m_clock->advanceSeconds(60);
  const auto again = alice.store->distributeToMember("g", id, *session.initiator);
  const SenderKey second = bob.store->receiveDistribution(*session.responder, again);
  // The receipt sets storedAt anew; the time at which the sender generated the key, a minute
  // earlier, is not taken over.
  EXPECT_EQ(second.storedAtMicros(), m_clock->nowMicros());
  // The repeated key id replaces its entry. Appending it would give 1, 1, 0 and use up one of the
  // three places.
  EXPECT_EQ(heldIds(*bob.store), (std::vector<int64_t>{1, 0}));
  EXPECT_EQ(bob.store->getOwnSenderKey("g", id)->storedAtMicros(), m_clock->nowMicros());
  EXPECT_EQ(bob.store->decryptGroupMessage("g", after), bytesOf("after"));
  EXPECT_EQ(bob.store->decryptGroupMessage("g", before), bytesOf("before"));
}

TEST_F(SenderKeyDistributionTest, MismatchedMetadataIsRefusedAndStoresNothing) {
  Device alice = makeDevice();
  Device bob = makeDevice();
  const Bytes& id = alice.identityKey.publicKey;
  alice.store->generateSenderKey("g", id);
  const std::vector<std::pair<std::string, std::function<void(SenderKeyDistributionMessage&)>>>
      cases = {
          {"another group", [](SenderKeyDistributionMessage& m) { m.groupId = "h"; }},
          {"another key id", [](SenderKeyDistributionMessage& m) { m.keyId = 1; }},
          {"another sender", [](SenderKeyDistributionMessage& m) { m.senderId[0] ^= 1; }},
          {"a shorter sender", [](SenderKeyDistributionMessage& m) { m.senderId.pop_back(); }},
      };
  for (const auto& [why, change] : cases) {
    // A new session per case keeps a refused message from affecting the ratchet state of the next
    // one.
    Pair session = connect(alice, bob);
    auto message = alice.store->distributeToMember("g", id, *session.initiator);
    // The outer fields are changed after sealing, so the encrypted key itself stays intact and it
    // is the metadata comparison that refuses the message.
    change(message);
    EXPECT_EQ(errorText<FormatError>(
                  [&] { bob.store->receiveDistribution(*session.responder, message); }),
              "Sender-key distribution metadata mismatch")
        << why;
    // Nothing may be stored under either the real or the altered group name, so the whole store is
    // checked.
    EXPECT_TRUE(bob.store->toJson().empty()) << why;
  }
}

TEST_F(SenderKeyDistributionTest, FailuresBeforeAndInsideTheSession) {
  Device alice = makeDevice();
  Device bob = makeDevice();
  Pair session = connect(alice, bob);
  const Bytes& id = alice.identityKey.publicKey;
  EXPECT_EQ(
      errorText<StateError>([&] { alice.store->distributeToMember("g", id, *session.initiator); }),
      "No SenderKey for group g. Call generateSenderKey first.");
  alice.store->generateSenderKey("g", id);
  auto message = alice.store->distributeToMember("g", id, *session.initiator);
  // Flips a bit in the middle of the sealed key. The exact error type is left open, but the store
  // must stay empty.
  message.encryptedKey[message.encryptedKey.size() / 2] ^= 1;
  EXPECT_ANY_THROW(bob.store->receiveDistribution(*session.responder, message));
  EXPECT_TRUE(bob.store->toJson().empty());

  // A session that was never set up cannot carry a key.
  AppRatchet unset(m_sodium, m_clock);
  // The group has a key by now, so this StateError comes from the session and not from the
  // missing-key check tested above.
  EXPECT_THROW(alice.store->distributeToMember("g", id, unset), StateError);
}

}  // namespace
}  // namespace varnel
