// The host's code scanner: zxing decodes a picture of the new device's link QR code (and nothing
// from blank or oversized pictures); with an image file as its camera the service pushes the
// detection to App's channel client while someone listens and stops when nobody does; the
// picture it sees reaches the texture registry under an id announced to the listener and is
// released when the scan stops; malformed events reach nobody.
#include "host/services/code_scanner.h"

#include <gtest/gtest.h>

#include <QCameraDevice>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QImage>
#include <QMediaDevices>
#include <QPainter>
#include <QTemporaryDir>
#include <cstdio>

#include "crypto/device_link.h"
#include "engine/channel_names.h"
#include "engine/channels.h"
#include "engine/plugin_registry.h"
#include "engine/texture_registry.h"
#include "ui/code_scanner_client.h"
#include "support/async_test.h"

namespace varnel {
namespace {

using engine::ChannelRegistry;
using engine::Json;

// The same picture serves as decoder input and as the service's camera, so both paths are checked
// against one code.
QString picturePath() { return QString(VARNEL_HOST_TEST_DATA_DIR) + "/link_code_qr.png"; }

// Pumps Qt's events on the calling thread until pred holds, so timers and queued deliveries go on
// meanwhile. pred is asked before the deadline is looked at, so a condition already true succeeds
// even with ms = 0. Called with a pred that is never true, it simply lets ms pass while events
// run, and its false is then ignored.
bool waitFor(const std::function<bool()>& pred, int ms = 10000) {
  QDeadlineTimer deadline(ms);
  while (!pred()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
  }
  return true;
}

// The image source and the channel registry are process-wide, while the plugin registry is made
// anew for each test. TearDown therefore has to clear the first two, or the next test would
// inherit a camera file and channels that are already taken.
class CodeScannerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    host::CodeScannerService::setTestImageSource({});
    ChannelRegistry::instance().reset();
  }
  void registerScanner() { host::registerCodeScanner(m_plugins.registrarFor("code_scanner")); }
  // Asks the service over its method channel instead of asking the client, so it shows whether the
  // host side really started or stopped.
  bool scanning() {
    return test::runTask(engine::MethodChannel(engine::channels::kCodeScanner).invoke("isScanning"))
        .get<bool>();
  }
  // Null whenever no scan is running, else the id as a JSON string.
  Json textureId() {
    return test::runTask(engine::MethodChannel(engine::channels::kCodeScanner).invoke("textureId"));
  }
  // A plugin key can be registered once per registry, so each test needs a fresh one to register
  // the scanner again.
  engine::PluginRegistry m_plugins;
};

TEST_F(CodeScannerTest, DecodesTheLinkQrCodeAndNothingFromOtherPictures) {
  const QImage picture(picturePath());
  // A null image also decodes to nothing, so a missing data file would otherwise look like a
  // decoder failure.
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
  // The code then covers x 2000 to 3799 and y 1000 to 2799, well inside the 6000 by 4000 frame,
  // with white all round it.
  QImage big = picture.scaled(1800, 1800);
  for (int y = 0; y < big.height(); ++y)
    for (int x = 0; x < big.width(); ++x) huge.setPixel(x + 2000, y + 1000, big.pixel(x, y));
  const auto inHuge = host::decodeCodes(huge);
  ASSERT_EQ(inHuge.size(), 1u);
  EXPECT_EQ(inHuge[0].text, codes[0].text);
}

TEST_F(CodeScannerTest, ImageSourceScansWhileSomeoneListens) {
  host::CodeScannerService::setTestImageSource(picturePath());
  registerScanner();
  EXPECT_FALSE(scanning());
  std::vector<std::string> seen;
  std::vector<std::string> errors;
  service::CodeScannerClient client(
      [&](const std::vector<std::string>& codes) {
        // Codes of all events pile up here, so the size only grows and can be compared before and
        // after the stop.
        seen.insert(seen.end(), codes.begin(), codes.end());
      },
      [&](const std::string& message) { errors.push_back(message); });
  client.start();
  // No events have been pumped since start(), so the scan must have begun within that call.
  EXPECT_TRUE(scanning());
  // Fatal on a timeout, because seen[0] is read next.
  ASSERT_TRUE(waitFor([&] { return !seen.empty(); }));
  EXPECT_TRUE(DeviceLinkCode::isValid(seen[0]));
  EXPECT_TRUE(errors.empty());
  client.stop();
  EXPECT_FALSE(scanning());
  // The scan has already reported codes by now, so the later check is against this count and not
  // against zero.
  const size_t before = seen.size();
  // Nothing more arrives once nobody listens, over more than two frames of the source.
  waitFor([] { return false; }, 3 * host::CodeScannerService::kFileFrameMs);
  EXPECT_EQ(seen.size(), before);
}

TEST_F(CodeScannerTest, ThePictureReachesTheRegistryWhileScanningAndIsReleasedOnStop) {
  host::CodeScannerService::setTestImageSource(picturePath());
  registerScanner();
  auto& registry = engine::TextureRegistry::instance();
  std::vector<std::string> announced;
  std::vector<service::CameraProblem> problems;
  // Held by pointer so that the test can destroy the client in mid-scan further down. It is
  // declared after the vectors its callbacks write to, and so goes before them.
  auto client = std::make_unique<service::CodeScannerClient>(
      [](const std::vector<std::string>&) {},
      [&](const service::CameraProblem& p) { problems.push_back(p); },
      [&](const std::string& id) { announced.push_back(id); });
  EXPECT_TRUE(textureId().is_null());

  // The id is announced as the scan starts, before any picture.
  client->start();
  ASSERT_EQ(announced.size(), 1u);
  const std::string first = announced[0];
  EXPECT_EQ(client->previewTextureId(), first);
  // The first frame needs the event loop, which has not run since start(). Pumping events before
  // this line would make the check depend on timing.
  EXPECT_FALSE(registry.hasFrame(first));
  EXPECT_EQ(textureId(), Json(first));
  // The file is shown again and again, as a camera would send frames.
  ASSERT_TRUE(waitFor([&] { return registry.frameCount(first) >= 3; }));
  // This picture is shown at its own size; scaling is left to pictures beyond kMaxSide.
  EXPECT_EQ(registry.frame(first).size(), QImage(picturePath()).size());
  EXPECT_TRUE(problems.empty());

  // Stopping releases the picture at once; once told, the registry forgets the id.
  client->stop();
  // Checked before any events run, so the release has to happen inside stop() itself.
  EXPECT_FALSE(registry.hasFrame(first));
  EXPECT_TRUE(client->previewTextureId().empty());
  EXPECT_TRUE(textureId().is_null());
  waitFor([] { return false; }, 3 * host::CodeScannerService::kFileFrameMs);
  // Three frame intervals have passed, so a frame still on its way at the stop would have shown up
  // here by bringing the old id back.
  EXPECT_EQ(registry.frameCount(first), 0u);

  // Another run gets another id; the listener leaving (its client destroyed) releases it too.
  client->start();
  ASSERT_EQ(announced.size(), 2u);
  const std::string second = announced[1];
  // Ids are not reused between runs, so a holder of the old id can't end up showing the new scan's
  // picture.
  EXPECT_NE(second, first);
  ASSERT_TRUE(waitFor([&] { return registry.hasFrame(second); }));
  EXPECT_FALSE(registry.hasFrame(first));
  // The client goes without a stop() call; its destruction alone must end the listening, the scan
  // and the picture.
  client.reset();
  EXPECT_FALSE(scanning());
  EXPECT_FALSE(registry.hasFrame(second));
}

// Frames are decoded off the UI thread, so a decode can still run when its scan ends and the
// next one begins: what it found belongs to the old scan and must not reach the new listener
// (the picture may have changed meanwhile, as it does here). A large, busy picture keeps the
// decoder at work long after its frame was shown, so the restart nearly always comes meanwhile.
TEST_F(CodeScannerTest, ADecodeOfAScanThatEndedReportsNothingToTheNextScan) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // Both sides are at the bound, which gives the decoder the most pixels a shown frame can have.
  QImage busy(host::CodeScannerService::kMaxSide, host::CodeScannerService::kMaxSide,
              QImage::Format_RGB32);
  for (int y = 0; y < busy.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(busy.scanLine(y));
    for (int x = 0; x < busy.width(); ++x) {
      // Blocks of 7 by 9 pixels in three grey levels, 0, 60 and 120, plus a fine grain of 0 to 39,
      // so v stays within 0 to 159. At x = 7, y = 9 the block gives (1 + 1) % 3 * 60 = 120 and the
      // grain (217 + 153) % 40 = 10, together 130.
      const int v = ((x / 7 + y / 9) % 3) * 60 + (x * 31 + y * 17) % 40;
      line[x] = qRgb(v, v, v);
    }
  }
  const QString path = dir.path() + "/camera.png";
  const QString withoutCode = dir.path() + "/without_code.png";
  // Saved before the code is painted in, so the two files differ only by the code.
  ASSERT_TRUE(busy.save(withoutCode));
  {
    // The enclosing block ends the painter before the image is saved and decoded.
    QPainter painter(&busy);
    painter.drawImage(QPoint(700, 700), QImage(picturePath()));
  }
  ASSERT_TRUE(busy.save(path));
  // Proves that the code can be found amid the pattern. Without this, the final check could pass
  // just because the decoder never finds anything.
  ASSERT_EQ(host::decodeCodes(busy).size(), 1u);

  host::CodeScannerService::setTestImageSource(path);
  registerScanner();
  auto& registry = engine::TextureRegistry::instance();
  // One counter for both scans, as the same client is started twice. Likewise id is overwritten at
  // each start, so frameCount(id) refers to the current run.
  size_t seen = 0;
  std::string id;
  service::CodeScannerClient client(
      [&](const std::vector<std::string>& codes) { seen += codes.size(); },
      [](const service::CameraProblem&) {}, [&](const std::string& t) { id = t; });
  client.start();
  // The first frame is only shown; the second one is decoded.
  ASSERT_TRUE(waitFor([&] { return registry.frameCount(id) >= 2; }));
  client.stop();
  // The first scan may rightly have reported before it was stopped; only what comes after this
  // point counts as late.
  const size_t atStop = seen;
  // The camera now sees no code (replaced in one step, so no frame reads half a file).
  ASSERT_EQ(std::rename(withoutCode.toLocal8Bit().constData(), path.toLocal8Bit().constData()),
            0);
  client.start();
  ASSERT_TRUE(waitFor([&] { return registry.frameCount(id) >= 4; }));
  // The second scan's picture holds no code, so any rise could only come from a decode begun in
  // the first one. Waiting for four frames gives such a decode time to finish.
  EXPECT_EQ(seen, atStop);
}

// The texture id is announced from within start(), so this stop() runs while start() is still on
// the stack. The start must notice that on its way out and not leave the camera running.
TEST_F(CodeScannerTest, AStopAskedForWhileStartingStopsTheCamera) {
  host::CodeScannerService::setTestImageSource(picturePath());
  registerScanner();
  std::string id;
  // Set before start(), the first call that can announce an id, so the callback never meets the
  // null.
  service::CodeScannerClient* self = nullptr;
  service::CodeScannerClient client([](const std::vector<std::string>&) {},
                                    [](const service::CameraProblem&) {},
                                    [&](const std::string& t) {
                                      // Kept before stopping, since the client's own preview id is
                                      // empty after a stop.
                                      id = t;
                                      self->stop();
                                    });
  self = &client;
  client.start();
  ASSERT_FALSE(id.empty());
  EXPECT_FALSE(client.running());
  EXPECT_FALSE(scanning());
  waitFor([] { return false; }, 2 * host::CodeScannerService::kFileFrameMs);
  // Two frame intervals have gone by without a picture, so no frame timer outlived the stop.
  EXPECT_EQ(engine::TextureRegistry::instance().frameCount(id), 0u);
}

TEST_F(CodeScannerTest, AHugePictureIsShownScaledDown) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.path() + "/wide.png";
  // Five to one, so only the width has to exceed kMaxSide for the picture to be scaled.
  QImage wide(5000, 1000, QImage::Format_RGB32);
  wide.fill(Qt::darkGreen);
  ASSERT_TRUE(wide.save(path));
  host::CodeScannerService::setTestImageSource(path);
  registerScanner();
  std::string id;
  service::CodeScannerClient client([](const std::vector<std::string>&) {},
                                    [](const service::CameraProblem&) {},
                                    [&](const std::string& t) { id = t; });
  client.start();
  ASSERT_FALSE(id.empty());
  auto& registry = engine::TextureRegistry::instance();
  ASSERT_TRUE(waitFor([&] { return registry.hasFrame(id); }));
  const QSize shown = registry.frame(id).size();
  EXPECT_EQ(shown.width(), host::CodeScannerService::kMaxSide);
  // The proportions are kept: the height is a fifth of kMaxSide. The tolerance of 1 takes up
  // rounding, as when 409.6 becomes 409 or 410.
  EXPECT_NEAR(shown.height(), 410, 1);
}

// feedImage decodes a single file on request, without a listener or a scan. A file that can't be
// read answers an empty list, while a missing path argument is an error.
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
    // Reached only when the call did not throw; without it a missing refusal would pass unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const engine::PlatformException& e) {
    EXPECT_EQ(e.code(), "invalidArguments");
  }
}

TEST_F(CodeScannerTest, WithoutCameraTheListenerHearsTheError) {
  // With no image source set the service turns to the real devices, so the outcome depends on the
  // machine.
  if (!QMediaDevices::videoInputs().isEmpty()) GTEST_SKIP() << "this machine has a camera";
  registerScanner();
  std::vector<std::string> errors;
  // This callback takes the bare message, while other tests take a CameraProblem; the client can
  // be built with either.
  service::CodeScannerClient client([](const std::vector<std::string>&) {},
                                    [&](const std::string& m) { errors.push_back(m); });
  client.start();
  // No events are pumped after start(), so the error must have reached the listener before that
  // call returned.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "No camera available");
}

TEST_F(CodeScannerTest, WithoutCameraNoPictureIsAnnouncedAndTheProblemIsNamed) {
  if (!QMediaDevices::videoInputs().isEmpty()) GTEST_SKIP() << "this machine has a camera";
  registerScanner();
  std::vector<service::CameraProblem> problems;
  std::vector<std::string> announced;
  service::CodeScannerClient client([](const std::vector<std::string>&) {},
                                    [&](const service::CameraProblem& p) { problems.push_back(p); },
                                    [&](const std::string& id) { announced.push_back(id); });
  client.start();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].kind, service::CameraProblem::Kind::noCamera);
  // A failed start must not hand out an id, as no picture would ever come under it.
  EXPECT_TRUE(announced.empty());
  EXPECT_TRUE(textureId().is_null());
}

// Failures are sorted by their message text. Upper case must not matter, as "ACCESS DENIED" shows,
// and whatever is not recognised, the empty text included, falls back to cameraError.
TEST(CodeScannerErrors, RefusedDevicesAreToldApartFromOtherFailures) {
  const struct {
    const char* text;
    const char* code;
  } cases[] = {
      {"Could not open device '/dev/video0': Permission denied", "permissionDenied"},
      {"Camera access not authorized", "permissionDenied"},
      {"ACCESS DENIED", "permissionDenied"},
      {"Internal data stream error.", "cameraError"},
      {"", "cameraError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(host::cameraErrorCode(QString::fromUtf8(c.text)), c.code);
  }
}

TEST(CodeScannerEvents, OnlyWellFormedDetectionsCarryCodes) {
  // One character over the bound: such a code is dropped whole, not cut.
  const std::string longText(service::CodeScannerClient::kMaxText + 1, 'A');
  Json many = Json::array();
  // 40 has to stay above kMaxCodes, or the cut to that number would not be tested.
  for (int i = 0; i < 40; ++i) many.push_back({{"rawValue", "X"}});
  const struct {
    Json event;
    // How many codes are kept. A bad entry costs only itself: of the raw values 7 and "A" the
    // number is dropped and 1 remains. An event of the wrong shape or kind yields none.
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

// Both readers are run on every event, and no case yields an id and a problem at once. An error
// event always gives a problem: an unknown or absent code becomes Kind::failed, so a host with
// other codes is still heard.
TEST(CodeScannerEvents, TextureIdsAndProblemsAreTakenOnlyFromWellFormedEvents) {
  using Kind = service::CameraProblem::Kind;
  using service::CodeScannerClient;
  // An id over the bound is refused, not cut, because a shortened id would name a different
  // texture.
  const std::string longId(CodeScannerClient::kMaxTextureId + 1, 'x');
  const struct {
    Json event;
    std::optional<std::string> texture;
    std::optional<Kind> problem;
  } cases[] = {
      {{{"event", "texture"}, {"textureId", "code_scanner/preview/1"}},
       "code_scanner/preview/1",
       std::nullopt},
      {{{"event", "texture"}, {"textureId", ""}}, std::nullopt, std::nullopt},
      {{{"event", "texture"}, {"textureId", 7}}, std::nullopt, std::nullopt},
      {{{"event", "texture"}, {"textureId", longId}}, std::nullopt, std::nullopt},
      {{{"event", "texture"}}, std::nullopt, std::nullopt},
      {{{"event", "error"}, {"code", "noCamera"}, {"message", "m"}}, std::nullopt, Kind::noCamera},
      {{{"event", "error"}, {"code", "permissionDenied"}}, std::nullopt, Kind::permissionDenied},
      {{{"event", "error"}, {"code", "cameraError"}}, std::nullopt, Kind::failed},
      {{{"event", "error"}, {"code", "somethingNew"}}, std::nullopt, Kind::failed},
      {{{"event", "error"}, {"message", "old host"}}, std::nullopt, Kind::failed},
      {{{"event", "detection"}, {"codes", Json::array()}}, std::nullopt, std::nullopt},
      {Json("texture"), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event.dump());
    EXPECT_EQ(CodeScannerClient::textureIdOf(c.event), c.texture);
    const auto problem = CodeScannerClient::problemOf(c.event);
    // Fatal, because *c.problem below may only be read when it holds a value.
    ASSERT_EQ(problem.has_value(), c.problem.has_value());
    if (problem) EXPECT_EQ(problem->kind, *c.problem);
  }
  // A platform's message is kept, cut to a bound.
  const auto cut = CodeScannerClient::problemOf(
      {{"event", "error"}, {"message", std::string(CodeScannerClient::kMaxText + 50, 'm')}});
  ASSERT_TRUE(cut);
  // 50 characters too many come in and exactly kMaxText remain. Unlike a code or an id, a message
  // is still useful when shortened.
  EXPECT_EQ(cut->message.size(), CodeScannerClient::kMaxText);
}

}  // namespace
}  // namespace varnel
