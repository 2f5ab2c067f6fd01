/*
 * Checks how the key store finds, creates or reports as lost the 32-byte Kest key, and how it
 * caches a second key behind user presence. Each test plants entries or failure switches in the
 * keychain fake, runs the key store's coroutines to their end and then compares results, the
 * entries left in the two fake stores and the log. The key store, the log and the channel registry
 * are process-wide, so the fixture resets them around the tests; within one test their state
 * builds up, and the order of steps matters.
 */
#include <map>

#include <gtest/gtest.h>

#include "core/log_service.h"
#include "storage/fake_keychain.h"
#include "storage/secure_key_store.h"
#include "support/async_test.h"

using namespace varnel;
using engine::Json;
using engine::PlatformException;
using varnel::test::FakeKeychain;

namespace {

class SecureKeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SecureKeyStore::resetForTesting();
    // A fixed generator makes a newly created key recognisable: 32 bytes of 0x5a, which no test
    // plants itself.
    SecureKeyStore::setKeyGenerator([] { return Bytes(32, 0x5a); });
    keychain.install();
    LogService::instance().clear();
  }
  // Runs before the fixture's members are destroyed, so the registry is reset while the keychain
  // fake still exists.
  void TearDown() override { engine::ChannelRegistry::instance().reset(); }

  // hasData says whether local data already exists: with it a missing key is a loss, without it a
  // reason to create one.
  KestKeyResult resolve(bool hasData) {
    return test::runTask(SecureKeyStore::resolveKestKey(hasData));
  }
  static std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (auto& e : LogService::instance().logs()) out.push_back(e.message);
    return out;
  }
  static int countMessagesStartingWith(const std::string& prefix) {
    int n = 0;
    for (auto& m : messages()) n += m.rfind(prefix, 0) == 0;
    return n;
  }

  FakeKeychain keychain;
};

// Folds the result variant into one string for comparison. "ready" is what remains when neither
// failure holds, so the key bytes need a check of their own.
std::string reasonOf(const KestKeyResult& r) {
  if (auto* lost = std::get_if<KestKeyLost>(&r)) return "lost: " + lost->reason;
  if (auto* un = std::get_if<KestKeyUnavailable>(&r)) return "unavailable: " + un->reason;
  return "ready";
}

}  // namespace

TEST_F(SecureKeyStoreTest, StoredEntriesResolveByContentAndLength) {
  struct Case {
    // nullopt plants no entry, "" plants an empty one; the last two cases expect the same answer
    // for both.
    std::optional<std::string> entry;
    bool hasData;
    std::string expected;
  } cases[] = {
      {base64Encode(Bytes(32, 7)), true, "ready"},
      {base64Encode(Bytes(31, 7)), true, "lost: Keystore-Eintrag hat unerwartete Länge (31 statt 32)"},
      {base64Encode(Bytes(33, 7)), false, "lost: Keystore-Eintrag hat unerwartete Länge (33 statt 32)"},
      {"not base64!", true, "lost: Keystore-Eintrag ist kein gültiges Base64 (Invalid base64 data)"},
      {std::nullopt, true, "lost: Kein Schlüssel im Keystore, aber lokale Daten vorhanden"},
      {"", true, "lost: Kein Schlüssel im Keystore, aber lokale Daten vorhanden"},
  };
  for (const auto& c : cases) {
    // The cases share one keychain: without this, the entry "not base64!" would still be there in
    // the nullopt case.
    keychain.dataProtection.clear();
    if (c.entry) keychain.dataProtection[SecureKeyStore::kKestKeyAccount] = *c.entry;
    auto r = resolve(c.hasData);
    EXPECT_EQ(reasonOf(r), c.expected) << c.entry.value_or("<none>");
    // With local data present the number of entries must stay as planted, 1 or 0, since a new key
    // could not open that data.
    if (c.hasData) {
      EXPECT_EQ(keychain.dataProtection.count(SecureKeyStore::kKestKeyAccount), c.entry ? 1u : 0u)
          << "no key may be written while local data exists";
    }
  }
  // The planted key differs from the generator's 0x5a bytes, so equality proves that the stored
  // key came back and not a new one.
  keychain.dataProtection[SecureKeyStore::kKestKeyAccount] = base64Encode(Bytes(32, 7));
  auto ready = resolve(true);
  ASSERT_TRUE(std::holds_alternative<KestKeyReady>(ready));
  EXPECT_EQ(std::get<KestKeyReady>(ready).key, Bytes(32, 7));
}

TEST_F(SecureKeyStoreTest, FirstInstallationCreatesAndStoresANewKey) {
  auto r = resolve(false);
  ASSERT_TRUE(std::holds_alternative<KestKeyReady>(r));
  EXPECT_EQ(std::get<KestKeyReady>(r).key, Bytes(32, 0x5a));
  EXPECT_EQ(keychain.dataProtection[SecureKeyStore::kKestKeyAccount], base64Encode(Bytes(32, 0x5a)));
  EXPECT_EQ(countMessagesStartingWith("[SecureKeyStore] Erstinstallation – neuer Kest-Schlüssel erzeugt"), 1);
}

TEST_F(SecureKeyStoreTest, UnreadableOrUnwritableKeychainIsUnavailableAndCreatesNoKey) {
  keychain.dataProtectionReadFails = true;
  // hasData is false, the case in which a missing key is created; a failed read must not pass for
  // a missing key.
  auto r = resolve(false);
  EXPECT_EQ(reasonOf(r).rfind("unavailable: Keystore nicht lesbar: PlatformException(-25308", 0), 0u)
      << reasonOf(r);
  EXPECT_TRUE(keychain.dataProtection.empty());
  EXPECT_TRUE(keychain.file.empty());

  keychain.dataProtectionReadFails = false;
  keychain.writeFails = true;
  // Now the read finds nothing, so the path goes on to the write, which fails. The result is
  // unavailable and not ready, as a key held just in memory would be gone at the next start.
  r = resolve(false);
  EXPECT_EQ(reasonOf(r).rfind("unavailable: Keystore nicht beschreibbar: ", 0), 0u) << reasonOf(r);
  EXPECT_EQ(countMessagesStartingWith("[SecureKeyStore] Schlüssel konnte nicht abgelegt werden: "), 1);
}

// The switch is said once per process, in the words of the platform: macOS warns about the
// build's missing entitlement; elsewhere the same status means no Secret Service on the desktop,
// an ordinary set-up, and one info line names the store used instead.
TEST_F(SecureKeyStoreTest, MissingEntitlementSwitchesToTheFileKeychainAndSaysSoOnce) {
#if defined(__APPLE__)
  const std::string said = "[SecureKeyStore] Data-Protection-Keychain nicht zugänglich";
  const LogLevel level = LogLevel::warning;
  const std::string unsaid = "[SecureKeyStore] Kein Secret Service";
#else
  const std::string said =
      "[SecureKeyStore] Kein Secret Service erreichbar – weiche auf den dateibasierten "
      "Schlüsselspeicher des Programms aus (~/.local/share/varnel/keychain)";
  const LogLevel level = LogLevel::info;
  const std::string unsaid = "[SecureKeyStore] Data-Protection-Keychain";
#endif
  // Collects the levels of the matching lines, so one comparison with {level} checks both that
  // there is one line and how severe it is.
  auto lines = [&] {
    std::vector<LogLevel> levels;
    for (auto& e : LogService::instance().logs()) {
      if (e.message.rfind(said, 0) == 0) levels.push_back(e.level);
    }
    return levels;
  };
  keychain.dataProtectionMissingEntitlement = true;
  auto r = resolve(false);
  ASSERT_TRUE(std::holds_alternative<KestKeyReady>(r)) << reasonOf(r);
  EXPECT_TRUE(SecureKeyStore::useFileKeychain());
  EXPECT_EQ(keychain.file[SecureKeyStore::kKestKeyAccount], base64Encode(Bytes(32, 0x5a)));
  EXPECT_EQ(lines(), std::vector<LogLevel>{level});
  EXPECT_EQ(countMessagesStartingWith(unsaid), 0);
#if !defined(__APPLE__)
  for (auto& e : LogService::instance().logs()) {
    EXPECT_LT(e.level, LogLevel::warning) << e.message;
  }
#endif

  // Later user-presence entries follow the file keychain without another line.
  EXPECT_TRUE(test::runTask(SecureKeyStore::cacheBoxKeyBehindBiometrics(Bytes(32, 1))));
  EXPECT_EQ(keychain.file.count(SecureKeyStore::kVaultBoxKeyAccount), 1u);
  SecureKeyStore::noteMissingEntitlement();
  EXPECT_EQ(lines(), std::vector<LogLevel>{level});
}

TEST_F(SecureKeyStoreTest, FileKeychainReadErrorCountsOnlyAfterTheEntitlementRefusal) {
  keychain.fileReadFails = true;
  keychain.dataProtection[SecureKeyStore::kKestKeyAccount] = "";
  // The empty entry counts as no key. The switched-on file read error does not show while the
  // first store answers, so the result is lost, not unavailable.
  EXPECT_EQ(reasonOf(resolve(true)), "lost: Kein Schlüssel im Keystore, aber lokale Daten vorhanden");

  // Once the first store refuses, the file keychain is the one left to ask, and its read error
  // decides the result.
  keychain.dataProtectionMissingEntitlement = true;
  EXPECT_EQ(reasonOf(resolve(true)).rfind("unavailable: Keystore nicht lesbar: ", 0), 0u);
}

TEST_F(SecureKeyStoreTest, KeyFoundOnlyInTheFileKeychainIsUsedAndMovesPresenceEntriesThere) {
  keychain.file[SecureKeyStore::kKestKeyAccount] = base64Encode(Bytes(32, 3));
  auto r = resolve(true);
  ASSERT_TRUE(std::holds_alternative<KestKeyReady>(r));
  EXPECT_TRUE(SecureKeyStore::useFileKeychain());
  EXPECT_EQ(countMessagesStartingWith("[SecureKeyStore] Schlüssel im dateibasierten Keychain gefunden"), 1);
  EXPECT_EQ(countMessagesStartingWith("[SecureKeyStore] Data-Protection-Keychain"), 0);
  EXPECT_TRUE(test::runTask(SecureKeyStore::cacheBoxKeyBehindBiometrics(Bytes(32, 1))));
  EXPECT_EQ(keychain.file.count(SecureKeyStore::kVaultBoxKeyAccount), 1u);
}

TEST_F(SecureKeyStoreTest, BiometricCacheNeverThrows) {
  EXPECT_EQ(test::runTask(SecureKeyStore::readBoxKeyWithBiometrics()), std::nullopt);
  ASSERT_TRUE(test::runTask(SecureKeyStore::cacheBoxKeyBehindBiometrics(Bytes(32, 9))));
  EXPECT_EQ(test::runTask(SecureKeyStore::readBoxKeyWithBiometrics()), Bytes(32, 9));

  keychain.dataProtection[SecureKeyStore::kVaultBoxKeyAccount] = base64Encode(Bytes(16, 9));
  EXPECT_EQ(test::runTask(SecureKeyStore::readBoxKeyWithBiometrics()), std::nullopt);
  EXPECT_EQ(keychain.dataProtection.count(SecureKeyStore::kVaultBoxKeyAccount), 0u)
      << "a cached key of the wrong length is deleted";

  keychain.dataProtection[SecureKeyStore::kVaultBoxKeyAccount] = "%%%";
  EXPECT_EQ(test::runTask(SecureKeyStore::readBoxKeyWithBiometrics()), std::nullopt);
  keychain.presenceRefused = true;
  EXPECT_EQ(test::runTask(SecureKeyStore::readBoxKeyWithBiometrics()), std::nullopt);
  EXPECT_FALSE(test::runTask(SecureKeyStore::cacheBoxKeyBehindBiometrics(Bytes(32, 9))));
  EXPECT_NO_THROW(test::runTask(SecureKeyStore::clearCachedBoxKey()));
  // Four of the five reads above returned nothing, but just two are logged as failures.
  EXPECT_EQ(countMessagesStartingWith("[SecureKeyStore] Biometrisches Lesen fehlgeschlagen: "), 2);
  EXPECT_EQ(countMessagesStartingWith("[SecureKeyStore] Zwischenspeicher nicht löschbar: "), 1);
}
