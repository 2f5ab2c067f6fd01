#pragma once
// Integration-test support: one installation of the messenger on one device, signed in to an
// account on the test server. It has its own boxes on disk, its own REST client and token
// store, its own ML-DSA-65 key pair and its own encryption service, which registers the device
// and publishes its pre-key bundle on start. Several of them in one process stand for several
// devices of one or more accounts.
//
// The box engine has one data folder per process, so the devices share it and keep their boxes
// apart by a per-device prefix of the box names.
//
// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "crypto/signer.h"
#include "crypto/sodium_provider.h"
#include "server/api_service.h"
#include "server/auth_service.h"
#include "server/chat_service.h"
#include "e2ee/e2ee_service.h"
#include "e2ee/identity_trust_service.h"
#include "storage/kest_storage.h"
#include "server/message_service.h"
#include "storage/storage_service.h"
#include "storage/switchable_storage_backend.h"
#include "storage/temp_kest_dir.h"
#include "server/token_store.h"

// The message cache and the durable sender join the device once they are part of the build.
#if __has_include("e2ee/message_cache_service.h")
#include "e2ee/message_cache_service.h"
#define VARNEL_TEST_HAS_MESSAGE_CACHE 1
#endif
#if __has_include("e2ee/durable_message_sender.h")
#include "server/device_identity_service.h"
#include "e2ee/durable_message_sender.h"
#include "e2ee/group_key_distribution_service.h"
#define VARNEL_TEST_HAS_DURABLE_SENDER 1
#endif

namespace varnel::test {

struct E2eeClientOptions {
  // Lower-case letters and digits; prefixes the device's box names.
  std::string name;
  std::string email;
  std::string password;
  std::string baseUrl;
  ApiServiceOptions apiOptions;
  std::shared_ptr<Clock> clock = Clock::system();
};

class E2eeClient {
 public:
  explicit E2eeClient(E2eeClientOptions options);
  ~E2eeClient();
  E2eeClient(const E2eeClient&) = delete;
  E2eeClient& operator=(const E2eeClient&) = delete;

  // Logs in, starts the encryption service, registers the device and publishes its bundle.
  // Throws std::runtime_error when a step fails.
  void start();
  // The app is quit and started again: a new encryption service over the same boxes and the
  // same ML-DSA key pair.
  void restart();
  // The device is set up anew under its old device id, as after a reinstall that kept the
  // settings: a fresh secure box, so a new identity key, and a new ML-DSA key pair; the new
  // bundle replaces the old one on the server.
  void reinstall();

  const std::string& name() const { return m_options.name; }
  const std::string& userId() const { return m_userId; }
  const std::string& deviceId() const { return m_deviceId; }
  // Standard base64 of the identity public key and of the ML-DSA-65 public key.
  std::string identityKeyBase64() const;
  std::string pqPublicKeyBase64() const;

  E2eeService& e2ee() { return *m_e2ee; }
  const std::shared_ptr<E2eeService>& e2eePtr() const { return m_e2ee; }
  IdentityTrustService& trust() { return *m_trust; }
  StorageService& storage() { return *m_storage; }
  const std::shared_ptr<StorageService>& storagePtr() const { return m_storage; }
  Signer& signer() { return *m_signer; }
  const std::shared_ptr<ApiService>& api() const { return m_api; }
  const std::shared_ptr<Clock>& clock() const { return m_options.clock; }

  // The session with a peer device as its stored JSON, or none without a session in memory.
  std::optional<OrderedJson> sessionState(const E2eeClient& peer);

  // `peer`'s published bundle is looked at as the safety-number screen does and its keys are
  // pinned; marked verified unless told otherwise. Throws when the bundle cannot be read.
  void pin(const E2eeClient& peer, bool verified = true);

  ChatService& chats() { return *m_chats; }
  MessageService& messages() { return *m_messages; }
  // The chat's chain head as the server holds it: the leaf hash of its newest message, or the
  // empty text for an empty chat. Throws when the chat cannot be read.
  std::string chainHead(const std::string& chatId);
  // The packet completed as the outbox completes it: chat id, this device's id, the given
  // previous hash and this device's ML-DSA signature over them.
  OrderedJson signedPacket(const std::string& chatId, OrderedJson packet,
                           const std::string& prevHash);
  // Signs the packet over `prevHash` (the chat's current head when none) and posts it.
  ApiResult<Message> post(const std::string& chatId, OrderedJson packet,
                          std::optional<std::string> prevHash = std::nullopt);
  // Every message of the chat in chat order, paged through with the "after" cursor.
  std::vector<Message> allMessages(const std::string& chatId);

#ifdef VARNEL_TEST_HAS_MESSAGE_CACHE
  // Over this device's storage and encryption service; group members come from the server.
  MessageCacheService& cache() { return *m_cache; }
#endif
#ifdef VARNEL_TEST_HAS_DURABLE_SENDER
  DurableMessageSender& outbox() { return *m_outbox; }
#endif

 private:
  void openSecureBox();
  void startService();
  void startEncryption();
  void shutDown();

  E2eeClientOptions m_options;
  int m_installation = 0;  // counts reinstalls; names the secure box
  std::shared_ptr<SodiumProvider> m_sodium = std::make_shared<SodiumProvider>();
  std::shared_ptr<Signer> m_signer;
  std::shared_ptr<InMemoryTokenStore> m_tokens = std::make_shared<InMemoryTokenStore>();
  std::shared_ptr<ApiService> m_api;
  std::shared_ptr<AuthService> m_auth;
  std::shared_ptr<ChatService> m_chats;
  std::shared_ptr<MessageService> m_messages;
  std::shared_ptr<KestStorage> m_settings;
  std::shared_ptr<KestStorage> m_box;
  std::shared_ptr<SwitchableStorageBackend> m_secure;
  std::shared_ptr<StorageService> m_storage;
  std::shared_ptr<E2eeService> m_e2ee;
  std::unique_ptr<IdentityTrustService> m_trust;
#ifdef VARNEL_TEST_HAS_MESSAGE_CACHE
  std::shared_ptr<MessageCacheService> m_cache;
#endif
#ifdef VARNEL_TEST_HAS_DURABLE_SENDER
  std::shared_ptr<DeviceIdentityService> m_deviceIdentity;
  std::shared_ptr<DurableMessageSender> m_outbox;
#endif
  std::string m_userId;
  std::string m_deviceId;

#ifdef VARNEL_TEST_HAS_DURABLE_SENDER
 public:
  // The group key distribution over this device's chats, device identity, encryption service,
  // outbox and storage, as the provider container builds it.
  GroupKeyDistributionService& keyDistribution() { return *m_keyDistribution; }

 private:
  std::shared_ptr<GroupKeyDistributionService> m_keyDistribution;
#endif
};

}  // namespace varnel::test
