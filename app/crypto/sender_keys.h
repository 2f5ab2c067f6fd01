#pragma once
// Group sender keys: each member seals a group message once with its own secretbox key and
// delivers that key to every member device over the pairwise sessions. The store keeps up to
// three generations per sender so messages sealed shortly before a rotation still open.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/encoding.h"
#include "core/json.h"
#include "crypto/sodium_provider.h"

namespace varnel {

class AppRatchet;

// One generation of one sender's key in one group.
class SenderKey {
 public:
  static constexpr size_t kKeyBytes = 32;
  static constexpr size_t kSenderIdBytes = 32;

  SenderKey(Bytes key, Bytes senderId, std::string groupId, int64_t keyId, int64_t storedAtMicros);
  SenderKey(const SenderKey&) = default;
  SenderKey(SenderKey&&) noexcept = default;
  SenderKey& operator=(const SenderKey&) = default;
  SenderKey& operator=(SenderKey&&) noexcept = default;
  ~SenderKey();

  const Bytes& key() const { return m_key; }
  const Bytes& senderId() const { return m_senderId; }
  const std::string& groupId() const { return m_groupId; }
  int64_t keyId() const { return m_keyId; }
  int64_t storedAtMicros() const { return m_storedAt; }

  // Nonce (24 bytes) followed by the secretbox (MAC and ciphertext).
  Bytes encrypt(const SodiumProvider& provider, ByteView plaintext) const;
  // FormatError for a body shorter than nonce and MAC; a failed authentication passes through.
  Bytes decrypt(const SodiumProvider& provider, ByteView body) const;

  OrderedJson toJson() const;
  // An absent or unparsable "storedAt" becomes the clock's now.
  static SenderKey fromJson(const OrderedJson& json, const Clock& clock);

  // Never shows the key.
  std::string toString() const;
  // Compares all four fields; the byte fields without early exit.
  bool operator==(const SenderKey& other) const;
  size_t hash() const;

 private:
  Bytes m_key;
  Bytes m_senderId;
  std::string m_groupId;
  int64_t m_keyId;
  int64_t m_storedAt;
};

// The delivery of one generation to one member device.
struct SenderKeyDistributionMessage {
  std::string groupId;
  Bytes senderId;
  int64_t keyId = 0;
  Bytes encryptedKey;  // a hybrid message frame of the pairwise session
  // The pending handshake of a freshly set-up session, carried so the recipient can complete
  // its side before it decrypts.
  std::optional<Bytes> x3dhEphemeralKey;
  std::optional<int64_t> usedOneTimePreKeyId;
  std::optional<Bytes> kemCiphertext;

  OrderedJson toJson() const;
  static SenderKeyDistributionMessage fromJson(const OrderedJson& json);
  std::string toString() const;
};

// A group message sealed with a generation this device has already discarded.
class SenderKeyHistoryUnavailable : public std::runtime_error {
 public:
  explicit SenderKeyHistoryUnavailable(const std::string& message) : std::runtime_error(message) {}
  std::string message() const { return what(); }
};

// A group message sealed with a generation that has not been delivered to this device yet.
class SenderKeyNotYetReceived : public std::runtime_error {
 public:
  explicit SenderKeyNotYetReceived(const std::string& message) : std::runtime_error(message) {}
  std::string message() const { return what(); }
};

// All sender keys of all groups, by group and then by the base64 text of the sender id, newest
// generation first. A failed call leaves the store unchanged.
class SenderKeyStore {
 public:
  static constexpr size_t kMaxGenerations = 3;
  static constexpr int64_t kMaxAgeMicros = 30LL * 24 * 60 * 60 * 1'000'000;
  static constexpr size_t kGroupMessageHeaderBytes = SenderKey::kSenderIdBytes + 4;
  static constexpr size_t kMinGroupMessageBytes = kGroupMessageHeaderBytes +
                                                  SodiumProvider::kSecretBoxNonceBytes +
                                                  SodiumProvider::kSecretBoxMacBytes;

  using SenderMap = std::vector<std::pair<std::string, std::vector<SenderKey>>>;
  using GroupMap = std::vector<std::pair<std::string, SenderMap>>;

  explicit SenderKeyStore(const SodiumProvider& provider,
                          std::shared_ptr<const Clock> clock = Clock::system());

  // A new generation of the own key: one above the newest stored, 0 for the first.
  SenderKey generateSenderKey(const std::string& groupId, ByteView senderId);
  // The newest generation of that sender in that group.
  std::optional<SenderKey> getOwnSenderKey(const std::string& groupId, ByteView senderId) const;
  std::optional<SenderKey> getSenderKeyForGeneration(const std::string& groupId, ByteView senderId,
                                                     int64_t keyId) const;

  // sender id (32) | key id (4, big-endian) | nonce (24) | secretbox.
  Bytes encryptGroupMessage(const std::string& groupId, ByteView senderId,
                            ByteView plaintext) const;
  Bytes decryptGroupMessage(const std::string& groupId, ByteView message) const;

  // Seals the newest own generation for one member device through its pairwise session.
  SenderKeyDistributionMessage distributeToMember(
      const std::string& groupId, ByteView senderId, AppRatchet& session,
      std::optional<Bytes> kemCiphertext = std::nullopt,
      std::optional<int64_t> usedOneTimePreKeyId = std::nullopt,
      std::optional<Bytes> ephemeralKey = std::nullopt) const;
  // Opens a delivery from the sending device's session and stores the generation it carries.
  SenderKey receiveDistribution(AppRatchet& session, const SenderKeyDistributionMessage& message);

  // {group id: {base64 sender id: [SenderKey JSON, newest first]}}.
  OrderedJson toJson() const;
  // One group's entry of toJson ({base64 sender id: [...]}), an empty object for none.
  OrderedJson groupToJson(const std::string& groupId) const;
  void loadFromJson(const OrderedJson& map);
  // Also reads the older form with one SenderKey object in place of a list per sender.
  void loadGroupFromJson(const std::string& groupId, const OrderedJson& map);

  const GroupMap& keys() const;

 private:
  // The keys this store alone holds, copied first when a copy of the store shares them: a
  // copy (a transaction's snapshot) costs nothing until one of the two changes.
  GroupMap& ownKeys();
  const std::vector<SenderKey>* senderList(const std::string& groupId, ByteView senderId) const;
  void putKey(SenderKey key);
  void prune(std::vector<SenderKey>& list) const;
  SenderMap parseGroup(const OrderedJson& map) const;

  const SodiumProvider* m_provider;
  std::shared_ptr<const Clock> m_clock;
  std::shared_ptr<GroupMap> m_keys;
};

}  // namespace varnel

template <>
struct std::hash<varnel::SenderKey> {
  size_t operator()(const varnel::SenderKey& key) const noexcept { return key.hash(); }
};
