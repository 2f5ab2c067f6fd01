// The root's own locks with manual timers and clock: the idle lock, the background lock at
// resume, the retry while a call is going on, the update timer, and the post-unlock work whose
// steps each stand on their own.
#include <QDir>
#include <QKeyEvent>
#include <QPushButton>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QWindow>

#include "e2ee/message_cache_service.h"
#include "ui/root_app_fixture.h"
#include "ui/screens/signin/auth_screen_support.h"
#include "ui/screens/signin/vault_unlock_screen.h"
#include "ui/state/vault_lock.h"

namespace varnel::test {
namespace {

using Lifecycle = ui::MessengerApp::Lifecycle;

const std::string kIdleLockLine = "[Sperre] Tresor wird gesperrt (Inaktivität)";
const std::string kBackgroundLockLine = "[Sperre] Tresor wird gesperrt (Hintergrund)";
const std::string kPostponedIdleLine =
    "[Sperre] Sperre verschoben (Inaktivität) \u2013 Anruf läuft (CallPhase.active)";

class RootLockTest : public RootAppTest {
 protected:
  void SetUp() override {
    RootAppTest::SetUp();
    armBiometricGate();
  }
  // The root shows the vault unlock screen alone, the vault service is locked and signalling
  // was stopped once.
  void expectLockedBy(const std::string& line) {
    EXPECT_TRUE(locked());
    EXPECT_FALSE(secure->isAttached());
    EXPECT_EQ(app->route(), ui::MessengerApp::Route::vaultUnlock);
    EXPECT_EQ(firstRoute(), "vaultUnlockScreen");
    EXPECT_EQ(nav().depth(), 1);
    EXPECT_EQ(logged(line), 1) << line;
    EXPECT_EQ(calls->stops, 1);
  }
  // A second root over the same container, in a window of its own that it follows.
  ui::MessengerApp* rootInWindow(QWidget& host) {
    host.resize(900, 640);
    auto* layout = new QVBoxLayout(&host);
    layout->setContentsMargins(0, 0, 0, 0);
    app.reset();
    ui::MessengerApp::Options options;
    options.checkForUpdateAndPrompt = [](ui::ProviderContainer&, QWidget*) {
      return Task<void>::done();
    };
    auto* root = new ui::MessengerApp(container, std::move(options));
    layout->addWidget(root);
    return root;
  }
  void expectUnlocked() {
    EXPECT_FALSE(locked());
    EXPECT_TRUE(secure->isAttached());
    EXPECT_EQ(loggedPrefix("[Sperre] Tresor wird gesperrt"), 0);
    EXPECT_EQ(calls->stops, 0);
  }
};

TEST_F(RootLockTest, IdleLockAfterThePolicyTimeoutReturnsToTheFirstRoute) {
  start();
  EXPECT_EQ(calls->starts, 1);  // the post-unlock work of the start-up
  ASSERT_TRUE(app->idleTimerArmed());
  EXPECT_EQ(app->idleTimerDelayMs(), 5 * kMinute);
  nav().push(new QWidget);
  nav().push(new QWidget);

  advance(5 * kMinute - 1);
  expectUnlocked();
  advance(1);
  expectLockedBy(kIdleLockLine);
  EXPECT_FALSE(app->idleTimerArmed());
  // Nothing re-arms while locked.
  app->resetIdleTimer();
  EXPECT_FALSE(app->idleTimerArmed());
  setPolicy([&] {
    SecurityPolicy p = policy;
    p.app_lock_timeout_minutes = 1;
    return p;
  }());
  EXPECT_FALSE(app->idleTimerArmed());
}

TEST_F(RootLockTest, NoLockWhileLockedOrHidden) {
  // Started locked: no idle timer, and a due lock finds the vault locked.
  start(/*locked=*/true);
  EXPECT_EQ(calls->starts, 0);
  EXPECT_FALSE(app->idleTimerArmed());
  runTask(app->lockVault(ui::MessengerApp::kReasonIdle));
  EXPECT_EQ(calls->stops, 0);
  EXPECT_EQ(loggedPrefix("[Sperre]"), 0);

  // Unlocked: the post-unlock work starts signalling and the idle timer is armed.
  runTask(vault->unlockWithKeystoreKey());
  container->set(ui::vaultLockedProvider, false);
  drainEvents();
  EXPECT_EQ(calls->starts, 1);
  ASSERT_TRUE(app->idleTimerArmed());

  // Hidden: the idle timer is gone, so hours pass without a lock until the app comes back.
  app->handleLifecycle(Lifecycle::hidden);
  EXPECT_FALSE(app->idleTimerArmed());
  advance(60 * kMinute);
  expectUnlocked();
  app->handleLifecycle(Lifecycle::resumed);
  drainEvents();
  expectLockedBy(kBackgroundLockLine);
}

// What a stay in the background does at resume, with a lock timeout of 5 minutes.
struct BackgroundCase {
  const char* name;
  Lifecycle away;
  int64_t awayMicros;  // clock movement while away (negative: the clock went back)
  bool locks;
};

TEST_F(RootLockTest, BackgroundLockAtResume) {
  const BackgroundCase cases[] = {
      {"hidden 4 minutes", Lifecycle::hidden, 4 * 60'000'000LL, false},
      {"hidden just under the timeout", Lifecycle::hidden, 5 * 60'000'000LL - 1, false},
      {"hidden exactly the timeout", Lifecycle::hidden, 5 * 60'000'000LL, true},
      {"paused an hour", Lifecycle::paused, 3600'000'000LL, true},
      {"clock went back", Lifecycle::hidden, -1'000'000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    calls = std::make_shared<FakeCallHooks>();
    start();
    app->handleLifecycle(c.away);
    // A second notification does not move the recorded time.
    const std::optional<int64_t> since = app->backgroundSinceMicros();
    ASSERT_TRUE(since);
    clock->advanceMicros(c.awayMicros / 2);
    app->handleLifecycle(Lifecycle::hidden);
    EXPECT_EQ(app->backgroundSinceMicros(), since);
    clock->advanceMicros(c.awayMicros - c.awayMicros / 2);

    app->handleLifecycle(Lifecycle::resumed);
    drainEvents();
    EXPECT_FALSE(app->backgroundSinceMicros());
    if (c.locks) {
      expectLockedBy(kBackgroundLockLine);
    } else {
      // No lock: the idle timer starts again with the full timeout.
      expectUnlocked();
      ASSERT_TRUE(app->idleTimerArmed());
      EXPECT_EQ(app->idleTimerDelayMs(), 5 * kMinute);
      advance(5 * kMinute - 1);
      expectUnlocked();
      advance(1);
      expectLockedBy(kIdleLockLine);
    }
  }
}

TEST_F(RootLockTest, InactiveIsNotBackground) {
  start();
  advance(2 * kMinute);
  app->handleLifecycle(Lifecycle::inactive);
  EXPECT_FALSE(app->backgroundSinceMicros());
  EXPECT_TRUE(app->updateTimerRunning());
  // The idle timer keeps running from before.
  advance(3 * kMinute);
  expectLockedBy(kIdleLockLine);
}

TEST_F(RootLockTest, WithoutTimeoutNothingIsRecordedOrLocked) {
  policy.app_lock_timeout_minutes = 0;
  start();
  EXPECT_FALSE(app->lockAfterMs());
  EXPECT_FALSE(app->idleTimerArmed());
  app->handleLifecycle(Lifecycle::hidden);
  EXPECT_FALSE(app->backgroundSinceMicros());
  EXPECT_FALSE(app->updateTimerRunning());
  clock->advanceSeconds(-3600);  // not even a clock that went back locks
  app->handleLifecycle(Lifecycle::resumed);
  drainEvents();
  EXPECT_TRUE(app->updateTimerRunning());
  EXPECT_FALSE(app->idleTimerArmed());
  advance(24 * 60 * kMinute);
  expectUnlocked();
}

// A resume while the policy has no timeout still ends the stay in the background: the time of
// that stay must not count at a later resume once a timeout is back.
TEST_F(RootLockTest, AResumeWithoutTimeoutForgetsTheBackgroundTime) {
  start();
  app->handleLifecycle(Lifecycle::hidden);
  ASSERT_TRUE(app->backgroundSinceMicros());
  SecurityPolicy never = policy;
  never.app_lock_timeout_minutes = 0;
  setPolicy(never);
  app->handleLifecycle(Lifecycle::resumed);
  EXPECT_FALSE(app->backgroundSinceMicros());

  setPolicy(policy);
  // An hour in the foreground (the clock alone moves, so the idle timer does not fire), then a
  // second away.
  clock->advanceSeconds(3600);
  app->handleLifecycle(Lifecycle::hidden);
  clock->advanceSeconds(1);
  app->handleLifecycle(Lifecycle::resumed);
  drainEvents();
  expectUnlocked();
  EXPECT_EQ(app->idleTimerDelayMs(), 5 * kMinute);
}

TEST_F(RootLockTest, LockDuringACallIsPostponedUntilTheCallIsIdle) {
  start();
  calls->setPhase(kActive);
  advance(5 * kMinute);
  EXPECT_EQ(logged(kPostponedIdleLine), 1);
  EXPECT_FALSE(locked());
  EXPECT_EQ(app->idleTimerDelayMs(), ui::MessengerApp::kLockRetryMs);
  // Every 30 seconds while the call lasts.
  advance(30'000);
  advance(30'000);
  EXPECT_EQ(logged(kPostponedIdleLine), 3);
  expectUnlocked();

  calls->setPhase(kIdle);
  advance(29'999);
  EXPECT_FALSE(locked());
  advance(1);
  expectLockedBy(kIdleLockLine);
  EXPECT_EQ(logged(kPostponedIdleLine), 3);
}

TEST_F(RootLockTest, InputDuringAPostponedLockRestoresTheFullTimeout) {
  start();
  auto* field = new QLineEdit;
  nav().push(field);
  drainEvents();
  field->setFocus();
  calls->setPhase(kActive);
  advance(5 * kMinute);
  ASSERT_EQ(app->idleTimerDelayMs(), ui::MessengerApp::kLockRetryMs);

  // A click anywhere: the retry becomes an idle timer of the full timeout.
  QTest::mouseClick(field, Qt::LeftButton);
  EXPECT_EQ(app->idleTimerDelayMs(), 5 * kMinute);
  calls->setPhase(kIdle);
  advance(30'000);
  expectUnlocked();

  // A key press does too, and still reaches the focused field; a release or a repeat does not
  // count.
  advance(2 * kMinute);
  QTest::keyClick(field, Qt::Key_A);
  EXPECT_EQ(field->text(), "a");
  advance(5 * kMinute - 1);
  expectUnlocked();
  QKeyEvent repeat(QEvent::KeyPress, Qt::Key_B, Qt::NoModifier, "b", /*autorep=*/true);
  EXPECT_FALSE(app->onKeyEvent(repeat));
  QKeyEvent release(QEvent::KeyRelease, Qt::Key_B, Qt::NoModifier, "b");
  EXPECT_FALSE(app->onKeyEvent(release));
  advance(1);
  expectLockedBy(kIdleLockLine);
}

// A dialog that will not be dismissed swallows Escape and input meant for the pages under it;
// such a key is still input of the user at the keyboard.
TEST_F(RootLockTest, KeysADialogSwallowsStillReArmTheIdleTimer) {
  start();
  auto* content = new QLineEdit;
  auto dialog = ui::showDialog(&nav(), content, ui::DialogOptions{/*barrierDismissible=*/false});
  drainEvents();
  ASSERT_EQ(nav().dialogs().topContent(), content);
  QWindow* window = app->windowHandle();
  ASSERT_NE(window, nullptr);

  advance(4 * kMinute);
  QTest::keyClick(window, Qt::Key_Escape);
  EXPECT_EQ(nav().dialogs().topContent(), content);  // still open
  advance(4 * kMinute);
  expectUnlocked();

  // Focus left on a page under the dialog: its keys are swallowed, and count all the same.
  auto* under = new QLineEdit(nav().firstRoute());
  under->show();
  under->setFocus();
  drainEvents();
  QTest::keyClick(window, Qt::Key_X);
  EXPECT_TRUE(under->text().isEmpty());
  advance(4 * kMinute);
  expectUnlocked();
  advance(kMinute);
  expectLockedBy(kIdleLockLine);
}

TEST_F(RootLockTest, WheelReArmsAndHidingCancelsAPostponedLock) {
  start();
  calls->setPhase(kActive);
  advance(5 * kMinute);
  ASSERT_EQ(app->idleTimerDelayMs(), ui::MessengerApp::kLockRetryMs);
  QWidget* page = nav().firstRoute();
  QWheelEvent wheel(QPointF(5, 5), page->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, 120),
                    Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(page, &wheel);
  EXPECT_EQ(app->idleTimerDelayMs(), 5 * kMinute);

  advance(5 * kMinute);
  ASSERT_EQ(app->idleTimerDelayMs(), ui::MessengerApp::kLockRetryMs);
  app->handleLifecycle(Lifecycle::hidden);
  EXPECT_FALSE(app->idleTimerArmed());
  advance(60'000);
  EXPECT_EQ(logged(kPostponedIdleLine), 2);
  // Back within the timeout, still in the call: the full idle timer, not the retry.
  clock->setMicros(*app->backgroundSinceMicros() + 60'000'000);
  app->handleLifecycle(Lifecycle::resumed);
  EXPECT_EQ(app->idleTimerDelayMs(), 5 * kMinute);
}

TEST_F(RootLockTest, BackgroundLockDuringACallIsPostponedWithItsReason) {
  start();
  calls->setPhase(kActive);
  app->handleLifecycle(Lifecycle::hidden);
  clock->advanceSeconds(600);
  app->handleLifecycle(Lifecycle::resumed);
  drainEvents();
  EXPECT_EQ(
      logged("[Sperre] Sperre verschoben (Hintergrund) \u2013 Anruf läuft (CallPhase.active)"), 1);
  calls->setPhase(kIdle);
  advance(30'000);
  expectLockedBy(kBackgroundLockLine);
}

TEST_F(RootLockTest, LoweringThePolicyTimeoutReArmsAtOnce) {
  policy.app_lock_timeout_minutes = 10;
  start();
  EXPECT_EQ(app->idleTimerDelayMs(), 10 * kMinute);
  advance(kMinute);
  SecurityPolicy lower = policy;
  lower.app_lock_timeout_minutes = 2;
  setPolicy(lower);
  EXPECT_EQ(app->idleTimerDelayMs(), 2 * kMinute);
  // Another change of the policy that keeps the timeout leaves the timer alone.
  advance(kMinute);
  SecurityPolicy other = lower;
  other.pin_length = 6;
  setPolicy(other);
  EXPECT_EQ(app->idleTimerDelayMs(), 2 * kMinute);
  // Due two minutes after the change to 2, not after this one.
  advance(kMinute);
  expectLockedBy(kIdleLockLine);
}

TEST_F(RootLockTest, UpdateTimerTicksEvery15SecondsAndStopsWhileHidden) {
  start();
  EXPECT_TRUE(app->updateTimerRunning());
  EXPECT_EQ(updates->checks, 0);  // set-up starts the timer only
  advance(15'000);
  EXPECT_EQ(updates->checks, 1);
  advance(30'000);
  EXPECT_EQ(updates->checks, 3);

  app->handleLifecycle(Lifecycle::hidden);
  EXPECT_FALSE(app->updateTimerRunning());
  advance(60'000);
  EXPECT_EQ(updates->checks, 3);
  app->handleLifecycle(Lifecycle::inactive);
  EXPECT_FALSE(app->updateTimerRunning());
  // Resume: one check at once, then the timer again.
  app->handleLifecycle(Lifecycle::resumed);
  drainEvents();
  EXPECT_EQ(updates->checks, 4);
  EXPECT_TRUE(app->updateTimerRunning());
  advance(15'000);
  EXPECT_EQ(updates->checks, 5);
  for (Lifecycle stop : {Lifecycle::paused, Lifecycle::detached}) {
    app->handleLifecycle(Lifecycle::resumed);
    app->handleLifecycle(stop);
    EXPECT_FALSE(app->updateTimerRunning()) << ui::MessengerApp::lifecycleName(stop);
  }

  // Becoming authenticated checks once.
  const int before = updates->checks;
  setAuth(AuthStatus::loading);
  setAuth(AuthStatus::authenticated);
  drainEvents();
  EXPECT_EQ(updates->checks, before + 1);
}

TEST_F(RootLockTest, AKnownUpdateStopsTheTimerForGood) {
  start();
  UpdateInfo info;
  info.version = "9.9.9";
  updates->answer = info;
  advance(15'000);
  EXPECT_EQ(updates->checks, 1);
  ASSERT_TRUE(container->read(ui::updateInfoProvider));
  EXPECT_EQ(container->read(ui::updateInfoProvider)->version, "9.9.9");
  EXPECT_FALSE(app->updateTimerRunning());
  app->handleLifecycle(Lifecycle::hidden);
  app->handleLifecycle(Lifecycle::resumed);
  drainEvents();
  EXPECT_EQ(updates->checks, 2);  // the resume's one check
  EXPECT_FALSE(app->updateTimerRunning());
  // A check without an update forgets the known one.
  updates->answer.reset();
  runTask(app->runUpdateCheck());
  EXPECT_FALSE(container->read(ui::updateInfoProvider));
}

TEST_F(RootLockTest, TearDownCancelsEveryTimer) {
  start();
  EXPECT_EQ(timers->pending(), 2u);  // idle and update timer
  app.reset();
  EXPECT_EQ(timers->pending(), 0u);
}

// ---- Post-unlock work ------------------------------------------------------------------------

// A box of an earlier release under another key, so the migration cannot open it.
void plantUnreadableLegacyBox() {
  KestStorage legacy("messenger_storage", Bytes(32, 0x77));
  runTask(legacy.write("messenger/settings/theme_mode", "dark"));
  runTask(legacy.flush());
  runTask(legacy.close());
}

class RootAfterUnlockTest : public RootAppTest {
 protected:
  void SetUp() override {
    RootAppTest::SetUp();
    armBiometricGate();
    policy.local_passphrase_mode = PassphraseMode::strict;
    policy.local_retention_days = 30;
    // The cache's settings box fails its first change: the prune's bookkeeping write.
    cacheSettings = std::make_shared<MemoryBox>();
    auto storage = std::make_shared<StorageService>(cacheSettings, std::make_shared<MemoryBox>());
    // Signed in, so the prune gets as far as its bookkeeping.
    storage->setCurrentUserId("u1");
    cache = std::make_shared<MessageCacheService>(storage, nullptr,
                                                  MessageCacheService::GroupMembersLookup{}, clock);
    extraOverrides.push_back(ui::messageCacheServiceProvider.overrideWithValue(cache));
  }

  void expectEveryStepRan() {
    EXPECT_EQ(loggedPrefix("[Sperre] Übernahme der Alt-Box nach dem Entsperren fehlgeschlagen: "),
              1);
    EXPECT_EQ(logged("[Sperre] Bereinigung des Nachrichten-Caches fehlgeschlagen: injected storage "
                     "failure"),
              1);
    EXPECT_EQ(calls->starts, 1);
    EXPECT_TRUE(app->idleTimerArmed());
    EXPECT_EQ(prompts.count("passphrase"), 1);
  }

  std::shared_ptr<MemoryBox> cacheSettings;
  std::shared_ptr<MessageCacheService> cache;
};

TEST_F(RootAfterUnlockTest, FailingStepsOfTheStartUpDoNotSkipTheLaterOnes) {
  plantUnreadableLegacyBox();
  cacheSettings->failAtStep(1);
  // Signed in already, so the prompt at the end of the start-up has its moment.
  signedInAtStart = true;
  start(/*locked=*/false, /*pendingPassphrase=*/true);
  expectEveryStepRan();
  EXPECT_EQ(prompts.over.back(), "homeScreen");
}

TEST_F(RootAfterUnlockTest, FailingStepsAfterAnUnlockDoNotSkipTheLaterOnes) {
  signedInAtStart = true;
  start(/*locked=*/true, /*pendingPassphrase=*/true);
  EXPECT_EQ(prompts.count("passphrase"), 1);  // the settings loading's
  prompts = {};
  plantUnreadableLegacyBox();
  cacheSettings->failAtStep(1);
  calls->failStart = true;
  runTask(vault->unlockWithKeystoreKey());
  container->set(ui::vaultLockedProvider, false);
  drainEvents();
  expectEveryStepRan();
  EXPECT_EQ(loggedPrefix("[Sperre] Start der Anrufsignalisierung fehlgeschlagen: "), 1);
  EXPECT_EQ(app->route(), ui::MessengerApp::Route::home);
}

// A damaged display setting costs that setting alone: the settings after it, the post-unlock
// work, the idle timer and the passphrase prompt still follow.
TEST_F(RootAfterUnlockTest, ADamagedStoredSettingDoesNotSkipTheRestOfTheStartUp) {
  StorageService writer(settings, secure);
  runTask(settings->write(StorageService::settingsKey(settings_key::kTextScale), "large"));
  runTask(writer.saveThemeMode("dark"));
  runTask(writer.saveSidebarPosition("right"));
  runTask(writer.saveServerUrl("https://chat.example.org"));
  signedInAtStart = true;
  start(/*locked=*/false, /*pendingPassphrase=*/true);
  EXPECT_DOUBLE_EQ(container->read(ui::textScaleProvider), 1.0);
  EXPECT_EQ(container->read(ui::themeModeProvider), ui::ThemeMode::dark);
  EXPECT_EQ(container->read(ui::sidebarPositionProvider), SidebarPosition::right);
  EXPECT_EQ(container->read(ui::serverUrlProvider), "https://chat.example.org");
  EXPECT_EQ(calls->starts, 1);
  EXPECT_TRUE(app->idleTimerArmed());
  EXPECT_EQ(prompts.count("passphrase"), 1);
  EXPECT_EQ(prompts.count("update"), 1);
  EXPECT_EQ(loggedPrefix("[Sperre] Einstellung konnte nicht geladen werden: "), 1);
}

TEST_F(RootAfterUnlockTest, MigrationAndPruneRunOncePerUnlockAndThePruneAtMostHourly) {
  {
    // A readable legacy box under the keystore key is moved into the new boxes.
    KestStorage legacy("messenger_storage", keystoreKey);
    runTask(legacy.write("messenger/settings/sidebar_position", "right"));
    runTask(legacy.flush());
    runTask(legacy.close());
  }
  start();
  EXPECT_EQ(logged("[Vault] Alt-Box gefunden \u2013 übernehme Bestand in die neuen Boxen"), 1);
  EXPECT_FALSE(kest::Kest().boxExists("messenger_storage"));
  const auto pruneWrites = [&] {
    int n = 0;
    for (const auto& call : cacheSettings->calls) n += call.rfind("write ", 0) == 0;
    return n;
  };
  EXPECT_EQ(pruneWrites(), 1);
  EXPECT_EQ(calls->starts, 1);

  // Lock and unlock twice within the hour: no second prune.
  advance(5 * kMinute);
  ASSERT_TRUE(locked());
  runTask(vault->unlockWithKeystoreKey());
  container->set(ui::vaultLockedProvider, false);
  drainEvents();
  EXPECT_EQ(pruneWrites(), 1);
  EXPECT_EQ(calls->starts, 2);
  // An hour and a bit later it prunes again.
  advance(5 * kMinute);
  clock->advanceSeconds(3600);
  runTask(vault->unlockWithKeystoreKey());
  container->set(ui::vaultLockedProvider, false);
  drainEvents();
  EXPECT_EQ(pruneWrites(), 2);
}

// The window the root lives in: hiding or minimising it counts as hidden, showing it again as
// resumed (with the application active).
// Closing the window quits the app: during a call the close waits for the hang-up, then the
// window closes; without a call it closes at once.
TEST_F(RootLockTest, ClosingTheWindowDuringACallHangsUpFirst) {
  start();
  auto host = std::make_unique<QWidget>();
  rootInWindow(*host);
  host->show();
  drainEvents();

  calls->setPhase(kActive);
  calls->holdLeave = true;
  EXPECT_FALSE(host->close());
  EXPECT_FALSE(host->close()) << "a second close waits for the same hang-up";
  drainEvents();
  EXPECT_TRUE(host->isVisible());
  EXPECT_EQ(calls->leaves, 1);
  calls->setPhase(kIdle);
  calls->leaveDone();
  drainEvents();
  EXPECT_FALSE(host->isVisible());

  host->show();
  drainEvents();
  EXPECT_TRUE(host->close());
  EXPECT_EQ(calls->leaves, 1);
  host.reset();
}

TEST_F(RootLockTest, HidingAndMinimisingTheWindowCountAsBackground) {
  start();
  auto host = std::make_unique<QWidget>();
  ui::MessengerApp* followed = rootInWindow(*host);
  host->show();
  QApplication::setActiveWindow(host.get());
  drainEvents();
  if (QGuiApplication::applicationState() != Qt::ApplicationActive) {
    GTEST_SKIP() << "the platform reports no active application";
  }
  const int checks = updates->checks;
  ASSERT_FALSE(followed->backgroundSinceMicros());

  host->hide();
  drainEvents();
  EXPECT_TRUE(followed->backgroundSinceMicros());
  EXPECT_FALSE(followed->updateTimerRunning());
  host->show();
  QApplication::setActiveWindow(host.get());
  drainEvents();
  EXPECT_FALSE(followed->backgroundSinceMicros());
  EXPECT_TRUE(followed->updateTimerRunning());
  EXPECT_EQ(updates->checks, checks + 1);

  host->showMinimized();
  drainEvents();
  EXPECT_TRUE(followed->backgroundSinceMicros());
  clock->advanceSeconds(600);
  host->showNormal();
  QApplication::setActiveWindow(host.get());
  drainEvents();
  EXPECT_TRUE(locked());
  EXPECT_EQ(logged(kBackgroundLockLine), 1);
  host.reset();
}

TEST(RootLifecycleMapping, WindowAndApplicationStates) {
  using App = ui::MessengerApp;
  struct Case {
    bool visible, minimised;
    Qt::ApplicationState state;
    Lifecycle expected;
  };
  const Case cases[] = {
      {true, false, Qt::ApplicationActive, Lifecycle::resumed},
      {true, false, Qt::ApplicationInactive, Lifecycle::inactive},
      {true, false, Qt::ApplicationHidden, Lifecycle::hidden},
      {true, false, Qt::ApplicationSuspended, Lifecycle::paused},
      {false, false, Qt::ApplicationActive, Lifecycle::hidden},
      {true, true, Qt::ApplicationActive, Lifecycle::hidden},
      {true, true, Qt::ApplicationInactive, Lifecycle::hidden},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(App::lifecycleFor(c.visible, c.minimised, c.state), c.expected)
        << c.visible << c.minimised << c.state;
  }
}

// Pictures of the screens a test reached, to be looked at (test-artifacts/locking/).
void saveShot(QWidget& w, const QString& name) {
  const QString dir = QString(VARNEL_TEST_ARTIFACTS_DIR) + "/locking";
  QDir().mkpath(dir);
  EXPECT_TRUE(w.grab().save(dir + "/" + name));
}

ui::VaultUnlockScreen* unlockScreen(ui::Navigator& nav) {
  return dynamic_cast<ui::VaultUnlockScreen*>(nav.firstRoute());
}

// The timers count awake time only: after a suspend the wall clock decides, at the first input.
TEST_F(RootLockTest, ASuspendLongerThanTheTimeoutLocksAtTheFirstInput) {
  start();
  QWindow* window = app->windowHandle();
  ASSERT_NE(window, nullptr);
  advance(2 * kMinute);
  // A short sleep: the input re-arms as usual.
  clock->advanceMicros(2 * 60'000'000LL);
  QTest::keyClick(window, Qt::Key_X);
  drainEvents();
  expectUnlocked();
  EXPECT_EQ(app->idleTimerDelayMs(), 5 * kMinute);
  // A long one: the first key after the wake locks.
  clock->advanceMicros(6 * 60'000'000LL);
  expectUnlocked();
  QTest::keyClick(window, Qt::Key_X);
  drainEvents();
  expectLockedBy(kIdleLockLine);
}

// A policy that turned strict over a vault kept by the biometric gate alone: the gate is still
// the way in, through the screen's own button.
// The idle lock meets a box that will not close: the vault stays open, so the screens stay with
// it (no unlock screen over an open vault), the user is told why, signalling comes back and the
// next idle period tries again.
TEST_F(RootLockTest, AFailedIdleLockKeepsTheScreensWithTheOpenVault) {
  start();
  setAuth(AuthStatus::authenticated);
  drainEvents();
  auto box = std::make_shared<MemoryBox>();
  runTask(secure->attach(box));
  runTask(secure->write("messenger/u1/probe", "kept"));
  box->refuseClose = true;
  nav().push(new QWidget);
  advance(5 * kMinute);
  EXPECT_FALSE(locked());
  EXPECT_TRUE(secure->isAttached());
  EXPECT_EQ(app->route(), ui::MessengerApp::Route::home);
  EXPECT_EQ(firstRoute(), "homeScreen");
  EXPECT_EQ(nav().depth(), 2);
  EXPECT_EQ(logged(kIdleLockLine), 1);
  EXPECT_EQ(calls->stops, 1);
  EXPECT_EQ(calls->starts, 2);
  const QStringList told = nav().snackBars().history();
  ASSERT_EQ(told.size(), 1);
  EXPECT_TRUE(told.front().startsWith("The vault could not be locked: ")) << told.front().toStdString();
  EXPECT_TRUE(app->idleTimerArmed());
  EXPECT_EQ(runTask(secure->read("messenger/u1/probe")), "kept");
  saveShot(*app, "idle_lock_failed.png");

  // Once the box closes again, the next idle period locks.
  box->refuseClose = false;
  advance(5 * kMinute);
  EXPECT_TRUE(locked());
  EXPECT_FALSE(secure->isAttached());
  EXPECT_EQ(app->route(), ui::MessengerApp::Route::vaultUnlock);
}

TEST_F(RootLockTest, StrictPolicyOverAGateOnlyVaultOpensThroughTheBiometricButton) {
  start();
  runTask(secure->write("messenger/u1/probe", "kept"));
  SecurityPolicy strict = policy;
  strict.local_passphrase_mode = PassphraseMode::strict;
  setPolicy(strict);
  advance(5 * kMinute);
  expectLockedBy(kIdleLockLine);
  ui::VaultUnlockScreen* screen = unlockScreen(nav());
  ASSERT_NE(screen, nullptr);
  runTask(screen->startLoad());
  drainEvents();
  EXPECT_TRUE(screen->biometricButton()->isVisibleTo(app.get()));
  EXPECT_TRUE(screen->biometricButton()->isEnabled());
  saveShot(*app, "strict_gate_only_unlock.png");

  keychain.presenceRefused = false;
  screen->biometricButton()->click();
  drainEvents();
  EXPECT_FALSE(locked());
  EXPECT_TRUE(secure->isAttached());
  EXPECT_NE(app->route(), ui::MessengerApp::Route::vaultUnlock);
  EXPECT_EQ(runTask(secure->read("messenger/u1/probe")), "kept");
}

// Neither a passphrase nor an armed gate (always so on Linux): a lock would leave the discard
// of all data as the only way on.
class RootWithoutUnlockStepTest : public RootAppTest {};

TEST_F(RootWithoutUnlockStepTest, IdleAndBackgroundLocksAreNotAppliedUnderAnyPolicy) {
  start();
  runTask(secure->write("messenger/u1/probe", "kept"));
  for (PassphraseMode mode : {PassphraseMode::off, PassphraseMode::strict}) {
    SCOPED_TRACE(static_cast<int>(mode));
    SecurityPolicy p = policy;
    p.local_passphrase_mode = mode;
    setPolicy(p);
    drainEvents();
    app->resetIdleTimer();
    advance(5 * kMinute);
    EXPECT_FALSE(locked());
    EXPECT_NE(app->route(), ui::MessengerApp::Route::vaultUnlock);
    app->handleLifecycle(Lifecycle::hidden);
    clock->advanceMicros(60 * 60'000'000LL);
    app->handleLifecycle(Lifecycle::resumed);
    drainEvents();
    EXPECT_FALSE(locked());
  }
  EXPECT_TRUE(secure->isAttached());
  EXPECT_EQ(loggedPrefix("[Sperre] Tresor wird gesperrt"), 0);
  EXPECT_EQ(loggedPrefix("[Sperre] Sperre nicht angewendet (Inaktivität)"), 2);
  EXPECT_EQ(loggedPrefix("[Sperre] Sperre nicht angewendet (Hintergrund)"), 2);
  EXPECT_EQ(calls->stops, 0);
  EXPECT_EQ(runTask(secure->read("messenger/u1/probe")), "kept");
}

// A lock that comes from elsewhere (the settings' "Lock now") over such a vault: the unlock
// screen offers to open it with the keychain key, and its button gets the user back in with all
// data; the discard is not the only way on.
TEST_F(RootWithoutUnlockStepTest, TheUnlockScreenOpensAVaultWithoutUnlockStepWithTheKeychainKey) {
  start();
  runTask(secure->write("messenger/u1/probe", "kept"));
  const ui::VaultLockOutcome outcome = runTask(ui::lockVaultForScreens(*container));
  EXPECT_TRUE(outcome.locked);
  EXPECT_FALSE(outcome.error);
  EXPECT_FALSE(secure->isAttached());
  ASSERT_EQ(app->route(), ui::MessengerApp::Route::vaultUnlock);
  ui::VaultUnlockScreen* screen = unlockScreen(nav());
  ASSERT_NE(screen, nullptr);
  runTask(screen->startLoad());
  drainEvents();
  // Nothing opened it by itself; the screen says how.
  EXPECT_TRUE(locked());
  ASSERT_TRUE(screen->keychainUnlockButton()->isVisibleTo(app.get()));
  EXPECT_EQ(screen->keychainUnlockButton()->text(), "Unlock with this device's keychain");
  EXPECT_FALSE(screen->biometricButton()->isVisibleTo(app.get()));
  saveShot(*app, "no_unlock_step_locked.png");

  screen->keychainUnlockButton()->click();
  drainEvents();
  EXPECT_FALSE(locked());
  EXPECT_TRUE(secure->isAttached());
  EXPECT_EQ(app->route(), ui::MessengerApp::Route::login);
  EXPECT_EQ(runTask(secure->read("messenger/u1/probe")), "kept");
  EXPECT_EQ(loggedPrefix("[Vault] Lokaler Bestand"), 0);
  saveShot(*app, "no_unlock_step_after_unlock.png");
}

}  // namespace
}  // namespace varnel::test
