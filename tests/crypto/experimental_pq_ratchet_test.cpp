// The hybrid ratchet: both inner ratchets advance per message, the handshake secret is split
// between them, every part of a message is bound into its associated data, and a failed
// operation leaves both inner ratchets as they were.
#include "crypto/experimental_pq_ratchet.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "core/errors.h"
#include "core/labels.h"
#include "crypto/pq_kem.h"
#include "support/errors.h"

namespace varnel {
namespace {

using test::errorOf;

// Gives each test a fresh pair of sessions built from one random secret and context. The ratchets
// are optional because they can be built only once the keys exist, and because the restore test
// replaces one in place.
class HybridRatchetTest : public ::testing::Test {
 protected:
  // The order matters: the library is initialised before keys are generated, and makeAlice and
  // makeBob read the members filled in above them.
  void SetUp() override {
    sodium.init();
    aliceId = sodium.generateEd25519KeyPair();
    bobId = sodium.generateEd25519KeyPair();
    aliceEphemeral = sodium.generateX25519KeyPair();
    bobPreKey = sodium.generateX25519KeyPair();
    bobRatchet = sodium.generateX25519KeyPair();
    secret = sodium.randomBytes(32);
    context = sodium.randomBytes(32);
    alice.emplace(makeAlice());
    bob.emplace(makeBob());
  }

  // Alice is the initiator (true). Her handshake ephemeral doubles as her first ratchet key pair,
  // and Bob's pre-key stands as the remote key.
  ExperimentalTripleRatchet makeAlice() {
    return ExperimentalTripleRatchet::initialize(
        context, true, aliceEphemeral.secretKey, aliceEphemeral.publicKey, aliceId.publicKey,
        bobPreKey.publicKey, bobId.publicKey, secret, sodium, clock);
  }
  // Mirrors makeAlice with the flag false and the identities swapped. Bob brings his own ratchet
  // pair and not the pre-key Alice was given; the first message from Alice has to open all the
  // same.
  ExperimentalTripleRatchet makeBob() {
    return ExperimentalTripleRatchet::initialize(
        context, false, bobRatchet.secretKey, bobRatchet.publicKey, bobId.publicKey,
        aliceEphemeral.publicKey, aliceId.publicKey, secret, sodium, clock);
  }

  // Sends one message and checks it opens on the other side.
  ExperimentalTripleRatchetMessage deliver(ExperimentalTripleRatchet& from,
                                           ExperimentalTripleRatchet& to,
                                           const Bytes& plaintext = toBytes("hello")) {
    // Each call advances both sessions by one message, so tests use it to move the conversation on
    // as well as to check it. The message is returned so that its header can be inspected.
    ExperimentalTripleRatchetMessage m = from.encrypt(plaintext, appData);
    EXPECT_EQ(to.decrypt(m, appData), plaintext);
    return m;
  }

  SodiumProvider sodium;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  SodiumProvider::KeyPair aliceId, bobId, aliceEphemeral, bobPreKey, bobRatchet;
  Bytes secret, context;
  // Both sides must pass the same bytes, since they are authenticated with the message but not
  // sent in it.
  const Bytes appData = toBytes("application data");
  std::optional<ExperimentalTripleRatchet> alice, bob;
};

TEST_F(HybridRatchetTest, ExchangeInBothDirections) {
  auto a0 = deliver(*alice, *bob, toBytes("first"));
  auto a1 = deliver(*alice, *bob, toBytes("second"));
  // 1197 bytes are 13 leading bytes plus an ML-KEM public key of 1184. No ciphertext is included,
  // because Alice was given no ML-KEM key of Bob's to encapsulate to.
  EXPECT_EQ(a0.pqHeader().size(), 1197u);
  EXPECT_EQ(a1.pqHeader().size(), 1197u);
  auto b0 = deliver(*bob, *alice, toBytes("reply"));
  // Bob has now seen Alice's public key, so his header also carries a ciphertext: 1197 + 1088 =
  // 2285.
  EXPECT_EQ(b0.pqHeader().size(), 2285u);
  auto a2 = deliver(*alice, *bob, toBytes("again"));
  EXPECT_EQ(a2.pqHeader().size(), 2285u);
  // The epoch grows when the direction changes, not per message: both of Alice's first messages
  // belong to epoch 0, the reply opens 1 and her next message opens 2.
  EXPECT_EQ(bob->exportState()["pq"]["epoch"], 2);
}

TEST_F(HybridRatchetTest, HandshakeSecretIsSplitBetweenTheTwoRatchets) {
  // Repeats the derivation by hand: 64 bytes of HKDF output, bound to this session by the context
  // in the info input. The first half seeds the classical ratchet and the second half the
  // post-quantum one.
  const Bytes okm =
      sodium.hkdf(secret, 64, std::nullopt,
                  ByteView(concat({labels::bytes(labels::kHybridInitLabel), context})));
  const Bytes classicalSecret(okm.begin(), okm.begin() + 32);
  const Bytes pqSecret(okm.begin() + 32, okm.end());
  const Bytes classicalOkm = sodium.hkdf(classicalSecret, 64);
  const Bytes classicalRoot(classicalOkm.begin(), classicalOkm.begin() + 32);
  // The second stage has its own label, and again the context, so its output differs from the
  // first stage even though both use the same HKDF. The first 32 bytes are the root.
  const Bytes pqOkm = sodium.hkdf(pqSecret, 64, ByteView(Bytes(32, 0)),
                                  ByteView(concat({labels::bytes(labels::kPqInitLabel), context})));
  // Uses pointers to visit both sessions without copying them. Matching roots on both sides are
  // what lets the first message open.
  for (auto* r : {&*alice, &*bob}) {
    OrderedJson state = r->exportState();
    EXPECT_EQ(state["classical"]["rootKey"], base64Encode(classicalRoot));
    EXPECT_EQ(state["pq"]["root"], base64Encode(Bytes(pqOkm.begin(), pqOkm.begin() + 32)));
    EXPECT_EQ(state["context"], base64Encode(context));
  }
}

TEST_F(HybridRatchetTest, InitialisationRefusesWrongLengths) {
  EXPECT_EQ(errorOf<ArgumentError>([&] {
              ExperimentalTripleRatchet::initialize(context, true, aliceEphemeral.secretKey,
                                                    aliceEphemeral.publicKey, aliceId.publicKey,
                                                    bobPreKey.publicKey, bobId.publicKey,
                                                    Bytes(31, 1), sodium, clock);
            }),
            "Hybrid handshake secret/context must be 32 bytes");
  // A context that is too long is refused like a secret that is too short; both share one message,
  // so the text does not tell which was wrong.
  EXPECT_EQ(errorOf<ArgumentError>([&] {
              ExperimentalTripleRatchet::initialize(
                  Bytes(33, 1), true, aliceEphemeral.secretKey, aliceEphemeral.publicKey,
                  aliceId.publicKey, bobPreKey.publicKey, bobId.publicKey, secret, sodium, clock);
            }),
            "Hybrid handshake secret/context must be 32 bytes");
  for (int which = 0; which < 5; ++which) {
    SCOPED_TRACE(which);
    // Rebuilt on every pass, in the parameter order of initialize, so exactly one key has a wrong
    // length each time.
    Bytes keys[5] = {aliceEphemeral.secretKey, aliceEphemeral.publicKey, aliceId.publicKey,
                     bobPreKey.publicKey, bobId.publicKey};
    keys[which].push_back(0);
    EXPECT_EQ(errorOf<ArgumentError>([&] {
                ExperimentalTripleRatchet::initialize(context, true, keys[0], keys[1], keys[2],
                                                      keys[3], keys[4], secret, sodium, clock);
              }),
              "Invalid classical key length");
  }
}

TEST_F(HybridRatchetTest, LargestPlaintext) {
  // Alice has to speak first so that Bob's answer carries the larger header, which makes the next
  // frame the worst case for size.
  deliver(*alice, *bob);
  const Bytes big(ExperimentalTripleRatchet::kMaxPlaintextBytes, 0x61);
  auto m = deliver(*bob, *alice, big);
  EXPECT_EQ(m.pqHeader().size(), 2285u);
  // The sum is 7 prefix bytes, 2285 of header, 48 of other classical fields and 1048592 of
  // ciphertext. That stays below the frame limit of 0x101000 = 1052672, so the largest plaintext
  // can always be framed.
  EXPECT_EQ(m.toBytes().size(), 1050932u);
  EXPECT_EQ(errorOf<ArgumentError>([&] { bob->encrypt(Bytes(big.size() + 1, 0), appData); }),
            "Plaintext too large");
}

TEST_F(HybridRatchetTest, FrameRoundTripAndSizeLimit) {
  auto m = alice->encrypt(toBytes("x"), appData);
  const Bytes frame = m.toBytes();
  // Four marker bytes and a 1 are followed by the header length in big-endian order: 0x04AD =
  // 1197.
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 7), (Bytes{'M', 'R', 'P', 'Q', 1, 0x04, 0xad}));
  auto back = ExperimentalTripleRatchetMessage::fromBytes(frame);
  EXPECT_EQ(back.pqHeader(), m.pqHeader());
  EXPECT_EQ(back.classical(), m.classical());
  EXPECT_EQ(back.toBytes(), frame);

  RatchetMessage huge = m.classical();
  // Sized to put the frame exactly one byte over the limit once prefix, header and the 48 bytes of
  // other classical fields are added. Removing one byte afterwards lands on the limit, which is
  // still accepted.
  huge.ciphertext.resize(0x101000 - 7 - 1197 - 48 + 1);
  ExperimentalTripleRatchetMessage tooLarge(huge, m.pqHeader());
  // The limit is enforced when encoding; the constructor takes the oversized message without
  // complaint.
  EXPECT_EQ(errorOf<FormatError>([&] { tooLarge.toBytes(); }), "Hybrid message too large");
  huge.ciphertext.pop_back();
  EXPECT_EQ(ExperimentalTripleRatchetMessage(huge, m.pqHeader()).toBytes().size(), 0x101000u);

  Bytes badHeader = m.pqHeader();
  // The first header byte is checked in the constructor, so a message with a bad header cannot
  // even be built, let alone sent.
  badHeader[0] = 2;
  EXPECT_EQ(
      errorOf<FormatError>([&] { ExperimentalTripleRatchetMessage(m.classical(), badHeader); }),
      "Invalid PQ header");
}

TEST_F(HybridRatchetTest, EveryPartOfAMessageIsAuthenticated) {
  deliver(*alice, *bob);
  auto m = bob->encrypt(toBytes("bound"), appData);  // opens epoch 1
  // The dump covers the whole exported state, so comparing it later shows whether a failed attempt
  // moved any counter or key.
  const std::string before = alice->exportState().dump();
  struct Tamper {
    const char* name;
    std::function<void(RatchetMessage&, Bytes&, Bytes&)> apply;
  };
  // The header offsets follow its layout: 12 is the last of the 13 leading bytes, 500 lies in the
  // public key (13 to 1196) and 2000 in the ciphertext (1197 to 2284). The tag is the end of the
  // classical ciphertext, hence back().
  const Tamper tampers[] = {
      {"pq header counter", [](RatchetMessage&, Bytes& h, Bytes&) { h[12] ^= 1; }},
      {"pq public key", [](RatchetMessage&, Bytes& h, Bytes&) { h[500] ^= 0x10; }},
      {"pq ciphertext", [](RatchetMessage&, Bytes& h, Bytes&) { h[2000] ^= 0x80; }},
      {"classical ratchet key",
       [](RatchetMessage& c, Bytes&, Bytes&) { c.header.dhPublic[3] ^= 1; }},
      {"classical pn", [](RatchetMessage& c, Bytes&, Bytes&) { c.header.pn ^= 1; }},
      {"classical ns", [](RatchetMessage& c, Bytes&, Bytes&) { c.header.ns ^= 1; }},
      {"nonce", [](RatchetMessage& c, Bytes&, Bytes&) { c.nonce[7] ^= 1; }},
      {"ciphertext", [](RatchetMessage& c, Bytes&, Bytes&) { c.ciphertext[0] ^= 1; }},
      {"tag", [](RatchetMessage& c, Bytes&, Bytes&) { c.ciphertext.back() ^= 1; }},
      {"application data", [](RatchetMessage&, Bytes&, Bytes& ad) { ad.push_back('!'); }},
  };
  for (const auto& t : tampers) {
    SCOPED_TRACE(t.name);
    // Fresh copies on each pass keep the changes from adding up, so every failure is due to a
    // single altered part.
    RatchetMessage classical = m.classical();
    Bytes header = m.pqHeader();
    Bytes ad = appData;
    t.apply(classical, header, ad);
    // Any exception type is accepted, as the altered parts can be caught at different stages,
    // including the constructor.
    EXPECT_ANY_THROW(alice->decrypt(ExperimentalTripleRatchetMessage(classical, header), ad));
    EXPECT_EQ(alice->exportState().dump(), before);
  }
  // After ten refused variants the genuine message still opens, which it could not if one of them
  // had used up its key.
  EXPECT_EQ(alice->decrypt(m, appData), toBytes("bound"));
  // A second delivery of the same message fails and changes nothing.
  const std::string after = alice->exportState().dump();
  EXPECT_ANY_THROW(alice->decrypt(m, appData));
  EXPECT_EQ(alice->exportState().dump(), after);
  // The session has to go on working in the other direction after the failures and the repeat.
  deliver(*alice, *bob);
}

// The message key depends on both chains: a receiver that agrees on only one cannot open.
TEST_F(HybridRatchetTest, BothMessageKeysAreMixedIn) {
  auto m = alice->encrypt(toBytes("mixed"), appData);
  // Taken before Bob decrypts, so a session restored from it would open the message if its chain
  // keys were left alone.
  const OrderedJson state = bob->exportState();
  const std::string otherKey = base64Encode(Bytes(32, 0x99));
  for (const char* part : {"pq", "classical"}) {
    SCOPED_TRACE(part);
    OrderedJson changed = state;
    if (std::string(part) == "pq") {
      changed["pq"]["receive"]["key"] = otherKey;
    } else {
      changed["classical"]["receivingChain"]["key"] = otherKey;
    }
    auto other = ExperimentalTripleRatchet::restore(sodium, changed, clock);
    EXPECT_ANY_THROW(other.decrypt(m, appData));
  }
  // Acts as the control: with both chain keys intact the same message opens, so the failures above
  // come from the replaced key.
  EXPECT_EQ(bob->decrypt(m, appData), toBytes("mixed"));
}

TEST_F(HybridRatchetTest, RestoreContinuesAndRefusesBrokenMaps) {
  deliver(*alice, *bob);
  deliver(*bob, *alice);
  OrderedJson saved = alice->exportState();
  std::vector<std::string> keys;
  for (const auto& [k, v] : saved.items()) keys.push_back(k);
  // Compares the order of the keys too. A stable order is what makes comparing two dumps as text
  // meaningful.
  EXPECT_EQ(keys, (std::vector<std::string>{"profile", "version", "context", "classical", "pq"}));
  EXPECT_EQ(saved["profile"], "messenger-pq-kem-ratchet-v1");

  // Goes through text and back, as a stored session would, and not just through a copy of the JSON
  // object.
  alice.emplace(
      ExperimentalTripleRatchet::restore(sodium, OrderedJson::parse(saved.dump()), clock));
  EXPECT_EQ(alice->exportState().dump(), saved.dump());
  deliver(*alice, *bob);
  deliver(*bob, *alice);

  struct Case {
    const char* name;
    std::function<void(OrderedJson&)> mutate;
    const char* error;
  };
  // Each case damages one thing in a state that otherwise restores. The foreign context is a
  // well-formed 32 bytes, so only the comparison with the outer context can reject it.
  const Case cases[] = {
      {"other profile", [](OrderedJson& s) { s["profile"] = "messenger-pq-kem-ratchet-v2"; },
       "Unknown hybrid state"},
      {"version 2", [](OrderedJson& s) { s["version"] = 2; }, "Unknown hybrid state"},
      {"context of 31 bytes", [](OrderedJson& s) { s["context"] = base64Encode(Bytes(31, 1)); },
       "Invalid hybrid context"},
      {"classical state broken", [](OrderedJson& s) { s["classical"].erase("rootKey"); },
       "Invalid classical state"},
      {"pq part of another session",
       [](OrderedJson& s) { s["pq"]["context"] = base64Encode(Bytes(32, 9)); },
       "Mismatched hybrid contexts"},
      {"pq state damaged", [](OrderedJson& s) { s["pq"]["version"] = 2; },
       "Unknown PQ state profile/version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrderedJson s = saved;
    c.mutate(s);
    EXPECT_EQ(errorOf<FormatError>([&] { ExperimentalTripleRatchet::restore(sodium, s, clock); }),
              c.error);
  }
}

// Counters of a stored hybrid session that no real session reaches are refused at restore:
// the classical ones through the classical reader, the post-quantum ones as "Invalid counter".
TEST_F(HybridRatchetTest, RestoreRefusesExtremeCounters) {
  // Three messages with two changes of direction leave Alice with both a sending and a receiving
  // chain. The assertions below stop the test otherwise, as there would be no counter to
  // overwrite.
  deliver(*alice, *bob);
  deliver(*bob, *alice);
  deliver(*alice, *bob);
  const OrderedJson saved = alice->exportState();
  ASSERT_FALSE(saved["pq"]["send"].is_null());
  ASSERT_FALSE(saved["pq"]["receive"].is_null());
  // The accessors return references so that the assignment in the loop reaches the document.
  // Without the explicit return type the lambdas would return a copy.
  const struct {
    const char* field;
    std::function<OrderedJson&(OrderedJson&)> at;
    const char* error;
  } fields[] = {
      {"classical sending number",
       [](OrderedJson& s) -> OrderedJson& { return s["classical"]["sendingChain"]["messageNumber"]; },
       "Invalid classical state"},
      {"classical receiving number",
       [](OrderedJson& s) -> OrderedJson& {
         return s["classical"]["receivingChain"]["messageNumber"];
       },
       "Invalid classical state"},
      {"classical previous chain",
       [](OrderedJson& s) -> OrderedJson& { return s["classical"]["previousMessageNumber"]; },
       "Invalid classical state"},
      {"pq epoch", [](OrderedJson& s) -> OrderedJson& { return s["pq"]["epoch"]; },
       "Invalid counter"},
      {"pq sending number", [](OrderedJson& s) -> OrderedJson& { return s["pq"]["send"]["n"]; },
       "Invalid counter"},
      {"pq receiving number",
       [](OrderedJson& s) -> OrderedJson& { return s["pq"]["receive"]["n"]; }, "Invalid counter"},
  };
  // Picks values around integer conversions: 4294967296 is 2^32, one more than 32 bits can hold,
  // and the largest uint64 would become -1 if forced into an int64.
  const OrderedJson values[] = {
      OrderedJson(-1),
      OrderedJson(int64_t{4'294'967'296}),
      OrderedJson(std::numeric_limits<int64_t>::max()),
      OrderedJson(std::numeric_limits<int64_t>::min()),
      OrderedJson(std::numeric_limits<uint64_t>::max()),
  };
  for (const auto& f : fields) {
    for (const OrderedJson& v : values) {
      SCOPED_TRACE(std::string(f.field) + " = " + v.dump());
      OrderedJson s = saved;
      f.at(s) = v;
      EXPECT_EQ(
          errorOf<FormatError>([&] { ExperimentalTripleRatchet::restore(sodium, s, clock); }),
          f.error);
    }
  }
}

TEST(MessengerPqKemProviderTest, WrapsMlKem) {
  MessengerPqKemProvider kem;
  PqKemKeyPair pair = kem.generateKeyPair();
  EXPECT_EQ(pair.publicKey().size(), 1184u);
  EXPECT_EQ(pair.secretKey().size(), 2400u);
  PqEncapsulation enc = kem.encapsulate(pair.publicKey());
  EXPECT_EQ(enc.ciphertext().size(), 1088u);
  // Sender and receiver must arrive at the same shared secret, the receiver from the ciphertext
  // and its secret key alone.
  EXPECT_EQ(kem.decapsulate(enc.ciphertext(), pair.secretKey()), enc.sharedSecret());
  // A key one byte short is refused with an error that names both the expected and the actual
  // length.
  EXPECT_EQ(errorOf<ArgumentError>([&] { kem.encapsulate(Bytes(1183, 0)); }),
            "ML-KEM-768-Public-Key muss 1184 Bytes haben, hat 1183");
}

}  // namespace
}  // namespace varnel
