#include "core/log_service.h"

#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>

#include "core/floor_div.h"

namespace varnel {
namespace {

constexpr int64_t kMicrosPerSecond = 1'000'000;

int64_t nowMicros() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * kMicrosPerSecond + now.tv_nsec / 1000;
}

std::string repeat(std::string_view piece, size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (size_t k = 0; k < count; ++k) out += piece;
  return out;
}

// The 256-colour foreground sequence that opens every line of an entry; none for debug.
std::string_view colourOn(LogLevel level) {
  switch (level) {
    case LogLevel::info:
      return "\x1b[38;5;12m";
    case LogLevel::warning:
      return "\x1b[38;5;208m";
    case LogLevel::error:
      return "\x1b[38;5;196m";
    case LogLevel::debug:
      break;
  }
  return {};
}

// Everything of an entry but its time and its message lines, per level, built once.
struct Frame {
  std::string head;     // the top border and the opening of the time line
  std::string middle;   // the close of the time line, the middle border, the first line's opening
  std::string between;  // the close of one message line and the opening of the next
  std::string tail;     // the close of the last message line and the bottom border
};

Frame makeFrame(LogLevel level) {
  const std::string on(colourOn(level));
  const std::string off = on.empty() ? std::string() : std::string("\x1b[0m");
  const std::string side = "\u2502 ";
  const size_t width = LogService::kFrameWidth - 1;
  const std::string top = "\u250C" + repeat("\u2500", width);
  const std::string middle = "\u251C" + repeat("\u2504", width);
  const std::string bottom = "\u2514" + repeat("\u2500", width);
  return Frame{on + top + off + "\n" + on + side, off + "\n" + on + middle + off + "\n" + on + side,
               off + "\n" + on + side, off + "\n" + on + bottom + off + "\n"};
}

const Frame& frameOf(LogLevel level) {
  static const Frame frames[] = {makeFrame(LogLevel::debug), makeFrame(LogLevel::info),
                                 makeFrame(LogLevel::warning), makeFrame(LogLevel::error)};
  return frames[static_cast<size_t>(level)];
}

// v with exactly `digits` digits, zero-padded (v below 10^digits).
void appendPadded(std::string& out, uint64_t v, int digits) {
  char buf[20];
  for (int k = digits - 1; k >= 0; --k) {
    buf[k] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<size_t>(digits));
}

void appendUnpadded(std::string& out, uint64_t v) {
  char buf[20];
  size_t n = 0;
  do {
    buf[sizeof buf - ++n] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  out.append(buf + sizeof buf - n, n);
}

// "HH:MM:SS.mmm (+h:MM:SS.ffffff)": the time of day with the milliseconds of `micros`, and the
// elapsed time with the hours unpadded and a leading minus for a negative span.
void appendTime(std::string& out, unsigned hour, unsigned minute, unsigned second, int64_t micros,
                int64_t startMicros) {
  appendPadded(out, hour, 2);
  out += ':';
  appendPadded(out, minute, 2);
  out += ':';
  appendPadded(out, second, 2);
  out += '.';
  const int64_t intoSecond = micros - floorDiv(micros, kMicrosPerSecond) * kMicrosPerSecond;
  appendPadded(out, static_cast<uint64_t>(intoSecond / 1000), 3);
  out += " (+";
  // Magnitude in unsigned arithmetic so that even the most negative span cannot overflow.
  const int64_t span = micros - startMicros;
  uint64_t d = static_cast<uint64_t>(span);
  if (span < 0) {
    out += '-';
    d = 0 - d;
  }
  const uint64_t totalSeconds = d / 1'000'000;
  appendUnpadded(out, totalSeconds / 3600);
  out += ':';
  appendPadded(out, totalSeconds / 60 % 60, 2);
  out += ':';
  appendPadded(out, totalSeconds % 60, 2);
  out += '.';
  appendPadded(out, d % 1'000'000, 6);
  out += ')';
}

// Anything still buffered in stdio goes out before an entry, so the console keeps call order
// with other output of the process.
void flushStdio() {
  if (__fpending(stdout) != 0) std::fflush(stdout);
}

// The whole text with write(2), again after a signal and for what a short write left; on any
// other error the console misses the rest, as with a failed stdio write.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void reportOutputFailure(const char* what) noexcept {
  std::fprintf(stdout, "LogService: output failed: %s\n", what);
  std::fflush(stdout);
}

bool isWordChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Both passes are linear scans with exactly the matches of their regular expressions
// (\b[0-9a-fA-F]{16,}\b and [A-Za-z0-9+/]{16,}={0,2}, leftmost, greedy, ASCII word boundary).
// std::regex would do, but its recursive matcher overflows the stack on runs of a few ten
// thousand characters, and the upload text is arbitrary log content.

// A hexadecimal match needs a word boundary on both sides, and hex digits are word characters,
// so it is exactly a whole word (maximal run of word characters) made only of hex digits.
std::string maskHexWords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (!isWordChar(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    size_t j = i;
    bool allHex = true;
    while (j < text.size() && isWordChar(text[j])) {
      allHex = allHex && isHexDigit(text[j]);
      ++j;
    }
    const size_t n = j - i;
    if (allHex && n >= 16) {
      out += "<redacted-hex:" + std::to_string(n) + ">";
    } else {
      out.append(text.substr(i, n));
    }
    i = j;
  }
  return out;
}

// A base64 match starts at the first character of a maximal alphabet run (a later start inside
// the run would only be shorter) and takes up to two "=" after it.
std::string maskBase64Runs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (!isBase64Char(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    size_t j = i;
    while (j < text.size() && isBase64Char(text[j])) ++j;
    if (j - i >= 16) {
      size_t k = j;
      while (k < text.size() && k - j < 2 && text[k] == '=') ++k;
      out += "<redacted:" + std::to_string(k - i) + ">";
      i = k;
    } else {
      out.append(text.substr(i, j - i));
      i = j;
    }
  }
  return out;
}

}  // namespace

LogService& LogService::instance() {
  static LogService service;
  return service;
}

LogService::LogService() : m_startMicros(nowMicros()) {}

void LogService::log(LogLevel level, std::string_view message) noexcept {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Taken under the lock, so that the times follow the order of the entries.
  const int64_t time = nowMicros();
  TimeOfDay timeOfDay;
  try {
    timeOfDay = localTimeOfDay(time);
    m_console.clear();
    printInto(m_console, level, message, time, timeOfDay, m_startMicros);
  } catch (const std::exception& ex) {
    reportOutputFailure(ex.what());
    return;
  } catch (...) {
    reportOutputFailure("unknown error");
    return;
  }
  flushStdio();
  writeAll(STDOUT_FILENO, m_console);
  try {
    if (m_ring.size() == kCapacity) m_ring.pop_front();
    m_ring.push_back(Record{level, time, timeOfDay, std::string(message)});
  } catch (const std::exception& ex) {
    reportOutputFailure(ex.what());
  } catch (...) {
    reportOutputFailure("unknown error");
  }
}

std::vector<LogEntry> LogService::logs() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<LogEntry> out;
  out.reserve(m_ring.size());
  for (const Record& r : m_ring) {
    LogEntry& entry = out.emplace_back(LogEntry{r.level, r.message, r.timeMicros, {}});
    linesOf(entry.lines, r.level, r.message, r.timeMicros, r.timeOfDay, m_startMicros);
  }
  return out;
}

void LogService::clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_ring.clear();
}

std::vector<std::string> LogService::formatLines(LogLevel level, std::string_view message,
                                                 int64_t timeMicros, int64_t startMicros) {
  LogLines lines;
  linesOf(lines, level, message, timeMicros, convertTimeOfDay(timeMicros), startMicros);
  return lines.toVector();
}

LogService::TimeOfDay LogService::convertTimeOfDay(int64_t timeMicros) {
  const std::time_t t = static_cast<std::time_t>(floorDiv(timeMicros, kMicrosPerSecond));
  std::tm local{};
  localtime_r(&t, &local);
  return TimeOfDay{static_cast<uint8_t>(local.tm_hour), static_cast<uint8_t>(local.tm_min),
                   static_cast<uint8_t>(local.tm_sec)};
}

LogService::TimeOfDay LogService::localTimeOfDay(int64_t timeMicros) {
  const int64_t seconds = floorDiv(timeMicros, kMicrosPerSecond);
  CachedSecond& c = m_lastSecond;
  // A new time zone (after tzset) is a new key.
  if (!c.valid || c.seconds != seconds || c.zone[0] != tzname[0] || c.zone[1] != tzname[1] ||
      c.offset != timezone) {
    const TimeOfDay time = convertTimeOfDay(timeMicros);
    // localtime_r may set the zone up on its first call: the key is read after it.
    c = CachedSecond{true, seconds, {tzname[0], tzname[1]}, timezone, time};
  }
  return c.time;
}

void LogService::printInto(std::string& out, LogLevel level, std::string_view message,
                           int64_t timeMicros, TimeOfDay timeOfDay, int64_t startMicros) {
  const Frame& frame = frameOf(level);
  out += frame.head;
  appendTime(out, timeOfDay.hour, timeOfDay.minute, timeOfDay.second, timeMicros, startMicros);
  out += frame.middle;
  // Each "\n" of the message becomes the close of one line and the opening of the next.
  size_t from = 0;
  for (size_t nl = message.find('\n'); nl != std::string_view::npos;
       nl = message.find('\n', from)) {
    out += message.substr(from, nl - from);
    out += frame.between;
    from = nl + 1;
  }
  out += message.substr(from);
  out += frame.tail;
}

void LogService::linesOf(LogLines& lines, LogLevel level, std::string_view message,
                         int64_t timeMicros, TimeOfDay timeOfDay, int64_t startMicros) {
  lines.m_text.clear();
  printInto(lines.m_text, level, message, timeMicros, timeOfDay, startMicros);
  // No printed line holds a "\n" of its own: the message was split at them.
  lines.m_ends.clear();
  for (size_t at = lines.m_text.find('\n'); at != std::string::npos;
       at = lines.m_text.find('\n', at + 1)) {
    lines.m_ends.push_back(static_cast<uint32_t>(at));
  }
}

std::string LogService::redactSecrets(std::string_view text) {
  return maskBase64Runs(maskHexWords(text));
}

}  // namespace varnel
