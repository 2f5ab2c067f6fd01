// Device-link sessions. Both halves of a link are signed in to the same account: the new device
// has logged in but is not yet registered as a device (its set-up waits for the link), the old
// device is a set-up device of the account. So every call needs a bearer token, and a session is
// visible only to the account that created it; to anyone else it does not exist (404), which
// keeps a session id from being probed or answered across accounts.
#include <algorithm>

#include "testserver/routes.h"

namespace varnel::testserver {

namespace {

constexpr size_t kLinkIdLength = 52;
// Generous bounds above the sizes the exchange produces (1,216-byte bundle, 1,120-byte answer,
// 24-byte nonce, a small sealed map), so that a client's own wrong sizes still reach it.
constexpr size_t kMaxKeyText = 4096;
constexpr size_t kMaxNonceText = 256;
constexpr size_t kMaxCiphertextText = 65536;

bool isLinkId(const std::string& id) {
  return id.size() == kLinkIdLength && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7');
         });
}

std::string boundedText(const OrderedJson& body, const char* key, size_t maxLength) {
  std::string text = requireText(body, key);
  if (text.empty() || text.size() > maxLength) {
    throw HttpError(400, std::string("\"") + key + "\" has an invalid length", "BAD_REQUEST");
  }
  return text;
}

HttpError notFound() {
  return HttpError(404, "Link session not found or expired", "LINK_SESSION_NOT_FOUND");
}

}  // namespace

bool DeviceLinkStore::expired(const DeviceLinkSession& session, int64_t nowMicros) const {
  const int64_t age = nowMicros - session.createdAtMicros;
  const int64_t lifetime = static_cast<int64_t>(m_lifetime.count()) * 1000;
  return age < 0 || age >= lifetime;
}

void DeviceLinkStore::purge(int64_t nowMicros) {
  for (auto it = m_sessions.begin(); it != m_sessions.end();) {
    it = expired(it->second, nowMicros) ? m_sessions.erase(it) : std::next(it);
  }
}

DeviceLinkSession& DeviceLinkStore::create(DeviceLinkSession session, int64_t nowMicros) {
  purge(nowMicros);
  if (m_sessions.count(session.linkId)) {
    throw HttpError(409, "Link session already exists", "LINK_SESSION_EXISTS");
  }
  const auto own = std::count_if(m_sessions.begin(), m_sessions.end(), [&](const auto& entry) {
    return entry.second.ownerId == session.ownerId;
  });
  if (m_sessions.size() >= kMaxSessions || static_cast<size_t>(own) >= kMaxSessionsPerAccount) {
    throw HttpError(429, "Too many link sessions", "TOO_MANY_LINK_SESSIONS");
  }
  session.createdAtMicros = nowMicros;
  const std::string id = session.linkId;
  return m_sessions.emplace(id, std::move(session)).first->second;
}

DeviceLinkSession* DeviceLinkStore::find(const std::string& linkId, const std::string& ownerId,
                                         int64_t nowMicros) {
  purge(nowMicros);
  auto it = m_sessions.find(linkId);
  if (it == m_sessions.end() || it->second.ownerId != ownerId) return nullptr;
  return &it->second;
}

bool DeviceLinkStore::remove(const std::string& linkId, const std::string& ownerId,
                             int64_t nowMicros) {
  if (!find(linkId, ownerId, nowMicros)) return false;
  m_sessions.erase(linkId);
  return true;
}

size_t DeviceLinkStore::size(int64_t nowMicros) {
  purge(nowMicros);
  return m_sessions.size();
}

OrderedJson DeviceLinkStore::sessionJson(const DeviceLinkSession& session) {
  OrderedJson json = OrderedJson::object();
  json["link_id"] = session.linkId;
  json["ephemeral_pub_new"] = session.ephemeralPubNew;
  if (session.ephemeralPubOld) json["ephemeral_pub_old"] = *session.ephemeralPubOld;
  if (session.nonce) json["nonce"] = *session.nonce;
  if (session.ciphertext) json["ciphertext"] = *session.ciphertext;
  return json;
}

void registerDeviceLinkRoutes(Router& router, State& state) {
  router.add("POST", "/api/v1/device-link-sessions", [&state](const Request& req) {
    const User& user = state.authenticate(req);
    const OrderedJson body = req.jsonObject();
    DeviceLinkSession session;
    session.linkId = requireText(body, "link_id");
    if (!isLinkId(session.linkId)) {
      throw HttpError(400, "Invalid link id", "INVALID_LINK_ID");
    }
    session.ephemeralPubNew = boundedText(body, "ephemeral_pub_new", kMaxKeyText);
    session.ownerId = user.id;
    const DeviceLinkSession& created =
        state.deviceLinks.create(std::move(session), state.clock().nowMicros());
    return Response::json(201, DeviceLinkStore::sessionJson(created));
  });

  router.add("GET", "/api/v1/device-link-sessions/{id}", [&state](const Request& req) {
    const User& user = state.authenticate(req);
    const DeviceLinkSession* session =
        state.deviceLinks.find(req.param("id"), user.id, state.clock().nowMicros());
    if (!session) throw notFound();
    return Response::json(200, DeviceLinkStore::sessionJson(*session));
  });

  // One answer per session: a second delivery would let a later writer replace the sealed
  // material the new device may already be opening.
  router.add("PUT", "/api/v1/device-link-sessions/{id}", [&state](const Request& req) {
    const User& user = state.authenticate(req);
    DeviceLinkSession* session =
        state.deviceLinks.find(req.param("id"), user.id, state.clock().nowMicros());
    if (!session) throw notFound();
    const OrderedJson body = req.jsonObject();
    std::string answer = boundedText(body, "ephemeral_pub_old", kMaxKeyText);
    std::string nonce = boundedText(body, "nonce", kMaxNonceText);
    std::string ciphertext = boundedText(body, "ciphertext", kMaxCiphertextText);
    if (session->ciphertext) {
      throw HttpError(409, "Link session already completed", "LINK_SESSION_COMPLETED");
    }
    session->ephemeralPubOld = std::move(answer);
    session->nonce = std::move(nonce);
    session->ciphertext = std::move(ciphertext);
    return Response::empty(204);
  });

  router.add("DELETE", "/api/v1/device-link-sessions/{id}", [&state](const Request& req) {
    const User& user = state.authenticate(req);
    if (!state.deviceLinks.remove(req.param("id"), user.id, state.clock().nowMicros())) {
      throw notFound();
    }
    return Response::empty(204);
  });
}

}  // namespace varnel::testserver
