/*
 * Hands a map of texts from an old device to a new one, sealed under a key that both derive from
 * an exchange tied to a link code. The new device creates an offer whose code joins a hash of its
 * public bundle with a secret. The old device checks the bundle against that hash, adds its own
 * key pair and encapsulation, and seals the map. openAnswer then derives the key from the other
 * side and opens it. Both ends call deriveKey, so code, bundle, answer and user id must agree
 * exactly. An offer is used up by its first openAnswer.
 */
#include "crypto/device_link.h"

#include <exception>

#include "core/encoding.h"
#include "core/errors.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/labels.h"

namespace varnel {

namespace {

constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr const char* kCodeRequired = "V2 device-link code required";
constexpr const char* kInvalidTranscript = "Invalid hybrid device-link transcript";

// Must accept the same characters as the alphabet above; the digits 0, 1, 8 and 9 are not among
// them.
bool isCodeChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// DeviceLinkCode

std::string DeviceLinkCode::base32Encode(ByteView bytes) {
  std::string out;
  // Rounds up to whole characters: 32 bytes give (256 + 4) / 5 = 52, the length of one half of the
  // code.
  out.reserve((bytes.size() * 8 + 4) / 5);
  // Only the pending bits (at most 12) are kept, so the accumulator never grows with the input.
  uint32_t accumulator = 0;
  unsigned pending = 0;
  for (uint8_t byte : bytes) {
    // At most 4 bits are left over when a new byte arrives, so 12 bits hold everything still to be
    // written.
    accumulator = ((accumulator << 8) | byte) & 0xFFFu;
    pending += 8;
    while (pending >= 5) {
      out.push_back(kBase32Alphabet[(accumulator >> (pending - 5)) & 0x1Fu]);
      pending -= 5;
    }
  }
  // Pads the remaining bits with zeros on the right. For the single byte 0xFF the loop writes "7"
  // and leaves 111, which becomes 11100 = 28, or "4", so the result is "74".
  if (pending > 0) {
    out.push_back(kBase32Alphabet[(accumulator << (5 - pending)) & 0x1Fu]);
  }
  return out;
}

std::string DeviceLinkCode::fromEphemeralPublicKey(ByteView bundle) {
  // The 32-byte hash encodes to exactly 52 characters, so the cut drops nothing and the id carries
  // the whole hash.
  return base32Encode(sha256(bundle)).substr(0, kServerIdLength);
}

std::string DeviceLinkCode::create(ByteView bundle, ByteView secret) {
  // Only 32 bytes encode to the 52 characters that bring the code to its full 104.
  if (secret.size() != kSecretBytes) throw ArgumentError("QR secret must be 32 bytes");
  // The code carries the secret: it is built in one buffer of its final size, and the secret's
  // own encoding is wiped, so no freed copy of it is left behind.
  std::string encodedSecret = base32Encode(secret);
  WipeOnExit wipe{&encodedSecret};
  std::string code;
  code.reserve(kLength);
  code.append(fromEphemeralPublicKey(bundle));
  code.append(encodedSecret);
  return code;
}

// Checks form only, not whether the code belongs to a bundle. Lower case and hyphens fail, so
// typed or formatted input has to go through normalize first.
bool DeviceLinkCode::isValid(std::string_view code) {
  if (code.size() != kLength) return false;
  for (char c : code) {
    if (!isCodeChar(c)) return false;
  }
  return true;
}

std::string DeviceLinkCode::serverId(std::string_view code) {
  if (!isValid(code)) throw FormatError(kCodeRequired);
  return std::string(code.substr(0, kServerIdLength));
}

std::string DeviceLinkCode::normalize(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    // Characters outside the alphabet are dropped, not replaced by similar ones: "a0b-2" becomes
    // "AB2". A mistyped 0 therefore leaves the code too short for isValid.
    if (isCodeChar(upper)) out.push_back(upper);
  }
  return out;
}

std::string DeviceLinkCode::format(std::string_view code) {
  // Reserved up front: a growing buffer would leave freed copies of the code's secret half.
  std::string out;
  // A full code has 26 groups and 25 hyphens, 129 characters in all, and 104 + 26 = 130 are
  // reserved.
  out.reserve(code.size() + code.size() / 4);
  for (size_t i = 0; i < code.size(); i += 4) {
    if (i > 0) out.push_back('-');
    out.append(code.substr(i, 4));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// DeviceLinkCrypto

Bytes DeviceLinkCrypto::deriveKey(ByteView kemSecret, std::string_view code, ByteView bundle,
                                  ByteView answer, ByteView dhSecret,
                                  const SodiumProvider& provider, std::string_view userId) {
  // Throws on a malformed code, so the substr calls below can rely on 104 characters.
  const std::string serverId = DeviceLinkCode::serverId(code);
  // With every length fixed, the parts joined below have known boundaries. Comparing the hash ties
  // the key to the very bundle that the code names.
  if (dhSecret.size() != 32 || kemSecret.size() != 32 || bundle.size() != kBundleBytes ||
      answer.size() != kAnswerBytes || DeviceLinkCode::fromEphemeralPublicKey(bundle) != serverId) {
    throw FormatError(kInvalidTranscript);
  }

  Bytes ikm;
  WipeOnExit wipe{&ikm};
  // Reserving the full 116 bytes (32 + 32 + 52) keeps the buffer from being moved while it grows,
  // which would leave secret bytes in freed memory that the wipe does not reach.
  ikm.reserve(dhSecret.size() + kemSecret.size() + DeviceLinkCode::kServerIdLength);
  append(ikm, dhSecret);
  append(ikm, kemSecret);
  append(ikm, asBytes(code.substr(DeviceLinkCode::kServerIdLength)));

  const Bytes salt = sha256(labels::bytes(labels::kDeviceLinkSaltLabel));
  // The public values go into the info, and of the code only its first half; the secret half is in
  // the key material above. Changing the order or encoding of these items on one device gives it a
  // different key.
  OrderedJson infoItems = OrderedJson::array();
  infoItems.push_back(std::string(labels::kDeviceLinkDirectionLabel));
  infoItems.push_back(std::string(userId));
  infoItems.push_back(serverId);
  infoItems.push_back(base64Encode(bundle));
  infoItems.push_back(base64Encode(answer));
  const std::string info = compactJson(infoItems);

  return provider.hkdf(ikm, kKeyBytes, ByteView(salt), asBytes(info));
}

std::pair<std::string, std::string> DeviceLinkCrypto::encryptBundle(
    const DeviceLinkBundleMap& map, ByteView key, const SodiumProvider& provider) {
  OrderedJson object = OrderedJson::object();
  for (const auto& [k, v] : map) object[k] = v;
  std::string plaintext = compactJson(object);
  const Bytes nonce = provider.randomBytes(SodiumProvider::kSecretBoxNonceBytes);
  Bytes sealed;
  try {
    sealed = provider.secretBoxEncrypt(asBytes(plaintext), nonce, key);
  } catch (...) {
    // The serialized text holds the material being sent, so it is wiped on the failing path as
    // well before the error travels on.
    secureWipe(plaintext);
    throw;
  }
  secureWipe(plaintext);
  return {base64Encode(nonce), base64Encode(sealed)};
}

std::optional<DeviceLinkBundleMap> DeviceLinkCrypto::decryptBundle(std::string_view ciphertext,
                                                                   ByteView key,
                                                                   std::string_view nonce,
                                                                   const SodiumProvider& provider) {
  Bytes plaintext;
  WipeOnExit wipe{&plaintext};
  // Exceptions from decrypting or parsing end in the same nullopt as the explicit checks, so the
  // caller cannot tell a wrong key from altered data.
  try {
    const auto sealed = tryBase64Decode(ciphertext);
    const auto nonceBytes = tryBase64Decode(nonce);
    if (!sealed || !nonceBytes) return std::nullopt;
    plaintext = provider.secretBoxDecrypt(*sealed, *nonceBytes, key);
    const std::string_view text(reinterpret_cast<const char*>(plaintext.data()), plaintext.size());
    if (!isValidUtf8(text)) return std::nullopt;
    const auto json = tryParseJson(text);
    if (!json || !json->is_object()) return std::nullopt;
    DeviceLinkBundleMap map;
    for (const auto& [k, v] : json->items()) {
      // One value that is not text rejects the whole map; a partly filled one is not returned.
      if (!v.is_string()) return std::nullopt;
      map[k] = v.get<std::string>();
    }
    return map;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ---------------------------------------------------------------------------------------------
// DeviceLinkOffer

DeviceLinkOffer DeviceLinkOffer::create(const SodiumProvider& provider) {
  DeviceLinkOffer offer;
  SodiumProvider::KeyPair x25519;
  KemKeyPair kem;
  Bytes secret;
  // Whatever has not moved into the offer when a step throws is zeroed here.
  WipeOnExit wipe{&secret, &x25519.secretKey, &kem.secretKey};
  x25519 = provider.generateX25519KeyPair();
  kem = PqKem::generateKeyPair();
  secret = provider.randomBytes(DeviceLinkCode::kSecretBytes);

  offer.m_x25519SecretKey = std::move(x25519.secretKey);
  offer.m_kemSecretKey = std::move(kem.secretKey);
  // The X25519 key comes first because answerDeviceLink splits the bundle at that key's length.
  offer.m_bundle = concat({x25519.publicKey, kem.publicKey});
  // Comes last because the code hashes the finished bundle. From here on the secret is kept only
  // as the second half of the code.
  offer.m_code = DeviceLinkCode::create(offer.m_bundle, secret);
  return offer;
}

DeviceLinkOffer::DeviceLinkOffer(DeviceLinkOffer&& other) noexcept
    : m_code(std::move(other.m_code)),
      m_bundle(std::move(other.m_bundle)),
      m_x25519SecretKey(std::move(other.m_x25519SecretKey)),
      m_kemSecretKey(std::move(other.m_kemSecretKey)) {
  // A moved-from string may still hold its old characters, so the source is cleared explicitly.
  // Its empty keys then also mark it as having no secrets.
  other.clear();
}

DeviceLinkOffer& DeviceLinkOffer::operator=(DeviceLinkOffer&& other) noexcept {
  if (this != &other) {
    // The old secrets are wiped before the assignments, which could otherwise release their
    // buffers with the contents intact. The self-assignment test keeps an offer from erasing
    // itself.
    clear();
    m_code = std::move(other.m_code);
    m_bundle = std::move(other.m_bundle);
    m_x25519SecretKey = std::move(other.m_x25519SecretKey);
    m_kemSecretKey = std::move(other.m_kemSecretKey);
    other.clear();
  }
  return *this;
}

DeviceLinkOffer::~DeviceLinkOffer() { clear(); }

void DeviceLinkOffer::clear() {
  // Wiping has to precede clear(), which only sets the size to zero and leaves the bytes in the
  // buffer.
  secureWipe(m_x25519SecretKey);
  secureWipe(m_kemSecretKey);
  secureWipe(m_code);
  m_x25519SecretKey.clear();
  m_kemSecretKey.clear();
  m_code.clear();
}

std::optional<DeviceLinkBundleMap> DeviceLinkOffer::openAnswer(ByteView answer,
                                                               std::string_view nonce,
                                                               std::string_view ciphertext,
                                                               std::string_view userId,
                                                               const SodiumProvider& provider) {
  Bytes dhSecret;
  Bytes kemSecret;
  Bytes key;
  // Declared ahead of the checks, so even an answer of the wrong size uses up the offer, and
  // another attempt needs a new one.
  struct ClearOnExit {
    DeviceLinkOffer* offer;
    ~ClearOnExit() { offer->clear(); }
  } clearOffer{this};
  WipeOnExit wipe{&dhSecret, &kemSecret, &key};

  if (m_x25519SecretKey.empty() || m_kemSecretKey.empty()) {
    throw StateError("Device-link secrets already cleared");
  }
  if (answer.size() != DeviceLinkCrypto::kAnswerBytes) throw FormatError(kInvalidTranscript);

  dhSecret = provider.scalarmult(m_x25519SecretKey, answer.first(SodiumProvider::kX25519KeyBytes));
  // Under the ML-KEM standard, an altered ciphertext of the right length yields a different secret
  // instead of an error. It then shows up as a bundle that does not open.
  kemSecret = PqKem::decapsulate(answer.subspan(SodiumProvider::kX25519KeyBytes), m_kemSecretKey);
  key =
      DeviceLinkCrypto::deriveKey(kemSecret, m_code, m_bundle, answer, dhSecret, provider, userId);
  return DeviceLinkCrypto::decryptBundle(ciphertext, key, nonce, provider);
}

// ---------------------------------------------------------------------------------------------
// The old device's side

DeviceLinkDelivery answerDeviceLink(std::string_view code, ByteView bundle,
                                    const DeviceLinkBundleMap& map, std::string_view userId,
                                    const SodiumProvider& provider) {
  const std::string serverId = DeviceLinkCode::serverId(code);
  // deriveKey makes the same check, but only after the exchange; doing it here stops a mismatched
  // bundle before any key is generated.
  if (bundle.size() != DeviceLinkCrypto::kBundleBytes ||
      DeviceLinkCode::fromEphemeralPublicKey(bundle) != serverId) {
    throw FormatError(kInvalidTranscript);
  }

  SodiumProvider::KeyPair own;
  KemEncapsulation encapsulation;
  Bytes dhSecret;
  Bytes key;
  // The guard holds pointers, so it wipes whatever these objects contain on leaving, including
  // after an exception halfway through.
  WipeOnExit wipe{&own.secretKey, &encapsulation.sharedSecret, &dhSecret, &key};

  own = provider.generateX25519KeyPair();
  dhSecret = provider.scalarmult(own.secretKey, bundle.first(SodiumProvider::kX25519KeyBytes));
  encapsulation = PqKem::encapsulate(bundle.subspan(SodiumProvider::kX25519KeyBytes));
  // The order must match the split in openAnswer. These raw bytes, not their base64 form, go into
  // deriveKey on both devices.
  const Bytes answer = concat({own.publicKey, encapsulation.ciphertext});
  key = DeviceLinkCrypto::deriveKey(encapsulation.sharedSecret, code, bundle, answer, dhSecret,
                                    provider, userId);
  auto [nonce, ciphertext] = DeviceLinkCrypto::encryptBundle(map, key, provider);
  return {base64Encode(answer), std::move(nonce), std::move(ciphertext)};
}

}  // namespace varnel
