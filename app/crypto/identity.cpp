#include "crypto/identity.h"

#include "core/hash.h"

namespace varnel {

std::string IdentityKeyPair::fingerprint() const {
  const std::string hex = sha256Hex(publicKey);
  std::string grouped;
  grouped.reserve(hex.size() + hex.size() / 4);
  for (size_t i = 0; i < hex.size(); i += 4) {
    if (i > 0) grouped.push_back(' ');
    grouped.append(hex, i, 4);
  }
  return grouped;
}

OrderedJson IdentityKeyPair::toJson() const {
  OrderedJson j = OrderedJson::object();
  j["publicKey"] = base64Encode(publicKey);
  j["secretKey"] = base64Encode(secretKey);
  return j;
}

IdentityKeyPair IdentityKeyPair::fromJson(const OrderedJson& json) {
  const std::string pub = requireString(json, "publicKey");
  std::string sec = requireString(json, "secretKey");
  IdentityKeyPair kp{base64Decode(pub), base64Decode(sec)};
  secureWipe(sec);
  return kp;
}

bool IdentityKeyPair::operator==(const IdentityKeyPair& other) const {
  // Both comparisons always run; `&` rather than `&&` keeps the second from being skipped.
  const bool samePublic = constantTimeEquals(publicKey, other.publicKey);
  const bool sameSecret = constantTimeEquals(secretKey, other.secretKey);
  return samePublic & sameSecret;
}

size_t IdentityKeyPair::hashCode() const {
  // FNV-1a over both keys, with the public key's length mixed in to separate the two.
  uint64_t h = 1469598103934665603ULL;
  auto mix = [&h](uint8_t b) {
    h ^= b;
    h *= 1099511628211ULL;
  };
  for (uint8_t b : publicKey) mix(b);
  for (int k = 0; k < 8; ++k) mix(static_cast<uint8_t>(publicKey.size() >> (8 * k)));
  for (uint8_t b : secretKey) mix(b);
  return static_cast<size_t>(h);
}

std::string IdentityKeyPair::toString() const {
  return "IdentityKeyPair(fingerprint: " + fingerprint() + ")";
}

}  // namespace varnel
