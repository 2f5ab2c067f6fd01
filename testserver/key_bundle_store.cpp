/*
 * Checks an upload's JSON, merges it into an in-memory map keyed by user and device, and answers
 * fetches from that map. parseUpload is static and touches no stored state; its result goes to
 * publish, which itself looks only at expiry and the total held. Each expiry decision runs through
 * isUnexpired with the caller's nowSeconds, so no clock is read here. publish and fetch drop
 * expired entries from the store, while availablePreKeys, being const, only leaves them out of its
 * count.
 */
#include "testserver/key_bundle_store.h"

#include <algorithm>

#include "core/encoding.h"
#include "pqc/mldsa65.h"
#include "pqc/mlkem768.h"
#include "testserver/http.h"

namespace varnel::testserver {

namespace {

// Raw sizes of the keys a bundle carries; the server never uses them, but a bundle whose keys
// have the wrong size could never start a session, so it is refused where it comes in.
constexpr size_t kX25519KeyBytes = 32;
constexpr size_t kEd25519KeyBytes = 32;
constexpr size_t kEd25519SignatureBytes = 64;
constexpr size_t kMlKem768PublicKeyBytes = pqc::mlkem768::kEncapsulationKeySize;
constexpr size_t kMlDsa65PublicKeyBytes = pqc::mldsa65::kPublicKeySize;
constexpr size_t kMlDsa65SignatureBytes = pqc::mldsa65::kSignatureSize;
constexpr size_t kMaxLabelLength = 64;       // "kem_pre_key", "ratchet_profile"
constexpr size_t kMaxFreeTextLength = 8192;  // "kem_pre_key_signature"

// Being noreturn, it lets the helpers below use a value right after their check without an else
// branch.
[[noreturn]] void badRequest(const std::string& where, const std::string& what) {
  throw HttpError(400, "\"" + where + "\" " + what, "BAD_REQUEST");
}

// Returns a reference into obj, so obj must outlive it. A key that is present with a null value
// passes here and fails the caller's type check instead.
const OrderedJson& field(const OrderedJson& obj, const char* key, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end()) badRequest(where, "is missing");
  return *it;
}

std::string text(const OrderedJson& obj, const char* key, const std::string& where,
                 size_t maxLength) {
  const OrderedJson& v = field(obj, key, where);
  if (!v.is_string()) badRequest(where, "must be a text");
  const auto& s = v.get_ref<const std::string&>();
  // The length counts bytes, not characters; an empty text passes.
  if (s.size() > maxLength) badRequest(where, "is too long");
  return s;
}

// Standard base64 of exactly `bytes` bytes; with allowEmpty an empty text passes as well.
std::string base64Key(const OrderedJson& obj, const char* key, const std::string& where,
                      size_t bytes, bool allowEmpty = false) {
  // Length with padding: 32 bytes give (32 + 2) / 3 * 4 = 44 characters, 64 bytes give 88. text()
  // refuses anything longer before it is decoded.
  const size_t encodedLength = (bytes + 2) / 3 * 4;
  std::string s = text(obj, key, where, encodedLength);
  if (s.empty() && allowEmpty) return s;
  const auto raw = tryBase64Decode(s);
  // The text length alone does not settle the size: 31, 32 and 33 bytes all encode to 44
  // characters, so the decoded bytes are counted.
  if (!raw || raw->size() != bytes) {
    badRequest(where, "must be the base64 of " + std::to_string(bytes) + " bytes");
  }
  // The bundle keeps the text as it was sent; the decoded bytes serve only the check.
  return s;
}

// An integer as it was sent (signed or unsigned); a fraction, a text or a boolean is refused.
OrderedJson integer(const OrderedJson& obj, const char* key, const std::string& where) {
  const OrderedJson& v = field(obj, key, where);
  if (!v.is_number_integer()) badRequest(where, "must be an integer");
  return v;
}

OrderedJson parseEntry(const OrderedJson& in, const std::string& where) {
  if (!in.is_object()) badRequest(where, "must be an object");
  // Builds the path named in errors, for example "one_time_pre_keys[3].kem_key".
  auto at = [&](const char* key) { return where + "." + key; };
  // Rebuilt in a fixed key order, so a fetch answers every entry alike whatever order (and
  // whatever extra keys) the upload used.
  OrderedJson out = OrderedJson::object();
  out["id"] = integer(in, "id", at("id"));
  out["key"] = base64Key(in, "key", at("key"), kX25519KeyBytes);
  // May be empty but not absent: field() refuses a missing key before allowEmpty is looked at.
  out["kem_key"] = base64Key(in, "kem_key", at("kem_key"), kMlKem768PublicKeyBytes, true);
  out["issued_at"] = integer(in, "issued_at", at("issued_at"));
  out["expires_at"] = integer(in, "expires_at", at("expires_at"));
  out["ratchet_profile"] = text(in, "ratchet_profile", at("ratchet_profile"), kMaxLabelLength);
  out["kem_signature"] =
      base64Key(in, "kem_signature", at("kem_signature"), kMlDsa65SignatureBytes, true);
  return out;
}

}  // namespace

bool KeyBundleStore::isUnexpired(const OrderedJson& entry, int64_t nowSeconds) {
  auto it = entry.find("expires_at");
  // An entry without an expiry counts as expired. The comparisons below are strict: with
  // "expires_at" 1000 an entry is good at 999 and expired at 1000.
  if (it == entry.end()) return false;
  // Compared in the integer's own kind: an unsigned value above INT64_MAX stays exact.
  if (it->is_number_unsigned()) {
    // The sign is tested before the cast, because -1 cast to uint64_t becomes the largest value
    // and would make every entry look expired.
    return nowSeconds < 0 || it->get<uint64_t>() > static_cast<uint64_t>(nowSeconds);
  }
  // is_number_integer() is true for unsigned values too, so this test has to follow the unsigned
  // one.
  if (it->is_number_integer()) return it->get<int64_t>() > nowSeconds;
  return false;
}

KeyBundleUpload KeyBundleStore::parseUpload(const OrderedJson& body) {
  KeyBundleUpload upload;
  // Read without text(), so that an overlong id is answered with INVALID_DEVICE_ID rather than
  // BAD_REQUEST.
  const OrderedJson& device = field(body, "device_id", "device_id");
  if (!device.is_string()) badRequest("device_id", "must be a text");
  upload.deviceId = device.get<std::string>();
  if (upload.deviceId.empty() || upload.deviceId.size() > kMaxDeviceIdLength ||
      upload.deviceId.find('/') != std::string::npos) {
    throw HttpError(400, "Invalid device id", "INVALID_DEVICE_ID");
  }

  StoredKeyBundle& b = upload.bundle;
  b.identityKey = base64Key(body, "identity_key", "identity_key", kEd25519KeyBytes);
  b.signedPreKey = base64Key(body, "signed_pre_key", "signed_pre_key", kX25519KeyBytes);
  b.signedPreKeySignature = base64Key(body, "signed_pre_key_signature", "signed_pre_key_signature",
                                      kEd25519SignatureBytes);

  const OrderedJson& list = field(body, "one_time_pre_keys", "one_time_pre_keys");
  if (!list.is_array()) badRequest("one_time_pre_keys", "must be a list");
  // Checked before any entry is parsed, which also bounds the pairwise id search below: 200
  // entries need at most 19900 comparisons.
  if (list.size() > kMaxUploadPreKeys) {
    badRequest("one_time_pre_keys",
               "holds more than " + std::to_string(kMaxUploadPreKeys) + " entries");
  }
  std::vector<OrderedJson> seenIds;
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string where = "one_time_pre_keys[" + std::to_string(i) + "]";
    OrderedJson entry = parseEntry(list[i], where);
    // nlohmann compares a signed and an unsigned integer by value.
    if (std::find(seenIds.begin(), seenIds.end(), entry["id"]) != seenIds.end()) {
      badRequest(where + ".id", "repeats an id of this upload");
    }
    // The id is copied before the next line moves the entry away.
    seenIds.push_back(entry["id"]);
    b.oneTimePreKeys.push_back(std::move(entry));
  }

  b.kemPreKey = text(body, "kem_pre_key", "kem_pre_key", kMaxLabelLength);
  b.kemPreKeySignature =
      text(body, "kem_pre_key_signature", "kem_pre_key_signature", kMaxFreeTextLength);
  b.pqPublicKey = base64Key(body, "pq_public_key", "pq_public_key", kMlDsa65PublicKeyBytes, true);
  return upload;
}

size_t KeyBundleStore::publish(const std::string& userId, KeyBundleUpload upload,
                               int64_t nowSeconds) {
  const Key key{userId, upload.deviceId};
  std::vector<OrderedJson> held;
  // A copy, not a reference: all the merging below works on it while the stored list stays as it
  // was. Without an earlier bundle it stays empty.
  if (auto it = m_bundles.find(key); it != m_bundles.end()) held = it->second.oneTimePreKeys;

  // Built aside and swapped in at the end, so a refused upload leaves the old bundle whole.
  std::erase_if(held, [&](const OrderedJson& e) { return !isUnexpired(e, nowSeconds); });
  for (OrderedJson& entry : upload.bundle.oneTimePreKeys) {
    if (!isUnexpired(entry, nowSeconds)) continue;
    // Must run before the move, since it reads the new entry's id. Held ids 1, 2, 3 and an upload
    // of 2, 4 end as 1, 3, 2, 4.
    std::erase_if(held, [&](const OrderedJson& e) { return e["id"] == entry["id"]; });
    held.push_back(std::move(entry));
  }
  // Counted after the merge, so replaced ids do not count twice: with 2000 held, 200 uploads that
  // all reuse held ids pass, while one new id makes 2001 and is refused.
  if (held.size() > kMaxHeldPreKeys) {
    throw HttpError(
        400, "A device holds at most " + std::to_string(kMaxHeldPreKeys) + " one-time pre-keys",
        "TOO_MANY_PRE_KEYS");
  }
  upload.bundle.oneTimePreKeys = std::move(held);
  // Creates the map entry on a first upload. It comes after the last throw, so a refused first
  // upload leaves has() false.
  StoredKeyBundle& stored = m_bundles[key];
  stored = std::move(upload.bundle);
  return stored.oneTimePreKeys.size();
}

std::optional<OrderedJson> KeyBundleStore::fetch(const std::string& userId,
                                                 const std::string& deviceId, bool consume,
                                                 int64_t nowSeconds) {
  auto it = m_bundles.find(Key{userId, deviceId});
  if (it == m_bundles.end()) return std::nullopt;
  StoredKeyBundle& b = it->second;
  // Runs even when consume is false, so a plain look at the bundle also changes the store.
  std::erase_if(b.oneTimePreKeys,
                [&](const OrderedJson& e) { return !isUnexpired(e, nowSeconds); });

  OrderedJson offered = OrderedJson::array();
  if (!b.oneTimePreKeys.empty()) {
    // Copied into the answer before the erase below. Oldest means first in upload order;
    // "issued_at" is not consulted.
    offered.push_back(b.oneTimePreKeys.front());
    if (consume) b.oneTimePreKeys.erase(b.oneTimePreKeys.begin());
  }
  OrderedJson answer = OrderedJson::object();
  answer["user_id"] = userId;
  answer["device_id"] = deviceId;
  answer["identity_key"] = b.identityKey;
  answer["signed_pre_key"] = b.signedPreKey;
  answer["signed_pre_key_signature"] = b.signedPreKeySignature;
  // An empty list when no key is left; the long-term keys are still answered.
  answer["one_time_pre_keys"] = std::move(offered);
  answer["kem_pre_key"] = b.kemPreKey;
  answer["kem_pre_key_signature"] = b.kemPreKeySignature;
  answer["pq_public_key"] = b.pqPublicKey;
  // Counted after the removal: of 3 held keys a consuming fetch reports 2, a non-consuming one 3.
  answer["available_pre_keys"] = static_cast<int64_t>(b.oneTimePreKeys.size());
  return answer;
}

// Stays true when the device's one-time pre-keys are used up or expired.
bool KeyBundleStore::has(const std::string& userId, const std::string& deviceId) const {
  return m_bundles.count(Key{userId, deviceId}) > 0;
}

size_t KeyBundleStore::availablePreKeys(const std::string& userId, const std::string& deviceId,
                                        int64_t nowSeconds) const {
  auto it = m_bundles.find(Key{userId, deviceId});
  if (it == m_bundles.end()) return 0;
  return static_cast<size_t>(
      std::count_if(it->second.oneTimePreKeys.begin(), it->second.oneTimePreKeys.end(),
                    [&](const OrderedJson& e) { return isUnexpired(e, nowSeconds); }));
}

// Does nothing when the device has no bundle.
void KeyBundleStore::remove(const std::string& userId, const std::string& deviceId) {
  m_bundles.erase(Key{userId, deviceId});
}

}  // namespace varnel::testserver
