/*
 * Turns the reports of one call session into the UI state the call screens watch, and passes the
 * user's actions to that session. Both constructors end in wire(), which creates the session with
 * callbacks for phase, remote stream and end, and hooks the signaling client's wake-up to it.
 * Starting, accepting, declining and hanging up set no state here; what they cause comes back
 * through those callbacks. Mute and video are read back from the session right after the toggle.
 * On disposal the subscriptions go first, then the session is abandoned.
 */
#include "ui/state/call_ui_notifier.h"

#include "calls/call_api_service.h"
#include "calls/call_signaling_client.h"
#include "e2ee/e2ee_service.h"

namespace varnel::ui {

namespace {

class UnavailableWebRtc final : public service::WebRtcService {
 public:
  Task<std::shared_ptr<service::MediaStream>> getUserMedia(nlohmann::json) override {
    // The co_return after the throw is never reached, but it makes this function a coroutine. The
    // error therefore ends up in the returned task and reaches whoever awaits it; without that
    // line it would be thrown straight at the caller.
    throw service::WebRtcError("unavailable", "WebRTC ist auf diesem Gerät nicht verfügbar");
    co_return nullptr;
  }
  Task<std::shared_ptr<service::RtcPeerConnection>> createPeerConnection(nlohmann::json) override {
    throw service::WebRtcError("unavailable", "WebRTC ist auf diesem Gerät nicht verfügbar");
    co_return nullptr;
  }
};

}  // namespace

// An empty field in the change means "keep the old value", so a copy can replace the call or the
// end reason but never clear them. Clearing takes a fresh CallUiState, as applyPhase does. An
// engaged but empty stream list does replace the old one.
CallUiState CallUiState::copyWith(CallUiStateChange change) const {
  CallUiState next = *this;
  if (change.call) next.call = std::move(change.call);
  if (change.lastEndReason) next.lastEndReason = change.lastEndReason;
  if (change.muted) next.muted = *change.muted;
  if (change.phase) next.phase = *change.phase;
  if (change.remoteStreams) next.remoteStreams = std::move(*change.remoteStreams);
  if (change.videoEnabled) next.videoEnabled = *change.videoEnabled;
  return next;
}

std::shared_ptr<service::WebRtcService> unavailableWebRtcService() {
  return std::make_shared<UnavailableWebRtc>();
}

CallUiNotifier::CallUiNotifier(std::shared_ptr<CallApiService> api, DeviceIdSource deviceId,
                               std::shared_ptr<E2eeService> e2ee,
                               std::shared_ptr<CallSignalingClient> signaling,
                               std::shared_ptr<service::WebRtcService> webrtc,
                               std::shared_ptr<async::Timers> timers)
    : StateNotifier<CallUiState>(CallUiState{}) {
  // Wraps the two services in the narrower interfaces the session works with; the other
  // constructor takes these directly.
  wire(CallSignalCrypto::over(std::move(e2ee)), CallSessionApi::over(std::move(api)),
       std::move(signaling), std::move(deviceId), std::move(webrtc), std::move(timers));
}

CallUiNotifier::CallUiNotifier(std::shared_ptr<CallSessionApi> api, DeviceIdSource deviceId,
                               std::shared_ptr<CallSignalCrypto> crypto,
                               std::shared_ptr<CallSignalingClient> signaling,
                               std::shared_ptr<service::WebRtcService> webrtc,
                               std::shared_ptr<async::Timers> timers)
    : StateNotifier<CallUiState>(CallUiState{}) {
  wire(std::move(crypto), std::move(api), std::move(signaling), std::move(deviceId),
       std::move(webrtc), std::move(timers));
}

CallUiNotifier::~CallUiNotifier() { *m_alive = false; }

void CallUiNotifier::wire(std::shared_ptr<CallSignalCrypto> crypto,
                          std::shared_ptr<CallSessionApi> api,
                          std::shared_ptr<CallSignalingClient> signaling, DeviceIdSource deviceId,
                          std::shared_ptr<service::WebRtcService> webrtc,
                          std::shared_ptr<async::Timers> timers) {
  // The session may outlive this holder in work still suspended inside it; its reports then go
  // nowhere.
  std::weak_ptr<bool> alive = m_alive;
  CallSessionService::Callbacks callbacks;
  callbacks.onPhase = [this, alive](CallPhase phase) {
    if (alive.lock()) applyPhase(phase);
  };
  callbacks.onRemoteStream = [this, alive](const std::string& userId, const std::string& deviceId,
                                           std::shared_ptr<service::MediaStream> stream) {
    if (alive.lock()) onRemoteStream(userId, deviceId, std::move(stream));
  };
  callbacks.onEnd = [this, alive](CallEndReason reason) {
    if (alive.lock()) applyEnd(reason);
  };
  // signaling is copied here while the other arguments are moved, because the wake hook below
  // still needs it.
  m_service =
      CallSessionService::create(std::move(crypto), std::move(api), signaling, std::move(deviceId),
                                 std::move(webrtc), std::move(callbacks), std::move(timers));
  if (signaling) {
    // Held weakly so that the hook in the signaling client does not keep the session alive; a hint
    // that arrives after the session is gone is ignored.
    std::weak_ptr<CallSessionService> session = m_service;
    signaling->setOnWake([session](const std::string& callId) {
      if (auto s = session.lock()) (void)s->handleHint(callId);
    });
  }
}

void CallUiNotifier::applyPhase(CallPhase phase) {
  CallUiStateChange change;
  change.phase = phase;
  change.call = m_service->call();
  setState(state().copyWith(std::move(change)));
  // The copy above cannot empty the call, so idle starts over from a default state, which also
  // drops the streams and the mute and video values. Only the end reason is carried across, so the
  // screen can still tell why the call ended.
  if (phase == CallPhase::idle) {
    CallUiState fresh;
    fresh.lastEndReason = state().lastEndReason;
    setState(std::move(fresh));
  }
}

void CallUiNotifier::onRemoteStream(const std::string& userId, const std::string& deviceId,
                                    std::shared_ptr<service::MediaStream> stream) {
  RemoteStreams streams = state().remoteStreams;
  // One entry per device, not per user: user "a" on devices "1" and "2" gives "a|1" and "a|2". A
  // second stream from "a|1" takes over the existing entry and keeps its place in the list.
  const std::string key = userId + "|" + deviceId;
  bool replaced = false;
  for (auto& entry : streams) {
    if (entry.first == key) {
      entry.second = stream;
      replaced = true;
    }
  }
  if (!replaced) streams.emplace_back(key, std::move(stream));
  CallUiStateChange change;
  change.remoteStreams = std::move(streams);
  setState(state().copyWith(std::move(change)));
}

void CallUiNotifier::applyEnd(CallEndReason reason) {
  CallUiStateChange change;
  change.lastEndReason = reason;
  setState(state().copyWith(std::move(change)));
}

Task<void> CallUiNotifier::startCall(std::string chatId, std::string kind,
                                     std::vector<CallTarget> targets) {
  return m_service->startCall(std::move(chatId), std::move(kind), std::move(targets));
}

Task<void> CallUiNotifier::accept() { return m_service->accept(); }

Task<void> CallUiNotifier::decline() { return m_service->decline(); }

Task<void> CallUiNotifier::hangUp() { return m_service->hangUp(); }

void CallUiNotifier::toggleMute() {
  m_service->toggleMute();
  CallUiStateChange change;
  // Taken from the session instead of flipping the UI's own value, so the two cannot drift apart
  // if the toggle has no effect.
  change.muted = m_service->muted();
  setState(state().copyWith(std::move(change)));
}

void CallUiNotifier::toggleVideo() {
  m_service->toggleVideo();
  CallUiStateChange change;
  change.videoEnabled = m_service->videoEnabled();
  setState(state().copyWith(std::move(change)));
}

Task<void> CallUiNotifier::suspendSignalling() { return m_service->suspendWithin(); }

void CallUiNotifier::resumeSignalling() { m_service->resume(); }

// Acts only when the wish differs from the session's present state, so repeating the same value
// does nothing. The suspension is not awaited.
void CallUiNotifier::setSignallingAllowed(bool allowed) {
  if (allowed && m_service->suspended()) {
    resumeSignalling();
  } else if (!allowed && !m_service->suspended()) {
    (void)suspendSignalling();
  }
}

void CallUiNotifier::keepSubscription(ProviderSubscription subscription) {
  m_subscriptions.push_back(std::move(subscription));
}

void CallUiNotifier::onDispose() {
  // The reports of the ending go to a holder nobody watches any more.
  *m_alive = false;
  m_subscriptions.clear();
  (void)m_service->abandon();
}

}  // namespace varnel::ui
