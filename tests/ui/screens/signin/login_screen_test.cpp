// The login screen and its PIN login form in a real window against the in-process test server:
// the field rules, registration up to the home screen, and the PIN journey across a restart.
//
// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include "ui/screens/signin/login_screen.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>

#include "core/log_service.h"
#include "storage/pin_login_service.h"
#include "storage/storage_backend.h"
#include "storage/storage_service.h"
#include "ui/messenger_app.h"
#include "ui/screens/screen_harness.h"
#include "ui/screens/signin/auth_screen_support.h"
#include "ui/screens/signin/pin_setup_dialog.h"
#include "ui/state/auth_notifier.h"
#include "ui/widgets/pin_code_field.h"
#include "ui/widgets/progress_ring.h"

namespace varnel::ui {
namespace {

using test::Host;
using test::Installation;
using test::runTask;
using test::shownText;
using test::waitFor;

constexpr const char* kPassword = "correct horse battery";
const QString kAccountUnknownEn =
    "The server does not know this account any more (or its password has changed). Sign in with "
    "your email and password, or register again.";

class LoginScreenTest : public test::ServerTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_dir.init());
    ServerTest::SetUp();
    server().enableRequestLog();
  }
  void TearDown() override {
    m_host.reset();
    m_install.reset();
    ServerTest::TearDown();
  }

  void start(const QString& language, test::InstallOptions options = {}) {
    m_host.reset();
    m_install.reset();
    m_install = std::make_unique<Installation>(server().baseUrl(), trustingOptions(), options);
    m_host = std::make_unique<Host>(*m_install->container, language);
    ASSERT_TRUE(waitFor([&] { return screen() && screen()->startLoad().isReady(); }));
    test::drainEvents();
  }
  LoginScreen* screen() const { return m_host ? m_host->pageAs<LoginScreen>() : nullptr; }
  ProviderContainer& container() { return *m_install->container; }

  void fill(const QString& serverUrl, const QString& email, const QString& password) {
    screen()->serverField()->setText(serverUrl);
    screen()->emailField()->clear();
    test::typeInto(screen()->emailField(), email);
    screen()->passwordField()->setText(password);
  }

  test::TempKestDir m_dir;
  std::unique_ptr<Installation> m_install;
  std::unique_ptr<Host> m_host;
};

struct FieldCase {
  const char* name;
  QString server;  // "{base}" is the test server's URL
  QString email;
  QString password;
  const char* serverError;
  const char* emailError;
  const char* passwordError;
};

TEST_F(LoginScreenTest, FieldRulesShowTheirTextsAndSendNothing) {
  // Eleven emoji are 22 UTF-16 units but 11 characters: still too short for 12.
  QString emoji;
  for (int i = 0; i < 11; ++i) emoji += QString::fromUtf8("\U0001F600");
  const FieldCase cases[] = {
      {"empty server", "", "a@example.com", kPassword, "Server-URL eingeben", "", ""},
      {"blank server", "   ", "a@example.com", kPassword, "Server-URL eingeben", "", ""},
      {"http URL", "http://127.0.0.1:8443", "a@example.com", kPassword,
       "URL muss mit http:// oder https:// beginnen", "", ""},
      {"URL with a query", "{base}/?x=1", "a@example.com", kPassword,
       "URL muss mit http:// oder https:// beginnen", "", ""},
      {"empty e-mail", "{base}", "  ", kPassword, "", "E-Mail eingeben", ""},
      {"e-mail without @", "{base}", "alice.example.com", kPassword, "", "Ung\u00fcltige E-Mail",
       ""},
      {"empty password", "{base}", "a@example.com", "", "", "", "Passwort eingeben"},
      {"short password", "{base}", "a@example.com", "elevenchars", "", "", "Mindestens 12 Zeichen"},
      {"emoji password", "{base}", "a@example.com", emoji, "", "", "Mindestens 12 Zeichen"},
      {"everything wrong", "", "x", "", "Server-URL eingeben", "Ung\u00fcltige E-Mail",
       "Passwort eingeben"},
  };
  start("de");
  const QString base = QString::fromStdString(server().baseUrl());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server().clearRequestLog();
    QString url = c.server;
    url.replace("{base}", base);
    fill(url, c.email, c.password);
    QTest::mouseClick(screen()->submitButton(), Qt::LeftButton);
    test::drainEvents();
    EXPECT_EQ(shownText(screen(), "loginScreen.serverError"), QString::fromUtf8(c.serverError));
    EXPECT_EQ(shownText(screen(), "loginScreen.emailError"), QString::fromUtf8(c.emailError));
    EXPECT_EQ(shownText(screen(), "loginScreen.passwordError"), QString::fromUtf8(c.passwordError));
    EXPECT_EQ(server().countRequests("POST", "/api/v1/auth/login"), 0);
    EXPECT_EQ(container().read(authProvider).status, AuthStatus::unauthenticated);
  }
  // The rules hold in register mode too, and the texts follow the language.
  QTest::mouseClick(screen()->modeToggle(), Qt::LeftButton);
  LocalizationScope::apply(m_host.get(), QString("en"));
  fill("http://example.com", "nobody", "short");
  QTest::keyClick(screen()->passwordField(), Qt::Key_Return);
  test::drainEvents();
  EXPECT_EQ(shownText(screen(), "loginScreen.serverError"),
            "URL must start with http:// or https://");
  EXPECT_EQ(shownText(screen(), "loginScreen.emailError"), "Invalid email");
  EXPECT_EQ(shownText(screen(), "loginScreen.passwordError"), "At least 12 characters");
  EXPECT_EQ(screen()->submitButton()->text(), "Register");
  test::saveShot(m_host.get(), "login_register_errors_en.png");
  EXPECT_EQ(server().countRequests("POST", "/api/v1/auth/register"), 0);
}

TEST_F(LoginScreenTest, RegistrationSignsInAndTheRootShowsHome) {
  start("de");
  // The default policy of the test server opens registration.
  ASSERT_TRUE(screen()->modeToggle()->isVisible());
  EXPECT_EQ(screen()->modeToggle()->text(), "Noch kein Konto? Registrieren");
  test::saveShot(m_host.get(), "login_de.png");
  QTest::mouseClick(screen()->modeToggle(), Qt::LeftButton);
  EXPECT_EQ(screen()->submitButton()->text(), "Registrieren");
  EXPECT_EQ(shownText(screen(), "loginScreen.subtitle"), "Erstelle ein neues Konto");
  fill(QString::fromStdString(server().baseUrl()), "neu@example.com", kPassword);
  QTest::mouseClick(screen()->submitButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return m_host->currentRoute() == Host::Route::home; }))
      << container().read(authProvider).error.value_or("");
  EXPECT_EQ(m_host->page()->objectName(), "homeScreen");
  EXPECT_NE(server().state().findUserByEmail("neu@example.com"), nullptr);
  auto storage = container().read(storageServiceProvider);
  ASSERT_TRUE(waitFor([&] {
    return runTask(storage->loadLastLoginEmail()) == std::optional<std::string>("neu@example.com");
  }));
  // No unlock step in the default policy: nothing is remembered.
  EXPECT_EQ(runTask(storage->loadRememberedLogin()), std::nullopt);
  EXPECT_EQ(container().read(serverUrlProvider), server().baseUrl());
}

TEST_F(LoginScreenTest, FailedSignInShowsTheAccountErrorAndKeepsTheForm) {
  server().state().createUser("bob@example.com", kPassword);
  start("en");
  fill(QString::fromStdString(server().baseUrl()), "bob@example.com", "wrong password!");
  QTest::mouseClick(screen()->submitButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] {
    return container().read(authProvider).status == AuthStatus::unauthenticated &&
           container().read(authProvider).error.has_value();
  }));
  test::drainEvents();
  EXPECT_FALSE(shownText(screen(), "loginScreen.errorText").isEmpty());
  EXPECT_TRUE(screen()->findChild<QWidget*>("loginScreen.errorBox")->isVisible());
  EXPECT_EQ(screen()->emailField()->text(), "bob@example.com");
  EXPECT_EQ(screen()->passwordField()->text(), "wrong password!");
  test::saveShot(m_host.get(), "login_failed_en.png");
  auto storage = container().read(storageServiceProvider);
  EXPECT_EQ(runTask(storage->loadLastLoginEmail()), std::nullopt);
  // The toggle clears the error.
  QTest::mouseClick(screen()->modeToggle(), Qt::LeftButton);
  EXPECT_FALSE(container().read(authProvider).error.has_value());
}

TEST_F(LoginScreenTest, ServerTextsAreShownLetterForLetterNeverAsMarkup) {
  // A refusal whose message a label would read as markup: bold text, a link and an image. (A 403
  // carries the server's own message; a 401 would become the client's fixed text.)
  const std::string markup = "<b>x</b> <a href=\"https://elsewhere.example\">y</a> <img src=z>";
  // The e-mail of a PIN login is what was typed at the sign-in that stored it.
  const std::string pinEmail = "<i>pin</i>@example.com";
  struct Row {
    const char* name;
    bool pinForm;
    const char* label;
  };
  const Row rows[] = {
      {"credentials form, error box", false, "loginScreen.errorText"},
      {"PIN form, error line", true, "pinLoginForm.error"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    start("en");
    auto pin = container().read(pinLoginServiceProvider);
    if (r.pinForm) {
      runTask(pin->setup(pinEmail, kPassword, "1234"));
      start("en");
      ASSERT_TRUE(screen()->pinForm()->isVisible());
      auto* email = screen()->findChild<QLabel*>("pinLoginForm.email");
      EXPECT_EQ(email->text().toStdString(), pinEmail);
      EXPECT_EQ(email->textFormat(), Qt::PlainText);
    }
    server().injectFault("POST", "/api/v1/auth/login",
                         testserver::Response::error(403, markup, "ACCOUNT_BLOCKED"), -1);
    if (r.pinForm) {
      test::typeInto(screen()->pinField()->lineEdit(), "1234");
    } else {
      fill(QString::fromStdString(server().baseUrl()), "m@example.com", kPassword);
      QTest::mouseClick(screen()->submitButton(), Qt::LeftButton);
    }
    ASSERT_TRUE(waitFor([&] {
      return container().read(authProvider).error == std::optional<std::string>(markup);
    })) << container().read(authProvider).error.value_or("(none)");
    ASSERT_TRUE(waitFor([&] { return !shownText(screen(), r.label).isEmpty(); }));
    test::drainEvents();
    auto* label = screen()->findChild<QLabel*>(r.label);
    EXPECT_EQ(label->text().toStdString(), markup);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    test::saveShot(m_host.get(), QString("login_markup_%1.png").arg(r.pinForm ? "pin" : "form"));
    server().clearFaults();
    runTask(pin->clear());
  }
}

TEST_F(LoginScreenTest, PolicyDecidesTheOptions) {
  // Strict passphrase mode: no PIN option, the remember option instead; no registration.
  OrderedJson policy = testserver::SecurityPolicyStore::defaultPolicy();
  policy["registration_enabled"] = false;
  policy["local_passphrase_mode"] = "strict";
  server().state().securityPolicy.setPolicy(policy);
  start("de");
  // The start load fetched the policy from the stored (here: built-in) server; make the test
  // server current by leaving the server field.
  screen()->serverField()->setText(QString::fromStdString(server().baseUrl()));
  screen()->serverField()->setFocus();
  screen()->emailField()->setFocus();
  ASSERT_TRUE(waitFor([&] { return screen()->state().unlockStepPresent; }));
  test::drainEvents();
  EXPECT_FALSE(screen()->pinOptionBox()->isVisible());
  EXPECT_TRUE(screen()->rememberBox()->isVisible());
  EXPECT_FALSE(screen()->modeToggle()->isVisible());
  EXPECT_TRUE(screen()->state().signInMode);
  EXPECT_EQ(container().read(securityPolicyProvider).local_passphrase_mode, PassphraseMode::strict);
}

// Sets a PIN by typing it into both code fields of the set-up dialog.
void enterPinSetup(Host& host, const QString& pin) {
  ASSERT_TRUE(waitFor([&] { return host.dialogAs<PinSetupDialog>() != nullptr; }));
  auto* dialog = host.dialogAs<PinSetupDialog>();
  test::typeInto(dialog->pinField()->lineEdit(), pin);
  test::typeInto(dialog->confirmationField()->lineEdit(), pin);
}

TEST_F(LoginScreenTest, PinJourneyAcrossARestart) {
  server().state().createUser("pin@example.com", kPassword);
  start("de");
  // 1. Sign in with the PIN option ticked; the root offers the PIN set-up.
  fill(QString::fromStdString(server().baseUrl()), "pin@example.com", kPassword);
  ASSERT_TRUE(screen()->pinOptionBox()->isVisible());
  EXPECT_EQ(screen()->findChild<QLabel*>("loginScreen.pinOptionSubtitle")->text(),
            "Verschl\u00fcsselt auf diesem Ger\u00e4t gespeichert, gesch\u00fctzt durch eine "
            "4-stellige PIN.");
  QTest::mouseClick(screen()->pinOptionBox(), Qt::LeftButton);
  ASSERT_TRUE(screen()->state().pinOptionTicked);
  QTest::mouseClick(screen()->submitButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return m_host->dialogAs<PinSetupDialog>() != nullptr; }));
  EXPECT_EQ(m_host->currentRoute(), Host::Route::home);
  EXPECT_EQ(container().read(pendingPinSetupProvider), std::nullopt);
  test::saveShot(m_host.get(), "pin_setup_dialog_de.png");
  // Typing the fourth confirmation digit saves at once.
  enterPinSetup(*m_host, "4711");
  ASSERT_TRUE(waitFor([&] { return m_host->topDialog() == nullptr; }));
  auto pin = container().read(pinLoginServiceProvider);
  EXPECT_EQ(runTask(pin->savedEmail()), std::optional<std::string>("pin@example.com"));

  // 2. Log out: the login screen opens on the PIN form.
  runTask(container().notifier(authProvider)->whenSettled(), 120000);
  runTask(container().notifier(authProvider)->logout());
  ASSERT_TRUE(waitFor([&] { return screen() && screen()->startLoad().isReady(); }));
  test::drainEvents();
  EXPECT_TRUE(screen()->pinForm()->isVisible());
  EXPECT_FALSE(screen()->credentialsForm()->isVisible());

  // 3. Restart: a new container over the same boxes.
  start("de");
  ASSERT_TRUE(screen()->pinForm()->isVisible());
  EXPECT_EQ(shownText(screen(), "pinLoginForm.email"), "pin@example.com");
  test::saveShot(m_host.get(), "pin_login_form_de.png");
  // Three digits: "Unlock" does nothing.
  test::typeInto(screen()->pinField()->lineEdit(), "000");
  QTest::mouseClick(screen()->pinUnlockButton(), Qt::LeftButton);
  test::drainEvents();
  EXPECT_FALSE(screen()->state().pinBusy);
  EXPECT_EQ(screen()->pinField()->text(), "000");
  screen()->pinField()->clear();

  // 4. Wrong PINs count down; the fourth digit starts each attempt by itself.
  for (int left = 4; left >= 1; --left) {
    SCOPED_TRACE(left);
    test::typeInto(screen()->pinField()->lineEdit(), "0000");
    ASSERT_TRUE(waitFor([&] { return !screen()->state().pinBusy && screen()->state().pinError; }));
    EXPECT_EQ(shownText(screen(), "pinLoginForm.error"),
              QString("Falsche PIN (%1 Versuche \u00fcbrig)").arg(left));
    EXPECT_TRUE(screen()->pinField()->text().isEmpty());
  }
  LocalizationScope::apply(m_host.get(), QString("en"));
  test::saveShot(m_host.get(), "pin_login_wrong_en.png");

  // 5. The fifth removes the PIN login; the credentials form follows with a snack bar.
  test::typeInto(screen()->pinField()->lineEdit(), "0000");
  ASSERT_TRUE(waitFor([&] { return !screen()->state().pinFormShown; }));
  test::drainEvents();
  EXPECT_TRUE(screen()->credentialsForm()->isVisible());
  ASSERT_FALSE(m_host->navigator->snackBars().history().isEmpty());
  EXPECT_EQ(m_host->navigator->snackBars().history().back(),
            "Too many failed attempts \u2013 PIN login has been removed. Please sign in again "
            "with your password.");
  EXPECT_EQ(runTask(container().read(pinLoginServiceProvider)->savedEmail()), std::nullopt);
  test::saveShot(m_host.get(), "pin_login_locked_out_en.png");
  EXPECT_EQ(server().countRequests("POST", "/api/v1/auth/login"), 1);
}

TEST_F(LoginScreenTest, CorrectPinSignsInAndOtherAccountKeepsThePinLogin) {
  server().state().createUser("p2@example.com", kPassword);
  start("en");
  runTask(container().read(pinLoginServiceProvider)->setup("p2@example.com", kPassword, "1234"));
  start("en");
  ASSERT_TRUE(screen()->pinForm()->isVisible());
  // "Use a different account" shows the credentials form; the PIN login stays.
  QTest::mouseClick(screen()->findChild<QPushButton*>("pinLoginForm.otherAccount"), Qt::LeftButton);
  EXPECT_TRUE(screen()->credentialsForm()->isVisible());
  start("en");
  ASSERT_TRUE(screen()->pinForm()->isVisible());
  // One wrong PIN, then the right one: signed in, and the count is back at 0.
  test::typeInto(screen()->pinField()->lineEdit(), "9999");
  ASSERT_TRUE(waitFor([&] { return screen()->state().pinError.has_value(); }));
  EXPECT_EQ(shownText(screen(), "pinLoginForm.error"), "Wrong PIN (4 attempts left)");
  test::typeInto(screen()->pinField()->lineEdit(), "1234");
  ASSERT_TRUE(waitFor([&] { return m_host->currentRoute() == Host::Route::home; }));
  runTask(container().notifier(authProvider)->whenSettled(), 120000);
  runTask(container().notifier(authProvider)->logout());
  ASSERT_TRUE(waitFor([&] { return screen() && screen()->startLoad().isReady(); }));
  test::drainEvents();
  test::typeInto(screen()->pinField()->lineEdit(), "9999");
  ASSERT_TRUE(waitFor([&] { return screen()->state().pinError.has_value(); }));
  EXPECT_EQ(shownText(screen(), "pinLoginForm.error"), "Wrong PIN (4 attempts left)");
  // "Remove PIN login": the next screen shows the credentials form.
  QTest::mouseClick(screen()->findChild<QPushButton*>("pinLoginForm.remove"), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return !screen()->state().pinFormShown; }));
  start("en");
  EXPECT_TRUE(screen()->credentialsForm()->isVisible());
}

// The PIN's key stretch (Argon2id) runs beside the event loop: while it runs the window goes on
// (a queued event is handled, the busy ring turns) with the form disabled, and then signs in.
TEST_F(LoginScreenTest, ThePinFormStaysResponsiveAndBusyWhileThePinIsStretched) {
  server().state().createUser("p3@example.com", kPassword);
  start("en");
  runTask(container().read(pinLoginServiceProvider)->setup("p3@example.com", kPassword, "1234"));
  start("en");
  ASSERT_TRUE(screen()->pinForm()->isVisible());
  test::typeInto(screen()->pinField()->lineEdit(), "1234");
  bool handled = false;
  bool stillStretching = false;
  QTimer::singleShot(0, [&] {
    handled = true;
    stillStretching = server().countRequests("POST", "/api/v1/auth/login") == 0;
  });
  QCoreApplication::processEvents();
  ASSERT_TRUE(handled);
  EXPECT_TRUE(stillStretching) << "the stretch ended before the event loop went on";
  EXPECT_TRUE(screen()->state().pinBusy);
  EXPECT_FALSE(screen()->pinField()->isEnabled());
  EXPECT_TRUE(screen()->pinUnlockButton()->busy());
  auto* ring = screen()->pinUnlockButton()->findChild<ProgressRing*>();
  ASSERT_NE(ring, nullptr);
  EXPECT_TRUE(ring->isVisible());
  EXPECT_TRUE(ring->spinning());
  test::saveShot(m_host.get(), "pin_login_stretching_en.png");
  ASSERT_TRUE(waitFor([&] { return m_host->currentRoute() == Host::Route::home; }));
}

TEST_F(LoginScreenTest, PinLoginOfAnotherLengthIsDroppedAtStart) {
  OrderedJson policy = testserver::SecurityPolicyStore::defaultPolicy();
  policy["pin_length"] = 6;
  server().state().securityPolicy.setPolicy(policy);
  start("de");
  auto storage = container().read(storageServiceProvider);
  runTask(storage->saveServerUrl(server().baseUrl()));
  runTask(container().read(pinLoginServiceProvider)->setup("x@example.com", kPassword, "1234"));
  start("de");
  EXPECT_TRUE(screen()->credentialsForm()->isVisible());
  EXPECT_EQ(runTask(container().read(pinLoginServiceProvider)->savedEmail()), std::nullopt);
  EXPECT_EQ(screen()->state().pinLength, 6);
}

TEST_F(LoginScreenTest, RememberedLoginFollowsTheUnlockStep) {
  server().state().createUser("r@example.com", kPassword);
  OrderedJson policy = testserver::SecurityPolicyStore::defaultPolicy();
  policy["local_passphrase_mode"] = "biometric";
  server().state().securityPolicy.setPolicy(policy);
  start("fr");
  // Biometric mode: no PIN option even though the server allows PIN logins.
  EXPECT_FALSE(screen()->pinOptionBox()->isVisible());
  ASSERT_TRUE(screen()->rememberBox()->isVisible());
  test::saveShot(m_host.get(), "login_remember_fr.png");
  fill(QString::fromStdString(server().baseUrl()), "r@example.com", kPassword);
  QTest::mouseClick(screen()->rememberBox(), Qt::LeftButton);
  QTest::mouseClick(screen()->submitButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return m_host->currentRoute() == Host::Route::home; }));
  auto storage = container().read(storageServiceProvider);
  ASSERT_TRUE(waitFor([&] { return runTask(storage->loadRememberedLogin()).has_value(); }));
  runTask(storage->saveServerUrl(server().baseUrl()));

  // The next screen is filled in with the remembered login.
  runTask(container().notifier(authProvider)->whenSettled(), 120000);
  runTask(container().notifier(authProvider)->logout());
  ASSERT_TRUE(waitFor([&] { return screen() && screen()->startLoad().isReady(); }));
  test::drainEvents();
  EXPECT_EQ(screen()->emailField()->text(), "r@example.com");
  EXPECT_EQ(screen()->passwordField()->text(), kPassword);
  EXPECT_TRUE(screen()->rememberBox()->isChecked());

  // Without an unlock step the remembered login is deleted at start; the last e-mail stays.
  server().state().securityPolicy.setPolicy(testserver::SecurityPolicyStore::defaultPolicy());
  start("fr");
  EXPECT_EQ(runTask(container().read(storageServiceProvider)->loadRememberedLogin()), std::nullopt);
  EXPECT_EQ(screen()->emailField()->text(), "r@example.com");
  EXPECT_TRUE(screen()->passwordField()->text().isEmpty());
  EXPECT_FALSE(screen()->rememberBox()->isVisible());
  EXPECT_TRUE(screen()->pinOptionBox()->isVisible());
}

TEST_F(LoginScreenTest, TheRememberStepRunsWhenTheLastEmailCannotBeStored) {
  server().state().createUser("r2@example.com", kPassword);
  OrderedJson policy = testserver::SecurityPolicyStore::defaultPolicy();
  policy["local_passphrase_mode"] = "biometric";
  server().state().securityPolicy.setPolicy(policy);
  struct Row {
    const char* name;
    bool remember;
    std::optional<std::string> rememberedAfter;
  };
  const Row rows[] = {
      // An old password must not stay in the vault because the e-mail could not be stored.
      {"remember unticked: the remembered login is deleted", false, std::nullopt},
      {"remember ticked: the new login is remembered", true, "r2@example.com"},
  };
  test::InstallOptions faulty;
  faulty.faultySettings = true;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    start("en", faulty);
    auto storage = container().read(storageServiceProvider);
    runTask(storage->saveRememberedLogin("old@example.com", "old password"));
    start("en", faulty);
    ASSERT_TRUE(screen()->rememberBox()->isChecked());
    if (!r.remember) QTest::mouseClick(screen()->rememberBox(), Qt::LeftButton);
    ASSERT_EQ(screen()->state().rememberTicked, r.remember);
    m_install->settingsFaults->refuse(test::FaultySettingsBox::Op::write, "last_login_email");
    LogService::instance().clear();
    fill(QString::fromStdString(server().baseUrl()), "r2@example.com", kPassword);
    QTest::mouseClick(screen()->submitButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return m_host->currentRoute() == Host::Route::home; }));
    storage = container().read(storageServiceProvider);
    auto rememberedEmail = [&]() -> std::optional<std::string> {
      const auto remembered = runTask(storage->loadRememberedLogin());
      return remembered ? std::optional<std::string>(remembered->email) : std::nullopt;
    };
    EXPECT_TRUE(waitFor([&] { return rememberedEmail() == r.rememberedAfter; }))
        << rememberedEmail().value_or("(none)");
    EXPECT_EQ(runTask(storage->loadLastLoginEmail()), std::nullopt);
    // The failed e-mail store is logged; the sign-in stands.
    bool logged = false;
    for (const auto& entry : LogService::instance().logs()) {
      logged |= entry.level == LogLevel::warning && entry.message.find("[Login] ") == 0 &&
                entry.message.find(test::FaultySettingsBox::kText) != std::string::npos;
    }
    EXPECT_TRUE(logged);
    EXPECT_EQ(container().read(authProvider).status, AuthStatus::authenticated);
    m_install->settingsFaults->clearFaults();
  }
}

TEST_F(LoginScreenTest, AStoredEntryThatFailsAtStartCostsNeitherThePolicyNorTheOthers) {
  OrderedJson policy = testserver::SecurityPolicyStore::defaultPolicy();
  policy["pin_length"] = 6;
  server().state().securityPolicy.setPolicy(policy);
  start("en");
  auto storage = container().read(storageServiceProvider);
  runTask(storage->saveServerUrl(server().baseUrl()));
  runTask(storage->saveLastLoginEmail("last@example.com"));
  runTask(container().read(pinLoginServiceProvider)->setup("pin@example.com", kPassword, "123456"));
  // With the secure box detached, the delete of the remembered login that a policy without an
  // unlock step asks for at start throws.
  runTask(m_install->vault->lock());
  ASSERT_THROW(runTask(storage->clearRememberedLogin()), VaultLockedError);
  LogService::instance().clear();
  m_host->navigator->setFirstRoute(createLoginScreen(container()));
  ASSERT_TRUE(waitFor([&] { return screen() && screen()->startLoad().isReady(); }));
  test::drainEvents();

  // The policy is applied.
  EXPECT_EQ(screen()->state().pinLength, 6);
  EXPECT_TRUE(screen()->state().registrationEnabled);
  EXPECT_FALSE(screen()->state().unlockStepPresent);
  // The other entries are taken: the PIN login fits and is offered, the last e-mail filled in.
  EXPECT_TRUE(screen()->state().pinFormShown);
  EXPECT_EQ(screen()->state().pinEmail, std::optional<std::string>("pin@example.com"));
  EXPECT_EQ(screen()->pinField()->length(), 6);
  EXPECT_EQ(screen()->emailField()->text(), "last@example.com");
  // The failure is logged like the others of the start load.
  int warnings = 0;
  for (const auto& entry : LogService::instance().logs()) {
    warnings += entry.level == LogLevel::warning &&
                entry.message.find("[Login] ") == 0 &&
                entry.message.find(VaultLockedError::kText) != std::string::npos;
  }
  EXPECT_EQ(warnings, 1);
  runTask(m_install->vault->unlockWithKeystoreKey());
}

TEST_F(LoginScreenTest, PolicyWithoutRegistrationEndsRegisterMode) {
  start("de");
  QTest::mouseClick(screen()->modeToggle(), Qt::LeftButton);
  ASSERT_FALSE(screen()->state().signInMode);
  OrderedJson policy = testserver::SecurityPolicyStore::defaultPolicy();
  policy["registration_enabled"] = false;
  server().state().securityPolicy.setPolicy(policy);
  // Leaving the server field refreshes the policy.
  screen()->serverField()->setText(QString::fromStdString(server().baseUrl()));
  screen()->serverField()->setFocus();
  screen()->emailField()->setFocus();
  ASSERT_TRUE(waitFor([&] { return screen()->state().signInMode; }));
  test::drainEvents();
  EXPECT_FALSE(screen()->modeToggle()->isVisible());
  EXPECT_EQ(screen()->submitButton()->text(), "Anmelden");
}

TEST_F(LoginScreenTest, PinSignInFailuresAfterTheRightPin) {
  server().state().createUser("p3@example.com", kPassword);
  start("en");
  auto pin = container().read(pinLoginServiceProvider);
  runTask(pin->setup("p3@example.com", kPassword, "2468"));
  start("en");
  ASSERT_TRUE(screen()->pinForm()->isVisible());
  // One wrong PIN first, so the reset of the count shows.
  test::typeInto(screen()->pinField()->lineEdit(), "1111");
  ASSERT_TRUE(waitFor([&] { return screen()->state().pinError.has_value(); }));
  EXPECT_EQ(shownText(screen(), "pinLoginForm.error"), "Wrong PIN (4 attempts left)");

  // The right PIN, but the server refuses the stored password: not a typing error, the account
  // as stored here is not accepted any more.
  server().state().findUserByEmail("p3@example.com")->password = "changed elsewhere";
  test::typeInto(screen()->pinField()->lineEdit(), "2468");
  ASSERT_TRUE(waitFor([&] { return !screen()->state().pinBusy && screen()->state().pinError; }));
  EXPECT_EQ(shownText(screen(), "pinLoginForm.error"), kAccountUnknownEn);
  EXPECT_TRUE(screen()->pinField()->text().isEmpty());
  // The count is back at 0: the next wrong PIN leaves four attempts again.
  test::typeInto(screen()->pinField()->lineEdit(), "1111");
  ASSERT_TRUE(waitFor(
      [&] { return shownText(screen(), "pinLoginForm.error") == "Wrong PIN (4 attempts left)"; }));

  // Removed by another path while the form is shown: the service's text, digits kept.
  runTask(pin->clear());
  test::typeInto(screen()->pinField()->lineEdit(), "2468");
  ASSERT_TRUE(waitFor(
      [&] { return shownText(screen(), "pinLoginForm.error").startsWith("Unlock failed: "); }));
  EXPECT_EQ(shownText(screen(), "pinLoginForm.error"),
            QString("Unlock failed: Bad state: ") + PinLoginService::kNotSetUpText);
  EXPECT_EQ(screen()->pinField()->text(), "2468");
  EXPECT_TRUE(screen()->pinForm()->isVisible());
}

// The right PIN for an account the server no longer knows (its data was reset, the account
// removed): the form says so in the UI's language and names the way out, where the server's
// German refusal of "e-mail or password" read like a mistyped PIN.
TEST_F(LoginScreenTest, ARightPinForAnAccountTheServerForgotSaysSoInTheUiLanguage) {
  const struct {
    const char* language;
    QString text;
    QString wrongPin;
  } cases[] = {
      {"en", kAccountUnknownEn, "Wrong PIN (4 attempts left)"},
      {"de",
       "Der Server kennt dieses Konto nicht mehr (oder sein Passwort wurde geändert). Melde dich "
       "mit E-Mail und Passwort an oder registriere dich neu.",
       "Falsche PIN (4 Versuche übrig)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    start(c.language);
    runTask(
        container().read(pinLoginServiceProvider)->setup("gone@example.com", kPassword, "9753"));
    start(c.language);
    ASSERT_TRUE(screen()->pinForm()->isVisible());
    test::typeInto(screen()->pinField()->lineEdit(), "1111");
    ASSERT_TRUE(waitFor([&] { return screen()->state().pinError.has_value(); }));
    EXPECT_EQ(shownText(screen(), "pinLoginForm.error"), c.wrongPin);
    test::typeInto(screen()->pinField()->lineEdit(), "9753");
    ASSERT_TRUE(waitFor([&] {
      return !screen()->state().pinBusy && shownText(screen(), "pinLoginForm.error") != c.wrongPin;
    }));
    EXPECT_EQ(shownText(screen(), "pinLoginForm.error"), c.text);
    EXPECT_TRUE(screen()->pinForm()->isVisible());
    EXPECT_TRUE(screen()->pinField()->text().isEmpty());
    test::saveShot(m_host.get(), QString("pin_login_account_unknown_%1.png").arg(c.language));
    runTask(container().read(pinLoginServiceProvider)->clear());
  }
}

TEST_F(LoginScreenTest, APinSignInThatEndsUnauthenticatedAfterTheTokensFreesTheForm) {
  server().state().createUser("p4@example.com", kPassword);
  start("en");
  runTask(container().read(pinLoginServiceProvider)->setup("p4@example.com", kPassword, "1357"));
  start("en");
  ASSERT_TRUE(screen()->pinForm()->isVisible());
  // The tokens come, the own profile does not: on a fresh installation the account cannot be
  // named, so the sign-in ends unauthenticated with an error after login answered true.
  server().injectFault("GET", "/api/v1/users/me", testserver::Response::error(500, "down", "X"),
                       -1);
  test::typeInto(screen()->pinField()->lineEdit(), "1357");
  ASSERT_TRUE(waitFor([&] {
    return container().read(authProvider).status == AuthStatus::unauthenticated &&
           container().read(authProvider).error.has_value();
  }));
  server().clearFaults();
  ASSERT_TRUE(waitFor([&] { return !screen()->state().pinBusy; }));
  // In the UI's language, as the credentials form shows it, with the server's words after it.
  const std::string error = *container().read(authProvider).error;
  const std::string_view prefix = AuthNotifier::kProfileUnavailable;
  ASSERT_EQ(error.rfind(prefix, 0), 0u) << error;
  EXPECT_EQ(
      shownText(screen(), "pinLoginForm.error"),
      "The profile could not be loaded: " + QString::fromStdString(error.substr(prefix.size())));
  EXPECT_TRUE(screen()->pinField()->isEnabled());
  EXPECT_TRUE(screen()->pinField()->text().isEmpty());
  EXPECT_TRUE(screen()->pinUnlockButton()->isEnabled());
}

TEST_F(LoginScreenTest, ADoubleClickOnSubmitSignsInOnce) {
  server().state().createUser("dc@example.com", kPassword);
  start("en");
  fill(QString::fromStdString(server().baseUrl()), "dc@example.com", kPassword);
  const int policiesBefore = server().countRequests("GET", SecurityPolicyService::kPath);
  // The button stays enabled until the account state turns loading, which is after the server
  // switch and the policy fetch: the second click lands while the first submit waits there.
  QTest::mouseClick(screen()->submitButton(), Qt::LeftButton);
  QTest::mouseClick(screen()->submitButton(), Qt::LeftButton);
  screen()->passwordField()->setFocus();
  QTest::keyClick(screen()->passwordField(), Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return m_host->currentRoute() == Host::Route::home; }));
  runTask(container().notifier(authProvider)->whenSettled(), 120000);
  EXPECT_EQ(server().countRequests("GET", SecurityPolicyService::kPath) - policiesBefore, 1);
  EXPECT_EQ(server().countRequests("POST", "/api/v1/auth/login"), 1);
  EXPECT_EQ(container().read(authProvider).status, AuthStatus::authenticated);
}

TEST_F(LoginScreenTest, AScreenDeletedWithFocusInTheServerFieldStartsNoRefresh) {
  start("en");
  const std::string before = container().read(serverUrlProvider);
  screen()->serverField()->setFocus();
  test::drainEvents();
  ASSERT_TRUE(screen()->serverField()->hasFocus());
  screen()->serverField()->setText("https://elsewhere.example.com:8443");
  const int policies = server().countRequests("GET", SecurityPolicyService::kPath);
  // The field loses its focus while the screen is already being destroyed.
  delete screen();
  test::drainEvents();
  EXPECT_EQ(container().read(serverUrlProvider), before);
  EXPECT_EQ(server().countRequests("GET", SecurityPolicyService::kPath), policies);
}

TEST_F(LoginScreenTest, TacticalSchemeShowsTheReticleAndTheTypingHeading) {
  start("de");
  runTask(container().notifier(themeSchemeProvider)->setScheme(AppThemeScheme::tactical));
  start("de");
  ASSERT_EQ(container().read(themeSchemeProvider), AppThemeScheme::tactical);
  auto* reticle = screen()->findChild<QWidget*>("tacticalReticleBackground");
  ASSERT_NE(reticle, nullptr);
  EXPECT_TRUE(reticle->isVisible());
  EXPECT_NE(screen()->findChild<QLabel*>("missionBriefingText"), nullptr);
  test::waitFor([] { return false; }, 700);  // let the heading type itself out
  test::saveShot(m_host.get(), "login_tactical_de.png");
}

TEST_F(LoginScreenTest, TheRealRootShowsHomeAndOffersThePinAfterRegistration) {
  m_install = std::make_unique<Installation>(server().baseUrl(), trustingOptions());
  MessengerApp::Options options;
  options.observePlatformLifecycle = false;
  options.preferredLanguages = [] { return QStringList{"de"}; };
  options.checkForUpdateAndPrompt = [](ProviderContainer&, QWidget*) { return Task<void>::done(); };
  auto app = std::make_unique<MessengerApp>(m_install->container, options);
  app->resize(1000, 760);
  app->show();
  auto login = [&] { return dynamic_cast<LoginScreen*>(app->navigator()->firstRoute()); };
  ASSERT_TRUE(waitFor([&] { return login() && login()->startLoad().isReady(); }));
  test::drainEvents();
  QTest::mouseClick(login()->modeToggle(), Qt::LeftButton);
  login()->serverField()->setText(QString::fromStdString(server().baseUrl()));
  test::typeInto(login()->emailField(), "root@example.com");
  login()->passwordField()->setText(kPassword);
  QTest::mouseClick(login()->pinOptionBox(), Qt::LeftButton);
  QTest::mouseClick(login()->submitButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return app->route() == MessengerApp::Route::home; }));
  // The root takes the pending PIN set-up and opens the dialog after the next frame.
  auto pinDialog = [&]() -> PinSetupDialog* {
    QWidget* top = app->navigator()->dialogs().topContent();
    if (!top) return nullptr;
    for (QWidget* w : top->findChildren<QWidget*>()) {
      if (auto* d = dynamic_cast<PinSetupDialog*>(w)) return d;
    }
    return nullptr;
  };
  ASSERT_TRUE(waitFor([&] { return pinDialog() != nullptr; }));
  test::saveShot(app.get(), "root_home_pin_setup_de.png");
  test::typeInto(pinDialog()->pinField()->lineEdit(), "8642");
  test::typeInto(pinDialog()->confirmationField()->lineEdit(), "8642");
  ASSERT_TRUE(waitFor([&] { return app->navigator()->dialogs().count() == 0; }));
  EXPECT_EQ(runTask(m_install->container->read(pinLoginServiceProvider)->savedEmail()),
            std::optional<std::string>("root@example.com"));
  runTask(m_install->container->notifier(authProvider)->whenSettled(), 120000);
  app.reset();
  test::drainEvents();
}

// In the real root, narrow and at the largest text size, in each of the four languages: the PIN
// form (its red link to drop the PIN sign-in included) and the sign-in form with its toggle
// show every text whole, wrapped where the line is too short.
TEST_F(LoginScreenTest, AtTheLargestTextSizeThePinAndSignInFormsCutNoText) {
  for (const char* language : {"en", "de", "es", "fr"}) {
    SCOPED_TRACE(language);
    m_install = std::make_unique<Installation>(server().baseUrl(), trustingOptions());
    runTask(m_install->container->read(pinLoginServiceProvider)
                ->setup("schmal@example.com", kPassword, "1234"));
    MessengerApp::Options options;
    options.observePlatformLifecycle = false;
    options.preferredLanguages = [language] { return QStringList{language}; };
    options.checkForUpdateAndPrompt = [](ProviderContainer&, QWidget*) {
      return Task<void>::done();
    };
    auto app = std::make_unique<MessengerApp>(m_install->container, options);
    app->resize(360, 760);
    app->show();
    auto login = [&] { return dynamic_cast<LoginScreen*>(app->navigator()->firstRoute()); };
    ASSERT_TRUE(waitFor([&] { return login() && login()->startLoad().isReady(); }));
    m_install->container->set(textScaleProvider, 1.3);
    test::drainEvents();
    QApplication::processEvents();
    ASSERT_TRUE(login()->pinForm()->isVisible());
    EXPECT_EQ(test::cutAtTheRight(login()), std::vector<std::string>{});
    EXPECT_EQ(test::cutInside(login()), std::vector<std::string>{});
    test::saveShot(app.get(), QString("pin_login_360_%1_scale130.png").arg(language));

    QTest::mouseClick(login()->findChild<QPushButton*>("pinLoginForm.otherAccount"),
                      Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return login()->credentialsForm()->isVisible(); }));
    test::drainEvents();
    QApplication::processEvents();
    EXPECT_EQ(test::cutAtTheRight(login()), std::vector<std::string>{});
    EXPECT_EQ(test::cutInside(login()), std::vector<std::string>{});
    test::saveShot(app.get(), QString("login_360_%1_scale130.png").arg(language));
    app.reset();
    m_install.reset();
  }
}

}  // namespace
}  // namespace varnel::ui
