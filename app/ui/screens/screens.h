#pragma once
// The entry points of the screens and dialogs: the root and the screens that open one another
// reach each other only through these, so each screen lives in its own files.
#include <QMetaType>
#include <QWidget>
#include <optional>
#include <string>

#include "core/async/task.h"
#include "server/update_service.h"
#include "models/chat_data.h"
#include "ui/models/shell_values.h"
#include "ui/provider_container.h"

namespace varnel::ui {

// The sections of the settings screen, in the order of its overview.
enum class SettingsSection { account, appearance, security, help };

// First routes of the root.
QWidget* createVaultUnlockScreen(ProviderContainer& container);
QWidget* createLoginScreen(ProviderContainer& container);
QWidget* createHomeScreen(ProviderContainer& container);

// The chat list of one sidebar section, embedded by the home screen.
QWidget* createChatListScreen(ProviderContainer& container, SidebarSection section);
QWidget* createSettingsScreen(ProviderContainer& container,
                              std::optional<SettingsSection> section = std::nullopt);
QWidget* createProfileScreen(ProviderContainer& container);

// ---- Chat view and safety numbers ----
// The conversation of one chat, as the chat list opens it: its id, the name the list showed
// (possibly empty) and the group flag.
QWidget* createChatDetailScreen(ProviderContainer& container, std::string chatId,
                                std::string chatName, bool isGroup);
// The safety numbers of every device of one user; title names the user inside the texts.
QWidget* createSafetyNumberScreen(ProviderContainer& container, std::string userId,
                                  std::string title);
// The new-chat screen: its page ends (pushForResult) with the created ChatData, or nothing.
QWidget* createNewChatScreen(ProviderContainer& container);
// ---- end chat view and safety numbers ----

// Settings destinations
QWidget* createLogViewerScreen(ProviderContainer& container);
// The safety numbers of the own account's devices, under the own account's name in the user's
// language.
QWidget* createOwnSafetyNumberScreen(ProviderContainer& container, std::string userId,
                                     std::string title = "Eigene Geräte");
// The passphrase change dialog: the local security card and the vault unlock screen open it.
Task<void> showPassphraseChangeDialog(ProviderContainer& container, QWidget* context);
// end Settings destinations

// ---- Group settings and device linking (begin) ----
// The members of one group chat and what the user may change about them.
QWidget* createGroupSettingsScreen(ProviderContainer& container, std::string chatId);
// The new device's half of device linking; userId empty: the signed-in account. fromSuggestion:
// opened by the device-link suggestion, which is offered again when the page is left early.
QWidget* createNewDeviceLinkScreen(ProviderContainer& container, std::string userId = {},
                                   bool fromSuggestion = false);
// The old device's half: scans or takes the code the new device shows.
QWidget* createOldDeviceLinkScreen(ProviderContainer& container);
// ---- Group settings and device linking (end) ----

// Calls: the incoming-call screen the root pushes, and the banner over every route (null while
// the banner does not exist in this build).
QWidget* createIncomingCallScreen(ProviderContainer& container);
QWidget* createActiveCallSafetyNet(ProviderContainer& container);
// ---- In-call screen ----
// The screen of the call in progress, as the chat view, the incoming-call screen and the banner
// push it; it closes itself when the call is idle again.
QWidget* createInCallScreen(ProviderContainer& container);
// ---- end in-call screen ----

// Prompts the root opens after the next frame on the root navigator's context. Each ends when
// its dialog has closed.
Task<void> showPassphraseSetupDialog(ProviderContainer& container, QWidget* context);
Task<void> showPinSetupDialog(ProviderContainer& container, QWidget* context, std::string email,
                              std::string password, int64_t pinLength);
Task<void> showDeviceLinkSuggestionDialog(ProviderContainer& container, QWidget* context,
                                          std::string userId);
Task<void> showUpdateDialog(ProviderContainer& container, QWidget* context, UpdateInfo info);

// The automatic update check: stores what it finds in updateInfoProvider and returns it.
Task<std::optional<UpdateInfo>> checkForUpdateSilently(ProviderContainer& container);
// The check at start-up: checks silently and opens the update dialog when an update is known.
Task<void> checkForUpdateAndPrompt(ProviderContainer& container, QWidget* context);

}  // namespace varnel::ui

// ---- Chat view and safety numbers: the new-chat screen's result travels in a QVariant ----
Q_DECLARE_METATYPE(varnel::ChatData)
