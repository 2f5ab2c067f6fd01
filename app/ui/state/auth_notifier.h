#pragma once
// The signed-in account: the one place where a sign-in starts and ends. It logs in and
// registers, fetches the own profile, runs this device's bootstrap (device registration, the
// ML-DSA-65 key, the start of the encryption service, the pre-key bundle), logs out and changes
// the own profile. The root routes on its status, the login screen shows its error.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/task.h"
#include "core/async/task_scope.h"
#include "core/json.h"
#include "server/api_result.h"
#include "server/token_store.h"
#include "ui/models/auth_state.h"
#include "models/remote_device.h"
#include "models/user_profile.h"
#include "ui/provider_container.h"

namespace varnel {
class AuthService;
class DeviceIdentityService;
class E2eeService;
class Signer;
class StorageService;
}  // namespace varnel

namespace varnel::ui {

// What the sign-in uses of the services, one operation per call it makes. The production
// backend forwards to the shared services; tests put fakes here to steer the branches.
class AuthBackend {
 public:
  virtual ~AuthBackend() = default;

  // The account's REST calls.
  virtual Task<ApiResult<AuthTokens>> login(std::string email, std::string password) = 0;
  virtual Task<ApiResult<UserProfile>> registerUser(std::string email, std::string password) = 0;
  // Posts the refresh token when one is held, then clears the tokens. Never fails.
  virtual Task<void> logout() = 0;
  // hook runs when the server refused the session for good (its refresh token); a backend
  // without such a session never runs it.
  virtual void onSessionRefused(std::function<void()> hook) { (void)hook; }
  virtual Task<ApiResult<UserProfile>> getMyProfile() = 0;
  virtual Task<ApiResult<UserProfile>> updateProfile(std::string displayName, std::string phone,
                                                     OrderedJson profileData,
                                                     std::optional<std::string> username) = 0;
  virtual Task<ApiResult<std::string>> uploadAvatar(std::string filePath) = 0;
  virtual Task<ApiResult<OrderedJson>> uploadPqKey(std::string publicKeyBase64) = 0;

  // The user the storage layout is scoped to.
  virtual void setStorageUserId(std::optional<std::string> userId) = 0;
  virtual std::optional<std::string> storageUserId() const = 0;
  virtual Task<std::optional<OrderedJson>> loadMLDSAKeyPair() = 0;
  virtual Task<void> saveMLDSAKeyPair(OrderedJson record) = 0;
  virtual Task<void> deleteIdentityKeyPair() = 0;

  // This installation's device for the signed-in account.
  virtual Task<std::string> deviceId() = 0;
  virtual Task<void> registerWithServer() = 0;
  virtual Task<std::vector<RemoteDevice>> listDevices(std::string userId, bool forceRefresh) = 0;

  // The encryption service.
  virtual Task<bool> hasLocalIdentity() = 0;
  // Names the user the encryption service starts for, then starts it.
  virtual Task<void> startEncryption(std::string userId) = 0;
  // Cancels queued crypto work and wipes the in-memory sessions, sender keys and identity.
  virtual Task<void> clearEncryption() = 0;
  virtual Task<bool> hasLocalKeyBundle() = 0;
  virtual Task<std::optional<bool>> remoteKeyBundleNeedsRefresh(std::string userId) = 0;
  virtual Task<ApiResult<OrderedJson>> uploadKeyBundle() = 0;
};

// The backend over the app's services. The device identity service is looked up at each use.
std::shared_ptr<AuthBackend> makeServiceAuthBackend(
    std::shared_ptr<AuthService> auth, std::shared_ptr<StorageService> storage,
    std::shared_ptr<E2eeService> e2ee,
    std::function<std::shared_ptr<DeviceIdentityService>()> deviceIdentity);

class AuthNotifier : public StateNotifier<AuthState>,
                     public std::enable_shared_from_this<AuthNotifier> {
 public:
  // Shown when the sign-in succeeded but the account could not be identified (the own profile
  // did not arrive and no user id is known from before); the failure's message follows.
  static constexpr const char* kProfileUnavailable = "Profil konnte nicht geladen werden: ";
  // The error of the state after the server refused the session for good; the login screen
  // shows it in the user's language.
  static constexpr const char* kSignedOutByServer = "Der Server hat dieses Gerät abgemeldet.";
  // The stored ML-DSA key record counts as this device's only with this binding version.
  static constexpr int kDeviceBindingVersion = 2;

  // container: where the pending device-link suggestion is set. It outlives the holder.
  AuthNotifier(std::shared_ptr<AuthBackend> backend, std::shared_ptr<Signer> signer,
               ProviderContainer& container);
  ~AuthNotifier() override;
  void onDispose() override;

  // True as soon as the tokens arrived; the state stays loading until the own profile request
  // has ended, and the bootstrap runs after that without being awaited. A call while another
  // login or registration for the same address runs gets that one's result and starts nothing;
  // one for another address waits for it to end, then signs in itself.
  Task<bool> login(std::string email, std::string password, bool isNewRegistration = false);
  // Creates the account, then signs in as a new registration ("register" is a keyword).
  Task<bool> registerUser(std::string email, std::string password);
  // Finishes a bootstrap that stopped for the device-link suggestion, with a new identity on
  // this device. A failure of the encryption service's start reaches the caller.
  Task<void> setupFreshIdentity(std::string userId);
  // Finishes the bootstrap after another device's authorization was imported.
  Task<void> resumeBootstrapAfterDeviceLink(std::string userId);
  // Ends the sign-in; stored data stays on the device.
  Task<void> logout();
  // Work that needs the signed-in keys and must be done before a logout drops them (the call
  // in progress is hung up); awaited first by logout(). Set by the holder that owns it.
  void setBeforeLogout(std::function<Task<void>()> hook) { m_beforeLogout = std::move(hook); }
  // From now on a session the server refuses for good ends like a logout (local data stays),
  // with kSignedOutByServer as the error and the address kept. Called once by the provider.
  void watchSessionRefusals();
  Task<ApiResult<UserProfile>> updateProfile(std::string displayName, std::string phone,
                                             OrderedJson profileData,
                                             std::optional<std::string> username);
  Task<ApiResult<std::string>> uploadAvatar(std::string filePath);
  void clearError();

  // Completes once the sign-in work now running (login, profile fetch, bootstrap) has ended,
  // at once when nothing runs. Never fails: the bootstrap after a login reports to nobody.
  Task<void> whenSettled();
  // Whether a bootstrap of this device is running.
  bool bootstrapRunning() const;

  // Publishes a state as it is, for tests of the screens and holders that read the account.
  void setStateForTest(AuthState state) { setState(std::move(state)); }

 private:
  // The steps, in the order in which they call each other.
  Task<void> fetchProfile(std::string email, bool isNewRegistration, uint64_t session);
  Task<void> bootstrapDeviceIdentity(std::string userId, bool isNewRegistration);
  Task<bool> hasOtherRegisteredDevice(std::string userId);
  Task<void> completeBootstrap(std::string userId);
  Task<void> runBootstrapStep(std::string name, std::function<Task<void>()> body);
  Task<void> initPqKeys();
  Task<void> ensureKeyBundlePublished(std::optional<std::string> userId);
  Task<void> endRefusedSession();

  Task<bool> signInOnce(bool registration, std::string email, std::string password,
                        bool isNewRegistration);
  Task<bool> doLogin(std::string email, std::string password, bool isNewRegistration);
  Task<bool> doRegister(std::string email, std::string password);
  // Runs body as the one bootstrap of this device: a bootstrap for the same user already
  // running is joined; one for another user is waited for first.
  Task<void> joinedBootstrap(std::string userId, std::function<Task<void>()> body);

  std::shared_ptr<AuthBackend> m_backend;
  std::shared_ptr<Signer> m_signer;
  ProviderContainer& m_container;
  std::optional<async::SharedTask<bool>> m_signInInFlight;
  // The address of the sign-in now running: only a call for the same one joins it.
  std::string m_signInEmail;
  std::optional<async::SharedTask<void>> m_profileInFlight;
  struct BootstrapRun {
    std::string userId;
    async::SharedTask<void> done;
    uint64_t ticket = 0;
    // The logout count it started under: one begun before a logout ends early, so a bootstrap
    // after the next sign-in does not join it.
    uint64_t logouts = 0;
  };
  std::optional<BootstrapRun> m_bootstrap;
  uint64_t m_bootstrapTickets = 0;
  uint64_t m_profileTickets = 0;
  // Counts sign-ins and logouts: a profile answer for an older one is dropped.
  uint64_t m_session = 0;
  // Counts logouts: a bootstrap that one overtook stops at its next step.
  uint64_t m_logouts = 0;
  std::function<Task<void>()> m_beforeLogout;
  // The work nobody awaits (the profile request with the bootstrap behind it, the end of a
  // session the server refused). It holds the holder, so the container's disposal tears it down:
  // an answer that never comes would otherwise keep the holder and its services for good. Last,
  // so it goes first.
  async::TaskScope m_background;
};

}  // namespace varnel::ui
