#pragma once
// The camera code scanner: while App listens to "varnel/code_scanner/events" the default camera
// runs and every decoded code is pushed as {"event": "detection", "codes": [{"rawValue",
// "format"}]}; camera trouble as {"event": "error", "code", "message"} with code "noCamera",
// "permissionDenied" or "cameraError". The camera picture goes to the texture registry under a
// fresh id for every run, announced first as {"event": "texture", "textureId"} (and answered by
// the method "textureId"); the id's frame is cleared when the run ends. In test programs a
// picture file may stand in for the camera (setTestImageSource): it is shown and decoded again
// and again, as a camera would deliver frames. The method "feedImage" {"path"} decodes one file
// into the running scan.
#include <QImage>
#include <QObject>
#include <QThreadPool>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/plugin_registry.h"

class QCamera;
class QMediaCaptureSession;
class QVideoSink;
class QTimer;

namespace varnel::host {

struct DecodedCode {
  std::string text;
  std::string format;
};

// Every barcode zxing finds in image (QR codes among them). Images larger than kMaxSide on a
// side are scaled down first, so a hostile file cannot make decoding unbounded.
std::vector<DecodedCode> decodeCodes(const QImage& image);

// The error code of a camera failure from the backend's text: "permissionDenied" when the
// device was refused, else "cameraError".
std::string cameraErrorCode(const QString& message);

class CodeScannerService : public QObject {
 public:
  static constexpr int kMaxSide = 2048;
  static constexpr int kFileFrameMs = 200;
  static constexpr int kMinFrameGapMs = 150;
  // The variable the test program varnel-driven takes its picture file from; the service itself
  // never reads the environment.
  static constexpr const char* kImageSourceEnv = "VARNEL_CODE_SCANNER_IMAGE";
  static constexpr const char* kTexturePrefix = "code_scanner/preview/";

  CodeScannerService();
  ~CodeScannerService() override;

  void setActive(bool active);
  bool active() const { return m_active; }
  // The texture id of the running camera picture; empty while the scanner is stopped.
  const std::string& textureId() const { return m_textureId; }
  // Decodes the file and, while scanning, pushes what it found. The codes found.
  std::vector<DecodedCode> feedImage(const QString& path);
  // True while a frame is being decoded off the UI thread.
  bool decoding() const { return m_decoding; }

  // For test programs only: every service made afterwards shows and decodes the picture file at
  // path instead of running the camera; empty gives the camera back. The shipping program never
  // calls it, so nothing in a user's environment can make its scanner see a file.
  static void setTestImageSource(const QString& path);

 private:
  void startCamera();
  void stopCamera();
  void handleFrame(const QImage& image, bool decode);
  void startDecode(const QImage& image);
  void emitDetection(const std::vector<DecodedCode>& codes);
  void publishPreview(const QImage& image);
  void releasePreview();
  void emitError(const std::string& code, const std::string& message);

  bool m_active = false;
  QString m_fileSource;
  std::string m_textureId;
  QTimer* m_fileTimer = nullptr;
  QCamera* m_camera = nullptr;
  QMediaCaptureSession* m_session = nullptr;
  QVideoSink* m_sink = nullptr;
  qint64 m_lastFrameMs = 0;
  // A camera frame takes tens of milliseconds to search for codes, too long for the UI thread:
  // one frame at a time is decoded here, and frames coming meanwhile are only shown.
  QThreadPool m_decoder;
  bool m_decoding = false;
  // Raised at every start and stop, so a decode finishing after its run ended reports nothing.
  uint64_t m_run = 0;
};

void registerCodeScanner(engine::PluginRegistrar& registrar);

}  // namespace varnel::host
