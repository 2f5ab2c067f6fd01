// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include "ui/providers.h"

#include <QFile>
#include <QSslCertificate>

#include "crypto/signer.h"
#include "crypto/sodium_provider.h"
#include "service/auth_service.h"
#include "service/chat_service.h"
#include "service/device_identity_service.h"
#include "service/durable_message_sender.h"
#include "service/e2ee_service.h"
#include "service/identity_trust_service.h"
#include "service/kest_storage.h"
#include "service/local_vault_service.h"
#include "service/message_cache_service.h"
#include "service/message_service.h"
#include "service/pin_login_service.h"
#include "service/storage_service.h"
#include "service/token_store.h"

#ifndef VARNEL_EXTRA_CA_FILE
#define VARNEL_EXTRA_CA_FILE ""
#endif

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
      return std::make_shared<StorageService>(ref.watch(storageBackendProvider),
                                              ref.watch(secureStorageBackendProvider));
    });

const Provider<std::shared_ptr<SodiumProvider>> sodiumProvider("sodiumProvider", [](Ref&) {
  return std::make_shared<SodiumProvider>();
});

const Provider<std::shared_ptr<LocalVaultService>> localVaultServiceProvider(
    "localVaultServiceProvider", [](Ref&) -> std::shared_ptr<LocalVaultService> {
      throw UnimplementedError(kVaultOverrideMissing);
    });

const StateProvider<SecurityPolicy> securityPolicyProvider("securityPolicyProvider",
                                                           [](Ref&) { return SecurityPolicy{}; });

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
      return std::make_shared<SecurityPolicyService>(ref.watch(apiServiceProvider),
                                                     ref.watch(storageBackendProvider));
    });

const Provider<std::shared_ptr<Signer>> signerProvider("signerProvider", [](Ref&) {
  return std::make_shared<Signer>();
});

const Provider<std::shared_ptr<TokenStore>> tokenStoreProvider(
    "tokenStoreProvider",
    [](Ref&) -> std::shared_ptr<TokenStore> { return std::make_shared<InMemoryTokenStore>(); });

const Provider<std::shared_ptr<ApiService>> apiServiceProvider("apiServiceProvider", [](Ref& ref) {
  return std::make_shared<ApiService>(ref.watch(tokenStoreProvider),
                                      apiServiceOptionsForCaFile(builtInExtraCaFile()));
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
      return std::make_shared<MessageCacheService>(
          ref.watch(storageServiceProvider), ref.watch(e2eeServiceProvider),
          MessageCacheService::membersFromChatService(ref.watch(chatServiceProvider)));
    });

const Provider<std::shared_ptr<DurableMessageSender>> durableMessageSenderProvider(
    "durableMessageSenderProvider", [](Ref& ref) {
      return std::make_shared<DurableMessageSender>(
          ref.watch(e2eeServiceProvider), ref.watch(storageServiceProvider),
          ref.watch(messageServiceProvider), ref.watch(messageCacheServiceProvider),
          ref.watch(signerProvider), ref.watch(deviceIdentityServiceProvider));
    });

const FutureProvider<PackageInfo> packageInfoProvider("packageInfoProvider",
                                                      [](Ref&) { return PackageInfo::load(); });

const StateProvider<AuthState> authProvider("authProvider", [](Ref&) { return AuthState{}; });

const StateProvider<std::string> serverUrlProvider("serverUrlProvider", [](Ref&) {
  return std::string(ApiService::kDefaultBaseUrl);
});

const NotifierProvider<ThemeSchemeNotifier, AppThemeScheme> themeSchemeProvider(
    "themeSchemeProvider", [](Ref& ref) {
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

const FutureProviderFamily<std::optional<std::string>, std::string> chatDraftProvider(
    "chatDraftProvider",
    [](Ref& ref, const std::string& chatId) -> Task<std::optional<std::string>> {
      // Only the user id of the account state counts, not its other changes.
      const std::optional<std::string> userId =
          ref.watch(authProvider, [](const AuthState& s) { return s.userId; });
      const std::string serverUrl = ref.watch(serverUrlProvider);
      if (!userId) return Task<std::optional<std::string>>::fromValue(std::nullopt);
      if (ref.watch(vaultLockedProvider)) {
        return Task<std::optional<std::string>>::fromValue(std::nullopt);
      }
      std::shared_ptr<StorageService> storage = ref.read(storageServiceProvider);
      if (storage->currentUserId() != userId) {
        return Task<std::optional<std::string>>::fromValue(std::nullopt);
      }
      return storage->loadDraft(serverUrl, chatId);
    });

ApiServiceOptions apiServiceOptionsForCaFile(const std::string& caFile) {
  ApiServiceOptions options;
  if (caFile.empty()) return options;
  QFile file(QString::fromStdString(caFile));
  if (!file.open(QIODevice::ReadOnly)) return options;
  QList<QSslCertificate> certs = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
  if (!certs.isEmpty()) options.trustAnchors = certs;
  return options;
}

std::string builtInExtraCaFile() { return VARNEL_EXTRA_CA_FILE; }

}  // namespace varnel::ui
