#pragma once
// The platform's camera code scanner, reached over the engine's channels: the host scans while
// someone listens to "varnel/code_scanner/events" and pushes each detection as
// {"event": "detection", "codes": [{"rawValue", "format"}]}, camera trouble as
// {"event": "error", "code", "message"} and, before the first picture of a run, the texture id
// under which the camera picture is published as {"event": "texture", "textureId"}.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/channels.h"

namespace varnel::service {

// Why the camera shows nothing.
struct CameraProblem {
  enum class Kind { noCamera, permissionDenied, failed };
  Kind kind = Kind::failed;
  std::string message;  // the platform's own words, not localized
};

class CodeScannerClient {
 public:
  using OnCodes = std::function<void(const std::vector<std::string>& rawValues)>;
  using OnError = std::function<void(const std::string& message)>;
  using OnProblem = std::function<void(const CameraProblem& problem)>;
  // Called with the texture id of the camera picture when a run announces it.
  using OnPreview = std::function<void(const std::string& textureId)>;

  CodeScannerClient(OnCodes onCodes, OnError onError);
  CodeScannerClient(OnCodes onCodes, OnProblem onProblem, OnPreview onPreview);
  ~CodeScannerClient();
  CodeScannerClient(const CodeScannerClient&) = delete;
  CodeScannerClient& operator=(const CodeScannerClient&) = delete;

  void start();
  void stop();
  bool running() const { return m_subscription.isActive(); }
  // The texture id of the running camera picture; empty when stopped or not yet announced.
  const std::string& previewTextureId() const { return m_textureId; }

  // The raw texts of a detection event; empty for any other or malformed event. At most
  // kMaxCodes codes of at most kMaxText bytes each are taken.
  static constexpr size_t kMaxCodes = 16;
  static constexpr size_t kMaxText = 4096;
  static std::vector<std::string> codesOf(const engine::Json& event);
  // The texture id of a texture event: a text of 1 to kMaxTextureId bytes, else none.
  static constexpr size_t kMaxTextureId = 256;
  static std::optional<std::string> textureIdOf(const engine::Json& event);
  // The problem of an error event (an unknown or missing code is a failure); none for any other
  // event. The message is cut to kMaxText bytes.
  static std::optional<CameraProblem> problemOf(const engine::Json& event);

 private:
  OnCodes m_onCodes;
  OnProblem m_onProblem;
  OnPreview m_onPreview;
  std::string m_textureId;
  bool m_starting = false;
  bool m_stopWhileStarting = false;
  engine::EventSubscription m_subscription;
};

}  // namespace varnel::service
