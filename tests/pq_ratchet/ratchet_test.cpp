// The ratchet protocol between two sides: epochs, out-of-order delivery, limits, expiry,
// failures that must leave the state untouched, and the re-entry guard.
#include <gtest/gtest.h>

#include <string>

#include "core/errors.h"
#include "kem_fakes.h"
#include "ratchet_pair.h"
#include "support/errors.h"

namespace varnel {
namespace {

using test::receiveOne;
using test::sendOne;
using test::Sent;

constexpr int64_t kStart = 1'700'000'000'000'000;  // µs
constexpr int64_t kWeekMs = 604'800'000;

using test::errorOf;

template <typename F>
std::string stateErrorOf(F&& f) {
  return errorOf<StateError>(std::forward<F>(f));
}

Bytes craftHeader(uint32_t epoch, uint32_t n, uint32_t pn, uint8_t keyByte) {
  pq::Header h;
  h.epoch = epoch;
  h.n = n;
  h.pn = pn;
  h.publicKey = Bytes(kPqPublicKeyLength, keyByte);
  if (epoch > 0) h.ciphertext = Bytes(kPqCiphertextLength, 0x77);
  return h.encode();
}

Bytes withNumber(const Bytes& header, uint32_t n) {
  return test::headerOf(header).withNumber(n).encode();
}

class PqRatchetTest : public test::PqRatchetPairTest {
 protected:
  PqRatchetTest() : PqRatchetPairTest(0x42, 0x24, std::make_shared<FakeClock>(kStart)) {}

  // One message from `from` to `to`; checks both sides agree on the key.
  Sent deliver(PqRatchet& from, PqRatchet& to) {
    Sent m = sendOne(from);
    EXPECT_EQ(receiveOne(to, m.header), m.key);
    return m;
  }

  std::string dump(PqRatchet& r) { return r.exportState().dump(); }
};

TEST_F(PqRatchetTest, InitialisationRefusesWrongLengths) {
  EXPECT_EQ(
      errorOf<FormatError>([&] { PqRatchet::initialize(Bytes(31, 0), true, kem, secret, clock); }),
      "Invalid key/material length");
  EXPECT_EQ(errorOf<FormatError>(
                [&] { PqRatchet::initialize(context, false, kem, Bytes(33, 0), clock); }),
            "Invalid key/material length");
}

TEST_F(PqRatchetTest, ResponderCannotSendBeforeItReceived) {
  EXPECT_EQ(stateErrorOf([&] { sendOne(bob); }),
            "Responder must authenticate an initial message first");
}

TEST_F(PqRatchetTest, AlternatingMessagesOpenOneEpochEach) {
  for (uint32_t round = 0; round < 6; ++round) {
    PqRatchet& from = round % 2 == 0 ? alice : bob;
    PqRatchet& to = round % 2 == 0 ? bob : alice;
    Sent first = deliver(from, to);
    Sent second = deliver(from, to);
    pq::Header h1 = test::headerOf(first.header);
    pq::Header h2 = test::headerOf(second.header);
    EXPECT_EQ(h1.epoch, round);
    EXPECT_EQ(first.header.size(), round == 0 ? 1197u : 2285u);
    EXPECT_EQ(h1.n, 0u);
    EXPECT_EQ(h2.n, 1u);
    EXPECT_TRUE(h1.sameEpoch(h2));
    // pn counts the sender's messages of its previous own epoch.
    EXPECT_EQ(h1.pn, round < 2 ? 0u : 2u);
    EXPECT_NE(first.key, second.key);
  }
  EXPECT_EQ(alice.exportState()["epoch"], 5);
  EXPECT_EQ(bob.exportState()["epoch"], 5);
  // Every new epoch came from a fresh encapsulation and key pair.
  EXPECT_EQ(kem->encapsulations, 5);
  EXPECT_EQ(kem->keygens, 6);
}

TEST_F(PqRatchetTest, OutOfOrderDeliveryInEveryEpochKind) {
  // Epoch 0 (the responder's first receive) and epoch 1 (a decapsulated epoch).
  for (int epoch = 0; epoch < 2; ++epoch) {
    PqRatchet& from = epoch == 0 ? alice : bob;
    PqRatchet& to = epoch == 0 ? bob : alice;
    std::vector<Sent> sent;
    for (int i = 0; i < 5; ++i) sent.push_back(sendOne(from));
    EXPECT_EQ(receiveOne(to, sent[4].header), sent[4].key);
    EXPECT_EQ(to.exportState()["skipped"].size(), 4u);
    for (int i : {0, 3, 1, 2}) EXPECT_EQ(receiveOne(to, sent[i].header), sent[i].key);
    EXPECT_EQ(to.exportState()["skipped"].size(), 0u);
    for (int i : {4, 2}) {
      EXPECT_EQ(stateErrorOf([&] { receiveOne(to, sent[i].header); }), "Replay or expired message");
    }
  }
}

TEST_F(PqRatchetTest, MessagesOfThePreviousEpochStillOpenAfterTheNextOne) {
  std::vector<Sent> early;
  for (int i = 0; i < 3; ++i) early.push_back(sendOne(alice));
  EXPECT_EQ(receiveOne(bob, early[0].header), early[0].key);
  deliver(bob, alice);         // epoch 1
  Sent next = sendOne(alice);  // epoch 2, announces pn = 3
  EXPECT_EQ(test::headerOf(next.header).pn, 3u);
  EXPECT_EQ(receiveOne(bob, next.header), next.key);
  EXPECT_EQ(bob.exportState()["skipped"].size(), 2u);
  EXPECT_EQ(receiveOne(bob, early[2].header), early[2].key);
  EXPECT_EQ(receiveOne(bob, early[1].header), early[1].key);
  deliver(bob, alice);
}

TEST_F(PqRatchetTest, RefusesHeadersThatDoNotFitTheEpochs) {
  Sent a0 = deliver(alice, bob);
  // Alice's own header sent back to her.
  EXPECT_EQ(stateErrorOf([&] { receiveOne(alice, a0.header); }),
            "Reflected message or invalid role");
  // Bob is in epoch 0: a header of epoch 2 skips an epoch.
  EXPECT_EQ(stateErrorOf([&] { receiveOne(bob, craftHeader(2, 0, 0, 9)); }),
            "Unexpected KEM epoch");
  // Same epoch, another public key.
  EXPECT_EQ(stateErrorOf([&] { receiveOne(bob, craftHeader(0, 1, 0, 9)); }),
            "Inconsistent epoch metadata");
  // Bob opens epoch 1 and has seen one message of epoch 0; a next epoch claiming that Alice
  // sent none there regresses.
  deliver(alice, bob);
  deliver(bob, alice);
  Sent a2 = sendOne(alice);
  pq::Header forged = test::headerOf(a2.header);
  forged.pn = 1;
  EXPECT_EQ(stateErrorOf([&] { receiveOne(bob, forged.encode()); }), "Previous chain regressed");
  EXPECT_EQ(receiveOne(bob, a2.header), a2.key);
}

TEST_F(PqRatchetTest, InitiatorRefusesAFirstEpochWithPreviousMessages) {
  deliver(alice, bob);
  Sent b1 = sendOne(bob);
  pq::Header forged = test::headerOf(b1.header);
  forged.pn = 1;
  EXPECT_EQ(stateErrorOf([&] { receiveOne(alice, forged.encode()); }),
            "Invalid previous chain length");
}

TEST_F(PqRatchetTest, SkippedKeyLimit) {
  Sent a0 = sendOne(alice);
  const OrderedJson fresh = bob.exportState();
  EXPECT_EQ(stateErrorOf([&] { receiveOne(bob, withNumber(a0.header, 1001)); }),
            "Skipped-key limit exceeded");
  EXPECT_EQ(bob.exportState().dump(), fresh.dump());
  // Exactly 1,000 ahead is still allowed.
  PqRatchet far = PqRatchet::restore(kem, fresh, clock);
  receiveOne(far, withNumber(a0.header, 1000));
  EXPECT_EQ(far.exportState()["skipped"].size(), 1000u);

  // 600 stored keys leave room for 400 more, not 401.
  receiveOne(bob, withNumber(a0.header, 600));
  EXPECT_EQ(bob.exportState()["skipped"].size(), 600u);
  EXPECT_EQ(stateErrorOf([&] { receiveOne(bob, withNumber(a0.header, 1002)); }),
            "Skipped-key limit exceeded");
  receiveOne(bob, withNumber(a0.header, 1001));
  EXPECT_EQ(bob.exportState()["skipped"].size(), 1000u);
  EXPECT_EQ(receiveOne(bob, a0.header), a0.key);
}

TEST_F(PqRatchetTest, SkippedKeysExpireAfterExactlySevenDays) {
  std::vector<Sent> sent;
  for (int i = 0; i < 3; ++i) sent.push_back(sendOne(alice));
  receiveOne(bob, sent[2].header);  // keys 0 and 1 stored at kStart
  const int64_t storedAtMs = kStart / 1000;
  EXPECT_EQ(bob.exportState()["skipped"][0]["at"], storedAtMs);

  clock->setMicros((storedAtMs + kWeekMs - 1) * 1000 + 999);  // 604,799,999.999 ms later
  EXPECT_EQ(receiveOne(bob, sent[0].header), sent[0].key);
  clock->setMicros((storedAtMs + kWeekMs) * 1000);
  EXPECT_EQ(bob.exportState()["skipped"].size(), 0u);
  EXPECT_EQ(stateErrorOf([&] { receiveOne(bob, sent[1].header); }), "Replay or expired message");
}

TEST_F(PqRatchetTest, SkippedKeysStoredInTheFutureCountAsExpired) {
  std::vector<Sent> sent;
  for (int i = 0; i < 2; ++i) sent.push_back(sendOne(alice));
  receiveOne(bob, sent[1].header);
  clock->advanceMicros(-1000);  // the clock moved back one millisecond
  EXPECT_EQ(stateErrorOf([&] { receiveOne(bob, sent[0].header); }), "Replay or expired message");
  EXPECT_EQ(bob.exportState()["skipped"].size(), 0u);
}

TEST_F(PqRatchetTest, PruningOutlivesAFailedSend) {
  std::vector<Sent> sent;
  for (int i = 0; i < 2; ++i) sent.push_back(sendOne(alice));
  receiveOne(bob, sent[1].header);
  clock->advanceSeconds(8 * 24 * 3600);
  EXPECT_THROW(bob.send([](const Bytes&, const Bytes&) -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
  // Back to a time when the key would still be fresh: only the failed send can have pruned it.
  clock->setMicros(kStart + 1000);
  EXPECT_EQ(bob.exportState()["skipped"].size(), 0u);
}

TEST_F(PqRatchetTest, FailedOpenOrSealLeavesTheStateAsItWas) {
  Sent a0 = sendOne(alice);
  const std::string bobBefore = dump(bob);
  EXPECT_THROW(bob.receive(a0.header,
                           [](const Bytes&, const Bytes&) -> int {
                             throw std::runtime_error("authentication failed");
                           }),
               std::runtime_error);
  EXPECT_EQ(dump(bob), bobBefore);
  EXPECT_EQ(receiveOne(bob, a0.header), a0.key);

  // A failed send that would have opened epoch 1 moves nothing; the retry opens it.
  const std::string bobReady = dump(bob);
  EXPECT_THROW(bob.send([](const Bytes&, const Bytes&) -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_EQ(dump(bob), bobReady);
  Sent b1 = deliver(bob, alice);
  EXPECT_EQ(test::headerOf(b1.header).epoch, 1u);

  // The same inside an epoch: the retry gets the number and key the failed attempt had.
  Bytes seenKey;
  EXPECT_THROW(bob.send([&](const Bytes& key, const Bytes&) -> int {
    seenKey = key;
    throw std::runtime_error("x");
  }),
               std::runtime_error);
  Sent retry = deliver(bob, alice);
  EXPECT_EQ(retry.key, seenKey);
  EXPECT_EQ(test::headerOf(retry.header).n, 1u);
}

// Inside an established epoch a failed open is undone in place rather than on a copy: the keys it
// skipped, the stored key it took and the chain step must all come back.
TEST_F(PqRatchetTest, FailedOpenInsideAnEpochLeavesTheStateAsItWas) {
  receiveOne(bob, sendOne(alice).header);  // bob now knows alice's epoch
  std::vector<Sent> sent;
  for (int i = 0; i < 3; ++i) sent.push_back(sendOne(alice));
  const auto failOpen = [&](const Bytes& header) {
    EXPECT_THROW(bob.receive(header,
                             [](const Bytes&, const Bytes&) -> int {
                               throw std::runtime_error("authentication failed");
                             }),
                 std::runtime_error);
  };

  const std::string before = dump(bob);
  failOpen(sent[2].header);  // would skip two keys and step the chain
  EXPECT_EQ(dump(bob), before);
  EXPECT_EQ(receiveOne(bob, sent[2].header), sent[2].key);

  const std::string withSkipped = dump(bob);
  failOpen(sent[0].header);  // would take a stored key
  EXPECT_EQ(dump(bob), withSkipped);
  EXPECT_EQ(receiveOne(bob, sent[0].header), sent[0].key);
  EXPECT_EQ(receiveOne(bob, sent[1].header), sent[1].key);
}

TEST_F(PqRatchetTest, ProviderFailuresPassThroughAndChangeNothing) {
  deliver(alice, bob);
  const std::string bobBefore = dump(bob);
  kem->failEncapsulate = true;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { sendOne(bob); }), "fake encapsulation failure");
  kem->failEncapsulate = false;
  kem->failKeygen = true;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { sendOne(bob); }), "fake keygen failure");
  kem->failKeygen = false;
  EXPECT_EQ(dump(bob), bobBefore);

  Sent b1 = sendOne(bob);
  const std::string aliceBefore = dump(alice);
  kem->failDecapsulate = true;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { receiveOne(alice, b1.header); }),
            "fake decapsulation failure");
  kem->failDecapsulate = false;
  EXPECT_EQ(dump(alice), aliceBefore);
  EXPECT_EQ(receiveOne(alice, b1.header), b1.key);
}

TEST_F(PqRatchetTest, ReentryIsRefusedWithoutDisturbingTheOuterOperation) {
  Sent a0 = sendOne(alice);
  std::string nestedReceive, nestedSend, nestedDispose, nestedInOpen;
  auto outer = alice.send([&](const Bytes& key, const Bytes&) {
    nestedReceive = stateErrorOf([&] { receiveOne(alice, a0.header); });
    nestedSend = stateErrorOf([&] { sendOne(alice); });
    nestedDispose = stateErrorOf([&] { alice.dispose(); });
    return key;
  });
  EXPECT_EQ(nestedReceive, "Reentrant ratchet operation");
  EXPECT_EQ(nestedSend, "Reentrant ratchet operation");
  EXPECT_EQ(nestedDispose, "Cannot dispose during a ratchet operation");
  EXPECT_EQ(test::headerOf(outer.header).n, 1u);

  Bytes opened = bob.receive(a0.header, [&](const Bytes& key, const Bytes&) {
    nestedInOpen = stateErrorOf([&] { sendOne(bob); });
    return key;
  });
  EXPECT_EQ(nestedInOpen, "Reentrant ratchet operation");
  EXPECT_EQ(opened, a0.key);
  EXPECT_EQ(receiveOne(bob, outer.header), outer.value);
  // Both ratchets are idle again.
  deliver(alice, bob);
  deliver(bob, alice);
}

TEST_F(PqRatchetTest, DisposedRatchetRefusesEveryOperation) {
  Sent a0 = sendOne(alice);
  alice.dispose();
  EXPECT_NO_THROW(alice.dispose());
  EXPECT_EQ(stateErrorOf([&] { sendOne(alice); }), "Ratchet disposed");
  EXPECT_EQ(stateErrorOf([&] { receiveOne(alice, a0.header); }), "Ratchet disposed");
  EXPECT_EQ(stateErrorOf([&] { alice.exportState(); }), "Ratchet disposed");
}

TEST_F(PqRatchetTest, SendingChainRunsOutAtTheLastCounter) {
  OrderedJson state = alice.exportState();
  state["send"]["n"] = 2147483647;
  PqRatchet exhausted = PqRatchet::restore(kem, state, clock);
  EXPECT_EQ(stateErrorOf([&] { sendOne(exhausted); }), "Message counter exhausted");
  state["send"]["n"] = 2147483646;
  PqRatchet last = PqRatchet::restore(kem, state, clock);
  EXPECT_EQ(test::headerOf(sendOne(last).header).n, 2147483646u);
  EXPECT_EQ(stateErrorOf([&] { sendOne(last); }), "Message counter exhausted");
}

}  // namespace
}  // namespace varnel
