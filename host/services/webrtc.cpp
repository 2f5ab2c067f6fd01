// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include "host/services/webrtc.h"

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include <QUuid>
#include <cmath>
#include <set>

#include "core/log_service.h"
#include "engine/channel_names.h"
#include "engine/texture_registry.h"
#include "host/services/service_support.h"
#include "host/services/webrtc_internal.h"

namespace varnel::host {

namespace webrtc {

namespace {

LogService& logger() { return LogService::instance(); }

// Used for local streams and tracks. A UUID holds only hex digits and dashes, so it can't start
// with "pc" and never collides with a remote track id in the texture registry.
std::string newId() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(); }

// Every capture has its own picture size; the test picture is small so that several calls in
// one test process stay cheap.
constexpr int kTestWidth = 320, kTestHeight = 240, kTestFps = 15;
constexpr int kCameraWidth = 640, kCameraHeight = 480, kCameraFps = 30;

// Handed to the appsink as callback data and freed by freePreviewTarget. The flag is shared with
// LocalTrack::previewOn and atomic, because disposeStream clears it while the streaming thread
// reads it.
struct PreviewTarget {
  std::string textureId;
  std::shared_ptr<std::atomic<bool>> on;
};

}  // namespace

// Hands a video frame (BGRx) to the texture registry; runs on the sink's streaming thread.
GstFlowReturn publishFrame(GstAppSink* sink, const std::string& textureId, bool on) {
  GstSample* sample = gst_app_sink_pull_sample(sink);
  // No sample means the stream has ended or the sink was stopped.
  if (!sample) return GST_FLOW_EOS;
  // With the preview off the sample is still pulled and released, so the sink keeps draining.
  if (on) {
    GstVideoInfo info;
    GstCaps* caps = gst_sample_get_caps(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (caps && buffer && gst_video_info_from_caps(&info, caps) &&
        gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      const int w = GST_VIDEO_INFO_WIDTH(&info), h = GST_VIDEO_INFO_HEIGHT(&info);
      const int stride = GST_VIDEO_INFO_PLANE_STRIDE(&info, 0);
      // Guards the QImage below against reading past the mapping. A 320x240 picture needs a stride
      // of at least 320 * 4 = 1280 bytes and then 1280 * 240 = 307200 bytes in the map.
      if (w > 0 && h > 0 && stride >= w * 4 && map.size >= static_cast<gsize>(stride) * h) {
        // BGRx in memory is Qt's RGB32 on little-endian machines; copy out of the buffer.
        QImage frame(map.data, w, h, stride, QImage::Format_RGB32);
        // The QImage only borrows map.data, which is gone after the unmap below, so the registry
        // must get a deep copy.
        engine::TextureRegistry::instance().publish(textureId, frame.copy());
      }
      gst_buffer_unmap(buffer, &map);
    }
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

namespace {

GstFlowReturn onPreviewSample(GstAppSink* sink, gpointer data) {
  auto* target = static_cast<PreviewTarget*>(data);
  return publishFrame(sink, target->textureId, target->on->load());
}

void freePreviewTarget(gpointer data) { delete static_cast<PreviewTarget*>(data); }

// Runs on whichever thread posts the message, often a streaming thread. It therefore copies what
// it needs into strings and numbers and leaves the engine's maps to the function given to
// postToMain. The weak pointer keeps neither the bus nor a queued call from letting the engine
// die; a late call then does nothing.
GstBusSyncReply onBusMessage(GstBus*, GstMessage* msg, gpointer data) {
  auto* engine = static_cast<std::weak_ptr<WebRtcEngine>*>(data);
  switch (GST_MESSAGE_TYPE(msg)) {
    case GST_MESSAGE_ERROR: {
      GError* error = nullptr;
      gchar* debug = nullptr;
      gst_message_parse_error(msg, &error, &debug);
      // The object path names every parent bin, which is how onBusError finds the connection
      // concerned.
      gchar* path = gst_object_get_path_string(GST_MESSAGE_SRC(msg));
      std::string text = error ? error->message : "?";
      std::string where = path ? path : "?";
      g_clear_error(&error);
      g_free(debug);
      g_free(path);
      postToMain([engine = *engine, where, text] {
        if (auto e = engine.lock()) e->onBusError(where, text);
      });
      break;
    }
    case GST_MESSAGE_ELEMENT: {
      const GstStructure* s = gst_message_get_structure(msg);
      if (!s || !gst_structure_has_name(s, "level")) break;
      // Only "level" elements tagged with a track id are reported; the others are dropped without
      // a call to the engine.
      const char* track = static_cast<const char*>(
          g_object_get_data(G_OBJECT(GST_MESSAGE_SRC(msg)), "varnel-track"));
      const GValue* rms = gst_structure_get_value(s, "rms");
      if (!track || !rms || !G_VALUE_HOLDS_BOXED(rms)) break;
      const auto* channels = static_cast<const GValueArray*>(g_value_get_boxed(rms));
      // The loudest channel counts: -30 and -12 dB give -12. The starting value also keeps the
      // result finite when silence is reported as minus infinity.
      double loudest = -700.0;
      for (guint i = 0; channels && i < channels->n_values; ++i) {
        const GValue* v = &channels->values[i];
        if (G_VALUE_HOLDS_DOUBLE(v)) loudest = std::max(loudest, g_value_get_double(v));
      }
      postToMain([engine = *engine, id = std::string(track), loudest] {
        if (auto e = engine.lock()) e->noteAudioLevel(id, loudest);
      });
      break;
    }
    default:
      break;
  }
  // Nobody pops this bus: a dropped message is ours to free, or it keeps its source alive.
  gst_message_unref(msg);
  return GST_BUS_DROP;
}

// GStreamer calls this when the sync handler is replaced or cleared, as releasePipelineIfIdle()
// does.
void freeEngineRef(gpointer data) { delete static_cast<std::weak_ptr<WebRtcEngine>*>(data); }

// The connection whose bin holds the element at `path`
// ("/GstPipeline:varnel-webrtc/GstBin:pc3/GstWebRTCBin:webrtcbin0/…").
std::optional<int64_t> connectionOfPath(const std::string& path) {
  // For the path above, the digits after the marker give 3. A name such as "pc3x" gives nothing,
  // because the number must end the path or be followed by "/". At most 15 digits are read, which
  // fits int64_t; a sixteenth is then no "/" and is refused too.
  static const std::string kMarker = "/GstBin:pc";
  const auto at = path.find(kMarker);
  if (at == std::string::npos) return std::nullopt;
  size_t i = at + kMarker.size();
  int64_t id = 0;
  const size_t start = i;
  while (i < path.size() && std::isdigit(static_cast<unsigned char>(path[i])) && i - start < 15) {
    id = id * 10 + (path[i++] - '0');
  }
  if (i == start || (i < path.size() && path[i] != '/')) return std::nullopt;
  return id;
}

// An object such as {"width": 640} asks for the medium as true does; false, null, numbers and
// texts don't. The object's contents aren't read.
bool wants(const Json& v) { return (v.is_boolean() && v.get<bool>()) || v.is_object(); }

// Whether a device of the class ("Audio/Source", "Video/Source") is present.
bool hasDevice(const char* klass) {
  // The null caps accept a device of any format. A monitor that can't start counts as no device,
  // and the list returned holds references that must be given back with it.
  GstDeviceMonitor* monitor = gst_device_monitor_new();
  gst_device_monitor_add_filter(monitor, klass, nullptr);
  bool found = false;
  if (gst_device_monitor_start(monitor)) {
    GList* devices = gst_device_monitor_get_devices(monitor);
    found = devices != nullptr;
    g_list_free_full(devices, gst_object_unref);
    gst_device_monitor_stop(monitor);
  }
  gst_object_unref(monitor);
  return found;
}

// Both elements must already be in the same bin. Throwing lets getUserMedia undo a half-built
// capture in one place.
void linkOrThrow(GstElement* a, GstElement* b) {
  if (!gst_element_link(a, b)) {
    throw engine::PlatformException(
        "mediaUnavailable",
        std::string("GStreamer: ") + GST_ELEMENT_NAME(a) + " → " + GST_ELEMENT_NAME(b));
  }
}

}  // namespace

WebRtcEngine::WebRtcEngine(WebRtcOptions options) : m_options(std::move(options)) {}

// Each Peer was given a reference to this engine, so they are closed while its members still
// exist. Bus calls still queued can no longer lock their weak pointer by now.
WebRtcEngine::~WebRtcEngine() { closeAll(); }

// Connections go first, so no Peer is left to detach from when the streams are disposed. The ids
// are copied because disposeStream() erases from m_streams. The last line covers an engine that
// had connections but no local stream.
void WebRtcEngine::closeAll() {
  for (auto& [id, p] : m_peers) p->close();
  m_peers.clear();
  std::vector<std::string> ids;
  for (auto& [id, s] : m_streams) ids.push_back(id);
  for (auto& id : ids) disposeStream(id);
  releasePipelineIfIdle();
}

void WebRtcEngine::sendEvent(const Json& event) {
  if (m_options.eventSink) {
    m_options.eventSink(event);
  } else {
    engine::ChannelRegistry::instance().emitEvent(engine::channels::kWebRtcEvents, event);
  }
}

// Creates the pipeline on first use; addAudioCapture() and addVideoCapture() rely on m_pipeline
// having been set through here.
GstElement* WebRtcEngine::pipeline() {
  if (m_pipeline) return m_pipeline;
  ensureGstreamer();
  m_pipeline = gst_pipeline_new("varnel-webrtc");
  // Takes over the floating reference, so m_pipeline owns the pipeline until
  // releasePipelineIfIdle() drops it.
  gst_object_ref_sink(m_pipeline);
  trackLifetime(m_pipeline);
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(m_pipeline));
  // weak_from_this() works only while a shared_ptr owns the engine; otherwise the pointer would be
  // empty and every bus message lost.
  gst_bus_set_sync_handler(bus, onBusMessage, new std::weak_ptr<WebRtcEngine>(weak_from_this()),
                           freeEngineRef);
  gst_object_unref(bus);
  // An empty pipeline plays at once; captures and connections join it while it runs.
  gst_element_set_state(m_pipeline, GST_STATE_PLAYING);
  logger().i("[WebRTC] Medien-Pipeline gestartet");
  return m_pipeline;
}

// Called after every removal and every failed start; it does nothing while a connection or a local
// stream remains. The pipeline is set to NULL before its last reference goes, as GStreamer
// requires, and the next use builds a new one.
void WebRtcEngine::releasePipelineIfIdle() {
  if (!m_pipeline || !m_peers.empty() || !m_streams.empty()) return;
  gst_element_set_state(m_pipeline, GST_STATE_NULL);
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(m_pipeline));
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
  gst_object_unref(bus);
  gst_object_unref(m_pipeline);
  m_pipeline = nullptr;
  logger().i("[WebRTC] Medien-Pipeline beendet");
}

std::shared_ptr<Peer> WebRtcEngine::peer(int64_t id) const {
  auto it = m_peers.find(id);
  return it == m_peers.end() ? nullptr : it->second;
}

// Empty until the first level message of that track has arrived.
std::optional<double> WebRtcEngine::audioLevel(const std::string& trackId) const {
  auto it = m_levels.find(trackId);
  if (it == m_levels.end()) return std::nullopt;
  return it->second;
}

// For "pc12-audio0" the digits give 12, the next character is "-", and connection 12 must still
// exist. That last test matters because a queued level may arrive after "close" has forgotten the
// track, and would otherwise put its entry back. As in connectionOfPath(), 15 digits are the
// limit.
void WebRtcEngine::noteAudioLevel(const std::string& trackId, double db) {
  // Remote track ids are "pc<connection>-<key>".
  if (trackId.rfind("pc", 0) != 0) return;
  int64_t id = 0;
  size_t i = 2;
  for (; i < trackId.size() && i < 17 && std::isdigit(static_cast<unsigned char>(trackId[i]));
       ++i) {
    id = id * 10 + (trackId[i] - '0');
  }
  if (i == 2 || i >= trackId.size() || trackId[i] != '-' || !peer(id)) return;
  m_levels[trackId] = db;
}

void WebRtcEngine::onBusError(const std::string& path, const std::string& message) {
  logger().e("[WebRTC] GStreamer-Fehler in " + path + ": " + message);
  // Connection bins are named "pc<id>". An error of its webrtcbin fails that connection only;
  // one of its decoders or its loudspeaker costs a picture or the sound, not the call.
  if (path.find("/GstWebRTCBin:") == std::string::npos) return;
  // The connection may have been closed while the message was queued; then only the log line above
  // remains.
  if (auto id = connectionOfPath(path)) {
    if (auto p = peer(*id)) p->onPipelineError(message);
  }
}

// Builds source, convert, resample, volume and tee in the running pipeline. Elements are recorded
// in the stream as they are added, so a failed link leaves getUserMedia a list to clean up.
void WebRtcEngine::addAudioCapture(LocalStream& stream, bool testSource) {
  GstElement* src;
  if (testSource) {
    src = makeElement("audiotestsrc");
    g_object_set(src, "is-live", TRUE, "wave", 0 /* sine */, "freq", 440.0, "volume", 0.3, nullptr);
  } else {
    src = makeElement("autoaudiosrc");
  }
  trackLifetime(src);
  GstElement* convert = makeElement("audioconvert");
  GstElement* resample = makeElement("audioresample");
  GstElement* volume = makeElement("volume");
  GstElement* tee = makeElement("tee");
  // Without this the tee reports "not linked" upstream while no connection uses the track, and the
  // live source would stop with an error.
  g_object_set(tee, "allow-not-linked", TRUE, nullptr);
  GstElement* chain[] = {src, convert, resample, volume, tee};
  for (GstElement* e : chain) {
    gst_bin_add(GST_BIN(m_pipeline), e);
    stream.elements.push_back(e);
  }
  for (size_t i = 0; i + 1 < std::size(chain); ++i) linkOrThrow(chain[i], chain[i + 1]);
  LocalTrack t;
  t.id = newId();
  t.kind = "audio";
  // setTrackEnabled() switches "mute" on this element. It sits before the tee, so one switch acts
  // on all connections.
  t.gate = volume;
  t.tee = tee;
  stream.tracks.push_back(std::move(t));
}

// Builds one trunk from the source to the tee, which connections use as well, and a preview branch
// from the tee to an appsink.
void WebRtcEngine::addVideoCapture(LocalStream& stream, bool testSource) {
  GstElement* src;
  int w = kCameraWidth, h = kCameraHeight, fps = kCameraFps;
  if (testSource) {
    src = makeElement("videotestsrc");
    g_object_set(src, "is-live", TRUE, nullptr);
    w = kTestWidth, h = kTestHeight, fps = kTestFps;
  } else {
    src = makeElement("v4l2src");
  }
  trackLifetime(src);
  GstElement* convert = makeElement("videoconvert");
  GstElement* scale = makeElement("videoscale");
  GstElement* rate = makeElement("videorate");
  GstElement* caps = makeElement("capsfilter");
  // One fixed format: the switch below turns the colour filter from pass-through into a working
  // filter, and the format it then asks for must be the one already flowing, or every encoder
  // behind the tee would have to take new caps mid-call.
  GstCaps* size =
      gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT, w,
                          "height", G_TYPE_INT, h, "framerate", GST_TYPE_FRACTION, fps, 1, nullptr);
  g_object_set(caps, "caps", size, nullptr);
  gst_caps_unref(size);
  // A camera switched off keeps sending, in black: the other side sees a black picture at the
  // normal rate instead of the last one frozen, and its connection never looks stalled.
  GstElement* blackout = makeElement("videobalance");
  GstElement* tee = makeElement("tee");
  g_object_set(tee, "allow-not-linked", TRUE, nullptr);
  // The local preview: the newest frame goes to the texture registry under the track's id.
  GstElement* queue = makeElement("queue");
  // The queue gives the preview its own thread and drops the oldest of two waiting frames when it
  // falls behind, so a slow preview can't hold up the tee and the calls behind it.
  g_object_set(queue, "max-size-buffers", 2u, "leaky", 2 /* downstream */, nullptr);
  GstElement* previewConvert = makeElement("videoconvert");
  GstElement* previewCaps = makeElement("capsfilter");
  GstCaps* bgrx = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRx", nullptr);
  g_object_set(previewCaps, "caps", bgrx, nullptr);
  gst_caps_unref(bgrx);
  GstElement* sink = makeElement("appsink");
  trackLifetime(sink);
  // Frames are handed over as they arrive, without waiting for the clock, and only the newest is
  // kept. With async off, the sink doesn't delay its state change until a first frame has come.
  g_object_set(sink, "sync", FALSE, "async", FALSE, "max-buffers", 1u, "drop", TRUE, nullptr);

  // The order carries meaning: the first seven entries are the trunk that the loop below links in
  // sequence, the last four the preview branch, linked by hand because it starts at the tee.
  GstElement* all[] = {src, convert, scale,          rate,        caps, blackout,
                       tee, queue,   previewConvert, previewCaps, sink};
  for (GstElement* e : all) {
    gst_bin_add(GST_BIN(m_pipeline), e);
    stream.elements.push_back(e);
  }
  for (size_t i = 0; i + 1 < 7; ++i) linkOrThrow(all[i], all[i + 1]);
  linkOrThrow(tee, queue);
  linkOrThrow(queue, previewConvert);
  linkOrThrow(previewConvert, previewCaps);
  linkOrThrow(previewCaps, sink);

  LocalTrack t;
  t.id = newId();
  t.kind = "video";
  t.gate = blackout;
  t.tee = tee;
  // The flag is shared with the sink's callback data, so it stays valid whichever of the track and
  // the sink is destroyed first.
  t.previewOn = std::make_shared<std::atomic<bool>>(true);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = onPreviewSample;
  // The sink copies the callbacks struct, so a local one will do, and it takes ownership of the
  // PreviewTarget.
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new PreviewTarget{t.id, t.previewOn},
                             freePreviewTarget);
  stream.tracks.push_back(std::move(t));
}

// Arguments and devices are checked before the pipeline is touched, so a refused request leaves
// nothing behind. Then the capture is built and started, and the stream enters m_streams only once
// all its elements run.
Json WebRtcEngine::getUserMedia(const Json& constraints) {
  if (!constraints.is_object()) {
    throw PlatformException("invalidArguments", "constraints must be an object");
  }
  const bool audio = wants(constraints.value("audio", Json(false)));
  const bool video = wants(constraints.value("video", Json(false)));
  if (!audio && !video) {
    throw PlatformException("invalidArguments", "constraints ask for neither audio nor video");
  }
  ensureGstreamer();
  const bool test = m_options.testMedia;
  // A missing device fails the capture: a stand-in tone or test picture would reach the other
  // side of a real call as if it were this user's sound and picture.
  auto present = [&](const char* klass) {
    // The option replaces the device search when it is set; otherwise the system is asked each
    // time, so a microphone plugged in later is found.
    return m_options.devicePresent ? m_options.devicePresent(klass) : hasDevice(klass);
  };
  if (!test && audio && !present("Audio/Source")) {
    throw PlatformException("deviceNotFound", "Kein Mikrofon gefunden");
  }
  if (!test && video && !present("Video/Source")) {
    throw PlatformException("deviceNotFound", "Keine Kamera gefunden");
  }

  pipeline();
  auto stream = std::make_unique<LocalStream>();
  stream->id = newId();
  try {
    if (audio) addAudioCapture(*stream, test);
    if (video) addVideoCapture(*stream, test);
    // Downstream first, so no element pushes into one that is not running yet.
    for (auto it = stream->elements.rbegin(); it != stream->elements.rend(); ++it) {
      // The pipeline is already playing, but an element added to it stays in its old state until
      // it is synced.
      if (!gst_element_sync_state_with_parent(*it)) {
        throw PlatformException("mediaUnavailable",
                                std::string("Aufnahme startet nicht: ") + GST_ELEMENT_NAME(*it));
      }
    }
  } catch (...) {
    // The stream isn't in m_streams yet, so disposeStream() couldn't find it and its elements are
    // taken out here. Each is stopped before removal, and the pipeline goes too if this capture
    // was its only user.
    for (GstElement* e : stream->elements) {
      gst_element_set_state(e, GST_STATE_NULL);
      gst_bin_remove(GST_BIN(m_pipeline), e);
    }
    releasePipelineIfIdle();
    throw;
  }

  Json tracks = Json::array();
  for (const auto& t : stream->tracks) {
    tracks.push_back({{"id", t.id}, {"kind", t.kind}, {"enabled", t.enabled}});
  }
  Json out{{"streamId", stream->id}, {"tracks", tracks}};
  logger().i(std::string("[WebRTC] Aufnahme gestartet (") + (audio ? "Ton" : "") +
             (audio && video ? ", " : "") + (video ? "Bild" : "") + (test ? ", Testquellen" : "") +
             ")");
  // The map takes ownership here, so the reply and the log line had to be built before.
  m_streams.emplace(stream->id, std::move(stream));
  return out;
}

// Handles local and remote streams by the same call. An id found in neither place is ignored, so
// disposing twice is no error.
void WebRtcEngine::disposeStream(const std::string& id) {
  auto it = m_streams.find(id);
  if (it == m_streams.end()) {
    // A remote stream: its renderers' frames go.
    for (auto& [pid, p] : m_peers) {
      // The elements of a remote stream belong to its connection and stay; only the last pictures
      // are cleared.
      auto r = p->remoteStreams().find(id);
      if (r == p->remoteStreams().end()) continue;
      for (const auto& track : r->second) engine::TextureRegistry::instance().clear(track);
    }
    return;
  }
  // Taken out of the map first, so that releasePipelineIfIdle() at the end no longer counts this
  // stream.
  std::unique_ptr<LocalStream> stream = std::move(it->second);
  m_streams.erase(it);
  for (const auto& t : stream->tracks) {
    // Connections let go of the track before its tee is stopped and removed.
    for (auto& [pid, p] : m_peers) p->detachTrack(t.id);
    if (t.previewOn) t.previewOn->store(false);
  }
  // All elements are stopped before the first is removed, so no thread is still pushing data
  // through the chain when it comes apart.
  for (GstElement* e : stream->elements) gst_element_set_state(e, GST_STATE_NULL);
  for (GstElement* e : stream->elements) gst_bin_remove(GST_BIN(m_pipeline), e);
  // Cleared only after the elements have stopped; a frame still on its way could otherwise publish
  // the picture again under the old id.
  for (const auto& t : stream->tracks) engine::TextureRegistry::instance().clear(t.id);
  logger().i("[WebRTC] Aufnahme beendet");
  releasePipelineIfIdle();
}

// Searches the local streams only, so the id of a remote track ends in "notFound". The elements
// keep running in both states.
void WebRtcEngine::setTrackEnabled(const std::string& id, bool enabled) {
  for (auto& [sid, s] : m_streams) {
    for (auto& t : s->tracks) {
      if (t.id != id) continue;
      t.enabled = enabled;
      if (t.kind == "audio") {
        // Muted audio keeps sending silence, so the connection stays visibly alive.
        g_object_set(t.gate, "mute", !enabled, nullptr);
      } else {
        // No contrast and no colour leave every pixel video black; the preview sits behind the
        // same switch, so it shows what the other side gets.
        const double level = enabled ? 1.0 : 0.0;
        g_object_set(t.gate, "contrast", level, "saturation", level, nullptr);
      }
      return;
    }
  }
  throw PlatformException("notFound", "Unbekannte Spur: " + id);
}

// Never returns null: a missing or non-integer id and an unknown connection are refused with
// different codes.
std::shared_ptr<Peer> WebRtcEngine::requirePeer(const Json& args) const {
  if (!args.is_object() || !args.contains("peerConnectionId") ||
      !args["peerConnectionId"].is_number_integer()) {
    throw PlatformException("invalidArguments", "Argument peerConnectionId must be an integer");
  }
  auto p = peer(args["peerConnectionId"].get<int64_t>());
  if (!p) throw PlatformException("notFound", "Unbekannte Verbindung");
  return p;
}

// Takes its arguments by value, because references to the caller's objects could be dead after the
// first suspension.
Task<Json> WebRtcEngine::handle(std::string method, Json args) {
  // Keeps the engine alive across the suspensions below.
  auto self = shared_from_this();
  static const std::set<std::string> kMethods = {"getUserMedia",
                                                 "disposeStream",
                                                 "setTrackEnabled",
                                                 "createPeerConnection",
                                                 "close",
                                                 "addTrack",
                                                 "createOffer",
                                                 "createAnswer",
                                                 "getStats",
                                                 "setLocalDescription",
                                                 "setRemoteDescription",
                                                 "addIceCandidate"};
  // Tested before any argument, so an unknown method is always "unimplemented" and never
  // "invalidArguments" or "notFound".
  if (!kMethods.count(method)) throwUnimplemented(engine::channels::kWebRtc, method);
  if (method == "getUserMedia") {
    // Arguments that aren't an object become null here, which getUserMedia() refuses.
    co_return getUserMedia(args.is_object() ? args.value("constraints", Json()) : Json());
  }
  if (method == "disposeStream") {
    disposeStream(requireString(args, "streamId"));
    co_return nullptr;
  }
  if (method == "setTrackEnabled") {
    if (!args.contains("enabled") || !args["enabled"].is_boolean()) {
      throw PlatformException("invalidArguments", "Argument enabled must be a flag");
    }
    setTrackEnabled(requireString(args, "trackId"), args["enabled"].get<bool>());
    co_return nullptr;
  }
  if (method == "createPeerConnection") {
    // A missing configuration means an empty one, while arguments that aren't an object become
    // null and are refused.
    const Json config = args.is_object() ? args.value("configuration", Json::object()) : Json();
    if (!config.is_object()) {
      throw PlatformException("invalidArguments", "configuration must be an object");
    }
    // The pipeline is made ready before the Peer is constructed; if the constructor throws, it is
    // released again unless something else uses it.
    pipeline();
    // Ids are unique in the process, not per service: remote track ids (and with them the
    // texture registry's keys, which all services share) are made from them.
    static std::atomic<int64_t> nextPeer{1};
    // The number is used up even when the constructor below throws, so ids may have gaps but don't
    // repeat.
    const int64_t id = nextPeer.fetch_add(1);
    std::shared_ptr<Peer> p;
    try {
      p = std::make_shared<Peer>(*this, id, config);
    } catch (...) {
      releasePipelineIfIdle();
      throw;
    }
    m_peers.emplace(id, p);
    co_return Json{{"peerConnectionId", id}};
  }
  if (method == "close") {
    if (!args.is_object() || !args.contains("peerConnectionId") ||
        !args["peerConnectionId"].is_number_integer()) {
      throw PlatformException("invalidArguments", "Argument peerConnectionId must be an integer");
    }
    auto it = m_peers.find(args["peerConnectionId"].get<int64_t>());
    // An unknown id also answers null, so closing a connection twice is no error.
    if (it != m_peers.end()) {
      std::shared_ptr<Peer> p = std::move(it->second);
      // Leaves the map before its levels are forgotten and it is closed, so peer() no longer finds
      // it; the local pointer keeps it alive until close() is done.
      m_peers.erase(it);
      for (const auto& [sid, tracks] : p->remoteStreams()) {
        for (const auto& t : tracks) forgetAudioLevel(t);
      }
      p->close();
      releasePipelineIfIdle();
    }
    co_return nullptr;
  }
  // From here on every method needs a connection. The shared pointer keeps it alive across the
  // awaits even if "close" removes it meanwhile, and requirePeer() has proved that args is an
  // object, which args.value() needs.
  auto p = requirePeer(args);
  if (method == "addTrack") {
    const std::string trackId = requireString(args, "trackId");
    const std::string streamId = requireString(args, "streamId");
    auto s = m_streams.find(streamId);
    if (s == m_streams.end()) throw PlatformException("notFound", "Unbekannter Stream");
    // The track must belong to the named stream; a track of another stream is "notFound".
    for (const auto& t : s->second->tracks) {
      if (t.id == trackId) {
        co_await p->addTrack(t, streamId);
        co_return nullptr;
      }
    }
    throw PlatformException("notFound", "Unbekannte Spur: " + trackId);
  }
  if (method == "createOffer") co_return co_await p->createOffer();
  if (method == "createAnswer") co_return co_await p->createAnswer();
  if (method == "setLocalDescription") {
    co_await p->setLocalDescription(args.value("description", Json()));
    co_return nullptr;
  }
  if (method == "setRemoteDescription") {
    co_await p->setRemoteDescription(args.value("description", Json()));
    co_return nullptr;
  }
  if (method == "addIceCandidate") {
    // Not awaited: the reply follows as soon as the call returns.
    p->addIceCandidate(args.value("candidate", Json()));
    co_return nullptr;
  }
  if (method == "getStats") co_return co_await p->getStats();
  // Reached only if a name is added to kMethods without a branch above.
  throwUnimplemented(engine::channels::kWebRtc, method);
}

}  // namespace webrtc

namespace {
// What registerWebRtc(registrar) gives its service: the defaults unless a test program said
// otherwise.
WebRtcOptions& registeredOptions() {
  // One instance for the whole process, created on first use.
  static WebRtcOptions options;
  return options;
}
}  // namespace

// Only services registered afterwards through registerWebRtc(registrar) see the change, because
// each copies the options when it is created.
void WebRtcHostService::setTestOptions(bool testMedia, std::vector<std::string> localAddresses) {
  registeredOptions().testMedia = testMedia;
  registeredOptions().localAddresses = std::move(localAddresses);
}

// The engine must be owned by a shared_ptr, since it calls shared_from_this() and
// weak_from_this().
WebRtcHostService::WebRtcHostService(WebRtcOptions options)
    : m_engine(std::make_shared<webrtc::WebRtcEngine>(std::move(options))) {}

// Drops the service's reference only. A call still suspended holds its own, so the engine closes
// everything when the last of them ends.
WebRtcHostService::~WebRtcHostService() = default;

Task<engine::Json> WebRtcHostService::handle(const std::string& method, const engine::Json& args) {
  return m_engine->handle(method, args);
}

size_t WebRtcHostService::peerConnectionCount() const { return m_engine->peerCount(); }
size_t WebRtcHostService::streamCount() const { return m_engine->streamCount(); }
bool WebRtcHostService::hasPipeline() const { return m_engine->hasPipeline(); }
std::optional<double> WebRtcHostService::remoteAudioLevel(const std::string& trackId) const {
  return m_engine->audioLevel(trackId);
}
int WebRtcHostService::liveGstObjects() { return webrtc::liveTrackedObjects(); }
std::string WebRtcHostService::describeLiveGstObjects() { return webrtc::describeLiveObjects(); }

void registerWebRtc(engine::PluginRegistrar& registrar) {
  registerWebRtc(registrar, std::make_shared<WebRtcHostService>(registeredOptions()));
}

void registerWebRtc(engine::PluginRegistrar& registrar,
                    std::shared_ptr<WebRtcHostService> service) {
  // The handler shares ownership, so the service lives at least as long as the handler does.
  registrar.addMethodChannel(engine::channels::kWebRtc,
                             [service](const std::string& method, const Json& args) {
                               return service->handle(method, args);
                             });
  // The channel on which sendEvent() emits when the options name no event sink.
  registrar.addEventChannel(engine::channels::kWebRtcEvents);
}

}  // namespace varnel::host
