/*
 * Puts a switchable layer over a fake call API so that a test can stop a request before it reaches
 * the fake server. Call creation, lookup, answering and TURN credentials first wait at their own
 * gate if one is set, and then run the inner call; ending a call and both signal operations pass
 * straight through. A null gate means no waiting. Since the inner call starts after the wait, its
 * result reflects the server as it is on release, not as it was when the caller asked.
 */
#pragma once
// The fake server's call API with each step that the race tests need held at a gate, and the
// call record made unreadable on request (a TypeError, as the real API gives for wrong types).
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "support/async_test.h"
#include "support/fake_call_server.h"

namespace varnel::test {

class GatedCallApi final : public CallSessionApi {
 public:
  GatedCallApi(std::shared_ptr<FakeCallServer> server, std::string user)
      : inner(std::make_shared<FakeCallApi>(std::move(server), std::move(user))) {}

  Task<ApiResult<Call>> createCall(std::string device, std::string chat,
                                   std::string kind) override {
    if (createGate) co_await createGate->wait();
    co_return co_await inner->createCall(device, chat, kind);
  }
  Task<ApiResult<Call>> getCall(std::string callId) override {
    // Counted before the throw and the gate, so refused and still held lookups are included.
    ++getCalls;
    // Read before the gate: setting the flag while a lookup is already held doesn't change that
    // lookup.
    if (unreadableGetCall) throw TypeError("\"status\" is not a string");
    if (getCallGate) co_await getCallGate->wait();
    co_return co_await inner->getCall(callId);
  }
  Task<ApiResult<Call>> answer(std::string callId, std::string device) override {
    if (answerGate) co_await answerGate->wait();
    co_return co_await inner->answer(callId, device);
  }
  Task<ApiResult<OrderedJson>> endCall(std::string callId, std::string reason) override {
    return inner->endCall(std::move(callId), std::move(reason));
  }
  Task<ApiResult<std::vector<CallSignal>>> popSignals(std::string callId,
                                                      std::string device) override {
    return inner->popSignals(std::move(callId), std::move(device));
  }
  Task<ApiResult<OrderedJson>> sendSignals(std::string callId, std::string device,
                                           std::vector<OrderedJson> envelopes) override {
    return inner->sendSignals(std::move(callId), std::move(device), std::move(envelopes));
  }
  Task<ApiResult<TurnCredentials>> getTurnCredentials() override {
    if (turnGate) co_await turnGate->wait();
    co_return co_await inner->getTurnCredentials();
  }

  std::shared_ptr<FakeCallApi> inner;
  std::shared_ptr<Gate> createGate, getCallGate, answerGate, turnGate;
  bool unreadableGetCall = false;
  int getCalls = 0;
};

}  // namespace varnel::test
