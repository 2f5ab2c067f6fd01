/*
 * Runs a complete messenger device inside the test process by blocking on asynchronous services.
 * The constructor creates what outlives a reinstall (REST services, token store, settings box),
 * while openSecureBox and startEncryption build the layers that shutDown takes down again. start,
 * restart and reinstall are therefore different sequences of the same few steps. start has to come
 * first, because it fetches the user id that storage and encryption are given. The message helpers
 * read a chat's newest message, sign a packet over its hash and post it, which keeps the chat's
 * hash chain linked.
 */
#include "integration/support/e2ee_client.h"

#include <stdexcept>
#include <utility>

#include "core/encoding.h"
#include "crypto/signer.h"
#include "support/async_test.h"

namespace varnel::test {

namespace {

void require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

}  // namespace

E2eeClient::E2eeClient(E2eeClientOptions options) : m_options(std::move(options)) {
  m_api = std::make_shared<ApiService>(m_tokens, m_options.apiOptions);
  m_api->updateBaseUrl(m_options.baseUrl);
  m_auth = std::make_shared<AuthService>(m_api);
  m_chats = std::make_shared<ChatService>(m_api);
  m_messages = std::make_shared<MessageService>(m_api);
  // The name carries no installation number and the box stays open until the destructor, so a
  // reinstall goes on with the same settings.
  m_settings = std::make_shared<KestStorage>(m_options.name + "_messenger_prefs", std::nullopt);
}

E2eeClient::~E2eeClient() {
  // A destructor is noexcept by default, so an exception escaping from here would end the whole
  // test process.
  try {
    shutDown();
    runTask(m_settings->close());
  } catch (...) {
    // A test that failed half-way leaves nothing to tidy that the next one would trip over.
  }
}

void E2eeClient::start() {
  const auto login = runTask(m_auth->login(m_options.email, m_options.password));
  // The message is built before the call even when the login succeeded, so the conditional keeps
  // error() from being dereferenced without an error. The other checks here follow the same
  // pattern.
  require(login.isOk(), m_options.name + ": login failed: " +
                            (login.isOk() ? std::string() : login.error()->message));
  const auto profile = runTask(m_auth->getMyProfile());
  require(profile.isOk(), m_options.name + ": no profile: " +
                              (profile.isOk() ? std::string() : profile.error()->message));
  m_userId = profile.ok()->data.id;
  m_sodium->init();
  startService();
}

void E2eeClient::reinstall() {
  shutDown();
  // Raised before startService, so that openSecureBox derives another name and key: a device "a"
  // goes from "a_0_..." to "a_1_...".
  ++m_installation;
  startService();
}

void E2eeClient::restart() {
  // Neither m_installation nor m_signer changes, so the same box is reopened with the same key.
  // Nothing is registered or published again, and m_deviceId keeps its value.
  shutDown();
  openSecureBox();
  startEncryption();
}

void E2eeClient::openSecureBox() {
  // Each installation's identity lives in its own secure box; the settings box (and with it
  // the device id) outlasts a reinstall.
  const std::string boxName = m_options.name + "_" + std::to_string(m_installation) + "_" +
                              StorageService::secureBoxName(0);
  // The key is one byte repeated 32 times and depends only on the installation number: 0x21 for
  // the first, 0x22 after one reinstall. A restart thus arrives at the key the box was created
  // with.
  m_box = std::make_shared<KestStorage>(boxName,
                                        Bytes(32, static_cast<uint8_t>(0x21 + m_installation)));
  m_secure = std::make_shared<SwitchableStorageBackend>();
  runTask(m_secure->attach(m_box));
}

void E2eeClient::startService() {
  openSecureBox();
  m_signer = std::make_shared<Signer>();
  // The new pair must exist before startEncryption hands the signer to the encryption service and
  // before the bundle is published.
  m_signer->generateKeyPair();
  startEncryption();
  runTask(m_e2ee->deviceIdentity().registerWithServer());
  // Kept as a plain string because signedPacket writes it into each packet and peers look up
  // sessions and bundles by it.
  m_deviceId = runTask(m_e2ee->deviceIdentity().deviceId());
  const auto published = runTask(m_e2ee->uploadKeyBundle(), 120000);
  require(published.isOk(), m_options.name + ": bundle not published: " +
                                (published.isOk() ? std::string() : published.error()->message));
}

void E2eeClient::startEncryption() {
  m_storage = std::make_shared<StorageService>(m_settings, m_secure);
  // The user id and the clock are set before any service is built over this storage, so none of
  // them sees it without an owner.
  m_storage->setCurrentUserId(m_userId);
  m_storage->setClock(m_options.clock);
  m_e2ee = std::make_shared<E2eeService>(m_api, m_signer, m_sodium, m_storage, m_options.clock);
  m_e2ee->currentUserId = m_userId;
  m_trust = std::make_unique<IdentityTrustService>(m_storage, m_e2ee, m_options.clock);
#ifdef VARNEL_TEST_HAS_MESSAGE_CACHE
  m_cache = std::make_shared<MessageCacheService>(
      m_storage, m_e2ee, MessageCacheService::membersFromChatService(m_chats), m_options.clock);
#endif
#ifdef VARNEL_TEST_HAS_DURABLE_SENDER
  m_deviceIdentity = std::make_shared<DeviceIdentityService>(m_storage, m_api, m_options.clock);
  // Built in order of dependency: the outbox takes the cache and the device identity, and the key
  // distribution in turn takes the outbox.
  m_outbox = std::make_shared<DurableMessageSender>(m_e2ee, m_storage, m_messages, m_cache,
                                                    m_signer, m_deviceIdentity, m_options.clock);
  m_keyDistribution = std::make_shared<GroupKeyDistributionService>(
      m_chats, m_deviceIdentity, m_e2ee, m_outbox, m_storage, m_options.clock);
#endif
  runTask(m_e2ee->init());
}

// Releases the layers in roughly the reverse order of their creation. The null checks let it run
// on a device whose start failed early or was never called, and a second call finds nothing left
// to do. The settings box and the signer are left alone for restart.
void E2eeClient::shutDown() {
#ifdef VARNEL_TEST_HAS_DURABLE_SENDER
  m_keyDistribution.reset();
  m_outbox.reset();
  m_deviceIdentity.reset();
#endif
#ifdef VARNEL_TEST_HAS_MESSAGE_CACHE
  m_cache.reset();
#endif
  m_trust.reset();
  if (m_e2ee) {
    // Has to finish while the storage exists and the secure box is still attached beneath it.
    runTask(m_e2ee->clearAll());
    m_e2ee.reset();
  }
  m_storage.reset();
  if (m_secure) {
    runTask(m_secure->detach());
    m_secure.reset();
  }
  m_box.reset();
}

std::string E2eeClient::identityKeyBase64() const {
  // Needs a started device, since m_e2ee is null before that.
  return base64Encode(m_e2ee->identity()->publicKey);
}

std::string E2eeClient::pqPublicKeyBase64() const { return *m_signer->publicKeyBase64(); }

std::optional<OrderedJson> E2eeClient::sessionState(const E2eeClient& peer) {
  const std::shared_ptr<AppRatchet> session = m_e2ee->session(peer.userId(), peer.deviceId());
  if (!session) return std::nullopt;
  return session->exportState();
}

void E2eeClient::pin(const E2eeClient& peer, bool verified) {
  const auto bundle = runTask(m_e2ee->fetchKeyBundle(peer.userId(), peer.deviceId(), false));
  require(bundle.isOk(), m_options.name + ": no bundle of " + peer.name() + ": " +
                             (bundle.isOk() ? std::string() : bundle.error()->message));
  const OrderedJson& data = bundle.ok()->data;
  // A key missing from the bundle is passed on as an empty string instead of raising an exception.
  // The verification below then uses the keys that checkAndPin returned, not the bundle's fields.
  const IdentityTrust seen =
      runTask(m_trust->checkAndPin(peer.userId(), peer.deviceId(),
                                   data.value("identity_key", std::string()),
                                   data.value("pq_public_key", std::string())));
  runTask(m_trust->markVerified(peer.userId(), peer.deviceId(), seen.identityKey,
                                seen.pqPublicKey, verified));
}

std::string E2eeClient::chainHead(const std::string& chatId) {
  MessagePageOptions newest;
  newest.limit = 1;
  const auto page = runTask(m_messages->getMessages(chatId, newest));
  require(page.isOk(), m_options.name + ": cannot read the head of " + chatId + ": " +
                           (page.isOk() ? std::string() : page.error()->message));
  if (page.ok()->data.empty()) return std::string();
  // Taking the front as the chain head relies on a page without a cursor starting at the newest
  // message.
  const Message& m = page.ok()->data.front();
  return Signer::computeLeafHash(m.id, m.sender_id, m.ciphertext, m.nonce, m.signature,
                                 m.prev_message_hash);
}

OrderedJson E2eeClient::signedPacket(const std::string& chatId, OrderedJson packet,
                                     const std::string& prevHash) {
  // These fields overwrite whatever the caller put there, and the same values go into the
  // signature below, so packet and signature agree.
  packet["chat_id"] = chatId;
  packet["sender_device_id"] = m_deviceId;
  packet["prev_message_hash"] = prevHash;
  // An absent or non-string field is signed as an empty string. A packet from postGroupText, for
  // example, has no sender_key_blob.
  const auto text = [&](const char* key) {
    auto it = packet.find(key);
    return it != packet.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const OrderedJson fields =
      m_signer->signMessage(chatId, text("ciphertext"), text("nonce"), prevHash, m_deviceId,
                            m_userId, text("sender_key_blob"));
  for (const char* key : {"signature", "signing_key_algo", "sender_key_fingerprint"}) {
    // at() throws when the signer left a field out, so a partly signed packet is never returned.
    packet[key] = fields.at(key);
  }
  return packet;
}

ApiResult<Message> E2eeClient::post(const std::string& chatId, OrderedJson packet,
                                    std::optional<std::string> prevHash) {
  // Only a missing prevHash leads to a lookup. An empty string counts as given and is signed as it
  // stands, which lets a test choose a wrong or outdated predecessor.
  const std::string head = prevHash ? *prevHash : chainHead(chatId);
  return runTask(m_messages->sendPrepared(signedPacket(chatId, std::move(packet), head)));
}

std::vector<Message> E2eeClient::allMessages(const std::string& chatId) {
  std::vector<Message> out;
  MessagePageOptions page;
  page.after = "00000000-0000-0000-0000-000000000000";
  page.limit = 100;
  for (;;) {
    const auto answer = runTask(m_messages->getMessages(chatId, page));
    require(answer.isOk(), m_options.name + ": cannot read " + chatId + ": " +
                               (answer.isOk() ? std::string() : answer.error()->message));
    const std::vector<Message>& list = answer.ok()->data;
    out.insert(out.end(), list.begin(), list.end());
    // A short page ends the loop: 250 messages take pages of 100, 100 and 50, while 200 take a
    // third, empty one. Past this line the page is full, so back() has an element.
    if (list.size() < static_cast<size_t>(page.limit)) return out;
    page.after = list.back().id;
  }
}

}  // namespace varnel::test
