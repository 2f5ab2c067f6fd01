// The old device's code scanner view: with a picture file as the host's camera the view shows
// that picture covering the page while it keeps scanning past codes that are no link codes;
// closing the scanner or removing the screen stops the camera and releases the picture; camera
// problems are shown as a text in the view.
//
// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QTemporaryDir>

#include "engine/channel_names.h"
#include "engine/channels.h"
#include "engine/plugin_registry.h"
#include "engine/texture_registry.h"
#include "host/services/code_scanner.h"
#include "storage/storage_backend_fakes.h"
#include "ui/screens/chats/chat_screens_support.h"
#include "ui/screens/linking/old_device_link_screen.h"
#include "ui/widgets/qr_code_view.h"
#include "ui/widgets/video_renderer.h"

namespace varnel {
namespace {

using test::runTask;
using test::TestWindow;
using test::waitUntil;
using ui::DeviceLinkOldDeviceScreen;

void shoot(TestWindow& window, const QString& name) {
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents();
  window.shoot(name);
}

// What a camera might see: a desk in warm light with a phone showing a QR code of a web address
// (no link code, so the scanner keeps looking).
QImage deskScene() {
  QImage scene(640, 480, QImage::Format_RGB32);
  QPainter p(&scene);
  QLinearGradient light(0, 0, 640, 480);
  light.setColorAt(0, QColor(0xc8, 0x9f, 0x6e));
  light.setColorAt(1, QColor(0x4a, 0x36, 0x2a));
  p.fillRect(scene.rect(), light);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(QColor(0x1d, 0x1f, 0x24));
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(QRectF(200, 40, 240, 400), 28, 28);
  ui::QrCodeView qr("https://example.org/menu", 176);
  qr.resize(qr.sizeHint());
  p.drawPixmap(212, 120, qr.grab());
  return scene;
}

int distinctColours(const QImage& image) {
  QSet<QRgb> seen;
  for (int y = 0; y < image.height(); y += 4)
    for (int x = 0; x < image.width(); x += 4) seen.insert(image.pixel(x, y));
  return seen.size();
}

bool scanning() {
  return runTask(engine::MethodChannel(engine::channels::kCodeScanner).invoke("isScanning"))
      .get<bool>();
}

class OldDeviceScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    container = std::make_unique<ui::ProviderContainer>(std::vector<ui::Override>{
        ui::storageBackendProvider.overrideWithValue(
            std::shared_ptr<StorageBackend>(std::make_shared<test::MemoryBox>())),
        ui::secureStorageBackendProvider.overrideWithValue(
            std::shared_ptr<StorageBackend>(std::make_shared<test::MemoryBox>()))});
  }
  void TearDown() override {
    engine::ChannelRegistry::instance().reset();
    test::drainEvents();
  }
  DeviceLinkOldDeviceScreen* openScreen(TestWindow& window) {
    window.show(new QLabel("settings"));
    auto* screen = new DeviceLinkOldDeviceScreen(*container);
    window.nav().push(screen);
    QCoreApplication::processEvents();
    return screen;
  }
  // The host's scanner with a picture file as its camera.
  void registerScannerWith(const QString& picture) {
    host::CodeScannerService::setTestImageSource(picture);
    host::registerCodeScanner(m_plugins.registrarFor("code_scanner"));
    host::CodeScannerService::setTestImageSource({});
  }
  QLabel* status(QWidget* screen) {
    return screen->findChild<QLabel*>("oldDeviceLink.scannerStatus");
  }
  // The app bar's title, and which of its two leading buttons is offered.
  static QString title(QWidget* screen) {
    for (QLabel* l : screen->findChildren<QLabel*>())
      if (l->property("themeRole").toString() == "appBarTitle") return l->text();
    return {};
  }
  static bool offers(QWidget* screen, const char* button) {
    return screen->findChild<QPushButton*>(button)->isVisibleTo(screen);
  }

  std::unique_ptr<ui::ProviderContainer> container;
  engine::PluginRegistry m_plugins;
};

TEST_F(OldDeviceScannerTest, ShowsTheCameraPictureCoveringTheViewAndReleasesItOnClose) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString picture = dir.path() + "/desk.png";
  ASSERT_TRUE(deskScene().save(picture));
  ASSERT_TRUE(host::decodeCodes(QImage(picture)).size() == 1u);  // a code, but not a link code
  registerScannerWith(picture);
  auto& registry = engine::TextureRegistry::instance();

  TestWindow window(true, {700, 820});
  QPointer<DeviceLinkOldDeviceScreen> screen = openScreen(window);
  screen->openScanner();
  ui::VideoRenderer* view = screen->scannerView();
  ASSERT_TRUE(view->isVisible());
  // Over the form: its own title, and a close button in place of the back button.
  EXPECT_EQ(title(screen), "Scan QR code");
  EXPECT_TRUE(offers(screen, "oldDeviceLink.closeScanner"));
  EXPECT_FALSE(offers(screen, "oldDeviceLink.back"));
  const std::string id = view->trackId();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(waitUntil([&] { return !view->frameRect().isEmpty(); }, 10000));
  // Past several frames (and decodes of the web address) the scanner is still open.
  ASSERT_TRUE(waitUntil([&] { return registry.frameCount(id) >= 4; }, 10000));
  EXPECT_TRUE(screen->scannerShown());
  EXPECT_EQ(screen->phase(), DeviceLinkOldDeviceScreen::Phase::input);
  EXPECT_FALSE(status(screen)->isVisible());

  // The picture covers the whole view, cut at the sides and kept in proportion.
  const QRect drawn = view->frameRect();
  EXPECT_TRUE(drawn.contains(view->rect()))
      << drawn.x() << "," << drawn.y() << " " << drawn.width() << "x" << drawn.height();
  EXPECT_NEAR(static_cast<double>(drawn.width()) / drawn.height(), 640.0 / 480.0, 0.01);
  const QImage shown = view->grab().toImage();
  EXPECT_GT(distinctColours(shown), 50);
  EXPECT_NE(shown.pixel(5, 5), QColor(Qt::black).rgb());
  shoot(window, "old_device_link_scanner_preview_dark.png");

  // Closing stops the camera and releases the picture.
  screen->findChild<QPushButton*>("oldDeviceLink.closeScanner")->click();
  EXPECT_FALSE(screen->scannerShown());
  EXPECT_EQ(title(screen), "Link new device");
  EXPECT_TRUE(offers(screen, "oldDeviceLink.back"));
  EXPECT_FALSE(offers(screen, "oldDeviceLink.closeScanner"));
  EXPECT_EQ(screen->phase(), DeviceLinkOldDeviceScreen::Phase::input);
  EXPECT_FALSE(scanning());
  EXPECT_TRUE(view->trackId().empty());
  EXPECT_FALSE(registry.hasFrame(id));
  test::drainEvents();
  EXPECT_EQ(registry.frameCount(id), 0u);
  shoot(window, "old_device_link_scanner_closed_dark.png");

  // Opened again it shows a new run's picture; removing the screen releases that one too.
  screen->openScanner();
  const std::string again = view->trackId();
  ASSERT_FALSE(again.empty());
  EXPECT_NE(again, id);
  ASSERT_TRUE(waitUntil([&] { return registry.hasFrame(again); }, 10000));
  window.nav().remove(screen);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(screen.isNull());
  EXPECT_FALSE(scanning());
  EXPECT_FALSE(registry.hasFrame(again));
}

TEST_F(OldDeviceScannerTest, CameraProblemsAreShownInTheView) {
  const struct {
    engine::Json event;
    QString text;
    const char* shot;
  } cases[] = {
      {{{"event", "error"}, {"code", "noCamera"}, {"message", "No camera available"}},
       "No camera found.",
       "old_device_link_scanner_no_camera.png"},
      {{{"event", "error"}, {"code", "permissionDenied"}, {"message", "Permission denied"}},
       "Camera access was denied. Allow it in the system settings.",
       nullptr},
      {{{"event", "error"}, {"code", "cameraError"}, {"message", "Internal data stream error."}},
       "The camera could not be started.\nInternal data stream error.",
       "old_device_link_scanner_camera_failed.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event.dump());
    // A camera that fails as soon as someone listens.
    engine::ChannelRegistry::instance().setEventActivation(
        engine::channels::kCodeScannerEvents, [event = c.event](bool active) {
          if (active) {
            engine::ChannelRegistry::instance().emitEvent(engine::channels::kCodeScannerEvents,
                                                          event);
          }
        });
    TestWindow window(false, {700, 820});
    DeviceLinkOldDeviceScreen* screen = openScreen(window);
    screen->openScanner();
    QCoreApplication::processEvents();
    ASSERT_TRUE(status(screen)->isVisible());
    EXPECT_EQ(status(screen)->text(), c.text);
    EXPECT_FALSE(screen->findChild<QWidget*>("oldDeviceLink.reticle")->isVisible());
    EXPECT_TRUE(screen->scannerView()->frameRect().isEmpty());
    if (c.shot) shoot(window, c.shot);
    // Closing and opening again starts afresh: the text is gone until the camera fails again.
    screen->closeScanner();
    engine::ChannelRegistry::instance().setEventActivation(engine::channels::kCodeScannerEvents,
                                                           nullptr);
    screen->openScanner();
    QCoreApplication::processEvents();
    EXPECT_FALSE(status(screen)->isVisible());
    EXPECT_TRUE(screen->findChild<QWidget*>("oldDeviceLink.reticle")->isVisible());
  }
}

}  // namespace
}  // namespace varnel
