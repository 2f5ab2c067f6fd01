#pragma once
// The platform's camera code scanner, reached over the engine's channels: the host scans while
// someone listens to "varnel/code_scanner/events" and pushes each detection as
// {"event": "detection", "codes": [{"rawValue", "format"}]} and camera trouble as
// {"event": "error", "message"}.
#include <functional>
#include <string>
#include <vector>

#include "engine/channels.h"

namespace varnel::service {

class CodeScannerClient {
 public:
  using OnCodes = std::function<void(const std::vector<std::string>& rawValues)>;
  using OnError = std::function<void(const std::string& message)>;

  CodeScannerClient(OnCodes onCodes, OnError onError);
  ~CodeScannerClient();
  CodeScannerClient(const CodeScannerClient&) = delete;
  CodeScannerClient& operator=(const CodeScannerClient&) = delete;

  void start();
  void stop();
  bool running() const { return m_subscription.isActive(); }

  // The raw texts of a detection event; empty for any other or malformed event. At most
  // kMaxCodes codes of at most kMaxText bytes each are taken.
  static constexpr size_t kMaxCodes = 16;
  static constexpr size_t kMaxText = 4096;
  static std::vector<std::string> codesOf(const engine::Json& event);

 private:
  OnCodes m_onCodes;
  OnError m_onError;
  engine::EventSubscription m_subscription;
};

}  // namespace varnel::service
