#pragma once
// Every service and every shared piece of UI state, by name. Values live in the one root scope
// that start-up creates (ProviderContainer with its seven overrides); screens and state holders
// read, watch or listen to them here and never construct services themselves.
#include <memory>
#include <optional>
#include <string>

#include "core/async/timers.h"
#include "core/clock.h"
#include "core/encoding.h"
#include "server/api_service.h"
#include "server/security_policy_service.h"
#include "server/update_service.h"
#include "calls/webrtc.h"
#include "ui/state/auth_notifier.h"
#include "ui/state/call_ui_notifier.h"
#include "ui/state/chat_list_notifier.h"
#include "ui/state/connection_status.h"
#include "ui/models/auth_state.h"
#include "ui/models/shell_values.h"
#include "models/package_info.h"
#include "ui/provider_container.h"
#include "ui/state/server_url_notifier.h"
#include "ui/theme/appearance_notifiers.h"

namespace varnel {
class AuthService;
class CallApiService;
class CallSignalingClient;
class ChatService;
class DeviceIdentityService;
class DeviceLinkService;
class DeviceLogService;
class DistributionInboxSync;
class DurableMessageSender;
class E2eeService;
class GroupKeyDistributionService;
class IdentityTrustService;
class LocalVaultService;
class MessageCacheService;
class MessageService;
class PinLoginService;
class Signer;
class SodiumProvider;
class StorageBackend;
class StorageService;
class TokenStore;
class UpdateService;
}  // namespace varnel

namespace varnel::ui {

// ---- Storage, crypto and vault ---------------------------------------------------------------

// The settings box; by default "messenger_prefs" without a key (start-up supplies the encrypted
// one).
extern const Provider<std::shared_ptr<StorageBackend>> storageBackendProvider;
// The secure store; by default the settings box itself (start-up supplies the switchable one).
extern const Provider<std::shared_ptr<StorageBackend>> secureStorageBackendProvider;
extern const Provider<std::shared_ptr<StorageService>> storageServiceProvider;
extern const Provider<std::shared_ptr<SodiumProvider>> sodiumProvider;
// No default: without the start-up override the first use fails with kVaultOverrideMissing.
extern const Provider<std::shared_ptr<LocalVaultService>> localVaultServiceProvider;
inline constexpr const char* kVaultOverrideMissing =
    "localVaultServiceProvider muss in main() überschrieben werden";
extern const StateProvider<SecurityPolicy> securityPolicyProvider;
extern const StateProvider<bool> vaultLockedProvider;
extern const StateProvider<bool> pendingPassphraseSetupProvider;
extern const Provider<std::shared_ptr<PinLoginService>> pinLoginServiceProvider;
extern const Provider<std::shared_ptr<SecurityPolicyService>> securityPolicyServiceProvider;
// ML-DSA-65, without a key pair until the sign-in loads or generates one.
extern const Provider<std::shared_ptr<Signer>> signerProvider;

// ---- Server access and messaging -------------------------------------------------------------

extern const Provider<std::shared_ptr<TokenStore>> tokenStoreProvider;
// The one REST client, on the built-in default server URL; a server change updates it in place.
extern const Provider<std::shared_ptr<ApiService>> apiServiceProvider;
extern const Provider<std::shared_ptr<DeviceIdentityService>> deviceIdentityServiceProvider;
extern const Provider<std::shared_ptr<AuthService>> authServiceProvider;
extern const Provider<std::shared_ptr<ChatService>> chatServiceProvider;
extern const Provider<std::shared_ptr<MessageService>> messageServiceProvider;
extern const FutureProvider<PackageInfo> packageInfoProvider;
// The end-to-end session manager of the signed-in account; it keeps a device identity service
// of its own, apart from deviceIdentityServiceProvider's.
extern const Provider<std::shared_ptr<E2eeService>> e2eeServiceProvider;
// The trust records of peer devices, over the storage and the encryption service.
extern const Provider<std::shared_ptr<IdentityTrustService>> identityTrustServiceProvider;
// The plaintext cache of messages; it decrypts each message at most once at a time and accepts a
// group's sender keys only from the members the chat service lists.
extern const Provider<std::shared_ptr<MessageCacheService>> messageCacheServiceProvider;
// The outbox every outgoing message and sender-key delivery is sent through; it signs with the
// shared signer and names this device through the container's device identity service.
extern const Provider<std::shared_ptr<DurableMessageSender>> durableMessageSenderProvider;
// Keeps each group's own sender key in step with its roster, delivering through the outbox.
extern const Provider<std::shared_ptr<GroupKeyDistributionService>>
    groupKeyDistributionServiceProvider;
// Reads sender-key deliveries and other messages of direct chats in the background.
extern const Provider<std::shared_ptr<DistributionInboxSync>> distributionInboxSyncProvider;
// The server's device-link sessions.
extern const Provider<std::shared_ptr<DeviceLinkService>> deviceLinkServiceProvider;
// The diagnostics upload of the process log, naming this device.
extern const Provider<std::shared_ptr<DeviceLogService>> deviceLogServiceProvider;
// The update check against the REST client's current server, with its own HTTP client.
extern const Provider<std::shared_ptr<UpdateService>> updateServiceProvider;
// ---- Calls (begin) ----
// The call resources of the server over the one REST client.
extern const Provider<std::shared_ptr<CallApiService>> callApiServiceProvider;
// The call wake-up stream and signal poll, naming this device through the container's device
// identity service; wake-ups are dropped until the call UI state holder installs its hook.
extern const Provider<std::shared_ptr<CallSignalingClient>> callSignalingClientProvider;
// ---- Calls (end) ----

// ---- State of the shell ----------------------------------------------------------------------

// What the sign-in uses of the services; tests override it with fakes.
extern const Provider<std::shared_ptr<AuthBackend>> authBackendProvider;
// The signed-in account (AuthNotifier); initially unauthenticated.
extern const NotifierProvider<AuthNotifier, AuthState> authProvider;
// The server base URL (ServerUrlNotifier), initially the built-in default.
extern const NotifierProvider<ServerUrlNotifier, std::string> serverUrlProvider;
// Whether the server answers; creating it starts the health polling at once. After each healthy
// answer it runs the pre-key maintenance while signed in with the vault unlocked.
extern const NotifierProvider<ConnectionStatusNotifier, ConnectionStatus> connectionStatusProvider;
// The handler run after each healthy poll: the pre-key maintenance while the account is
// authenticated and the vault unlocked, nothing otherwise. It reads both at every call.
std::function<Task<void>()> preKeyMaintenanceOnHealthy(ProviderContainer& container);
// The chat list with previews, time labels and unread marks; each refresh also starts the
// background messaging work (outbox retry, distribution inbox, group key rotation check).
extern const NotifierProvider<ChatListNotifier, ChatListState> chatListProvider;

// ---- Appearance ------------------------------------------------------------------------------

// The visual scheme: modern until the stored choice has loaded.
extern const NotifierProvider<ThemeSchemeNotifier, AppThemeScheme> themeSchemeProvider;
// System, light or dark: system until the stored choice has loaded.
extern const NotifierProvider<ThemeModeNotifier, ThemeMode> themeModeProvider;
// The chosen UI language, or none to follow the system.
extern const NotifierProvider<LocaleNotifier, std::optional<Locale>> localeProvider;

// ---- Mutable UI values -----------------------------------------------------------------------

extern const StateProvider<double> textScaleProvider;
extern const StateProvider<SidebarSection> sidebarSectionProvider;
extern const StateProvider<SidebarPosition> sidebarPositionProvider;
extern const StateProvider<ChatListFilter> chatListFilterProvider;
// A user id for whom to suggest linking this device, or none.
extern const StateProvider<std::optional<std::string>> pendingDeviceLinkSuggestionProvider;
extern const StateProvider<std::optional<PendingPinSetup>> pendingPinSetupProvider;

// ---- Root application: timers, clock, known update (begin) -----------------------------------

// Every delayed or periodic piece of work of the root (idle lock, lock retry, update timer);
// tests put in FakeTimers.
extern const Provider<std::shared_ptr<async::Timers>> timersProvider;
// UTC now; the background lock measures the time the app spent hidden with it.
extern const Provider<std::shared_ptr<Clock>> clockProvider;
// The update known to the app, written by the silent update check; none while none is known.
extern const StateProvider<std::optional<UpdateInfo>> updateInfoProvider;

// ---- Root application (end) ------------------------------------------------------------------
// ---- Calls: session and UI state -------------------------------------------------------------

// The platform's WebRTC service: the host's, over the engine's channels. Without a host (tests)
// its operations fail with WebRtcError.
extern const Provider<std::shared_ptr<service::WebRtcService>> webRtcServiceProvider;
// The call UI state holder (CallUiNotifier), which owns the call session and is the wake-up
// hook of the signalling client; rebuilt with a new session when one of its services changes.
extern const NotifierProvider<CallUiNotifier, CallUiState> callUiProvider;

// ---- Draft family ----------------------------------------------------------------------------

// The stored draft of a chat (by chat id), or none: none while nobody is signed in, while the
// vault is locked, or while the storage service is set to another user. Recomputed when the
// signed-in user id, the server URL or the vault-locked flag changes.
extern const FutureProviderFamily<std::optional<std::string>, std::string> chatDraftProvider;

// ---- User avatar (profile) -------------------------------------------------------------------

// Which picture of which server and account an avatar shows: the avatar URL, the server URL and
// the signed-in user id. A cached picture is bound to all three.
struct AvatarKey {
  std::string path;
  std::string server;
  std::string user;
  bool operator==(const AvatarKey&) const = default;
  // Tells keys apart in the family (each part length-prefixed, so no part can spoof another).
  operator std::string() const;  // NOLINT: the family's argument text
};
// The picture bytes of an avatar, or none (wrong server or account, vault locked, not an
// avatar path, load failed). Loaded once per key while an avatar watches it.
extern const FutureProviderFamily<std::optional<Bytes>, AvatarKey> avatarBytesProvider;
// Drops every cached picture; the avatars on screen load theirs again.
void invalidateAvatarBytes(ProviderContainer& container);
// ---- end User avatar (profile) ---------------------------------------------------------------

// The REST client's options for a private CA file: the certificates in that file as the trust
// anchors, beside those the process added to its default TLS roots at start (a program told to
// trust a CA); peer verification stays on. No file, an empty path or a file without a
// certificate leaves the default roots (the system's and those added at start).
ApiServiceOptions apiServiceOptionsForCaFile(const std::string& caFile);
// The CA file this build names in "extra-ca-file" beside the program, read at each call (empty
// when the build names none).
std::string builtInExtraCaFile();

}  // namespace varnel::ui
