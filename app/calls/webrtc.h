#pragma once
// The calls' view of the platform's WebRTC service, named after the WebRTC standard operations.
// The production implementation speaks to the host's GStreamer service over the engine's
// channels; tests use an in-process stand-in. Every event is delivered on the app's event loop.
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/async/task.h"

namespace varnel::service {

// A refusal of the WebRTC service (no capture device, a rejected description, a closed
// connection). `code` is the service's own short code, `what()` its message.
class WebRtcError : public std::runtime_error {
 public:
  WebRtcError(std::string code, const std::string& message)
      : std::runtime_error(message), m_code(std::move(code)) {}
  const std::string& code() const { return m_code; }

 private:
  std::string m_code;
};

class MediaStreamTrack {
 public:
  virtual ~MediaStreamTrack() = default;
  virtual std::string id() const = 0;
  // "audio" or "video".
  virtual std::string kind() const = 0;
  virtual bool enabled() const = 0;
  virtual void setEnabled(bool enabled) = 0;
};

class MediaStream {
 public:
  virtual ~MediaStream() = default;
  virtual std::string id() const = 0;
  virtual std::vector<std::shared_ptr<MediaStreamTrack>> getTracks() const = 0;
  virtual std::vector<std::shared_ptr<MediaStreamTrack>> getAudioTracks() const = 0;
  virtual std::vector<std::shared_ptr<MediaStreamTrack>> getVideoTracks() const = 0;
  // Releases the capture (or the remote stream's renderer resources); the tracks are dead after.
  virtual async::Task<void> dispose() = 0;
};

struct RtcSessionDescription {
  std::string sdp;
  std::string type;  // "offer" or "answer"
};

struct RtcIceCandidate {
  std::optional<std::string> candidate;
  std::optional<std::string> sdpMid;
  std::optional<int> sdpMLineIndex;
};

class RtcPeerConnection {
 public:
  virtual ~RtcPeerConnection() = default;

  virtual async::Task<void> addTrack(std::shared_ptr<MediaStreamTrack> track,
                                     std::shared_ptr<MediaStream> stream) = 0;
  virtual async::Task<RtcSessionDescription> createOffer() = 0;
  virtual async::Task<RtcSessionDescription> createAnswer() = 0;
  virtual async::Task<void> setLocalDescription(RtcSessionDescription description) = 0;
  virtual async::Task<void> setRemoteDescription(RtcSessionDescription description) = 0;
  virtual async::Task<void> addIceCandidate(RtcIceCandidate candidate) = 0;
  virtual async::Task<void> close() = 0;

  // Events. Set before the first offer or answer; called on the app's event loop.
  std::function<void(const RtcIceCandidate&)> onIceCandidate;
  // One call per remote track with the streams it belongs to.
  std::function<void(std::shared_ptr<MediaStreamTrack>,
                     std::vector<std::shared_ptr<MediaStream>>)>
      onTrack;
  // "new", "connecting", "connected", "disconnected", "failed" or "closed".
  std::function<void(const std::string&)> onConnectionState;
};

class WebRtcService {
 public:
  virtual ~WebRtcService() = default;
  // constraints: {"audio": bool, "video": false | {"facingMode": "user"}}.
  virtual async::Task<std::shared_ptr<MediaStream>> getUserMedia(nlohmann::json constraints) = 0;
  // configuration: {"iceServers": [{"urls": [...], "username": ..., "credential": ...}],
  //                 "iceTransportPolicy": "relay", "sdpSemantics": "unified-plan"}.
  virtual async::Task<std::shared_ptr<RtcPeerConnection>> createPeerConnection(
      nlohmann::json configuration) = 0;
};

}  // namespace varnel::service
