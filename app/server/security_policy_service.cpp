/*
 * Turns the server's security policy answer into a bounded SecurityPolicy and keeps a text copy of
 * it in the settings store. One table, kFields, drives parsing, writing and reading, so its order
 * and kinds hold on all three paths. fetch writes a fresh policy before returning it, and falls
 * back to the stored copy without an API object or on an error answer. Ranges are applied to
 * server values alone; cached reads and save take numbers as they are.
 */
#include "server/security_policy_service.h"

#include <algorithm>
#include <cmath>

#include "core/errors.h"
#include "core/log_service.h"
#include "server/api_service.h"
#include "storage/storage_backend.h"
#include "storage/storage_service.h"

namespace varnel {

namespace {

// Decides which member pointer of a Field row is used. The mode row has neither, because the code
// addresses local_passphrase_mode directly.
enum class Kind { flag, number, mode };

// One row per policy field, in the order the server keys are read and the settings are written.
struct Field {
  const char* serverKey;
  const char* settingsSuffix;
  Kind kind;
  bool SecurityPolicy::*flag = nullptr;
  int64_t SecurityPolicy::*number = nullptr;
  // Inclusive bounds for number rows. hi must not be negative, since bounded() compares it as an
  // unsigned value.
  int64_t lo = 0;
  int64_t hi = 0;
};

using P = SecurityPolicy;
namespace sk = settings_key;

// A policy member without a row here is neither parsed nor cached. The kind must match the pointer
// that is set, because the other one stays null and would be dereferenced.
const Field kFields[] = {
    {"registration_enabled", sk::kRegistrationEnabled, Kind::flag, &P::registration_enabled},
    {"pin_login_enabled", sk::kPinPolicyEnabled, Kind::flag, &P::pin_login_enabled},
    {"pin_length", sk::kPinPolicyLength, Kind::number, nullptr, &P::pin_length, P::kMinPinLength,
     P::kMaxPinLength},
    {"local_retention_days", sk::kPolicyRetentionDays, Kind::number, nullptr,
     &P::local_retention_days, P::kMinRetentionDays, P::kMaxRetentionDays},
    {"app_lock_timeout_minutes", sk::kPolicyAppLockMinutes, Kind::number, nullptr,
     &P::app_lock_timeout_minutes, P::kMinAppLockMinutes, P::kMaxAppLockMinutes},
    {"local_passphrase_mode", sk::kPolicyPassphraseMode, Kind::mode},
    {"require_biometric_unlock", sk::kPolicyRequireBiometric, Kind::flag,
     &P::require_biometric_unlock},
    {"client_diagnostics_enabled", sk::kPolicyDiagnostics, Kind::flag,
     &P::client_diagnostics_enabled},
    {"min_password_length", sk::kPolicyMinPassword, Kind::number, nullptr, &P::min_password_length,
     P::kMinPasswordLength, P::kMaxPasswordLength},
    {"min_passphrase_length", sk::kPolicyMinPassphrase, Kind::number, nullptr,
     &P::min_passphrase_length, P::kMinPassphraseLength, P::kMaxPassphraseLength},
    {"notifications_enabled", sk::kPolicyNotification, Kind::flag, &P::notifications_enabled},
};

[[noreturn]] void wrongType(const char* key, const char* type) {
  throw TypeError(std::string("\"") + key + "\" is not " + type);
}

// Truncated toward zero, then clamped; done in the value's own domain so that no out-of-range
// double or unsigned ever reaches an int64 conversion.
int64_t bounded(const OrderedJson& value, int64_t lo, int64_t hi) {
  // Must come before the integer test, which is also true for unsigned values: a number above the
  // int64 range would turn negative there and end at lo instead of hi.
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(hi)) return hi;
    return std::max(lo, static_cast<int64_t>(u));
  }
  if (value.is_number_integer()) return std::clamp(value.get<int64_t>(), lo, hi);
  const double d = std::trunc(value.get<double>());
  // Written as a negation so that a NaN also ends at lo. For pin_length (3 to 8), 2.9 truncates to
  // 2 and becomes 3, while 8.7 truncates to 8 and stays.
  if (!(d >= static_cast<double>(lo))) return lo;
  if (d > static_cast<double>(hi)) return hi;
  return static_cast<int64_t>(d);
}

std::string settingKey(const Field& f) { return StorageService::settingsKey(f.settingsSuffix); }

std::string storedText(const SecurityPolicy& policy, const Field& f) {
  switch (f.kind) {
    case Kind::flag:
      return policy.*f.flag ? "true" : "false";
    case Kind::number:
      return StorageService::encodeDecimal(policy.*f.number);
    case Kind::mode:
      break;
  }
  return passphraseModeName(policy.local_passphrase_mode);
}

Task<SecurityPolicy> readCached(std::shared_ptr<StorageBackend> store) {
  // The mode key doubles as the mark that a policy was cached: storedText writes it even for
  // "off". Without it the other keys are ignored and the default policy is returned.
  const std::optional<std::string> mode =
      co_await store->read(StorageService::settingsKey(sk::kPolicyPassphraseMode));
  if (!mode) co_return SecurityPolicy{};

  SecurityPolicy policy;
  for (const Field& f : kFields) {
    if (f.kind == Kind::mode) {
      policy.local_passphrase_mode = passphraseModeFromName(*mode);
      continue;
    }
    const std::optional<std::string> text = co_await store->read(settingKey(f));
    // A missing text equals neither word, so it reads as true for PIN login and as false for the
    // other switches.
    if (f.kind == Kind::flag) {
      // PIN login is the one switch that is on by default, so only an explicit "false" turns
      // it off.
      policy.*f.flag = f.flag == &P::pin_login_enabled ? text != "false" : text == "true";
    } else if (auto value = StorageService::decodeDecimal(text)) {
      // When no number can be decoded the member keeps its default, for example 4 for pin_length.
      policy.*f.number = *value;
    }
  }
  co_return policy;
}

Task<void> writePolicy(std::shared_ptr<StorageBackend> store, SecurityPolicy policy) {
  // Each write is awaited before the next starts; if one fails, the rows before it are already
  // stored and those after it are not.
  for (const Field& f : kFields) co_await store->write(settingKey(f), storedText(policy, f));
}

// Takes its shared pointers by value, so the coroutine frame owns them and does not depend on the
// service object staying alive while it is suspended.
Task<SecurityPolicy> fetchPolicy(std::shared_ptr<ApiService> api,
                                 std::shared_ptr<StorageBackend> store) {
  if (!api) co_return co_await readCached(store);
  const ApiResult<OrderedJson> answer = co_await api->get(SecurityPolicyService::kPath);
  if (answer.error()) {
    LogService::instance().w(SecurityPolicyService::kUnreachableWarning);
    co_return co_await readCached(store);
  }
  // The whole answer is parsed before the first write, so a TypeError cannot leave a half-updated
  // cache.
  const SecurityPolicy policy = SecurityPolicy::fromServerJson(answer.ok()->data);
  co_await writePolicy(store, policy);
  co_return policy;
}

}  // namespace

std::string passphraseModeName(PassphraseMode mode) {
  switch (mode) {
    case PassphraseMode::biometric:
      return "biometric";
    case PassphraseMode::strict:
      return "strict";
    case PassphraseMode::off:
      break;
  }
  return "off";
}

PassphraseMode passphraseModeFromName(std::string_view name) {
  if (name == "biometric") return PassphraseMode::biometric;
  if (name == "strict") return PassphraseMode::strict;
  return PassphraseMode::off;
}

std::string toString(PassphraseMode mode) { return "PassphraseMode." + passphraseModeName(mode); }

bool SecurityPolicy::hasUnlockStep() const {
  if (local_passphrase_mode != PassphraseMode::off) return true;
  return require_biometric_unlock;
}

SecurityPolicy SecurityPolicy::fromServerJson(const OrderedJson& json) {
  requireObject(json, "security policy");
  SecurityPolicy policy;
  for (const Field& f : kFields) {
    const auto it = json.find(f.serverKey);
    // Starting from defaults makes an answer a full replacement: a key the server leaves out
    // returns to its default, not to the value cached earlier.
    if (it == json.end() || it->is_null()) continue;
    switch (f.kind) {
      case Kind::flag:
        if (!it->is_boolean()) wrongType(f.serverKey, "a bool");
        policy.*f.flag = it->get<bool>();
        break;
      case Kind::number:
        if (!it->is_number()) wrongType(f.serverKey, "a number");
        policy.*f.number = bounded(*it, f.lo, f.hi);
        break;
      case Kind::mode:
        if (!it->is_string()) wrongType(f.serverKey, "a string");
        policy.local_passphrase_mode = passphraseModeFromName(it->get_ref<const std::string&>());
        break;
    }
  }
  return policy;
}

SecurityPolicyService::SecurityPolicyService(std::shared_ptr<ApiService> api,
                                             std::shared_ptr<StorageBackend> settingsStore)
    : m_api(std::move(api)), m_settingsStore(std::move(settingsStore)) {}

Task<SecurityPolicy> SecurityPolicyService::fetch() { return fetchPolicy(m_api, m_settingsStore); }

Task<SecurityPolicy> SecurityPolicyService::cached() { return readCached(m_settingsStore); }

Task<void> SecurityPolicyService::save(SecurityPolicy policy) {
  return writePolicy(m_settingsStore, policy);
}

}  // namespace varnel
