#pragma once
// Keeps the own sender key of every group in step with the group's roster. A group message is
// sealed once with the sender's own key, so every member device must hold that key before the
// message goes out: before a group message and after membership changes the roster (members,
// their devices and the pinned keys of those devices) is read again from the server and checked
// for verification. A changed roster rotates the key and delivers it to every member device; an
// unchanged one only delivers the current key to devices that did not receive it yet. Each
// delivery is an ordinary direct-chat message through the durable outbox.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/async.h"
#include "core/async/task.h"
#include "core/clock.h"
#include "models/chat_data.h"
#include "models/remote_device.h"

namespace varnel {

class ChatService;
class DeviceIdentityService;
class DurableMessageSender;
class E2eeService;
class StorageService;

class GroupKeyDistributionService {
 public:
  static constexpr const char* kRosterPrefix = "devices_v2_";
  static constexpr const char* kRevisionPrefix = "revision_v1_";
  // A rotation whose deliveries have not all gone out yet: {"fingerprint", "keyId"}. The next
  // run over the same roster with that key still in place delivers the same key to the devices
  // still missing it instead of rotating again.
  static constexpr const char* kPendingRotationPrefix = "rotation_pending_v1_";

  GroupKeyDistributionService(std::shared_ptr<ChatService> chats,
                              std::shared_ptr<DeviceIdentityService> deviceIdentity,
                              std::shared_ptr<E2eeService> e2ee,
                              std::shared_ptr<DurableMessageSender> sender,
                              std::shared_ptr<StorageService> storage,
                              std::shared_ptr<Clock> clock = Clock::system());
  virtual ~GroupKeyDistributionService();
  GroupKeyDistributionService(const GroupKeyDistributionService&) = delete;
  GroupKeyDistributionService& operator=(const GroupKeyDistributionService&) = delete;

  // Makes sure every member device of the group holds the current own sender key; a StateError
  // when the group cannot be verified. Calls for one chat run one after another.
  virtual Task<void> prepareForSend(std::string chatId);
  // The same with the group as the caller has just read it from the server: a run that starts
  // at once takes it instead of reading it again; one that had to wait reads it anew.
  Task<void> prepareForSend(std::string chatId, ChatData group);
  // After membership changes and from the chat list's periodic check.
  virtual Task<void> rotateAndRedistribute(std::string chatId);

  // The delivery's outbox id: "skd:" + digest(group) + ":" + key id + ":" + digest(the JSON
  // array [member, device]), each digest the b64url SHA-256 of its text. No ids, whatever they
  // hold, give another delivery's id, and the id fits a storage key.
  static constexpr const char* kDeliveryIdPrefix = "skd:";
  static std::string deliveryOutboxId(const std::string& groupId, int64_t keyId,
                                      const std::string& memberUserId,
                                      const std::string& deviceId);
  // What every delivery id of one group and key id begins with, and no other id.
  static std::string deliveryIdPrefix(const std::string& groupId, int64_t keyId);
  // The compact JSON text of [revision, rows], the rows ([member user id, device id, identity
  // key, ML-DSA key]) sorted by their own compact JSON text.
  static std::string rosterFingerprint(int64_t revision,
                                       std::vector<std::array<std::string, 4>> rows);
  // The stored name of the unfinished-rotation record of a chat.
  static std::string pendingRotationName(const std::string& chatId);

 private:
  Task<void> queuedPrepare(std::string chatId, std::optional<ChatData> group);
  Task<void> runPrepare(std::string chatId, std::optional<ChatData> group);
  // The roster and its revision as distributed to, once every delivery went out.
  Task<void> storeDistributed(std::string chatId, std::string fingerprint, int64_t revision);
  // listed: the member's devices as the roster check just listed them, when known.
  Task<void> distributeToOne(std::string groupId, std::string memberUserId,
                             std::string currentUserId, bool onlyMissing = false,
                             const std::vector<RemoteDevice>* listed = nullptr);
  // With only-missing deliveries: whether every listed device (this one aside) already holds
  // the current key, so the member needs no request at all.
  Task<bool> allHoldCurrentKey(std::string groupId, std::string memberUserId,
                               std::string currentUserId, std::vector<RemoteDevice> listed);
  Task<void> sendDistribution(std::string groupId, std::string directChatId,
                              std::string memberUserId, std::string deviceId,
                              std::string currentUserId);

  std::shared_ptr<ChatService> m_chats;
  std::shared_ptr<DeviceIdentityService> m_deviceIdentity;
  std::shared_ptr<E2eeService> m_e2ee;
  std::shared_ptr<DurableMessageSender> m_sender;
  std::shared_ptr<StorageService> m_storage;
  std::shared_ptr<Clock> m_clock;
  // chatQueues: the completion marker of the newest prepareForSend of each chat.
  std::map<std::string, std::shared_ptr<async::Completer<void>>> m_chatQueues;
};

}  // namespace varnel
