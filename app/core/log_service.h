#pragma once
// The one log of the process: every line goes to the console and into a ring of the newest 500
// entries, which the log viewer shows and the diagnostics upload sends after redactSecrets.
// Callers keep secrets out of their messages; the log itself masks nothing.
#include <cerrno>
#include <cstddef>
#include <cstdint>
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

  // Never throw: a failing output is reported on the console and otherwise ignored. Each
  // entry is printed with one write(2) before the call returns; the call is made inline, in
  // the caller's frame, as every return that goes back over a system call is mispredicted
  // here (the kernel's return thunks leave the return predictor out of step).
  void d(std::string_view message) noexcept { print(prepare(LogLevel::debug, message)); }
  void i(std::string_view message) noexcept { print(prepare(LogLevel::info, message)); }
  void w(std::string_view message) noexcept { print(prepare(LogLevel::warning, message)); }
  void e(std::string_view message) noexcept { print(prepare(LogLevel::error, message)); }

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
  // The message itself is in the ring's text, from `textAt` on.
  struct Record {
    int64_t timeMicros = 0;
    uint64_t textAt = 0;
    size_t length = 0;
    LogLevel level = LogLevel::debug;
    TimeOfDay timeOfDay;
  };

  // An entry ready for the console: its text, and why the ring could not keep it, if so.
  struct Prepared {
    const char* data = nullptr;
    size_t size = 0;
    const char* keepFailure = nullptr;
  };

  LogService();
  // Prints the entry into the console buffer and keeps it in the ring; anything stdio holds
  // for stdout is flushed first, so that the console keeps call order.
  Prepared prepare(LogLevel level, std::string_view message) noexcept;
  static void print(const Prepared& entry) noexcept {
    const char* data = entry.data;
    size_t left = entry.size;
    while (left > 0) {
      const long n = writeStdout(data, left);
      if (n < 0) {
        if (n == -EINTR) continue;
        break;  // as with a failed stdio write: the console misses the entry, the ring keeps it
      }
      data += n;
      left -= static_cast<size_t>(n);
    }
    if (entry.keepFailure) [[unlikely]] {
      reportFailure(entry.keepFailure);
    }
  }
  // One write(2) to stdout: the count written, or minus the error number.
  static long writeStdout(const char* data, size_t size) noexcept {
#if defined(__linux__) && defined(__x86_64__)
    long result;
    asm volatile("syscall"
                 : "=a"(result)
                 : "0"(1L /* write */), "D"(1L /* stdout */), "S"(data), "d"(size)
                 : "rcx", "r11", "memory");
    return result;
#else
    return writeStdoutCall(data, size);
#endif
  }
  static long writeStdoutCall(const char* data, size_t size) noexcept;
  static void reportFailure(const char* what) noexcept;
  static TimeOfDay localTimeOfDay(int64_t timeMicros);
  // Where a console buffer holds the borders of the entry it printed last: the length of its
  // time text (0 for none) and where its bottom border starts; and the whole seconds that
  // text shows, which stand as they are for the next entry in the same two seconds.
  struct Framing {
    size_t timeBytes = 0;
    size_t tailAt = 0;
    TimeOfDay timeOfDay;
    bool negativeSpan = false;
    uint64_t spanSeconds = 0;
  };
  // The printed lines of an entry, each followed by "\n", into `out` from its start; `out`
  // only grows, and the length of the text is returned. `framing` is, on entry, what `out`
  // already holds of an entry at this level (nothing for a fresh one), and on return what it
  // holds of this entry.
  static size_t printInto(std::string& out, LogLevel level, std::string_view message,
                          int64_t timeMicros, TimeOfDay timeOfDay, int64_t startMicros,
                          Framing& framing);
  static void linesOf(LogLines& lines, LogLevel level, std::string_view message, int64_t timeMicros,
                      TimeOfDay timeOfDay, int64_t startMicros);
  // Keeps `message` as the newest entry, dropping the oldest once the ring is full; when the
  // text cannot grow, it throws and the ring is as it was.
  void keep(LogLevel level, std::string_view message, int64_t timeMicros, TimeOfDay timeOfDay);
  std::string messageOf(const Record& record) const;

  int64_t m_startMicros;
  // Circular once full: m_ring[m_oldest] is the oldest entry, and a new one takes its place.
  std::vector<Record> m_ring;
  size_t m_oldest = 0;
  // The messages of the ring, one after the other in the order they were logged, at positions
  // that only grow and are taken modulo the text's size, which is a power of two. A message is
  // copied in at the end and dropped by moving on the start, so that keeping an entry is one
  // copy to memory written in order rather than into a buffer of its own somewhere else.
  std::vector<char> m_text;
  uint64_t m_textEnd = 0;
  std::string m_keepFailure;  // why the ring could not keep the last entry it failed to keep
  // Every entry is printed in one of a few buffers, one per level and length of message, so
  // that the borders around the messages that come again and again stay where they were: an
  // entry is then its time and its message. A buffer is taken in turn when none has the key.
  static constexpr size_t kConsoleBuffers = 8;
  struct ConsoleKey {
    size_t messageBytes = 0;
    LogLevel level = LogLevel::debug;
    bool used = false;
  };
  ConsoleKey m_consoleKeys[kConsoleBuffers];
  Framing m_consoleFraming[kConsoleBuffers];
  std::string m_consoles[kConsoleBuffers];
  size_t m_nextConsole = 0;
};

}  // namespace varnel
