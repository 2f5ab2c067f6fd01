/*
 * Turns the keys of the language files into compile-time constants, so that a misspelled constant
 * name fails to build instead of failing at lookup. Each constant wraps one string literal in a
 * TextId, inside a namespace named like the part of the key before the dot. kAll at the end
 * gathers the constants into one array that code can loop over, and it has to come last because
 * its initializer copies them. There are no functions and no mutable state here. Adding a text
 * takes a constant, an entry in kAll, a higher element count there and an entry in each language
 * file.
 */
#pragma once
// The identifiers of every text the screens show, one constant per text, grouped by screen.
// They are the keys of app/l10n/{de,en,es,fr}.json; the completeness test checks that this list and
// the four files hold exactly the same keys, so a text used through a constant always exists.
#include <array>
#include <string_view>

namespace varnel::ui {

// A text identifier: "screen.text", the key of one entry in every language file.
struct TextId {
  // A view, not a copy: the characters belong to the string literal, which lives as long as the
  // program, so these constants can be copied and stored without care for lifetime. A TextId built
  // from a temporary std::string would be left dangling. The struct is an aggregate without
  // constructors, so a bare string does not convert to it implicitly, while TextId{"..."} still
  // works. It declares no comparison operator; compare the key members instead.
  std::string_view key;
};

namespace tid {

namespace incomingCall {
// inline gives the program a single object per constant, however many source files include this
// header, and constexpr makes the key usable in kAll and in static_assert. The compiler does not
// compare the constant's name with the literal in the braces: a typo in the literal still builds
// and only shows when the key is looked up or checked.
inline constexpr TextId videoCall{"incomingCall.videoCall"};
// videoCall and audioCall occur again in chatHeader and chatTimeline. The keys differ before the
// dot, for example incomingCall.audioCall against chatHeader.audioCall, so the three places have
// separate entries and rewording one leaves the others as they were.
inline constexpr TextId audioCall{"incomingCall.audioCall"};
inline constexpr TextId decline{"incomingCall.decline"};
// QDialog has a slot of the same name. Written as incomingCall::accept the text is unambiguous,
// but after a using directive a plain accept inside a QDialog subclass would still name the member
// function, because class scope is searched first.
inline constexpr TextId accept{"incomingCall.accept"};
inline constexpr TextId acceptFailed{"incomingCall.acceptFailed"};
}  // namespace incomingCall

namespace inCall {
inline constexpr TextId ringing{"inCall.ringing"};
inline constexpr TextId connecting{"inCall.connecting"};
inline constexpr TextId connected{"inCall.connected"};
// mute and unmute, like cameraOff and cameraOn below, are two keys for two directions. A TextId
// carries no state, so code that shows a toggle has to pick the key itself, once when the state
// changes and again on QEvent::LanguageChange, when it must go by the current state.
inline constexpr TextId mute{"inCall.mute"};
inline constexpr TextId unmute{"inCall.unmute"};
inline constexpr TextId cameraOff{"inCall.cameraOff"};
inline constexpr TextId cameraOn{"inCall.cameraOn"};
inline constexpr TextId hangUp{"inCall.hangUp"};
}  // namespace inCall

namespace callBanner {
// The three names repeat the first three of inCall, in the same order but with their own entries.
// Their places in kAll differ accordingly: inCall::ringing is element 5, after the five
// incomingCall texts, and callBanner::ringing is element 13, after the eight inCall texts as well.
inline constexpr TextId ringing{"callBanner.ringing"};
inline constexpr TextId connecting{"callBanner.connecting"};
inline constexpr TextId connected{"callBanner.connected"};
}  // namespace callBanner

namespace keyError {
// Headline and explanation come in two variants, Lost and Unavailable, and the suffixes have to
// agree. Pairing headlineLost with explanationUnavailable builds without complaint, since the
// constants share one type, but the screen would then describe two different conditions. details
// exists once, without a variant.
inline constexpr TextId headlineLost{"keyError.headlineLost"};
inline constexpr TextId headlineUnavailable{"keyError.headlineUnavailable"};
inline constexpr TextId explanationLost{"keyError.explanationLost"};
inline constexpr TextId explanationUnavailable{"keyError.explanationUnavailable"};
inline constexpr TextId details{"keyError.details"};
}  // namespace keyError

namespace home {
// title is declared in twelve of the groups. Two using directives, say for home and profile, make
// a plain title ambiguous and stop the build, so keep the group name in front of the constant
// where a source file uses more than one group.
inline constexpr TextId title{"home.title"};
inline constexpr TextId settingsTooltip{"home.settingsTooltip"};
inline constexpr TextId profileTooltip{"home.profileTooltip"};
inline constexpr TextId logoutTooltip{"home.logoutTooltip"};
// chats and groups exist again in sidebar, and groups a third time in chatList. A new wording
// meant for the whole interface has to be entered under each of these keys.
inline constexpr TextId chats{"home.chats"};
inline constexpr TextId groups{"home.groups"};
}  // namespace home

namespace login {
// Sign-in and registration have parallel keys: subtitleSignIn goes with submitSignIn,
// subtitleRegister with submitRegister. The toggle keys are named after their destination, so the
// sign-in form pairs with toggleToRegister and the registration form with toggleToSignIn. A change
// of mode therefore exchanges three texts together, and the toggle is the one that runs the other
// way.
inline constexpr TextId subtitleSignIn{"login.subtitleSignIn"};
inline constexpr TextId subtitleRegister{"login.subtitleRegister"};
inline constexpr TextId serverLabel{"login.serverLabel"};
inline constexpr TextId emailLabel{"login.emailLabel"};
inline constexpr TextId passwordLabel{"login.passwordLabel"};
// Server, email and password each have an Empty key and a second one for a value that is present
// but not accepted. The order of the checks matters: an empty password is also too short, so
// testing the length first would report passwordTooShort where passwordEmpty is the clearer text.
inline constexpr TextId serverEmpty{"login.serverEmpty"};
inline constexpr TextId serverRefused{"login.serverRefused"};
inline constexpr TextId emailEmpty{"login.emailEmpty"};
inline constexpr TextId emailInvalid{"login.emailInvalid"};
inline constexpr TextId passwordEmpty{"login.passwordEmpty"};
inline constexpr TextId passwordTooShort{"login.passwordTooShort"};
inline constexpr TextId pinOption{"login.pinOption"};
inline constexpr TextId pinOptionSubtitle{"login.pinOptionSubtitle"};
inline constexpr TextId rememberOption{"login.rememberOption"};
inline constexpr TextId rememberSubtitle{"login.rememberSubtitle"};
inline constexpr TextId submitSignIn{"login.submitSignIn"};
inline constexpr TextId submitRegister{"login.submitRegister"};
inline constexpr TextId toggleToRegister{"login.toggleToRegister"};
inline constexpr TextId toggleToSignIn{"login.toggleToSignIn"};
inline constexpr TextId appName{"login.appName"};
// The hint stands apart from serverLabel, which is declared further up. Position within a group
// has no effect on lookup, which goes by key, so a new constant can be appended to its group
// without disturbing the existing ones.
inline constexpr TextId serverHint{"login.serverHint"};
inline constexpr TextId signedOutByServer{"login.signedOutByServer"};
inline constexpr TextId profileUnavailable{"login.profileUnavailable"};
inline constexpr TextId invalidLogin{"login.invalidLogin"};
}  // namespace login

namespace pinLogin {
inline constexpr TextId unlock{"pinLogin.unlock"};
inline constexpr TextId otherAccount{"pinLogin.otherAccount"};
// The C library also declares a function named remove. A using directive for this group can make a
// plain remove ambiguous wherever <cstdio> is included; pinLogin::remove avoids that. devices and
// groupSettings have a remove too, each with its own entry.
inline constexpr TextId remove{"pinLogin.remove"};
// The ways an attempt can fail have separate keys here. Code that reduces the result to a bool
// before it chooses a text has nothing left to tell wrongPin from lockedOut, or signInFailed from
// unlockFailed, so the cause must be kept until the key is picked.
inline constexpr TextId wrongPin{"pinLogin.wrongPin"};
inline constexpr TextId lockedOut{"pinLogin.lockedOut"};
inline constexpr TextId signInFailed{"pinLogin.signInFailed"};
inline constexpr TextId unlockFailed{"pinLogin.unlockFailed"};
inline constexpr TextId accountUnknown{"pinLogin.accountUnknown"};
}  // namespace pinLogin

namespace vaultUnlock {
inline constexpr TextId title{"vaultUnlock.title"};
// One of the two explanations applies, depending on whether a passphrase has been set. The
// condition is spelled out in the key and not in the TextId's type, so the caller has to evaluate
// it before the lookup.
inline constexpr TextId explanationPassphraseSet{"vaultUnlock.explanationPassphraseSet"};
inline constexpr TextId explanationNoPassphrase{"vaultUnlock.explanationNoPassphrase"};
inline constexpr TextId passphraseLabel{"vaultUnlock.passphraseLabel"};
inline constexpr TextId unlock{"vaultUnlock.unlock"};
inline constexpr TextId wrongPassphrase{"vaultUnlock.wrongPassphrase"};
inline constexpr TextId biometricButton{"vaultUnlock.biometricButton"};
inline constexpr TextId biometricFailure{"vaultUnlock.biometricFailure"};
inline constexpr TextId forgotButton{"vaultUnlock.forgotButton"};
inline constexpr TextId keychainButton{"vaultUnlock.keychainButton"};
// Four texts of one question share the prefix discard. Such sets do not use one suffix throughout:
// the body is discardBody here, retryDialogText in chatSend and deleteText in chatHeader. When
// changing the wording of confirmations in general, search by purpose and not by suffix.
inline constexpr TextId discardTitle{"vaultUnlock.discardTitle"};
inline constexpr TextId discardBody{"vaultUnlock.discardBody"};
inline constexpr TextId discardCancel{"vaultUnlock.discardCancel"};
inline constexpr TextId discardConfirm{"vaultUnlock.discardConfirm"};
}  // namespace vaultUnlock

namespace passphrase {
inline constexpr TextId setUpTitle{"passphrase.setUpTitle"};
inline constexpr TextId setUpBody{"passphrase.setUpBody"};
inline constexpr TextId setUpWarning{"passphrase.setUpWarning"};
// vaultUnlock has a passphraseLabel as well. The two are separate entries, so the field where a
// passphrase is chosen can be labeled differently from the field where it is entered to unlock.
inline constexpr TextId passphraseLabel{"passphrase.passphraseLabel"};
inline constexpr TextId repetitionLabel{"passphrase.repetitionLabel"};
inline constexpr TextId busyRow{"passphrase.busyRow"};
inline constexpr TextId setUpAction{"passphrase.setUpAction"};
// Setting up and changing have their own titles, but only setting up has a body, a warning and an
// action text of its own. There is no changeAction; save and cancel carry no prefix.
inline constexpr TextId changeTitle{"passphrase.changeTitle"};
inline constexpr TextId currentLabel{"passphrase.currentLabel"};
inline constexpr TextId cancel{"passphrase.cancel"};
inline constexpr TextId save{"passphrase.save"};
// One input can earn both tooShort and repetitionDiffers: a passphrase below the minimum that is
// also repeated wrongly. Whichever check runs first decides the text the user sees, so reordering
// the checks changes visible behavior even though the same inputs are refused.
inline constexpr TextId tooShort{"passphrase.tooShort"};
inline constexpr TextId repetitionDiffers{"passphrase.repetitionDiffers"};
inline constexpr TextId failure{"passphrase.failure"};
inline constexpr TextId currentPassphraseWrong{"passphrase.currentPassphraseWrong"};
}  // namespace passphrase

namespace pinSetup {
inline constexpr TextId title{"pinSetup.title"};
inline constexpr TextId explanation{"pinSetup.explanation"};
inline constexpr TextId note{"pinSetup.note"};
inline constexpr TextId pinLabel{"pinSetup.pinLabel"};
inline constexpr TextId confirmLabel{"pinSetup.confirmLabel"};
inline constexpr TextId skip{"pinSetup.skip"};
inline constexpr TextId save{"pinSetup.save"};
// The counterparts in passphrase are called tooShort and repetitionDiffers, here they are
// wrongLength and entriesDiffer. Code copied from one form to the other needs these names changed,
// not just the namespace. wrongLength does not say in which direction the length is off, so its
// wording has to fit both.
inline constexpr TextId wrongLength{"pinSetup.wrongLength"};
inline constexpr TextId entriesDiffer{"pinSetup.entriesDiffer"};
inline constexpr TextId failure{"pinSetup.failure"};
}  // namespace pinSetup

namespace deviceLinkSuggestion {
inline constexpr TextId title{"deviceLinkSuggestion.title"};
inline constexpr TextId question{"deviceLinkSuggestion.question"};
inline constexpr TextId note{"deviceLinkSuggestion.note"};
inline constexpr TextId setupFresh{"deviceLinkSuggestion.setupFresh"};
// groupSettings also has a transfer, which belongs with the transferAdmin texts there. The words
// may coincide in one language and part in another, which is why equal English words are no reason
// to merge two keys.
inline constexpr TextId transfer{"deviceLinkSuggestion.transfer"};
}  // namespace deviceLinkSuggestion

namespace settings {
inline constexpr TextId overviewTitle{"settings.overviewTitle"};
inline constexpr TextId sectionAccount{"settings.sectionAccount"};
inline constexpr TextId sectionAppearance{"settings.sectionAppearance"};
inline constexpr TextId sectionSecurity{"settings.sectionSecurity"};
inline constexpr TextId sectionHelp{"settings.sectionHelp"};
// Some entries have a second text, named with the suffix Line: linkEntry, importEntry,
// historyEntry and logViewerEntry. profileEntry and logoutEntry have none, so code that builds the
// rows from a table must allow for an entry without a second line.
inline constexpr TextId profileEntry{"settings.profileEntry"};
inline constexpr TextId logoutEntry{"settings.logoutEntry"};
inline constexpr TextId textSizeHeading{"settings.textSizeHeading"};
// The four steps are separate constants with no number attached. The link between a scale factor
// and its name is made by the code that uses them, so a fifth step would need a new key here as
// well as the new factor there.
inline constexpr TextId scaleSmall{"settings.scaleSmall"};
inline constexpr TextId scaleNormal{"settings.scaleNormal"};
inline constexpr TextId scaleLarge{"settings.scaleLarge"};
inline constexpr TextId scaleVeryLarge{"settings.scaleVeryLarge"};
inline constexpr TextId previewTitle{"settings.previewTitle"};
// The third sample, previewBodySample, is declared near the end of this group together with the
// two dialog bodies. Looking only at this block would miss it.
inline constexpr TextId previewHeadingSample{"settings.previewHeadingSample"};
inline constexpr TextId previewSmallSample{"settings.previewSmallSample"};
inline constexpr TextId textSizeNote{"settings.textSizeNote"};
inline constexpr TextId linkEntry{"settings.linkEntry"};
inline constexpr TextId linkEntryLine{"settings.linkEntryLine"};
inline constexpr TextId importEntry{"settings.importEntry"};
inline constexpr TextId importEntryLine{"settings.importEntryLine"};
// The import and history dialogs each have a title, a body and a confirm text, while the group
// holds a single cancel. Using that key for both keeps them alike, but it also means that a
// reworded cancel changes wherever settings::cancel is shown. The two bodies are declared at the
// end of the group.
inline constexpr TextId importDialogTitle{"settings.importDialogTitle"};
inline constexpr TextId importConfirm{"settings.importConfirm"};
inline constexpr TextId historyEntry{"settings.historyEntry"};
inline constexpr TextId historyEntryLine{"settings.historyEntryLine"};
inline constexpr TextId historyDialogTitle{"settings.historyDialogTitle"};
inline constexpr TextId historyConfirm{"settings.historyConfirm"};
inline constexpr TextId historySnackBar{"settings.historySnackBar"};
inline constexpr TextId cancel{"settings.cancel"};
inline constexpr TextId logViewerEntry{"settings.logViewerEntry"};
inline constexpr TextId logViewerEntryLine{"settings.logViewerEntryLine"};
inline constexpr TextId previewBodySample{"settings.previewBodySample"};
inline constexpr TextId importDialogBody{"settings.importDialogBody"};
inline constexpr TextId historyDialogBody{"settings.historyDialogBody"};
}  // namespace settings

namespace appearance {
inline constexpr TextId schemeCardTitle{"appearance.schemeCardTitle"};
inline constexpr TextId previewLabel{"appearance.previewLabel"};
inline constexpr TextId previewIncoming{"appearance.previewIncoming"};
inline constexpr TextId previewOutgoing{"appearance.previewOutgoing"};
inline constexpr TextId languageCardTitle{"appearance.languageCardTitle"};
// Stands for having no fixed language. In LocaleBinding::languageFor() that is an empty optional,
// for which the preferred languages decide, and not a language code of its own. It therefore needs
// separate handling next to the four language names below.
inline constexpr TextId languageSystem{"appearance.languageSystem"};
inline constexpr TextId themeModeCardTitle{"appearance.themeModeCardTitle"};
// Each of the three modes has a name and a text with the suffix Subtitle, and the two sidebar
// positions further down follow the same pattern. Keep the pair together when a mode is added: a
// name without its Subtitle constant fails to build only where the missing constant is used.
inline constexpr TextId themeLight{"appearance.themeLight"};
inline constexpr TextId themeLightSubtitle{"appearance.themeLightSubtitle"};
inline constexpr TextId themeDark{"appearance.themeDark"};
inline constexpr TextId themeDarkSubtitle{"appearance.themeDarkSubtitle"};
inline constexpr TextId themeSystem{"appearance.themeSystem"};
inline constexpr TextId themeSystemSubtitle{"appearance.themeSystemSubtitle"};
inline constexpr TextId modeIgnored{"appearance.modeIgnored"};
inline constexpr TextId sidebarCardTitle{"appearance.sidebarCardTitle"};
inline constexpr TextId sidebarLeft{"appearance.sidebarLeft"};
inline constexpr TextId sidebarLeftSubtitle{"appearance.sidebarLeftSubtitle"};
inline constexpr TextId sidebarRight{"appearance.sidebarRight"};
inline constexpr TextId sidebarRightSubtitle{"appearance.sidebarRightSubtitle"};
// The scheme names have no Subtitle counterparts, unlike the theme modes and sidebar positions. A
// shared card that expects two texts per option has to cope with the second one being absent here.
inline constexpr TextId schemeModern{"appearance.schemeModern"};
inline constexpr TextId schemeRetro{"appearance.schemeRetro"};
inline constexpr TextId schemeMinimal{"appearance.schemeMinimal"};
inline constexpr TextId schemeOcean{"appearance.schemeOcean"};
inline constexpr TextId schemeTactical{"appearance.schemeTactical"};
// A further language needs more than a name here. Its code must also pass
// AppLocalizationsDelegate::isSupported(), because LocalizationScope otherwise falls back to the
// first supported code and the new choice would show that language instead.
inline constexpr TextId languageGerman{"appearance.languageGerman"};
inline constexpr TextId languageEnglish{"appearance.languageEnglish"};
inline constexpr TextId languageSpanish{"appearance.languageSpanish"};
inline constexpr TextId languageFrench{"appearance.languageFrench"};
}  // namespace appearance

namespace localSecurity {
inline constexpr TextId title{"localSecurity.title"};
// Unlimited is a wording of its own and not a special number of days. Code that maps a setting to
// a text has to test for the unlimited case first and use retentionDays only when there is a
// number to show.
inline constexpr TextId retentionUnlimited{"localSecurity.retentionUnlimited"};
inline constexpr TextId retentionDays{"localSecurity.retentionDays"};
inline constexpr TextId lockOff{"localSecurity.lockOff"};
// A TextId knows no plural rules, so the singular has its own key and the caller chooses: no lock
// takes lockOff, 1 minute takes lockOneMinute and 5 minutes take lockMinutes. Sending 1 through
// lockMinutes would put a singular number into a plural sentence.
inline constexpr TextId lockMinutes{"localSecurity.lockMinutes"};
inline constexpr TextId lockOneMinute{"localSecurity.lockOneMinute"};
inline constexpr TextId lockNotApplied{"localSecurity.lockNotApplied"};
inline constexpr TextId passphraseKept{"localSecurity.passphraseKept"};
inline constexpr TextId modeStrict{"localSecurity.modeStrict"};
inline constexpr TextId modeBiometric{"localSecurity.modeBiometric"};
inline constexpr TextId modeOff{"localSecurity.modeOff"};
inline constexpr TextId note{"localSecurity.note"};
inline constexpr TextId lockButton{"localSecurity.lockButton"};
inline constexpr TextId changeButton{"localSecurity.changeButton"};
// The texts for forgetting follow the course of the action: the button, the question, its two
// answers and the message afterwards. The refusal is the group's general cancel and has no forget
// prefix, so a search for the prefix finds four of the five.
inline constexpr TextId forgetButton{"localSecurity.forgetButton"};
inline constexpr TextId forgetDialogText{"localSecurity.forgetDialogText"};
inline constexpr TextId cancel{"localSecurity.cancel"};
inline constexpr TextId forgetConfirm{"localSecurity.forgetConfirm"};
inline constexpr TextId forgetDone{"localSecurity.forgetDone"};
inline constexpr TextId lockFailed{"localSecurity.lockFailed"};
}  // namespace localSecurity

namespace devices {
inline constexpr TextId title{"devices.title"};
inline constexpr TextId explanation{"devices.explanation"};
inline constexpr TextId loadFailure{"devices.loadFailure"};
inline constexpr TextId ownDeviceMark{"devices.ownDeviceMark"};
inline constexpr TextId lastSeen{"devices.lastSeen"};
inline constexpr TextId staleMark{"devices.staleMark"};
// remove is the action itself, while removeDialogTitle and removeDialogText belong to the question
// that confirms it. The failure is called removalFailed, so a search for "remove" does not find
// it; "remov" catches all of them.
inline constexpr TextId remove{"devices.remove"};
inline constexpr TextId removeDialogTitle{"devices.removeDialogTitle"};
inline constexpr TextId cancel{"devices.cancel"};
inline constexpr TextId removalFailed{"devices.removalFailed"};
inline constexpr TextId removeDialogText{"devices.removeDialogText"};
inline constexpr TextId compareSafetyNumbers{"devices.compareSafetyNumbers"};
inline constexpr TextId ownDevicesName{"devices.ownDevicesName"};
}  // namespace devices

namespace update {
// QWidget has a member function update(), yet update::cardTitle still works inside a widget: a
// name in front of :: is looked up only among namespaces, types and templates, and functions are
// skipped. The same rule lets a local variable called settings or profile coexist with the group
// of that name.
inline constexpr TextId cardTitle{"update.cardTitle"};
inline constexpr TextId upToDate{"update.upToDate"};
inline constexpr TextId available{"update.available"};
inline constexpr TextId unavailable{"update.unavailable"};
// Not to be confused with update::failure further down, which follows the texts for the
// installation steps. failed sits among the outcomes of checking. The names are close enough for
// completion in an editor to offer the wrong one, and both build.
inline constexpr TextId failed{"update.failed"};
inline constexpr TextId checkButton{"update.checkButton"};
inline constexpr TextId checking{"update.checking"};
inline constexpr TextId installButton{"update.installButton"};
inline constexpr TextId downloadButton{"update.downloadButton"};
inline constexpr TextId dialogTitle{"update.dialogTitle"};
inline constexpr TextId offer{"update.offer"};
inline constexpr TextId restartNote{"update.restartNote"};
// Four successive stages with one key each. No key here covers a stage that is not listed, so code
// that switches over the progress needs a new constant when a stage is added, or it has nothing
// fitting to show.
inline constexpr TextId preparing{"update.preparing"};
inline constexpr TextId downloading{"update.downloading"};
inline constexpr TextId extracting{"update.extracting"};
inline constexpr TextId installing{"update.installing"};
inline constexpr TextId failure{"update.failure"};
inline constexpr TextId later{"update.later"};
inline constexpr TextId updateNow{"update.updateNow"};
}  // namespace update

namespace newDeviceLink {
// This group and oldDeviceLink describe the two ends of one transfer and share the names title,
// instruction and successButton. The constants are interchangeable to the compiler, so a screen
// that takes one from the other group would instruct the user for the wrong device.
inline constexpr TextId title{"newDeviceLink.title"};
inline constexpr TextId instruction{"newDeviceLink.instruction"};
inline constexpr TextId validity{"newDeviceLink.validity"};
inline constexpr TextId waiting{"newDeviceLink.waiting"};
inline constexpr TextId importing{"newDeviceLink.importing"};
inline constexpr TextId success{"newDeviceLink.success"};
inline constexpr TextId successButton{"newDeviceLink.successButton"};
// unknownError and unexpectedError are two separate entries despite the similar names.
// createFailed, importFailed and decryptionFailed name a particular step; prefer them where the
// step is known, so that the general texts remain for what cannot be placed.
inline constexpr TextId unknownError{"newDeviceLink.unknownError"};
inline constexpr TextId retry{"newDeviceLink.retry"};
// Expiry is kept apart from the errors and has its own button text, so it does not use retry. The
// two buttons can then be worded differently even if they lead to the same action.
inline constexpr TextId expired{"newDeviceLink.expired"};
inline constexpr TextId expiredButton{"newDeviceLink.expiredButton"};
inline constexpr TextId createFailed{"newDeviceLink.createFailed"};
inline constexpr TextId unexpectedError{"newDeviceLink.unexpectedError"};
inline constexpr TextId importFailed{"newDeviceLink.importFailed"};
inline constexpr TextId decryptionFailed{"newDeviceLink.decryptionFailed"};
}  // namespace newDeviceLink

namespace oldDeviceLink {
inline constexpr TextId title{"oldDeviceLink.title"};
inline constexpr TextId scanQrCode{"oldDeviceLink.scanQrCode"};
inline constexpr TextId instruction{"oldDeviceLink.instruction"};
inline constexpr TextId trustNotice{"oldDeviceLink.trustNotice"};
inline constexpr TextId divider{"oldDeviceLink.divider"};
inline constexpr TextId codeFieldLabel{"oldDeviceLink.codeFieldLabel"};
inline constexpr TextId codeFieldHint{"oldDeviceLink.codeFieldHint"};
inline constexpr TextId confirmButton{"oldDeviceLink.confirmButton"};
inline constexpr TextId verifying{"oldDeviceLink.verifying"};
inline constexpr TextId sent{"oldDeviceLink.sent"};
inline constexpr TextId sentOutcome{"oldDeviceLink.sentOutcome"};
inline constexpr TextId compareNext{"oldDeviceLink.compareNext"};
inline constexpr TextId successButton{"oldDeviceLink.successButton"};
inline constexpr TextId enterNewCode{"oldDeviceLink.enterNewCode"};
// Easy to mix up with codeInvalidOrExpired on the next line. That wording has to cover expiry too,
// which nobody can tell from the form of a typed code alone; invalidTypedCode leaves that
// possibility out.
inline constexpr TextId invalidTypedCode{"oldDeviceLink.invalidTypedCode"};
inline constexpr TextId codeInvalidOrExpired{"oldDeviceLink.codeInvalidOrExpired"};
inline constexpr TextId fetchFailed{"oldDeviceLink.fetchFailed"};
inline constexpr TextId incompleteResponse{"oldDeviceLink.incompleteResponse"};
inline constexpr TextId securityCheckFailed{"oldDeviceLink.securityCheckFailed"};
inline constexpr TextId alreadyCompleted{"oldDeviceLink.alreadyCompleted"};
inline constexpr TextId transferFailed{"oldDeviceLink.transferFailed"};
}  // namespace oldDeviceLink

// Camera problems shown in the code scanner's view.
namespace oldDeviceLink {
// Reopening the namespace adds to the same oldDeviceLink group and keeps the same key prefix. In
// kAll, though, these three stand at the very end, as elements 501 to 503, while the rest of the
// group occupies 231 to 251. A loop that starts a new heading whenever the prefix changes would
// therefore meet oldDeviceLink twice.
inline constexpr TextId cameraMissing{"oldDeviceLink.cameraMissing"};
inline constexpr TextId cameraDenied{"oldDeviceLink.cameraDenied"};
inline constexpr TextId cameraFailed{"oldDeviceLink.cameraFailed"};
}  // namespace oldDeviceLink

namespace profile {
inline constexpr TextId title{"profile.title"};
inline constexpr TextId editTooltip{"profile.editTooltip"};
inline constexpr TextId cancel{"profile.cancel"};
inline constexpr TextId save{"profile.save"};
inline constexpr TextId emailLabel{"profile.emailLabel"};
// Display name, username, phone and role come with a Label and a Hint; emailLabel has no hint. The
// role has two labels, roleFieldLabel and roleRowLabel, so that the input field and the plain row
// can be worded separately.
inline constexpr TextId displayNameLabel{"profile.displayNameLabel"};
inline constexpr TextId displayNameHint{"profile.displayNameHint"};
inline constexpr TextId usernameLabel{"profile.usernameLabel"};
inline constexpr TextId usernameHint{"profile.usernameHint"};
inline constexpr TextId phoneLabel{"profile.phoneLabel"};
inline constexpr TextId phoneHint{"profile.phoneHint"};
inline constexpr TextId roleFieldLabel{"profile.roleFieldLabel"};
inline constexpr TextId roleFieldHint{"profile.roleFieldHint"};
inline constexpr TextId roleRowLabel{"profile.roleRowLabel"};
inline constexpr TextId noteOptional{"profile.noteOptional"};
inline constexpr TextId notePicture{"profile.notePicture"};
// The key does not name a field, unlike usernameLength and usernameCharacters. Its wording has to
// make sense for whichever field it is attached to. A username can break the length rule and the
// character rule at once, and the order of the checks then decides which text appears.
inline constexpr TextId tooLong{"profile.tooLong"};
inline constexpr TextId usernameLength{"profile.usernameLength"};
inline constexpr TextId usernameCharacters{"profile.usernameCharacters"};
inline constexpr TextId saveFailed{"profile.saveFailed"};
inline constexpr TextId saved{"profile.saved"};
inline constexpr TextId choosePicture{"profile.choosePicture"};
inline constexpr TextId galleryTitle{"profile.galleryTitle"};
inline constexpr TextId gallerySubtitle{"profile.gallerySubtitle"};
inline constexpr TextId cameraTitle{"profile.cameraTitle"};
inline constexpr TextId cameraSubtitle{"profile.cameraSubtitle"};
inline constexpr TextId cropperTitle{"profile.cropperTitle"};
inline constexpr TextId noCameraAccess{"profile.noCameraAccess"};
inline constexpr TextId otherPictureFailure{"profile.otherPictureFailure"};
inline constexpr TextId uploadFailed{"profile.uploadFailed"};
inline constexpr TextId uploaded{"profile.uploaded"};
// A text shown in place of a missing value. It is a real entry with a key like the others and
// should not be mistaken for an empty TextId, whose key has length zero and matches no entry.
inline constexpr TextId emptyValue{"profile.emptyValue"};
}  // namespace profile

namespace userPicker {
// All four names of this group exist in newChat too. The entries are independent, so a corrected
// search text has to be changed under both prefixes, for example userPicker.searchHint and
// newChat.searchHint, if the two places are to stay alike.
inline constexpr TextId searchHint{"userPicker.searchHint"};
inline constexpr TextId noUsersFound{"userPicker.noUsersFound"};
inline constexpr TextId enterName{"userPicker.enterName"};
inline constexpr TextId searchFailed{"userPicker.searchFailed"};
}  // namespace userPicker

namespace sidebar {
inline constexpr TextId chats{"sidebar.chats"};
inline constexpr TextId groups{"sidebar.groups"};
inline constexpr TextId mark{"sidebar.mark"};
}  // namespace sidebar

namespace statusBar {
inline constexpr TextId logTooltip{"statusBar.logTooltip"};
inline constexpr TextId updateTooltip{"statusBar.updateTooltip"};
// Success and failure of the upload have one text each, and neither name says why an upload
// failed. Details have to come from elsewhere if they are to be shown.
inline constexpr TextId logUploaded{"statusBar.logUploaded"};
inline constexpr TextId logUploadFailed{"statusBar.logUploadFailed"};
}  // namespace statusBar

namespace connection {
// connected and connecting appear here for the third time, after inCall and callBanner, where they
// sit beside the call texts. disconnected exists only in this group. Take care with the prefix,
// since a wrong one still builds and may even read correctly in one of the languages.
inline constexpr TextId connected{"connection.connected"};
inline constexpr TextId disconnected{"connection.disconnected"};
inline constexpr TextId connecting{"connection.connecting"};
}  // namespace connection

namespace dayLabel {
// Only these two days have a text; an older date has to be formatted as a date. Both are relative
// to the current day, so a label made at 23:59 with today is out of date two minutes later unless
// it is computed again.
inline constexpr TextId today{"dayLabel.today"};
inline constexpr TextId yesterday{"dayLabel.yesterday"};
}  // namespace dayLabel

namespace byline {
inline constexpr TextId prefix{"byline.prefix"};
inline constexpr TextId maker{"byline.maker"};
}  // namespace byline

namespace logViewer {
inline constexpr TextId title{"logViewer.title"};
// Button and strip each have a Connected and a NotConnected text. Both pairs depend on the same
// kind of condition, so refresh them together; otherwise the button and the strip can contradict
// each other.
inline constexpr TextId linkButtonConnected{"logViewer.linkButtonConnected"};
inline constexpr TextId linkButtonNotConnected{"logViewer.linkButtonNotConnected"};
inline constexpr TextId clearButton{"logViewer.clearButton"};
inline constexpr TextId stripConnected{"logViewer.stripConnected"};
inline constexpr TextId stripNotConnected{"logViewer.stripNotConnected"};
inline constexpr TextId emptyList{"logViewer.emptyList"};
inline constexpr TextId emptyListHint{"logViewer.emptyListHint"};
// The chips have one more member than the badges: chipAll is a filter setting and no level, so no
// badgeAll exists. The five levels follow in the same order in both sets, which puts them five
// apart in kAll: chipVerbose is element 311 and badgeVerbose element 316. Counting from chipAll
// instead would shift every pair by one.
inline constexpr TextId chipAll{"logViewer.chipAll"};
inline constexpr TextId chipVerbose{"logViewer.chipVerbose"};
inline constexpr TextId chipDebug{"logViewer.chipDebug"};
inline constexpr TextId chipInfo{"logViewer.chipInfo"};
inline constexpr TextId chipWarning{"logViewer.chipWarning"};
inline constexpr TextId chipError{"logViewer.chipError"};
inline constexpr TextId badgeVerbose{"logViewer.badgeVerbose"};
inline constexpr TextId badgeDebug{"logViewer.badgeDebug"};
inline constexpr TextId badgeInfo{"logViewer.badgeInfo"};
inline constexpr TextId badgeWarning{"logViewer.badgeWarning"};
inline constexpr TextId badgeError{"logViewer.badgeError"};
}  // namespace logViewer

namespace chatView {
// placeholderMessage, keyNotYetReceived, historyUnavailable, sentBeforeDevice and decryptionFailed
// have namesakes in chatList. ownMessageUnavailable has none, so code that maps a message state to
// a text in both places needs a different answer for that case in the list.
inline constexpr TextId placeholderMessage{"chatView.placeholderMessage"};
inline constexpr TextId keyNotYetReceived{"chatView.keyNotYetReceived"};
inline constexpr TextId historyUnavailable{"chatView.historyUnavailable"};
inline constexpr TextId ownMessageUnavailable{"chatView.ownMessageUnavailable"};
inline constexpr TextId sentBeforeDevice{"chatView.sentBeforeDevice"};
inline constexpr TextId decryptionFailed{"chatView.decryptionFailed"};
inline constexpr TextId connectionError{"chatView.connectionError"};
inline constexpr TextId malformedAnswer{"chatView.malformedAnswer"};
inline constexpr TextId unexpectedAnswer{"chatView.unexpectedAnswer"};
inline constexpr TextId removedTitle{"chatView.removedTitle"};
inline constexpr TextId removedText{"chatView.removedText"};
inline constexpr TextId removedBack{"chatView.removedBack"};
// Plural first, then singular. As with lockMinutes and lockOneMinute, the caller decides: a count
// of 1 takes newMessage, 2 or more take newMessages.
inline constexpr TextId newMessages{"chatView.newMessages"};
inline constexpr TextId newMessage{"chatView.newMessage"};
inline constexpr TextId userIdUnavailable{"chatView.userIdUnavailable"};
}  // namespace chatView

namespace chatSend {
inline constexpr TextId notSaved{"chatSend.notSaved"};
inline constexpr TextId noPartner{"chatSend.noPartner"};
inline constexpr TextId chainChanged{"chatSend.chainChanged"};
// notSent and notSaved, at the top of this group, are different outcomes with names one word
// apart. Choosing the wrong one tells the user that the message failed at another step than it
// did.
inline constexpr TextId notSent{"chatSend.notSent"};
inline constexpr TextId deviceListRefused{"chatSend.deviceListRefused"};
inline constexpr TextId recipientKeysRefused{"chatSend.recipientKeysRefused"};
inline constexpr TextId receiptMismatch{"chatSend.receiptMismatch"};
// The answers to this question are retryCancel and retryResend. Neither is called retry or
// confirm, so match them by meaning when wiring the buttons: retryResend is the one that sends
// again.
inline constexpr TextId retryDialogTitle{"chatSend.retryDialogTitle"};
inline constexpr TextId retryDialogText{"chatSend.retryDialogText"};
inline constexpr TextId retryCancel{"chatSend.retryCancel"};
inline constexpr TextId retryResend{"chatSend.retryResend"};
inline constexpr TextId sessionEstablishFailed{"chatSend.sessionEstablishFailed"};
inline constexpr TextId notMember{"chatSend.notMember"};
inline constexpr TextId verifyDevice{"chatSend.verifyDevice"};
inline constexpr TextId signedOut{"chatSend.signedOut"};
inline constexpr TextId signIn{"chatSend.signIn"};
// chatTimeline has composerTooLong in addition. The two keys can be worded for their own places,
// but a stated limit that appears in both has to be changed in both.
inline constexpr TextId tooLong{"chatSend.tooLong"};
}  // namespace chatSend

namespace trustGate {
// The gates are not uniform. The direct gate has a title, a text and a button, the group gate only
// a title and a text. Below, ownDevice has all three again and peerAddedDevice lacks the button. A
// common widget for these cases must treat the button text as optional.
inline constexpr TextId directGateTitle{"trustGate.directGateTitle"};
inline constexpr TextId directGateText{"trustGate.directGateText"};
inline constexpr TextId directGateButton{"trustGate.directGateButton"};
inline constexpr TextId groupGateTitle{"trustGate.groupGateTitle"};
inline constexpr TextId groupGateText{"trustGate.groupGateText"};
inline constexpr TextId ownCardTitle{"trustGate.ownCardTitle"};
inline constexpr TextId verified{"trustGate.verified"};
inline constexpr TextId cardButton{"trustGate.cardButton"};
inline constexpr TextId peerAddedDeviceTitle{"trustGate.peerAddedDeviceTitle"};
inline constexpr TextId peerAddedDeviceText{"trustGate.peerAddedDeviceText"};
inline constexpr TextId ownDeviceTitle{"trustGate.ownDeviceTitle"};
inline constexpr TextId ownDeviceText{"trustGate.ownDeviceText"};
inline constexpr TextId ownDeviceButton{"trustGate.ownDeviceButton"};
}  // namespace trustGate

namespace chatHeader {
inline constexpr TextId defaultTitleGroup{"chatHeader.defaultTitleGroup"};
inline constexpr TextId defaultTitleDirect{"chatHeader.defaultTitleDirect"};
inline constexpr TextId groupCaption{"chatHeader.groupCaption"};
// Two pairs for two independent questions, verified or not and post-quantum or not. One key from
// each pair describes a state, so four keys cover the four combinations; a fifth key for a
// combination is not needed as long as the two sentences are shown side by side.
inline constexpr TextId trustTooltipVerified{"chatHeader.trustTooltipVerified"};
inline constexpr TextId trustTooltipNotVerified{"chatHeader.trustTooltipNotVerified"};
inline constexpr TextId trustTooltipPostQuantum{"chatHeader.trustTooltipPostQuantum"};
inline constexpr TextId trustTooltipNotPostQuantum{"chatHeader.trustTooltipNotPostQuantum"};
inline constexpr TextId audioCall{"chatHeader.audioCall"};
inline constexpr TextId videoCall{"chatHeader.videoCall"};
// A text in chatHeader, while tid::groupSettings is a whole group. In groupSettings::title the
// name before :: can only be the namespace, so both can be used in one function without a clash.
inline constexpr TextId groupSettings{"chatHeader.groupSettings"};
inline constexpr TextId menuSafetyNumber{"chatHeader.menuSafetyNumber"};
inline constexpr TextId menuResetSession{"chatHeader.menuResetSession"};
inline constexpr TextId menuDeleteChat{"chatHeader.menuDeleteChat"};
inline constexpr TextId renameTitle{"chatHeader.renameTitle"};
inline constexpr TextId renameHint{"chatHeader.renameHint"};
// renameReset is a third answer next to renameCancel and renameSave. A dialog built for two
// buttons does not cover it, and treating it as a cancel would drop the reset.
inline constexpr TextId renameReset{"chatHeader.renameReset"};
inline constexpr TextId renameCancel{"chatHeader.renameCancel"};
inline constexpr TextId renameSave{"chatHeader.renameSave"};
inline constexpr TextId renameFailed{"chatHeader.renameFailed"};
inline constexpr TextId callFailed{"chatHeader.callFailed"};
// Three causes have a text of their own, and callFailed above is left for the rest. Test for the
// particular causes first, because a general check placed before them would hide them.
inline constexpr TextId callNoMicrophone{"chatHeader.callNoMicrophone"};
inline constexpr TextId callNoCamera{"chatHeader.callNoCamera"};
inline constexpr TextId callNoRelay{"chatHeader.callNoRelay"};
inline constexpr TextId resetTitle{"chatHeader.resetTitle"};
inline constexpr TextId resetText{"chatHeader.resetText"};
inline constexpr TextId resetCancel{"chatHeader.resetCancel"};
inline constexpr TextId resetConfirm{"chatHeader.resetConfirm"};
// Resetting has a text for completion but none for failure; deleting, below, has deleteFailed but
// no deleteDone. Code shared by the two actions has to allow for the missing message on either
// side.
inline constexpr TextId resetDone{"chatHeader.resetDone"};
inline constexpr TextId deleteTitle{"chatHeader.deleteTitle"};
inline constexpr TextId deleteText{"chatHeader.deleteText"};
inline constexpr TextId deleteCancel{"chatHeader.deleteCancel"};
inline constexpr TextId deleteConfirm{"chatHeader.deleteConfirm"};
inline constexpr TextId deleteFailed{"chatHeader.deleteFailed"};
}  // namespace chatHeader

namespace chatTimeline {
inline constexpr TextId retry{"chatTimeline.retry"};
inline constexpr TextId emptyViewTitle{"chatTimeline.emptyViewTitle"};
inline constexpr TextId emptyViewHint{"chatTimeline.emptyViewHint"};
inline constexpr TextId senderWithoutName{"chatTimeline.senderWithoutName"};
inline constexpr TextId showMore{"chatTimeline.showMore"};
inline constexpr TextId copyMessage{"chatTimeline.copyMessage"};
inline constexpr TextId copied{"chatTimeline.copied"};
// These four describe how a call went, and videoCall and audioCall below name its kind. With two
// kinds and four outcomes there is no key per combination, so a line that needs both has to draw
// on two entries.
inline constexpr TextId declinedCall{"chatTimeline.declinedCall"};
inline constexpr TextId missedCall{"chatTimeline.missedCall"};
inline constexpr TextId failedCall{"chatTimeline.failedCall"};
inline constexpr TextId runningCall{"chatTimeline.runningCall"};
inline constexpr TextId videoCall{"chatTimeline.videoCall"};
inline constexpr TextId audioCall{"chatTimeline.audioCall"};
inline constexpr TextId outgoingPrefix{"chatTimeline.outgoingPrefix"};
inline constexpr TextId composerHint{"chatTimeline.composerHint"};
inline constexpr TextId composerTooLong{"chatTimeline.composerTooLong"};
inline constexpr TextId sendButtonTooltip{"chatTimeline.sendButtonTooltip"};
inline constexpr TextId emojiTooltip{"chatTimeline.emojiTooltip"};
inline constexpr TextId emojiNoRecents{"chatTimeline.emojiNoRecents"};
inline constexpr TextId emojiSearch{"chatTimeline.emojiSearch"};
}  // namespace chatTimeline

namespace chatList {
// Shares its last word with newChat::newChat, but the key is chatList.newChat. The button in the
// list and the texts of the newChat group can therefore differ.
inline constexpr TextId newChat{"chatList.newChat"};
inline constexpr TextId errorLoadingChats{"chatList.errorLoadingChats"};
inline constexpr TextId retry{"chatList.retry"};
inline constexpr TextId noChatsYet{"chatList.noChatsYet"};
inline constexpr TextId emptyHint{"chatList.emptyHint"};
// One text among the others, not the list of all texts; that is kAll at the end of the header.
inline constexpr TextId all{"chatList.all"};
// unread and unreadCount are separate so that a count of zero need not appear as a number. The
// caller has the count and has to choose between them.
inline constexpr TextId unread{"chatList.unread"};
inline constexpr TextId unreadCount{"chatList.unreadCount"};
inline constexpr TextId groups{"chatList.groups"};
inline constexpr TextId directMessages{"chatList.directMessages"};
// Three filters have an empty text and a matching one with the suffix Hint. The unfiltered list
// breaks the pattern: its pair is noChatsYet and emptyHint, so a hint name cannot be derived by
// appending Hint in that case.
inline constexpr TextId noUnreadChats{"chatList.noUnreadChats"};
inline constexpr TextId noUnreadChatsHint{"chatList.noUnreadChatsHint"};
inline constexpr TextId noDirectMessages{"chatList.noDirectMessages"};
inline constexpr TextId noDirectMessagesHint{"chatList.noDirectMessagesHint"};
inline constexpr TextId noGroups{"chatList.noGroups"};
inline constexpr TextId noGroupsHint{"chatList.noGroupsHint"};
inline constexpr TextId unknownChat{"chatList.unknownChat"};
inline constexpr TextId draft{"chatList.draft"};
inline constexpr TextId groupChat{"chatList.groupChat"};
inline constexpr TextId noMessages{"chatList.noMessages"};
inline constexpr TextId youPrefix{"chatList.youPrefix"};
inline constexpr TextId placeholderMessage{"chatList.placeholderMessage"};
inline constexpr TextId keyNotYetReceived{"chatList.keyNotYetReceived"};
// In kAll this entry comes after historyUnavailable, as element 444, although it is declared
// before decryptionFailed here. Elements of kAll should be found by key; neither the distance
// between two constants here nor their order is a dependable index.
inline constexpr TextId sentBeforeDevice{"chatList.sentBeforeDevice"};
inline constexpr TextId decryptionFailed{"chatList.decryptionFailed"};
inline constexpr TextId historyUnavailable{"chatList.historyUnavailable"};
}  // namespace chatList

namespace newChat {
// The constant has the name of its own namespace. From outside, tid::newChat is the group and
// tid::newChat::newChat the text, so leaving off the last part names a namespace and does not
// build where a TextId is expected.
inline constexpr TextId newChat{"newChat.newChat"};
inline constexpr TextId createGroup{"newChat.createGroup"};
inline constexpr TextId groupChat{"newChat.groupChat"};
inline constexpr TextId directChat{"newChat.directChat"};
inline constexpr TextId groupName{"newChat.groupName"};
inline constexpr TextId searchHint{"newChat.searchHint"};
inline constexpr TextId startChat{"newChat.startChat"};
inline constexpr TextId noUsersFound{"newChat.noUsersFound"};
inline constexpr TextId enterName{"newChat.enterName"};
// selectUser and selectParticipant go with the two kinds of chat above, direct and group.
// enterGroupName asks for the group's name, whereas enterName carries a name that userPicker uses
// as well; the two are easily swapped.
inline constexpr TextId selectUser{"newChat.selectUser"};
inline constexpr TextId selectParticipant{"newChat.selectParticipant"};
inline constexpr TextId enterGroupName{"newChat.enterGroupName"};
inline constexpr TextId searchFailed{"newChat.searchFailed"};
}  // namespace newChat

namespace groupSettings {
inline constexpr TextId title{"groupSettings.title"};
inline constexpr TextId addMember{"groupSettings.addMember"};
inline constexpr TextId deleteGroup{"groupSettings.deleteGroup"};
inline constexpr TextId admin{"groupSettings.admin"};
inline constexpr TextId leaveGroup{"groupSettings.leaveGroup"};
inline constexpr TextId remove{"groupSettings.remove"};
inline constexpr TextId transferAdminRole{"groupSettings.transferAdminRole"};
inline constexpr TextId cancel{"groupSettings.cancel"};
inline constexpr TextId leaveGroupTitle{"groupSettings.leaveGroupTitle"};
inline constexpr TextId leaveGroupText{"groupSettings.leaveGroupText"};
// The short verb is separate from leaveGroup, so the entry point and the answer in the dialog can
// be worded differently. transferAdminRole and transfer are split in the same way, while the
// matching answer for deleting is called deleteConfirm.
inline constexpr TextId leave{"groupSettings.leave"};
inline constexpr TextId removeMemberTitle{"groupSettings.removeMemberTitle"};
inline constexpr TextId removeMemberText{"groupSettings.removeMemberText"};
inline constexpr TextId transferAdminTitle{"groupSettings.transferAdminTitle"};
inline constexpr TextId transferAdminText{"groupSettings.transferAdminText"};
inline constexpr TextId transfer{"groupSettings.transfer"};
inline constexpr TextId deleteGroupTitle{"groupSettings.deleteGroupTitle"};
inline constexpr TextId deleteGroupText{"groupSettings.deleteGroupText"};
inline constexpr TextId deleteConfirm{"groupSettings.deleteConfirm"};
inline constexpr TextId add{"groupSettings.add"};
inline constexpr TextId transferFailed{"groupSettings.transferFailed"};
inline constexpr TextId deleteFailed{"groupSettings.deleteFailed"};
// A general text without a named action. transferFailed, deleteFailed and addFailed are more exact
// and should be preferred where they fit; leaving and removing have no failure text of their own
// in this group.
inline constexpr TextId failed{"groupSettings.failed"};
inline constexpr TextId adminMustTransfer{"groupSettings.adminMustTransfer"};
inline constexpr TextId addFailed{"groupSettings.addFailed"};
}  // namespace groupSettings

namespace safetyNumber {
inline constexpr TextId title{"safetyNumber.title"};
inline constexpr TextId notAvailable{"safetyNumber.notAvailable"};
// The prefix own marks the variant for the user's own devices. notAvailable, compareText,
// deviceCount and changedText each have one. changedTitle and acceptNewKey do not, and
// ownOnlyDevice exists only in the own form, so a simple switch between two complete sets is not
// possible.
inline constexpr TextId ownNotAvailable{"safetyNumber.ownNotAvailable"};
inline constexpr TextId ownOnlyDevice{"safetyNumber.ownOnlyDevice"};
inline constexpr TextId compareText{"safetyNumber.compareText"};
inline constexpr TextId ownCompareText{"safetyNumber.ownCompareText"};
inline constexpr TextId deviceCount{"safetyNumber.deviceCount"};
inline constexpr TextId ownDeviceCount{"safetyNumber.ownDeviceCount"};
inline constexpr TextId qrCaption{"safetyNumber.qrCaption"};
inline constexpr TextId copyNumber{"safetyNumber.copyNumber"};
inline constexpr TextId copied{"safetyNumber.copied"};
inline constexpr TextId markVerified{"safetyNumber.markVerified"};
inline constexpr TextId verifiedSubtitle{"safetyNumber.verifiedSubtitle"};
inline constexpr TextId notVerifiedSubtitle{"safetyNumber.notVerifiedSubtitle"};
inline constexpr TextId changedTitle{"safetyNumber.changedTitle"};
inline constexpr TextId changedText{"safetyNumber.changedText"};
inline constexpr TextId ownChangedText{"safetyNumber.ownChangedText"};
inline constexpr TextId acceptNewKey{"safetyNumber.acceptNewKey"};
}  // namespace safetyNumber

// The count is written out by hand, and the compiler checks it in one direction only. With 505
// entries and 504 here the build fails; with 505 here and 504 entries it succeeds, and the last
// element has an empty key. A constant that is declared above but not listed causes no error
// either, and a loop over kAll never sees it. The elements are copies of the constants, so a
// changed literal needs no second edit here, whereas a renamed constant does.
inline constexpr std::array<TextId, 504> kAll{{
    incomingCall::videoCall, incomingCall::audioCall, incomingCall::decline, incomingCall::accept, incomingCall::acceptFailed,
    inCall::ringing, inCall::connecting, inCall::connected, inCall::mute, inCall::unmute, inCall::cameraOff, inCall::cameraOn, inCall::hangUp,
    callBanner::ringing, callBanner::connecting, callBanner::connected,
    keyError::headlineLost, keyError::headlineUnavailable, keyError::explanationLost, keyError::explanationUnavailable, keyError::details,
    home::title, home::settingsTooltip, home::profileTooltip, home::logoutTooltip, home::chats, home::groups,
    login::subtitleSignIn, login::subtitleRegister, login::serverLabel, login::emailLabel, login::passwordLabel, login::serverEmpty, login::serverRefused, login::emailEmpty, login::emailInvalid, login::passwordEmpty, login::passwordTooShort, login::pinOption, login::pinOptionSubtitle, login::rememberOption, login::rememberSubtitle, login::submitSignIn, login::submitRegister, login::toggleToRegister, login::toggleToSignIn, login::appName, login::serverHint, login::signedOutByServer, login::profileUnavailable, login::invalidLogin,
    pinLogin::unlock, pinLogin::otherAccount, pinLogin::remove, pinLogin::wrongPin, pinLogin::lockedOut, pinLogin::signInFailed, pinLogin::unlockFailed, pinLogin::accountUnknown,
    vaultUnlock::title, vaultUnlock::explanationPassphraseSet, vaultUnlock::explanationNoPassphrase, vaultUnlock::passphraseLabel, vaultUnlock::unlock, vaultUnlock::wrongPassphrase, vaultUnlock::biometricButton, vaultUnlock::biometricFailure, vaultUnlock::forgotButton, vaultUnlock::keychainButton, vaultUnlock::discardTitle, vaultUnlock::discardBody, vaultUnlock::discardCancel, vaultUnlock::discardConfirm,
    passphrase::setUpTitle, passphrase::setUpBody, passphrase::setUpWarning, passphrase::passphraseLabel, passphrase::repetitionLabel, passphrase::busyRow, passphrase::setUpAction, passphrase::changeTitle, passphrase::currentLabel, passphrase::cancel, passphrase::save, passphrase::tooShort, passphrase::repetitionDiffers, passphrase::failure, passphrase::currentPassphraseWrong,
    pinSetup::title, pinSetup::explanation, pinSetup::note, pinSetup::pinLabel, pinSetup::confirmLabel, pinSetup::skip, pinSetup::save, pinSetup::wrongLength, pinSetup::entriesDiffer, pinSetup::failure,
    deviceLinkSuggestion::title, deviceLinkSuggestion::question, deviceLinkSuggestion::note, deviceLinkSuggestion::setupFresh, deviceLinkSuggestion::transfer,
    settings::overviewTitle, settings::sectionAccount, settings::sectionAppearance, settings::sectionSecurity, settings::sectionHelp, settings::profileEntry, settings::logoutEntry, settings::textSizeHeading, settings::scaleSmall, settings::scaleNormal, settings::scaleLarge, settings::scaleVeryLarge, settings::previewTitle, settings::previewHeadingSample, settings::previewSmallSample, settings::textSizeNote, settings::linkEntry, settings::linkEntryLine, settings::importEntry, settings::importEntryLine, settings::importDialogTitle, settings::importConfirm, settings::historyEntry, settings::historyEntryLine, settings::historyDialogTitle, settings::historyConfirm, settings::historySnackBar, settings::cancel, settings::logViewerEntry, settings::logViewerEntryLine, settings::previewBodySample, settings::importDialogBody, settings::historyDialogBody,
    appearance::schemeCardTitle, appearance::previewLabel, appearance::previewIncoming, appearance::previewOutgoing, appearance::languageCardTitle, appearance::languageSystem, appearance::themeModeCardTitle, appearance::themeLight, appearance::themeLightSubtitle, appearance::themeDark, appearance::themeDarkSubtitle, appearance::themeSystem, appearance::themeSystemSubtitle, appearance::modeIgnored, appearance::sidebarCardTitle, appearance::sidebarLeft, appearance::sidebarLeftSubtitle, appearance::sidebarRight, appearance::sidebarRightSubtitle, appearance::schemeModern, appearance::schemeRetro, appearance::schemeMinimal, appearance::schemeOcean, appearance::schemeTactical, appearance::languageGerman, appearance::languageEnglish, appearance::languageSpanish, appearance::languageFrench,
    localSecurity::title, localSecurity::retentionUnlimited, localSecurity::retentionDays, localSecurity::lockOff, localSecurity::lockMinutes, localSecurity::lockOneMinute, localSecurity::lockNotApplied, localSecurity::passphraseKept, localSecurity::modeStrict, localSecurity::modeBiometric, localSecurity::modeOff, localSecurity::note, localSecurity::lockButton, localSecurity::changeButton, localSecurity::forgetButton, localSecurity::forgetDialogText, localSecurity::cancel, localSecurity::forgetConfirm, localSecurity::forgetDone, localSecurity::lockFailed,
    devices::title, devices::explanation, devices::loadFailure, devices::ownDeviceMark, devices::lastSeen, devices::staleMark, devices::remove, devices::removeDialogTitle, devices::cancel, devices::removalFailed, devices::removeDialogText, devices::compareSafetyNumbers, devices::ownDevicesName,
    update::cardTitle, update::upToDate, update::available, update::unavailable, update::failed, update::checkButton, update::checking, update::installButton, update::downloadButton, update::dialogTitle, update::offer, update::restartNote, update::preparing, update::downloading, update::extracting, update::installing, update::failure, update::later, update::updateNow,
    newDeviceLink::title, newDeviceLink::instruction, newDeviceLink::validity, newDeviceLink::waiting, newDeviceLink::importing, newDeviceLink::success, newDeviceLink::successButton, newDeviceLink::unknownError, newDeviceLink::retry, newDeviceLink::expired, newDeviceLink::expiredButton, newDeviceLink::createFailed, newDeviceLink::unexpectedError, newDeviceLink::importFailed, newDeviceLink::decryptionFailed,
    oldDeviceLink::title, oldDeviceLink::scanQrCode, oldDeviceLink::instruction, oldDeviceLink::trustNotice, oldDeviceLink::divider, oldDeviceLink::codeFieldLabel, oldDeviceLink::codeFieldHint, oldDeviceLink::confirmButton, oldDeviceLink::verifying, oldDeviceLink::sent, oldDeviceLink::sentOutcome, oldDeviceLink::compareNext, oldDeviceLink::successButton, oldDeviceLink::enterNewCode, oldDeviceLink::invalidTypedCode, oldDeviceLink::codeInvalidOrExpired, oldDeviceLink::fetchFailed, oldDeviceLink::incompleteResponse, oldDeviceLink::securityCheckFailed, oldDeviceLink::alreadyCompleted, oldDeviceLink::transferFailed,
    profile::title, profile::editTooltip, profile::cancel, profile::save, profile::emailLabel, profile::displayNameLabel, profile::displayNameHint, profile::usernameLabel, profile::usernameHint, profile::phoneLabel, profile::phoneHint, profile::roleFieldLabel, profile::roleFieldHint, profile::roleRowLabel, profile::noteOptional, profile::notePicture, profile::tooLong, profile::usernameLength, profile::usernameCharacters, profile::saveFailed, profile::saved, profile::choosePicture, profile::galleryTitle, profile::gallerySubtitle, profile::cameraTitle, profile::cameraSubtitle, profile::cropperTitle, profile::noCameraAccess, profile::otherPictureFailure, profile::uploadFailed, profile::uploaded, profile::emptyValue,
    userPicker::searchHint, userPicker::noUsersFound, userPicker::enterName, userPicker::searchFailed,
    sidebar::chats, sidebar::groups, sidebar::mark,
    statusBar::logTooltip, statusBar::updateTooltip, statusBar::logUploaded, statusBar::logUploadFailed,
    connection::connected, connection::disconnected, connection::connecting,
    dayLabel::today, dayLabel::yesterday,
    byline::prefix, byline::maker,
    logViewer::title, logViewer::linkButtonConnected, logViewer::linkButtonNotConnected, logViewer::clearButton, logViewer::stripConnected, logViewer::stripNotConnected, logViewer::emptyList, logViewer::emptyListHint, logViewer::chipAll, logViewer::chipVerbose, logViewer::chipDebug, logViewer::chipInfo, logViewer::chipWarning, logViewer::chipError, logViewer::badgeVerbose, logViewer::badgeDebug, logViewer::badgeInfo, logViewer::badgeWarning, logViewer::badgeError,
    chatView::placeholderMessage, chatView::keyNotYetReceived, chatView::historyUnavailable, chatView::ownMessageUnavailable, chatView::sentBeforeDevice, chatView::decryptionFailed, chatView::connectionError, chatView::malformedAnswer, chatView::unexpectedAnswer, chatView::removedTitle, chatView::removedText, chatView::removedBack, chatView::newMessages, chatView::newMessage, chatView::userIdUnavailable,
    chatSend::notSaved, chatSend::noPartner, chatSend::chainChanged, chatSend::notSent, chatSend::deviceListRefused, chatSend::recipientKeysRefused, chatSend::receiptMismatch, chatSend::retryDialogTitle, chatSend::retryDialogText, chatSend::retryCancel, chatSend::retryResend, chatSend::sessionEstablishFailed, chatSend::notMember, chatSend::verifyDevice, chatSend::signedOut, chatSend::signIn, chatSend::tooLong,
    trustGate::directGateTitle, trustGate::directGateText, trustGate::directGateButton, trustGate::groupGateTitle, trustGate::groupGateText, trustGate::ownCardTitle, trustGate::verified, trustGate::cardButton, trustGate::peerAddedDeviceTitle, trustGate::peerAddedDeviceText, trustGate::ownDeviceTitle, trustGate::ownDeviceText, trustGate::ownDeviceButton,
    chatHeader::defaultTitleGroup, chatHeader::defaultTitleDirect, chatHeader::groupCaption, chatHeader::trustTooltipVerified, chatHeader::trustTooltipNotVerified, chatHeader::trustTooltipPostQuantum, chatHeader::trustTooltipNotPostQuantum, chatHeader::audioCall, chatHeader::videoCall, chatHeader::groupSettings, chatHeader::menuSafetyNumber, chatHeader::menuResetSession, chatHeader::menuDeleteChat, chatHeader::renameTitle, chatHeader::renameHint, chatHeader::renameReset, chatHeader::renameCancel, chatHeader::renameSave, chatHeader::renameFailed, chatHeader::callFailed, chatHeader::callNoMicrophone, chatHeader::callNoCamera, chatHeader::callNoRelay, chatHeader::resetTitle, chatHeader::resetText, chatHeader::resetCancel, chatHeader::resetConfirm, chatHeader::resetDone, chatHeader::deleteTitle, chatHeader::deleteText, chatHeader::deleteCancel, chatHeader::deleteConfirm, chatHeader::deleteFailed,
    chatTimeline::retry, chatTimeline::emptyViewTitle, chatTimeline::emptyViewHint, chatTimeline::senderWithoutName, chatTimeline::showMore, chatTimeline::copyMessage, chatTimeline::copied, chatTimeline::declinedCall, chatTimeline::missedCall, chatTimeline::failedCall, chatTimeline::runningCall, chatTimeline::videoCall, chatTimeline::audioCall, chatTimeline::outgoingPrefix, chatTimeline::composerHint, chatTimeline::composerTooLong, chatTimeline::sendButtonTooltip, chatTimeline::emojiTooltip, chatTimeline::emojiNoRecents, chatTimeline::emojiSearch,
    chatList::newChat, chatList::errorLoadingChats, chatList::retry, chatList::noChatsYet, chatList::emptyHint, chatList::all, chatList::unread, chatList::unreadCount, chatList::groups, chatList::directMessages, chatList::noUnreadChats, chatList::noUnreadChatsHint, chatList::noDirectMessages, chatList::noDirectMessagesHint, chatList::noGroups, chatList::noGroupsHint, chatList::unknownChat, chatList::draft, chatList::groupChat, chatList::noMessages, chatList::youPrefix, chatList::placeholderMessage, chatList::keyNotYetReceived, chatList::decryptionFailed, chatList::historyUnavailable, chatList::sentBeforeDevice,
    newChat::newChat, newChat::createGroup, newChat::groupChat, newChat::directChat, newChat::groupName, newChat::searchHint, newChat::startChat, newChat::noUsersFound, newChat::enterName, newChat::selectUser, newChat::selectParticipant, newChat::enterGroupName, newChat::searchFailed,
    groupSettings::title, groupSettings::addMember, groupSettings::deleteGroup, groupSettings::admin, groupSettings::leaveGroup, groupSettings::remove, groupSettings::transferAdminRole, groupSettings::cancel, groupSettings::leaveGroupTitle, groupSettings::leaveGroupText, groupSettings::leave, groupSettings::removeMemberTitle, groupSettings::removeMemberText, groupSettings::transferAdminTitle, groupSettings::transferAdminText, groupSettings::transfer, groupSettings::deleteGroupTitle, groupSettings::deleteGroupText, groupSettings::deleteConfirm, groupSettings::add, groupSettings::transferFailed, groupSettings::deleteFailed, groupSettings::failed, groupSettings::adminMustTransfer, groupSettings::addFailed,
    safetyNumber::title, safetyNumber::notAvailable, safetyNumber::ownNotAvailable, safetyNumber::ownOnlyDevice, safetyNumber::compareText, safetyNumber::ownCompareText, safetyNumber::deviceCount, safetyNumber::ownDeviceCount, safetyNumber::qrCaption, safetyNumber::copyNumber, safetyNumber::copied, safetyNumber::markVerified, safetyNumber::verifiedSubtitle, safetyNumber::notVerifiedSubtitle, safetyNumber::changedTitle, safetyNumber::changedText, safetyNumber::ownChangedText, safetyNumber::acceptNewKey,
    // Camera problems in the code scanner's view.
    oldDeviceLink::cameraMissing, oldDeviceLink::cameraDenied, oldDeviceLink::cameraFailed,
}};

}  // namespace tid
}  // namespace varnel::ui
