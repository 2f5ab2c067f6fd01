// Damaged and hostile box file bytes: a frame that is not good ends the decoding at its offset;
// damage inside a frame with a right CRC is a clear error; nothing reads outside the bytes.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "core/errors.h"
#include "kest/binary_writer.h"
#include "kest/frame_helper.h"
#include "kest/kest_aes_cipher.h"
#include "kest_test_util.h"

namespace varnel::kest {
namespace {

using test::cat;
using test::rawFrame;
using test::unhex;

// Low byte first, as the length and count fields of the format are stored: u32(5) gives 5, 0, 0,
// 0.
Bytes u32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}
// The eight bytes of the double's bit pattern, low byte first. It takes NaN and infinity too,
// which the damage cases need.
Bytes f64(double d) {
  const auto bits = std::bit_cast<uint64_t>(d);
  Bytes out;
  for (int k = 0; k < 8; ++k) out.push_back(static_cast<uint8_t>(bits >> (8 * k)));
  return out;
}
const Bytes kKey = {1, 1, 'k'};
// Puts value bytes as given behind the key "k" with a right length and CRC, so the reader gets
// past the checksum and meets the damage itself. For an enciphered frame the seed has to be the
// CRC of the key.
Bytes valueFrame(const Bytes& value, uint32_t seed = 0) { return rawFrame(cat({kKey, value}), seed); }

const Bytes kGood1 = unhex("120000000101610402000000686915e35292");      // "a" -> "hi"
const Bytes kGood2 = unhex("1600000000070000000100000000000045401bc71ed6");  // 7 -> 42

Bytes sequentialKey() {
  Bytes k(32);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i);
  return k;
}

// Turns each decoding into one line of text, so good ends, early stops and errors can be compared
// in the same tables.
class FrameReader : public ::testing::Test {
 protected:
  // "offset N, K frames" or the error's text form.
  std::string outcome(const Bytes& bytes, KestAesCipher* cipher = nullptr) {
    size_t frames = 0;
    try {
      // Returns -1 when every frame was good, otherwise the offset of the first one that was not.
      // Frames before that point have already been handed to the callback and counted.
      const int64_t offset = FrameHelper::framesFromBytes(
          bytes, [&](Frame&&) { ++frames; }, registry, cipher);
      return "offset " + std::to_string(offset) + ", " + std::to_string(frames) + " frames";
    } catch (const KestError& e) {
      // The text form is used rather than what(), because it shows the kind of error along with
      // the message.
      return e.toString();
    } catch (const RangeError& e) {
      return e.toString();
    } catch (const ArgumentError& e) {
      return e.toString();
    } catch (const FormatError& e) {
      return e.toString();
    } catch (const ConversionError& e) {
      return e.toString();
    }
  }
  test::TestRegistry registry;
};

TEST_F(FrameReader, FramesThatAreNotGoodEndTheDecodingAtTheirOffset) {
  Bytes crcFlipped = kGood2;
  // Damages the stored CRC while the body stays right.
  crcFlipped.back() ^= 0x01;
  Bytes bodyFlipped = kGood2;
  // Byte 9 is the value's type, after 4 bytes of length and 5 of key. It turns into an unknown
  // type, yet the outcome is an offset and not an error, because the CRC is checked before the
  // value is decoded.
  bodyFlipped[9] ^= 0x80;
  // Offset 18 is the end of the first good frame. A length below 8 cannot hold the length field
  // and the CRC, so 7 and 0 are refused. In the last case a good frame follows the bad one but is
  // not read: decoding does not resume after damage.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"empty file", {}},
      {"two good frames", cat({kGood1, kGood2})},
      {"torn length field of 1 byte", cat({kGood1, {0x16}})},
      {"torn length field of 2 bytes", cat({kGood1, {0x16, 0}})},
      {"torn length field of 3 bytes", cat({kGood1, {0x16, 0, 0}})},
      {"length 7", cat({kGood1, u32(7), {0, 0, 0, 0}})},
      {"length 0", cat({kGood1, Bytes(12, 0)})},
      {"length past the end", cat({kGood1, Bytes(kGood2.begin(), kGood2.end() - 2)})},
      {"CRC off by one bit", cat({kGood1, crcFlipped})},
      {"body off by one bit", cat({kGood1, bodyFlipped, kGood1})},
  };
  // Matched to the cases by position, so both lists have to change together.
  const std::vector<std::string> expected = {
      "offset -1, 0 frames",  "offset -1, 2 frames",  "offset 18, 1 frames",
      "offset 18, 1 frames",  "offset 18, 1 frames",  "offset 18, 1 frames",
      "offset 18, 1 frames",  "offset 18, 1 frames",  "offset 18, 1 frames",
      "offset 18, 1 frames",
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    EXPECT_EQ(outcome(cases[k].second), expected[k]) << cases[k].first;
  }
}

TEST_F(FrameReader, DamageInsideAFrameWithARightCrcIsAClearError) {
  const std::string notEnough = "RangeError: Not enough bytes available.";
  // The largest count the field can hold. For doubles it would mean about 32 GiB, so the count has
  // to be checked against the bytes left and not believed.
  const uint32_t huge = std::numeric_limits<uint32_t>::max();
  Bytes deep;
  // Each round adds a list header with count 1, so 600 lists sit inside one another, past the 512
  // levels the writer allows, with a null in the innermost.
  for (int k = 0; k < 600; ++k) deep = cat({deep, {10}, u32(1)});
  deep.push_back(0);
  struct Case {
    const char* name;
    Bytes frame;
    std::string outcome;
  };
  // A string count of 5 with one byte of text would just fit if the 4 CRC bytes counted as
  // content, so the error shows that they do not. Of the number limits, -2^63 fits in 64 bits and
  // is read, while 2^63 is one too many; the last valid date is read as well.
  const std::vector<Case> cases = {
      {"frame of exactly 8 bytes", rawFrame({}), notEnough},
      {"key type 2", rawFrame({2, 0, 0, 0, 0, 0}),
       "KestError: Unsupported key type. Frame might be corrupted."},
      {"text key longer than the frame", rawFrame({1, 9, 'a'}), notEnough},
      {"integer key cut short", rawFrame({0, 1, 2}), notEnough},
      {"value type 13", valueFrame({13}),
       "KestError: Cannot read, unknown typeId: 13. Did you forget to register an adapter?"},
      {"value type 255", valueFrame({255}),
       "KestError: Cannot read, unknown typeId: 255. Did you forget to register an adapter?"},
      {"string count past the frame", valueFrame(cat({{4}, u32(5), {'a'}})), notEnough},
      {"byte list count past the frame", valueFrame(cat({{5}, u32(huge)})), notEnough},
      {"int list count past the frame", valueFrame(cat({{6}, u32(huge)})), notEnough},
      {"double list count past the frame", valueFrame(cat({{7}, u32(huge), f64(1)})), notEnough},
      {"bool list count past the frame", valueFrame(cat({{8}, u32(huge), {1}})), notEnough},
      {"string list count past the frame", valueFrame(cat({{9}, u32(huge), u32(0)})), notEnough},
      {"list count past the frame", valueFrame(cat({{10}, u32(huge), {0}})), notEnough},
      {"map count past the frame", valueFrame(cat({{11}, u32(huge), {0, 0}})), notEnough},
      {"object list count past the frame", valueFrame(cat({{12}, u32(huge), {0}})), notEnough},
      {"object list name past the frame", valueFrame(cat({{12}, u32(0), {40, 'b'}})), notEnough},
      {"value cut inside a frame", valueFrame({1, 0, 0, 0}), notEnough},
      {"malformed UTF-8 string", valueFrame(cat({{4}, u32(2), {0xC3, 0x28}})),
       "FormatException: Invalid UTF-8 byte sequence."},
      {"surrogate in a string", valueFrame(cat({{4}, u32(3), {0xED, 0xA0, 0x80}})),
       "FormatException: Invalid UTF-8 byte sequence."},
      {"malformed UTF-8 key", rawFrame({1, 1, 0xFF, 0}),
       "FormatException: Invalid UTF-8 byte sequence."},
      {"NaN integer", valueFrame(cat({{1}, f64(std::nan(""))})),
       "Unsupported operation: Infinity or NaN toInt"},
      {"infinite integer in a list", valueFrame(cat({{6}, u32(1), f64(INFINITY)})),
       "Unsupported operation: Infinity or NaN toInt"},
      {"integer beyond 64 bits", valueFrame(cat({{1}, f64(1e300)})),
       "Unsupported operation: Value out of integer range toInt"},
      {"integer of exactly 2^63", valueFrame(cat({{1}, f64(9223372036854775808.0)})),
       "Unsupported operation: Value out of integer range toInt"},
      {"integer of -2^63", valueFrame(cat({{1}, f64(-9223372036854775808.0)})),
       "offset -1, 2 frames"},
      {"NaN date-time", valueFrame(cat({{18}, f64(NAN), {1}})),
       "Unsupported operation: Infinity or NaN toInt"},
      {"infinite date without zone", valueFrame(cat({{16}, f64(-INFINITY)})),
       "Unsupported operation: Infinity or NaN toInt"},
      {"date beyond the range", valueFrame(cat({{16}, f64(8640000000000001.0)})),
       "RangeError (millisecondsSinceEpoch): Not in inclusive range "
       "-8640000000000000..8640000000000000:"},
      {"date at the end of the range", valueFrame(cat({{18}, f64(8640000000000000.0), {0}})),
       "offset -1, 2 frames"},
      {"big integer that is not decimal", valueFrame({17, 3, '1', '2', 'a'}),
       "FormatException: Could not parse BigInt"},
      {"empty big integer", valueFrame({17, 0}), "FormatException: Could not parse BigInt"},
      {"big integer past the frame", valueFrame({17, 200, '1'}), notEnough},
      {"values nested 600 deep", valueFrame(deep),
       "KestError: Value nested too deeply. Frame might be corrupted."},
  };
  for (const auto& c : cases) {
    // The good frame in front shows that such damage throws, where a bad CRC would have ended
    // quietly at offset 18.
    EXPECT_EQ(outcome(cat({kGood1, c.frame})), c.outcome) << c.name;
  }
}

TEST_F(FrameReader, BytesLeftAfterTheValueAreSkipped) {
  // Type 0 is a complete null value, with three bytes left before the CRC. The next frame is found
  // through the length field and not where the value ended.
  const Bytes padded = valueFrame({0, 0xAA, 0xBB, 0xCC});
  EXPECT_EQ(outcome(cat({padded, kGood2})), "offset -1, 2 frames");
}

TEST_F(FrameReader, EncipheredAreasAreCheckedBeforeDeciphering) {
  const Bytes key = sequentialKey();
  KestAesCipher cipher(key);
  // Frames built with this seed pass the CRC check, so the enciphered area itself gets looked at.
  const uint32_t seed = cipher.keyCrc();
  // IV and one block whose plaintext ends in 0: no valid padding.
  AesCbcPkcs7 aes(key);
  const Bytes iv(16, 3);
  // 16 bytes of plaintext become 32, because PKCS7 adds a whole block when the input already fills
  // one.
  Bytes block(32);
  aes.encrypt(iv, Bytes(16, 0), block);
  // Keeps the IV and the first block and drops the padding block. In CBC the first block deciphers
  // without the later ones, giving 16 zeros, and 0 is no valid padding length.
  const Bytes badPad = cat({iv, Bytes(block.begin(), block.begin() + 16)});
  const Bytes good = valueFrame({0}, 0);

  // 20 bytes are no whole number of blocks.
  EXPECT_EQ(outcome(valueFrame(Bytes(20, 1), seed), &cipher),
            "KestError: Invalid length of an enciphered value. Frame might be corrupted.");
  // 16 bytes hold an IV and no ciphertext, though even an empty plaintext would be padded to one
  // block.
  EXPECT_EQ(outcome(valueFrame(Bytes(16, 1), seed), &cipher),
            "KestError: Invalid length of an enciphered value. Frame might be corrupted.");
  EXPECT_EQ(outcome(valueFrame(badPad, seed), &cipher),
            "Invalid argument: Invalid or corrupted pad block");

  // Written under the key: fine with it, not good without it or under another key.
  BinaryWriterImpl w(registry);
  w.writeFrame(Frame::live(Key(std::string("k")), Value("v")), &cipher);
  // A deletion has nothing to decipher, but its CRC is seeded with the key's CRC like that of any
  // other frame.
  w.writeFrame(Frame::deletion(Key(std::string("k"))), &cipher);
  const Bytes file(w.toBytes().begin(), w.toBytes().end());
  EXPECT_EQ(outcome(file, &cipher), "offset -1, 2 frames");
  EXPECT_EQ(outcome(file), "offset 0, 0 frames");
  Bytes otherKey = key;
  // A single bit in the last key byte is enough to change the seed, so already the first frame is
  // refused.
  otherKey[31] ^= 0x40;
  KestAesCipher other(otherKey);
  EXPECT_EQ(outcome(file, &other), "offset 0, 0 frames");
  // A clear box read with a cipher fails its CRC as well.
  EXPECT_EQ(outcome(good, &cipher), "offset 0, 0 frames");
}

}  // namespace
}  // namespace varnel::kest
