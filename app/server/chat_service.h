#pragma once
// The chats of the signed-in user on the server: list, read, create, rename and delete them,
// hand a group's admin role on, add and remove group members. Holds no state of its own.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/async/task.h"
#include "core/json.h"
#include "server/api_result.h"
#include "server/api_service.h"
#include "models/chat_data.h"

namespace varnel {

class ChatService {
 public:
  explicit ChatService(std::shared_ptr<ApiService> api);

  // Every success reports status 200, whatever 2xx the server sent; errors pass on unchanged.
  // An answer that does not fit the record (a list element that is not an object, a key of the
  // wrong JSON type) fails the returned Task with the reading error. Each id is one
  // percent-encoded path segment; an id that is or decodes to "." or ".." is refused without a
  // request (status 0).

  // A longer list is refused with a clear error.
  static constexpr size_t kMaxListedChats = 2000;
  Task<ApiResult<std::vector<ChatData>>> listChats();
  Task<ApiResult<ChatData>> getChat(std::string chatId);
  // The server answers with the existing direct chat of the two users when there is one; group
  // key distribution relies on that to find its delivery chats.
  Task<ApiResult<ChatData>> createDirectChat(std::string userId);
  Task<ApiResult<ChatData>> createGroupChat(std::string name,
                                            std::vector<std::string> participantIds);
  // An empty name is sent as it is.
  Task<ApiResult<ChatData>> updateChatDisplayName(std::string chatId, std::string displayName);
  Task<ApiResult<ChatData>> transferAdmin(std::string chatId, std::string userId);
  Task<ApiResult<ChatData>> addMembers(std::string chatId, std::vector<std::string> userIds);
  // The answer object as the REST client decoded it.
  Task<ApiResult<OrderedJson>> removeMember(std::string chatId, std::string userId);
  Task<ApiResult<OrderedJson>> deleteChat(std::string chatId);

 private:
  std::shared_ptr<ApiService> m_api;
};

}  // namespace varnel
