// The host's code scanner: zxing decodes a picture of the new device's link QR code (and nothing
// from blank or oversized pictures); with an image file as its camera the service pushes the
// detection to App's channel client while someone listens and stops when nobody does; malformed
// events reach nobody.
#include "host/services/code_scanner.h"

#include <gtest/gtest.h>

#include <QCameraDevice>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QImage>
#include <QMediaDevices>

#include "crypto/device_link.h"
#include "engine/channel_names.h"
#include "engine/channels.h"
#include "engine/plugin_registry.h"
#include "service/code_scanner_client.h"
#include "support/async_test.h"

namespace varnel {
namespace {

using engine::ChannelRegistry;
using engine::Json;

QString picturePath() { return QString(VARNEL_HOST_TEST_DATA_DIR) + "/link_code_qr.png"; }

bool waitFor(const std::function<bool()>& pred, int ms = 10000) {
  QDeadlineTimer deadline(ms);
  while (!pred()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
  }
  return true;
}

class CodeScannerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    qunsetenv(host::CodeScannerService::kImageSourceEnv);
    ChannelRegistry::instance().reset();
  }
  void registerScanner() { host::registerCodeScanner(m_plugins.registrarFor("code_scanner")); }
  bool scanning() {
    return test::runTask(engine::MethodChannel(engine::channels::kCodeScanner).invoke("isScanning"))
        .get<bool>();
  }
  engine::PluginRegistry m_plugins;
};

TEST_F(CodeScannerTest, DecodesTheLinkQrCodeAndNothingFromOtherPictures) {
  const QImage picture(picturePath());
  ASSERT_FALSE(picture.isNull()) << picturePath().toStdString();
  const auto codes = host::decodeCodes(picture);
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(codes[0].format, "QRCode");
  EXPECT_TRUE(DeviceLinkCode::isValid(codes[0].text)) << codes[0].text;

  QImage blank(640, 480, QImage::Format_RGB32);
  blank.fill(Qt::white);
  EXPECT_TRUE(host::decodeCodes(blank).empty());
  EXPECT_TRUE(host::decodeCodes(QImage()).empty());
  // A huge frame is scaled down before decoding; the code in it is still found.
  QImage huge(6000, 4000, QImage::Format_RGB32);
  huge.fill(Qt::white);
  QImage big = picture.scaled(1800, 1800);
  for (int y = 0; y < big.height(); ++y)
    for (int x = 0; x < big.width(); ++x) huge.setPixel(x + 2000, y + 1000, big.pixel(x, y));
  const auto inHuge = host::decodeCodes(huge);
  ASSERT_EQ(inHuge.size(), 1u);
  EXPECT_EQ(inHuge[0].text, codes[0].text);
}

TEST_F(CodeScannerTest, ImageSourceScansWhileSomeoneListens) {
  qputenv(host::CodeScannerService::kImageSourceEnv, picturePath().toLocal8Bit());
  registerScanner();
  EXPECT_FALSE(scanning());
  std::vector<std::string> seen;
  std::vector<std::string> errors;
  service::CodeScannerClient client(
      [&](const std::vector<std::string>& codes) {
        seen.insert(seen.end(), codes.begin(), codes.end());
      },
      [&](const std::string& message) { errors.push_back(message); });
  client.start();
  EXPECT_TRUE(scanning());
  ASSERT_TRUE(waitFor([&] { return !seen.empty(); }));
  EXPECT_TRUE(DeviceLinkCode::isValid(seen[0]));
  EXPECT_TRUE(errors.empty());
  client.stop();
  EXPECT_FALSE(scanning());
  const size_t before = seen.size();
  // Nothing more arrives once nobody listens, over more than two frames of the source.
  waitFor([] { return false; }, 3 * host::CodeScannerService::kFileFrameMs);
  EXPECT_EQ(seen.size(), before);
}

TEST_F(CodeScannerTest, FeedImageAnswersTheCodesAndRefusesBadArguments) {
  registerScanner();
  engine::MethodChannel channel(engine::channels::kCodeScanner);
  const Json found =
      test::runTask(channel.invoke("feedImage", {{"path", picturePath().toStdString()}}));
  ASSERT_EQ(found["codes"].size(), 1u);
  EXPECT_EQ(found["codes"][0]["format"], "QRCode");
  const Json none = test::runTask(channel.invoke("feedImage", {{"path", "/nonexistent.png"}}));
  EXPECT_TRUE(none["codes"].empty());
  try {
    test::runTask(channel.invoke("feedImage", Json::object()));
    ADD_FAILURE() << "no error";
  } catch (const engine::PlatformException& e) {
    EXPECT_EQ(e.code(), "invalidArguments");
  }
}

TEST_F(CodeScannerTest, WithoutCameraTheListenerHearsTheError) {
  if (!QMediaDevices::videoInputs().isEmpty()) GTEST_SKIP() << "this machine has a camera";
  registerScanner();
  std::vector<std::string> errors;
  service::CodeScannerClient client([](const std::vector<std::string>&) {},
                                    [&](const std::string& m) { errors.push_back(m); });
  client.start();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "No camera available");
}

TEST(CodeScannerEvents, OnlyWellFormedDetectionsCarryCodes) {
  const std::string longText(service::CodeScannerClient::kMaxText + 1, 'A');
  Json many = Json::array();
  for (int i = 0; i < 40; ++i) many.push_back({{"rawValue", "X"}});
  const struct {
    Json event;
    size_t codes;
  } cases[] = {
      {{{"event", "detection"}, {"codes", {{{"rawValue", "ABC"}, {"format", "QRCode"}}}}}, 1},
      {{{"event", "detection"}, {"codes", {{{"rawValue", 7}}, {{"rawValue", "A"}}}}}, 1},
      {{{"event", "detection"}, {"codes", {{{"rawValue", longText}}}}}, 0},
      {{{"event", "detection"}, {"codes", many}}, service::CodeScannerClient::kMaxCodes},
      {{{"event", "detection"}, {"codes", "ABC"}}, 0},
      {{{"event", "error"}, {"message", "x"}}, 0},
      {Json::array(), 0},
      {Json("detection"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event.dump());
    EXPECT_EQ(service::CodeScannerClient::codesOf(c.event).size(), c.codes);
  }
}

}  // namespace
}  // namespace varnel
