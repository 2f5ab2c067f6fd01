#pragma once
// The device's ML-DSA-65 key and the signer built on it: raw signatures over pre-key bundle
// entries, signatures over message packets, and the chain hash that links a chat's messages.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/encoding.h"
#include "core/json.h"

namespace pqc::mldsa65 {
struct ExpandedPublicKey;
}

namespace varnel {

enum class MLDSAMode { level3 };
std::string toString(MLDSAMode mode);  // "MLDSAMode.level3"

struct MLDSAKeyPair {
  static constexpr size_t kPublicKeyBytes = 1952;
  static constexpr size_t kPrivateKeyBytes = 4032;

  Bytes publicKey;
  Bytes privateKey;
  std::string keyFingerprint;  // lower-case hex SHA-256 of publicKey

  static std::string fingerprintOf(ByteView publicKey);

  // {"publicKey", "privateKey", "keyFingerprint"}; fromJson takes the fingerprint as stored.
  OrderedJson toJson() const;
  static MLDSAKeyPair fromJson(const OrderedJson& json);
};

// ML-DSA-65 under the app's fixed signature context, with hedged signing.
class PqSignatureAdapter {
 public:
  static constexpr size_t kSignatureBytes = 3309;

  explicit PqSignatureAdapter(MLDSAMode mode = MLDSAMode::level3) : m_mode(mode) {}
  MLDSAMode mode() const { return m_mode; }

  // {"public_key", "private_key"}, both base64.
  OrderedJson generateKeyPair() const;
  // Base64 of the signature; two signatures of one message differ.
  std::string sign(ByteView secretKey, ByteView message) const;
  // False for any malformed key or signature; never throws.
  bool verify(ByteView publicKey, ByteView message, ByteView signature) const;
  // A public key made ready for many verifications; null for a key of the wrong length. What
  // verify derives from the key alone is then derived once, not per signature.
  static std::shared_ptr<const pqc::mldsa65::ExpandedPublicKey> expand(ByteView publicKey);
  // verify under the key that `key` was expanded from, with the same results.
  bool verify(const pqc::mldsa65::ExpandedPublicKey& key, ByteView message,
              ByteView signature) const;

 private:
  MLDSAMode m_mode;
};

class Signer {
 public:
  Signer() : m_adapter(m_mode) {}
  ~Signer() { wipeKeyPair(); }
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  MLDSAMode mode() const { return m_mode; }
  const PqSignatureAdapter& adapter() const { return m_adapter; }

  // Absent until generateKeyPair runs or the owner assigns a stored key pair.
  const std::optional<MLDSAKeyPair>& keyPair() const { return m_keyPair; }
  // The private key of the pair it replaces is wiped.
  void setKeyPair(std::optional<MLDSAKeyPair> keyPair) {
    wipeKeyPair();
    m_keyPair = std::move(keyPair);
  }

  void generateKeyPair();
  std::optional<std::string> publicKeyBase64() const;

  // CryptoException "No ML-DSA key pair loaded" without a key pair.
  std::string signBytes(ByteView bytes) const;
  // FormatError for text that is not base64; false for every other failure.
  bool verifyBytes(ByteView bytes, std::string_view publicKeyBase64,
                   std::string_view signatureBase64) const;

  // {"signature", "signing_key_algo", "sender_key_fingerprint"}, to be merged into the packet.
  // Every argument is the text exactly as it travels; an absent sender key blob is "".
  OrderedJson signMessage(std::string_view chatId, std::string_view ciphertext,
                          std::string_view nonce, std::string_view previousMessageHash,
                          std::string_view senderDeviceId, std::string_view senderId,
                          std::string_view senderKeyBlob) const;
  bool verifyMessageSignature(std::string_view chatId, std::string_view ciphertext,
                              std::string_view nonce, std::string_view previousMessageHash,
                              std::string_view senderDeviceId, std::string_view senderId,
                              std::string_view senderKeyBlob, std::string_view publicKeyBase64,
                              std::string_view signatureBase64) const;

  // The bytes a packet signature covers: length-prefixed items, with the version label, the
  // device id and the sender key blob in front when the device id is not empty.
  static Bytes packetSignatureInput(std::string_view chatId, std::string_view ciphertext,
                                    std::string_view nonce, std::string_view previousMessageHash,
                                    std::string_view senderDeviceId, std::string_view senderId,
                                    std::string_view senderKeyBlob);

  // Lower-case hex SHA-256 over the length-prefixed items of one sent message.
  static std::string computeLeafHash(std::string_view messageId, std::string_view senderId,
                                     std::string_view ciphertext, std::string_view nonce,
                                     std::string_view signature,
                                     std::string_view previousMessageHash);

 private:
  void wipeKeyPair() {
    if (m_keyPair) secureWipe(m_keyPair->privateKey);
    m_keyPair.reset();
  }

  MLDSAMode m_mode = MLDSAMode::level3;
  PqSignatureAdapter m_adapter;
  std::optional<MLDSAKeyPair> m_keyPair;
};

}  // namespace varnel
