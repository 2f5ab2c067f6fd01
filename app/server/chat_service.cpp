/*
 * Turns chat operations into JSON requests on the shared ApiService and converts the answers for
 * the caller. Methods other than the listing are plain functions: they build path and body, start
 * from the ApiService call's task and hand it to chatResult or objectResult, which await it.
 * Errors pass through with message, status and details intact, while successes are reported as
 * 200.
 */
#include "server/chat_service.h"

#include "server/list_bound.h"

namespace varnel {

namespace {

const std::string kChats = "/api/v1/chats";

// Ids come from the server; escaped so that one can never steer a request to another path.
std::string chatPath(const std::string& chatId) { return kChats + "/" + encodePathSegment(chatId); }

// Each coroutine holds its own reference to the ApiService, so it stays valid when the
// ChatService goes away while a request runs.
Task<ApiResult<ChatData>> chatResult(Task<ApiResult<OrderedJson>> pending) {
  // No member of ChatService is touched from here on, so the wait does not depend on that object.
  const ApiResult<OrderedJson> r = co_await pending;
  if (const auto* e = r.error()) co_return *e;
  // The server's own success code is dropped: a 201 for a created chat reaches the caller as 200.
  co_return ApiOk<ChatData>{ChatData::fromJson(r.ok()->data), 200};
}

Task<ApiResult<OrderedJson>> objectResult(Task<ApiResult<OrderedJson>> pending) {
  ApiResult<OrderedJson> r = co_await pending;
  if (const auto* e = r.error()) co_return *e;
  co_return ApiOk<OrderedJson>{r.ok()->data, 200};
}

// Order and duplicates are kept. Starting from an array makes an empty input go out as [] and not
// as null.
OrderedJson textList(const std::vector<std::string>& values) {
  OrderedJson list = OrderedJson::array();
  for (const auto& v : values) list.push_back(v);
  return list;
}

}  // namespace

ChatService::ChatService(std::shared_ptr<ApiService> api) : m_api(std::move(api)) {}

Task<ApiResult<std::vector<ChatData>>> ChatService::listChats() {
  // Unlike its siblings this method is itself a coroutine, so it copies the pointer before the
  // first suspension and does not use m_api afterwards.
  auto api = m_api;
  const ApiResult<OrderedJson> r = co_await api->getList(kChats);
  if (const auto* e = r.error()) co_return *e;
  // The size is checked before any element is decoded, and an overlong list is refused whole, not
  // cut short.
  if (auto tooLong = listTooLong(r.ok()->data.size(), kMaxListedChats, "chats")) co_return *tooLong;
  std::vector<ChatData> chats;
  for (const auto& element : r.ok()->data) chats.push_back(ChatData::fromJson(element));
  co_return ApiOk<std::vector<ChatData>>{std::move(chats), 200};
}

Task<ApiResult<ChatData>> ChatService::getChat(std::string chatId) {
  return chatResult(m_api->get(chatPath(chatId)));
}

Task<ApiResult<ChatData>> ChatService::createDirectChat(std::string userId) {
  OrderedJson body = OrderedJson::object();
  body["type"] = "direct";
  // One id still travels as a list: "u7" becomes ["u7"], the same field that a group chat fills
  // with several.
  body["participant_ids"] = textList({userId});
  return chatResult(m_api->post(kChats, std::move(body)));
}

Task<ApiResult<ChatData>> ChatService::createGroupChat(std::string name,
                                                       std::vector<std::string> participantIds) {
  OrderedJson body = OrderedJson::object();
  body["type"] = "group";
  body["name"] = std::move(name);
  body["participant_ids"] = textList(participantIds);
  // A status 0 error does not prove that no group was created: the connection may have dropped
  // after the server acted, so a blind retry can create a second one.
  return chatResult(m_api->post(kChats, std::move(body)));
}

Task<ApiResult<ChatData>> ChatService::updateChatDisplayName(std::string chatId,
                                                             std::string displayName) {
  OrderedJson body = OrderedJson::object();
  body["display_name"] = std::move(displayName);
  // The suffix is added after the id is escaped, so its slash stays a separator while one inside
  // the id does not.
  return chatResult(m_api->put(chatPath(chatId) + "/display-name", std::move(body)));
}

Task<ApiResult<ChatData>> ChatService::transferAdmin(std::string chatId, std::string userId) {
  OrderedJson body = OrderedJson::object();
  body["user_id"] = std::move(userId);
  return chatResult(m_api->put(chatPath(chatId) + "/admin", std::move(body)));
}

Task<ApiResult<ChatData>> ChatService::addMembers(std::string chatId,
                                                  std::vector<std::string> userIds) {
  OrderedJson body = OrderedJson::object();
  body["user_ids"] = textList(userIds);
  return chatResult(m_api->post(chatPath(chatId) + "/members", std::move(body)));
}

Task<ApiResult<OrderedJson>> ChatService::removeMember(std::string chatId, std::string userId) {
  // Each id is escaped on its own: chat "a/b" and user "c" give /api/v1/chats/a%2Fb/members/c.
  return objectResult(m_api->del(chatPath(chatId) + "/members/" + encodePathSegment(userId)));
}

Task<ApiResult<OrderedJson>> ChatService::deleteChat(std::string chatId) {
  return objectResult(m_api->del(chatPath(chatId)));
}

}  // namespace varnel
