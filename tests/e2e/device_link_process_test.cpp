// Linking a second installation of one account, with each installation its own app process and
// HOME: the first signs in and is the set-up (old) device; the second signs in with the same
// account, is offered the link and shows its code. The old device takes the code typed or by
// scanning a picture of the new device's QR code, and both reach their success phase; a code
// left alone until the server's link lifetime has passed ends in the expired phase. The server
// lives in this process, so its clock is the one moved to pass that lifetime. Around that: what a
// restart of either side keeps, and the offer that comes back when the link was not made. A third
// process, a contact, shows that after the link both devices write to him, directly and in a
// group, once each side has compared what is new to it.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>

#include "e2e/support/e2e_fixture.h"
#include "testserver/state.h"
#include "ui/state/chat_view_state.h"

namespace varnel::e2e {
namespace {

constexpr const char* kEmail = "erin@example.org";
constexpr const char* kScannerImageEnv = "VARNEL_CODE_SCANNER_IMAGE";
constexpr int kLongMs = 120000;

// The typed form of a shown code: the groups of four without their separators.
// The code as shown, without its hyphens and the invisible line breaks after them.
std::string unformatted(std::string shown) {
  std::erase(shown, '-');
  for (size_t at; (at = shown.find("\u200B")) != std::string::npos;) shown.erase(at, 3);
  return shown;
}

class DeviceLinkProcessTest : public TwoProcessTest {
 protected:
  void SetUp() override {
    TwoProcessTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    m_userId = server().state().createUser(kEmail, kPassword).id;
  }

  // Like launch(), with extra variables in the child's environment.
  DrivenApp& launchWith(const std::string& name, int slot,
                        std::vector<std::pair<QString, QString>> env) {
    auto& home = m_homes[name];
    if (!home) home = std::make_unique<QTemporaryDir>();
    DrivenAppOptions options;
    options.home = home->path();
    options.display = m_x.display();
    options.caFile = m_caDir.filePath("ca.pem");
    options.window = QRect(slot * 1130 + 5, 20, 1100, 760);
    options.linkEnv = std::move(env);
    auto& app = m_apps[name];
    if (app) app->stop();
    app = std::make_unique<DrivenApp>(name, options);
    EXPECT_TRUE(app->start()) << app->describe();
    return *app;
  }

  const std::vector<testserver::Device>& devices() {
    return server().state().devices.devices(m_userId);
  }
  // The device registered and its key bundle published: its bootstrap has run to its end.
  bool setUpDevices(size_t count) {
    const auto& list = devices();
    return list.size() == count && std::all_of(list.begin(), list.end(), [&](const auto& d) {
             return server().state().keyBundles.has(m_userId, d.deviceId);
           });
  }

  // The old device signs in and finishes its set-up; then the new one signs in, takes the
  // offered link and shows its code. Returns the code as shown (formatted), empty on failure.
  std::string bringUpPair(const std::string& prefix, DrivenApp& oldDevice, DrivenApp& newDevice) {
    EXPECT_TRUE(enterThroughLogin(oldDevice, kEmail, false));
    EXPECT_TRUE(spinUntil([&] { return setUpDevices(1); }, kLongMs))
        << "the old device did not finish its set-up: " << oldDevice.describe();
    shoot(oldDevice, prefix + "_1_old_home.png");

    EXPECT_TRUE(enterThroughLogin(newDevice, kEmail, false));
    // The account has a device already and this installation no identity: the set-up waits and
    // the link is offered.
    if (!newDevice.waitFor(byName("deviceLinkSuggestionDialog.transfer"), kLongMs)) {
      ADD_FAILURE() << "no link suggestion: " << newDevice.describe();
      return {};
    }
    EXPECT_EQ(devices().size(), 1u) << "the new device registered before the link";
    shoot(newDevice, prefix + "_2_new_suggestion.png");
    if (!newDevice.click(byName("deviceLinkSuggestionDialog.transfer"))) {
      ADD_FAILURE() << newDevice.describe();
      return {};
    }
    if (!newDevice.waitFor(byName("newDeviceLink.qr"), kLongMs)) {
      ADD_FAILURE() << "no link code: " << newDevice.describe();
      return {};
    }
    const std::string shown = newDevice.text(byName("newDeviceLink.code"));
    EXPECT_EQ(unformatted(shown).size(), 104u) << shown;
    EXPECT_EQ(newDevice.text(byName("newDeviceLink.validity")).rfind("Valid for ", 0), 0u);
    shoot(newDevice, prefix + "_3_new_waiting.png");
    return shown;
  }

  // From the home screen to the old-device link screen, through the security settings.
  ::testing::AssertionResult openLinkScreen(DrivenApp& oldDevice) {
    for (const char* step : {"homeScreen.settings", "settingsScreen.entry.security",
                             "settingsScreen.entry.linkDevice"}) {
      if (!oldDevice.waitFor(byName(step)) || !oldDevice.click(byName(step))) {
        return ::testing::AssertionFailure() << step << ": " << oldDevice.describe();
      }
    }
    if (!oldDevice.waitFor(byName("oldDeviceLink.code"))) {
      return ::testing::AssertionFailure() << "no link screen: " << oldDevice.describe();
    }
    return ::testing::AssertionSuccess();
  }

  // Both halves past their exchange, and the new device set up with its own keys.
  void expectBothLinked(const std::string& prefix, const std::string& shown, DrivenApp& oldDevice,
                        DrivenApp& newDevice) {
    ASSERT_TRUE(oldDevice.waitFor(byName("oldDeviceLink.successBox"), kLongMs))
        << oldDevice.text(byName("oldDeviceLink.error")) << oldDevice.describe();
    // The old device knows only that the bundle was delivered; the outcome shows on the new one.
    EXPECT_TRUE(oldDevice.waitFor(byText("Sent to the new device.")));
    shoot(oldDevice, prefix + "_5_old_sent.png");
    ASSERT_TRUE(newDevice.waitFor(byName("newDeviceLink.done"), kLongMs))
        << newDevice.text(byName("newDeviceLink.errorText")) << newDevice.describe();
    EXPECT_TRUE(newDevice.waitFor(json{{"textContains", "Linked successfully!"}}));
    shoot(newDevice, prefix + "_6_new_success.png");
    // The resumed set-up registered the new device and published its own bundle.
    EXPECT_TRUE(spinUntil([&] { return setUpDevices(2); }, kLongMs))
        << "devices: " << devices().size() << newDevice.describe();
    // The consumed session is deleted.
    const std::string linkId = unformatted(shown).substr(0, 52);
    EXPECT_TRUE(spinUntil(
        [&] {
          return !server().state().deviceLinks.find(linkId, m_userId,
                                                    server().state().clock().nowMicros());
        },
        kLongMs));
    shootScreen(newDevice, QString::fromStdString(prefix + "_7_screen.png"));
    // "Done" closes the page without offering the link again.
    ASSERT_TRUE(newDevice.click(byName("newDeviceLink.done"))) << newDevice.describe();
    EXPECT_TRUE(newDevice.waitGone(byName("newDeviceLinkScreen")));
    EXPECT_TRUE(newDevice.waitFor(byName("homeScreen")));
    EXPECT_TRUE(newDevice.find(byName("deviceLinkSuggestionDialog.transfer")).empty());
  }

  // The own devices' safety-number screen, through the security settings' devices card.
  ::testing::AssertionResult openOwnSafetyNumbers(DrivenApp& app, bool fromSecurityPage) {
    std::vector<const char*> steps{"homeScreen.settings", "settingsScreen.entry.security",
                                   "devicesCard.compare"};
    if (fromSecurityPage) steps.erase(steps.begin(), steps.begin() + 2);
    for (const char* step : steps) {
      if (!app.waitFor(byName(step)) || !app.click(byName(step))) {
        return ::testing::AssertionFailure() << step << ": " << app.describe();
      }
    }
    if (!app.waitFor(byName("safetyNumber.compareText"), kLongMs)) {
      return ::testing::AssertionFailure() << "no safety numbers: " << app.describe();
    }
    return ::testing::AssertionSuccess();
  }

  // The verification line of one device on the safety-number screen.
  std::string verificationOf(DrivenApp& app, const std::string& deviceId) {
    return app.text(json{{"name", "safetyNumber.verifiedSubtitle"},
                         {"within", "safetyNumber.device." + deviceId}});
  }

  // A chat the server holds for the account and the contact, as a chat creation makes it.
  std::string addChat(const std::string& contactId, bool group) {
    testserver::StoredChat chat;
    chat.id = testserver::State::newId();
    chat.group = group;
    if (group) {
      chat.name = "Chor";
      chat.adminUserId = m_userId;
    }
    chat.participantIds = {m_userId, contactId};
    chat.createdAt = chat.updatedAt = server().state().nowIso();
    return server().state().chats.add(std::move(chat)).id;
  }

  ::testing::AssertionResult sendAndSee(DrivenApp& from, DrivenApp& to, const std::string& text) {
    if (!from.type(byName("chatView.composer"), text) || !from.click(byName("chatView.send"))) {
      return ::testing::AssertionFailure() << from.describe();
    }
    // Seen on the reader's side within a poll; the sender's own row shows no failure.
    const int pollMs = ui::ChatDetailScreenState::kRefreshMs + 30000;
    const bool arrived = spinUntil(
        [&] {
          for (const json& row : items(to, "chatView.timeline")) {
            if (row.value("text", std::string()).rfind(text + "\n", 0) == 0) return true;
          }
          spinUntil([] { return false; }, 200);
          return false;
        },
        pollMs);
    if (!arrived) return ::testing::AssertionFailure() << text << " not read: " << to.describe();
    for (const json& row : items(from, "chatView.timeline")) {
      if (row.value("text", std::string()).rfind(text + "\n", 0) == 0 &&
          hasPart(row, "messageBubble.failed")) {
        return ::testing::AssertionFailure() << text << " failed: " << from.describe();
      }
    }
    return ::testing::AssertionSuccess();
  }

  std::string m_userId;
};

TEST_F(DeviceLinkProcessTest, TypedCodeLinksTheNewDevice) {
  DrivenApp& oldDevice = launch("old", 0);
  DrivenApp& newDevice = launch("new", 1);
  const std::string shown = bringUpPair("link_typed", oldDevice, newDevice);
  ASSERT_FALSE(shown.empty());

  ASSERT_TRUE(openLinkScreen(oldDevice));
  // Typed as a user would copy it: lower case, with the separators.
  std::string typed = shown;
  std::transform(typed.begin(), typed.end(), typed.begin(), ::tolower);
  ASSERT_TRUE(oldDevice.type(byName("oldDeviceLink.code"), typed, true)) << oldDevice.describe();
  shoot(oldDevice, "link_typed_4_old_code.png");
  ASSERT_TRUE(oldDevice.click(byName("oldDeviceLink.confirm"))) << oldDevice.describe();
  expectBothLinked("link_typed", shown, oldDevice, newDevice);
  if (HasFatalFailure()) return;

  // The link carried the old device's keys as compared: the new device shows it verified. The
  // old device has only met the new one's keys and leaves the comparison to its user.
  const std::string oldId = devices()[0].deviceId;
  const std::string newId = devices()[1].deviceId;
  ASSERT_TRUE(openOwnSafetyNumbers(newDevice, false));
  EXPECT_EQ(verificationOf(newDevice, oldId), "You have compared this number.")
      << newDevice.describe();
  shoot(newDevice, "link_typed_8_new_safety_numbers.png");
  // "Done" returns the old device to the security settings it came from.
  ASSERT_TRUE(oldDevice.click(byName("oldDeviceLink.done"))) << oldDevice.describe();
  ASSERT_TRUE(openOwnSafetyNumbers(oldDevice, true));
  EXPECT_EQ(verificationOf(oldDevice, newId), "Not compared yet.") << oldDevice.describe();
  shoot(oldDevice, "link_typed_9_old_safety_numbers.png");
  // The new device started again from its own HOME signs in with what it keeps: its own identity
  // (no link offered any more) and the old device's verified record.
  DrivenApp& restarted = launch("new", 1);
  ASSERT_TRUE(enterThroughLogin(restarted, kEmail, false));
  // Its set-up runs to its end behind the home screen.
  ASSERT_TRUE(spinUntil(
      [&] { return restarted.log().find("[Bootstrap] Key-Bundle") != std::string::npos; }, kLongMs))
      << restarted.describe();
  EXPECT_TRUE(restarted.find(byName("deviceLinkSuggestionDialog.transfer")).empty());
  EXPECT_EQ(devices().size(), 2u);
  ASSERT_TRUE(openOwnSafetyNumbers(restarted, false));
  EXPECT_EQ(verificationOf(restarted, oldId), "You have compared this number.")
      << restarted.describe();
  shoot(restarted, "link_typed_10_new_restarted_safety_numbers.png");
  // The old device finds the new one's keys unchanged.
  ASSERT_TRUE(oldDevice.click(byName("safetyNumber.back"))) << oldDevice.describe();
  ASSERT_TRUE(openOwnSafetyNumbers(oldDevice, true));
  EXPECT_EQ(verificationOf(oldDevice, newId), "Not compared yet.") << oldDevice.describe();
  EXPECT_TRUE(oldDevice.find(byName("safetyNumber.changedWarning")).empty());
}

TEST_F(DeviceLinkProcessTest, ScannedQrPictureLinksTheNewDevice) {
  // The old device's camera is a picture file that does not exist yet when the process starts;
  // the scanner keeps trying it as a camera warming up.
  QTemporaryDir pictures;
  ASSERT_TRUE(pictures.isValid());
  const QString picture = pictures.filePath("camera.png");
  DrivenApp& oldDevice = launchWith("old", 0, {{kScannerImageEnv, picture}});
  DrivenApp& newDevice = launch("new", 1);
  const std::string shown = bringUpPair("link_scan", oldDevice, newDevice);
  ASSERT_FALSE(shown.empty());

  ASSERT_TRUE(openLinkScreen(oldDevice));
  ASSERT_TRUE(oldDevice.click(byName("oldDeviceLink.scan"))) << oldDevice.describe();
  ASSERT_TRUE(oldDevice.waitFor(byName("oldDeviceLink.scannerView"))) << oldDevice.describe();
  shoot(oldDevice, "link_scan_4_old_scanner.png");

  // What the camera sees: the new device's QR code as it draws it. Written beside the file and
  // renamed, so the scanner never reads half a picture.
  const QString partial = pictures.filePath("partial.png");
  const json grabbed = newDevice.call(
      {{"cmd", "grab"}, {"select", byName("newDeviceLink.qr")}, {"path", partial.toStdString()}});
  ASSERT_TRUE(grabbed.value("ok", false)) << grabbed.dump();
  QFile::copy(partial, artifactPath("link_scan_qr.png"));
  ASSERT_TRUE(QFile::rename(partial, picture));

  ASSERT_TRUE(oldDevice.waitGone(byName("oldDeviceLink.scannerView"), kLongMs))
      << oldDevice.describe();
  // The scanned code fills the field in its shown form while it is checked (the form itself is
  // hidden then); an exchange that already succeeded has emptied the field again.
  const std::string field =
      oldDevice.text(json{{"name", "oldDeviceLink.code"}, {"visible", false}});
  EXPECT_TRUE(unformatted(field) == unformatted(shown) || field.empty()) << field;
  expectBothLinked("link_scan", shown, oldDevice, newDevice);
}

TEST_F(DeviceLinkProcessTest, CodeLeftPastTheServerLifetimeExpires) {
  DrivenApp& oldDevice = launch("old", 0);
  DrivenApp& newDevice = launch("new", 1);
  const std::string shown = bringUpPair("link_expiry", oldDevice, newDevice);
  ASSERT_FALSE(shown.empty());

  // The server forgets the session once its lifetime has passed; the next poll finds it gone.
  m_clock->advanceMicros(
      std::chrono::duration_cast<std::chrono::microseconds>(server().state().deviceLinks.lifetime())
          .count() +
      1'000'000);
  ASSERT_TRUE(newDevice.waitFor(byName("newDeviceLink.generate"), kLongMs)) << newDevice.describe();
  EXPECT_EQ(newDevice.text(byName("newDeviceLink.expiredText")),
            "The code expired before a connection was established.");
  EXPECT_TRUE(newDevice.find(byName("newDeviceLink.qr")).empty());
  shoot(newDevice, "link_expiry_4_new_expired.png");

  // The old device typing the expired code is told so, and nothing is delivered.
  ASSERT_TRUE(openLinkScreen(oldDevice));
  ASSERT_TRUE(oldDevice.type(byName("oldDeviceLink.code"), shown, true)) << oldDevice.describe();
  ASSERT_TRUE(oldDevice.key(byName("oldDeviceLink.code"), "Return")) << oldDevice.describe();
  EXPECT_TRUE(oldDevice.waitFor(byText("Code is invalid or expired."), kLongMs))
      << oldDevice.describe();
  shoot(oldDevice, "link_expiry_5_old_error.png");
  EXPECT_EQ(server().countRequests(
                "PUT", "/api/v1/device-link-sessions/" + unformatted(shown).substr(0, 52)),
            0);

  // "Generate new code" starts a new session with another code.
  ASSERT_TRUE(newDevice.click(byName("newDeviceLink.generate"))) << newDevice.describe();
  ASSERT_TRUE(newDevice.waitFor(byName("newDeviceLink.qr"), kLongMs)) << newDevice.describe();
  EXPECT_NE(newDevice.text(byName("newDeviceLink.code")), shown);
  shoot(newDevice, "link_expiry_6_new_again.png");
  EXPECT_EQ(devices().size(), 1u);
}

TEST_F(DeviceLinkProcessTest, LeavingTheLinkScreenOffersTheLinkAgain) {
  DrivenApp& oldDevice = launch("old", 0);
  DrivenApp& newDevice = launch("new", 1);
  ASSERT_FALSE(bringUpPair("link_leave", oldDevice, newDevice).empty());

  // Back before the link: the set-up still waits and the choice comes up again.
  ASSERT_TRUE(newDevice.click(byName("newDeviceLink.back"))) << newDevice.describe();
  ASSERT_TRUE(newDevice.waitFor(byName("deviceLinkSuggestionDialog.setupFresh"), kLongMs))
      << newDevice.describe();
  EXPECT_TRUE(newDevice.find(byName("newDeviceLinkScreen")).empty());
  EXPECT_EQ(devices().size(), 1u);
  shoot(newDevice, "link_leave_4_new_suggestion_again.png");
  // Escape leaves the dialog where it is.
  EXPECT_TRUE(newDevice.key(byName("deviceLinkSuggestionDialog.setupFresh"), "Escape"));
  EXPECT_TRUE(newDevice.waitFor(byName("deviceLinkSuggestionDialog.setupFresh")));

  // A fresh identity instead: the dialog closes once this device is set up on its own.
  ASSERT_TRUE(newDevice.click(byName("deviceLinkSuggestionDialog.setupFresh")))
      << newDevice.describe();
  ASSERT_TRUE(newDevice.waitGone(byName("deviceLinkSuggestionDialog.setupFresh"), kLongMs))
      << newDevice.describe();
  EXPECT_TRUE(spinUntil([&] { return setUpDevices(2); }, kLongMs))
      << "devices: " << devices().size();
  EXPECT_TRUE(newDevice.waitFor(byName("homeScreen")));
  shoot(newDevice, "link_leave_5_new_home.png");
}

TEST_F(DeviceLinkProcessTest, NewDeviceEndedWhileWaitingIsOfferedTheLinkAgain) {
  DrivenApp& oldDevice = launch("old", 0);
  DrivenApp& newDevice = launch("new", 1);
  const std::string first = bringUpPair("link_restart", oldDevice, newDevice);
  ASSERT_FALSE(first.empty());

  // The new device's process ends while it waits; started again from its HOME it has still no
  // identity of its own, so signing in offers the link again, with a new code.
  newDevice.kill();
  DrivenApp& again = launch("new", 1);
  ASSERT_TRUE(enterThroughLogin(again, kEmail, false));
  ASSERT_TRUE(again.waitFor(byName("deviceLinkSuggestionDialog.transfer"), kLongMs))
      << again.describe();
  EXPECT_EQ(devices().size(), 1u);
  ASSERT_TRUE(again.click(byName("deviceLinkSuggestionDialog.transfer"))) << again.describe();
  ASSERT_TRUE(again.waitFor(byName("newDeviceLink.qr"), kLongMs)) << again.describe();
  const std::string second = again.text(byName("newDeviceLink.code"));
  EXPECT_NE(second, first);

  // The server is out of reach for a while (long enough for a few of the 2 s polls to fail): a
  // failed poll is not the end of the session, which goes on once the server answers again.
  m_relay.stop();
  spinUntil([] { return false; }, 3 * 2000);
  ASSERT_TRUE(m_relay.resume());
  ASSERT_TRUE(again.waitFor(byName("newDeviceLink.qr"))) << again.describe();

  ASSERT_TRUE(openLinkScreen(oldDevice));
  ASSERT_TRUE(oldDevice.type(byName("oldDeviceLink.code"), second, true)) << oldDevice.describe();
  ASSERT_TRUE(oldDevice.click(byName("oldDeviceLink.confirm"))) << oldDevice.describe();
  expectBothLinked("link_restart", second, oldDevice, again);
  // The first session, never answered, stays on the server until its lifetime ends.
  EXPECT_TRUE(server().state().deviceLinks.find(unformatted(first).substr(0, 52), m_userId,
                                                server().state().clock().nowMicros()));
}

}  // namespace
}  // namespace varnel::e2e

namespace varnel::e2e {
namespace {

TEST_F(DeviceLinkProcessTest, AfterTheLinkBothDevicesWriteToAContactDirectlyAndInAGroup) {
  const std::string bobId = server().state().createUser("bob@example.org", kPassword).id;
  const std::string direct = addChat(bobId, false);
  const std::string group = addChat(bobId, true);
  // Bob's window lies over the new device's: each process draws its own window for its pictures.
  DrivenApp& oldDevice = launch("old", 0);
  DrivenApp& newDevice = launch("new", 1);
  DrivenApp& bob = launch("bob", 1);
  ASSERT_TRUE(enterThroughLogin(bob, "bob@example.org", false));

  // Before the link the old device and Bob know each other.
  ASSERT_TRUE(enterThroughLogin(oldDevice, kEmail, false));
  ASSERT_TRUE(spinUntil([&] { return setUpDevices(1); }, kLongMs)) << oldDevice.describe();
  const std::string oldId = devices()[0].deviceId;
  const std::string bobDevice = server().state().devices.devices(bobId).at(0).deviceId;
  ASSERT_TRUE(openChat(oldDevice, direct));
  ASSERT_TRUE(passGate(oldDevice, bobDevice));
  ASSERT_TRUE(openChat(bob, direct));
  ASSERT_TRUE(passGate(bob, oldId));
  ASSERT_TRUE(sendAndSee(oldDevice, bob, "Vor dem Verknüpfen"));
  ASSERT_TRUE(backToList(oldDevice));

  // The link, typed on the old device.
  ASSERT_TRUE(enterThroughLogin(newDevice, kEmail, false));
  ASSERT_TRUE(newDevice.waitFor(byName("deviceLinkSuggestionDialog.transfer"), kLongMs))
      << newDevice.describe();
  shoot(newDevice, "link_three_1_new_suggestion.png");
  ASSERT_TRUE(newDevice.click(byName("deviceLinkSuggestionDialog.transfer")));
  ASSERT_TRUE(newDevice.waitFor(byName("newDeviceLink.qr"), kLongMs)) << newDevice.describe();
  const std::string shown = newDevice.text(byName("newDeviceLink.code"));
  ASSERT_TRUE(openLinkScreen(oldDevice));
  shoot(oldDevice, "link_three_2_old_code_field.png");
  ASSERT_TRUE(oldDevice.type(byName("oldDeviceLink.code"), shown, true));
  ASSERT_TRUE(oldDevice.click(byName("oldDeviceLink.confirm")));
  ASSERT_TRUE(oldDevice.waitFor(byName("oldDeviceLink.compareNext"), kLongMs))
      << oldDevice.describe();
  shoot(oldDevice, "link_three_3_old_success.png");
  ASSERT_TRUE(newDevice.waitFor(byName("newDeviceLink.done"), kLongMs)) << newDevice.describe();
  ASSERT_TRUE(spinUntil([&] { return setUpDevices(2); }, kLongMs)) << newDevice.describe();
  const std::string newId = devices()[1].deviceId;
  ASSERT_TRUE(newDevice.click(byName("newDeviceLink.done")));

  // The old device's chat right after the link: its gate names the new device and leads to
  // its comparison; nothing blames the connection.
  ASSERT_TRUE(oldDevice.click(byName("oldDeviceLink.done")));
  // Back from the security settings to the chat list.
  for (int i = 0; i < 3 && !oldDevice.read(byName("chatList.tile." + direct)); ++i) {
    if (!oldDevice.click(byName("settingsScreen.back"))) break;
    spinUntil([] { return false; }, 500);
  }
  ASSERT_TRUE(openChat(oldDevice, direct));
  ASSERT_TRUE(oldDevice.waitFor(json{{"name", "trustGate.title"},
                                     {"text", "Compare your new device"}},
                                kLongMs))
      << oldDevice.describe();
  shoot(oldDevice, "link_three_4_old_chat_after_link.png");
  EXPECT_EQ(oldDevice.text(byName("trustGate.text")).find("connection"), std::string::npos);
  ASSERT_TRUE(passGate(oldDevice, newId));
  shoot(oldDevice, "link_three_5_old_chat_compared.png");

  // Bob is told that a known contact added a device.
  ASSERT_TRUE(bob.waitFor(json{{"name", "trustGate.title"}, {"textContains", "added a device"}},
                          kLongMs))
      << bob.describe();
  shoot(bob, "link_three_6_bob_added_device.png");
  ASSERT_TRUE(passGate(bob, newId));

  // The new device compares Bob, then both of Alice's devices write to him directly.
  ASSERT_TRUE(openChat(newDevice, direct));
  ASSERT_TRUE(passGate(newDevice, bobDevice));
  ASSERT_TRUE(sendAndSee(oldDevice, bob, "Vom alten Gerät"));
  ASSERT_TRUE(sendAndSee(newDevice, bob, "Vom neuen Gerät"));
  shoot(bob, "link_three_7_bob_direct.png");

  // And in the group, where every side has compared every device by now: no gate anywhere.
  for (DrivenApp* app : {&oldDevice, &newDevice, &bob}) ASSERT_TRUE(backToList(*app));
  for (DrivenApp* app : {&oldDevice, &newDevice, &bob}) ASSERT_TRUE(openChat(*app, group, true));
  for (DrivenApp* app : {&oldDevice, &newDevice, &bob}) {
    ASSERT_TRUE(app->waitFor(byName("chatView.composer"), kLongMs)) << app->describe();
  }
  ASSERT_TRUE(sendAndSee(oldDevice, bob, "Gruppe vom alten Gerät"));
  ASSERT_TRUE(sendAndSee(newDevice, bob, "Gruppe vom neuen Gerät"));
  shoot(bob, "link_three_8_bob_group.png");
  shoot(oldDevice, "link_three_9_old_group.png");
}

}  // namespace
}  // namespace varnel::e2e
