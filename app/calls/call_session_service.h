#pragma once
// One call at a time on this device: placing it, the end-to-end encrypted call signals that drive
// it, the user's answers, the peer connections and the local capture, and the end. A group call
// is a star around the caller: every device that accepts connects to the caller's device only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/task.h"
#include "core/async/timers.h"
#include "core/encoding.h"
#include "core/errors.h"
#include "core/json.h"
#include "crypto/call_signal.h"
#include "models/call.h"
#include "server/api_result.h"
#include "calls/webrtc.h"

namespace varnel {

class CallApiService;
class CallSignalingClient;
class E2eeService;

enum class CallPhase { idle, outgoingRinging, incomingRinging, connecting, active, ended };
// "CallPhase." followed by the value's name.
std::string toString(CallPhase phase);

enum class CallEndReason { hangup, declined, failed, answeredElsewhere };
// "CallEndReason." followed by the value's name.
std::string toString(CallEndReason reason);

// The server gives no access to a relay: calls go through the relay only, so a call placed now
// could ring but never connect.
class RelayUnavailableError : public StateError {
 public:
  using StateError::StateError;
};

// One device that a call is placed to.
struct CallTarget {
  std::string deviceId;
  std::string userId;
  bool operator==(const CallTarget&) const = default;
};

// One remote device in the call. Without a connection it is a placeholder that only holds the
// candidates which arrived before the offer.
struct CallPeer {
  std::string userId;
  std::string deviceId;
  std::shared_ptr<service::RtcPeerConnection> connection;
  std::vector<service::RtcIceCandidate> pendingCandidates;
  bool remoteDescriptionSet = false;
};

// What the session uses of the server's call resources. The production one forwards to
// CallApiService; tests put an in-process server behind it.
class CallSessionApi {
 public:
  virtual ~CallSessionApi() = default;
  virtual Task<ApiResult<Call>> createCall(std::string callerDeviceId, std::string chatId,
                                           std::string kind) = 0;
  virtual Task<ApiResult<Call>> getCall(std::string callId) = 0;
  virtual Task<ApiResult<Call>> answer(std::string callId, std::string deviceId) = 0;
  virtual Task<ApiResult<OrderedJson>> endCall(std::string callId, std::string reason) = 0;
  virtual Task<ApiResult<std::vector<CallSignal>>> popSignals(std::string callId,
                                                              std::string deviceId) = 0;
  virtual Task<ApiResult<OrderedJson>> sendSignals(std::string callId, std::string fromDeviceId,
                                                   std::vector<OrderedJson> envelopes) = 0;
  virtual Task<ApiResult<TurnCredentials>> getTurnCredentials() = 0;

  static std::shared_ptr<CallSessionApi> over(std::shared_ptr<CallApiService> api);
};

// What the session uses of the encryption service: the pairwise sessions that carry signals.
class CallSignalCrypto {
 public:
  virtual ~CallSignalCrypto() = default;
  virtual std::optional<std::string> currentUserId() const = 0;
  // The per-device envelope, in a crypto transaction of its own.
  virtual Task<OrderedJson> encryptCallSignal(Bytes plaintext, std::string peerDeviceId,
                                              std::string peerUserId) = 0;
  // Inside a crypto transaction; refuses senders whose trust does not allow them.
  virtual Task<Bytes> decryptCallSignal(CallSignal signal) = 0;
  virtual Task<std::vector<std::string>> ensureSessionsForAllDevices(
      std::string userId, std::optional<std::string> excludeDeviceId) = 0;
  // Whether signals can be decrypted now; right after a sign-in the keys may still be loading.
  virtual bool ready() const { return true; }

  static std::shared_ptr<CallSignalCrypto> over(std::shared_ptr<E2eeService> e2ee);
};

class CallSessionService : public std::enable_shared_from_this<CallSessionService> {
 public:
  using DeviceIdSource = std::function<Task<std::string>()>;

  struct Callbacks {
    std::function<void(CallPhase)> onPhase;
    std::function<void(const std::string& userId, const std::string& deviceId,
                       std::shared_ptr<service::MediaStream> stream)>
        onRemoteStream;
    std::function<void(CallEndReason)> onEnd;
  };

  // A call that nobody answers stops ringing after this long, on both sides.
  static constexpr int64_t kRingTimeoutMs = 60'000;
  // A call whose media is still not connected this long after it began connecting ends as
  // failed. The platform gives up on the relay after 30 s and reports the failure itself; this
  // holds also when it never says anything.
  static constexpr int64_t kConnectTimeoutMs = 45'000;
  // How long a lock or a logout waits for the hang-up to reach the server before the keys go.
  static constexpr int64_t kLeaveBoundMs = 5'000;
  // Early candidates kept per placeholder peer; a peer that sends more before its offer is
  // misbehaving and the rest are dropped.
  static constexpr size_t kMaxPendingCandidates = 64;
  // Longest encrypted fields of a listed signal that are decoded before decryption.
  static constexpr size_t kMaxKemCiphertextChars = 4096;
  // What the platform's WebRTC service takes of one relay server: it refuses a connection whose
  // server names more URLs or carries a longer user name or password (counted in bytes).
  static constexpr size_t kMaxTurnUrls = 8;
  static constexpr size_t kMaxTurnCredentialBytes = 1024;

  // Over the app's services. signaling may be null (nothing is tracked then).
  static std::shared_ptr<CallSessionService> create(
      std::shared_ptr<E2eeService> e2ee, std::shared_ptr<CallApiService> api,
      std::shared_ptr<CallSignalingClient> signaling, DeviceIdSource deviceId,
      std::shared_ptr<service::WebRtcService> webrtc, Callbacks callbacks,
      std::shared_ptr<async::Timers> timers = async::Timers::qt());
  // Over any implementation of the two seams.
  static std::shared_ptr<CallSessionService> create(
      std::shared_ptr<CallSignalCrypto> crypto, std::shared_ptr<CallSessionApi> api,
      std::shared_ptr<CallSignalingClient> signaling, DeviceIdSource deviceId,
      std::shared_ptr<service::WebRtcService> webrtc, Callbacks callbacks,
      std::shared_ptr<async::Timers> timers = async::Timers::qt());

  ~CallSessionService();
  CallSessionService(const CallSessionService&) = delete;
  CallSessionService& operator=(const CallSessionService&) = delete;

  // Places a call; completes when the invitations are posted. StateError while another call
  // runs or when the server refuses the call, RelayUnavailableError (before the call exists)
  // when the server names no usable relay; after the call exists any failure ends it (server
  // and here) and reaches the caller.
  Task<void> startCall(std::string chatId, std::string kind, std::vector<CallTarget> targets);
  // Fetches and processes the signals waiting for this device in that call (the wake-up hook).
  Task<void> handleHint(std::string callId);
  Task<void> accept();
  Task<void> decline();
  Task<void> hangUp();
  void toggleMute();
  void toggleVideo();

  // For a lock or a logout: wake-ups are ignored from now on, the signalling client stops, a
  // ringing invitation stops ringing here and a call in progress is hung up.
  Task<void> suspend();
  // suspend(), waited for at most boundMs: a server that does not answer must not hold up a
  // lock or a logout, and the hang-up, once encrypted, still goes out on its own.
  Task<void> suspendWithin(int64_t boundMs = kLeaveBoundMs);
  // For a session that is being replaced: like suspend(), but the signalling client, which the
  // next session may share, keeps running.
  Task<void> abandon();
  // After an unlock or a login: wake-ups are processed again and the signalling client runs.
  void resume();
  bool suspended() const { return m_suspended; }

  CallPhase phase() const { return m_phase; }
  // This device placed the call in progress.
  bool isCaller() const { return m_isCaller; }
  const std::optional<Call>& call() const { return m_call; }
  const std::shared_ptr<service::MediaStream>& localStream() const { return m_localStream; }
  bool muted() const { return m_muted; }
  bool videoEnabled() const { return m_videoEnabled; }
  // Peers in insertion order, keyed user id + "|" + device id.
  const std::vector<std::pair<std::string, CallPeer>>& peers() const { return m_peers; }

 private:
  CallSessionService(std::shared_ptr<CallSignalCrypto> crypto, std::shared_ptr<CallSessionApi> api,
                     std::shared_ptr<CallSignalingClient> signaling, DeviceIdSource deviceId,
                     std::shared_ptr<service::WebRtcService> webrtc, Callbacks callbacks,
                     std::shared_ptr<async::Timers> timers);

  // --- Signals
  // While the keys are not ready the signals stay on the server, which hands each out once:
  // the hint is taken up again a little later.
  static constexpr int64_t kHintRetryMs = 500;
  static constexpr int kHintRetries = 40;
  static constexpr size_t kMaxHintRetryTimers = 256;
  Task<void> handleHintAgain(std::string callId, int retriesLeft);
  Task<void> processSignal(CallSignal signal);
  Task<void> dispatch(std::string fromUserId, std::string fromDeviceId, CallSignalPayload payload);
  Task<void> onInvite(std::string fromUserId, std::string fromDeviceId, CallSignalPayload payload);
  Task<void> onOffer(std::string fromUserId, std::string fromDeviceId, CallSignalPayload payload);
  Task<void> onAnswer(std::string fromUserId, std::string fromDeviceId, CallSignalPayload payload);
  Task<void> onIceCandidate(std::string fromUserId, std::string fromDeviceId,
                            CallSignalPayload payload);
  // how: the wire value of the signal by which the device left ("hangup", "decline", "busy").
  Task<void> onRemoteLeft(std::string fromUserId, std::string fromDeviceId,
                          CallEndReason reason = CallEndReason::hangup, std::string how = "");
  Task<void> onOwnDeviceAnswered(std::string fromUserId, std::string fromDeviceId);
  // The payload names the call in progress here.
  bool isCurrentCall(const std::string& callId) const;
  // The sender takes part in the call in progress: the caller's device, an invited device or
  // a device with a peer, unless it left.
  bool isParty(const std::string& userId, const std::string& deviceId) const;
  bool isInvited(const std::string& userId, const std::string& deviceId) const;
  // The device hung up, declined or was busy in the call in progress.
  bool hasLeft(const std::string& userId, const std::string& deviceId) const;
  // Some device this one invited has not left: its ring goes on.
  bool stillRinging() const;

  Task<void> sendSignal(std::string userId, std::string deviceId, CallSignalKind kind,
                        std::string callId, OrderedJson body = OrderedJson::object(),
                        bool toAllOwnDevices = false,
                        std::optional<std::string> resourceCallId = std::nullopt);
  // Posts one batch to the signals resource of resourceCallId.
  Task<void> sendSignals(std::vector<OrderedJson> envelopes,
                         std::optional<std::string> resourceCallId);
  // Hangup to every invited device not among toldKeys; each failure costs only that device.
  Task<void> tellUnjoinedTargets(std::string callId, std::vector<std::string> toldKeys);
  // Never fails: the other own devices' refusal costs only their ring.
  Task<void> cancelRingOnOwnDevices(std::string callId);
  // Tells every device of the call that this one leaves, ends the call on the server and here.
  // For a failure the hangups say so, so that the peers show the failure too.
  Task<void> leave(CallEndReason reason);
  // One peer's connection failed: with other peers left only that device is dropped.
  Task<void> peerFailed(std::string key);
  void armConnectTimeout();
  Task<void> finish(CallEndReason reason);
  void setPhase(CallPhase phase);
  void armRingTimeout();
  void ringTimedOut(uint64_t generation);
  Task<void> callerRingTimedOut(uint64_t generation);

  // --- Media (call_session_media.cpp)
  // RelayUnavailableError unless the server hands out relay access that the platform takes.
  Task<void> requireRelay();
  Task<void> ensureLocalStream(bool video);
  Task<std::shared_ptr<service::RtcPeerConnection>> createPeerConnection(std::string userId,
                                                                         std::string deviceId);
  Task<void> createPeerAndOffer(std::string userId, std::string deviceId);
  Task<void> applyRemoteOffer(std::string userId, std::string deviceId, std::string sdp,
                              std::string callId);
  Task<void> applyRemoteAnswer(std::string userId, std::string deviceId, std::string sdp);
  Task<void> drainPendingCandidates(std::string key);
  Task<void> sendIceCandidate(std::string userId, std::string deviceId,
                              service::RtcIceCandidate candidate);
  void onConnectionState(const std::string& key,
                         const std::shared_ptr<service::RtcPeerConnection>& connection,
                         const std::string& state);
  CallPeer* findPeer(const std::string& key);

  static std::string peerKey(const std::string& userId, const std::string& deviceId) {
    return userId + "|" + deviceId;
  }

  std::shared_ptr<CallSignalCrypto> m_crypto;
  std::shared_ptr<CallSessionApi> m_api;
  std::shared_ptr<CallSignalingClient> m_signaling;
  DeviceIdSource m_deviceId;
  std::shared_ptr<service::WebRtcService> m_webrtc;
  Callbacks m_callbacks;
  std::shared_ptr<async::Timers> m_timers;

  CallPhase m_phase = CallPhase::idle;
  std::optional<Call> m_call;
  std::shared_ptr<service::MediaStream> m_localStream;
  std::vector<std::pair<std::string, CallPeer>> m_peers;
  int64_t m_seq = 0;
  bool m_muted = false;
  bool m_videoEnabled = true;

  // The devices this device invited, while it is the caller of the call in progress.
  std::vector<CallTarget> m_invited;
  // Peer keys of the devices that left the call in progress. A device stays invited after it
  // left, and its signals still under way (an offer waiting for its connection, a late
  // candidate) must not bring back a peer that would keep the call from ending.
  std::vector<std::string> m_departed;
  bool m_isCaller = false;
  // The server took this device's answer: from then on its end concerns the caller too, even
  // while the capture still starts and the phase still says ringing.
  bool m_answerTaken = false;
  // The user accepted and the server is taking the answer: the ringing must not time out under
  // it.
  bool m_accepting = false;
  // The caller's ring time-out already waited once for an answer the server said was coming.
  bool m_answerGraceUsed = false;
  // A hang-up is telling the devices; a second one waits for nothing and adds nothing.
  bool m_hangingUp = false;
  // Counts calls: work that awaited across the end of its call must not touch the next one.
  uint64_t m_generation = 0;
  // The end sequence is releasing the call; nothing else may end or change it meanwhile.
  bool m_ending = false;
  bool m_suspended = false;
  std::unique_ptr<async::TimerHandle> m_ringTimer;
  std::unique_ptr<async::TimerHandle> m_connectTimer;
  std::vector<std::unique_ptr<async::TimerHandle>> m_hintRetries;
};

}  // namespace varnel
