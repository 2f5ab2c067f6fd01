#pragma once
// The test server's chats and their messages, in memory. Each chat keeps its messages in the
// order they were accepted and the hash of the newest one (the chain head), which a new message
// must name as its "prev_message_hash". Membership checks answer with HttpError.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace varnel::testserver {

struct StoredChat {
  std::string id;
  bool group = false;
  std::string name;
  // Creation order: the creator first, then the others as they were named or added.
  std::vector<std::string> participantIds;
  std::optional<std::string> adminUserId;  // groups only
  // The name under which each user sees the chat, set by that user.
  std::map<std::string, std::string> displayNames;
  // Moves up with every change of the member list.
  int64_t membershipRevision = 1;
  std::string createdAt;
  std::string updatedAt;
  // Message records in chat order; their ids ascend in text order.
  std::vector<OrderedJson> messages;

  bool isMember(const std::string& userId) const;
};

class ChatStore {
 public:
  StoredChat& add(StoredChat chat);
  StoredChat* find(const std::string& chatId);
  // HttpError 404 "CHAT_NOT_FOUND" for an unknown chat, 403 "NOT_A_MEMBER" for an outsider.
  StoredChat& requireMember(const std::string& chatId, const std::string& userId);
  // The direct chat of exactly these two users (one user twice: the chat with oneself).
  StoredChat* findDirect(const std::string& a, const std::string& b);
  // In creation order.
  std::vector<StoredChat*> chatsOf(const std::string& userId);
  // Drops the chat with its messages.
  void remove(std::string chatId);

  // The empty text for an empty chat, else the leaf hash of its newest message.
  static std::string chainHead(const StoredChat& chat);
  // Lower-case hex SHA-256 over the length-prefixed id, sender id, ciphertext, nonce, signature
  // and previous hash of a stored message record: the hash the next message must name.
  static std::string leafHash(const OrderedJson& message);

  // Appends a record (its "id" is assigned here) and returns it.
  OrderedJson& appendMessage(StoredChat& chat, OrderedJson message);
  // The record and its chat, or none.
  std::pair<StoredChat*, OrderedJson*> findMessage(const std::string& messageId);

 private:
  std::string nextMessageId();

  std::vector<std::unique_ptr<StoredChat>> m_chats;
  std::map<std::string, std::string> m_messageChat;  // message id -> chat id
  uint64_t m_messageCounter = 0;
};

}  // namespace varnel::testserver
