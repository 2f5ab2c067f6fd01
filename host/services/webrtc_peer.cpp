// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include "core/log_service.h"
#include "engine/texture_registry.h"
#include "host/services/webrtc_internal.h"

namespace varnel::host::webrtc {

namespace {

// Bounds on what a caller may pass in. Configuration and candidates beyond them are refused with
// an exception before they reach GStreamer. The lengths count bytes, and each limit itself still
// passes: eight ICE servers are accepted, nine are not.
constexpr size_t kMaxIceServers = 8;
constexpr size_t kMaxUrlsPerServer = 8;
constexpr size_t kMaxCredentialLength = 1024;
constexpr size_t kMaxCandidateLength = 4096;
constexpr int kMaxMlineIndex = 256;

// The payload numbers here and the pt values addTrack sets on the payloaders must stay equal, 111
// for Opus and 96 for VP8: the capsfilter that carries these caps sits right behind the payloader
// and would refuse any other number.
const char* const kOpusCaps =
    "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000";
const char* const kVp8Caps =
    "application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000";

LogService& logger() { return LogService::instance(); }

// A timer may be dropped from inside its own timeout (an event handler that closes the
// connection): stop it now, delete it once the slot has returned.
void dropTimer(std::unique_ptr<QTimer>& timer) {
  if (!timer) return;
  timer->stop();
  // release() empties the caller's pointer at once, so a start function that tests it may build a
  // new timer while the old one still waits for the event loop to delete it.
  timer.release()->deleteLater();
}

// Searching backwards from position 0 can match only at the very start, so a long text is not
// scanned.
bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Sets a property from its text form, whatever its type (gint64, enums, flags).
void setArg(gpointer object, const char* name, const char* value) {
  gst_util_set_object_arg(G_OBJECT(object), name, value);
}

// These texts go out in the connectionState events, and Peer itself compares against "connected".
// Since m_state begins as "new", a first notification of that state produces no event.
std::string connectionStateName(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return "new";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return "connecting";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return "connected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return "disconnected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return "failed";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return "closed";
  }
  return "new";
}

std::string remoteTrackId(int64_t peer, const std::string& key) {
  return "pc" + std::to_string(peer) + "-" + key;
}

using SharedRef = std::shared_ptr<PeerShared>;

SharedRef& sharedOf(gpointer data) { return *static_cast<SharedRef*>(data); }

// GLib calls this when a handler's closure dies, which is after the disconnect and after any
// invocation still running. A callback under way on a GStreamer thread therefore keeps its
// PeerShared even if the connection closes meanwhile.
void freeSharedRef(gpointer data, GClosure*) { delete static_cast<SharedRef*>(data); }

// Posts fn(peer) to the Qt thread, where it runs only while the connection is still open.
void toPeer(const SharedRef& shared, std::function<void(Peer&)> fn) {
  // Only the weak engine reference and the number travel to the Qt thread, since the connection
  // may be gone by the time the function runs. The shared pointer from the lookup then keeps the
  // Peer alive while fn runs, even when an event handler closes the connection from inside it.
  postToMain([engine = shared->engine, id = shared->id, fn = std::move(fn)] {
    auto e = engine.lock();
    if (!e) return;
    if (auto p = e->peer(id); p && !p->closed()) fn(*p);
  });
}

void onIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  // The text belongs to the signal's emitter and is valid only during this call, so it is copied
  // before it is posted.
  std::string text = candidate ? candidate : "";
  toPeer(sharedOf(data), [mline, text](Peer& p) { p.onLocalCandidate(mline, text); });
}

void onGatheringState(GObject* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  toPeer(sharedOf(data), [](Peer& p) { p.onGatheringComplete(); });
}

void onConnectionStateChanged(GObject* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  // The state is read here and its name travels with the posted function. Reading it later on the
  // Qt thread would show only the latest state and lose a short one in between.
  g_object_get(webrtc, "connection-state", &state, nullptr);
  std::string name = connectionStateName(state);
  toPeer(sharedOf(data), [name](Peer& p) { p.onConnectionState(name); });
}

// User data of the decoding callbacks. Each callback owns its own copy, because the decodebin's
// closure and the appsink end at different times. The two deleters below do the same work; GLib's
// closure notify and the appsink's destroy notify have different signatures.
struct RemoteTarget {
  SharedRef shared;
  std::string trackId;
};

void freeRemoteTarget(gpointer data, GClosure*) { delete static_cast<RemoteTarget*>(data); }
void freeRemoteTargetPlain(gpointer data) { delete static_cast<RemoteTarget*>(data); }

GstFlowReturn onRemoteSample(GstAppSink* sink, gpointer data) {
  auto* target = static_cast<RemoteTarget*>(data);
  // The track id doubles as the texture id. Once closing is set, samples are passed on with `on`
  // false, so they no longer reach the texture that close() clears.
  return publishFrame(sink, target->trackId, !target->shared->closing.load());
}

// The bin takes over the elements, so after a failed link they stay its children, unstarted, and
// go with it. On success they are started from the last to the first: every element is ready
// before the one in front of it can push data.
bool addAndLink(GstBin* bin, const std::vector<GstElement*>& chain) {
  for (GstElement* e : chain) gst_bin_add(bin, e);
  for (size_t i = 0; i + 1 < chain.size(); ++i) {
    if (!gst_element_link(chain[i], chain[i + 1])) return false;
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) gst_element_sync_state_with_parent(*it);
  return true;
}

// Decoded remote media: sound to the speaker (or nowhere, in tests) past a level meter, pictures
// to the texture registry. Runs on a streaming thread: the pad must be linked before it pushes.
void onDecodedPad(GstElement*, GstPad* pad, gpointer data) {
  auto* target = static_cast<RemoteTarget*>(data);
  const SharedRef& shared = target->shared;
  if (shared->closing.load()) return;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  // A new pad may not have fixed caps yet; what it could produce is enough here, as only the name
  // of the first structure decides, such as "audio/x-raw" or "video/x-raw".
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  std::string media = caps && gst_caps_get_size(caps) > 0
                          ? gst_structure_get_name(gst_caps_get_structure(caps, 0))
                          : "";
  if (caps) gst_caps_unref(caps);
  std::vector<GstElement*> chain;
  if (startsWith(media, "audio/")) {
    GstElement* queue = gst_element_factory_make("queue", nullptr);
    GstElement* convert = gst_element_factory_make("audioconvert", nullptr);
    GstElement* resample = gst_element_factory_make("audioresample", nullptr);
    GstElement* level = gst_element_factory_make("level", nullptr);
    GstElement* sink =
        shared->silentAudio ? nullptr : gst_element_factory_make("autoaudiosink", nullptr);
    // Stands in both for the silent test output and for an audio sink that could not be made, so
    // the level meter keeps running in either case.
    if (!sink) sink = gst_element_factory_make("fakesink", nullptr);
    if (!queue || !convert || !resample || !level || !sink) return;
    // The interval is in nanoseconds: 100000000 is 0.1 s, so about ten level messages a second
    // while sound flows.
    setArg(level, "interval", "100000000");
    setArg(level, "post-messages", "true");
    // A level message names only the element it came from, so the track id is attached to the
    // element itself. The element owns the copied text and frees it with g_free.
    g_object_set_data_full(G_OBJECT(level), "varnel-track", g_strdup(target->trackId.c_str()),
                           g_free);
    setArg(sink, "async", "false");
    if (shared->silentAudio) setArg(sink, "sync", "false");
    chain = {queue, convert, resample, level, sink};
  } else if (startsWith(media, "video/")) {
    GstElement* queue = gst_element_factory_make("queue", nullptr);
    GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    if (!queue || !convert || !filter || !sink) return;
    // Makes videoconvert deliver the BGRx layout that publishFrame takes, whatever the decoder
    // puts out.
    GstCaps* bgrx = gst_caps_from_string("video/x-raw,format=BGRx");
    g_object_set(filter, "caps", bgrx, nullptr);
    gst_caps_unref(bgrx);
    // Pictures are shown as they arrive instead of waiting for the clock, and the sink joins the
    // running pipeline without waiting for a first buffer. With one buffer and dropping on, a slow
    // consumer loses old frames rather than building up delay.
    setArg(sink, "sync", "false");
    setArg(sink, "async", "false");
    setArg(sink, "max-buffers", "1");
    setArg(sink, "drop", "true");
    trackLifetime(sink);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = onRemoteSample;
    // The appsink copies the callback struct, so a local one will do. The RemoteTarget is owned by
    // the sink from here on and freed through the notify given last.
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks,
                               new RemoteTarget{shared, target->trackId}, freeRemoteTargetPlain);
    chain = {queue, convert, filter, sink};
  } else {
    return;
  }
  // The chain is started before the decoder's pad is linked to it; otherwise the first buffers
  // would meet a queue that does not accept data yet.
  if (!addAndLink(GST_BIN(shared->bin), chain)) return;
  GstPad* sinkPad = gst_element_get_static_pad(chain.front(), "sink");
  gst_pad_link(pad, sinkPad);
  gst_object_unref(sinkPad);
}

// A remote RTP stream appeared on webrtcbin: decode it inside the connection's bin.
void onWebrtcPad(GstElement*, GstPad* pad, gpointer data) {
  const SharedRef& shared = sharedOf(data);
  // webrtcbin signals pad-added for the sink pads addTrack requests as well. Only source pads
  // carry remote media.
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC || shared->closing.load()) return;
  std::string key;
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(pad, "transceiver", &transceiver, nullptr);
  if (transceiver) {
    gchar* mid = nullptr;
    guint mline = 0;
    g_object_get(transceiver, "mid", &mid, "mlineindex", &mline, nullptr);
    // The same choice as in announceRemoteTracks, the mid or else "m" and the m-line index. If the
    // two differed, frames would go to an id that no track event had named.
    key = mid && *mid ? boundedId(mid) : "m" + std::to_string(mline);
    g_free(mid);
    gst_object_unref(transceiver);
  }
  postToMain([id = shared->id, key] {
    logger().d("[WebRTC] Verbindung " + std::to_string(id) + ": Medien kommen an (" + key + ")");
  });
  GstElement* decode = gst_element_factory_make("decodebin", nullptr);
  if (!decode) return;
  trackLifetime(decode);
  // Connected before the decodebin is started and fed, since it adds its pads as soon as it has
  // recognised the stream.
  g_signal_connect_data(decode, "pad-added", G_CALLBACK(onDecodedPad),
                        new RemoteTarget{shared, remoteTrackId(shared->id, key)}, freeRemoteTarget,
                        GConnectFlags(0));
  gst_bin_add(GST_BIN(shared->bin), decode);
  gst_element_sync_state_with_parent(decode);
  GstPad* sink = gst_element_get_static_pad(decode, "sink");
  gst_pad_link(pad, sink);
  gst_object_unref(sink);
}

// A missing key and an explicit null both count as absent; a value of another type is an error
// rather than being ignored.
std::optional<std::string> optionalText(const Json& obj, const char* key) {
  if (!obj.contains(key) || obj[key].is_null()) return std::nullopt;
  if (!obj[key].is_string()) {
    throw engine::PlatformException("invalidCandidate", std::string(key) + " must be a text");
  }
  return obj[key].get<std::string>();
}

struct Description {
  GstWebRTCSDPType type;
  std::string typeName;
  std::string sdp;
};

// Accepts offer and answer alone; WebRTC's other types, pranswer and rollback, are refused. The
// SDP is only checked to be a text here and is parsed by the callers. An unknown type is cut to 32
// bytes for the error message.
Description readDescription(const Json& d) {
  if (!d.is_object() || !d.contains("sdp") || !d["sdp"].is_string() || !d.contains("type") ||
      !d["type"].is_string()) {
    throw engine::PlatformException("invalidDescription",
                                    "Beschreibung braucht die Texte sdp und type");
  }
  const std::string type = d["type"].get<std::string>();
  if (type != "offer" && type != "answer") {
    throw engine::PlatformException("invalidDescription",
                                    "Unbekannter Beschreibungstyp: " + type.substr(0, 32));
  }
  return {type == "offer" ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, type,
          d["sdp"].get<std::string>()};
}

}  // namespace

Peer::Peer(WebRtcEngine& engine, int64_t id, const Json& configuration)
    : m_engine(engine), m_id(id) {
  const std::string name = "pc" + std::to_string(id);
  // Configuration first: nothing is built for one that cannot be used.
  std::vector<std::string> turnUris;
  // Runs parallel to turnUris, entry by entry. A TURN URI is built with the username and
  // credential and goes to webrtcbin; the log takes the entry from this list, which is made from
  // the URL alone.
  std::vector<std::string> described;
  const Json servers = configuration.value("iceServers", Json::array());
  if (!servers.is_array() || servers.size() > kMaxIceServers) {
    throw engine::PlatformException("invalidArguments", "iceServers must be a short list");
  }
  for (const Json& server : servers) {
    if (!server.is_object()) {
      throw engine::PlatformException("invalidArguments", "iceServers entries must be objects");
    }
    Json urls = server.value("urls", Json());
    // A single text becomes a list of one, so both permitted forms take the same path. A missing
    // urls key stays null and fails the array check below.
    if (urls.is_string()) urls = Json::array({urls});
    if (!urls.is_array() || urls.size() > kMaxUrlsPerServer) {
      throw engine::PlatformException("invalidArguments", "urls must be a text or a short list");
    }
    const Json user = server.value("username", Json(""));
    const Json pass = server.value("credential", Json(""));
    if (!user.is_string() || !pass.is_string() ||
        user.get<std::string>().size() > kMaxCredentialLength ||
        pass.get<std::string>().size() > kMaxCredentialLength) {
      throw engine::PlatformException("invalidArguments",
                                      "username and credential must be short texts");
    }
    for (const Json& url : urls) {
      if (!url.is_string()) {
        throw engine::PlatformException("invalidArguments", "urls must hold texts");
      }
      const std::string u = url.get<std::string>();
      // A URL that yields no TURN URI is skipped without an error. If none is left, the list stays
      // empty, which a relay-only connection logs as a warning further down.
      if (auto uri = turnServerUri(u, user.get<std::string>(), pass.get<std::string>())) {
        turnUris.push_back(*uri);
        described.push_back(describeIceUrl(u));
      }
    }
  }
  const Json policy = configuration.value("iceTransportPolicy", Json("all"));
  if (!policy.is_string() || (policy != "relay" && policy != "all")) {
    throw engine::PlatformException("invalidArguments", "iceTransportPolicy must be relay or all");
  }
  m_relayOnly = policy == "relay";

  GstElement* pipeline = engine.pipeline();
  m_webrtc = makeElement("webrtcbin");
  // Turns the floating reference into one this object owns, so that the bin takes its own when the
  // element is added. close() relies on this: it still uses both elements after taking the bin out
  // of the pipeline.
  gst_object_ref_sink(m_webrtc);
  trackLifetime(m_webrtc);
  m_bin = gst_bin_new(name.c_str());
  gst_object_ref_sink(m_bin);
  trackLifetime(m_bin);

  setArg(m_webrtc, "bundle-policy", "max-bundle");
  if (m_relayOnly) setArg(m_webrtc, "ice-transport-policy", "relay");
  GObject* ice = nullptr;
  g_object_get(m_webrtc, "ice-agent", &ice, nullptr);
  if (ice) {
    // The property is looked up first because an ICE implementation other than the libnice one
    // need not have it. Both g_object_get calls return new references, hence the two unrefs.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
      NiceAgent* agent = nullptr;
      g_object_get(ice, "agent", &agent, nullptr);
      if (agent) {
        // libnice asks the router for a port mapping by default; a relay-only call never needs
        // one and the search only delays gathering.
        g_object_set(agent, "upnp", FALSE, nullptr);
        // An entry that does not parse as an address is passed over. When none is added, libnice
        // gathers on all local addresses.
        for (const auto& a : engine.options().localAddresses) {
          NiceAddress address;
          nice_address_init(&address);
          if (nice_address_set_from_string(&address, a.c_str())) {
            nice_agent_add_local_address(agent, &address);
          }
        }
        g_object_unref(agent);
      }
    }
    g_object_unref(ice);
  }
  // A server webrtcbin turns down is only logged; the connection is built with the remaining ones.
  for (size_t i = 0; i < turnUris.size(); ++i) {
    gboolean ok = FALSE;
    g_signal_emit_by_name(m_webrtc, "add-turn-server", turnUris[i].c_str(), &ok);
    logger().i("[WebRTC] Verbindung " + std::to_string(id) + ": TURN-Server " + described[i] +
               (ok ? "" : " abgelehnt"));
  }
  if (m_relayOnly && turnUris.empty()) {
    logger().w("[WebRTC] Verbindung " + std::to_string(id) +
               ": kein TURN-Server – nur über Relay kommt keine Verbindung zustande");
  }

  // Filled completely before the first handler is connected, because GStreamer threads read it
  // without a lock from then on. The closing flag is the one field that changes later, which is
  // why it is atomic.
  m_shared = std::make_shared<PeerShared>();
  m_shared->id = id;
  // Yields a usable reference only when the engine is already held by a shared_ptr. Without that,
  // every posted event would find no engine and be dropped.
  m_shared->engine = engine.weak_from_this();
  m_shared->bin = m_bin;
  m_shared->silentAudio = engine.options().testMedia;
  auto connect = [&](const char* signal, GCallback cb) {
    // Each handler gets its own heap copy of the shared pointer, freed with its closure. The
    // handler ids are kept so that close() can disconnect them.
    m_handlers.push_back(g_signal_connect_data(m_webrtc, signal, cb, new SharedRef(m_shared),
                                               freeSharedRef, GConnectFlags(0)));
  };
  connect("on-ice-candidate", G_CALLBACK(onIceCandidate));
  connect("notify::ice-gathering-state", G_CALLBACK(onGatheringState));
  connect("notify::connection-state", G_CALLBACK(onConnectionStateChanged));
  connect("pad-added", G_CALLBACK(onWebrtcPad));

  // Added to the pipeline and started last, when servers, policy and handlers are in place, so no
  // pad or state change can go unheard.
  gst_bin_add(GST_BIN(m_bin), m_webrtc);
  gst_bin_add(GST_BIN(pipeline), m_bin);
  if (!gst_element_sync_state_with_parent(m_bin)) {
    // The destructor does not run for a constructor that throws, so everything built so far is
    // released here.
    close();
    throw engine::PlatformException("webrtcUnavailable", "webrtcbin startet nicht");
  }
  logger().i("[WebRTC] Verbindung " + std::to_string(id) + " angelegt" +
             (m_relayOnly ? " (nur Relay)" : ""));
}

Peer::~Peer() { close(); }

void Peer::requireOpen() const {
  if (m_closed) throw engine::PlatformException("closed", "Verbindung ist geschlossen");
}

// Builds the sending branch queue, encoder, payloader, capsfilter inside the connection's bin,
// links its end to a new webrtcbin sink pad and only then its front to the capture's tee. With
// that order no captured data enters a branch that leads nowhere.
Task<void> Peer::addTrack(const LocalTrack& track, const std::string& streamId) {
  requireOpen();
  // An entry whose feed was cut by detachTrack stays in the list, so it still counts as being in
  // the connection here.
  for (const auto& s : m_senders) {
    if (s.trackId == track.id) {
      throw engine::PlatformException("invalidState", "Spur ist schon in der Verbindung");
    }
  }
  const bool audio = track.kind == "audio";
  GstElement* queue = makeElement("queue");
  GstElement* encoder = makeElement(audio ? "opusenc" : "vp8enc");
  GstElement* payloader = makeElement(audio ? "rtpopuspay" : "rtpvp8pay");
  GstElement* filter = makeElement("capsfilter");
  // webrtcbin holds a sender's data until the connection is negotiated; a full queue here must
  // not stop the capture's tee, which feeds the preview and every other connection too.
  setArg(queue, "leaky", "downstream");
  if (audio) {
    setArg(payloader, "pt", "111");
  } else {
    // Real-time encoding of a call: fastest deadline, regular key frames for late joiners.
    setArg(encoder, "deadline", "1");
    setArg(encoder, "cpu-used", "8");
    // In bits per second, so 400 kbit/s.
    setArg(encoder, "target-bitrate", "400000");
    // Counted in frames: at 30 frames a second a key frame comes at least every two seconds.
    setArg(encoder, "keyframe-max-dist", "60");
    setArg(payloader, "pt", "96");
    setArg(payloader, "picture-id-mode", "15-bit");
  }
  // Fixed caps in front of webrtcbin, so the offer names exactly this codec and this sender's
  // SSRC even before its first packet: a receiver plays an SSRC it cannot map on its first
  // transceiver.
  const guint32 ssrc = g_random_int();
  g_object_set(payloader, "ssrc", ssrc, nullptr);
  GstCaps* caps = gst_caps_from_string(audio ? kOpusCaps : kVp8Caps);
  // The same random number goes to the payloader, which writes it into the packets, and into these
  // caps, which describe them. They have to match for the packets to pass the filter.
  gst_caps_set_simple(caps, "ssrc", G_TYPE_UINT, ssrc, nullptr);
  g_object_set(filter, "caps", caps, nullptr);
  gst_caps_unref(caps);
  if (!addAndLink(GST_BIN(m_bin), {queue, encoder, payloader, filter})) {
    throw engine::PlatformException("mediaUnavailable", "Sendezweig lässt sich nicht bauen");
  }
  GstPad* sink = gst_element_request_pad_simple(m_webrtc, "sink_%u");
  // Names the stream in the SDP. Tracks added with the same streamId are grouped into one stream
  // by the receiver.
  g_object_set(sink, "msid", streamId.c_str(), nullptr);
  GstPad* out = gst_element_get_static_pad(filter, "src");
  const bool linked = gst_pad_link(out, sink) == GST_PAD_LINK_OK;
  gst_object_unref(out);
  GstPad* teePad = gst_element_request_pad_simple(track.tee, "src_%u");
  GstPad* in = gst_element_get_static_pad(queue, "sink");
  // The tee lives outside the connection's bin, and pads in different bins cannot be linked
  // directly; this call adds a ghost pad on the bin where needed. It is tried only when the far
  // end is linked.
  const bool fed = linked && teePad && gst_pad_link_maybe_ghosting(teePad, in);
  gst_object_unref(in);
  if (!fed) {
    // The pad goes back to the tee, which serves the preview and other connections and would
    // otherwise keep an output that leads nowhere.
    if (teePad) {
      gst_element_release_request_pad(track.tee, teePad);
      gst_object_unref(teePad);
    }
    gst_object_unref(sink);
    throw engine::PlatformException("mediaUnavailable", "Spur lässt sich nicht senden");
  }
  gst_object_unref(sink);
  // The reference to the tee's pad passes to the sender entry; releaseSender gives it back.
  m_senders.push_back({track.id, track.tee, teePad});
  co_return;
}

void Peer::releaseSender(Sender& s) {
  // The null pad marks a sender already released: detachTrack may have run before close().
  // Releasing the pad also unlinks it, so the branch gets no more data but stays in the bin until
  // the connection closes.
  if (!s.teePad) return;
  gst_element_release_request_pad(s.tee, s.teePad);
  gst_object_unref(s.teePad);
  s.teePad = nullptr;
}

void Peer::detachTrack(const std::string& trackId) {
  for (auto& s : m_senders) {
    if (s.trackId == trackId) releaseSender(s);
  }
}

// Turns one promise-based webrtcbin signal into an awaitable answer. The argument is the
// description for the two set signals and null for the others. A promise that ends without an
// answer becomes the exception "closed".
Task<std::shared_ptr<const GstStructure>> Peer::request(const char* signal, gpointer argument) {
  requireOpen();
  async::Completer<std::shared_ptr<const GstStructure>> done;
  GstPromise* promise =
      promiseToMain([done](std::shared_ptr<const GstStructure> reply, bool answered) mutable {
        if (!answered) {
          done.fail(std::make_exception_ptr(
              engine::PlatformException("closed", "Verbindung wurde geschlossen")));
        } else {
          done.complete(std::move(reply));
        }
      });
  // webrtcbin queues the operation on its own thread; the answer comes back through the promise.
  g_signal_emit_by_name(m_webrtc, signal, argument, promise);
  gst_promise_unref(promise);
  auto reply = co_await done.task();
  // The connection may have closed between the answer and this resumption. Checking again here
  // lets callers use the connection's members after their co_await.
  requireOpen();
  co_return reply;
}

Task<Json> Peer::createDescription(bool offer) {
  const char* what = offer ? "offer" : "answer";
  auto reply = co_await request(offer ? "create-offer" : "create-answer", nullptr);
  const std::string code = offer ? "createOfferFailed" : "createAnswerFailed";
  // A refusal arrives as an error inside an otherwise normal reply, so it is looked for before the
  // description is read.
  if (auto error = replyError(reply.get())) throw engine::PlatformException(code, *error);
  GstWebRTCSessionDescription* description = nullptr;
  if (reply) {
    // Hands out a copy of the description that belongs to this function, which is why every path
    // below frees it.
    gst_structure_get(reply.get(), what, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description,
                      nullptr);
  }
  if (!description || !description->sdp) {
    if (description) gst_webrtc_session_description_free(description);
    throw engine::PlatformException(code, std::string("webrtcbin gab kein ") + what);
  }
  gchar* text = gst_sdp_message_as_text(description->sdp);
  std::string sdp = text ? text : "";
  g_free(text);
  gst_webrtc_session_description_free(description);
  co_return Json{{"sdp", sdp}, {"type", what}};
}

Task<Json> Peer::createOffer() { return createDescription(true); }
Task<Json> Peer::createAnswer() { return createDescription(false); }

Task<void> Peer::setLocalDescription(const Json& d) {
  requireOpen();
  Description desc = readDescription(d);
  SdpMessagePtr parsed = parseSdp(desc.sdp);
  // The session description takes ownership of the SDP message it is given, so it gets a copy
  // while the parsed one stays with this object.
  GstSDPMessage* copy = nullptr;
  gst_sdp_message_copy(parsed.get(), &copy);
  GstWebRTCSessionDescription* description = gst_webrtc_session_description_new(desc.type, copy);
  // Candidates of this description may come before its promise: their mids are read from it.
  SdpMessagePtr previous = std::move(m_localSdp);
  // If webrtcbin refuses the description, the previous one is put back, so that the mids of later
  // candidates are again read from the one in force.
  m_localSdp = std::move(parsed);
  auto pending = request("set-local-description", description);
  // Correct only because request() has already emitted the signal when it returns its task. If it
  // began its work at the co_await instead, webrtcbin would be given freed memory.
  gst_webrtc_session_description_free(description);
  std::shared_ptr<const GstStructure> reply;
  try {
    reply = co_await std::move(pending);
  } catch (...) {
    if (!m_closed) m_localSdp = std::move(previous);
    throw;
  }
  if (auto error = replyError(reply.get())) {
    m_localSdp = std::move(previous);
    throw engine::PlatformException("setLocalDescriptionFailed", *error);
  }
  m_localSet = true;
  // Whichever of the two descriptions is accepted second starts the deadline, so the order of
  // offer and answer does not matter.
  if (m_remoteSet) startConnectTimer();
}

Task<void> Peer::setRemoteDescription(const Json& d) {
  requireOpen();
  Description desc = readDescription(d);
  SdpMessagePtr parsed = parseSdp(desc.sdp);
  GstSDPMessage* copy = nullptr;
  gst_sdp_message_copy(parsed.get(), &copy);
  GstWebRTCSessionDescription* description = gst_webrtc_session_description_new(desc.type, copy);
  auto pending = request("set-remote-description", description);
  gst_webrtc_session_description_free(description);
  auto reply = co_await std::move(pending);
  if (auto error = replyError(reply.get())) {
    throw engine::PlatformException("setRemoteDescriptionFailed", *error);
  }
  // Unlike the local description, this one is stored only after webrtcbin has accepted it. Until a
  // first one is stored, a candidate with text has to bring its m-line index, as its mid cannot be
  // looked up.
  m_remoteSdp = std::move(parsed);
  m_remoteSet = true;
  announceRemoteTracks();
  if (m_localSet) startConnectTimer();
}

void Peer::announceRemoteTracks() {
  const auto media = describeMedia(m_remoteSdp.get());
  struct RemoteTrack {
    std::string id;
    std::string kind;
    std::string streamId;  // empty: the track belongs to no stream
    bool fresh;
  };
  std::vector<RemoteTrack> tracks;
  for (size_t i = 0; i < media.size(); ++i) {
    const auto& m = media[i];
    if ((m.kind != "audio" && m.kind != "video") || m.rejected) continue;
    // The direction is written from the remote side's view: sendrecv and sendonly mean that it
    // sends. With recvonly or inactive no media comes from it, so there is no track to announce.
    if (m.direction != "sendrecv" && m.direction != "sendonly") continue;
    RemoteTrack t;
    t.id = remoteTrackId(m_id, m.mid.empty() ? "m" + std::to_string(i) : m.mid);
    t.kind = m.kind;
    // An msid stream of "-" says the track belongs to no stream. Otherwise the id is made unique
    // per connection: on connection 3, "cam" becomes "pc3-cam". Tracks without an msid share
    // "pc3-stream", so sound and picture still end up together.
    if (m.msidStream != "-") {
      t.streamId =
          "pc" + std::to_string(m_id) + "-" + (m.msidStream.empty() ? "stream" : m.msidStream);
      m_remoteStreams[t.streamId].insert(t.id);
    }
    // True only the first time this id is seen. After a renegotiation a known track sends no
    // second event, yet it is still listed as a member in the events of new tracks in its stream.
    t.fresh = m_announcedTracks.insert(t.id).second;
    tracks.push_back(std::move(t));
  }
  // Each event names every track of its stream that this description holds, so the stream is
  // whole from the first event on, as a WebRTC stream is when its first track event fires: a
  // renderer handed the stream at its audio track finds the video track in it as well.
  for (const RemoteTrack& t : tracks) {
    if (!t.fresh) continue;
    Json streams = Json::array();
    if (!t.streamId.empty()) {
      Json members = Json::array();
      for (const RemoteTrack& other : tracks) {
        if (other.streamId != t.streamId) continue;
        members.push_back({{"id", other.id}, {"kind", other.kind}, {"enabled", true}});
      }
      streams.push_back({{"id", t.streamId}, {"tracks", std::move(members)}});
    }
    m_engine.sendEvent({{"event", "track"},
                        {"peerConnectionId", m_id},
                        {"track", {{"id", t.id}, {"kind", t.kind}, {"enabled", true}}},
                        {"streams", streams}});
  }
}

// Everything is checked before the signal is emitted, because no result is read back from it. The
// m-line comes from the index if there is one, then from the mid, and is 0 for an end mark that
// names neither.
void Peer::addIceCandidate(const Json& c) {
  requireOpen();
  if (!c.is_object()) {
    throw engine::PlatformException("invalidCandidate", "candidate must be an object");
  }
  const auto text = optionalText(c, "candidate");
  const auto mid = optionalText(c, "sdpMid");
  std::optional<int64_t> index;
  if (c.contains("sdpMLineIndex") && !c["sdpMLineIndex"].is_null()) {
    if (!c["sdpMLineIndex"].is_number_integer()) {
      throw engine::PlatformException("invalidCandidate", "sdpMLineIndex must be an integer");
    }
    index = c["sdpMLineIndex"].get<int64_t>();
  }
  // webrtcbin takes only the m-line index: a candidate that names its mid alone is placed
  // through the remote description.
  unsigned mline = 0;
  if (index) {
    if (*index < 0 || *index > kMaxMlineIndex) {
      throw engine::PlatformException("invalidCandidate", "sdpMLineIndex out of range");
    }
    mline = static_cast<unsigned>(*index);
  } else if (mid && m_remoteSdp) {
    auto found = mlineOfMid(m_remoteSdp.get(), *mid);
    if (!found) throw engine::PlatformException("invalidCandidate", "unknown sdpMid");
    mline = *found;
  } else if (!text || text->empty()) {
    // The end of the remote candidates, named for no m-line: with one bundle it ends them all.
    mline = 0;
  } else {
    throw engine::PlatformException("invalidCandidate", "candidate names no m-line");
  }
  // With two m-lines in the remote description, 0 and 1 pass and 2 is refused. Before there is a
  // remote description only the coarse limit above applies.
  if (m_remoteSdp && mline >= gst_sdp_message_medias_len(m_remoteSdp.get())) {
    throw engine::PlatformException("invalidCandidate", "sdpMLineIndex out of range");
  }
  const std::string value = text.value_or("");
  if (value.size() > kMaxCandidateLength) {
    throw engine::PlatformException("invalidCandidate", "candidate too long");
  }
  for (unsigned char ch : value) {
    // Lets through printable ASCII only, from the space to the tilde. Line breaks are refused, and
    // so is each byte of a non-ASCII UTF-8 character.
    if (ch < ' ' || ch >= 0x7f) {
      throw engine::PlatformException("invalidCandidate", "candidate holds control characters");
    }
  }
  if (!value.empty()) {
    if (auto fault = candidateFault(value))
      throw engine::PlatformException("invalidCandidate", *fault);
  }
  // An empty text is the end of the remote candidates.
  g_signal_emit_by_name(m_webrtc, "add-ice-candidate", mline, value.c_str());
}

Task<Json> Peer::getStats() {
  auto reply = co_await request("get-stats", nullptr);
  co_return structureToJson(reply.get());
}

void Peer::onLocalCandidate(unsigned mline, const std::string& candidate) {
  Json mid = nullptr;
  // Without a matching m-line or mid attribute the event carries a null mid; the index is sent in
  // any case, so the receiver can still place the candidate.
  if (m_localSdp && mline < gst_sdp_message_medias_len(m_localSdp.get())) {
    const char* v =
        gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(m_localSdp.get(), mline), "mid");
    if (v) mid = v;
  }
  m_engine.sendEvent({{"event", "iceCandidate"},
                      {"peerConnectionId", m_id},
                      {"candidate",
                       {{"candidate", rewriteRelatedAddress(candidate)},
                        {"sdpMid", mid},
                        {"sdpMLineIndex", mline}}}});
}

void Peer::onGatheringComplete() {
  // A candidate event with all three fields null marks the end of the local candidates.
  m_engine.sendEvent(
      {{"event", "iceCandidate"},
       {"peerConnectionId", m_id},
       {"candidate", {{"candidate", nullptr}, {"sdpMid", nullptr}, {"sdpMLineIndex", nullptr}}}});
}

void Peer::onConnectionState(const std::string& state) {
  if (state == "connected") {
    dropTimer(m_connectTimer);
    // The watch runs on through later states such as "disconnected"; only close() stops it.
    // Repeated "connected" notifications leave a running watch untouched.
    startStatsWatch();
  }
  // While the watch holds the connection failed, webrtcbin's own word does not revive it.
  if (m_failedByWatch && state == "connected") return;
  report(state);
}

// Reports the failure but leaves the connection open; its elements are held until close().
void Peer::onPipelineError(const std::string&) { report("failed"); }

void Peer::report(const std::string& state) {
  // m_state holds the last state reported, which need not be webrtcbin's own. Thanks to this
  // comparison a failure noticed by the timer, the watch and the pipeline in turn is sent once.
  if (m_closed || state == m_state) return;
  m_state = state;
  logger().i("[WebRTC] Verbindung " + std::to_string(m_id) + ": " + state);
  m_engine.sendEvent({{"event", "connectionState"}, {"peerConnectionId", m_id}, {"state", state}});
}

void Peer::startConnectTimer() {
  // A second call while the timer exists keeps the first deadline instead of extending it.
  if (m_connectTimer || m_state == "connected") return;
  m_connectTimer = std::make_unique<QTimer>();
  m_connectTimer->setSingleShot(true);
  m_connectTimer->setInterval(m_engine.options().connectTimeoutMs);
  QObject::connect(m_connectTimer.get(), &QTimer::timeout, [engine = m_shared->engine, id = m_id] {
    auto e = engine.lock();
    // The connection is looked up by its number rather than captured, so the timer does not keep
    // it alive. The shared pointer found here holds it through report(), where an event handler
    // may close it.
    auto p = e ? e->peer(id) : nullptr;
    if (!p || p->m_closed || p->m_state == "connected") return;
    logger().w("[WebRTC] Verbindung " + std::to_string(id) +
               ": keine Verbindung über das Relay zustande gekommen");
    p->report("failed");
  });
  m_connectTimer->start();
}

void Peer::startStatsWatch() {
  if (m_statsTimer) return;
  // Silence is counted from now. Left at its default, the time point would lie at the clock's
  // epoch and the first check could report a stall at once.
  m_lastGrowth = std::chrono::steady_clock::now();
  m_statsTimer = std::make_unique<QTimer>();
  m_statsTimer->setInterval(m_engine.options().statsIntervalMs);
  QObject::connect(m_statsTimer.get(), &QTimer::timeout, [engine = m_shared->engine, id = m_id] {
    auto e = engine.lock();
    auto p = e ? e->peer(id) : nullptr;
    if (!p || p->m_closed) return;
    // A statistics request that does not come back counts as silence too.
    p->checkStall();
    if (p->m_statsPending) return;
    // Set before the poll begins: a request that fails immediately clears the flag again, and
    // setting it afterwards would block every later poll.
    p->m_statsPending = true;
    p->m_statsPoll.add(pollStats(p));
  });
  m_statsTimer->start();
}

// Static with a shared pointer parameter, so the coroutine itself holds the connection while it
// waits. Errors are swallowed: a failed poll merely brings no growth, and checkStall judges the
// silence on the next tick.
Task<void> Peer::pollStats(std::shared_ptr<Peer> peer) {
  try {
    Json stats = co_await peer->getStats();
    peer->m_statsPending = false;
    if (!peer->m_closed) peer->onStats(stats);
  } catch (...) {
    peer->m_statsPending = false;
  }
}

void Peer::logCandidatePair(const Json& stats) {
  // The types of the pair in use show whether the media goes through the relay.
  auto typeOf = [&stats](const Json& id) -> std::string {
    if (!id.is_string()) return "?";
    for (const auto& [key, entry] : stats.items()) {
      // A candidate is found by its key in the statistics or by the id field inside the entry,
      // whichever matches the reference in the pair.
      if (!entry.is_object() || (key != id && entry.value("id", Json("")) != id)) continue;
      const Json type = entry.value("candidate-type", Json(nullptr));
      return type.is_string() ? type.get<std::string>() : "?";
    }
    return "?";
  };
  for (const auto& [key, entry] : stats.items()) {
    if (!entry.is_object() || entry.value("type", Json("")) != "candidate-pair") continue;
    const std::string local = typeOf(entry.value("local-candidate-id", Json(nullptr)));
    const std::string remote = typeOf(entry.value("remote-candidate-id", Json(nullptr)));
    // A pair with neither type known is skipped. m_pairLogged then stays false, and the next poll
    // tries again.
    if (local == "?" && remote == "?") continue;
    m_pairLogged = true;
    logger().i("[WebRTC] Verbindung " + std::to_string(m_id) + ": Kandidatenpaar " + local +
               "/" + remote);
  }
}

void Peer::onStats(const Json& stats) {
  if (!m_pairLogged) logCandidatePair(stats);
  // Packets are summed over all incoming RTP streams, so one live stream is enough. With 500 audio
  // and 1200 video packets the sum is 1700; if the next poll gives 1700 again, nothing has arrived
  // and the stall check runs, while 1701 restarts the silence clock.
  uint64_t packets = 0;
  for (const auto& [key, entry] : stats.items()) {
    if (!entry.is_object() || entry.value("type", Json("")) != "inbound-rtp") continue;
    const Json n = entry.value("packets-received", Json(0));
    if (n.is_number_unsigned() || n.is_number_integer()) packets += n.get<uint64_t>();
  }
  const auto now = std::chrono::steady_clock::now();
  if (packets > m_lastPackets) {
    m_lastPackets = packets;
    m_lastGrowth = now;
    // webrtcbin may have stayed "connected" throughout and then sends no new notification, so the
    // recovery is reported from here. Clearing the flag also lets its later states through again.
    if (m_failedByWatch) {
      m_failedByWatch = false;
      logger().i("[WebRTC] Verbindung " + std::to_string(m_id) + ": Pakete kommen wieder an");
      report("connected");
    }
    return;
  }
  checkStall();
}

void Peer::checkStall() {
  // Only a connection that expects media can be judged by its silence; the remote description
  // says whether it does, even before the first packet came.
  if (m_announcedTracks.empty() || m_failedByWatch || m_closed) return;
  const auto now = std::chrono::steady_clock::now();
  const auto silent =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - m_lastGrowth).count();
  // With the default of 10000 ms, a silence of 9999 ms is tolerated and one of 10000 ms counts as
  // failed. The flag set next keeps later ticks from reporting the same stall again until packets
  // return.
  if (silent < m_engine.options().stallTimeoutMs) return;
  m_failedByWatch = true;
  logger().w("[WebRTC] Verbindung " + std::to_string(m_id) + ": seit " +
             std::to_string(silent / 1000) + " s keine Pakete – Relay ausgefallen");
  report("failed");
}

void Peer::releaseAgent() {
  GObject* ice = nullptr;
  g_object_get(m_webrtc, "ice-agent", &ice, nullptr);
  if (!ice) return;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
    NiceAgent* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    // Frees the TURN allocations on the relay now instead of letting them time out there; the
    // agent stays alive until the relay has answered.
    if (agent) {
      nice_agent_close_async(agent, nullptr, nullptr);
      g_object_unref(agent);
    }
  }
  g_object_unref(ice);
}

void Peer::close() {
  if (m_closed) return;
  // Set before anything is torn down: a nested call returns at once and report() sends nothing
  // more. The shared flag after it tells the streaming threads to stop building branches and
  // publishing frames.
  m_closed = true;
  if (m_shared) m_shared->closing.store(true);
  dropTimer(m_connectTimer);
  dropTimer(m_statsTimer);
  m_statsPoll.cancelAll();
  m_statsPending = false;
  // Disconnected before the state change below, so that shutting down does not post further states
  // or candidates.
  for (gulong h : m_handlers) g_signal_handler_disconnect(m_webrtc, h);
  m_handlers.clear();
  // The captures keep running for the preview and other connections, so their tees are unhooked
  // before this branch stops; otherwise they would push into elements that no longer accept data.
  for (auto& s : m_senders) releaseSender(s);
  m_senders.clear();
  if (m_bin) {
    // Stops every streaming thread of the connection (webrtcbin's own one too) before the bin
    // leaves the pipeline, so no callback of it runs afterwards.
    gst_element_set_state(m_bin, GST_STATE_NULL);
    // Has to come before the references are dropped below, since it reads the ICE agent from
    // webrtcbin.
    releaseAgent();
    if (GstObject* parent = gst_object_get_parent(GST_OBJECT(m_bin))) {
      gst_bin_remove(GST_BIN(parent), m_bin);
      gst_object_unref(parent);
    }
  }
  if (m_webrtc) gst_object_unref(m_webrtc);
  if (m_bin) gst_object_unref(m_bin);
  m_webrtc = nullptr;
  m_bin = nullptr;
  // Cleared only now that the streaming threads have stopped, so no late frame can fill a texture
  // again.
  for (const auto& t : m_announcedTracks) engine::TextureRegistry::instance().clear(t);
  logger().i("[WebRTC] Verbindung " + std::to_string(m_id) + " geschlossen");
}

}  // namespace varnel::host::webrtc
