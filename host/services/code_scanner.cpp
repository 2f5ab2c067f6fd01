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

CodeScannerService::CodeScannerService() { m_fileSource = qEnvironmentVariable(kImageSourceEnv); }

CodeScannerService::~CodeScannerService() { stopCamera(); }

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
  if (!m_fileSource.isEmpty()) {
    m_fileTimer = new QTimer(this);
    m_fileTimer->setInterval(kFileFrameMs);
    QObject::connect(m_fileTimer, &QTimer::timeout, this, [this] {
      // A file that is missing or not an image yet is a camera still warming up: try again.
      handleImage(QImage(m_fileSource));
    });
    m_fileTimer->start();
    return;
  }
  const QCameraDevice device = QMediaDevices::defaultVideoInput();
  if (device.isNull()) {
    emitError("No camera available");
    return;
  }
  m_camera = new QCamera(device, this);
  m_session = new QMediaCaptureSession(this);
  m_sink = new QVideoSink(this);
  m_session->setCamera(m_camera);
  m_session->setVideoSink(m_sink);
  QObject::connect(m_camera, &QCamera::errorOccurred, this,
                   [this](QCamera::Error, const QString& text) { emitError(text.toStdString()); });
  // Frames may come on a media thread; the context object queues them onto this thread.
  QObject::connect(m_sink, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame& frame) {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (now - m_lastFrameMs < kMinFrameGapMs) return;
    m_lastFrameMs = now;
    handleImage(frame.toImage());
  });
  m_camera->start();
}

void CodeScannerService::stopCamera() {
  if (m_fileTimer) {
    m_fileTimer->stop();
    m_fileTimer->deleteLater();
    m_fileTimer = nullptr;
  }
  if (m_camera) m_camera->stop();
  delete m_session;
  m_session = nullptr;
  delete m_sink;
  m_sink = nullptr;
  delete m_camera;
  m_camera = nullptr;
}

void CodeScannerService::handleImage(const QImage& image) {
  if (!m_active || image.isNull()) return;
  const std::vector<DecodedCode> codes = decodeCodes(image);
  if (codes.empty()) return;
  engine::Json list = engine::Json::array();
  for (const DecodedCode& c : codes) list.push_back({{"rawValue", c.text}, {"format", c.format}});
  engine::ChannelRegistry::instance().emitEvent(engine::channels::kCodeScannerEvents,
                                                {{"event", "detection"}, {"codes", list}});
}

void CodeScannerService::emitError(const std::string& message) {
  engine::ChannelRegistry::instance().emitEvent(engine::channels::kCodeScannerEvents,
                                                {{"event", "error"}, {"message", message}});
}

std::vector<DecodedCode> CodeScannerService::feedImage(const QString& path) {
  QImage image(path);
  if (image.isNull()) return {};
  handleImage(image);
  return decodeCodes(image);
}

void registerCodeScanner(engine::PluginRegistrar& registrar) {
  auto service = std::make_shared<CodeScannerService>();
  registrar.addMethodChannel(
      engine::channels::kCodeScanner,
      [service](const std::string& method, const Json& args) -> Task<Json> {
        if (method == "feedImage") {
          const std::string path = requireString(args, "path");
          Json codes = Json::array();
          for (const DecodedCode& c : service->feedImage(QString::fromStdString(path))) {
            codes.push_back({{"rawValue", c.text}, {"format", c.format}});
          }
          co_return Json{{"codes", codes}};
        }
        if (method == "isScanning") co_return Json(service->active());
        throwUnimplemented(engine::channels::kCodeScanner, method);
      });
  registrar.addEventChannel(engine::channels::kCodeScannerEvents,
                            [service](bool active) { service->setActive(active); });
}

}  // namespace varnel::host
