/*
 * Keeps a vector of devices per user id and builds the security policy as JSON. The device methods
 * share one map, and lookups hand out references and pointers into its vectors, so a later
 * registration or removal for that user can leave them dangling. On the policy side,
 * policyFromText starts from defaultPolicy, which thereby also fixes the allowed keys and their
 * types.
 */
#include "testserver/device_store.h"

#include <algorithm>
#include <stdexcept>

namespace varnel::testserver {

bool DeviceStore::registerDevice(const std::string& userId, const std::string& deviceId,
                                 const std::string& displayName, const std::string& platform,
                                 const std::string& nowIso) {
  // operator[] creates the empty list on a user's first registration.
  std::vector<Device>& list = m_byUser[userId];
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const Device& d) { return d.deviceId == deviceId; });
  if (it != list.end()) {
    // createdAt is left alone, so it keeps the time of the first registration.
    it->displayName = displayName;
    it->platform = platform;
    it->lastSeenAt = nowIso;
    return false;
  }
  list.push_back(Device{deviceId, displayName, platform, nowIso, nowIso});
  return true;
}

const std::vector<Device>& DeviceStore::devices(const std::string& userId) const {
  // Static, because the function returns a reference that must outlive the call. A const lookup
  // also must not add an entry for an unknown user.
  static const std::vector<Device> kNone;
  auto it = m_byUser.find(userId);
  return it == m_byUser.end() ? kNone : it->second;
}

const Device* DeviceStore::findDevice(const std::string& userId,
                                      const std::string& deviceId) const {
  for (const Device& d : devices(userId)) {
    if (d.deviceId == deviceId) return &d;
  }
  return nullptr;
}

bool DeviceStore::removeDevice(const std::string& userId, const std::string& deviceId) {
  auto it = m_byUser.find(userId);
  if (it == m_byUser.end()) return false;
  // The user's entry stays in the map even when its list becomes empty; devices() answers the same
  // in both cases.
  return std::erase_if(it->second, [&](const Device& d) { return d.deviceId == deviceId; }) > 0;
}

OrderedJson DeviceStore::deviceJson(const Device& device) {
  OrderedJson j = OrderedJson::object();
  j["device_id"] = device.deviceId;
  j["display_name"] = device.displayName;
  j["platform"] = device.platform;
  j["created_at"] = device.createdAt;
  j["last_seen_at"] = device.lastSeenAt;
  return j;
}

OrderedJson SecurityPolicyStore::defaultPolicy() {
  OrderedJson j = OrderedJson::object();
  j["registration_enabled"] = true;
  j["pin_login_enabled"] = true;
  j["pin_length"] = 4;
  j["local_retention_days"] = 0;
  j["app_lock_timeout_minutes"] = 0;
  j["local_passphrase_mode"] = "off";
  j["require_biometric_unlock"] = false;
  j["client_diagnostics_enabled"] = false;
  j["min_password_length"] = 12;
  j["min_passphrase_length"] = 10;
  j["notifications_enabled"] = false;
  return j;
}

OrderedJson SecurityPolicyStore::policyFromText(std::string_view text) {
  OrderedJson given;
  try {
    // Parser errors are turned into std::invalid_argument, so a caller has one exception type to
    // catch for bad policy text.
    given = parseJson(text);
  } catch (const std::exception& e) {
    throw std::invalid_argument(std::string("not JSON: ") + e.what());
  }
  if (!given.is_object()) throw std::invalid_argument("not a JSON object");
  OrderedJson policy = defaultPolicy();
  for (const auto& [key, value] : given.items()) {
    // The iterator points into policy, so the assignment at the end of the loop body overwrites
    // the default in place and keeps the key order.
    const auto known = policy.find(key);
    if (known == policy.end()) throw std::invalid_argument("unknown field \"" + key + "\"");
    // The default's type decides what is accepted: {"pin_length": 6} replaces the 4, while 6.5 or
    // "6" is refused with 'field "pin_length" must be a whole number'. A new default that is
    // neither boolean nor integer would be checked as a string.
    const bool sameType = known->is_boolean()          ? value.is_boolean()
                          : known->is_number_integer() ? value.is_number_integer()
                                                       : value.is_string();
    if (!sameType) {
      const char* wanted = known->is_boolean()          ? "true or false"
                           : known->is_number_integer() ? "a whole number"
                                                        : "a string";
      throw std::invalid_argument("field \"" + key + "\" must be " + wanted);
    }
    if (key == "local_passphrase_mode" && value != "off" && value != "biometric" &&
        value != "strict") {
      throw std::invalid_argument(
          "field \"local_passphrase_mode\" must be \"off\", \"biometric\" or \"strict\"");
    }
    *known = value;
  }
  return policy;
}

}  // namespace varnel::testserver
