#include "crypto/double_ratchet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/log_service.h"
#include "support/ratchet_parties.h"

namespace varnel {
namespace {

constexpr int64_t kNow = 1'700'000'000'000'000;
constexpr int64_t kDay = 86'400'000'000;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Two parties in memory, each side's ratchet started from a real hybrid handshake.
class DoubleRatchetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sodium.init();
    const test::RatchetParties parties = test::runHandshake(sodium, 3);
    ASSERT_EQ(parties.bobSecret, parties.handshake.sharedSecret);
    test::startRatchets(sodium, parties, alice, bob);
  }

  RatchetMessage send(DoubleRatchet& from, const std::string& plaintext) {
    return from.encrypt(text(plaintext), seal);
  }
  std::string receive(DoubleRatchet& to, const RatchetMessage& m) {
    const Bytes p = to.decrypt(m);
    return std::string(p.begin(), p.end());
  }
  static std::string dump(const DoubleRatchet& r) { return r.state()->toJson().dump(); }

  // Moves a sender's chain forward by n keys without sending, as if n messages were lost.
  void skipSending(DoubleRatchet& r, int n) {
    SessionState* s = r.state();
    for (int i = 0; i < n; ++i) s->sendingChain.key = sodium.kdfChain(s->sendingChain.key).nextChainKey;
    s->sendingChain.messageNumber += n;
  }

  // A failed open must leave the receiver exactly as it was.
  template <typename E>
  void expectRefused(DoubleRatchet& to, const RatchetMessage& m, const char* what) {
    const std::string before = dump(to);
    EXPECT_THROW(to.decrypt(m), E) << what;
    EXPECT_EQ(dump(to), before) << what;
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kNow);
  SodiumProvider sodium;
  DoubleRatchet::Seal seal = [this](ByteView p, ByteView n, ByteView k, ByteView ad) {
    return sodium.aeadEncrypt(p, n, k, ad);
  };
  DoubleRatchet alice{sodium, clock};
  DoubleRatchet bob{sodium, clock};
};

TEST_F(DoubleRatchetTest, ConversationInBothDirections) {
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 3; ++i) {
      const std::string a = "a" + std::to_string(round) + std::to_string(i);
      EXPECT_EQ(receive(bob, send(alice, a)), a);
    }
    const std::string b = "b" + std::to_string(round);
    EXPECT_EQ(receive(alice, send(bob, b)), b);
  }
  EXPECT_EQ(alice.state()->skippedMessageKeys.count(), 0u);
  EXPECT_EQ(bob.state()->skippedMessageKeys.count(), 0u);
}

TEST_F(DoubleRatchetTest, FirstMessagesInAnyOrder) {
  std::vector<RatchetMessage> sent;
  for (int i = 0; i < 3; ++i) sent.push_back(send(alice, "m" + std::to_string(i)));
  const std::string start = dump(bob);
  std::vector<int> order = {0, 1, 2};
  do {
    bob.setState(SessionState::fromJson(OrderedJson::parse(start), clock));
    for (int i : order) EXPECT_EQ(receive(bob, sent[i]), "m" + std::to_string(i));
    EXPECT_EQ(bob.state()->skippedMessageKeys.count(), 0u);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(DoubleRatchetTest, OutOfOrderAcrossRatchetSteps) {
  const RatchetMessage a0 = send(alice, "a0");
  const RatchetMessage a1 = send(alice, "a1");
  EXPECT_EQ(receive(bob, a1), "a1");
  const RatchetMessage b0 = send(bob, "b0");
  const RatchetMessage b1 = send(bob, "b1");
  EXPECT_EQ(receive(alice, b1), "b1");
  const RatchetMessage a2 = send(alice, "a2");  // a new ratchet key, pn = 2
  EXPECT_EQ(a2.header.pn, 2u);
  EXPECT_EQ(receive(bob, a2), "a2");
  EXPECT_EQ(receive(alice, b0), "b0");
  EXPECT_EQ(receive(bob, a0), "a0");  // from the old chain's skipped key
  EXPECT_EQ(bob.state()->skippedMessageKeys.count(), 0u);
}

TEST_F(DoubleRatchetTest, FirstReplyRatchetsWithoutSkippingTheUnusedChain) {
  EXPECT_EQ(receive(bob, send(alice, "hi")), "hi");
  const Bytes oldSend = alice.state()->dhSendPublic;
  LogService::instance().clear();
  EXPECT_EQ(receive(alice, send(bob, "hello")), "hello");
  for (const auto& entry : LogService::instance().logs()) {
    EXPECT_EQ(entry.message.find("[DR _skipOldChain]"), std::string::npos);
  }
  EXPECT_EQ(alice.state()->skippedMessageKeys.count(), 0u);
  EXPECT_EQ(alice.state()->receivingChain.messageNumber, 1);
  EXPECT_NE(alice.state()->dhSendPublic, oldSend);
  EXPECT_EQ(alice.state()->previousMessageNumber, 1);
}

TEST_F(DoubleRatchetTest, SkipLimitInTheCurrentChain) {
  const RatchetMessage first = send(alice, "first");
  skipSending(alice, 999);
  const RatchetMessage at1000 = send(alice, "far");  // ns - n = 1000
  EXPECT_EQ(at1000.header.ns, 1000u);
  EXPECT_EQ(receive(bob, at1000), "far");
  EXPECT_EQ(bob.state()->skippedMessageKeys.count(), 1000u);
  EXPECT_EQ(receive(bob, first), "first");

  EXPECT_EQ(bob.state()->skippedMessageKeys.count(), 999u);
}

TEST_F(DoubleRatchetTest, SkipLimitRefusesOneThousandAndOne) {
  skipSending(alice, 1001);
  const RatchetMessage m = send(alice, "x");
  LogService::instance().clear();
  const std::string before = dump(bob);
  try {
    bob.decrypt(m);
    ADD_FAILURE();
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "Zu viele übersprungene Nachrichten (1001 > 1000) – Nachricht verworfen");
  }
  EXPECT_EQ(dump(bob), before);
  const auto logs = LogService::instance().logs();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back().level, LogLevel::error);
  EXPECT_EQ(logs.back().message,
            "[DR decrypt] Step 3: ABGELEHNT – zu viele zu überspringende Nachrichten (1001 > "
            "1000) | current=0 target=1001");
}

TEST_F(DoubleRatchetTest, OldChainSkipLimit) {
  // Bob has read one message of Alice's first chain; her next chain claims pn far beyond it.
  auto run = [&](int lost) {
    SetUp();
    EXPECT_EQ(receive(bob, send(alice, "a0")), "a0");
    skipSending(alice, lost);
    EXPECT_EQ(receive(alice, send(bob, "b0")), "b0");
    return send(alice, "next chain");
  };
  const RatchetMessage ok = run(1000);  // pn 1001, Bob at 1: 1,000 to skip
  EXPECT_EQ(ok.header.pn, 1001u);
  EXPECT_EQ(receive(bob, ok), "next chain");
  EXPECT_EQ(bob.state()->skippedMessageKeys.count(), 1000u);

  const RatchetMessage refused = run(1001);  // pn 1002: 1,001 to skip
  const std::string before = dump(bob);
  try {
    bob.decrypt(refused);
    ADD_FAILURE();
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(),
                 "Zu viele übersprungene Nachrichten in der alten Kette (1001 > 1000) – Nachricht "
                 "verworfen");
  }
  EXPECT_EQ(dump(bob), before);
}

TEST_F(DoubleRatchetTest, ReplayIsRefusedAndChangesNothing) {
  const RatchetMessage m = send(alice, "once");
  EXPECT_EQ(receive(bob, m), "once");
  expectRefused<CryptoFailure>(bob, m, "replay in order");

  // A message opened from the skipped store cannot be replayed either.
  const RatchetMessage late = send(alice, "late");
  EXPECT_EQ(receive(bob, send(alice, "early")), "early");
  EXPECT_EQ(receive(bob, late), "late");
  expectRefused<CryptoFailure>(bob, late, "replay from skipped store");
}

TEST_F(DoubleRatchetTest, TamperingFailsAndLeavesTheMessageReadable) {
  const RatchetMessage late = send(alice, "late");  // will sit in the skipped store
  const RatchetMessage m = send(alice, "payload");
  const Bytes bytes = m.toBytes();
  for (size_t i = 0; i < RatchetMessage::kMinBytes; ++i) {
    Bytes damaged = bytes;
    damaged[i] ^= 0x01;
    expectRefused<std::exception>(bob, RatchetMessage::fromBytes(damaged),
                                  ("byte " + std::to_string(i)).c_str());
  }
  Bytes damagedTag = bytes;
  damagedTag.back() ^= 0x80;
  expectRefused<CryptoFailure>(bob, RatchetMessage::fromBytes(damagedTag), "tag");
  EXPECT_EQ(receive(bob, m), "payload");

  // A failed attempt with a skipped key keeps the key for the genuine message.
  RatchetMessage forged = late;
  forged.ciphertext[0] ^= 1;
  expectRefused<CryptoFailure>(bob, forged, "skipped key");
  EXPECT_EQ(receive(bob, late), "late");
}

TEST_F(DoubleRatchetTest, DifferentBindingKeyFails) {
  bob.state()->sessionBindingKey->at(0) ^= 1;
  expectRefused<CryptoFailure>(bob, send(alice, "x"), "binding key");
}

TEST_F(DoubleRatchetTest, WithoutBindingKeyAdUsesIdentitiesInByteOrder) {
  alice.state()->sessionBindingKey.reset();
  bob.state()->sessionBindingKey.reset();
  std::vector<Bytes> ads;
  DoubleRatchet::Open capture = [&](ByteView c, ByteView n, ByteView k, ByteView ad) {
    ads.emplace_back(ad.begin(), ad.end());
    return sodium.aeadDecrypt(c, n, k, ad);
  };
  const RatchetMessage m = send(alice, "legacy");
  const Bytes p = bob.decrypt(m, capture);
  EXPECT_EQ(std::string(p.begin(), p.end()), "legacy");
  EXPECT_EQ(receive(alice, send(bob, "back")), "back");
  ASSERT_EQ(ads.size(), 1u);
  const Bytes& a = alice.state()->localIdentityPublicKey;
  const Bytes& b = alice.state()->remoteIdentityPublicKey;
  const Bytes expected = concat({m.header.toBytes(), std::min(a, b), std::max(a, b)});
  EXPECT_EQ(ads[0], expected);
}

// Every form the associated data takes, sealed and opened with exactly those bytes and
// described by its debug line: the binding key, or the identity keys in byte order when there
// is none or it has the wrong length, also when they are longer than the usual 32 bytes.
TEST_F(DoubleRatchetTest, AssociatedDataInEachForm) {
  const struct {
    const char* name;
    std::optional<size_t> bindingKeyBytes;  // nullopt: none
    size_t identityBytes;
  } cases[] = {
      {"binding key", 32, 32},
      {"no binding key", std::nullopt, 32},
      {"short binding key", 16, 32},
      {"long identities", std::nullopt, 48},
  };
  for (const auto& c : cases) {
    SetUp();
    for (DoubleRatchet* r : {&alice, &bob}) {
      SessionState& s = *r->state();
      if (c.bindingKeyBytes) {
        s.sessionBindingKey->resize(*c.bindingKeyBytes, 0x5A);
      } else {
        s.sessionBindingKey.reset();
      }
    }
    // Longer identities, still the same two keys seen from either side.
    const Bytes aliceId =
        concat({alice.state()->localIdentityPublicKey, Bytes(c.identityBytes - 32, 0xA1)});
    const Bytes bobId =
        concat({bob.state()->localIdentityPublicKey, Bytes(c.identityBytes - 32, 0xB2)});
    alice.state()->localIdentityPublicKey = bob.state()->remoteIdentityPublicKey = aliceId;
    bob.state()->localIdentityPublicKey = alice.state()->remoteIdentityPublicKey = bobId;

    std::vector<Bytes> sealed, opened;
    const DoubleRatchet::Seal sealCapture = [&](ByteView p, ByteView n, ByteView k, ByteView ad) {
      sealed.emplace_back(ad.begin(), ad.end());
      return sodium.aeadEncrypt(p, n, k, ad);
    };
    const DoubleRatchet::Open openCapture = [&](ByteView ct, ByteView n, ByteView k, ByteView ad) {
      opened.emplace_back(ad.begin(), ad.end());
      return sodium.aeadDecrypt(ct, n, k, ad);
    };
    LogService::instance().clear();
    const RatchetMessage m = alice.encrypt(text("ad"), sealCapture);
    const Bytes p = bob.decrypt(m, openCapture);
    EXPECT_EQ(std::string(p.begin(), p.end()), "ad") << c.name;

    const bool bound = c.bindingKeyBytes == 32u;
    const Bytes expected =
        bound ? concat({m.header.toBytes(), *alice.state()->sessionBindingKey})
              : concat({m.header.toBytes(), std::min(aliceId, bobId), std::max(aliceId, bobId)});
    ASSERT_EQ(sealed.size(), 1u) << c.name;
    ASSERT_EQ(opened.size(), 1u) << c.name;
    EXPECT_EQ(sealed[0], expected) << c.name;
    EXPECT_EQ(opened[0], expected) << c.name;
    const std::string line = "[DR _buildAD] adLen=" + std::to_string(expected.size()) +
                             " adHead8=" + hexEncode(ByteView(expected).first(8)) +
                             " hasBindingKey=" + (bound ? "true" : "false");
    size_t lines = 0;
    for (const auto& entry : LogService::instance().logs()) lines += entry.message == line;
    EXPECT_EQ(lines, 2u) << c.name << ": " << line;
  }
}

TEST_F(DoubleRatchetTest, ExpiredSkippedKeyIsGone) {
  const RatchetMessage late = send(alice, "late");
  EXPECT_EQ(receive(bob, send(alice, "now")), "now");
  clock->advanceMicros(7 * kDay + 1);
  expectRefused<CryptoFailure>(bob, late, "expired");
}

TEST_F(DoubleRatchetTest, SealFailureLeavesTheSenderUnchanged) {
  const std::string before = dump(alice);
  DoubleRatchet::Seal failing = [](ByteView, ByteView, ByteView, ByteView) -> Bytes {
    throw CryptoFailure();
  };
  EXPECT_THROW(alice.encrypt(text("x"), failing), CryptoFailure);
  EXPECT_EQ(dump(alice), before);
  EXPECT_THROW(alice.encrypt(text("x"), nullptr), ArgumentError);
  EXPECT_EQ(receive(bob, send(alice, "after")), "after");
}

TEST_F(DoubleRatchetTest, UninitialisedRatchetRefuses) {
  DoubleRatchet fresh(sodium);
  try {
    fresh.encrypt(text("x"), seal);
    ADD_FAILURE();
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "DoubleRatchet not initialized");
  }
  EXPECT_THROW(fresh.decrypt(send(alice, "x")), StateError);
}

TEST_F(DoubleRatchetTest, DebugLinesRedactKeyMaterial) {
  LogService::instance().clear();
  const RatchetMessage m = send(alice, "x");
  receive(bob, m);
  receive(alice, send(bob, "y"));
  std::vector<std::string> secrets;
  for (const DoubleRatchet* r : {&alice, &bob}) {
    const SessionState& s = *r->state();
    for (const Bytes* k : {&s.rootKey, &s.sendingChain.key, &s.receivingChain.key,
                           &s.dhSendPrivate, &*s.sessionBindingKey}) {
      secrets.push_back(hexEncode(*k).substr(0, 16));
      secrets.push_back(base64Encode(*k).substr(0, 16));
    }
  }
  bool sawRedacted = false;
  for (const auto& entry : LogService::instance().logs()) {
    sawRedacted = sawRedacted || entry.message.find("<redacted>") != std::string::npos;
    for (const auto& s : secrets) EXPECT_EQ(entry.message.find(s), std::string::npos);
  }
  EXPECT_TRUE(sawRedacted);
}

// Counters at the edge of what the 32-bit header can carry: the last number is sent and read,
// the step after it fails cleanly and changes nothing, and a counter beyond any real session
// (installed without the stored form's checks) is refused before any arithmetic on it.
TEST_F(DoubleRatchetTest, CountersAtTheirLimitFailCleanly) {
  const int64_t kMax = 4'294'967'295;
  // Both ends of one chain moved to just before the last number; the keys stay in step.
  alice.state()->sendingChain.messageNumber = kMax - 1;
  bob.state()->receivingChain.messageNumber = kMax - 1;
  const RatchetMessage last = send(alice, "last");
  EXPECT_EQ(last.header.ns, kMax - 1);
  EXPECT_EQ(receive(bob, last), "last");
  EXPECT_EQ(bob.state()->receivingChain.messageNumber, kMax);

  const SessionState aliceBefore = *alice.state();
  try {
    send(alice, "one too many");
    ADD_FAILURE();
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "Message counter exhausted");
  }
  EXPECT_EQ(*alice.state(), aliceBefore);

  // A header claiming the number after the last one.
  RatchetMessage beyond = last;
  beyond.header.ns = static_cast<uint32_t>(kMax);
  const SessionState bobBefore = *bob.state();
  try {
    bob.decrypt(beyond);
    ADD_FAILURE();
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "Message counter exhausted");
  }
  EXPECT_EQ(*bob.state(), bobBefore);

  const struct {
    const char* name;
    std::function<void(SessionState&)> set;
  } outOfRange[] = {
      {"sending max", [](SessionState& s) { s.sendingChain.messageNumber = INT64_MAX; }},
      {"sending negative", [](SessionState& s) { s.sendingChain.messageNumber = -1; }},
      {"receiving min", [](SessionState& s) { s.receivingChain.messageNumber = INT64_MIN; }},
      {"receiving above", [&](SessionState& s) { s.receivingChain.messageNumber = kMax + 1; }},
      {"previous max", [](SessionState& s) { s.previousMessageNumber = INT64_MAX; }},
  };
  for (const auto& c : outOfRange) {
    for (bool sending : {true, false}) {
      SetUp();
      DoubleRatchet& r = sending ? alice : bob;
      const RatchetMessage m = send(alice, "m");
      c.set(*r.state());
      const SessionState before = *r.state();
      try {
        if (sending) {
          send(alice, "x");
        } else {
          bob.decrypt(m);
        }
        ADD_FAILURE() << c.name;
      } catch (const StateError& e) {
        EXPECT_STREQ(e.what(), "Message counter out of range") << c.name;
      }
      EXPECT_EQ(*r.state(), before) << c.name;
    }
  }
}

// The working copy is a plain copy, yet it still behaves like the stored form read back: a
// successful step drops skipped keys past their age from the live state, a failed one leaves
// the state equal in memory, and the stored form of a state is its own fixed point.
TEST_F(DoubleRatchetTest, WorkingCopyMatchesTheStoredForm) {
  const RatchetMessage old = send(alice, "old");
  EXPECT_EQ(receive(bob, send(alice, "a1")), "a1");  // "old" waits in the skipped store
  clock->advanceMicros(2 * kDay);
  const RatchetMessage recent = send(alice, "recent");
  EXPECT_EQ(receive(bob, send(alice, "a3")), "a3");
  ASSERT_EQ(bob.state()->skippedMessageKeys.count(), 2u);

  clock->advanceMicros(5 * kDay + 1);  // the first key is now past 7 days, the second is not
  RatchetMessage forged = send(alice, "a4");
  const RatchetMessage genuine = forged;
  forged.ciphertext[0] ^= 1;
  const SessionState before = *bob.state();
  EXPECT_THROW(bob.decrypt(forged), CryptoFailure);
  EXPECT_EQ(*bob.state(), before);
  EXPECT_EQ(bob.state()->skippedMessageKeys.count(), 2u);

  EXPECT_EQ(receive(bob, genuine), "a4");
  EXPECT_EQ(bob.state()->skippedMessageKeys.count(), 1u);
  EXPECT_EQ(receive(bob, recent), "recent");
  expectRefused<CryptoFailure>(bob, old, "expired");

  for (const DoubleRatchet* r : {&alice, &bob}) {
    const OrderedJson stored = r->state()->toJson();
    const SessionState back = SessionState::fromJson(stored, clock);
    EXPECT_EQ(back, *r->state());
    EXPECT_EQ(back.toJson().dump(), stored.dump());
  }
}

TEST(RatchetCodecTest, HeaderAndMessageBytes) {
  RatchetHeader h{Bytes(32, 0xAB), 0x01020304, 0xFFFFFFFE};
  const Bytes hb = h.toBytes();
  ASSERT_EQ(hb.size(), 40u);
  EXPECT_EQ(Bytes(hb.begin() + 32, hb.end()),
            (Bytes{0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF, 0xFF, 0xFE}));
  EXPECT_EQ(RatchetHeader::fromBytes(hb), h);
  EXPECT_EQ(h.toString(), "RatchetHeader(Ns=4294967294, PN=16909060)");

  RatchetMessage m{h, Bytes{9, 8, 7}, Bytes(8, 5)};
  const Bytes mb = m.toBytes();
  EXPECT_EQ(mb.size(), 51u);
  EXPECT_EQ(RatchetMessage::fromBytes(mb), m);
  EXPECT_EQ(RatchetMessage::fromBytes(Bytes(48, 1)).ciphertext, Bytes{});

  const std::vector<std::pair<size_t, std::string>> shortHeaders = {
      {0, "RatchetHeader benötigt mindestens 40 Bytes, erhalten: 0"},
      {39, "RatchetHeader benötigt mindestens 40 Bytes, erhalten: 39"}};
  for (const auto& [n, error] : shortHeaders) {
    try {
      RatchetHeader::fromBytes(Bytes(n, 1));
      ADD_FAILURE();
    } catch (const FormatError& e) {
      EXPECT_EQ(e.what(), error);
    }
  }
  for (size_t n : {0u, 40u, 47u}) {
    try {
      RatchetMessage::fromBytes(Bytes(n, 1));
      ADD_FAILURE();
    } catch (const FormatError& e) {
      EXPECT_EQ(std::string(e.what()),
                "RatchetMessage benötigt mindestens 48 Bytes (40 Header + 8 Nonce), erhalten: " +
                    std::to_string(n));
    }
  }
}

// An in-order step with no skipped key waiting reads and writes the held state instead of a
// working copy. With one unrelated skipped key in the store, the same step runs on a copy: both
// must write the same lines, give the same chains, and leave a state settled the same way
// (current version, ages read against the ratchet's clock), from a state installed with another
// version and another clock.
TEST_F(DoubleRatchetTest, StepsInPlaceMatchStepsOnACopy) {
  const Bytes unrelatedKey(32, 0x77);
  const auto otherClock = std::make_shared<FakeClock>(kNow - kDay);
  auto installed = [&](const SessionState& from, bool withSkippedKey) {
    SessionState s = from;
    s.version = 4;
    s.skippedMessageKeys = SkippedMessageKeyStore(otherClock);
    if (withSkippedKey) s.skippedMessageKeys.put(unrelatedKey, 5, Bytes(32, 1));
    return s;
  };
  auto messages = [] {
    std::vector<std::string> out;
    for (const LogEntry& e : LogService::instance().logs()) out.push_back(e.message);
    LogService::instance().clear();
    return out;
  };
  EXPECT_EQ(receive(bob, send(alice, "first")), "first");
  const SessionState aliceStart = *alice.state();
  const SessionState bobStart = *bob.state();

  struct Run {
    std::vector<std::string> lines;
    SessionState alice, bob;
  };
  Run runs[2];
  for (bool onCopy : {false, true}) {
    alice.setState(installed(aliceStart, onCopy));
    bob.setState(installed(bobStart, onCopy));
    LogService::instance().clear();
    const RatchetMessage m = send(alice, "second");
    EXPECT_EQ(receive(bob, m), "second");
    Run& run = runs[onCopy];
    run.lines = messages();
    run.alice = *alice.state();
    run.bob = *bob.state();
    for (const DoubleRatchet* r : {&alice, &bob}) {
      EXPECT_EQ(r->state()->version, SessionState::kCurrentVersion) << onCopy;
      EXPECT_EQ(r->state()->skippedMessageKeys.clock().get(), clock.get()) << onCopy;
      EXPECT_EQ(r->state()->skippedMessageKeys.count(), onCopy ? 1u : 0u);
    }

    // A forged next message fails on either path and leaves everything in place for the
    // genuine one.
    RatchetMessage genuine = send(alice, "third");
    RatchetMessage forged = genuine;
    forged.ciphertext[0] ^= 1;
    expectRefused<CryptoFailure>(bob, forged, onCopy ? "on a copy" : "in place");
    EXPECT_EQ(receive(bob, genuine), "third");
  }
  EXPECT_EQ(runs[0].lines, runs[1].lines);
  ASSERT_EQ(runs[0].lines.size(), 8u);
  for (const SessionState Run::*side : {&Run::alice, &Run::bob}) {
    const SessionState& inPlace = runs[0].*side;
    const SessionState& onCopy = runs[1].*side;
    EXPECT_EQ(inPlace.rootKey, onCopy.rootKey);
    EXPECT_EQ(inPlace.sendingChain, onCopy.sendingChain);
    EXPECT_EQ(inPlace.receivingChain, onCopy.receivingChain);
    EXPECT_EQ(inPlace.dhSendPublic, onCopy.dhSendPublic);
    EXPECT_EQ(inPlace.previousMessageNumber, onCopy.previousMessageNumber);
  }
}

TEST_F(DoubleRatchetTest, EmptyCiphertextIsRefused) {
  const RatchetMessage real = send(alice, "x");
  Bytes bytes = real.toBytes();
  bytes.resize(RatchetMessage::kMinBytes);
  // Shorter than its tag: the AEAD refuses it before any authentication is tried.
  expectRefused<RangeError>(bob, RatchetMessage::fromBytes(bytes), "empty ciphertext");
  EXPECT_EQ(receive(bob, real), "x");
}

}  // namespace
}  // namespace varnel
