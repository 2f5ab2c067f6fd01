#include "crypto/message_keys.h"

#include "core/errors.h"
#include "core/iso_time.h"

namespace varnel {

std::optional<int64_t> storedMessageNumber(const OrderedJson& map, const char* key) {
  // Absent, null and the type check are the reader's own.
  const std::optional<int64_t> value = optInt(map, key);
  if (!value) return std::nullopt;
  // A large unsigned number reads back negative; it is out of range either way.
  if (map.at(key).is_number_unsigned()
          ? map.at(key).get<uint64_t>() > static_cast<uint64_t>(kMaxMessageNumber)
          : (*value < 0 || *value > kMaxMessageNumber)) {
    throw FormatError(std::string("\"") + key + "\" is out of range");
  }
  return value;
}

SkippedMessageKeyStore::SkippedMessageKeyStore(std::shared_ptr<const Clock> clock)
    : m_clock(clock ? std::move(clock) : Clock::system()) {}

SkippedMessageKeyStore::SkippedMessageKeyStore(const SkippedMessageKeyStore& other)
    : m_clock(other.m_clock), m_entries(other.m_entries) {
  rebuildIndex();
}

SkippedMessageKeyStore& SkippedMessageKeyStore::operator=(const SkippedMessageKeyStore& other) {
  if (this != &other) {
    wipeAll();
    m_clock = other.m_clock;
    m_entries = other.m_entries;
    rebuildIndex();
  }
  return *this;
}

// std::list keeps its nodes on a move, so the index's iterators stay valid.
SkippedMessageKeyStore::SkippedMessageKeyStore(SkippedMessageKeyStore&& other) noexcept
    : m_clock(other.m_clock),
      m_entries(std::move(other.m_entries)),
      m_index(std::move(other.m_index)) {
  other.m_entries.clear();
  other.m_index.clear();
}

SkippedMessageKeyStore& SkippedMessageKeyStore::operator=(SkippedMessageKeyStore&& other) noexcept {
  if (this != &other) {
    wipeAll();
    m_clock = other.m_clock;
    m_entries = std::move(other.m_entries);
    m_index = std::move(other.m_index);
    other.m_entries.clear();
    other.m_index.clear();
  }
  return *this;
}

SkippedMessageKeyStore::~SkippedMessageKeyStore() { wipeAll(); }

void SkippedMessageKeyStore::wipeAll() {
  for (auto& e : m_entries) secureWipe(e.key.messageKey);
  m_entries.clear();
  m_index.clear();
}

void SkippedMessageKeyStore::rebuildIndex() {
  m_index.clear();
  for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
    m_index.emplace(idOf(it->senderDhPublic, it->messageNumber), it);
  }
}

std::string SkippedMessageKeyStore::idOf(const std::string& senderDhPublic,
                                         int64_t messageNumber) {
  return senderDhPublic + ":" + std::to_string(messageNumber);
}

bool SkippedMessageKeyStore::isExpired(int64_t storedAtMicros) const {
  const int64_t age = m_clock->nowMicros() - storedAtMicros;
  return age < 0 || age > kMaxAgeMicros;
}

void SkippedMessageKeyStore::put(ByteView ratchetPublicKey, int64_t messageNumber,
                                 ByteView messageKey, std::optional<int64_t> storedAtMicros) {
  std::string sender = base64Encode(ratchetPublicKey);
  std::string id = idOf(sender, messageNumber);
  if (m_index.count(id)) return;
  while (m_entries.size() >= kMaxKeys) {
    Entry& oldest = m_entries.front();
    m_index.erase(idOf(oldest.senderDhPublic, oldest.messageNumber));
    secureWipe(oldest.key.messageKey);
    m_entries.pop_front();
  }
  m_entries.push_back(Entry{std::move(sender), messageNumber,
                            StoredKey{Bytes(messageKey.begin(), messageKey.end()),
                                      storedAtMicros.value_or(m_clock->nowMicros())}});
  m_index.emplace(std::move(id), std::prev(m_entries.end()));
}

void SkippedMessageKeyStore::keepUnexpired(std::shared_ptr<const Clock> clock) {
  if (clock) m_clock = std::move(clock);
  for (auto it = m_entries.begin(); it != m_entries.end();) {
    if (!isExpired(it->key.storedAtMicros)) {
      ++it;
      continue;
    }
    m_index.erase(idOf(it->senderDhPublic, it->messageNumber));
    secureWipe(it->key.messageKey);
    it = m_entries.erase(it);
  }
}

std::optional<Bytes> SkippedMessageKeyStore::take(ByteView ratchetPublicKey,
                                                  int64_t messageNumber) {
  auto found = m_index.find(idOf(base64Encode(ratchetPublicKey), messageNumber));
  if (found == m_index.end()) return std::nullopt;
  auto it = found->second;
  m_index.erase(found);
  std::optional<Bytes> key;
  if (!isExpired(it->key.storedAtMicros)) key = std::move(it->key.messageKey);
  secureWipe(it->key.messageKey);
  m_entries.erase(it);
  return key;
}

OrderedJson SkippedMessageKeyStore::toJson() const {
  OrderedJson list = OrderedJson::array();
  for (const auto& e : m_entries) {
    OrderedJson j = OrderedJson::object();
    j["senderDhPublic"] = e.senderDhPublic;
    j["messageNumber"] = e.messageNumber;
    j["messageKey"] = base64Encode(e.key.messageKey);
    j["storedAt"] = formatIso8601Utc(e.key.storedAtMicros);
    list.push_back(std::move(j));
  }
  return list;
}

SkippedMessageKeyStore SkippedMessageKeyStore::fromJson(const OrderedJson& list,
                                                        std::shared_ptr<const Clock> clock) {
  if (!list.is_array()) throw TypeError("skippedMessageKeys is not a list");
  SkippedMessageKeyStore store(std::move(clock));
  for (const auto& element : list) {
    requireObject(element, "skipped message key entry");
    auto at = element.find("storedAt");
    if (at == element.end() || !at->is_string()) continue;
    std::optional<int64_t> storedAt = parseIso8601(at->get<std::string>());
    if (!storedAt || store.isExpired(*storedAt)) continue;
    Bytes sender = base64Decode(requireString(element, "senderDhPublic"));
    requireInt(element, "messageNumber");
    const int64_t number = *storedMessageNumber(element, "messageNumber");
    Bytes key = base64Decode(requireString(element, "messageKey"));
    store.put(sender, number, key, *storedAt);
    secureWipe(key);
  }
  return store;
}

bool SkippedMessageKeyStore::operator==(const SkippedMessageKeyStore& other) const {
  if (m_entries.size() != other.m_entries.size()) return false;
  auto a = m_entries.begin();
  auto b = other.m_entries.begin();
  for (; a != m_entries.end(); ++a, ++b) {
    if (a->senderDhPublic != b->senderDhPublic || a->messageNumber != b->messageNumber ||
        a->key.messageKey != b->key.messageKey ||
        a->key.storedAtMicros != b->key.storedAtMicros) {
      return false;
    }
  }
  return true;
}

}  // namespace varnel
