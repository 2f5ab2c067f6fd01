#pragma once
// The pre-key bundles that devices published, in memory, one per (user, device). A new upload
// replaces the device's long-term keys and adds its one-time pre-keys to those still held; a
// fetch hands out the oldest unexpired one-time pre-key, and by default removes it so that no
// two peers ever get the same one. Integers of the entries ("id", "issued_at", "expires_at") are
// kept as the JSON values that came in, so an id above 2^53 comes back digit for digit.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

namespace varnel::testserver {

struct StoredKeyBundle {
  std::string identityKey;            // base64, Ed25519 public key
  std::string signedPreKey;           // base64, X25519 public key
  std::string signedPreKeySignature;  // base64, Ed25519 signature
  std::string kemPreKey;              // "one-time-v3" for bundles with per-key ML-KEM keys
  std::string kemPreKeySignature;
  std::string pqPublicKey;  // base64, ML-DSA-65 public key (empty for a classical-only bundle)
  // Entries {"id","key","kem_key","issued_at","expires_at","ratchet_profile","kem_signature"}
  // in upload order, the oldest first.
  std::vector<OrderedJson> oneTimePreKeys;
};

struct KeyBundleUpload {
  std::string deviceId;
  // The new one-time pre-keys are in bundle.oneTimePreKeys, in the order they were sent.
  StoredKeyBundle bundle;
};

class KeyBundleStore {
 public:
  static constexpr size_t kMaxUploadPreKeys = 200;
  static constexpr size_t kMaxHeldPreKeys = 2000;
  static constexpr size_t kMaxDeviceIdLength = 128;

  // Reads an upload body, checking every key's type and size before anything is stored.
  // HttpError 400 naming the offending key ("BAD_REQUEST"; "INVALID_DEVICE_ID" for a device id
  // that no device could have registered).
  static KeyBundleUpload parseUpload(const OrderedJson& body);

  // Replaces the device's keys and adds the upload's one-time pre-keys; an entry whose id the
  // device already holds replaces that one and takes its place at the end of the order.
  // Expired keys are dropped first and entries that arrive expired are not kept. When the
  // device would then hold more than kMaxHeldPreKeys: HttpError 400 "TOO_MANY_PRE_KEYS" and
  // nothing changes. Returns the number of unexpired one-time pre-keys held.
  size_t publish(const std::string& userId, KeyBundleUpload upload, int64_t nowSeconds);

  // The bundle answer with at most one one-time pre-key, the oldest unexpired one, removed when
  // `consume` is set; "available_pre_keys" counts what is left afterwards. None when the device
  // has published nothing.
  std::optional<OrderedJson> fetch(const std::string& userId, const std::string& deviceId,
                                   bool consume, int64_t nowSeconds);

  bool has(const std::string& userId, const std::string& deviceId) const;
  // Unexpired one-time pre-keys the device holds; 0 without a bundle.
  size_t availablePreKeys(const std::string& userId, const std::string& deviceId,
                          int64_t nowSeconds) const;
  // Forgets the device's bundle (the device was removed from its account).
  void remove(const std::string& userId, const std::string& deviceId);

  // True when the entry's "expires_at" lies after nowSeconds.
  static bool isUnexpired(const OrderedJson& entry, int64_t nowSeconds);

 private:
  using Key = std::pair<std::string, std::string>;  // (user id, device id)
  std::map<Key, StoredKeyBundle> m_bundles;
};

}  // namespace varnel::testserver
