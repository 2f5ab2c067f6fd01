#pragma once
// The test server's calls, their relayed signals and the open wake-up streams. A signal waits for
// exactly the device it is addressed to and is handed out to it once. Streams write their own
// answer on the socket: a text/event-stream that stays open (Connection: close framing) with a
// keep-alive comment at a fixed interval.
#include <QObject>
#include <QPointer>
#include <QTcpSocket>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "testserver/http.h"

namespace varnel::testserver {

class State;

struct StoredCall {
  std::string id;
  std::string chatId;
  std::string callerId;
  std::string callerDeviceId;
  std::string kind;    // "audio" or "video"
  std::string status;  // "ringing", "active" or "ended"
  std::optional<std::string> answeredByUserId;
  std::optional<std::string> answeredByDeviceId;
  std::optional<std::string> endedReason;
  std::string createdAt;
  std::optional<std::string> startedAt;
  std::optional<std::string> endedAt;
};

struct StoredSignal {
  int64_t id = 0;
  std::string callId;
  std::string toUserId;
  std::string toDeviceId;
  OrderedJson record;  // what the addressee reads
};

class CallStore {
 public:
  // Bounds that keep one chatty or hostile client from growing the server without end.
  static constexpr size_t kMaxSignalsPerPost = 256;
  static constexpr size_t kMaxPendingPerDevice = 2048;
  static constexpr size_t kMaxPending = 65536;

  StoredCall& add(StoredCall call);
  StoredCall* find(const std::string& callId);
  // Newest first, at most `limit`.
  std::vector<const StoredCall*> callsOfChat(const std::string& chatId, size_t limit) const;
  // The ringing calls whose chat `isMemberChat` accepts, newest first, at most `limit`.
  template <typename ChatFilter>
  std::vector<const StoredCall*> ringingCalls(const ChatFilter& isMemberChat, size_t limit) const {
    std::vector<const StoredCall*> out;
    for (auto it = m_calls.rbegin(); it != m_calls.rend() && out.size() < limit; ++it) {
      if ((*it)->status == "ringing" && isMemberChat((*it)->chatId)) out.push_back(it->get());
    }
    return out;
  }

  // Queues the signals (ids assigned here); HttpError 429 when a device's queue is full.
  void queueSignals(std::vector<StoredSignal> batch);
  // Takes every signal of the call waiting for this device, oldest first.
  std::vector<OrderedJson> popSignals(const std::string& callId, const std::string& userId,
                                      const std::string& deviceId);

  // --- inspection for tests
  // Signals accepted for the call, handed out or not.
  int postedSignals(const std::string& callId) const;
  // Signals handed out so far.
  int deliveredSignals(const std::string& callId) const;
  // The signals still waiting, oldest first.
  std::vector<StoredSignal> pendingSignals(const std::string& callId) const;

  static OrderedJson callJson(const StoredCall& call);

 private:
  std::vector<std::unique_ptr<StoredCall>> m_calls;  // creation order
  std::vector<StoredSignal> m_pending;               // oldest first
  std::map<std::string, int> m_posted;
  std::map<std::string, int> m_delivered;
  int64_t m_nextSignalId = 1;
};

class CallStreams {
 public:
  static constexpr const char* kPath = "/api/v1/calls/stream";
  static constexpr std::chrono::milliseconds kDefaultKeepAlive{15000};
  // A device that opens more (a client that reconnected before the server noticed its old
  // connection die) loses its oldest; past the total, new streams are refused with 503.
  static constexpr size_t kMaxStreamsPerDevice = 4;
  static constexpr size_t kMaxStreams = 1024;

  CallStreams() = default;
  ~CallStreams();
  CallStreams(const CallStreams&) = delete;
  CallStreams& operator=(const CallStreams&) = delete;

  void setKeepAlive(std::chrono::milliseconds interval) { m_keepAlive = interval; }

  // Takes over the socket for the authenticated user's device ("device_id" of the query) and
  // answers 200; or gives the error response to send instead (401, 400, 503).
  std::optional<Response> open(const Request& request, QTcpSocket* socket, State& state);

  // Sends {"call_id": callId} to every open stream of this device.
  void wakeDevice(const std::string& userId, const std::string& deviceId,
                  const std::string& callId);
  // Every open stream of these users, except the one device given.
  void wakeUsers(const std::vector<std::string>& userIds, const std::string& callId,
                 const std::optional<std::pair<std::string, std::string>>& except = std::nullopt);

  // --- for tests
  // Cuts every open stream without an end of the body.
  void dropAll();
  // Open streams of a device (both empty: of everyone).
  size_t openCount(const std::string& userId = {}, const std::string& deviceId = {}) const;
  // Events written to streams so far.
  int eventsSent() const { return m_eventsSent; }

 private:
  struct Stream {
    QPointer<QTcpSocket> socket;
    std::string userId;
    std::string deviceId;
  };
  void write(Stream& stream, const QByteArray& bytes);
  void prune();

  std::chrono::milliseconds m_keepAlive = kDefaultKeepAlive;
  std::vector<Stream> m_streams;
  int m_eventsSent = 0;
};

}  // namespace varnel::testserver
