#pragma once
// The test server's registered devices of each account, kept in registration order (the first
// one is the account's primary device), and the security policy it publishes to every client.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace varnel::testserver {

struct Device {
  std::string deviceId;
  std::string displayName;
  std::string platform;
  std::string createdAt;   // ISO-8601, first registration
  std::string lastSeenAt;  // ISO-8601, latest registration
};

class DeviceStore {
 public:
  // Adds the device at the end of the user's list, or refreshes name, platform and last-seen
  // time of a known one, which keeps its place. True when the device is new.
  bool registerDevice(const std::string& userId, const std::string& deviceId,
                      const std::string& displayName, const std::string& platform,
                      const std::string& nowIso);
  // In registration order; empty for a user without devices.
  const std::vector<Device>& devices(const std::string& userId) const;
  const Device* findDevice(const std::string& userId, const std::string& deviceId) const;
  // False when the user has no such device.
  bool removeDevice(const std::string& userId, const std::string& deviceId);

  // The record the client reads as a remote device.
  static OrderedJson deviceJson(const Device& device);

 private:
  std::map<std::string, std::vector<Device>> m_byUser;
};

class SecurityPolicyStore {
 public:
  // What a fresh server publishes: every key with the client's own defaults, except that
  // registration is open, so that a client run against this server can create accounts.
  static OrderedJson defaultPolicy();
  // The default policy with the fields of a JSON object text put over it (a policy file). Throws
  // std::invalid_argument, naming the field, for text that is not a JSON object, a field the
  // policy does not have, a value of another type than the default's, or an unknown passphrase
  // mode.
  static OrderedJson policyFromText(std::string_view text);

  // The answer of the policy endpoint, sent as it is: tests may publish any JSON value,
  // including keys of the wrong type or numbers outside the client's ranges.
  const OrderedJson& policy() const { return m_policy; }
  void setPolicy(OrderedJson policy) { m_policy = std::move(policy); }

 private:
  OrderedJson m_policy = defaultPolicy();
};

}  // namespace varnel::testserver
