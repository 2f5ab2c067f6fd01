#include "host/services/code_scanner.h"

#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include <QCamera>
#include <QDateTime>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QTimer>
#include <QVideoFrame>
#include <QVideoSink>

#include "engine/channel_names.h"
#include "engine/texture_registry.h"
#include "host/services/service_support.h"

namespace varnel::host {

std::vector<DecodedCode> decodeCodes(const QImage& source) {
  std::vector<DecodedCode> out;
  if (source.isNull() || source.width() <= 0 || source.height() <= 0) return out;
  QImage image = source;
  if (image.width() > CodeScannerService::kMaxSide ||
      image.height() > CodeScannerService::kMaxSide) {
    image = image.scaled(CodeScannerService::kMaxSide, CodeScannerService::kMaxSide,
                         Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  image = image.convertToFormat(QImage::Format_Grayscale8);
  ZXing::ImageView view(image.constBits(), image.width(), image.height(), ZXing::ImageFormat::Lum,
                        static_cast<int>(image.bytesPerLine()));
  ZXing::DecodeHints hints;
  hints.setTryHarder(true);
  for (const ZXing::Result& r : ZXing::ReadBarcodes(view, hints)) {
    if (!r.isValid()) continue;
    out.push_back({r.text(), ZXing::ToString(r.format())});
  }
  return out;
}

namespace {
// The codes as App's channel carries them.
engine::Json codesJson(const std::vector<DecodedCode>& codes) {
  engine::Json list = engine::Json::array();
  for (const DecodedCode& c : codes) list.push_back({{"rawValue", c.text}, {"format", c.format}});
  return list;
}
}  // namespace

std::string cameraErrorCode(const QString& message) {
  // Qt 6.4 has no camera permission API; a refused device shows up only in the backend's text.
  if (message.contains(QLatin1String("permission"), Qt::CaseInsensitive) ||
      message.contains(QLatin1String("denied"), Qt::CaseInsensitive) ||
      message.contains(QLatin1String("not authorized"), Qt::CaseInsensitive)) {
    return "permissionDenied";
  }
  return "cameraError";
}

namespace {
QString& testImageSource() {
  static QString path;
  return path;
}
}  // namespace

void CodeScannerService::setTestImageSource(const QString& path) { testImageSource() = path; }

CodeScannerService::CodeScannerService() : m_fileSource(testImageSource()) {
  m_decoder.setMaxThreadCount(1);
}

CodeScannerService::~CodeScannerService() {
  stopCamera();
  // A running decode posts its answer to this object: it has to end before this object does.
  m_decoder.waitForDone();
}

void CodeScannerService::setActive(bool active) {
  if (active == m_active) return;
  m_active = active;
  if (active) {
    startCamera();
  } else {
    stopCamera();
  }
}

void CodeScannerService::startCamera() {
  ++m_run;
  const bool fromFile = !m_fileSource.isEmpty();
  QCameraDevice device;
  if (!fromFile) {
    device = QMediaDevices::defaultVideoInput();
    if (device.isNull()) {
      emitError("noCamera", "No camera available");
      return;
    }
  }
  // Ids are process-wide and never reused, so a renderer still holding an old run's id cannot
  // show a later run's picture.
  static uint64_t nextRun = 1;
  m_textureId = kTexturePrefix + std::to_string(nextRun++);
  engine::ChannelRegistry::instance().emitEvent(engine::channels::kCodeScannerEvents,
                                                {{"event", "texture"}, {"textureId", m_textureId}});
  // The listener may have left while it heard the announcement.
  if (!m_active) return;
  if (fromFile) {
    m_fileTimer = new QTimer(this);
    m_fileTimer->setInterval(kFileFrameMs);
    QObject::connect(m_fileTimer, &QTimer::timeout, this, [this] {
      // A file that is missing or not an image yet is a camera still warming up: try again.
      handleFrame(QImage(m_fileSource), true);
    });
    m_fileTimer->start();
    // The first picture comes at the next turn of the loop, not inside the listener's subscribe.
    QTimer::singleShot(0, m_fileTimer, [this] { handleFrame(QImage(m_fileSource), false); });
    return;
  }
  m_camera = new QCamera(device, this);
  m_session = new QMediaCaptureSession(this);
  m_sink = new QVideoSink(this);
  m_session->setCamera(m_camera);
  m_session->setVideoSink(m_sink);
  QObject::connect(m_camera, &QCamera::errorOccurred, this,
                   [this](QCamera::Error, const QString& text) {
                     // A failed camera delivers nothing more: its last picture goes too.
                     releasePreview();
                     emitError(cameraErrorCode(text), text.toStdString());
                   });
  // Frames may come on a media thread; the context object queues them onto this thread. Every
  // frame is shown; decoding takes one now and then.
  QObject::connect(m_sink, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame& frame) {
    if (!m_active || !m_camera) return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const bool decode = !m_decoding && now - m_lastFrameMs >= kMinFrameGapMs;
    if (decode) m_lastFrameMs = now;
    handleFrame(frame.toImage(), decode);
  });
  m_camera->start();
}

void CodeScannerService::stopCamera() {
  ++m_run;
  if (m_fileTimer) {
    m_fileTimer->stop();
    m_fileTimer->deleteLater();
    m_fileTimer = nullptr;
  }
  // A stop can come from inside one of these objects' own signals (a listener that leaves when
  // it hears of a camera error), with the backend's call still under it: the capture objects go
  // at the next turn of the loop, and are cut off first so that nothing still queued from them
  // reaches a later scan.
  if (m_camera) m_camera->stop();
  if (m_sink) QObject::disconnect(m_sink, nullptr, this, nullptr);
  if (m_camera) QObject::disconnect(m_camera, nullptr, this, nullptr);
  if (m_session) m_session->deleteLater();
  if (m_sink) m_sink->deleteLater();
  if (m_camera) m_camera->deleteLater();
  m_session = nullptr;
  m_sink = nullptr;
  m_camera = nullptr;
  releasePreview();
  m_textureId.clear();
}

void CodeScannerService::handleFrame(const QImage& image, bool decode) {
  if (!m_active || image.isNull()) return;
  publishPreview(image);
  if (decode) startDecode(image);
}

void CodeScannerService::startDecode(const QImage& image) {
  if (m_decoding) return;
  m_decoding = true;
  const uint64_t run = m_run;
  m_decoder.start([this, image, run] {
    std::vector<DecodedCode> codes = decodeCodes(image);
    QMetaObject::invokeMethod(
        this,
        [this, run, codes = std::move(codes)] {
          m_decoding = false;
          if (run == m_run && m_active) emitDetection(codes);
        },
        Qt::QueuedConnection);
  });
}

void CodeScannerService::publishPreview(const QImage& image) {
  if (m_textureId.empty() || image.isNull()) return;
  QImage frame = image;
  if (frame.width() > kMaxSide || frame.height() > kMaxSide) {
    frame = frame.scaled(kMaxSide, kMaxSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  engine::TextureRegistry::instance().publish(m_textureId, std::move(frame));
}

void CodeScannerService::releasePreview() {
  if (!m_textureId.empty()) engine::TextureRegistry::instance().clear(m_textureId);
}

void CodeScannerService::emitDetection(const std::vector<DecodedCode>& codes) {
  if (codes.empty()) return;
  engine::ChannelRegistry::instance().emitEvent(
      engine::channels::kCodeScannerEvents, {{"event", "detection"}, {"codes", codesJson(codes)}});
}

void CodeScannerService::emitError(const std::string& code, const std::string& message) {
  engine::ChannelRegistry::instance().emitEvent(
      engine::channels::kCodeScannerEvents,
      {{"event", "error"}, {"code", code}, {"message", message}});
}

std::vector<DecodedCode> CodeScannerService::feedImage(const QString& path) {
  const QImage image(path);
  if (image.isNull()) return {};
  std::vector<DecodedCode> codes = decodeCodes(image);
  if (m_active) emitDetection(codes);
  return codes;
}

void registerCodeScanner(engine::PluginRegistrar& registrar) {
  auto service = std::make_shared<CodeScannerService>();
  registrar.addMethodChannel(
      engine::channels::kCodeScanner,
      [service](const std::string& method, const Json& args) -> Task<Json> {
        if (method == "feedImage") {
          const std::string path = requireString(args, "path");
          co_return Json{{"codes", codesJson(service->feedImage(QString::fromStdString(path)))}};
        }
        if (method == "isScanning") co_return Json(service->active());
        if (method == "textureId") {
          co_return service->textureId().empty() ? Json() : Json(service->textureId());
        }
        throwUnimplemented(engine::channels::kCodeScanner, method);
      });
  registrar.addEventChannel(engine::channels::kCodeScannerEvents,
                            [service](bool active) { service->setActive(active); });
}

}  // namespace varnel::host
