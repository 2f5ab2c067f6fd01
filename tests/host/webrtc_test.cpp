// The host's WebRTC service against a real coturn on loopback: relay-only connections, media
// both ways, mute and camera switches, a group of three, and closing without leftovers.
#include "host/services/webrtc.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QImage>
#include <QThread>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>

#include "core/log_service.h"
#include "engine/texture_registry.h"
#include "host/services/webrtc_support.h"
#include "host/support/turn_server.h"
#include "support/async_test.h"

using namespace varnel;
using engine::Json;
using host::WebRtcHostService;
using host::WebRtcOptions;

namespace {

bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

void spin(int ms) {
  QDeadlineTimer deadline(ms);
  while (!deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
}

std::string errorCode(const std::function<void()>& f) {
  try {
    f();
  } catch (const engine::PlatformException& e) {
    return e.code();
  }
  return "<no error>";
}

// One device: its own service instance (its own pipeline), its capture and its connections.
class Party {
 public:
  explicit Party(WebRtcOptions options) {
    options.eventSink = [this](const Json& e) { onEvent(e); };
    m_service = std::make_unique<WebRtcHostService>(std::move(options));
  }

  Json call(const std::string& method, Json args = Json::object()) {
    return test::runTask(m_service->handle(method, args), 20000);
  }

  void capture(bool video = true) {
    Json constraints{{"audio", true}};
    constraints["video"] = video ? Json{{"facingMode", "user"}} : Json(false);
    Json stream = call("getUserMedia", {{"constraints", constraints}});
    streamId = stream["streamId"];
    for (const auto& t : stream["tracks"]) tracks[t["kind"].get<std::string>()] = t["id"];
  }

  int64_t open(const Json& configuration) {
    int64_t pc =
        call("createPeerConnection", {{"configuration", configuration}})["peerConnectionId"];
    for (const auto& [kind, id] : tracks) {
      call("addTrack", {{"peerConnectionId", pc}, {"trackId", id}, {"streamId", streamId}});
    }
    return pc;
  }

  std::string state(int64_t pc) const {
    auto it = states.find(pc);
    return it == states.end() ? "new" : it->second;
  }

  Json stats(int64_t pc) { return call("getStats", {{"peerConnectionId", pc}}); }

  WebRtcHostService& service() { return *m_service; }

  std::function<void(int64_t pc, const Json& candidate)> onCandidate;
  std::string streamId;
  std::map<std::string, std::string> tracks;  // kind → id
  std::map<int64_t, std::string> states;
  std::map<int64_t, std::vector<Json>> trackEvents;
  std::map<int64_t, std::vector<std::string>> stateHistory;

 private:
  void onEvent(const Json& e) {
    const int64_t pc = e["peerConnectionId"];
    const std::string kind = e["event"];
    if (kind == "connectionState") {
      states[pc] = e["state"];
      stateHistory[pc].push_back(e["state"]);
    } else if (kind == "track") {
      trackEvents[pc].push_back(e);
    } else if (kind == "iceCandidate" && onCandidate) {
      onCandidate(pc, e["candidate"]);
    }
  }

  std::unique_ptr<WebRtcHostService> m_service;
};

// Forwards candidates between two connections the way the call session does: queued until the
// receiving side has its remote description, and never the end-of-candidates marker.
class Signalling {
 public:
  void route(Party& from, int64_t fromPc, Party& to, int64_t toPc) {
    m_routes[{&from, fromPc}] = {&to, toPc};
    from.onCandidate = [this, &from](int64_t pc, const Json& c) {
      auto it = m_routes.find({&from, pc});
      if (it == m_routes.end() || c["candidate"].is_null()) return;
      const std::string text = c["candidate"].get<std::string>();
      ++relayCandidates[text.find(" typ relay") != std::string::npos];
      if (text.find(" raddr ") != std::string::npos &&
          text.find(" raddr 0.0.0.0 ") == std::string::npos) {
        ++revealedAddresses;
      }
      auto target = it->second;
      if (!m_ready[target]) {
        m_queued[target].push_back(c);
      } else {
        deliver(target, c);
      }
    };
  }

  // Offer from a, answer from b, then the queued candidates.
  void negotiate(Party& a, int64_t pcA, Party& b, int64_t pcB) {
    route(a, pcA, b, pcB);
    route(b, pcB, a, pcA);
    Json offer = a.call("createOffer", {{"peerConnectionId", pcA}});
    if (qEnvironmentVariableIsSet("VARNEL_TEST_DUMP_SDP"))
      std::cerr << offer["sdp"].get<std::string>();
    ASSERT_EQ(offer["type"], "offer");
    a.call("setLocalDescription", {{"peerConnectionId", pcA}, {"description", offer}});
    b.call("setRemoteDescription", {{"peerConnectionId", pcB}, {"description", offer}});
    ready({&b, pcB});
    Json answer = b.call("createAnswer", {{"peerConnectionId", pcB}});
    if (qEnvironmentVariableIsSet("VARNEL_TEST_DUMP_SDP"))
      std::cerr << answer["sdp"].get<std::string>();
    ASSERT_EQ(answer["type"], "answer");
    b.call("setLocalDescription", {{"peerConnectionId", pcB}, {"description", answer}});
    a.call("setRemoteDescription", {{"peerConnectionId", pcA}, {"description", answer}});
    ready({&a, pcA});
  }

  std::map<bool, int> relayCandidates;  // candidates seen: relay or not
  int revealedAddresses = 0;            // candidates that name a local interface as their base

 private:
  using End = std::pair<Party*, int64_t>;
  void ready(End end) {
    m_ready[end] = true;
    auto queued = std::move(m_queued[end]);
    for (const auto& c : queued) deliver(end, c);
  }
  void deliver(End end, const Json& c) {
    end.first->call("addIceCandidate", {{"peerConnectionId", end.second}, {"candidate", c}});
  }
  std::map<End, End> m_routes;
  std::map<End, bool> m_ready;
  std::map<End, std::vector<Json>> m_queued;
};

struct Counters {
  uint64_t packets = 0;
  uint64_t bytes = 0;
  std::map<uint64_t, uint64_t> packetsBySsrc;
};

Counters inbound(const Json& stats) {
  Counters c;
  for (const auto& [id, s] : stats.items()) {
    if (!s.is_object() || s.value("type", Json("")) != "inbound-rtp") continue;
    const uint64_t p = s.value("packets-received", Json(0)).get<uint64_t>();
    c.packets += p;
    c.bytes += s.value("bytes-received", Json(0)).get<uint64_t>();
    // webrtcbin 1.22 labels every inbound stream with the first codec's kind: tell the streams
    // apart by their SSRC instead.
    c.packetsBySsrc[s.value("ssrc", Json(0)).get<uint64_t>()] += p;
  }
  return c;
}

// The candidate types of every selected pair: a relay-only call has nothing else.
std::vector<std::string> selectedCandidateTypes(const Json& stats) {
  std::vector<std::string> types;
  auto typeOf = [&](const std::string& id) -> std::string {
    if (!stats.contains(id)) return "<missing " + id + ">";
    return stats[id].value("candidate-type", Json("<none>")).get<std::string>();
  };
  for (const auto& [id, s] : stats.items()) {
    if (!s.is_object() || s.value("type", Json("")) != "candidate-pair") continue;
    types.push_back(typeOf(s.value("local-candidate-id", Json("")).get<std::string>()));
    types.push_back(typeOf(s.value("remote-candidate-id", Json("")).get<std::string>()));
  }
  return types;
}

// Mean luma (0–255) of a frame; a null frame counts as bright so that it never passes for black.
double meanLuma(const QImage& frame) {
  if (frame.isNull()) return 255.0;
  const QImage rgb = frame.convertToFormat(QImage::Format_RGB32);
  double sum = 0;
  for (int y = 0; y < rgb.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
    for (int x = 0; x < rgb.width(); ++x) {
      sum += 0.299 * qRed(line[x]) + 0.587 * qGreen(line[x]) + 0.114 * qBlue(line[x]);
    }
  }
  return sum / (double(rgb.width()) * rgb.height());
}

bool isBlack(const QImage& frame) { return meanLuma(frame) < 10.0; }

// The test source's colour bars across the upper part of the picture, each sampled at its
// centre: white, yellow, cyan, green, magenta, red, blue. The bound is wide enough for the
// codec's losses and narrow enough that grey or black never pass.
bool isTestPattern(const QImage& frame) {
  if (frame.isNull()) return false;
  static const QRgb kBars[] = {qRgb(255, 255, 255), qRgb(255, 255, 0), qRgb(0, 255, 255),
                               qRgb(0, 255, 0),     qRgb(255, 0, 255), qRgb(255, 0, 0),
                               qRgb(0, 0, 255)};
  const int y = frame.height() / 4;
  for (int i = 0; i < 7; ++i) {
    const QRgb seen = frame.pixel((2 * i + 1) * frame.width() / 14, y);
    const int deltas[] = {qRed(seen) - qRed(kBars[i]), qGreen(seen) - qGreen(kBars[i]),
                          qBlue(seen) - qBlue(kBars[i])};
    for (int d : deltas) {
      if (std::abs(d) > 60) return false;
    }
  }
  return true;
}

// Looks at every frame the registry announces for one track (the newest one of each change).
class FrameWatch {
 public:
  explicit FrameWatch(std::string trackId) : m_trackId(std::move(trackId)) {
    m_listener = engine::TextureRegistry::instance().addListener(m_trackId, [this] {
      const QImage frame = engine::TextureRegistry::instance().frame(m_trackId);
      if (frame.isNull()) return;
      ++seen;
      if (!isBlack(frame)) ++notBlack;
    });
  }
  ~FrameWatch() { engine::TextureRegistry::instance().removeListener(m_listener); }
  FrameWatch(const FrameWatch&) = delete;
  FrameWatch& operator=(const FrameWatch&) = delete;

  int seen = 0;
  int notBlack = 0;

 private:
  std::string m_trackId;
  int m_listener = 0;
};

class WebRtcRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_turn.start()) << m_turn.error();
    ASSERT_EQ(WebRtcHostService::liveGstObjects(), 0);
  }
  void TearDown() override { m_turn.stop(); }

 public:
  WebRtcOptions options() const {
    WebRtcOptions o;
    o.testMedia = true;
    o.localAddresses = {"127.0.0.1"};
    return o;
  }

  bool connected(Party& a, int64_t pcA, Party& b, int64_t pcB) {
    return waitUntil([&] { return a.state(pcA) == "connected" && b.state(pcB) == "connected"; },
                     20000);
  }

  void expectAllRelay(Party& p, int64_t pc) {
    const Json stats = p.stats(pc);
    const auto types = selectedCandidateTypes(stats);
    EXPECT_FALSE(types.empty()) << stats.dump(1);
    for (const auto& t : types) EXPECT_EQ(t, "relay") << stats.dump(1);
  }

  // Everything the service made is gone once its connections closed and its capture ended.
  void expectReleased(std::vector<Party*> parties) {
    for (Party* p : parties) {
      EXPECT_EQ(p->service().peerConnectionCount(), 0u);
      EXPECT_EQ(p->service().streamCount(), 0u);
      EXPECT_FALSE(p->service().hasPipeline());
    }
    EXPECT_TRUE(waitUntil([] { return WebRtcHostService::liveGstObjects() == 0; }, 5000))
        << WebRtcHostService::describeLiveGstObjects();
  }

 protected:
  test::TurnServer m_turn;
};

// One full call between two devices; run twice in one process to show that the first left
// nothing behind that breaks the second.
void twoPartyCall(WebRtcRelay& fixture, const Json& configA, const Json& configB,
                  const WebRtcOptions& options) {
  Party a(options), b(options);
  a.capture();
  b.capture();
  const int64_t pcA = a.open(configA);
  const int64_t pcB = b.open(configB);
  Signalling signalling;
  signalling.negotiate(a, pcA, b, pcB);
  ASSERT_TRUE(
      waitUntil([&] { return a.state(pcA) == "connected" && b.state(pcB) == "connected"; }, 20000))
      << "a: " << a.state(pcA) << " b: " << b.state(pcB);
  EXPECT_GT(signalling.relayCandidates[true], 0);
  EXPECT_EQ(signalling.relayCandidates[false], 0);
  EXPECT_EQ(signalling.revealedAddresses, 0);

  // Remote tracks: one audio and one video track per side, both in the sender's stream.
  for (Party* p : {&a, &b}) {
    const int64_t pc = p == &a ? pcA : pcB;
    ASSERT_EQ(p->trackEvents[pc].size(), 2u) << p->trackEvents[pc][0].dump() << "\n"
                                             << p->stats(pc).dump(1);
    EXPECT_EQ(p->trackEvents[pc][0]["track"]["kind"], "audio");
    EXPECT_EQ(p->trackEvents[pc][1]["track"]["kind"], "video");
    EXPECT_EQ(p->trackEvents[pc][0]["streams"], p->trackEvents[pc][1]["streams"]);
    EXPECT_EQ(p->trackEvents[pc][0]["streams"].size(), 1u);
  }

  // Media both ways for five seconds: packets and bytes keep growing, frames keep coming.
  const std::string videoAtA = a.trackEvents[pcA][1]["track"]["id"];
  const std::string videoAtB = b.trackEvents[pcB][1]["track"]["id"];
  const std::string audioAtB = b.trackEvents[pcB][0]["track"]["id"];
  ASSERT_TRUE(waitUntil(
      [&] {
        return inbound(a.stats(pcA)).packetsBySsrc.size() == 2 &&
               inbound(b.stats(pcB)).packetsBySsrc.size() == 2;
      },
      10000));
  const Counters a0 = inbound(a.stats(pcA)), b0 = inbound(b.stats(pcB));
  const uint64_t framesA0 = engine::TextureRegistry::instance().frameCount(videoAtA);
  const uint64_t framesB0 = engine::TextureRegistry::instance().frameCount(videoAtB);
  spin(5000);
  const Counters a1 = inbound(a.stats(pcA)), b1 = inbound(b.stats(pcB));
  // Two inbound streams (sound and picture) per side, each growing.
  for (const auto* side : {&a0, &a1, &b0, &b1}) EXPECT_EQ(side->packetsBySsrc.size(), 2u);
  for (const auto& [ssrc, n] : a1.packetsBySsrc)
    EXPECT_GT(n, a0.packetsBySsrc.count(ssrc) ? a0.packetsBySsrc.at(ssrc) : 0);
  for (const auto& [ssrc, n] : b1.packetsBySsrc)
    EXPECT_GT(n, b0.packetsBySsrc.count(ssrc) ? b0.packetsBySsrc.at(ssrc) : 0);
  EXPECT_GT(a1.bytes, a0.bytes);
  EXPECT_GT(b1.bytes, b0.bytes);
  EXPECT_GT(engine::TextureRegistry::instance().frameCount(videoAtA), framesA0);
  EXPECT_GT(engine::TextureRegistry::instance().frameCount(videoAtB), framesB0);
  EXPECT_EQ(engine::TextureRegistry::instance().frame(videoAtB).size(), QSize(320, 240));
  if (const QString shots = qEnvironmentVariable("VARNEL_TEST_SHOTS_DIR"); !shots.isEmpty()) {
    engine::TextureRegistry::instance().frame(videoAtB).save(shots + "/remote_frame_at_b.png");
  }
  fixture.expectAllRelay(a, pcA);
  fixture.expectAllRelay(b, pcB);

  // Mute reaches the pipeline: b hears the tone, then silence, then the tone again.
  auto level = [&] { return b.service().remoteAudioLevel(audioAtB).value_or(-1000.0); };
  EXPECT_TRUE(waitUntil([&] { return level() > -30.0; }, 10000)) << level();
  a.call("setTrackEnabled", {{"trackId", a.tracks["audio"]}, {"enabled", false}});
  EXPECT_TRUE(waitUntil([&] { return level() < -80.0; }, 10000)) << level();
  a.call("setTrackEnabled", {{"trackId", a.tracks["audio"]}, {"enabled", true}});
  EXPECT_TRUE(waitUntil([&] { return level() > -30.0; }, 10000)) << level();

  // Camera off: the local preview goes black, and the picture comes back.
  const std::string preview = a.tracks["video"];
  auto previewFrame = [&] { return engine::TextureRegistry::instance().frame(preview); };
  EXPECT_TRUE(waitUntil([&] { return isTestPattern(previewFrame()); }, 5000));
  a.call("setTrackEnabled", {{"trackId", preview}, {"enabled", false}});
  EXPECT_TRUE(waitUntil([&] { return isBlack(previewFrame()); }, 5000)) << meanLuma(previewFrame());
  a.call("setTrackEnabled", {{"trackId", preview}, {"enabled", true}});
  EXPECT_TRUE(waitUntil([&] { return isTestPattern(previewFrame()); }, 5000));

  // Levels measured just before the close are still on their way to the Qt thread when it
  // happens; the closed connection's track keeps no level from them.
  QThread::msleep(300);
  a.call("close", {{"peerConnectionId", pcA}});
  b.call("close", {{"peerConnectionId", pcB}});
  a.call("disposeStream", {{"streamId", a.streamId}});
  b.call("disposeStream", {{"streamId", b.streamId}});
  test::drainEvents();
  EXPECT_FALSE(b.service().remoteAudioLevel(audioAtB).has_value());
  EXPECT_FALSE(engine::TextureRegistry::instance().hasFrame(videoAtB));
  EXPECT_FALSE(engine::TextureRegistry::instance().hasFrame(preview));
  fixture.expectReleased({&a, &b});
}

}  // namespace

TEST_F(WebRtcRelay, TwoPeersConnectOnlyThroughTheRelayCarryMediaMuteAndCloseCleanlyTwice) {
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    twoPartyCall(*this, m_turn.configuration("alice"), m_turn.configuration("bob"), options());
    if (HasFatalFailure()) return;
  }
}

// Switched-off tracks keep their streams going: the camera sends black pictures at its rate,
// the microphone silence, the connection stays as negotiated, and switching back on brings the
// picture and the tone back. Twice, since a switch must leave the next one working.
TEST_F(WebRtcRelay, CameraOffSendsBlackFramesAndMuteSendsSilenceWithoutStoppingEitherStream) {
  Party a(options()), b(options());
  a.capture();
  b.capture();
  const int64_t pcA = a.open(m_turn.configuration("alice"));
  const int64_t pcB = b.open(m_turn.configuration("bob"));
  Signalling signalling;
  signalling.negotiate(a, pcA, b, pcB);
  ASSERT_TRUE(connected(a, pcA, b, pcB));
  ASSERT_EQ(b.trackEvents[pcB].size(), 2u);
  const std::string audioAtB = b.trackEvents[pcB][0]["track"]["id"];
  const std::string videoAtB = b.trackEvents[pcB][1]["track"]["id"];
  auto& registry = engine::TextureRegistry::instance();
  auto remote = [&] { return registry.frame(videoAtB); };
  auto preview = [&] { return registry.frame(a.tracks["video"]); };
  auto level = [&] { return b.service().remoteAudioLevel(audioAtB).value_or(-1000.0); };
  ASSERT_TRUE(waitUntil([&] { return isTestPattern(remote()); }, 15000)) << meanLuma(remote());
  ASSERT_TRUE(waitUntil([&] { return level() > -30.0; }, 10000)) << level();

  auto grewOnEveryStream = [&](const Counters& before) {
    const Counters now = inbound(b.stats(pcB));
    if (now.packetsBySsrc.size() != 2) return false;
    for (const auto& [ssrc, n] : now.packetsBySsrc) {
      if (n <= (before.packetsBySsrc.count(ssrc) ? before.packetsBySsrc.at(ssrc) : 0)) return false;
    }
    return true;
  };

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    a.call("setTrackEnabled", {{"trackId", a.tracks["video"]}, {"enabled", false}});
    a.call("setTrackEnabled", {{"trackId", a.tracks["audio"]}, {"enabled", false}});
    ASSERT_TRUE(waitUntil([&] { return isBlack(remote()); }, 10000)) << meanLuma(remote());

    // From the first black frame on, frames keep coming and every one is black.
    {
      FrameWatch watch(videoAtB);
      const uint64_t framesBefore = registry.frameCount(videoAtB);
      const Counters packetsBefore = inbound(b.stats(pcB));
      EXPECT_TRUE(
          waitUntil([&] { return registry.frameCount(videoAtB) >= framesBefore + 20; }, 15000))
          << registry.frameCount(videoAtB) - framesBefore;
      EXPECT_TRUE(waitUntil([&] { return grewOnEveryStream(packetsBefore); }, 10000));
      EXPECT_TRUE(waitUntil([&] { return level() < -80.0; }, 10000)) << level();
      test::drainEvents();
      EXPECT_GT(watch.seen, 0);
      EXPECT_EQ(watch.notBlack, 0) << "of " << watch.seen;
      EXPECT_TRUE(isBlack(remote())) << meanLuma(remote());
      EXPECT_EQ(remote().size(), QSize(320, 240));
    }
    // The preview shows what the other side gets.
    EXPECT_TRUE(waitUntil([&] { return isBlack(preview()); }, 5000)) << meanLuma(preview());
    if (const QString shots = qEnvironmentVariable("VARNEL_TEST_SHOTS_DIR"); !shots.isEmpty()) {
      remote().save(shots + "/remote_camera_off.png");
    }

    a.call("setTrackEnabled", {{"trackId", a.tracks["video"]}, {"enabled", true}});
    a.call("setTrackEnabled", {{"trackId", a.tracks["audio"]}, {"enabled", true}});
    EXPECT_TRUE(waitUntil([&] { return isTestPattern(remote()); }, 10000)) << meanLuma(remote());
    EXPECT_TRUE(waitUntil([&] { return isTestPattern(preview()); }, 5000));
    EXPECT_TRUE(waitUntil([&] { return level() > -30.0; }, 10000)) << level();
    if (const QString shots = qEnvironmentVariable("VARNEL_TEST_SHOTS_DIR"); !shots.isEmpty()) {
      remote().save(shots + "/remote_camera_on.png");
    }
  }

  // Nothing was renegotiated and the connection never looked dead.
  EXPECT_EQ(b.trackEvents[pcB].size(), 2u);
  EXPECT_EQ(a.trackEvents[pcA].size(), 2u);
  for (auto [p, pc] : {std::pair{&a, pcA}, {&b, pcB}}) {
    EXPECT_EQ(p->state(pc), "connected");
    for (const auto& s : p->stateHistory[pc]) EXPECT_NE(s, "failed");
  }

  for (auto [p, pc] : {std::pair{&a, pcA}, {&b, pcB}}) {
    p->call("close", {{"peerConnectionId", pc}});
    p->call("disposeStream", {{"streamId", p->streamId}});
  }
  test::drainEvents();
  expectReleased({&a, &b});
}

TEST_F(WebRtcRelay, AGroupOfThreeSharesEachDevicesCaptureAcrossItsTwoRelayedConnections) {
  Party a(options()), b(options()), c(options());
  for (Party* p : {&a, &b, &c}) p->capture();
  struct Link {
    Party* from;
    int64_t pc;
  };
  const int64_t ab = a.open(m_turn.configuration("a")), ba = b.open(m_turn.configuration("b"));
  const int64_t ac = a.open(m_turn.configuration("a")), ca = c.open(m_turn.configuration("c"));
  const int64_t bc = b.open(m_turn.configuration("b")), cb = c.open(m_turn.configuration("c"));
  Signalling signalling;
  signalling.negotiate(a, ab, b, ba);
  signalling.negotiate(a, ac, c, ca);
  signalling.negotiate(b, bc, c, cb);
  const std::vector<Link> links = {{&a, ab}, {&b, ba}, {&a, ac}, {&c, ca}, {&b, bc}, {&c, cb}};
  ASSERT_TRUE(waitUntil(
      [&] {
        for (const auto& l : links) {
          if (l.from->state(l.pc) != "connected") return false;
        }
        return true;
      },
      20000));
  EXPECT_EQ(signalling.relayCandidates[false], 0);

  std::vector<Counters> before;
  for (const auto& l : links) {
    ASSERT_EQ(l.from->trackEvents[l.pc].size(), 2u);
    ASSERT_TRUE(
        waitUntil([&] { return inbound(l.from->stats(l.pc)).packetsBySsrc.size() == 2; }, 10000));
    before.push_back(inbound(l.from->stats(l.pc)));
  }
  spin(2000);
  for (size_t i = 0; i < links.size(); ++i) {
    SCOPED_TRACE("link " + std::to_string(i));
    const Counters now = inbound(links[i].from->stats(links[i].pc));
    for (const auto& [ssrc, n] : now.packetsBySsrc) EXPECT_GT(n, before[i].packetsBySsrc[ssrc]);
    expectAllRelay(*links[i].from, links[i].pc);
    // Pictures arrive on the video track of every connection, not only on the first one.
    const std::string video = links[i].from->trackEvents[links[i].pc][1]["track"]["id"];
    EXPECT_TRUE(
        waitUntil([&] { return engine::TextureRegistry::instance().frameCount(video) > 0; }, 5000));
  }

  // a's one microphone feeds both of its connections: muting it silences a at b and at c.
  auto levelAt = [](Party& p, int64_t pc) {
    return p.service().remoteAudioLevel(p.trackEvents[pc][0]["track"]["id"]).value_or(-1000.0);
  };
  EXPECT_TRUE(waitUntil([&] { return levelAt(b, ba) > -30.0 && levelAt(c, ca) > -30.0; }, 10000));
  a.call("setTrackEnabled", {{"trackId", a.tracks["audio"]}, {"enabled", false}});
  EXPECT_TRUE(waitUntil([&] { return levelAt(b, ba) < -80.0 && levelAt(c, ca) < -80.0; }, 10000));
  EXPECT_GT(levelAt(c, cb), -30.0) << "b is not muted";

  // One device leaves: the others keep their connection.
  a.call("close", {{"peerConnectionId", ab}});
  a.call("close", {{"peerConnectionId", ac}});
  a.call("disposeStream", {{"streamId", a.streamId}});
  EXPECT_FALSE(a.service().hasPipeline());
  const Counters bcBefore = inbound(b.stats(bc));
  spin(1000);
  for (const auto& [ssrc, n] : inbound(b.stats(bc)).packetsBySsrc) {
    EXPECT_GT(n, bcBefore.packetsBySsrc.count(ssrc) ? bcBefore.packetsBySsrc.at(ssrc) : 0);
  }
  for (auto [p, pc] : {std::pair{&b, ba}, {&b, bc}, {&c, ca}, {&c, cb}}) {
    p->call("close", {{"peerConnectionId", pc}});
  }
  for (Party* p : {&b, &c}) p->call("disposeStream", {{"streamId", p->streamId}});
  expectReleased({&a, &b, &c});
}

TEST_F(WebRtcRelay, ConnectionsReportFailedWhenNoRelayAnswersOrTheRelayDiesMidCall) {
  WebRtcOptions o = options();
  o.connectTimeoutMs = 3000;
  o.statsIntervalMs = 500;
  o.stallTimeoutMs = 3000;

  // A relay nobody runs: ICE never starts, webrtcbin says nothing, the time-out says failed.
  {
    Party a(o), b(o);
    a.capture(false);
    b.capture(false);
    Json dead = m_turn.configuration();
    dead["iceServers"][0]["urls"] = Json::array({"turn:127.0.0.1:9?transport=udp"});
    const int64_t pcA = a.open(dead), pcB = b.open(dead);
    Signalling signalling;
    signalling.negotiate(a, pcA, b, pcB);
    EXPECT_TRUE(
        waitUntil([&] { return a.state(pcA) == "failed" && b.state(pcB) == "failed"; }, 20000))
        << a.state(pcA) << " " << b.state(pcB);
    EXPECT_EQ(signalling.relayCandidates[true], 0);
    for (auto [p, pc] : {std::pair{&a, pcA}, {&b, pcB}}) {
      p->call("close", {{"peerConnectionId", pc}});
      p->call("disposeStream", {{"streamId", p->streamId}});
    }
  }

  // A relay that goes away while media flows: no packet arrives any more, so failed.
  {
    Party a(o), b(o);
    a.capture(false);
    b.capture(false);
    const int64_t pcA = a.open(m_turn.configuration()), pcB = b.open(m_turn.configuration());
    Signalling signalling;
    signalling.negotiate(a, pcA, b, pcB);
    ASSERT_TRUE(connected(a, pcA, b, pcB));
    ASSERT_TRUE(waitUntil(
        [&] { return inbound(a.stats(pcA)).packets > 0 && inbound(b.stats(pcB)).packets > 0; },
        10000));
    m_turn.stop();
    EXPECT_TRUE(
        waitUntil([&] { return a.state(pcA) == "failed" && b.state(pcB) == "failed"; }, 20000))
        << a.state(pcA) << " " << b.state(pcB);
    EXPECT_EQ(a.stateHistory[pcA].back(), "failed");
    for (auto [p, pc] : {std::pair{&a, pcA}, {&b, pcB}}) {
      p->call("close", {{"peerConnectionId", pc}});
      p->call("disposeStream", {{"streamId", p->streamId}});
    }
    expectReleased({&a, &b});
  }
}

TEST(WebRtcSupport, TurnUrisCandidatesAndTheLogKeepCredentialsAndAddressesIn) {
  using host::webrtc::rewriteRelatedAddress;
  using host::webrtc::turnServerUri;
  struct UriCase {
    const char* url;
    std::optional<std::string> uri;
  };
  const std::vector<UriCase> uris = {
      {"turn:127.0.0.1:3478?transport=udp",
       "turn://1700000000%3Aalice:ab%2Fc%2Bd%3D@127.0.0.1:3478?transport=udp"},
      {"turns:relay.example:5349?transport=tcp",
       "turns://1700000000%3Aalice:ab%2Fc%2Bd%3D@relay.example:5349?transport=tcp"},
      {"turn://[::1]:3478", "turn://1700000000%3Aalice:ab%2Fc%2Bd%3D@[::1]:3478"},
      {"stun:stun.example:3478", std::nullopt},
      {"turn:", std::nullopt},
      {"turn:evil@host:1", std::nullopt},
      {"turn:host 1", std::nullopt},
  };
  for (const auto& c : uris) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(turnServerUri(c.url, "1700000000:alice", "ab/c+d="), c.uri);
  }
  EXPECT_EQ(
      rewriteRelatedAddress(
          "candidate:1 1 UDP 505414655 127.0.0.1 28097 typ relay raddr 192.168.1.5 rport 4000"),
      "candidate:1 1 UDP 505414655 127.0.0.1 28097 typ relay raddr 0.0.0.0 rport 4000");
  EXPECT_EQ(rewriteRelatedAddress("candidate:1 1 UDP 1 10.0.0.1 9 typ host"),
            "candidate:1 1 UDP 1 10.0.0.1 9 typ host");

  // Ids from a remote description are cut to 64 bytes, never inside a character.
  using host::webrtc::boundedId;
  const std::string a63(63, 'a');
  EXPECT_EQ(boundedId("audio"), "audio");
  EXPECT_EQ(boundedId(std::string(64, 'a')), std::string(64, 'a'));
  EXPECT_EQ(boundedId(std::string(65, 'a')), std::string(64, 'a'));
  EXPECT_EQ(boundedId(a63 + "\xc3\xa4"), a63);                  // ä would end at byte 65
  EXPECT_EQ(boundedId(a63 + "b\xe2\x82\xac"), a63 + "b");      // € starts at byte 65
  EXPECT_EQ(boundedId(std::string(62, 'a') + "\xe2\x82\xac"), std::string(62, 'a'));

  // Opening a connection names its relay in the log, never the password.
  WebRtcOptions o;
  o.testMedia = true;
  Party p(o);
  const Json config{{"iceServers",
                     {{{"urls", {"turn:127.0.0.1:3478?transport=udp"}},
                       {"username", "1700000000:alice"},
                       {"credential", "s3cr3t/pass="}}}},
                    {"iceTransportPolicy", "relay"}};
  const int64_t pc = p.open(config);
  bool named = false;
  for (const auto& entry : LogService::instance().logs()) {
    EXPECT_EQ(entry.message.find("s3cr3t"), std::string::npos) << entry.message;
    EXPECT_EQ(entry.message.find("s3cr3t%2Fpass"), std::string::npos) << entry.message;
    named = named || entry.message.find("turn:127.0.0.1:3478") != std::string::npos;
  }
  EXPECT_TRUE(named);
  p.call("close", {{"peerConnectionId", pc}});
}

TEST(WebRtcService, RefusesBadInputWithClearCodesAndKeepsWorking) {
  WebRtcOptions o;
  o.testMedia = true;
  o.localAddresses = {"127.0.0.1"};
  Party p(o);
  const Json relayWithoutServers{{"iceServers", Json::array()}, {"iceTransportPolicy", "relay"}};
  const int64_t pc = p.open(relayWithoutServers);
  auto code = [&](const std::string& method, Json args) {
    return errorCode([&] { p.call(method, std::move(args)); });
  };
  const std::string validOffer =
      "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
      "c=IN IP4 0.0.0.0\r\na=mid:0\r\na=sendrecv\r\na=rtpmap:111 OPUS/48000/2\r\n";
  // Arguments as JSON text; "PC" is the open connection's id, "OFFER" a well-formed offer.
  struct Case {
    const char* what;
    const char* method;
    std::string args;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"capture of nothing", "getUserMedia", R"({"constraints": {"audio": false, "video": false}})",
       "invalidArguments"},
      {"unknown policy", "createPeerConnection",
       R"({"configuration": {"iceTransportPolicy": "nearby"}})", "invalidArguments"},
      {"urls of numbers", "createPeerConnection",
       R"({"configuration": {"iceServers": [{"urls": [1, 2]}]}})", "invalidArguments"},
      {"unknown connection", "createOffer", R"({"peerConnectionId": 4711})", "notFound"},
      {"connection id as text", "createOffer", R"({"peerConnectionId": "1"})", "invalidArguments"},
      {"not an SDP", "setRemoteDescription",
       R"({"peerConnectionId": PC, "description": {"sdp": "garbage", "type": "offer"}})",
       "invalidDescription"},
      {"no media", "setRemoteDescription",
       R"({"peerConnectionId": PC, "description":
           {"sdp": "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n", "type": "offer"}})",
       "invalidDescription"},
      {"forty media sections", "setRemoteDescription",
       R"({"peerConnectionId": PC, "description": {"sdp": MANY, "type": "offer"}})",
       "invalidDescription"},
      {"unknown type", "setRemoteDescription",
       R"({"peerConnectionId": PC, "description": {"sdp": OFFER, "type": "pranswer"}})",
       "invalidDescription"},
      {"answer without an offer", "setRemoteDescription",
       R"({"peerConnectionId": PC, "description": {"sdp": OFFER, "type": "answer"}})",
       "setRemoteDescriptionFailed"},
      {"mid before any remote description", "addIceCandidate",
       R"({"peerConnectionId": PC, "candidate":
           {"candidate": "candidate:1 1 UDP 1 1.2.3.4 5 typ relay", "sdpMid": "0"}})",
       "invalidCandidate"},
      {"candidate of a number", "addIceCandidate",
       R"({"peerConnectionId": PC, "candidate": {"candidate": 5, "sdpMLineIndex": 0}})",
       "invalidCandidate"},
      {"negative m-line", "addIceCandidate",
       R"({"peerConnectionId": PC, "candidate": {"candidate": "candidate:1", "sdpMLineIndex": -1}})",
       "invalidCandidate"},
      {"not a candidate", "addIceCandidate",
       R"({"peerConnectionId": PC, "candidate": {"candidate": "rm -rf", "sdpMLineIndex": 0}})",
       "invalidCandidate"},
      // The candidate's own fields: libnice asserts on a component 0 and guesses at the rest.
      {"component zero", "addIceCandidate",
       R"({"peerConnectionId": PC, "candidate":
           {"candidate": "candidate:1 0 UDP 1 127.0.0.1 5 typ relay", "sdpMLineIndex": 0}})",
       "invalidCandidate"},
      {"component of letters", "addIceCandidate",
       R"({"peerConnectionId": PC, "candidate":
           {"candidate": "candidate:1 x UDP 1 127.0.0.1 5 typ relay", "sdpMLineIndex": 0}})",
       "invalidCandidate"},
      {"port beyond 65535", "addIceCandidate",
       R"({"peerConnectionId": PC, "candidate":
           {"candidate": "candidate:1 1 UDP 1 127.0.0.1 70000 typ relay", "sdpMLineIndex": 0}})",
       "invalidCandidate"},
      {"negative priority", "addIceCandidate",
       R"({"peerConnectionId": PC, "candidate":
           {"candidate": "candidate:1 1 UDP -5 127.0.0.1 5 typ relay", "sdpMLineIndex": 0}})",
       "invalidCandidate"},
      {"no type", "addIceCandidate",
       R"({"peerConnectionId": PC, "candidate":
           {"candidate": "candidate:1 1 UDP 1 127.0.0.1 5", "sdpMLineIndex": 0}})",
       "invalidCandidate"},
      {"unknown type", "addIceCandidate",
       R"({"peerConnectionId": PC, "candidate":
           {"candidate": "candidate:1 1 UDP 1 127.0.0.1 5 typ bogus", "sdpMLineIndex": 0}})",
       "invalidCandidate"},
      {"a well-formed relay candidate", "addIceCandidate",
       R"({"peerConnectionId": PC, "candidate": {"candidate":
           "a=candidate:7 1 UDP 16777215 127.0.0.1 5 typ relay raddr 0.0.0.0 rport 0",
           "sdpMLineIndex": 0}})",
       "<no error>"},
      {"end of candidates naming no m-line", "addIceCandidate",
       R"({"peerConnectionId": PC, "candidate": {"candidate": null}})", "<no error>"},
      {"unknown track", "setTrackEnabled", R"({"trackId": "nope", "enabled": false})", "notFound"},
      {"unknown method", "renegotiate", R"({"peerConnectionId": PC})", "unimplemented"},
  };
  std::string manyMedia = "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  for (int i = 0; i < 40; ++i)
    manyMedia += "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:" + std::to_string(i) + "\r\n";
  auto expand = [&](std::string text) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"PC", std::to_string(pc)},
                              {"OFFER", Json(validOffer).dump()},
                              {"MANY", Json(manyMedia).dump()}}) {
      for (size_t at; (at = text.find(key)) != std::string::npos;)
        text.replace(at, key.size(), value);
    }
    return Json::parse(text);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(code(c.method, expand(c.args)), c.code);
  }
  // After all of that the connection still makes an offer.
  p.capture(false);
  p.call("addTrack",
         {{"peerConnectionId", pc}, {"trackId", p.tracks["audio"]}, {"streamId", p.streamId}});
  EXPECT_EQ(p.call("createOffer", {{"peerConnectionId", pc}})["type"], "offer");
  // Closing twice, or a connection never made, is no error; a closed one refuses work.
  EXPECT_EQ(code("close", {{"peerConnectionId", pc}}), "<no error>");
  EXPECT_EQ(code("close", {{"peerConnectionId", pc}}), "<no error>");
  EXPECT_EQ(code("createOffer", {{"peerConnectionId", pc}}), "notFound");
  p.call("disposeStream", {{"streamId", p.streamId}});
  EXPECT_FALSE(p.service().hasPipeline());
  EXPECT_TRUE(waitUntil([] { return WebRtcHostService::liveGstObjects() == 0; }, 5000))
      << WebRtcHostService::describeLiveGstObjects();
}

namespace {

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

std::string dropLines(const std::string& sdp, const std::string& prefix) {
  std::string out;
  size_t start = 0;
  while (start < sdp.size()) {
    size_t end = sdp.find("\r\n", start);
    if (end == std::string::npos) end = sdp.size();
    const std::string line = sdp.substr(start, end - start);
    if (line.rfind(prefix, 0) != 0) out += line + "\r\n";
    start = end + 2;
  }
  return out;
}

std::string outcome(const std::function<void()>& f) {
  try {
    f();
  } catch (const engine::PlatformException& e) {
    return e.code();
  }
  return "applied";
}

}  // namespace

// A remote device writes the descriptions it sends as it likes: each damaged one is either
// refused with a clear code or applied and answered, and neither way leaves anything behind.
TEST(WebRtcService, DamagedRemoteDescriptionsAreRefusedOrAnsweredAndLeaveNothingBehind) {
  WebRtcOptions o;
  o.testMedia = true;
  o.localAddresses = {"127.0.0.1"};
  Party a(o), b(o);
  a.capture();
  b.capture();
  const Json none{{"iceServers", Json::array()}, {"iceTransportPolicy", "relay"}};
  const int64_t pcA = a.open(none);
  const std::string offer = a.call("createOffer", {{"peerConnectionId", pcA}})["sdp"];
  ASSERT_NE(offer.find("a=mid:video1"), std::string::npos) << offer;
  using Edit = std::function<std::string(const std::string&)>;
  struct Case {
    const char* what;
    Edit edit;
    const char* outcome;
  };
  const char* const kRefused = "setRemoteDescriptionFailed";
  const std::vector<Case> offers = {
      {"no ICE credentials", [](auto& s) { return dropLines(s, "a=ice-ufrag"); }, kRefused},
      {"no fingerprint", [](auto& s) { return dropLines(s, "a=fingerprint"); }, kRefused},
      {"no mids", [](auto& s) { return dropLines(s, "a=mid"); }, kRefused},
      {"bundle of unknown mids",
       [](auto& s) { return replaceAll(s, "a=group:BUNDLE", "a=group:BUNDLE x y"); }, kRefused},
      {"one mid twice", [](auto& s) { return replaceAll(s, "a=mid:video1", "a=mid:audio0"); },
       "applied"},
      {"no codecs named", [](auto& s) { return dropLines(s, "a=rtpmap"); }, "applied"},
      {"every section rejected",
       [](auto& s) { return dropLines(replaceAll(s, "m=audio 9", "m=audio 0"), "a=bundle-only"); },
       "applied"},
      {"a mid cut inside a character",
       [](auto& s) { return replaceAll(s, "audio0", std::string(63, 'q') + "\xc3\xa4x"); },
       "applied"},
      {"broken attribute lines",
       [](auto& s) {
         return replaceAll(s, "a=mid:audio0",
                           "a=mid:audio0\r\na=rtcp-fb:*\r\na=fmtp:\r\na=rtpmap:x y\r\n"
                           "a=ssrc-group:FID 1 2 3\r\na=ssrc:x\r\na=extmap:70000 urn:x\r\n"
                           "a=candidate:zzz\r\na=candidate:1 0 UDP 1 300.1.1.1 99999 typ relay");
       },
       "applied"},
  };
  for (const auto& c : offers) {
    SCOPED_TRACE(c.what);
    const int64_t pcB = b.open(none);
    const Json damaged{{"sdp", c.edit(offer)}, {"type", "offer"}};
    EXPECT_EQ(
        outcome([&] {
          b.call("setRemoteDescription", {{"peerConnectionId", pcB}, {"description", damaged}});
          Json answer = b.call("createAnswer", {{"peerConnectionId", pcB}});
          b.call("setLocalDescription", {{"peerConnectionId", pcB}, {"description", answer}});
        }),
        c.outcome);
    b.call("close", {{"peerConnectionId", pcB}});
  }
  const std::vector<Case> answers = {
      {"a section more",
       [](auto& s) {
         return s + s.substr(s.find("m=audio"), s.find("m=video") - s.find("m=audio"));
       },
       kRefused},
      {"a section less", [](auto& s) { return s.substr(0, s.find("m=video")); }, kRefused},
      {"setup left open",
       [](auto& s) {
         return replaceAll(replaceAll(s, "a=setup:active", "a=setup:actpass"), "a=setup:passive",
                           "a=setup:actpass");
       },
       kRefused},
      {"kinds swapped",
       [](auto& s) {
         return replaceAll(replaceAll(replaceAll(s, "m=audio", "m=tmp"), "m=video", "m=audio"),
                           "m=tmp", "m=video");
       },
       "applied"},
  };
  for (const auto& c : answers) {
    SCOPED_TRACE(c.what);
    const int64_t pcA2 = a.open(none), pcB = b.open(none);
    const Json own = a.call("createOffer", {{"peerConnectionId", pcA2}});
    a.call("setLocalDescription", {{"peerConnectionId", pcA2}, {"description", own}});
    b.call("setRemoteDescription", {{"peerConnectionId", pcB}, {"description", own}});
    const std::string answer = b.call("createAnswer", {{"peerConnectionId", pcB}})["sdp"];
    const Json damaged{{"sdp", c.edit(answer)}, {"type", "answer"}};
    EXPECT_EQ(
        outcome([&] {
          a.call("setRemoteDescription", {{"peerConnectionId", pcA2}, {"description", damaged}});
        }),
        c.outcome);
    a.call("close", {{"peerConnectionId", pcA2}});
    b.call("close", {{"peerConnectionId", pcB}});
  }
  a.call("close", {{"peerConnectionId", pcA}});
  for (Party* p : {&a, &b}) p->call("disposeStream", {{"streamId", p->streamId}});
  EXPECT_FALSE(a.service().hasPipeline());
  EXPECT_FALSE(b.service().hasPipeline());
  EXPECT_TRUE(waitUntil([] { return WebRtcHostService::liveGstObjects() == 0; }, 5000))
      << WebRtcHostService::describeLiveGstObjects();
}

// A call that ends while webrtcbin still works on an offer, an answer or the statistics: the
// pending operation fails with "closed" instead of hanging, and nothing of the connection stays.
TEST(WebRtcService, OperationsPendingWhenTheConnectionClosesFailWithClosed) {
  WebRtcOptions o;
  o.testMedia = true;
  o.localAddresses = {"127.0.0.1"};
  Party a(o), b(o);
  a.capture();
  b.capture();
  const Json none{{"iceServers", Json::array()}, {"iceTransportPolicy", "relay"}};
  for (const std::string method :
       {"createOffer", "createAnswer", "getStats", "setRemoteDescription", "setLocalDescription"}) {
    SCOPED_TRACE(method);
    const int64_t pcA = a.open(none), pcB = b.open(none);
    const Json remote = b.call("createOffer", {{"peerConnectionId", pcB}});
    Json args{{"peerConnectionId", pcA}};
    if (method == "setRemoteDescription" || method == "createAnswer") args["description"] = remote;
    if (method == "createAnswer") a.call("setRemoteDescription", args);
    if (method == "setLocalDescription") {
      args["description"] = a.call("createOffer", {{"peerConnectionId", pcA}});
    }
    auto pending = a.service().handle(method, args);
    ASSERT_FALSE(pending.isReady());
    a.call("close", {{"peerConnectionId", pcA}});
    EXPECT_EQ(errorCode([&] { test::runTask(pending, 10000); }), "closed");
    b.call("close", {{"peerConnectionId", pcB}});
  }
  for (Party* p : {&a, &b}) p->call("disposeStream", {{"streamId", p->streamId}});
  EXPECT_FALSE(a.service().hasPipeline());
  EXPECT_TRUE(waitUntil([] { return WebRtcHostService::liveGstObjects() == 0; }, 5000))
      << WebRtcHostService::describeLiveGstObjects();
}

// Without test media a capture takes the real devices or fails: a stand-in tone or test picture
// would reach the other side of a call as this user's own sound and picture.
TEST(WebRtcService, ACaptureThatNeedsAMissingDeviceIsRefusedAndStartsNothing) {
  struct Case {
    const char* what;
    bool microphone;
    bool camera;
    Json constraints;
  };
  const Json front{{"facingMode", "user"}};
  const std::vector<Case> cases = {
      {"audio call without microphone", false, true, {{"audio", true}, {"video", false}}},
      {"video call without camera", true, false, {{"audio", true}, {"video", front}}},
      {"video call without either", false, false, {{"audio", true}, {"video", front}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WebRtcOptions o;
    o.devicePresent = [&](const std::string& deviceClass) {
      return deviceClass == "Audio/Source" ? c.microphone : c.camera;
    };
    Party p(o);
    EXPECT_EQ(errorCode([&] {
                p.call("getUserMedia", {{"constraints", c.constraints}});
              }),
              "deviceNotFound");
    EXPECT_EQ(p.service().streamCount(), 0u);
    EXPECT_FALSE(p.service().hasPipeline());
  }
}
