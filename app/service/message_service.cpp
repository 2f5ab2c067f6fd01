/*
 * Turns message calls into API requests and their JSON replies into Message objects. The public
 * methods are not coroutines: each builds its path and body, starts the ApiService call and hands
 * the pending task to a helper, which awaits it and converts the result.
 */
#include "service/message_service.h"

namespace varnel {

namespace {

// An API error is passed on unchanged. A success is reported with status 200, whatever code the
// server sent.
Task<ApiResult<Message>> messageResult(Task<ApiResult<OrderedJson>> pending) {
  const ApiResult<OrderedJson> r = co_await pending;
  if (const auto* e = r.error()) co_return *e;
  co_return ApiOk<Message>{Message::fromJson(r.ok()->data), 200};
}

Task<ApiResult<std::vector<Message>>> messageListResult(Task<ApiResult<OrderedJson>> pending) {
  const ApiResult<OrderedJson> r = co_await pending;
  if (const auto* e = r.error()) co_return *e;
  std::vector<Message> messages;
  messages.reserve(r.ok()->data.size());
  // Keeps the server's order; an empty array gives an empty list, not an error.
  for (const auto& element : r.ok()->data) messages.push_back(Message::fromJson(element));
  co_return ApiOk<std::vector<Message>>{std::move(messages), 200};
}

}  // namespace

MessageService::MessageService(std::shared_ptr<ApiService> api) : m_api(std::move(api)) {}

Task<ApiResult<std::vector<Message>>> MessageService::getMessages(std::string chatId,
                                                                  MessagePageOptions options) {
  QueryParams params;
  // The limit is sent with every request, the other two parameters only when set.
  params.emplace_back("limit", std::to_string(options.limit));
  if (options.after) params.emplace_back("after", *options.after);
  if (options.displayOnly) params.emplace_back("display_only", "true");
  return messageListResult(m_api->getList(
      "/api/v1/chats/" + encodePathSegment(chatId) + "/messages", std::move(params)));
}

Task<ApiResult<Message>> MessageService::sendPrepared(OrderedJson packet) {
  return messageResult(m_api->post("/api/v1/messages", std::move(packet)));
}

Task<ApiResult<Message>> MessageService::markAsRead(std::string messageId) {
  OrderedJson body = OrderedJson::object();
  body["status"] = "delivered";
  return messageResult(
      m_api->put("/api/v1/messages/" + encodePathSegment(messageId) + "/status", std::move(body)));
}

}  // namespace varnel
