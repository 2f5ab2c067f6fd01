// The session with a peer device, set up from a real hybrid handshake: conversations across
// post-quantum epochs with out-of-order delivery and a store-and-restore after every message,
// refusals of damaged frames and stored maps that leave the session untouched, the expiry
// boundaries of skipped keys, and the legacy session that only decrypts.
#include "crypto/app_ratchet.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "core/errors.h"
#include "support/errors.h"
#include "support/ratchet_parties.h"

namespace varnel {
namespace {

constexpr int64_t kStart = 1'700'000'000'000'000;  // µs
// 7 days of 86,400 s, times 1,000,000.
constexpr int64_t kWeekMicros = 604'800'000'000;

using test::errorOf;

// The epoch follows the 4-byte tag, the version byte, the 2-byte header length and the header's
// format byte: 4 + 1 + 2 + 1 = 8.
uint32_t pqEpochOf(const Bytes& frame) { return readU32(frame, 8); }

class AppRatchetTest : public ::testing::Test {
 protected:
  // The sessions are built only once the library is initialised, and started only once both exist
  // and the handshake is done. If the two sides disagree on the secret, the ASSERT ends SetUp and
  // gtest skips the test body.
  void SetUp() override {
    sodium.init();
    parties = test::runHandshake(sodium, 1);
    ASSERT_EQ(parties.bobSecret, parties.handshake.sharedSecret);
    alice.emplace(sodium, clock);
    bob.emplace(sodium, clock);
    test::startRatchets(sodium, parties, *alice, *bob);
  }

  // Stores the session as its JSON text and reads it back into a new session object.
  void storeAndRestore(std::optional<AppRatchet>& session) {
    // The state has to be dumped before emplace, which destroys the session it comes from. Going
    // through text shows that nothing but the JSON is needed to carry on.
    const std::string stored = session->exportState().dump();
    session.emplace(sodium, clock);
    session->restore(OrderedJson::parse(stored));
  }

  // Used as a fingerprint: equal dumps before and after a refused call show that the call left the
  // stored state as it was.
  std::string dump(std::optional<AppRatchet>& session) { return session->exportState().dump(); }

  // Declared ahead of the sessions that are constructed with it, so it is destroyed after them.
  SodiumProvider sodium;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kStart);
  test::RatchetParties parties;
  // Optional, so that SetUp can build them late and storeAndRestore can replace them in place.
  std::optional<AppRatchet> alice, bob;
};

// Five rounds of five messages, with the sender changing each round. Both sessions pass through
// JSON after each message they handle, so a value missing from the export would break a later
// step.
TEST_F(AppRatchetTest, ConversationAcrossEpochsStoredAfterEveryMessage) {
  EXPECT_EQ(alice->exportState()["context"], bob->exportState()["context"]);
  int counter = 0;
  for (uint32_t round = 0; round < 5; ++round) {
    // References to the fixture's optionals, not copies: storeAndRestore must replace the session
    // that the next round uses.
    auto& from = round % 2 == 0 ? alice : bob;
    auto& to = round % 2 == 0 ? bob : alice;
    std::vector<Bytes> frames;
    std::vector<Bytes> texts;
    for (int i = 0; i < 5; ++i) {
      texts.push_back(toBytes("message " + std::to_string(counter++)));
      frames.push_back(from->encryptBytes(texts.back()));
      // The epoch moves on with the change of direction, not with the message, so the five frames
      // of round 3 all carry epoch 3.
      EXPECT_EQ(pqEpochOf(frames.back()), round);
      storeAndRestore(from);
    }
    // Message 4 comes first, so the receiver has to keep keys for 0 to 3. The later ones are then
    // opened with kept keys that have been through a store and restore.
    for (int i : {4, 0, 3, 1, 2}) {
      SCOPED_TRACE("round " + std::to_string(round) + ", message " + std::to_string(i));
      EXPECT_EQ(to->decryptBytes(frames[i]), texts[i]);
      storeAndRestore(to);
    }
  }
}

TEST_F(AppRatchetTest, DamagedFramesAreRefusedWithTheirText) {
  const Bytes frame = alice->encryptBytes(toBytes("x"));
  // 7 bytes of prefix, the PQ header (13 bytes of fields and a 1184-byte public key), 40 bytes of
  // classical header, 8 of nonce, then 1 byte of text with its 16-byte tag: 1269 in all.
  ASSERT_EQ(frame.size(), 7u + 1197 + 40 + 8 + 17);
  // Changes a copy, so that each case differs from the intact frame in one respect only.
  auto with = [&](std::function<void(Bytes&)> change) {
    Bytes f = frame;
    change(f);
    return f;
  };
  // Both setters write the high byte first, the byte order of the frame's numbers.
  auto setU16 = [](Bytes& f, size_t at, uint16_t v) {
    f[at] = static_cast<uint8_t>(v >> 8);
    f[at + 1] = static_cast<uint8_t>(v);
  };
  auto setU32 = [](Bytes& f, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  struct Case {
    const char* name;
    Bytes frame;
    const char* error;
  };
  // The lengths sit right at the limits. 2286 is one more than the longest header, 1197 + 1088 =
  // 2285. A header length of 1269 - 70 = 1199 leaves 1269 - 7 - 1199 = 63 bytes, one fewer than an
  // empty classical message needs (40 + 8 + 16). 1196 is one short of an epoch-0 header.
  const Case cases[] = {
      {"70 bytes", Bytes(frame.begin(), frame.begin() + 70), "Invalid hybrid message length"},
      {"1,052,673 bytes", with([](Bytes& f) { f.resize(1052673); }),
       "Invalid hybrid message length"},
      {"version 2", with([](Bytes& f) { f[4] = 2; }), "Unknown hybrid profile"},
      {"other tag", with([](Bytes& f) { f[3] = 'X'; }), "Unknown hybrid profile"},
      {"header length 2286", with([&](Bytes& f) { setU16(f, 5, 2286); }),
       "Invalid PQ header length"},
      {"header length leaves no classical message",
       with([&](Bytes& f) { setU16(f, 5, static_cast<uint16_t>(f.size() - 70)); }),
       "Invalid PQ header length"},
      {"header length 1196", with([&](Bytes& f) { setU16(f, 5, 1196); }), "Invalid PQ header"},
      {"header format byte", with([](Bytes& f) { f[7] = 2; }), "Invalid PQ header"},
      {"header epoch 2^31", with([&](Bytes& f) { setU32(f, 8, 0x80000000u); }), "Invalid counter"},
      {"header number at the limit", with([&](Bytes& f) { setU32(f, 12, 0x7fffffffu); }),
       "Invalid PQ header length/counter"},
      {"epoch-0 header with pn", with([&](Bytes& f) { setU32(f, 16, 1); }),
       "Invalid PQ header length/counter"},
      {"epoch-1 header of epoch-0 length", with([&](Bytes& f) { setU32(f, 8, 1); }),
       "Invalid PQ header length/counter"},
  };
  // Taken once, so a change left behind by one case also shows up in the cases after it.
  const std::string before = dump(bob);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf<FormatError>([&] { bob->decryptBytes(c.frame); }), c.error);
    EXPECT_EQ(dump(bob), before);
  }
  // The intact frame still opens, so the refusals used up no key. Its second delivery is refused
  // because the first one did.
  EXPECT_EQ(bob->decryptBytes(frame), toBytes("x"));
  EXPECT_EQ(errorOf<StateError>([&] { bob->decryptBytes(frame); }), "Replay or expired message");
}

TEST_F(AppRatchetTest, ABitFlipInAnyRegionFailsAndChangesNothing) {
  ASSERT_EQ(bob->decryptBytes(alice->encryptBytes(toBytes("hi"))), toBytes("hi"));
  // Bob's reply opens epoch 1, so its header carries an ML-KEM ciphertext to decapsulate.
  const Bytes text = toBytes("a reply long enough to flip");
  const Bytes frame = bob->encryptBytes(text);
  // The header grows from 1197 to 2285 bytes by the 1088-byte ciphertext; 48 is the classical
  // header and nonce.
  ASSERT_EQ(frame.size(), 7u + 2285 + 48 + text.size() + 16);
  const size_t c = 7 + 2285;  // the classical message
  struct Region {
    const char* name;
    size_t begin, end;
  };
  // Half-open ranges that cover the frame without a gap: each begins where the one before it ends.
  // A change to the frame layout has to be repeated here.
  const Region regions[] = {
      {"tag", 0, 4},
      {"version", 4, 5},
      {"header length", 5, 7},
      {"pq format", 7, 8},
      {"pq epoch", 8, 12},
      {"pq number", 12, 16},
      {"pq pn", 16, 20},
      {"pq public key", 20, 1204},
      {"pq ciphertext", 1204, c},
      {"ratchet key", c, c + 32},
      {"classical pn", c + 32, c + 36},
      {"classical ns", c + 36, c + 40},
      {"nonce", c + 40, c + 48},
      {"ciphertext", c + 48, frame.size() - 16},
      {"tag", frame.size() - 16, frame.size()},
  };
  const std::string before = dump(alice);
  for (const auto& r : regions) {
    // The first, middle and last byte of a region. For a region of one byte, such as version, all
    // three are the same byte: 4, (4 + 5) / 2 = 4 and 5 - 1 = 4.
    for (size_t at : {r.begin, (r.begin + r.end) / 2, r.end - 1}) {
      for (uint8_t bit : {uint8_t{0x01}, uint8_t{0x80}}) {
        Bytes f = frame;
        f[at] ^= bit;
        // The kind of error depends on where the flip lands: a changed tag fails as an unknown
        // profile, a changed ciphertext only at decryption. Hence any exception will do.
        EXPECT_ANY_THROW(alice->decryptBytes(f)) << r.name << " byte " << at;
        // An ASSERT, because once the state has changed, the remaining flips would no longer run
        // against the state they are compared with.
        ASSERT_EQ(dump(alice), before) << r.name << " byte " << at;
      }
    }
  }
  EXPECT_EQ(alice->decryptBytes(frame), text);
}

TEST_F(AppRatchetTest, SkippedMessagesExpireAfterExactlySevenDays) {
  std::vector<Bytes> frames;
  for (int i = 0; i < 3; ++i)
    frames.push_back(alice->encryptBytes(toBytes("m" + std::to_string(i))));
  ASSERT_EQ(bob->decryptBytes(frames[2]), toBytes("m2"));  // keys of m0 and m1 kept from now on
  // One export feeds the three sessions below, so a key used up or expired in one of them is still
  // there for the next.
  const OrderedJson stored = bob->exportState();
  auto sessionAt = [&](int64_t micros) {
    // The clock is shared by all sessions of the fixture. A session returned from here has to be
    // used before the next call, or it would run at the later call's time.
    clock->setMicros(micros);
    std::optional<AppRatchet> s;
    s.emplace(sodium, clock);
    s->restore(stored);
    return s;
  };

  auto justInTime = sessionAt(kStart + kWeekMicros - 1000);  // 604,799,999 ms later
  EXPECT_EQ(justInTime->decryptBytes(frames[0]), toBytes("m0"));
  EXPECT_EQ(justInTime->decryptBytes(frames[1]), toBytes("m1"));

  // At exactly seven days the keys no longer count, so the limit itself is already too late. The
  // refusal reads the same as a replay, and the expired keys are gone from the export.
  auto weekOld = sessionAt(kStart + kWeekMicros);
  const std::string weekOldBefore = dump(weekOld);
  EXPECT_EQ(errorOf<StateError>([&] { weekOld->decryptBytes(frames[0]); }),
            "Replay or expired message");
  EXPECT_EQ(weekOld->exportState()["pq"]["skipped"].size(), 0u);

  auto clockBack = sessionAt(kStart - 1000);  // the keys now lie in the future
  // A key dated after the present is not accepted either, so setting the clock back does not
  // lengthen its life.
  EXPECT_EQ(errorOf<StateError>([&] { clockBack->decryptBytes(frames[1]); }),
            "Replay or expired message");
}

TEST_F(AppRatchetTest, BrokenStoredMapsAreRefusedAndLeaveTheSessionAsItWas) {
  ASSERT_EQ(bob->decryptBytes(alice->encryptBytes(toBytes("a"))), toBytes("a"));
  const OrderedJson saved = alice->exportState();
  struct Case {
    const char* name;
    std::function<void(OrderedJson&)> mutate;
    const char* error;
  };
  // The error text tells which part was refused. A map without a profile is taken for a legacy
  // session, so whatever else is wrong with it, it fails with the legacy text.
  const Case cases[] = {
      {"other profile", [](OrderedJson& s) { s["profile"] = "messenger-pq-kem-ratchet-v0"; },
       "Unknown hybrid state"},
      {"profile null", [](OrderedJson& s) { s["profile"] = nullptr; }, "Unknown hybrid state"},
      {"version 2", [](OrderedJson& s) { s["version"] = 2; }, "Unknown hybrid state"},
      {"context of 31 bytes", [](OrderedJson& s) { s["context"] = base64Encode(Bytes(31, 7)); },
       "Invalid hybrid context"},
      {"context not base64", [](OrderedJson& s) { s["context"] = "!!!!"; },
       "Invalid hybrid context"},
      {"classical state of version 4", [](OrderedJson& s) { s["classical"]["version"] = 4; },
       "Invalid classical state"},
      {"classical state without root key", [](OrderedJson& s) { s["classical"].erase("rootKey"); },
       "Invalid classical state"},
      {"pq state of another session",
       [](OrderedJson& s) { s["pq"]["context"] = base64Encode(Bytes(32, 7)); },
       "Mismatched hybrid contexts"},
      {"pq root damaged", [](OrderedJson& s) { s["pq"]["root"] = "AAAA"; }, "Invalid stored bytes"},
      {"pq state of the wrong role", [](OrderedJson& s) { s["pq"]["initiator"] = false; },
       "Inconsistent PQ chain state"},
      {"no profile and no classical state",
       [](OrderedJson& s) { s = OrderedJson::parse(R"({"version":5})"); },
       "Unsupported legacy session"},
      {"no profile and a broken classical state",
       [](OrderedJson& s) {
         // A legacy session is stored as the bare classical map. It is copied out first, because
         // the assignment to s replaces the map it lives in.
         OrderedJson classical = s["classical"];
         classical.erase("dhSendPublic");
         s = classical;
       },
       "Unsupported legacy session"},
      {"not a map", [](OrderedJson& s) { s = OrderedJson::array(); }, "Unsupported legacy session"},
  };
  const std::string before = dump(alice);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each case keeps the mutations from adding up.
    OrderedJson s = saved;
    c.mutate(s);
    EXPECT_EQ(errorOf<FormatError>([&] { alice->restore(s); }), c.error);
    EXPECT_EQ(dump(alice), before);
  }
  // The session is not just unchanged on paper: its next message still fits Bob's side.
  ASSERT_EQ(bob->decryptBytes(alice->encryptBytes(toBytes("still here"))), toBytes("still here"));
}

TEST_F(AppRatchetTest, LegacySessionDecryptsButRefusesToSend) {
  // Classical sessions as they were stored before the post-quantum scheme.
  DoubleRatchet oldAlice(sodium, clock);
  DoubleRatchet oldBob(sodium, clock);
  test::startRatchets(sodium, parties, oldAlice, oldBob);
  // A bare DoubleRatchet is handed its cipher as a callback for each message.
  const DoubleRatchet::Seal seal = [&](ByteView p, ByteView n, ByteView k, ByteView ad) {
    return sodium.aeadEncrypt(p, n, k, ad);
  };

  std::optional<AppRatchet> legacy;
  legacy.emplace(sodium, clock);
  // The bare state has no profile, and that is what makes restore() take it for a legacy session.
  // Coming from oldBob, it receives what oldAlice sends.
  legacy->restore(oldBob.state()->toJson());
  ASSERT_NE(legacy->state(), nullptr);
  EXPECT_FALSE(legacy->exportState().contains("profile"));

  const Bytes m0 = oldAlice.encrypt(toBytes("zero"), seal).toBytes();
  const Bytes m1 = oldAlice.encrypt(toBytes("one"), seal).toBytes();
  // Opening m1 first leaves the key of m0 among the skipped ones, so the next two lines also show
  // that a legacy session stores those.
  EXPECT_EQ(legacy->decryptBytes(m1), toBytes("one"));
  storeAndRestore(legacy);
  EXPECT_EQ(legacy->decryptBytes(m0), toBytes("zero"));
  const std::string before = dump(legacy);
  EXPECT_ANY_THROW(legacy->decryptBytes(m0));
  EXPECT_EQ(dump(legacy), before);
  EXPECT_EQ(errorOf<StateError>([&] { legacy->encryptBytes(toBytes("reply")); }),
            "Upgrade the peer to the PQ ratchet before sending");
  EXPECT_EQ(dump(legacy), before);

  // A new handshake replaces it by a hybrid session.
  legacy->initializeAlice(parties.handshake.sharedSecret, parties.handshake.ephemeralSecretKey,
                          parties.handshake.ephemeralPublicKey, parties.aliceId.publicKey,
                          parties.bobId.publicKey, parties.signedPreKey.publicKey);
  // The fixture's Bob was started from the same handshake, so he can open the first frame of the
  // upgraded session.
  EXPECT_EQ(bob->decryptBytes(legacy->encryptBytes(toBytes("upgraded"))), toBytes("upgraded"));
}

TEST_F(AppRatchetTest, SessionThatWasNeverSetUp) {
  AppRatchet empty(sodium, clock);
  EXPECT_EQ(empty.state(), nullptr);
  // A frame of zeros would also fail for its tag, but the missing session is reported first.
  EXPECT_EQ(errorOf<StateError>([&] { empty.decryptBytes(Bytes(100, 0)); }),
            "Session not initialized");
  // Sending fails with the same text as in a legacy session, so the message alone does not tell
  // the two cases apart.
  EXPECT_EQ(errorOf<StateError>([&] { empty.encryptBytes(toBytes("x")); }),
            "Upgrade the peer to the PQ ratchet before sending");
}

TEST_F(AppRatchetTest, HandshakeFieldsSetThroughTheStateAreStored) {
  // Writes through this pointer reach the live session and so its next export. It must not be used
  // after storeAndRestore, which destroys that session; the checks below call state() again.
  SessionState* state = alice->state();
  ASSERT_NE(state, nullptr);
  state->x3dhEphemeralPublic = parties.handshake.ephemeralPublicKey;
  state->usedOneTimePreKeyId = 1;
  state->isPostQuantum = true;
  storeAndRestore(alice);
  EXPECT_EQ(alice->state()->x3dhEphemeralPublic, parties.handshake.ephemeralPublicKey);
  EXPECT_EQ(alice->state()->usedOneTimePreKeyId, 1);
  EXPECT_TRUE(alice->state()->isPostQuantum);
  ASSERT_EQ(bob->decryptBytes(alice->encryptBytes(toBytes("x"))), toBytes("x"));
}

TEST_F(AppRatchetTest, ApplicationDataIsTheFixedLabel) {
  EXPECT_EQ(AppRatchet::applicationData().size(), 41u);
  // Compares addresses, not contents: repeated calls return a reference to one object.
  EXPECT_EQ(&AppRatchet::applicationData(), &AppRatchet::applicationData());
}

}  // namespace
}  // namespace varnel
