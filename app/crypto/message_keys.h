#pragma once
// The classical ratchet's store of message keys for messages that have not arrived yet: keyed
// by the sender's ratchet public key and message number, at most 1,000 keys, each usable for at
// most 7 days.
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/clock.h"
#include "core/encoding.h"
#include "core/json.h"

namespace varnel {

// The largest message number a chain can reach: headers carry the numbers in 32 bits, so a
// stored counter beyond that cannot come from a real session.
inline constexpr int64_t kMaxMessageNumber = 0xFFFF'FFFF;

// The stored counter under `key`, nullopt when absent or null. A non-integer is the JSON reader's
// type error; a negative value or one above kMaxMessageNumber is the FormatError
// "\"<key>\" is out of range".
std::optional<int64_t> storedMessageNumber(const OrderedJson& map, const char* key);

class SkippedMessageKeyStore {
 public:
  static constexpr size_t kMaxKeys = 1000;
  static constexpr int64_t kMaxAgeMicros = 604'800'000'000;  // 7 days

  struct StoredKey {
    Bytes messageKey;
    int64_t storedAtMicros = 0;  // UTC
  };

  explicit SkippedMessageKeyStore(std::shared_ptr<const Clock> clock = Clock::system());
  SkippedMessageKeyStore(const SkippedMessageKeyStore& other);
  SkippedMessageKeyStore& operator=(const SkippedMessageKeyStore& other);
  SkippedMessageKeyStore(SkippedMessageKeyStore&& other) noexcept;
  SkippedMessageKeyStore& operator=(SkippedMessageKeyStore&& other) noexcept;
  ~SkippedMessageKeyStore();

  // Keeps the first key stored under an id; at the limit the oldest inserted entry makes room.
  void put(ByteView ratchetPublicKey, int64_t messageNumber, ByteView messageKey,
           std::optional<int64_t> storedAtMicros = std::nullopt);

  // Removes the entry; an expired key is removed too but not returned.
  std::optional<Bytes> take(ByteView ratchetPublicKey, int64_t messageNumber);

  size_t count() const { return m_entries.size(); }
  // Reads ages against `clock` from now on and drops every key that is expired by it, as
  // reading the stored form back with that clock would.
  void keepUnexpired(std::shared_ptr<const Clock> clock);
  const std::shared_ptr<const Clock>& clock() const { return m_clock; }

  // A list in insertion order: {"senderDhPublic", "messageNumber", "messageKey", "storedAt"}.
  OrderedJson toJson() const;
  // Entries without a readable time or past their age are dropped; a non-list, a non-map
  // element or a bad field is an error.
  static SkippedMessageKeyStore fromJson(const OrderedJson& list,
                                         std::shared_ptr<const Clock> clock = Clock::system());

  // Same entries with the same keys and times in the same order; the clock does not count.
  bool operator==(const SkippedMessageKeyStore& other) const;

 private:
  struct Entry {
    std::string senderDhPublic;  // base64
    int64_t messageNumber;
    StoredKey key;
  };

  static std::string idOf(const std::string& senderDhPublic, int64_t messageNumber);
  bool isExpired(int64_t storedAtMicros) const;
  void rebuildIndex();
  void wipeAll();

  std::shared_ptr<const Clock> m_clock;
  std::list<Entry> m_entries;  // insertion order
  std::unordered_map<std::string, std::list<Entry>::iterator> m_index;
};

}  // namespace varnel
