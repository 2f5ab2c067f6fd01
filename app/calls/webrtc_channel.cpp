// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include "calls/webrtc_channel.h"

#include "core/log_service.h"
#include "engine/channel_names.h"

namespace varnel::service {

using engine::Json;

namespace {

LogService& logger() { return LogService::instance(); }

// One call of the platform service; its refusal becomes a WebRtcError.
Task<Json> call(std::string method, Json args) {
  try {
    // The temporary channel lives until the reply is in, because a co_await keeps its full
    // expression's temporaries in the coroutine frame.
    co_return co_await engine::MethodChannel(engine::channels::kWebRtc).invoke(method, args);
  } catch (const engine::PlatformException& e) {
    throw WebRtcError(e.code(), e.message());
  } catch (const engine::MissingPluginException& e) {
    // Here the platform gave no code of its own, so a fixed one stands in and callers still have a
    // single error type to catch.
    throw WebRtcError("unavailable", e.what());
  }
}

// Runs a call nobody waits for; a refusal is only logged.
Task<void> callDetached(std::string method, Json args) {
  try {
    // The method name is copied rather than moved because the log line below still needs it.
    co_await call(method, std::move(args));
  } catch (const std::exception& e) {
    logger().w("[WebRTC] " + method + " fehlgeschlagen: " + e.what());
  }
}

// Converts by way of text. dump() throws nlohmann's own type_error, not a WebRtcError, for a
// string that is not valid UTF-8.
Json toChannelJson(const nlohmann::json& j) { return Json::parse(j.dump()); }

// Reads a required text field. A reply that is no object, lacks the key or holds another type
// there ends in "invalidReply"; an empty text passes.
std::string textOf(const Json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) {
    throw WebRtcError("invalidReply", std::string("WebRTC-Antwort ohne ") + key);
  }
  return j[key].get<std::string>();
}

// More tracks than a call's streams ever carry: a longer list is not read.
constexpr size_t kMaxStreamTracks = 16;

RtcSessionDescription descriptionOf(const Json& reply) {
  return {textOf(reply, "sdp"), textOf(reply, "type")};
}

Json descriptionJson(const RtcSessionDescription& d) { return {{"sdp", d.sdp}, {"type", d.type}}; }

// A track as the app sees it. m_enabled is the app's own record and is never read back from the
// platform; m_local marks a captured track, the one kind whose switch is sent on.
class ChannelTrack : public MediaStreamTrack {
 public:
  ChannelTrack(std::string id, std::string kind, bool enabled, bool local)
      : m_id(std::move(id)), m_kind(std::move(kind)), m_enabled(enabled), m_local(local) {}
  std::string id() const override { return m_id; }
  std::string kind() const override { return m_kind; }
  bool enabled() const override { return m_enabled; }
  void setEnabled(bool enabled) override {
    if (enabled == m_enabled) return;
    // Recorded before the platform has answered and kept even if it refuses, since callDetached
    // only logs.
    m_enabled = enabled;
    // A remote track's switch is the app's own: nothing in the platform sends it.
    if (m_local) (void)callDetached("setTrackEnabled", {{"trackId", m_id}, {"enabled", enabled}});
  }

 private:
  std::string m_id;
  std::string m_kind;
  bool m_enabled;
  bool m_local;
};

// A stream id with its tracks in the order they were added. m_local marks a capture this object
// must free; m_disposed is shared by dispose(), release() and the destructor, so "disposeStream"
// goes out at most once. A remote stream sends it only through dispose().
class ChannelStream : public MediaStream {
 public:
  ChannelStream(std::string id, bool local) : m_id(std::move(id)), m_local(local) {}
  ~ChannelStream() override {
    // A capture dropped without dispose() would keep the microphone and camera on with nobody
    // left to switch them off.
    if (m_local) release();
  }
  std::string id() const override { return m_id; }
  std::vector<std::shared_ptr<MediaStreamTrack>> getTracks() const override { return m_tracks; }
  std::vector<std::shared_ptr<MediaStreamTrack>> getAudioTracks() const override {
    return ofKind("audio");
  }
  std::vector<std::shared_ptr<MediaStreamTrack>> getVideoTracks() const override {
    return ofKind("video");
  }
  Task<void> dispose() override {
    if (m_disposed) co_return;
    // Set before the wait, so a second dispose() or the destructor sends nothing while the first
    // call is still open. A refusal reaches the caller, and a later dispose() does not try again.
    m_disposed = true;
    co_await call("disposeStream", {{"streamId", m_id}});
  }
  // Frees the capture without waiting for the platform; a refusal is only logged.
  void release() {
    if (m_disposed) return;
    m_disposed = true;
    (void)callDetached("disposeStream", {{"streamId", m_id}});
  }

  void add(std::shared_ptr<MediaStreamTrack> track) {
    // Tracks are unique by id, which lets several events name the same track without doubling it.
    for (const auto& t : m_tracks) {
      if (t->id() == track->id()) return;
    }
    m_tracks.push_back(std::move(track));
  }

 private:
  std::vector<std::shared_ptr<MediaStreamTrack>> ofKind(const char* kind) const {
    std::vector<std::shared_ptr<MediaStreamTrack>> out;
    for (const auto& t : m_tracks) {
      if (t->kind() == kind) out.push_back(t);
    }
    return out;
  }

  std::string m_id;
  bool m_local;
  std::vector<std::shared_ptr<MediaStreamTrack>> m_tracks;
  bool m_disposed = false;
};

}  // namespace

// One platform connection, named by its integer id in each call. Calls go out through call();
// events come back from Router::dispatch into handleEvent. m_closed stops event handling and a
// second "close", but the other methods do not check it.
class ChannelPeerConnection : public RtcPeerConnection {
 public:
  ChannelPeerConnection(int64_t id, std::weak_ptr<ChannelWebRtcService::Router> router)
      : m_id(id), m_router(std::move(router)) {}
  ~ChannelPeerConnection() override {
    // Dropped without close(): the platform still frees the connection.
    if (!m_closed) {
      // The table's weak pointer has expired by now, but its entry would stay in the map if it
      // were not erased here.
      unregister();
      (void)callDetached("close", {{"peerConnectionId", m_id}});
    }
  }

  Task<void> addTrack(std::shared_ptr<MediaStreamTrack> track,
                      std::shared_ptr<MediaStream> stream) override {
    // Must come first: both pointers are dereferenced for their ids below.
    if (!track || !stream) throw WebRtcError("invalidArguments", "addTrack ohne Spur oder Stream");
    co_await call(
        "addTrack",
        {{"peerConnectionId", m_id}, {"trackId", track->id()}, {"streamId", stream->id()}});
  }
  Task<RtcSessionDescription> createOffer() override {
    co_return descriptionOf(co_await call("createOffer", {{"peerConnectionId", m_id}}));
  }
  Task<RtcSessionDescription> createAnswer() override {
    co_return descriptionOf(co_await call("createAnswer", {{"peerConnectionId", m_id}}));
  }
  Task<void> setLocalDescription(RtcSessionDescription description) override {
    co_await call("setLocalDescription",
                  {{"peerConnectionId", m_id}, {"description", descriptionJson(description)}});
  }
  Task<void> setRemoteDescription(RtcSessionDescription description) override {
    co_await call("setRemoteDescription",
                  {{"peerConnectionId", m_id}, {"description", descriptionJson(description)}});
  }
  Task<void> addIceCandidate(RtcIceCandidate candidate) override {
    // The platform gets all three keys each time, with null for what is not set: a candidate with
    // just sdpMid "0" goes out with null for "candidate" and "sdpMLineIndex".
    Json c{{"candidate", nullptr}, {"sdpMid", nullptr}, {"sdpMLineIndex", nullptr}};
    if (candidate.candidate) c["candidate"] = *candidate.candidate;
    if (candidate.sdpMid) c["sdpMid"] = *candidate.sdpMid;
    if (candidate.sdpMLineIndex) c["sdpMLineIndex"] = *candidate.sdpMLineIndex;
    co_await call("addIceCandidate", {{"peerConnectionId", m_id}, {"candidate", c}});
  }
  Task<void> close() override {
    if (m_closed) co_return;
    // Flag and table entry go before the wait, so events that arrive while the platform is closing
    // no longer reach the handlers.
    m_closed = true;
    unregister();
    co_await call("close", {{"peerConnectionId", m_id}});
  }

  // Expects a JSON object, which dispatch() has checked; value() would throw on anything else.
  // Malformed parts are skipped instead of raising an error, because no caller could handle one.
  void handleEvent(const Json& event) {
    if (m_closed) return;
    const std::string kind = event.value("event", Json("")).is_string()
                                 ? event.value("event", Json("")).get<std::string>()
                                 : "";
    if (kind == "iceCandidate") {
      const Json c = event.value("candidate", Json());
      if (!c.is_object()) return;
      RtcIceCandidate candidate;
      if (c.contains("candidate") && c["candidate"].is_string()) {
        candidate.candidate = c["candidate"].get<std::string>();
      }
      if (c.contains("sdpMid") && c["sdpMid"].is_string()) {
        candidate.sdpMid = c["sdpMid"].get<std::string>();
      }
      if (c.contains("sdpMLineIndex") && c["sdpMLineIndex"].is_number_integer()) {
        const int64_t index = c["sdpMLineIndex"].get<int64_t>();
        // Checked before the cast to int. 0 to 1023 are taken; -1 or 1024 leaves the index unset,
        // and the candidate is still delivered.
        if (index >= 0 && index < 1024) candidate.sdpMLineIndex = static_cast<int>(index);
      }
      if (onIceCandidate) onIceCandidate(candidate);
    } else if (kind == "track") {
      const Json t = event.value("track", Json());
      if (!t.is_object() || !t.contains("id") || !t["id"].is_string() || !t.contains("kind") ||
          !t["kind"].is_string()) {
        return;
      }
      const std::shared_ptr<MediaStreamTrack> track =
          remoteTrack(t["id"].get<std::string>(), t["kind"].get<std::string>());
      std::vector<std::shared_ptr<MediaStream>> streams;
      const Json list = event.value("streams", Json::array());
      // Anything but an array counts as no streams. The conditional yields a temporary that the
      // range-for keeps alive for the whole loop.
      for (const auto& s : list.is_array() ? list : Json::array()) {
        if (!s.is_object() || !s.contains("id") || !s["id"].is_string()) continue;
        // operator[] makes an empty pointer for a new id, which the next line fills. A later event
        // naming this id gets the same object, with the tracks it already has.
        auto& stream = m_remoteStreams[s["id"].get<std::string>()];
        if (!stream) stream = std::make_shared<ChannelStream>(s["id"].get<std::string>(), false);
        // The stream's other tracks of the same description come along, so that whoever takes
        // the stream now (a video renderer at the audio track's event) finds all of them.
        const Json members = s.value("tracks", Json::array());
        // A list of 16 is read, one of 17 is skipped as a whole; the event's own track is added
        // below either way.
        if (members.is_array() && members.size() <= kMaxStreamTracks) {
          for (const auto& m : members) {
            if (!m.is_object() || !m.contains("id") || !m["id"].is_string() ||
                !m.contains("kind") || !m["kind"].is_string()) {
              continue;
            }
            stream->add(remoteTrack(m["id"].get<std::string>(), m["kind"].get<std::string>()));
          }
        }
        // Does nothing if the list above already held this track.
        stream->add(track);
        streams.push_back(stream);
      }
      // Also called when no stream was named; the handler then gets an empty list.
      if (onTrack) onTrack(track, streams);
    } else if (kind == "connectionState") {
      const Json state = event.value("state", Json());
      if (state.is_string() && onConnectionState) onConnectionState(state.get<std::string>());
    }
  }

 private:
  // Does nothing once the service and its router are gone, as the router is held weakly.
  void unregister() {
    if (auto r = m_router.lock()) r->connections.erase(m_id);
  }
  // One object per remote track id, whichever event named it first.
  std::shared_ptr<ChannelTrack> remoteTrack(const std::string& id, const std::string& kind) {
    // The first event to name an id fixes the track's kind. Remote tracks start enabled and not
    // local, so switching them sends nothing.
    auto& track = m_remoteTracks[id];
    if (!track) track = std::make_shared<ChannelTrack>(id, kind, true, false);
    return track;
  }

  int64_t m_id;
  std::weak_ptr<ChannelWebRtcService::Router> m_router;
  bool m_closed = false;
  // Entries stay as long as the connection object, so a track or stream id keeps meaning the same
  // object, with the enabled state the app gave it.
  std::map<std::string, std::shared_ptr<ChannelTrack>> m_remoteTracks;
  std::map<std::string, std::shared_ptr<ChannelStream>> m_remoteStreams;
};

// Passes an event to the connection it names. One without an integer id, or for a connection
// already closed, is dropped.
void ChannelWebRtcService::Router::dispatch(const Json& event) {
  if (!event.is_object() || !event.contains("peerConnectionId") ||
      !event["peerConnectionId"].is_number_integer()) {
    return;
  }
  auto it = connections.find(event["peerConnectionId"].get<int64_t>());
  if (it == connections.end()) return;
  // Held for the call: a handler may close or drop its connection.
  std::shared_ptr<ChannelPeerConnection> pc = it->second.lock();
  // A handler that calls close() erases the table entry, so the iterator must not be used after
  // this.
  if (pc) pc->handleEvent(event);
}

ChannelWebRtcService::ChannelWebRtcService() : m_router(std::make_shared<Router>()) {
  // The router owns the subscription, so the callback holds the router weakly in order not to keep
  // it alive.
  std::weak_ptr<Router> weak = m_router;
  m_router->subscription =
      engine::EventChannel(engine::channels::kWebRtcEvents)
          .listen({[weak](const Json& event) {
                     if (auto r = weak.lock()) r->dispatch(event);
                   },
                   [](const engine::PlatformException& e) {
                     logger().w("[WebRTC] Ereignisfehler: " + e.code() + " " + e.message());
                   }});
}

// Connections hold the router weakly, so the table and the event subscription go with the service.
// A connection that lives on can still make calls but gets no more events.
ChannelWebRtcService::~ChannelWebRtcService() = default;

Task<std::shared_ptr<MediaStream>> ChannelWebRtcService::getUserMedia(nlohmann::json constraints) {
  const Json reply = co_await call("getUserMedia", {{"constraints", toChannelJson(constraints)}});
  // Built before the tracks are read, because this object is what can free the capture if one of
  // them turns out unreadable.
  auto stream = std::make_shared<ChannelStream>(textOf(reply, "streamId"), true);
  try {
    const Json tracks = reply.value("tracks", Json());
    if (!tracks.is_array()) throw WebRtcError("invalidReply", "WebRTC-Antwort ohne tracks");
    for (const auto& t : tracks) {
      // Only an explicit false starts a track disabled. value() on a non-object would throw a JSON
      // error that the catch below does not take; with this check textOf reports the entry as
      // "invalidReply".
      const Json enabled = t.is_object() ? t.value("enabled", Json(true)) : Json();
      stream->add(std::make_shared<ChannelTrack>(
          textOf(t, "id"), textOf(t, "kind"), !enabled.is_boolean() || enabled.get<bool>(), true));
    }
  } catch (const WebRtcError&) {
    // The platform did capture: nobody gets this stream, so the microphone and camera would stay
    // on with no one to release them.
    stream->release();
    // release() has marked the stream as disposed, so its destructor sends no second request.
    throw;
  }
  co_return stream;
}

Task<std::shared_ptr<RtcPeerConnection>> ChannelWebRtcService::createPeerConnection(
    nlohmann::json configuration) {
  const Json reply =
      co_await call("createPeerConnection", {{"configuration", toChannelJson(configuration)}});
  if (!reply.is_object() || !reply.contains("peerConnectionId") ||
      !reply["peerConnectionId"].is_number_integer()) {
    throw WebRtcError("invalidReply", "WebRTC-Antwort ohne peerConnectionId");
  }
  const int64_t id = reply["peerConnectionId"].get<int64_t>();
  auto pc = std::make_shared<ChannelPeerConnection>(id, m_router);
  // Stored as a weak pointer, so the table does not keep the connection alive: when the last
  // outside owner drops it, the destructor closes it on the platform.
  m_router->connections[id] = pc;
  co_return pc;
}

}  // namespace varnel::service
