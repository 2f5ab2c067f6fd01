#include "server/device_log_service.h"

#include <exception>
#include <utility>
#include <vector>

#include "core/log_service.h"
#include "server/api_service.h"

namespace varnel {

namespace {

constexpr const char* kLogPath = "/api/v1/diagnostics/log";
constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// UTF-8 decoding that replaces every malformed sequence (its maximal valid prefix, or one byte)
// with U+FFFD, as a lenient decoder does; well-formed text comes back unchanged.
std::string decodeLenient(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;  // no overlongs
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool ok = true;
    for (size_t k = 0; k < need; ++k, ++j) {
      if (j >= in.size()) {
        ok = false;
        break;
      }
      const auto b = static_cast<unsigned char>(in[j]);
      const bool inRange = k == 0 ? (b >= lo && b <= hi) : isContinuation(b);
      if (!inRange) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(in.substr(i, j - i));
    } else {
      out += kReplacement;
    }
    i = j;
  }
  return out;
}

std::string clampOnce(const std::string& text) {
  if (text.size() <= DeviceLogService::kMaxUploadBytes) return text;
  size_t start = text.size() - DeviceLogService::kMaxUploadBytes;
  while (start < text.size() && isContinuation(static_cast<unsigned char>(text[start]))) ++start;
  std::string decoded = decodeLenient(std::string_view(text).substr(start));
  const size_t firstBreak = decoded.find('\n');
  if (firstBreak != std::string::npos && firstBreak + 1 < decoded.size()) {
    decoded.erase(0, firstBreak + 1);
  }
  return decoded;
}

}  // namespace

DeviceLogService::DeviceLogService(std::shared_ptr<ApiService> api, DeviceIdSource deviceId)
    : m_api(std::move(api)), m_deviceId(std::move(deviceId)) {}

DeviceLogService::~DeviceLogService() = default;

std::string DeviceLogService::clampToBytes(const std::string& text) {
  std::string clamped = clampOnce(text);
  // Replacing malformed bytes can make the kept part longer than the limit; a second pass works
  // on well-formed text, which never grows.
  if (clamped.size() > kMaxUploadBytes) clamped = clampOnce(clamped);
  return clamped;
}

Task<int> DeviceLogService::upload() {
  LogService& log = LogService::instance();
  std::vector<std::string> lines;
  for (const LogEntry& entry : log.logs()) {
    for (const std::string& line : entry.lines) lines.push_back(line);
  }
  if (lines.empty()) throw DeviceLogUploadException(kEmptyLogText);
  const int count = static_cast<int>(lines.size());

  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  std::string content = clampToBytes(LogService::redactSecrets(joined));

  std::string deviceId;
  try {
    deviceId = co_await m_deviceId();
  } catch (const std::exception& e) {
    // The status bar shows upload failures only; a missing device id is one.
    const std::string message = e.what();
    log.w("[Gerätelog] Übertragung fehlgeschlagen: " + message);
    throw DeviceLogUploadException(message);
  }

  OrderedJson body = OrderedJson::object();
  body["device_id"] = std::move(deviceId);
  body["content"] = std::move(content);
  const ApiResult<OrderedJson> result = co_await m_api->post(kLogPath, std::move(body));
  if (const ApiError* error = result.error()) {
    log.w("[Gerätelog] Übertragung fehlgeschlagen: " + error->message);
    throw DeviceLogUploadException(error->message);
  }
  log.i("[Gerätelog] " + std::to_string(count) + " Zeilen übertragen");
  co_return count;
}

}  // namespace varnel
