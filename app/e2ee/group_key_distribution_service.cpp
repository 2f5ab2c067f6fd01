// Group key distribution: the roster of a group (members, their devices and the pinned keys of
// those devices) is read again from the server and condensed into one fingerprint; a roster
// that differs from the one last distributed to rotates the own sender key, an unchanged one
// only fills in the devices that are still missing the current key.
//
// A rotation whose deliveries did not all go out is remembered (roster fingerprint and key id,
// under kPendingRotationPrefix): the next run over the same roster delivers the same key to the
// devices still missing it instead of rotating once more, which would otherwise happen on every
// refresh for as long as one device cannot be reached, and would hand the reachable devices a
// new key each time.
#include "e2ee/group_key_distribution_service.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "core/encoding.h"
#include "core/errors.h"
#include "core/hash.h"
#include "core/json.h"
#include "crypto/sender_keys.h"
#include "server/chat_service.h"
#include "server/device_identity_service.h"
#include "e2ee/durable_message_sender.h"
#include "e2ee/e2ee_service.h"
#include "storage/storage_service.h"

namespace varnel {

namespace {

constexpr const char* kNotSignedIn = "Not signed in";
constexpr const char* kMembershipUnverified = "Cannot verify current group membership";
constexpr const char* kRevisionRollback = "Group membership revision rollback";
constexpr const char* kRosterUnverified = "Cannot verify group device roster";
constexpr const char* kVerifyDevices = "Verify all group devices before sending";
constexpr const char* kMissingKey = "Missing group sender key";
constexpr const char* kKeyChanged = "Group key changed during distribution";
constexpr const char* kDeliveryFailed = "Sender-key delivery failed: ";
constexpr const char* kDistributionCiphertext = "group_key_distribution";
constexpr const char* kNoncePrefix = "dist_";

// A decimal integer as this service stores it: an optional minus and digits, nothing else.
std::optional<int64_t> parseDecimal(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (*first == '+') return std::nullopt;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(first, last, value);
  if (error != std::errc() || end != last) return std::nullopt;
  return value;
}

std::optional<std::string> textMember(const OrderedJson& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

struct PendingRotation {
  std::string fingerprint;
  int64_t keyId = 0;
};

// The marker is this service's own bookkeeping: one that does not read as written counts as
// absent, and the rotation that follows replaces it.
std::optional<PendingRotation> decodePending(const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  const std::optional<OrderedJson> json = tryParseJson(*stored);
  if (!json || !json->is_object()) return std::nullopt;
  const auto fingerprint = json->find("fingerprint");
  const auto keyId = json->find("keyId");
  if (fingerprint == json->end() || !fingerprint->is_string()) return std::nullopt;
  if (keyId == json->end() || !keyId->is_number_integer()) return std::nullopt;
  return PendingRotation{fingerprint->get<std::string>(), keyId->get<int64_t>()};
}

std::string encodePending(const std::string& fingerprint, int64_t keyId) {
  OrderedJson json = OrderedJson::object();
  json["fingerprint"] = fingerprint;
  json["keyId"] = keyId;
  return compactJson(json);
}

}  // namespace

GroupKeyDistributionService::GroupKeyDistributionService(
    std::shared_ptr<ChatService> chats, std::shared_ptr<DeviceIdentityService> deviceIdentity,
    std::shared_ptr<E2eeService> e2ee, std::shared_ptr<DurableMessageSender> sender,
    std::shared_ptr<StorageService> storage, std::shared_ptr<Clock> clock)
    : m_chats(std::move(chats)),
      m_deviceIdentity(std::move(deviceIdentity)),
      m_e2ee(std::move(e2ee)),
      m_sender(std::move(sender)),
      m_storage(std::move(storage)),
      m_clock(std::move(clock)) {}

GroupKeyDistributionService::~GroupKeyDistributionService() = default;

namespace {
// A fixed-length text without ":" for any id: the delivery ids stay unambiguous and short
// enough for a storage key whatever the server names its groups, users and devices.
std::string idDigest(const std::string& text) { return base64UrlEncode(sha256(asBytes(text))); }
}  // namespace

std::string GroupKeyDistributionService::deliveryOutboxId(const std::string& groupId, int64_t keyId,
                                                          const std::string& memberUserId,
                                                          const std::string& deviceId) {
  return deliveryIdPrefix(groupId, keyId) +
         idDigest(compactJson(OrderedJson::array({memberUserId, deviceId})));
}

std::string GroupKeyDistributionService::deliveryIdPrefix(const std::string& groupId,
                                                          int64_t keyId) {
  return kDeliveryIdPrefix + idDigest(groupId) + ":" + std::to_string(keyId) + ":";
}

std::string GroupKeyDistributionService::rosterFingerprint(
    int64_t revision, std::vector<std::array<std::string, 4>> rows) {
  std::vector<std::pair<std::string, OrderedJson>> keyed;
  keyed.reserve(rows.size());
  for (auto& row : rows) {
    OrderedJson item = OrderedJson::array({row[0], row[1], row[2], row[3]});
    std::string text = compactJson(item);
    keyed.emplace_back(std::move(text), std::move(item));
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  OrderedJson sorted = OrderedJson::array();
  for (auto& [text, item] : keyed) sorted.push_back(std::move(item));
  return compactJson(OrderedJson::array({revision, std::move(sorted)}));
}

std::string GroupKeyDistributionService::pendingRotationName(const std::string& chatId) {
  return kPendingRotationPrefix + chatId;
}

// --- The per-chat queue

Task<void> GroupKeyDistributionService::prepareForSend(std::string chatId) {
  co_await queuedPrepare(std::move(chatId), std::nullopt);
}

Task<void> GroupKeyDistributionService::prepareForSend(std::string chatId, ChatData group) {
  co_await queuedPrepare(std::move(chatId), std::move(group));
}

Task<void> GroupKeyDistributionService::queuedPrepare(std::string chatId,
                                                      std::optional<ChatData> group) {
  auto mine = std::make_shared<async::Completer<void>>();
  std::shared_ptr<async::Completer<void>> previous;
  if (const auto it = m_chatQueues.find(chatId); it != m_chatQueues.end()) previous = it->second;
  m_chatQueues[chatId] = mine;
  // The markers only ever complete, never fail, so waiting on one cannot throw. The group read
  // before the wait may be out of date by its end.
  if (previous) {
    co_await previous->task();
    group.reset();
  }

  std::exception_ptr failure;
  try {
    co_await runPrepare(chatId, std::move(group));
  } catch (...) {
    failure = std::current_exception();
  }
  mine->complete();
  if (const auto it = m_chatQueues.find(chatId); it != m_chatQueues.end() && it->second == mine) {
    m_chatQueues.erase(it);
  }
  if (failure) std::rethrow_exception(failure);
}

Task<void> GroupKeyDistributionService::rotateAndRedistribute(std::string chatId) {
  co_await prepareForSend(std::move(chatId));
}

// --- One run

Task<void> GroupKeyDistributionService::runPrepare(std::string chatId,
                                                    std::optional<ChatData> group) {
  if (!m_e2ee->currentUserId) throw StateError(kNotSignedIn);
  const std::string userId = *m_e2ee->currentUserId;

  if (!group) {
    const ApiResult<ChatData> answer = co_await m_chats->getChat(chatId);
    if (!answer.isOk()) throw StateError(kMembershipUnverified);
    group = answer.ok()->data;
  }
  const ChatData& chat = *group;
  const bool signedInIsMember =
      std::any_of(chat.members.begin(), chat.members.end(),
                  [&](const ChatMemberProfile& member) { return member.id == userId; });
  if (chat.type != ChatType::group || !signedInIsMember) throw StateError(kMembershipUnverified);
  const int64_t revision = chat.membershipRevision;

  // A server that answers with an older member list than the one already distributed to (a
  // replayed or rolled-back answer) must not be able to take a removed member back in.
  const std::string revisionText =
      (co_await m_storage->loadGroupMemberFingerprint(kRevisionPrefix + chatId)).value_or("0");
  const std::optional<int64_t> storedRevision = parseDecimal(revisionText);
  if (!storedRevision || revision < *storedRevision) throw StateError(kRevisionRollback);

  std::set<std::string> distinct;
  for (const ChatMemberProfile& member : chat.members) distinct.insert(member.id);
  const std::vector<std::string> members(distinct.begin(), distinct.end());

  // Every member's list at once: one round trip to the server however large the group is.
  std::vector<Task<std::vector<RemoteDevice>>> lookups;
  lookups.reserve(members.size());
  for (const std::string& member : members) {
    lookups.push_back(m_deviceIdentity->listDevices(member, true));
  }
  const std::vector<std::vector<RemoteDevice>> rosters =
      co_await async::whenAll(std::move(lookups));

  std::vector<std::array<std::string, 4>> rows;
  for (size_t i = 0; i < members.size(); ++i) {
    const std::string& member = members[i];
    const std::vector<RemoteDevice>& devices = rosters[i];
    if (devices.empty()) throw StateError(kRosterUnverified);
    for (const RemoteDevice& device : devices) {
      const std::optional<OrderedJson> record =
          co_await m_storage->loadTrustedIdentity(member, device.deviceId);
      if (!isUsableTrustRecord(record)) throw StateError(kVerifyDevices);
      const std::optional<std::string> identityKey = textMember(*record, "identityKey");
      const std::optional<std::string> pqPublicKey = textMember(*record, "pqPublicKey");
      if (!identityKey || !pqPublicKey) throw StateError(kVerifyDevices);
      rows.push_back({member, device.deviceId, *identityKey, *pqPublicKey});
    }
  }
  const std::string fingerprint = rosterFingerprint(revision, std::move(rows));

  const std::optional<std::string> distributed =
      co_await m_storage->loadGroupMemberFingerprint(kRosterPrefix + chatId);
  if (distributed == fingerprint && m_e2ee->hasOwnSenderKey(chatId)) {
    // The current key now goes to the roster distributed to before. An unfinished rotation for
    // another roster is void from here on: that roster may lack a device this one has, which
    // would then hold the key the unfinished rotation would be finished with.
    if (co_await m_storage->loadGroupMemberFingerprint(pendingRotationName(chatId))) {
      co_await m_storage->deleteKey(m_storage->groupMembersKey(pendingRotationName(chatId)));
    }
    for (size_t i = 0; i < members.size(); ++i) {
      co_await distributeToOne(chatId, members[i], userId, true, &rosters[i]);
    }
    co_return;
  }

  // The same roster as a rotation whose deliveries stopped half-way, with that rotation's key
  // still in place: finish that rotation.
  const std::optional<PendingRotation> pending =
      decodePending(co_await m_storage->loadGroupMemberFingerprint(pendingRotationName(chatId)));
  const std::optional<int64_t> currentKeyId = m_e2ee->ownSenderKeyId(chatId);
  if (pending && pending->fingerprint == fingerprint && currentKeyId == pending->keyId) {
    for (size_t i = 0; i < members.size(); ++i) {
      co_await distributeToOne(chatId, members[i], userId, true, &rosters[i]);
    }
    co_await storeDistributed(chatId, fingerprint, revision);
    co_return;
  }

  // The new key, the cleared delivery marks and the record of the unfinished rotation are
  // committed together: a rotated key is never left without the record that lets the next run
  // finish its deliveries.
  auto rotate = [this, chatId, fingerprint]() -> Task<void> {
    co_await m_e2ee->rotateOwnSenderKey(chatId);
    co_await m_storage->clearSenderKeyDelivered(chatId);
    if (const std::optional<int64_t> keyId = m_e2ee->ownSenderKeyId(chatId)) {
      // Key ids count on from the newest own key the store still holds; once the group's keys
      // were lost they start again, and the outbox would answer the new key's deliveries with
      // the receipts of a lost key's deliveries of the same id. No delivery of the key just made
      // exists yet, so every entry under its id belongs to a key that is gone.
      // Ids of the form before (raw ids joined with ":") never equal a new delivery's id and
      // are left alone.
      const std::string stale = deliveryIdPrefix(chatId, *keyId);
      for (const OrderedJson& entry : co_await m_storage->listOutbox()) {
        const std::optional<std::string> id = textMember(entry, "id");
        if (id && id->rfind(stale, 0) == 0) co_await m_storage->deleteOutbox(*id);
      }
      co_await m_storage->saveGroupMemberFingerprint(pendingRotationName(chatId),
                                                     encodePending(fingerprint, *keyId));
    }
  };
  co_await m_e2ee->cryptoTransaction(std::move(rotate));
  for (const std::string& member : members) {
    co_await distributeToOne(chatId, member, userId, false);
  }
  co_await storeDistributed(chatId, fingerprint, revision);
}

Task<void> GroupKeyDistributionService::storeDistributed(std::string chatId,
                                                         std::string fingerprint,
                                                         int64_t revision) {
  auto store = [this, chatId, fingerprint, revision]() -> Task<void> {
    co_await m_storage->saveGroupMemberFingerprint(kRosterPrefix + chatId, fingerprint);
    co_await m_storage->saveGroupMemberFingerprint(kRevisionPrefix + chatId,
                                                   std::to_string(revision));
    co_await m_storage->deleteKey(m_storage->groupMembersKey(pendingRotationName(chatId)));
  };
  co_await m_storage->atomic(std::move(store));
}

// --- Deliveries

Task<void> GroupKeyDistributionService::distributeToOne(std::string groupId,
                                                        std::string memberUserId,
                                                        std::string currentUserId,
                                                        bool onlyMissing,
                                                        const std::vector<RemoteDevice>* listed) {
  // The roster check listed the member's devices a moment ago: when each of them holds the
  // current key already, nothing is left to deliver and nothing needs asking the server.
  if (onlyMissing && listed &&
      co_await allHoldCurrentKey(groupId, memberUserId, currentUserId, *listed)) {
    co_return;
  }
  std::optional<std::string> exclude;
  if (memberUserId == currentUserId) exclude = co_await m_deviceIdentity->deviceId();
  const std::vector<std::string> deviceIds =
      co_await m_e2ee->ensureSessionsForAllDevices(memberUserId, exclude);
  if (deviceIds.empty()) co_return;

  const ApiResult<ChatData> direct = co_await m_chats->createDirectChat(memberUserId);
  if (const ApiError* error = direct.error()) {
    throw StateError("Konnte 1:1-Chat mit " + memberUserId + " nicht anlegen: " + error->message);
  }
  const std::string directChatId = direct.ok()->data.id;

  for (const std::string& deviceId : deviceIds) {
    if (onlyMissing) {
      const std::optional<int64_t> delivered =
          co_await m_storage->loadSenderKeyDelivered(groupId, memberUserId, deviceId);
      const std::optional<int64_t> current = m_e2ee->ownSenderKeyId(groupId);
      if (delivered && delivered == current) continue;
    }
    co_await sendDistribution(groupId, directChatId, memberUserId, deviceId, currentUserId);
  }
}

Task<bool> GroupKeyDistributionService::allHoldCurrentKey(std::string groupId,
                                                          std::string memberUserId,
                                                          std::string currentUserId,
                                                          std::vector<RemoteDevice> listed) {
  const std::optional<int64_t> current = m_e2ee->ownSenderKeyId(groupId);
  if (!current) co_return false;
  std::optional<std::string> exclude;
  if (memberUserId == currentUserId) exclude = co_await m_deviceIdentity->deviceId();
  for (const RemoteDevice& device : listed) {
    if (exclude && device.deviceId == *exclude) continue;
    const std::optional<int64_t> delivered =
        co_await m_storage->loadSenderKeyDelivered(groupId, memberUserId, device.deviceId);
    if (delivered != current) co_return false;
  }
  co_return true;
}

Task<void> GroupKeyDistributionService::sendDistribution(std::string groupId,
                                                         std::string directChatId,
                                                         std::string memberUserId,
                                                         std::string deviceId,
                                                         std::string currentUserId) {
  const std::optional<int64_t> keyId = m_e2ee->ownSenderKeyId(groupId);
  if (!keyId) throw StateError(kMissingKey);
  const int64_t expectedKeyId = *keyId;

  // Runs inside the outbox's crypto transaction, maybe long after the key id above was read: a
  // rotation in between must not send a key other than the one the outbox id names.
  std::shared_ptr<E2eeService> e2ee = m_e2ee;
  std::shared_ptr<Clock> clock = m_clock;
  DurableMessageSender::PacketBuilder builder = [e2ee, clock, groupId, memberUserId, deviceId,
                                                 expectedKeyId]() -> Task<OrderedJson> {
    const SenderKeyDistributionMessage message =
        co_await e2ee->buildDistributionMessageFor(groupId, memberUserId, deviceId);
    if (message.keyId != expectedKeyId) throw StateError(kKeyChanged);
    OrderedJson blob = message.toJson();
    blob["recipientUserId"] = memberUserId;
    blob["recipientDeviceId"] = deviceId;
    const std::string nonce = kNoncePrefix + std::to_string(clock->nowMicros());
    OrderedJson packet = OrderedJson::object();
    packet["ciphertext"] = kDistributionCiphertext;
    packet["nonce"] = base64Encode(asBytes(nonce));
    packet["sender_key_blob"] = base64Encode(asBytes(compactJson(blob)));
    co_return packet;
  };

  const ApiResult<Message> sent = co_await m_sender->send(
      directChatId, std::move(builder),
      deliveryOutboxId(groupId, expectedKeyId, memberUserId, deviceId), currentUserId);
  if (const ApiError* error = sent.error()) throw StateError(kDeliveryFailed + error->message);
  co_await m_storage->markSenderKeyDelivered(groupId, memberUserId, deviceId, expectedKeyId);
}

}  // namespace varnel
