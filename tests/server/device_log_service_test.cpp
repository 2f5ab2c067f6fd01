#include "server/device_log_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "core/encoding.h"
#include "core/log_service.h"
#include "integration/support/server_fixture.h"
#include "support/async_test.h"
#include "support/errors.h"

using namespace varnel;
using varnel::test::errorText;
using varnel::test::runTask;

namespace {

constexpr size_t kMax = DeviceLogService::kMaxUploadBytes;

TEST(ClampToBytesTest, ShortTextIsUnchanged) {
  for (const std::string& text : {std::string(), std::string("one line"),
                                  std::string("a\nb\n"), std::string(kMax, 'x'),
                                  std::string(kMax - 2, 'x') + "\xC3\xA4"}) {
    EXPECT_EQ(DeviceLogService::clampToBytes(text), text) << text.size();
  }
}

TEST(ClampToBytesTest, CutInsideACharacterStartsAfterItAndThenAfterTheNextLineBreak) {
  // 3 MB of two-byte characters, with line breaks, and as many extra bytes at the end as put
  // the cut point on the second byte of an "ä".
  std::string line;
  for (int i = 0; i < 40; ++i) line += "\xC3\xA4";  // 80 bytes
  line += "\n";                                     // 81 bytes
  std::string text;
  while (text.size() < 3'000'000) text += line;
  while ((static_cast<unsigned char>(text[text.size() - kMax]) & 0xC0) != 0x80) text += "x";
  ASSERT_EQ(static_cast<unsigned char>(text[text.size() - kMax]) & 0xC0, 0x80);

  const std::string clamped = DeviceLogService::clampToBytes(text);
  EXPECT_LE(clamped.size(), kMax);
  EXPECT_TRUE(isValidUtf8(clamped));
  // It begins with a complete line: the tail of the text from a line start.
  EXPECT_EQ(clamped.substr(0, line.size()), line);
  EXPECT_EQ(text.compare(text.size() - clamped.size(), clamped.size(), clamped), 0);
  EXPECT_GT(clamped.size(), kMax - line.size() - 2);
}

TEST(ClampToBytesTest, OnlyTrailingLineBreakKeepsEverything) {
  // The kept part's only line break is its last character: nothing more is dropped.
  const std::string text = std::string(100, 'y') + std::string(kMax - 1, 'z') + "\n";
  const std::string clamped = DeviceLogService::clampToBytes(text);
  EXPECT_EQ(clamped, std::string(kMax - 1, 'z') + "\n");

  // Without any line break the cut text is kept as it is.
  const std::string noBreak = std::string(kMax + 10, 'q');
  EXPECT_EQ(DeviceLogService::clampToBytes(noBreak), std::string(kMax, 'q'));
}

TEST(ClampToBytesTest, MalformedBytesAreReplacedAndStayWithinTheLimit) {
  // Every kept byte is malformed, so each becomes a three-byte replacement character.
  const std::string text = "head\n" + std::string(kMax + 5, '\xFF');
  const std::string clamped = DeviceLogService::clampToBytes(text);
  EXPECT_LE(clamped.size(), kMax);
  EXPECT_TRUE(isValidUtf8(clamped));
  EXPECT_EQ(clamped.substr(0, 3), "\xEF\xBF\xBD");
}

class DeviceLogUploadTest : public varnel::test::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    m_userId = createAccountAndLogin("log@example.org", "correct horse battery");
    m_service = std::make_shared<DeviceLogService>(
        m_api, [] { return Task<std::string>::fromValue("device-log-1"); });
    LogService::instance().clear();
  }
  void TearDown() override {
    m_service.reset();
    LogService::instance().clear();
    ServerTest::TearDown();
  }

  static bool logged(const std::string& message) {
    for (const LogEntry& e : LogService::instance().logs()) {
      if (e.message == message) return true;
    }
    return false;
  }

  std::string m_userId;
  std::shared_ptr<DeviceLogService> m_service;
};

TEST_F(DeviceLogUploadTest, EmptyLogFailsWithoutARequest) {
  server().clearRequestLog();
  EXPECT_EQ(errorText<DeviceLogUploadException>(m_service->upload()), "Das Log ist leer.");
  EXPECT_EQ(server().countRequests("POST", "/api/v1/diagnostics/log"), 0);
}

TEST_F(DeviceLogUploadTest, CountsCollectedLinesEvenWhenClampingDropsSome) {
  // 500 entries of about 6 kB each, wrapped by the log into many lines: over 2 MiB in all.
  std::string words;
  while (words.size() < 6000) words += "log line ";
  for (size_t i = 0; i < LogService::kCapacity; ++i) LogService::instance().i(words);
  size_t lines = 0;
  size_t bytes = 0;
  size_t longest = 0;
  for (const LogEntry& e : LogService::instance().logs()) {
    lines += e.lines.size();
    for (const std::string& l : e.lines) {
      bytes += l.size() + 1;
      longest = std::max(longest, l.size());
    }
  }
  ASSERT_GT(bytes, kMax);

  const int count = runTask(m_service->upload());
  EXPECT_EQ(count, static_cast<int>(lines));
  const auto* stored = server().state().diagnostics.latest(m_userId, "device-log-1");
  ASSERT_NE(stored, nullptr);
  EXPECT_LE(stored->content.size(), kMax);
  // At most the cut, partial line went.
  EXPECT_GE(stored->content.size(), kMax - longest - 1);
  // Begins with one of the collected lines, whole.
  const std::string first = stored->content.substr(0, stored->content.find('\n'));
  bool whole = false;
  for (const LogEntry& e : LogService::instance().logs()) {
    for (const std::string& l : e.lines) whole = whole || l == first;
  }
  EXPECT_TRUE(whole) << first;
  EXPECT_TRUE(logged("[Gerätelog] " + std::to_string(lines) + " Zeilen übertragen"));
}

TEST_F(DeviceLogUploadTest, ServerAndNetworkFailuresCarryTheirMessage) {
  LogService::instance().i("[Test] something happened");
  server().injectFault("POST", "/api/v1/diagnostics/log",
                       testserver::Response::error(503, "Diagnostics are off", "OFF"));
  EXPECT_EQ(errorText<DeviceLogUploadException>(m_service->upload()), "Diagnostics are off");
  EXPECT_TRUE(logged("[Gerätelog] Übertragung fehlgeschlagen: Diagnostics are off"));

  stopServer();
  const std::string network = errorText<DeviceLogUploadException>(m_service->upload());
  EXPECT_EQ(network.rfind("Network error: ", 0), 0u) << network;
}

TEST_F(DeviceLogUploadTest, AMissingDeviceIdIsAnUploadFailure) {
  LogService::instance().i("[Test] something happened");
  auto service = std::make_shared<DeviceLogService>(m_api, []() -> Task<std::string> {
    throw StateError("Device identity is not initialized");
    co_return std::string();
  });
  EXPECT_EQ(errorText<DeviceLogUploadException>(service->upload()),
            "Device identity is not initialized");
  EXPECT_EQ(server().countRequests("POST", "/api/v1/diagnostics/log"), 0);
}

}  // namespace
