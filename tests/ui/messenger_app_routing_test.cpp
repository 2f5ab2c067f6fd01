// The root's routing and prompts: the first route follows the vault-locked flag and the account
// state, a sign-out returns to it, the prompts open after the next frame on the root navigator,
// and the stored display settings are applied at start.
#include <QLabel>
#include <QTest>
#include <QLineEdit>
#include <QPixmap>

#include "server/transport_policy.h"
#include "ui/home_fixture.h"
#include "ui/root_app_fixture.h"
#include "ui/screens/home/home_screen.h"
#include "ui/theme/theme_transition.h"
#include "ui/widgets/brand.h"
#include "ui/widgets/chat_day_separator.h"
#include "ui/widgets/sidebar.h"

namespace varnel::test {
namespace {

using Route = ui::MessengerApp::Route;

QString artifact(const QString& name) {
  QDir().mkpath(VARNEL_TEST_ARTIFACTS_DIR);
  return QString(VARNEL_TEST_ARTIFACTS_DIR) + "/" + name;
}

class RootRoutingTest : public RootAppTest {};

TEST_F(RootRoutingTest, FirstRouteFollowsTheVaultAndTheAccount) {
  start(/*locked=*/true);
  struct Step {
    const char* what;
    bool locked;
    AuthStatus status;
    Route route;
    const char* screen;
  };
  const Step steps[] = {
      {"locked", true, AuthStatus::unauthenticated, Route::vaultUnlock, "vaultUnlockScreen"},
      {"locked while signed in", true, AuthStatus::authenticated, Route::vaultUnlock,
       "vaultUnlockScreen"},
      {"unlocked, signed in", false, AuthStatus::authenticated, Route::home, "homeScreen"},
      {"signing in again", false, AuthStatus::loading, Route::login, "loginScreen"},
      {"signed out", false, AuthStatus::unauthenticated, Route::login, "loginScreen"},
      {"signed in", false, AuthStatus::authenticated, Route::home, "homeScreen"},
      {"locked again", true, AuthStatus::authenticated, Route::vaultUnlock, "vaultUnlockScreen"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    container->set(ui::vaultLockedProvider, s.locked);
    setAuth(s.status);
    drainEvents();
    EXPECT_EQ(app->route(), s.route);
    EXPECT_EQ(firstRoute(), s.screen);
    EXPECT_EQ(ui::navigatorKey.currentNavigator(), &nav());
  }
}

// Runs the event loop (real timers included) until pred holds, for at most two seconds.
bool settlesTo(const std::function<bool()>& pred) {
  for (int i = 0; i < 200 && !pred(); ++i) QTest::qWait(10);
  return pred();
}

// Every text the root shows, tool tips included (the chat tiles put their full texts there).
QStringList shownTexts(QWidget& root) {
  QStringList out;
  for (QLabel* l : root.findChildren<QLabel*>()) {
    if (!l->isVisibleTo(&root)) continue;
    out << l->text() << l->toolTip();
  }
  return out;
}

// Two accounts one after the other on this device: right after the second signs in, its chat
// list holds nothing of the first, however late the first account's loads answer.
TEST_F(RootRoutingTest, TheNextAccountSeesNothingOfTheLastOnesChatList) {
  ui::ProviderContainer side;
  auto chats = std::make_shared<SetChatList>(side);
  extraOverrides.push_back(ui::chatListProvider.overrideWithValue(chats));
  start();
  auto signIn = [&](const char* id, const char* email) {
    AuthState s;
    s.status = AuthStatus::authenticated;
    s.userId = id;
    s.email = email;
    container->notifier(ui::authProvider)->setStateForTest(s);
    drainEvents();
  };
  signIn("u1", "first@x");
  chats->publish({SetChatList::entry("Geheimchat-Erster", false, true)});
  drainEvents();
  ASSERT_EQ(firstRoute(), "homeScreen");
  ASSERT_TRUE(shownTexts(*app).join('\n').contains("Geheimchat-Erster"));

  setAuth(AuthStatus::unauthenticated);
  EXPECT_EQ(firstRoute(), "loginScreen");
  EXPECT_TRUE(container->read(ui::chatListProvider).chats.empty());

  signIn("u2", "second@x");
  ASSERT_EQ(firstRoute(), "homeScreen");
  EXPECT_TRUE(container->read(ui::chatListProvider).chats.empty());
  EXPECT_FALSE(shownTexts(*app).join('\n').contains("Geheimchat-Erster"));
  EXPECT_TRUE(app->grab().save(artifact("second_account_chat_list.png")));
}

// The server refused the session for good (the account is gone there): the app ends it like a
// logout that keeps the local data and says why on the login screen, the address filled in.
TEST_F(RootRoutingTest, ASessionTheServerRefusesEndsOnTheLoginScreenWithTheReason) {
  start();
  runTask(container->read(ui::storageServiceProvider)->saveLastLoginEmail("a@x"));
  setAuth(AuthStatus::authenticated);
  drainEvents();
  ASSERT_EQ(firstRoute(), "homeScreen");
  ASSERT_TRUE(auth->sessionRefused);
  auth->sessionRefused();
  ASSERT_TRUE(settlesTo([&] { return app->route() == Route::login; }));
  drainEvents();
  const AuthState state = container->read(ui::authProvider);
  EXPECT_EQ(state.status, AuthStatus::unauthenticated);
  EXPECT_EQ(state.email, "a@x");
  EXPECT_FALSE(state.userId);
  EXPECT_EQ(auth->count("logout"), 1);
  auto* error = app->findChild<QLabel*>("loginScreen.errorText");
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(error->isVisibleTo(app.get()));
  EXPECT_EQ(error->text(), "The server has signed this device out. Please sign in again.");
  auto* email = app->findChild<QLineEdit*>("loginScreen.email");
  ASSERT_NE(email, nullptr);
  EXPECT_TRUE(settlesTo([&] { return email->text() == "a@x"; }));
  EXPECT_TRUE(app->grab().save(artifact("signed_out_by_server.png")));
  // A second refusal of the ended session changes nothing.
  auth->sessionRefused();
  drainEvents();
  EXPECT_EQ(auth->count("logout"), 1);
}

TEST_F(RootRoutingTest, AChangedFirstRouteKeepsThePushedPages) {
  start(/*locked=*/true);
  auto* pushed = new QWidget;
  nav().push(pushed);
  container->set(ui::vaultLockedProvider, false);
  EXPECT_EQ(firstRoute(), "loginScreen");
  EXPECT_EQ(nav().depth(), 2);
  EXPECT_EQ(nav().top(), pushed);
}

TEST_F(RootRoutingTest, SignOutFromAPushedScreenReturnsToTheFirstRoute) {
  start();
  setAuth(AuthStatus::authenticated);
  nav().push(new QWidget);
  nav().push(new QWidget);
  auto dialog = nav().dialogs().open(new QLabel("open"));
  drainEvents();
  ASSERT_EQ(nav().depth(), 3);
  setAuth(AuthStatus::unauthenticated);
  EXPECT_EQ(nav().depth(), 1);
  EXPECT_EQ(nav().dialogs().count(), 0);
  EXPECT_EQ(firstRoute(), "loginScreen");
  drainEvents();
  EXPECT_TRUE(dialog.isReady());
}

TEST_F(RootRoutingTest, PinSetupOpensOnceAfterTheLoginOverHome) {
  start();
  container->set(ui::pendingPinSetupProvider, PendingPinSetup{"a@x", "secret pass", 6});
  setAuth(AuthStatus::loading);
  setAuth(AuthStatus::authenticated);
  // Cleared before the dialog is queued; the dialog waits for the next frame.
  EXPECT_FALSE(container->read(ui::pendingPinSetupProvider));
  EXPECT_EQ(prompts.count("pin"), 0);
  drainEvents();
  ASSERT_EQ(prompts.count("pin"), 1);
  EXPECT_EQ(prompts.calls.back(), "pin a@x secret pass 6");
  EXPECT_EQ(prompts.over.back(), "homeScreen");
  // Later changes of the account state open nothing more.
  AuthState richer = container->read(ui::authProvider);
  richer.email = "b@x";
  container->notifier(ui::authProvider)->setStateForTest(richer);
  drainEvents();
  EXPECT_EQ(prompts.count("pin"), 1);
}

TEST_F(RootRoutingTest, AFailedLoginClearsThePendingPinSetup) {
  start();
  container->set(ui::pendingPinSetupProvider, PendingPinSetup{"a@x", "secret pass", 4});
  setAuth(AuthStatus::loading);
  setAuth(AuthStatus::unauthenticated, "Login fehlgeschlagen: 401");
  EXPECT_FALSE(container->read(ui::pendingPinSetupProvider));
  setAuth(AuthStatus::loading);
  setAuth(AuthStatus::authenticated);
  drainEvents();
  EXPECT_EQ(prompts.count("pin"), 0);
}

TEST_F(RootRoutingTest, DeviceLinkSuggestionOpensEachTimeTheSameIdComesBack) {
  start();
  setAuth(AuthStatus::authenticated);
  for (int round = 1; round <= 2; ++round) {
    container->set(ui::pendingDeviceLinkSuggestionProvider, std::string("u1"));
    EXPECT_FALSE(container->read(ui::pendingDeviceLinkSuggestionProvider)) << round;
    EXPECT_EQ(prompts.count("link"), round - 1);
    drainEvents();
    EXPECT_EQ(prompts.count("link u1"), round);
  }
  // Setting none opens nothing.
  container->set(ui::pendingDeviceLinkSuggestionProvider, std::nullopt);
  drainEvents();
  EXPECT_EQ(prompts.count("link"), 2);
}

// The bootstrap waits for the suggestion's answer: a lock that closes its dialog, or one that
// holds the app when the suggestion comes, keeps it for after the unlock.
TEST_F(RootRoutingTest, ALockKeepsTheDeviceLinkSuggestionForAfterTheUnlock) {
  async::Completer<void> closed;
  adjustOptions = [&](ui::MessengerApp::Options& o) {
    o.showDeviceLinkSuggestion = [&](ui::ProviderContainer&, QWidget* ctx, std::string userId) {
      record("link " + userId, ctx);
      return closed.task();
    };
  };
  start();
  setAuth(AuthStatus::authenticated);
  container->set(ui::pendingDeviceLinkSuggestionProvider, std::string("u1"));
  drainEvents();
  ASSERT_EQ(prompts.count("link u1"), 1);

  // Locked from the settings while the dialog is open: it goes with the screens.
  container->set(ui::vaultLockedProvider, true);
  closed.complete();
  drainEvents();
  EXPECT_EQ(firstRoute(), "vaultUnlockScreen");
  EXPECT_EQ(prompts.count("link"), 1);
  container->set(ui::vaultLockedProvider, false);
  drainEvents();
  EXPECT_EQ(prompts.count("link u1"), 2);
  EXPECT_EQ(prompts.over.back(), "homeScreen");

  // Answered now (the stand-in's task is done): a later lock brings nothing back, and one that
  // comes while locked waits.
  container->set(ui::vaultLockedProvider, true);
  container->set(ui::pendingDeviceLinkSuggestionProvider, std::string("u1"));
  drainEvents();
  EXPECT_EQ(prompts.count("link"), 2);
  container->set(ui::vaultLockedProvider, false);
  drainEvents();
  EXPECT_EQ(prompts.count("link u1"), 3);
  container->set(ui::vaultLockedProvider, true);
  container->set(ui::vaultLockedProvider, false);
  drainEvents();
  EXPECT_EQ(prompts.count("link"), 3);
}

TEST_F(RootRoutingTest, APromptDueWithoutTheRootNavigatorIsDropped) {
  start();
  setAuth(AuthStatus::authenticated);
  container->set(ui::pendingDeviceLinkSuggestionProvider, std::string("u1"));
  ui::navigatorKey.detach(app->navigator());
  drainEvents();
  EXPECT_EQ(prompts.count("link"), 0);
  EXPECT_FALSE(container->read(ui::pendingDeviceLinkSuggestionProvider));
  ui::navigatorKey.attach(app->navigator());
}

TEST_F(RootRoutingTest, PassphrasePromptAfterTheSettingsAndAgainAfterTheLogin) {
  policy.local_passphrase_mode = PassphraseMode::strict;
  start(/*locked=*/false, /*pendingPassphrase=*/true);
  // Not over the login form, where it would take the keyboard from the password being typed.
  EXPECT_EQ(prompts.count("passphrase"), 0);
  // The update prompt of the start-up came after the next frame.
  EXPECT_EQ(prompts.count("update"), 1);

  // While a login runs nothing is asked; once signed in the prompt comes (the flag stays set
  // until a passphrase exists), and again at the next sign-in.
  setAuth(AuthStatus::loading);
  app->promptPassphraseSetupIfNeeded();
  drainEvents();
  EXPECT_EQ(prompts.count("passphrase"), 0);
  setAuth(AuthStatus::authenticated);
  drainEvents();
  ASSERT_EQ(prompts.count("passphrase"), 1);
  EXPECT_EQ(prompts.over.back(), "homeScreen");
  EXPECT_TRUE(container->read(ui::pendingPassphraseSetupProvider));
  setAuth(AuthStatus::unauthenticated);
  drainEvents();
  app->promptPassphraseSetupIfNeeded();
  drainEvents();
  EXPECT_EQ(prompts.count("passphrase"), 1);
  setAuth(AuthStatus::authenticated);
  drainEvents();
  EXPECT_EQ(prompts.count("passphrase"), 2);
  EXPECT_EQ(prompts.over.back(), "homeScreen");
}

TEST_F(RootRoutingTest, APolicyDemandingAPassphraseRaisesTheFlagAndThePrompt) {
  start();
  setAuth(AuthStatus::authenticated);
  drainEvents();
  EXPECT_EQ(prompts.count("passphrase"), 0);
  SecurityPolicy strict = policy;
  strict.local_passphrase_mode = PassphraseMode::strict;
  setPolicy(strict);
  drainEvents();
  EXPECT_TRUE(container->read(ui::pendingPassphraseSetupProvider));
  EXPECT_EQ(prompts.count("passphrase"), 1);
}

TEST_F(RootRoutingTest, UnlockRunsThePassphrasePromptAgain) {
  policy.local_passphrase_mode = PassphraseMode::strict;
  start(/*locked=*/true, /*pendingPassphrase=*/true);
  // Signed out: the prompt waits for the sign-in.
  EXPECT_EQ(prompts.count("passphrase"), 0);
  setAuth(AuthStatus::authenticated);
  drainEvents();
  const int beforeUnlock = prompts.count("passphrase");
  runTask(vault->unlockWithKeystoreKey());
  container->set(ui::vaultLockedProvider, false);
  drainEvents();
  EXPECT_EQ(prompts.count("passphrase"), beforeUnlock + 1);
  EXPECT_EQ(prompts.over.back(), "homeScreen");
}

TEST_F(RootRoutingTest, DroppingTheUnlockStepDeletesTheRememberedLogin) {
  policy.require_biometric_unlock = true;
  start();
  auto storage = container->read(ui::storageServiceProvider);
  runTask(storage->saveRememberedLogin("a@x", "secret pass"));
  ASSERT_TRUE(runTask(storage->loadRememberedLogin()));
  // A change that keeps an unlock step keeps it.
  SecurityPolicy stillGuarded = policy;
  stillGuarded.pin_length = 6;
  setPolicy(stillGuarded);
  drainEvents();
  ASSERT_TRUE(runTask(storage->loadRememberedLogin()));
  SecurityPolicy open = stillGuarded;
  open.require_biometric_unlock = false;
  setPolicy(open);
  drainEvents();
  EXPECT_FALSE(runTask(storage->loadRememberedLogin()));
}

TEST_F(RootRoutingTest, IncomingRingingPushesTheIncomingCallScreenOverEveryRoute) {
  start();
  setAuth(AuthStatus::authenticated);
  auto* settingsPage = new QWidget;
  nav().push(settingsPage);
  calls->setPhase(kRinging);
  ASSERT_EQ(nav().depth(), 3);
  EXPECT_EQ(nav().top()->objectName(), "incomingCallScreen");
  // Other phase changes push nothing.
  calls->setPhase(kActive);
  calls->setPhase(kIdle);
  EXPECT_EQ(nav().depth(), 3);
}

TEST_F(RootRoutingTest, TheActiveCallBannerStaysAboveEveryRouteAndDialog) {
  bannerHeight = 48;
  start();
  setAuth(AuthStatus::authenticated);
  nav().push(new QWidget);
  calls->setPhase(kRinging);
  auto dialog = nav().dialogs().open(new QLabel("dialog"));
  drainEvents();
  QWidget* banner = app->banner();
  ASSERT_NE(banner, nullptr);
  EXPECT_EQ(banner->geometry(), QRect(0, 0, app->width(), 48));
  // What lies at a point of the banner is the banner, over the pushed screen and the dialog's
  // scrim; below it the dialog layer takes the input.
  const QPoint inBanner(app->width() / 2, 24);
  QWidget* hit = app->childAt(inBanner);
  EXPECT_TRUE(hit == banner || banner->isAncestorOf(hit));
  QWidget* below = app->childAt(QPoint(app->width() / 2, 200));
  EXPECT_FALSE(below == banner || banner->isAncestorOf(below));
  EXPECT_TRUE(nav().isAncestorOf(below));
  EXPECT_TRUE(app->grab().save(artifact("root_banner_over_dialog.png")));
}

TEST_F(RootRoutingTest, UpdateChecksPublishWhatTheServiceFound) {
  start();
  int changes = 0;
  auto sub = container->listen(
      ui::updateInfoProvider,
      [&](const std::optional<UpdateInfo>&, const std::optional<UpdateInfo>&) { ++changes; });
  EXPECT_FALSE(runTask(ui::checkForUpdateSilently(*container)));
  EXPECT_EQ(changes, 0);
  UpdateInfo info;
  info.version = "2.0.0";
  updates->answer = info;
  // A known update opens the update dialog; the prompt ends when it is closed.
  auto prompt = ui::checkForUpdateAndPrompt(*container, &nav());
  test::drainEvents();
  EXPECT_EQ(nav().dialogs().count(), 1);
  nav().dialogs().closeAll();
  runTask(prompt);
  ASSERT_TRUE(container->read(ui::updateInfoProvider));
  EXPECT_EQ(container->read(ui::updateInfoProvider)->version, "2.0.0");
  EXPECT_EQ(changes, 1);
  updates->answer.reset();
  runTask(ui::checkForUpdateAndPrompt(*container, &nav()));
  EXPECT_FALSE(container->read(ui::updateInfoProvider));
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(updates->checks, 3);
}

// A prompt that waits for the user and then reads the container, as the real dialogs and the
// update check do after their waits.
Task<void> promptThatReadsLater(ui::ProviderContainer& c,
                                std::shared_ptr<async::Completer<void>> gate,
                                std::shared_ptr<std::optional<bool>> readLocked) {
  co_await gate->task();
  *readLocked = c.read(ui::vaultLockedProvider);
}

// The root owns the container; a prompt still open when the root goes keeps it until it ends.
TEST_F(RootRoutingTest, APromptOutlivingTheRootKeepsTheContainerUntilItEnds) {
  enum class Prompt { update, passphrase, pin, link };
  struct Case {
    const char* name;
    Prompt prompt;
  };
  for (const Case c : {Case{"start-up update check", Prompt::update},
                       Case{"passphrase set-up", Prompt::passphrase},
                       Case{"PIN set-up after the login", Prompt::pin},
                       Case{"device-link suggestion", Prompt::link}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto gate = std::make_shared<async::Completer<void>>();
    auto readLocked = std::make_shared<std::optional<bool>>();
    int opened = 0;
    adjustOptions = [&](ui::MessengerApp::Options& o) {
      auto held = [&opened, gate, readLocked](ui::ProviderContainer& container) {
        ++opened;
        return promptThatReadsLater(container, gate, readLocked);
      };
      switch (c.prompt) {
        case Prompt::update:
          o.checkForUpdateAndPrompt = [held](ui::ProviderContainer& k, QWidget*) {
            return held(k);
          };
          break;
        case Prompt::passphrase:
          o.showPassphraseSetup = [held](ui::ProviderContainer& k, QWidget*) { return held(k); };
          break;
        case Prompt::pin:
          o.showPinSetup = [held](ui::ProviderContainer& k, QWidget*, std::string, std::string,
                                  int64_t) { return held(k); };
          break;
        case Prompt::link:
          o.showDeviceLinkSuggestion = [held](ui::ProviderContainer& k, QWidget*, std::string) {
            return held(k);
          };
          break;
      }
    };
    // The passphrase prompt waits for a signed-in account.
    signedInAtStart = c.prompt == Prompt::passphrase;
    start(/*locked=*/false, /*pendingPassphrase=*/c.prompt == Prompt::passphrase);
    if (c.prompt == Prompt::pin) {
      container->set(ui::pendingPinSetupProvider, PendingPinSetup{"a@x", "secret pass", 6});
      setAuth(AuthStatus::loading);
      setAuth(AuthStatus::authenticated);
    } else if (c.prompt == Prompt::link) {
      setAuth(AuthStatus::authenticated);
      container->set(ui::pendingDeviceLinkSuggestionProvider, std::string("u1"));
    }
    drainEvents();
    ASSERT_EQ(opened, 1);

    const std::weak_ptr<ui::ProviderContainer> weak = container;
    container.reset();
    app.reset();
    drainEvents();
    ASSERT_FALSE(weak.expired()) << "the open prompt holds a reference into a freed container";
    gate->complete();
    drainEvents();
    EXPECT_EQ(*readLocked, std::optional<bool>(false));
    EXPECT_TRUE(weak.expired());
    adjustOptions = nullptr;
    prompts = {};
  }
}

struct StoredSettingsCase {
  const char* name;
  std::optional<std::string> themeMode;
  std::optional<std::string> sidebar;
  std::optional<std::string> serverUrl;
  ui::ThemeMode expectedMode;
  SidebarPosition expectedSide;
  bool urlTaken;
};

TEST_F(RootRoutingTest, StoredDisplaySettingsAreMappedAtStart) {
  const StoredSettingsCase cases[] = {
      {"light, left, https", "light", "left", "https://chat.example.org", ui::ThemeMode::light,
       SidebarPosition::left, true},
      {"dark, right", "dark", "right", std::nullopt, ui::ThemeMode::dark, SidebarPosition::right,
       false},
      {"other texts", "sepia", "top", std::nullopt, ui::ThemeMode::system, SidebarPosition::right,
       false},
      {"refused server URL", std::nullopt, std::nullopt, "http://chat.example.org",
       ui::ThemeMode::system, SidebarPosition::left, false},
      {"empty server URL", std::nullopt, std::nullopt, "", ui::ThemeMode::system,
       SidebarPosition::left, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    settings = std::make_shared<MemoryBox>();
    SetUp();
    StorageService writer(settings, secure);
    if (c.themeMode) runTask(writer.saveThemeMode(*c.themeMode));
    if (c.sidebar) runTask(writer.saveSidebarPosition(*c.sidebar));
    if (c.serverUrl) runTask(writer.saveServerUrl(*c.serverUrl));
    runTask(writer.saveTextScale(1.25));
    start();
    EXPECT_EQ(container->read(ui::themeModeProvider), c.expectedMode);
    EXPECT_EQ(container->read(ui::sidebarPositionProvider), c.expectedSide);
    EXPECT_DOUBLE_EQ(container->read(ui::textScaleProvider), 1.25);
    const std::string url = container->read(ui::serverUrlProvider);
    if (c.urlTaken) {
      EXPECT_EQ(url, *c.serverUrl);
    } else {
      EXPECT_NE(url, c.serverUrl.value_or("<none>"));
      EXPECT_TRUE(TransportPolicy::allows(url));
    }
    // The idle timer is armed at the end of the loading whatever was stored.
    EXPECT_TRUE(app->idleTimerArmed());
  }
}

TEST_F(RootRoutingTest, TextScaleScalesTheWindowFont) {
  start();
  const double before = app->font().pointSizeF();
  container->set(ui::textScaleProvider, 2.0);
  EXPECT_NEAR(app->font().pointSizeF(), before * 2.0, 0.01);
  container->set(ui::textScaleProvider, 1.0);
  EXPECT_NEAR(app->font().pointSizeF(), before, 0.01);
}

// Every text of the pages follows the text scale at once, the small fixed sizes of the frame and
// the shared views included.
TEST_F(RootRoutingTest, TextScaleReachesTheSmallTextsOfTheFrame) {
  start();
  setAuth(AuthStatus::authenticated);
  drainEvents();
  auto* home = dynamic_cast<ui::HomeScreen*>(nav().firstRoute());
  ASSERT_NE(home, nullptr);
  auto* page = new QWidget;
  auto* separator = new ui::ChatDaySeparator(QDateTime::currentDateTime(), page);
  auto* byline = new ui::BrandByline(page);
  byline->move(0, 60);
  auto* plain = new QLabel("text", page);
  plain->move(0, 120);
  const double base = app->font().pointSizeF();
  nav().push(page);
  drainEvents();
  QLabel* title = home->findChild<QLabel*>("homeScreen.title");
  ASSERT_NE(title, nullptr);
  struct Step {
    double scale;
    int title, mark, separator, byline;
  };
  for (const Step s : {Step{1.0, 18, 10, 12, 12}, Step{1.3, 23, 13, 16, 16},
                       Step{0.85, 15, 9, 10, 10}, Step{1.15, 21, 12, 14, 14}}) {
    SCOPED_TRACE(s.scale);
    container->set(ui::textScaleProvider, s.scale);
    drainEvents();
    // The app bar title's style of the theme, scaled.
    EXPECT_EQ(title->font().pixelSize(), s.title);
    EXPECT_NEAR(plain->font().pointSizeF(), base * s.scale, 0.01);
    EXPECT_EQ(home->sidebar()->mark()->font().pixelSize(), s.mark);
    EXPECT_EQ(separator->label()->font().pixelSize(), s.separator);
    EXPECT_EQ(byline->lineFont().pixelSize(), s.byline);
  }
}

// Each first route rendered, in the start scheme (modern) and in a light and a dark mode.
TEST_F(RootRoutingTest, ScreenshotsOfEachFirstRoute) {
  start(/*locked=*/true);
  app->resize(1000, 680);
  const struct {
    const char* file;
    bool locked;
    AuthStatus status;
    ui::ThemeMode mode;
  } shots[] = {
      {"root_vault_unlock.png", true, AuthStatus::unauthenticated, ui::ThemeMode::dark},
      {"root_login.png", false, AuthStatus::unauthenticated, ui::ThemeMode::dark},
      {"root_home.png", false, AuthStatus::authenticated, ui::ThemeMode::dark},
      {"root_home_ocean_light.png", false, AuthStatus::authenticated, ui::ThemeMode::light},
  };
  for (const auto& s : shots) {
    SCOPED_TRACE(s.file);
    if (s.mode == ui::ThemeMode::light) {
      runTask(container->notifier(ui::themeSchemeProvider)->setScheme(ui::AppThemeScheme::ocean));
    }
    runTask(container->notifier(ui::themeModeProvider)->setThemeMode(s.mode));
    container->set(ui::vaultLockedProvider, s.locked);
    setAuth(s.status);
    drainEvents();
    // The old look fades out over the new one first.
    advance(ui::ThemeTransition::kDurationMs);
    // A theme change reaches the window itself, not only the application palette.
    const double lightness = app->palette().color(QPalette::Window).lightnessF();
    EXPECT_EQ(lightness > 0.5, s.mode == ui::ThemeMode::light) << lightness;
    const QPixmap shot = app->grab();
    EXPECT_FALSE(shot.isNull());
    EXPECT_TRUE(shot.save(artifact(s.file)));
  }
}

// Pages, dialogs and rows are built long after the scale was applied (a stored scale is applied
// at the start, before any sign-in): they follow it from the start, like those on screen when
// it changed. A root that goes leaves the application's font as it found it.
TEST_F(RootRoutingTest, WidgetsBuiltAfterTheScaleFollowItToo) {
  const double base = QApplication::font().pointSizeF();
  StorageService writer(settings, secure);
  runTask(writer.saveTextScale(1.3));
  start();
  app->resize(1000, 680);
  setAuth(AuthStatus::authenticated);
  drainEvents();
  auto* home = dynamic_cast<ui::HomeScreen*>(nav().firstRoute());
  ASSERT_NE(home, nullptr);
  EXPECT_TRUE(app->grab().save(artifact("root_home_scale130.png")));
  auto* page = new QWidget;
  auto* pushed = new QLabel("pushed", page);
  nav().push(page);
  drainEvents();
  auto* later = new QLabel("later", page);
  const std::pair<const char*, QWidget*> widgets[] = {{"home, built after the start", home},
                                                      {"a page pushed later", page},
                                                      {"its label", pushed},
                                                      {"a label added to it on screen", later}};
  for (const double scale : {1.3, 0.85}) {
    SCOPED_TRACE(scale);
    container->set(ui::textScaleProvider, scale);
    drainEvents();
    for (const auto& [name, widget] : widgets) {
      SCOPED_TRACE(name);
      EXPECT_NEAR(widget->font().pointSizeF(), base * scale, 0.01);
    }
  }
  // The fixed pixel sizes of the frame measure their scale against the scaled application font.
  EXPECT_EQ(home->sidebar()->mark()->font().pixelSize(), 9);
  app.reset();
  drainEvents();
  EXPECT_NEAR(QApplication::font().pointSizeF(), base, 0.01);
}

}  // namespace
}  // namespace varnel::test
