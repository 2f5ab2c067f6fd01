// Calls of a chat and the signals relayed between the devices in them. Only members of the
// call's chat create, see, answer or end it and exchange its signals; an unknown call is 404.
// The server keeps only ciphertext: it addresses each signal to one device of one user and
// hands it to that device once. Every change that a device should react to wakes its streams.
#include <QByteArray>
#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <algorithm>
#include <set>

#include "testserver/routes.h"

namespace varnel::testserver {

namespace {

constexpr size_t kMaxIdText = 256;
constexpr size_t kMaxCiphertextText = 256 * 1024;
constexpr size_t kMaxKeyText = 16 * 1024;
constexpr int kDefaultListLimit = 50;
constexpr int kMaxListLimit = 200;

HttpError callNotFound() { return HttpError(404, "Call not found", "CALL_NOT_FOUND"); }

// The limit counts bytes, not characters, and includes the boundary: with kMaxIdText an id of 256
// bytes passes, while an empty one or one of 257 is a 400.
std::string boundedText(const OrderedJson& body, const char* key, size_t maxLength) {
  std::string text = requireText(body, key);
  if (text.empty() || text.size() > maxLength) {
    throw HttpError(400, std::string("\"") + key + "\" has an invalid length", "BAD_REQUEST");
  }
  return text;
}

// Unlike boundedText this accepts an empty text, and it passes nullopt through when optionalText
// finds nothing, so the caller can tell the two apart.
std::optional<std::string> boundedOptionalText(const OrderedJson& body, const char* key,
                                               size_t maxLength) {
  auto text = optionalText(body, key);
  if (text && text->size() > maxLength) {
    throw HttpError(400, std::string("\"") + key + "\" is too long", "BAD_REQUEST");
  }
  return text;
}

// The call and its chat, for a member of that chat.
std::pair<StoredCall*, StoredChat*> memberCall(State& state, const std::string& callId,
                                               const std::string& userId) {
  StoredCall* call = state.calls.find(callId);
  if (!call) throw callNotFound();
  StoredChat* chat = state.chats.find(call->chatId);
  // A call whose chat is gone is nobody's any more.
  if (!chat) throw callNotFound();
  // Checked last, so an unknown call is a 404 and only an existing one can give 403. The call
  // pointer leads into the store, so what a handler changes through it is the stored state.
  if (!chat->isMember(userId)) throw HttpError(403, "Not a member of this chat", "NOT_A_MEMBER");
  return {call, chat};
}

std::string requireDeviceQuery(const Request& req) {
  // A missing parameter and an empty one both become "" here and get the same 400.
  const std::string device = req.queryValue("device_id").value_or("");
  if (device.empty() || device.size() > kMaxIdText) {
    throw HttpError(400, "\"device_id\" is required", "BAD_REQUEST");
  }
  return device;
}

OrderedJson turnCredentials(const State& state, const std::string& userId) {
  const TurnSettings& turn = state.turn;
  if (turn.secret.empty()) {
    throw HttpError(503, "No TURN relay is configured", "TURN_NOT_CONFIGURED");
  }
  // The username carries its own expiry in seconds: with the clock at 1700000000 s and a
  // ttlSeconds of 600 it is "1700000600:" followed by the user id. The password is the Base64
  // HMAC-SHA1 of that whole username, so a relay holding the same secret can check it without a
  // stored account.
  const int64_t expiry = state.clock().nowMicros() / 1'000'000 + turn.ttlSeconds;
  const std::string username = std::to_string(expiry) + ":" + userId;
  const QByteArray mac = QMessageAuthenticationCode::hash(QByteArray::fromStdString(username),
                                                          QByteArray::fromStdString(turn.secret),
                                                          QCryptographicHash::Sha1);
  OrderedJson urls = OrderedJson::array();
  for (const auto& u : turn.urls) urls.push_back(u);
  OrderedJson j = OrderedJson::object();
  j["urls"] = std::move(urls);
  j["username"] = username;
  j["password"] = mac.toBase64().toStdString();
  j["ttl"] = turn.ttlSeconds;
  return j;
}

}  // namespace

// Each handler authenticates first and parses the body, if it needs one, before it looks up the
// call, so a body that fails to parse is reported even when the call is unknown. The lambdas hold
// State by reference, so it must outlive the router.
void registerCallRoutes(Router& router, State& state) {
  // Fixed paths first: "{id}" would match them too.
  router.add("GET", "/api/v1/calls/turn-credentials", [&state](const Request& req) {
    const User& user = state.authenticate(req);
    return Response::json(200, turnCredentials(state, user.id));
  });

  router.add("POST", "/api/v1/calls", [&state](const Request& req) {
    const User& user = state.authenticate(req);
    const OrderedJson body = req.jsonObject();
    const std::string chatId = boundedText(body, "chat_id", kMaxIdText);
    const std::string kind = requireText(body, "kind");
    if (kind != "audio" && kind != "video") {
      throw HttpError(400, "\"kind\" must be \"audio\" or \"video\"", "BAD_REQUEST");
    }
    const std::string device = boundedText(body, "caller_device_id", kMaxIdText);
    StoredChat& chat = state.chats.requireMember(chatId, user.id);

    StoredCall call;
    call.id = State::newId();
    call.chatId = chat.id;
    call.callerId = user.id;
    call.callerDeviceId = device;
    call.kind = kind;
    call.status = "ringing";
    call.createdAt = state.nowIso();
    // The local call is moved from here, so only stored may be read afterwards. The reference
    // stays good as the list grows, because CallStore keeps each call in its own allocation.
    const StoredCall& stored = state.calls.add(std::move(call));
    // Leaves out just the calling device, which has its answer in this response; the caller's
    // other devices are woken like everyone else's.
    state.callStreams.wakeUsers(chat.participantIds, stored.id, std::make_pair(user.id, device));
    return Response::json(201, CallStore::callJson(stored));
  });

  router.add("GET", "/api/v1/calls", [&state](const Request& req) {
    const User& user = state.authenticate(req);
    const std::string chatId = req.queryValue("chat_id").value_or("");
    // Without a chat: the calls ringing in any chat of the user, for a device whose wake-up
    // stream has just opened.
    const bool ringingAnywhere = chatId.empty() && req.queryValue("status") == "ringing";
    // A chat_id wins over status: with both given, status is not looked at and the chat's calls
    // are listed in any state. Without chat_id, a status other than "ringing" is refused.
    if (chatId.empty() && !ringingAnywhere) {
      throw HttpError(400, "\"chat_id\" is required", "BAD_REQUEST");
    }
    int limit = kDefaultListLimit;
    // No limit means 50 and "500" is cut to 200, but "0", "-3", "abc" and a number too big for int
    // are refused.
    if (auto text = req.queryValue("limit")) {
      bool ok = false;
      limit = QString::fromStdString(*text).toInt(&ok);
      if (!ok || limit < 1)
        throw HttpError(400, "\"limit\" must be a positive number", "BAD_REQUEST");
      limit = std::min(limit, kMaxListLimit);
    }
    std::vector<const StoredCall*> listed;
    if (ringingAnywhere) {
      const auto isMemberChat = [&state, &user](const std::string& id) {
        // A call whose chat is gone is skipped here, so one stale call can't fail the whole list.
        const StoredChat* chat = state.chats.find(id);
        return chat && chat->isMember(user.id);
      };
      listed = state.calls.ringingCalls(isMemberChat, static_cast<size_t>(limit));
    } else {
      state.chats.requireMember(chatId, user.id);
      listed = state.calls.callsOfChat(chatId, static_cast<size_t>(limit));
    }
    OrderedJson calls = OrderedJson::array();
    for (const StoredCall* c : listed) calls.push_back(CallStore::callJson(*c));
    OrderedJson answer = OrderedJson::object();
    answer["calls"] = std::move(calls);
    return Response::json(200, answer);
  });

  router.add("GET", "/api/v1/calls/{id}", [&state](const Request& req) {
    const User& user = state.authenticate(req);
    auto [call, chat] = memberCall(state, req.param("id"), user.id);
    return Response::json(200, CallStore::callJson(*call));
  });

  router.add("PUT", "/api/v1/calls/{id}/answer", [&state](const Request& req) {
    const User& user = state.authenticate(req);
    const OrderedJson body = req.jsonObject();
    const std::string device = boundedText(body, "device_id", kMaxIdText);
    auto [call, chat] = memberCall(state, req.param("id"), user.id);
    // Tested before the status: the device that answered gets 200 for a repeat even after the call
    // has ended, and another device gets CALL_ALREADY_ANSWERED. CALL_ENDED is thus left for calls
    // that ended unanswered.
    if (call->answeredByUserId) {
      if (*call->answeredByUserId == user.id && call->answeredByDeviceId == device) {
        return Response::json(200, CallStore::callJson(*call));  // the same answer again
      }
      throw HttpError(409, "Call already answered by another device", "CALL_ALREADY_ANSWERED");
    }
    if (call->status == "ended") throw HttpError(409, "Call has ended", "CALL_ENDED");
    call->status = "active";
    call->answeredByUserId = user.id;
    call->answeredByDeviceId = device;
    call->startedAt = state.nowIso();
    // The other devices need this to notice that the call is no longer ringing; the answering one
    // learns it from the response.
    state.callStreams.wakeUsers(chat->participantIds, call->id, std::make_pair(user.id, device));
    return Response::json(200, CallStore::callJson(*call));
  });

  router.add("PUT", "/api/v1/calls/{id}/end", [&state](const Request& req) {
    const User& user = state.authenticate(req);
    const OrderedJson body = req.jsonObject();
    const std::optional<std::string> reason = boundedOptionalText(body, "reason", kMaxIdText);
    auto [call, chat] = memberCall(state, req.param("id"), user.id);
    // Ending twice is harmless: both sides may hang up at once.
    if (call->status != "ended") {
      call->status = "ended";
      // The first reason stays, since a second end request skips this block. An absent reason
      // becomes "hangup", while an empty one is stored as it is.
      call->endedReason = reason.value_or("hangup");
      call->endedAt = state.nowIso();
      // No device is left out here, so the one that hung up is woken on its own streams too.
      state.callStreams.wakeUsers(chat->participantIds, call->id);
    }
    return Response::json(200, CallStore::callJson(*call));
  });

  router.add("GET", "/api/v1/calls/{id}/signals", [&state](const Request& req) {
    const User& user = state.authenticate(req);
    const std::string device = requireDeviceQuery(req);
    auto [call, chat] = memberCall(state, req.param("id"), user.id);
    OrderedJson list = OrderedJson::array();
    // Reading removes: a second GET returns only signals queued since. The user comes from the
    // token, so a client can take only signals addressed to that user.
    for (auto& s : state.calls.popSignals(call->id, user.id, device)) list.push_back(std::move(s));
    OrderedJson answer = OrderedJson::object();
    answer["signals"] = std::move(list);
    return Response::json(200, answer);
  });

  router.add("POST", "/api/v1/calls/{id}/signals", [&state](const Request& req) {
    const User& user = state.authenticate(req);
    const OrderedJson body = req.jsonObject();
    const std::string fromDevice = boundedText(body, "from_device_id", kMaxIdText);
    auto [call, chat] = memberCall(state, req.param("id"), user.id);
    // An empty list is valid: it queues nothing, wakes nobody and answers 0 accepted.
    auto list = body.find("signals");
    if (list == body.end() || !list->is_array()) {
      throw HttpError(400, "\"signals\" must be a list", "BAD_REQUEST");
    }
    if (list->size() > CallStore::kMaxSignalsPerPost) {
      throw HttpError(413, "Too many signals in one request", "TOO_MANY_SIGNALS");
    }
    // The whole list is checked and built before anything is queued, so one bad signal, even the
    // last, rejects the request with the store unchanged.
    std::vector<StoredSignal> batch;
    const std::string now = state.nowIso();
    for (const auto& item : *list) {
      if (!item.is_object()) throw HttpError(400, "A signal must be an object", "BAD_REQUEST");
      StoredSignal s;
      // The call and addressee are kept beside the JSON record because popSignals matches on these
      // fields and returns only the record.
      s.callId = call->id;
      s.toUserId = boundedText(item, "to_user_id", kMaxIdText);
      s.toDeviceId = boundedText(item, "to_device_id", kMaxIdText);
      if (!chat->isMember(s.toUserId)) {
        throw HttpError(400, "A signal is addressed to a non-member", "RECIPIENT_NOT_A_MEMBER");
      }
      OrderedJson r = OrderedJson::object();
      r["id"] = 0;  // assigned when queued
      r["call_id"] = call->id;
      // The sender is who the token says, never what the body claims.
      r["from_user_id"] = user.id;
      r["from_device_id"] = fromDevice;
      r["to_user_id"] = s.toUserId;
      r["to_device_id"] = s.toDeviceId;
      r["ciphertext"] = boundedText(item, "ciphertext", kMaxCiphertextText);
      for (const char* key : {"x3dh_ephemeral_key", "used_one_time_pre_key_id", "kem_ciphertext"}) {
        // An absent key is left out of the record rather than written as null.
        if (auto v = boundedOptionalText(item, key, kMaxKeyText)) r[key] = *v;
      }
      r["created_at"] = now;
      s.record = std::move(r);
      batch.push_back(std::move(s));
    }
    // One wake-up per device, however many of the signals are its.
    std::set<std::pair<std::string, std::string>> addressees;
    for (const auto& s : batch) addressees.emplace(s.toUserId, s.toDeviceId);
    // Taken before the move below, after which batch can't be relied on for its size.
    const size_t count = batch.size();
    // Queue first, then wake: a device that fetches at once finds its signals, and if this throws
    // 429 nobody is woken for nothing.
    state.calls.queueSignals(std::move(batch));
    for (const auto& [userId, deviceId] : addressees) {
      state.callStreams.wakeDevice(userId, deviceId, call->id);
    }
    OrderedJson answer = OrderedJson::object();
    answer["accepted"] = count;
    return Response::json(200, answer);
  });
}

}  // namespace varnel::testserver
