#pragma once
// An in-process WebRTC service for tests. It records every call, and two of its peer
// connections (of the same or of two services) find each other through the SDP they exchange:
// once a connection holds both descriptions and has been given a candidate of the other side,
// it reports "connected" and hands over the other side's tracks through onTrack. Events come
// from the event loop, never from inside the call that caused them. Failures on demand.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/async/task.h"
#include "calls/webrtc.h"

namespace varnel::test {

// A relay candidate line as the platform gathers one; tag names it.
inline std::string relayCandidateOf(const std::string& tag) {
  return "candidate:" + tag + " 1 udp 16777215 10.0.0.9 49152 typ relay raddr 0.0.0.0 rport 0";
}

class FakeTrack final : public service::MediaStreamTrack {
 public:
  FakeTrack(std::string id, std::string kind) : m_id(std::move(id)), m_kind(std::move(kind)) {}
  std::string id() const override { return m_id; }
  std::string kind() const override { return m_kind; }
  bool enabled() const override { return m_enabled; }
  void setEnabled(bool enabled) override { m_enabled = enabled; }

 private:
  std::string m_id;
  std::string m_kind;
  bool m_enabled = true;
};

class FakeStream final : public service::MediaStream {
 public:
  FakeStream(std::string id, std::vector<std::shared_ptr<service::MediaStreamTrack>> tracks)
      : m_id(std::move(id)), m_tracks(std::move(tracks)) {}
  std::string id() const override { return m_id; }
  std::vector<std::shared_ptr<service::MediaStreamTrack>> getTracks() const override {
    return m_tracks;
  }
  std::vector<std::shared_ptr<service::MediaStreamTrack>> getAudioTracks() const override {
    return ofKind("audio");
  }
  std::vector<std::shared_ptr<service::MediaStreamTrack>> getVideoTracks() const override {
    return ofKind("video");
  }
  async::Task<void> dispose() override {
    ++disposeCount;
    co_return;
  }

  int disposeCount = 0;

 private:
  std::vector<std::shared_ptr<service::MediaStreamTrack>> ofKind(const std::string& kind) const {
    std::vector<std::shared_ptr<service::MediaStreamTrack>> out;
    for (const auto& t : m_tracks) {
      if (t->kind() == kind) out.push_back(t);
    }
    return out;
  }
  std::string m_id;
  std::vector<std::shared_ptr<service::MediaStreamTrack>> m_tracks;
};

class FakePeerConnection final : public service::RtcPeerConnection,
                                 public std::enable_shared_from_this<FakePeerConnection> {
 public:
  // Every connection of the process by id, so two services' connections can meet.
  static std::map<std::string, std::weak_ptr<FakePeerConnection>>& registry() {
    static std::map<std::string, std::weak_ptr<FakePeerConnection>> connections;
    return connections;
  }
  static std::string nextId() {
    static int counter = 0;
    return "pc" + std::to_string(++counter);
  }

  FakePeerConnection(nlohmann::json configuration, bool failSetRemote)
      : configuration(std::move(configuration)), failSetRemoteDescription(failSetRemote) {}

  async::Task<void> addTrack(std::shared_ptr<service::MediaStreamTrack> track,
                             std::shared_ptr<service::MediaStream> stream) override {
    calls.push_back("addTrack:" + track->kind());
    addedTracks.push_back(track);
    addedStreams.push_back(stream);
    co_return;
  }
  async::Task<service::RtcSessionDescription> createOffer() override {
    calls.push_back("createOffer");
    co_return service::RtcSessionDescription{"fake-sdp:" + id, "offer"};
  }
  async::Task<service::RtcSessionDescription> createAnswer() override {
    calls.push_back("createAnswer");
    co_return service::RtcSessionDescription{"fake-sdp:" + id, "answer"};
  }
  async::Task<void> setLocalDescription(service::RtcSessionDescription description) override {
    calls.push_back("setLocalDescription:" + description.type);
    localDescription = description;
    // Gathering starts with the local description: one relay candidate.
    std::weak_ptr<FakePeerConnection> weak = weak_from_this();
    async::detail::post([weak] {
      auto self = weak.lock();
      if (!self || self->closed || !self->onIceCandidate) return;
      self->onIceCandidate(service::RtcIceCandidate{relayCandidateOf(self->id), "0", 0});
    });
    // The other side's candidates may have come first (an answerer drains them before it
    // creates its answer).
    maybeConnect();
    co_return;
  }
  async::Task<void> setRemoteDescription(service::RtcSessionDescription description) override {
    calls.push_back("setRemoteDescription:" + description.type);
    if (failSetRemoteDescription) {
      throw service::WebRtcError("invalid_description", "fake: description refused");
    }
    remoteDescription = description;
    const std::string prefix = "fake-sdp:";
    if (description.sdp.rfind(prefix, 0) == 0) remoteId = description.sdp.substr(prefix.size());
    maybeConnect();
    co_return;
  }
  async::Task<void> addIceCandidate(service::RtcIceCandidate candidate) override {
    calls.push_back("addIceCandidate:" + candidate.candidate.value_or(""));
    if (refusedCandidates.count(candidate.candidate.value_or(""))) {
      throw service::WebRtcError("operation_error", "fake: candidate refused");
    }
    addedCandidates.push_back(candidate);
    maybeConnect();
    co_return;
  }
  async::Task<void> close() override {
    calls.push_back("close");
    closed = true;
    co_return;
  }

  // Reports a connection state as the platform would.
  void emitState(const std::string& state) {
    if (onConnectionState) onConnectionState(state);
  }

  std::string id = nextId();
  nlohmann::json configuration;
  bool failSetRemoteDescription = false;
  // Candidates (by their text) that addIceCandidate refuses, as the platform does a malformed one.
  std::set<std::string> refusedCandidates;
  std::vector<std::string> calls;
  std::vector<std::shared_ptr<service::MediaStreamTrack>> addedTracks;
  std::vector<std::shared_ptr<service::MediaStream>> addedStreams;
  std::vector<service::RtcIceCandidate> addedCandidates;
  std::optional<service::RtcSessionDescription> localDescription;
  std::optional<service::RtcSessionDescription> remoteDescription;
  std::string remoteId;
  bool connected = false;
  bool closed = false;

 private:
  void maybeConnect() {
    if (connected || closed || !localDescription || !remoteDescription || remoteId.empty()) return;
    bool heardOther = false;
    for (const auto& c : addedCandidates) {
      if (c.candidate == relayCandidateOf(remoteId)) heardOther = true;
    }
    if (!heardOther) return;
    connected = true;
    std::weak_ptr<FakePeerConnection> weak = weak_from_this();
    async::detail::post([weak] {
      auto self = weak.lock();
      if (!self || self->closed) return;
      self->emitState("connected");
      auto other = registry()[self->remoteId].lock();
      if (!other || !self->onTrack) return;
      auto remote = std::make_shared<FakeStream>("remote-of-" + other->id, other->addedTracks);
      for (const auto& track : other->addedTracks) self->onTrack(track, {remote});
    });
  }
};

class FakeWebRtcService final : public service::WebRtcService {
 public:
  async::Task<std::shared_ptr<service::MediaStream>> getUserMedia(
      nlohmann::json constraints) override {
    constraintsSeen.push_back(constraints);
    if (failGetUserMedia) throw service::WebRtcError("not_allowed", "fake: capture refused");
    std::vector<std::shared_ptr<service::MediaStreamTrack>> tracks;
    const int n = ++m_streams;
    const std::string number = std::to_string(n);
    tracks.push_back(std::make_shared<FakeTrack>(trackPrefix + "audio" + number, "audio"));
    if (constraints.value("video", nlohmann::json(false)).is_object()) {
      tracks.push_back(std::make_shared<FakeTrack>(trackPrefix + "video" + number, "video"));
    }
    auto stream = std::make_shared<FakeStream>("local" + std::to_string(n), std::move(tracks));
    streams.push_back(stream);
    co_return stream;
  }
  async::Task<std::shared_ptr<service::RtcPeerConnection>> createPeerConnection(
      nlohmann::json configuration) override {
    configurations.push_back(configuration);
    auto pc = std::make_shared<FakePeerConnection>(configuration, failSetRemoteDescription);
    pc->refusedCandidates = refusedCandidates;
    FakePeerConnection::registry()[pc->id] = pc;
    connections.push_back(pc);
    co_return pc;
  }

  bool failGetUserMedia = false;
  // Put before every track id, so two services of one process (whose frames share the texture
  // registry) capture under different ids.
  std::string trackPrefix;
  // Apply to the connections created from now on.
  bool failSetRemoteDescription = false;
  std::set<std::string> refusedCandidates;
  std::vector<nlohmann::json> constraintsSeen;
  std::vector<nlohmann::json> configurations;
  std::vector<std::shared_ptr<FakeStream>> streams;
  std::vector<std::shared_ptr<FakePeerConnection>> connections;

 private:
  int m_streams = 0;
};

}  // namespace varnel::test
