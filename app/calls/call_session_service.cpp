#include "calls/call_session_service.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/errors.h"
#include "core/log_service.h"
#include "calls/call_api_service.h"
#include "calls/call_session_internal.h"
#include "calls/call_signaling_client.h"
#include "e2ee/e2ee_service.h"
#include "storage/error_text.h"

namespace varnel {

namespace {

LogService& logger() { return LogService::instance(); }

class ServiceCallApi final : public CallSessionApi {
 public:
  explicit ServiceCallApi(std::shared_ptr<CallApiService> api) : m_api(std::move(api)) {}
  Task<ApiResult<Call>> createCall(std::string callerDeviceId, std::string chatId,
                                   std::string kind) override {
    return m_api->createCall(std::move(callerDeviceId), std::move(chatId), std::move(kind));
  }
  Task<ApiResult<Call>> getCall(std::string callId) override {
    return m_api->getCall(std::move(callId));
  }
  Task<ApiResult<Call>> answer(std::string callId, std::string deviceId) override {
    return m_api->answer(std::move(callId), std::move(deviceId));
  }
  Task<ApiResult<OrderedJson>> endCall(std::string callId, std::string reason) override {
    return m_api->endCall(std::move(callId), std::move(reason));
  }
  Task<ApiResult<std::vector<CallSignal>>> popSignals(std::string callId,
                                                      std::string deviceId) override {
    return m_api->popSignals(std::move(callId), std::move(deviceId));
  }
  Task<ApiResult<OrderedJson>> sendSignals(std::string callId, std::string fromDeviceId,
                                           std::vector<OrderedJson> envelopes) override {
    return m_api->sendSignals(std::move(callId), std::move(fromDeviceId), std::move(envelopes));
  }
  Task<ApiResult<TurnCredentials>> getTurnCredentials() override {
    return m_api->getTurnCredentials();
  }

 private:
  std::shared_ptr<CallApiService> m_api;
};

class E2eeCallCrypto final : public CallSignalCrypto {
 public:
  explicit E2eeCallCrypto(std::shared_ptr<E2eeService> e2ee) : m_e2ee(std::move(e2ee)) {}
  std::optional<std::string> currentUserId() const override { return m_e2ee->currentUserId; }
  Task<OrderedJson> encryptCallSignal(Bytes plaintext, std::string peerDeviceId,
                                      std::string peerUserId) override {
    return m_e2ee->encryptCallSignal(std::move(plaintext), std::move(peerDeviceId),
                                     std::move(peerUserId));
  }
  Task<Bytes> decryptCallSignal(CallSignal signal) override {
    std::optional<Bytes> kem;
    if (signal.kemCiphertext) {
      if (signal.kemCiphertext->size() > CallSessionService::kMaxKemCiphertextChars) {
        throw FormatError("kem_ciphertext too long");
      }
      kem = base64Decode(*signal.kemCiphertext);
    }
    return m_e2ee->decryptCallSignal(std::move(signal.ciphertext), std::move(kem),
                                     std::move(signal.fromDeviceId), std::move(signal.fromUserId),
                                     std::move(signal.usedOneTimePreKeyId),
                                     std::move(signal.x3dhEphemeralKey));
  }
  Task<std::vector<std::string>> ensureSessionsForAllDevices(
      std::string userId, std::optional<std::string> excludeDeviceId) override {
    return m_e2ee->ensureSessionsForAllDevices(std::move(userId), std::move(excludeDeviceId));
  }
  bool ready() const override { return m_e2ee->isInitialized(); }

 private:
  std::shared_ptr<E2eeService> m_e2ee;
};

bool isRinging(CallPhase phase) {
  return phase == CallPhase::outgoingRinging || phase == CallPhase::incomingRinging;
}

constexpr const char* kSuspended = "Anrufe sind pausiert";

// A hangup that names a failure ends the call here as failed as well, so both sides say so.
CallEndReason endReasonOf(const CallSignalPayload& payload) {
  if (payload.kind == CallSignalKind::hangup && payload.body.is_object()) {
    const auto it = payload.body.find("reason");
    if (it != payload.body.end() && it->is_string() && *it == "failed") {
      return CallEndReason::failed;
    }
  }
  return CallEndReason::hangup;
}

void ignored(const CallSignalPayload& payload, const std::string& userId,
             const std::string& deviceId) {
  logger().d("[Call] " + payload.kind.toString() + " von " + userId + "/" + deviceId +
             " ignoriert (Anruf " + payload.callId + ")");
}

}  // namespace

std::string toString(CallPhase phase) {
  switch (phase) {
    case CallPhase::idle:
      return "CallPhase.idle";
    case CallPhase::outgoingRinging:
      return "CallPhase.outgoingRinging";
    case CallPhase::incomingRinging:
      return "CallPhase.incomingRinging";
    case CallPhase::connecting:
      return "CallPhase.connecting";
    case CallPhase::active:
      return "CallPhase.active";
    case CallPhase::ended:
      return "CallPhase.ended";
  }
  return "CallPhase.idle";
}

std::string toString(CallEndReason reason) {
  switch (reason) {
    case CallEndReason::hangup:
      return "CallEndReason.hangup";
    case CallEndReason::declined:
      return "CallEndReason.declined";
    case CallEndReason::failed:
      return "CallEndReason.failed";
    case CallEndReason::answeredElsewhere:
      return "CallEndReason.answeredElsewhere";
  }
  return "CallEndReason.hangup";
}

std::shared_ptr<CallSessionApi> CallSessionApi::over(std::shared_ptr<CallApiService> api) {
  return std::make_shared<ServiceCallApi>(std::move(api));
}

std::shared_ptr<CallSignalCrypto> CallSignalCrypto::over(std::shared_ptr<E2eeService> e2ee) {
  return std::make_shared<E2eeCallCrypto>(std::move(e2ee));
}

CallSessionService::CallSessionService(std::shared_ptr<CallSignalCrypto> crypto,
                                       std::shared_ptr<CallSessionApi> api,
                                       std::shared_ptr<CallSignalingClient> signaling,
                                       DeviceIdSource deviceId,
                                       std::shared_ptr<service::WebRtcService> webrtc,
                                       Callbacks callbacks, std::shared_ptr<async::Timers> timers)
    : m_crypto(std::move(crypto)),
      m_api(std::move(api)),
      m_signaling(std::move(signaling)),
      m_deviceId(std::move(deviceId)),
      m_webrtc(std::move(webrtc)),
      m_callbacks(std::move(callbacks)),
      m_timers(timers ? std::move(timers) : async::Timers::qt()) {}

CallSessionService::~CallSessionService() = default;

std::shared_ptr<CallSessionService> CallSessionService::create(
    std::shared_ptr<E2eeService> e2ee, std::shared_ptr<CallApiService> api,
    std::shared_ptr<CallSignalingClient> signaling, DeviceIdSource deviceId,
    std::shared_ptr<service::WebRtcService> webrtc, Callbacks callbacks,
    std::shared_ptr<async::Timers> timers) {
  return create(CallSignalCrypto::over(std::move(e2ee)), CallSessionApi::over(std::move(api)),
                std::move(signaling), std::move(deviceId), std::move(webrtc), std::move(callbacks),
                std::move(timers));
}

std::shared_ptr<CallSessionService> CallSessionService::create(
    std::shared_ptr<CallSignalCrypto> crypto, std::shared_ptr<CallSessionApi> api,
    std::shared_ptr<CallSignalingClient> signaling, DeviceIdSource deviceId,
    std::shared_ptr<service::WebRtcService> webrtc, Callbacks callbacks,
    std::shared_ptr<async::Timers> timers) {
  return std::shared_ptr<CallSessionService>(new CallSessionService(
      std::move(crypto), std::move(api), std::move(signaling), std::move(deviceId),
      std::move(webrtc), std::move(callbacks), std::move(timers)));
}

// ---- Placing a call --------------------------------------------------------------------------

Task<void> CallSessionService::startCall(std::string chatId, std::string kind,
                                         std::vector<CallTarget> targets) {
  auto self = shared_from_this();
  if (m_phase != CallPhase::idle || m_ending) {
    throw StateError("Es läuft bereits ein Anruf (phase=" + toString(m_phase) + ")");
  }
  // Checked before the call exists: a call that cannot connect must not ring anyone, nor leave
  // a missed call in their history.
  co_await requireRelay();
  const std::string deviceId = co_await m_deviceId();
  const ApiResult<Call> created = co_await m_api->createCall(deviceId, chatId, kind);
  if (const ApiError* error = created.error()) {
    throw StateError("Anruf konnte nicht angelegt werden: " + error->message);
  }
  const Call call = created.ok()->data;
  if (m_suspended) {
    // Locked or signed out while the call was being created: nobody is there to take part.
    try {
      (void)co_await m_api->endCall(call.id, "failed");
    } catch (...) {
    }
    throw StateError("Anruf konnte nicht angelegt werden: " + std::string(kSuspended));
  }
  if (m_phase != CallPhase::idle || m_ending) {
    // Another call began here while this one was being created: the new one must not ring.
    const CallPhase busyWith = m_phase;
    try {
      (void)co_await m_api->endCall(call.id, "failed");
    } catch (...) {
    }
    throw StateError("Es läuft bereits ein Anruf (phase=" + toString(busyWith) + ")");
  }

  const uint64_t generation = ++m_generation;
  m_call = call;
  m_isCaller = true;
  m_invited = targets;
  if (m_signaling) m_signaling->trackCall(call.id);
  setPhase(CallPhase::outgoingRinging);

  std::exception_ptr failure;
  try {
    co_await ensureLocalStream(kind == "video");
    std::vector<OrderedJson> envelopes;
    for (const CallTarget& target : targets) {
      if (m_generation != generation) co_return;
      CallSignalPayload invite;
      invite.kind = CallSignalKind::invite;
      invite.callId = call.id;
      invite.seq = m_seq++;
      invite.body = OrderedJson::object();
      invite.body["chat_id"] = chatId;
      invite.body["call_kind"] = kind;
      envelopes.push_back(
          co_await m_crypto->encryptCallSignal(invite.toBytes(), target.deviceId, target.userId));
    }
    // Hung up while the last invite was encrypted: invites behind the hangups would ring the
    // targets for a call that is over.
    if (m_generation != generation) co_return;
    co_await sendSignals(std::move(envelopes), call.id);
  } catch (const detail::CallEndedMeanwhile&) {
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;

  logger().e("[Call] startCall() nach Anruf-Anlage fehlgeschlagen: " + errorTextForm(failure));
  try {
    (void)co_await m_api->endCall(call.id, "failed");
  } catch (...) {
  }
  if (m_generation == generation && !m_ending) co_await finish(CallEndReason::failed);
  std::rethrow_exception(failure);
}

// ---- Wake-ups and signals ----------------------------------------------------------------------

Task<void> CallSessionService::handleHint(std::string callId) {
  return handleHintAgain(std::move(callId), kHintRetries);
}

Task<void> CallSessionService::handleHintAgain(std::string callId, int retriesLeft) {
  auto self = shared_from_this();
  if (m_suspended) co_return;
  if (!m_crypto->ready()) {
    // The handles of fired retries are kept (one may be firing now) until the next suspend;
    // a bound keeps a flood of hints from piling them up.
    if (retriesLeft <= 0 || m_hintRetries.size() >= kMaxHintRetryTimers) co_return;
    std::weak_ptr<CallSessionService> weak = weak_from_this();
    m_hintRetries.push_back(m_timers->oneShot(kHintRetryMs, [weak, callId, retriesLeft] {
      if (auto session = weak.lock()) (void)session->handleHintAgain(callId, retriesLeft - 1);
    }));
    co_return;
  }
  std::optional<ApiResult<std::vector<CallSignal>>> listed;
  std::exception_ptr failure;
  try {
    const std::string deviceId = co_await m_deviceId();
    listed.emplace(co_await m_api->popSignals(callId, deviceId));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    logger().w("[Call] Signale für " + callId + " nicht abholbar: " + errorTextForm(failure));
    co_return;
  }
  if (const ApiError* error = listed->error()) {
    logger().w("[Call] Signale für " + callId + " nicht abholbar: " + error->message);
    co_return;
  }
  const std::vector<CallSignal> pending = listed->ok()->data;
  for (const CallSignal& signal : pending) {
    // A lock or logout that came meanwhile ends the processing; what is left is lost like any
    // signal that arrives while signalling is stopped.
    if (m_suspended) co_return;
    co_await processSignal(signal);
  }
}

Task<void> CallSessionService::processSignal(CallSignal signal) {
  const std::string from = signal.fromUserId + "/" + signal.fromDeviceId;
  const int64_t id = signal.id;
  const std::string fromUserId = signal.fromUserId;
  const std::string fromDeviceId = signal.fromDeviceId;
  std::exception_ptr failure;
  try {
    Bytes plaintext = co_await m_crypto->decryptCallSignal(std::move(signal));
    std::string text = toString(plaintext);
    secureWipe(plaintext);
    if (!isValidUtf8(text)) throw FormatError("Call signal is not valid UTF-8");
    const OrderedJson json = parseJson(text);
    secureWipe(text);
    CallSignalPayload payload = CallSignalPayload::fromJson(json);
    co_await dispatch(fromUserId, fromDeviceId, std::move(payload));
  } catch (const detail::CallEndedMeanwhile&) {
    // The call this signal belonged to ended while it was being handled.
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    logger().e("[Call] Signal " + std::to_string(id) + " von " + from +
               " nicht verarbeitbar: " + errorTextForm(failure));
  }
}

Task<void> CallSessionService::dispatch(std::string fromUserId, std::string fromDeviceId,
                                        CallSignalPayload payload) {
  switch (payload.kind.value()) {
    case CallSignalKind::invite:
      co_await onInvite(std::move(fromUserId), std::move(fromDeviceId), std::move(payload));
      break;
    case CallSignalKind::offer:
      co_await onOffer(std::move(fromUserId), std::move(fromDeviceId), std::move(payload));
      break;
    case CallSignalKind::answer:
      co_await onAnswer(std::move(fromUserId), std::move(fromDeviceId), std::move(payload));
      break;
    case CallSignalKind::iceCandidate:
      co_await onIceCandidate(std::move(fromUserId), std::move(fromDeviceId), std::move(payload));
      break;
    case CallSignalKind::hangup:
    case CallSignalKind::decline:
    case CallSignalKind::busy:
      if (!isCurrentCall(payload.callId) || !isParty(fromUserId, fromDeviceId)) {
        ignored(payload, fromUserId, fromDeviceId);
        break;
      }
      co_await onRemoteLeft(std::move(fromUserId), std::move(fromDeviceId),
                            endReasonOf(payload), std::string(payload.kind.wireValue()));
      break;
    case CallSignalKind::cancelOwnDevices:
      if (!isCurrentCall(payload.callId)) {
        ignored(payload, fromUserId, fromDeviceId);
        break;
      }
      co_await onOwnDeviceAnswered(std::move(fromUserId), std::move(fromDeviceId));
      break;
  }
}

bool CallSessionService::isCurrentCall(const std::string& callId) const {
  return !m_ending && m_call && m_call->id == callId;
}

bool CallSessionService::isInvited(const std::string& userId, const std::string& deviceId) const {
  if (hasLeft(userId, deviceId)) return false;
  for (const CallTarget& target : m_invited) {
    if (target.userId == userId && target.deviceId == deviceId) return true;
  }
  return false;
}

bool CallSessionService::hasLeft(const std::string& userId, const std::string& deviceId) const {
  const std::string key = peerKey(userId, deviceId);
  return std::find(m_departed.begin(), m_departed.end(), key) != m_departed.end();
}

bool CallSessionService::stillRinging() const {
  return std::any_of(m_invited.begin(), m_invited.end(), [this](const CallTarget& target) {
    return !hasLeft(target.userId, target.deviceId);
  });
}

bool CallSessionService::isParty(const std::string& userId, const std::string& deviceId) const {
  if (hasLeft(userId, deviceId)) return false;
  if (m_call && m_call->callerId == userId && m_call->callerDeviceId == deviceId) return true;
  if (isInvited(userId, deviceId)) return true;
  const std::string key = peerKey(userId, deviceId);
  for (const auto& entry : m_peers) {
    if (entry.first == key) return true;
  }
  return false;
}

Task<void> CallSessionService::onInvite(std::string fromUserId, std::string fromDeviceId,
                                        CallSignalPayload payload) {
  auto self = shared_from_this();
  if (m_phase == CallPhase::idle && !m_ending) {
    const ApiResult<Call> fetched = co_await m_api->getCall(payload.callId);
    if (fetched.error()) co_return;
    const Call& call = fetched.ok()->data;
    if (call.id != payload.callId || call.callerId != fromUserId ||
        call.callerDeviceId != fromDeviceId) {
      // Only the caller's own device can ring this one into its call.
      logger().w("[Call] Einladung zu " + payload.callId + " von " + fromUserId + "/" +
                 fromDeviceId + " passt nicht zum Anruf – verworfen");
      co_return;
    }
    // Locked or signed out while the call was fetched: this device must not start ringing.
    if (m_suspended) co_return;
    if (m_phase == CallPhase::idle && !m_ending) {
      ++m_generation;
      m_call = call;
      m_isCaller = false;
      m_invited.clear();
      if (m_signaling) m_signaling->trackCall(call.id);
      setPhase(CallPhase::incomingRinging);
      co_return;
    }
  }
  // A repeated invitation to the call in progress is no reason to be busy.
  if (m_call && m_call->id == payload.callId) co_return;
  if (m_phase == CallPhase::outgoingRinging && m_isCaller && m_call && !m_ending &&
      isInvited(fromUserId, fromDeviceId)) {
    // Both sides called each other at once. Both keep the call with the smaller id: the side
    // whose own call loses leaves it and rings for the other; the winner ignores the invite.
    if (payload.callId < m_call->id) {
      logger().i("[Call] Gleichzeitiger Anruf von " + fromUserId + "/" + fromDeviceId +
                 " – der eigene Anruf weicht");
      co_await hangUp();
      if (m_phase == CallPhase::idle && !m_ending && !m_suspended) {
        co_await onInvite(std::move(fromUserId), std::move(fromDeviceId), std::move(payload));
      }
    }
    co_return;
  }
  // The inviting device waits for the answer in its own call's signals.
  co_await sendSignal(fromUserId, fromDeviceId, CallSignalKind::busy, payload.callId,
                      OrderedJson::object(), false, payload.callId);
}

Task<void> CallSessionService::onOffer(std::string fromUserId, std::string fromDeviceId,
                                       CallSignalPayload payload) {
  auto self = shared_from_this();
  const auto sdp = payload.body.find("sdp");
  if (sdp == payload.body.end() || !sdp->is_string()) co_return;
  // Offers come only from invited devices that accepted, to the caller; a device that was
  // invited answers nothing before its user accepted.
  if (!isCurrentCall(payload.callId) || !m_isCaller || !isInvited(fromUserId, fromDeviceId) ||
      m_phase == CallPhase::idle || m_phase == CallPhase::ended) {
    ignored(payload, fromUserId, fromDeviceId);
    co_return;
  }
  const uint64_t generation = m_generation;
  co_await applyRemoteOffer(fromUserId, fromDeviceId, sdp->get<std::string>(), payload.callId);
  if (m_generation != generation || m_ending) co_return;
  if (isRinging(m_phase)) setPhase(CallPhase::connecting);
}

Task<void> CallSessionService::onAnswer(std::string fromUserId, std::string fromDeviceId,
                                        CallSignalPayload payload) {
  auto self = shared_from_this();
  const auto sdp = payload.body.find("sdp");
  if (sdp == payload.body.end() || !sdp->is_string()) co_return;
  const CallPeer* peer = findPeer(peerKey(fromUserId, fromDeviceId));
  if (!isCurrentCall(payload.callId) || !peer || !peer->connection) {
    ignored(payload, fromUserId, fromDeviceId);
    co_return;
  }
  co_await applyRemoteAnswer(fromUserId, fromDeviceId, sdp->get<std::string>());
}

Task<void> CallSessionService::onRemoteLeft(std::string fromUserId, std::string fromDeviceId,
                                            CallEndReason reason, std::string how) {
  auto self = shared_from_this();
  const uint64_t generation = m_generation;
  const std::string key = peerKey(fromUserId, fromDeviceId);
  if (!hasLeft(fromUserId, fromDeviceId)) m_departed.push_back(key);
  std::shared_ptr<service::RtcPeerConnection> connection;
  for (auto it = m_peers.begin(); it != m_peers.end(); ++it) {
    if (it->first == key) {
      connection = it->second.connection;
      m_peers.erase(it);
      break;
    }
  }
  if (connection) co_await connection->close();
  if (m_generation != generation || m_ending || !m_peers.empty()) co_return;
  if (m_isCaller && m_phase == CallPhase::outgoingRinging && (how == "decline" || how == "busy") &&
      stillRinging()) {
    // One device's no is not the others': the account's other devices, and the other members
    // of a group, ring on until one accepts, every one has said no or the caller hangs up.
    co_return;
  }
  if (m_isCaller && m_call) co_await tellUnjoinedTargets(m_call->id, {key});
  if (m_generation != generation || m_ending) co_return;
  if (m_isCaller && m_call && m_phase == CallPhase::outgoingRinging &&
      (how == "decline" || how == "busy")) {
    // Nobody took the call: its record says why, in both histories, instead of ringing on.
    const std::string callId = m_call->id;
    try {
      (void)co_await m_api->endCall(callId, how == "decline" ? "declined" : "busy");
    } catch (...) {
      logger().e("[Call] Anruf " + callId + " konnte am Server nicht beendet werden: " +
                 errorTextForm(std::current_exception()));
    }
    if (m_generation != generation || m_ending) co_return;
  }
  co_await finish(reason);
}

Task<void> CallSessionService::onOwnDeviceAnswered(std::string fromUserId,
                                                   std::string fromDeviceId) {
  const std::optional<std::string> own = m_crypto->currentUserId();
  // Only another device of this account can have answered for it.
  if (!own || *own != fromUserId) {
    logger().d("[Call] cancel_own_devices von fremdem Konto " + fromUserId + "/" + fromDeviceId +
               " ignoriert");
    co_return;
  }
  if (m_phase == CallPhase::incomingRinging) co_await finish(CallEndReason::answeredElsewhere);
}

// ---- The user's answers ------------------------------------------------------------------------

Task<void> CallSessionService::accept() {
  auto self = shared_from_this();
  if (!m_call || m_phase != CallPhase::incomingRinging || m_ending) co_return;
  const uint64_t generation = m_generation;
  const Call ringing = *m_call;
  ApiResult<Call> answered = ApiError{};
  {
    // Cleared however the request ends, but never for the next call.
    struct Accepting {
      CallSessionService* session;
      uint64_t generation;
      ~Accepting() {
        if (session->m_generation == generation) session->m_accepting = false;
      }
    } accepting{this, generation};
    m_accepting = true;
    const std::string deviceId = co_await m_deviceId();
    answered = co_await m_api->answer(ringing.id, deviceId);
  }
  // The call ended here (hung up by the caller, answered elsewhere) while the answer travelled.
  if (m_generation != generation || m_ending) co_return;
  if (const ApiError* error = answered.error()) {
    co_await finish(error->statusCode == 409 ? CallEndReason::answeredElsewhere
                                             : CallEndReason::failed);
    co_return;
  }
  // The caller is the one whose own invite rang here; the server's answer reports its state but
  // cannot send the offer elsewhere.
  Call taken = answered.ok()->data;
  taken.id = ringing.id;
  taken.chatId = ringing.chatId;
  taken.callerId = ringing.callerId;
  taken.callerDeviceId = ringing.callerDeviceId;
  taken.kind = ringing.kind;
  m_call = std::move(taken);
  m_answerTaken = true;
  const std::string callId = m_call->id;

  std::exception_ptr failure;
  try {
    co_await ensureLocalStream(ringing.kind == "video");
    if (m_generation != generation || m_ending) co_return;
    setPhase(CallPhase::connecting);
    co_await cancelRingOnOwnDevices(callId);
    if (m_generation != generation || m_ending) co_return;
    co_await createPeerAndOffer(m_call->callerId, m_call->callerDeviceId);
  } catch (const detail::CallEndedMeanwhile&) {
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // The call ended while the step ran (the caller hung up, a lock): the end closed the
  // connection under it, and what then fails is that end's doing, not a failure of the accept.
  if (m_generation != generation) co_return;

  logger().e("[Call] accept() nach ClaimAnswer fehlgeschlagen: " + errorTextForm(failure));
  try {
    (void)co_await m_api->endCall(callId, "failed");
  } catch (...) {
  }
  if (m_generation == generation && !m_ending) co_await finish(CallEndReason::failed);
  std::rethrow_exception(failure);
}

Task<void> CallSessionService::cancelRingOnOwnDevices(std::string callId) {
  auto self = shared_from_this();
  // What the own account's other devices do (one not yet trusted, one gone from the device
  // list) is no reason to fail the call this device took: they ring on until the call ends.
  std::exception_ptr unreached;
  try {
    co_await sendSignal("", "", CallSignalKind::cancelOwnDevices, callId, OrderedJson::object(),
                        true, callId);
  } catch (...) {
    unreached = std::current_exception();
  }
  if (unreached) {
    logger().w("[Call] Andere eigene Geräte nicht erreichbar: " + errorTextForm(unreached));
  }
}

Task<void> CallSessionService::decline() {
  auto self = shared_from_this();
  if (!m_call || m_ending) co_return;
  const uint64_t generation = m_generation;
  const Call call = *m_call;
  std::exception_ptr failure;
  try {
    OrderedJson body = OrderedJson::object();
    body["reason"] = "declined";
    co_await sendSignal(call.callerId, call.callerDeviceId, CallSignalKind::decline, call.id,
                        std::move(body));
  } catch (...) {
    failure = std::current_exception();
  }
  // The user declined: whether the caller heard of it or not, this device stops ringing.
  if (failure) {
    logger().e("[Call] decline() konnte nicht zugestellt werden: " + errorTextForm(failure));
  }
  if (m_generation == generation && !m_ending) co_await finish(CallEndReason::declined);
}

Task<void> CallSessionService::hangUp() { return leave(CallEndReason::hangup); }

Task<void> CallSessionService::leave(CallEndReason reason) {
  auto self = shared_from_this();
  const bool failed = reason == CallEndReason::failed;
  OrderedJson body = OrderedJson::object();
  if (failed) body["reason"] = "failed";
  if (m_phase == CallPhase::idle || m_phase == CallPhase::ended || m_ending) co_return;
  // A second tap while the first hang-up still tells the devices: that one ends the call.
  if (m_hangingUp) co_return;
  m_hangingUp = true;
  const uint64_t generation = m_generation;
  // Cleared however this ends, so a failed hang-up never blocks the next one.
  struct HangingUp {
    CallSessionService* session;
    uint64_t generation;
    ~HangingUp() {
      if (session->m_generation == generation) session->m_hangingUp = false;
    }
  } hangingUp{this, generation};
  if (m_call) {
    const std::string callId = m_call->id;
    std::vector<std::pair<std::string, std::string>> recipients;
    for (const auto& entry : m_peers) {
      recipients.emplace_back(entry.second.userId, entry.second.deviceId);
    }
    // A callee that answered and hangs up before its connection to the caller exists must still
    // tell the caller, who would otherwise ring on for a call that is over.
    if (!m_isCaller && m_answerTaken &&
        !findPeer(peerKey(m_call->callerId, m_call->callerDeviceId))) {
      recipients.emplace_back(m_call->callerId, m_call->callerDeviceId);
    }
    for (const auto& [userId, deviceId] : recipients) {
      std::exception_ptr failure;
      try {
        co_await sendSignal(userId, deviceId, CallSignalKind::hangup, callId, body);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        logger().e("[Call] Auflegen an " + userId + "/" + deviceId +
                   " nicht zustellbar: " + errorTextForm(failure));
      }
    }
    std::vector<std::string> told;
    for (const auto& [userId, deviceId] : recipients) told.push_back(peerKey(userId, deviceId));
    if (m_isCaller) co_await tellUnjoinedTargets(callId, std::move(told));
    try {
      (void)co_await m_api->endCall(callId, failed ? "failed" : "hangup");
    } catch (...) {
      logger().e("[Call] Anruf " + callId + " konnte am Server nicht beendet werden: " +
                 errorTextForm(std::current_exception()));
    }
  }
  if (m_generation == generation && !m_ending) co_await finish(reason);
}

Task<void> CallSessionService::peerFailed(std::string key) {
  auto self = shared_from_this();
  const CallPeer* peer = findPeer(key);
  if (!peer || m_ending) co_return;
  size_t connected = 0;
  for (const auto& entry : m_peers) connected += entry.second.connection ? 1 : 0;
  if (connected <= 1 || !m_call) {
    co_await leave(CallEndReason::failed);
    co_return;
  }
  // A group call goes on for the others; only the device that cannot be reached is dropped.
  const std::string userId = peer->userId;
  const std::string deviceId = peer->deviceId;
  const std::string callId = m_call->id;
  std::shared_ptr<service::RtcPeerConnection> connection;
  for (auto it = m_peers.begin(); it != m_peers.end(); ++it) {
    if (it->first == key) {
      connection = std::move(it->second.connection);
      m_peers.erase(it);
      break;
    }
  }
  if (!hasLeft(userId, deviceId)) m_departed.push_back(key);
  OrderedJson body = OrderedJson::object();
  body["reason"] = "failed";
  std::exception_ptr failure;
  try {
    if (connection) co_await connection->close();
    co_await sendSignal(userId, deviceId, CallSignalKind::hangup, callId, std::move(body));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    logger().e("[Call] Auflegen an " + userId + "/" + deviceId +
               " nicht zustellbar: " + errorTextForm(failure));
  }
}

Task<void> CallSessionService::tellUnjoinedTargets(std::string callId,
                                                   std::vector<std::string> toldKeys) {
  std::vector<CallTarget> unjoined;
  for (const CallTarget& target : m_invited) {
    const std::string key = peerKey(target.userId, target.deviceId);
    // Judged by who was told, not by the peers now: a device that joined while the others were
    // being told has not heard of the end either.
    if (std::find(toldKeys.begin(), toldKeys.end(), key) != toldKeys.end()) continue;
    // A device that declined or was busy rings no more.
    if (hasLeft(target.userId, target.deviceId)) continue;
    unjoined.push_back(target);
  }
  for (const CallTarget& target : unjoined) {
    std::exception_ptr failure;
    try {
      co_await sendSignal(target.userId, target.deviceId, CallSignalKind::hangup, callId);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      logger().e("[Call] Auflegen an " + target.userId + "/" + target.deviceId +
                 " nicht zustellbar: " + errorTextForm(failure));
    }
  }
}

Task<void> CallSessionService::suspend() {
  auto self = shared_from_this();
  m_hintRetries.clear();
  if (m_signaling) m_signaling->stop();
  co_await abandon();
}

Task<void> CallSessionService::suspendWithin(int64_t boundMs) {
  auto self = shared_from_this();
  async::Completer<void> done;
  auto run = [](std::shared_ptr<CallSessionService> session,
                async::Completer<void> done) -> Task<void> {
    try {
      co_await session->suspend();
    } catch (...) {
      logger().w("[Call] Beenden des Anrufs fehlgeschlagen: " +
                 errorTextForm(std::current_exception()));
    }
    done.complete();
  };
  Task<void> running = run(self, done);
  (void)running;
  std::unique_ptr<async::TimerHandle> bound;
  if (!done.isCompleted()) {
    bound = m_timers->oneShot(boundMs, [done]() mutable {
      if (!done.isCompleted()) {
        logger().w("[Call] Auflegen noch unterwegs – es wird nicht länger gewartet");
        done.complete();
      }
    });
  }
  co_await done.task();
}

Task<void> CallSessionService::abandon() {
  auto self = shared_from_this();
  m_suspended = true;
  if (m_ending) co_return;
  if (m_phase == CallPhase::incomingRinging && !m_answerTaken) {
    // The user did not decline: the caller's other invited devices go on ringing.
    co_await finish(CallEndReason::hangup);
  } else if (m_phase != CallPhase::idle && m_phase != CallPhase::ended) {
    co_await hangUp();
  }
}

void CallSessionService::resume() {
  m_suspended = false;
  // A client started before the sign-in has met only refusals and may wait out a long backoff:
  // the call placed to this account right now must find the stream open.
  if (m_signaling) m_signaling->restart();
}

// ---- Sending
// -------------------------------------------------------------------------------------

Task<void> CallSessionService::sendSignal(std::string userId, std::string deviceId,
                                          CallSignalKind kind, std::string callId, OrderedJson body,
                                          bool toAllOwnDevices,
                                          std::optional<std::string> resourceCallId) {
  auto self = shared_from_this();
  // The resource is fixed when the signal is made, so a signal of a call that ends while it is
  // encrypted still reaches that call's signals.
  if (!resourceCallId && m_call) resourceCallId = m_call->id;
  CallSignalPayload payload;
  payload.kind = kind;
  payload.callId = std::move(callId);
  payload.seq = m_seq++;
  payload.body = std::move(body);
  const Bytes bytes = payload.toBytes();

  std::vector<OrderedJson> envelopes;
  if (!toAllOwnDevices) {
    envelopes.push_back(co_await m_crypto->encryptCallSignal(bytes, deviceId, userId));
  } else {
    const std::optional<std::string> own = m_crypto->currentUserId();
    if (!own) co_return;
    const std::string thisDevice = co_await m_deviceId();
    const std::vector<std::string> devices =
        co_await m_crypto->ensureSessionsForAllDevices(*own, thisDevice);
    for (const std::string& device : devices) {
      // One own device that cannot be reached (not trusted yet, its session refused) must not
      // keep the signal from the others.
      std::exception_ptr refused;
      try {
        envelopes.push_back(co_await m_crypto->encryptCallSignal(bytes, device, *own));
      } catch (...) {
        refused = std::current_exception();
      }
      if (refused) {
        logger().w("[Call] Eigenes Gerät " + device + " nicht erreichbar: " +
                   errorTextForm(refused));
      }
    }
  }
  co_await sendSignals(std::move(envelopes), std::move(resourceCallId));
}

Task<void> CallSessionService::sendSignals(std::vector<OrderedJson> envelopes,
                                           std::optional<std::string> resourceCallId) {
  auto self = shared_from_this();
  if (envelopes.empty() || !resourceCallId) co_return;
  const std::string deviceId = co_await m_deviceId();
  const ApiResult<OrderedJson> sent =
      co_await m_api->sendSignals(*resourceCallId, deviceId, std::move(envelopes));
  if (const ApiError* error = sent.error()) {
    logger().e("[Call] Signale konnten nicht gesendet werden: " + error->message);
  }
}

// ---- The end
// ---------------------------------------------------------------------------------------

Task<void> CallSessionService::finish(CallEndReason reason) {
  auto self = shared_from_this();
  m_ending = true;
  ++m_generation;
  m_ringTimer.reset();
  m_connectTimer.reset();

  std::vector<std::pair<std::string, CallPeer>> peers = std::move(m_peers);
  m_peers.clear();
  for (auto& entry : peers) {
    if (!entry.second.connection) continue;
    std::exception_ptr failure;
    try {
      co_await entry.second.connection->close();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure)
      logger().w("[Call] Verbindung ließ sich nicht schließen: " + errorTextForm(failure));
  }
  std::shared_ptr<service::MediaStream> stream = std::move(m_localStream);
  m_localStream.reset();
  if (stream) {
    std::exception_ptr failure;
    try {
      co_await stream->dispose();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) logger().w("[Call] Aufnahme ließ sich nicht freigeben: " + errorTextForm(failure));
  }
  if (m_call) {
    if (m_signaling) m_signaling->untrackCall(m_call->id);
    m_call.reset();
  }
  m_invited.clear();
  m_departed.clear();
  m_isCaller = false;
  m_answerTaken = false;
  m_accepting = false;
  m_answerGraceUsed = false;
  m_hangingUp = false;
  m_seq = 0;
  m_muted = false;
  m_videoEnabled = true;

  setPhase(CallPhase::ended);
  if (m_callbacks.onEnd) m_callbacks.onEnd(reason);
  m_ending = false;
  setPhase(CallPhase::idle);
}

void CallSessionService::setPhase(CallPhase phase) {
  m_phase = phase;
  if (isRinging(phase)) {
    armRingTimeout();
  } else {
    m_ringTimer.reset();
  }
  if (phase == CallPhase::connecting) {
    if (!m_connectTimer) armConnectTimeout();
  } else {
    m_connectTimer.reset();
  }
  if (m_callbacks.onPhase) m_callbacks.onPhase(phase);
}

void CallSessionService::armRingTimeout() {
  std::weak_ptr<CallSessionService> weak = weak_from_this();
  const uint64_t generation = m_generation;
  m_ringTimer = m_timers->oneShot(kRingTimeoutMs, [weak, generation] {
    if (auto self = weak.lock()) self->ringTimedOut(generation);
  });
}

void CallSessionService::armConnectTimeout() {
  std::weak_ptr<CallSessionService> weak = weak_from_this();
  const uint64_t generation = m_generation;
  m_connectTimer = m_timers->oneShot(kConnectTimeoutMs, [weak, generation] {
    auto self = weak.lock();
    if (!self || generation != self->m_generation || self->m_ending) return;
    if (self->m_phase != CallPhase::connecting) return;
    logger().w("[Call] Keine Verbindung zustande gekommen – Anruf wird beendet");
    (void)self->leave(CallEndReason::failed);
  });
}

void CallSessionService::ringTimedOut(uint64_t generation) {
  if (generation != m_generation || m_ending) return;
  if (m_phase == CallPhase::outgoingRinging) {
    (void)callerRingTimedOut(generation);
  } else if (m_phase == CallPhase::incomingRinging) {
    // The user took the call; only the capture is still starting.
    if (m_answerTaken) return;
    // The user's accept is with the server; should it fail, the ringing times out later.
    if (m_accepting) {
      armRingTimeout();
      return;
    }
    logger().i("[Call] Anruf nicht angenommen – Klingeln beendet");
    (void)finish(CallEndReason::hangup);
  }
}

Task<void> CallSessionService::callerRingTimedOut(uint64_t generation) {
  auto self = shared_from_this();
  // A callee who accepted late sends its answer only once its capture runs: when the server
  // already names who answered, the call waits one more ring period for that answer.
  if (!m_answerGraceUsed && m_call) {
    m_answerGraceUsed = true;
    const std::string callId = m_call->id;
    std::optional<ApiResult<Call>> fetched;
    std::exception_ptr unreadable;
    try {
      fetched.emplace(co_await m_api->getCall(callId));
    } catch (...) {
      unreadable = std::current_exception();
    }
    if (generation != m_generation || m_ending || m_phase != CallPhase::outgoingRinging) co_return;
    if (unreadable) {
      // A record the server garbled says nothing about an answer: the ringing still ends.
      logger().w("[Call] Anruf " + callId + " nicht lesbar: " + errorTextForm(unreadable));
    } else if (fetched->isOk() && fetched->ok()->data.answeredByUserId) {
      logger().i("[Call] Angenommen, die Antwort steht noch aus – es wird weiter gewartet");
      armRingTimeout();
      co_return;
    }
  }
  logger().i("[Call] Niemand hat abgenommen – Anruf wird beendet");
  (void)hangUp();
}

}  // namespace varnel
