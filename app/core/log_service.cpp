#include "core/log_service.h"

#include <stdio_ext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <stdexcept>

#include "core/floor_div.h"

namespace varnel {
namespace {

constexpr int64_t kMicrosPerSecond = 1'000'000;

int64_t nowMicros() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // As the system clock counts it: nanoseconds since the epoch, cut to microseconds.
  return (static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec) / 1000;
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

// Everything of an entry but its time and its message lines, per level, built once: an entry
// is then five copies of text and a few digits.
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

char* put(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// Digits by hand: this runs for every entry, and snprintf costs more than the rest of a line.
// Two at a time from a table, so that the digits of a number do not wait on each other.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

char* putTwoDigits(char* out, unsigned v) {
  std::memcpy(out, kDigitPairs + 2 * (v % 100), 2);
  return out + 2;
}

// Exactly three and six digits of v (below 1000 and 10^6).
char* putThreeDigits(char* out, uint32_t v) {
  out[0] = static_cast<char>('0' + v / 100 % 10);
  return putTwoDigits(out + 1, v % 100);
}

char* putSixDigits(char* out, uint32_t v) {
  putTwoDigits(out, v / 10000 % 100);
  putTwoDigits(out + 2, v / 100 % 100);
  return putTwoDigits(out + 4, v % 100);
}

char* putUnpadded(char* out, uint64_t v) {
  char buf[20];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *out++ = buf[--n];
  return out;
}

// "HH:MM:SS.mmm (+" then the elapsed time, then ")": at most 12 + 3 + 1 + 20 + 13 + 1 bytes.
constexpr size_t kTimeTextBytes = 64;

// The milliseconds of the second `micros` falls in.
uint32_t millisOf(int64_t micros) {
  return static_cast<uint32_t>((micros - floorDiv(micros, kMicrosPerSecond) * kMicrosPerSecond) /
                               1000);
}

// The time of day is given as hours, minutes and seconds, the milliseconds come from `micros`;
// the elapsed time is hours:MM:SS.ffffff with the hours unpadded and a leading minus for a
// negative span.
size_t printTime(char* buf, unsigned hour, unsigned minute, unsigned second, int64_t micros,
                 int64_t startMicros) {
  char* p = buf;
  p = putTwoDigits(p, hour);
  *p++ = ':';
  p = putTwoDigits(p, minute);
  *p++ = ':';
  p = putTwoDigits(p, second);
  *p++ = '.';
  p = putThreeDigits(p, millisOf(micros));
  p = put(p, " (+");
  // Magnitude in unsigned arithmetic so that even the most negative span cannot overflow.
  const int64_t span = micros - startMicros;
  uint64_t d = static_cast<uint64_t>(span);
  if (span < 0) {
    *p++ = '-';
    d = 0 - d;
  }
  const uint64_t totalSeconds = d / 1'000'000;
  p = putUnpadded(p, totalSeconds / 3600);
  *p++ = ':';
  p = putTwoDigits(p, static_cast<unsigned>(totalSeconds / 60 % 60));
  *p++ = ':';
  p = putTwoDigits(p, static_cast<unsigned>(totalSeconds % 60));
  *p++ = '.';
  p = putSixDigits(p, static_cast<uint32_t>(d % 1'000'000));
  *p++ = ')';
  return static_cast<size_t>(p - buf);
}

// Anything still buffered in stdio goes out before an entry, so the console keeps call order
// with other output of the process; with nothing buffered there is nothing to flush, and
// asking stdio to costs its lock.
void flushStdio() {
  if (__fpending(stdout) != 0) std::fflush(stdout);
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

LogService::LogService() : m_startMicros(nowMicros()) { m_ring.reserve(kCapacity); }

std::vector<LogEntry> LogService::logs() const {
  std::vector<LogEntry> out;
  out.reserve(m_ring.size());
  for (size_t k = 0; k < m_ring.size(); ++k) {
    const Record& r = m_ring[(m_oldest + k) % m_ring.size()];
    LogEntry& entry = out.emplace_back(LogEntry{r.level, messageOf(r), r.timeMicros, {}});
    linesOf(entry.lines, r.level, entry.message, r.timeMicros, r.timeOfDay, m_startMicros);
  }
  return out;
}

void LogService::clear() {
  m_ring.clear();
  m_oldest = 0;
  m_textEnd = 0;
}

std::string LogService::messageOf(const Record& record) const {
  std::string out(record.length, '\0');
  if (record.length == 0) return out;
  const size_t size = m_text.size();
  const size_t at = static_cast<size_t>(record.textAt & (size - 1));
  const size_t first = std::min(record.length, size - at);
  std::memcpy(out.data(), m_text.data() + at, first);
  std::memcpy(out.data() + first, m_text.data(), record.length - first);
  return out;
}

void LogService::keep(LogLevel level, std::string_view message, int64_t timeMicros,
                      TimeOfDay timeOfDay) {
  const bool full = m_ring.size() == kCapacity;
  // Where the text still needed starts once the oldest entry is dropped.
  uint64_t liveFrom = m_textEnd;
  if (full) {
    liveFrom = m_ring[m_oldest + 1 == kCapacity ? 0 : m_oldest + 1].textAt;
  } else if (!m_ring.empty()) {
    liveFrom = m_ring[m_oldest].textAt;
  }
  const uint64_t live = m_textEnd - liveFrom;
  if (live + message.size() > m_text.size()) [[unlikely]] {
    // A larger text, with what is still needed at the same positions modulo its size.
    size_t size = std::max<size_t>(m_text.size(), size_t{1} << 16);
    while (size < live + message.size()) {
      if (size > std::numeric_limits<size_t>::max() / 2) throw std::length_error("log text");
      size *= 2;
    }
    std::vector<char> text(size);
    for (uint64_t at = liveFrom; at < m_textEnd; ++at) {
      text[static_cast<size_t>(at & (size - 1))] =
          m_text[static_cast<size_t>(at & (m_text.size() - 1))];
    }
    m_text.swap(text);
  }

  if (!message.empty()) {
    const size_t size = m_text.size();
    const size_t at = static_cast<size_t>(m_textEnd & (size - 1));
    const size_t first = std::min(message.size(), size - at);
    std::memcpy(m_text.data() + at, message.data(), first);
    std::memcpy(m_text.data(), message.data() + first, message.size() - first);
  }
  // The new entry takes the oldest's place; its fields are set one by one, as a record put
  // together beside it and copied over would be read back wider than it was written.
  Record* record;
  if (full) {
    record = &m_ring[m_oldest];
    m_oldest = m_oldest + 1 == kCapacity ? 0 : m_oldest + 1;
  } else {
    record = &m_ring.emplace_back();  // within the capacity reserved at the start
  }
  record->timeMicros = timeMicros;
  record->textAt = m_textEnd;
  record->length = message.size();
  record->level = level;
  record->timeOfDay = timeOfDay;
  m_textEnd += message.size();
}

std::vector<std::string> LogService::formatLines(LogLevel level, std::string_view message,
                                                 int64_t timeMicros, int64_t startMicros) {
  LogLines lines;
  linesOf(lines, level, message, timeMicros, localTimeOfDay(timeMicros), startMicros);
  return lines.toVector();
}

// The broken-down time of the last second asked for is kept: entries come many to a second,
// and converting to local time costs more than printing the rest of an entry. A new time zone
// (after tzset) is a new key.
LogService::TimeOfDay LogService::localTimeOfDay(int64_t timeMicros) {
  const int64_t seconds = floorDiv(timeMicros, kMicrosPerSecond);
  struct Cached {
    int64_t seconds = 0;
    const char* zone[2] = {nullptr, nullptr};
    long offset = 0;
    bool valid = false;
    TimeOfDay time;
  };
  static Cached cache;
  if (!cache.valid || cache.seconds != seconds || cache.zone[0] != tzname[0] ||
      cache.zone[1] != tzname[1] || cache.offset != timezone) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    localtime_r(&t, &local);
    // localtime_r may set the zone up on its first call: the key is read after it.
    cache =
        Cached{seconds,
               {tzname[0], tzname[1]},
               timezone,
               true,
               TimeOfDay{static_cast<uint8_t>(local.tm_hour), static_cast<uint8_t>(local.tm_min),
                         static_cast<uint8_t>(local.tm_sec)}};
  }
  return cache.time;
}

size_t LogService::printInto(std::string& out, LogLevel level, std::string_view message,
                             int64_t timeMicros, TimeOfDay timeOfDay, int64_t startMicros,
                             Framing& framing) {
  const Frame& frame = frameOf(level);
  // The time is printed where it goes, behind the top border.
  const size_t timeAt = frame.head.size();
  if (out.size() < timeAt + kTimeTextBytes) out.resize(timeAt + kTimeTextBytes);
  // With the time of day and the elapsed whole seconds of the last entry, only the fractions
  // change: "HH:MM:SS." then the milliseconds, and the elapsed time's six digits before ")".
  const int64_t span = timeMicros - startMicros;
  const bool negativeSpan = span < 0;
  const uint64_t spanMagnitude =
      negativeSpan ? 0 - static_cast<uint64_t>(span) : static_cast<uint64_t>(span);
  const uint64_t spanSeconds = spanMagnitude / 1'000'000;
  size_t timeBytes;
  if (framing.timeBytes != 0 && framing.spanSeconds == spanSeconds &&
      framing.negativeSpan == negativeSpan && framing.timeOfDay.hour == timeOfDay.hour &&
      framing.timeOfDay.minute == timeOfDay.minute &&
      framing.timeOfDay.second == timeOfDay.second) {
    timeBytes = framing.timeBytes;
    char* time = out.data() + timeAt;
    putThreeDigits(time + 9, millisOf(timeMicros));
    putSixDigits(time + timeBytes - 7, static_cast<uint32_t>(spanMagnitude % 1'000'000));
  } else {
    timeBytes = printTime(out.data() + timeAt, timeOfDay.hour, timeOfDay.minute, timeOfDay.second,
                          timeMicros, startMicros);
  }
  framing.timeOfDay = timeOfDay;
  framing.negativeSpan = negativeSpan;
  framing.spanSeconds = spanSeconds;
  const size_t firstBreak = message.find('\n');
  const size_t breaks =
      firstBreak == std::string_view::npos
          ? 0
          : static_cast<size_t>(std::count(
                message.begin() + static_cast<std::ptrdiff_t>(firstBreak), message.end(), '\n'));
  // Each "\n" of the message becomes the close of one line and the opening of the next.
  const size_t length = frame.head.size() + timeBytes + frame.middle.size() + message.size() +
                        breaks * (frame.between.size() - 1) + frame.tail.size();
  if (out.size() < length) out.resize(length);

  // Entries come many in a row at one level and with times of one length: the two borders
  // above the message are then where the last entry put them, and the one below it too when
  // the message ends where the last one did.
  const bool framed = framing.timeBytes == timeBytes;
  const size_t tailAt = length - frame.tail.size();
  const bool tailInPlace = framed && framing.tailAt == tailAt;
  framing.timeBytes = timeBytes;
  framing.tailAt = tailAt;
  char* p = out.data() + timeAt + timeBytes;
  if (!framed) put(out.data(), frame.head);
  if (framed) {
    p += frame.middle.size();
  } else {
    p = put(p, frame.middle);
  }
  size_t from = 0;
  for (size_t nl = firstBreak; nl != std::string_view::npos; nl = message.find('\n', from)) {
    p = put(p, message.substr(from, nl - from));
    p = put(p, frame.between);
    from = nl + 1;
  }
  p = put(p, message.substr(from));
  if (!tailInPlace) put(p, frame.tail);
  return length;
}

void LogService::linesOf(LogLines& lines, LogLevel level, std::string_view message,
                         int64_t timeMicros, TimeOfDay timeOfDay, int64_t startMicros) {
  Framing framing;
  lines.m_text.resize(
      printInto(lines.m_text, level, message, timeMicros, timeOfDay, startMicros, framing));
  // No printed line holds a "\n" of its own: the message was split at them.
  lines.m_ends.clear();
  for (size_t at = lines.m_text.find('\n'); at != std::string::npos;
       at = lines.m_text.find('\n', at + 1)) {
    lines.m_ends.push_back(static_cast<uint32_t>(at));
  }
}

long LogService::writeStdoutCall(const char* data, size_t size) noexcept {
  const ssize_t n = ::write(STDOUT_FILENO, data, size);
  return n < 0 ? -static_cast<long>(errno) : static_cast<long>(n);
}

void LogService::reportFailure(const char* what) noexcept { reportOutputFailure(what); }

LogService::Prepared LogService::prepare(LogLevel level, std::string_view message) noexcept {
  // The entry is printed in the console buffer of its level and length; the ring keeps what
  // the lines are printed from.
  const int64_t time = nowMicros();
  TimeOfDay timeOfDay;
  size_t length = 0;
  size_t console = 0;
  try {
    timeOfDay = localTimeOfDay(time);
    while (console < kConsoleBuffers &&
           !(m_consoleKeys[console].used && m_consoleKeys[console].level == level &&
             m_consoleKeys[console].messageBytes == message.size())) {
      ++console;
    }
    if (console == kConsoleBuffers) {
      console = m_nextConsole;
      m_nextConsole = (m_nextConsole + 1) % kConsoleBuffers;
      m_consoleKeys[console] = ConsoleKey{message.size(), level, true};
      m_consoleFraming[console] = Framing{};
    }
    // Nothing counts as framed while the buffer is being written, in case that fails.
    Framing framing = m_consoleFraming[console];
    m_consoleFraming[console] = Framing{};
    length =
        printInto(m_consoles[console], level, message, time, timeOfDay, m_startMicros, framing);
    m_consoleFraming[console] = framing;
  } catch (const std::exception& ex) {
    reportOutputFailure(ex.what());
    return {};
  } catch (...) {
    reportOutputFailure("unknown error");
    return {};
  }

  // The ring takes the entry before the console does, so that as little as possible runs
  // right after the system call; a failure to keep it is still reported after the entry.
  Prepared entry{m_consoles[console].data(), length, nullptr};
  try {
    keep(level, message, time, timeOfDay);
  } catch (const std::exception& ex) {
    // The text outlives the exception, which goes at the end of this block.
    try {
      m_keepFailure = ex.what();
      entry.keepFailure = m_keepFailure.c_str();
    } catch (...) {
      entry.keepFailure = "unknown error";
    }
  } catch (...) {
    entry.keepFailure = "unknown error";
  }
  flushStdio();
  return entry;
}

std::string LogService::redactSecrets(std::string_view text) {
  return maskBase64Runs(maskHexWords(text));
}

}  // namespace varnel
