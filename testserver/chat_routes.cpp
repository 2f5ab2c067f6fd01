/*
 * Turns HTTP requests about chats into reads and changes of state.chats. Each handler
 * authenticates the caller first and finishes its checks before it changes anything, so a request
 * refused with HttpError leaves the chats as they were. Answers that carry a chat go through
 * chatJson with the caller as viewer, because the same chat can have a different display name for
 * each member.
 */
#include <algorithm>

#include "testserver/routes.h"

namespace varnel::testserver {

namespace {

// A missing value is sent as JSON null, so its key stays in the answer.
OrderedJson textOrNull(const std::optional<std::string>& s) {
  return s ? OrderedJson(*s) : OrderedJson(nullptr);
}

// The name a user goes by in chat lists: display name, else username, else e-mail address.
std::string shownName(const User& user) {
  if (user.displayName && !user.displayName->empty()) return *user.displayName;
  if (user.username && !user.username->empty()) return *user.username;
  return user.email;
}

// A direct chat goes by the first participant other than the viewer whose user is found: for {a,
// b} seen by b, that is a's shown name. The size test lets a chat with oneself, {a}, use the
// viewer's own name. Empty when no user is found.
std::string defaultDisplayName(State& state, const StoredChat& chat, const std::string& viewer) {
  if (chat.group) return chat.name;
  for (const auto& id : chat.participantIds) {
    if (id == viewer && chat.participantIds.size() > 1) continue;
    if (const User* u = state.findUser(id)) return shownName(*u);
  }
  return {};
}

OrderedJson textList(const std::vector<std::string>& values) {
  OrderedJson list = OrderedJson::array();
  for (const auto& v : values) list.push_back(v);
  return list;
}

// The chat as `viewer` sees it: "display_name" is the viewer's own name for it, else the default.
OrderedJson chatJson(State& state, const StoredChat& chat, const std::string& viewer) {
  // Needed twice: as default_display_name, and as display_name when the viewer has set no name.
  const std::string fallback = defaultDisplayName(state, chat, viewer);
  auto own = chat.displayNames.find(viewer);
  OrderedJson j = OrderedJson::object();
  j["membership_revision"] = chat.membershipRevision;
  j["id"] = chat.id;
  j["type"] = chat.group ? "group" : "direct";
  j["name"] = chat.name;
  j["participant_ids"] = textList(chat.participantIds);
  j["display_name"] = own != chat.displayNames.end() ? own->second : fallback;
  j["default_display_name"] = fallback;
  j["admin_user_id"] = textOrNull(chat.adminUserId);
  OrderedJson members = OrderedJson::array();
  for (const auto& id : chat.participantIds) {
    const User* u = state.findUser(id);
    // A participant without a user record is left out of "members" but still stands in
    // "participant_ids", so the two lists can differ in length.
    if (!u) continue;
    OrderedJson m = OrderedJson::object();
    m["id"] = u->id;
    m["display_name"] = shownName(*u);
    m["avatar_url"] = textOrNull(u->avatarUrl);
    m["username"] = textOrNull(u->username);
    members.push_back(std::move(m));
  }
  j["members"] = std::move(members);
  j["created_at"] = chat.createdAt;
  j["updated_at"] = chat.updatedAt;
  return j;
}

// A missing key, a value that is not a list and an item that is not a text all give the same 400.
// An empty list passes, and repeated items are kept for the caller to deal with.
std::vector<std::string> requireTextList(const OrderedJson& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_array()) {
    throw HttpError(400, std::string("\"") + key + "\" must be a list of texts", "BAD_REQUEST");
  }
  std::vector<std::string> out;
  for (const auto& v : *it) {
    if (!v.is_string()) {
      throw HttpError(400, std::string("\"") + key + "\" must be a list of texts", "BAD_REQUEST");
    }
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Stops at the first unknown id and names it. Callers run this before they touch a chat, so one
// bad id rejects the whole list.
void requireUsers(State& state, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    if (!state.findUser(id)) throw HttpError(404, "User not found: " + id, "USER_NOT_FOUND");
  }
}

// Returns its argument so that it can wrap requireMember. Membership is therefore checked first,
// and an outsider gets 403 without learning whether the chat is a group.
StoredChat& requireGroup(StoredChat& chat) {
  if (!chat.group) throw HttpError(400, "Not a group chat", "NOT_A_GROUP");
  return chat;
}

// A group without an admin can be managed by every member.
void requireAdmin(const StoredChat& chat, const std::string& userId) {
  if (chat.adminUserId && *chat.adminUserId != userId) {
    throw HttpError(403, "Only the group admin may do this", "NOT_ADMIN");
  }
}

// Leaves membershipRevision alone; handlers that change the member list move that up themselves.
void touch(State& state, StoredChat& chat) { chat.updatedAt = state.nowIso(); }

}  // namespace

// The handlers capture state by reference, so it must outlive their use in the router.
void registerChatRoutes(Router& router, State& state) {
  router.add("GET", "/api/v1/chats", [&state](const Request& req) {
    const User& user = state.authenticate(req);
    OrderedJson list = OrderedJson::array();
    for (const StoredChat* chat : state.chats.chatsOf(user.id)) {
      list.push_back(chatJson(state, *chat, user.id));
    }
    return Response::json(200, list);
  });

  router.add("POST", "/api/v1/chats", [&state](const Request& req) {
    const User& user = state.authenticate(req);
    const OrderedJson body = req.jsonObject();
    const std::string type = requireText(body, "type");
    std::vector<std::string> ids = requireTextList(body, "participant_ids");
    requireUsers(state, ids);
    if (type == "direct") {
      // The list leaves out the caller, who is added below. Naming one's own id is allowed and
      // gives a chat with oneself.
      if (ids.size() != 1) {
        throw HttpError(400, "A direct chat names exactly one other user", "BAD_REQUEST");
      }
      // Asking again for the same pair returns the chat they already have, with 200 instead of
      // 201, so repeated requests do not pile up direct chats.
      if (StoredChat* existing = state.chats.findDirect(user.id, ids[0])) {
        return Response::json(200, chatJson(state, *existing, user.id));
      }
      StoredChat chat;
      chat.id = State::newId();
      chat.participantIds = {user.id};
      // A chat with oneself keeps a single participant, which is the form findDirect looks for
      // when both ids are equal.
      if (ids[0] != user.id) chat.participantIds.push_back(ids[0]);
      chat.createdAt = chat.updatedAt = state.nowIso();
      return Response::json(201, chatJson(state, state.chats.add(std::move(chat)), user.id));
    }
    if (type != "group") {
      throw HttpError(400, "\"type\" must be \"direct\" or \"group\"", "BAD_REQUEST");
    }
    StoredChat chat;
    chat.id = State::newId();
    chat.group = true;
    chat.name = requireText(body, "name");
    chat.participantIds = {user.id};
    for (const auto& id : ids) {
      // Drops repeats and the creator's own id: creator a with ids [b, a, b] gives {a, b}.
      if (!chat.isMember(id)) chat.participantIds.push_back(id);
    }
    chat.adminUserId = user.id;
    chat.createdAt = chat.updatedAt = state.nowIso();
    return Response::json(201, chatJson(state, state.chats.add(std::move(chat)), user.id));
  });

  router.add("GET", "/api/v1/chats/{id}", [&state](const Request& req) {
    const User& user = state.authenticate(req);
    return Response::json(
        200, chatJson(state, state.chats.requireMember(req.param("id"), user.id), user.id));
  });

  router.add("DELETE", "/api/v1/chats/{id}", [&state](const Request& req) {
    const User& user = state.authenticate(req);
    StoredChat& chat = state.chats.requireMember(req.param("id"), user.id);
    // Either side may delete a direct chat; it has no admin to ask.
    if (chat.group) requireAdmin(chat, user.id);
    // Copied because remove destroys the chat, and chat.id with it, while the answer still needs
    // the id.
    const std::string id = chat.id;
    state.chats.remove(id);
    OrderedJson answer = OrderedJson::object();
    answer["deleted"] = id;
    return Response::json(200, answer);
  });

  router.add("PUT", "/api/v1/chats/{id}/display-name", [&state](const Request& req) {
    const User& user = state.authenticate(req);
    StoredChat& chat = state.chats.requireMember(req.param("id"), user.id);
    const std::string name = requireText(req.jsonObject(), "display_name");
    // An empty name takes the viewer back to the chat's default name.
    if (name.empty()) {
      chat.displayNames.erase(user.id);
    } else {
      chat.displayNames[user.id] = name;
    }
    touch(state, chat);
    return Response::json(200, chatJson(state, chat, user.id));
  });

  // Hands the admin role to another member. In a group without an admin any member passes
  // requireAdmin, so any of them can appoint one. The member list stays the same, so
  // membershipRevision does not move.
  router.add("PUT", "/api/v1/chats/{id}/admin", [&state](const Request& req) {
    const User& user = state.authenticate(req);
    StoredChat& chat = requireGroup(state.chats.requireMember(req.param("id"), user.id));
    requireAdmin(chat, user.id);
    const std::string target = requireText(req.jsonObject(), "user_id");
    if (!chat.isMember(target)) {
      throw HttpError(400, "The new admin must be a member", "NOT_A_MEMBER");
    }
    chat.adminUserId = target;
    touch(state, chat);
    return Response::json(200, chatJson(state, chat, user.id));
  });

  router.add("POST", "/api/v1/chats/{id}/members", [&state](const Request& req) {
    const User& user = state.authenticate(req);
    StoredChat& chat = requireGroup(state.chats.requireMember(req.param("id"), user.id));
    requireAdmin(chat, user.id);
    const std::vector<std::string> ids = requireTextList(req.jsonObject(), "user_ids");
    requireUsers(state, ids);
    bool changed = false;
    // The revision counts changes, not people: at revision 3, adding two new users in one request
    // gives 4, and naming only present members leaves both 3 and updatedAt as they are.
    for (const auto& id : ids) {
      if (chat.isMember(id)) continue;
      chat.participantIds.push_back(id);
      changed = true;
    }
    if (changed) {
      ++chat.membershipRevision;
      touch(state, chat);
    }
    return Response::json(200, chatJson(state, chat, user.id));
  });

  router.add("DELETE", "/api/v1/chats/{id}/members/{userId}", [&state](const Request& req) {
    const User& user = state.authenticate(req);
    StoredChat& chat = requireGroup(state.chats.requireMember(req.param("id"), user.id));
    const std::string& target = req.param("userId");
    const bool leaving = target == user.id;
    // Leaving needs no admin right. For anyone else the right is checked before membership, so a
    // caller who is not the admin gets 403 whether or not the target is in the group.
    if (!leaving) requireAdmin(chat, user.id);
    if (!chat.isMember(target)) throw HttpError(404, "Not a member of this chat", "NOT_A_MEMBER");
    // Keeps a group from losing its admin while others remain. An admin who is the last member may
    // leave, and so may any member of a group that has no admin.
    if (leaving && chat.adminUserId == user.id && chat.participantIds.size() > 1) {
      throw HttpError(409, "Transfer the admin role before leaving the group",
                      "ADMIN_MUST_TRANSFER_BEFORE_LEAVING");
    }
    std::erase(chat.participantIds, target);
    // Someone added again later starts with the default name, not the one set before.
    chat.displayNames.erase(target);
    OrderedJson answer = OrderedJson::object();
    // Filled in before the branch below, since remove destroys the chat that holds this id.
    answer["chat_id"] = chat.id;
    answer["removed_user_id"] = target;
    if (chat.participantIds.empty()) {
      // The last member left: nobody can reach the group any more.
      state.chats.remove(chat.id);
      answer["membership_revision"] = nullptr;
    } else {
      ++chat.membershipRevision;
      touch(state, chat);
      answer["membership_revision"] = chat.membershipRevision;
    }
    return Response::json(200, answer);
  });
}

}  // namespace varnel::testserver
