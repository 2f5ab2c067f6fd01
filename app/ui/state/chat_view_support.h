#pragma once
// Small helpers the parts of the chat view share: logging, times, outbox entry fields and a
// bounded wait. Internal to app/ui/state/chat_view_*.
#include <QDateTime>
#include <cstdint>
#include <memory>
#include <string>

#include "core/async/async.h"
#include "core/async/task.h"
#include "core/iso_time.h"
#include "core/json.h"
#include "core/log_service.h"

namespace varnel::ui::chat_view {

// Holds a flag set while the work that started it runs, however that work ends.
struct FlagWhileRunning {
  explicit FlagWhileRunning(bool& target) : flag(target) { flag = true; }
  ~FlagWhileRunning() { flag = false; }
  FlagWhileRunning(const FlagWhileRunning&) = delete;
  FlagWhileRunning& operator=(const FlagWhileRunning&) = delete;
  bool& flag;
};

inline constexpr const char* kPlaceholderPrefix = "placeholder_";

inline LogService& log() { return LogService::instance(); }

inline QDateTime localTimeOfMicros(int64_t micros) {
  return QDateTime::fromMSecsSinceEpoch(micros / 1000).toLocalTime();
}

inline QDateTime localTimeOrNow(const std::string& isoText) {
  if (auto micros = parseIso8601(isoText)) return localTimeOfMicros(*micros);
  return QDateTime::currentDateTime();
}

inline std::string stringMember(const OrderedJson& entry, const char* key) {
  if (!entry.is_object()) return {};
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

inline bool hasMember(const OrderedJson& entry, const char* key) {
  return entry.is_object() && entry.contains(key) && !entry[key].is_null();
}

// Waits for the signal at most ms; true when it came in time.
Task<bool> waitAtMost(Task<void> signal, int ms);

}  // namespace varnel::ui::chat_view
