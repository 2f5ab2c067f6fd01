/*
 * Pins the byte format of EnvelopeSet and WireMessage by encoding known values, decoding
 * hand-written frames and comparing exact bytes and error texts. The builders plain and
 * withHandshake supply envelopes without and with the three optional fields, and decodeError turns
 * a refused frame into its message. Limits are checked in both directions, because the encoder
 * reports a broken one as ArgumentError and the decoder as FormatError. A change of wording, field
 * order or integer width in the codec therefore has to be matched here.
 */
#include "crypto/envelope.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "core/errors.h"
#include "support/errors.h"

namespace varnel {
namespace {

Bytes filled(size_t n, uint8_t v) { return Bytes(n, v); }

// With the three optional fields unset, the envelope ends after its ciphertext: plain("a") encodes
// to 1 + 1 id bytes, 1 flags byte, 4 length bytes and 2 ciphertext bytes, 9 in all.
MessageEnvelope plain(std::string id, Bytes ct = {0xAA, 0xBB}) {
  return MessageEnvelope{std::move(id), std::move(ct), std::nullopt, std::nullopt, std::nullopt};
}

// The sizes matter: 32 and 1088 are the exact lengths the codec demands for these two fields, and
// the truncation test computes its offsets from 100, 32, 2 and 1088.
MessageEnvelope withHandshake(std::string id) {
  return MessageEnvelope{std::move(id), filled(100, 0x11), filled(32, 0x22), std::string("17"),
                         filled(1088, 0x33)};
}

using test::errorOf;

// Only FormatError is the expected refusal. The truncation loop treats the text "no error" as the
// sign that a frame was accepted.
std::string decodeError(const Bytes& b) {
  return errorOf<FormatError>([&] { EnvelopeSet::fromBytes(b); });
}

TEST(EnvelopeSetTest, EmptySetEncodesToSenderAndZeroCount) {
  EnvelopeSet set("dev", {});
  Bytes bytes = set.toBytes();
  // One length byte, the sender id, then the envelope count as two big-endian bytes.
  EXPECT_EQ(bytes, (Bytes{3, 'd', 'e', 'v', 0x00, 0x00}));
  EnvelopeSet back = EnvelopeSet::fromBytes(bytes);
  EXPECT_EQ(back.senderDeviceId(), "dev");
  EXPECT_TRUE(back.envelopes().empty());
}

TEST(EnvelopeSetTest, RoundTripSortsByDeviceIdAndKeepsHandshakeFields) {
  EnvelopeSet set("me", {withHandshake("b"), plain("a")});
  EXPECT_EQ(set.envelopes()[0].deviceId, "b");  // the set keeps its own order
  Bytes bytes = set.toBytes();
  EnvelopeSet back = EnvelopeSet::fromBytes(bytes);
  ASSERT_EQ(back.envelopes().size(), 2u);
  // Encoding sorts by device id, so "a" comes back first although it was added second.
  EXPECT_EQ(back.envelopes()[0], plain("a"));
  EXPECT_EQ(back.envelopes()[1], withHandshake("b"));
  ASSERT_NE(back.forDevice("b"), nullptr);
  EXPECT_EQ(back.forDevice("b")->usedOneTimePreKeyId, "17");
  EXPECT_EQ(back.forDevice("c"), nullptr);
  // Only the low 16 bits are written, high byte first: 0x12345 loses its leading 1 and gives 0x23,
  // 0x45.
  EXPECT_EQ(EnvelopeSet::uint16(0x12345), (Bytes{0x23, 0x45}));
}

TEST(EnvelopeSetTest, DecodedEnvelopesOutliveTheirInput) {
  auto buffer = std::make_unique<Bytes>(EnvelopeSet("me", {withHandshake("x")}).toBytes());
  EnvelopeSet set = EnvelopeSet::fromBytes(*buffer);
  // Overwriting before freeing makes a decoder that kept views into its input show zeros here,
  // even if the freed memory happens to stay readable.
  std::fill(buffer->begin(), buffer->end(), 0);
  buffer.reset();
  const MessageEnvelope* e = set.forDevice("x");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ciphertext, filled(100, 0x11));
  EXPECT_EQ(*e->x3dhEphemeralKey, filled(32, 0x22));
  EXPECT_EQ(*e->kemCiphertext, filled(1088, 0x33));
}

TEST(EnvelopeSetTest, OrdersByUtf16CodeUnitsNotBytes) {
  // U+FF21 sorts after U+1F600 in UTF-8 byte order but before it in UTF-16 code units
  // (0xFF21 > 0xD83D), so the supplementary character comes first.
  const std::string fullwidthA = "\xEF\xBC\xA1";
  // The two orders disagree for this pair: by bytes 0xEF < 0xF0 puts the fullwidth letter first,
  // by UTF-16 units 0xD83D < 0xFF21 puts the emoji first. A plain std::string comparison in the
  // encoder would fail this test.
  const std::string emoji = "\xF0\x9F\x98\x80";
  Bytes bytes = EnvelopeSet("s", {plain(fullwidthA), plain(emoji)}).toBytes();
  EnvelopeSet back = EnvelopeSet::fromBytes(bytes);
  EXPECT_EQ(back.envelopes()[0].deviceId, emoji);
  EXPECT_EQ(back.envelopes()[1].deviceId, fullwidthA);
}

TEST(EnvelopeSetTest, ToleratesUnknownFlagBitsAndEmptyPreKeyId) {
  // The flags byte is 0xFA: bit value 2 announces a pre-key id, and the five upper bits have no
  // field and are skipped. The last 0x00 is the length of that id.
  Bytes b = {1, 's', 0x00, 0x01, 1, 'd', 0xF8 | 2, 0, 0, 0, 1, 0x55, 0x00};
  EnvelopeSet set = EnvelopeSet::fromBytes(b);
  const MessageEnvelope* e = set.forDevice("d");
  ASSERT_NE(e, nullptr);
  // A present id of length zero stays distinct from a missing one, since an empty optional would
  // not compare equal to a string.
  EXPECT_EQ(e->usedOneTimePreKeyId, std::string());
  EXPECT_FALSE(e->x3dhEphemeralKey);
  EXPECT_FALSE(e->kemCiphertext);
}

TEST(EnvelopeSetTest, ConstructorRefusesDuplicateDeviceIds) {
  // Duplicates are refused on construction, unlike the limits in the next test, which are checked
  // only by toBytes. The decoder reports duplicates with a different text.
  EXPECT_EQ(errorOf<FormatError>([] { EnvelopeSet("s", {plain("a"), plain("a")}); }),
            "Geräte-ID kommt mehrfach im Umschlagsatz vor: a");
}

// The encoder refuses what the decoder would refuse, instead of writing a corrupt frame.
TEST(EnvelopeSetTest, EncoderRefusesFramesThatWouldNotDecode) {
  struct Case {
    const char* name;
    std::function<EnvelopeSet()> make;
    std::string error;
  };
  std::vector<MessageEnvelope> tooMany;
  // The ids run from d100 to d164, all different, so the constructor accepts the set and the count
  // is the only thing wrong with it.
  for (int i = 0; i < 65; ++i) tooMany.push_back(plain("d" + std::to_string(100 + i)));
  // Starts from a valid envelope and changes one field, so the error can only come from that
  // field.
  auto with = [](std::function<void(MessageEnvelope&)> change) {
    MessageEnvelope e = withHandshake("d");
    change(e);
    return EnvelopeSet("s", {e});
  };
  // Each length sits one step past its limit: 256 against 255, 1048577 against 1048576, 31 against
  // 32, 1087 against 1088. The sender "\xC3" is the first byte of a two-byte UTF-8 sequence
  // without its second.
  const std::vector<Case> cases = {
      {"empty sender", [] { return EnvelopeSet("", {}); },
       "EnvelopeSet: leere Absender-Geräte-ID"},
      {"long sender", [] { return EnvelopeSet(std::string(256, 's'), {}); },
       "EnvelopeSet: Absender-Geräte-ID ist 256 Bytes lang (höchstens 255)"},
      {"sender not utf8", [] { return EnvelopeSet("\xC3", {}); },
       "EnvelopeSet: Absender-Geräte-ID ist kein gültiges UTF-8"},
      {"65 envelopes", [&] { return EnvelopeSet("s", tooMany); },
       "EnvelopeSet: 65 Umschläge überschreiten das Limit von 64"},
      {"empty device id", [] { return EnvelopeSet("s", {plain("")}); },
       "EnvelopeSet: leere Geräte-ID"},
      {"long device id", [] { return EnvelopeSet("s", {plain(std::string(256, 'd'))}); },
       "EnvelopeSet: Geräte-ID ist 256 Bytes lang (höchstens 255)"},
      {"empty ciphertext", [] { return EnvelopeSet("s", {plain("d", {})}); },
       "EnvelopeSet: unplausible Nutzlastlänge 0"},
      {"ciphertext over limit",
       [] { return EnvelopeSet("s", {plain("d", filled(1'048'577, 1))}); },
       "EnvelopeSet: unplausible Nutzlastlänge 1048577"},
      {"short ephemeral key", [&] { return with([](auto& e) { e.x3dhEphemeralKey = filled(31, 1); }); },
       "EnvelopeSet: X3DH-Ephemeral-Key hat 31 statt 32 Bytes"},
      {"long pre-key id",
       [&] { return with([](auto& e) { e.usedOneTimePreKeyId = std::string(256, '1'); }); },
       "EnvelopeSet: OTPK-ID ist 256 Bytes lang (höchstens 255)"},
      {"short KEM ciphertext",
       [&] { return with([](auto& e) { e.kemCiphertext = filled(1087, 1); }); },
       "EnvelopeSet: ML-KEM-Chiffretext hat 1087 statt 1088 Bytes"},
  };
  for (const auto& c : cases) {
    // Built outside errorOf on purpose: the constructor has to accept these sets, and the
    // ArgumentError has to come from toBytes.
    EnvelopeSet set = c.make();
    EXPECT_EQ(errorOf<ArgumentError>([&] { set.toBytes(); }), c.error) << c.name;
  }
  // The limits themselves still encode and decode.
  std::vector<MessageEnvelope> max(tooMany.begin(), tooMany.begin() + 64);
  // Puts the longest id and the largest ciphertext into a set that already has the maximum count.
  // The id starts with 'z', so it cannot collide with the others.
  max[0] = plain(std::string(255, 'z'), filled(1'048'576, 7));
  EnvelopeSet big(std::string(255, 's'), max);
  EXPECT_EQ(EnvelopeSet::fromBytes(big.toBytes()).envelopes().size(), 64u);
}

// A valid frame with handshake fields, cut at every field boundary and inside each field.
TEST(EnvelopeSetTest, TruncationAtEveryFieldIsAClearError) {
  Bytes full = EnvelopeSet("snd", {withHandshake("d")}).toBytes();
  struct Cut {
    size_t length;
    std::string error;
  };
  const size_t n = full.size();
  // Here "at" is the offset where the field starts and "have" is the length of the whole input,
  // not what remains. A cut at 50 inside the ciphertext reads: needs 100 bytes from 13, has 50.
  auto end = [&](const char* item, size_t need, size_t at, size_t have) {
    return std::string("EnvelopeSet: unerwartetes Ende beim Lesen von ") + item + " (brauche " +
           std::to_string(need) + " Bytes ab " + std::to_string(at) + ", habe " +
           std::to_string(have) + ")";
  };
  // Layout: 0 sender len | 1..3 sender | 4..5 count | 6 id len | 7 id | 8 flags |
  // 9..12 ct len | 13..112 ct | 113 eph len | 114..145 eph | 146 otpk len | 147..148 otpk |
  // 149..150 kem len | 151..1238 kem.
  ASSERT_EQ(n, 1239u);
  // Where length equals the field offset, as in 6, 7 and 8, no byte of the field is present;
  // elsewhere the cut falls inside it.
  const std::vector<Cut> cuts = {
      {0, end("Länge der Absender-Geräte-ID", 1, 0, 0)},
      {2, end("Absender-Geräte-ID", 3, 1, 2)},
      {5, end("Anzahl", 2, 4, 5)},
      {6, end("Länge der Geräte-ID", 1, 6, 6)},
      {7, end("Geräte-ID", 1, 7, 7)},
      {8, end("Flags", 1, 8, 8)},
      {11, end("Länge der Nutzlast", 4, 9, 11)},
      {50, end("Nutzlast", 100, 13, 50)},
      {113, end("Länge des X3DH-Ephemeral-Keys", 1, 113, 113)},
      {120, end("X3DH-Ephemeral-Key", 32, 114, 120)},
      {146, end("Länge der OTPK-ID", 1, 146, 146)},
      {148, end("OTPK-ID", 2, 147, 148)},
      {150, end("Länge des ML-KEM-Chiffretexts", 2, 149, 150)},
      {n - 1, end("ML-KEM-Chiffretext", 1088, 151, n - 1)},
  };
  for (const auto& c : cuts) {
    Bytes cut(full.begin(), full.begin() + static_cast<ptrdiff_t>(c.length));
    EXPECT_EQ(decodeError(cut), c.error) << "cut at " << c.length;
  }
  // Every other cut fails as well, never reading past the end.
  for (size_t len = 0; len < n; ++len) {
    Bytes cut(full.begin(), full.begin() + static_cast<ptrdiff_t>(len));
    EXPECT_NE(decodeError(cut), "no error") << len;
  }
}

TEST(EnvelopeSetTest, MalformedFieldsAreClearErrors) {
  // Prepends the one-byte sender "s", so each case spells out only the bytes from the envelope
  // count onwards.
  auto header = [](Bytes rest) {
    Bytes b = {1, 's'};
    append(b, rest);
    return b;
  };
  Bytes dup = header({0x00, 0x02, 1, 'a', 0, 0, 0, 0, 1, 9, 1, 'a', 0, 0, 0, 0, 1, 9});
  // Flag 4 announces a KEM ciphertext and 0x043F is 1087. No bytes follow, so the length has to be
  // judged before the content is read, or the error would be about a truncated frame.
  Bytes kem = header({0x00, 0x01, 1, 'a', 4, 0, 0, 0, 1, 9, 0x04, 0x3F});
  Bytes valid = EnvelopeSet("s", {plain("a")}).toBytes();
  Bytes trailing = valid;
  trailing.push_back(0);
  struct Case {
    const char* name;
    Bytes input;
    std::string error;
  };
  // Several inputs stop right after the bad value. Count 65 (0x0041) is refused before any
  // envelope is read, and 0x00100001 = 1048577 before any ciphertext. The length 0xFFFFFFFF must
  // be read as unsigned to appear as 4294967295.
  const std::vector<Case> cases = {
      {"empty sender", {0x00, 0x00, 0x00}, "EnvelopeSet: leere Absender-Geräte-ID"},
      {"sender not utf8", {1, 0xFF, 0, 0}, "EnvelopeSet: ungültiges UTF-8 in Absender-Geräte-ID"},
      {"count 65", header({0x00, 0x41}), "EnvelopeSet: 65 Umschläge überschreiten das Limit von 64"},
      {"count 65535", header({0xFF, 0xFF}),
       "EnvelopeSet: 65535 Umschläge überschreiten das Limit von 64"},
      {"empty device id", header({0x00, 0x01, 0}), "EnvelopeSet: leere Geräte-ID"},
      {"device id not utf8", header({0x00, 0x01, 2, 0xED, 0xA0}),
       "EnvelopeSet: ungültiges UTF-8 in Geräte-ID"},
      {"duplicate id", dup, "EnvelopeSet: Geräte-ID a kommt mehrfach vor"},
      {"zero ciphertext", header({0x00, 0x01, 1, 'a', 0, 0, 0, 0, 0}),
       "EnvelopeSet: unplausible Nutzlastlänge 0"},
      {"ciphertext over limit", header({0x00, 0x01, 1, 'a', 0, 0x00, 0x10, 0x00, 0x01}),
       "EnvelopeSet: unplausible Nutzlastlänge 1048577"},
      {"ciphertext length max u32", header({0x00, 0x01, 1, 'a', 0, 0xFF, 0xFF, 0xFF, 0xFF}),
       "EnvelopeSet: unplausible Nutzlastlänge 4294967295"},
      {"ephemeral 31", header({0x00, 0x01, 1, 'a', 1, 0, 0, 0, 1, 9, 31}),
       "EnvelopeSet: X3DH-Ephemeral-Key hat 31 statt 32 Bytes"},
      {"pre-key id not utf8", header({0x00, 0x01, 1, 'a', 2, 0, 0, 0, 1, 9, 1, 0x80}),
       "EnvelopeSet: ungültiges UTF-8 in OTPK-ID"},
      {"kem 1087", kem, "EnvelopeSet: ML-KEM-Chiffretext hat 1087 statt 1088 Bytes"},
      {"trailing byte", trailing, "EnvelopeSet: 1 überzählige Bytes am Ende"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeError(c.input), c.error) << c.name;
}

TEST(WireMessageTest, VersionAndPayload) {
  // The first byte is the version and the rest is the payload, so a single byte is a complete
  // message with an empty payload.
  WireMessage m = WireMessage::fromBytes(Bytes{0x02});
  EXPECT_EQ(m.version, 2);
  EXPECT_TRUE(m.payload.empty());

  // The frame reader keeps an unknown version for its caller to refuse by name.
  WireMessage other = WireMessage::fromBytes(Bytes{0x07, 1, 2});
  EXPECT_EQ(other.version, 7);
  EXPECT_EQ(other.payload, (Bytes{1, 2}));

  WireMessage w{WireMessage::kEnvelopeSetVersion, EnvelopeSet("s", {plain("a")}).toBytes()};
  WireMessage back = WireMessage::fromBytes(w.toBytes());
  EXPECT_EQ(back, w);
  EXPECT_EQ(EnvelopeSet::fromBytes(back.payload).forDevice("a")->ciphertext, (Bytes{0xAA, 0xBB}));
}

TEST(WireMessageTest, EmptyInputIsARangeError) {
  // With no version byte to read, the refusal is a RangeError and not the FormatError used for
  // malformed envelope sets.
  EXPECT_THROW(WireMessage::fromBytes(Bytes{}), RangeError);
}

}  // namespace
}  // namespace varnel
