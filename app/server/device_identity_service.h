#pragma once
// This installation's device id per account (a random UUID, made once and kept in the settings
// box), its registration with the server, the device lists of any account with a short cache,
// and the sign-off of one of the account's own devices.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/task.h"
#include "core/clock.h"
#include "models/remote_device.h"

namespace varnel {

class ApiService;
class StorageService;

class DeviceIdentityService {
 public:
  static constexpr const char* kPlatform = "macos";
  // A device list this young (inclusive) is answered from memory.
  static constexpr int64_t kDeviceListMaxAgeMicros = 300LL * 1'000'000;
  // A user's devices beyond this are more than one message can carry envelopes for; a longer
  // list is refused like a failed listing.
  static constexpr size_t kMaxListedDevices = 64;

  // Every instance over the same StorageService resolves device ids through one shared chain,
  // so two instances never hand out different ids for one account. The device-list cache and
  // the remembered id are per instance.
  DeviceIdentityService(std::shared_ptr<StorageService> storage, std::shared_ptr<ApiService> api,
                        std::shared_ptr<Clock> clock = Clock::system());
  ~DeviceIdentityService();
  DeviceIdentityService(const DeviceIdentityService&) = delete;
  DeviceIdentityService& operator=(const DeviceIdentityService&) = delete;

  // The device id for the current user of the storage service: the remembered one, the stored
  // one, or a new one that is stored first. Storage errors reach the caller.
  Task<std::string> deviceId();

  // Lower-case 8-4-4-4-12 hexadecimal from 16 random bytes with the version-4 and RFC 4122
  // variant bits.
  static std::string generateUuidV4();

  // The machine's host name, or the platform name when it has none.
  std::string defaultDisplayName() const;

  // Announces this device to the server. A refusal or network failure is only logged.
  Task<void> registerWithServer();

  // The devices of userId ("me" for the own account) in the server's order. Without
  // forceRefresh a listing at most kDeviceListMaxAgeMicros old (and not from the future) is
  // reused. A failed request gives the cached list whatever its age (none: empty), or with
  // forceRefresh an empty list. TypeError when the answer holds an element that is not an
  // object or a device field of the wrong type.
  Task<std::vector<RemoteDevice>> listDevices(std::string userId, bool forceRefresh = false);
  // listDevices, but a failed listing that no cached list stands in for is none rather than an
  // empty list, for callers to whom "no devices" and "not known" mean different things.
  Task<std::optional<std::vector<RemoteDevice>>> tryListDevices(std::string userId,
                                                                bool forceRefresh = false);

  // Drops the cached listing of userId, or every cached listing when none is given.
  void invalidateDeviceList(std::optional<std::string> userId = std::nullopt);

  // Signs one of the own account's devices off. On success every cached listing is dropped and
  // a stored trust record of that device is marked unverified as of now, so the device must be
  // verified anew should it return. False (logged) when the server refuses.
  Task<bool> removeDevice(std::string deviceId);

  struct State;

 private:
  std::shared_ptr<State> m_state;
};

}  // namespace varnel
