/*
 * Helper functions that start GStreamer, check and describe WebRTC session data, and carry results
 * back to the Qt main thread. Remote text is checked for length and shape before use: parseSdp
 * yields an owned message that describeMedia and mlineOfMid then read, while candidateFault judges
 * candidate lines. Promises made by promiseToMain deliver their answer through postToMain, and
 * replyError and structureToJson can then read the reply. Object tracking is shared by all threads
 * through an atomic counter and a mutex-guarded name map. ensureGstreamer has to succeed before
 * elements are built.
 */
#include "host/services/webrtc_support.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <cctype>
#include <map>
#include <mutex>

namespace varnel::host::webrtc {

namespace {

// Inclusive limit of 262144 bytes, tested before the parser sees the text, so an oversized
// description costs no parsing work.
constexpr size_t kMaxSdpBytes = 256 * 1024;
// A call has a sound and a picture section; a description with dozens is not one of ours.
constexpr guint kMaxMediaSections = 32;
// Counted from depth 0, structures at depths 0 to 4 are filled in and one at depth 5 becomes an
// empty object, which bounds the mutual recursion of structureToJson and valueToJson.
constexpr int kMaxStructureDepth = 4;

// The counter can be read without the mutex. It is updated separately from the map, so the two may
// briefly disagree while another thread is adding or removing an object.
std::atomic<int> g_liveObjects{0};
std::mutex g_liveMutex;
std::map<gpointer, std::string> g_liveNames;

// Weak-ref callback, run on whichever thread drops the last reference. The object is already being
// disposed, so its pointer serves only as a map key here and is not dereferenced.
void objectFinalized(gpointer, GObject* gone) {
  g_liveObjects.fetch_sub(1);
  std::lock_guard lock(g_liveMutex);
  g_liveNames.erase(gone);
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

}  // namespace

// Callable repeatedly and from several threads: the first call does the work and the others wait
// for it. The failure is stored rather than thrown inside the lambda, because an exception leaving
// call_once would keep the flag unset and rerun the setup. This way each later call throws the
// same stored message.
void ensureGstreamer() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
      failure = std::string("GStreamer startet nicht: ") + (error ? error->message : "?");
      g_clear_error(&error);
      return;
    }
    // Every element the service builds; a missing plugin is reported once, up front, instead of
    // as a half-built pipeline later.
    static const char* const kFactories[] = {
        "webrtcbin",    "nicesrc",   "nicesink",     "dtlssrtpenc",  "opusenc",
        "rtpopuspay",   "vp8enc",    "rtpvp8pay",    "decodebin",    "audiotestsrc",
        "videotestsrc", "appsink",   "volume",       "videobalance", "tee",
        "queue",        "level",     "videoconvert", "audioconvert", "audioresample",
        "videoscale",   "videorate", "fakesink",     "capsfilter",
    };
    for (const char* name : kFactories) {
      GstElementFactory* f = gst_element_factory_find(name);
      if (!f) {
        failure = std::string("GStreamer-Element fehlt: ") + name;
        return;
      }
      // The find call returned a new reference; only the existence of the factory matters here, so
      // it is given back at once.
      gst_object_unref(f);
    }
  });
  if (!failure.empty()) throw engine::PlatformException("webrtcUnavailable", failure);
}

// The queued connection makes fn run later from the event loop, even when the caller is already on
// the main thread, so callers must not expect its effects on return. Without an application object
// fn is discarded unrun.
void postToMain(std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

// Never returns null. The new element carries a floating reference, which a bin takes over when
// the element is added to it.
GstElement* makeElement(const char* factory, const char* name) {
  GstElement* e = gst_element_factory_make(factory, name);
  if (!e) {
    throw engine::PlatformException("mediaUnavailable",
                                    std::string("GStreamer-Element fehlt: ") + factory);
  }
  return e;
}

// The object must be alive when passed in. The counter and name are recorded before the weak
// reference is attached, so the callback always finds something to undo. No strong reference is
// taken, so tracking does not prolong the object's life.
void trackLifetime(gpointer object) {
  g_liveObjects.fetch_add(1);
  {
    std::lock_guard lock(g_liveMutex);
    g_liveNames[object] = GST_IS_OBJECT(object) ? GST_OBJECT_NAME(object) : "?";
  }
  g_object_weak_ref(G_OBJECT(object), objectFinalized, nullptr);
}

int liveTrackedObjects() { return g_liveObjects.load(); }

std::string describeLiveObjects() {
  // Holding the lock keeps the listed pointers readable: objectFinalized needs the same lock
  // before an object's disposal can go on to free its memory.
  std::lock_guard lock(g_liveMutex);
  std::string out;
  for (const auto& [p, name] : g_liveNames) {
    out += name + "(" + std::to_string(G_OBJECT(p)->ref_count) + ") ";
  }
  return out;
}

// Works on bytes, not characters, so a two-byte UTF-8 letter such as C3 A9 becomes %C3%A9. The
// reserve covers the worst case of three output characters per input byte.
std::string percentEncode(std::string_view text) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::optional<std::string> turnServerUri(const std::string& url, const std::string& username,
                                         const std::string& credential) {
  std::string scheme;
  if (startsWith(url, "turn:")) {
    scheme = "turn";
  } else if (startsWith(url, "turns:")) {
    scheme = "turns";
  } else {
    return std::nullopt;
  }
  std::string rest = url.substr(scheme.size() + 1);
  if (startsWith(rest, "//")) rest = rest.substr(2);
  if (rest.empty() || rest.size() > 512) return std::nullopt;
  for (unsigned char c : rest) {
    // An '@' here would compete with the one inserted before the host; blanks, control bytes and
    // non-ASCII bytes are refused too.
    if (c <= ' ' || c == '@' || c >= 0x7f) return std::nullopt;
  }
  return scheme + "://" + percentEncode(username) + ":" + percentEncode(credential) + "@" + rest;
}

std::string describeIceUrl(const std::string& url) {
  auto at = url.find('@');
  if (at == std::string::npos) return url;
  auto colon = url.find(':');
  std::string scheme = colon == std::string::npos ? std::string() : url.substr(0, colon + 1);
  return scheme + url.substr(at + 1);
}

std::string rewriteRelatedAddress(const std::string& candidate) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Empty parts are kept, and the <= yields a last empty part after a trailing space, so joining
  // restores the original spacing exactly.
  while (start <= candidate.size()) {
    size_t end = candidate.find(' ', start);
    if (end == std::string::npos) end = candidate.size();
    parts.push_back(candidate.substr(start, end - start));
    start = end + 1;
  }
  bool changed = false;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "raddr") {
      parts[i + 1] = "0.0.0.0";
      changed = true;
    }
  }
  if (!changed) return candidate;
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ' ';
    out += parts[i];
  }
  return out;
}

namespace {

// Unlike the split in rewriteRelatedAddress, runs of spaces produce no empty fields. The views
// point into the caller's text and must not outlive it.
std::vector<std::string_view> splitSpaces(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A decimal number of at most `digits` digits that is not above `max`.
bool decimalUpTo(std::string_view text, size_t digits, uint64_t max, uint64_t min = 0) {
  // The digit limit also keeps the sum from overflowing: callers allow at most 10 digits, far
  // below the 64-bit range. Leading zeros count as digits.
  if (text.empty() || text.size() > digits) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value >= min && value <= max;
}

}  // namespace

// Returns nullopt for an acceptable candidate, otherwise a fixed reason that quotes none of the
// input. "candidate:1 1 udp 100 x 9 typ host" splits into exactly the eight required fields, with
// "typ" at index 6 and "host" at index 7. Fields after those are ignored.
std::optional<std::string> candidateFault(std::string_view candidate) {
  if (startsWith(candidate, "a=")) candidate.remove_prefix(2);
  if (!startsWith(candidate, "candidate:")) return "not an ICE candidate";
  candidate.remove_prefix(std::string_view("candidate:").size());
  const auto f = splitSpaces(candidate);
  if (f.size() < 8) return "candidate has too few fields";
  if (f[0].size() > 32) return "candidate foundation too long";
  if (!decimalUpTo(f[1], 3, 256, 1)) return "candidate component out of range";
  if (!decimalUpTo(f[3], 10, 0xFFFFFFFFull)) return "candidate priority out of range";
  if (f[4].size() > 255) return "candidate address too long";
  if (!decimalUpTo(f[5], 5, 65535)) return "candidate port out of range";
  if (f[6] != "typ") return "candidate names no type";
  if (f[7] != "host" && f[7] != "srflx" && f[7] != "prflx" && f[7] != "relay") {
    return "unknown candidate type";
  }
  return std::nullopt;
}

SdpMessagePtr parseSdp(const std::string& text) {
  if (text.size() > kMaxSdpBytes) {
    throw engine::PlatformException("invalidDescription", "Sitzungsbeschreibung zu lang");
  }
  if (!startsWith(text, "v=0")) {
    throw engine::PlatformException("invalidDescription", "Keine Sitzungsbeschreibung (v=0 fehlt)");
  }
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(text.c_str(), &msg) != GST_SDP_OK || !msg) {
    // A failed parse can still leave an allocated message behind, and nothing owns it yet.
    if (msg) gst_sdp_message_free(msg);
    throw engine::PlatformException("invalidDescription", "Sitzungsbeschreibung unlesbar");
  }
  // From here the message has an owner, so the throws below release it.
  SdpMessagePtr owned(msg);
  if (gst_sdp_message_medias_len(msg) == 0) {
    throw engine::PlatformException("invalidDescription", "Sitzungsbeschreibung ohne Medien");
  }
  if (gst_sdp_message_medias_len(msg) > kMaxMediaSections) {
    throw engine::PlatformException("invalidDescription",
                                    "Sitzungsbeschreibung mit zu vielen Medien");
  }
  return owned;
}

// Shortens to at most maxBytes without splitting a UTF-8 character. With a limit of 4, the bytes
// "abc" C3 A9 are cut first at A9, a continuation byte, then one step back at C3, which leaves
// "abc".
std::string boundedId(std::string_view id, size_t maxBytes) {
  if (id.size() <= maxBytes) return std::string(id);
  size_t end = maxBytes;
  while (end > 0 && (static_cast<unsigned char>(id[end]) & 0xC0) == 0x80) --end;
  return std::string(id.substr(0, end));
}

std::vector<SdpMediaInfo> describeMedia(const GstSDPMessage* sdp) {
  // A direction at session level is the default for each section, and a section's own attribute
  // overrides it. With neither present, "sendrecv" applies.
  std::string sessionDirection = "sendrecv";
  for (guint j = 0; j < gst_sdp_message_attributes_len(sdp); ++j) {
    const GstSDPAttribute* a = gst_sdp_message_get_attribute(sdp, j);
    if (!a || !a->key) continue;
    std::string key = a->key;
    if (key == "sendrecv" || key == "sendonly" || key == "recvonly" || key == "inactive") {
      sessionDirection = key;
    }
  }
  std::vector<SdpMediaInfo> out;
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const GstSDPMedia* m = gst_sdp_message_get_media(sdp, i);
    SdpMediaInfo info;
    info.direction = sessionDirection;
    if (const char* kind = gst_sdp_media_get_media(m)) info.kind = kind;
    // Port 0 rejects an m-line, except one that rides on the bundle ("a=bundle-only").
    info.rejected = gst_sdp_media_get_port(m) == 0 &&
                    gst_sdp_media_get_attribute_val(m, "bundle-only") == nullptr;
    for (guint j = 0; j < gst_sdp_media_attributes_len(m); ++j) {
      const GstSDPAttribute* a = gst_sdp_media_get_attribute(m, j);
      if (!a || !a->key) continue;
      std::string key = a->key;
      std::string value = a->value ? a->value : "";
      if (key == "mid") {
        info.mid = boundedId(value);
      } else if (key == "sendrecv" || key == "sendonly" || key == "recvonly" || key == "inactive") {
        info.direction = key;
      } else if (key == "msid" && info.msidStream.empty()) {
        // Keeps the part before the first space, or the whole value if there is none. Once a
        // stream id is set, later msid lines of the section are ignored.
        info.msidStream = boundedId(std::string_view(value).substr(0, value.find(' ')));
      }
    }
    out.push_back(std::move(info));
  }
  return out;
}

// The result is the zero-based m-line index. The first section with an equal mid wins, and
// sections without a mid are skipped.
std::optional<unsigned> mlineOfMid(const GstSDPMessage* sdp, const std::string& mid) {
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const char* v = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, i), "mid");
    if (v && mid == v) return i;
  }
  return std::nullopt;
}

namespace {

Json valueToJson(const GValue* v, int depth) {
  GType t = G_VALUE_TYPE(v);
  // Switching on the fundamental type lets one case serve every registered enum type. A
  // GstStructure is a boxed type, so it falls through to the exact type test below.
  switch (G_TYPE_FUNDAMENTAL(t)) {
    case G_TYPE_INT:
      return g_value_get_int(v);
    case G_TYPE_UINT:
      return g_value_get_uint(v);
    case G_TYPE_INT64:
      return g_value_get_int64(v);
    case G_TYPE_UINT64:
      return g_value_get_uint64(v);
    case G_TYPE_LONG:
      return g_value_get_long(v);
    case G_TYPE_ULONG:
      return g_value_get_ulong(v);
    case G_TYPE_DOUBLE:
      return g_value_get_double(v);
    case G_TYPE_FLOAT:
      return g_value_get_float(v);
    case G_TYPE_BOOLEAN:
      return static_cast<bool>(g_value_get_boolean(v));
    case G_TYPE_STRING: {
      const char* s = g_value_get_string(v);
      return s ? Json(s) : Json(nullptr);
    }
    case G_TYPE_ENUM: {
      // The class reference must be held until the nick has been copied into the Json value.
      // Numbers without a registered name are output as plain integers.
      GEnumClass* klass = static_cast<GEnumClass*>(g_type_class_ref(t));
      GEnumValue* ev = g_enum_get_value(klass, g_value_get_enum(v));
      Json out = ev ? Json(ev->value_nick) : Json(g_value_get_enum(v));
      g_type_class_unref(klass);
      return out;
    }
    default:
      break;
  }
  if (t == GST_TYPE_STRUCTURE) {
    const GstStructure* s = gst_value_get_structure(v);
    return s ? structureToJson(s, depth + 1) : Json(nullptr);
  }
  return nullptr;
}

}  // namespace

Json structureToJson(const GstStructure* s, int depth) {
  Json out = Json::object();
  if (!s || depth > kMaxStructureDepth) return out;
  for (int i = 0; i < gst_structure_n_fields(s); ++i) {
    const char* name = gst_structure_nth_field_name(s, i);
    const GValue* v = gst_structure_get_value(s, name);
    if (!v) continue;
    Json j = valueToJson(v, depth);
    // Null stands for an unsupported type or an empty pointer, and such fields are left out rather
    // than written as null.
    if (!j.is_null()) out[name] = std::move(j);
  }
  return out;
}

// A reply without an "error" field, or no reply at all, counts as no error. If the field exists
// but holds no readable GError message, a general text is returned so the failure is still
// noticed.
std::optional<std::string> replyError(const GstStructure* reply) {
  if (!reply || !gst_structure_has_field(reply, "error")) return std::nullopt;
  const GValue* v = gst_structure_get_value(reply, "error");
  if (G_VALUE_HOLDS(v, G_TYPE_ERROR)) {
    const GError* e = static_cast<const GError*>(g_value_get_boxed(v));
    if (e && e->message) return std::string(e->message);
  }
  return std::string("unbekannter Fehler");
}

namespace {

// Shared by the two promise callbacks below. Whichever first turns done to true may move onAnswer
// out, so the callback is handed on at most once.
struct PromiseRelay {
  std::function<void(std::shared_ptr<const GstStructure>, bool)> onAnswer;
  std::atomic<bool> done{false};
};

void relayAnswer(GstPromise* promise, gpointer data) {
  auto* relay = static_cast<PromiseRelay*>(data);
  if (relay->done.exchange(true)) return;
  // The change function runs after the promise left the pending state, so this returns at once.
  const GstPromiseResult result = gst_promise_wait(promise);
  std::shared_ptr<const GstStructure> reply;
  if (result == GST_PROMISE_RESULT_REPLIED) {
    if (const GstStructure* r = gst_promise_get_reply(promise)) {
      // The promise owns its reply and may be gone when the main thread gets to it, so a copy
      // travels along. A promise answered without data gives a null reply with answered set to
      // true.
      reply.reset(gst_structure_copy(r),
                  [](const GstStructure* s) { gst_structure_free(const_cast<GstStructure*>(s)); });
    }
  }
  auto fn = std::move(relay->onAnswer);
  const bool answered = result == GST_PROMISE_RESULT_REPLIED;
  postToMain([fn = std::move(fn), reply, answered] { fn(reply, answered); });
}

// Runs when the promise lets go of its user data, after a normal answer as well, and is the one
// place that deletes the relay.
void relayDropped(gpointer data) {
  auto* relay = static_cast<PromiseRelay*>(data);
  if (!relay->done.exchange(true)) {
    // Dropped without an answer (the element shut down): the caller still hears of it.
    auto fn = std::move(relay->onAnswer);
    postToMain([fn = std::move(fn)] { fn(nullptr, false); });
  }
  delete relay;
}

}  // namespace

// The caller receives the promise's reference and passes it on to the call that will answer it.
// onAnswer runs on the main thread; an interrupted, expired or dropped promise arrives there as a
// null reply with answered false.
GstPromise* promiseToMain(
    std::function<void(std::shared_ptr<const GstStructure> reply, bool answered)> onAnswer) {
  auto* relay = new PromiseRelay;
  relay->onAnswer = std::move(onAnswer);
  return gst_promise_new_with_change_func(relayAnswer, relay, relayDropped);
}

}  // namespace varnel::host::webrtc
