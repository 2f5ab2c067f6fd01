#pragma once
// Uploads the process log for diagnostics: every line of the in-memory log, secrets masked, at
// most the last 2 MiB, posted with this device's id.
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/async/task.h"

namespace varnel {

class ApiService;

// A failed upload; its message is shown to the user.
class DeviceLogUploadException : public std::runtime_error {
 public:
  explicit DeviceLogUploadException(const std::string& message) : std::runtime_error(message) {}
  std::string message() const { return what(); }
};

class DeviceLogService {
 public:
  static constexpr size_t kMaxUploadBytes = 2'097'152;
  static constexpr const char* kEmptyLogText = "Das Log ist leer.";

  using DeviceIdSource = std::function<Task<std::string>()>;

  DeviceLogService(std::shared_ptr<ApiService> api, DeviceIdSource deviceId);
  virtual ~DeviceLogService();

  // The number of log lines collected (before clamping); DeviceLogUploadException otherwise.
  virtual Task<int> upload();

  // The last kMaxUploadBytes of the text, starting at a character and then at a line.
  static std::string clampToBytes(const std::string& text);

 private:
  std::shared_ptr<ApiService> m_api;
  DeviceIdSource m_deviceId;
};

}  // namespace varnel
