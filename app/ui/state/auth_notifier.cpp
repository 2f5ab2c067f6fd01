// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include "ui/state/auth_notifier.h"

#include "core/async/async.h"
#include "core/errors.h"
#include "core/log_service.h"
#include "crypto/signer.h"
#include "server/api_service.h"
#include "server/auth_service.h"
#include "server/device_identity_service.h"
#include "e2ee/e2ee_service.h"
#include "storage/storage_service.h"
#include "ui/providers.h"

namespace varnel::ui {

namespace {

LogService& logger() { return LogService::instance(); }

constexpr const char* kCooldownCode = "pre_key_upload_cooldown";

class ServiceAuthBackend final : public AuthBackend {
 public:
  ServiceAuthBackend(std::shared_ptr<AuthService> auth, std::shared_ptr<StorageService> storage,
                     std::shared_ptr<E2eeService> e2ee,
                     std::function<std::shared_ptr<DeviceIdentityService>()> deviceIdentity)
      : m_auth(std::move(auth)),
        m_storage(std::move(storage)),
        m_e2ee(std::move(e2ee)),
        m_deviceIdentity(std::move(deviceIdentity)) {}

  Task<ApiResult<AuthTokens>> login(std::string email, std::string password) override {
    return m_auth->login(std::move(email), std::move(password));
  }
  Task<ApiResult<UserProfile>> registerUser(std::string email, std::string password) override {
    return m_auth->registerUser(std::move(email), std::move(password));
  }
  Task<void> logout() override { return m_auth->logout(); }
  void onSessionRefused(std::function<void()> hook) override {
    m_auth->api()->setOnSessionRefused(std::move(hook));
  }
  Task<ApiResult<UserProfile>> getMyProfile() override { return m_auth->getMyProfile(); }
  Task<ApiResult<UserProfile>> updateProfile(std::string displayName, std::string phone,
                                             OrderedJson profileData,
                                             std::optional<std::string> username) override {
    return m_auth->updateProfile(std::move(displayName), std::move(phone), std::move(profileData),
                                 std::move(username));
  }
  Task<ApiResult<std::string>> uploadAvatar(std::string filePath) override {
    return m_auth->uploadAvatar(std::move(filePath));
  }
  Task<ApiResult<OrderedJson>> uploadPqKey(std::string publicKeyBase64) override {
    return m_auth->uploadPqKey(std::move(publicKeyBase64));
  }

  void setStorageUserId(std::optional<std::string> userId) override {
    m_storage->setCurrentUserId(std::move(userId));
  }
  std::optional<std::string> storageUserId() const override { return m_storage->currentUserId(); }
  Task<std::optional<OrderedJson>> loadMLDSAKeyPair() override {
    return m_storage->loadMLDSAKeyPair();
  }
  Task<void> saveMLDSAKeyPair(OrderedJson record) override {
    return m_storage->saveMLDSAKeyPair(std::move(record));
  }
  Task<void> deleteIdentityKeyPair() override { return m_storage->deleteIdentityKeyPair(); }

  Task<std::string> deviceId() override { return m_deviceIdentity()->deviceId(); }
  Task<void> registerWithServer() override { return m_deviceIdentity()->registerWithServer(); }
  Task<std::vector<RemoteDevice>> listDevices(std::string userId, bool forceRefresh) override {
    return m_deviceIdentity()->listDevices(std::move(userId), forceRefresh);
  }

  Task<bool> hasLocalIdentity() override { return m_e2ee->hasLocalIdentity(); }
  Task<void> startEncryption(std::string userId) override {
    m_e2ee->currentUserId = std::move(userId);
    return m_e2ee->init();
  }
  Task<void> clearEncryption() override {
    co_await m_e2ee->clearAll();
    // The next account must not be taken for the last one.
    m_e2ee->currentUserId.reset();
  }
  Task<bool> hasLocalKeyBundle() override { return m_e2ee->hasLocalKeyBundle(); }
  Task<std::optional<bool>> remoteKeyBundleNeedsRefresh(std::string userId) override {
    return m_e2ee->remoteKeyBundleNeedsRefresh(std::move(userId));
  }
  Task<ApiResult<OrderedJson>> uploadKeyBundle() override { return m_e2ee->uploadKeyBundle(); }

 private:
  std::shared_ptr<AuthService> m_auth;
  std::shared_ptr<StorageService> m_storage;
  std::shared_ptr<E2eeService> m_e2ee;
  std::function<std::shared_ptr<DeviceIdentityService>()> m_deviceIdentity;
};

// A stored key record is this device's only when it is bound to this device's id.
bool isBoundTo(const std::optional<OrderedJson>& record, const std::string& deviceId) {
  if (!record || !record->is_object()) return false;
  auto version = record->find("deviceBindingVersion");
  if (version == record->end() || !version->is_number_integer() ||
      version->get<int64_t>() != AuthNotifier::kDeviceBindingVersion) {
    return false;
  }
  auto id = record->find("deviceId");
  return id != record->end() && id->is_string() && id->get_ref<const std::string&>() == deviceId;
}

bool isCooldown(const ApiError& error) {
  if (!error.details || !error.details->is_object()) return false;
  auto code = error.details->find("code");
  return code != error.details->end() && code->is_string() &&
         code->get_ref<const std::string&>() == kCooldownCode;
}

std::string typeNameOf(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return typeid(e).name();
  } catch (...) {
  }
  return "unknown";
}

}  // namespace

std::shared_ptr<AuthBackend> makeServiceAuthBackend(
    std::shared_ptr<AuthService> auth, std::shared_ptr<StorageService> storage,
    std::shared_ptr<E2eeService> e2ee,
    std::function<std::shared_ptr<DeviceIdentityService>()> deviceIdentity) {
  return std::make_shared<ServiceAuthBackend>(std::move(auth), std::move(storage), std::move(e2ee),
                                              std::move(deviceIdentity));
}

AuthNotifier::AuthNotifier(std::shared_ptr<AuthBackend> backend, std::shared_ptr<Signer> signer,
                           ProviderContainer& container)
    : StateNotifier<AuthState>(AuthState{}),
      m_backend(std::move(backend)),
      m_signer(std::move(signer)),
      m_container(container) {}

AuthNotifier::~AuthNotifier() = default;

// ---- Sign-in --------------------------------------------------------------------------------

Task<bool> AuthNotifier::login(std::string email, std::string password, bool isNewRegistration) {
  return signInOnce(false, std::move(email), std::move(password), isNewRegistration);
}

Task<bool> AuthNotifier::registerUser(std::string email, std::string password) {
  return signInOnce(true, std::move(email), std::move(password), true);
}

Task<bool> AuthNotifier::signInOnce(bool registration, std::string email, std::string password,
                                    bool isNewRegistration) {
  // One sign-in at a time: a second submit (a double click, a PIN login racing the form) gets
  // the running one's answer instead of a second set of tokens and a second bootstrap. That
  // answer is about the running one's account, so a call for another address waits its turn.
  while (m_signInInFlight) {
    const async::SharedTask<bool> running = *m_signInInFlight;
    if (m_signInEmail == email) {
      const bool result = co_await running;
      co_return result;
    }
    try {
      co_await running;
    } catch (...) {
      // Its failure belongs to its own caller.
    }
  }
  async::Completer<bool> done;
  // Set before the first state change: a listener of that change may already call again.
  m_signInInFlight = done.task().share();
  m_signInEmail = email;
  bool result = false;
  std::exception_ptr failure;
  try {
    if (registration) {
      result = co_await doRegister(std::move(email), std::move(password));
    } else {
      result = co_await doLogin(std::move(email), std::move(password), isNewRegistration);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  m_signInInFlight.reset();
  if (failure) {
    done.fail(failure);
    std::rethrow_exception(failure);
  }
  done.complete(result);
  co_return result;
}

Task<bool> AuthNotifier::doLogin(std::string email, std::string password, bool isNewRegistration) {
  const uint64_t session = ++m_session;
  setState(state().copyWith({.status = AuthStatus::loading}));
  std::optional<std::string> refusal;
  try {
    const ApiResult<AuthTokens> answer = co_await m_backend->login(email, std::move(password));
    if (const ApiError* error = answer.error()) refusal = error->message;
  } catch (...) {
    // An answer of the wrong shape: refused like any other failure.
    refusal = exceptionMessage(std::current_exception());
  }
  if (session != m_session) co_return false;  // a logout came meanwhile
  if (refusal) {
    setState(state().copyWith({.status = AuthStatus::unauthenticated, .error = *refusal}));
    co_return false;
  }
  const uint64_t ticket = ++m_profileTickets;
  // Nobody awaits the profile request and the bootstrap behind it: they hold the holder, so they
  // always resume into a live object, and the container's disposal tears them down.
  Task<void> fetch = [](AuthNotifier* self, std::shared_ptr<AuthNotifier> keepAlive,
                        std::string email, bool flag, uint64_t session,
                        uint64_t ticket) -> Task<void> {
    co_await self->fetchProfile(std::move(email), flag, session);
    if (self->m_profileTickets == ticket) self->m_profileInFlight.reset();
  }(this, weak_from_this().lock(), std::move(email), isNewRegistration, session, ticket);
  m_background.add(fetch);
  if (!fetch.isReady()) m_profileInFlight = fetch.share();
  co_return true;
}

Task<bool> AuthNotifier::doRegister(std::string email, std::string password) {
  setState(state().copyWith({.status = AuthStatus::loading}));
  std::optional<std::string> refusal;
  try {
    const ApiResult<UserProfile> answer = co_await m_backend->registerUser(email, password);
    if (const ApiError* error = answer.error()) refusal = error->message;
  } catch (...) {
    refusal = exceptionMessage(std::current_exception());
  }
  if (refusal) {
    setState(state().copyWith({.status = AuthStatus::unauthenticated, .error = *refusal}));
    co_return false;
  }
  const bool loggedIn = co_await doLogin(std::move(email), std::move(password), true);
  co_return loggedIn;
}

Task<void> AuthNotifier::fetchProfile(std::string email, bool isNewRegistration, uint64_t session) {
  std::optional<UserProfile> profile;
  std::string failure;
  try {
    const ApiResult<UserProfile> answer = co_await m_backend->getMyProfile();
    if (const auto* ok = answer.ok()) {
      profile = ok->data;
    } else {
      failure = answer.error()->message;
    }
  } catch (...) {
    failure = exceptionMessage(std::current_exception());
  }
  // A later sign-in or a logout took over, or the container discarded the holder.
  if (session != m_session || !mounted()) co_return;

  std::string userId;
  if (profile) {
    userId = profile->id;
    setState(state().copyWith({.status = AuthStatus::authenticated,
                               .userId = profile->id,
                               .email = email,
                               .profile = profile}));
  } else {
    // Without the profile the account is known only from an earlier sign-in of the same
    // address. An authenticated state without a user id would leave storage, drafts and the
    // chat list unscoped and the bootstrap without an account, so the sign-in is ended instead.
    const AuthState& before = state();
    if (!before.userId || before.email != std::optional<std::string>(email)) {
      setState(AuthState{}.copyWith({.status = AuthStatus::unauthenticated,
                                     .email = email,
                                     .error = std::string(kProfileUnavailable) + failure}));
      m_backend->setStorageUserId(std::nullopt);
      co_await m_backend->logout();
      co_return;
    }
    userId = *before.userId;
    setState(before.copyWith({.status = AuthStatus::authenticated, .email = email}));
  }
  m_backend->setStorageUserId(userId);
  try {
    co_await joinedBootstrap(userId, [this, userId, isNewRegistration] {
      return bootstrapDeviceIdentity(userId, isNewRegistration);
    });
  } catch (...) {
    // Nobody awaits the bootstrap after a login.
    logger().w("[Bootstrap] Abgebrochen: " + exceptionMessage(std::current_exception()));
  }
}

// ---- Bootstrap ------------------------------------------------------------------------------

Task<void> AuthNotifier::joinedBootstrap(std::string userId, std::function<Task<void>()> body) {
  while (m_bootstrap) {
    const async::SharedTask<void> running = m_bootstrap->done;
    if (m_bootstrap->userId == userId && m_bootstrap->logouts == m_logouts) {
      co_await running;  // its failure is this caller's too
      co_return;
    }
    try {
      co_await running;
    } catch (...) {
      // Another account's bootstrap: its outcome belongs to its own caller.
    }
  }
  async::Completer<void> done;
  const uint64_t ticket = ++m_bootstrapTickets;
  m_bootstrap = BootstrapRun{userId, done.task().share(), ticket, m_logouts};
  std::exception_ptr failure;
  try {
    co_await body();
  } catch (...) {
    failure = std::current_exception();
  }
  if (m_bootstrap && m_bootstrap->ticket == ticket) m_bootstrap.reset();
  if (failure) {
    done.fail(failure);
    std::rethrow_exception(failure);
  }
  done.complete();
}

Task<void> AuthNotifier::bootstrapDeviceIdentity(std::string userId, bool isNewRegistration) {
  const uint64_t logouts = m_logouts;
  if (!isNewRegistration) {
    const bool hasIdentity = co_await m_backend->hasLocalIdentity();
    const bool linkFirst = !hasIdentity && co_await hasOtherRegisteredDevice(userId);
    // Signed out meanwhile: no suggestion for an account that is gone. A discarded holder's
    // container may be gone as well.
    if (logouts != m_logouts || !mounted()) co_return;
    if (linkFirst) {
      // The root offers to link this device; the bootstrap goes on from there.
      m_container.set(pendingDeviceLinkSuggestionProvider, std::optional<std::string>(userId));
      co_return;
    }
  }
  co_await completeBootstrap(std::move(userId));
}

Task<bool> AuthNotifier::hasOtherRegisteredDevice(std::string userId) {
  const std::string own = co_await m_backend->deviceId();
  // The service answers an unreachable list with an empty one; an answer it cannot read counts
  // the same, so a bad answer does not cost this device its registration and its keys.
  std::vector<RemoteDevice> devices;
  try {
    devices = co_await m_backend->listDevices(userId, true);
  } catch (...) {
    logger().w("[Bootstrap] Geräteliste nicht lesbar: " +
               exceptionMessage(std::current_exception()));
  }
  for (const RemoteDevice& d : devices) {
    if (d.deviceId != own) co_return true;
  }
  co_return false;
}

Task<void> AuthNotifier::completeBootstrap(std::string userId) {
  // A logout while a step runs ends the bootstrap there: the later steps would put the signed-out
  // account's key back into the signer and start the encryption service for it again.
  const uint64_t logouts = m_logouts;
  co_await runBootstrapStep("Gerät anmelden", [this] { return m_backend->registerWithServer(); });
  if (logouts != m_logouts) co_return;
  co_await runBootstrapStep("ML-DSA-Schlüssel", [this] { return initPqKeys(); });
  if (logouts != m_logouts) co_return;
  // Not a step: without a running encryption service there is nothing to publish.
  co_await m_backend->startEncryption(userId);
  if (logouts != m_logouts) co_return;
  co_await runBootstrapStep("Key-Bundle",
                            [this, userId] { return ensureKeyBundlePublished(userId); });
}

Task<void> AuthNotifier::runBootstrapStep(std::string name, std::function<Task<void>()> body) {
  try {
    co_await body();
    logger().d("[Bootstrap] " + name + ": ok");
  } catch (...) {
    logger().w("[Bootstrap] " + name +
               " fehlgeschlagen: " + exceptionMessage(std::current_exception()));
  }
}

Task<void> AuthNotifier::initPqKeys() {
  const uint64_t logouts = m_logouts;
  try {
    const std::optional<OrderedJson> record = co_await m_backend->loadMLDSAKeyPair();
    const std::string deviceId = co_await m_backend->deviceId();
    if (logouts != m_logouts) co_return;  // the logout emptied the signer; it stays empty
    if (isBoundTo(record, deviceId)) {
      m_signer->setKeyPair(MLDSAKeyPair::fromJson(*record));
      logger().i("[PQ-Keys] Loaded existing ML-DSA keypair from storage");
    } else {
      if (record) {
        // Another device's key, or one from before keys were bound to a device: the identity
        // that goes with it is not this device's either, so a new one is made at the start.
        co_await m_backend->deleteIdentityKeyPair();
        co_await m_backend->clearEncryption();
        if (logouts != m_logouts) co_return;
      }
      m_signer->generateKeyPair();
      logger().i("[PQ-Keys] Generated new ML-DSA keypair");
      OrderedJson bound = m_signer->keyPair()->toJson();
      bound["deviceBindingVersion"] = kDeviceBindingVersion;
      bound["deviceId"] = deviceId;
      co_await m_backend->saveMLDSAKeyPair(std::move(bound));
      logger().i("[PQ-Keys] Saved ML-DSA keypair to storage");
      if (logouts != m_logouts) co_return;
    }
    const std::optional<std::string> publicKey = m_signer->publicKeyBase64();
    if (!m_signer->keyPair() || !publicKey) {
      logger().w("[PQ-Keys] No public key to upload (signer not initialized)");
    } else {
      logger().i("[PQ-Keys] Uploading ML-DSA public key to server...");
      const ApiResult<OrderedJson> uploaded = co_await m_backend->uploadPqKey(*publicKey);
      if (const ApiError* error = uploaded.error()) {
        logger().e("[PQ-Keys] ML-DSA public key upload FAILED: " + error->message + " (HTTP " +
                   std::to_string(error->statusCode) + ")");
        if (error->details) logger().e("[PQ-Keys] Error details: " + error->details->dump());
      } else {
        logger().i("[PQ-Keys] ML-DSA public key upload SUCCESS");
      }
    }
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    logger().e("[PQ-Keys] ERROR during ML-DSA key initialization: " + exceptionMessage(failure));
    // C++ keeps no stack trace with an exception; its type is what is known.
    logger().e("[PQ-Keys] StackTrace: unavailable (" + typeNameOf(failure) + ")");
  }
}

Task<void> AuthNotifier::ensureKeyBundlePublished(std::optional<std::string> userId) {
  bool needed = !(co_await m_backend->hasLocalKeyBundle());
  if (!needed && userId) {
    const std::optional<bool> refresh = co_await m_backend->remoteKeyBundleNeedsRefresh(*userId);
    needed = refresh.value_or(false);
  }
  if (!needed) co_return;
  const ApiResult<OrderedJson> uploaded = co_await m_backend->uploadKeyBundle();
  if (const ApiError* error = uploaded.error()) {
    if (isCooldown(*error)) {
      logger().w("Pre-key publication deferred until the cooldown expires");
      co_return;
    }
    throw StateError("Upload abgelehnt: " + error->message);
  }
}

Task<void> AuthNotifier::setupFreshIdentity(std::string userId) {
  co_await joinedBootstrap(userId, [this, userId] { return completeBootstrap(userId); });
}

Task<void> AuthNotifier::resumeBootstrapAfterDeviceLink(std::string userId) {
  co_await joinedBootstrap(userId, [this, userId]() -> Task<void> {
    // The import stored only the other device's public authorization: this device's own
    // identity is made when the encryption service starts.
    return [](AuthNotifier* self, std::string userId) -> Task<void> {
      co_await self->m_backend->clearEncryption();
      co_await self->completeBootstrap(std::move(userId));
    }(this, userId);
  });
}

// ---- Logout and profile ---------------------------------------------------------------------

Task<void> AuthNotifier::logout() {
  if (std::function<Task<void>()> before = m_beforeLogout) {
    try {
      co_await before();
    } catch (...) {
      // The sign-out goes ahead whatever the call's end met.
    }
  }
  ++m_session;
  ++m_logouts;
  co_await m_backend->clearEncryption();
  m_signer->setKeyPair(std::nullopt);
  co_await m_backend->logout();
  m_backend->setStorageUserId(std::nullopt);
  setState(AuthState{});
}

void AuthNotifier::onDispose() { m_background.cancelAll(); }

void AuthNotifier::watchSessionRefusals() {
  m_backend->onSessionRefused([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->m_background.add(self->endRefusedSession());
  });
}

Task<void> AuthNotifier::endRefusedSession() {
  auto self = shared_from_this();
  // Out of the request that found out, whose transaction the encryption service waits for.
  co_await async::delay(0);
  if (state().status != AuthStatus::authenticated) co_return;
  const std::optional<std::string> email = state().email;
  logger().w("[Auth] Sitzung vom Server beendet \u2013 Abmeldung ohne Datenverlust");
  // The tokens are gone already; the logout ends what the session keeps in memory.
  co_await logout();
  setState(AuthState{}.copyWith({.status = AuthStatus::unauthenticated,
                                 .email = email,
                                 .error = std::string(kSignedOutByServer)}));
}

Task<ApiResult<UserProfile>> AuthNotifier::updateProfile(std::string displayName, std::string phone,
                                                         OrderedJson profileData,
                                                         std::optional<std::string> username) {
  ApiResult<UserProfile> result = co_await m_backend->updateProfile(
      std::move(displayName), std::move(phone), std::move(profileData), std::move(username));
  if (const auto* ok = result.ok()) {
    setState(state().copyWith({.profile = ok->data}));
  } else {
    setState(state().copyWith({.error = result.error()->message}));
  }
  co_return result;
}

Task<ApiResult<std::string>> AuthNotifier::uploadAvatar(std::string filePath) {
  ApiResult<std::string> result = co_await m_backend->uploadAvatar(std::move(filePath));
  if (const auto* ok = result.ok()) {
    if (state().profile) {
      setState(state().copyWith({.profile = state().profile->copyWith({.avatarUrl = ok->data})}));
    }
  } else {
    setState(state().copyWith({.error = result.error()->message}));
  }
  co_return result;
}

void AuthNotifier::clearError() { setState(state().copyWith({})); }

// ---- Waiting for the sign-in ----------------------------------------------------------------

Task<void> AuthNotifier::whenSettled() {
  for (;;) {
    std::optional<async::SharedTask<void>> next;
    if (m_signInInFlight) {
      const async::SharedTask<bool> signIn = *m_signInInFlight;
      try {
        co_await signIn;
      } catch (...) {
      }
      continue;
    }
    if (m_profileInFlight) {
      next = m_profileInFlight;
    } else if (m_bootstrap) {
      next = m_bootstrap->done;
    } else {
      co_return;
    }
    try {
      co_await *next;
    } catch (...) {
    }
  }
}

bool AuthNotifier::bootstrapRunning() const { return m_bootstrap.has_value(); }

}  // namespace varnel::ui
