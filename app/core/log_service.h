#pragma once
// The one log of the process: every line goes to the console and into a ring of the newest 500
// entries, which the log viewer shows and the diagnostics upload sends after redactSecrets.
// Callers keep secrets out of their messages; the log itself masks nothing.
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace varnel {

enum class LogLevel { debug, info, warning, error };

struct LogEntry {
  LogLevel level;
  std::string message;
  int64_t timeMicros;              // wall-clock time of the call, microseconds since the epoch
  std::vector<std::string> lines;  // exactly what the console received
};

class LogService {
 public:
  static constexpr size_t kCapacity = 500;
  static constexpr size_t kFrameWidth = 120;

  // The single instance, created on first use; its creation time is the start of every
  // entry's elapsed time.
  static LogService& instance();

  // Never throw: a failing output is reported on the console and otherwise ignored.
  void d(std::string_view message);
  void i(std::string_view message);
  void w(std::string_view message);
  void e(std::string_view message);

  // A snapshot of the ring, oldest first; later logging does not change it.
  std::vector<LogEntry> logs() const;
  // Empties the ring; the console keeps what it printed.
  void clear();

  // Masks runs that look like key material (hexadecimal and base64) in text bound for upload.
  static std::string redactSecrets(std::string_view text);

  // The framed, coloured lines of one entry logged at `timeMicros` by a log started at
  // `startMicros` (both microseconds since the epoch; the time of day is shown in local time).
  static std::vector<std::string> formatLines(LogLevel level, std::string_view message,
                                              int64_t timeMicros, int64_t startMicros);

  LogService(const LogService&) = delete;
  LogService& operator=(const LogService&) = delete;

 private:
  LogService();
  void log(LogLevel level, std::string_view message) noexcept;
  // formatLines into `lines`, reusing the strings already there.
  static void formatInto(std::vector<std::string>& lines, LogLevel level,
                         std::string_view message, int64_t timeMicros, int64_t startMicros);

  int64_t m_startMicros;
  std::deque<LogEntry> m_ring;
  LogEntry m_spare{};        // the next entry, built in the buffers of one that left the ring
  std::string m_console;     // the console text of the entry being written
};

}  // namespace varnel
