#pragma once
// GStreamer helpers of the WebRTC service: start-up, ownership, the hop to the Qt thread, TURN
// URLs, candidate and SDP inspection, and statistics as JSON.
#include <gst/gst.h>
#include <gst/sdp/sdp.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/channels.h"

namespace varnel::host::webrtc {

using engine::Json;

// Initialises GStreamer once and checks that every element the service builds exists; throws
// PlatformException("webrtcUnavailable") otherwise.
void ensureGstreamer();

// Runs fn on the Qt thread, from any thread; never blocks. Dropped when no application exists.
void postToMain(std::function<void()> fn);

// Owns one reference of a GstObject.
struct GstObjectUnref {
  void operator()(gpointer p) const {
    if (p) gst_object_unref(p);
  }
};
template <typename T>
using GstRef = std::unique_ptr<T, GstObjectUnref>;

struct SdpFree {
  void operator()(GstSDPMessage* m) const {
    if (m) gst_sdp_message_free(m);
  }
};
using SdpMessagePtr = std::unique_ptr<GstSDPMessage, SdpFree>;

struct StructureFree {
  void operator()(GstStructure* s) const {
    if (s) gst_structure_free(s);
  }
};
using StructurePtr = std::unique_ptr<GstStructure, StructureFree>;

// A new element of the factory; throws PlatformException("mediaUnavailable") when the plugin is
// missing.
GstElement* makeElement(const char* factory, const char* name = nullptr);

// Counts the GStreamer objects the service created and that are not finalized yet, so a test
// can see that closing and disposing freed everything.
void trackLifetime(gpointer object);
int liveTrackedObjects();
// Their names and reference counts, for a test that finds some left.
std::string describeLiveObjects();

// Percent-encodes everything outside the URI's unreserved characters.
std::string percentEncode(std::string_view text);

// "turn:host:port?transport=udp" with a user and password becomes
// "turn://USER:PASS@host:port?transport=udp" (both parts percent-encoded, since time-limited
// user names hold ':' and passwords '/', '+' and '='). Other schemes give nothing.
std::optional<std::string> turnServerUri(const std::string& url, const std::string& username,
                                         const std::string& credential);
// The URL without its credentials, for the log.
std::string describeIceUrl(const std::string& url);

// Hides the local interface address a relay candidate names as its base ("raddr").
std::string rewriteRelatedAddress(const std::string& candidate);

// Why a remote candidate line ("candidate:…" or "a=candidate:…") is not one ICE can use, or
// nothing: foundation, component 1 to 256, transport, priority, address, port, "typ" and type.
// libnice asserts on a component 0 and guesses at the rest, so the fields are checked here.
std::optional<std::string> candidateFault(std::string_view candidate);

// The first maxBytes bytes of an id taken from a remote description, shortened further so that
// no UTF-8 character is split: the ids reach logs and JSON, which need whole characters.
std::string boundedId(std::string_view id, size_t maxBytes = 64);

// Parses an SDP text; throws PlatformException("invalidDescription") for a text that is not a
// session description (too long, no version line, no media).
SdpMessagePtr parseSdp(const std::string& text);

struct SdpMediaInfo {
  std::string kind;       // "audio", "video", "application", …
  std::string mid;        // empty when none
  std::string direction;  // "sendrecv", "sendonly", "recvonly", "inactive"
  std::string msidStream;
  bool rejected = false;  // port 0
};
std::vector<SdpMediaInfo> describeMedia(const GstSDPMessage* sdp);
// The index of the m-line with this mid, or nothing.
std::optional<unsigned> mlineOfMid(const GstSDPMessage* sdp, const std::string& mid);

// A GstStructure as JSON: numbers, texts, flags, enums by nick and nested structures.
Json structureToJson(const GstStructure* s, int depth = 0);

// The error a webrtcbin promise reply carries, if any.
std::optional<std::string> replyError(const GstStructure* reply);

// A promise whose answer (a copy of the reply, or nothing when it was interrupted or dropped)
// is handed to onAnswer on the Qt thread, exactly once. The change function runs on webrtcbin's
// own thread and never waits.
GstPromise* promiseToMain(
    std::function<void(std::shared_ptr<const GstStructure> reply, bool answered)> onAnswer);

}  // namespace varnel::host::webrtc
