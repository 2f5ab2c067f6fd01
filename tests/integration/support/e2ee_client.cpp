#include "integration/support/e2ee_client.h"

#include <stdexcept>
#include <utility>

#include "core/encoding.h"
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
  m_settings = std::make_shared<KestStorage>(m_options.name + "_messenger_prefs", std::nullopt);
}

E2eeClient::~E2eeClient() {
  try {
    shutDown();
    runTask(m_settings->close());
  } catch (...) {
    // A test that failed half-way leaves nothing to tidy that the next one would trip over.
  }
}

void E2eeClient::start() {
  const auto login = runTask(m_auth->login(m_options.email, m_options.password));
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
  ++m_installation;
  startService();
}

void E2eeClient::restart() {
  shutDown();
  openSecureBox();
  startEncryption();
}

void E2eeClient::openSecureBox() {
  // Each installation's identity lives in its own secure box; the settings box (and with it
  // the device id) outlasts a reinstall.
  const std::string boxName = m_options.name + "_" + std::to_string(m_installation) + "_" +
                              StorageService::secureBoxName(0);
  m_box = std::make_shared<KestStorage>(boxName,
                                        Bytes(32, static_cast<uint8_t>(0x21 + m_installation)));
  m_secure = std::make_shared<SwitchableStorageBackend>();
  runTask(m_secure->attach(m_box));
}

void E2eeClient::startService() {
  openSecureBox();
  m_signer = std::make_shared<Signer>();
  m_signer->generateKeyPair();
  startEncryption();
  runTask(m_e2ee->deviceIdentity().registerWithServer());
  m_deviceId = runTask(m_e2ee->deviceIdentity().deviceId());
  const auto published = runTask(m_e2ee->uploadKeyBundle(), 120000);
  require(published.isOk(), m_options.name + ": bundle not published: " +
                                (published.isOk() ? std::string() : published.error()->message));
}

void E2eeClient::startEncryption() {
  m_storage = std::make_shared<StorageService>(m_settings, m_secure);
  m_storage->setCurrentUserId(m_userId);
  m_storage->setClock(m_options.clock);
  m_e2ee = std::make_shared<E2eeService>(m_api, m_signer, m_sodium, m_storage, m_options.clock);
  m_e2ee->currentUserId = m_userId;
  m_trust = std::make_unique<IdentityTrustService>(m_storage, m_e2ee, m_options.clock);
  runTask(m_e2ee->init());
}

void E2eeClient::shutDown() {
  m_trust.reset();
  if (m_e2ee) {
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
  return base64Encode(m_e2ee->identity()->publicKey);
}

std::string E2eeClient::pqPublicKeyBase64() const { return *m_signer->publicKeyBase64(); }

std::optional<OrderedJson> E2eeClient::sessionState(const E2eeClient& peer) {
  const std::shared_ptr<AppRatchet> session = m_e2ee->session(peer.userId(), peer.deviceId());
  if (!session) return std::nullopt;
  return session->exportState();
}

}  // namespace varnel::test
