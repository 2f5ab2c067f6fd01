/*
 * Keeps call state in memory and moves call signals between devices. Device views share one
 * FakeCallServer: a signal sent through one FakeCallApi is decoded into the `posted` log and also
 * queued in `mailbox`, where popSignals of the addressed device takes it out. FakeCallCrypto never
 * touches the server; the two meet only in the envelope's keys and its base64 text. An error set
 * on the server refuses the matching request until the test clears it. Nothing locks the shared
 * state.
 */
#pragma once
// An in-process stand-in for the server's call resources and for the pairwise encryption, so
// call sessions of several devices can talk to each other in unit tests. Each device gets its
// own view (FakeCallApi, FakeCallCrypto); "encryption" is base64 of the plaintext, so tests can
// read every signal that was sent. Refusals on demand.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/errors.h"
#include "core/json.h"
#include "crypto/call_signal.h"
#include "calls/call_session_service.h"

namespace varnel::test {

// One posted envelope as the server saw it.
struct PostedSignal {
  // The call id the request was addressed to, taken from sendSignals' argument and not from the
  // payload.
  std::string resourceCallId;
  std::string fromUserId;
  std::string fromDeviceId;
  std::string toUserId;
  std::string toDeviceId;
  CallSignalPayload payload;
};

class FakeCallServer {
 public:
  // A signal waiting for pickup. It is matched by call id and device id alone, so device ids must
  // differ between users in a test.
  struct Delivery {
    std::string resourceCallId;
    std::string toDeviceId;
    CallSignal signal;
  };

  // Puts a signal into a device's waiting list as if `fromUser`/`fromDevice` had sent it.
  void inject(const std::string& resourceCallId, const std::string& fromUser,
              const std::string& fromDevice, const std::string& toDevice,
              const CallSignalPayload& payload) {
    // The same encoding as encryptCallSignal, so decryptCallSignal gives back exactly these
    // payload bytes.
    injectRaw(resourceCallId, fromUser, fromDevice, toDevice, base64Encode(payload.toBytes()));
  }
  // Queues the ciphertext unparsed, so a test can deliver text that holds no valid payload.
  // Injected signals do not enter `posted`.
  void injectRaw(const std::string& resourceCallId, const std::string& fromUser,
                 const std::string& fromDevice, const std::string& toDevice,
                 const std::string& ciphertext) {
    CallSignal s;
    // One counter serves all calls and devices: the first signal gets id 1, and nextSignal() draws
    // from the same sequence.
    s.id = ++m_nextSignal;
    s.fromUserId = fromUser;
    s.fromDeviceId = fromDevice;
    s.ciphertext = ciphertext;
    mailbox.push_back({resourceCallId, toDevice, s});
  }

  // The signals posted by one device, from position `from` of the log on.
  std::vector<PostedSignal> sentBy(const std::string& deviceId, size_t from = 0) const {
    std::vector<PostedSignal> out;
    // `from` counts entries of the whole log, not of this device: with five entries and `from` 3,
    // only entries 3 and 4 are looked at. Remembering posted.size() before a step therefore
    // selects what was sent after it.
    for (size_t i = from; i < posted.size(); ++i) {
      if (posted[i].fromDeviceId == deviceId) out.push_back(posted[i]);
    }
    return out;
  }

  // Ending a call does not remove it here, so getCall still finds it afterwards.
  std::map<std::string, Call> calls;
  std::vector<Delivery> mailbox;
  std::vector<PostedSignal> posted;
  std::vector<std::pair<std::string, std::string>> ended;     // call id, reason
  std::vector<std::pair<std::string, std::string>> answered;  // call id, device id
  int turnRequests = 0;

  // Each is checked before its request changes or reads `calls` or `mailbox`.
  std::optional<ApiError> createError;
  std::optional<ApiError> getCallError;
  std::optional<ApiError> answerError;
  std::optional<ApiError> popError;
  std::optional<ApiError> sendError;
  // Emptied, it makes getTurnCredentials answer 503.
  std::optional<TurnCredentials> turn = TurnCredentials{{"turn:127.0.0.1:3478"}, "u1", "p1"};

  int nextCall() { return ++m_nextCall; }
  int64_t nextSignal() { return ++m_nextSignal; }

 private:
  int m_nextCall = 0;
  int64_t m_nextSignal = 0;
};

class FakeCallApi final : public CallSessionApi {
 public:
  FakeCallApi(std::shared_ptr<FakeCallServer> server, std::string userId)
      : m_server(std::move(server)), m_userId(std::move(userId)) {}

  Task<ApiResult<Call>> createCall(std::string callerDeviceId, std::string chatId,
                                   std::string kind) override {
    // A refused creation uses up no call number, so the next successful one continues the sequence
    // without a gap.
    if (m_server->createError) co_return *m_server->createError;
    Call c;
    c.id = "call-" + std::to_string(m_server->nextCall());
    c.chatId = chatId;
    c.callerId = m_userId;
    c.callerDeviceId = callerDeviceId;
    c.kind = kind;
    // The map keeps its own copy; a later answer changes that one, and the caller sees it only by
    // asking again.
    m_server->calls[c.id] = c;
    co_return ApiOk<Call>{c, 201};
  }
  Task<ApiResult<Call>> getCall(std::string callId) override {
    if (m_server->getCallError) co_return *m_server->getCallError;
    auto it = m_server->calls.find(callId);
    if (it == m_server->calls.end()) co_return ApiError{"Call not found", 404, std::nullopt};
    co_return ApiOk<Call>{it->second, 200};
  }
  Task<ApiResult<Call>> answer(std::string callId, std::string deviceId) override {
    // Logged before the refusals, so `answered` also holds attempts that failed or named an
    // unknown call.
    m_server->answered.emplace_back(callId, deviceId);
    if (m_server->answerError) co_return *m_server->answerError;
    auto it = m_server->calls.find(callId);
    if (it == m_server->calls.end()) co_return ApiError{"Call not found", 404, std::nullopt};
    // A second answer is accepted too and overwrites the first user.
    it->second.answeredByUserId = m_userId;
    co_return ApiOk<Call>{it->second, 200};
  }
  Task<ApiResult<OrderedJson>> endCall(std::string callId, std::string reason) override {
    // Logged before the wait, so a test can see the request while its reply is still held back.
    m_server->ended.emplace_back(callId, reason);
    // A server that takes the request and does not answer (until released).
    if (holdEndCall) co_await m_endCallGate.task();
    co_return ApiOk<OrderedJson>{OrderedJson::object(), 200};
  }
  void releaseEndCall() { m_endCallGate.complete(); }
  // Read once when endCall starts; clearing it does not free a request already waiting, which
  // needs releaseEndCall().
  bool holdEndCall = false;
  Task<ApiResult<std::vector<CallSignal>>> popSignals(std::string callId,
                                                      std::string deviceId) override {
    // A refused pop leaves the mailbox alone, so a later one still delivers the signals.
    if (m_server->popError) co_return *m_server->popError;
    std::vector<CallSignal> out;
    auto& box = m_server->mailbox;
    for (auto it = box.begin(); it != box.end();) {
      if (it->resourceCallId == callId && it->toDeviceId == deviceId) {
        out.push_back(it->signal);
        // erase returns the following element, so the iterator advances by itself only for entries
        // that stay. Taken signals are gone: a second pop does not return them.
        it = box.erase(it);
      } else {
        ++it;
      }
    }
    co_return ApiOk<std::vector<CallSignal>>{out, 200};
  }
  Task<ApiResult<OrderedJson>> sendSignals(std::string callId, std::string fromDeviceId,
                                           std::vector<OrderedJson> envelopes) override {
    if (m_server->sendError) co_return *m_server->sendError;
    // Envelopes are stored one at a time; if one throws while being read, those before it are
    // already posted.
    for (const OrderedJson& e : envelopes) {
      const std::string ciphertext = e.at("ciphertext").get<std::string>();
      PostedSignal p;
      p.resourceCallId = callId;
      p.fromUserId = m_userId;
      p.fromDeviceId = fromDeviceId;
      p.toUserId = e.at("to_user_id").get<std::string>();
      p.toDeviceId = e.at("to_device_id").get<std::string>();
      p.payload = CallSignalPayload::fromJson(parseJson(toString(base64Decode(ciphertext))));
      m_server->posted.push_back(p);
      // Passes on the ciphertext as received. The recipient need not exist; the signal simply
      // waits.
      m_server->injectRaw(callId, m_userId, fromDeviceId, p.toDeviceId, ciphertext);
    }
    co_return ApiOk<OrderedJson>{OrderedJson::object(), 200};
  }
  Task<ApiResult<TurnCredentials>> getTurnCredentials() override {
    ++m_server->turnRequests;
    if (!m_server->turn) co_return ApiError{"no relay", 503, std::nullopt};
    co_return ApiOk<TurnCredentials>{*m_server->turn, 200};
  }

 private:
  async::Completer<void> m_endCallGate;
  std::shared_ptr<FakeCallServer> m_server;
  std::string m_userId;
};

class FakeCallCrypto final : public CallSignalCrypto {
 public:
  explicit FakeCallCrypto(std::optional<std::string> userId) : m_userId(std::move(userId)) {}

  std::optional<std::string> currentUserId() const override { return m_userId; }
  Task<OrderedJson> encryptCallSignal(Bytes plaintext, std::string peerDeviceId,
                                      std::string peerUserId) override {
    // Keyed by device id alone; the user id only appears in the error text.
    if (noSessionWith.count(peerDeviceId)) {
      throw StateError("No Double Ratchet session with " + peerUserId + "/" + peerDeviceId);
    }
    // These three keys are the ones sendSignals reads.
    OrderedJson e = OrderedJson::object();
    e["to_user_id"] = peerUserId;
    e["to_device_id"] = peerDeviceId;
    e["ciphertext"] = base64Encode(plaintext);
    co_return e;
  }
  Task<Bytes> decryptCallSignal(CallSignal signal) override {
    if (untrusted.count(signal.fromDeviceId)) throw StateError("Sender not verified");
    co_return base64Decode(signal.ciphertext);
  }
  Task<std::vector<std::string>> ensureSessionsForAllDevices(
      std::string, std::optional<std::string> excludeDeviceId) override {
    std::vector<std::string> out;
    for (const auto& d : ownDevices) {
      // An empty optional equals no string, so without an exclusion every device is returned. With
      // devices d1 and d2 and d1 excluded, the result is d2.
      if (d != excludeDeviceId) out.push_back(d);
    }
    co_return out;
  }

  // Only reports the flag; encrypting and decrypting here work regardless of it.
  bool ready() const override { return keysReady; }

  // Returned by ensureSessionsForAllDevices whichever user is asked for.
  std::vector<std::string> ownDevices;
  // False: the keys are still loading after a sign-in.
  bool keysReady = true;
  std::set<std::string> noSessionWith;
  std::set<std::string> untrusted;

 private:
  std::optional<std::string> m_userId;
};

}  // namespace varnel::test
