#pragma once
// The one log of the process: every line goes to the console and into a ring of the newest 500
// entries, which the log viewer shows and the diagnostics upload sends after redactSecrets.
// Callers keep secrets out of their messages; the log itself masks nothing.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace varnel {

enum class LogLevel { debug, info, warning, error };

// The printed lines of one entry, kept as the one text the console received (each line
// followed by "\n") and where each line ends in it.
class LogLines {
 public:
  class iterator {
   public:
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const LogLines* lines, size_t at) : m_lines(lines), m_at(at) {}
    std::string operator*() const { return std::string(m_lines->line(m_at)); }
    iterator& operator++() {
      ++m_at;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++m_at;
      return old;
    }
    bool operator==(const iterator& other) const { return m_at == other.m_at; }

   private:
    const LogLines* m_lines = nullptr;
    size_t m_at = 0;
  };

  size_t size() const { return m_ends.size(); }
  bool empty() const { return m_ends.empty(); }
  std::string_view line(size_t i) const {
    const size_t from = i == 0 ? 0 : m_ends[i - 1] + 1;
    return std::string_view(m_text).substr(from, m_ends[i] - from);
  }
  std::string operator[](size_t i) const { return std::string(line(i)); }
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, size()); }
  // Every line followed by "\n", as the console received them.
  const std::string& text() const { return m_text; }
  std::vector<std::string> toVector() const { return {begin(), end()}; }

 private:
  friend class LogService;
  std::string m_text;
  std::vector<uint32_t> m_ends;  // offset of each line's "\n"
};

struct LogEntry {
  LogLevel level;
  std::string message;
  int64_t timeMicros;  // wall-clock time of the call, microseconds since the epoch
  LogLines lines;      // exactly what the console received
};

class LogService {
 public:
  static constexpr size_t kCapacity = 500;
  static constexpr size_t kFrameWidth = 120;

  // The single instance, created on first use; its creation time is the start of every
  // entry's elapsed time.
  static LogService& instance();

  // Safe from any thread and never throw: a failing output is reported on the console and
  // otherwise ignored. Each entry reaches the console in one write(2) and the ring whole
  // before the call returns, in the same order in both.
  void d(std::string_view message) noexcept { log(LogLevel::debug, message); }
  void i(std::string_view message) noexcept { log(LogLevel::info, message); }
  void w(std::string_view message) noexcept { log(LogLevel::warning, message); }
  void e(std::string_view message) noexcept { log(LogLevel::error, message); }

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
  // The local time of day of an entry, taken when it was logged, so that a snapshot prints what
  // the console printed whatever the zone is by then.
  struct TimeOfDay {
    uint8_t hour = 0;
    uint8_t minute = 0;
    uint8_t second = 0;
  };
  // What the ring holds of an entry: its printed lines follow from these alone and are printed
  // again for a snapshot, so an entry costs the ring its message and not a kilobyte of frame.
  struct Record {
    LogLevel level = LogLevel::debug;
    int64_t timeMicros = 0;
    TimeOfDay timeOfDay;
    std::string message;
  };

  LogService();
  void log(LogLevel level, std::string_view message) noexcept;
  // The local time of day at `timeMicros`; the last second converted is kept, as entries come
  // many to a second. Called with m_mutex held.
  TimeOfDay localTimeOfDay(int64_t timeMicros);
  static TimeOfDay convertTimeOfDay(int64_t timeMicros);
  // The printed lines of an entry, each followed by "\n", appended to `out`.
  static void printInto(std::string& out, LogLevel level, std::string_view message,
                        int64_t timeMicros, TimeOfDay timeOfDay, int64_t startMicros);
  static void linesOf(LogLines& lines, LogLevel level, std::string_view message, int64_t timeMicros,
                      TimeOfDay timeOfDay, int64_t startMicros);

  const int64_t m_startMicros;
  // Guards everything below and the console, so that entries from any thread are whole and in
  // one order in both.
  mutable std::mutex m_mutex;
  std::deque<Record> m_ring;  // oldest first
  std::string m_console;      // the entry being written, kept for its capacity
  struct CachedSecond {
    bool valid = false;
    int64_t seconds = 0;
    const char* zone[2] = {nullptr, nullptr};
    long offset = 0;
    TimeOfDay time;
  } m_lastSecond;
};

}  // namespace varnel
