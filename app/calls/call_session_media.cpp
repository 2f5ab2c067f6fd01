// The media half of the call session: one peer connection per remote device over relay-only
// ICE, the local capture that all of them send, offers, answers and candidates as call signals,
// and the mute and camera switches.
#include <climits>
#include <exception>
#include <utility>

#include "core/errors.h"
#include "core/log_service.h"
#include "calls/call_session_internal.h"
#include "calls/call_session_service.h"
#include "calls/relay_candidates.h"
#include "storage/error_text.h"

namespace varnel {

namespace {

LogService& logger() { return LogService::instance(); }

using service::MediaStream;
using service::RtcIceCandidate;
using service::RtcPeerConnection;
using service::RtcSessionDescription;

nlohmann::json captureConstraints(bool video) {
  nlohmann::json constraints = nlohmann::json::object();
  constraints["audio"] = true;
  if (video) {
    constraints["video"] = {{"facingMode", "user"}};
  } else {
    constraints["video"] = false;
  }
  return constraints;
}

std::optional<std::string> optionalText(const OrderedJson& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw TypeError(std::string("\"") + key + "\" is not a string");
  return it->get<std::string>();
}

std::optional<int> optionalIndex(const OrderedJson& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_integer()) throw TypeError(std::string("\"") + key + "\" is not an int");
  const auto value = it->get<int64_t>();
  if (value < 0 || value > INT_MAX) throw TypeError(std::string("\"") + key + "\" is out of range");
  return static_cast<int>(value);
}

}  // namespace

CallPeer* CallSessionService::findPeer(const std::string& key) {
  for (auto& entry : m_peers) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

Task<void> CallSessionService::ensureLocalStream(bool video) {
  auto self = shared_from_this();
  if (m_localStream) co_return;
  const uint64_t generation = m_generation;
  std::shared_ptr<MediaStream> stream = co_await m_webrtc->getUserMedia(captureConstraints(video));
  if (m_generation != generation || m_ending) {
    // The call ended during the capture; the camera must not stay on for nobody.
    co_await stream->dispose();
    throw detail::CallEndedMeanwhile();
  }
  if (m_localStream) {
    // Another step of the same call captured first; one capture per call.
    co_await stream->dispose();
    co_return;
  }
  // The switches may have been flipped while the call was ringing, before there was a capture.
  for (const auto& track : stream->getAudioTracks()) track->setEnabled(!m_muted);
  for (const auto& track : stream->getVideoTracks()) track->setEnabled(m_videoEnabled);
  m_localStream = std::move(stream);
}

Task<void> CallSessionService::requireRelay() {
  auto self = shared_from_this();
  std::string reason;
  try {
    ApiResult<TurnCredentials> fetched = co_await m_api->getTurnCredentials();
    if (const auto* ok = fetched.ok()) {
      TurnCredentials& access = const_cast<TurnCredentials&>(ok->data);
      // Credentials the platform refuses are as good as none (see createPeerConnection).
      const bool usable = !access.urls.empty() && access.username.size() <= kMaxTurnCredentialBytes &&
                          access.password.size() <= kMaxTurnCredentialBytes;
      secureWipe(access.password);
      if (usable) co_return;
      reason = "keine verwendbaren Zugangsdaten";
    } else {
      reason = fetched.error()->message;
    }
  } catch (...) {
    reason = errorTextForm(std::current_exception());
  }
  logger().e("[Call] Kein TURN-Relay erreichbar: " + reason);
  throw RelayUnavailableError("Kein TURN-Relay erreichbar: " + reason);
}

Task<std::shared_ptr<RtcPeerConnection>> CallSessionService::createPeerConnection(
    std::string userId, std::string deviceId) {
  auto self = shared_from_this();
  const uint64_t generation = m_generation;

  std::optional<TurnCredentials> credentials;
  try {
    ApiResult<TurnCredentials> fetched = co_await m_api->getTurnCredentials();
    if (const auto* ok = fetched.ok()) {
      // One copy of the password is enough, and it goes as soon as the connection has it; the
      // result is this function's own.
      credentials = std::move(const_cast<TurnCredentials&>(ok->data));
      secureWipe(const_cast<TurnCredentials&>(ok->data).password);
    }
  } catch (...) {
    // A malformed answer is as good as none.
  }
  if (credentials && (credentials->username.size() > kMaxTurnCredentialBytes ||
                      credentials->password.size() > kMaxTurnCredentialBytes)) {
    // The platform would refuse the whole connection over them; without them the call at least
    // gets its connection, as when the server names no relay.
    secureWipe(credentials->password);
    credentials.reset();
  }
  nlohmann::json iceServers = nlohmann::json::array();
  if (credentials) {
    // URLs past those the platform takes would cost the whole connection, not just themselves.
    std::vector<std::string> urls = std::move(credentials->urls);
    if (urls.size() > kMaxTurnUrls) urls.resize(kMaxTurnUrls);
    iceServers.push_back({{"urls", std::move(urls)},
                          {"username", credentials->username},
                          {"credential", credentials->password}});
    secureWipe(credentials->password);
  } else {
    logger().e(
        "[Call] Keine TURN-Zugangsdaten erhalten – ICE wird vermutlich fehlschlagen "
        "(iceTransportPolicy=relay verlangt TURN)");
  }
  nlohmann::json configuration = nlohmann::json::object();
  configuration["iceServers"] = std::move(iceServers);
  configuration["iceTransportPolicy"] = "relay";
  configuration["sdpSemantics"] = "unified-plan";

  std::shared_ptr<RtcPeerConnection> connection =
      co_await m_webrtc->createPeerConnection(std::move(configuration));
  if (m_generation != generation || m_ending) {
    co_await connection->close();
    throw detail::CallEndedMeanwhile();
  }
  if (hasLeft(userId, deviceId)) {
    // The device hung up while its connection was being made: a peer stored now would outlive
    // its device and keep the call from ending when the others leave.
    co_await connection->close();
    throw detail::CallEndedMeanwhile();
  }

  const std::string key = peerKey(userId, deviceId);
  // Events of a connection that no longer belongs to its peer (replaced, closed at the end of
  // the call) are not this call's business any more.
  std::weak_ptr<CallSessionService> weak = weak_from_this();
  std::weak_ptr<RtcPeerConnection> weakConnection = connection;
  connection->onIceCandidate = [weak, userId, deviceId](const RtcIceCandidate& candidate) {
    if (!candidate.candidate) return;
    // Only the relay's address leaves this device.
    if (!calls::isRelayCandidate(*candidate.candidate)) {
      logger().d("[Call] Eigener ICE-Kandidat ohne Relay verworfen (" +
                 std::string(calls::candidateType(*candidate.candidate)) + ")");
      return;
    }
    if (auto session = weak.lock()) (void)session->sendIceCandidate(userId, deviceId, candidate);
  };
  connection->onTrack = [weak, weakConnection, key, userId, deviceId](
                            std::shared_ptr<service::MediaStreamTrack>,
                            std::vector<std::shared_ptr<MediaStream>> streams) {
    if (streams.empty()) return;
    auto session = weak.lock();
    auto live = weakConnection.lock();
    if (!session || !live) return;
    const CallPeer* peer = session->findPeer(key);
    if (!peer || peer->connection != live) return;
    if (session->m_callbacks.onRemoteStream) {
      session->m_callbacks.onRemoteStream(userId, deviceId, streams.front());
    }
  };
  connection->onConnectionState = [weak, weakConnection, key](const std::string& state) {
    auto session = weak.lock();
    auto live = weakConnection.lock();
    if (session && live) session->onConnectionState(key, live, state);
  };

  std::shared_ptr<RtcPeerConnection> replaced;
  if (CallPeer* peer = findPeer(key)) {
    replaced = std::move(peer->connection);
    peer->connection = connection;
    // What the old connection was told (its remote description, the candidates drained into it)
    // is unknown to the new one: candidates from now on wait for its own description.
    peer->remoteDescriptionSet = false;
  } else {
    CallPeer created;
    created.userId = userId;
    created.deviceId = deviceId;
    created.connection = connection;
    m_peers.emplace_back(key, std::move(created));
  }
  if (replaced) co_await replaced->close();

  if (const std::shared_ptr<MediaStream> local = m_localStream) {
    for (const auto& track : local->getTracks()) co_await connection->addTrack(track, local);
  }
  // A hang-up while the old connection closed or the tracks were added took this one with it.
  if (hasLeft(userId, deviceId)) throw detail::CallEndedMeanwhile();
  co_return connection;
}

Task<void> CallSessionService::createPeerAndOffer(std::string userId, std::string deviceId) {
  auto self = shared_from_this();
  const std::shared_ptr<RtcPeerConnection> connection =
      co_await createPeerConnection(userId, deviceId);
  const RtcSessionDescription offer = co_await connection->createOffer();
  co_await connection->setLocalDescription(offer);
  OrderedJson body = OrderedJson::object();
  body["sdp"] = calls::withoutNonRelayCandidates(offer.sdp);
  co_await sendSignal(userId, deviceId, CallSignalKind::offer, m_call ? m_call->id : "",
                      std::move(body));
}

Task<void> CallSessionService::applyRemoteOffer(std::string userId, std::string deviceId,
                                                std::string sdp, std::string callId) {
  auto self = shared_from_this();
  const std::string key = peerKey(userId, deviceId);
  std::shared_ptr<RtcPeerConnection> connection;
  if (const CallPeer* peer = findPeer(key)) connection = peer->connection;
  if (!connection) connection = co_await createPeerConnection(userId, deviceId);
  co_await connection->setRemoteDescription(
      RtcSessionDescription{calls::withoutNonRelayCandidates(sdp), "offer"});
  // The device hung up meanwhile: it waits for no answer.
  if (hasLeft(userId, deviceId)) throw detail::CallEndedMeanwhile();
  // The queue belongs to whichever connection the peer holds now; one that replaced this one
  // has no remote description yet.
  if (CallPeer* peer = findPeer(key); peer && peer->connection == connection) {
    peer->remoteDescriptionSet = true;
    co_await drainPendingCandidates(key);
  }
  const RtcSessionDescription answer = co_await connection->createAnswer();
  co_await connection->setLocalDescription(answer);
  OrderedJson body = OrderedJson::object();
  body["sdp"] = calls::withoutNonRelayCandidates(answer.sdp);
  co_await sendSignal(userId, deviceId, CallSignalKind::answer, std::move(callId), std::move(body));
}

Task<void> CallSessionService::applyRemoteAnswer(std::string userId, std::string deviceId,
                                                 std::string sdp) {
  auto self = shared_from_this();
  const std::string key = peerKey(userId, deviceId);
  const CallPeer* peer = findPeer(key);
  if (!peer || !peer->connection) co_return;
  const std::shared_ptr<RtcPeerConnection> connection = peer->connection;
  co_await connection->setRemoteDescription(
      RtcSessionDescription{calls::withoutNonRelayCandidates(sdp), "answer"});
  if (CallPeer* again = findPeer(key); again && again->connection == connection) {
    again->remoteDescriptionSet = true;
    co_await drainPendingCandidates(key);
  }
}

Task<void> CallSessionService::onIceCandidate(std::string fromUserId, std::string fromDeviceId,
                                              CallSignalPayload payload) {
  auto self = shared_from_this();
  RtcIceCandidate candidate;
  candidate.candidate = optionalText(payload.body, "candidate");
  candidate.sdpMid = optionalText(payload.body, "sdp_mid");
  candidate.sdpMLineIndex = optionalIndex(payload.body, "sdp_m_line_index");
  if (!isCurrentCall(payload.callId) || !isParty(fromUserId, fromDeviceId)) {
    logger().d("[Call] " + payload.kind.toString() + " von " + fromUserId + "/" + fromDeviceId +
               " ignoriert (Anruf " + payload.callId + ")");
    co_return;
  }
  // A peer that offers its own or a reflexive address gets no direct path: relay or nothing.
  if (candidate.candidate && !candidate.candidate->empty() &&
      !calls::isRelayCandidate(*candidate.candidate)) {
    logger().d("[Call] ICE-Kandidat ohne Relay von " + fromUserId + "/" + fromDeviceId +
               " verworfen (" + std::string(calls::candidateType(*candidate.candidate)) + ")");
    co_return;
  }
  const std::string key = peerKey(fromUserId, fromDeviceId);
  CallPeer* peer = findPeer(key);
  if (!peer || !peer->remoteDescriptionSet) {
    if (!peer) {
      CallPeer placeholder;
      placeholder.userId = fromUserId;
      placeholder.deviceId = fromDeviceId;
      m_peers.emplace_back(key, std::move(placeholder));
      peer = &m_peers.back().second;
    }
    if (peer->pendingCandidates.size() >= kMaxPendingCandidates) {
      logger().w("[Call] Zu viele ICE-Kandidaten von " + key + " vor der Beschreibung – verworfen");
      co_return;
    }
    peer->pendingCandidates.push_back(std::move(candidate));
    co_return;
  }
  const std::shared_ptr<RtcPeerConnection> connection = peer->connection;
  if (connection) co_await connection->addIceCandidate(std::move(candidate));
}

Task<void> CallSessionService::drainPendingCandidates(std::string key) {
  auto self = shared_from_this();
  CallPeer* peer = findPeer(key);
  if (!peer) co_return;
  std::vector<RtcIceCandidate> queued = std::move(peer->pendingCandidates);
  peer->pendingCandidates.clear();
  const std::shared_ptr<RtcPeerConnection> connection = peer->connection;
  if (!connection) co_return;
  // The drain runs inside taking an offer or answer: one candidate the platform refuses must not
  // cost the description, and with it the call, nor the candidates behind it.
  for (RtcIceCandidate& candidate : queued) {
    std::exception_ptr refused;
    try {
      co_await connection->addIceCandidate(std::move(candidate));
    } catch (...) {
      refused = std::current_exception();
    }
    if (refused) {
      logger().w("[Call] ICE-Kandidat von " + key + " abgelehnt: " + errorTextForm(refused));
    }
  }
}

Task<void> CallSessionService::sendIceCandidate(std::string userId, std::string deviceId,
                                                RtcIceCandidate candidate) {
  auto self = shared_from_this();
  OrderedJson body = OrderedJson::object();
  body["candidate"] = *candidate.candidate;
  body["sdp_mid"] = candidate.sdpMid ? OrderedJson(*candidate.sdpMid) : OrderedJson(nullptr);
  body["sdp_m_line_index"] =
      candidate.sdpMLineIndex ? OrderedJson(*candidate.sdpMLineIndex) : OrderedJson(nullptr);
  std::exception_ptr failure;
  try {
    co_await sendSignal(userId, deviceId, CallSignalKind::iceCandidate, m_call ? m_call->id : "",
                        std::move(body));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    logger().w("[Call] ICE-Kandidat an " + userId + "/" + deviceId +
               " nicht zustellbar: " + errorTextForm(failure));
  }
}

void CallSessionService::onConnectionState(const std::string& key,
                                           const std::shared_ptr<RtcPeerConnection>& connection,
                                           const std::string& state) {
  const CallPeer* peer = findPeer(key);
  if (!peer || peer->connection != connection || m_ending) return;
  if (state == "connected") {
    if (m_phase != CallPhase::active) setPhase(CallPhase::active);
  } else if (state == "failed") {
    logger().w("[Call] Verbindung zu " + peer->userId + "/" + peer->deviceId + " fehlgeschlagen");
    // Nothing restarts it: the call ends (or, among several peers, loses this one) at once
    // instead of showing "connecting" for good.
    (void)peerFailed(key);
  }
}

void CallSessionService::toggleMute() {
  m_muted = !m_muted;
  if (!m_localStream) return;
  for (const auto& track : m_localStream->getAudioTracks()) track->setEnabled(!m_muted);
}

void CallSessionService::toggleVideo() {
  m_videoEnabled = !m_videoEnabled;
  if (!m_localStream) return;
  for (const auto& track : m_localStream->getVideoTracks()) track->setEnabled(m_videoEnabled);
}

}  // namespace varnel
