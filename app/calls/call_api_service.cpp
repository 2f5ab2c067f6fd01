/*
 * Turns call operations into REST requests and the JSON answers into typed results. Each method
 * builds its body or query, awaits the REST client and passes the raw answer to a mapping
 * function, except ending a call and sending signals, which return it as it is. The mappings are
 * free functions without state, so they run on any ready-made answer. The only state is the shared
 * REST client, so the methods need no particular order among themselves.
 */
#include "calls/call_api_service.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>

#include "core/encoding.h"
#include "core/iso_time.h"
#include "server/api_service.h"
#include "server/list_bound.h"

namespace varnel {

namespace {

// The array under `key` of an object answer, or nullptr.
const OrderedJson* listUnder(const OrderedJson& data, const char* key) {
  if (!data.is_object()) return nullptr;
  auto it = data.find(key);
  // The pointer refers into the caller's document and is valid only while that lives; the mappings
  // copy what they need before returning.
  return it != data.end() && it->is_array() ? &*it : nullptr;
}

// The creation time of a listed call for picking the newest; a time that does not read as one
// counts as the oldest.
int64_t listedTime(const OrderedJson& element) {
  auto it = element.find("created_at");
  if (it == element.end() || !it->is_string()) return std::numeric_limits<int64_t>::min();
  // get_ref throws on anything but a string, so the check above has to come first.
  return parseIso8601(it->get_ref<const std::string&>())
      .value_or(std::numeric_limits<int64_t>::min());
}

// `build` runs only for a success, so an error is never read as a record. The error's status has
// to survive here: the session's accept() tells a 409 from other failures by it.
template <typename T, typename Build>
ApiResult<T> mapRecord(const ApiResult<OrderedJson>& raw, Build build) {
  if (const auto* ok = raw.ok()) return ApiOk<T>{build(ok->data), ok->statusCode};
  return *raw.error();
}

// The bound is applied to the raw array size, before non-objects are skipped and before anything
// is built. One record that `build` rejects by throwing fails the whole list.
template <typename T, typename Build>
ApiResult<std::vector<T>> mapList(const ApiResult<OrderedJson>& raw, const char* key, Build build,
                                  size_t maxCount, const char* what) {
  if (const auto* error = raw.error()) return *error;
  std::vector<T> items;
  if (const OrderedJson* list = listUnder(raw.ok()->data, key)) {
    if (std::optional<ApiError> tooLong = listTooLong(list->size(), maxCount, what)) {
      return *tooLong;
    }
    for (const auto& element : *list) {
      if (element.is_object()) items.push_back(build(element));
    }
  }
  return ApiOk<std::vector<T>>{std::move(items), 200};
}

}  // namespace

namespace call_api {
// For example, ".." with the tail "/end" gives "/api/v1/calls/%2E%2E/end". The tail is appended
// unencoded so that its slash still separates segments; pass only fixed text there.
std::string callPath(const std::string& callId, const char* tail) {
  // The id comes from the server or from a signal: a "/", "?" or ".." in it must not reach
  // another resource.
  std::string segment = uriComponentEncode(callId);
  // Dots alone would still be read as a step up or nowhere.
  if (segment == "." || segment == "..") segment = segment == "." ? "%2E" : "%2E%2E";
  return "/api/v1/calls/" + segment + tail;
}
}  // namespace call_api

namespace {
using call_api::callPath;
}  // namespace

namespace call_api {

ApiResult<Call> toCall(const ApiResult<OrderedJson>& raw) {
  return mapRecord<Call>(raw, [](const OrderedJson& j) { return Call::fromJson(j); });
}

ApiResult<TurnCredentials> toTurnCredentials(const ApiResult<OrderedJson>& raw) {
  return mapRecord<TurnCredentials>(
      raw, [](const OrderedJson& j) { return TurnCredentials::fromJson(j); });
}

// Unlike the signals, an overlong history is trimmed, not refused.
ApiResult<std::vector<Call>> toCallList(const ApiResult<OrderedJson>& raw) {
  if (const auto* error = raw.error()) return *error;
  std::vector<Call> calls;
  const OrderedJson* list = listUnder(raw.ok()->data, "calls");
  if (!list) return ApiOk<std::vector<Call>>{std::move(calls), 200};
  // Indexes are collected first, so a malformed record that gets trimmed is never built and cannot
  // fail the task.
  std::vector<size_t> kept;
  for (size_t i = 0; i < list->size(); ++i) {
    if ((*list)[i].is_object()) kept.push_back(i);
  }
  // A server that ignores the limit must not fill the history: the newest records stay, in
  // the server's order, and only they are built.
  if (kept.size() > CallApiService::kMaxHistory) {
    // Pairs compare by time, then by index: of two calls with equal times at the cut, the later in
    // the list stays. Undated ones are the first to go.
    std::vector<std::pair<int64_t, size_t>> dated;
    dated.reserve(kept.size());
    for (size_t i : kept) dated.emplace_back(listedTime((*list)[i]), i);
    const auto newest = dated.begin() + static_cast<std::ptrdiff_t>(CallApiService::kMaxHistory);
    // Position 49 gets the 50th newest, with the 49 newer ones before it in no particular order.
    // Of 52 calls, the two oldest end up behind it.
    std::nth_element(dated.begin(), newest - 1, dated.end(), std::greater<>());
    kept.clear();
    for (auto it = dated.begin(); it != newest; ++it) kept.push_back(it->second);
    // Ascending indexes bring back the server's order, which the selection has scrambled.
    std::sort(kept.begin(), kept.end());
  }
  calls.reserve(kept.size());
  for (size_t i : kept) calls.push_back(Call::fromJson((*list)[i]));
  return ApiOk<std::vector<Call>>{std::move(calls), 200};
}

ApiResult<std::vector<CallSignal>> toSignalList(const ApiResult<OrderedJson>& raw) {
  return mapList<CallSignal>(
      raw, "signals", [](const OrderedJson& j) { return CallSignal::fromJson(j); },
      CallApiService::kMaxSignals, "call signals");
}

}  // namespace call_api

CallApiService::CallApiService(std::shared_ptr<ApiService> api) : m_api(std::move(api)) {}

CallApiService::~CallApiService() = default;

// All three arguments are strings, so a swapped order still compiles: the device comes first. They
// are taken by value because the coroutine outlives the caller's expression.
Task<ApiResult<Call>> CallApiService::createCall(std::string callerDeviceId, std::string chatId,
                                                 std::string kind) {
  OrderedJson body = OrderedJson::object();
  body["chat_id"] = std::move(chatId);
  body["kind"] = std::move(kind);
  body["caller_device_id"] = std::move(callerDeviceId);
  // The copy lives in the coroutine's frame and keeps the REST client alive while the request is
  // under way, even if this service is destroyed. The other methods do the same.
  auto api = m_api;
  co_return call_api::toCall(co_await api->post("/api/v1/calls", std::move(body)));
}

Task<ApiResult<Call>> CallApiService::getCall(std::string callId) {
  auto api = m_api;
  co_return call_api::toCall(co_await api->get(callPath(callId)));
}

Task<ApiResult<Call>> CallApiService::answer(std::string callId, std::string deviceId) {
  OrderedJson body = OrderedJson::object();
  body["device_id"] = std::move(deviceId);
  auto api = m_api;
  co_return call_api::toCall(co_await api->put(callPath(callId, "/answer"), std::move(body)));
}

Task<ApiResult<OrderedJson>> CallApiService::endCall(std::string callId, std::string reason) {
  OrderedJson body = OrderedJson::object();
  body["reason"] = std::move(reason);
  auto api = m_api;
  co_return co_await api->put(callPath(callId, "/end"), std::move(body));
}

Task<ApiResult<std::vector<Call>>> CallApiService::listCalls(std::string chatId) {
  auto api = m_api;
  // The limit sent is the same constant toCallList trims to, so an obedient server's list is never
  // cut.
  co_return call_api::toCallList(
      co_await api->get("/api/v1/calls", {{"chat_id", std::move(chatId)},
                                          {"limit", std::to_string(kMaxHistory)}}));
}

// The status filter is the server's work; the mapping does not check it again.
Task<ApiResult<std::vector<Call>>> CallApiService::listRingingCalls() {
  auto api = m_api;
  co_return call_api::toCallList(co_await api->get(
      "/api/v1/calls", {{"status", "ringing"}, {"limit", std::to_string(kMaxHistory)}}));
}

Task<ApiResult<std::vector<CallSignal>>> CallApiService::popSignals(std::string callId,
                                                                    std::string deviceId) {
  auto api = m_api;
  co_return call_api::toSignalList(
      co_await api->get(callPath(callId, "/signals"), {{"device_id", std::move(deviceId)}}));
}

Task<ApiResult<OrderedJson>> CallApiService::sendSignals(std::string callId,
                                                         std::string fromDeviceId,
                                                         std::vector<OrderedJson> envelopes) {
  OrderedJson body = OrderedJson::object();
  body["from_device_id"] = std::move(fromDeviceId);
  // Set before the loop so that no envelopes still give an empty array instead of a missing field.
  body["signals"] = OrderedJson::array();
  for (auto& s : envelopes) body["signals"].push_back(std::move(s));
  auto api = m_api;
  co_return co_await api->post(callPath(callId, "/signals"), std::move(body));
}

// Nothing is cached: the session's relay check and each new peer connection fetch their own
// credentials.
Task<ApiResult<TurnCredentials>> CallApiService::getTurnCredentials() {
  auto api = m_api;
  co_return call_api::toTurnCredentials(co_await api->get("/api/v1/calls/turn-credentials"));
}

}  // namespace varnel
