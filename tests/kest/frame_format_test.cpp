// Golden bytes of the box file format: every encoding is pinned to bytes computed outside this
// code (struct packing and zlib's CRC).
#include <gtest/gtest.h>

#include <cmath>

#include "core/errors.h"
#include "kest/adapter_values.h"
#include "kest/binary_reader.h"
#include "kest/binary_writer.h"
#include "kest/crc32.h"
#include "kest/kest_aes_cipher.h"
#include "kest/kest_error.h"
#include "kest/kest_list.h"
#include "kest_test_util.h"

namespace varnel::kest {
namespace {

using test::hexOf;
using test::unhex;

// Bytes 0 to 31 in order. The CRC seed 0xbe1d6680 and the enciphered deletion frame pinned in the
// cipher test were both computed for this key, so changing it means computing them again.
Bytes sequentialKey() {
  Bytes k(32);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i);
  return k;
}

// One row of the golden table. valueHex serves the cipher test, where the IV differs on every run,
// so the deciphered value can be compared with fixed bytes but the whole frame cannot.
struct Golden {
  const char* name;
  Frame frame;
  const char* frameHex;   // the whole frame without cipher
  const char* valueHex;   // the value encoding alone (empty for a deletion)
  std::optional<Value> readsBackAs = std::nullopt;  // when the format drops precision
};

// In the first row, 12000000 is the length 18, low byte first, counting itself and the CRC; 01 01
// 61 is a text key of one byte; 04 02000000 6869 is a string of two bytes; the last four bytes are
// the CRC. A deletion stops after its key, so for "a" it takes 4 + 3 + 4 = 11 bytes (0b).
std::vector<Golden> goldenFrames() {
  // Rows built with this share the key bytes 01016b, so they differ just in length, value and CRC.
  auto k = [](Value v) { return Frame::live(Key(std::string("k")), std::move(v)); };
  // The golden bytes pin the order in which the entries are set: "a" with 1, then 2 with true. The
  // keys may be of different types because each one carries its own type byte, 04 for "a" and 01
  // for 2.
  ValueMap map;
  map.set(Value("a"), Value(1));
  map.set(Value(2), Value(true));
  // Date-times are stored as whole milliseconds in a double, so 1700000000123456 us reads back as
  // 1700000000123000, and -1 us, rounded down, as -1000. The rows that lose digits this way give
  // the value to expect in readsBackAs.
  return {
      {"text key", Frame::live(Key(std::string("a")), Value("hi")),
       "120000000101610402000000686915e35292", "04020000006869"},
      {"integer key", Frame::live(Key(int64_t{7}), Value(42)),
       "1600000000070000000100000000000045401bc71ed6", "010000000000004540"},
      {"deletion", Frame::deletion(Key(std::string("a"))), "0b0000000101613c8107bd", ""},
      {"null value", Frame::live(Key(std::string("a")), Value()), "0c00000001016100929d15f7",
       "00"},
      {"integer", k(Value(42)), "1400000001016b010000000000004540f7bb2841", "010000000000004540"},
      {"negative integer", k(Value(-7)), "1400000001016b010000000000001cc0cadee9c7",
       "010000000000001cc0"},
      {"double -0.0", k(Value(-0.0)), "1400000001016b020000000000000080c2fecf6e",
       "020000000000000080"},
      {"bool", k(Value(true)), "0d00000001016b0301b8fa328a", "0301"},
      {"string", k(Value("hi")), "1200000001016b04020000006869ddff9203", "04020000006869"},
      {"empty string", k(Value("")), "1000000001016b0400000000e079a38a", "0400000000"},
      {"byte list", k(Value(Bytes{1, 2, 255})), "1300000001016b05030000000102ff97ae4815",
       "05030000000102ff"},
      {"int list", k(Value(std::vector<int64_t>{1, -2})),
       "2000000001016b0602000000000000000000f03f00000000000000c09e532028",
       "0602000000000000000000f03f00000000000000c0"},
      {"empty int list", k(Value(std::vector<int64_t>{})), "1000000001016b0600000000802a63f0",
       "0600000000"},
      {"double list", k(Value(std::vector<double>{0.5})),
       "1800000001016b0701000000000000000000e03f418c70a8", "0701000000000000000000e03f"},
      {"bool list", k(Value(std::vector<bool>{true, false})),
       "1200000001016b08020000000100bb9c6344", "08020000000100"},
      {"string list", k(Value(std::vector<std::string>{"a", "bc"})),
       "1b00000001016b09020000000100000061020000006263ac125bac",
       "09020000000100000061020000006263"},
      {"list of any values", k(Value(Value::List{Value(1), Value(), Value("x")})),
       "2000000001016b0a0300000001000000000000f03f000401000000784da5b09c",
       "0a0300000001000000000000f03f00040100000078"},
      {"map", k(Value(map)),
       "2a00000001016b0b0200000004010000006101000000000000f03f01000000000000004003011a4900b3",
       "0b0200000004010000006101000000000000f03f0100000000000000400301"},
      {"UTC date-time", k(Value(std::make_shared<DateTime>(1700000000123456, true))),
       "1500000001016b1200b08756febc784201d9831732", "1200b08756febc784201",
       Value(std::make_shared<DateTime>(1700000000123000, true))},
      {"local date-time 1 us before the epoch", k(Value(std::make_shared<DateTime>(-1, false))),
       "1500000001016b12000000000000f0bf00a89014ea", "12000000000000f0bf00",
       Value(std::make_shared<DateTime>(-1000, false))},
      {"date-time without zone", k(Value(std::make_shared<DateTimeWithoutTZ>(86400000000))),
       "1400000001016b100000000070999441ee0a4a8c", "100000000070999441"},
      {"negative big integer of 20 digits",
       k(Value(std::make_shared<BigInt>(BigInt::parse("-12345678901234567890")))),
       "2200000001016b11152d31323334353637383930313233343536373839308cdf4251",
       "11152d3132333435363738393031323334353637383930"},
  };
}

class FrameFormat : public ::testing::Test {
 protected:
  // Each call uses a fresh writer, so the frame length that writeFrame returns must equal the
  // writer's position.
  Bytes encode(const Frame& f, KestAesCipher* cipher = nullptr) {
    BinaryWriterImpl w(registry);
    const size_t length = w.writeFrame(f, cipher);
    EXPECT_EQ(length, w.position());
    // This is a view of the writer's bytes, so they are copied out before the writer goes away at
    // the return.
    ByteView b = w.toBytes();
    return Bytes(b.begin(), b.end());
  }
  // Gives an empty optional for a frame that is not good. The 123 is the offset handed to the
  // reader, which must come back in the frame's offset field.
  std::optional<Frame> decode(const Bytes& bytes, KestAesCipher* cipher = nullptr) {
    BinaryReaderImpl r(bytes, registry);
    return r.readFrame(cipher, 123);
  }
  test::TestRegistry registry;
};

// Writing and reading are each held against the golden hex. The read starts from the pinned text
// and not from the bytes just written, so a mistake made alike in writer and reader cannot cancel
// out.
TEST_F(FrameFormat, GoldenFramesWithoutCipher) {
  for (const auto& g : goldenFrames()) {
    SCOPED_TRACE(g.name);
    const Bytes bytes = encode(g.frame);
    EXPECT_EQ(hexOf(bytes), g.frameHex);
    auto back = decode(unhex(g.frameHex));
    ASSERT_TRUE(back);
    Frame expected = g.frame;
    if (g.readsBackAs) expected.value = *g.readsBackAs;
    // A frame that was read carries the length of its whole encoding, so that is filled in before
    // the comparison; for the first row it is 18.
    expected.length = static_cast<int64_t>(bytes.size());
    EXPECT_EQ(*back, expected) << back->toString();
    EXPECT_EQ(back->offset, 123);
  }
}

// A random IV rules out pinning whole frames, so the parts are checked one by one: length field,
// clear key, deciphered value and CRC. The frame is then read back with the right key, with none
// and with another.
TEST_F(FrameFormat, GoldenFramesWithCipher) {
  const Bytes key = sequentialKey();
  KestAesCipher cipher(key);
  // Deciphers the value directly, so the layout of the enciphered area is checked without the
  // frame reader.
  AesCbcPkcs7 aes(key);
  for (const auto& g : goldenFrames()) {
    SCOPED_TRACE(g.name);
    const Bytes plainFrame = unhex(g.frameHex);
    const Bytes encoding = unhex(g.valueHex);
    const Bytes bytes = encode(g.frame, &cipher);
    // The key stays in the clear right after the length field.
    BinaryReaderImpl keyReader(plainFrame, registry);
    // Steps over the length field and the key of the plain frame; usedBytes then gives the offset
    // where the value starts, 4 + 3 = 7 for the key "a" and 4 + 5 = 9 for an integer key.
    keyReader.skip(4);
    keyReader.readKey();
    const size_t keyEnd = keyReader.usedBytes();
    // The area is a 16-byte IV and the padded ciphertext. PKCS7 adds 1 to 16 bytes, hence the + 1
    // after the division: a 7-byte encoding gives 16 + 16 = 32, while one of 16 bytes needs two
    // blocks. A deletion has no value and so no area.
    const size_t area = g.frame.deleted ? 0 : 16 + 16 * (encoding.size() / 16 + 1);
    ASSERT_EQ(bytes.size(), keyEnd + area + 4);
    BinaryReaderImpl lengthReader(bytes, registry);
    EXPECT_EQ(lengthReader.readUint32(), bytes.size());
    // Compared from byte 4 on, because the length field differs once an IV and padding are added.
    EXPECT_EQ(hexOf(ByteView(bytes).subspan(4, keyEnd - 4)),
              hexOf(ByteView(plainFrame).subspan(4, keyEnd - 4)));
    if (!g.frame.deleted) {
      Bytes out(area);
      // The IV stands in front of the ciphertext. The output buffer is as large as the whole area,
      // more than the plaintext needs, so just its first n bytes count.
      const size_t n = aes.decrypt(ByteView(bytes).subspan(keyEnd, 16),
                                   ByteView(bytes).subspan(keyEnd + 16, area - 16), out);
      EXPECT_EQ(hexOf(ByteView(out).first(n)), g.valueHex);
    }
    // The CRC is seeded with the key CRC (0xbe1d6680 for this key).
    const uint32_t crc = Crc32::compute(bytes, 0, bytes.size() - 4, 0xbe1d6680u);
    // The CRC field is the last four bytes, which is why the sum above stops short of them.
    BinaryReaderImpl crcReader(bytes, registry);
    crcReader.skip(bytes.size() - 4);
    EXPECT_EQ(crcReader.readUint32(), crc);

    auto back = decode(bytes, &cipher);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->value, g.readsBackAs.value_or(g.frame.value));
    EXPECT_EQ(back->deleted, g.frame.deleted);
    EXPECT_EQ(back->length, static_cast<int64_t>(bytes.size()));
    // Without the key, or under another one, the frame is not good.
    EXPECT_FALSE(decode(bytes));
    // One flipped key bit changes the key's CRC and with it the seed. Equal bytes under different
    // seeds cannot give the same CRC, so the frame is refused by its checksum.
    Bytes otherKey = key;
    otherKey[0] ^= 1;
    KestAesCipher other(otherKey);
    EXPECT_FALSE(decode(bytes, &other));
  }
  // Without a value there is no IV, so this enciphered frame is the same on every run and can be
  // pinned. It differs from the plain deletion of "a" in the last four bytes, through the seed.
  EXPECT_EQ(hexOf(encode(Frame::deletion(Key(std::string("a"))), &cipher)),
            "0b00000001016113ed618e");
}

// Equal values must not show as equal bytes. The sizes still match, since they depend on the
// length of the plaintext and not on the IV.
TEST_F(FrameFormat, EnciphersEveryAppendWithAFreshIv) {
  KestAesCipher cipher(sequentialKey());
  const Frame f = Frame::live(Key(std::string("k")), Value("same"));
  const Bytes a = encode(f, &cipher);
  const Bytes b = encode(f, &cipher);
  EXPECT_EQ(a.size(), b.size());
  EXPECT_NE(a, b);
  EXPECT_NE(a, encode(f));
}

TEST_F(FrameFormat, IntegersTravelAsDoubles) {
  // 2^53 + 1 is the first positive integer a double cannot hold. It rounds to its even neighbour
  // 2^53, and that is what comes back.
  const int64_t big = (int64_t{1} << 53) + 1;
  auto back = decode(encode(Frame::live(Key(int64_t{1}), Value(big))));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->value.as<int64_t>(), int64_t{1} << 53);
  auto negZero = decode(encode(Frame::live(Key(int64_t{1}), Value(-0.0))));
  // -0.0 compares equal to 0.0, so an equality check would miss a lost sign.
  EXPECT_TRUE(std::signbit(negZero->value.as<double>()));
}

// The first byte tells the kinds apart, 0 for an integer and 1 for text, so 0 and "0" cannot
// collide. An integer then takes four bytes, low byte first; a text takes one length byte and its
// UTF-8.
TEST_F(FrameFormat, IntegerAndTextKeysHaveDifferentEncodings) {
  BinaryWriterImpl w(registry);
  w.writeKey(Key(int64_t{0}));
  EXPECT_EQ(hexOf(w.toBytes()), "0000000000");
  BinaryWriterImpl t(registry);
  t.writeKey(Key(std::string("0")));
  EXPECT_EQ(hexOf(t.toBytes()), "010130");
  BinaryWriterImpl max(registry);
  max.writeKey(Key(int64_t{4294967295}));
  EXPECT_EQ(hexOf(max.toBytes()), "00ffffffff");
  BinaryWriterImpl longest(registry);
  // The longest key allowed: one type byte, one length byte and 255 bytes of text make 257.
  longest.writeKey(Key(std::string(255, 'x')));
  EXPECT_EQ(longest.position(), 257u);
}

// A Value::List keeps the general list type even when its elements are all integers; the compact
// int list, type 6, comes from a std::vector<int64_t>.
TEST_F(FrameFormat, ListTypeFollowsTheDeclaredElementType) {
  BinaryWriterImpl w(registry);
  w.write(Value(Value::List{Value(1), Value(2)}));
  EXPECT_EQ(w.toBytes()[0], type_id::kList);
}

TEST_F(FrameFormat, BufferGrowsToAPowerOfTwoOfTwiceTheNeed) {
  BinaryWriterImpl w(registry);
  EXPECT_EQ(w.capacity(), 4096u);
  // With false no count goes in front: after both calls the position is exactly 4000 + 200.
  w.writeByteList(Bytes(4000, 1), false);
  EXPECT_EQ(w.capacity(), 4096u);
  // The 4200 bytes no longer fit in 4096. Twice the need is 8400, and the next power of two is
  // 16384.
  w.writeByteList(Bytes(200, 2), false);
  EXPECT_EQ(w.capacity(), 16384u);
  EXPECT_EQ(w.position(), 4200u);
  // The last byte of the first list and the first of the second: growing must carry over what was
  // already written.
  EXPECT_EQ(w.toBytes()[3999], 1);
  EXPECT_EQ(w.toBytes()[4000], 2);
}

TEST_F(FrameFormat, DateTimesKeepTheirKindAndFlag) {
  const auto utc = std::make_shared<DateTime>(1'000'000, true);
  const auto local = std::make_shared<DateTime>(1'000'000, false);
  const auto noZone = std::make_shared<DateTimeWithoutTZ>(1'000'000);
  for (const auto& v : {Value(utc), Value(local), Value(noZone)}) {
    auto back = decode(encode(Frame::live(Key(int64_t{1}), v)));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->value, v) << v.toString();
    // The dynamic types are compared as well as the values, so a date without zone that came back
    // as a plain DateTime would be noticed. typeid needs the objects here, not pointers to them.
    const ValueObject& got = *back->value.object();
    const ValueObject& want = *v.object();
    EXPECT_EQ(typeid(got), typeid(want));
  }
  // The range reaches 100 million days, 8.64e18 us, to either side of the epoch, and the end
  // itself is allowed. One microsecond more, or one millisecond more on the negative side, is
  // refused.
  EXPECT_NO_THROW(DateTime(8'640'000'000'000'000'000, true));
  EXPECT_THROW(DateTime(8'640'000'000'000'000'001, true), RangeError);
  EXPECT_THROW(DateTime::fromMillisecondsSinceEpoch(-8'640'000'000'000'001, true), RangeError);
  // Sub-millisecond parts are dropped toward negative infinity.
  EXPECT_EQ(DateTime(-1, true).millisecondsSinceEpoch(), -1);
  EXPECT_EQ(DateTime(1999, true).millisecondsSinceEpoch(), 1);
}

// A type no adapter serves.
class IntSet final : public ValueObject {
 public:
  // The writer puts this name into its unknown type message, which the tests compare word for
  // word.
  std::string typeName() const override { return "Set<int>"; }
  bool equals(const ValueObject& o) const override { return &o == this; }
  size_t hash() const override { return 0; }
  std::string toString() const override { return "{}"; }
};

// Runs f on a fresh writer and returns the message of the KestError it throws. A write that
// succeeds gives "written", which matches no expected message; an exception of another type
// escapes and fails the test.
std::string writeError(TypeRegistryImpl& registry, const std::function<void(BinaryWriterImpl&)>& f) {
  BinaryWriterImpl w(registry);
  try {
    f(w);
  } catch (const KestError& e) {
    return e.what();
  }
  return "written";
}

TEST_F(FrameFormat, WriterRefusesWhatTheFormatCannotHold) {
  const std::string unknown =
      "Cannot write, unknown type: Set<int>. Did you forget to register an adapter?";
  const Value set(std::make_shared<IntSet>());
  ValueMap inMap;
  inMap.set(Value("k"), set);
  Value deep = Value(1);
  // After the loop 512 lists surround one integer. The integer counts as a level too, which makes
  // one too many.
  for (int k = 0; k < kMaxValueDepth; ++k) deep = Value(Value::List{deep});
  // 0xC3 opens a two-byte character, but no second byte follows.
  const std::string badUtf8 = "a\xC3";

  struct Case {
    const char* name;
    std::function<void(BinaryWriterImpl&)> write;
    std::string error;
  };
  // The limits are probed one step past their end: -1 and 4294967296 for integer keys, 256 bytes
  // for text keys, 256 digits for a big integer. Some lambdas capture locals by reference, so they
  // must run before this test returns.
  const std::vector<Case> cases = {
      {"unknown type", [&](auto& w) { w.write(set); }, unknown},
      {"unknown type in a list", [&](auto& w) { w.write(Value(Value::List{Value(1), set})); },
       unknown},
      {"unknown type in a map", [&](auto& w) { w.write(Value(inMap)); }, unknown},
      {"negative integer key", [](auto& w) { w.writeKey(Key(int64_t{-1})); },
       "Integer keys have to be between 0 and 4294967295."},
      {"integer key beyond 32 bits", [](auto& w) { w.writeKey(Key(int64_t{4294967296})); },
       "Integer keys have to be between 0 and 4294967295."},
      {"text key of 256 bytes", [](auto& w) { w.writeKey(Key(std::string(256, 'x'))); },
       "String keys can have at most 255 bytes of UTF-8."},
      {"text key of 128 two-byte characters",
       [](auto& w) {
         // 128 characters of two bytes make 256 bytes: the limit counts bytes, not characters.
         std::string s;
         for (int k = 0; k < 128; ++k) s += "\xC3\xA9";
         w.writeKey(Key(s));
       },
       "String keys can have at most 255 bytes of UTF-8."},
      {"malformed UTF-8 key", [&](auto& w) { w.writeKey(Key(badUtf8)); },
       "Texts have to be valid UTF-8."},
      {"malformed UTF-8 value", [&](auto& w) { w.write(Value(badUtf8)); },
       "Texts have to be valid UTF-8."},
      {"big integer of 256 characters",
       [](auto& w) { w.write(Value(std::make_shared<BigInt>(BigInt::parse(std::string(256, '9'))))); },
       "A big integer can have at most 255 characters."},
      {"nesting too deep", [&](auto& w) { w.write(deep); },
       "Values cannot be nested more than 512 levels deep."},
  };
  for (const auto& c : cases) EXPECT_EQ(writeError(registry, c.write), c.error) << c.name;
}

// Text values under text keys take a path of their own through writeFrame: its frames must be
// byte for byte what the general encoding gives (key, value and CRC written piece by piece),
// after earlier frames in the same buffer too, and it must refuse what the general path refuses.
TEST_F(FrameFormat, TextFramesMatchTheGeneralEncoding) {
  const std::string twoByte = "\xC3\xA9t\xC3\xA9";
  struct Case {
    const char* name;
    Key key;
    Value value;
  };
  // The last text outgrows the 4096 bytes a writer starts with, so this path has to grow the
  // buffer too.
  const std::vector<Case> cases = {
      {"empty key and text", Key(std::string()), Value(std::string())},
      {"short", Key(std::string("key000001")), Value(std::string(200, 'v'))},
      {"key of 255 bytes", Key(std::string(255, 'k')), Value(std::string("x"))},
      {"multi-byte UTF-8", Key(twoByte), Value(twoByte + std::string(70, 'a'))},
      {"text past the first buffer", Key(std::string("b")), Value(std::string(70000, 't'))},
  };
  // One writer takes the frames in turn, so a length or CRC that wrongly counted from the start of
  // the buffer would show from the second frame on.
  BinaryWriterImpl batch(registry);
  Bytes batchExpected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BinaryWriterImpl general(registry);
    // Holds the place of the length, which is not known until the value is written.
    general.writeUint32(0);
    general.writeKey(c.key);
    general.write(c.value);
    Bytes expected(general.toBytes().begin(), general.toBytes().end());
    // The 4 is for the CRC still to come. The case "short" gives 4 + 11 + 205 + 4 = 224.
    const auto length = static_cast<uint32_t>(expected.size() + 4);
    for (int k = 0; k < 4; ++k) expected[k] = static_cast<uint8_t>(length >> (8 * k));
    // The length must be patched in before this, because the CRC covers it.
    const uint32_t crc = Crc32::computeTable(expected);
    for (int k = 0; k < 4; ++k) expected.push_back(static_cast<uint8_t>(crc >> (8 * k)));
    const Frame frame = Frame::live(c.key, c.value);
    EXPECT_EQ(hexOf(encode(frame)), hexOf(expected));
    EXPECT_EQ(batch.writeFrame(frame, nullptr), expected.size());
    batchExpected.insert(batchExpected.end(), expected.begin(), expected.end());
  }
  EXPECT_EQ(hexOf(batch.toBytes()), hexOf(batchExpected));

  const std::string badUtf8 = "a\xC3";
  const std::vector<std::pair<Frame, std::string>> refused = {
      {Frame::live(Key(badUtf8), Value("v")), "Texts have to be valid UTF-8."},
      {Frame::live(Key(std::string("k")), Value(badUtf8)), "Texts have to be valid UTF-8."},
      {Frame::live(Key(std::string(256, 'k')), Value("v")),
       "String keys can have at most 255 bytes of UTF-8."},
  };
  for (const auto& c : refused) {
    // These go through writeFrame, so the checks of the text path itself are reached; the refusals
    // in the test before call writeKey and write directly.
    EXPECT_EQ(writeError(registry, [&](auto& w) { w.writeFrame(c.first, nullptr); }), c.second);
  }
}

// A date without zone is an instance of DateTime as well, so adapters 16 and 18 could both serve
// it; the one registered for its exact type has to be chosen.
TEST(TypeRegistry, ExactTypeWinsOverAnEarlierInstanceMatch) {
  test::TestRegistry registry;
  const DateTimeWithoutTZ noZone(0);
  const DateTime plain(0, true);
  ASSERT_TRUE(registry.findAdapterForValue(noZone));
  EXPECT_EQ(registry.findAdapterForValue(noZone)->typeId(), 16);
  EXPECT_EQ(registry.findAdapterForValue(plain)->typeId(), 18);
  EXPECT_EQ(registry.findAdapterForValue(BigInt::parse("5"))->typeId(), 17);
  EXPECT_EQ(registry.findAdapterForTypeId(17)->typeId(), 17);
  // An id or a type without an adapter gives nullptr, not an exception.
  EXPECT_EQ(registry.findAdapterForTypeId(13), nullptr);
  EXPECT_EQ(registry.findAdapterForValue(IntSet()), nullptr);

  // Only an instance match: the date-time adapter serves its subtype when nothing closer is
  // registered.
  TypeRegistryImpl onlyDates;
  onlyDates.registerAdapter<DateTime>(std::make_shared<DateTimeWithTimezoneAdapter>());
  EXPECT_EQ(onlyDates.findAdapterForValue(noZone)->typeId(), 18);
}

TEST(TypeRegistry, LaterRegistrationReplacesTheEarlierInPlace) {
  TypeRegistryImpl registry;
  registry.registerAdapter<DateTime>(std::make_shared<DateTimeWithTimezoneAdapter>());
  registry.registerAdapter<BigInt>(std::make_shared<BigIntAdapter>());
  // Id 18 again, now for the subtype: dates without zone match it exactly, plain dates no more.
  registry.registerAdapter<DateTimeWithoutTZ>(std::make_shared<DateTimeWithTimezoneAdapter>());
  // A plain DateTime is no instance of the subtype, and the adapter that served it has been
  // replaced because the new one has the same id.
  EXPECT_EQ(registry.findAdapterForValue(DateTime(0, true)), nullptr);
  EXPECT_EQ(registry.findAdapterForValue(DateTimeWithoutTZ(0))->typeId(), 18);
}

TEST(BigIntValue, ParsesDecimalTextOnly) {
  // decimal() gives one normal form: no plus sign, no leading zeros and no minus on zero.
  EXPECT_EQ(BigInt::parse("-007").decimal(), "-7");
  EXPECT_EQ(BigInt::parse("+12").decimal(), "12");
  EXPECT_EQ(BigInt::parse("-0").decimal(), "0");
  for (const char* bad : {"", "-", "12a", " 1", "0x10", "1.5"}) {
    EXPECT_THROW(BigInt::parse(bad), FormatError) << bad;
  }
}

// The list frame is 26 bytes long (1a): after the key "k" come type 0c, the count, the box name
// with a one-byte length, then each key with its own type byte.
class ObjectLists : public FrameFormat {
 protected:
  // count 2, box "b", keys 1 and "x"
  const char* kListFrame = "1a00000001016b0c020000000162000100000001017820c91f44";
};

// Decoding needs no open box: name and keys are there at once, and the box is looked up when
// length() needs the objects.
TEST_F(ObjectLists, ResolveOnlyWhenFirstUsed) {
  auto frame = decode(unhex(kListFrame));
  ASSERT_TRUE(frame);
  const auto& list = frame->value.as<Value::KestListPtr>();
  EXPECT_EQ(list->boxName(), "b");
  EXPECT_EQ(list->keys(), (std::vector<Key>{Key(int64_t{1}), Key(std::string("x"))}));
  try {
    list->length();
    FAIL() << "resolved without a box";
  } catch (const KestError& e) {
    EXPECT_STREQ(e.what(), "To use this list, you have to open the box \"b\" first.");
  }
}

TEST_F(ObjectLists, RefuseLazyBoxes) {
  // The true marks the box as lazy. It is registered, so the lookup succeeds and the refusal comes
  // from its kind.
  registry.boxes["b"] = std::make_shared<test::FakeBox>("b", true);
  auto frame = decode(unhex(kListFrame));
  try {
    frame->value.as<Value::KestListPtr>()->delegate();
    FAIL();
  } catch (const KestError& e) {
    EXPECT_STREQ(e.what(),
                 "The box \"b\" is a lazy box. You can only use KestLists with normal boxes.");
  }
}

TEST_F(ObjectLists, SkipKeysThatAreGoneAndWriteTheResolvedKeys) {
  auto box = std::make_shared<test::FakeBox>("b");
  // Just "x" exists, so key 1 of the frame finds nothing and is dropped: the list has length 1,
  // and "x" moves from second place to index 0.
  box->values[Key(std::string("x"))] = Value("ex");
  registry.boxes["b"] = box;
  auto frame = decode(unhex(kListFrame));
  auto list = frame->value.as<Value::KestListPtr>();
  ASSERT_EQ(list->length(), 1u);
  EXPECT_EQ(list->first().value, Value("ex"));
  EXPECT_EQ(list->indexWhere([](const KestObject& o) { return o.value == Value("ex"); }), 0);
  // Written back with the one object that is still there.
  BinaryWriterImpl w(registry);
  w.write(frame->value);
  EXPECT_EQ(hexOf(w.toBytes()), "0c010000000162010178");

  box->values.clear();
  // Decoded afresh, because the first list has already resolved its objects. With both keys gone
  // the result is an empty list and not an error.
  auto again = decode(unhex(kListFrame));
  EXPECT_TRUE(again->value.as<Value::KestListPtr>()->isEmpty());
}

TEST_F(ObjectLists, FailOnAClosedBox) {
  auto box = std::make_shared<test::FakeBox>("b");
  // The closed box stays registered, so it is found and the message differs from the one for a box
  // that was not opened.
  box->m_open = false;
  registry.boxes["b"] = box;
  auto frame = decode(unhex(kListFrame));
  try {
    frame->value.as<Value::KestListPtr>()->delegate();
    FAIL();
  } catch (const KestError& e) {
    EXPECT_STREQ(e.what(), "Box has already been closed.");
  }
}

TEST_F(ObjectLists, BoxNamesBeyondLatin1AreRefused) {
  // These two bytes are the character of code 256, the first that does not fit in one byte.
  registry.boxes["\xC4\x80"] = std::make_shared<test::FakeBox>("\xC4\x80");
  auto list = std::make_shared<KestListImpl>(registry, "\xC4\x80", std::vector<Key>{});
  EXPECT_EQ(writeError(registry, [&](auto& w) { w.write(Value(list)); }),
            "The box name of an object list has to be at most 255 characters, each of code 0 "
            "to 255.");
  // Codes up to 255 travel as one byte each and come back as the same text.
  registry.boxes["\xC3\xA9"] = std::make_shared<test::FakeBox>("\xC3\xA9");
  auto latin = std::make_shared<KestListImpl>(registry, "\xC3\xA9", std::vector<Key>{});
  BinaryWriterImpl w(registry);
  w.write(Value(latin));
  // The name is two bytes of UTF-8 in memory but the single byte e9 in the frame, so its length
  // byte is 1.
  EXPECT_EQ(hexOf(w.toBytes()), "0c0000000001e9");
  BinaryReaderImpl r(w.toBytes(), registry);
  EXPECT_EQ(r.read().as<Value::KestListPtr>()->boxName(), "\xC3\xA9");
}

}  // namespace
}  // namespace varnel::kest
