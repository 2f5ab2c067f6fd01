#include "crypto/sender_keys.h"

#include <algorithm>

#include "core/errors.h"
#include "core/iso_time.h"
#include "crypto/app_ratchet.h"

namespace varnel {

namespace {

// The short form of a sender id that error texts and text forms show.
std::string shortId(ByteView senderId) { return base64Encode(senderId).substr(0, 8); }

void sortNewestFirst(std::vector<SenderKey>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const SenderKey& a, const SenderKey& b) { return a.keyId() > b.keyId(); });
}

template <typename Map>
auto findEntry(Map& map, const std::string& name) {
  return std::find_if(map.begin(), map.end(),
                      [&](const auto& entry) { return entry.first == name; });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// SenderKey

SenderKey::SenderKey(Bytes key, Bytes senderId, std::string groupId, int64_t keyId,
                     int64_t storedAtMicros)
    : m_key(std::move(key)),
      m_senderId(std::move(senderId)),
      m_groupId(std::move(groupId)),
      m_keyId(keyId),
      m_storedAt(storedAtMicros) {}

SenderKey::~SenderKey() { secureWipe(m_key); }

Bytes SenderKey::encrypt(const SodiumProvider& provider, ByteView plaintext) const {
  Bytes body = provider.randomBytes(SodiumProvider::kSecretBoxNonceBytes);
  append(body, provider.secretBoxEncrypt(plaintext, body, m_key));
  return body;
}

Bytes SenderKey::decrypt(const SodiumProvider& provider, ByteView body) const {
  constexpr size_t kMin = SodiumProvider::kSecretBoxNonceBytes + SodiumProvider::kSecretBoxMacBytes;
  if (body.size() < kMin) {
    throw FormatError(
        "Gruppen-Ciphertext benötigt mindestens 40 Bytes (24 Nonce + 16 MAC), erhalten: " +
        std::to_string(body.size()));
  }
  return provider.secretBoxDecrypt(body.subspan(SodiumProvider::kSecretBoxNonceBytes),
                                   body.first(SodiumProvider::kSecretBoxNonceBytes), m_key);
}

OrderedJson SenderKey::toJson() const {
  OrderedJson j = OrderedJson::object();
  j["key"] = base64Encode(m_key);
  j["senderId"] = base64Encode(m_senderId);
  j["groupId"] = m_groupId;
  j["keyId"] = m_keyId;
  j["storedAt"] = formatIso8601Utc(m_storedAt);
  return j;
}

SenderKey SenderKey::fromJson(const OrderedJson& json, const Clock& clock) {
  std::string keyText = requireString(json, "key");
  Bytes key = base64Decode(keyText);
  secureWipe(keyText);
  Bytes senderId = base64Decode(requireString(json, "senderId"));
  std::string groupId = requireString(json, "groupId");
  const int64_t keyId = requireInt(json, "keyId");
  std::optional<int64_t> storedAt;
  if (auto text = optString(json, "storedAt")) storedAt = parseIso8601(*text);
  return SenderKey(std::move(key), std::move(senderId), std::move(groupId), keyId,
                   storedAt ? *storedAt : clock.nowMicros());
}

std::string SenderKey::toString() const {
  return "SenderKey(groupId: " + m_groupId + ", senderId: " + shortId(m_senderId) +
         "…, keyId: " + std::to_string(m_keyId) + ")";
}

bool SenderKey::operator==(const SenderKey& other) const {
  // Both byte comparisons always run, so the time taken does not tell which field differed.
  const bool sameSender = constantTimeEquals(m_senderId, other.m_senderId);
  const bool sameKey = constantTimeEquals(m_key, other.m_key);
  return m_groupId == other.m_groupId && m_keyId == other.m_keyId && sameSender && sameKey;
}

size_t SenderKey::hash() const {
  size_t h = std::hash<std::string>{}(m_groupId);
  auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<int64_t>{}(m_keyId));
  for (uint8_t b : m_senderId) mix(b);
  for (uint8_t b : m_key) mix(b);
  return h;
}

// ---------------------------------------------------------------------------------------------
// SenderKeyDistributionMessage

OrderedJson SenderKeyDistributionMessage::toJson() const {
  OrderedJson j = OrderedJson::object();
  j["groupId"] = groupId;
  j["senderId"] = base64Encode(senderId);
  j["keyId"] = keyId;
  j["encryptedKey"] = base64Encode(encryptedKey);
  if (x3dhEphemeralKey) j["x3dhEphemeralKey"] = base64Encode(*x3dhEphemeralKey);
  if (usedOneTimePreKeyId) j["usedOneTimePreKeyId"] = *usedOneTimePreKeyId;
  if (kemCiphertext) j["kemCiphertext"] = base64Encode(*kemCiphertext);
  return j;
}

SenderKeyDistributionMessage SenderKeyDistributionMessage::fromJson(const OrderedJson& json) {
  SenderKeyDistributionMessage m;
  m.groupId = requireString(json, "groupId");
  m.senderId = base64Decode(requireString(json, "senderId"));
  m.keyId = requireInt(json, "keyId");
  m.encryptedKey = base64Decode(requireString(json, "encryptedKey"));
  if (auto v = optString(json, "x3dhEphemeralKey")) m.x3dhEphemeralKey = base64Decode(*v);
  m.usedOneTimePreKeyId = optInt(json, "usedOneTimePreKeyId");
  if (auto v = optString(json, "kemCiphertext")) m.kemCiphertext = base64Decode(*v);
  return m;
}

std::string SenderKeyDistributionMessage::toString() const {
  return "SenderKeyDistributionMessage(groupId: " + groupId + ", senderId: " + shortId(senderId) +
         "…, keyId: " + std::to_string(keyId) + ")";
}

// ---------------------------------------------------------------------------------------------
// SenderKeyStore

SenderKeyStore::SenderKeyStore(const SodiumProvider& provider, std::shared_ptr<const Clock> clock)
    : m_provider(&provider), m_clock(std::move(clock)), m_keys(std::make_shared<GroupMap>()) {}

const SenderKeyStore::GroupMap& SenderKeyStore::keys() const {
  static const GroupMap kNone;
  return m_keys ? *m_keys : kNone;
}

SenderKeyStore::GroupMap& SenderKeyStore::ownKeys() {
  if (!m_keys) {
    m_keys = std::make_shared<GroupMap>();
  } else if (m_keys.use_count() > 1) {
    m_keys = std::make_shared<GroupMap>(*m_keys);
  }
  return *m_keys;
}

const std::vector<SenderKey>* SenderKeyStore::senderList(const std::string& groupId,
                                                         ByteView senderId) const {
  const GroupMap& groups = keys();
  auto group = findEntry(groups, groupId);
  if (group == groups.end()) return nullptr;
  auto sender = findEntry(group->second, base64Encode(senderId));
  if (sender == group->second.end()) return nullptr;
  return &sender->second;
}

void SenderKeyStore::prune(std::vector<SenderKey>& list) const {
  if (list.size() > kMaxGenerations) {
    list.erase(list.begin() + static_cast<ptrdiff_t>(kMaxGenerations), list.end());
  }
  const int64_t now = m_clock->nowMicros();
  // The newest generation (index 0) stays whatever its age: it is the one new messages use.
  for (size_t i = list.size(); i-- > 1;) {
    const int64_t age = now - list[i].storedAtMicros();
    if (age < 0 || age > kMaxAgeMicros) list.erase(list.begin() + static_cast<ptrdiff_t>(i));
  }
}

void SenderKeyStore::putKey(SenderKey key) {
  GroupMap& groups = ownKeys();
  auto group = findEntry(groups, key.groupId());
  if (group == groups.end()) {
    groups.emplace_back(key.groupId(), SenderMap{});
    group = std::prev(groups.end());
  }
  const std::string senderName = base64Encode(key.senderId());
  auto sender = findEntry(group->second, senderName);
  if (sender == group->second.end()) {
    group->second.emplace_back(senderName, std::vector<SenderKey>{});
    sender = std::prev(group->second.end());
  }
  auto& list = sender->second;
  const int64_t keyId = key.keyId();
  std::erase_if(list, [keyId](const SenderKey& k) { return k.keyId() == keyId; });
  list.push_back(std::move(key));
  sortNewestFirst(list);
  prune(list);
}

SenderKey SenderKeyStore::generateSenderKey(const std::string& groupId, ByteView senderId) {
  // The group message carries the sender id without a length, so it has to be exactly 32 bytes.
  RangeError::checkLength(senderId.size(), SenderKey::kSenderIdBytes, "senderId");
  const auto newest = getOwnSenderKey(groupId, senderId);
  const int64_t keyId = newest ? newest->keyId() + 1 : 0;
  SenderKey key(m_provider->randomBytes(SenderKey::kKeyBytes),
                Bytes(senderId.begin(), senderId.end()), groupId, keyId, m_clock->nowMicros());
  putKey(key);
  return key;
}

std::optional<SenderKey> SenderKeyStore::getOwnSenderKey(const std::string& groupId,
                                                         ByteView senderId) const {
  const auto* list = senderList(groupId, senderId);
  if (!list || list->empty()) return std::nullopt;
  return list->front();
}

std::optional<SenderKey> SenderKeyStore::getSenderKeyForGeneration(const std::string& groupId,
                                                                   ByteView senderId,
                                                                   int64_t keyId) const {
  const auto* list = senderList(groupId, senderId);
  if (!list) return std::nullopt;
  for (const auto& k : *list) {
    if (k.keyId() == keyId) return k;
  }
  return std::nullopt;
}

Bytes SenderKeyStore::encryptGroupMessage(const std::string& groupId, ByteView senderId,
                                          ByteView plaintext) const {
  const auto key = getOwnSenderKey(groupId, senderId);
  if (!key) throw StateError("No SenderKey for group " + groupId + ". Cannot encrypt.");
  const Bytes body = key->encrypt(*m_provider, plaintext);
  Bytes out = key->senderId();
  putU32(out, static_cast<uint32_t>(key->keyId()));
  append(out, body);
  return out;
}

Bytes SenderKeyStore::decryptGroupMessage(const std::string& groupId, ByteView message) const {
  if (message.size() < kMinGroupMessageBytes) {
    throw FormatError("Gruppen-Nachricht benötigt mindestens " +
                      std::to_string(kMinGroupMessageBytes) +
                      " Bytes (32 senderId + 4 keyId + 24 Nonce + 16 MAC), erhalten: " +
                      std::to_string(message.size()));
  }
  const ByteView senderId = message.first(SenderKey::kSenderIdBytes);
  const int64_t keyId = readU32(message, SenderKey::kSenderIdBytes);
  const ByteView body = message.subspan(kGroupMessageHeaderBytes);

  if (const auto key = getSenderKeyForGeneration(groupId, senderId, keyId)) {
    return key->decrypt(*m_provider, body);
  }
  const auto newest = getOwnSenderKey(groupId, senderId);
  if (newest && newest->keyId() >= keyId) {
    throw SenderKeyHistoryUnavailable(
        "SenderKey-Generation keyId=" + std::to_string(keyId) + " für Gruppe " + groupId +
        " ist nicht (mehr) vorhanden – neueste lokale Generation ist keyId=" +
        std::to_string(newest->keyId()) +
        ". Die Nachricht stammt aus der Zeit vor einer Schlüsselrotation und der zugehörige "
        "Schlüssel wurde bereits verworfen.");
  }
  throw SenderKeyNotYetReceived("No SenderKey for sender " + shortId(senderId) + "… in group " +
                                groupId + " (keyId=" + std::to_string(keyId) +
                                "). Call receiveDistribution first.");
}

SenderKeyDistributionMessage SenderKeyStore::distributeToMember(
    const std::string& groupId, ByteView senderId, AppRatchet& session,
    std::optional<Bytes> kemCiphertext, std::optional<int64_t> usedOneTimePreKeyId,
    std::optional<Bytes> ephemeralKey) const {
  const auto key = getOwnSenderKey(groupId, senderId);
  if (!key) {
    throw StateError("No SenderKey for group " + groupId + ". Call generateSenderKey first.");
  }
  // The plaintext spells out the key itself, so it is zeroed however sealing ends.
  std::string plaintext = compactJson(key->toJson());
  Bytes encryptedKey;
  try {
    encryptedKey = session.encryptBytes(asBytes(plaintext));
  } catch (...) {
    secureWipe(plaintext);
    throw;
  }
  secureWipe(plaintext);

  SenderKeyDistributionMessage message;
  message.groupId = groupId;
  message.senderId = key->senderId();
  message.keyId = key->keyId();
  message.encryptedKey = std::move(encryptedKey);
  message.x3dhEphemeralKey = std::move(ephemeralKey);
  message.usedOneTimePreKeyId = usedOneTimePreKeyId;
  message.kemCiphertext = std::move(kemCiphertext);
  return message;
}

SenderKey SenderKeyStore::receiveDistribution(AppRatchet& session,
                                              const SenderKeyDistributionMessage& message) {
  Bytes plaintext = session.decryptBytes(message.encryptedKey);
  std::string text(plaintext.begin(), plaintext.end());
  secureWipe(plaintext);
  std::optional<SenderKey> received;
  try {
    const OrderedJson json = parseJson(text);
    received.emplace(SenderKey::fromJson(requireObject(json, "Sender key"), *m_clock));
  } catch (...) {
    secureWipe(text);
    throw;
  }
  secureWipe(text);

  if (received->groupId() != message.groupId || received->keyId() != message.keyId ||
      !constantTimeEquals(received->senderId(), message.senderId)) {
    throw FormatError("Sender-key distribution metadata mismatch");
  }
  SenderKey key(received->key(), message.senderId, message.groupId, message.keyId,
                m_clock->nowMicros());
  putKey(key);
  return key;
}

// ---------------------------------------------------------------------------------------------
// Stored form

namespace {
OrderedJson sendersToJson(const SenderKeyStore::SenderMap& senders) {
  OrderedJson group = OrderedJson::object();
  for (const auto& [senderName, list] : senders) {
    OrderedJson keys = OrderedJson::array();
    for (const auto& k : list) keys.push_back(k.toJson());
    group[senderName] = std::move(keys);
  }
  return group;
}
}  // namespace

OrderedJson SenderKeyStore::toJson() const {
  OrderedJson out = OrderedJson::object();
  for (const auto& [groupId, senders] : keys()) out[groupId] = sendersToJson(senders);
  return out;
}

OrderedJson SenderKeyStore::groupToJson(const std::string& groupId) const {
  for (const auto& [id, senders] : keys()) {
    if (id == groupId) return sendersToJson(senders);
  }
  return OrderedJson::object();
}

SenderKeyStore::SenderMap SenderKeyStore::parseGroup(const OrderedJson& map) const {
  SenderMap senders;
  for (const auto& [senderName, value] : requireObject(map, "Sender keys of a group").items()) {
    std::vector<SenderKey> list;
    if (value.is_array()) {
      for (const auto& element : value) {
        list.push_back(SenderKey::fromJson(requireObject(element, "Sender key"), *m_clock));
      }
    } else if (value.is_object()) {
      list.push_back(SenderKey::fromJson(value, *m_clock));
    } else {
      throw TypeError("\"" + senderName + "\" is not a list of sender keys");
    }
    sortNewestFirst(list);
    prune(list);
    senders.emplace_back(senderName, std::move(list));
  }
  return senders;
}

void SenderKeyStore::loadFromJson(const OrderedJson& map) {
  GroupMap loaded;
  for (const auto& [groupId, group] : requireObject(map, "Sender key store").items()) {
    loaded.emplace_back(groupId, parseGroup(group));
  }
  m_keys = std::make_shared<GroupMap>(std::move(loaded));
}

void SenderKeyStore::loadGroupFromJson(const std::string& groupId, const OrderedJson& map) {
  SenderMap senders = parseGroup(map);
  GroupMap& groups = ownKeys();
  auto group = findEntry(groups, groupId);
  if (group == groups.end()) {
    groups.emplace_back(groupId, std::move(senders));
  } else {
    group->second = std::move(senders);
  }
}

}  // namespace varnel
