#include "crypto/key_bundle.h"

#include "crypto/sodium_provider.h"

namespace varnel {

OrderedJson PreKey::toJson() const {
  OrderedJson j = OrderedJson::object();
  j["id"] = id;
  j["publicKey"] = base64Encode(publicKey);
  if (privateKey) j["privateKey"] = base64Encode(*privateKey);
  return j;
}

std::string PreKey::toString() const { return "PreKey(id: " + std::to_string(id) + ")"; }

OrderedJson SignedPreKey::toJson() const {
  OrderedJson j = OrderedJson::object();
  j["preKey"] = preKey.toJson();
  j["signature"] = base64Encode(signature);
  return j;
}

std::string SignedPreKey::toString() const {
  return "SignedPreKey(id: " + std::to_string(preKey.id) + ")";
}

OrderedJson KeyBundle::toJson() const {
  OrderedJson j = OrderedJson::object();
  j["identityPublicKey"] = base64Encode(identityPublicKey);
  j["signedPreKey"] = signedPreKey.toJson();
  OrderedJson list = OrderedJson::array();
  for (const auto& k : oneTimePreKeys) list.push_back(k.toJson());
  j["oneTimePreKeys"] = std::move(list);
  return j;
}

std::string KeyBundle::toString() const {
  // Base64 is ASCII, so eight bytes are eight characters.
  return "KeyBundle(identity: " + base64Encode(identityPublicKey).substr(0, 8) +
         "\u2026, signedPK: " + std::to_string(signedPreKey.preKey.id) +
         ", oneTimePKs: " + std::to_string(oneTimePreKeys.size()) + ")";
}

KeyBundle KeyBundle::generate(const SodiumProvider& sodium, ByteView identityPublicKey,
                              ByteView identitySecretKey, int64_t startId,
                              std::optional<ByteView> existingSignedPreKeyPublic,
                              std::optional<ByteView> existingSignedPreKeySecret) {
  PreKey spk;
  spk.id = 0;
  if (existingSignedPreKeyPublic && existingSignedPreKeySecret) {
    spk.publicKey.assign(existingSignedPreKeyPublic->begin(), existingSignedPreKeyPublic->end());
    spk.privateKey = Bytes(existingSignedPreKeySecret->begin(), existingSignedPreKeySecret->end());
  } else {
    auto kp = sodium.generateX25519KeyPair();
    spk.publicKey = std::move(kp.publicKey);
    spk.privateKey = std::move(kp.secretKey);
  }
  Bytes signature = sodium.ed25519Sign(spk.publicKey, identitySecretKey);

  KeyBundle bundle;
  bundle.identityPublicKey.assign(identityPublicKey.begin(), identityPublicKey.end());
  bundle.signedPreKey = SignedPreKey{std::move(spk), std::move(signature)};
  bundle.oneTimePreKeys.reserve(kOneTimePreKeyCount);
  for (int k = 0; k < kOneTimePreKeyCount; ++k) {
    auto kp = sodium.generateX25519KeyPair();
    bundle.oneTimePreKeys.push_back(
        PreKey{startId + k, std::move(kp.publicKey), std::move(kp.secretKey)});
  }
  return bundle;
}

}  // namespace varnel
