/*
 * Checks linking a new device to an account through a code that the user carries across. The new
 * device offers a public bundle and a code made of the bundle's hash and a secret. The old device
 * checks the hash, answers with its own key material and seals a map of texts, which the new
 * device opens. Both derive the key from the same transcript, so a difference shows as a refusal
 * or as a bundle that does not open. Opening an answer uses up the offer's secrets.
 */
#include "crypto/device_link.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <functional>
#include <string>

#include "core/errors.h"
#include "core/json.h"
#include "core/labels.h"
#include "crypto/pq_kem.h"
#include "support/vectors.h"

namespace varnel {
namespace {

using test::bytesOf;
using test::unhex;

// Base32 the slow way, one bit at a time, so it shares nothing with the accumulator under test.
std::string base32BitByBit(const Bytes& data) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string bits;
  for (uint8_t b : data) {
    // The highest bit comes first, as base32 requires.
    for (int i = 7; i >= 0; --i) bits.push_back(((b >> i) & 1) ? '1' : '0');
  }
  while (bits.size() % 5 != 0) bits.push_back('0');
  // Each group of five bits is read as a binary number and picks a letter. "f" is 01100110, padded
  // to 01100 11000, which is 12 and 24 and so gives "MY".
  std::string out;
  for (size_t i = 0; i < bits.size(); i += 5)
    out.push_back(alphabet[std::stoi(bits.substr(i, 5), nullptr, 2)]);
  return out;
}

// Checks both type and text. An exception that is not an E passes through and fails the test at
// the caller.
template <typename E>
void expectThrowWithText(const std::function<void()>& op, const std::string& text) {
  try {
    op();
    ADD_FAILURE() << "expected an error: " << text;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), text);
  }
}

TEST(DeviceLinkCodeTest, Base32MatchesTheStandardAlphabetAndBitOrder) {
  // RFC 4648 section 10, without the "=" padding.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "MY"},
      {"fo", "MZXQ"},
      {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(DeviceLinkCode::base32Encode(bytesOf(in)), out) << in;
  EXPECT_EQ(DeviceLinkCode::base32Encode(Bytes{0x00}), "AA");
  // 256 one bits make 51 full groups of value 31, shown as '7', and leave one bit. Padded to 10000
  // that is 16, the letter 'Q'.
  EXPECT_EQ(DeviceLinkCode::base32Encode(Bytes(32, 0xFF)), std::string(51, '7') + "Q");
}

// 5000 bytes are 40,000 bits, exactly 8000 characters with no padding.
TEST(DeviceLinkCodeTest, Base32StaysExactOverLongInputs) {
  // Long inputs are where an accumulator that keeps every bit it has seen would overflow.
  EXPECT_EQ(DeviceLinkCode::base32Encode(Bytes(5000, 0xFF)), std::string(8000, '7'));
  // 4099 bytes are 32,792 bits: 6558 full groups and 2 bits over, so this length also reaches the
  // padding.
  Bytes data(4099);
  // A fixed seed gives the same bytes on each run, so a failure can be repeated. The arithmetic is
  // unsigned and wraps by definition.
  uint32_t x = 0x12345678;
  for (auto& b : data) {
    x = x * 1103515245u + 12345u;
    // Takes the top byte, since the low bits of such a generator repeat after short periods.
    b = static_cast<uint8_t>(x >> 24);
  }
  EXPECT_EQ(DeviceLinkCode::base32Encode(data), base32BitByBit(data));
}

TEST(DeviceLinkCodeTest, CreateJoinsCommitmentAndSecret) {
  const Bytes bundle(DeviceLinkCrypto::kBundleBytes, 0x42);
  const Bytes secret = unhex("000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0");
  const std::string code = DeviceLinkCode::create(bundle, secret);
  // Hash and secret are 32 bytes each, and 256 bits need 52 characters, so the code is 2 x 52
  // long. Other tests rely on this split at position 52.
  ASSERT_EQ(code.size(), 104u);
  EXPECT_TRUE(DeviceLinkCode::isValid(code));
  // The server id is the first half alone, so it gives away nothing of the secret in the second.
  EXPECT_EQ(DeviceLinkCode::serverId(code), DeviceLinkCode::fromEphemeralPublicKey(bundle));
  EXPECT_EQ(code.substr(52), base32BitByBit(secret));

  // The commitment is the base32 of SHA-256 of the bundle: SHA-256("abc") is a known value.
  EXPECT_EQ(
      DeviceLinkCode::fromEphemeralPublicKey(bytesOf("abc")),
      base32BitByBit(unhex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")));

  // Empty, one byte short and one byte long.
  for (size_t n : {0u, 31u, 33u}) {
    expectThrowWithText<ArgumentError>([&] { DeviceLinkCode::create(bundle, Bytes(n, 1)); },
                                       "QR secret must be 32 bytes");
  }
}

TEST(DeviceLinkCodeTest, TypedCodesNormaliseAndMalformedCodesAreRefused) {
  // Only the hash of the bundle enters the code, so ten bytes serve here as well as a real bundle.
  const std::string code = DeviceLinkCode::create(Bytes(10, 7), Bytes(32, 9));
  const std::string formatted = DeviceLinkCode::format(code);
  // 104 characters form 26 groups of four with 25 hyphens between them: 104 + 25 = 129.
  EXPECT_EQ(formatted.size(), 129u);
  EXPECT_EQ(std::count(formatted.begin(), formatted.end(), '-'), 25);
  EXPECT_EQ(formatted.substr(0, 5), code.substr(0, 4) + "-");
  // A short last group stays short, and no hyphen trails it.
  EXPECT_EQ(DeviceLinkCode::format("ABCDEF"), "ABCD-EF");
  EXPECT_EQ(DeviceLinkCode::format(""), "");

  // The lower-case code typed with blanks, hyphens and a line break.
  std::string typed;
  for (char c : formatted)
    typed.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  typed.insert(40, " \n");
  // isValid() does not tidy its input, so typed text has to go through normalize() first.
  EXPECT_FALSE(DeviceLinkCode::isValid(typed));
  EXPECT_EQ(DeviceLinkCode::normalize(typed), code);
  EXPECT_TRUE(DeviceLinkCode::isValid(DeviceLinkCode::normalize(typed)));

  std::string lower = code;
  // The code may begin with a digit, which has no lower case, so the first letter is looked up.
  const size_t letter = code.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  lower[letter] = static_cast<char>(lower[letter] - 'A' + 'a');
  // The base32 alphabet ends with 2 to 7, so 0, 1, 8 and 9 can never occur in a code. The length
  // has to be exactly 104.
  const std::vector<std::pair<std::string, std::string>> invalid = {
      {"too short", code.substr(0, 103)},
      {"too long", code + "A"},
      {"lower case", lower},
      {"zero", code.substr(0, 103) + "0"},
      {"one", "1" + code.substr(1)},
      {"eight", code.substr(0, 50) + "8" + code.substr(51)},
      {"nine", code.substr(0, 103) + "9"},
      {"padding", code.substr(0, 103) + "="},
      {"empty", ""},
  };
  for (const auto& c : invalid) {
    const std::string& bad = c.second;
    EXPECT_FALSE(DeviceLinkCode::isValid(bad)) << c.first;
    // serverId() refuses the same texts that isValid() rejects, so no half of a malformed code
    // gets through as an id.
    expectThrowWithText<FormatError>([&] { DeviceLinkCode::serverId(bad); },
                                     "V2 device-link code required");
  }
  // Characters outside the alphabet are dropped, which leaves the code too short.
  const std::string withDigits = code.substr(0, 100) + "0189";
  EXPECT_EQ(DeviceLinkCode::normalize(withDigits), code.substr(0, 100));
  EXPECT_THROW(DeviceLinkCode::serverId(DeviceLinkCode::normalize(withDigits)), FormatError);
}

class DeviceLinkCryptoTest : public ::testing::Test {
 protected:
  void SetUp() override { m_sodium.init(); }

  // A consistent transcript: the new device's bundle, the old device's answer and both secrets.
  struct Transcript {
    std::string code;
    Bytes bundle;
    Bytes answer;
    Bytes dhSecret;
    Bytes kemSecret;
  };
  // Plays both devices in one place and returns what a key derivation needs. The expectations
  // inside confirm that the two sides hold equal secrets before a test starts to change them.
  Transcript makeTranscript() {
    const auto newX = m_sodium.generateX25519KeyPair();
    const KemKeyPair kem = PqKem::generateKeyPair();
    Transcript t;
    // The X25519 key comes first: 32 + 1184 = 1216 bytes.
    t.bundle = concat({newX.publicKey, kem.publicKey});
    t.code = DeviceLinkCode::create(t.bundle, m_sodium.randomBytes(32));
    const auto oldX = m_sodium.generateX25519KeyPair();
    const KemEncapsulation enc = PqKem::encapsulate(kem.publicKey);
    // Built in the same order as the bundle: a 32-byte X25519 key, then the 1088-byte ML-KEM
    // ciphertext, 1120 bytes together.
    t.answer = concat({oldX.publicKey, enc.ciphertext});
    t.dhSecret = m_sodium.scalarmult(oldX.secretKey, newX.publicKey);
    t.kemSecret = enc.sharedSecret;
    // The new device's view agrees with the old device's.
    EXPECT_EQ(m_sodium.scalarmult(newX.secretKey, oldX.publicKey), t.dhSecret);
    EXPECT_EQ(PqKem::decapsulate(enc.ciphertext, kem.secretKey), t.kemSecret);
    return t;
  }
  // Tests alter one field of a transcript and derive again, so a changed key can be put down to
  // that field.
  Bytes derive(const Transcript& t, const std::string& userId = "user-1") {
    return DeviceLinkCrypto::deriveKey(t.kemSecret, t.code, t.bundle, t.answer, t.dhSecret,
                                       m_sodium, userId);
  }

  SodiumProvider m_sodium;
};

TEST_F(DeviceLinkCryptoTest, DeriveKeyIsHkdfOverTheWholeTranscript) {
  const Transcript t = makeTranscript();
  // A quote and a non-ASCII letter, because a plain name would not show how the id is escaped.
  const std::string userId = "u\"ß/1";
  // Built by hand: the info array's order, its compact form and a standard encoder's escaping
  // (the quote escaped, the non-ASCII letter kept as UTF-8).
  const std::string info = std::string("[\"") + std::string(labels::kDeviceLinkDirectionLabel) +
                           "\",\"u\\\"ß/1\",\"" + t.code.substr(0, 52) + "\",\"" +
                           base64Encode(t.bundle) + "\",\"" + base64Encode(t.answer) + "\"]";
  // 32 + 32 + 52 = 116 bytes: the secret half of the code goes in as its base32 text, not as the
  // 32 bytes it stands for.
  const Bytes ikm = concat({t.dhSecret, t.kemSecret, asBytes(std::string_view(t.code).substr(52))});
  ASSERT_EQ(ikm.size(), 116u);
  const Bytes key = derive(t, userId);
  ASSERT_EQ(key.size(), 32u);

  // The salt is the SHA-256 of a label. OpenSSL is called directly here, so the expected value
  // does not lean on the code being tested.
  Bytes salt(32);
  unsigned int saltLength = 0;
  ASSERT_EQ(EVP_Digest(labels::kDeviceLinkSaltLabel.data(), labels::kDeviceLinkSaltLabel.size(),
                       salt.data(), &saltLength, EVP_sha256(), nullptr),
            1);
  const Bytes expected = m_sodium.hkdf(ikm, 32, ByteView(salt), asBytes(info));
  EXPECT_EQ(key, expected);
  // Changing a label changes the derived keys, so devices with different labels could no longer
  // link. The lengths catch an accidental edit.
  EXPECT_EQ(labels::kDeviceLinkSaltLabel.size(), 24u);
  EXPECT_EQ(labels::kDeviceLinkDirectionLabel.size(), 13u);
}

TEST_F(DeviceLinkCryptoTest, EveryPartOfTheTranscriptChangesTheKey) {
  const Transcript t = makeTranscript();
  const Bytes key = derive(t);
  // The same transcript gives the same key; without this the inequalities below would prove
  // nothing.
  EXPECT_EQ(derive(t), key);

  Transcript secretHalf = t;
  // Position 80 lies in the secret half, so the commitment still fits the bundle. 'A' and 'B' both
  // belong to the alphabet, so the code stays well-formed and the derivation runs through to a
  // different key.
  secretHalf.code[80] = secretHalf.code[80] == 'A' ? 'B' : 'A';
  EXPECT_NE(derive(secretHalf), key);
  EXPECT_NE(derive(t, "user-2"), key);
  Transcript answer = t;
  // Byte 500 lies in the ML-KEM ciphertext. The shared secret is passed in separately and stays
  // the same, so the key changes only because the answer itself is part of the derivation.
  answer.answer[500] ^= 0x01;
  EXPECT_NE(derive(answer), key);
  Transcript dh = t;
  dh.dhSecret[0] ^= 0x01;
  EXPECT_NE(derive(dh), key);
  Transcript kem = t;
  kem.kemSecret[31] ^= 0x80;
  EXPECT_NE(derive(kem), key);
}

TEST_F(DeviceLinkCryptoTest, InconsistentTranscriptsAreRefused) {
  const Transcript good = makeTranscript();
  const std::string transcriptError = "Invalid hybrid device-link transcript";
  // Each change breaks either a length or the tie between the bundle and the code. An altered
  // bundle keeps its 1216 bytes but no longer matches the hash in the code.
  const std::vector<std::pair<std::string, std::function<void(Transcript&)>>> cases = {
      {"bundle one byte short", [](Transcript& t) { t.bundle.pop_back(); }},
      {"bundle one byte long", [](Transcript& t) { t.bundle.push_back(0); }},
      {"bundle altered", [](Transcript& t) { t.bundle[40] ^= 1; }},
      {"commitment of another bundle",
       [](Transcript& t) { t.code = DeviceLinkCode::create(Bytes(1216, 3), Bytes(32, 4)); }},
      {"answer one byte short", [](Transcript& t) { t.answer.pop_back(); }},
      {"dh secret 31 bytes", [](Transcript& t) { t.dhSecret.pop_back(); }},
      {"kem secret 33 bytes", [](Transcript& t) { t.kemSecret.push_back(0); }},
  };
  for (const auto& [why, change] : cases) {
    Transcript t = good;
    change(t);
    SCOPED_TRACE(why);
    expectThrowWithText<FormatError>([&] { derive(t); }, transcriptError);
  }
  Transcript badCode = good;
  // '0' is not in the alphabet, so the code fails its own check and the error differs from the one
  // for a bad transcript.
  badCode.code[10] = '0';
  expectThrowWithText<FormatError>([&] { derive(badCode); }, "V2 device-link code required");
}

TEST_F(DeviceLinkCryptoTest, SealedBundleOpensOnlyUnderItsKey) {
  const Bytes key = m_sodium.randomBytes(32);
  const DeviceLinkBundleMap map = {{"userId", "u-1"}, {"deviceId", "d-7"}, {"note", "grüße"}};
  const auto [nonce, ciphertext] = DeviceLinkCrypto::encryptBundle(map, key, m_sodium);
  // The nonce and the ciphertext are handed over as Base64. Decoded, the nonce has the 24 bytes a
  // secretbox takes.
  EXPECT_EQ(base64Decode(nonce).size(), 24u);
  EXPECT_EQ(DeviceLinkCrypto::decryptBundle(ciphertext, key, nonce, m_sodium), map);

  // The sealed text is the compact JSON of the map.
  const Bytes plain = m_sodium.secretBoxDecrypt(base64Decode(ciphertext), base64Decode(nonce), key);
  // The keys come out sorted, although userId was given first, and the umlaut stays as UTF-8.
  EXPECT_EQ(toString(plain), R"({"deviceId":"d-7","note":"grüße","userId":"u-1"})");

  Bytes otherKey = key;
  otherKey[0] ^= 1;
  Bytes altered = base64Decode(ciphertext);
  altered.back() ^= 1;
  Bytes otherNonce = base64Decode(nonce);
  otherNonce[0] ^= 1;
  // A bundle that does not open gives an empty result, not an exception. This holds for a wrong
  // key or nonce and an altered text, and equally for bad Base64 and wrong lengths.
  EXPECT_FALSE(DeviceLinkCrypto::decryptBundle(ciphertext, otherKey, nonce, m_sodium));
  EXPECT_FALSE(DeviceLinkCrypto::decryptBundle(base64Encode(altered), key, nonce, m_sodium));
  EXPECT_FALSE(
      DeviceLinkCrypto::decryptBundle(ciphertext, key, base64Encode(otherNonce), m_sodium));
  EXPECT_FALSE(DeviceLinkCrypto::decryptBundle("not base64!", key, nonce, m_sodium));
  EXPECT_FALSE(DeviceLinkCrypto::decryptBundle(ciphertext, key, "AAAA", m_sodium));
  EXPECT_FALSE(DeviceLinkCrypto::decryptBundle(ciphertext, Bytes(31, 0), nonce, m_sodium));
  EXPECT_FALSE(DeviceLinkCrypto::decryptBundle("", key, nonce, m_sodium));
}

TEST_F(DeviceLinkCryptoTest, OpenedPlaintextMustBeAnObjectOfTexts) {
  const Bytes key = m_sodium.randomBytes(32);
  const Bytes nonce = m_sodium.randomBytes(24);
  // These are sealed under the right key and nonce, so they decrypt properly and can be refused
  // only for their content. One value that is not a text is enough to refuse the whole map.
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"a number value", bytesOf(R"({"a":"x","b":1})")},
      {"a nested object", bytesOf(R"({"a":{}})")},
      {"a null value", bytesOf(R"({"a":null})")},
      {"an array", bytesOf(R"(["a","b"])")},
      {"a text", bytesOf(R"("a")")},
      {"not JSON", bytesOf("{a:b}")},
      {"invalid UTF-8", Bytes{'{', '"', 'a', '"', ':', '"', 0xC3, 0x28, '"', '}'}},
      {"empty", Bytes{}},
  };
  for (const auto& [why, plaintext] : cases) {
    const Bytes box = m_sodium.secretBoxEncrypt(plaintext, nonce, key);
    EXPECT_FALSE(
        DeviceLinkCrypto::decryptBundle(base64Encode(box), key, base64Encode(nonce), m_sodium))
        << why;
  }
  // An empty object is valid and gives an empty map, which is not the same as no result.
  const Bytes empty = m_sodium.secretBoxEncrypt(bytesOf("{}"), nonce, key);
  EXPECT_EQ(
      DeviceLinkCrypto::decryptBundle(base64Encode(empty), key, base64Encode(nonce), m_sodium),
      DeviceLinkBundleMap{});
}

TEST_F(DeviceLinkCryptoTest, ExchangeOpensWithTheSameCodeOnly) {
  const DeviceLinkBundleMap material = {{"userId", "u-1"}, {"identityKey", "aWQ="}};
  // Follows the whole path: offer, code, answer, opened map. The offer has to stay alive from
  // start to end, since it holds the secret keys that the answer is opened with.
  DeviceLinkOffer offer = DeviceLinkOffer::create(m_sodium);
  ASSERT_EQ(offer.bundle().size(), 1216u);
  ASSERT_TRUE(DeviceLinkCode::isValid(offer.code()));
  EXPECT_EQ(offer.serverId(), DeviceLinkCode::fromEphemeralPublicKey(offer.bundle()));

  // The old device reads the code as typed from the formatted display.
  const std::string typed = DeviceLinkCode::normalize(DeviceLinkCode::format(offer.code()));
  // The old device needs only the typed code and the public bundle from the other side.
  const DeviceLinkDelivery delivery =
      answerDeviceLink(typed, offer.bundle(), material, "u-1", m_sodium);
  EXPECT_EQ(base64Decode(delivery.answer).size(), 1120u);

  const auto opened = offer.openAnswer(base64Decode(delivery.answer), delivery.nonce,
                                       delivery.ciphertext, "u-1", m_sodium);
  EXPECT_EQ(opened, material);
}

TEST_F(DeviceLinkCryptoTest, ExchangeFailsWithACodeThatDiffersInOneCharacter) {
  const DeviceLinkBundleMap material = {{"userId", "u-1"}};
  // One character of the secret half: the commitment still matches, the key does not.
  for (size_t pos : {52u, 77u, 103u}) {
    // A new offer for each position, because openAnswer() clears the secrets even when the bundle
    // does not open.
    DeviceLinkOffer offer = DeviceLinkOffer::create(m_sodium);
    std::string wrong = offer.code();
    // 'Z' and 'Y' are both in the alphabet, so the code stays well-formed. At 103 the character
    // carries just one bit of the secret, yet the change still counts because the key takes in the
    // text itself.
    wrong[pos] = wrong[pos] == 'Z' ? 'Y' : 'Z';
    const DeviceLinkDelivery delivery =
        answerDeviceLink(wrong, offer.bundle(), material, "u-1", m_sodium);
    EXPECT_FALSE(offer.openAnswer(base64Decode(delivery.answer), delivery.nonce,
                                  delivery.ciphertext, "u-1", m_sodium))
        << pos;
  }
  // One character of the commitment half: the old device refuses before any key agreement.
  DeviceLinkOffer offer = DeviceLinkOffer::create(m_sodium);
  // Position 5 is in the first 52 characters, which hold the hash of the bundle.
  std::string wrong = offer.code();
  wrong[5] = wrong[5] == 'Z' ? 'Y' : 'Z';
  expectThrowWithText<FormatError>(
      [&] { answerDeviceLink(wrong, offer.bundle(), material, "u-1", m_sodium); },
      "Invalid hybrid device-link transcript");
  // Another account's user id gives another key as well.
  const DeviceLinkDelivery delivery =
      answerDeviceLink(offer.code(), offer.bundle(), material, "u-2", m_sodium);
  // The refused attempt above never reached the offer, so its secrets are still there for this
  // one.
  EXPECT_FALSE(offer.openAnswer(base64Decode(delivery.answer), delivery.nonce, delivery.ciphertext,
                                "u-1", m_sodium));
}

TEST_F(DeviceLinkCryptoTest, OldDeviceRefusesMalformedCodesAndBundles) {
  DeviceLinkOffer offer = DeviceLinkOffer::create(m_sodium);
  const DeviceLinkBundleMap material = {{"a", "b"}};
  // One character short, one too many, one outside the alphabet, and nothing at all.
  for (const std::string& bad : {offer.code().substr(0, 103), offer.code() + "A",
                                 offer.code().substr(0, 103) + "1", std::string()}) {
    expectThrowWithText<FormatError>(
        [&] { answerDeviceLink(bad, offer.bundle(), material, "u", m_sodium); },
        "V2 device-link code required");
  }
  // The code is in order here, so the error is the one for the transcript.
  Bytes shortBundle = offer.bundle();
  shortBundle.pop_back();
  expectThrowWithText<FormatError>(
      [&] { answerDeviceLink(offer.code(), shortBundle, material, "u", m_sodium); },
      "Invalid hybrid device-link transcript");
}

TEST_F(DeviceLinkCryptoTest, NewDeviceSecretsAreClearedOnEveryWayOut) {
  const DeviceLinkBundleMap material = {{"a", "b"}};
  // Reads only the code and the public bundle, and takes the offer as const, so answering leaves
  // its secrets in place.
  auto answerFor = [&](const DeviceLinkOffer& offer) {
    return answerDeviceLink(offer.code(), offer.bundle(), material, "u", m_sodium);
  };

  {  // Success.
    DeviceLinkOffer offer = DeviceLinkOffer::create(m_sodium);
    ASSERT_TRUE(offer.hasSecrets());
    // The answer has to be made before openAnswer(), which empties the code.
    const auto d = answerFor(offer);
    EXPECT_TRUE(offer.openAnswer(base64Decode(d.answer), d.nonce, d.ciphertext, "u", m_sodium));
    EXPECT_FALSE(offer.hasSecrets());
    EXPECT_TRUE(offer.code().empty());
    EXPECT_EQ(offer.bundle().size(), 1216u);  // public, kept
    // A second answer cannot be opened with secrets that are gone.
    expectThrowWithText<StateError>(
        [&] { offer.openAnswer(base64Decode(d.answer), d.nonce, d.ciphertext, "u", m_sodium); },
        "Device-link secrets already cleared");
  }
  {  // The bundle does not open.
    DeviceLinkOffer offer = DeviceLinkOffer::create(m_sodium);
    const auto d = answerFor(offer);
    // The user id differs from the one used for sealing, so the derived key does not fit.
    EXPECT_FALSE(
        offer.openAnswer(base64Decode(d.answer), d.nonce, d.ciphertext, "other", m_sodium));
    EXPECT_FALSE(offer.hasSecrets());
  }
  {  // An answer of the wrong size throws, and still clears.
    DeviceLinkOffer offer = DeviceLinkOffer::create(m_sodium);
    // 1119 is one byte short of an answer. The error speaks of the transcript, although the empty
    // nonce and ciphertext could not be opened either.
    expectThrowWithText<FormatError>(
        [&] { offer.openAnswer(Bytes(1119, 1), "", "", "u", m_sodium); },
        "Invalid hybrid device-link transcript");
    EXPECT_FALSE(offer.hasSecrets());
  }
  {  // Moving hands the secrets over; clear() drops them.
    DeviceLinkOffer first = DeviceLinkOffer::create(m_sodium);
    // After the move only one object holds the secrets, so clearing that one is enough.
    DeviceLinkOffer second = std::move(first);
    EXPECT_FALSE(first.hasSecrets());  // NOLINT(bugprone-use-after-move): moved-from is defined
    EXPECT_TRUE(second.hasSecrets());
    second.clear();
    EXPECT_FALSE(second.hasSecrets());
  }
}

}  // namespace
}  // namespace varnel
