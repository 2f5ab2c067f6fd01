// The vault unlock screen and the passphrase dialogs in a real window over real boxes: strict
// mode from the set-up to a wrong and a right passphrase, the biometric gate behind a fake
// keychain (with the passphrase revalidation also for the button), the short-passphrase change
// prompt, and the discard of local data.
//
// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include "ui/screens/signin/vault_unlock_screen.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <functional>

#include "core/log_service.h"
#include "storage/fake_keychain.h"
#include "storage/secure_key_store.h"
#include "storage/storage_service.h"
#include "ui/screens/signin/auth_screen_support.h"
#include "ui/screens/signin/passphrase_dialogs.h"
#include "ui/screens/signin/pin_setup_dialog.h"
#include "ui/screens/screen_harness.h"

namespace varnel::ui {
namespace {

using test::Host;
using test::Installation;
using test::runTask;
using test::shownText;
using test::waitFor;

// Twenty characters, well over the minimum of 10 that policyWith sets, so a refusal in a test that
// uses it has another cause than the length.
constexpr const char* kPassphrase = "lange geheime Phrase";

// A keychain call that asks for the presence check waits for the gate before the keychain answers.
Task<engine::Json> heldBehindPresence(std::shared_ptr<test::Gate> gate,
                                      engine::MethodHandler keychain, std::string method,
                                      engine::Json args) {
  // A read without the presence option, and calls of other methods, go straight through, so a test
  // holds back just the biometric attempt. The parameters are taken by value because the coroutine
  // outlives the caller's references once it is suspended at the gate.
  if (method == "read" && args["options"]["userPresence"] == true) co_await gate->wait();
  // The call is passed on unchanged after the wait, so the fake keychain's own settings, such as
  // presenceRefused, still decide the answer.
  co_return co_await keychain(method, args);
}

// The minimum is fixed at 10. Tests that call enablePassphrase directly pass their own minimum,
// which is how a passphrase shorter than the policy allows can be set.
SecurityPolicy policyWith(PassphraseMode mode) {
  SecurityPolicy p;
  p.local_passphrase_mode = mode;
  p.min_passphrase_length = 10;
  return p;
}

// Holds one installation and one window per test over a fake keychain and a local server. A test
// calls start() first, since m_install and m_host are null until then, and usually sets the
// passphrase directly in the vault before lockNow() brings up the unlock screen.
class VaultUnlockTest : public test::ServerTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_dir.init());
    ServerTest::SetUp();
    // The key store is reached through static calls, so it is reset for each test before the fake
    // keychain takes over the channel.
    SecureKeyStore::resetForTesting();
    m_keychain.install();
  }
  // Taken down against the order of construction: the window was built over the installation's
  // container, and the installation was built with the server's address. The channel handler sits
  // in a process-wide registry and would otherwise stay behind for the next test.
  void TearDown() override {
    m_host.reset();
    m_install.reset();
    engine::ChannelRegistry::instance().removeMethodHandler(SecureKeyStore::kChannel);
    ServerTest::TearDown();
  }

  // Replaces whatever installation and window exist with new ones under the given policy. The
  // keychain and the clock belong to the fixture and are carried over. Tests that inject faults
  // through m_install->settingsFaults pass faultySettings as true.
  void start(const QString& language, SecurityPolicy policy, bool biometrics = false,
             bool faultySettings = false) {
    // The window goes before the installation whose container it was built over.
    m_host.reset();
    m_install.reset();
    // The login screen fetches the policy from the server: it publishes the same one.
    OrderedJson published = testserver::SecurityPolicyStore::defaultPolicy();
    // The two fields that policyWith sets are overwritten in the server's default policy; the
    // other fields keep their defaults.
    published["local_passphrase_mode"] = passphraseModeName(policy.local_passphrase_mode);
    published["min_passphrase_length"] = policy.min_passphrase_length;
    server().state().securityPolicy.setPolicy(published);
    test::InstallOptions o;
    o.policy = policy;
    o.biometrics = biometrics;
    // The vault shares this clock with the test, which can therefore let days pass after the
    // installation has been built.
    o.clock = m_vaultClock;
    o.faultySettings = faultySettings;
    m_install = std::make_unique<Installation>(server().baseUrl(), trustingOptions(), o);
    m_host = std::make_unique<Host>(*m_install->container, language);
    // A vault that starts open shows another page; unlockScreen() is then null and there is no
    // load to wait for.
    if (auto* s = unlockScreen()) ASSERT_TRUE(waitFor([&] { return s->startLoad().isReady(); }));
    test::drainEvents();
  }
  // Null while another page is shown. Opening the vault leaves the unlock screen, so a pointer
  // from before an unlock must be fetched again after the next lock.
  VaultUnlockScreen* unlockScreen() const { return m_host->pageAs<VaultUnlockScreen>(); }
  ProviderContainer& container() { return *m_install->container; }
  // The immediate lock of the settings: vault locked, flag set.
  void lockNow() {
    // The vault is locked before the flag is set, because the flag brings up the screen, and its
    // automatic biometric attempt must find a locked vault.
    runTask(m_install->vault->lock());
    container().set(vaultLockedProvider, true);
    test::drainEvents();
    ASSERT_NE(unlockScreen(), nullptr);
    // Waits for the screen's start to finish, so the tests find it idle afterwards. This helper
    // suits cases in which the vault stays locked; an automatic attempt that succeeds would take
    // the screen away.
    ASSERT_TRUE(waitFor([&] { return unlockScreen()->startLoad().isReady(); }));
    test::drainEvents();
  }
  // From here on a biometric attempt stays open until the returned gate opens.
  std::shared_ptr<test::Gate> holdBiometricReads() {
    // The gate is shared between the test and the handler installed below, so it lives as long as
    // either of them still needs it.
    auto gate = std::make_shared<test::Gate>();
    auto& registry = engine::ChannelRegistry::instance();
    // Copied out by value before the entry is replaced. A pointer kept into the registry could
    // lead to the new handler, which would then call itself.
    engine::MethodHandler keychain = *registry.methodHandler(SecureKeyStore::kChannel);
    registry.setMethodHandler(SecureKeyStore::kChannel,
                              [gate, keychain](const std::string& method, const engine::Json& args) {
                                // Returns the coroutine's task without waiting: the caller of the
                                // channel is the one that stays suspended at the gate.
                                return heldBehindPresence(gate, keychain, method, args);
                              });
    return gate;
  }
  // A discard asked for while a biometric attempt runs, or asked for before and confirmed while
  // it runs: the attempt owns the vault until it ends, and the discard must leave it alone.
  void discardDuringAnAttempt(bool askedBeforeTheAttempt) {
    start("en", policyWith(PassphraseMode::biometric), /*biometrics=*/true);
    auto storage = container().read(storageServiceProvider);
    // The remembered login serves as evidence for the end: a discard that went through would have
    // deleted it.
    runTask(storage->saveRememberedLogin("a@example.com", "secret password"));
    // Caching the key puts it in the keychain's dataProtection store, without which the later
    // attempt would have nothing to read. The last argument is the minimum length.
    runTask(m_install->vault->enablePassphrase(kPassphrase, /*cacheForBiometrics=*/true, 10));
    container().set(pendingPassphraseSetupProvider, false);  // as the set-up dialog leaves it
    ASSERT_FALSE(m_keychain.dataProtection.empty());
    // The automatic attempt is refused, so the screen waits idle with the key still cached.
    m_keychain.presenceRefused = true;
    lockNow();
    // Lifted again so that the attempt made below succeeds once its gate opens.
    m_keychain.presenceRefused = false;
    auto* screen = unlockScreen();
    ASSERT_FALSE(screen->state().busy);
    // The gate goes in after lockNow(), as it would otherwise hold the automatic attempt that has
    // to end first.
    auto gate = holdBiometricReads();

    // In this order the question is already open when the attempt begins, so a check made before
    // asking cannot catch the conflict; the answer has to be checked as well.
    if (askedBeforeTheAttempt) {
      QTest::mouseClick(screen->forgotButton(), Qt::LeftButton);
      ASSERT_TRUE(waitFor([&] { return m_host->topDialog() != nullptr; }));
    }
    // Called directly: the automatic attempt starts the same way, also under an open question.
    auto attempt = screen->tryBiometric();
    // The gate being reached shows that the attempt is inside the keychain read and not merely
    // scheduled, so what follows really happens while it runs.
    ASSERT_TRUE(waitFor([&] { return gate->reached; }));
    ASSERT_TRUE(screen->state().busy);
    if (!askedBeforeTheAttempt) {
      // Called directly, so the refusal has to come from confirmDiscard itself and not from a
      // button that takes no clicks. The task must be finished at once, without a question.
      auto asked = screen->confirmDiscard();
      test::drainEvents();
      EXPECT_EQ(m_host->topDialog(), nullptr) << "asked while the attempt runs";
      EXPECT_TRUE(asked.isReady());
    }
    // Whatever question is open is answered yes.
    if (QWidget* top = m_host->topDialog()) {
      QTest::mouseClick(top->findChild<QPushButton*>("confirmDialog.confirm"), Qt::LeftButton);
    }
    test::drainEvents();
    // A discard that had gone through would have removed the passphrase and opened an empty vault;
    // both values show that it did not.
    EXPECT_TRUE(runTask(m_install->vault->hasPassphrase()));
    EXPECT_TRUE(container().read(vaultLockedProvider));

    // The attempt ends as if nothing had been asked: the vault opens with its data.
    gate->open();
    ASSERT_TRUE(waitFor([&] { return attempt.isReady(); }));
    ASSERT_TRUE(waitFor([&] { return !container().read(vaultLockedProvider); }));
    // A completed discard asks for a new passphrase by setting this flag, so false is a further
    // sign that nothing was discarded.
    EXPECT_FALSE(container().read(pendingPassphraseSetupProvider));
    EXPECT_TRUE(runTask(m_install->vault->hasPassphrase()));
    const auto remembered = runTask(storage->loadRememberedLogin());
    ASSERT_TRUE(remembered.has_value());
    EXPECT_EQ(remembered->email, "a@example.com");
  }
  // Needs an open set-up dialog. It enters the same text twice, so the mismatch check cannot
  // interfere, and submits with Return. It does not wait for the outcome; the caller does, because
  // some callers expect success and others a failure.
  void setUpPassphrase(const QString& passphrase) {
    auto* dialog = m_host->dialogAs<PassphraseSetupDialog>();
    ASSERT_NE(dialog, nullptr);
    dialog->passphraseField()->setText(passphrase);
    dialog->repetitionField()->setText(passphrase);
    QTest::keyClick(dialog->repetitionField(), Qt::Key_Return);
  }

  // The order of declaration matters: members are destroyed in reverse, so the window would go
  // before the installation, and both before the keychain and the directory.
  test::TempKestDir m_dir;
  test::FakeKeychain m_keychain;
  // Stands still until a test advances it, so the age of the last passphrase check does not depend
  // on how long the test takes.
  std::shared_ptr<FakeClock> m_vaultClock = std::make_shared<FakeClock>();
  std::unique_ptr<Installation> m_install;
  std::unique_ptr<Host> m_host;
};

// Follows one vault from having no passphrase through the set-up, a lock and a wrong entry to the
// unlock. The platform is given biometrics on purpose, so a missing biometric button is the doing
// of the strict mode.
TEST_F(VaultUnlockTest, StrictModeFromSetUpToUnlock) {
  start("de", policyWith(PassphraseMode::strict), /*biometrics=*/true);
  // Strict mode without a passphrase means that a set-up is owed from the start;
  // offerPassphraseSetup() below relies on this.
  ASSERT_TRUE(container().read(pendingPassphraseSetupProvider));
  m_host->offerPassphraseSetup();
  ASSERT_TRUE(waitFor([&] { return m_host->dialogAs<PassphraseSetupDialog>() != nullptr; }));
  auto* dialog = m_host->dialogAs<PassphraseSetupDialog>();
  test::saveShot(m_host.get(), "passphrase_setup_dialog_de.png");

  // Escape and a tap on the scrim leave it open.
  QTest::keyClick(dialog->passphraseField(), Qt::Key_Escape);
  QTest::mouseClick(&m_host->navigator->dialogs(), Qt::LeftButton, {}, QPoint(5, 5));
  test::drainEvents();
  // Compared by pointer: the same dialog must still be there, not a new one opened after the first
  // was closed.
  ASSERT_EQ(m_host->dialogAs<PassphraseSetupDialog>(), dialog);

  struct Row {
    QString passphrase, repetition;
    const char* error;
  };
  // This emoji takes two UTF-16 units, so nine of them make a QString of length 18. The row below
  // expects them to be refused against the minimum of 10, which holds only if characters are
  // counted and not units.
  QString nineEmoji, tenEmoji;
  for (int i = 0; i < 9; ++i) nineEmoji += QString::fromUtf8("\U0001F511");
  tenEmoji = nineEmoji + QString::fromUtf8("\U0001F511");
  const Row rows[] = {
      {"neun Zeic", "neun Zeic", "Mindestens 10 Zeichen."},
      // The length is checked before the repetition.
      {"neun Zeic", "anders", "Mindestens 10 Zeichen."},
      {nineEmoji, nineEmoji, "Mindestens 10 Zeichen."},
      {kPassphrase, QString(kPassphrase) + " ", "Die Eingaben stimmen nicht \u00fcberein."},
  };
  // The rows run through the same dialog, so it must recover from each refusal. "neun Zeic" has
  // nine characters, one too few. The last row differs by a trailing space, 21 characters against
  // 20, so the entries must be compared without trimming.
  for (const auto& r : rows) {
    dialog->passphraseField()->setText(r.passphrase);
    dialog->repetitionField()->setText(r.repetition);
    QTest::mouseClick(dialog->setButton(), Qt::LeftButton);
    test::drainEvents();
    EXPECT_EQ(shownText(dialog, "passphraseSetupDialog.error"), QString::fromUtf8(r.error));
  }
  // None of the refused entries may have reached the vault.
  EXPECT_FALSE(runTask(m_install->vault->hasPassphrase()));
  test::saveShot(m_host.get(), "passphrase_setup_dialog_error_de.png");

  setUpPassphrase(kPassphrase);
  ASSERT_TRUE(waitFor([&] { return m_host->topDialog() == nullptr; }));
  // The flag is cleared by the successful set-up; left set, the passphrase would be asked for
  // again.
  EXPECT_FALSE(container().read(pendingPassphraseSetupProvider));
  EXPECT_TRUE(runTask(m_install->vault->hasPassphrase()));

  // Lock now: strict mode offers no biometrics, even on a platform that has them.
  lockNow();
  auto* screen = unlockScreen();
  EXPECT_FALSE(screen->biometricButton()->isVisible());
  EXPECT_TRUE(screen->passphraseField()->isVisible());
  EXPECT_EQ(shownText(screen, "vaultUnlockScreen.explanation"),
            "Die lokalen Nachrichten und Schl\u00fcssel sind mit deiner Passphrase "
            "verschl\u00fcsselt.");
  test::saveShot(m_host.get(), "vault_unlock_de.png");
  // An empty field does nothing.
  QTest::mouseClick(screen->unlockButton(), Qt::LeftButton);
  EXPECT_FALSE(screen->state().busy);
  EXPECT_TRUE(container().read(vaultLockedProvider));

  // Fifteen characters, so it passes the minimum length, and the refusal comes from the passphrase
  // itself being wrong.
  test::typeInto(screen->passphraseField(), "falsche Phrase!");
  QTest::keyClick(screen->passphraseField(), Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return screen->state().error.has_value(); }));
  EXPECT_EQ(shownText(screen, "vaultUnlockScreen.fieldError"), "Passphrase falsch.");
  // The wrong entry stays in the field, where it can be corrected instead of typed anew.
  EXPECT_EQ(screen->passphraseField()->text(), "falsche Phrase!");
  EXPECT_TRUE(container().read(vaultLockedProvider));
  test::saveShot(m_host.get(), "vault_unlock_wrong_de.png");

  screen->passphraseField()->setText(kPassphrase);
  QTest::mouseClick(screen->unlockButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return !container().read(vaultLockedProvider); }));
  EXPECT_EQ(m_host->currentRoute(), Host::Route::login);
  EXPECT_TRUE(m_keychain.dataProtection.empty()) << "strict mode caches no key";
}

// The passphrase is set directly in the vault, so this test depends on the change dialog and not
// on the set-up dialog.
TEST_F(VaultUnlockTest, ChangeDialogChecksTheCurrentPassphrase) {
  start("en", policyWith(PassphraseMode::strict));
  runTask(m_install->vault->enablePassphrase(kPassphrase, false, 10));
  // The task ends when the dialog closes. It is kept so that shown.isReady() can later tell that
  // the change went through.
  auto shown = showPassphraseChangeDialog(container(), m_host->navigator);
  ASSERT_TRUE(waitFor([&] { return m_host->dialogAs<PassphraseChangeDialog>() != nullptr; }));
  auto* dialog = m_host->dialogAs<PassphraseChangeDialog>();
  test::saveShot(m_host.get(), "passphrase_change_dialog_en.png");
  // A tap outside does not close it.
  QTest::mouseClick(&m_host->navigator->dialogs(), Qt::LeftButton, {}, QPoint(5, 5));
  test::drainEvents();
  ASSERT_EQ(m_host->dialogAs<PassphraseChangeDialog>(), dialog);

  struct Row {
    QString current, fresh, repetition;
    const char* error;
  };
  // The rows fix the order of the checks: first the length, then the repetition, then the current
  // passphrase. "short" with "other" breaks two rules and must report the length. An empty current
  // passphrase is answered like a wrong one.
  const Row rows[] = {
      {kPassphrase, "short", "short", "At least 10 characters."},
      {kPassphrase, "short", "other", "At least 10 characters."},
      {kPassphrase, "eine neue Phrase", "eine neue Phrase ", "The entries do not match."},
      {"", "eine neue Phrase", "eine neue Phrase", "Current passphrase is wrong."},
      {"nicht die Phrase", "eine neue Phrase", "eine neue Phrase", "Current passphrase is wrong."},
  };
  for (const auto& r : rows) {
    dialog->currentField()->setText(r.current);
    dialog->newField()->setText(r.fresh);
    dialog->repetitionField()->setText(r.repetition);
    QTest::mouseClick(dialog->saveButton(), Qt::LeftButton);
    // Checking the current passphrase is asynchronous; read too early, the error could still be
    // the text of the previous row.
    ASSERT_TRUE(waitFor([&] { return !dialog->busy(); }));
    test::drainEvents();
    EXPECT_EQ(shownText(dialog, "passphraseChangeDialog.error"), QString::fromUtf8(r.error));
    EXPECT_TRUE(dialog->saveButton()->isEnabled());
  }
  test::saveShot(m_host.get(), "passphrase_change_dialog_error_en.png");
  dialog->currentField()->setText(kPassphrase);
  dialog->newField()->setText("eine neue Phrase");
  dialog->repetitionField()->setText("eine neue Phrase");
  QTest::keyClick(dialog->repetitionField(), Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return shown.isReady(); }));
  // The dialog having closed proves little by itself. Locking the vault and opening it with the
  // new passphrase shows that the change reached the vault.
  runTask(m_install->vault->lock());
  EXPECT_TRUE(runTask(m_install->vault->unlock("eine neue Phrase", false)));
}

// Makes the vault refuse the set-up by locking it behind the open dialog, then repeats the same
// entry in the same dialog after the cause is gone.
TEST_F(VaultUnlockTest, AFailingVaultCallLeavesNoDialogBusy) {
  start("es", policyWith(PassphraseMode::strict));
  m_host->offerPassphraseSetup();
  ASSERT_TRUE(waitFor([&] { return m_host->dialogAs<PassphraseSetupDialog>() != nullptr; }));
  auto* dialog = m_host->dialogAs<PassphraseSetupDialog>();
  // A locked vault cannot take a passphrase: the failure is shown and the dialog stays usable.
  runTask(m_install->vault->lock());
  setUpPassphrase(kPassphrase);
  // Both conditions are needed: busy() is also false before the work has begun, and the error text
  // tells that it has ended.
  ASSERT_TRUE(waitFor([&] { return !dialog->busy() && dialog->errorText().has_value(); }));
  EXPECT_TRUE(shownText(dialog, "passphraseSetupDialog.error")
                  .startsWith("No se pudo configurar la frase de contrase\u00f1a: "));
  EXPECT_TRUE(dialog->setButton()->isEnabled());
  EXPECT_TRUE(dialog->passphraseField()->isEnabled());
  // A failed set-up leaves the passphrase owed, so the flag must not be cleared on this path.
  EXPECT_TRUE(container().read(pendingPassphraseSetupProvider));
  test::saveShot(m_host.get(), "passphrase_setup_failure_es.png");
  // Unlocked again, the same dialog succeeds.
  runTask(m_install->vault->unlockWithKeystoreKey());
  // No passphrase was set, so the keystore key could open the vault again. The fields take the
  // text anew, and this time the dialog has to close.
  setUpPassphrase(kPassphrase);
  ASSERT_TRUE(waitFor([&] { return m_host->topDialog() == nullptr; }));
}

// Lets a change fail for two different reasons and expects the same from the dialog: the reason
// shown, the entries kept, the buttons usable and the old passphrase still valid.
TEST_F(VaultUnlockTest, AChangeThatFailsSaysWhyAndKeepsTheWayOut) {
  start("en", policyWith(PassphraseMode::strict), /*biometrics=*/false, /*faultySettings=*/true);
  runTask(m_install->vault->enablePassphrase(kPassphrase, false, 10));
  // The fault is a function because it must strike at a chosen moment. The error is the bare text
  // of the failure, which the dialog puts after its own introduction.
  struct Row {
    const char* name;
    std::function<void()> fault;
    std::string error;
  };
  // The first row locks the vault under the open dialog. The second lets the settings box refuse
  // to write the time of the passphrase check, with the vault itself open.
  const Row rows[] = {
      {"the vault was locked meanwhile", [&] { runTask(m_install->vault->lock()); },
       std::string("Bad state: ") + LocalVaultService::kLockedText},
      {"the settings box refuses the check's time",
       [&] {
         m_install->settingsFaults->refuse(test::FaultySettingsBox::Op::write,
                                           "vault_last_verified");
       },
       test::FaultySettingsBox::kText},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto shown = showPassphraseChangeDialog(container(), m_host->navigator);
    ASSERT_TRUE(waitFor([&] { return m_host->dialogAs<PassphraseChangeDialog>() != nullptr; }));
    auto* dialog = m_host->dialogAs<PassphraseChangeDialog>();
    // Raised after the dialog is up, so the failure hits the saving and not the opening of the
    // dialog.
    r.fault();
    dialog->currentField()->setText(kPassphrase);
    dialog->newField()->setText("eine neue Phrase");
    dialog->repetitionField()->setText("eine neue Phrase");
    QTest::mouseClick(dialog->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !dialog->busy() && dialog->errorText().has_value(); }));
    test::drainEvents();
    EXPECT_EQ(shownText(dialog, "passphraseChangeDialog.error").toStdString(),
              "The passphrase could not be set up: " + r.error);
    for (QWidget* w : std::initializer_list<QWidget*>{dialog->currentField(), dialog->newField(),
                                                      dialog->repetitionField(),
                                                      dialog->cancelButton(),
                                                      dialog->saveButton()}) {
      EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();
    }
    EXPECT_FALSE(dialog->findChild<QWidget*>("passphraseDialog.busyRow")->isVisible());
    // The new passphrase is still in its field, so another try needs no retyping.
    EXPECT_EQ(dialog->newField()->text(), "eine neue Phrase");
    // The dialog must not close on a failure. Cancel is then tried as the way out, and it has to
    // end the task.
    EXPECT_FALSE(shown.isReady());
    test::saveShot(m_host.get(), "passphrase_change_failure_en.png");
    QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return shown.isReady(); }));
    // The passphrase is the old one.
    m_install->settingsFaults->clearFaults();
    // The faults are cleared first so that they cannot disturb this unlock. The unlock proves the
    // old passphrase and also leaves the vault open for the next row.
    runTask(m_install->vault->lock());
    ASSERT_TRUE(runTask(m_install->vault->unlock(kPassphrase, false)));
  }
}

// A settings entry that cannot be read makes the attempt fail with an exception instead of a plain
// refusal. The screen has to come back from that in both ways an attempt can start.
TEST_F(VaultUnlockTest, ABiometricAttemptThatFailsLeavesTheScreenUsable) {
  start("en", policyWith(PassphraseMode::biometric), /*biometrics=*/true, /*faultySettings=*/true);
  runTask(m_install->vault->enablePassphrase(kPassphrase, /*cacheForBiometrics=*/true, 10));
  // The key must be cached, or the attempts would fail for lack of a key and the unreadable entry
  // would not be what is tested.
  ASSERT_FALSE(m_keychain.dataProtection.empty());
  using Op = test::FaultySettingsBox::Op;
  struct Row {
    const char* name;
    const char* unreadable;  // the settings entry that cannot be read
    bool automatic;          // the automatic attempt at the start, not the button
  };
  const Row rows[] = {
      {"the check's time, automatic attempt", "vault_last_verified", true},
      {"the check's time, button", "vault_last_verified", false},
      {"the verifier behind the cached key, button", "vault_verifier", false},
  };
  // Looks for a warning that begins with the vault's tag and contains the fault's text. This
  // matters most for the automatic attempt, which shows nothing on the screen and leaves the log
  // as the one trace of its failure.
  auto failureLogged = [] {
    for (const auto& entry : LogService::instance().logs()) {
      if (entry.level == LogLevel::warning && entry.message.find("[Vault] ") == 0 &&
          entry.message.find(test::FaultySettingsBox::kText) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Emptied per row, so a warning from an earlier row cannot count for this one.
    LogService::instance().clear();
    if (r.automatic) {
      // The fault must be in place before the lock, because the automatic attempt begins as soon
      // as the screen appears.
      m_install->settingsFaults->refuse(Op::read, r.unreadable);
      lockNow();
    } else {
      // The automatic attempt is refused, so the screen waits idle for the button.
      m_keychain.presenceRefused = true;
      lockNow();
      m_keychain.presenceRefused = false;
      // Set after the automatic attempt has ended, and with the refusal lifted, so the button's
      // attempt meets this fault and no other obstacle.
      m_install->settingsFaults->refuse(Op::read, r.unreadable);
      QTest::mouseClick(unlockScreen()->biometricButton(), Qt::LeftButton);
    }
    auto* screen = unlockScreen();
    ASSERT_TRUE(waitFor([&] { return !screen->state().busy; }));
    test::drainEvents();
    EXPECT_TRUE(container().read(vaultLockedProvider));
    // The automatic attempt stays silent because nobody asked for it. The button answers with a
    // general text that points to the passphrase; the technical reason goes to the log.
    EXPECT_EQ(shownText(screen, "vaultUnlockScreen.fieldError"),
              r.automatic ? QString()
                          : QString("Biometric unlock is not available. Please enter your "
                                    "passphrase."));
    for (QWidget* w : std::initializer_list<QWidget*>{
             screen->passphraseField(), screen->unlockButton(), screen->biometricButton(),
             screen->forgotButton()}) {
      EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();
    }
    EXPECT_FALSE(screen->unlockButton()->busy());
    EXPECT_TRUE(failureLogged());
    m_install->settingsFaults->clearFaults();
    // The gate opens once the entry can be read again.
    QTest::mouseClick(screen->biometricButton(), Qt::LeftButton);
    // A successful attempt shows that the failure did no lasting harm, and it leaves the vault
    // open for the next row to lock.
    ASSERT_TRUE(waitFor([&] { return !container().read(vaultLockedProvider); }));
  }
}

// A discard has two stages, removing the old data and opening a new vault. Each row breaks one of
// them, then repeats the discard on whatever the broken one left behind.
TEST_F(VaultUnlockTest, ADiscardThatFailsLeavesTheScreenUsable) {
  start("en", policyWith(PassphraseMode::strict), /*biometrics=*/false, /*faultySettings=*/true);
  using Op = test::FaultySettingsBox::Op;
  struct Row {
    const char* name;
    Op op;
    const char* entry;
    // True when the failure came before the passphrase data was gone, false when it came after.
    bool passphraseKept;  // how far the discard came
  };
  const Row rows[] = {
      // discardLocalData: the passphrase data cannot be removed.
      {"the discard", Op::remove, "vault_salt", true},
      // unlockWithKeystoreKey: whether a passphrase is set cannot be read.
      {"the opening of the new box", Op::read, "vault_verifier", false},
  };
  // Answers the question with yes. The button is found by its object name, because the confirm
  // dialog offers no accessor here.
  auto confirmDiscard = [&] {
    QTest::mouseClick(unlockScreen()->forgotButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return m_host->topDialog() != nullptr; }));
    QTest::mouseClick(m_host->topDialog()->findChild<QPushButton*>("confirmDialog.confirm"),
                      Qt::LeftButton);
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Set anew in each round, since the previous one ended with an empty vault that has no
    // passphrase.
    runTask(m_install->vault->enablePassphrase(kPassphrase, false, 10));
    lockNow();
    auto* screen = unlockScreen();
    m_install->settingsFaults->refuse(r.op, r.entry);
    confirmDiscard();
    ASSERT_TRUE(waitFor([&] { return screen->state().error.has_value(); }));
    test::drainEvents();
    EXPECT_FALSE(screen->state().busy);
    EXPECT_TRUE(container().read(vaultLockedProvider));
    // The fault's own text is shown here, unlike after a biometric attempt, where the button gives
    // a general answer.
    EXPECT_EQ(shownText(screen, "vaultUnlockScreen.fieldError"), test::FaultySettingsBox::kText);
    for (QWidget* w : std::initializer_list<QWidget*>{screen->passphraseField(),
                                                      screen->unlockButton(),
                                                      screen->forgotButton()}) {
      EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();
    }
    test::saveShot(m_host.get(), "vault_discard_failure_en.png");
    // Asked again once the settings box works: an empty vault opens.
    m_install->settingsFaults->clearFaults();
    // Asked after the faults are cleared, because the second row makes the very entry unreadable
    // that tells whether a passphrase is set.
    EXPECT_EQ(runTask(m_install->vault->hasPassphrase()), r.passphraseKept);
    // In the second row the passphrase data is already gone, so the discard must also succeed when
    // there is less left to remove.
    confirmDiscard();
    ASSERT_TRUE(waitFor([&] { return !container().read(vaultLockedProvider); }));
    EXPECT_FALSE(runTask(m_install->vault->hasPassphrase()));
  }
}

// Takes the gate through its states in turn: no cached key, a recent passphrase check, a check
// that is too old, a renewed check and a refused presence check.
TEST_F(VaultUnlockTest, BiometricGateOpensOnlyWhileThePassphraseCheckIsRecent) {
  start("en", policyWith(PassphraseMode::biometric), /*biometrics=*/true);
  // Set without caching the key, so the keychain holds nothing that the first automatic attempt
  // could use.
  runTask(m_install->vault->enablePassphrase(kPassphrase, false, 10));
  ASSERT_TRUE(m_keychain.dataProtection.empty());
  // Nothing cached yet: the automatic attempt fails silently.
  lockNow();
  EXPECT_TRUE(container().read(vaultLockedProvider));
  EXPECT_FALSE(unlockScreen()->state().error.has_value());
  // A passphrase unlock arms the gate; the next lock is opened by the automatic attempt.
  unlockScreen()->passphraseField()->setText(kPassphrase);
  QTest::mouseClick(unlockScreen()->unlockButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return !container().read(vaultLockedProvider); }));
  // The passphrase unlock through the screen has stored the key, which enablePassphrase left out
  // above.
  EXPECT_FALSE(m_keychain.dataProtection.empty());
  // Locked by hand and not with lockNow(), which insists that the unlock screen is still there.
  // Here the automatic attempt is expected to open the vault and leave that screen.
  runTask(m_install->vault->lock());
  container().set(vaultLockedProvider, true);
  ASSERT_TRUE(waitFor([&] { return !container().read(vaultLockedProvider); }))
      << "the automatic attempt did not open the vault";

  // Eight days later: no automatic attempt, and the button is refused as well.
  m_vaultClock->advanceSeconds(8 * 24 * 3600);
  lockNow();
  auto* screen = unlockScreen();
  EXPECT_TRUE(container().read(vaultLockedProvider));
  EXPECT_FALSE(screen->state().error.has_value()) << "the automatic attempt stays silent";
  // The button stays visible although the check is too old; pressing it explains why the
  // passphrase is needed.
  ASSERT_TRUE(screen->biometricButton()->isVisible());
  test::saveShot(m_host.get(), "vault_unlock_biometric_en.png");
  QTest::mouseClick(screen->biometricButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return !screen->state().busy; }));
  test::drainEvents();
  EXPECT_TRUE(container().read(vaultLockedProvider));
  EXPECT_EQ(shownText(screen, "vaultUnlockScreen.fieldError"),
            "Biometric unlock is not available. Please enter your passphrase.");
  // The passphrase renews the check.
  screen->passphraseField()->setText(kPassphrase);
  // This unlock records a new check at the advanced time, so what fails next is the presence check
  // and not the age of the last one.
  QTest::mouseClick(screen->unlockButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return !container().read(vaultLockedProvider); }));

  // A presence check the user refuses: the button shows the failure text.
  runTask(m_install->vault->lock());
  // Refused before the flag is set, so the automatic attempt of the new screen runs into the
  // refusal too. It must stay silent, while the button afterwards reports the same refusal.
  m_keychain.presenceRefused = true;
  container().set(vaultLockedProvider, true);
  test::drainEvents();
  // Fetched again, because the unlock in between left the earlier screen.
  screen = unlockScreen();
  ASSERT_TRUE(waitFor([&] { return screen->startLoad().isReady(); }));
  EXPECT_FALSE(screen->state().error.has_value());
  QTest::mouseClick(screen->biometricButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return screen->state().error.has_value(); }));
  EXPECT_TRUE(container().read(vaultLockedProvider));
}

// The policy allows biometrics and the key is to be cached, so the platform's lack of biometrics
// is what hides the button and keeps the vault locked.
TEST_F(VaultUnlockTest, NoBiometricsOnThisPlatform) {
  start("de", policyWith(PassphraseMode::biometric), /*biometrics=*/false);
  runTask(m_install->vault->enablePassphrase(kPassphrase, true, 10));
  lockNow();
  EXPECT_FALSE(unlockScreen()->biometricButton()->isVisible());
  EXPECT_TRUE(container().read(vaultLockedProvider));
}

// A passphrase that has become too short for the policy must still open the vault, or its owner
// would be locked out of the data. The demand for a longer one comes after the unlock.
TEST_F(VaultUnlockTest, ShortPassphraseOpensAndAsksForAChange) {
  start("de", policyWith(PassphraseMode::strict));
  // Set while the minimum was 9; the policy now asks for 10.
  runTask(m_install->vault->enablePassphrase("neun Zeic", false, 9));
  lockNow();
  unlockScreen()->passphraseField()->setText("neun Zeic");
  QTest::mouseClick(unlockScreen()->unlockButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return !container().read(vaultLockedProvider); }));
  // Waited for separately: the vault opens first and the change dialog follows, over the login
  // page that the next check expects.
  ASSERT_TRUE(waitFor([&] { return m_host->dialogAs<PassphraseChangeDialog>() != nullptr; }));
  EXPECT_EQ(m_host->currentRoute(), Host::Route::login);
  bool logged = false;
  // The number in the message is the 10 that the policy asks for, not the 9 under which the
  // passphrase was set.
  for (const auto& entry : LogService::instance().logs()) {
    logged |= entry.level == LogLevel::info &&
              entry.message ==
                  "[Vault] Passphrase k\u00fcrzer als die verlangten 10 Zeichen \u2013 Wechsel "
                  "wird verlangt";
  }
  EXPECT_TRUE(logged);
  test::saveShot(m_host.get(), "passphrase_change_after_unlock_de.png");
}

// Answers the same question first with no and then with yes. The remembered login and the
// passphrase show what a discard takes away.
TEST_F(VaultUnlockTest, DiscardStartsOverAndAsksForANewPassphrase) {
  start("fr", policyWith(PassphraseMode::strict));
  auto storage = container().read(storageServiceProvider);
  runTask(storage->saveRememberedLogin("a@example.com", "secret password"));
  runTask(m_install->vault->enablePassphrase(kPassphrase, false, 10));
  lockNow();
  auto* screen = unlockScreen();
  // Declined: nothing changes.
  QTest::mouseClick(screen->forgotButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return m_host->topDialog() != nullptr; }));
  EXPECT_EQ(shownText(m_host->topDialog(), "confirmDialog.title"),
            "Supprimer les donn\u00e9es locales ?");
  test::saveShot(m_host.get(), "vault_discard_confirm_fr.png");
  QTest::mouseClick(m_host->topDialog()->findChild<QPushButton*>("confirmDialog.cancel"),
                    Qt::LeftButton);
  // Gives a discard started by mistake the chance to run before the checks look for its effects.
  test::drainEvents();
  EXPECT_TRUE(container().read(vaultLockedProvider));
  EXPECT_TRUE(runTask(m_install->vault->hasPassphrase()));
  // Confirmed: an empty vault opens and a new passphrase is asked for.
  QTest::mouseClick(screen->forgotButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return m_host->topDialog() != nullptr; }));
  QTest::mouseClick(m_host->topDialog()->findChild<QPushButton*>("confirmDialog.confirm"),
                    Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return !container().read(vaultLockedProvider); }));
  // Strict mode needs a passphrase and the new vault has none, so the set-up is owed again as on a
  // first start.
  EXPECT_TRUE(container().read(pendingPassphraseSetupProvider));
  EXPECT_FALSE(runTask(m_install->vault->hasPassphrase()));
  // The storage service is the one read before the discard, so it must see the emptied vault and
  // not data it held from earlier.
  EXPECT_EQ(runTask(storage->loadRememberedLogin()), std::nullopt);
}

// The attempt comes first here: confirmDiscard has to end by itself without opening a dialog.
TEST_F(VaultUnlockTest, NoDiscardIsAskedForWhileAnAttemptRuns) {
  discardDuringAnAttempt(/*askedBeforeTheAttempt=*/false);
}

// The question is open before the attempt begins and is answered during it, so the state must be
// looked at again after the answer.
TEST_F(VaultUnlockTest, ADiscardConfirmedWhileAnAttemptRunsDoesNothing) {
  discardDuringAnAttempt(/*askedBeforeTheAttempt=*/true);
}

// A generation missing from disk must be reported, not replaced by a new empty vault that would
// hide the existing data.
TEST_F(VaultUnlockTest, AVaultThatCannotOpenLeavesTheScreenUsable) {
  start("de", policyWith(PassphraseMode::strict));
  runTask(m_install->vault->enablePassphrase(kPassphrase, false, 10));
  // Read while the vault is still open and kept, so the right value can be put back at the end. If
  // it is 1, the settings are made to name 2.
  const int64_t generation = runTask(m_install->vault->activeGeneration());
  lockNow();
  // The settings name a generation that is not on disk while another one is.
  runTask(m_install->vault->setActiveGeneration(generation + 1));
  auto* screen = unlockScreen();
  screen->passphraseField()->setText(kPassphrase);
  QTest::mouseClick(screen->unlockButton(), Qt::LeftButton);
  // The screen has to be idle again as well as showing the error, since the checks below expect
  // its controls to be usable.
  ASSERT_TRUE(waitFor([&] { return !screen->state().busy && screen->state().error; }));
  test::drainEvents();
  EXPECT_EQ(shownText(screen, "vaultUnlockScreen.fieldError"),
            QString("Bad state: ") + LocalVaultService::kMissingGenerationText);
  EXPECT_TRUE(screen->passphraseField()->isEnabled());
  EXPECT_TRUE(screen->unlockButton()->isEnabled());
  EXPECT_TRUE(container().read(vaultLockedProvider));
  runTask(m_install->vault->setActiveGeneration(generation));
  // The passphrase is still in the field from the failed try, so pressing the button is enough.
  // That the vault opens shows the failed try did not damage it.
  QTest::mouseClick(screen->unlockButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return !container().read(vaultLockedProvider); }));
}

// Whether widget can be seen and pressed: once every scroll area that holds it has brought it into
// view, it lies wholly inside each widget up to the dialog layer, and the frame inside the layer.
// (ensureWidgetVisible would bring only a field's text cursor into view.)
bool reachableInDialog(QWidget* widget) {
  // Goes from the innermost scroll area outwards, so nested ones are each scrolled in turn.
  for (QWidget* w = widget->parentWidget(); w; w = w->parentWidget()) {
    auto* scroll = qobject_cast<QScrollArea*>(w);
    if (!scroll) continue;
    // The widget's place in the coordinates of the scrolled content, which is what ensureVisible
    // expects.
    const QRect r(widget->mapTo(scroll->widget(), QPoint(0, 0)), widget->size());
    // The centre with half the size as margin covers the whole widget: a width of 200 gives a
    // margin of 101 to either side. The extra pixel makes up for the rounding of the halves.
    scroll->ensureVisible(r.center().x(), r.center().y(), r.width() / 2 + 1, r.height() / 2 + 1);
  }
  // Lets pending layout and scroll changes take effect before positions are measured.
  QApplication::processEvents();
  // The viewport of a scroll area is among these parents, so a widget that is still partly
  // scrolled out or clipped fails here.
  for (QWidget* a = widget->parentWidget(); a; a = a->parentWidget()) {
    const QRect r(widget->mapTo(a, QPoint(0, 0)), widget->size());
    if (!a->rect().contains(r)) return false;
    // The layer itself is checked before the loop ends; what lies above it does not matter to the
    // dialog.
    if (a->objectName() == "dialogLayer") break;
  }
  // Geometry alone does not tell a hidden widget from a shown one.
  return widget->isVisible();
}

// Opens three dialogs in two window sizes, six rounds in all. In the small window everything must
// be reachable by scrolling; in the large one nothing may scroll.
TEST_F(VaultUnlockTest, TheSetUpDialogsScrollInTheSmallestWindowAndLookTheSameWithRoom) {
  start("de", policyWith(PassphraseMode::strict));
  // The task returned by open ends when the dialog closes. The list from actions is empty while
  // the dialog is not there, so it also serves as the condition to wait for.
  struct Row {
    const char* name;
    std::function<Task<void>(ProviderContainer&, QWidget*)> open;
    // The dialog's actions, found in what the host shows on top.
    std::function<std::vector<QPushButton*>(Host&)> actions;
  };
  const Row rows[] = {
      {"passphrase_setup", [](ProviderContainer& c, QWidget* at) { return showPassphraseSetupDialog(c, at); },
       [](Host& h) {
         auto* d = h.dialogAs<PassphraseSetupDialog>();
         return d ? std::vector<QPushButton*>{d->setButton()} : std::vector<QPushButton*>{};
       }},
      {"passphrase_change", [](ProviderContainer& c, QWidget* at) { return showPassphraseChangeDialog(c, at); },
       [](Host& h) {
         auto* d = h.dialogAs<PassphraseChangeDialog>();
         return d ? std::vector<QPushButton*>{d->cancelButton(), d->saveButton()}
                  : std::vector<QPushButton*>{};
       }},
      {"pin_setup",
       [](ProviderContainer& c, QWidget* at) {
         return showPinSetupDialog(c, at, "p@example.com", "correct horse battery", 8);
       },
       [](Host& h) {
         auto* d = h.dialogAs<PinSetupDialog>();
         return d ? std::vector<QPushButton*>{d->skipButton(), d->saveButton()}
                  : std::vector<QPushButton*>{};
       }},
  };
  // The host's smallest window, and one with room to spare.
  const QSize sizes[] = {{360, 480}, {1000, 760}};
  for (const auto& r : rows) {
    for (const QSize& size : sizes) {
      SCOPED_TRACE(std::string(r.name) + " " + std::to_string(size.width()));
      // The installation stays the same for all rounds; just the window is rebuilt, and the old
      // one goes before the new one is made over the same container.
      m_host.reset();
      m_host = std::make_unique<Host>(container(), "de", size);
      // A window with a larger minimum size would quietly grow, and the small case would then test
      // nothing.
      ASSERT_EQ(m_host->size(), size);
      auto shown = r.open(container(), m_host->navigator);
      ASSERT_TRUE(waitFor([&] { return !r.actions(*m_host).empty(); }));
      test::drainEvents();
      auto* frame = m_host->navigator->dialogs().findChild<QFrame*>("dialog.frame");
      ASSERT_NE(frame, nullptr);
      // Of the two heights, 480 counts as small and 760 does not.
      const bool small = size.height() < 600;
      test::saveShot(m_host.get(), QString("%1_dialog_%2x%3_de.png")
                                       .arg(r.name)
                                       .arg(size.width())
                                       .arg(size.height()));
      if (!small) {
        // With room the frame is as high as its content needs and nothing scrolls.
        EXPECT_EQ(frame->height(), frame->heightForWidth(frame->width()));
        for (auto* bar : frame->findChildren<QScrollBar*>()) EXPECT_FALSE(bar->isVisible());
      }
      // Every text can be brought into view whole, none squeezed below the height it needs; every
      // field as well (the code fields scale down by design, so only their place is checked).
      for (QWidget* w : frame->findChildren<QWidget*>()) {
        if (!w->isVisible()) continue;
        const bool codeInput = w->objectName() == "pinCodeField.input";
        if (auto* label = qobject_cast<QLabel*>(w)) {
          SCOPED_TRACE(label->objectName().toStdString() + " " + label->text().toStdString());
          // A wrapped label that is lower than its text needs at this width would cut off lines,
          // even though its own rectangle can be reached.
          if (label->wordWrap()) EXPECT_GE(label->height(), label->heightForWidth(label->width()));
          EXPECT_TRUE(reachableInDialog(label));
        } else if (qobject_cast<QLineEdit*>(w) && !codeInput) {
          SCOPED_TRACE(w->objectName().toStdString());
          EXPECT_TRUE(reachableInDialog(w));
        } else if (codeInput) {
          // The surrounding widget is checked in place of the input.
          EXPECT_TRUE(reachableInDialog(w->parentWidget()));
        }
      }
      // The actions last: the way out, scrolled into view for the second screenshot.
      for (QPushButton* action : r.actions(*m_host)) {
        SCOPED_TRACE(action->objectName().toStdString());
        EXPECT_TRUE(reachableInDialog(action));
        EXPECT_TRUE(action->isEnabled());
      }
      if (small) {
        test::saveShot(m_host.get(), QString("%1_dialog_%2x%3_scrolled_de.png")
                                         .arg(r.name)
                                         .arg(size.width())
                                         .arg(size.height()));
      }
      // The task must have ended before the next round replaces the window that the dialog was
      // opened in.
      m_host->navigator->dialogs().closeAll();
      ASSERT_TRUE(waitFor([&] { return shown.isReady(); }));
    }
  }
}

}  // namespace
}  // namespace varnel::ui
