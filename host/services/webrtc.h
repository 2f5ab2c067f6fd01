#pragma once
// The host's WebRTC service over GStreamer webrtcbin and libnice: capture of microphone and
// camera (or test sources), peer connections with relay-only ICE through TURN, offers, answers,
// candidates, track switches, remote streams and connection states. App reaches it over the
// method channel "varnel/webrtc"; its events go out on "varnel/webrtc/events". Every GStreamer
// callback is handed to the Qt thread before it touches the service's state.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/plugin_registry.h"

namespace varnel::host {

namespace webrtc {
class WebRtcEngine;
}

struct WebRtcOptions {
  // Test sources (a tone and a test picture) instead of microphone and camera, and a silent
  // audio output. Without it a capture that asks for a missing device is refused.
  bool testMedia = false;
  // Whether a capture device of the class ("Audio/Source", "Video/Source") is present; empty:
  // GStreamer's device monitor says.
  std::function<bool(const std::string& deviceClass)> devicePresent;
  // When not empty, ICE uses only these local addresses (tests: "127.0.0.1").
  std::vector<std::string> localAddresses;
  // A connection that is not connected this long after both descriptions were set is failed.
  int connectTimeoutMs = 30000;
  // While connected, statistics are read this often; when no packet arrived for the stall time
  // the connection is reported failed (webrtcbin itself never fails a dead relay).
  int statsIntervalMs = 1000;
  int stallTimeoutMs = 10000;
  // Where events go; empty: the event channel.
  std::function<void(const engine::Json&)> eventSink;

  // The variables the test program varnel-driven takes testMedia ("1") and localAddresses
  // (comma-separated) from; the service itself never reads the environment.
  static constexpr const char* kTestMediaEnv = "VARNEL_WEBRTC_TEST_MEDIA";
  static constexpr const char* kLocalAddressesEnv = "VARNEL_WEBRTC_LOCAL_ADDRESSES";
};

class WebRtcHostService {
 public:
  explicit WebRtcHostService(WebRtcOptions options = {});
  ~WebRtcHostService();
  WebRtcHostService(const WebRtcHostService&) = delete;
  WebRtcHostService& operator=(const WebRtcHostService&) = delete;

  // One method call of the channel.
  Task<engine::Json> handle(const std::string& method, const engine::Json& args);

  // What the service holds right now (diagnostics and tests).
  size_t peerConnectionCount() const;
  size_t streamCount() const;
  bool hasPipeline() const;
  // The newest level (dB RMS) heard on a remote audio track, if any arrived.
  std::optional<double> remoteAudioLevel(const std::string& trackId) const;
  // GStreamer objects made by any instance and not finalized yet.
  static int liveGstObjects();
  static std::string describeLiveGstObjects();

  // For test programs only: the service registerWebRtc(registrar) makes afterwards captures from
  // test sources (testMedia) and gathers ICE on localAddresses alone (none: every address). The
  // shipping program never calls it, so nothing in a user's environment can make a call send a
  // test tone and picture as the user's sound and picture.
  static void setTestOptions(bool testMedia, std::vector<std::string> localAddresses);

 private:
  std::shared_ptr<webrtc::WebRtcEngine> m_engine;
};

void registerWebRtc(engine::PluginRegistrar& registrar);
void registerWebRtc(engine::PluginRegistrar& registrar, std::shared_ptr<WebRtcHostService> service);

}  // namespace varnel::host
