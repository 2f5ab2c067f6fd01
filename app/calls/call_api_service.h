#pragma once
// The client of the server's call resources under "/api/v1/calls": calls, their relayed signals
// and the relay credentials. It keeps no state besides the REST client, whose token, refresh and
// origin rules every operation goes through. Network and HTTP failures come back as ApiError; a
// record with fields of the wrong JSON type fails the task with the TypeError instead.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/async/task.h"
#include "core/json.h"
#include "crypto/call_signal.h"
#include "models/call.h"
#include "server/api_result.h"

namespace varnel {

class ApiService;

class CallApiService {
 public:
  // The calls a chat's history keeps: of a longer list, the newest by creation time.
  static constexpr size_t kMaxHistory = 50;
  // A longer list of waiting signals is refused as a whole: no call exchanges that many.
  static constexpr size_t kMaxSignals = 1000;

  explicit CallApiService(std::shared_ptr<ApiService> api);
  ~CallApiService();
  CallApiService(const CallApiService&) = delete;
  CallApiService& operator=(const CallApiService&) = delete;

  Task<ApiResult<Call>> createCall(std::string callerDeviceId, std::string chatId,
                                   std::string kind);
  Task<ApiResult<Call>> getCall(std::string callId);
  // 409: another device has answered the call already.
  Task<ApiResult<Call>> answer(std::string callId, std::string deviceId);
  // The app's reasons are "hangup" and "failed".
  Task<ApiResult<OrderedJson>> endCall(std::string callId, std::string reason);
  // The chat's last kMaxHistory calls, in the server's order.
  Task<ApiResult<std::vector<Call>>> listCalls(std::string chatId);
  // The calls still ringing in the signed-in user's chats, in the server's order. A wake-up
  // stream that opens missed the events of these.
  Task<ApiResult<std::vector<Call>>> listRingingCalls();
  // The signals waiting for this device; the server hands each out once.
  Task<ApiResult<std::vector<CallSignal>>> popSignals(std::string callId, std::string deviceId);
  // `envelopes` are the per-device envelopes of the encryption service.
  Task<ApiResult<OrderedJson>> sendSignals(std::string callId, std::string fromDeviceId,
                                           std::vector<OrderedJson> envelopes);
  Task<ApiResult<TurnCredentials>> getTurnCredentials();

 private:
  std::shared_ptr<ApiService> m_api;
};

// The typed mappings of the REST client's answers, apart from the network for tests.
namespace call_api {
// ApiOk → the record with the same status; ApiError → the same message, status and details.
// The record's TypeError propagates.
ApiResult<Call> toCall(const ApiResult<OrderedJson>& raw);
ApiResult<TurnCredentials> toTurnCredentials(const ApiResult<OrderedJson>& raw);
// The array under `key` (none or a non-array: an empty list), objects only, always status 200.
ApiResult<std::vector<Call>> toCallList(const ApiResult<OrderedJson>& raw);
ApiResult<std::vector<CallSignal>> toSignalList(const ApiResult<OrderedJson>& raw);
// "/api/v1/calls/" followed by the call id, percent-encoded as one path segment, and tail.
std::string callPath(const std::string& callId, const char* tail = "");
}  // namespace call_api

}  // namespace varnel
