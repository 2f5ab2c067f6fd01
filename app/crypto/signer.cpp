/*
 * Signs and verifies with ML-DSA-65 and builds the exact bytes that packet signatures and leaf
 * hashes cover. Signer holds an optional key pair and works on base64 text, while the adapter
 * below it calls the library with one fixed context label. Signing needs a key pair to be set
 * first; verifying takes the public key as an argument and needs none. Signing and verifying a
 * packet share packetSignatureInput, so a change there affects both sides at once.
 */
#include "crypto/signer.h"


#include <exception>
#include <initializer_list>

#include "core/errors.h"
#include "core/hash.h"
#include "core/labels.h"
#include "pqc/mldsa65.h"

namespace varnel {
namespace {

// Each item as its 8-byte big-endian UTF-8 length followed by its bytes, nothing in between.
Bytes lengthPrefixed(std::initializer_list<std::string_view> items) {
  // The lengths keep item borders distinct: "ab","c" and "a","bc" give different bytes. An empty
  // item still adds its eight length bytes, so "ab","" takes 10 + 8 = 18.
  size_t total = 0;
  for (auto item : items) total += 8 + item.size();
  Bytes out;
  out.reserve(total);
  for (auto item : items) {
    putU64(out, item.size());
    append(out, asBytes(item));
  }
  return out;
}

}  // namespace

std::string toString(MLDSAMode mode) {
  switch (mode) {
    case MLDSAMode::level3:
      return "MLDSAMode.level3";
  }
  return "MLDSAMode.unknown";
}

// Hashes the raw key bytes, not their base64 text, and gives 64 hex characters.
std::string MLDSAKeyPair::fingerprintOf(ByteView publicKey) { return hexEncode(sha256(publicKey)); }

// Holds the private key in plain base64. The names differ from the public_key and private_key of
// the adapter's JSON, so one form cannot be read as the other.
OrderedJson MLDSAKeyPair::toJson() const {
  OrderedJson j = OrderedJson::object();
  j["publicKey"] = base64Encode(publicKey);
  j["privateKey"] = base64Encode(privateKey);
  j["keyFingerprint"] = keyFingerprint;
  return j;
}

MLDSAKeyPair MLDSAKeyPair::fromJson(const OrderedJson& json) {
  const std::string pub = requireString(json, "publicKey");
  std::string priv = requireString(json, "privateKey");
  std::string fingerprint = requireString(json, "keyFingerprint");
  MLDSAKeyPair kp{base64Decode(pub), base64Decode(priv), std::move(fingerprint)};
  // Wipes the local base64 copy once it is decoded; the caller's json still holds its own.
  secureWipe(priv);
  return kp;
}

OrderedJson PqSignatureAdapter::generateKeyPair() const {
  auto kp = pqc::mldsa65::keygen();
  OrderedJson j = OrderedJson::object();
  j["public_key"] = base64Encode(kp.publicKey);
  j["private_key"] = base64Encode(kp.secretKey);
  // Must follow the encoding above. The returned JSON still carries the key as text, which
  // Signer::generateKeyPair wipes after use.
  secureWipe(kp.secretKey);
  return j;
}

std::string PqSignatureAdapter::sign(ByteView secretKey, ByteView message) const {
  // The context is part of what is signed, so both verify overloads must pass the same label or no
  // signature would match.
  return base64Encode(pqc::mldsa65::sign(secretKey, message, labels::bytes(labels::kMlDsaContext)));
}

bool PqSignatureAdapter::verify(ByteView publicKey, ByteView message, ByteView signature) const {
  // Wrong lengths are answered with false before the library sees them, and a library exception
  // below also means false.
  if (publicKey.size() != MLDSAKeyPair::kPublicKeyBytes || signature.size() != kSignatureBytes) {
    return false;
  }
  try {
    return pqc::mldsa65::verify(publicKey, message, labels::bytes(labels::kMlDsaContext),
                                signature);
  } catch (const std::exception&) {
    return false;
  }
}

// Expanding once lets many signatures of one key be checked without repeating that work. A key of
// the wrong length gives nullptr, so test the result before passing it to the other verify.
std::shared_ptr<const pqc::mldsa65::ExpandedPublicKey> PqSignatureAdapter::expand(
    ByteView publicKey) {
  if (publicKey.size() != MLDSAKeyPair::kPublicKeyBytes) return nullptr;
  return pqc::mldsa65::expandPublicKey(publicKey);
}

bool PqSignatureAdapter::verify(const pqc::mldsa65::ExpandedPublicKey& key, ByteView message,
                                ByteView signature) const {
  if (signature.size() != kSignatureBytes) return false;
  return pqc::mldsa65::verify(key, message, labels::bytes(labels::kMlDsaContext), signature);
}

void Signer::generateKeyPair() {
  OrderedJson generated = m_adapter.generateKeyPair();
  // A reference, so that the wipe below clears the text inside the JSON and not a copy. It stays
  // valid because the later lookup finds an existing name and inserts nothing.
  std::string& priv = generated["private_key"].get_ref<std::string&>();
  MLDSAKeyPair kp;
  kp.publicKey = base64Decode(generated["public_key"].get<std::string>());
  kp.privateKey = base64Decode(priv);
  kp.keyFingerprint = MLDSAKeyPair::fingerprintOf(kp.publicKey);
  secureWipe(priv);
  // The pair is installed only when complete, so an exception before this point leaves the earlier
  // one in place.
  setKeyPair(std::move(kp));
}

std::optional<std::string> Signer::publicKeyBase64() const {
  if (!m_keyPair) return std::nullopt;
  return base64Encode(m_keyPair->publicKey);
}

std::string Signer::signBytes(ByteView bytes) const {
  if (!m_keyPair) throw CryptoException("No ML-DSA key pair loaded");
  return m_adapter.sign(m_keyPair->privateKey, bytes);
}

bool Signer::verifyBytes(ByteView bytes, std::string_view publicKeyBase64,
                         std::string_view signatureBase64) const {
  // Decoding happens outside the adapter's try block, so a decoding error reaches the caller,
  // while a wrong length gives false.
  const Bytes publicKey = base64Decode(publicKeyBase64);
  const Bytes signature = base64Decode(signatureBase64);
  return m_adapter.verify(publicKey, bytes, signature);
}

Bytes Signer::packetSignatureInput(std::string_view chatId, std::string_view ciphertext,
                                   std::string_view nonce, std::string_view previousMessageHash,
                                   std::string_view senderDeviceId, std::string_view senderId,
                                   std::string_view senderKeyBlob) {
  // The fifth common item is always empty; it keeps the layout of the older packet form.
  if (senderDeviceId.empty()) {
    // Without a device id the input has six items, 6 * 8 = 48 length bytes plus the texts, and
    // senderKeyBlob is ignored. The item order differs from the parameter order and must stay, or
    // existing signatures stop matching.
    return lengthPrefixed({chatId, senderId, ciphertext, nonce, "", previousMessageHash});
  }
  // With a device id there are nine items, 72 length bytes plus the texts. The leading label sets
  // this layout apart, and the device id and key blob become part of what is signed.
  return lengthPrefixed({labels::kPacketSignatureLabel, senderDeviceId, senderKeyBlob, chatId,
                         senderId, ciphertext, nonce, "", previousMessageHash});
}

OrderedJson Signer::signMessage(std::string_view chatId, std::string_view ciphertext,
                                std::string_view nonce, std::string_view previousMessageHash,
                                std::string_view senderDeviceId, std::string_view senderId,
                                std::string_view senderKeyBlob) const {
  if (!m_keyPair) throw CryptoException("No ML-DSA key pair loaded");
  const Bytes input = packetSignatureInput(chatId, ciphertext, nonce, previousMessageHash,
                                           senderDeviceId, senderId, senderKeyBlob);
  OrderedJson j = OrderedJson::object();
  j["signature"] = signBytes(input);
  // Uses the same condition as packetSignatureInput, so the name tells which layout was signed.
  // Change both together.
  j["signing_key_algo"] = senderDeviceId.empty() ? "ML-DSA-65" : "ML-DSA-65-v2";
  j["sender_key_fingerprint"] = m_keyPair->keyFingerprint;
  return j;
}

bool Signer::verifyMessageSignature(std::string_view chatId, std::string_view ciphertext,
                                    std::string_view nonce, std::string_view previousMessageHash,
                                    std::string_view senderDeviceId, std::string_view senderId,
                                    std::string_view senderKeyBlob,
                                    std::string_view publicKeyBase64,
                                    std::string_view signatureBase64) const {
  // The layout follows from senderDeviceId, not from an algorithm name. All seven values must
  // equal those given to signMessage, character for character.
  const Bytes input = packetSignatureInput(chatId, ciphertext, nonce, previousMessageHash,
                                           senderDeviceId, senderId, senderKeyBlob);
  return verifyBytes(input, publicKeyBase64, signatureBase64);
}

std::string Signer::computeLeafHash(std::string_view messageId, std::string_view senderId,
                                    std::string_view ciphertext, std::string_view nonce,
                                    std::string_view signature,
                                    std::string_view previousMessageHash) {
  // Covers the signature and the previous message's hash, so changing either changes this hash
  // too. The texts are hashed as passed, without decoding, so another encoding of the same
  // ciphertext gives another hash.
  return hexEncode(sha256(
      lengthPrefixed({messageId, senderId, ciphertext, nonce, signature, previousMessageHash})));
}

}  // namespace varnel
