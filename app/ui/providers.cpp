// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include "ui/providers.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSet>
#include <QSslCertificate>
#include <QSslConfiguration>

#include "core/log_service.h"
#include "crypto/signer.h"
#include "crypto/sodium_provider.h"
#include "server/auth_service.h"
#include "calls/call_api_service.h"
#include "calls/call_signaling_client.h"
#include "server/chat_service.h"
#include "server/device_identity_service.h"
#include "server/device_link_service.h"
#include "server/device_log_service.h"
#include "e2ee/distribution_inbox_sync.h"
#include "e2ee/durable_message_sender.h"
#include "e2ee/e2ee_service.h"
#include "e2ee/group_key_distribution_service.h"
#include "e2ee/identity_trust_service.h"
#include "storage/kest_storage.h"
#include "storage/local_vault_service.h"
#include "e2ee/message_cache_service.h"
#include "server/message_service.h"
#include "storage/pin_login_service.h"
#include "storage/storage_service.h"
#include "server/token_store.h"
#include "server/update_service.h"
#include "calls/webrtc_channel.h"

namespace varnel::ui {

namespace {
constexpr const char* kSettingsBox = "messenger_prefs";
}  // namespace

const Provider<std::shared_ptr<StorageBackend>> storageBackendProvider(
    "storageBackendProvider", [](Ref&) -> std::shared_ptr<StorageBackend> {
      return std::make_shared<KestStorage>(kSettingsBox, std::nullopt);
    });

const Provider<std::shared_ptr<StorageBackend>> secureStorageBackendProvider(
    "secureStorageBackendProvider", [](Ref& ref) { return ref.watch(storageBackendProvider); });

const Provider<std::shared_ptr<StorageService>> storageServiceProvider(
    "storageServiceProvider", [](Ref& ref) {
      // Without overrides both arguments are the same backend object, because
      // secureStorageBackendProvider forwards storageBackendProvider. Overriding the settings
      // backend alone therefore moves the secure store along with it.
      return std::make_shared<StorageService>(ref.watch(storageBackendProvider),
                                              ref.watch(secureStorageBackendProvider));
    });

const Provider<std::shared_ptr<SodiumProvider>> sodiumProvider("sodiumProvider", [](Ref&) {
  auto sodium = std::make_shared<SodiumProvider>();
  // Runs before the pointer is handed out, so PinLoginService and E2eeService, which watch this
  // provider, get an object on which init has already been called.
  sodium->init();
  return sodium;
});

const Provider<std::shared_ptr<LocalVaultService>> localVaultServiceProvider(
    "localVaultServiceProvider", [](Ref&) -> std::shared_ptr<LocalVaultService> {
      // Thrown when the provider is first built, not at program start. The lambda needs its
      // written return type because a body that only throws would be deduced as void.
      throw UnimplementedError(kVaultOverrideMissing);
    });

const StateProvider<SecurityPolicy> securityPolicyProvider("securityPolicyProvider",
                                                           [](Ref&) { return SecurityPolicy{}; });

// Starts as unlocked. The pre-key maintenance, the call gate, the drafts and the avatar pictures
// all consult this flag, so a path that locks or unlocks the vault has to set it for them to
// follow.
const StateProvider<bool> vaultLockedProvider("vaultLockedProvider", [](Ref&) { return false; });

const StateProvider<bool> pendingPassphraseSetupProvider("pendingPassphraseSetupProvider",
                                                         [](Ref&) { return false; });

const Provider<std::shared_ptr<PinLoginService>> pinLoginServiceProvider(
    "pinLoginServiceProvider", [](Ref& ref) {
      return std::make_shared<PinLoginService>(ref.watch(sodiumProvider),
                                               ref.watch(storageServiceProvider));
    });

const Provider<std::shared_ptr<SecurityPolicyService>> securityPolicyServiceProvider(
    "securityPolicyServiceProvider", [](Ref& ref) {
      // apiServiceProvider is defined further down in this file. That works because the lambda
      // uses it only when it runs; building a provider during static initialisation would break
      // this.
      return std::make_shared<SecurityPolicyService>(ref.watch(apiServiceProvider),
                                                     ref.watch(storageBackendProvider));
    });

// E2eeService, the outbox and AuthNotifier all receive this one object. Giving one of them a
// signer of its own would separate it from the key pair the sign-in puts here.
const Provider<std::shared_ptr<Signer>> signerProvider("signerProvider", [](Ref&) {
  return std::make_shared<Signer>();
});

const Provider<std::shared_ptr<TokenStore>> tokenStoreProvider(
    "tokenStoreProvider",
    [](Ref&) -> std::shared_ptr<TokenStore> { return std::make_shared<InMemoryTokenStore>(); });

const Provider<std::shared_ptr<ApiService>> apiServiceProvider("apiServiceProvider", [](Ref& ref) {
  const std::string caFile = builtInExtraCaFile();
  ApiServiceOptions options = apiServiceOptionsForCaFile(caFile);
  // An empty path is the ordinary case and stays silent. A path without anchors means that the
  // file could not be opened or held no PEM certificate; the client is still built, on the default
  // roots, and the log tells why the private CA has no effect.
  if (!caFile.empty() && !options.trustAnchors) {
    LogService::instance().w("[Api] CA-Datei " + caFile +
                             " ohne lesbares Zertifikat \u2013 es gelten die Standard-Wurzeln");
  }
  return std::make_shared<ApiService>(ref.watch(tokenStoreProvider), std::move(options));
});

const Provider<std::shared_ptr<DeviceIdentityService>> deviceIdentityServiceProvider(
    "deviceIdentityServiceProvider", [](Ref& ref) {
      return std::make_shared<DeviceIdentityService>(ref.watch(storageServiceProvider),
                                                     ref.watch(apiServiceProvider));
    });

const Provider<std::shared_ptr<E2eeService>> e2eeServiceProvider(
    "e2eeServiceProvider", [](Ref& ref) {
      return std::make_shared<E2eeService>(ref.watch(apiServiceProvider), ref.watch(signerProvider),
                                           ref.watch(sodiumProvider),
                                           ref.watch(storageServiceProvider));
    });

const Provider<std::shared_ptr<IdentityTrustService>> identityTrustServiceProvider(
    "identityTrustServiceProvider", [](Ref& ref) {
      return std::make_shared<IdentityTrustService>(ref.watch(storageServiceProvider),
                                                    ref.watch(e2eeServiceProvider));
    });

const Provider<std::shared_ptr<AuthService>> authServiceProvider(
    "authServiceProvider",
    [](Ref& ref) { return std::make_shared<AuthService>(ref.watch(apiServiceProvider)); });

const Provider<std::shared_ptr<ChatService>> chatServiceProvider(
    "chatServiceProvider",
    [](Ref& ref) { return std::make_shared<ChatService>(ref.watch(apiServiceProvider)); });

const Provider<std::shared_ptr<MessageService>> messageServiceProvider(
    "messageServiceProvider",
    [](Ref& ref) { return std::make_shared<MessageService>(ref.watch(apiServiceProvider)); });

const Provider<std::shared_ptr<MessageCacheService>> messageCacheServiceProvider(
    "messageCacheServiceProvider", [](Ref& ref) {
      // The cache gets a member lookup made from the chat service rather than the service itself.
      // It must be the lookup over the shared ChatService, so that the cache and the group key
      // distribution judge a group by the same source.
      return std::make_shared<MessageCacheService>(
          ref.watch(storageServiceProvider), ref.watch(e2eeServiceProvider),
          MessageCacheService::membersFromChatService(ref.watch(chatServiceProvider)));
    });

const Provider<std::shared_ptr<DurableMessageSender>> durableMessageSenderProvider(
    "durableMessageSenderProvider", [](Ref& ref) {
      // The outbox sits above the message cache and below the group key distribution, which
      // watches it. A watch from here back to the distribution would make the two providers depend
      // on each other in a circle.
      return std::make_shared<DurableMessageSender>(
          ref.watch(e2eeServiceProvider), ref.watch(storageServiceProvider),
          ref.watch(messageServiceProvider), ref.watch(messageCacheServiceProvider),
          ref.watch(signerProvider), ref.watch(deviceIdentityServiceProvider));
    });

const Provider<std::shared_ptr<GroupKeyDistributionService>> groupKeyDistributionServiceProvider(
    "groupKeyDistributionServiceProvider", [](Ref& ref) {
      return std::make_shared<GroupKeyDistributionService>(
          ref.watch(chatServiceProvider), ref.watch(deviceIdentityServiceProvider),
          ref.watch(e2eeServiceProvider), ref.watch(durableMessageSenderProvider),
          ref.watch(storageServiceProvider));
    });

const Provider<std::shared_ptr<DistributionInboxSync>> distributionInboxSyncProvider(
    "distributionInboxSyncProvider", [](Ref& ref) {
      return std::make_shared<DistributionInboxSync>(ref.watch(messageCacheServiceProvider),
                                                     ref.watch(messageServiceProvider),
                                                     ref.watch(storageServiceProvider));
    });

const Provider<std::shared_ptr<DeviceLinkService>> deviceLinkServiceProvider(
    "deviceLinkServiceProvider",
    [](Ref& ref) { return std::make_shared<DeviceLinkService>(ref.watch(apiServiceProvider)); });

const Provider<std::shared_ptr<DeviceLogService>> deviceLogServiceProvider(
    "deviceLogServiceProvider", [](Ref& ref) {
      // The callback holds its own reference, so the identity service lives at least as long as
      // the callback. The device id is asked for at each call instead of being fixed when the log
      // service is built.
      std::shared_ptr<DeviceIdentityService> identity = ref.watch(deviceIdentityServiceProvider);
      return std::make_shared<DeviceLogService>(ref.watch(apiServiceProvider),
                                                [identity] { return identity->deviceId(); });
    });

// The update check follows the REST client's server but talks to it with a client of its own;
// it trusts the same roots as the REST client and never sees its tokens.
const Provider<std::shared_ptr<UpdateService>> updateServiceProvider(
    "updateServiceProvider", [](Ref& ref) {
      // The base URL is asked for through the callback, so a server change that updates the REST
      // client in place also reaches the update check, without a rebuild.
      std::shared_ptr<ApiService> api = ref.watch(apiServiceProvider);
      // A plain pointer, so the container must outlive the callback. Package info is requested
      // only when the callback runs, and since it is not watched, its arrival does not rebuild the
      // update service.
      ProviderContainer* container = &ref.container();
      UpdateServiceOptions options;
      // Only the anchors are taken over; the other options keep the defaults of
      // UpdateServiceOptions. The note and the CA file are read again here, and an unreadable file
      // is not logged a second time, as apiServiceProvider does that.
      options.trustAnchors = apiServiceOptionsForCaFile(builtInExtraCaFile()).trustAnchors;
      return std::make_shared<UpdateService>(
          [api] { return api->baseUrl(); },
          [container] { return container->future(packageInfoProvider); }, std::move(options));
    });

// ---- Calls (begin) ----
const Provider<std::shared_ptr<CallApiService>> callApiServiceProvider(
    "callApiServiceProvider",
    [](Ref& ref) { return std::make_shared<CallApiService>(ref.watch(apiServiceProvider)); });

// The stream talks to the REST client's server with a client of its own, trusting the same roots.
const Provider<std::shared_ptr<CallSignalingClient>> callSignalingClientProvider(
    "callSignalingClientProvider", [](Ref& ref) {
      std::shared_ptr<DeviceIdentityService> identity = ref.watch(deviceIdentityServiceProvider);
      CallSignalingOptions options;
      // The anchors come from the same two functions the REST client uses. If one client took its
      // roots from elsewhere, a server behind a private CA could answer REST calls and yet refuse
      // the stream, or the reverse.
      options.trustAnchors = apiServiceOptionsForCaFile(builtInExtraCaFile()).trustAnchors;
      return std::make_shared<CallSignalingClient>(
          ref.watch(apiServiceProvider), [identity] { return identity->deviceId(); },
          std::move(options));
    });
// ---- Calls (end) ----

const FutureProvider<PackageInfo> packageInfoProvider("packageInfoProvider",
                                                      [](Ref&) { return PackageInfo::load(); });

const Provider<std::shared_ptr<AuthBackend>> authBackendProvider(
    "authBackendProvider", [](Ref& ref) {
      // The identity service is read inside the callback and not watched, unlike the three
      // services passed directly. The sign-in thus gets the instance current at the time of the
      // call, and a change of that service does not rebuild the backend and the notifier above it.
      ProviderContainer& container = ref.container();
      return makeServiceAuthBackend(
          ref.watch(authServiceProvider), ref.watch(storageServiceProvider),
          ref.watch(e2eeServiceProvider),
          [&container] { return container.read(deviceIdentityServiceProvider); });
    });

const NotifierProvider<AuthNotifier, AuthState> authProvider("authProvider", [](Ref& ref) {
  auto notifier = std::make_shared<AuthNotifier>(ref.watch(authBackendProvider),
                                                 ref.watch(signerProvider), ref.container());
  // Called once the notifier is held by its shared_ptr and before the provider hands it out, so
  // users of authProvider get a notifier that is already watching.
  notifier->watchSessionRefusals();
  return notifier;
});

const NotifierProvider<ChatListNotifier, ChatListState> chatListProvider(
    "chatListProvider", [](Ref& ref) {
      return std::make_shared<ChatListNotifier>(
          ref.watch(chatServiceProvider), ref.watch(messageServiceProvider),
          ref.watch(e2eeServiceProvider), ref.watch(storageServiceProvider),
          ref.watch(messageCacheServiceProvider), ref.container());
    });

const NotifierProvider<ServerUrlNotifier, std::string> serverUrlProvider(
    "serverUrlProvider", [](Ref& ref) {
      return std::make_shared<ServerUrlNotifier>(ref.watch(storageServiceProvider),
                                                 ref.watch(apiServiceProvider));
    });

namespace {

// The maintenance waits on the network; the container may drop the service meanwhile (sign-out,
// shutdown), so the running pass holds its own reference.
Task<void> maintainPreKeyPoolOf(std::shared_ptr<E2eeService> service) {
  // The parameter is taken by value on purpose: it then lives in the coroutine frame until the
  // pass ends. A const reference would point to the caller's temporary, which is gone after the
  // first suspension.
  co_await service->maintainPreKeyPool();
}

}  // namespace

// The returned handler keeps a reference to the container, which must outlive it. The lambda is
// not a coroutine itself: it uses its capture only while choosing a task, so the task it returns
// does not depend on the lambda staying alive.
std::function<Task<void>()> preKeyMaintenanceOnHealthy(ProviderContainer& container) {
  return [&container]() -> Task<void> {
    // Both checks come before the read of e2eeServiceProvider, so a poll while signed out or
    // locked does not build the encryption service. They are made once per pass, at its start.
    if (container.read(authProvider).status != AuthStatus::authenticated) return Task<void>::done();
    if (container.read(vaultLockedProvider)) return Task<void>::done();
    return maintainPreKeyPoolOf(container.read(e2eeServiceProvider));
  };
}

const NotifierProvider<ConnectionStatusNotifier, ConnectionStatus> connectionStatusProvider(
    "connectionStatusProvider", [](Ref& ref) {
      return std::make_shared<ConnectionStatusNotifier>(
          ref.watch(apiServiceProvider), preKeyMaintenanceOnHealthy(ref.container()));
    });

const NotifierProvider<ThemeSchemeNotifier, AppThemeScheme> themeSchemeProvider(
    "themeSchemeProvider", [](Ref& ref) {
      // The provider does not wait for the storage: the notifier is handed out with its initial
      // value and the stored choice follows. Code that reads it right after start-up must accept
      // that initial value.
      return startLoadingFromStorage(
          std::make_shared<ThemeSchemeNotifier>(ref.watch(storageServiceProvider)));
    });

const NotifierProvider<ThemeModeNotifier, ThemeMode> themeModeProvider(
    "themeModeProvider", [](Ref& ref) {
      return startLoadingFromStorage(
          std::make_shared<ThemeModeNotifier>(ref.watch(storageServiceProvider)));
    });

const NotifierProvider<LocaleNotifier, std::optional<Locale>> localeProvider(
    "localeProvider", [](Ref& ref) {
      return startLoadingFromStorage(
          std::make_shared<LocaleNotifier>(ref.watch(storageServiceProvider)));
    });

const StateProvider<double> textScaleProvider("textScaleProvider", [](Ref&) { return 1.0; });

const StateProvider<SidebarSection> sidebarSectionProvider("sidebarSectionProvider", [](Ref&) {
  return SidebarSection::chats;
});

const StateProvider<SidebarPosition> sidebarPositionProvider("sidebarPositionProvider", [](Ref&) {
  return SidebarPosition::left;
});

const StateProvider<ChatListFilter> chatListFilterProvider("chatListFilterProvider", [](Ref&) {
  return ChatListFilter::all;
});

const StateProvider<std::optional<std::string>> pendingDeviceLinkSuggestionProvider(
    "pendingDeviceLinkSuggestionProvider", [](Ref&) { return std::optional<std::string>(); });

const StateProvider<std::optional<PendingPinSetup>> pendingPinSetupProvider(
    "pendingPinSetupProvider", [](Ref&) { return std::optional<PendingPinSetup>(); });

// ---- Root application: timers, clock, known update (begin) -----------------------------------

const Provider<std::shared_ptr<async::Timers>> timersProvider("timersProvider", [](Ref&) {
  return async::Timers::qt();
});

const Provider<std::shared_ptr<Clock>> clockProvider("clockProvider",
                                                     [](Ref&) { return Clock::system(); });

const StateProvider<std::optional<UpdateInfo>> updateInfoProvider("updateInfoProvider", [](Ref&) {
  return std::optional<UpdateInfo>();
});

// ---- Root application (end) ------------------------------------------------------------------

// ---- Calls: session and UI state -------------------------------------------------------------

const Provider<std::shared_ptr<service::WebRtcService>> webRtcServiceProvider(
    "webRtcServiceProvider",
    [](Ref&) -> std::shared_ptr<service::WebRtcService> {
      return std::make_shared<service::ChannelWebRtcService>();
    });

// The holder watches its services but only listens to authProvider and vaultLockedProvider.
// Watching those two would rebuild the holder, and with it the call session, at each lock or
// sign-in instead of just switching the signalling.
const NotifierProvider<CallUiNotifier, CallUiState> callUiProvider("callUiProvider", [](Ref& ref) {
  std::shared_ptr<DeviceIdentityService> identity = ref.watch(deviceIdentityServiceProvider);
  auto holder = std::make_shared<CallUiNotifier>(
      ref.watch(callApiServiceProvider), [identity] { return identity->deviceId(); },
      ref.watch(e2eeServiceProvider), ref.watch(callSignalingClientProvider),
      ref.watch(webRtcServiceProvider));
  // Calls are signalled only for a signed-in account behind an unlocked vault, whichever lock or
  // logout path the shell takes.
  ProviderContainer& container = ref.container();
  // The holder keeps the subscriptions, and these keep the gate. A shared_ptr in the gate would
  // close that ring and the holder would never be freed.
  std::weak_ptr<CallUiNotifier> weak = holder;
  auto gate = [&container, weak] {
    auto h = weak.lock();
    // The holder may be gone, or still referenced elsewhere but already unmounted after a rebuild;
    // in both cases a late event must not touch its state.
    if (!h || !h->mounted()) return;
    // Both conditions are read afresh, so whichever listener fires computes the full answer.
    // Signed in but locked gives false, unlocking then gives true, and a logout gives false again
    // even though the vault flag did not change.
    h->setSignallingAllowed(container.read(authProvider).status == AuthStatus::authenticated &&
                            !container.read(vaultLockedProvider));
  };
  holder->keepSubscription(container.listen(vaultLockedProvider, [gate](bool, bool) { gate(); }));
  holder->keepSubscription(
      container.listen(authProvider, [gate](const AuthState& before, const AuthState& after) {
        // Other changes of the account state, with the status unchanged, do not affect the
        // condition and are skipped.
        if (before.status != after.status) gate();
      }));
  // Sets the starting value. A holder built while the user is already signed in and the vault
  // unlocked would otherwise have to wait for the next change before it could signal.
  gate();
  // The logout drops the keys that encrypt the hangup: the call ends before.
  container.notifier(authProvider)->setBeforeLogout([weak]() -> Task<void> {
    // h is a local of the coroutine frame, so the holder stays alive until the suspension has
    // finished, even if the provider drops it meanwhile. With no mounted holder the logout goes on
    // without waiting.
    if (auto h = weak.lock(); h && h->mounted()) co_await h->suspendSignalling();
  });
  return holder;
});

const FutureProviderFamily<std::optional<std::string>, std::string> chatDraftProvider(
    "chatDraftProvider",
    [](Ref& ref, const std::string& chatId) -> Task<std::optional<std::string>> {
      // Only the user id of the account state counts, not its other changes.
      const std::optional<std::string> userId =
          ref.watch(authProvider, [](const AuthState& s) { return s.userId; });
      // Watched before the first early return, so the server URL is a dependency even while nobody
      // is signed in. The vault flag is watched only after the user check, which is enough:
      // without a user the result is none whatever the lock says.
      const std::string serverUrl = ref.watch(serverUrlProvider);
      if (!userId) return Task<std::optional<std::string>>::fromValue(std::nullopt);
      if (ref.watch(vaultLockedProvider)) {
        return Task<std::optional<std::string>>::fromValue(std::nullopt);
      }
      std::shared_ptr<StorageService> storage = ref.read(storageServiceProvider);
      // loadDraft is given no user id, so the draft comes from the user the storage service is set
      // to. When the account state already says "b" but the storage still says "a", loading would
      // show a's draft to b; the result is none instead.
      if (storage->currentUserId() != userId) {
        return Task<std::optional<std::string>>::fromValue(std::nullopt);
      }
      return storage->loadDraft(serverUrl, chatId);
    });

// ---- User avatar (profile) -------------------------------------------------------------------

namespace {
// Bumped to drop every cached avatar picture at once; each member of the family watches it.
const StateProvider<uint64_t> avatarBytesEpochProvider("avatarBytesEpochProvider",
                                                       [](Ref&) { return uint64_t{0}; });

// Service and path are taken by value so that both live in the coroutine frame across the network
// wait. A failed request ends as none, the same result as a refused key, so an avatar has one case
// to handle and no error.
Task<std::optional<Bytes>> loadAvatarBytes(std::shared_ptr<ApiService> api, std::string path) {
  const ApiResult<Bytes> result = co_await api->getImageBytes(std::move(path));
  if (const auto* ok = result.ok()) co_return ok->data;
  co_return std::nullopt;
}
}  // namespace

AvatarKey::operator std::string() const {
  std::string out;
  // Each part is written as its size in bytes, a colon and the text. Path "ab", server "c" and an
  // empty user give "2:ab1:c0:", while "a", "bc" and an empty user give "1:a2:bc0:"; plain joining
  // would yield "abc" for both. Leaving out an empty part would lose this distinction.
  for (const std::string* part : {&path, &server, &user}) {
    out += std::to_string(part->size());
    out += ':';
    out += *part;
  }
  return out;
}

const FutureProviderFamily<std::optional<Bytes>, AvatarKey> avatarBytesProvider(
    "avatarBytesProvider", [](Ref& ref, const AvatarKey& key) -> Task<std::optional<Bytes>> {
      // The value is not used; the watch alone makes invalidateAvatarBytes reach this member.
      ref.watch(avatarBytesEpochProvider);
      std::shared_ptr<ApiService> api = ref.read(apiServiceProvider);
      const auto none = [] { return Task<std::optional<Bytes>>::fromValue(std::nullopt); };
      // Server and user are part of the key, so a switch leads to a new key, and these checks stop
      // an old key from fetching through the client of the new account. With key.user "a" while
      // "b" is signed in, no request is sent. The URLs are compared as text, so a differing
      // trailing slash counts as another server.
      if (api->baseUrl() != key.server) return none();
      // The account's user id is optional, and an empty optional does not equal a string. Signed
      // out therefore gives none even for a key whose user is empty.
      if (ref.read(authProvider).userId != key.user) return none();
      if (ref.read(vaultLockedProvider)) return none();
      // key.path is copied because the key is only borrowed for this call, while the load goes on
      // after it returns.
      return loadAvatarBytes(std::move(api), key.path);
    });

void invalidateAvatarBytes(ProviderContainer& container) {
  // Only the change of the number matters. n + 1 differs from n even when the unsigned counter
  // wraps to 0, so each call is seen as a change.
  container.update(avatarBytesEpochProvider, [](uint64_t n) { return n + 1; });
}
// ---- end User avatar (profile) ---------------------------------------------------------------

namespace {

// The roots the process added to its default TLS configuration at start: those of the default
// configuration that are not the system's. Setting a client's anchors replaces the default
// roots, so these must be carried over for a CA that the program was told to trust to count.
QList<QSslCertificate> rootsAddedAtStart() {
  // Read at each call, so only roots added to the default configuration before a client's options
  // are made can be found here.
  const QList<QSslCertificate> defaults =
      QSslConfiguration::defaultConfiguration().caCertificates();
  if (defaults.isEmpty()) return {};
  const QList<QSslCertificate> systemList = QSslConfiguration::systemCaCertificates();
  // A set, so that each default root is looked up by hash instead of being compared with the whole
  // system list. With defaults S1, S2, X and system roots S1, S2, the result is X alone.
  const QSet<QSslCertificate> system(systemList.begin(), systemList.end());
  QList<QSslCertificate> added;
  for (const QSslCertificate& cert : defaults) {
    if (!system.contains(cert)) added.append(cert);
  }
  return added;
}

// Far more than a path; a larger note is not one the build wrote.
constexpr qint64 kMaxCaNoteBytes = 4096;

}  // namespace

// Each early return leaves trustAnchors unset, and this is how apiServiceProvider recognises an
// unusable file. The field is assigned only at the end, so once set it holds at least one
// certificate from the file.
ApiServiceOptions apiServiceOptionsForCaFile(const std::string& caFile) {
  ApiServiceOptions options;
  if (caFile.empty()) return options;
  QFile file(QString::fromStdString(caFile));
  if (!file.open(QIODevice::ReadOnly)) return options;
  // The file may hold several PEM certificates, and all that parse become anchors.
  QList<QSslCertificate> certs = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
  if (certs.isEmpty()) return options;
  // Certificates present in both places are added once: a file with A and B and start-up roots B
  // and X give A, B, X. The system's roots are not added, so with a CA file in force a server
  // certified by a public CA is accepted only if its root is in this list.
  for (const QSslCertificate& cert : rootsAddedAtStart()) {
    if (!certs.contains(cert)) certs.append(cert);
  }
  options.trustAnchors = certs;
  return options;
}

std::string builtInExtraCaFile() {
  // applicationDirPath needs an application object. Without one the answer is the same as for a
  // missing note, and clients built then use the default roots.
  if (!QCoreApplication::instance()) return {};
  QFile note(QDir(QCoreApplication::applicationDirPath()).filePath("extra-ca-file"));
  // The size is checked before the content is read. A note of exactly 4096 bytes still counts; one
  // byte more and it is treated as absent.
  if (!note.open(QIODevice::ReadOnly) || note.size() > kMaxCaNoteBytes) return {};
  // Trimming removes the line break a text file usually ends with, which would otherwise become
  // part of the file name. A note of blanks alone gives an empty path, the same as no note. A
  // relative path would later be resolved against the working directory, not the program's folder.
  return QString::fromUtf8(note.readAll()).trimmed().toStdString();
}

}  // namespace varnel::ui
