// App's channel client of the WebRTC service against the real host service in the same process:
// a call between two connections through the channels and the relay, and refusals arriving as
// WebRtcError.
#include "calls/webrtc_channel.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

#include "engine/channel_names.h"
#include "engine/plugin_registry.h"
#include "engine/texture_registry.h"
#include "host/services/webrtc.h"
#include "host/support/turn_server.h"
#include "support/async_test.h"

using namespace varnel;
using service::RtcIceCandidate;
using service::RtcPeerConnection;
using service::RtcSessionDescription;
using service::WebRtcError;

namespace {

bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

template <typename T>
std::string webRtcErrorCode(const Task<T>& task) {
  try {
    test::runTask(task, 20000);
  } catch (const WebRtcError& e) {
    return e.code();
  }
  return "<no error>";
}

// One side of the call as the call session drives it: remote candidates wait for the remote
// description, the end-of-candidates marker is not sent.
struct Side {
  std::shared_ptr<service::MediaStream> local;
  std::shared_ptr<RtcPeerConnection> pc;
  Side* other = nullptr;
  bool remoteSet = false;
  std::vector<RtcIceCandidate> queued;
  std::vector<Task<void>> sends;
  std::vector<std::string> states;
  std::vector<std::pair<std::string, std::vector<std::shared_ptr<service::MediaStream>>>> tracks;
  // How many tracks the event's stream held when the event came.
  std::vector<size_t> tracksInStreamThen;

  void wire() {
    pc->onIceCandidate = [this](const RtcIceCandidate& c) {
      if (!c.candidate) return;
      if (!other->remoteSet) {
        other->queued.push_back(c);
      } else {
        sends.push_back(other->pc->addIceCandidate(c));
      }
    };
    pc->onTrack = [this](std::shared_ptr<service::MediaStreamTrack> track,
                         std::vector<std::shared_ptr<service::MediaStream>> streams) {
      tracksInStreamThen.push_back(streams.empty() ? 0 : streams[0]->getTracks().size());
      tracks.emplace_back(track->kind(), std::move(streams));
    };
    pc->onConnectionState = [this](const std::string& s) { states.push_back(s); };
  }
  void remoteDescriptionSet() {
    remoteSet = true;
    for (const auto& c : queued) sends.push_back(pc->addIceCandidate(c));
    queued.clear();
  }
  bool connected() const {
    return std::find(states.begin(), states.end(), "connected") != states.end();
  }
};

class WebRtcChannelClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_turn.start()) << m_turn.error();
    host::WebRtcOptions options;
    options.testMedia = true;
    options.localAddresses = {"127.0.0.1"};
    m_host = std::make_shared<host::WebRtcHostService>(options);
    host::registerWebRtc(m_plugins.registrarFor("webrtc"), m_host);
  }
  void TearDown() override {
    engine::ChannelRegistry::instance().reset();
    m_turn.stop();
  }

  test::TurnServer m_turn;
  engine::PluginRegistry m_plugins;
  std::shared_ptr<host::WebRtcHostService> m_host;
};

}  // namespace

TEST_F(WebRtcChannelClient, OfferAndAnswerTravelTheChannelsAndConnectThroughTheRelay) {
  service::ChannelWebRtcService webrtc;
  Side a, b;
  a.other = &b;
  b.other = &a;
  const nlohmann::json video{{"audio", true}, {"video", {{"facingMode", "user"}}}};
  for (Side* s : {&a, &b}) {
    s->local = test::runTask(webrtc.getUserMedia(video));
    ASSERT_EQ(s->local->getAudioTracks().size(), 1u);
    ASSERT_EQ(s->local->getVideoTracks().size(), 1u);
    s->pc = test::runTask(
        webrtc.createPeerConnection(nlohmann::json::parse(m_turn.configuration().dump())));
    s->wire();
    for (const auto& t : s->local->getTracks()) test::runTask(s->pc->addTrack(t, s->local));
  }

  RtcSessionDescription offer = test::runTask(a.pc->createOffer());
  EXPECT_EQ(offer.type, "offer");
  EXPECT_NE(offer.sdp.find("m=audio"), std::string::npos);
  EXPECT_NE(offer.sdp.find("m=video"), std::string::npos);
  test::runTask(a.pc->setLocalDescription(offer));
  test::runTask(b.pc->setRemoteDescription(offer));
  b.remoteDescriptionSet();
  RtcSessionDescription answer = test::runTask(b.pc->createAnswer());
  EXPECT_EQ(answer.type, "answer");
  test::runTask(b.pc->setLocalDescription(answer));
  test::runTask(a.pc->setRemoteDescription(answer));
  a.remoteDescriptionSet();

  ASSERT_TRUE(waitUntil([&] { return a.connected() && b.connected(); }, 20000));
  for (Side* s : {&a, &b}) {
    for (const auto& t : s->sends) EXPECT_FALSE(t.hasError());
    // One event per remote track, both naming the same stream object, which holds both tracks.
    ASSERT_EQ(s->tracks.size(), 2u);
    EXPECT_EQ(s->tracks[0].first, "audio");
    EXPECT_EQ(s->tracks[1].first, "video");
    ASSERT_EQ(s->tracks[0].second.size(), 1u);
    EXPECT_EQ(s->tracks[0].second[0], s->tracks[1].second[0]);
    EXPECT_EQ(s->tracks[1].second[0]->getTracks().size(), 2u);
    // Whole from the first event on: a renderer given the stream at the audio track finds the
    // video track in it.
    EXPECT_EQ(s->tracksInStreamThen, (std::vector<size_t>{2, 2}));
  }

  // The mute switch of a local track reaches the host.
  a.local->getAudioTracks()[0]->setEnabled(false);
  EXPECT_FALSE(a.local->getAudioTracks()[0]->enabled());

  // Refusals reach the caller as WebRtcError with the platform's code.
  EXPECT_EQ(webRtcErrorCode(a.pc->setRemoteDescription({"not a description", "answer"})),
            "invalidDescription");
  EXPECT_EQ(webRtcErrorCode(a.pc->setRemoteDescription({answer.sdp, "answer"})),
            "setRemoteDescriptionFailed");
  EXPECT_EQ(webRtcErrorCode(a.pc->addIceCandidate({"candidate:garbage", std::nullopt, 99})),
            "invalidCandidate");
  EXPECT_EQ(webRtcErrorCode(webrtc.getUserMedia({{"audio", false}, {"video", false}})),
            "invalidArguments");

  for (Side* s : {&a, &b}) {
    test::runTask(s->pc->close());
    test::runTask(s->local->dispose());
  }
  // Closed: later calls are refused, and the host holds nothing any more.
  EXPECT_EQ(webRtcErrorCode(a.pc->createOffer()), "notFound");
  EXPECT_EQ(m_host->peerConnectionCount(), 0u);
  EXPECT_EQ(m_host->streamCount(), 0u);
  EXPECT_FALSE(m_host->hasPipeline());
  EXPECT_TRUE(waitUntil([] { return host::WebRtcHostService::liveGstObjects() == 0; }, 5000))
      << host::WebRtcHostService::describeLiveGstObjects();
}

TEST_F(WebRtcChannelClient, AConnectionDroppedWithoutCloseIsFreedInTheHost) {
  service::ChannelWebRtcService webrtc;
  auto pc = test::runTask(webrtc.createPeerConnection({{"iceServers", nlohmann::json::array()}}));
  EXPECT_EQ(m_host->peerConnectionCount(), 1u);
  pc.reset();
  test::drainEvents();
  EXPECT_EQ(m_host->peerConnectionCount(), 0u);
  EXPECT_FALSE(m_host->hasPipeline());
}

// The session drops its capture without dispose() when it goes away mid-call: the microphone and
// the camera go off all the same.
TEST_F(WebRtcChannelClient, ACaptureDroppedWithoutDisposeIsReleasedInTheHost) {
  service::ChannelWebRtcService webrtc;
  const nlohmann::json video{{"audio", true}, {"video", {{"facingMode", "user"}}}};
  auto dropped = test::runTask(webrtc.getUserMedia(video));
  auto disposed = test::runTask(webrtc.getUserMedia({{"audio", true}, {"video", false}}));
  EXPECT_EQ(m_host->streamCount(), 2u);
  const std::string preview = dropped->getVideoTracks().at(0)->id();
  EXPECT_TRUE(
      waitUntil([&] { return engine::TextureRegistry::instance().hasFrame(preview); }, 5000));
  dropped.reset();
  test::drainEvents();
  EXPECT_EQ(m_host->streamCount(), 1u);
  EXPECT_FALSE(engine::TextureRegistry::instance().hasFrame(preview));

  test::runTask(disposed->dispose());
  EXPECT_EQ(m_host->streamCount(), 0u);
  disposed.reset();
  test::drainEvents();
  EXPECT_FALSE(m_host->hasPipeline());
  EXPECT_TRUE(waitUntil([] { return host::WebRtcHostService::liveGstObjects() == 0; }, 5000))
      << host::WebRtcHostService::describeLiveGstObjects();
}
