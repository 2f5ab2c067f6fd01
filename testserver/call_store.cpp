/*
 * Keeps calls and undelivered signals in memory, and writes small events to open sockets that tell
 * a device which call to look at. The two halves are separate: CallStore queues and hands out
 * signals, CallStreams only announces a call id, so a caller has to queue before it wakes. Signals
 * of all calls share one list in arrival order, filtered on each read. Streams hold QPointers to
 * sockets they don't own, so an entry can go null or disconnect at any time and is pruned or
 * checked before use.
 */
#include "testserver/call_store.h"

#include <QTimer>
#include <algorithm>

#include "testserver/state.h"

namespace varnel::testserver {

namespace {

OrderedJson textOrNull(const std::optional<std::string>& s) {
  return s ? OrderedJson(*s) : OrderedJson(nullptr);
}

}  // namespace

// ---- Calls and signals -----------------------------------------------------------------------

StoredCall& CallStore::add(StoredCall call) {
  // Each call has its own allocation, so references and pointers from add, find and the lists stay
  // valid when the vector grows.
  m_calls.push_back(std::make_unique<StoredCall>(std::move(call)));
  return *m_calls.back();
}

StoredCall* CallStore::find(const std::string& callId) {
  for (auto& c : m_calls) {
    if (c->id == callId) return c.get();
  }
  return nullptr;
}

std::vector<const StoredCall*> CallStore::callsOfChat(const std::string& chatId,
                                                      size_t limit) const {
  std::vector<const StoredCall*> out;
  for (auto it = m_calls.rbegin(); it != m_calls.rend() && out.size() < limit; ++it) {
    if ((*it)->chatId == chatId) out.push_back(it->get());
  }
  return out;
}

void CallStore::queueSignals(std::vector<StoredSignal> batch) {
  // All or nothing: check every addressee's room before queuing any.
  if (m_pending.size() + batch.size() > kMaxPending) {
    throw HttpError(429, "Too many pending signals", "TOO_MANY_SIGNALS");
  }
  // Counts the batch per device first, since several signals may go to the same one. With 2000
  // waiting, 48 more just fit kMaxPendingPerDevice, while 49 make 2049 and refuse the entire
  // batch.
  std::map<std::pair<std::string, std::string>, size_t> adding;
  for (const auto& s : batch) ++adding[{s.toUserId, s.toDeviceId}];
  for (const auto& entry : adding) {
    const auto& device = entry.first;
    const size_t n = entry.second;
    const auto waiting = std::count_if(m_pending.begin(), m_pending.end(), [&](const auto& p) {
      return p.toUserId == device.first && p.toDeviceId == device.second;
    });
    if (static_cast<size_t>(waiting) + n > kMaxPendingPerDevice) {
      throw HttpError(429, "Too many pending signals for a device", "TOO_MANY_SIGNALS");
    }
  }
  for (auto& s : batch) {
    // Numbers run on across all calls and are given only after the checks, so a refused batch uses
    // none. The id in the record is overwritten to match.
    s.id = m_nextSignalId++;
    s.record["id"] = s.id;
    ++m_posted[s.callId];
    m_pending.push_back(std::move(s));
  }
}

std::vector<OrderedJson> CallStore::popSignals(const std::string& callId, const std::string& userId,
                                               const std::string& deviceId) {
  std::vector<OrderedJson> out;
  // Compacts in one pass: signals that stay slide forward to keep, in order. For stay, take, stay
  // the third moves into the second slot and the last slot is erased. The test keep != it avoids
  // moving an element onto itself.
  auto keep = m_pending.begin();
  for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
    if (it->callId == callId && it->toUserId == userId && it->toDeviceId == deviceId) {
      out.push_back(std::move(it->record));
    } else {
      if (keep != it) *keep = std::move(*it);
      ++keep;
    }
  }
  m_pending.erase(keep, m_pending.end());
  m_delivered[callId] += static_cast<int>(out.size());
  return out;
}

int CallStore::postedSignals(const std::string& callId) const {
  auto it = m_posted.find(callId);
  return it == m_posted.end() ? 0 : it->second;
}

int CallStore::deliveredSignals(const std::string& callId) const {
  auto it = m_delivered.find(callId);
  return it == m_delivered.end() ? 0 : it->second;
}

std::vector<StoredSignal> CallStore::pendingSignals(const std::string& callId) const {
  std::vector<StoredSignal> out;
  for (const auto& s : m_pending) {
    if (s.callId == callId) out.push_back(s);
  }
  return out;
}

OrderedJson CallStore::callJson(const StoredCall& call) {
  OrderedJson j = OrderedJson::object();
  j["id"] = call.id;
  j["chat_id"] = call.chatId;
  j["caller_id"] = call.callerId;
  j["caller_device_id"] = call.callerDeviceId;
  j["kind"] = call.kind;
  j["status"] = call.status;
  // Unset fields are written as null, so every key is present whatever state the call is in.
  j["answered_by_user_id"] = textOrNull(call.answeredByUserId);
  j["answered_by_device_id"] = textOrNull(call.answeredByDeviceId);
  j["ended_reason"] = textOrNull(call.endedReason);
  j["created_at"] = call.createdAt;
  j["started_at"] = textOrNull(call.startedAt);
  j["ended_at"] = textOrNull(call.endedAt);
  return j;
}

// ---- Wake-up streams -------------------------------------------------------------------------

// The sockets belong to the HTTP server, which closes them when it goes.
CallStreams::~CallStreams() = default;

// nullopt means the 200 is already written to the socket and no other response may follow; a
// returned response means nothing was written.
std::optional<Response> CallStreams::open(const Request& request, QTcpSocket* socket,
                                          State& state) {
  std::string userId;
  std::string deviceId;
  try {
    userId = state.authenticate(request).id;
    deviceId = request.queryValue("device_id").value_or("");
    if (deviceId.empty()) {
      throw HttpError(400, "\"device_id\" is required", "BAD_REQUEST");
    }
  } catch (const HttpError& e) {
    return e.toResponse();
  }

  // Dead entries go first: they would count towards kMaxStreams, and the search for the oldest
  // below could pick one of them.
  prune();
  if (openCount(userId, deviceId) >= kMaxStreamsPerDevice) {
    for (auto& s : m_streams) {
      if (s.userId == userId && s.deviceId == deviceId && s.socket) {
        // Entries are in opening order, so the first match is the oldest. abort disconnects at
        // once, which lets the prune below remove it: a fifth stream for a device leaves four.
        s.socket->abort();
        break;
      }
    }
    prune();
  }
  if (m_streams.size() >= kMaxStreams) {
    return Response::error(503, "Too many open call streams", "TOO_MANY_STREAMS");
  }
  // No length and no chunking: the body is the rest of the connection.
  socket->write(
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: text/event-stream\r\n"
      "Cache-Control: no-cache\r\n"
      "Connection: close\r\n"
      "\r\n");
  m_streams.push_back(Stream{QPointer<QTcpSocket>(socket), userId, deviceId});

  // The timer belongs to the socket, so it goes when the connection does.
  auto* keepAlive = new QTimer(socket);
  keepAlive->setInterval(static_cast<int>(m_keepAlive.count()));
  QPointer<QTcpSocket> guarded(socket);
  QObject::connect(keepAlive, &QTimer::timeout, socket, [guarded] {
    if (guarded && guarded->state() == QAbstractSocket::ConnectedState) {
      // A line starting with a colon is a comment in an event stream, which clients ignore. It
      // bypasses write, so eventsSent doesn't count it.
      guarded->write(": keep-alive\n\n");
    }
  });
  keepAlive->start();
  return std::nullopt;
}

void CallStreams::write(Stream& stream, const QByteArray& bytes) {
  if (!stream.socket || stream.socket->state() != QAbstractSocket::ConnectedState) return;
  stream.socket->write(bytes);
  ++m_eventsSent;
}

void CallStreams::prune() {
  m_streams.erase(std::remove_if(m_streams.begin(), m_streams.end(),
                                 [](const Stream& s) {
                                   return !s.socket ||
                                          s.socket->state() != QAbstractSocket::ConnectedState;
                                 }),
                  m_streams.end());
}

void CallStreams::wakeDevice(const std::string& userId, const std::string& deviceId,
                             const std::string& callId) {
  prune();
  OrderedJson data = OrderedJson::object();
  data["call_id"] = callId;
  // The blank line at the end is what makes a client dispatch the event.
  const QByteArray event =
      QByteArray("data: ") + QByteArray::fromStdString(compactJson(data)) + "\n\n";
  for (auto& s : m_streams) {
    if (s.userId == userId && s.deviceId == deviceId) write(s, event);
  }
}

void CallStreams::wakeUsers(const std::vector<std::string>& userIds, const std::string& callId,
                            const std::optional<std::pair<std::string, std::string>>& except) {
  prune();
  OrderedJson data = OrderedJson::object();
  data["call_id"] = callId;
  const QByteArray event =
      QByteArray("data: ") + QByteArray::fromStdString(compactJson(data)) + "\n\n";
  for (auto& s : m_streams) {
    if (std::find(userIds.begin(), userIds.end(), s.userId) == userIds.end()) continue;
    // Both parts must match, so the user's other devices are still woken, while every stream of
    // the excepted device is skipped.
    if (except && except->first == s.userId && except->second == s.deviceId) continue;
    write(s, event);
  }
}

void CallStreams::dropAll() {
  for (auto& s : m_streams) {
    if (s.socket) s.socket->abort();
  }
  m_streams.clear();
}

size_t CallStreams::openCount(const std::string& userId, const std::string& deviceId) const {
  return static_cast<size_t>(std::count_if(m_streams.begin(), m_streams.end(), [&](const auto& s) {
    if (!s.socket || s.socket->state() != QAbstractSocket::ConnectedState) return false;
    // An empty argument matches anything: a user id alone counts that user's streams on all
    // devices.
    return (userId.empty() || s.userId == userId) && (deviceId.empty() || s.deviceId == deviceId);
  }));
}

}  // namespace varnel::testserver
