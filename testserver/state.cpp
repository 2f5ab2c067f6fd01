/*
 * Holds the accounts, sessions, tokens and avatars behind the test server's handlers, all in
 * memory. Starting a session stores it under a fresh id and then mints its first token pair; a
 * refresh finds the session through the refresh index and mints again. Three maps must agree:
 * sessions by id, refresh tokens to session ids, and access tokens to grants that name both user
 * and session. Request authentication needs only the access map and the user list. Expiry is
 * always judged against the injected clock.
 */
#include "testserver/state.h"

#include <QRandomGenerator>
#include <QUuid>
#include <algorithm>
#include <cctype>

#include "core/encoding.h"
#include "core/iso_time.h"

namespace varnel::testserver {

namespace {
std::string lower(std::string s) {
  // Taking unsigned char matters: std::tolower is undefined for negative values, which a plain
  // char can hold for non-ASCII bytes.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

OrderedJson textOrNull(const std::optional<std::string>& s) {
  return s ? OrderedJson(*s) : OrderedJson(nullptr);
}
}  // namespace

State::State(std::shared_ptr<Clock> clock, std::chrono::milliseconds accessTokenLifetime)
    : m_clock(std::move(clock)), m_accessLifetime(accessTokenLifetime) {}

std::string State::nowIso() const { return formatIso8601Utc(m_clock->nowMicros()); }

std::string State::newId() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(); }

// 32 bytes from the system generator encode to 43 base64url characters; any trailing "=" padding
// is stripped.
std::string State::randomToken() {
  Bytes raw(32);
  QRandomGenerator::system()->generate(raw.begin(), raw.end());
  std::string token = base64UrlEncode(raw);
  while (!token.empty() && token.back() == '=') token.pop_back();
  return token;
}

User& State::createUser(const std::string& email, const std::string& password) {
  if (findUserByEmail(email)) throw HttpError(409, "Email already registered", "EMAIL_TAKEN");
  auto user = std::make_unique<User>();
  user->id = newId();
  user->email = email;
  user->password = password;
  user->createdAt = user->updatedAt = nowIso();
  // Users are held by unique_ptr, so the returned reference and pointers from the find methods
  // survive later growth of the vector.
  m_users.push_back(std::move(user));
  return *m_users.back();
}

User* State::findUser(const std::string& id) {
  for (auto& u : m_users) {
    if (u->id == id) return u.get();
  }
  return nullptr;
}

User* State::findUserByEmail(const std::string& email) {
  const std::string wanted = lower(email);
  for (auto& u : m_users) {
    if (lower(u->email) == wanted) return u.get();
  }
  return nullptr;
}

User* State::findUserByUsername(const std::string& username) {
  const std::string wanted = lower(username);
  for (auto& u : m_users) {
    // Accounts without a username are skipped, so they match nothing, not even an empty search
    // text.
    if (u->username && lower(*u->username) == wanted) return u.get();
  }
  return nullptr;
}

std::vector<const User*> State::users() const {
  std::vector<const User*> out;
  for (const auto& u : m_users) out.push_back(u.get());
  return out;
}

// Unset optional fields appear as null rather than being left out. The password, public key and
// admin flag are not part of the record.
OrderedJson State::profileJson(const User& user) {
  OrderedJson j = OrderedJson::object();
  j["id"] = user.id;
  j["email"] = user.email;
  j["username"] = textOrNull(user.username);
  j["display_name"] = textOrNull(user.displayName);
  j["avatar_url"] = textOrNull(user.avatarUrl);
  j["phone"] = textOrNull(user.phone);
  j["profile_data"] = user.profileData ? *user.profileData : OrderedJson(nullptr);
  j["created_at"] = user.createdAt;
  j["updated_at"] = user.updatedAt;
  return j;
}

// The session must already be stored, since at() throws for an unknown id. Earlier access tokens
// of the session stay in the map and run to their own expiry.
TokenPair State::mintTokens(std::string sessionId) {
  Session& session = m_sessions.at(sessionId);
  // Empty only on a session's first mint, when there is no index entry to drop.
  if (!session.refreshToken.empty()) m_refreshIndex.erase(session.refreshToken);
  session.refreshToken = randomToken();
  m_refreshIndex[session.refreshToken] = sessionId;
  const std::string access = randomToken();
  const int64_t lifetimeMicros = static_cast<int64_t>(m_accessLifetime.count()) * 1000;
  m_access[access] = AccessGrant{session.userId, sessionId, m_clock->nowMicros() + lifetimeMicros};
  // Whole seconds, rounded up and at least 1: 1500 ms gives (1500 + 999) / 1000 = 2, and 0 ms
  // gives 1.
  return TokenPair{access, session.refreshToken,
                   std::max<int64_t>(1, (m_accessLifetime.count() + 999) / 1000)};
}

TokenPair State::startSession(const std::string& userId) {
  const std::string sessionId = newId();
  m_sessions[sessionId] = Session{userId, {}};
  return mintTokens(sessionId);
}

std::optional<TokenPair> State::refreshSession(const std::string& refreshToken) {
  // Counts every attempt, including those refused below.
  ++m_refreshCount;
  auto it = m_refreshIndex.find(refreshToken);
  if (it == m_refreshIndex.end()) return std::nullopt;
  const std::string sessionId = it->second;  // mintTokens() drops this index entry
  return mintTokens(sessionId);
}

void State::endSession(const std::string& refreshToken) {
  auto it = m_refreshIndex.find(refreshToken);
  if (it == m_refreshIndex.end()) return;
  // Copied before the erase, which invalidates the iterator.
  const std::string sessionId = it->second;
  m_refreshIndex.erase(it);
  m_sessions.erase(sessionId);
  // Access tokens are keyed by token, so finding those of one session takes a full scan.
  std::erase_if(m_access, [&](const auto& entry) { return entry.second.sessionId == sessionId; });
}

User& State::authenticate(const Request& request) {
  const auto token = request.bearerToken();
  if (!token) throw HttpError(401, "Missing bearer token", "UNAUTHORIZED");
  auto it = m_access.find(*token);
  if (it == m_access.end()) throw HttpError(401, "Invalid access token", "UNAUTHORIZED");
  // A token is already expired at its exact expiry instant; expireAccessTokens() relies on this
  // when it sets the expiry to now.
  if (m_clock->nowMicros() >= it->second.expiresAtMicros) {
    throw HttpError(401, "Access token expired", "TOKEN_EXPIRED");
  }
  User* user = findUser(it->second.userId);
  if (!user) throw HttpError(401, "Invalid access token", "UNAUTHORIZED");
  return *user;
}

void State::expireAccessTokens() {
  const int64_t now = m_clock->nowMicros();
  // Taking the minimum keeps tokens that expired earlier from having their expiry moved forward.
  for (auto& [token, grant] : m_access) grant.expiresAtMicros = std::min(grant.expiresAtMicros, now);
}

std::string State::storeAvatar(Avatar avatar) {
  const std::string id = newId();
  m_avatars[id] = std::move(avatar);
  return id;
}

const Avatar* State::findAvatar(const std::string& id) const {
  auto it = m_avatars.find(id);
  return it == m_avatars.end() ? nullptr : &it->second;
}

}  // namespace varnel::testserver
