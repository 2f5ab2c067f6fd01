// The security page over real boxes and the in-process test server: the local security card's
// sentences and buttons for each policy, the immediate lock, the removal of a remembered login,
// the devices card with this device, a stale one and a removal, and the deletion of the local
// message history.
#include <QDateTime>

#include "integration/support/server_fixture.h"
#include "server/device_identity_service.h"
#include "e2ee/message_cache_service.h"
#include "storage/storage_service.h"
#include "ui/home_fixture.h"
#include "ui/screens/settings/devices_card.h"
#include "ui/screens/settings/local_security_card.h"
#include "ui/screens/settings/settings_harness.h"

namespace varnel::ui {
namespace {

using test::click;
using test::only;
using test::runTask;
using test::SettingsInstallation;
using test::SettingsWindow;
using test::waitUntil;

// Its 20 characters clear the minimum of 10 that policy() sets and that the enablePassphrase calls
// below pass, so enabling it is not refused for its length.
constexpr const char* kPassphrase = "lange geheime Phrase";

// The server takes a device's last contact as text, so the age is counted back from the present in
// UTC. Counting from now keeps the tests independent of the day they run: 40 days stays beyond the
// thirty-day limit and 2 days stays within it.
std::string isoDaysAgo(int days) {
  return QDateTime::currentDateTimeUtc().addDays(-days).toString(Qt::ISODateWithMs).toStdString();
}

// The defaults describe a policy without limits: the card words 0 days as no time limit for
// messages and 0 minutes as automatic locking disabled. A test that needs one of the limits passes
// it explicitly.
SecurityPolicy policy(PassphraseMode mode, bool biometric = false, int64_t days = 0,
                      int64_t minutes = 0) {
  SecurityPolicy p;
  p.local_passphrase_mode = mode;
  p.require_biometric_unlock = biometric;
  p.local_retention_days = days;
  p.app_lock_timeout_minutes = minutes;
  p.min_passphrase_length = 10;
  return p;
}

TEST(DevicesCardRulesTest, StaleAfterThirtyDaysLocalTimeNamesAndIcons) {
  // Microseconds, the unit of kStaleAfterMicros. The time is fixed and handed to isStale, so the
  // boundary cases below can be exact to one microsecond.
  const int64_t now = 1'741'338'300'000'000;
  struct Stale {
    int64_t lastSeen;
    bool stale;
  };
  // The limit itself still counts as fresh: an age of exactly kStaleAfterMicros is not stale, one
  // microsecond more is. A last contact one day in the future (86'400'000'000 microseconds) gives
  // a negative age and is not stale, while 0 is.
  for (const Stale c : {Stale{now, false}, Stale{now - DevicesCard::kStaleAfterMicros, false},
                        Stale{now - DevicesCard::kStaleAfterMicros - 1, true},
                        Stale{now + 86'400'000'000, false}, Stale{0, true}}) {
    EXPECT_EQ(DevicesCard::isStale(c.lastSeen, now), c.stale) << now - c.lastSeen;
  }
  // The expected text is local time, so the input is built from local time as well and then turned
  // into microseconds since the epoch. With a fixed epoch value the test would pass in one time
  // zone only.
  const QDateTime local(QDate(2025, 3, 7), QTime(9, 5), Qt::LocalTime);
  EXPECT_EQ(DevicesCard::formatLastSeen(local.toMSecsSinceEpoch() * 1000), "07.03.2025 09:05");
  // Seconds and fractions are cut, not rounded: 23:59:59 plus 999 microseconds still reads 23:59
  // and does not move into the next year.
  const QDateTime late(QDate(2024, 12, 31), QTime(23, 59, 59), Qt::LocalTime);
  EXPECT_EQ(DevicesCard::formatLastSeen(late.toMSecsSinceEpoch() * 1000 + 999), "31.12.2024 23:59");

  struct Shown {
    const char* displayName;
    const char* platform;
    const char* name;
    Icon icon;
  };
  // An empty display name falls back to the platform's text, so "" on "windows" is shown as
  // "windows". The icon depends on the platform alone; "web" and an empty platform both get the
  // unknown-device icon.
  for (const Shown c :
       {Shown{"", "windows", "windows", Icon::laptop}, Shown{"Büro", "macos", "Büro", Icon::laptop},
        Shown{"Tab", "linux", "Tab", Icon::laptop},
        Shown{"P", "android", "P", Icon::smartphoneWide},
        Shown{"I", "ios", "I", Icon::smartphoneWide}, Shown{"", "web", "web", Icon::unknownDevice},
        Shown{"X", "", "X", Icon::unknownDevice}}) {
    RemoteDevice d;
    d.deviceId = "d";
    d.displayName = c.displayName;
    d.platform = c.platform;
    EXPECT_EQ(DevicesCard::shownName(d), QString::fromUtf8(c.name));
    EXPECT_EQ(DevicesCard::platformIcon(c.platform), c.icon) << c.platform;
  }
}

// A secure box whose closing fails, so the vault's lock fails with it.
class UnclosableBox final : public BoxStorage {
 public:
  Task<std::optional<std::string>> read(std::string key) override {
    auto it = m_entries.find(key);
    co_return it == m_entries.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  Task<void> write(std::string key, std::string value) override {
    m_entries[key] = value;
    co_return;
  }
  Task<void> remove(std::string key) override {
    m_entries.erase(key);
    co_return;
  }
  // A key shorter than the prefix does not match, and an empty prefix matches every key.
  Task<std::vector<std::string>> listKeys(std::string prefix) override {
    std::vector<std::string> keys;
    for (const auto& [k, v] : m_entries) {
      if (k.compare(0, prefix.size(), prefix) == 0) keys.push_back(k);
    }
    co_return keys;
  }
  Task<void> flush() override { co_return; }
  // This is an ordinary function, not a coroutine, since its body has no co_return: the exception
  // leaves the call itself, before there is a task to await. The entries are untouched by it,
  // which the probe at the end of the test below relies on.
  Task<void> close() override { throw test::InjectedFailure(); }

 private:
  std::map<std::string, std::string> m_entries;
};

// "Lock now" whose lock fails: the flag stays unset, the pages stay, the vault stays open and
// usable, and the button can be pressed again.
TEST(LocalSecurityCardLockTest, ALockThatFailsChangesNothingElse) {
  auto sodium = std::make_shared<SodiumProvider>();
  sodium->init();
  auto secure = std::make_shared<SwitchableStorageBackend>();
  // The box is attached by hand and the vault is never unlocked here, so the switchable store
  // holds exactly the box whose close throws.
  runTask(secure->attach(std::make_shared<UnclosableBox>()));
  auto settings = std::make_shared<test::MemoryBox>();
  auto vault = std::make_shared<LocalVaultService>(settings, sodium, secure, Bytes(32, 0x5a));
  // The fixture's container gets this vault in place of its own, and the flag starts as unlocked,
  // so a flag that is still false after the click means the failed lock did not set it.
  test::HomeFixture f({localVaultServiceProvider.overrideWithValue(vault),
                       securityPolicyProvider.overrideWithInitial(policy(PassphraseMode::strict)),
                       vaultLockedProvider.overrideWithInitial(false)});
  SettingsWindow w(*f.container, {860, 1500});
  // The overview goes underneath the security page, giving a depth of 3 with the first route. A
  // lock that succeeds returns to the first route, so an unchanged depth shows that no page was
  // popped.
  w.open();
  SettingsScreen* page = w.open(SettingsSection::security);
  auto* card = only<LocalSecurityCard>(page);
  // The card finds out its state asynchronously; which buttons are visible is only meaningful once
  // it has settled.
  ASSERT_TRUE(waitUntil([&] { return card->settled(); }));
  ASSERT_TRUE(card->lockButton()->isVisible());
  click(card->lockButton());
  test::drainEvents();
  EXPECT_FALSE(f.container->read(vaultLockedProvider));
  EXPECT_EQ(w.navigator->depth(), 3);
  EXPECT_EQ(w.top(), page);
  EXPECT_FALSE(card->lockButton()->busy());
  EXPECT_TRUE(card->lockButton()->isEnabled());
  EXPECT_TRUE(secure->isAttached());
  // Being attached is not enough: a write and a read through the switchable store show that it
  // still passes calls on to the box after the failed close.
  runTask(secure->write("messenger/u1/probe", "still open"));
  EXPECT_EQ(runTask(secure->read("messenger/u1/probe")), "still open");
}

// Runs the security page against the in-process server with one signed-in account. A test calls
// install() first, which builds the installation and its window, then prepares storage or server
// state, and opens the page last so that its first load sees that state.
class SettingsSecurityTest : public test::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    m_userId = createAccountAndLogin("owner@example.org", "pa55word-long");
  }
  // The window refers to the installation's container and so goes first. Both are dropped here and
  // not left to the member destructors, because those run only after the base fixture has been
  // torn down, while closing an installation still runs tasks.
  void TearDown() override {
    m_window.reset();
    m_install.reset();
    ServerTest::TearDown();
  }

  // Can be called repeatedly in one test. The old window and installation are reset before the new
  // ones are built, since a plain assignment would construct the new object while the old one
  // still lives. The server and the account stay, so devices registered earlier are still there
  // after a second call.
  void install(SecurityPolicy p, const QString& language = "en") {
    m_window.reset();
    m_install.reset();
    m_install = std::make_unique<SettingsInstallation>(m_api, p);
    // The storage keeps data per user: without this id it refuses work such as deleting the
    // history, so it is set before any page can ask for it.
    m_install->storage()->setCurrentUserId(m_userId);
    ProviderContainer& c = *m_install->container;
    // The language is chosen before the window exists, because the window sets English when it
    // finds none.
    runTask(c.notifier(localeProvider)->setLocale(Locale{language.toStdString(), {}}));
    m_window = std::make_unique<SettingsWindow>(c, QSize{860, 1500});
  }
  ProviderContainer& container() { return *m_install->container; }
  // Waits for the local security card only. The devices card loads its list separately, so tests
  // that look at it wait for loading() to end themselves. The check is an EXPECT because an ASSERT
  // cannot be used in a function that returns a value.
  SettingsScreen* openSecurity() {
    SettingsScreen* page = m_window->open(SettingsSection::security);
    auto* card = only<LocalSecurityCard>(page);
    EXPECT_TRUE(waitUntil([&] { return card->settled(); }));
    return page;
  }
  // Registers this installation's device with the server and returns its id. Without the
  // registration the server's list lacks this device, and the devices card treats such a list as a
  // failed load.
  std::string ownDeviceId() {
    auto devices = container().read(deviceIdentityServiceProvider);
    runTask(devices->registerWithServer());
    return runTask(devices->deviceId());
  }

  std::string m_userId;
  // Declared before the window so that the window, which uses its container, is destroyed first.
  std::unique_ptr<SettingsInstallation> m_install;
  std::unique_ptr<SettingsWindow> m_window;
};

TEST_F(SettingsSecurityTest, LocalSecurityCardFollowsThePolicyAndThePassphrase) {
  // The field passphrase says whether the test sets one on the vault; lock and change are the
  // expected visibility of the two buttons.
  struct Case {
    const char* name;
    SecurityPolicy policy;
    bool passphrase;
    bool lock;
    bool change;
    const char* passphraseLine;
  };
  // The policy and the vault's own state both count. With the policy off, a required biometric
  // unlock brings the lock button but not the change button, and a kept passphrase brings both.
  // The strict policy shows both even though no passphrase was set. The last case must keep its
  // passphrase, since the checks after the loop go on with its vault.
  const Case cases[] = {
      {"off", policy(PassphraseMode::off), false, false, false, "No passphrase protection."},
      {"off, biometric required", policy(PassphraseMode::off, true), false, true, false,
       "No passphrase protection."},
      {"off, passphrase kept", policy(PassphraseMode::off), true, true, true,
       "This vault is still protected by your passphrase, even though the server does not "
       "require one."},
      {"strict", policy(PassphraseMode::strict), false, true, true, "Passphrase on every unlock."},
      {"biometric", policy(PassphraseMode::biometric), true, true, true,
       "Passphrase at setup, biometrics afterwards."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh vault; otherwise a passphrase enabled in one case would still be set
    // in the next.
    install(c.policy);
    if (c.passphrase) runTask(m_install->vault->enablePassphrase(kPassphrase, false, 10));
    SettingsScreen* page = openSecurity();
    auto* card = only<LocalSecurityCard>(page);
    EXPECT_EQ(card->passphraseLine()->text(), c.passphraseLine);
    EXPECT_EQ(card->lockButton()->isVisible(), c.lock);
    EXPECT_EQ(card->changeButton()->isVisible(), c.change);
    // No login was remembered in these installations, so there is nothing to forget.
    EXPECT_FALSE(card->forgetButton()->isVisible());
    EXPECT_EQ(card->retentionLine()->text(), "Messages are kept locally without a time limit.");
    EXPECT_EQ(card->lockLine()->text(), "Automatic locking is disabled.");
  }

  // A new policy shows at once; one day uses the same sentence as any number of days.
  container().set(securityPolicyProvider, policy(PassphraseMode::strict, false, 1, 15));
  // This is still the window of the last case, whose vault has a passphrase. That is why the
  // fifteen minutes are announced as a real lock; without a passphrase the card would say that
  // automatic locking is not applied.
  auto* card = only<LocalSecurityCard>(m_window->top());
  ASSERT_TRUE(waitUntil([&] { return card->settled(); }));
  EXPECT_EQ(card->retentionLine()->text(), "Messages are deleted locally after 1 days.");
  EXPECT_EQ(card->lockLine()->text(), "The app locks after 15 minutes of inactivity.");
  EXPECT_EQ(card->passphraseLine()->text(), "Passphrase on every unlock.");
  // The texts are checked right after the language task, with no wait for the card: a change of
  // language only rewords what it already knows.
  runTask(container().notifier(localeProvider)->setLocale(Locale{"de", {}}));
  EXPECT_EQ(card->retentionLine()->text(), "Nachrichten werden nach 1 Tagen lokal gelöscht.");
  EXPECT_EQ(card->lockLine()->text(), "Die App sperrt sich nach 15 Minuten Inaktivität.");
  EXPECT_EQ(card->lockButton()->text(), "Jetzt sperren");
  // One minute in the singular.
  container().set(securityPolicyProvider, policy(PassphraseMode::strict, false, 1, 1));
  // The card is fetched again from the page on top, so the check does not depend on the same card
  // object surviving the change of policy.
  card = only<LocalSecurityCard>(m_window->top());
  ASSERT_TRUE(waitUntil([&] { return card->settled(); }));
  EXPECT_EQ(card->lockLine()->text(), "Die App sperrt sich nach 1 Minute Inaktivität.");
}

// Without a passphrase (and no biometric gate on this platform) nothing but the keychain key
// would open a lock, so the root does not lock by itself, and the card says so.
TEST_F(SettingsSecurityTest, TheCardSaysWhenTheAutomaticLockIsNotApplied) {
  install(policy(PassphraseMode::strict, false, 0, 5));
  auto* card = only<LocalSecurityCard>(openSecurity());
  ASSERT_TRUE(waitUntil([&] { return card->settled(); }));
  EXPECT_EQ(card->lockLine()->text(),
            "Automatic locking is not applied: this vault has no passphrase or biometric unlock "
            "to open it again.");
  // The passphrase is set directly on the vault, past the card, so rebuild() is needed to make the
  // card read the vault's state again.
  runTask(m_install->vault->enablePassphrase(kPassphrase, false, 10));
  card->rebuild();
  ASSERT_TRUE(waitUntil([&] { return card->settled(); }));
  EXPECT_EQ(card->lockLine()->text(), "The app locks after 5 minutes of inactivity.");
}

TEST_F(SettingsSecurityTest, LockNowLocksTheVaultSetsTheFlagAndReturnsToTheFirstRoute) {
  install(policy(PassphraseMode::strict));
  // The overview lies between the first route and the security page, so the lock has two pages to
  // leave and not just one.
  SettingsScreen* overview = m_window->open();
  (void)overview;
  SettingsScreen* page = openSecurity();
  auto* card = only<LocalSecurityCard>(page);
  ASSERT_EQ(m_window->navigator->depth(), 3);
  // The key is present while the vault is open. Checking this first gives the last check its
  // meaning: the key is gone because of the lock.
  ASSERT_TRUE(m_install->vault->currentBoxKey().has_value());
  click(card->lockButton());
  // The flag and the return to the first route are awaited separately, so the test needs no
  // assumption about which comes first.
  ASSERT_TRUE(waitUntil([&] { return container().read(vaultLockedProvider); }));
  ASSERT_TRUE(waitUntil([&] { return m_window->navigator->depth() == 1; }));
  EXPECT_EQ(m_window->top(), m_window->home);
  EXPECT_FALSE(m_install->vault->currentBoxKey().has_value());
}

TEST_F(SettingsSecurityTest, ForgettingTheRememberedLoginAsksFirstAndReportsTheRemoval) {
  install(policy(PassphraseMode::off));
  auto storage = m_install->storage();
  // Saved before the page opens, because the card decides on the forget button when it builds.
  runTask(storage->saveRememberedLogin("owner@example.org", "pa55word-long"));
  SettingsScreen* page = openSecurity();
  auto* card = only<LocalSecurityCard>(page);
  ASSERT_TRUE(card->forgetButton()->isVisible());
  EXPECT_EQ(card->forgetButton()->text(), "Forget saved credentials");

  // Both ways of declining must leave the stored login in place and the button usable, which the
  // third click after the loop then depends on.
  for (const char* outcome : {"cancel", "outside"}) {
    SCOPED_TRACE(outcome);
    click(card->forgetButton());
    ASSERT_NE(m_window->topDialog(), nullptr);
    if (std::string(outcome) == "cancel") {
      ASSERT_TRUE(m_window->clickInDialog("confirmDialog.cancel"));
    } else {
      m_window->tapOutsideDialog();
    }
    test::drainEvents();
    EXPECT_EQ(m_window->topDialog(), nullptr);
    EXPECT_TRUE(runTask(storage->loadRememberedLogin()).has_value());
  }
  click(card->forgetButton());
  QWidget* dialog = m_window->topDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(test::shownText(dialog, "confirmDialog.title"), "Forget saved credentials");
  EXPECT_EQ(test::shownText(dialog, "confirmDialog.message"),
            "Email and password are removed from the encrypted vault. You will have to enter "
            "them again at the next sign-in.");
  auto* confirm = dialog->findChild<QAbstractButton*>("confirmDialog.confirm");
  EXPECT_EQ(confirm->text(), "Forget");
  // The plain filled style, unlike the danger style that removing a device uses.
  EXPECT_EQ(confirm->property("buttonStyle").toString(), "filled");
  ASSERT_TRUE(m_window->clickInDialog("confirmDialog.confirm"));
  // snackBars() returns the history, so a message that has already left the screen still counts.
  // It was empty until now because declining reports nothing, so the first entry must come from
  // the removal.
  ASSERT_TRUE(waitUntil([&] { return !m_window->snackBars().isEmpty(); }));
  EXPECT_EQ(m_window->snackBars().last(), "Saved credentials removed.");
  EXPECT_FALSE(runTask(storage->loadRememberedLogin()).has_value());
  // The next build no longer offers it.
  card->rebuild();
  ASSERT_TRUE(waitUntil([&] { return card->settled(); }));
  EXPECT_FALSE(card->forgetButton()->isVisible());
}

// "Change passphrase" opens the change dialog; a removal the locked vault refuses shows no
// report and leaves the button where it is.
TEST_F(SettingsSecurityTest, ChangeOpensItsDialogAndARefusedRemovalReportsNothing) {
  install(policy(PassphraseMode::strict));
  auto storage = m_install->storage();
  runTask(storage->saveRememberedLogin("owner@example.org", "pa55word-long"));
  SettingsScreen* page = openSecurity();
  auto* card = only<LocalSecurityCard>(page);
  ASSERT_TRUE(card->changeButton()->isVisible());
  click(card->changeButton());
  test::drainEvents();
  ASSERT_NE(m_window->topDialog(), nullptr);
  ASSERT_TRUE(m_window->clickInDialog("passphraseChangeDialog.cancel"));
  test::drainEvents();
  EXPECT_EQ(m_window->topDialog(), nullptr);

  ASSERT_TRUE(card->forgetButton()->isVisible());
  // Locked through the vault and not through the button, so the page stays open and its forget
  // button can still be pressed while the secure store refuses the removal.
  runTask(m_install->vault->lock());
  click(card->forgetButton());
  ASSERT_TRUE(m_window->clickInDialog("confirmDialog.confirm"));
  test::drainEvents();
  EXPECT_TRUE(m_window->snackBars().isEmpty());
  EXPECT_TRUE(card->forgetButton()->isVisible());
  EXPECT_TRUE(card->forgetButton()->isEnabled());
}

TEST_F(SettingsSecurityTest, DevicesCardMarksTheOwnAndAStaleDeviceAndRemovesOne) {
  install(policy(PassphraseMode::off));
  const std::string own = ownDeviceId();
  // The other devices are written straight into the server's state, without a request. With the
  // own one that makes four, and of the ages 0, 40 and 2 days only the 40 exceed the stale limit.
  auto& devices = server().state().devices;
  devices.registerDevice(m_userId, "dev-phone", "Pixel of Owner", "android", isoDaysAgo(0));
  devices.registerDevice(m_userId, "dev-old", "", "windows", isoDaysAgo(40));
  devices.registerDevice(m_userId, "dev-web", "Browser", "web", isoDaysAgo(2));
  SettingsScreen* page = openSecurity();
  auto* card = only<DevicesCard>(page);
  ASSERT_TRUE(waitUntil([&] { return !card->loading(); }));
  ASSERT_FALSE(card->failed());
  ASSERT_EQ(card->devices().size(), 4u);
  EXPECT_EQ(card->ownDeviceId(), own);

  // A null name skips the name check, as for the own device, whose name the test does not set.
  struct Row {
    std::string id;
    const char* name;
    bool own;
    bool stale;
    Icon icon;
  };
  const Row rows[] = {{own, nullptr, true, false, Icon::laptop},
                      {"dev-phone", "Pixel of Owner", false, false, Icon::smartphoneWide},
                      {"dev-old", "windows", false, true, Icon::laptop},
                      {"dev-web", "Browser", false, false, Icon::unknownDevice}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    QWidget* row = card->rowOf(r.id);
    ASSERT_NE(row, nullptr);
    if (r.name) EXPECT_EQ(test::shownText(row, "devicesCard.name"), r.name);
    // shownText gives an empty text both for a missing label and for a hidden one, so a row may
    // leave a mark out or merely hide it.
    EXPECT_EQ(test::shownText(row, "devicesCard.ownMark"), r.own ? "(This device)" : "");
    EXPECT_EQ(test::shownText(row, "devicesCard.staleMark"), r.stale ? "not seen in a while" : "");
    // The own device must offer no removal: the button is absent from its row, not just disabled.
    EXPECT_EQ(row->findChild<QAbstractButton*>("devicesCard.remove") != nullptr, !r.own);
    EXPECT_TRUE(test::shownText(row, "devicesCard.lastSeen").startsWith("Last seen: "));
    IconView* icon = nullptr;
    for (QWidget* w : row->findChildren<QWidget*>("devicesCard.icon")) {
      icon = dynamic_cast<IconView*>(w);
    }
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->icon(), r.icon);
  }
  test::saveSettingsShot(*m_window, "settings_security_devices_en_light.png");

  // Removing the phone: asked first, then gone from the server and from the list.
  click(card->rowOf("dev-phone")->findChild<QAbstractButton*>("devicesCard.remove"));
  QWidget* dialog = m_window->topDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(test::shownText(dialog, "confirmDialog.title"), "Remove device?");
  EXPECT_EQ(test::shownText(dialog, "confirmDialog.message"),
            "No further messages will be encrypted to “Pixel of Owner”. Messages already "
            "delivered there stay on that device — only the retention limit removes those.");
  EXPECT_EQ(dialog->findChild<QAbstractButton*>("confirmDialog.confirm")->property("buttonStyle"),
            "danger");
  // Declining must send nothing: the phone is looked up in the server's state and not in the
  // card's list.
  m_window->tapOutsideDialog();
  test::drainEvents();
  EXPECT_NE(devices.findDevice(m_userId, "dev-phone"), nullptr);
  click(card->rowOf("dev-phone")->findChild<QAbstractButton*>("devicesCard.remove"));
  ASSERT_TRUE(m_window->clickInDialog("confirmDialog.confirm"));
  // The list is reloaded before the removal ends; the rows' buttons wait for its end.
  ASSERT_TRUE(waitUntil([&] { return card->devices().size() == 3u && !card->removing(); }));
  EXPECT_EQ(devices.findDevice(m_userId, "dev-phone"), nullptr);
  EXPECT_EQ(card->rowOf("dev-phone"), nullptr);
  EXPECT_NE(card->rowOf("dev-old"), nullptr);

  // A removal the server refuses: the snack bar, and the list stays as it was.
  ASSERT_TRUE(devices.removeDevice(m_userId, "dev-web"));
  click(card->rowOf("dev-web")->findChild<QAbstractButton*>("devicesCard.remove"));
  ASSERT_TRUE(m_window->clickInDialog("confirmDialog.confirm"));
  ASSERT_TRUE(waitUntil([&] { return !m_window->snackBars().isEmpty(); }));
  EXPECT_EQ(m_window->snackBars().last(), "The device could not be removed.");
  // The server now knows two devices, the own one and dev-old. Three in the card show that a
  // refused removal does not reload the list.
  EXPECT_EQ(card->devices().size(), 3u);
  EXPECT_NE(card->rowOf("dev-web"), nullptr);
}

// The page is left while the server handles the removal: the device is still signed off, and
// the card that is gone neither reloads nor reports.
TEST_F(SettingsSecurityTest, ARemovalOutlivingItsCardStillSignsTheDeviceOff) {
  install(policy(PassphraseMode::off));
  ownDeviceId();
  auto& devices = server().state().devices;
  devices.registerDevice(m_userId, "dev-gone", "Old phone", "ios", isoDaysAgo(3));
  SettingsScreen* page = openSecurity();
  auto* card = only<DevicesCard>(page);
  ASSERT_TRUE(waitUntil([&] { return !card->loading(); }));
  ASSERT_NE(card->rowOf("dev-gone"), nullptr);
  click(card->rowOf("dev-gone")->findChild<QAbstractButton*>("devicesCard.remove"));
  bool left = false;
  // The observer runs while the server is handling a request, so the page is closed after the
  // DELETE was sent and before its answer arrives. The flag keeps this to the first DELETE.
  server().setRequestObserver([&](const testserver::LoggedRequest& r) {
    if (r.method != "DELETE" || left) return;
    m_window->navigator->popToFirst();
    left = true;
  });
  // Taken after the page's first load and before the confirmation, so any later rise would be a
  // reload by the card that is gone.
  const int lists = server().countRequests("GET", "/api/v1/users/me/devices");
  ASSERT_TRUE(m_window->clickInDialog("confirmDialog.confirm"));
  ASSERT_TRUE(waitUntil([&] { return left && devices.findDevice(m_userId, "dev-gone") == nullptr; }));
  // The observer refers to this test's local variables and is removed before they go out of scope.
  server().setRequestObserver(nullptr);
  test::drainEvents();
  EXPECT_EQ(m_window->top(), m_window->home);
  EXPECT_EQ(server().countRequests("GET", "/api/v1/users/me/devices"), lists);
  EXPECT_TRUE(m_window->snackBars().isEmpty());
}

TEST_F(SettingsSecurityTest, DevicesCardSaysSoWhenTheListLacksThisDeviceAndRetries) {
  install(policy(PassphraseMode::off));
  // Only a foreign device is registered. The request for the list succeeds, yet the card reports a
  // failure because its own device is not in it, and shows no row for the other one either.
  server().state().devices.registerDevice(m_userId, "dev-other", "Other", "linux", isoDaysAgo(1));
  SettingsScreen* page = openSecurity();
  auto* card = only<DevicesCard>(page);
  ASSERT_TRUE(waitUntil([&] { return !card->loading(); }));
  EXPECT_TRUE(card->failed());
  EXPECT_EQ(test::shownText(card, "devicesCard.failure"), "The device list could not be loaded.");
  EXPECT_EQ(card->rowOf("dev-other"), nullptr);
  ASSERT_TRUE(card->refreshButton()->isVisible());
  // Once this device is registered, the same request returns two devices and the retry succeeds.
  const std::string own = ownDeviceId();
  click(card->refreshButton());
  ASSERT_TRUE(waitUntil([&] { return !card->failed(); }));
  EXPECT_EQ(test::shownText(card, "devicesCard.failure"), "");
  EXPECT_NE(card->rowOf(own), nullptr);
  EXPECT_NE(card->rowOf("dev-other"), nullptr);
}

TEST_F(SettingsSecurityTest, ADeviceNameThatLooksLikeMarkupIsAskedAboutAsItIs) {
  install(policy(PassphraseMode::off));
  ownDeviceId();
  // Read as rich text, the tags would vanish from the display. The rendered text is therefore
  // compared with the raw name, in the row, in the tooltip and in the question.
  server().state().devices.registerDevice(m_userId, "dev-odd", "<b>Work</b> <Phone>", "android",
                                          isoDaysAgo(1));
  SettingsScreen* page = openSecurity();
  auto* card = only<DevicesCard>(page);
  ASSERT_TRUE(waitUntil([&] { return !card->loading(); }));
  ASSERT_NE(card->rowOf("dev-odd"), nullptr);
  // The row's name and the tooltip that shows the whole of a cut name are plain text too.
  auto* name = card->rowOf("dev-odd")->findChild<QLabel*>("devicesCard.name");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(test::renderedText(name).toStdString(), "<b>Work</b> <Phone>");
  EXPECT_EQ(test::renderedToolTip(name).toStdString(), "<b>Work</b> <Phone>");
  click(card->rowOf("dev-odd")->findChild<QAbstractButton*>("devicesCard.remove"));
  QWidget* dialog = m_window->topDialog();
  ASSERT_NE(dialog, nullptr);
  auto* message = dialog->findChild<QLabel*>("confirmDialog.message");
  ASSERT_NE(message, nullptr);
  EXPECT_TRUE(test::renderedText(message).startsWith(
      QString::fromUtf8("No further messages will be encrypted to “<b>Work</b> <Phone>”.")))
      << test::renderedText(message).toStdString();
  m_window->tapOutsideDialog();
  test::drainEvents();
}

TEST_F(SettingsSecurityTest, DevicesCardKeepsTheNewestListWhenAnOlderLoadAnswersLast) {
  install(policy(PassphraseMode::off));
  const std::string own = ownDeviceId();
  auto& devices = server().state().devices;
  devices.registerDevice(m_userId, "dev-a", "Tablet", "android", isoDaysAgo(1));
  SettingsScreen* page = openSecurity();
  auto* card = only<DevicesCard>(page);
  ASSERT_TRUE(waitUntil([&] { return !card->loading(); }));
  ASSERT_EQ(card->devices().size(), 2u);

  // The first refresh is held at the server until a second one has been answered and shown;
  // the first then answers with the list as it was before dev-b came.
  devices.registerDevice(m_userId, "dev-b", "Laptop", "linux", isoDaysAgo(0));
  int lists = 0;
  bool secondShown = false;
  // The counter rises only for GET requests of the device list, since the earlier conditions stop
  // the evaluation. The first one stays in here: it clicks refresh again and spins the event loop,
  // in which the second request is served and counted as 2. Once the card shows three devices,
  // dev-b is removed, so the held request answers with two.
  server().setRequestObserver([&](const testserver::LoggedRequest& r) {
    if (r.method != "GET" || r.path != "/api/v1/users/me/devices" || ++lists != 1) return;
    click(card->refreshButton());
    secondShown = waitUntil([&] { return card->devices().size() == 3u; });
    devices.removeDevice(m_userId, "dev-b");
  });
  click(card->refreshButton());
  // secondShown is set only after the inner wait has ended, so at this point the newer list was on
  // display while the older request was still open.
  ASSERT_TRUE(waitUntil([&] { return lists >= 2 && secondShown; }));
  server().setRequestObserver(nullptr);
  // The held answer arrives after the newer one: it must not take the list back.
  EXPECT_FALSE(waitUntil([&] { return card->devices().size() != 3u; }, 1500));
  // Three are this device, dev-a and dev-b. Had the late answer been taken over, the list would be
  // back at two, without dev-b.
  EXPECT_EQ(card->devices().size(), 3u);
  EXPECT_NE(card->rowOf("dev-b"), nullptr);
}

TEST_F(SettingsSecurityTest, DeletingTheLocalHistoryCountsTheMessagesAndReloadsTheChats) {
  install(policy(PassphraseMode::off));
  auto cache = container().read(messageCacheServiceProvider);
  runTask(cache->putOwnMessage("chat-1", "m1", "Hallo", m_userId, 1'700'000'000'000'000));
  runTask(cache->putOwnMessage("chat-1", "m2", "Noch da?", m_userId, 1'700'000'001'000'000));
  SettingsScreen* page = openSecurity();
  // A reload of the chats is visible to the test only as a further request at the server, so these
  // are counted before and after.
  auto chatRequests = [&] { return server().countRequests("GET", "/api/v1/chats"); };

  page->entry("deleteHistory")->click();
  QWidget* dialog = m_window->topDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(test::shownText(dialog, "confirmDialog.title"), "Delete local history?");
  EXPECT_TRUE(test::shownText(dialog, "confirmDialog.message").contains("\n\nYour identity"));
  EXPECT_EQ(dialog->findChild<QAbstractButton*>("confirmDialog.confirm")->text(),
            "Delete permanently");
  m_window->tapOutsideDialog();
  test::drainEvents();
  // Declining leaves the messages: one of the two is read back from storage.
  EXPECT_TRUE(runTask(m_install->storage()->loadMessage("chat-1", "m1")).has_value());
  EXPECT_TRUE(m_window->snackBars().isEmpty());

  // Counted just before the deletion. The later check asks for more than this and not for an exact
  // number, as only the fact of a reload matters.
  const int before = chatRequests();
  page->entry("deleteHistory")->click();
  ASSERT_TRUE(m_window->clickInDialog("confirmDialog.confirm"));
  ASSERT_TRUE(waitUntil([&] { return !m_window->snackBars().isEmpty(); }));
  EXPECT_EQ(m_window->snackBars().last(), "Deleted 2 messages locally");
  ASSERT_TRUE(waitUntil([&] { return chatRequests() > before; }));

  // Nothing left: the snack bar still says so, with 0.
  page->entry("deleteHistory")->click();
  ASSERT_TRUE(m_window->clickInDialog("confirmDialog.confirm"));
  // The history still holds the first report, so the test waits for a second entry; waiting for it
  // to be non-empty would end at once.
  ASSERT_TRUE(waitUntil([&] { return m_window->snackBars().size() == 2; }));
  EXPECT_EQ(m_window->snackBars().last(), "Deleted 0 messages locally");
}

// A deletion that raises, and one that ends after its page was closed: the deletion that could
// run ran, but neither reports or reloads anything.
TEST_F(SettingsSecurityTest, HistoryDeletionThatFailsOrOutlivesItsPageReportsNothing) {
  install(policy(PassphraseMode::off));
  auto storage = m_install->storage();
  auto cache = container().read(messageCacheServiceProvider);
  runTask(cache->putOwnMessage("chat-1", "m1", "Hallo", m_userId, 1'700'000'000'000'000));
  auto chatRequests = [&] { return server().countRequests("GET", "/api/v1/chats"); };
  // Taken before both attempts, so the comparison at the end covers the deletion that raises as
  // well as the one that outlives its page.
  const int before = chatRequests();

  // No signed-in user on the storage: the deletion raises.
  SettingsScreen* page = openSecurity();
  storage->setCurrentUserId(std::nullopt);
  page->entry("deleteHistory")->click();
  ASSERT_TRUE(m_window->clickInDialog("confirmDialog.confirm"));
  test::drainEvents();
  EXPECT_EQ(m_window->top(), page);
  EXPECT_TRUE(m_window->snackBars().isEmpty());
  // The user is set again before reading, because the message is stored under that user.
  storage->setCurrentUserId(m_userId);
  EXPECT_TRUE(runTask(storage->loadMessage("chat-1", "m1")).has_value());

  // A running transaction holds the deletion back until the page is gone.
  test::Gate gate;
  auto held = storage->atomic([&]() -> Task<int> {
    co_await gate.wait();
    co_return 0;
  });
  // The transaction must already be waiting at the gate before the deletion is requested;
  // otherwise the deletion could run first and finish while the page is still open.
  ASSERT_TRUE(gate.reached);
  page->entry("deleteHistory")->click();
  ASSERT_TRUE(m_window->clickInDialog("confirmDialog.confirm"));
  test::drainEvents();
  // The page is popped and the events are drained before the gate opens, so the page is gone by
  // the time the deletion can start.
  m_window->navigator->popToFirst();
  test::drainEvents();
  gate.open();
  runTask(std::move(held));
  // The deletion is not tied to the page: the message still disappears once the transaction has
  // let go of the storage.
  ASSERT_TRUE(waitUntil([&] {
    return !runTask(storage->loadMessage("chat-1", "m1")).has_value();
  }));
  test::drainEvents();
  EXPECT_TRUE(m_window->snackBars().isEmpty());
  EXPECT_EQ(chatRequests(), before);
}

// At 360 pixels, in German and at the largest text size, with a long device name and a stale
// device: every line and button of the page stays inside the window.
TEST_F(SettingsSecurityTest, NarrowWindowAtTheLargestTextSizeCutsNothing) {
  // This policy and the remembered login together fill the card: the lock, change and forget
  // buttons and the longer sentences for both limits all have to fit.
  install(policy(PassphraseMode::strict, false, 30, 15), "de");
  container().set(textScaleProvider, 1.3);
  runTask(m_install->storage()->saveRememberedLogin("owner@example.org", "pa55word-long"));
  ownDeviceId();
  auto& devices = server().state().devices;
  devices.registerDevice(m_userId, "dev-long",
                         "Arbeitsrechner im Besprechungsraum des dritten Stockwerks", "windows",
                         isoDaysAgo(45));
  devices.registerDevice(m_userId, "dev-phone", "Telefon", "android", isoDaysAgo(1));
  // The width is set before the page opens, so its first layout already happens at 360 pixels.
  m_window->resize(360, 1800);
  SettingsScreen* page = openSecurity();
  auto* card = only<DevicesCard>(page);
  ASSERT_TRUE(waitUntil([&] { return !card->loading(); }));
  test::drainEvents();
  QApplication::processEvents();
  test::saveSettingsShot(*m_window, "settings_security_360_de_scale130.png");
  EXPECT_EQ(test::cutAtTheRight(page), std::vector<std::string>{});
}

TEST_F(SettingsSecurityTest, Pictures) {
  for (const auto& [language, mode, name] : {std::tuple{"en", ThemeMode::light, "en_light"},
                                             std::tuple{"de", ThemeMode::dark, "de_dark"}}) {
    install(policy(PassphraseMode::strict, false, 30, 15), language);
    runTask(container().notifier(themeModeProvider)->setThemeMode(mode));
    // Only the light picture changes the scheme; the dark one keeps the scheme a new installation
    // starts with.
    if (mode == ThemeMode::light) {
      runTask(container().notifier(themeSchemeProvider)->setScheme(AppThemeScheme::ocean));
    }
    runTask(m_install->storage()->saveRememberedLogin("owner@example.org", "pa55word-long"));
    ownDeviceId();
    // The server keeps its devices when install() runs again for the second picture, so the look's
    // name is part of the id to keep the two apart. The empty display name and the 45 days put the
    // platform fallback and the stale mark into the picture.
    server().state().devices.registerDevice(m_userId, "dev-old-" + std::string(name), "", "windows",
                                            isoDaysAgo(45));
    SettingsScreen* page = openSecurity();
    auto* card = only<DevicesCard>(page);
    ASSERT_TRUE(waitUntil([&] { return !card->loading(); }));
    test::drainEvents();
    test::saveSettingsShot(*m_window, QString("settings_security_full_%1.png").arg(name));
  }
}

}  // namespace
}  // namespace varnel::ui
