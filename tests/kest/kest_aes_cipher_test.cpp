/*
 * Checks AES-256-CBC with PKCS7 padding, and the cipher built for stored values, against known
 * vectors, libcrypto and deliberately damaged input. AesCbcPkcs7 takes its IV from the caller and
 * returns the number of bytes written, so the tests cut their larger output buffers to that count
 * before comparing. KestAesCipher picks the IV itself and carries it inside the area, so its tests
 * rely on lengths and round trips instead of fixed ciphertext. Refusals are matched by exact
 * message text: ArgumentError for keys and padding, KestError for the length of an area.
 */
#include "kest/kest_aes_cipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

#include "core/errors.h"
#include "kest/kest_error.h"
#include "kest_test_util.h"

namespace varnel::kest {
namespace {

using test::hex;
using test::unhex;

// Bytes 0 to 31 in order: the key of the FIPS 197 C.3 example, and the one that the expected key
// CRC below was computed from.
Bytes sequentialKey() {
  Bytes k(32);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i);
  return k;
}

// Turns the outcome into text, so that a missing exception shows up as a mismatch with "no error".
// Only ArgumentError is caught; another exception type escapes and fails the test.
std::string padFailure(const std::function<void()>& f) {
  try {
    f();
  } catch (const ArgumentError& e) {
    return e.what();
  }
  return "no error";
}

TEST(AesCbcPkcs7, WycheproofVectors) {
  const auto doc = varnel::test::loadJson("wycheproof/aes_cbc_pkcs5_256_test.json");
  int valid = 0, invalid = 0;
  for (const auto& group : doc["testGroups"]) {
    for (const auto& t : group["tests"]) {
      AesCbcPkcs7 aes(unhex(t["key"].get<std::string>()));
      const Bytes iv = unhex(t["iv"].get<std::string>());
      const Bytes msg = unhex(t["msg"].get<std::string>());
      const Bytes ct = unhex(t["ct"].get<std::string>());
      Bytes out(ct.size() + 32);
      if (t["result"] == "valid") {
        ++valid;
        const size_t n = aes.encrypt(iv, msg, out);
        EXPECT_EQ(hex(Bytes(out.begin(), out.begin() + n)), hex(ct)) << t["tcId"];
        const size_t m = aes.decrypt(iv, ct, out);
        EXPECT_EQ(hex(Bytes(out.begin(), out.begin() + m)), hex(msg)) << t["tcId"];
      } else {
        ++invalid;
        // Each vector not marked valid must give this one message, whatever is wrong with its
        // ciphertext.
        EXPECT_EQ(padFailure([&] { aes.decrypt(iv, ct, out); }), "Invalid or corrupted pad block")
            << t["tcId"];
      }
    }
  }
  // The totals keep the test from passing when the file has no groups or loses some: the checks
  // inside the loops would then just not run.
  EXPECT_EQ(valid, 24);
  EXPECT_EQ(invalid, 48);
}

// Blocks are deciphered side by side in groups: every length up to seventeen blocks, and long
// values that cross several groups, against the library's own AES-256-CBC, both ways and in
// place, under random keys and IVs.
TEST(AesCbcPkcs7, AgreesWithLibcryptoAcrossGroupsOfBlocks) {
  // A fixed seed gives the same keys, IVs and messages in each run, so a failing length can be
  // repeated.
  std::mt19937 rng(7);
  auto random = [&](size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  };
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 17 * 16; ++n) lengths.push_back(n);
  // Lengths around 32 blocks once padded: 496 and 511 bytes both fill 512, while 512 bytes need a
  // 33rd block for the padding alone. The last two, 727 and 1027 bytes, end in a partly filled
  // block.
  for (size_t n : {31u * 16, 32u * 16 - 1, 32u * 16, 45u * 16 + 7, 64u * 16 + 3}) {
    lengths.push_back(n);
  }
  for (size_t n : lengths) {
    SCOPED_TRACE(n);
    const Bytes key = random(32), iv = random(16), msg = random(n);
    // Padding adds 1 to 16 bytes, so n + 16 is the most that libcrypto writes.
    Bytes expected(n + 16);
    int n1 = 0, n2 = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()), 1);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, expected.data(), &n1, msg.data(), static_cast<int>(n)), 1);
    // The final call writes the padded last block behind the n1 bytes already there. For n = 20
    // the update gives 16 bytes and this call 16 more, 32 in all.
    ASSERT_EQ(EVP_EncryptFinal_ex(ctx, expected.data() + n1, &n2), 1);
    EVP_CIPHER_CTX_free(ctx);
    expected.resize(static_cast<size_t>(n1 + n2));

    AesCbcPkcs7 aes(key);
    Bytes out(n + 32);
    ASSERT_EQ(aes.encrypt(iv, msg, out), expected.size());
    EXPECT_EQ(hex(Bytes(out.begin(), out.begin() + static_cast<long>(expected.size()))),
              hex(expected));
    Bytes plain(expected.size());
    ASSERT_EQ(aes.decrypt(iv, expected, plain), n);
    EXPECT_EQ(hex(Bytes(plain.begin(), plain.begin() + static_cast<long>(n))), hex(msg));
    // CBC needs the previous ciphertext block to decipher the next one. With input and output in
    // the same buffer that block gets overwritten, so this fails if it is not kept aside first.
    Bytes inPlace = expected;
    ASSERT_EQ(aes.decrypt(iv, inPlace, inPlace), n);
    EXPECT_EQ(hex(Bytes(inPlace.begin(), inPlace.begin() + static_cast<long>(n))), hex(msg));
  }
}

TEST(AesCbcPkcs7, Fips197AppendixC3Block) {
  // With a zero IV the first CBC block is the plain block cipher.
  AesCbcPkcs7 aes(sequentialKey());
  const Bytes pt = unhex("00112233445566778899aabbccddeeff");
  Bytes out(48);
  // Sixteen bytes of input give 32 of output, because a message that fills its last block gets a
  // whole block of padding. Only the first block is compared with the published value.
  ASSERT_EQ(aes.encrypt(Bytes(16, 0), pt, out), 32u);
  EXPECT_EQ(hex(Bytes(out.begin(), out.begin() + 16)), "8ea2b7ca516745bfeafc49904b496089");
}

TEST(AesCbcPkcs7, RejectsEveryMalformedPadding) {
  AesCbcPkcs7 aes(sequentialKey());
  const Bytes iv(16, 7);
  // Enciphering a full block yields a first ciphertext block whose plaintext ends however we
  // like; dropping the padding block makes that ending the padding.
  const std::vector<std::pair<const char*, Bytes>> endings = {
      {"last byte 0", Bytes{0}},
      {"last byte 17", Bytes{17}},
      {"last byte 255", Bytes{255}},
      {"unequal run", Bytes{3, 2, 3}},
      {"run shorter than its value", Bytes{4, 4, 4}},
  };
  for (const auto& [name, ending] : endings) {
    Bytes block(16, 0x41);
    // The ending overwrites the tail of a block filled with 0x41. {4, 4, 4} therefore claims four
    // padding bytes, but the fourth from the end is 0x41; {3, 2, 3} has the right length and a
    // wrong byte in the middle; 17 is more than a block can hold.
    std::copy(ending.begin(), ending.end(), block.end() - static_cast<ptrdiff_t>(ending.size()));
    Bytes ct(32);
    aes.encrypt(iv, block, ct);
    ct.resize(16);
    Bytes out(16);
    EXPECT_EQ(padFailure([&] { aes.decrypt(iv, ct, out); }), "Invalid or corrupted pad block")
        << name;
  }
}

TEST(KestAesCipher, RefusesKeysThatAreNot32Bytes) {
  const std::string text = "The encryption key has to be a 32 byte (256 bit) array.";
  auto failsWith = [&](const std::vector<int>& key) {
    try {
      // Braces are needed here: with parentheses the line would declare a function named c and
      // build no cipher.
      KestAesCipher c{std::span<const int>(key)};
    } catch (const ArgumentError& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  std::vector<int> ok(32, 0);
  EXPECT_EQ(failsWith(ok), "accepted");
  EXPECT_EQ(failsWith(std::vector<int>(31, 0)), text);
  EXPECT_EQ(failsWith(std::vector<int>(33, 0)), text);
  auto high = ok;
  // 256 and -1 would turn into 0 and 255 if they were just narrowed to a byte, and a different key
  // would be used silently. The range has to be checked on the int values.
  high[5] = 256;
  EXPECT_EQ(failsWith(high), text);
  auto low = ok;
  low[31] = -1;
  EXPECT_EQ(failsWith(low), text);
  EXPECT_THROW(KestAesCipher(Bytes(31, 0)), ArgumentError);
}

TEST(KestAesCipher, KeyCrcIsCrcOfTheKeyDigest) {
  const Bytes key = sequentialKey();
  // zlib.crc32(sha256(bytes(range(32))))
  EXPECT_EQ(KestAesCipher(key).keyCrc(), 0xbe1d6680u);
  EXPECT_EQ(KestAesCipher(key).keyCrc(), KestAesCipher(key).keyCrc());
  Bytes flipped = key;
  // A single changed bit in the key has to give another CRC, so that a wrong key can be told
  // apart.
  flipped[17] ^= 0x01;
  EXPECT_NE(KestAesCipher(flipped).keyCrc(), KestAesCipher(key).keyCrc());
  // The same key handed over as ints must end up as the same bytes, hence the same CRC.
  std::vector<int> asInts(key.begin(), key.end());
  EXPECT_EQ(KestAesCipher(std::span<const int>(asInts)).keyCrc(), 0xbe1d6680u);
}

TEST(KestAesCipher, AreaIsIvPlusPaddedBlocksWithAFreshIv) {
  KestAesCipher cipher(sequentialKey());
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 100u}) {
    const Bytes plain(n, 0x5A);
    // n + 32 is the largest possible area: 16 bytes of IV and up to 16 of padding. It is filled
    // exactly when n is a multiple of 16.
    Bytes a(n + 32), b(n + 32);
    const size_t la = cipher.encrypt(plain, a);
    const size_t lb = cipher.encrypt(plain, b);
    // The IV plus the padded blocks: n = 0 and n = 15 both give 32, n = 16 gives 48 and n = 100
    // gives 16 + 16 * 7 = 128.
    EXPECT_EQ(la, 16 + 16 * (n / 16 + 1)) << n;
    ASSERT_EQ(la, lb);
    // The first 16 bytes are the IV. Were it reused, equal values would produce equal areas under
    // the same key.
    EXPECT_NE(hex(Bytes(a.begin(), a.begin() + 16)), hex(Bytes(b.begin(), b.begin() + 16)));
    for (auto* area : {&a, &b}) {
      Bytes out(la);
      const size_t m = cipher.decrypt(ByteView(area->data(), la), out);
      EXPECT_EQ(hex(Bytes(out.begin(), out.begin() + m)), hex(plain)) << n;
    }
  }
}

TEST(KestAesCipher, AreaOfBadLengthIsAClearErrorWithoutReadingOutside) {
  KestAesCipher cipher(sequentialKey());
  // The shortest valid area is 32 bytes, an IV and one block. 0 and 1 cannot hold the IV, 16 holds
  // nothing else, and 31, 33 and 40 are not whole blocks.
  for (size_t n : {0u, 1u, 16u, 31u, 33u, 40u}) {
    Bytes area(n, 0);
    Bytes out(64);
    try {
      cipher.decrypt(area, out);
      // Without this line a call that returns normally would let the test pass.
      ADD_FAILURE() << n << " accepted";
    } catch (const KestError& e) {
      EXPECT_STREQ(e.what(), "Invalid length of an enciphered value. Frame might be corrupted.");
    }
  }
}

TEST(KestAesCipher, GeneratesDistinctIvs) {
  EXPECT_EQ(KestAesCipher::generateIv().size(), 16u);
  EXPECT_NE(KestAesCipher::generateIv(), KestAesCipher::generateIv());
}

}  // namespace
}  // namespace varnel::kest
