/*
 * Subscribes to the platform's scanner event channel and turns its loosely typed JSON events into
 * typed callbacks. start() opens the subscription, and its listener tries each event as a problem,
 * then a texture id, then a detection, using three static parsers that answer malformed input with
 * an empty result instead of throwing. stop() cancels the subscription and forgets the texture id.
 * Because events can arrive while start() is still subscribing, two flags carry a stop request
 * across that window.
 */
#include "ui/code_scanner_client.h"

#include "engine/channel_names.h"

namespace varnel::service {

namespace {

bool isEvent(const engine::Json& event, const char* kind) {
  if (!event.is_object()) return false;
  auto it = event.find("event");
  return it != event.end() && it->is_string() && it->get<std::string>() == kind;
}

}  // namespace

CodeScannerClient::CodeScannerClient(OnCodes onCodes, OnError onError)
    : m_onCodes(std::move(onCodes)) {
  // An empty onError must leave m_onProblem empty too: wrapping it would pass the null checks in
  // start() and then throw std::bad_function_call on the first problem.
  if (onError) {
    m_onProblem = [onError = std::move(onError)](const CameraProblem& p) { onError(p.message); };
  }
}

CodeScannerClient::CodeScannerClient(OnCodes onCodes, OnProblem onProblem, OnPreview onPreview)
    : m_onCodes(std::move(onCodes)),
      m_onProblem(std::move(onProblem)),
      m_onPreview(std::move(onPreview)) {}

// The listener captures this, so the subscription is cancelled before the members it uses are
// destroyed.
CodeScannerClient::~CodeScannerClient() { stop(); }

std::vector<std::string> CodeScannerClient::codesOf(const engine::Json& event) {
  std::vector<std::string> out;
  if (!isEvent(event, "detection")) return out;
  auto codes = event.find("codes");
  if (codes == event.end() || !codes->is_array()) return out;
  for (const auto& code : *codes) {
    // Counts accepted codes, not entries seen: if 3 of 20 entries are malformed or too long, the
    // other 17 still yield 16 codes.
    if (out.size() >= kMaxCodes) break;
    if (!code.is_object()) continue;
    auto raw = code.find("rawValue");
    if (raw == code.end() || !raw->is_string()) continue;
    std::string text = raw->get<std::string>();
    // An overlong code is dropped whole, since a shortened one would be a different code; exactly
    // 4096 bytes still passes.
    if (text.size() > kMaxText) continue;
    out.push_back(std::move(text));
  }
  return out;
}

std::optional<std::string> CodeScannerClient::textureIdOf(const engine::Json& event) {
  if (!isEvent(event, "texture")) return std::nullopt;
  auto id = event.find("textureId");
  if (id == event.end() || !id->is_string()) return std::nullopt;
  std::string text = id->get<std::string>();
  if (text.empty() || text.size() > kMaxTextureId) return std::nullopt;
  return text;
}

std::optional<CameraProblem> CodeScannerClient::problemOf(const engine::Json& event) {
  if (!isEvent(event, "error")) return std::nullopt;
  CameraProblem problem;
  auto code = event.find("code");
  if (code != event.end() && code->is_string()) {
    const std::string c = code->get<std::string>();
    // Any other code keeps the default kind, failed.
    if (c == "noCamera") problem.kind = CameraProblem::Kind::noCamera;
    if (c == "permissionDenied") problem.kind = CameraProblem::Kind::permissionDenied;
  }
  auto message = event.find("message");
  if (message != event.end() && message->is_string()) {
    problem.message = message->get<std::string>().substr(0, kMaxText);
  }
  return problem;
}

void CodeScannerClient::start() {
  if (m_subscription.isActive()) return;
  engine::EventListener listener;
  listener.onEvent = [this](const engine::Json& event) {
    // Each parser checks the event's kind itself, so at most one of them matches; an event of
    // unknown kind ends as an empty code list and is dropped.
    if (std::optional<CameraProblem> problem = problemOf(event)) {
      if (m_onProblem) m_onProblem(*problem);
      return;
    }
    if (std::optional<std::string> id = textureIdOf(event)) {
      m_textureId = *id;
      if (m_onPreview) m_onPreview(m_textureId);
      return;
    }
    std::vector<std::string> codes = codesOf(event);
    if (!codes.empty() && m_onCodes) m_onCodes(codes);
  };
  listener.onError = [this](const engine::PlatformException& e) {
    if (m_onProblem) {
      m_onProblem({CameraProblem::Kind::failed, e.message().empty() ? e.code() : e.message()});
    }
  };
  // The host answers the subscription at once (the texture id, a missing camera), before
  // listen() returns; a stop asked for by one of those callbacks is carried out afterwards.
  m_starting = true;
  // Cleared so that a stop requested during an earlier start cannot end this run.
  m_stopWhileStarting = false;
  m_subscription = engine::EventChannel(engine::channels::kCodeScannerEvents).listen(listener);
  m_starting = false;
  // Only now does m_subscription hold the new subscription, so this second stop() is the one that
  // can cancel it.
  if (m_stopWhileStarting) stop();
}

void CodeScannerClient::stop() {
  // During listen() the new subscription is not yet assigned, so the cancel below cannot reach it;
  // the flag makes start() repeat the stop.
  if (m_starting) m_stopWhileStarting = true;
  m_subscription.cancel();
  m_textureId.clear();
}

}  // namespace varnel::service
