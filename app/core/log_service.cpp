#include "core/log_service.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>

#include "core/floor_div.h"

namespace varnel {
namespace {

constexpr int64_t kMicrosPerSecond = 1'000'000;

int64_t nowMicros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

std::string repeat(std::string_view piece, size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (size_t k = 0; k < count; ++k) out += piece;
  return out;
}

// Digits by hand: this runs for every entry, and snprintf costs more than the rest of a line.
void appendTwoDigits(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

void appendPadded(std::string& out, uint64_t v, int width) {
  char buf[20];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && n < 20);
  for (int k = n; k < width; ++k) out += '0';
  while (n > 0) out += buf[--n];
}

// Local time of day as HH:MM:SS.mmm, appended. The broken-down time of the last second asked
// for is kept: entries come many to a second, and converting to local time costs more than
// formatting the rest of a line. A new time zone (after tzset) is a new key.
void appendTimeOfDay(std::string& out, int64_t micros) {
  const int64_t seconds = floorDiv(micros, kMicrosPerSecond);
  const int64_t millis = (micros - seconds * kMicrosPerSecond) / 1000;
  struct Cached {
    int64_t seconds = 0;
    const char* zone[2] = {nullptr, nullptr};
    long offset = 0;
    bool valid = false;
    std::tm local{};
  };
  static Cached cache;
  if (!cache.valid || cache.seconds != seconds || cache.zone[0] != tzname[0] ||
      cache.zone[1] != tzname[1] || cache.offset != timezone) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    localtime_r(&t, &local);
    // localtime_r may set the zone up on its first call: the key is read after it.
    cache = Cached{seconds, {tzname[0], tzname[1]}, timezone, true, local};
  }
  const std::tm& local = cache.local;
  appendTwoDigits(out, static_cast<unsigned>(local.tm_hour));
  out += ':';
  appendTwoDigits(out, static_cast<unsigned>(local.tm_min));
  out += ':';
  appendTwoDigits(out, static_cast<unsigned>(local.tm_sec));
  out += '.';
  appendPadded(out, static_cast<uint64_t>(millis), 3);
}

// hours:MM:SS.ffffff with the hours unpadded and a leading minus for a negative span, appended.
void appendElapsed(std::string& out, int64_t micros) {
  // Magnitude in unsigned arithmetic so that even the most negative span cannot overflow.
  uint64_t d = static_cast<uint64_t>(micros);
  if (micros < 0) {
    out += '-';
    d = 0 - d;
  }
  const uint64_t us = d % 1'000'000;
  const uint64_t totalSeconds = d / 1'000'000;
  appendPadded(out, totalSeconds / 3600, 1);
  out += ':';
  appendTwoDigits(out, static_cast<unsigned>(totalSeconds / 60 % 60));
  out += ':';
  appendTwoDigits(out, static_cast<unsigned>(totalSeconds % 60));
  out += '.';
  appendPadded(out, us, 6);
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

// The whole entry in one write(2). Anything still buffered in stdio goes out first, so the
// console keeps call order with other output of the process; with nothing buffered that flush
// makes no system call.
void writeConsole(const std::string& text) {
  std::fflush(stdout);
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // as with a failed stdio write: the console misses the entry, the ring keeps it
    }
    data += n;
    left -= static_cast<size_t>(n);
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

void LogService::d(std::string_view message) { log(LogLevel::debug, message); }
void LogService::i(std::string_view message) { log(LogLevel::info, message); }
void LogService::w(std::string_view message) { log(LogLevel::warning, message); }
void LogService::e(std::string_view message) { log(LogLevel::error, message); }

std::vector<LogEntry> LogService::logs() const { return {m_ring.begin(), m_ring.end()}; }

void LogService::clear() { m_ring.clear(); }

std::vector<std::string> LogService::formatLines(LogLevel level, std::string_view message,
                                                 int64_t timeMicros, int64_t startMicros) {
  LogLines lines;
  formatInto(lines, level, message, timeMicros, startMicros);
  return lines.toVector();
}

void LogService::formatInto(LogLines& lines, LogLevel level, std::string_view message,
                            int64_t timeMicros, int64_t startMicros) {
  // The borders never change; build them once.
  static const std::string top = "\u250C" + repeat("\u2500", kFrameWidth - 1);
  static const std::string middle = "\u251C" + repeat("\u2504", kFrameWidth - 1);
  static const std::string bottom = "\u2514" + repeat("\u2500", kFrameWidth - 1);
  static constexpr std::string_view side = "\u2502 ";
  static constexpr std::string_view reset = "\x1b[0m";

  const std::string_view on = colourOn(level);
  const std::string_view off = on.empty() ? std::string_view() : reset;

  size_t messageLines = 1;
  for (char c : message) messageLines += c == '\n';
  std::string& text = lines.m_text;
  text.clear();
  lines.m_ends.clear();
  // Every line once, into the one buffer; the buffer of a reused entry is big enough already.
  text.reserve((on.size() + off.size() + 1) * (messageLines + 4) + top.size() + middle.size() +
               bottom.size() + 48 + (side.size() + 1) * messageLines + message.size());
  lines.m_ends.reserve(messageLines + 4);
  auto endLine = [&] {
    text += off;
    lines.m_ends.push_back(static_cast<uint32_t>(text.size()));
    text += '\n';
  };

  text += on;
  text += top;
  endLine();
  text += on;
  text += side;
  appendTimeOfDay(text, timeMicros);
  text += " (+";
  appendElapsed(text, timeMicros - startMicros);
  text += ')';
  endLine();
  text += on;
  text += middle;
  endLine();
  size_t from = 0;
  while (true) {
    const size_t nl = message.find('\n', from);
    text += on;
    text += side;
    text += message.substr(from, nl - from);
    endLine();
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  text += on;
  text += bottom;
  endLine();
}

void LogService::log(LogLevel level, std::string_view message) noexcept {
  // The entry is built in a spare record whose buffers are those of an entry that left the
  // ring, so a steady stream of lines allocates next to nothing.
  LogEntry& entry = m_spare;
  try {
    entry.level = level;
    entry.message.assign(message);
    entry.timeMicros = nowMicros();
    formatInto(entry.lines, level, message, entry.timeMicros, m_startMicros);
  } catch (const std::exception& ex) {
    reportOutputFailure(ex.what());
    return;
  } catch (...) {
    reportOutputFailure("unknown error");
    return;
  }

  writeConsole(entry.lines.text());

  try {
    if (m_ring.size() >= kCapacity) {
      LogEntry oldest = std::move(m_ring.front());
      m_ring.pop_front();
      m_ring.push_back(std::move(entry));
      m_spare = std::move(oldest);
    } else {
      m_ring.push_back(std::move(entry));
      m_spare = LogEntry{};
    }
  } catch (const std::exception& ex) {
    reportOutputFailure(ex.what());
  } catch (...) {
    reportOutputFailure("unknown error");
  }
}

std::string LogService::redactSecrets(std::string_view text) {
  return maskBase64Runs(maskHexWords(text));
}

}  // namespace varnel
