#pragma once
// The state holder through which the screens see and drive calls. It owns the one call session,
// turns the session's reports into immutable CallUiState values and installs the session as the
// wake-up hook of the signalling client. The root opens the incoming-call screen and postpones
// automatic locks from its phase; the chat view starts calls through it.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async/task.h"
#include "core/async/timers.h"
#include "models/call.h"
#include "calls/call_session_service.h"
#include "calls/webrtc.h"
#include "ui/provider_container.h"

namespace varnel {
class CallApiService;
class CallSignalingClient;
class E2eeService;
}  // namespace varnel

namespace varnel::ui {

// Remote media by user id + "|" + device id, in arrival order of the devices.
using RemoteStreams = std::vector<std::pair<std::string, std::shared_ptr<service::MediaStream>>>;

struct CallUiState;

// The fields copyWith replaces; a field not given (or given as none) keeps its old value.
struct CallUiStateChange {
  std::optional<Call> call;
  std::optional<CallEndReason> lastEndReason;
  std::optional<bool> muted;
  std::optional<CallPhase> phase;
  std::optional<RemoteStreams> remoteStreams;
  std::optional<bool> videoEnabled;
};

struct CallUiState {
  CallPhase phase = CallPhase::idle;
  std::optional<Call> call;
  RemoteStreams remoteStreams;
  bool muted = false;
  bool videoEnabled = true;
  // Why the last call ended; survives the return to idle.
  std::optional<CallEndReason> lastEndReason;

  CallUiState copyWith(CallUiStateChange change) const;
  bool operator==(const CallUiState&) const = default;
};

// The WebRTC service of a build without one: every operation fails with the code "unavailable".
std::shared_ptr<service::WebRtcService> unavailableWebRtcService();

class CallUiNotifier : public StateNotifier<CallUiState> {
 public:
  using DeviceIdSource = CallSessionService::DeviceIdSource;

  // Over the app's services, as the provider container builds it.
  CallUiNotifier(std::shared_ptr<CallApiService> api, DeviceIdSource deviceId,
                 std::shared_ptr<E2eeService> e2ee, std::shared_ptr<CallSignalingClient> signaling,
                 std::shared_ptr<service::WebRtcService> webrtc,
                 std::shared_ptr<async::Timers> timers = async::Timers::qt());
  // Over the session's seams (tests).
  CallUiNotifier(std::shared_ptr<CallSessionApi> api, DeviceIdSource deviceId,
                 std::shared_ptr<CallSignalCrypto> crypto,
                 std::shared_ptr<CallSignalingClient> signaling,
                 std::shared_ptr<service::WebRtcService> webrtc,
                 std::shared_ptr<async::Timers> timers = async::Timers::qt());
  ~CallUiNotifier() override;

  Task<void> startCall(std::string chatId, std::string kind, std::vector<CallTarget> targets);
  Task<void> accept();
  Task<void> decline();
  Task<void> hangUp();
  void toggleMute();
  void toggleVideo();

  // For every lock of the vault (automatic or immediate) and a logout: signalling stops,
  // wake-ups are ignored, a ringing invitation stops ringing here and a call in progress is hung
  // up, waited for at most CallSessionService::kLeaveBoundMs. The holder's provider does this by
  // itself when the vault-locked flag is set or the account stops being authenticated, which is
  // too late for the hangup: the logout (through its before-logout hook, which the provider
  // sets) and the immediate lock call it first, while the hangup can still be encrypted.
  Task<void> suspendSignalling();
  // After an unlock and a login (done by the provider when both hold again): wake-ups are
  // processed again and the signalling client runs.
  void resumeSignalling();
  // Suspends or resumes as needed; nothing when the session is already so.
  void setSignallingAllowed(bool allowed);
  // Kept until the holder is disposed (the provider's watch of the lock and the account).
  void keepSubscription(ProviderSubscription subscription);

  const std::shared_ptr<CallSessionService>& service() const { return m_service; }

 protected:
  // A holder that is replaced while a call runs ends that call: its session would otherwise
  // keep the capture and the connections with nobody to show or end them.
  void onDispose() override;

 private:
  void wire(std::shared_ptr<CallSignalCrypto> crypto, std::shared_ptr<CallSessionApi> api,
            std::shared_ptr<CallSignalingClient> signaling, DeviceIdSource deviceId,
            std::shared_ptr<service::WebRtcService> webrtc, std::shared_ptr<async::Timers> timers);
  void applyPhase(CallPhase phase);
  void onRemoteStream(const std::string& userId, const std::string& deviceId,
                      std::shared_ptr<service::MediaStream> stream);
  void applyEnd(CallEndReason reason);

  std::shared_ptr<CallSessionService> m_service;
  std::vector<ProviderSubscription> m_subscriptions;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace varnel::ui
