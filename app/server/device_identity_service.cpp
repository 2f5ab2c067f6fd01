/*
 * Gives each account on this installation a persistent device id, registers it with the server,
 * reads device lists and signs devices off. The public methods are thin: they hand the shared
 * state to free coroutines, which do the work. An id is looked for in memory, then in storage, and
 * is generated only when both have none. Device lists go through a per-instance cache that also
 * stands in for the server when a request without forced refresh fails. Signing a device off
 * empties that cache and then withdraws the stored verification of the device.
 */
#include "server/device_identity_service.h"

#include <sodium.h>

#include <QSysInfo>
#include <array>
#include <utility>

#include "core/async/serial_queue.h"
#include "core/encoding.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/log_service.h"
#include "server/api_service.h"
#include "server/list_bound.h"
#include "storage/storage_service.h"

namespace varnel {

namespace {

// Resolving a device id reads the store, maybe generates and writes; two resolutions that
// overlap would both see no id and store different ones, and each caller would keep its own.
// Running them one after another makes the second find the first one's id.
struct DeviceIdChain {
  async::SerialQueue queue;
};

std::shared_ptr<DeviceIdChain> chainFor(const StorageService* storage) {
  // Keyed by address: an entry is live only while a service holds its chain, and every such
  // service keeps its StorageService alive, so the address cannot be reused meanwhile.
  static std::map<const StorageService*, std::weak_ptr<DeviceIdChain>> chains;
  // Expired entries do not leave the map by themselves. Sweeping them before the lookup keeps the
  // map from growing, and must come first because the slot reference below has to stay valid.
  std::erase_if(chains, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<DeviceIdChain>& slot = chains[storage];
  if (auto live = slot.lock()) return live;
  auto created = std::make_shared<DeviceIdChain>();
  // The map keeps only a weak reference, so the chain ends with the last service that holds it.
  slot = created;
  return created;
}

struct DeviceList {
  std::vector<RemoteDevice> devices;
  // Taken when the answer has arrived, not when the request was sent.
  int64_t fetchedAtMicros;
};

}  // namespace

// Coroutines hold this through their own shared_ptr, so a call that is still waiting can finish
// after the service object is gone.
struct DeviceIdentityService::State {
  std::shared_ptr<StorageService> storage;
  std::shared_ptr<ApiService> api;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<DeviceIdChain> chain;
  std::optional<std::string> cachedDeviceId;
  // The account the remembered id belongs to. No value here means the id was resolved with no
  // current user, which is a case of its own and matches only another call without a user.
  std::optional<std::string> cachedDeviceIdUser;
  std::map<std::string, DeviceList> deviceListCache;
};

namespace {

using State = DeviceIdentityService::State;

LogService& logger() { return LogService::instance(); }

Task<std::string> loadOrCreateDeviceId(std::shared_ptr<StorageService> storage,
                                       std::optional<std::string> userId) {
  const std::optional<std::string> stored = co_await storage->loadDeviceId(userId);
  // An empty stored id counts as missing and is replaced.
  if (stored && !stored->empty()) co_return *stored;
  std::string id = DeviceIdentityService::generateUuidV4();
  // Saved before it is returned: if the write throws, the caller gets the error and never an id
  // that would be lost at the next start.
  co_await storage->saveDeviceId(id, userId);
  logger().i("[Device] Neue Geräte-ID für Konto " + userId.value_or("(ohne)") + " erzeugt: " + id);
  co_return id;
}

Task<std::string> resolveDeviceId(std::shared_ptr<State> s) {
  // Read once, before any wait. The current user may change while the job is queued, and the id
  // must be loaded, stored and remembered for the same account.
  const std::optional<std::string> userId = s->storage->currentUserId();
  if (s->cachedDeviceId && s->cachedDeviceIdUser == userId) co_return *s->cachedDeviceId;
  auto storage = s->storage;
  auto pending =
      s->chain->queue.enqueue([storage, userId] { return loadOrCreateDeviceId(storage, userId); });
  std::string id = co_await pending;
  s->cachedDeviceId = id;
  s->cachedDeviceIdUser = userId;
  co_return id;
}

std::string hostDisplayName() {
  const std::string host = QSysInfo::machineHostName().toStdString();
  return host.empty() ? DeviceIdentityService::kPlatform : host;
}

// Only the server's refusal is swallowed here; a storage error while resolving the id still
// reaches the caller.
Task<void> registerDevice(std::shared_ptr<State> s) {
  auto idTask = resolveDeviceId(s);
  const std::string id = co_await idTask;
  OrderedJson body = OrderedJson::object();
  body["device_id"] = id;
  body["display_name"] = hostDisplayName();
  body["platform"] = DeviceIdentityService::kPlatform;
  auto pending = s->api->post("/api/v1/users/me/devices", std::move(body));
  const ApiResult<OrderedJson> answer = co_await pending;
  if (const ApiError* e = answer.error()) {
    logger().w("[Device] Anmeldung beim Server fehlgeschlagen: " + e->message);
    co_return;
  }
  logger().d("[Device] Beim Server angemeldet: " + id);
}

// None when the listing failed and no cached list stands in for it.
Task<std::optional<std::vector<RemoteDevice>>> listDevicesOf(std::shared_ptr<State> s,
                                                             std::string userId,
                                                             bool forceRefresh) {
  if (!forceRefresh) {
    auto it = s->deviceListCache.find(userId);
    if (it != s->deviceListCache.end()) {
      // A negative age means the clock went back: the entry's time cannot be trusted.
      const int64_t age = s->clock->nowMicros() - it->second.fetchedAtMicros;
      // With the limit of 300,000,000 microseconds, an age of exactly that is still served from
      // the cache, and one microsecond more asks the server.
      if (age >= 0 && age <= DeviceIdentityService::kDeviceListMaxAgeMicros) {
        co_return it->second.devices;
      }
    }
  }

  auto pending = s->api->getList("/api/v1/users/" + encodePathSegment(userId) + "/devices");
  ApiResult<OrderedJson> answer = co_await pending;
  if (const auto* ok = answer.ok()) {
    if (auto tooLong = listTooLong(ok->data.size(), DeviceIdentityService::kMaxListedDevices,
                                   "devices")) {
      // Turning the answer into an error sends an overlong list, say 65 devices where 64 are
      // accepted, down the same path as a failed request below. The old list pointer must not be
      // used after this.
      answer = *tooLong;
    }
  }
  if (const ApiError* e = answer.error()) {
    logger().w("[Device] Geräteliste für " + userId + " nicht abrufbar: " + e->message);
    if (!forceRefresh) {
      auto it = s->deviceListCache.find(userId);
      if (it != s->deviceListCache.end()) co_return it->second.devices;
    }
    co_return std::nullopt;
  }

  const OrderedJson& list = answer.ok()->data;
  if (!list.is_array()) throw TypeError("device list is not a JSON array");
  std::vector<RemoteDevice> devices;
  for (const OrderedJson& element : list) {
    // An element that yields no device is left out without failing the rest of the list.
    if (auto device = RemoteDevice::tryFromJson(element)) devices.push_back(std::move(*device));
  }
  // An empty list is cached too. The key is the id as the caller gave it, so "me" and the
  // account's real id have separate entries.
  s->deviceListCache[userId] = DeviceList{devices, s->clock->nowMicros()};
  co_return devices;
}

// The same keys, no longer verified, with the change dated now: a device that comes back must be
// verified anew. Only a per-device record counts; a legacy per-user record is left alone.
Task<void> markTrustUnverified(std::shared_ptr<StorageService> storage, std::string userId,
                               std::string deviceId, int64_t nowMicros) {
  auto loading = storage->loadTrustedIdentity(userId, deviceId);
  const std::optional<OrderedJson> old = co_await loading;
  if (!old) co_return;
  auto saving = storage->saveTrustedIdentity(userId, deviceId, stringOr(*old, "identityKey", ""),
                                             optString(*old, "pqPublicKey"), false, nowMicros);
  co_await saving;
}

Task<bool> removeDeviceOf(std::shared_ptr<State> s, std::string deviceId) {
  auto pending = s->api->del("/api/v1/users/me/devices/" + encodePathSegment(deviceId));
  const ApiResult<OrderedJson> answer = co_await pending;
  if (const ApiError* e = answer.error()) {
    logger().w("[Device] Abmelden von " + deviceId + " fehlgeschlagen: " + e->message);
    co_return false;
  }
  // All entries go, because the own account's list may be cached under more than one key.
  s->deviceListCache.clear();
  if (const std::optional<std::string> userId = s->storage->currentUserId()) {
    // Runs only after the server has agreed. If storage throws here, the device is already signed
    // off and the caller sees the error instead of true.
    auto marking = markTrustUnverified(s->storage, *userId, deviceId, s->clock->nowMicros());
    co_await marking;
  }
  logger().i("[Device] Gerät abgemeldet: " + deviceId);
  co_return true;
}

}  // namespace

DeviceIdentityService::DeviceIdentityService(std::shared_ptr<StorageService> storage,
                                             std::shared_ptr<ApiService> api,
                                             std::shared_ptr<Clock> clock)
    : m_state(std::make_shared<State>()) {
  if (!storage) throw ArgumentError("DeviceIdentityService needs a storage service", "storage");
  // Must come before the move below, which empties the pointer whose address is the key.
  m_state->chain = chainFor(storage.get());
  m_state->storage = std::move(storage);
  m_state->api = std::move(api);
  // A null clock passed explicitly falls back to the system clock, as the default argument does.
  m_state->clock = clock ? std::move(clock) : Clock::system();
}

DeviceIdentityService::~DeviceIdentityService() = default;

Task<std::string> DeviceIdentityService::deviceId() { return resolveDeviceId(m_state); }

std::string DeviceIdentityService::generateUuidV4() {
  // A repeated sodium_init returns 1, so only a negative result is a failure.
  if (sodium_init() < 0) throw CryptoFailure();
  std::array<uint8_t, 16> b{};
  randombytes_buf(b.data(), b.size());
  // Keeps the low four bits and sets the high ones to 4: 0xAB becomes 0x4B.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  // Keeps the low six bits and sets the top two to binary 10: 0xFF becomes 0xBF, so this group
  // starts with 8, 9, a or b.
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  const std::string h = hexEncode(b);
  // The 16 bytes give 32 hex digits, cut at 8, 12, 16 and 20.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20, 12);
}

std::string DeviceIdentityService::defaultDisplayName() const { return hostDisplayName(); }

Task<void> DeviceIdentityService::registerWithServer() { return registerDevice(m_state); }

Task<std::vector<RemoteDevice>> DeviceIdentityService::listDevices(std::string userId,
                                                                   bool forceRefresh) {
  std::optional<std::vector<RemoteDevice>> listed =
      co_await listDevicesOf(m_state, std::move(userId), forceRefresh);
  // Here an unknown list and an account without devices look the same to the caller.
  co_return listed ? std::move(*listed) : std::vector<RemoteDevice>{};
}

Task<std::optional<std::vector<RemoteDevice>>> DeviceIdentityService::tryListDevices(
    std::string userId, bool forceRefresh) {
  return listDevicesOf(m_state, std::move(userId), forceRefresh);
}

void DeviceIdentityService::invalidateDeviceList(std::optional<std::string> userId) {
  if (userId) {
    m_state->deviceListCache.erase(*userId);
  } else {
    m_state->deviceListCache.clear();
  }
}

Task<bool> DeviceIdentityService::removeDevice(std::string deviceId) {
  return removeDeviceOf(m_state, std::move(deviceId));
}

}  // namespace varnel
