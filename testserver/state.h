#pragma once
// Everything the test server knows, in memory: accounts, sessions with rotating refresh tokens,
// short-lived access tokens, avatars. One instance per server; handlers of every area share it.
// Time comes from an injectable clock so tests can expire tokens without waiting.
#include <QByteArray>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "testserver/call_store.h"
#include "testserver/chat_store.h"
#include "testserver/device_store.h"
#include "testserver/http.h"
#include "testserver/key_bundle_store.h"

namespace varnel::testserver {

struct User {
  std::string id;
  std::string email;
  std::string password;
  std::optional<std::string> username;
  std::optional<std::string> displayName;
  std::optional<std::string> phone;
  std::optional<std::string> avatarUrl;
  std::optional<OrderedJson> profileData;
  std::optional<std::string> pqPublicKey;  // standard base64 of the ML-DSA-65 public key
  std::string createdAt;
  std::string updatedAt;
  // Administrators may read the server's live log; set by tests and the server's operator, never
  // through the API.
  bool admin = false;
};

struct Avatar {
  std::string ownerId;
  QByteArray contentType;
  QByteArray bytes;
  std::string fileName;  // as the upload named it
};

struct TokenPair {
  std::string accessToken;
  std::string refreshToken;
  int64_t expiresInSeconds;
};

// Short-lived device-link sessions by link id. A session belongs to the account that created it:
// only that account's signed-in sessions read, answer or remove it. Expiry counts from creation
// on the state's clock; a clock moved back counts as expired too.
struct DeviceLinkSession {
  std::string linkId;
  std::string ownerId;
  std::string ephemeralPubNew;
  std::optional<std::string> ephemeralPubOld;
  std::optional<std::string> nonce;
  std::optional<std::string> ciphertext;
  int64_t createdAtMicros = 0;
};

class DeviceLinkStore {
 public:
  static constexpr std::chrono::milliseconds kDefaultLifetime{10 * 60 * 1000};
  static constexpr size_t kMaxSessions = 1024;
  static constexpr size_t kMaxSessionsPerAccount = 32;

  void setLifetime(std::chrono::milliseconds lifetime) { m_lifetime = lifetime; }
  std::chrono::milliseconds lifetime() const { return m_lifetime; }

  // Drops every expired session. Then HttpError 409 for a link id in use, 429 past the limits.
  DeviceLinkSession& create(DeviceLinkSession session, int64_t nowMicros);
  // A live session of this account; none for an unknown, expired or foreign one.
  DeviceLinkSession* find(const std::string& linkId, const std::string& ownerId,
                          int64_t nowMicros);
  bool remove(const std::string& linkId, const std::string& ownerId, int64_t nowMicros);
  // Live sessions (tests).
  size_t size(int64_t nowMicros);

  static OrderedJson sessionJson(const DeviceLinkSession& session);

 private:
  bool expired(const DeviceLinkSession& session, int64_t nowMicros) const;
  void purge(int64_t nowMicros);

  std::chrono::milliseconds m_lifetime = kDefaultLifetime;
  std::map<std::string, DeviceLinkSession> m_sessions;
};

// The newest diagnostics log each device uploaded; tests read it back.
struct DiagnosticsUpload {
  std::string userId;
  std::string deviceId;
  std::string content;
  std::string receivedAt;
};

class DiagnosticsStore {
 public:
  static constexpr size_t kMaxContentBytes = 2'097'152;
  static constexpr size_t kMaxDevices = 256;

  // Replaces the device's previous upload; the oldest device's upload leaves past kMaxDevices.
  void store(DiagnosticsUpload upload);
  const DiagnosticsUpload* latest(const std::string& userId, const std::string& deviceId) const;
  size_t size() const { return m_uploads.size(); }

 private:
  std::vector<DiagnosticsUpload> m_uploads;  // oldest first
};

// The client download list the update check reads, with switches for answers a client must
// refuse.
class ClientDownloadStore {
 public:
  // darwin/amd64 among others, at this build's version.
  static OrderedJson defaultList();

  // Sent as it is: tests may publish any JSON value.
  const OrderedJson& list() const { return m_list; }
  void setList(OrderedJson list) { m_list = std::move(list); }

  // A redirect to the same list elsewhere instead of the list.
  bool redirect = false;
  // When above 0: the list padded with trailing blanks to exactly this many bytes.
  size_t paddedBytes = 0;

 private:
  OrderedJson m_list = defaultList();
};

// The relay access that the call endpoints hand out: time-limited TURN REST credentials, user
// name "<expiry>:<user id>" and password base64(HMAC-SHA1(secret, user name)). Without a secret
// the server hands out none.
struct TurnSettings {
  std::string secret;
  std::vector<std::string> urls;
  int64_t ttlSeconds = 86400;
};

class State {
 public:
  static constexpr std::chrono::milliseconds kDefaultAccessTokenLifetime{15 * 60 * 1000};

  explicit State(std::shared_ptr<Clock> clock = Clock::system(),
                 std::chrono::milliseconds accessTokenLifetime = kDefaultAccessTokenLifetime);

  const Clock& clock() const { return *m_clock; }
  std::string nowIso() const;
  // A fresh random id (UUID text).
  static std::string newId();

  // Applies to access tokens handed out from now on.
  void setAccessTokenLifetime(std::chrono::milliseconds lifetime) { m_accessLifetime = lifetime; }
  std::chrono::milliseconds accessTokenLifetime() const { return m_accessLifetime; }

  // --- accounts
  // HttpError 409 "EMAIL_TAKEN" when the address (case-insensitive) is registered.
  User& createUser(const std::string& email, const std::string& password);
  User* findUser(const std::string& id);
  User* findUserByEmail(const std::string& email);
  User* findUserByUsername(const std::string& username);
  // In registration order.
  std::vector<const User*> users() const;
  // The record the client reads as a user profile.
  static OrderedJson profileJson(const User& user);

  // --- sessions and tokens
  // A new session for the user with its first token pair.
  TokenPair startSession(const std::string& userId);
  // Rotates: the presented refresh token stops working, a new pair comes back. None for an
  // unknown or already used token.
  std::optional<TokenPair> refreshSession(const std::string& refreshToken);
  // Ends the session of this refresh token (its access tokens too); unknown tokens are ignored.
  void endSession(const std::string& refreshToken);
  // The user of a valid bearer token, else HttpError 401 ("UNAUTHORIZED" or "TOKEN_EXPIRED").
  User& authenticate(const Request& request);
  // Makes every access token handed out so far expired (tests).
  void expireAccessTokens();
  int refreshCount() const { return m_refreshCount; }

  // --- avatars
  std::string storeAvatar(Avatar avatar);  // returns its id
  const Avatar* findAvatar(const std::string& id) const;

  // --- chats and their messages
  ChatStore chats;
  // Posts refused because they named a predecessor other than the chat's newest message.
  int chainRefusals = 0;

  // --- devices of each account, and the published security policy
  DeviceStore devices;
  SecurityPolicyStore securityPolicy;

  // --- the pre-key bundles that devices published
  KeyBundleStore keyBundles;

  // --- device linking, diagnostics uploads and the client download list
  DeviceLinkStore deviceLinks;
  DiagnosticsStore diagnostics;
  ClientDownloadStore clientDownloads;

  // --- calls, their signals, the wake-up streams and the relay settings
  CallStore calls;
  CallStreams callStreams;
  TurnSettings turn;

 private:
  struct Session {
    std::string userId;
    std::string refreshToken;
  };
  struct AccessGrant {
    std::string userId;
    std::string sessionId;
    int64_t expiresAtMicros;
  };

  static std::string randomToken();
  TokenPair mintTokens(std::string sessionId);

  std::shared_ptr<Clock> m_clock;
  std::chrono::milliseconds m_accessLifetime;
  std::vector<std::unique_ptr<User>> m_users;
  std::map<std::string, Session> m_sessions;            // by session id
  std::map<std::string, std::string> m_refreshIndex;    // refresh token -> session id
  std::map<std::string, AccessGrant> m_access;          // access token -> grant
  std::map<std::string, Avatar> m_avatars;
  int m_refreshCount = 0;
};

}  // namespace varnel::testserver
