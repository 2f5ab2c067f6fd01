#pragma once
// The WebRTC service of the platform, reached over the engine's channels: method calls on
// "varnel/webrtc", events from "varnel/webrtc/events" routed to their peer connection by id.
// Refusals of the platform arrive as WebRtcError with the platform's code.
#include <map>
#include <memory>

#include "engine/channels.h"
#include "calls/webrtc.h"

namespace varnel::service {

class ChannelPeerConnection;

class ChannelWebRtcService : public WebRtcService {
 public:
  ChannelWebRtcService();
  ~ChannelWebRtcService() override;
  ChannelWebRtcService(const ChannelWebRtcService&) = delete;
  ChannelWebRtcService& operator=(const ChannelWebRtcService&) = delete;

  Task<std::shared_ptr<MediaStream>> getUserMedia(nlohmann::json constraints) override;
  Task<std::shared_ptr<RtcPeerConnection>> createPeerConnection(
      nlohmann::json configuration) override;

  // The routing table of open connections; shared with the connections so a connection that
  // outlives the service still unregisters safely.
  struct Router {
    std::map<int64_t, std::weak_ptr<ChannelPeerConnection>> connections;
    engine::EventSubscription subscription;
    void dispatch(const engine::Json& event);
  };

 private:
  std::shared_ptr<Router> m_router;
};

}  // namespace varnel::service
