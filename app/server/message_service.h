#pragma once
// A chat's messages on the server: pages of them, the post of a prepared (encrypted and signed)
// packet, and the delivery mark. Holds no state of its own; the server never sees plaintext.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/task.h"
#include "core/json.h"
#include "models/message.h"
#include "server/api_result.h"
#include "server/api_service.h"

namespace varnel {

// What one poller's last page held (see MessagePageOptions::memo).
struct MessagePageMemo {
  std::shared_ptr<AnswerMemo> answer = std::make_shared<AnswerMemo>();
  std::vector<Message> messages;
  // Whether the latest page was the same as the one before it.
  bool unchanged() const { return answer->unchanged; }
};

struct MessagePageOptions {
  // A message id: the page lists the messages after it, in the chat's order. Without it the
  // page holds the chat's newest messages.
  std::optional<std::string> after;
  // Only the messages meant for display.
  bool displayOnly = false;
  int limit = 50;
  // For a poll: a page that the server answers byte for byte as last time is not decoded again;
  // the result is the memo's messages and memo->unchanged() says so.
  std::shared_ptr<MessagePageMemo> memo;
};

class MessageService {
 public:
  explicit MessageService(std::shared_ptr<ApiService> api);

  // Every success reports status 200, whatever 2xx the server sent; errors pass on unchanged.
  // An answer that does not fit the record fails the returned Task with the reading error.

  // Query parameters in this order: "limit" (always), "after" (when given), "display_only" =
  // "true" (when set). Of a longer answer only the first `limit` entries are kept.
  Task<ApiResult<std::vector<Message>>> getMessages(std::string chatId,
                                                    MessagePageOptions options = {});
  // packet: the prepared packet object, posted as it is; the result is the server's receipt.
  Task<ApiResult<Message>> sendPrepared(OrderedJson packet);
  // Marks the message as "delivered"; the result is the updated message.
  Task<ApiResult<Message>> markAsRead(std::string messageId);

 private:
  std::shared_ptr<ApiService> m_api;
};

}  // namespace varnel
