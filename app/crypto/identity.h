#pragma once
// A user's long-term Ed25519 identity key pair.
#include <cstddef>
#include <functional>
#include <string>

#include "core/encoding.h"
#include "core/json.h"

namespace varnel {

struct IdentityKeyPair {
  Bytes publicKey;  // 32 bytes
  Bytes secretKey;  // 64 bytes, libsodium's form

  // SHA-256 of the public key as lower-case hex in 16 groups of four digits (79 characters).
  std::string fingerprint() const;

  // {"publicKey", "secretKey"}, both base64. fromJson needs both as base64 strings (TypeError
  // for a missing or non-string key, FormatError for bad base64) and ignores other keys.
  OrderedJson toJson() const;
  static IdentityKeyPair fromJson(const OrderedJson& json);

  // Compares every byte of both keys without an early exit.
  bool operator==(const IdentityKeyPair& other) const;
  size_t hashCode() const;

  // Shows the fingerprint only, never the secret key.
  std::string toString() const;
};

}  // namespace varnel

template <>
struct std::hash<varnel::IdentityKeyPair> {
  size_t operator()(const varnel::IdentityKeyPair& kp) const { return kp.hashCode(); }
};
