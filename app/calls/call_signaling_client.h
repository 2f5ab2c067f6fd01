#pragma once
// Tells the call session when call signals wait for this device: one long-lived server-sent event
// stream per running period, whose events name a call id, plus a 3 s poll of the tracked calls
// because an event can be missed. Each id goes to the wake-up hook, whose work is not awaited.
// Failures never reach the caller; the stream reconnects with a backoff of 1 s doubling to 30 s.
#include <QList>
#include <QSslCertificate>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/task.h"
#include "core/async/timers.h"

namespace varnel {

class ApiService;

// ---- The pure event-stream decoding, apart from the network so every framing can be tested ----
namespace call_stream {

// Cuts a byte stream into events. An event ends at a blank line; lines end at "\n" and lose one
// trailing "\r", so LF, CRLF and mixed framing all work. The body must be UTF-8: a malformed
// sequence, also one split over chunks, is reported. Buffered text is bounded.
class EventFramer {
 public:
  static constexpr size_t kDefaultMaxBuffered = 64 * 1024;

  enum class Status { ok, malformedUtf8, overflow };
  struct Result {
    // The complete events of this chunk, in order: their lines joined by "\n", without the
    // separator.
    std::vector<std::string> events;
    // Not ok: the stream is unusable from here on; the events before the fault are still given.
    Status status = Status::ok;
  };

  explicit EventFramer(size_t maxBuffered = kDefaultMaxBuffered);
  Result feed(std::string_view chunk);
  // Forgets everything buffered, for a new connection.
  void reset();
  size_t buffered() const { return m_line.size() + m_event.size(); }

 private:
  size_t m_maxBuffered;
  std::string m_event;  // the lines of the event being read
  std::string m_line;   // the line being read
  bool m_eventHasLine = false;
  // UTF-8 continuation bytes still owed by the last lead byte, and the bounds of the next byte.
  int m_utf8Pending = 0;
  unsigned char m_utf8Lo = 0x80, m_utf8Hi = 0xBF;
};

// The call ids one event names, one per data line whose JSON object holds a text "call_id", in
// line order. A data line that is not JSON gives `warn` the parse error and costs only itself.
std::vector<std::string> callIdsOfEvent(std::string_view event,
                                        const std::function<void(const std::string&)>& warn);

}  // namespace call_stream

// ---- The transport of the stream, injectable for tests ------------------------------------------

struct CallStreamRequest {
  std::string url;
  // Set only when the token store holds a non-empty access token.
  std::optional<std::string> accessToken;
};

// Events of one stream connection, never delivered from inside the opener call. After onEnd
// nothing more is called.
struct CallStreamEvents {
  std::function<void(int status)> onStatus;                     // the answer's headers have arrived
  std::function<void(std::string_view)> onData;                 // raw body bytes
  std::function<void(std::optional<std::string> error)> onEnd;  // error, or none for a clean end
};

// An open connection; destroying it cancels it without any further event.
class CallStreamConnection {
 public:
  virtual ~CallStreamConnection() = default;
};

using CallStreamOpener = std::function<std::unique_ptr<CallStreamConnection>(
    const CallStreamRequest& request, CallStreamEvents events)>;

struct CallSignalingOptions {
  // When set, exactly these roots are trusted for the stream (the REST client's private CA).
  std::optional<QList<QSslCertificate>> trustAnchors;
  // Backoff, poll and silence timers; Qt's event loop by default.
  std::shared_ptr<async::Timers> timers;
  // A stream that buffers more than this without completing an event is dropped and reopened.
  size_t maxBufferedBytes = call_stream::EventFramer::kDefaultMaxBuffered;
  // The server sends a keep-alive every 15 s; three missed ones mean the connection is dead.
  int64_t silenceTimeoutMs = 45'000;
  // The HTTP transport; by default GET over the client's own QNetworkAccessManager with
  // redirects not followed.
  CallStreamOpener opener;
};

class CallSignalingClient {
 public:
  using DeviceIdSource = std::function<Task<std::string>()>;
  using WakeHook = std::function<void(const std::string& callId)>;

  static constexpr int64_t kFirstBackoffMs = 1'000;
  static constexpr int64_t kMaxBackoffMs = 30'000;
  static constexpr int64_t kPollIntervalMs = 3'000;

  CallSignalingClient(std::shared_ptr<ApiService> api, DeviceIdSource deviceId,
                      CallSignalingOptions options = {});
  ~CallSignalingClient();
  CallSignalingClient(const CallSignalingClient&) = delete;
  CallSignalingClient& operator=(const CallSignalingClient&) = delete;

  // Opens the stream and starts the poll; does nothing while running.
  void start();
  // Cancels the stream, a pending reconnect and the poll. Tracked ids stay.
  void stop();
  // For a new sign-in: a stopped client starts; a running one drops its stream (opened with
  // another token, maybe for another account) and a pending backoff, and connects at once.
  void restart();
  void trackCall(const std::string& callId);
  void untrackCall(const std::string& callId);
  // The wake-up hook; until one is set wake-ups are dropped.
  void setOnWake(WakeHook hook);

  bool isRunning() const;
  // In insertion order.
  std::vector<std::string> trackedCallIds() const;
  // The wait before the next reconnect.
  int64_t backoffMs() const;
  // Whether a stream answered 200 and is still open.
  bool isStreaming() const;

  class Impl;

 private:
  std::shared_ptr<Impl> m_impl;
};

}  // namespace varnel
