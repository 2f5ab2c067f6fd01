// The call wake-up stream: its framing as a table (every split point, LF, CRLF and mixed line
// ends, bounds, UTF-8), and the client's connects, backoff, poll and stop on fake time with a
// fake transport.
#include "calls/call_signaling_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "core/async/timers.h"
#include "core/log_service.h"
#include "server/api_service.h"
#include "server/token_store.h"
#include "support/async_test.h"

using namespace varnel;
using call_stream::EventFramer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Used in two ways: the warning callback of callIdsOfEvent is checked against it directly, and the
// client's log lines are filtered by it. Both match it at position 0, so the text in front of the
// error must stay byte for byte the same.
constexpr const char* kUnreadablePrefix = "[CallSignaling] Weckruf nicht lesbar: ";

// ---- Framing ------------------------------------------------------------------------------------

struct Decoded {
  std::vector<std::string> ids;
  std::vector<std::string> warnings;
  // Stays ok unless a feed reports a fault; then it holds that fault, and the chunks after it are
  // not fed.
  EventFramer::Status status = EventFramer::Status::ok;
};

// Runs chunks through the framer and decodes its events as the client would see them. The framer
// belongs to the caller, so buffered() can still be read afterwards and a second call would
// continue the same stream.
Decoded decode(EventFramer& framer, const std::vector<std::string_view>& chunks) {
  Decoded d;
  for (auto chunk : chunks) {
    auto r = framer.feed(chunk);
    // Events are taken before the status is looked at, because one feed can return complete events
    // together with a fault.
    for (const auto& event : r.events) {
      for (auto& id : call_stream::callIdsOfEvent(
               event, [&](const std::string& w) { d.warnings.push_back(w); })) {
        d.ids.push_back(id);
      }
    }
    if (r.status != EventFramer::Status::ok) {
      d.status = r.status;
      break;
    }
  }
  return d;
}

// `from` must not be empty: find would then match at every position and the string would grow
// without end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text. With "\n" to "\r\n" the new text contains the
  // old: a match at 5 becomes bytes 5 and 6, and the next search starts at 7. Starting at 6 would
  // find the same LF again and loop forever.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Comments, an event name and id, two data lines in one event, a blank data line, and a tail
// that never completes.
const std::string kSample =
    ": keep-alive\n\n"
    "data: {\"call_id\":\"a\"}\n\n"
    "event: call\nid: 7\ndata:{\"call_id\":\"b\"}\ndata:  {\"call_id\":\"c\"}  \n\n"
    "data:    \n\n"
    "data: {\"call_id\":\"d\"}";

TEST(CallEventFraming, EverySplitPointGivesTheSameEvents) {
  // Both ends are included, so the first chunk is empty at i = 0 and the second at i = size(); an
  // empty chunk must change nothing.
  for (size_t i = 0; i <= kSample.size(); ++i) {
    // A fresh framer for each split, since the unfinished tail of the sample stays buffered and
    // would run into the next round's first line.
    EventFramer framer;
    const std::string_view s(kSample);
    const Decoded d = decode(framer, {s.substr(0, i), s.substr(i)});
    EXPECT_THAT(d.ids, ElementsAre("a", "b", "c")) << "split at " << i;
    EXPECT_THAT(d.warnings, IsEmpty());
    // The tail has no line end, so its 21 bytes wait in the buffer and "d" is not among the ids.
    // The count also shows that the finished events, the comment and the blank data line left
    // nothing behind.
    EXPECT_EQ(framer.buffered(), std::string("data: {\"call_id\":\"d\"}").size());
  }
  // Byte by byte, and every pair of split points.
  {
    EventFramer framer;
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < kSample.size(); ++i)
      bytes.push_back(std::string_view(kSample).substr(i, 1));
    EXPECT_THAT(decode(framer, bytes).ids, ElementsAre("a", "b", "c"));
  }
  // Steps of 3 and 5 sample the pairs to keep the number of runs small. k starts at i, so the
  // middle chunk may be empty too.
  for (size_t i = 0; i <= kSample.size(); i += 3) {
    for (size_t k = i; k <= kSample.size(); k += 5) {
      EventFramer framer;
      const std::string_view s(kSample);
      EXPECT_THAT(decode(framer, {s.substr(0, i), s.substr(i, k - i), s.substr(k)}).ids,
                  ElementsAre("a", "b", "c"))
          << i << "," << k;
    }
  }
}

TEST(CallEventFraming, CrlfAndMixedLineEndsFrameLikeLf) {
  const std::string crlf = replaceAll(kSample, "\n", "\r\n");
  // "\r\n\n" and "\n\r\n" as separators, CRLF inside an event.
  const std::string mixed =
      "data: {\"call_id\":\"a\"}\r\n\n"
      "data: {\"call_id\":\"b\"}\n\r\n"
      "event: x\r\ndata: {\"call_id\":\"c\"}\r\n\r\n";
  for (const std::string* stream : {&crlf, &mixed}) {
    // Some of these splits fall between CR and LF. The framer then sees a CR as the last byte of a
    // chunk and can't tell yet whether it belongs to a line end, so the decision has to wait for
    // the next byte.
    for (size_t i = 0; i <= stream->size(); ++i) {
      EventFramer framer;
      const std::string_view s(*stream);
      EXPECT_THAT(decode(framer, {s.substr(0, i), s.substr(i)}).ids, ElementsAre("a", "b", "c"))
          << "split at " << i;
    }
  }
  // A carriage return inside a line is kept; only the one at a line's end goes.
  EventFramer framer;
  auto r = framer.feed("data: a\rb\r\n\r\n");
  EXPECT_THAT(r.events, ElementsAre("data: a\rb"));
}

TEST(CallEventFraming, ThreeEventsInOneChunkInOrderAndTheTailWaits) {
  EventFramer framer;
  // The last event needs two more LFs: the first ends its line, the second is the blank line that
  // ends the event. They come in separate feeds to show that one alone releases nothing.
  auto r = framer.feed("data: 1\n\ndata: 2\n\ndata: 3\n\ndata: 4");
  EXPECT_THAT(r.events, ElementsAre("data: 1", "data: 2", "data: 3"));
  r = framer.feed("\n");
  EXPECT_THAT(r.events, IsEmpty());
  r = framer.feed("\n");
  EXPECT_THAT(r.events, ElementsAre("data: 4"));
  EXPECT_EQ(framer.buffered(), 0u);
}

TEST(CallEventFraming, TheBufferIsBounded) {
  {
    EventFramer framer(64);
    // The bound is inclusive: 64 buffered bytes are accepted, and the 65th gives overflow.
    EXPECT_EQ(framer.feed(std::string(64, 'x')).status, EventFramer::Status::ok);
    EXPECT_EQ(framer.feed("x").status, EventFramer::Status::overflow);
  }
  {
    // Many short lines that never end an event count as much as one long one.
    EventFramer framer(64);
    std::string lines;
    // 20 lines of 8 bytes are 160 bytes against a bound of 64. The line ends are single, so no
    // event completes and nothing is released.
    for (int i = 0; i < 20; ++i) lines += "data: 1\n";
    EXPECT_EQ(framer.feed(lines).status, EventFramer::Status::overflow);
  }
  {
    // Completed events leave the buffer, so a long stream of small events never overflows.
    EventFramer framer(64);
    // Each event is 23 bytes with its two LFs, so about 23,000 bytes pass through a 64-byte
    // buffer. ASSERT stops at the first failure instead of reporting up to a thousand.
    for (int i = 0; i < 1000; ++i) {
      ASSERT_EQ(framer.feed("data: {\"call_id\":\"k\"}\n\n").status, EventFramer::Status::ok);
    }
  }
  {
    // Events before the fault are still given.
    EventFramer framer(16);
    // The chunk has 49 bytes, far over the bound of 16, yet its first 9 form a whole event. The
    // bound applies to what is left after framing, here the 40 bytes of "y", and not to the size
    // of a chunk.
    auto r = framer.feed("data: 1\n\n" + std::string(40, 'y'));
    EXPECT_THAT(r.events, ElementsAre("data: 1"));
    EXPECT_EQ(r.status, EventFramer::Status::overflow);
  }
  EXPECT_EQ(EventFramer::kDefaultMaxBuffered, 64u * 1024u);
}

TEST(CallEventFraming, TheBodyMustBeUtf8EvenAcrossChunks) {
  // The chunk borders are part of each case: a sequence may stay open between two feeds, so the
  // framer has to remember how far it got. In the case of C3 and "a" the split is also needed in
  // C++, where "\xC3a" in one literal would be read as a single, too large hex escape.
  const struct {
    std::vector<std::string> chunks;
    EventFramer::Status status;
  } cases[] = {
      {{"data: \"\xC3", "\xA9\"\n\n"}, EventFramer::Status::ok},    // é split over two chunks
      {{"\xF0\x9F", "\x98", "\x80\n\n"}, EventFramer::Status::ok},  // 4-byte sequence in three
      {{"data: \xFF\n\n"}, EventFramer::Status::malformedUtf8},
      {{"\xC3", "a"}, EventFramer::Status::malformedUtf8},         // truncated sequence
      {{"\xC0\x80"}, EventFramer::Status::malformedUtf8},          // overlong NUL
      {{"\xE0\x80\x80"}, EventFramer::Status::malformedUtf8},      // overlong 3-byte
      {{"\xED\xA0\x80"}, EventFramer::Status::malformedUtf8},      // surrogate
      {{"\xF4\x90\x80\x80"}, EventFramer::Status::malformedUtf8},  // above U+10FFFF
      {{"\x80"}, EventFramer::Status::malformedUtf8},              // lone continuation
  };
  for (const auto& c : cases) {
    EventFramer framer;
    EventFramer::Status status = EventFramer::Status::ok;
    // The loop ends at the first fault, so the status compared below is that fault, or the result
    // of the last chunk if there was none.
    for (const auto& chunk : c.chunks) {
      status = framer.feed(chunk).status;
      if (status != EventFramer::Status::ok) break;
    }
    EXPECT_EQ(status, c.status) << ::testing::PrintToString(c.chunks);
  }
}

// The table separates three outcomes: a string call_id gives an id; a blank value or valid JSON
// without such an id is passed over silently; text the decoder can't read gives one warning and
// the walk goes on to the next line. Duplicates are kept, and the field name must be exactly
// "data", in lower case and with no space around it.
TEST(CallEventFraming, DataLinesAreReadOneByOne) {
  const struct {
    // The event as the framer hands it out, without the blank line that ended it.
    const char* event;
    std::vector<std::string> ids;
    size_t warnings;
  } cases[] = {
      {"data:{\"call_id\":\"c1\"}", {"c1"}, 0},
      {"data: {\"call_id\":\"c1\"}", {"c1"}, 0},
      {"data:   \t ", {}, 0},
      {"data:", {}, 0},
      {"data: {\"call_id\":5}", {}, 0},
      {"data: {\"call_id\":null}", {}, 0},
      {"data: [\"c1\"]", {}, 0},
      {"data: \"c1\"", {}, 0},
      {"data: {\"other\":\"c1\"}", {}, 0},
      {"data: not json", {}, 1},
      {"data: {\"call_id\":", {}, 1},
      // Numbers beyond the range of a double: well-formed, still unreadable, never thrown on.
      {"data: {\"call_id\":\"c1\",\"n\":1e400}", {}, 1},
      {"data: [-1e999]\ndata: {\"call_id\":\"c2\"}", {"c2"}, 1},
      {"data: not json\ndata: {\"call_id\":\"c2\"}", {"c2"}, 1},
      {"data: {\"call_id\":\"c1\"}\ndata: {\"call_id\":\"c1\"}", {"c1", "c1"}, 0},
      {"event: call\nid: 9\n: comment\nretry: 5\ndata: {\"call_id\":\"x\"}", {"x"}, 0},
      {"Data: {\"call_id\":\"x\"}", {}, 0},
      {"data : {\"call_id\":\"x\"}", {}, 0},
      {" data: {\"call_id\":\"x\"}", {}, 0},
      {"", {}, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> warnings;
    const auto ids =
        call_stream::callIdsOfEvent(c.event, [&](const std::string& w) { warnings.push_back(w); });
    EXPECT_EQ(ids, c.ids) << c.event;
    // ASSERT, not EXPECT: the loop below checks only the warnings that exist, so a wrong count
    // must end the test here.
    ASSERT_EQ(warnings.size(), c.warnings) << c.event;
    for (const auto& w : warnings) {
      // rfind with position 0 can match only at the start, which makes it a starts-with check.
      EXPECT_EQ(w.rfind(kUnreadablePrefix, 0), 0u) << w;
      EXPECT_GT(w.size(), std::string(kUnreadablePrefix).size()) << "the error follows";
    }
  }
  // Deep nesting is refused by the bounded decoder, as one unreadable line.
  std::vector<std::string> warnings;
  // The brackets are balanced, so this is valid JSON and it is the depth of 10,000 that gets it
  // refused. It is a single data line, hence a single warning.
  const std::string deep = "data: " + std::string(10000, '[') + std::string(10000, ']');
  EXPECT_THAT(
      call_stream::callIdsOfEvent(deep, [&](const std::string& w) { warnings.push_back(w); }),
      IsEmpty());
  EXPECT_EQ(warnings.size(), 1u);
}

// ---- The client ---------------------------------------------------------------------------------

// A transport whose connections the test answers by hand; by default each connect fails at the
// next step of fake time, like a refused connection.
class FakeTransport {
 public:
  // One connection as both sides see it. The transport and the client's Handle share it, so the
  // test can still inspect it after the client has let go.
  struct Conn {
    CallStreamRequest request;
    CallStreamEvents events;
    int64_t openedAtMs = 0;
    // Set when the client destroys its handle, which is how it closes a connection; `ended` below
    // is the other direction, an end coming from the transport.
    bool cancelled = false;
    bool ended = false;
    // Kept here so that the handle can drop a pending automatic answer together with the
    // connection.
    std::unique_ptr<async::TimerHandle> autoFail;
  };

  explicit FakeTransport(std::shared_ptr<async::FakeTimers> timers) : m_timers(std::move(timers)) {}

  // The returned function holds a bare `this`, so the transport must outlive every client that was
  // given it. The tests keep to this by holding clients in locals, which go before the fixture's
  // m_net.
  CallStreamOpener opener() {
    return [this](const CallStreamRequest& request, CallStreamEvents events) {
      auto conn = std::make_shared<Conn>();
      conn->request = request;
      conn->events = std::move(events);
      conn->openedAtMs = m_timers->nowMs();
      if (autoFailStatus) {
        // Copied at connect time: changing autoFailStatus later affects new connections, not an
        // answer already scheduled.
        const int status = *autoFailStatus;
        // The Conn owns the timer handle, so a strong reference inside the timer's callback could
        // make the two keep each other alive.
        std::weak_ptr<Conn> weak = conn;
        // The delay is 0 but not immediate: the answer comes from the timers after the opener has
        // returned, so the client already holds its handle when the callback reaches it.
        conn->autoFail = m_timers->oneShot(0, [weak, status] {
          auto c = weak.lock();
          if (!c || c->cancelled) return;
          // A status leaves the connection open, as `ended` stays false. The client has to close a
          // refused one itself, and live() shows whether it did.
          if (status > 0) {
            c->events.onStatus(status);
          } else {
            c->ended = true;
            c->events.onEnd(std::string("Connection refused"));
          }
        });
      }
      // Connections are not removed, so an index into conns is the number of connects before it,
      // whatever happened to them since.
      conns.push_back(conn);
      return std::make_unique<Handle>(conn);
    };
  }

  // Answers of the open connection (the newest).
  void status(int code) { conns.back()->events.onStatus(code); }
  void data(std::string_view bytes) { conns.back()->events.onData(bytes); }
  void end(std::optional<std::string> error = std::nullopt) {
    // Set before the callback, so live() is already right for whatever runs inside onEnd.
    conns.back()->ended = true;
    conns.back()->events.onEnd(std::move(error));
  }

  std::vector<int64_t> openTimes() const {
    std::vector<int64_t> t;
    for (const auto& c : conns) t.push_back(c->openedAtMs);
    return t;
  }
  size_t live() const {
    return static_cast<size_t>(std::count_if(
        conns.begin(), conns.end(), [](const auto& c) { return !c->cancelled && !c->ended; }));
  }

  // Non-zero: every new connection answers this status; -1: fails without an answer; none:
  // the test answers.
  std::optional<int> autoFailStatus = -1;
  // This reference also keeps the callbacks in Conn alive while they run: a hook may stop the
  // client from within onData, which destroys the Handle in the middle of the call.
  std::vector<std::shared_ptr<Conn>> conns;

 private:
  class Handle final : public CallStreamConnection {
   public:
    explicit Handle(std::shared_ptr<Conn> c) : m_conn(std::move(c)) {}
    // Closing is done by destruction alone. The Conn itself lives on in conns, marked as
    // cancelled.
    ~Handle() override {
      m_conn->cancelled = true;
      m_conn->autoFail.reset();
    }

   private:
    std::shared_ptr<Conn> m_conn;
  };
  std::shared_ptr<async::FakeTimers> m_timers;
};

// Reads the process-wide log, oldest entries included, so it depends on SetUp having cleared it;
// otherwise lines of an earlier test would count.
std::vector<std::string> logLines(LogLevel level, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : LogService::instance().logs()) {
    if (e.level == level && e.message.rfind(prefix, 0) == 0) out.push_back(e.message);
  }
  return out;
}

class CallSignalingClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogService::instance().clear();
    m_tokens = std::make_shared<InMemoryTokenStore>();
    m_api = std::make_shared<ApiService>(m_tokens);
    m_api->updateBaseUrl("https://127.0.0.1:9443");
    m_tokens->setAccessToken("tok-1");
    m_timers = std::make_shared<async::FakeTimers>();
    m_net = std::make_unique<FakeTransport>(m_timers);
  }

  // Builds a client on fake time and the fake transport, with wake-ups collected in m_woken. The
  // default device id is a Task that is already complete, so start() reaches the opener before it
  // returns and tests can look at conns right away. Its space shows that the id is percent-encoded
  // in the URL.
  std::unique_ptr<CallSignalingClient> makeClient(CallSignalingClient::DeviceIdSource source = {}) {
    if (!source) source = [] { return Task<std::string>::fromValue("dev 1"); };
    CallSignalingOptions options;
    options.timers = m_timers;
    options.opener = m_net->opener();
    // Small, so that a flood of 300 bytes already breaks the bound.
    options.maxBufferedBytes = 256;
    auto client = std::make_unique<CallSignalingClient>(m_api, std::move(source), options);
    // The hook writes into the fixture; tests that need to stop, throw or count replace it through
    // setOnWake.
    client->setOnWake([this](const std::string& id) { m_woken.push_back(id); });
    return client;
  }

  std::shared_ptr<InMemoryTokenStore> m_tokens;
  std::shared_ptr<ApiService> m_api;
  std::shared_ptr<async::FakeTimers> m_timers;
  std::unique_ptr<FakeTransport> m_net;
  std::vector<std::string> m_woken;
};

TEST_F(CallSignalingClientTest, ConnectsWithDeviceIdTokenAndNoOtherQuery) {
  auto client = makeClient();
  m_net->autoFailStatus.reset();
  client->start();
  ASSERT_EQ(m_net->conns.size(), 1u);
  EXPECT_EQ(m_net->conns[0]->request.url,
            "https://127.0.0.1:9443/api/v1/calls/stream?device_id=dev%201");
  EXPECT_EQ(m_net->conns[0]->request.accessToken, "tok-1");

  // The token is read at each connect: a refreshed one is used, an empty one is not sent.
  m_tokens->setAccessToken("");
  m_net->end();
  // The first wait is 1000 ms. The next one below is 2000 because no 200 came in between to reset
  // the backoff.
  m_timers->advance(1000);
  ASSERT_EQ(m_net->conns.size(), 2u);
  EXPECT_FALSE(m_net->conns[1]->request.accessToken);
  m_tokens->setAccessToken("tok-2");
  m_net->end();
  m_timers->advance(2000);
  ASSERT_EQ(m_net->conns.size(), 3u);
  EXPECT_EQ(m_net->conns[2]->request.accessToken, "tok-2");
}

TEST_F(CallSignalingClientTest, FailedConnectsBackOffDoublingToThirtySecondsAnd200Resets) {
  auto client = makeClient();
  client->start();
  // Exactly the ninth connect: they open at 0, 1, 3, 7, 15, 31, 61, 91 and 121 s. Nine times give
  // the eight waits compared below.
  m_timers->advance(121'000);
  const auto t = m_net->openTimes();
  ASSERT_GE(t.size(), 9u);
  std::vector<int64_t> waits;
  for (size_t i = 1; i < 9; ++i) waits.push_back(t[i] - t[i - 1]);
  EXPECT_THAT(waits, ElementsAre(1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000));
  EXPECT_EQ(client->backoffMs(), 30000);
  // Nothing of this is logged.
  EXPECT_THAT(logLines(LogLevel::info, "[CallSignaling]"), IsEmpty());
  EXPECT_THAT(logLines(LogLevel::warning, "[CallSignaling]"), IsEmpty());

  // A 200 restarts the sequence: a stream the server ends normally is reopened after 1 s.
  m_net->autoFailStatus.reset();
  // The reconnect already waiting fires at 151 s. Automatic failure is off by now, so this
  // connection stays open for the test to answer.
  m_timers->advance(30'000);
  const size_t n = m_net->conns.size();
  m_net->status(200);
  EXPECT_TRUE(client->isStreaming());
  EXPECT_EQ(client->backoffMs(), 1000);
  EXPECT_THAT(logLines(LogLevel::info, "[CallSignaling]"),
              ElementsAre("[CallSignaling] Stream verbunden"));
  m_net->end();
  EXPECT_FALSE(client->isStreaming());
  // 999 ms and then 1 ms pin the wait from both sides: neither earlier nor later than 1000.
  m_timers->advance(999);
  EXPECT_EQ(m_net->conns.size(), n);
  m_timers->advance(1);
  EXPECT_EQ(m_net->conns.size(), n + 1);
}

TEST_F(CallSignalingClientTest, EveryRefusedStatusIsAFailedConnect) {
  // 204 and 302 are here on purpose: another success code or a redirect is no stream either, only
  // 200 is.
  for (int status : {401, 302, 204, 500, 503}) {
    SCOPED_TRACE(status);
    // A new transport per status, so the count of connects starts at zero. The previous client was
    // destroyed at the end of its round, before the transport it points to is replaced here.
    m_net = std::make_unique<FakeTransport>(m_timers);
    auto client = makeClient();
    m_net->autoFailStatus = status;
    client->start();
    // The third connect falls on the last millisecond, and its answer, due with delay 0, is still
    // handled within this advance; that is why live() is 0 below.
    m_timers->advance(3'000);
    // 0, 1 s, 3 s: the backoff grows, no stream is counted as connected.
    EXPECT_EQ(m_net->openTimes().size(), 3u);
    EXPECT_FALSE(client->isStreaming());
    EXPECT_EQ(m_net->live(), 0u) << "a refused answer's connection is closed";
    client->stop();
  }
  EXPECT_THAT(logLines(LogLevel::info, "[CallSignaling]"), IsEmpty());
}

// Started while signed out, the client meets 401s and backs off to 30 s; the sign-in restarts
// it: the stream opens at once with the new token, not after the backoff, and a stopped client
// starts.
TEST_F(CallSignalingClientTest, RestartAfterTheSignInConnectsAtOnce) {
  auto client = makeClient();
  m_net->autoFailStatus = 401;
  m_tokens->setAccessToken("");
  client->start();
  m_timers->advance(121'000);
  ASSERT_EQ(client->backoffMs(), 30'000);
  // The number of refused connects is remembered instead of written out, so the checks below count
  // only what restart() adds.
  const size_t refused = m_net->conns.size();

  m_net->autoFailStatus.reset();
  m_tokens->setAccessToken("tok-new");
  client->restart();
  // No time has passed since restart(), so the connect can't come from the 30 s reconnect that was
  // waiting.
  ASSERT_EQ(m_net->conns.size(), refused + 1);
  EXPECT_EQ(m_net->conns.back()->request.accessToken, "tok-new");
  EXPECT_EQ(m_net->live(), 1u);
  m_net->status(200);
  EXPECT_TRUE(client->isStreaming());
  // A stream already open is reopened for the new sign-in, and only one stays.
  client->restart();
  EXPECT_EQ(m_net->conns.size(), refused + 2);
  EXPECT_EQ(m_net->live(), 1u);
  EXPECT_EQ(client->backoffMs(), 1000);

  // The second way into restart(): nothing is running, and it has to act like start().
  client->stop();
  client->restart();
  EXPECT_TRUE(client->isRunning());
  EXPECT_EQ(m_net->conns.size(), refused + 3);
  client->stop();
}

TEST_F(CallSignalingClientTest, StartTwiceOpensOneStreamAndOnePoll) {
  auto client = makeClient();
  m_net->autoFailStatus.reset();
  client->trackCall("k1");
  client->start();
  client->start();
  EXPECT_TRUE(client->isRunning());
  EXPECT_EQ(m_net->conns.size(), 1u);
  m_net->status(200);
  m_timers->advance(3000);
  // A second poll timer left by the second start() would wake "k1" twice here.
  EXPECT_THAT(m_woken, ElementsAre("k1"));
  EXPECT_EQ(m_net->conns.size(), 1u);
}

TEST_F(CallSignalingClientTest, PollsEveryTrackedCallEveryThreeSecondsInInsertionOrder) {
  // The transport keeps its default of failing here, so this also shows that polling goes on
  // without a stream.
  auto client = makeClient();
  client->trackCall("b");
  client->trackCall("a");
  client->trackCall("b");  // a set: once
  client->start();
  // The first poll comes after a full interval, not at the start.
  m_timers->advance(2999);
  EXPECT_THAT(m_woken, IsEmpty());
  m_timers->advance(1);
  EXPECT_THAT(m_woken, ElementsAre("b", "a"));
  client->untrackCall("b");
  client->trackCall("c");
  m_woken.clear();
  // Two rounds, at 6 s and 9 s after the start. "c" was added last and comes last; removing "b"
  // doesn't disturb the order of the others.
  m_timers->advance(6000);
  EXPECT_THAT(m_woken, ElementsAre("a", "c", "a", "c"));
  EXPECT_THAT(client->trackedCallIds(), ElementsAre("a", "c"));
}

TEST_F(CallSignalingClientTest, StopCancelsStreamReconnectAndPollAndKeepsTheTrackedCalls) {
  auto client = makeClient();
  client->trackCall("k1");
  m_net->autoFailStatus.reset();
  client->start();
  m_net->status(200);
  client->stop();
  EXPECT_FALSE(client->isRunning());
  EXPECT_FALSE(client->isStreaming());
  EXPECT_TRUE(m_net->conns[0]->cancelled);
  // Counts the timers of every kind, so a poll, reconnect or silence timer left running by stop()
  // would show here.
  EXPECT_EQ(m_timers->pending(), 0u);

  // While a reconnect is pending.
  m_net->autoFailStatus = -1;
  client->start();
  m_timers->advance(500);  // the first connect failed; its reconnect waits
  client->stop();
  EXPECT_EQ(m_timers->pending(), 0u);
  m_woken.clear();
  m_timers->advance(60'000);
  // One connection from each start so far; a reconnect that survived stop() would have added a
  // third during the 60 s.
  EXPECT_EQ(m_net->conns.size(), 2u);
  EXPECT_THAT(m_woken, IsEmpty());

  // A later start polls the calls still tracked and begins again at 1 s.
  EXPECT_THAT(client->trackedCallIds(), ElementsAre("k1"));
  client->start();
  EXPECT_EQ(client->backoffMs(), 1000);
  m_timers->advance(3000);
  EXPECT_THAT(m_woken, ElementsAre("k1"));
  // Index 2 is the connect of the third start and 3 its first retry. A backoff carried over from
  // before the stop would make this gap 2000.
  EXPECT_EQ(m_net->openTimes()[3] - m_net->openTimes()[2], 1000);
}

TEST_F(CallSignalingClientTest, StopWhileWaitingForTheDeviceIdOpensNothing) {
  // Declared before the client, because the device id source refers to it and must not outlive it.
  async::Completer<std::string> device;
  auto client = makeClient([&device] { return device.task(); });
  client->start();
  client->stop();
  device.complete("dev1");
  // Lets whatever the completed id has queued run, so a late connect would happen before the
  // checks and not after them.
  test::drainEvents();
  EXPECT_TRUE(m_net->conns.empty());
  EXPECT_EQ(m_timers->pending(), 0u);
}

TEST_F(CallSignalingClientTest, NoDeviceIdOrNoServerUrlIsAFailedConnect) {
  {
    auto client = makeClient([]() -> Task<std::string> {
      throw std::runtime_error("no account");
      // Not reached, but its presence makes the lambda a coroutine, so the exception arises in the
      // coroutine's body and not in a plain call.
      co_return "";
    });
    client->start();
    test::drainEvents();
    EXPECT_TRUE(m_net->conns.empty());
    // The first wait of 1000 is used for the scheduled reconnect and then doubled, so 2000 means
    // one failed connect.
    EXPECT_EQ(client->backoffMs(), 2000) << "a reconnect was scheduled";
  }
  {
    m_api->updateBaseUrl("");
    auto client = makeClient();
    client->start();
    EXPECT_TRUE(m_net->conns.empty());
    EXPECT_EQ(client->backoffMs(), 2000);
  }
}

TEST_F(CallSignalingClientTest, StreamEventsWakeTheHookAndUnreadableLinesOnlyWarn) {
  auto client = makeClient();
  m_net->autoFailStatus.reset();
  client->start();
  m_net->status(200);
  m_net->data("data: {\"call_id\":\"c1\"}\n");
  EXPECT_THAT(m_woken, IsEmpty()) << "only a blank line ends the event";
  // The leading LF ends the first event. The second event has a bad line before a good one: the
  // bad one warns, and "c2" still gets through.
  m_net->data("\ndata: oops\ndata: {\"call_id\":\"c2\"}\n\n: keep-alive\n\n");
  EXPECT_THAT(m_woken, ElementsAre("c1", "c2"));
  const auto warnings = logLines(LogLevel::warning, kUnreadablePrefix);
  ASSERT_EQ(warnings.size(), 1u);
  // A line that can't be decoded doesn't cost the connection, unlike bad UTF-8 or an overfull
  // buffer.
  EXPECT_TRUE(client->isStreaming());

  // A hook set later replaces the first; none set drops wake-ups.
  std::vector<std::string> second;
  client->setOnWake([&](const std::string& id) { second.push_back(id); });
  m_net->data("data: {\"call_id\":\"c3\"}\n\n");
  EXPECT_THAT(second, ElementsAre("c3"));
  client->setOnWake({});
  m_net->data("data: {\"call_id\":\"c4\"}\n\n");
  EXPECT_THAT(second, ElementsAre("c3"));
}

TEST_F(CallSignalingClientTest, CrlfStreamWakes) {
  auto client = makeClient();
  m_net->autoFailStatus.reset();
  client->start();
  m_net->status(200);
  m_net->data("data: {\"call_id\":\"c1\"}\r\n\r\n");
  EXPECT_THAT(m_woken, ElementsAre("c1"));
}

TEST_F(CallSignalingClientTest, AnOverfullOrMalformedStreamIsDroppedAndReopened) {
  auto client = makeClient();  // a 256-byte bound
  m_net->autoFailStatus.reset();
  client->start();
  m_net->status(200);
  m_net->data("data: {\"call_id\":\"c1\"}\n\n" + std::string(300, 'x'));
  EXPECT_THAT(m_woken, ElementsAre("c1")) << "the complete event before the flood still counts";
  // The client closes the connection itself, without waiting for the server to end it.
  EXPECT_TRUE(m_net->conns[0]->cancelled);
  EXPECT_FALSE(client->isStreaming());
  EXPECT_EQ(logLines(LogLevel::warning, "[CallSignaling] Stream verworfen").size(), 1u);
  m_timers->advance(1000);
  ASSERT_EQ(m_net->conns.size(), 2u);

  m_net->status(200);
  m_net->data("data: \xFF\n\n");
  EXPECT_TRUE(m_net->conns[1]->cancelled);
  // Again 1000 and not 2000, since the 200 on the second connection reset the backoff before it
  // was dropped.
  m_timers->advance(1000);
  EXPECT_EQ(m_net->conns.size(), 3u);
  // The new connection starts with an empty buffer.
  m_net->status(200);
  m_net->data("data: {\"call_id\":\"c2\"}\n\n");
  EXPECT_THAT(m_woken, ElementsAre("c1", "c2"));
}

TEST_F(CallSignalingClientTest, ASilentStreamCountsAsDeadAfterThreeMissedKeepAlives) {
  auto client = makeClient();
  m_net->autoFailStatus.reset();
  client->start();
  m_net->status(200);
  m_timers->advance(44'000);
  m_net->data(": keep-alive\n\n");  // any byte proves the connection alive
  // The limit is 45,000 ms counted from the last byte. The connection is 88,999 ms old here and
  // still open, so the keep-alive did restart the count.
  m_timers->advance(44'999);
  EXPECT_FALSE(m_net->conns[0]->cancelled);
  m_timers->advance(1);
  EXPECT_TRUE(m_net->conns[0]->cancelled);
  EXPECT_EQ(logLines(LogLevel::warning, "[CallSignaling] Stream stumm").size(), 1u);
  m_timers->advance(1000);
  ASSERT_EQ(m_net->conns.size(), 2u);

  // A server that accepts and never answers is dead as well.
  m_timers->advance(45'000);
  // No status was sent on this connection, so the silence limit runs from the connect and not from
  // the 200.
  EXPECT_TRUE(m_net->conns[1]->cancelled);
}

TEST_F(CallSignalingClientTest, AHookThatStopsSignallingEndsTheEventWalk) {
  auto client = makeClient();
  m_net->autoFailStatus.reset();
  client->start();
  m_net->status(200);
  client->setOnWake([&](const std::string& id) {
    m_woken.push_back(id);
    client->stop();
  });
  // Both events arrive in one chunk and are framed together, so the client has to check after each
  // wake-up whether it is still running; otherwise "c2" would follow after stop().
  m_net->data("data: {\"call_id\":\"c1\"}\n\ndata: {\"call_id\":\"c2\"}\n\n");
  EXPECT_THAT(m_woken, ElementsAre("c1"));
  EXPECT_FALSE(client->isRunning());
  EXPECT_EQ(m_timers->pending(), 0u);
}

TEST_F(CallSignalingClientTest, AThrowingHookDoesNotReachTheClient) {
  auto client = makeClient();
  client->trackCall("k1");
  int calls = 0;
  client->setOnWake([&](const std::string&) {
    ++calls;
    throw std::runtime_error("hook failed");
  });
  client->start();
  m_timers->advance(6000);
  // Polls at 3 s and 6 s: the second call proves that the poll timer survived the first exception.
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(client->isRunning());
}

}  // namespace

namespace {
// A device id that comes when the test says, or never; live counts the waits under way.
Task<std::string> deviceIdAfter(std::shared_ptr<async::Completer<std::string>> gate, int& live) {
  // Lives in the coroutine's frame, so its destructor runs when the wait finishes and also when
  // the frame is destroyed without being resumed. The latter is what the test looks for.
  struct Probe {
    int& live;
    explicit Probe(int& l) : live(l) { ++live; }
    ~Probe() { --live; }
  } probe(live);
  co_return co_await gate->task();
}
}  // namespace

TEST_F(CallSignalingClientTest, AClientGoneWhileItsWaitsGetNoAnswerLeavesNothingOfThemBehind) {
  {
    // The device id never comes.
    auto gate = std::make_shared<async::Completer<std::string>>();
    int live = 0;
    auto client = makeClient([gate, &live] { return deviceIdAfter(gate, live); });
    client->start();
    // Shows that the wait was really under way; without this the 0 below could mean it had never
    // begun.
    EXPECT_EQ(live, 1);
    client.reset();
    EXPECT_EQ(live, 0) << "the wait for the device id outlived its client";
    // The fixture's own reference is the one left; a coroutine still suspended with a share of the
    // ApiService would raise the count.
    EXPECT_EQ(m_api.use_count(), 1);
  }
  {
    // The stream opens and the ringing calls are asked for; nothing answers before the client
    // goes.
    auto client = makeClient();
    m_net->autoFailStatus.reset();
    client->start();
    m_net->status(200);
    EXPECT_GT(m_api.use_count(), 1);
    client.reset();
    EXPECT_EQ(m_api.use_count(), 1) << "the ringing lookup kept the client and its REST client";
  }
}
