/*
 * Holds chats and messages in memory, with an index from message id to chat id beside them.
 * appendMessage fills the index, findMessage goes through it, and remove clears it together with
 * the chat. The chain head is not stored: chainHead hashes the newest record on each call.
 * appendMessage does not compare prev_message_hash, so that check belongs to its caller.
 */
#include "testserver/chat_store.h"

#include <algorithm>
#include <cstdio>

#include "core/encoding.h"
#include "core/hash.h"
#include "testserver/http.h"

namespace varnel::testserver {

namespace {

// A missing key and a value that is not a text both read as empty, so leafHash hashes them alike.
std::string textField(const OrderedJson& message, const char* key) {
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

bool StoredChat::isMember(const std::string& userId) const {
  return std::find(participantIds.begin(), participantIds.end(), userId) != participantIds.end();
}

StoredChat& ChatStore::add(StoredChat chat) {
  // Each chat has its own allocation, so references handed out stay valid while m_chats grows,
  // until the chat is removed.
  m_chats.push_back(std::make_unique<StoredChat>(std::move(chat)));
  return *m_chats.back();
}

StoredChat* ChatStore::find(const std::string& chatId) {
  for (auto& c : m_chats) {
    if (c->id == chatId) return c.get();
  }
  return nullptr;
}

StoredChat& ChatStore::requireMember(const std::string& chatId, const std::string& userId) {
  StoredChat* chat = find(chatId);
  if (!chat) throw HttpError(404, "Chat not found", "CHAT_NOT_FOUND");
  if (!chat->isMember(userId)) throw HttpError(403, "Not a member of this chat", "NOT_A_MEMBER");
  return *chat;
}

StoredChat* ChatStore::findDirect(const std::string& a, const std::string& b) {
  for (auto& c : m_chats) {
    if (c->group) continue;
    const auto& p = c->participantIds;
    const bool same =
        a == b ? (p.size() == 1 && p[0] == a) : (p.size() == 2 && c->isMember(a) && c->isMember(b));
    if (same) return c.get();
  }
  return nullptr;
}

std::vector<StoredChat*> ChatStore::chatsOf(const std::string& userId) {
  std::vector<StoredChat*> out;
  for (auto& c : m_chats) {
    if (c->isMember(userId)) out.push_back(c.get());
  }
  return out;
}

// Taken by value because callers may pass the chat's own id, which is destroyed during the second
// erase.
void ChatStore::remove(std::string chatId) {
  std::erase_if(m_messageChat, [&](const auto& entry) { return entry.second == chatId; });
  std::erase_if(m_chats, [&](const auto& c) { return c->id == chatId; });
}

std::string ChatStore::chainHead(const StoredChat& chat) {
  return chat.messages.empty() ? std::string() : leafHash(chat.messages.back());
}

std::string ChatStore::leafHash(const OrderedJson& message) {
  Bytes input;
  for (const char* key :
       {"id", "sender_id", "ciphertext", "nonce", "signature", "prev_message_hash"}) {
    const std::string item = textField(message, key);
    // The length keeps field borders distinct: without it "ab", "c" and "a", "bc" would hash the
    // same. The key order is part of the hash too.
    putU64(input, item.size());
    append(input, asBytes(item));
  }
  return sha256Hex(input);
}

std::string ChatStore::nextMessageId() {
  // Fixed-width hex of a counter in UUID form: text order is acceptance order, and the all-zero
  // id that clients start their cursors from sorts before every message.
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012llx",
                static_cast<unsigned long long>(++m_messageCounter));
  return id;
}

// Replaces any "id" already in the record. The returned reference lasts only until the next append
// to this chat, which may move the records.
OrderedJson& ChatStore::appendMessage(StoredChat& chat, OrderedJson message) {
  const std::string id = nextMessageId();
  message["id"] = id;
  m_messageChat[id] = chat.id;
  chat.messages.push_back(std::move(message));
  return chat.messages.back();
}

std::pair<StoredChat*, OrderedJson*> ChatStore::findMessage(const std::string& messageId) {
  auto it = m_messageChat.find(messageId);
  if (it == m_messageChat.end()) return {nullptr, nullptr};
  StoredChat* chat = find(it->second);
  if (!chat) return {nullptr, nullptr};
  for (auto& m : chat->messages) {
    if (textField(m, "id") == messageId) return {chat, &m};
  }
  return {nullptr, nullptr};
}

}  // namespace varnel::testserver
