// The stored form of the ratchet state: exact round trips for every reachable state, a restore
// that refuses every malformed or inconsistent map with its own text, and copies that are
// independent of the state they came from.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/errors.h"
#include "kem_fakes.h"
#include "ratchet_pair.h"

namespace varnel {
namespace {

using test::receiveOne;
using test::sendOne;
using test::Sent;

// Turns the outcome of a restore into text, so that the table below can compare all outcomes with
// one EXPECT_EQ. The FormatError handler stands first because the first matching handler wins; the
// general one would otherwise take its place.
std::string restoreError(const OrderedJson& map) {
  try {
    pq::State::restore(map);
  } catch (const FormatError& e) {
    // The message comes back bare, so a case must match the whole text and not just the exception
    // type.
    return e.what();
  } catch (const std::exception& e) {
    // The angle brackets keep this result apart from every expected text, even if the message
    // inside happens to be the right one.
    return std::string("<not a FormatError: ") + e.what() + ">";
  }
  // Reached when nothing was thrown. No case expects this text, so a bad map that is accepted
  // shows up as a mismatch.
  return "<restored>";
}

// Has no handler of its own: a refusal leaves as an exception and fails the calling test, which
// suits maps that are meant to be valid.
OrderedJson roundTrip(const OrderedJson& map) { return pq::State::restore(map)->exportJson(); }

// A conversation with keys in flight on both sides:
//   Alice sends five in epoch 0; Bob gets the last (0:0..0:3 skipped).
//   Bob sends three in epoch 1; Alice gets the last (1:0, 1:1 skipped).
//   Alice sends one in epoch 2, which Bob receives.
class PqStateTest : public test::PqRatchetPairTest {
 protected:
  // Runs anew for each test, so every test starts with its own conversation and snapshots. The
  // snapshots are taken between the steps, and moving an export past the next receive would change
  // which epoch and counters it holds.
  PqStateTest() : PqRatchetPairTest(0x01, 0x02, std::make_shared<FakeClock>()) {
    freshResponder = bob.exportState();
    std::vector<Sent> a;
    for (int i = 0; i < 5; ++i) a.push_back(sendOne(alice));
    receiveOne(bob, a[4].header);
    responderEpoch0 = bob.exportState();
    std::vector<Sent> b;
    for (int i = 0; i < 3; ++i) b.push_back(sendOne(bob));
    receiveOne(alice, b[2].header);
    // Alice has received Bob's reply by now, so this send opens epoch 2. Her receiving chain stays
    // at epoch 1 with its two skipped keys, which gives a state with both chains and stored keys.
    Sent a2 = sendOne(alice);
    initiatorEpoch2 = alice.exportState();
    receiveOne(bob, a2.header);
    responderEpoch2 = bob.exportState();
  }

  // Between them these cover a responder that has received nothing, one that has only received, a
  // side that is sending and a side that is receiving. Tests change copies of them, never the
  // members themselves.
  OrderedJson freshResponder, responderEpoch0, initiatorEpoch2, responderEpoch2;
};

TEST_F(PqStateTest, ExportHasTheStoredLayout) {
  const OrderedJson& s = initiatorEpoch2;
  std::vector<std::string> keys;
  // Collected in iteration order, so the comparison below pins the order of the keys as well as
  // their names. The round-trip tests compare dumped text and depend on that order too.
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "profile", "initiator", "context", "root",
                                            "epoch", "localPublic", "localSecret", "remote", "send",
                                            "receive", "incoming", "outgoing", "skipped"}));
  EXPECT_EQ(s["version"], 1);
  EXPECT_EQ(s["profile"], "messenger-pq-kem-ratchet-v1");
  EXPECT_EQ(s["initiator"], true);
  EXPECT_EQ(s["epoch"], 2);
  // Alice is the sender in epoch 2, and a sending state holds no remote key. The case "remote key
  // while sending" shows that a restore refuses one.
  EXPECT_TRUE(s["remote"].is_null());
  auto keysOf = [](const OrderedJson& o) {
    std::vector<std::string> k;
    for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
    return k;
  };
  EXPECT_EQ(keysOf(s["send"]), (std::vector<std::string>{"epoch", "key", "n"}));
  EXPECT_EQ(s["send"]["epoch"], 2);
  EXPECT_EQ(s["send"]["n"], 1);
  EXPECT_EQ(s["receive"]["epoch"], 1);
  // The counter is the next expected number, not the count of messages received. Alice got just
  // 1:2, so it stands at 3, and the two numbers passed over are the skipped entries checked below.
  EXPECT_EQ(s["receive"]["n"], 3);
  // ASSERT rather than EXPECT, because the next lines index entries 0 and 1.
  ASSERT_EQ(s["skipped"].size(), 2u);
  EXPECT_EQ(s["skipped"][0]["id"], "1:0");
  EXPECT_EQ(s["skipped"][1]["id"], "1:1");
  EXPECT_EQ(keysOf(s["skipped"][0]), (std::vector<std::string>{"id", "key", "at"}));
  // Holds only while the clock still shows the time at which Alice stored the skipped keys.
  EXPECT_EQ(s["skipped"][0]["at"], clock->nowMillis());
  // An epoch-1 header carries a 1184-byte ML-KEM-768 public key and a 1088-byte ciphertext; with
  // 13 further bytes that makes 2285.
  EXPECT_EQ(base64Decode(s["incoming"].get<std::string>()).size(), 2285u);
  EXPECT_EQ(responderEpoch0["skipped"].size(), 4u);
  EXPECT_TRUE(freshResponder["incoming"].is_null());
  EXPECT_TRUE(freshResponder["send"].is_null());
}

TEST_F(PqStateTest, EveryReachableStateSurvivesExportAndRestore) {
  // Dumped text is compared instead of parsed values, so a change in key order or number form
  // counts as a difference.
  for (const OrderedJson* s :
       {&freshResponder, &responderEpoch0, &initiatorEpoch2, &responderEpoch2}) {
    EXPECT_EQ(roundTrip(*s).dump(), s->dump());
  }
  // A longer run, restoring both sides after every message and delivering out of order.
  PqRatchet a = PqRatchet::restore(kem, alice.exportState(), clock);
  // The longer run works on restored objects and leaves the fixture's alice and bob where they
  // were.
  PqRatchet b = PqRatchet::restore(kem, bob.exportState(), clock);
  for (int round = 0; round < 6; ++round) {
    // Alice's side sends in even rounds. Round 0 continues her epoch 2 at number 1; each later
    // round answers the one before and so opens a new epoch.
    PqRatchet& from = round % 2 == 0 ? a : b;
    PqRatchet& to = round % 2 == 0 ? b : a;
    std::vector<Sent> sent;
    for (int i = 0; i < 3; ++i) sent.push_back(sendOne(from));
    // Delivering the last message first puts the keys of the other two into the skipped store.
    // Messages 0 and 1 can then be read only if those keys survived the restores in between.
    for (int i : {2, 0, 1}) {
      EXPECT_EQ(receiveOne(to, sent[i].header), sent[i].key);
      // Both sides are replaced after each delivery, not just the receiver. The assignment goes
      // through the pointer into a or b, so the references from and to stay valid and see the
      // restored state.
      for (PqRatchet* r : {&a, &b}) {
        OrderedJson exported = r->exportState();
        EXPECT_EQ(roundTrip(exported).dump(), exported.dump());
        *r = PqRatchet::restore(kem, exported, clock);
      }
    }
  }
}

// Each case takes a valid snapshot, damages it and expects one exact text. As the texts differ by
// check, the table also pins which check speaks first when a map breaks several rules.
TEST_F(PqStateTest, MalformedMapsAreRefusedWithTheirText) {
  // Names the snapshot a case starts from. Some checks apply to just one kind of state: the remote
  // key, for example, has to match the incoming header only on a side that is receiving.
  enum Base { kInitiator2, kResponder2, kResponder0, kFresh };
  struct Case {
    const char* name;
    Base base;
    // Edits the case's own copy in place. Lambdas that use otherPublic or short31 capture by
    // reference, which works because both strings outlive the table.
    std::function<void(OrderedJson&)> mutate;
    const char* error;
  };
  // Has the right length for an ML-KEM-768 public key but belongs to neither side, so it passes
  // the length check and reaches the comparison with the headers.
  const std::string otherPublic = base64Encode(Bytes(1184, 0x33));
  // Is 44 characters long, just like the base64 of 32 bytes, but the second padding sign leaves 11
  // * 3 - 2 = 31 bytes. It therefore passes the check on text length, which the 43-character cases
  // fail, and is caught by the one on decoded length.
  const std::string short31 = std::string(42, 'A') + "==";
  const Case cases[] = {
      {"version 2", kInitiator2, [](OrderedJson& s) { s["version"] = 2; },
       "Unknown PQ state profile/version"},
      {"version as text", kInitiator2, [](OrderedJson& s) { s["version"] = "1"; },
       "Unknown PQ state profile/version"},
      {"other profile", kInitiator2, [](OrderedJson& s) { s["profile"] = "other"; },
       "Unknown PQ state profile/version"},
      {"initiator as text", kInitiator2, [](OrderedJson& s) { s["initiator"] = "true"; },
       "Unknown PQ state profile/version"},
      {"initiator missing", kInitiator2, [](OrderedJson& s) { s.erase("initiator"); },
       "Unknown PQ state profile/version"},
      {"context of 43 characters", kInitiator2,
       [](OrderedJson& s) { s["context"] = std::string(43, 'A'); }, "Invalid stored bytes"},
      {"root as number", kInitiator2, [](OrderedJson& s) { s["root"] = 5; },
       "Invalid stored bytes"},
      {"root of 31 bytes", kInitiator2, [&](OrderedJson& s) { s["root"] = short31; },
       "Invalid key/material length"},
      {"negative epoch", kInitiator2, [](OrderedJson& s) { s["epoch"] = -1; }, "Invalid counter"},
      {"epoch 2^31", kInitiator2, [](OrderedJson& s) { s["epoch"] = 2147483648u; },
       "Invalid counter"},
      {"fractional epoch", kInitiator2, [](OrderedJson& s) { s["epoch"] = 2.0; },
       "Invalid counter"},
      {"epoch as text", kInitiator2, [](OrderedJson& s) { s["epoch"] = "2"; }, "Invalid counter"},
      {"local secret null", kInitiator2, [](OrderedJson& s) { s["localSecret"] = nullptr; },
       "Invalid stored bytes"},
      {"local public null", kInitiator2, [](OrderedJson& s) { s["localPublic"] = nullptr; },
       "Invalid stored bytes"},
      {"remote too short", kResponder2, [](OrderedJson& s) { s["remote"] = "AAAA"; },
       "Invalid stored bytes"},
      {"chain not an object", kInitiator2, [](OrderedJson& s) { s["send"] = 5; },
       "Expected state map"},
      {"chain as array", kInitiator2, [](OrderedJson& s) { s["receive"] = OrderedJson::array(); },
       "Expected state map"},
      {"chain key of 43 characters", kInitiator2,
       [](OrderedJson& s) { s["send"]["key"] = std::string(43, 'A'); }, "Invalid stored bytes"},
      {"chain counter negative", kInitiator2, [](OrderedJson& s) { s["send"]["n"] = -1; },
       "Invalid counter"},
      {"header text too long", kInitiator2,
       [](OrderedJson& s) { s["incoming"] = std::string(3049, 'A'); }, "Invalid stored header"},
      {"header as number", kInitiator2, [](OrderedJson& s) { s["outgoing"] = 12; },
       "Invalid stored header"},
      {"header of another format", kInitiator2,
       [](OrderedJson& s) {
         // Decoding and encoding again changes the first byte alone. The length stays 2285, so the
         // refusal comes from the format byte.
         Bytes h = base64Decode(s["incoming"].get<std::string>());
         h[0] = 2;
         s["incoming"] = base64Encode(h);
       },
       "Invalid PQ header"},
      {"epoch-0 header with pn", kFresh,
       [](OrderedJson& s) {
         // 1197 bytes is a header without the 1088-byte ciphertext, the size for epoch 0. The zero
         // bytes give epoch 0, and byte 12 sets pn to 1, though no chain can precede the first
         // epoch.
         Bytes h(1197, 0);
         h[0] = 1;
         h[12] = 1;
         s["incoming"] = base64Encode(h);
       },
       "Invalid PQ header length/counter"},
      {"skipped not an array", kInitiator2,
       [](OrderedJson& s) { s["skipped"] = OrderedJson::object(); }, "Invalid skipped store"},
      {"skipped missing", kInitiator2, [](OrderedJson& s) { s.erase("skipped"); },
       "Invalid skipped store"},
      {"1,001 skipped entries", kInitiator2,
       [](OrderedJson& s) {
         s["skipped"] = OrderedJson::array();
         // The entries are empty objects, yet the expected text is the one for the store, so the
         // count is checked before any entry is looked at.
         for (int i = 0; i < 1001; ++i) s["skipped"].push_back(OrderedJson::object());
       },
       "Invalid skipped store"},
      {"skipped entry not an object", kInitiator2, [](OrderedJson& s) { s["skipped"][0] = "x"; },
       "Expected state map"},
      {"id with leading zero in the epoch", kInitiator2,
       [](OrderedJson& s) { s["skipped"][0]["id"] = "01:0"; }, "Invalid skipped entry"},
      {"id with leading zero in the number", kInitiator2,
       [](OrderedJson& s) { s["skipped"][0]["id"] = "1:01"; }, "Invalid skipped entry"},
      {"id of 22 characters", kInitiator2,
       [](OrderedJson& s) { s["skipped"][0]["id"] = "1:10000000000000000000"; },
       "Invalid skipped entry"},
      {"id with two colons", kInitiator2, [](OrderedJson& s) { s["skipped"][0]["id"] = "1:0:0"; },
       "Invalid skipped entry"},
      {"id as number", kInitiator2, [](OrderedJson& s) { s["skipped"][0]["id"] = 10; },
       "Invalid skipped entry"},
      {"duplicate id", kInitiator2, [](OrderedJson& s) { s["skipped"][1]["id"] = "1:0"; },
       "Invalid skipped entry"},
      {"negative time", kInitiator2, [](OrderedJson& s) { s["skipped"][0]["at"] = -1; },
       "Invalid skipped entry"},
      {"time beyond the range", kInitiator2,
       [](OrderedJson& s) { s["skipped"][0]["at"] = 8640000000000001; }, "Invalid skipped entry"},
      {"fractional time", kInitiator2, [](OrderedJson& s) { s["skipped"][0]["at"] = 1.5; },
       "Invalid skipped entry"},
      {"id beyond the counter range", kInitiator2,
       [](OrderedJson& s) { s["skipped"][0]["id"] = "2147483648:0"; }, "Invalid counter"},
      {"key of an own epoch", kInitiator2, [](OrderedJson& s) { s["skipped"][0]["id"] = "0:0"; },
       "Invalid skipped key position"},
      {"key beyond the receiving chain", kInitiator2,
       [](OrderedJson& s) { s["skipped"][0]["id"] = "1:3"; }, "Invalid skipped key position"},
      {"key of a later epoch", kInitiator2, [](OrderedJson& s) { s["skipped"][0]["id"] = "3:0"; },
       "Invalid skipped key position"},
      {"key of an epoch beyond the state", kInitiator2,
       [](OrderedJson& s) {
         // The receiving chain moves to epoch 3 together with the key, so 3:0 lies within that
         // chain (0 is below its counter 3). What remains wrong is that the state itself is only
         // at epoch 2.
         s["receive"]["epoch"] = 3;
         s["skipped"][0]["id"] = "3:0";
       },
       "Invalid skipped key position"},
      {"key at the last counter", kResponder2,
       [](OrderedJson& s) { s["skipped"][0]["id"] = "0:2147483647"; },
       "Invalid skipped key position"},
      {"skipped key of 43 characters", kInitiator2,
       [](OrderedJson& s) { s["skipped"][0]["key"] = std::string(43, 'A'); },
       "Invalid stored bytes"},
      {"skipped key of 31 bytes", kInitiator2,
       [&](OrderedJson& s) { s["skipped"][0]["key"] = short31; }, "Invalid key/material length"},
      {"sending chain without header", kInitiator2, [](OrderedJson& s) { s["outgoing"] = nullptr; },
       "Inconsistent PQ chain state"},
      {"receiving chain of an own epoch", kInitiator2,
       [](OrderedJson& s) { s["receive"]["epoch"] = 2; }, "Inconsistent PQ chain state"},
      {"incoming header without receiving chain", kResponder0,
       [](OrderedJson& s) {
         // The skipped keys go along with the chain they came from, which leaves the incoming
         // header as the one part without a counterpart.
         s["receive"] = nullptr;
         s["skipped"] = OrderedJson::array();
       },
       "Inconsistent PQ chain state"},
      {"local key not the announced one", kInitiator2,
       [&](OrderedJson& s) { s["localPublic"] = otherPublic; }, "Invalid sending epoch state"},
      {"remote key while sending", kInitiator2, [&](OrderedJson& s) { s["remote"] = otherPublic; },
       "Invalid sending epoch state"},
      {"preceding receiving chain unused", kInitiator2,
       [](OrderedJson& s) {
         // With the counter at 0, the stored keys 1:0 and 1:1 would lie beyond the chain and be
         // refused for their position first. Emptying the list lets the map reach the check on the
         // preceding chain.
         s["receive"]["n"] = 0;
         s["skipped"] = OrderedJson::array();
       },
       "Invalid preceding receiving chain"},
      {"preceding incoming header missing", kInitiator2,
       [](OrderedJson& s) { s["incoming"] = nullptr; }, "Invalid preceding receiving chain"},
      {"receiving without remote key", kResponder2, [](OrderedJson& s) { s["remote"] = nullptr; },
       "Invalid receiving epoch state"},
      {"remote key not the incoming one", kResponder2,
       [&](OrderedJson& s) { s["remote"] = otherPublic; }, "Invalid receiving epoch state"},
      {"preceding sending chain missing", kResponder2,
       [](OrderedJson& s) {
         // Chain and header are removed as a pair. Dropping the header alone would end in
         // "Inconsistent PQ chain state" before the missing chain is noticed.
         s["send"] = nullptr;
         s["outgoing"] = nullptr;
       },
       "Invalid preceding sending chain"},
      {"receiving chain unused", kResponder2, [](OrderedJson& s) { s["receive"]["n"] = 0; },
       "Invalid preceding sending chain"},
      {"initial responder with a skipped key", kResponder0,
       [](OrderedJson& s) { s["incoming"] = nullptr; }, "Invalid initial responder state"},
      {"initial responder with a used chain", kFresh, [](OrderedJson& s) { s["receive"]["n"] = 1; },
       "Invalid initial responder state"},
      {"initial responder with a remote key", kFresh,
       [&](OrderedJson& s) { s["remote"] = otherPublic; }, "Invalid initial responder state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies the snapshot, so the damage done by one case can't reach the next.
    OrderedJson s = c.base == kInitiator2   ? initiatorEpoch2
                    : c.base == kResponder2 ? responderEpoch2
                    : c.base == kResponder0 ? responderEpoch0
                                            : freshResponder;
    // Proves that the undamaged map restores, so the refusal below is due to the mutation. A
    // broken snapshot would make every later result meaningless, hence ASSERT, which ends the
    // test.
    ASSERT_EQ(roundTrip(s).dump(), s.dump());
    c.mutate(s);
    EXPECT_EQ(restoreError(s), c.error);
  }
  EXPECT_EQ(restoreError(OrderedJson::array()), "Expected state map");
  OrderedJson notBase64 = initiatorEpoch2;
  // Has the 44 characters of a 32-byte value but none from the base64 alphabet. Only the exception
  // type is checked here; the text is left open.
  notBase64["root"] = std::string(44, '!');
  EXPECT_THROW(pq::State::restore(notBase64), FormatError);
}

TEST_F(PqStateTest, CopiesAreDeepAndWipeClearsEverySecret) {
  // This snapshot has both chains and skipped keys, so the pointers followed below are set and
  // there is something in each place to wipe.
  auto original = pq::State::restore(initiatorEpoch2);
  auto copy = original->copy();
  // Wiping comes before the comparison on purpose: if the two shared a buffer, the original's
  // export would now show zeros.
  copy->wipe();
  EXPECT_EQ(original->exportJson().dump(), initiatorEpoch2.dump());

  // Comparing with full-length zeros also requires that wiping keeps the root and chain keys at 32
  // bytes instead of emptying them.
  const Bytes zeros(32, 0);
  EXPECT_EQ(copy->root, zeros);
  EXPECT_EQ(copy->send->key, zeros);
  EXPECT_EQ(copy->receive->key, zeros);
  // 2400 bytes is the size of a whole ML-KEM-768 decapsulation key, so the public parts embedded
  // in it must be zero too.
  EXPECT_EQ(copy->localKeyPair->secretKey(), Bytes(2400, 0));
  EXPECT_TRUE(copy->skipped.empty());
  // Public material stays readable.
  EXPECT_EQ(copy->context, original->context);
  // The secret key above embeds the public key and was zeroed, so this also shows that the pair
  // keeps its public key in separate storage.
  EXPECT_EQ(copy->localKeyPair->publicKey(), original->localKeyPair->publicKey());
}

}  // namespace
}  // namespace varnel
