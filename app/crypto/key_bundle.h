#pragma once
// A device's X25519 pre-keys: the signed pre-key (id 0, signed with the identity key) and the
// pool of one-time pre-keys, and the bundle that carries them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/json.h"

namespace varnel {

class SodiumProvider;

struct PreKey {
  int64_t id = 0;
  Bytes publicKey;                  // 32 bytes
  std::optional<Bytes> privateKey;  // 32 bytes; absent for a key seen from outside

  // {"id", "publicKey", "privateKey" only when present}.
  OrderedJson toJson() const;
  std::string toString() const;  // "PreKey(id: N)"
};

struct SignedPreKey {
  PreKey preKey;
  Bytes signature;  // Ed25519 over the 32 raw bytes of preKey.publicKey

  OrderedJson toJson() const;    // {"preKey", "signature"}
  std::string toString() const;  // "SignedPreKey(id: N)"
};

struct KeyBundle {
  static constexpr int kOneTimePreKeyCount = 100;

  Bytes identityPublicKey;
  SignedPreKey signedPreKey;
  std::vector<PreKey> oneTimePreKeys;  // in generation order

  OrderedJson toJson() const;  // {"identityPublicKey", "signedPreKey", "oneTimePreKeys"}
  std::string toString() const;

  // A new bundle: the existing signed pre-key when both halves are given (else a new one),
  // signed with the identity secret key, and 100 new one-time pre-keys with ids startId ...
  // startId + 99. The caller stores the keys and advances its counter by 100.
  static KeyBundle generate(const SodiumProvider& sodium, ByteView identityPublicKey,
                            ByteView identitySecretKey, int64_t startId,
                            std::optional<ByteView> existingSignedPreKeyPublic = std::nullopt,
                            std::optional<ByteView> existingSignedPreKeySecret = std::nullopt);
};

}  // namespace varnel
