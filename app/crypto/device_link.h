#pragma once
// Linking a new device: the link code the new device shows, the key both devices derive from a
// hybrid (X25519 + ML-KEM-768) exchange bound to that code, and the sealed bundle the old
// device sends through the server.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/encoding.h"
#include "crypto/pq_kem.h"
#include "crypto/sodium_provider.h"

namespace varnel {

// The 104-character code: the first half commits to the new device's ephemeral bundle and names
// the server session, the second half is a secret that only travels by QR code or by hand.
class DeviceLinkCode {
 public:
  static constexpr size_t kLength = 104;
  static constexpr size_t kServerIdLength = 52;
  static constexpr size_t kSecretBytes = 32;

  // ArgumentError "QR secret must be 32 bytes" for any other secret length.
  static std::string create(ByteView bundle, ByteView secret);
  // The first 52 base32 characters of SHA-256(bundle); the bundle's size is not checked here.
  static std::string fromEphemeralPublicKey(ByteView bundle);
  // RFC 4648 alphabet, most significant bits first, zero bits fill the last group, no padding.
  static std::string base32Encode(ByteView bytes);
  static bool isValid(std::string_view code);
  // FormatError "V2 device-link code required" for a code that is not valid.
  static std::string serverId(std::string_view code);
  // Upper-cases and drops everything outside A-Z and 2-7 (blanks, hyphens, line breaks).
  static std::string normalize(std::string_view input);
  // Groups of four joined by "-"; the last group is shorter when the length demands it.
  static std::string format(std::string_view code);
};

// The material that is sealed for the new device: text keys to text values.
using DeviceLinkBundleMap = std::map<std::string, std::string>;

class DeviceLinkCrypto {
 public:
  static constexpr size_t kBundleBytes = SodiumProvider::kX25519KeyBytes + PqKem::kPublicKeyBytes;
  static constexpr size_t kAnswerBytes = SodiumProvider::kX25519KeyBytes + PqKem::kCiphertextBytes;
  static constexpr size_t kKeyBytes = 32;

  // The link key. FormatError "V2 device-link code required" for an invalid code, "Invalid
  // hybrid device-link transcript" for a wrong size or a bundle the code does not commit to.
  static Bytes deriveKey(ByteView kemSecret, std::string_view code, ByteView bundle,
                         ByteView answer, ByteView dhSecret, const SodiumProvider& provider,
                         std::string_view userId);

  // (base64 nonce, base64 ciphertext) of the map's compact JSON under a fresh nonce.
  static std::pair<std::string, std::string> encryptBundle(const DeviceLinkBundleMap& map,
                                                           ByteView key,
                                                           const SodiumProvider& provider);
  // The map, or nullopt on any failure (bad base64, wrong key or altered data, bad UTF-8 or
  // JSON, a value that is not text). Never throws.
  static std::optional<DeviceLinkBundleMap> decryptBundle(std::string_view ciphertext, ByteView key,
                                                          std::string_view nonce,
                                                          const SodiumProvider& provider);
};

// The new device's side of one link attempt. It owns the ephemeral secrets and zeroes them on
// every way out: after openAnswer (whatever its outcome), on clear() and on destruction.
class DeviceLinkOffer {
 public:
  // Fresh X25519 and ML-KEM-768 key pairs and a fresh 32-byte secret.
  static DeviceLinkOffer create(const SodiumProvider& provider);

  DeviceLinkOffer(const DeviceLinkOffer&) = delete;
  DeviceLinkOffer& operator=(const DeviceLinkOffer&) = delete;
  DeviceLinkOffer(DeviceLinkOffer&& other) noexcept;
  DeviceLinkOffer& operator=(DeviceLinkOffer&& other) noexcept;
  ~DeviceLinkOffer();

  const std::string& code() const { return m_code; }
  std::string serverId() const { return DeviceLinkCode::serverId(m_code); }
  const Bytes& bundle() const { return m_bundle; }  // public: X25519 key | ML-KEM key
  bool hasSecrets() const { return !m_x25519SecretKey.empty() || !m_kemSecretKey.empty(); }

  // Runs the new device's half of the key agreement on the old device's answer and opens the
  // sealed bundle (nonce and ciphertext in base64). Nullopt when the bundle does not open.
  // FormatError "Invalid hybrid device-link transcript" for an answer of the wrong size, and
  // StateError "Device-link secrets already cleared" once the secrets are gone. Every secret of
  // this attempt (both secret keys, both shared secrets, the link key) is zeroed before it
  // returns or throws, so an offer opens at most one answer.
  std::optional<DeviceLinkBundleMap> openAnswer(ByteView answer, std::string_view nonce,
                                                std::string_view ciphertext,
                                                std::string_view userId,
                                                const SodiumProvider& provider);

  // Zeroes and forgets the secret keys; the code is forgotten too, the bundle is kept.
  void clear();

 private:
  DeviceLinkOffer() = default;

  std::string m_code;
  Bytes m_bundle;
  Bytes m_x25519SecretKey;
  Bytes m_kemSecretKey;
};

// What the old device sends back: its answer (X25519 public key | ML-KEM ciphertext) and the
// sealed bundle, all base64.
struct DeviceLinkDelivery {
  std::string answer;
  std::string nonce;
  std::string ciphertext;
};

// The old device's side: checks the bundle against the code's commitment, runs the key
// agreement, seals `map` and zeroes its own ephemeral secret, both shared secrets and the link
// key. FormatError "V2 device-link code required" for an invalid code and "Invalid hybrid
// device-link transcript" for a bundle of the wrong size or one the code does not commit to;
// no key agreement happens with such a bundle.
DeviceLinkDelivery answerDeviceLink(std::string_view code, ByteView bundle,
                                    const DeviceLinkBundleMap& map, std::string_view userId,
                                    const SodiumProvider& provider);

}  // namespace varnel
