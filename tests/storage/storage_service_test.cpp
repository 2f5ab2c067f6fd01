/*
 * Runs a StorageService against in-memory boxes and checks which text ends up under which key, in
 * which box. Settings go straight to one MemoryBox, while the other box sits behind a
 * SwitchableStorageBackend that can be detached to act as a locked vault. The tests drive the
 * service's coroutines to completion with runTask, then read the boxes directly, so an encoder and
 * decoder that are wrong in the same way still fail. User-scoped keys need setCurrentUserId first,
 * and several tests change the user or plant raw text midway to reach error paths.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/async/async.h"
#include "core/log_service.h"
#include "storage/storage_backend_fakes.h"
#include "storage/storage_service.h"
#include "support/async_test.h"

using namespace varnel;
using varnel::test::errorText;
using varnel::test::MemoryBox;
using varnel::test::runTask;

namespace {

// GoogleTest builds a new fixture for each test, so boxes, current user and vault state start
// fresh and tests cannot affect one another through them.
class StorageServiceTest : public ::testing::Test {
 protected:
  StorageServiceTest()
      : settingsBox(std::make_shared<MemoryBox>()),
        secureBox(std::make_shared<MemoryBox>()),
        secure(std::make_shared<SwitchableStorageBackend>()),
        service(settingsBox, secure) {
    // The secure store has to be attached before a test writes to it; in the detached state writes
    // throw VaultLockedError, as the locked vault test shows.
    runTask(secure->attach(secureBox));
  }

  // Looks in the box itself instead of asking the service. An absent key gives nullopt and a key
  // holding empty text gives "", a difference several tests rely on.
  std::optional<std::string> setting(const std::string& suffix) const {
    auto it = settingsBox->live().find(StorageService::settingsKey(suffix));
    if (it == settingsBox->live().end()) return std::nullopt;
    return it->second;
  }
  // Plants raw text past the service's encoders, so a test can store values that the save methods
  // would not produce, such as "1.2.3" for a scale.
  void putSetting(const std::string& suffix, const std::string& value) {
    runTask(settingsBox->write(StorageService::settingsKey(suffix), value));
  }

  std::shared_ptr<MemoryBox> settingsBox;
  std::shared_ptr<MemoryBox> secureBox;
  std::shared_ptr<SwitchableStorageBackend> secure;
  // Declared last because members are initialized in declaration order and this one takes
  // settingsBox and secure; moved above them, it would be built from pointers that do not exist
  // yet.
  StorageService service;
};

}  // namespace

// Pins the exact key strings. They are the addresses of stored data, so changing one leaves
// existing values unreachable under the new key unless they are migrated.
TEST_F(StorageServiceTest, KeyLayout) {
  service.setCurrentUserId("u1");
  const StorageService& s = service;
  // Some ids are encoded before they enter a key, so an id with a slash cannot add a path level:
  // "dev/1?" becomes "ZGV2LzE_", using the URL-safe alphabet. Draft keys percent-encode the chat
  // id instead, turning "a/b c*" into "a%2Fb%20c*". The session, trust and inbound packet keys
  // insert their ids as plain text. A missing and an empty user id both give the unscoped
  // device_id key.
  const std::pair<std::string, std::string> keys[] = {
      {StorageService::settingsKey(settings_key::kTextScale), "messenger/settings/text_scale"},
      {StorageService::settingsKey(settings_key::kPolicyNotification),
       "messenger/settings/policy_notification"},
      {StorageService::deviceIdKey(std::nullopt), "messenger/settings/device_id"},
      {StorageService::deviceIdKey(""), "messenger/settings/device_id"},
      {StorageService::deviceIdKey("u1"), "messenger/settings/device_id/u1"},
      {StorageService::settingsKey(settings_key::kDeviceIdClaimedBy),
       "messenger/settings/device_id_claimed_by"},
      {StorageService::kRememberedLoginKey, "messenger/credentials/remembered_login"},
      {TransactionalStorage::kJournalKey, "messenger/_transaction/v1"},
      {s.userIdPrefix(), "messenger/u1/"},
      {s.prefixIdentity(), "messenger/u1/identity/"},
      {s.prefixPqKeys(), "messenger/u1/pq_keys/"},
      {s.prefixPreKeys(), "messenger/u1/pre_keys/"},
      {s.prefixMeta(), "messenger/u1/meta/"},
      {s.prefixSessions(), "messenger/u1/sessions/"},
      {s.prefixTrust(), "messenger/u1/trust/"},
      {s.prefixSenderKeys(), "messenger/u1/sender_keys/"},
      {s.prefixMessages(), "messenger/u1/messages_v2/"},
      {s.legacyPrefixMessages(), "messenger/u1/messages/"},
      {s.identityKeyPairKey(), "messenger/u1/identity/key_pair"},
      {s.mlDsaKeyPairKey(), "messenger/u1/pq_keys/ml_dsa_keypair"},
      {s.signedPreKeyKey(0), "messenger/u1/pre_keys/signed_pre_key_0"},
      {s.oneTimePreKeyKey(117), "messenger/u1/pre_keys/one_time_pre_key_117"},
      {s.oneTimePreKeyPrefix(), "messenger/u1/pre_keys/one_time_pre_key_"},
      {s.legacyKemPreKeyKey(), "messenger/u1/pre_keys/kem_pre_key"},
      {s.preKeyUploadKey("dev/1?"), "messenger/u1/pre_keys/upload_attempt/ZGV2LzE_"},
      {s.otpkUsageCountKey(), "messenger/u1/meta/otpk_usage_count"},
      {s.nextOneTimePreKeyIdKey(), "messenger/u1/meta/next_otpk_id"},
      {s.sessionPrefix("peer"), "messenger/u1/sessions/peer/"},
      {s.sessionKey("peer", "dev"), "messenger/u1/sessions/peer/dev"},
      {s.sessionArchivePrefix(), "messenger/u1/session_archives/"},
      {s.sessionArchiveKey("peer", "dev"), "messenger/u1/session_archives/WyJwZWVyIiwiZGV2Il0="},
      {s.sessionArchiveKey("p\"q", "d"), "messenger/u1/session_archives/WyJwXCJxIiwiZCJd"},
      {s.trustPrefix("peer"), "messenger/u1/trust/peer/"},
      {s.trustKey("peer", "dev"), "messenger/u1/trust/peer/dev"},
      {s.legacyTrustKey("peer"), "messenger/u1/trust/peer"},
      {s.senderKeysKey("g1"), "messenger/u1/sender_keys/g1"},
      {s.groupMembersKey("g1"), "messenger/u1/meta/group_members_g1"},
      {s.senderKeyDeliveredPrefix("g1"), "messenger/u1/meta/skd_sent_v2/ZzE=/"},
      {s.senderKeyDeliveredKey("g1", "u2", "d2"), "messenger/u1/meta/skd_sent_v2/ZzE=/dTI=/ZDI="},
      {s.legacySenderKeyDeliveredKey("g1", "u2", "d2"), "messenger/u1/meta/skd_sent/g1/u2/d2"},
      {s.chatMessagesPrefix("c1"), "messenger/u1/messages_v2/YzE=/"},
      {s.messageKey("c1", "m9"), "messenger/u1/messages_v2/YzE=/bTk="},
      {s.legacyMessageKey("c1", "m9"), "messenger/u1/messages/c1_m9"},
      {s.outboxPrefix(), "messenger/u1/outbox/"},
      {s.outboxKey("intent 1"), "messenger/u1/outbox/aW50ZW50IDE="},
      {s.inboundPacketsPrefix("c1"), "messenger/u1/inbound_packets_v1/c1/"},
      {s.inboundPacketKey("c1", "m9"), "messenger/u1/inbound_packets_v1/c1/m9"},
      {s.lastDistributionCheckKey("inbox_v2_c1"), "messenger/u1/meta/last_dist_inbox_v2_c1"},
      {s.lastSyncKey("c1"), "messenger/u1/meta/last_sync_c1"},
      {s.draftKey("https://chat.example:8443/", "a/b c*"),
       "messenger/u1/drafts/aHR0cHM6Ly9jaGF0LmV4YW1wbGU6ODQ0My8=/a%2Fb%20c*"},
      {StorageService::secureBoxName(0), "messenger_secure_0"},
      {StorageService::secureBoxName(12), "messenger_secure_12"},
  };
  for (const auto& [built, expected] : keys) EXPECT_EQ(built, expected);
}

TEST_F(StorageServiceTest, UserScopedKeysNeedASignedInUser) {
  const StorageService& s = service;
  // The calls are wrapped in lambdas so that each one throws inside the try block below, not while
  // the array is being built.
  const std::function<std::string()> builders[] = {
      [&] { return s.userIdPrefix(); },
      [&] { return s.prefixMessages(); },
      [&] { return s.sessionKey("p", "d"); },
      [&] { return s.draftKey("https://x", "c"); },
      [&] { return s.outboxKey("i"); },
  };
  for (const auto& build : builders) {
    try {
      build();
      // Reached when a builder returns normally. It records a failure without throwing, so the
      // remaining builders are still checked.
      ADD_FAILURE() << "no error";
    } catch (const StateError& e) {
      EXPECT_STREQ(e.what(), "StorageService: No user ID set. Call setCurrentUserId() first.");
    }
  }
  service.setCurrentUserId("u1");
  EXPECT_EQ(s.userIdPrefix(), "messenger/u1/");
  // Clearing the user brings back the error, so a key cannot be built from the previous user's id
  // after sign-out.
  service.setCurrentUserId(std::nullopt);
  EXPECT_THROW(s.userIdPrefix(), StateError);
}

TEST_F(StorageServiceTest, RoutesSettingsKeysToTheSettingsStoreAndTheRestToTheSecureStore) {
  runTask(service.writeKey("messenger/settings/locale", "fr"));
  runTask(service.writeKey("messenger/u1/meta/x", "1"));
  runTask(service.writeKey("messenger/settingsX", "secure"));  // not under the prefix
  EXPECT_EQ(setting("locale"), "fr");
  EXPECT_EQ(settingsBox->live().size(), 1u);
  // The two entries are messenger/u1/meta/x and messenger/settingsX. Routing needs the slash after
  // "settings", so the second key counts as secure data.
  EXPECT_EQ(secureBox->live().size(), 2u);
  EXPECT_EQ(runTask(service.readKey("messenger/settings/locale")), "fr");
  EXPECT_EQ(runTask(service.listKeys("messenger/u1/")),
            (std::vector<std::string>{"messenger/u1/meta/x"}));
  // The prefix "messenger/" also matches the locale key as text, but it does not itself start with
  // the settings prefix, so the deletion works on the secure store and returns 2. A broad prefix
  // therefore does not clear settings.
  EXPECT_EQ(runTask(service.deleteKeysWithPrefix("messenger/")), 2u);
  EXPECT_TRUE(secureBox->live().empty());
  EXPECT_EQ(setting("locale"), "fr");
}

TEST_F(StorageServiceTest, AtomicFailsAndStoresNothingWhenTheUserChanges) {
  service.setCurrentUserId("u1");
  // A coroutine lambda keeps its captures in the lambda object, not in the coroutine frame, so the
  // lambda is a named local that outlives the running task.
  auto switchUser = [&]() -> Task<void> {
    co_await service.writeKey(service.prefixMeta() + "x", "1");
    // Suspends between the write and the switch, so the user changes after the body has already
    // been resumed once, as can happen when a sign-out arrives during a pending operation.
    co_await async::delay(1);
    service.setCurrentUserId("u2");
  };
  EXPECT_EQ(errorText<StateError>(service.atomic(switchUser)), "User changed during transaction");
  // The body wrote a u1 key before the switch; that write must be dropped along with the failed
  // transaction.
  EXPECT_TRUE(secureBox->live().empty());

  // A nested atomic joins the outer transaction and checks the user around its own body.
  service.setCurrentUserId("u1");
  auto innerSwitch = [&]() -> Task<void> {
    service.setCurrentUserId("u3");
    co_return;
  };
  std::string innerError;
  auto outer = [&]() -> Task<int> {
    co_await service.writeKey("messenger/u1/meta/y", "1");
    // Catching the inner error keeps the outer body running. If it escaped, the outer transaction
    // would fail too and its write of y would be lost.
    try {
      co_await service.atomic(innerSwitch);
    } catch (const StateError& e) {
      innerError = e.what();
    }
    service.setCurrentUserId("u1");  // the outer check sees the user it started with
    co_return 7;
  };
  EXPECT_EQ(runTask(service.atomic(outer)), 7);
  EXPECT_EQ(innerError, "User changed during transaction");
  // The inner failure did not undo the outer write: y was written before the nested call and is
  // committed when the outer body returns 7.
  EXPECT_EQ(runTask(service.readKey("messenger/u1/meta/y")), "1");
}

// Only the secure store takes part in the transaction. A settings write takes effect even when the
// surrounding body throws, so code must not count on atomic to roll settings back.
TEST_F(StorageServiceTest, SettingsWritesInsideAFailedTransactionStay) {
  auto body = [&]() -> Task<void> {
    co_await service.saveServerUrl("https://kept.example");
    co_await service.writeKey("messenger/u1/meta/x", "dropped");
    throw std::runtime_error("failed");
  };
  // The body's own exception type comes through atomic unchanged.
  EXPECT_THROW(runTask(service.atomic(body)), std::runtime_error);
  EXPECT_EQ(runTask(service.loadServerUrl()), "https://kept.example");
  EXPECT_TRUE(secureBox->live().empty());
}

TEST_F(StorageServiceTest, TextScaleIsStoredAsShortestDecimalText) {
  EXPECT_EQ(runTask(service.loadTextScale()), std::nullopt);
  // Whole numbers keep a ".0", exponents carry a sign but no zero padding, and 0.000001 stays in
  // plain notation while 1.5e-7 does not. The usual printf formats give different text for several
  // of these.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},     {1.25, "1.25"},     {0.1, "0.1"},       {100.0, "100.0"},
      {1e21, "1e+21"},  {1.5e-7, "1.5e-7"}, {0.000001, "0.000001"}, {-2.5, "-2.5"},
  };
  for (const auto& [value, text] : cases) {
    runTask(service.saveTextScale(value));
    EXPECT_EQ(setting("text_scale"), text);
    // Exact comparison of doubles is right here, because the shortest text that identifies a
    // double must parse back to that same value.
    EXPECT_EQ(runTask(service.loadTextScale()), value);
  }
  // Saving 2.0 would store "2.0", but the loader also has to accept a number without a fraction.
  putSetting("text_scale", "2");
  EXPECT_EQ(runTask(service.loadTextScale()), 2.0);
  // A strtod-style parser would accept "inf" and "0x10" and stop after "1.2" in "1.2.3", so the
  // loader has to be stricter and use the whole text. Empty text is an error as well, while an
  // absent key gives none.
  for (const char* bad : {"large", "", "1.2.3", "inf", "0x10"}) {
    SCOPED_TRACE(bad);
    putSetting("text_scale", bad);
    EXPECT_EQ(errorText<FormatError>(service.loadTextScale()), "Invalid double");
  }
}

TEST_F(StorageServiceTest, TextSettingsRoundTripAndAbsentGivesNone) {
  // Type-erased save and load calls let one loop check settings that differ only in suffix and
  // method pair.
  struct Setting {
    const char* suffix;
    std::function<Task<void>(std::string)> save;
    std::function<Task<std::optional<std::string>>()> load;
  };
  const Setting settings[] = {
      {"theme_scheme", [&](std::string v) { return service.saveThemeScheme(v); },
       [&] { return service.loadThemeScheme(); }},
      {"theme_mode", [&](std::string v) { return service.saveThemeMode(v); },
       [&] { return service.loadThemeMode(); }},
      {"sidebar_position", [&](std::string v) { return service.saveSidebarPosition(v); },
       [&] { return service.loadSidebarPosition(); }},
      {"locale", [&](std::string v) { return service.saveLocale(v); },
       [&] { return service.loadLocale(); }},
      {"server_url", [&](std::string v) { return service.saveServerUrl(v); },
       [&] { return service.loadServerUrl(); }},
      {"last_login_email", [&](std::string v) { return service.saveLastLoginEmail(v); },
       [&] { return service.loadLastLoginEmail(); }},
  };
  for (const auto& s : settings) {
    SCOPED_TRACE(s.suffix);
    // Loading before the save proves that absence gives none, and also that no earlier row wrote
    // to this row's key.
    EXPECT_EQ(runTask(s.load()), std::nullopt);
    runTask(s.save("value of " + std::string(s.suffix)));
    EXPECT_EQ(setting(s.suffix), "value of " + std::string(s.suffix));
    EXPECT_EQ(runTask(s.load()), "value of " + std::string(s.suffix));
  }
  // Saving none removes the key instead of storing empty text, so the raw lookup finds nothing.
  runTask(service.saveLocale(std::nullopt));
  EXPECT_EQ(setting("locale"), std::nullopt);
  EXPECT_EQ(runTask(service.loadLocale()), std::nullopt);
}

TEST_F(StorageServiceTest, LastRetentionPruneIsAnIsoTimeAndBadTextReadsAsNone) {
  // The value is in microseconds since the Unix epoch, in UTC.
  const int64_t t = 1'714'564'800'123'000;  // 2024-05-01T12:00:00.123Z
  runTask(service.saveLastRetentionPrune(t));
  EXPECT_EQ(setting("last_retention_prune"), "2024-05-01T12:00:00.123Z");
  EXPECT_EQ(runTask(service.loadLastRetentionPrune()), t);
  // The fraction has three digits when the time falls on a whole millisecond and six otherwise:
  // adding 456 microseconds turns .123 into .123456.
  runTask(service.saveLastRetentionPrune(t + 456));
  EXPECT_EQ(setting("last_retention_prune"), "2024-05-01T12:00:00.123456Z");
  putSetting("last_retention_prune", "last tuesday");
  // Unreadable text counts as no recorded prune, unlike the text scale, where it raises
  // FormatError.
  EXPECT_EQ(runTask(service.loadLastRetentionPrune()), std::nullopt);
}

TEST_F(StorageServiceTest, DecimalValuesAreParsedLeniently) {
  // One leading sign is allowed and the rest must be digits. The 20-digit value is well formed but
  // exceeds the int64_t maximum of 9223372036854775807, so it gives none instead of wrapping or
  // being clamped.
  const std::pair<std::optional<std::string>, std::optional<int64_t>> cases[] = {
      {"0", 0},          {"42", 42},        {"-5", -5},           {"+7", 7},
      {std::nullopt, {}}, {"", {}},         {"4.0", {}},          {"abc", {}},
      {"12a", {}},       {"+-1", {}},       {"-", {}},            {"99999999999999999999", {}},
  };
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(text.value_or("<none>"));
    EXPECT_EQ(StorageService::decodeDecimal(text), value);
  }
}

TEST_F(StorageServiceTest, DeviceIdPerAccountAndTheLegacyIdAdoptedOnce) {
  runTask(service.saveDeviceId("legacy-id", std::nullopt));
  EXPECT_EQ(setting("device_id"), "legacy-id");
  // An empty account id addresses the same unscoped key as no account, so this overwrites the
  // legacy id; the next save puts it back for the steps below.
  runTask(service.saveDeviceId("other", ""));
  EXPECT_EQ(setting("device_id"), "other");
  runTask(service.saveDeviceId("legacy-id", std::nullopt));
  EXPECT_EQ(runTask(service.loadDeviceId(std::nullopt)), "legacy-id");

  // u1 has no id of its own, so the load has side effects: it copies the unscoped id to
  // device_id/u1 and records u1 as the claimant.
  EXPECT_EQ(runTask(service.loadDeviceId("u1")), "legacy-id");
  EXPECT_EQ(setting("device_id_claimed_by"), "u1");
  EXPECT_EQ(setting("device_id/u1"), "legacy-id");
  // The claim already names u1, so u2 gets none and nothing is written for it. Without the claim,
  // both accounts would end up with the same device id.
  EXPECT_EQ(runTask(service.loadDeviceId("u2")), std::nullopt);
  EXPECT_EQ(setting("device_id/u2"), std::nullopt);
  EXPECT_EQ(runTask(service.loadDeviceId("u1")), "legacy-id");
  EXPECT_EQ(setting("device_id"), "legacy-id");  // never deleted

  runTask(service.saveDeviceId("fresh-u2", "u2"));
  EXPECT_EQ(setting("device_id/u2"), "fresh-u2");
  EXPECT_EQ(runTask(service.loadDeviceId("u2")), "fresh-u2");
}

TEST_F(StorageServiceTest, NoLegacyIdMeansNoDeviceIdAndNoClaim) {
  EXPECT_EQ(runTask(service.loadDeviceId("u1")), std::nullopt);
  // An empty legacy id is treated like an absent one. No claim is recorded for it, so no account
  // uses up the single adoption on an empty value.
  putSetting("device_id", "");
  EXPECT_EQ(runTask(service.loadDeviceId("u1")), std::nullopt);
  EXPECT_EQ(setting("device_id_claimed_by"), std::nullopt);
}

TEST_F(StorageServiceTest, PinLoginDataIsWrittenKeyByKeyAndReadBack) {
  EXPECT_EQ(runTask(service.loadPinLoginData()), std::nullopt);
  EXPECT_EQ(runTask(service.loadPinLoginFailedAttempts()), 0);
  // A non-zero count is stored first, so the reset to 0 by savePinLoginData is visible.
  runTask(service.savePinLoginFailedAttempts(3));
  // Drops the calls logged so far, so the comparison below sees just the writes of one save, in
  // order.
  settingsBox->calls.clear();
  runTask(service.savePinLoginData("Y2lwaGVy", "a@example.org", "bm9uY2U=", 6, "c2FsdA=="));
  const std::string p = "write messenger/settings/pin_login_";
  EXPECT_EQ(settingsBox->calls,
            (std::vector<std::string>{p + "email", p + "salt", p + "nonce", p + "ciphertext",
                                      p + "length", p + "failed_attempts"}));
  EXPECT_EQ(setting("pin_login_length"), "6");
  EXPECT_EQ(runTask(service.loadPinLoginFailedAttempts()), 0);
  EXPECT_EQ(runTask(service.loadPinLoginData()),
            (StorageService::PinLoginData{"Y2lwaGVy", "a@example.org", "bm9uY2U=", 6, "c2FsdA=="}));

  // The saved length was 6, so reading 4 shows the fallback for unreadable text and not a leftover
  // value. A missing length key falls back the same way.
  for (const char* length : {"six", ""}) {
    putSetting("pin_login_length", length);
    EXPECT_EQ(runTask(service.loadPinLoginData())->pinLength, 4);
  }
  runTask(settingsBox->remove(StorageService::settingsKey("pin_login_length")));
  EXPECT_EQ(runTask(service.loadPinLoginData())->pinLength, 4);
  // The nonce has no fallback: without it the whole record reads as none, even though the other
  // parts are still stored.
  runTask(settingsBox->remove(StorageService::settingsKey("pin_login_nonce")));
  EXPECT_EQ(runTask(service.loadPinLoginData()), std::nullopt);

  // Writes a complete record again, so the clear has every key to remove, including the failed
  // attempt count.
  runTask(service.savePinLoginData("c", "e", "n", 4, "s"));
  runTask(service.clearPinLoginData());
  EXPECT_TRUE(settingsBox->live().empty());
  putSetting("pin_login_failed_attempts", "many");
  EXPECT_EQ(runTask(service.loadPinLoginFailedAttempts()), 0);
}

TEST_F(StorageServiceTest, RememberedLoginLivesInTheSecureStore) {
  EXPECT_EQ(runTask(service.loadRememberedLogin()), std::nullopt);
  // The quote in the password checks JSON escaping in both directions.
  runTask(service.saveRememberedLogin("a@example.org", "pa\"ss"));
  EXPECT_EQ(secureBox->live().at("messenger/credentials/remembered_login"),
            R"({"email":"a@example.org","password":"pa\"ss"})");
  EXPECT_EQ(runTask(service.loadRememberedLogin()),
            (StorageService::RememberedLogin{"a@example.org", "pa\"ss"}));

  // Damaged records give none and stay stored.
  for (const char* damaged : {R"({"email":"a@example.org"})", R"({"email":"a","password":5})",
                              R"(["a","b"])", "not json"}) {
    SCOPED_TRACE(damaged);
    runTask(secureBox->write("messenger/credentials/remembered_login", damaged));
    EXPECT_EQ(runTask(service.loadRememberedLogin()), std::nullopt);
  }
  runTask(service.clearRememberedLogin());
  EXPECT_EQ(secureBox->live().count("messenger/credentials/remembered_login"), 0u);
}

TEST_F(StorageServiceTest, LockedVaultHidesSecureDataAndRefusesChanges) {
  // Saved before the vault is closed, so the later none comes from the lock and not from a missing
  // record.
  runTask(service.saveRememberedLogin("a@example.org", "secret"));
  runTask(secure->detach());
  secureBox->calls.clear();
  EXPECT_EQ(runTask(service.loadRememberedLogin()), std::nullopt);
  EXPECT_TRUE(secureBox->calls.empty());  // not even read
  // The log service is one shared instance that may hold entries from earlier tests, so the newest
  // entry is checked, before any further call can add another.
  const auto logs = LogService::instance().logs();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back().message, "[Storage] Gemerkte Zugangsdaten nicht lesbar – Tresor ist zu");
  EXPECT_EQ(logs.back().level, LogLevel::warning);

  // Reads degrade to none but changes throw, so a caller learns that nothing was saved or cleared.
  EXPECT_THROW(runTask(service.saveRememberedLogin("a", "b")), VaultLockedError);
  EXPECT_THROW(runTask(service.clearRememberedLogin()), VaultLockedError);
  service.setCurrentUserId("u1");
  // While the vault is locked, none or an empty list does not prove that data is absent; callers
  // must not create replacement keys on that basis.
  EXPECT_EQ(runTask(service.readKey(service.identityKeyPairKey())), std::nullopt);
  EXPECT_TRUE(runTask(service.listKeys(service.userIdPrefix())).empty());
  // Settings stay usable.
  runTask(service.saveThemeMode("dark"));
  EXPECT_EQ(runTask(service.loadThemeMode()), "dark");
}

TEST_F(StorageServiceTest, AKeyOverTheEngineWidthFailsBeforeAnythingIsStored) {
  service.setCurrentUserId("u1");
  // The URL has 8 + 200 + 9 = 217 bytes. Base64 encoding grows it to 292, and with
  // "messenger/u1/drafts/" and "/chat" the key reaches 317.
  const std::string longUrl = "https://" + std::string(200, 'h') + ".example/";
  const std::string key = service.draftKey(longUrl, "chat");
  // Guards the premise: if the limit were raised above this key's size, the checks below would no
  // longer test an oversized key, so the test stops here.
  ASSERT_GT(key.size(), kMaxStorageKeyBytes);
  EXPECT_THROW(runTask(service.writeKey(key, "draft")), ArgumentError);
  EXPECT_THROW(runTask(service.readKey(key)), ArgumentError);
  // The key is rejected before the box counts a single step, so there is no half-finished write
  // and nothing to recover.
  EXPECT_EQ(secureBox->steps(), 0);
  EXPECT_FALSE(service.secure().needsRecovery());
  // The store stays usable, for the same chat under a normal server URL too.
  runTask(service.writeKey(service.draftKey("https://short.example", "chat"), "draft"));
  EXPECT_EQ(runTask(service.readKey(service.draftKey("https://short.example", "chat"))), "draft");
}
