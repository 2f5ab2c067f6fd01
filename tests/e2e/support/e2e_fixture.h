#pragma once
// The fixture of the two-process tests: the in-process test server behind a switchable relay,
// an X server wide enough for two main windows side by side, and app processes that each keep
// their own HOME (so a restarted process finds its data again).
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <map>
#include <memory>
#include <string>

#include "e2e/support/driven_app.h"
#include "integration/support/server_fixture.h"

namespace varnel::e2e {

inline constexpr const char* kPassword = "correct horse battery";
inline constexpr QSize kScreen{2240, 800};

class TwoProcessTest : public test::ServerTest {
 protected:
  void SetUp() override {
    if (!QFileInfo(DrivenApp::program()).isExecutable()) {
      GTEST_SKIP() << "varnel-driven is not built";
    }
    if (QProcess::execute("sh", {"-c", "command -v Xvfb >/dev/null"}) != 0) {
      GTEST_SKIP() << "Xvfb is not installed";
    }
    ASSERT_TRUE(m_x.start(kScreen)) << "Xvfb did not start: " << m_x.describe();
    ServerTest::SetUp();
    ASSERT_TRUE(m_relay.start(server().port()));
    ASSERT_TRUE(m_caDir.isValid());
    QFile ca(m_caDir.filePath("ca.pem"));
    ASSERT_TRUE(ca.open(QIODevice::WriteOnly));
    ca.write(test::testCertificates().ca.toPem());
  }

  void TearDown() override {
    for (auto& [name, app] : m_apps) {
      if (app) app->stop();
    }
    m_apps.clear();
    m_relay.stop();
    ServerTest::TearDown();
  }

  // The URL the apps use: the relay's port.
  std::string appServerUrl() const { return "https://127.0.0.1:" + std::to_string(m_relay.port()); }

  // Starts (or starts again, with the same HOME) the process called name in window slot.
  DrivenApp& launch(const std::string& name, int slot, bool trustTestCa = true) {
    auto& home = m_homes[name];
    if (!home) home = std::make_unique<QTemporaryDir>();
    DrivenAppOptions options;
    options.home = home->path();
    options.display = m_x.display();
    if (trustTestCa) options.caFile = m_caDir.filePath("ca.pem");
    options.window = QRect(slot * 1130 + 5, 20, 1100, 760);
    auto& app = m_apps[name];
    if (app) app->stop();
    app = std::make_unique<DrivenApp>(name, options);
    EXPECT_TRUE(app->start()) << app->describe();
    return *app;
  }

  // The login screen with this server; registers or signs in, and waits for the home screen.
  ::testing::AssertionResult enterThroughLogin(DrivenApp& app, const std::string& email,
                                               bool registerFirst) {
    auto failed = [&](const char* step) {
      return ::testing::AssertionFailure() << step << ": " << app.describe();
    };
    if (!app.waitFor(byName("loginScreen.server"), 60000)) return failed("no login screen");
    if (!app.type(byName("loginScreen.server"), appServerUrl(), true)) return failed("server");
    // Leaving the server field asks that server for its policy (registration open or not).
    if (!app.type(byName("loginScreen.email"), email, true)) return failed("email");
    const std::string wanted = registerFirst ? "Register" : "Sign in";
    if (app.text(byName("loginScreen.submit")) != wanted) {
      if (!app.waitFor(byName("loginScreen.modeToggle"))) return failed("no mode toggle");
      if (!app.click(byName("loginScreen.modeToggle"))) return failed("mode toggle");
      if (!app.waitFor(json{{"name", "loginScreen.submit"}, {"text", wanted}})) {
        return failed("mode");
      }
    }
    if (!app.type(byName("loginScreen.email"), email, true)) return failed("email");
    if (!app.type(byName("loginScreen.password"), kPassword, true)) return failed("password");
    if (!app.click(byName("loginScreen.submit"))) return failed("submit");
    if (!app.waitFor(byName("homeScreen"), 90000)) return failed("no home screen");
    return ::testing::AssertionSuccess();
  }

  // The rows of a list view, with the named parts of each row's widget.
  static json items(DrivenApp& app, const std::string& list) {
    return app.call({{"cmd", "items"}, {"select", byName(list)}}).value("items", json::array());
  }
  // The first row whose text starts with prefix, or null.
  static json itemWith(DrivenApp& app, const std::string& list, const std::string& prefix) {
    for (const json& item : items(app, list)) {
      if (item.value("text", std::string()).rfind(prefix, 0) == 0) return item;
    }
    return nullptr;
  }
  static bool hasPart(const json& item, const std::string& name) {
    if (!item.is_object()) return false;
    for (const json& part : item.value("parts", json::array())) {
      if (part.value("name", std::string()) == name) return true;
    }
    return false;
  }
  static int countRows(DrivenApp& app, const std::string& list, const std::string& prefix) {
    int n = 0;
    for (const json& item : items(app, list)) {
      if (item.value("text", std::string()).rfind(prefix, 0) == 0) ++n;
    }
    return n;
  }
  // Asks again every 100 ms until pred holds for the list's rows, at most ms.
  static bool waitForRows(DrivenApp& app, const std::string& list,
                          const std::function<bool(const json&)>& pred, int ms) {
    bool held = false;
    spinUntil(
        [&] {
          held = pred(items(app, list));
          if (!held) spinUntil([] { return false; }, 100);
          return held;
        },
        ms);
    return held;
  }

  // The main window of the app, as test-artifacts/e2e/<file>.
  void shoot(DrivenApp& app, const std::string& file) {
    EXPECT_TRUE(app.grab(QString::fromStdString(file))) << app.describe();
  }

  // From the home screen's chat list (direct chats or groups) into one chat.
  ::testing::AssertionResult openChat(DrivenApp& app, const std::string& chatId,
                                      bool group = false) {
    const json destination = byName(group ? "sidebar.groups" : "sidebar.chats");
    if (app.read(destination)) app.click(destination);
    const json tile = byName("chatList.tile." + chatId);
    if (!app.waitFor(tile, 60000) || !app.click(tile) ||
        !app.waitFor(byName("chatDetailScreen"), 30000)) {
      app.grab(QString::fromStdString("open_failed_" + app.name() + ".png"));
      return ::testing::AssertionFailure() << chatId << ": " << app.describe();
    }
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult backToList(DrivenApp& app) {
    if (!app.click(byName("chatView.back")) || !app.waitGone(byName("chatDetailScreen"))) {
      return ::testing::AssertionFailure() << app.describe();
    }
    return ::testing::AssertionSuccess();
  }

  // A click on opener leads to the safety numbers, where one device is marked compared; then
  // back to where the click came from.
  ::testing::AssertionResult compareDevice(DrivenApp& app, const json& opener,
                                           const std::string& deviceId) {
    const std::string section = "safetyNumber.device." + deviceId;
    int step = 0;
    auto failed = [&]() {
      app.grab(QString::fromStdString("gate_failed_" + app.name() + ".png"));
      return ::testing::AssertionFailure() << "step " << step << ": " << app.describe();
    };
    if (!app.waitFor(opener, 60000) || !app.click(opener)) return failed();
    ++step;
    if (!app.waitFor(byName(section), 60000)) return failed();
    ++step;
    if (!app.click(json{{"name", "safetyNumber.markVerified"}, {"within", section}})) {
      return failed();
    }
    ++step;
    if (!app.waitFor(json{{"name", "safetyNumber.verifiedSubtitle"},
                          {"within", section},
                          {"text", "You have compared this number."}})) {
      return failed();
    }
    ++step;
    if (!app.click(byName("safetyNumber.back")) || !app.waitGone(byName("safetyNumberScreen"))) {
      return failed();
    }
    return ::testing::AssertionSuccess();
  }

  // The direct gate's button, the device to compare marked verified, back in the chat.
  ::testing::AssertionResult passGate(DrivenApp& app, const std::string& deviceId) {
    if (!app.waitFor(byName("chatView.directGate"), 60000)) {
      return ::testing::AssertionFailure() << "no gate: " << app.describe();
    }
    if (auto compared = compareDevice(app, byName("trustGate.compare"), deviceId); !compared) {
      return compared;
    }
    if (!app.waitFor(byName("chatView.composer"), 30000)) {
      return ::testing::AssertionFailure() << "the gate stays: " << app.describe();
    }
    return ::testing::AssertionSuccess();
  }

  // A picture of the whole X screen (both windows), taken by the given app.
  void shootScreen(DrivenApp& app, const QString& file) {
    const QString path = artifactPath(file);
    const json answer = app.call({{"cmd", "grab"}, {"screen", true}, {"path", path.toStdString()}});
    EXPECT_TRUE(answer.value("ok", false)) << answer.dump();
  }

  Xvfb m_x;
  TcpRelay m_relay;
  QTemporaryDir m_caDir;
  std::map<std::string, std::unique_ptr<QTemporaryDir>> m_homes;
  std::map<std::string, std::unique_ptr<DrivenApp>> m_apps;
};

}  // namespace varnel::e2e
