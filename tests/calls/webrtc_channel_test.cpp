// App's channel client of the WebRTC service against a scripted platform: events reach only
// their connection and malformed ones nothing, refusals and odd replies become WebRtcError.
#include "calls/webrtc_channel.h"

#include <gtest/gtest.h>

#include "engine/channel_names.h"
#include "support/async_test.h"

using namespace varnel;
using engine::Json;
using service::WebRtcError;

namespace {

class WebRtcChannelScripted : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::ChannelRegistry::instance().setMethodHandler(
        engine::channels::kWebRtc,
        [this](const std::string& method, const Json& args) -> Task<Json> {
          calls.push_back({method, args});
          auto it = replies.find(method);
          if (it != replies.end()) co_return it->second;
          if (method == "createPeerConnection") co_return Json{{"peerConnectionId", nextId++}};
          if (method == "setRemoteDescription") {
            throw engine::PlatformException("invalidDescription", "not an SDP");
          }
          co_return nullptr;
        });
  }
  void TearDown() override { engine::ChannelRegistry::instance().reset(); }

  static void push(const Json& event) {
    engine::ChannelRegistry::instance().emitEvent(engine::channels::kWebRtcEvents, event);
  }
  template <typename T>
  static std::string codeOf(const Task<T>& task) {
    try {
      test::runTask(task);
    } catch (const WebRtcError& e) {
      return e.code();
    }
    return "<no error>";
  }

  std::vector<std::pair<std::string, Json>> calls;
  std::map<std::string, Json> replies;
  int64_t nextId = 7;
};

}  // namespace

TEST_F(WebRtcChannelScripted, EventsReachOnlyTheirConnectionAndMalformedOnesNothing) {
  service::ChannelWebRtcService webrtc;
  auto first = test::runTask(webrtc.createPeerConnection({{"iceServers", Json::array()}}));
  auto second = test::runTask(webrtc.createPeerConnection({{"iceServers", Json::array()}}));
  std::vector<std::string> seen;
  std::vector<service::RtcIceCandidate> candidates;
  std::vector<std::shared_ptr<service::MediaStream>> streams;
  first->onConnectionState = [&](const std::string& s) { seen.push_back("first " + s); };
  second->onConnectionState = [&](const std::string& s) { seen.push_back("second " + s); };
  first->onIceCandidate = [&](const service::RtcIceCandidate& c) { candidates.push_back(c); };
  first->onTrack = [&](std::shared_ptr<service::MediaStreamTrack>,
                       std::vector<std::shared_ptr<service::MediaStream>> s) {
    streams.insert(streams.end(), s.begin(), s.end());
  };

  const std::vector<Json> events = {
      {{"event", "connectionState"}, {"peerConnectionId", 8}, {"state", "connecting"}},
      {{"event", "connectionState"}, {"peerConnectionId", 7}, {"state", "connected"}},
      // Malformed or unknown: dropped without a word.
      Json::parse(R"("just text")"),
      {{"event", "connectionState"}, {"peerConnectionId", "7"}, {"state", "failed"}},
      {{"event", "connectionState"}, {"peerConnectionId", 99}, {"state", "failed"}},
      {{"event", "connectionState"}, {"peerConnectionId", 7}, {"state", 5}},
      {{"event", "track"}, {"peerConnectionId", 7}, {"track", {{"kind", "audio"}}}},
      {{"event", "wobble"}, {"peerConnectionId", 7}},
      {{"event", "iceCandidate"}, {"peerConnectionId", 7}, {"candidate", "text"}},
      // Candidates: the texts and the m-line as given; a null candidate ends the list.
      {{"event", "iceCandidate"},
       {"peerConnectionId", 7},
       {"candidate",
        {{"candidate", "candidate:1 1 UDP 1 127.0.0.1 9 typ relay"},
         {"sdpMid", "audio0"},
         {"sdpMLineIndex", 0}}}},
      {{"event", "iceCandidate"},
       {"peerConnectionId", 7},
       {"candidate", {{"candidate", nullptr}, {"sdpMid", nullptr}, {"sdpMLineIndex", -4}}}},
      // Two tracks of one stream: the same stream object both times, holding both tracks.
      {{"event", "track"},
       {"peerConnectionId", 7},
       {"track", {{"id", "t1"}, {"kind", "audio"}}},
       {"streams", {{{"id", "s"}}}}},
      {{"event", "track"},
       {"peerConnectionId", 7},
       {"track", {{"id", "t2"}, {"kind", "video"}}},
       {"streams", {{{"id", "s"}}, "junk"}}},
  };
  for (const auto& e : events) push(e);
  EXPECT_EQ(seen, (std::vector<std::string>{"second connecting", "first connected"}));
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0].candidate, "candidate:1 1 UDP 1 127.0.0.1 9 typ relay");
  EXPECT_EQ(candidates[0].sdpMid, "audio0");
  EXPECT_EQ(candidates[0].sdpMLineIndex, 0);
  EXPECT_FALSE(candidates[1].candidate);
  EXPECT_FALSE(candidates[1].sdpMLineIndex);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0], streams[1]);
  EXPECT_EQ(streams[0]->getTracks().size(), 2u);
  EXPECT_EQ(streams[0]->getVideoTracks().size(), 1u);

  // A closed connection hears nothing more, and the platform was told once.
  test::runTask(first->close());
  test::runTask(first->close());
  push({{"event", "connectionState"}, {"peerConnectionId", 7}, {"state", "failed"}});
  EXPECT_EQ(seen.size(), 2u);
  int closes = 0;
  for (const auto& [m, a] : calls) closes += m == "close" && a["peerConnectionId"] == 7;
  EXPECT_EQ(closes, 1);
  // Dropping a connection without close() still frees it on the platform.
  second.reset();
  test::drainEvents();
  EXPECT_EQ(calls.back().first, "close");
  EXPECT_EQ(calls.back().second["peerConnectionId"], 8);
}

// The platform names a stream's other tracks with each track event: whoever takes the stream at
// the first event (a video renderer at the audio track) finds the video track in it already.
TEST_F(WebRtcChannelScripted, AStreamHoldsEveryTrackItsEventNamesFromTheFirstEventOn) {
  service::ChannelWebRtcService webrtc;
  auto pc = test::runTask(webrtc.createPeerConnection({{"iceServers", Json::array()}}));
  struct Seen {
    std::shared_ptr<service::MediaStreamTrack> track;
    std::shared_ptr<service::MediaStream> stream;
    std::vector<std::string> idsThen;
  };
  std::vector<Seen> seen;
  pc->onTrack = [&](std::shared_ptr<service::MediaStreamTrack> track,
                    std::vector<std::shared_ptr<service::MediaStream>> streams) {
    ASSERT_EQ(streams.size(), 1u);
    Seen s{track, streams[0], {}};
    for (const auto& t : streams[0]->getTracks()) s.idsThen.push_back(t->id());
    seen.push_back(std::move(s));
  };
  const Json both = {{{"id", "a"}, {"kind", "audio"}, {"enabled", true}},
                     {{"id", "v"}, {"kind", "video"}, {"enabled", true}},
                     // Not a track: passed over.
                     "junk",
                     {{"id", 5}, {"kind", "video"}}};
  Json tooMany = Json::array();
  for (int i = 0; i < 17; ++i)
    tooMany.push_back({{"id", "x" + std::to_string(i)}, {"kind", "audio"}});
  push({{"event", "track"},
        {"peerConnectionId", 7},
        {"track", {{"id", "a"}, {"kind", "audio"}}},
        {"streams", {{{"id", "s"}, {"tracks", both}}}}});
  push({{"event", "track"},
        {"peerConnectionId", 7},
        {"track", {{"id", "v"}, {"kind", "video"}}},
        {"streams", {{{"id", "s"}, {"tracks", both}}}}});
  // A list longer than any call's stream is not read; the event's own track still counts.
  push({{"event", "track"},
        {"peerConnectionId", 7},
        {"track", {{"id", "b"}, {"kind", "audio"}}},
        {"streams", {{{"id", "t"}, {"tracks", tooMany}}}}});
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].idsThen, (std::vector<std::string>{"a", "v"}));
  ASSERT_EQ(seen[0].stream->getVideoTracks().size(), 1u);
  // The video track of the second event is the object the stream already held.
  EXPECT_EQ(seen[1].track, seen[0].stream->getVideoTracks()[0]);
  EXPECT_EQ(seen[1].stream, seen[0].stream);
  EXPECT_EQ(seen[1].idsThen, (std::vector<std::string>{"a", "v"}));
  EXPECT_EQ(seen[2].idsThen, (std::vector<std::string>{"b"}));
  test::runTask(pc->close());
}

TEST_F(WebRtcChannelScripted, RefusalsAndOddRepliesArriveAsWebRtcError) {
  service::ChannelWebRtcService webrtc;
  auto pc = test::runTask(webrtc.createPeerConnection({{"iceServers", Json::array()}}));
  EXPECT_EQ(codeOf(pc->setRemoteDescription({"garbage", "offer"})), "invalidDescription");
  replies["createOffer"] = Json{{"sdp", 5}};
  EXPECT_EQ(codeOf(pc->createOffer()), "invalidReply");
  // A capture the reply does not describe is released again, not left running.
  for (const Json& reply :
       {Json{{"streamId", "s"}}, Json{{"streamId", "s"}, {"tracks", {{{"id", "a"}}}}}}) {
    SCOPED_TRACE(reply.dump());
    replies["getUserMedia"] = reply;
    calls.clear();
    EXPECT_EQ(codeOf(webrtc.getUserMedia({{"audio", true}})), "invalidReply");
    test::drainEvents();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1], (std::pair<std::string, Json>{"disposeStream", {{"streamId", "s"}}}));
  }
  replies["getUserMedia"] =
      Json{{"streamId", "s"}, {"tracks", {{{"id", "a"}, {"kind", "audio"}, {"enabled", true}}}}};
  auto stream = test::runTask(webrtc.getUserMedia({{"audio", true}, {"video", false}}));
  ASSERT_EQ(stream->getAudioTracks().size(), 1u);
  // A local switch reaches the platform; the same value twice is sent once.
  stream->getAudioTracks()[0]->setEnabled(false);
  stream->getAudioTracks()[0]->setEnabled(false);
  test::drainEvents();
  int switches = 0;
  for (const auto& [m, a] : calls) {
    if (m != "setTrackEnabled") continue;
    ++switches;
    EXPECT_EQ(a, (Json{{"trackId", "a"}, {"enabled", false}}));
  }
  EXPECT_EQ(switches, 1);
  // No platform service at all.
  engine::ChannelRegistry::instance().removeMethodHandler(engine::channels::kWebRtc);
  EXPECT_EQ(codeOf(pc->createOffer()), "unavailable");
  replies.clear();
}
