/*
 * Turns typed requests into text values under built keys and sends them to one of two stores,
 * chosen by the key's prefix alone. The key builders depend on their arguments and the signed-in
 * user, so setCurrentUserId must run before a user-scoped key is built; the settings, device id,
 * PIN and remembered-login accessors work without it. Settings, device id and PIN data go straight
 * to the settings store, outside transactions, while the remembered login passes through the
 * transactional wrapper around the secure store. The decoders decide what damaged text means:
 * decodeDecimal gives none, decodeDouble and decodeJsonObject throw.
 */
#include "storage/storage_service.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/encoding.h"
#include "core/iso_time.h"
#include "core/log_service.h"
#include "storage/switchable_storage_backend.h"

namespace varnel {

namespace sk = settings_key;

// The secure pointer is copied for m_secureBackend and moved only into m_secure, which is declared
// later and so initialised later. Swapping the two members would leave m_secureBackend empty, and
// secureIsLocked would then report an open vault.
StorageService::StorageService(std::shared_ptr<StorageBackend> settings,
                               std::shared_ptr<StorageBackend> secure)
    : m_settings(std::move(settings)), m_secureBackend(secure), m_secure(std::move(secure)) {}

// userChecked takes the earlier id before the body runs and calls this after it, still inside the
// transaction, so the throw makes the transaction drop its changes. Signing out counts as a change
// too, because none differs from every id.
void StorageService::checkUserUnchanged(const std::optional<std::string>& before) const {
  if (m_currentUserId != before) throw StateError("User changed during transaction");
}

// Generation 3 gives "messenger_secure_3".
std::string StorageService::secureBoxName(int64_t generation) {
  return "messenger_secure_" + std::to_string(generation);
}

// Locked means a switchable store with nothing attached. A backend of another type makes the cast
// give null and counts as unlocked, so a service built over a plain store works without a vault.
bool StorageService::secureIsLocked() const {
  auto* switchable = dynamic_cast<SwitchableStorageBackend*>(m_secureBackend.get());
  return switchable && !switchable->isAttached();
}

// --- Routing

bool StorageService::isSettingsKey(std::string_view key) {
  // substr clamps its length to the key, so a key shorter than the prefix compares unequal instead
  // of reading past its end.
  return key.substr(0, std::strlen(kSettingsPrefix)) == kSettingsPrefix;
}

// Secure keys get the transactional wrapper, not the raw backend; going to m_secureBackend here
// would bypass running transactions.
StorageBackend& StorageService::backendFor(std::string_view key) {
  if (isSettingsKey(key)) return *m_settings;
  return m_secure;
}

Task<std::optional<std::string>> StorageService::readKey(std::string key) {
  // The store is chosen while key still holds its text, since the call below moves it away. The
  // write, delete and list calls keep the same order.
  StorageBackend& store = backendFor(key);
  co_return co_await store.read(std::move(key));
}

Task<void> StorageService::writeKey(std::string key, std::string value) {
  StorageBackend& store = backendFor(key);
  co_await store.write(std::move(key), std::move(value));
}

Task<void> StorageService::deleteKey(std::string key) {
  StorageBackend& store = backendFor(key);
  co_await store.remove(std::move(key));
}

Task<std::vector<std::string>> StorageService::listKeys(std::string prefix) {
  // The prefix itself is routed, so one listing asks one store. "messenger/" is shorter than the
  // settings prefix and therefore asks the secure store, without the settings keys.
  StorageBackend& store = backendFor(prefix);
  co_return co_await store.listKeys(std::move(prefix));
}

// The keys are listed completely before the first deletion, so the loop does not depend on a
// listing that changes under it. The deletions are separate operations: outside a transaction, a
// failure part-way leaves the earlier ones done and reaches the caller.
Task<size_t> StorageService::deleteKeysWithPrefix(std::string prefix) {
  const std::vector<std::string> keys = co_await listKeys(std::move(prefix));
  for (const auto& key : keys) co_await deleteKey(key);
  co_return keys.size();
}

// --- Key layout

std::string StorageService::settingsKey(std::string_view suffix) {
  return std::string(kSettingsPrefix).append(suffix);
}

// User "u1" gives "messenger/settings/device_id/u1". The slash keeps per-user keys apart from the
// neighbouring "device_id_claimed_by".
std::string StorageService::deviceIdKey(const std::optional<std::string>& userId) {
  if (!userId || userId->empty()) return settingsKey(sk::kDeviceId);
  return settingsKey(sk::kDeviceIdPerUser) + *userId;
}

// The closing slash ends the user id, so that a listing for "u1" does not also match the keys of
// "u10".
std::string StorageService::userIdPrefix() const {
  if (!m_currentUserId) {
    throw StateError("StorageService: No user ID set. Call setCurrentUserId() first.");
  }
  return "messenger/" + *m_currentUserId + "/";
}

std::string StorageService::prefixIdentity() const { return userIdPrefix() + "identity/"; }
std::string StorageService::prefixPqKeys() const { return userIdPrefix() + "pq_keys/"; }
std::string StorageService::prefixPreKeys() const { return userIdPrefix() + "pre_keys/"; }
std::string StorageService::prefixMeta() const { return userIdPrefix() + "meta/"; }
std::string StorageService::prefixSessions() const { return userIdPrefix() + "sessions/"; }
std::string StorageService::prefixTrust() const { return userIdPrefix() + "trust/"; }
std::string StorageService::prefixSenderKeys() const { return userIdPrefix() + "sender_keys/"; }
// Neither this prefix nor the legacy one begins with the other, so a listing of one form misses
// the other and code that wants both must ask twice.
std::string StorageService::prefixMessages() const { return userIdPrefix() + "messages_v2/"; }
std::string StorageService::legacyPrefixMessages() const { return userIdPrefix() + "messages/"; }

namespace {
// The parts may be views of temporaries, such as b64url results, which live until the caller's
// full expression ends. They are copied into head before that; a version that kept the views for
// later would read freed text.
std::string join(std::string head, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) head.append(p);
  return head;
}
}  // namespace

std::string StorageService::identityKeyPairKey() const { return prefixIdentity() + "key_pair"; }
std::string StorageService::mlDsaKeyPairKey() const { return prefixPqKeys() + "ml_dsa_keypair"; }
std::string StorageService::signedPreKeyKey(int64_t id) const {
  return prefixPreKeys() + "signed_pre_key_" + std::to_string(id);
}
// Other records share the pre_keys/ prefix, so listing one-time keys needs this longer one; signed
// pre-keys and upload attempts do not match it.
std::string StorageService::oneTimePreKeyPrefix() const {
  return prefixPreKeys() + "one_time_pre_key_";
}
std::string StorageService::oneTimePreKeyKey(int64_t id) const {
  return oneTimePreKeyPrefix() + std::to_string(id);
}
std::string StorageService::legacyKemPreKeyKey() const { return prefixPreKeys() + "kem_pre_key"; }
std::string StorageService::preKeyUploadKey(std::string_view deviceId) const {
  return prefixPreKeys() + "upload_attempt/" + b64url(deviceId);
}
std::string StorageService::otpkUsageCountKey() const { return prefixMeta() + "otpk_usage_count"; }
std::string StorageService::nextOneTimePreKeyIdKey() const { return prefixMeta() + "next_otpk_id"; }
// The peer id stands unencoded and the slash closes it, so listing the sessions of "u1" leaves out
// those of "u10".
std::string StorageService::sessionPrefix(std::string_view peerUserId) const {
  return join(prefixSessions(), {peerUserId, "/"});
}
std::string StorageService::sessionKey(std::string_view peerUserId,
                                       std::string_view deviceId) const {
  return join(sessionPrefix(peerUserId), {deviceId});
}
std::string StorageService::sessionArchivePrefix() const {
  return userIdPrefix() + "session_archives/";
}
// Encoding the JSON array keeps the border between the ids: "a" with "bc" and "ab" with "c" become
// different arrays, where plain joining would give "abc" for both. The result is a single segment
// without a slash.
std::string StorageService::sessionArchiveKey(const std::string& peerUserId,
                                              const std::string& deviceId) const {
  return sessionArchivePrefix() + b64url(compactJson(OrderedJson::array({peerUserId, deviceId})));
}
std::string StorageService::trustPrefix(std::string_view peerUserId) const {
  return join(prefixTrust(), {peerUserId, "/"});
}
std::string StorageService::trustKey(std::string_view peerUserId,
                                     std::string_view deviceId) const {
  return join(trustPrefix(peerUserId), {deviceId});
}
// Has no slash after the peer id, so a listing by trustPrefix does not return this per-user record
// among the per-device ones.
std::string StorageService::legacyTrustKey(std::string_view peerUserId) const {
  return join(prefixTrust(), {peerUserId});
}
std::string StorageService::senderKeysKey(std::string_view groupId) const {
  return join(prefixSenderKeys(), {groupId});
}
std::string StorageService::groupMembersKey(std::string_view groupId) const {
  return join(prefixMeta(), {"group_members_", groupId});
}
// Keys of several ids encode each id (b64url has no "/"), so that no two pairs of ids share a
// key. The forms before that joined the raw ids; they are still read, never written.
std::string StorageService::senderKeyDeliveredPrefix(std::string_view groupId) const {
  return join(prefixMeta(), {"skd_sent_v2/", b64url(groupId), "/"});
}
std::string StorageService::senderKeyDeliveredKey(std::string_view groupId,
                                                  std::string_view memberUserId,
                                                  std::string_view deviceId) const {
  return join(senderKeyDeliveredPrefix(groupId), {b64url(memberUserId), "/", b64url(deviceId)});
}
// "skd_sent/" does not cover "skd_sent_v2/", so clearing a group's marks in both forms takes both
// prefixes.
std::string StorageService::legacySenderKeyDeliveredPrefix(std::string_view groupId) const {
  return join(prefixMeta(), {"skd_sent/", groupId, "/"});
}
std::string StorageService::legacySenderKeyDeliveredKey(std::string_view groupId,
                                                        std::string_view memberUserId,
                                                        std::string_view deviceId) const {
  return join(legacySenderKeyDeliveredPrefix(groupId), {memberUserId, "/", deviceId});
}
std::string StorageService::chatMessagesPrefix(std::string_view chatId) const {
  return join(prefixMessages(), {b64url(chatId), "/"});
}
std::string StorageService::messageKey(std::string_view chatId, std::string_view messageId) const {
  return join(chatMessagesPrefix(chatId), {b64url(messageId)});
}
// The underscore does not close the chat id: the prefix for chat "a" also matches "a_b_m1" of chat
// "a_b". A caller that lists by it has to sort out foreign keys before it deletes or shows
// anything.
std::string StorageService::legacyChatMessagesPrefix(std::string_view chatId) const {
  return join(legacyPrefixMessages(), {chatId, "_"});
}
std::string StorageService::legacyMessageKey(std::string_view chatId,
                                             std::string_view messageId) const {
  return join(legacyChatMessagesPrefix(chatId), {messageId});
}
std::string StorageService::outboxPrefix() const { return userIdPrefix() + "outbox/"; }
std::string StorageService::outboxKey(std::string_view intentId) const {
  return outboxPrefix() + b64url(intentId);
}
std::string StorageService::inboundPacketsPrefix(std::string_view chatId) const {
  return join(userIdPrefix(), {"inbound_packets_v1/", chatId, "/"});
}
std::string StorageService::inboundPacketKey(std::string_view chatId,
                                             std::string_view messageId) const {
  return join(inboundPacketsPrefix(chatId), {messageId});
}
std::string StorageService::lastDistributionCheckKey(std::string_view name) const {
  return join(prefixMeta(), {"last_dist_", name});
}
std::string StorageService::lastSyncKey(std::string_view chatId) const {
  return join(prefixMeta(), {"last_sync_", chatId});
}
// A server URL contains slashes, so it is encoded to stay one segment. Base64 adds a third: a
// 180-byte URL becomes 240 characters, and with "messenger/", "/drafts/" and the last slash the
// key exceeds kMaxStorageKeyBytes before either id is counted. Changing one of the encodings would
// leave stored drafts under keys that are no longer asked for.
std::string StorageService::draftKey(std::string_view serverUrl, std::string_view chatId) const {
  return join(userIdPrefix(), {"drafts/", b64url(serverUrl), "/", uri(chatId)});
}

// --- Value encodings

std::string StorageService::encodeDecimal(int64_t value) { return std::to_string(value); }

// "-5" gives -5 and "+5" gives 5, while " 5", "12x" and "" give none.
std::optional<int64_t> StorageService::decodeDecimal(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  const char* first = text->data();
  const char* last = first + text->size();
  // One optional sign; from_chars takes a minus itself but no plus.
  if (*first == '+') {
    ++first;
    // The plus is already skipped here, so without this test "+-5" would be read as -5.
    if (first == last || *first == '-') return std::nullopt;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(first, last, value);
  // from_chars stops at the first character that does not fit and still reports success, so the
  // end must be compared too. A number beyond 64 bits, such as 9223372036854775808, sets ec and
  // gives none.
  if (ec != std::errc() || end != last) return std::nullopt;
  return value;
}

std::string StorageService::encodeTime(int64_t microsSinceEpoch) {
  return formatIso8601Utc(microsSinceEpoch);
}

std::optional<int64_t> StorageService::decodeTime(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return parseIso8601(*text);
}

std::string StorageService::encodeJson(const OrderedJson& record) { return compactJson(record); }

OrderedJson StorageService::decodeJsonObject(std::string_view text) {
  OrderedJson value = parseJson(text);
  requireObject(value, "stored record");
  return value;
}

std::string StorageService::b64url(std::string_view text) {
  return base64UrlEncode(asBytes(text));
}

std::string StorageService::uri(std::string_view text) { return uriComponentEncode(text); }

// The special values come first because to_chars would spell them differently from what
// decodeDouble matches by name.
std::string StorageService::encodeDouble(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // Zero needs its own case: it lies below the 1e-6 limit and would otherwise take the exponent
  // form. Since -0.0 == 0 holds, only signbit keeps its sign.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // Neither form can fill the buffer: the shortest round-trip text has at most 17 significant
  // digits, which with sign, point and leading zeros makes 25 characters at the lower limit of the
  // fixed form. That is why ec is not tested.
  char buf[64];
  const double magnitude = std::fabs(value);
  // The lower limit is included and the upper one is not: 1e-6 becomes "0.000001", while 1e21
  // becomes "1e+21".
  if (magnitude >= 1e-6 && magnitude < 1e21) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    std::string text(buf, end);
    // Whole numbers come out of to_chars without a point, so 2 is "2" here and leaves as "2.0".
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  // Exponent form: mantissa as short as it round-trips, exponent without leading zeros.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string text(buf, end);
  // to_chars writes a sign and at least two exponent digits: 1.5e-7 arrives as "1.5e-07" and is
  // split into "1.5", "-" and "07".
  const size_t e = text.find('e');
  std::string mantissa = text.substr(0, e);
  const char sign = text[e + 1];
  std::string exponent = text.substr(e + 2);
  // Turns "07" into "7" and leaves "21" alone. The min keeps the last digit even if all were
  // zeros, where the search would give npos and the whole exponent would be erased.
  exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
  return mantissa + "e" + (sign == '-' ? "-" : "+") + exponent;
}

double StorageService::decodeDouble(std::string_view text) {
  // The range from tab to carriage return also takes in line feed, vertical tab and form feed.
  const auto isBlank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  // The names must be matched before the first-character test below, which refuses everything that
  // starts with a letter.
  if (text == "NaN") return std::nan("");
  if (text == "Infinity" || text == "+Infinity") return INFINITY;
  if (text == "-Infinity") return -INFINITY;
  std::string_view digits = text;
  // from_chars accepts no plus, so it is dropped here. A minus stays in digits for from_chars to
  // read; unsignedPart leaves it out only for the first-character test.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::string_view unsignedPart = digits;
  if (!unsignedPart.empty() && unsignedPart.front() == '-') unsignedPart.remove_prefix(1);
  // Only digits or a point may start the number (from_chars would also take "inf" and "nan").
  const bool startsWell = !unsignedPart.empty() &&
                          (unsignedPart.front() == '.' ||
                           (unsignedPart.front() >= '0' && unsignedPart.front() <= '9'));
  if (!startsWell) throw FormatError("Invalid double");
  double value = 0;
  const char* last = digits.data() + digits.size();
  auto [end, ec] = std::from_chars(digits.data(), last, value, std::chars_format::general);
  // Refuses trailing text as in "1.5x", a lone point, which passes the test above but holds no
  // number, and a value outside the range of double such as 1e400.
  if (ec != std::errc() || end != last) throw FormatError("Invalid double");
  return value;
}

// --- Settings

Task<void> StorageService::saveTextScale(double scale) {
  co_await m_settings->write(settingsKey(sk::kTextScale), encodeDouble(scale));
}

// Absent and damaged differ here: a missing key gives none, but text that is not a number throws
// the FormatError of decodeDouble to the caller.
Task<std::optional<double>> StorageService::loadTextScale() {
  auto text = co_await m_settings->read(settingsKey(sk::kTextScale));
  if (!text) co_return std::nullopt;
  co_return decodeDouble(*text);
}

// This and the other text settings below are stored as given; which names are valid is not checked
// here, so a reader must cope with an unknown one.
Task<void> StorageService::saveThemeScheme(std::string name) {
  co_await m_settings->write(settingsKey(sk::kThemeScheme), std::move(name));
}
Task<std::optional<std::string>> StorageService::loadThemeScheme() {
  co_return co_await m_settings->read(settingsKey(sk::kThemeScheme));
}
Task<void> StorageService::saveThemeMode(std::string mode) {
  co_await m_settings->write(settingsKey(sk::kThemeMode), std::move(mode));
}
Task<std::optional<std::string>> StorageService::loadThemeMode() {
  co_return co_await m_settings->read(settingsKey(sk::kThemeMode));
}
Task<void> StorageService::saveSidebarPosition(std::string position) {
  co_await m_settings->write(settingsKey(sk::kSidebarPosition), std::move(position));
}
Task<std::optional<std::string>> StorageService::loadSidebarPosition() {
  co_return co_await m_settings->read(settingsKey(sk::kSidebarPosition));
}

Task<void> StorageService::saveLocale(std::optional<std::string> code) {
  if (code) {
    co_await m_settings->write(settingsKey(sk::kLocale), std::move(*code));
  } else {
    co_await m_settings->remove(settingsKey(sk::kLocale));
  }
}
Task<std::optional<std::string>> StorageService::loadLocale() {
  co_return co_await m_settings->read(settingsKey(sk::kLocale));
}

Task<void> StorageService::saveServerUrl(std::string url) {
  co_await m_settings->write(settingsKey(sk::kServerUrl), std::move(url));
}
Task<std::optional<std::string>> StorageService::loadServerUrl() {
  co_return co_await m_settings->read(settingsKey(sk::kServerUrl));
}
Task<void> StorageService::saveLastLoginEmail(std::string email) {
  co_await m_settings->write(settingsKey(sk::kLastLoginEmail), std::move(email));
}
Task<std::optional<std::string>> StorageService::loadLastLoginEmail() {
  co_return co_await m_settings->read(settingsKey(sk::kLastLoginEmail));
}

Task<void> StorageService::saveLastRetentionPrune(int64_t microsSinceEpoch) {
  co_await m_settings->write(settingsKey(sk::kLastRetentionPrune), encodeTime(microsSinceEpoch));
}
Task<std::optional<int64_t>> StorageService::loadLastRetentionPrune() {
  co_return decodeTime(co_await m_settings->read(settingsKey(sk::kLastRetentionPrune)));
}

// --- Device id

Task<std::optional<std::string>> StorageService::loadDeviceId(std::optional<std::string> userId) {
  // Without a user id this already reads the legacy key, so the next two returns finish that case.
  // Empty text counts as absent throughout.
  auto stored = co_await m_settings->read(deviceIdKey(userId));
  if (stored && !stored->empty()) co_return stored;
  if (!userId || userId->empty()) co_return std::nullopt;

  auto legacy = co_await m_settings->read(settingsKey(sk::kDeviceId));
  if (!legacy || legacy->empty()) co_return std::nullopt;
  // With legacy id "d7", the first account "u1" to ask is recorded as claimant and gets "d7" under
  // its own key; "u2" then finds a foreign claim and gets none. A claim by the same user passes,
  // so an adoption that stopped half-way is completed by the next call.
  auto claimedBy = co_await m_settings->read(settingsKey(sk::kDeviceIdClaimedBy));
  if (claimedBy && *claimedBy != *userId) co_return std::nullopt;

  // The claim is written before the copy. In the other order, a stop between the writes would
  // leave "u1" with the id but no claim, and "u2" could adopt the same id.
  co_await m_settings->write(settingsKey(sk::kDeviceIdClaimedBy), *userId);
  co_await saveDeviceId(*legacy, userId);
  co_return legacy;
}

// Without a user id this writes the legacy key, the one loadDeviceId offers for adoption.
Task<void> StorageService::saveDeviceId(std::string deviceId, std::optional<std::string> userId) {
  co_await m_settings->write(deviceIdKey(userId), std::move(deviceId));
}

// --- PIN login data

Task<void> StorageService::savePinLoginData(std::string ciphertext, std::string email,
                                            std::string nonce, int64_t pinLength,
                                            std::string salt) {
  // Ciphertext, email, nonce and salt are all strings, so the compiler does not notice swapped
  // arguments. On a first setup, a stop before the ciphertext is stored leaves data that
  // loadPinLoginData treats as absent.
  co_await m_settings->write(settingsKey(sk::kPinLoginEmail), std::move(email));
  co_await m_settings->write(settingsKey(sk::kPinLoginSalt), std::move(salt));
  co_await m_settings->write(settingsKey(sk::kPinLoginNonce), std::move(nonce));
  co_await m_settings->write(settingsKey(sk::kPinLoginCiphertext), std::move(ciphertext));
  co_await m_settings->write(settingsKey(sk::kPinLoginLength), encodeDecimal(pinLength));
  // New login data starts with a clean count; "0" is the text encodeDecimal would give.
  co_await m_settings->write(settingsKey(sk::kPinLoginFailedAttempts), "0");
}

Task<std::optional<StorageService::PinLoginData>> StorageService::loadPinLoginData() {
  auto email = co_await m_settings->read(settingsKey(sk::kPinLoginEmail));
  auto salt = co_await m_settings->read(settingsKey(sk::kPinLoginSalt));
  auto nonce = co_await m_settings->read(settingsKey(sk::kPinLoginNonce));
  auto ciphertext = co_await m_settings->read(settingsKey(sk::kPinLoginCiphertext));
  // The four texts belong together, so one missing part makes the whole record absent. The length
  // is not among them: missing or not a decimal, it falls back to 4, the default of PinLoginData.
  if (!email || !salt || !nonce || !ciphertext) co_return std::nullopt;
  auto length = decodeDecimal(co_await m_settings->read(settingsKey(sk::kPinLoginLength)));
  co_return PinLoginData{std::move(*ciphertext), std::move(*email), std::move(*nonce),
                         length.value_or(4), std::move(*salt)};
}

Task<void> StorageService::clearPinLoginData() {
  // The email goes first, and from that removal on loadPinLoginData gives none, even if a later
  // one fails. Calling again is harmless, since removing an absent key is no error.
  for (const char* suffix : {sk::kPinLoginEmail, sk::kPinLoginSalt, sk::kPinLoginNonce,
                             sk::kPinLoginCiphertext, sk::kPinLoginLength,
                             sk::kPinLoginFailedAttempts}) {
    co_await m_settings->remove(settingsKey(suffix));
  }
}

Task<int64_t> StorageService::loadPinLoginFailedAttempts() {
  auto count = decodeDecimal(co_await m_settings->read(settingsKey(sk::kPinLoginFailedAttempts)));
  co_return count.value_or(0);
}

// Replaces the stored count instead of adding to it, so the caller passes the new total.
Task<void> StorageService::savePinLoginFailedAttempts(int64_t count) {
  co_await m_settings->write(settingsKey(sk::kPinLoginFailedAttempts), encodeDecimal(count));
}

// --- Remembered login

Task<void> StorageService::saveRememberedLogin(std::string email, std::string password) {
  OrderedJson record;
  record["email"] = std::move(email);
  record["password"] = std::move(password);
  std::string text = encodeJson(record);
  // get_ref reaches the string inside the record; get would return a copy and wipe only that. The
  // wipe has to follow encodeJson, which still needs the password, and it does not touch the
  // encoded text handed to the store.
  secureWipe(record["password"].get_ref<std::string&>());
  co_await m_secure.write(kRememberedLoginKey, std::move(text));
}

Task<std::optional<StorageService::RememberedLogin>> StorageService::loadRememberedLogin() {
  // Tested before the read so that the log tells a locked vault from an absent record, as both
  // give none.
  if (secureIsLocked()) {
    LogService::instance().w("[Storage] Gemerkte Zugangsdaten nicht lesbar – Tresor ist zu");
    co_return std::nullopt;
  }
  auto text = co_await m_secure.read(kRememberedLoginKey);
  if (!text) co_return std::nullopt;
  // A damaged record only costs the convenience of a pre-filled login.
  auto record = tryParseJson(*text);
  // The parsed record has its own strings by now. Wiping before the checks below covers the raw
  // text of damaged records as well.
  secureWipe(*text);
  // find is meaningful only on an object, so this test has to precede the lookups.
  if (!record || !record->is_object()) co_return std::nullopt;
  auto email = record->find("email");
  auto password = record->find("password");
  // Both fields must be present and be strings, since get<std::string> throws on another type. The
  // end comparisons come first because an end iterator must not be dereferenced.
  if (email == record->end() || password == record->end() || !email->is_string() ||
      !password->is_string()) {
    co_return std::nullopt;
  }
  co_return RememberedLogin{email->get<std::string>(), password->get<std::string>()};
}

// Unlike the load, this makes no lock test: removing is a change, so with the vault locked it
// fails with VaultLockedError instead of passing silently.
Task<void> StorageService::clearRememberedLogin() { co_await m_secure.remove(kRememberedLoginKey); }

}  // namespace varnel
