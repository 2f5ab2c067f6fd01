/*
 * Passes scanner events to two callbacks: start subscribes to the event channel, codesOf extracts
 * the texts of a detection, and stop ends the subscription.
 */
#include "service/code_scanner_client.h"

#include "engine/channel_names.h"

namespace varnel::service {

CodeScannerClient::CodeScannerClient(OnCodes onCodes, OnError onError)
    : m_onCodes(std::move(onCodes)), m_onError(std::move(onError)) {}

// The listener captures `this`, so the subscription must be cancelled before the members go away.
CodeScannerClient::~CodeScannerClient() { stop(); }

std::vector<std::string> CodeScannerClient::codesOf(const engine::Json& event) {
  std::vector<std::string> out;
  if (!event.is_object()) return out;
  auto kind = event.find("event");
  if (kind == event.end() || !kind->is_string() || kind->get<std::string>() != "detection") {
    return out;
  }
  auto codes = event.find("codes");
  if (codes == event.end() || !codes->is_array()) return out;
  for (const auto& code : *codes) {
    // Counts accepted codes only; skipped entries do not use up the limit. A text longer than
    // kMaxText is left out whole, since a shortened code would be a different one.
    if (out.size() >= kMaxCodes) break;
    if (!code.is_object()) continue;
    auto raw = code.find("rawValue");
    if (raw == code.end() || !raw->is_string()) continue;
    std::string text = raw->get<std::string>();
    if (text.size() > kMaxText) continue;
    out.push_back(std::move(text));
  }
  return out;
}

void CodeScannerClient::start() {
  // A second start while subscribed does nothing, so events are not delivered twice.
  if (m_subscription.isActive()) return;
  engine::EventListener listener;
  listener.onEvent = [this](const engine::Json& event) {
    if (event.is_object() && event.value("event", std::string()) == "error") {
      if (m_onError) m_onError(event.value("message", std::string()));
      return;
    }
    std::vector<std::string> codes = codesOf(event);
    if (!codes.empty() && m_onCodes) m_onCodes(codes);
  };
  listener.onError = [this](const engine::PlatformException& e) {
    if (m_onError) m_onError(e.message().empty() ? e.code() : e.message());
  };
  m_subscription = engine::EventChannel(engine::channels::kCodeScannerEvents).listen(listener);
}

void CodeScannerClient::stop() { m_subscription.cancel(); }

}  // namespace varnel::service
