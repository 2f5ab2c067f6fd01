/*
 * The tests follow a security policy from the server's JSON into the settings cache and back out.
 * Parsing is strict about types but bounds numbers, while reading the cache is lenient: a damaged
 * text costs one field its stored value and nothing else. The first tests work on plain
 * SecurityPolicy values. The later ones run SecurityPolicyService over a MemoryBox, whose recorded
 * calls show what was read or written and in which order. The stored passphrase mode doubles as
 * the marker that a policy has been cached at all.
 */
#include "server/security_policy_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log_service.h"
#include "storage/storage_backend_fakes.h"
#include "storage/storage_service.h"
#include "support/async_test.h"
#include "support/errors.h"

using namespace varnel;
using varnel::test::MemoryBox;
using varnel::test::runTask;

namespace {

// Builds the full box key, so that lookups, seeded values and the expected call texts all use the
// same form as the service.
std::string key(const char* suffix) { return StorageService::settingsKey(suffix); }

bool loggedWithPrefix(const std::string& prefix) {
  for (const LogEntry& e : LogService::instance().logs()) {
    if (e.message.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

TEST(SecurityPolicyTest, DefaultsBeforeAnyPolicy) {
  const SecurityPolicy p;
  // These values matter beyond a fresh object: parsing falls back to them for an absent or null
  // key, and the cache for an absent or damaged text.
  EXPECT_FALSE(p.registration_enabled);
  EXPECT_TRUE(p.pin_login_enabled);
  EXPECT_EQ(p.pin_length, 4);
  EXPECT_EQ(p.local_retention_days, 0);
  EXPECT_EQ(p.app_lock_timeout_minutes, 0);
  EXPECT_EQ(p.local_passphrase_mode, PassphraseMode::off);
  EXPECT_FALSE(p.require_biometric_unlock);
  EXPECT_FALSE(p.client_diagnostics_enabled);
  EXPECT_EQ(p.min_password_length, 12);
  EXPECT_EQ(p.min_passphrase_length, 10);
  EXPECT_FALSE(p.notifications_enabled);
  // An empty answer and one of nulls both mean "the defaults".
  EXPECT_EQ(SecurityPolicy::fromServerJson(OrderedJson::object()), p);
  // Null counts as absent, not as a wrong type; a string for pin_length would throw instead.
  EXPECT_EQ(SecurityPolicy::fromServerJson(parseJson(
                R"({"registration_enabled":null,"pin_length":null,"local_passphrase_mode":null})")),
            p);
}

TEST(SecurityPolicyTest, PassphraseModeNamesAndUnlockStep) {
  EXPECT_EQ(toString(PassphraseMode::off), "PassphraseMode.off");
  EXPECT_EQ(toString(PassphraseMode::biometric), "PassphraseMode.biometric");
  EXPECT_EQ(toString(PassphraseMode::strict), "PassphraseMode.strict");
  // Names must match exactly, including case and trailing blanks. Anything else becomes off and
  // does not throw.
  EXPECT_EQ(passphraseModeFromName("STRICT"), PassphraseMode::off);
  EXPECT_EQ(passphraseModeFromName("strict "), PassphraseMode::off);

  struct Case {
    PassphraseMode mode;
    bool biometric;
    bool unlockStep;
  } cases[] = {
      {PassphraseMode::off, false, false},      {PassphraseMode::off, true, true},
      {PassphraseMode::biometric, false, true}, {PassphraseMode::strict, false, true},
      {PassphraseMode::strict, true, true},
  };
  for (const Case& c : cases) {
    SecurityPolicy p;
    p.local_passphrase_mode = c.mode;
    p.require_biometric_unlock = c.biometric;
    // Either condition is enough: a mode other than off, or required biometrics. In the table only
    // off without biometrics has no unlock step.
    EXPECT_EQ(p.hasUnlockStep(), c.unlockStep) << toString(c.mode) << " " << c.biometric;
  }
}

// Fractions are dropped toward zero and the result is held within the field's range: 5.9 gives 5,
// 12 gives 8. The rows pin these ranges: PIN length 3 to 8, retention 0 to 3650, app lock 0 to
// 1440, password length 8 to 128, passphrase length 8 to 64.
TEST(SecurityPolicyTest, EveryNumberIsTruncatedAndBounded) {
  using Member = int64_t SecurityPolicy::*;
  // The huge rows guard the conversion itself. 18446744073709551615 wrapped into int64_t would be
  // -1 and end at 3 instead of 8, and casting 1e300 to int64_t is undefined behaviour in C++, so
  // the bound has to apply before the cast.
  struct Case {
    const char* json;
    // A pointer to member lets one table cover several fields; it fits only fields of type
    // int64_t.
    Member field;
    int64_t expected;
  } cases[] = {
      {R"({"pin_length": 2})", &SecurityPolicy::pin_length, 3},
      {R"({"pin_length": 3})", &SecurityPolicy::pin_length, 3},
      {R"({"pin_length": 6})", &SecurityPolicy::pin_length, 6},
      {R"({"pin_length": 8})", &SecurityPolicy::pin_length, 8},
      {R"({"pin_length": 12})", &SecurityPolicy::pin_length, 8},
      {R"({"pin_length": 5.9})", &SecurityPolicy::pin_length, 5},
      {R"({"pin_length": 8.99})", &SecurityPolicy::pin_length, 8},
      {R"({"pin_length": -0.5})", &SecurityPolicy::pin_length, 3},
      {R"({"pin_length": 18446744073709551615})", &SecurityPolicy::pin_length, 8},
      {R"({"pin_length": -9223372036854775808})", &SecurityPolicy::pin_length, 3},
      {R"({"pin_length": 1e300})", &SecurityPolicy::pin_length, 8},
      {R"({"pin_length": -1e300})", &SecurityPolicy::pin_length, 3},
      {R"({"local_retention_days": -1})", &SecurityPolicy::local_retention_days, 0},
      {R"({"local_retention_days": 0})", &SecurityPolicy::local_retention_days, 0},
      {R"({"local_retention_days": 30})", &SecurityPolicy::local_retention_days, 30},
      {R"({"local_retention_days": 3650})", &SecurityPolicy::local_retention_days, 3650},
      {R"({"local_retention_days": 3651})", &SecurityPolicy::local_retention_days, 3650},
      {R"({"local_retention_days": -0.9})", &SecurityPolicy::local_retention_days, 0},
      {R"({"app_lock_timeout_minutes": -5})", &SecurityPolicy::app_lock_timeout_minutes, 0},
      {R"({"app_lock_timeout_minutes": 15})", &SecurityPolicy::app_lock_timeout_minutes, 15},
      {R"({"app_lock_timeout_minutes": 1440})", &SecurityPolicy::app_lock_timeout_minutes, 1440},
      {R"({"app_lock_timeout_minutes": 1441})", &SecurityPolicy::app_lock_timeout_minutes, 1440},
      {R"({"min_password_length": 4})", &SecurityPolicy::min_password_length, 8},
      {R"({"min_password_length": 8})", &SecurityPolicy::min_password_length, 8},
      {R"({"min_password_length": 20})", &SecurityPolicy::min_password_length, 20},
      {R"({"min_password_length": 128})", &SecurityPolicy::min_password_length, 128},
      {R"({"min_password_length": 129})", &SecurityPolicy::min_password_length, 128},
      {R"({"min_passphrase_length": 7})", &SecurityPolicy::min_passphrase_length, 8},
      {R"({"min_passphrase_length": 32.5})", &SecurityPolicy::min_passphrase_length, 32},
      {R"({"min_passphrase_length": 64})", &SecurityPolicy::min_passphrase_length, 64},
      {R"({"min_passphrase_length": 100})", &SecurityPolicy::min_passphrase_length, 64},
  };
  for (const Case& c : cases) {
    const SecurityPolicy p = SecurityPolicy::fromServerJson(parseJson(c.json));
    EXPECT_EQ(p.*c.field, c.expected) << c.json;
    // The other fields keep their defaults.
    SecurityPolicy expected;
    // Starts from the defaults and changes the one field, so comparing whole policies also catches
    // a value that lands in the wrong member. For min_password_length 4, the password length must
    // be 8 while min_passphrase_length stays 10.
    expected.*c.field = c.expected;
    EXPECT_EQ(p, expected) << c.json;
  }
}

TEST(SecurityPolicyTest, TruthValuesAndMode) {
  // Each known key here carries a value other than its default, so a key that was not read would
  // show up. The unknown key must not make parsing fail.
  const SecurityPolicy p = SecurityPolicy::fromServerJson(parseJson(R"({
      "registration_enabled": true, "pin_login_enabled": false, "local_passphrase_mode": "strict",
      "require_biometric_unlock": true, "client_diagnostics_enabled": true,
      "notifications_enabled": true, "unknown_key": "ignored"})"));
  EXPECT_TRUE(p.registration_enabled);
  EXPECT_FALSE(p.pin_login_enabled);
  EXPECT_EQ(p.local_passphrase_mode, PassphraseMode::strict);
  EXPECT_TRUE(p.require_biometric_unlock);
  EXPECT_TRUE(p.client_diagnostics_enabled);
  EXPECT_TRUE(p.notifications_enabled);

  const std::pair<const char*, PassphraseMode> modes[] = {
      {"biometric", PassphraseMode::biometric},
      {"strict", PassphraseMode::strict},
      {"off", PassphraseMode::off},
      {"STRICT", PassphraseMode::off},
      {"", PassphraseMode::off},
      {"none", PassphraseMode::off},
  };
  for (const auto& [name, mode] : modes) {
    OrderedJson json = {{"local_passphrase_mode", name}};
    // An unknown mode name is still a string, so it yields off; only a value of another JSON type
    // throws, as the next test shows.
    EXPECT_EQ(SecurityPolicy::fromServerJson(json).local_passphrase_mode, mode) << name;
  }
}

// No conversion between types takes place: 1 is not a bool, "5" is not a number and true is not a
// number either. The error text names the offending key.
TEST(SecurityPolicyTest, WrongJsonTypesFailTheWholeAnswer) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"pin_length": "5"})", "\"pin_length\" is not a number"},
      {R"({"pin_length": true})", "\"pin_length\" is not a number"},
      {R"({"min_password_length": [8]})", "\"min_password_length\" is not a number"},
      {R"({"local_retention_days": {}})", "\"local_retention_days\" is not a number"},
      {R"({"registration_enabled": 1})", "\"registration_enabled\" is not a bool"},
      {R"({"pin_login_enabled": "false"})", "\"pin_login_enabled\" is not a bool"},
      {R"({"notifications_enabled": 0})", "\"notifications_enabled\" is not a bool"},
      {R"({"local_passphrase_mode": 1})", "\"local_passphrase_mode\" is not a string"},
      {R"({"local_passphrase_mode": false})", "\"local_passphrase_mode\" is not a string"},
      // One bad key spoils a policy that is otherwise fine.
      {R"({"pin_length": 6, "client_diagnostics_enabled": "yes"})",
       "\"client_diagnostics_enabled\" is not a bool"},
      {R"([])", "security policy is not a JSON object"},
  };
  for (const auto& c : cases) {
    // A plain local can be captured by the lambda below; a structured binding, as used in the loop
    // of the previous test, cannot be before C++20.
    const char* json = c.first;
    EXPECT_EQ(test::errorOf<TypeError>([&] { SecurityPolicy::fromServerJson(parseJson(json)); }),
              c.second)
        << json;
  }
}

class SecurityPolicyCacheTest : public ::testing::Test {
 protected:
  // The null first argument means there is no REST client, so these tests work from the box alone.
  SecurityPolicyCacheTest() : box(std::make_shared<MemoryBox>()), service(nullptr, box) {}

  std::optional<std::string> stored(const char* suffix) const {
    auto it = box->live().find(key(suffix));
    if (it == box->live().end()) return std::nullopt;
    return it->second;
  }
  // Goes through the box's write and is therefore recorded in calls; a test that checks calls has
  // to clear them after seeding.
  void put(const char* suffix, const std::string& value) {
    runTask(box->write(key(suffix), value));
  }

  // Has to be declared before service, whose initialiser takes this pointer.
  std::shared_ptr<MemoryBox> box;
  SecurityPolicyService service;
};

TEST_F(SecurityPolicyCacheTest, SaveWritesEveryKeyInOrderAndCachedReadsItBack) {
  SecurityPolicy p;
  // Every field is set to something other than its default. A key that save() or cached() left out
  // would come back as the default and break the comparison with p below.
  p.registration_enabled = true;
  p.pin_login_enabled = false;
  p.pin_length = 6;
  p.local_retention_days = 30;
  p.app_lock_timeout_minutes = 15;
  p.local_passphrase_mode = PassphraseMode::biometric;
  p.require_biometric_unlock = true;
  p.client_diagnostics_enabled = true;
  p.min_password_length = 16;
  p.min_passphrase_length = 20;
  p.notifications_enabled = true;
  runTask(service.save(p));

  namespace sk = settings_key;
  // The order of this list is part of the check: it is also the order in which save() must write.
  // The marker, kPolicyPassphraseMode, comes sixth.
  const std::vector<std::pair<const char*, const char*>> expected = {
      {sk::kRegistrationEnabled, "true"},    {sk::kPinPolicyEnabled, "false"},
      {sk::kPinPolicyLength, "6"},           {sk::kPolicyRetentionDays, "30"},
      {sk::kPolicyAppLockMinutes, "15"},     {sk::kPolicyPassphraseMode, "biometric"},
      {sk::kPolicyRequireBiometric, "true"}, {sk::kPolicyDiagnostics, "true"},
      {sk::kPolicyMinPassword, "16"},        {sk::kPolicyMinPassphrase, "20"},
      {sk::kPolicyNotification, "true"},
  };
  std::vector<std::string> order;
  for (const auto& [suffix, text] : expected) {
    EXPECT_EQ(stored(suffix), text) << suffix;
    order.push_back("write " + key(suffix));
  }
  // An exact comparison, so an extra read or removal during save() would fail too. The lookups
  // through stored() use live() and leave no trace in calls.
  EXPECT_EQ(box->calls, order);

  // A second service over the same box, as at the next start-up, reads the same policy.
  SecurityPolicyService restarted(nullptr, box);
  EXPECT_EQ(runTask(restarted.cached()), p);

  // Saving the defaults writes "off" as text and does not remove the key, so the marker survives.
  // The restarted service has already returned p once, so getting the defaults now shows that
  // cached() reads the box again and keeps no earlier result.
  runTask(service.save(SecurityPolicy{}));
  EXPECT_EQ(stored(sk::kPolicyPassphraseMode), "off");
  EXPECT_EQ(runTask(restarted.cached()), SecurityPolicy{});
}

TEST_F(SecurityPolicyCacheTest, NothingCachedGivesTheDefaultsWhateverElseIsStored) {
  // Both values are valid and differ from the defaults, so using them without the marker would be
  // noticed: pin_length would be 7 instead of 4.
  put(settings_key::kPinPolicyLength, "7");
  put(settings_key::kRegistrationEnabled, "true");
  // Removes the two writes made by put(), leaving only what cached() does.
  box->calls.clear();
  EXPECT_EQ(runTask(service.cached()), SecurityPolicy{});
  // Only the marker was read.
  EXPECT_EQ(box->calls,
            std::vector<std::string>{"read " + key(settings_key::kPolicyPassphraseMode)});
}

TEST_F(SecurityPolicyCacheTest, StoredTextsAreReadLeniently) {
  namespace sk = settings_key;
  // The marker counts by being present, not by being a known name: the mode becomes off, yet the
  // remaining keys are still read.
  put(sk::kPolicyPassphraseMode, "Strict");  // not an exact name: off
  put(sk::kPinPolicyEnabled, "0");           // only "false" disables PIN login
  put(sk::kRegistrationEnabled, "1");        // only "true" enables the rest
  put(sk::kPolicyDiagnostics, "TRUE");
  put(sk::kPolicyNotification, "true");
  put(sk::kPinPolicyLength, "abc");        // damaged: the default
  put(sk::kPolicyRetentionDays, "99999");  // no bounds when reading
  put(sk::kPolicyMinPassword, "");
  // Too large for int64_t, so it is treated like damaged text and gives the default of 10, not the
  // largest number.
  put(sk::kPolicyMinPassphrase, "99999999999999999999999");
  // policy_app_lock_minutes and policy_require_biometric absent.

  const SecurityPolicy p = runTask(service.cached());
  EXPECT_EQ(p.local_passphrase_mode, PassphraseMode::off);
  EXPECT_TRUE(p.pin_login_enabled);
  EXPECT_FALSE(p.registration_enabled);
  EXPECT_FALSE(p.client_diagnostics_enabled);
  EXPECT_TRUE(p.notifications_enabled);
  EXPECT_FALSE(p.require_biometric_unlock);
  EXPECT_EQ(p.pin_length, 4);
  // The same 99999 from the server would have been cut to 3650; the bounds belong to
  // fromServerJson, not to the cache.
  EXPECT_EQ(p.local_retention_days, 99999);
  // An absent key falls back by itself, without affecting its neighbours.
  EXPECT_EQ(p.app_lock_timeout_minutes, 0);
  EXPECT_EQ(p.min_password_length, 12);
  EXPECT_EQ(p.min_passphrase_length, 10);

  put(sk::kPinPolicyEnabled, "false");
  EXPECT_FALSE(runTask(service.cached()).pin_login_enabled);
}

TEST_F(SecurityPolicyCacheTest, FetchWithoutRestClientReadsTheCacheSilently) {
  SecurityPolicy p;
  p.pin_length = 7;
  runTask(service.save(p));
  // save() has just filled the call list and may have logged, so both records are emptied to show
  // fetch() alone.
  LogService::instance().clear();
  box->calls.clear();
  EXPECT_EQ(runTask(service.fetch()), p);
  // Having no REST client is a normal state here, not a failure worth a log line.
  EXPECT_FALSE(loggedWithPrefix("[Policy]"));
  // Reads only: a policy that came from the cache is not written back to it.
  for (const std::string& call : box->calls) EXPECT_EQ(call.rfind("read ", 0), 0u) << call;
}

}  // namespace
