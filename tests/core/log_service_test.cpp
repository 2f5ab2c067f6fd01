#include "core/log_service.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QThreadPool>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/async/worker_pool.h"
#include "support/async_test.h"

namespace varnel {
namespace {

const std::string kEsc = "\x1b";

std::string repeat(std::string_view piece, size_t n) {
  std::string s;
  for (size_t k = 0; k < n; ++k) s += piece;
  return s;
}

// Number of Unicode code points in UTF-8 text.
size_t codePoints(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Runs a test body with the local time zone set to UTC, so the time of day is predictable.
class UtcZone {
 public:
  UtcZone() {
    if (const char* tz = std::getenv("TZ")) m_saved = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ~UtcZone() {
    if (m_saved) {
      setenv("TZ", m_saved->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> m_saved;
};

// 2023-11-14 22:13:20 UTC.
constexpr int64_t kT0 = 1'700'000'000'000'000;

TEST(LogServiceFormat, DebugFrameHasNoEscapes) {
  UtcZone utc;
  const auto lines =
      LogService::formatLines(LogLevel::debug, "[Start] one\ntwo\nthree", kT0 + 1'234'567, kT0);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "\u250C" + repeat("\u2500", 119));
  EXPECT_EQ(lines[1], "\u2502 22:13:21.234 (+0:00:01.234567)");
  EXPECT_EQ(lines[2], "\u251C" + repeat("\u2504", 119));
  EXPECT_EQ(lines[3], "\u2502 [Start] one");
  EXPECT_EQ(lines[4], "\u2502 two");
  EXPECT_EQ(lines[5], "\u2502 three");
  EXPECT_EQ(lines[6], "\u2514" + repeat("\u2500", 119));
  for (int k : {0, 2, 6}) EXPECT_EQ(codePoints(lines[k]), 120u);
  for (const auto& l : lines) EXPECT_EQ(l.find(kEsc), std::string::npos) << l;
}

TEST(LogServiceFormat, ColouredLevelsWrapEveryLine) {
  struct Case {
    LogLevel level;
    int colour;
  };
  for (const Case c :
       {Case{LogLevel::info, 12}, Case{LogLevel::warning, 208}, Case{LogLevel::error, 196}}) {
    const auto plain = LogService::formatLines(LogLevel::debug, "a\nb", kT0, kT0);
    const auto lines = LogService::formatLines(c.level, "a\nb", kT0, kT0);
    ASSERT_EQ(lines.size(), plain.size());
    const std::string on = kEsc + "[38;5;" + std::to_string(c.colour) + "m";
    for (size_t k = 0; k < lines.size(); ++k) {
      EXPECT_EQ(lines[k], on + plain[k] + kEsc + "[0m") << "colour " << c.colour << " line " << k;
    }
  }
}

TEST(LogServiceFormat, MessageLinesAreKeptVerbatim) {
  // Empty lines stay, nothing is wrapped or cut.
  const std::string longLine(300, 'x');
  const auto lines = LogService::formatLines(LogLevel::debug, "\n" + longLine + "\n", kT0, kT0);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[3], "\u2502 ");
  EXPECT_EQ(lines[4], "\u2502 " + longLine);
  EXPECT_EQ(lines[5], "\u2502 ");
  EXPECT_EQ(LogService::formatLines(LogLevel::debug, "", kT0, kT0).size(), 5u);
}

TEST(LogServiceFormat, ElapsedTime) {
  UtcZone utc;
  struct Case {
    int64_t time;
    const char* line;
  };
  const Case cases[] = {
      {kT0, "\u2502 22:13:20.000 (+0:00:00.000000)"},
      {kT0 + 999, "\u2502 22:13:20.000 (+0:00:00.000999)"},
      {kT0 + 61'000'001, "\u2502 22:14:21.000 (+0:01:01.000001)"},
      {kT0 + 25 * 3'600'000'000LL + 59'999'999, "\u2502 23:14:19.999 (+25:00:59.999999)"},
      // The clock was set back before the log started.
      {kT0 - 1'500'000, "\u2502 22:13:18.500 (+-0:00:01.500000)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogService::formatLines(LogLevel::debug, "m", c.time, kT0)[1], c.line);
  }
}

// The local time of one second is kept between entries; a new zone must not see the old one.
TEST(LogServiceFormat, TimeOfDayFollowsAChangeOfZoneWithinOneSecond) {
  UtcZone utc;
  EXPECT_EQ(LogService::formatLines(LogLevel::debug, "m", kT0, kT0)[1],
            "\u2502 22:13:20.000 (+0:00:00.000000)");
  setenv("TZ", "XYZ-2", 1);  // two hours east, without any zone file
  tzset();
  EXPECT_EQ(LogService::formatLines(LogLevel::debug, "m", kT0 + 1000, kT0)[1],
            "\u2502 00:13:20.001 (+0:00:00.001000)");
}

class LogServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogService::instance().clear();
    ::testing::internal::CaptureStdout();
  }
  void TearDown() override {
    m_console = ::testing::internal::GetCapturedStdout();
    LogService::instance().clear();
  }
  std::string takeConsole() {
    std::string s = ::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStdout();
    return s;
  }
  std::string m_console;
};

TEST_F(LogServiceTest, ConsoleAndRingReceiveTheSameLines) {
  auto& log = LogService::instance();
  log.w("[Vault] zwei\nZeilen");
  const std::string console = takeConsole();
  const auto entries = log.logs();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, LogLevel::warning);
  EXPECT_EQ(entries[0].message, "[Vault] zwei\nZeilen");
  ASSERT_EQ(entries[0].lines.size(), 6u);
  std::string expected;
  for (const auto& l : entries[0].lines) expected += l + "\n";
  EXPECT_EQ(console, expected);
  EXPECT_EQ(entries[0].lines[3], kEsc + "[38;5;208m\u2502 [Vault] zwei" + kEsc + "[0m");
  // The time line shows the time of day and the distance from the log's start.
  const std::regex timeLine(kEsc +
                            "\\[38;5;208m\u2502 \\d\\d:\\d\\d:\\d\\d\\.\\d{3} "
                            "\\(\\+\\d+:\\d\\d:\\d\\d\\.\\d{6}\\)" +
                            kEsc + "\\[0m");
  EXPECT_TRUE(std::regex_match(entries[0].lines[1], timeLine)) << entries[0].lines[1];
}

TEST_F(LogServiceTest, LevelsInCallOrder) {
  auto& log = LogService::instance();
  log.d("1");
  log.i("2");
  log.w("3");
  log.e("4");
  const auto entries = log.logs();
  ASSERT_EQ(entries.size(), 4u);
  const LogLevel levels[] = {LogLevel::debug, LogLevel::info, LogLevel::warning, LogLevel::error};
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(entries[k].level, levels[k]);
    EXPECT_EQ(entries[k].message, std::to_string(k + 1));
  }
  EXPECT_EQ(entries[0].lines[3], "\u2502 1");
  EXPECT_EQ(entries[3].lines[3], kEsc + "[38;5;196m\u2502 4" + kEsc + "[0m");
}

TEST_F(LogServiceTest, RingKeepsNewest500) {
  auto& log = LogService::instance();
  for (int k = 1; k <= 500; ++k) log.d(std::to_string(k));
  auto entries = log.logs();
  ASSERT_EQ(entries.size(), 500u);
  EXPECT_EQ(entries.front().message, "1");
  log.d("501");
  entries = log.logs();
  ASSERT_EQ(entries.size(), 500u);
  EXPECT_EQ(entries.front().message, "2");
  EXPECT_EQ(entries.back().message, "501");
  for (size_t k = 0; k < entries.size(); ++k) EXPECT_EQ(entries[k].message, std::to_string(k + 2));
}

// The ring's messages share one text that wraps around and grows: across messages of every
// length, empty ones and ones larger than all the text so far, while the oldest are dropped,
// a snapshot gives back exactly the newest 500, and a clear starts it afresh.
TEST_F(LogServiceTest, RingTextWrapsAndGrows) {
  auto& log = LogService::instance();
  const auto messageOf = [](int k) {
    // Mostly short, some empty, now and then one of a few ten kilobytes.
    const size_t length =
        k % 97 == 0 ? 40'000 + static_cast<size_t>(k) : static_cast<size_t>(k * 37 % 300);
    std::string m(length, static_cast<char>('a' + k % 26));
    if (!m.empty()) m.back() = static_cast<char>('0' + k % 10);
    return m;
  };
  for (int round = 0; round < 2; ++round) {
    const int total = round == 0 ? 1700 : 260;
    for (int k = 0; k < total; ++k) log.d(messageOf(k));
    const auto entries = log.logs();
    const int first = std::max(0, total - 500);
    ASSERT_EQ(entries.size(), static_cast<size_t>(total - first));
    for (int k = first; k < total; ++k) {
      ASSERT_EQ(entries[static_cast<size_t>(k - first)].message, messageOf(k)) << k;
    }
    log.clear();
    EXPECT_TRUE(log.logs().empty());
  }
  takeConsole();
}

TEST_F(LogServiceTest, SnapshotSurvivesLaterLoggingAndClear) {
  auto& log = LogService::instance();
  log.i("a");
  log.i("b");
  const auto snapshot = log.logs();
  log.i("c");
  log.clear();
  EXPECT_TRUE(log.logs().empty());
  ASSERT_EQ(snapshot.size(), 2u);
  EXPECT_EQ(snapshot[1].message, "b");
  log.i("d");
  ASSERT_EQ(log.logs().size(), 1u);
  EXPECT_EQ(log.logs()[0].message, "d");
}

// The ring keeps what an entry is printed from and prints it again for a snapshot, and the
// console buffer keeps the borders of the last entry: after the ring has wrapped, across
// levels, lengths and line counts, and after the zone changed, a snapshot still shows exactly
// what the console received.
TEST_F(LogServiceTest, SnapshotShowsWhatTheConsolePrinted) {
  UtcZone utc;
  auto& log = LogService::instance();
  for (int k = 0; k < 510; ++k) log.i(std::string(300, 'x') + std::to_string(k));
  takeConsole();
  const struct {
    LogLevel level;
    void (LogService::*call)(std::string_view);
    const char* message;
  } entries[] = {
      {LogLevel::debug, &LogService::d, "[DR encrypt] start | chainMsgNum=1"},
      {LogLevel::debug, &LogService::d, "short"},
      {LogLevel::debug, &LogService::d, "a longer line than the one before it\nand a second line"},
      {LogLevel::info, &LogService::i, "info"},
      {LogLevel::info, &LogService::i, ""},
      {LogLevel::error, &LogService::e, "\n\n"},
      {LogLevel::warning, &LogService::w, "w"},
      {LogLevel::debug, &LogService::d, "back to debug"},
  };
  for (const auto& e : entries) (log.*e.call)(e.message);
  const std::string console = takeConsole();
  setenv("TZ", "XYZ-2", 1);
  tzset();
  const auto ring = log.logs();
  ASSERT_EQ(ring.size(), 500u);
  std::string printed;
  const size_t first = ring.size() - std::size(entries);
  for (size_t k = first; k < ring.size(); ++k) {
    EXPECT_EQ(ring[k].message, entries[k - first].message);
    EXPECT_EQ(ring[k].level, entries[k - first].level);
    printed += ring[k].lines.text();
  }
  EXPECT_EQ(printed, console);
  EXPECT_EQ(ring[first - 1].message, std::string(300, 'x') + "509");
}

// The console buffers keep the borders of the entry each printed last: with more lengths
// than buffers, levels in turn, and messages of one length with their line breaks in other
// places or none, every entry still reaches the console exactly as a snapshot prints it.
TEST_F(LogServiceTest, ConsoleBuffersPrintEveryEntryExactly) {
  UtcZone utc;
  auto& log = LogService::instance();
  void (LogService::*const calls[])(std::string_view) = {&LogService::d, &LogService::i,
                                                          &LogService::w, &LogService::e};
  const char* const sameLength[] = {"ab\ncd", "a\nbcd", "abcde", "\nabcd", "abcd\n"};
  for (int round = 0; round < 3; ++round) {
    for (int k = 0; k < 12; ++k) {
      (log.*calls[k % 3 == 0 ? 0 : (k + round) % 4])(std::string(10 + 7 * k, 'a' + k));
    }
    for (const char* m : sameLength) log.d(m);
  }
  const std::string console = takeConsole();
  std::string printed;
  for (const auto& entry : log.logs()) printed += entry.lines.text();
  EXPECT_EQ(printed, console);
}

// The console receives each entry, however long, in one write: over a datagram socket every
// write(2) arrives as one datagram, so a split entry would show up as several.
TEST(LogServiceConsole, AnEntryIsOneWrite) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
  const int bufferBytes = 1 << 20;
  setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
  setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(pair[0], STDOUT_FILENO), STDOUT_FILENO);
  auto& log = LogService::instance();
  log.clear();
  const std::string longLine(6000, 'x');  // the entry is larger than any stdio buffer
  log.i("first\n" + longLine + "\n" + longLine);
  log.d("second");
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);

  std::vector<std::string> grams;
  std::vector<char> buf(1 << 16);
  while (true) {
    const ssize_t n = recv(pair[1], buf.data(), buf.size(), MSG_DONTWAIT);
    if (n <= 0) break;
    grams.emplace_back(buf.data(), static_cast<size_t>(n));
  }
  close(pair[0]);
  close(pair[1]);
  const auto entries = log.logs();
  ASSERT_EQ(entries.size(), 2u);
  ASSERT_EQ(grams.size(), 2u);
  for (size_t k = 0; k < 2; ++k) {
    std::string expected;
    for (const auto& line : entries[k].lines) expected += line + "\n";
    EXPECT_EQ(grams[k], expected) << k;
  }
  log.clear();
}

// Entries logged at once from plain threads and from a batch on a worker pool, the way the
// catch-up checks signatures, each arrive whole: the console (a pipe, read while the threads
// run) holds exactly the ring's entries, in the ring's order, and every message is there once,
// in the order its thread logged them.
TEST(LogServiceConsole, EntriesFromManyThreadsAreWhole) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  constexpr int kPoolItems = 200;
  static_assert(kThreads * kPerThread + kPoolItems <= int(LogService::kCapacity));
  const auto messageOf = [](const std::string& source, int k) {
    return source + " " + std::to_string(k) + "\n" +
           std::string(static_cast<size_t>(k * 13 % 200), 'x');
  };
  void (LogService::*const calls[])(std::string_view) = {&LogService::d, &LogService::i,
                                                         &LogService::w, &LogService::e};

  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  std::string console;
  std::thread reader([&console, fd = pipeFds[0]] {
    char buf[1 << 16];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
      if (n > 0) console.append(buf, static_cast<size_t>(n));
      if (n < 0 && errno != EINTR) break;
    }
  });
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(pipeFds[1], STDOUT_FILENO), STDOUT_FILENO);
  close(pipeFds[1]);

  auto& log = LogService::instance();
  log.clear();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kPerThread; ++k) {
        (log.*calls[(t + k) % 4])(messageOf("thread " + std::to_string(t), k));
      }
    });
  }
  QThreadPool pool;
  pool.setMaxThreadCount(kThreads);
  async::PoolBatch<int> batch(pool, kPoolItems, kThreads, [&](size_t k) {
    (log.*calls[k % 4])(messageOf("pool", static_cast<int>(k)));
    return 0;
  });
  auto takeAll = [&batch]() -> async::Task<void> {
    for (size_t k = 0; k < batch.size(); ++k) co_await batch.take(k);
  };
  test::runTask(takeAll());
  for (std::thread& t : threads) t.join();

  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  reader.join();
  close(pipeFds[0]);

  const auto entries = log.logs();
  log.clear();
  ASSERT_EQ(entries.size(), static_cast<size_t>(kThreads * kPerThread + kPoolItems));
  std::string printed;
  std::map<std::string, std::vector<std::string>> bySource;
  for (const auto& entry : entries) {
    printed += entry.lines.text();
    bySource[entry.message.substr(0, entry.message.rfind(' '))].push_back(entry.message);
  }
  EXPECT_EQ(printed, console);
  ASSERT_EQ(bySource.size(), static_cast<size_t>(kThreads + 1));
  for (int t = 0; t < kThreads; ++t) {
    const auto& got = bySource["thread " + std::to_string(t)];
    ASSERT_EQ(got.size(), static_cast<size_t>(kPerThread));
    for (int k = 0; k < kPerThread; ++k)
      EXPECT_EQ(got[k], messageOf("thread " + std::to_string(t), k));
  }
  std::multiset<std::string> pooled(bySource["pool"].begin(), bySource["pool"].end());
  std::multiset<std::string> expected;
  for (int k = 0; k < kPoolItems; ++k) expected.insert(messageOf("pool", k));
  EXPECT_EQ(pooled, expected);
}

// The masking as the two regular expressions define it; the production code scans by hand
// (std::regex recurses per character) and must agree with this everywhere.
std::string redactByRegex(const std::string& text) {
  auto pass = [](const std::string& in, const std::regex& re, const std::string& tag) {
    std::string out;
    auto last = in.cbegin();
    for (std::sregex_iterator it(in.begin(), in.end(), re), end; it != end; ++it) {
      out.append(last, (*it)[0].first);
      out += tag + std::to_string(it->length()) + ">";
      last = (*it)[0].second;
    }
    out.append(last, in.cend());
    return out;
  };
  const std::string hexPass = pass(text, std::regex(R"(\b[0-9a-fA-F]{16,}\b)"), "<redacted-hex:");
  return pass(hexPass, std::regex(R"([A-Za-z0-9+/]{16,}={0,2})"), "<redacted:");
}

TEST(RedactSecrets, Table) {
  const std::string hex15 = "0123456789abcde";
  const std::string hex16 = "0123456789abcdef";
  const std::string fp64 = repeat("9f86d081884c7d65", 4);
  const std::string b64key = "q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq80=";  // 44 characters
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"[E2EE] nichts Geheimes", "[E2EE] nichts Geheimes"},
      {"id " + hex15 + " ok", "id " + hex15 + " ok"},
      {"id " + hex16 + " ok", "id <redacted-hex:16> ok"},
      {"ABCDEFGHIJKLMNO", "ABCDEFGHIJKLMNO"},
      {"ABCDEFGHIJKLMNOP", "<redacted:16>"},
      {"fp=" + fp64, "fp=<redacted-hex:64>"},
      {"key " + b64key + " end", "key <redacted:44> end"},
      // Glued to more letters there is no word boundary: the second pass takes the whole run.
      {hex16 + "xyz", "<redacted:19>"},
      {"_" + hex16, "_<redacted:16>"},
      {hex16 + "-" + hex16, "<redacted-hex:16>-<redacted-hex:16>"},
      {"veryLongIdentifier1", "<redacted:19>"},
      {"a/b+c/d+e/f+g/h+iA===", "<redacted:20>="},
      {"AAAAAAAAAAAAAAA=", "AAAAAAAAAAAAAAA="},
      {"\xC3\xA9" + hex16 + "\xC3\xA9", "\xC3\xA9<redacted-hex:16>\xC3\xA9"},
      {"0x" + hex16, "<redacted:18>"},
      {"a " + hex16 + "\n" + b64key, "a <redacted-hex:16>\n<redacted:44>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogService::redactSecrets(c.in), c.out) << c.in;
    EXPECT_EQ(redactByRegex(c.in), c.out) << "oracle disagrees with the table: " << c.in;
  }
}

TEST(RedactSecrets, PassesRunHexFirst) {
  // A run that both patterns match is reported as hex, and the second pass leaves the hex tag.
  EXPECT_EQ(LogService::redactSecrets(repeat("ab", 20)), "<redacted-hex:40>");
  EXPECT_EQ(LogService::redactSecrets(repeat("ab", 20) + "=="), "<redacted-hex:40>==");
}

TEST(RedactSecrets, AgreesWithTheRegularExpressions) {
  // Random texts over an alphabet that exercises every class boundary of both patterns.
  const std::string alphabet = "0aF9gZz+/=_ -.\n";
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<size_t> len(0, 60);
  std::bernoulli_distribution hexOnly(0.5);
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    const size_t n = len(rng);
    const bool restricted = hexOnly(rng);
    for (size_t k = 0; k < n; ++k) {
      char c = alphabet[pick(rng)];
      if (restricted && k % 7 != 0) c = "0aF9"[k % 4];
      s += c;
    }
    ASSERT_EQ(LogService::redactSecrets(s), redactByRegex(s)) << s;
  }
}

TEST(RedactSecrets, LongRunsDoNotExhaustTheStack) {
  const std::string hexRun(200'000, 'a');
  EXPECT_EQ(LogService::redactSecrets("x " + hexRun + " y"), "x <redacted-hex:200000> y");
  const std::string b64Run(200'000, 'Q');
  EXPECT_EQ(LogService::redactSecrets(b64Run + "=="), "<redacted:200002>");
}

}  // namespace
}  // namespace varnel
