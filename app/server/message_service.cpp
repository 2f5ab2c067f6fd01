#include "server/message_service.h"

#include <algorithm>

namespace varnel {

namespace {

std::vector<Message> firstMessages(const OrderedJson& list, int limit) {
  const size_t kept = std::min(list.size(), static_cast<size_t>(std::max(limit, 0)));
  std::vector<Message> messages;
  messages.reserve(kept);
  for (size_t i = 0; i < kept; ++i) messages.push_back(Message::fromJson(list[i]));
  return messages;
}

Task<ApiResult<Message>> messageResult(Task<ApiResult<OrderedJson>> pending) {
  const ApiResult<OrderedJson> r = co_await pending;
  if (const auto* e = r.error()) co_return *e;
  co_return ApiOk<Message>{Message::fromJson(r.ok()->data), 200};
}

// The limit is only asked of the server: a longer answer keeps its first `limit` entries, the
// newest of a page without cursor and those right after the cursor of one with it, so a hostile
// or faulty server cannot make every caller decrypt and mark thousands of messages per page.
Task<ApiResult<std::vector<Message>>> messageListResult(Task<ApiResult<OrderedJson>> pending,
                                                        int limit) {
  const ApiResult<OrderedJson> r = co_await pending;
  if (const auto* e = r.error()) co_return *e;
  co_return ApiOk<std::vector<Message>>{firstMessages(r.ok()->data, limit), 200};
}

Task<ApiResult<std::vector<Message>>> memoPageResult(
    Task<ApiResult<std::optional<OrderedJson>>> pending, std::shared_ptr<MessagePageMemo> memo,
    int limit) {
  const ApiResult<std::optional<OrderedJson>> r = co_await pending;
  if (const auto* e = r.error()) co_return *e;
  if (r.ok()->data) {
    try {
      memo->messages = firstMessages(*r.ok()->data, limit);
    } catch (...) {
      // A page that does not read must be read (and fail) again when it comes again.
      *memo = MessagePageMemo{};
      throw;
    }
  }
  co_return ApiOk<std::vector<Message>>{memo->messages, 200};
}

}  // namespace

MessageService::MessageService(std::shared_ptr<ApiService> api) : m_api(std::move(api)) {}

Task<ApiResult<std::vector<Message>>> MessageService::getMessages(std::string chatId,
                                                                  MessagePageOptions options) {
  QueryParams params;
  params.emplace_back("limit", std::to_string(options.limit));
  if (options.after) params.emplace_back("after", *options.after);
  if (options.displayOnly) params.emplace_back("display_only", "true");
  const std::string path = "/api/v1/chats/" + encodePathSegment(chatId) + "/messages";
  if (options.memo) {
    return memoPageResult(
        m_api->getListUnlessSame(path, std::move(params), options.memo->answer), options.memo,
        options.limit);
  }
  return messageListResult(
      m_api->getList(path, std::move(params)), options.limit);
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
