#pragma once
// The inner objects of the WebRTC service. They live on the Qt thread; GStreamer threads only
// read the immutable PeerShared and post to the Qt thread.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <QTimer>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/async/task.h"
#include "core/async/task_scope.h"
#include "host/services/webrtc.h"
#include "host/services/webrtc_support.h"

namespace varnel::host::webrtc {

class WebRtcEngine;

// Hands the sample's BGRx frame to the texture registry (when `on`); any streaming thread.
GstFlowReturn publishFrame(GstAppSink* sink, const std::string& textureId, bool on);

struct LocalTrack {
  std::string id;
  std::string kind;  // "audio" or "video"
  bool enabled = true;
  GstElement* gate = nullptr;  // volume (audio) or videobalance (video)
  GstElement* tee = nullptr;
  // Read by the preview sink's streaming thread: a disposed capture publishes no more frames.
  std::shared_ptr<std::atomic<bool>> previewOn;
};

struct LocalStream {
  std::string id;
  std::vector<LocalTrack> tracks;
  std::vector<GstElement*> elements;  // children of the pipeline, in link order
};

// What GStreamer threads of one peer connection may read.
struct PeerShared {
  int64_t id = 0;
  std::weak_ptr<WebRtcEngine> engine;
  GstElement* bin = nullptr;  // the connection's bin; alive as long as its webrtcbin
  bool silentAudio = false;
  std::atomic<bool> closing{false};
};

class Peer {
 public:
  Peer(WebRtcEngine& engine, int64_t id, const Json& configuration);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  int64_t id() const { return m_id; }
  bool closed() const { return m_closed; }

  // Feeds the track into the connection.
  Task<void> addTrack(const LocalTrack& track, const std::string& streamId);
  Task<Json> createOffer();
  Task<Json> createAnswer();
  Task<void> setLocalDescription(const Json& description);
  Task<void> setRemoteDescription(const Json& description);
  void addIceCandidate(const Json& candidate);
  Task<Json> getStats();
  // Idempotent; releases every GStreamer object of the connection.
  void close();
  // The local stream of this track goes away: stop feeding it into the connection.
  void detachTrack(const std::string& trackId);
  // Remote streams of this connection, with their track ids.
  const std::map<std::string, std::set<std::string>>& remoteStreams() const {
    return m_remoteStreams;
  }

  // Events from GStreamer, already on the Qt thread.
  void onLocalCandidate(unsigned mline, const std::string& candidate);
  void onGatheringComplete();
  void onConnectionState(const std::string& state);
  void onPipelineError(const std::string& message);

 private:
  struct Sender {
    std::string trackId;
    GstElement* tee = nullptr;
    GstPad* teePad = nullptr;  // owned reference of the tee's request pad
  };

  Task<std::shared_ptr<const GstStructure>> request(const char* signal, gpointer argument);
  Task<Json> createDescription(bool offer);
  void report(const std::string& state);
  void announceRemoteTracks();
  void startConnectTimer();
  void startStatsWatch();
  static Task<void> pollStats(std::shared_ptr<Peer> peer);
  void onStats(const Json& stats);
  void logCandidatePair(const Json& stats);
  void checkStall();
  void releaseSender(Sender& s);
  void releaseAgent();
  void requireOpen() const;

  WebRtcEngine& m_engine;
  int64_t m_id;
  std::shared_ptr<PeerShared> m_shared;
  GstElement* m_bin = nullptr;     // owned reference
  GstElement* m_webrtc = nullptr;  // owned reference
  std::vector<Sender> m_senders;
  std::vector<gulong> m_handlers;
  bool m_closed = false;
  bool m_relayOnly = false;

  SdpMessagePtr m_localSdp;
  SdpMessagePtr m_remoteSdp;
  bool m_localSet = false;
  bool m_remoteSet = false;
  std::string m_state = "new";
  bool m_failedByWatch = false;
  // The candidate pair that carries the media has been logged once.
  bool m_pairLogged = false;

  std::set<std::string> m_announcedTracks;
  std::map<std::string, std::set<std::string>> m_remoteStreams;

  std::unique_ptr<QTimer> m_connectTimer;
  std::unique_ptr<QTimer> m_statsTimer;
  bool m_statsPending = false;
  uint64_t m_lastPackets = 0;
  std::chrono::steady_clock::time_point m_lastGrowth;
  // The statistics request under way. It holds this connection, and its answer is posted from
  // webrtcbin's thread, so a close tears it down: an answer the loop never delivers would
  // otherwise keep the connection for as long as the process runs.
  async::TaskScope m_statsPoll;
};

class WebRtcEngine : public std::enable_shared_from_this<WebRtcEngine> {
 public:
  explicit WebRtcEngine(WebRtcOptions options);
  ~WebRtcEngine();

  Task<Json> handle(std::string method, Json args);

  const WebRtcOptions& options() const { return m_options; }
  void sendEvent(const Json& event);
  // The one pipeline of every capture and connection, made on first use.
  GstElement* pipeline();
  void releasePipelineIfIdle();
  // The peer, when it is still open; for events that GStreamer posted.
  std::shared_ptr<Peer> peer(int64_t id) const;

  size_t peerCount() const { return m_peers.size(); }
  size_t streamCount() const { return m_streams.size(); }
  bool hasPipeline() const { return m_pipeline != nullptr; }
  std::optional<double> audioLevel(const std::string& trackId) const;
  // A level measured before its connection closed can arrive after: it is dropped then.
  void noteAudioLevel(const std::string& trackId, double db);
  void forgetAudioLevel(const std::string& trackId) { m_levels.erase(trackId); }

  void onBusError(const std::string& path, const std::string& message);

 private:
  Json getUserMedia(const Json& constraints);
  void addAudioCapture(LocalStream& stream, bool testSource);
  void addVideoCapture(LocalStream& stream, bool testSource);
  void disposeStream(const std::string& id);
  void setTrackEnabled(const std::string& id, bool enabled);
  std::shared_ptr<Peer> requirePeer(const Json& args) const;
  void closeAll();

  WebRtcOptions m_options;
  GstElement* m_pipeline = nullptr;
  std::map<std::string, std::unique_ptr<LocalStream>> m_streams;
  std::map<int64_t, std::shared_ptr<Peer>> m_peers;
  std::map<std::string, double> m_levels;
};

}  // namespace varnel::host::webrtc
