// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include "kest/kest.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/log_service.h"
#include "core/labels.h"
#include "crypto/sodium_provider.h"
#include "storage/fake_keychain.h"
#include "storage/local_vault_service.h"
#include "storage/storage_backend_fakes.h"
#include "storage/storage_service.h"
#include "storage/temp_kest_dir.h"
#include "support/async_test.h"

using namespace varnel;
using varnel::test::errorText;
using varnel::test::FakeKeychain;
using varnel::test::InjectedFailure;
using varnel::test::MemoryBox;
using varnel::test::runTask;

namespace {

namespace sk = settings_key;

constexpr int64_t kDay = 24LL * 3600 * 1'000'000;

// Argon2id at the moderate limits costs about a second and 256 MiB per call; the state machine
// only needs a deterministic stretch of passphrase and salt.
class CheapKdfSodium final : public SodiumProvider {
 public:
  Bytes derivePassphraseKey(std::string_view passphrase, ByteView salt) const override {
    RangeError::checkLength(salt.size(), 16, "salt");
    ++derivations;
    return hmacSha256(salt, asBytes(passphrase));
  }
  mutable int derivations = 0;
};

// The engine's box operations, with failures on demand and a record of the calls that matter
// for ordering.
class FaultyBoxStore final : public VaultBoxStore {
 public:
  class FaultyBox final : public Box {
   public:
    FaultyBox(FaultyBoxStore& store, std::string name, std::unique_ptr<Box> inner)
        : m_store(store), m_name(std::move(name)), m_inner(std::move(inner)) {}
    std::vector<kest::Key> keys() const override { return m_inner->keys(); }
    std::optional<std::string> get(const kest::Key& key) const override {
      return m_inner->get(key);
    }
    void put(kest::Key key, std::string value) override {
      if (++m_store.m_puts == m_store.m_failPutAt) {
        m_store.calls.push_back("failed put " + m_name);
        throw InjectedFailure();
      }
      m_inner->put(std::move(key), std::move(value));
    }
    void clear() override {
      m_store.calls.push_back("clear " + m_name);
      m_inner->clear();
    }
    void flush() override {
      if (m_name == m_store.failFlushOf) throw InjectedFailure();
      m_store.calls.push_back("flush " + m_name);
      m_inner->flush();
    }
    void close() override { m_inner->close(); }

   private:
    FaultyBoxStore& m_store;
    std::string m_name;
    std::unique_ptr<Box> m_inner;
  };

  std::unique_ptr<Box> open(const std::string& name, ByteView key, bool crashRecovery) override {
    calls.push_back("open " + name);
    return std::make_unique<FaultyBox>(*this, name, m_inner->open(name, key, crashRecovery));
  }
  bool exists(const std::string& name) override { return m_inner->exists(name); }
  void deleteFromDisk(const std::string& name) override {
    calls.push_back("delete " + name);
    if (beforeDelete) beforeDelete(name);
    m_inner->deleteFromDisk(name);
  }

  // The n-th put from now (1-based) fails.
  void failPut(int n) { m_failPutAt = m_puts + n; }
  void reset() {
    m_failPutAt = -1;
    failFlushOf.clear();
    beforeDelete = nullptr;
    calls.clear();
  }

  std::string failFlushOf;
  std::function<void(const std::string&)> beforeDelete;
  std::vector<std::string> calls;

 private:
  std::shared_ptr<VaultBoxStore> m_inner = VaultBoxStore::engine();
  int m_puts = 0;
  int m_failPutAt = -1;
};

class LocalVaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_kestDir.init());
    SecureKeyStore::resetForTesting();
    keychain.install();
    LogService::instance().clear();
    restart();
  }
  void TearDown() override {
    if (vault) runTask(vault->lock());
    engine::ChannelRegistry::instance().reset();
  }

  // A new process: what the settings box flushed, the box files on disk, a locked vault.
  void restart() {
    if (vault) runTask(vault->lock());
    settings = std::make_shared<MemoryBox>(disk);
    secure = std::make_shared<SwitchableStorageBackend>();
    vault =
        std::make_unique<LocalVaultService>(settings, sodium, secure, keystoreKey, clock, boxes);
  }

  std::optional<std::string> setting(const char* name) const {
    auto it = settings->live().find(StorageService::settingsKey(name));
    if (it == settings->live().end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> durableSetting(const char* name) const {
    auto it = disk->durable.find(StorageService::settingsKey(name));
    if (it == disk->durable.end()) return std::nullopt;
    return it->second;
  }
  void putEntries(int n) {
    for (int i = 0; i < n; ++i) {
      runTask(
          secure->write("messenger/u1/entry/" + std::to_string(i), "value " + std::to_string(i)));
    }
  }
  // Every entry of putEntries(n) can be read through the secure store.
  ::testing::AssertionResult holdsEntries(int n) {
    auto keys = runTask(secure->listKeys("messenger/u1/entry/"));
    if (keys.size() != static_cast<size_t>(n)) {
      return ::testing::AssertionFailure() << keys.size() << " entries instead of " << n;
    }
    for (int i = 0; i < n; ++i) {
      auto v = runTask(secure->read("messenger/u1/entry/" + std::to_string(i)));
      if (v != "value " + std::to_string(i)) return ::testing::AssertionFailure() << "entry " << i;
    }
    return ::testing::AssertionSuccess();
  }
  bool isLocked() const { return !secure->isAttached() && !vault->currentBoxKey(); }
  static bool boxExists(int64_t generation) {
    return kest::Kest().boxExists(StorageService::secureBoxName(generation));
  }
  static int logged(const std::string& prefix) {
    int n = 0;
    for (const auto& e : LogService::instance().logs()) n += e.message.rfind(prefix, 0) == 0;
    return n;
  }

  test::TempKestDir m_kestDir;
  FakeKeychain keychain;
  Bytes keystoreKey = Bytes(32, 0x11);
  std::shared_ptr<CheapKdfSodium> sodium = std::make_shared<CheapKdfSodium>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FaultyBoxStore> boxes = std::make_shared<FaultyBoxStore>();
  std::shared_ptr<test::Disk> disk = std::make_shared<test::Disk>();
  std::shared_ptr<MemoryBox> settings;
  std::shared_ptr<SwitchableStorageBackend> secure;
  std::unique_ptr<LocalVaultService> vault;
};

}  // namespace

TEST_F(LocalVaultTest, KeystoreKeyUnlockAndLock) {
  EXPECT_TRUE(isLocked());
  EXPECT_THROW(runTask(secure->write("messenger/u1/a", "1")), VaultLockedError);

  runTask(vault->unlockWithKeystoreKey());
  EXPECT_TRUE(secure->isAttached());
  EXPECT_EQ(vault->currentBoxKey(), keystoreKey);
  EXPECT_EQ(runTask(vault->activeGeneration()), 0);
  putEntries(3);
  runTask(settings->write(StorageService::settingsKey(sk::kThemeMode), "dark"));

  runTask(vault->lock());
  EXPECT_TRUE(isLocked());
  EXPECT_EQ(logged("[Vault] Gesperrt"), 1);
  EXPECT_EQ(runTask(secure->read("messenger/u1/entry/0")), std::nullopt);
  EXPECT_TRUE(runTask(secure->listKeys("")).empty());
  EXPECT_THROW(runTask(secure->write("messenger/u1/a", "1")), VaultLockedError);
  EXPECT_THROW(runTask(secure->flush()), VaultLockedError);
  EXPECT_EQ(setting(sk::kThemeMode), "dark") << "settings stay readable while locked";

  // The box is the generation-0 box under the keystore key.
  auto box = kest::Kest().openBox<std::string>("messenger_secure_0",
                                               std::make_shared<kest::KestAesCipher>(keystoreKey));
  EXPECT_EQ(box->get(kest::Key(std::string("messenger/u1/entry/2"))), "value 2");
  box->close();

  runTask(vault->unlockWithKeystoreKey());
  EXPECT_TRUE(holdsEntries(3));
}

TEST_F(LocalVaultTest, PassphraseUnlockReKeysByGenerations) {
  runTask(vault->unlockWithKeystoreKey());
  putEntries(4);
  runTask(vault->enablePassphrase("correct horse", false, 10));

  // Generation 0 under the keystore key became generation 1 under the derived key.
  EXPECT_EQ(runTask(vault->activeGeneration()), 1);
  EXPECT_EQ(setting(sk::kSecureBoxGeneration), "1");
  EXPECT_FALSE(boxExists(0));
  EXPECT_TRUE(boxExists(1));
  ASSERT_TRUE(vault->currentBoxKey());
  const Bytes boxKey = *vault->currentBoxKey();
  EXPECT_NE(boxKey, keystoreKey);
  EXPECT_TRUE(holdsEntries(4));
  EXPECT_TRUE(runTask(vault->hasPassphrase()));
  EXPECT_EQ(base64Decode(*setting(sk::kVaultSalt)).size(), 16u);
  EXPECT_EQ(base64Decode(*setting(sk::kVaultVerifierNonce)).size(), 8u);
  const Bytes verifier = base64Decode(*setting(sk::kVaultVerifier));
  EXPECT_EQ(verifier.size(), 35u);
  EXPECT_EQ(sodium->aeadDecrypt(verifier, base64Decode(*setting(sk::kVaultVerifierNonce)), boxKey),
            toBytes(labels::kVaultVerifierText));
  EXPECT_EQ(
      vault->deriveBoxKey(keystoreKey, "correct horse", base64Decode(*setting(sk::kVaultSalt))),
      boxKey);
  EXPECT_EQ(logged("[Vault] Umschlüsseln: messenger_secure_0 → messenger_secure_1"), 1);
  EXPECT_EQ(logged("[Vault] Umschlüsseln abgeschlossen (4 Einträge)"), 1);
  EXPECT_EQ(logged("[Vault] Passphrase aktiv, Bestand umgeschlüsselt"), 1);

  runTask(vault->lock());
  EXPECT_THROW(kest::Kest().openBox<std::string>(
                   "messenger_secure_1", std::make_shared<kest::KestAesCipher>(keystoreKey), false),
               kest::KestError);
  EXPECT_EQ(errorText<StateError>(vault->unlockWithKeystoreKey()),
            "Dieser Tresor muss mit seiner Passphrase entsperrt werden");

  // A wrong passphrase writes nothing and opens nothing.
  clock->advanceSeconds(60);
  const auto verifiedAt = setting(sk::kVaultLastVerified);
  const int stepsBefore = settings->steps();
  EXPECT_FALSE(runTask(vault->unlock("correct horsf", false)));
  EXPECT_TRUE(isLocked());
  EXPECT_EQ(settings->steps(), stepsBefore);
  EXPECT_EQ(setting(sk::kVaultLastVerified), verifiedAt);

  // A restart keeps what the re-key flushed.
  restart();
  EXPECT_TRUE(runTask(vault->unlock("correct horse", false)));
  EXPECT_EQ(vault->currentBoxKey(), boxKey);
  EXPECT_TRUE(holdsEntries(4));
  EXPECT_EQ(StorageService::decodeTime(setting(sk::kVaultLastVerified)), clock->nowMicros());

  // A change checks the old passphrase first, then moves on to generation 2.
  EXPECT_FALSE(runTask(vault->changePassphrase("not it at all", "battery staple", false, 10)));
  EXPECT_EQ(runTask(vault->activeGeneration()), 1);
  EXPECT_TRUE(runTask(vault->changePassphrase("correct horse", "battery staple", false, 10)));
  EXPECT_EQ(runTask(vault->activeGeneration()), 2);
  EXPECT_FALSE(boxExists(1));
  EXPECT_TRUE(boxExists(2));
  EXPECT_TRUE(holdsEntries(4));

  restart();
  EXPECT_FALSE(runTask(vault->unlock("correct horse", false)));
  EXPECT_TRUE(runTask(vault->unlock("battery staple", false)));
  EXPECT_TRUE(holdsEntries(4));
}

TEST_F(LocalVaultTest, NewGenerationAndPassphraseDataAreOnDiskBeforeTheOldBoxGoes) {
  runTask(vault->unlockWithKeystoreKey());
  putEntries(2);
  std::map<std::string, std::string> durableAtDelete;
  boxes->beforeDelete = [&](const std::string& name) {
    if (name == "messenger_secure_0") durableAtDelete = disk->durable;
  };
  runTask(vault->enablePassphrase("correct horse", false, 8));

  auto at = [&](const char* name) -> std::optional<std::string> {
    auto it = durableAtDelete.find(StorageService::settingsKey(name));
    if (it == durableAtDelete.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(at(sk::kSecureBoxGeneration), "1");
  for (const char* name : {sk::kVaultSalt, sk::kVaultVerifierNonce, sk::kVaultVerifier}) {
    EXPECT_TRUE(at(name)) << name;
    EXPECT_EQ(at(name), setting(name)) << name;
  }
  const auto& calls = boxes->calls;
  auto pos = [&](const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) - calls.begin();
  };
  EXPECT_LT(pos("flush messenger_secure_1"), pos("delete messenger_secure_0"));
  EXPECT_LT(pos("delete messenger_secure_0"), static_cast<long>(calls.size()));
}

TEST_F(LocalVaultTest, AReKeyThatFailsMidwayLeavesTheVaultOpeningAsBefore) {
  struct Case {
    const char* name;
    std::function<void(FaultyBoxStore&, MemoryBox&)> inject;
  } cases[] = {
      {"third copied entry", [](FaultyBoxStore& b, MemoryBox&) { b.failPut(3); }},
      {"flush of the new box",
       [](FaultyBoxStore& b, MemoryBox&) { b.failFlushOf = "messenger_secure_1"; }},
      // The switch record (passphrase data and generation in one write) goes in, then the
      // flush fails.
      {"settings flush at the switch", [](FaultyBoxStore&, MemoryBox& s) { s.failAtStep(2); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh installation for each case.
    runTask(vault->lock());
    vault.reset();
    for (int g = 0; g < 3; ++g) kest::Kest().deleteBoxFromDisk(StorageService::secureBoxName(g));
    disk->durable.clear();
    boxes->reset();
    restart();

    runTask(vault->unlockWithKeystoreKey());
    putEntries(5);
    c.inject(*boxes, *settings);
    EXPECT_THROW(runTask(vault->enablePassphrase("correct horse", false, 8)), InjectedFailure);
    boxes->reset();
    EXPECT_TRUE(isLocked()) << "a failed re-key leaves the vault locked";
    EXPECT_TRUE(boxExists(0)) << "the old box is intact";

    // Whatever reached the settings, the vault opens as before: after the failure and after a
    // restart that keeps only what was flushed.
    if (std::string(c.name) != "settings flush at the switch") {
      EXPECT_FALSE(runTask(vault->hasPassphrase()));
      EXPECT_EQ(runTask(vault->activeGeneration()), 0);
      runTask(vault->unlockWithKeystoreKey());
      EXPECT_TRUE(holdsEntries(5));
    }
    restart();
    EXPECT_FALSE(runTask(vault->hasPassphrase()));
    EXPECT_EQ(runTask(vault->activeGeneration()), 0);
    runTask(vault->unlockWithKeystoreKey());
    EXPECT_TRUE(holdsEntries(5));

    // The next re-key (another key: every passphrase gets a fresh salt) clears the leftover.
    runTask(vault->enablePassphrase("battery staple", false, 8));
    EXPECT_EQ(runTask(vault->activeGeneration()), 1);
    EXPECT_TRUE(holdsEntries(5));
    restart();
    EXPECT_TRUE(runTask(vault->unlock("battery staple", false)));
    EXPECT_TRUE(holdsEntries(5));
  }
}

TEST_F(LocalVaultTest, AFailedPassphraseChangeKeepsTheOldPassphrase) {
  runTask(vault->unlockWithKeystoreKey());
  putEntries(3);
  runTask(vault->enablePassphrase("correct horse", false, 8));
  boxes->failPut(2);
  EXPECT_THROW(runTask(vault->changePassphrase("correct horse", "battery staple", false, 8)),
               InjectedFailure);
  EXPECT_TRUE(isLocked());
  EXPECT_EQ(runTask(vault->activeGeneration()), 1);
  EXPECT_FALSE(runTask(vault->unlock("battery staple", false)));
  EXPECT_TRUE(runTask(vault->unlock("correct horse", false)));
  EXPECT_TRUE(holdsEntries(3));
}

TEST_F(LocalVaultTest, ShortPassphrasesAreRefusedBeforeAnythingChanges) {
  struct Case {
    std::string passphrase;
    int64_t minLength;
    std::string error;  // empty: accepted
  } cases[] = {
      {"1234567", 5, "Passphrase muss mindestens 8 Zeichen haben"},
      {"12345678", 5, ""},
      {"12345678901", 12, "Passphrase muss mindestens 12 Zeichen haben"},
      {"123456789012", 12, ""},
      {"😀😀😀😀😀😀😀😀", 8, ""},  // 32 bytes, 8 code points
      {"😀😀😀😀😀😀😀", 8, "Passphrase muss mindestens 8 Zeichen haben"},
      {"äöüßäöü", 8, "Passphrase muss mindestens 8 Zeichen haben"},
  };
  for (const auto& c : cases) {
    const int before = settings->steps();
    const std::string got =
        errorText<ArgumentError>(vault->setUpPassphrase(keystoreKey, c.passphrase, c.minLength));
    EXPECT_EQ(got, c.error.empty() ? "<no error>" : c.error) << c.passphrase;
    if (!c.error.empty()) EXPECT_EQ(settings->steps(), before) << c.passphrase;
  }

  runTask(vault->clearPassphrase());
  runTask(vault->unlockWithKeystoreKey());
  putEntries(1);
  EXPECT_EQ(errorText<ArgumentError>(vault->enablePassphrase("short", false, 10)),
            "Passphrase muss mindestens 10 Zeichen haben");
  EXPECT_TRUE(secure->isAttached()) << "nothing is detached for a refused passphrase";
  EXPECT_FALSE(runTask(vault->hasPassphrase()));
  EXPECT_EQ(runTask(vault->activeGeneration()), 0);
  EXPECT_TRUE(holdsEntries(1));
}

TEST_F(LocalVaultTest, DamagedPassphraseData) {
  runTask(vault->setUpPassphrase(keystoreKey, "correct horse", 8));
  const std::string salt = *setting(sk::kVaultSalt);
  const std::string nonce = *setting(sk::kVaultVerifierNonce);
  const std::string verifier = *setting(sk::kVaultVerifier);
  auto put = [&](const char* name, std::string v) {
    runTask(settings->write(StorageService::settingsKey(name), std::move(v)));
  };
  auto unlockGivesKey = [&] {
    return runTask(vault->unlockWithPassphrase(keystoreKey, "correct horse")).has_value();
  };
  EXPECT_TRUE(unlockGivesKey());

  put(sk::kVaultVerifier, "%%%");
  EXPECT_FALSE(unlockGivesKey());
  put(sk::kVaultVerifier, base64Encode(Bytes(35, 1)));
  EXPECT_FALSE(unlockGivesKey());
  put(sk::kVaultVerifier, verifier);
  put(sk::kVaultVerifierNonce, base64Encode(Bytes(12, 0)));
  EXPECT_FALSE(unlockGivesKey());
  put(sk::kVaultVerifierNonce, nonce);
  put(sk::kVaultSalt, "not base64");
  EXPECT_THROW(runTask(vault->unlockWithPassphrase(keystoreKey, "correct horse")), FormatError);
  put(sk::kVaultSalt, salt);
  EXPECT_TRUE(unlockGivesKey());

  runTask(settings->remove(StorageService::settingsKey(sk::kVaultSalt)));
  EXPECT_FALSE(unlockGivesKey());
  EXPECT_EQ(logged("[Vault] Keine Passphrase eingerichtet"), 1);
}

TEST_F(LocalVaultTest, PassphraseRevalidationAfterSevenDays) {
  const int64_t now = clock->nowMicros();
  struct Case {
    const char* label;
    std::optional<std::string> stored;
    bool expected;
  } cases[] = {
      {"nothing stored", std::nullopt, true},
      {"not a time", std::string("yesterday"), true},
      {"one second ahead", StorageService::encodeTime(now + 1'000'000), true},
      {"just now", StorageService::encodeTime(now), false},
      {"exactly seven days", StorageService::encodeTime(now - 7 * kDay), false},
      {"seven days and a microsecond", StorageService::encodeTime(now - 7 * kDay - 1), true},
  };
  for (const auto& c : cases) {
    const std::string key = StorageService::settingsKey(sk::kVaultLastVerified);
    if (c.stored) {
      runTask(settings->write(key, *c.stored));
    } else {
      runTask(settings->remove(key));
    }
    EXPECT_EQ(runTask(vault->needsPassphraseRevalidation()), c.expected) << c.label;
  }
  runTask(vault->markPassphraseVerified());
  EXPECT_FALSE(runTask(vault->needsPassphraseRevalidation()));
}

TEST_F(LocalVaultTest, BiometricGate) {
  runTask(vault->unlockWithKeystoreKey());
  putEntries(2);
  EXPECT_TRUE(runTask(vault->armBiometricGate()));
  EXPECT_EQ(setting(sk::kVaultBiometricArmed), "true");
  EXPECT_EQ(keychain.dataProtection[SecureKeyStore::kVaultBoxKeyAccount],
            base64Encode(keystoreKey));

  runTask(vault->lock());
  // Armed already: true without a write, even while locked.
  const int before = settings->steps();
  const size_t keychainCalls = keychain.calls.size();
  EXPECT_TRUE(runTask(vault->armBiometricGate()));
  EXPECT_EQ(settings->steps(), before);
  EXPECT_EQ(keychain.calls.size(), keychainCalls);

  EXPECT_TRUE(runTask(vault->unlockWithBiometrics()));
  EXPECT_EQ(vault->currentBoxKey(), keystoreKey);
  EXPECT_TRUE(holdsEntries(2));

  runTask(vault->lock());
  keychain.presenceRefused = true;
  EXPECT_FALSE(runTask(vault->unlockWithBiometrics()));
  EXPECT_TRUE(isLocked());
  keychain.presenceRefused = false;

  // Locked and not armed: nothing to cache.
  runTask(settings->remove(StorageService::settingsKey(sk::kVaultBiometricArmed)));
  EXPECT_FALSE(runTask(vault->armBiometricGate()));
  // A failed caching leaves the gate unarmed.
  runTask(vault->unlockWithKeystoreKey());
  keychain.writeFails = true;
  EXPECT_FALSE(runTask(vault->armBiometricGate()));
  EXPECT_EQ(setting(sk::kVaultBiometricArmed), std::nullopt);
}

TEST_F(LocalVaultTest, PassphraseUnlockCachesTheBoxKeyForBiometrics) {
  runTask(vault->unlockWithKeystoreKey());
  putEntries(2);
  runTask(vault->enablePassphrase("correct horse", true, 8));
  const Bytes boxKey = *vault->currentBoxKey();
  EXPECT_EQ(keychain.dataProtection[SecureKeyStore::kVaultBoxKeyAccount], base64Encode(boxKey));
  EXPECT_EQ(setting(sk::kVaultBiometricArmed), "true");

  restart();
  EXPECT_TRUE(runTask(vault->unlockWithBiometrics()));
  EXPECT_EQ(vault->currentBoxKey(), boxKey);
  EXPECT_TRUE(holdsEntries(2));

  // Strict mode drops the cache.
  EXPECT_TRUE(runTask(vault->changePassphrase("correct horse", "battery staple", false, 8)));
  EXPECT_EQ(keychain.dataProtection.count(SecureKeyStore::kVaultBoxKeyAccount), 0u);
  EXPECT_EQ(setting(sk::kVaultBiometricArmed), std::nullopt);
  runTask(vault->lock());
  EXPECT_FALSE(runTask(vault->unlockWithBiometrics()));

  // A later passphrase unlock that asks for caching arms the gate again.
  EXPECT_TRUE(runTask(vault->unlock("battery staple", true)));
  EXPECT_EQ(setting(sk::kVaultBiometricArmed), "true");
  runTask(vault->lock());
  EXPECT_TRUE(runTask(vault->unlockWithBiometrics()));
  EXPECT_TRUE(holdsEntries(2));
}

TEST_F(LocalVaultTest, BiometricUnlockRefusesAKeyThatDoesNotOpenTheBox) {
  // Without a passphrase the box key is the keystore key.
  keychain.dataProtection[SecureKeyStore::kVaultBoxKeyAccount] = base64Encode(Bytes(32, 0x77));
  EXPECT_FALSE(runTask(vault->unlockWithBiometrics()));
  EXPECT_TRUE(isLocked());
  EXPECT_FALSE(boxExists(0)) << "the empty box was not even opened";

  // With a passphrase the verifier decides: the keystore key is no longer the box key.
  runTask(vault->unlockWithKeystoreKey());
  putEntries(2);
  runTask(vault->enablePassphrase("correct horse", false, 8));
  runTask(vault->lock());
  keychain.dataProtection[SecureKeyStore::kVaultBoxKeyAccount] = base64Encode(keystoreKey);
  EXPECT_FALSE(runTask(vault->unlockWithBiometrics()));
  EXPECT_TRUE(isLocked());
  EXPECT_EQ(logged("[Vault] Biometrisch hinterlegter Schlüssel passt nicht zu diesem Tresor"), 2);

  // The right key, but a box that no longer opens: refused, the file left as it is.
  EXPECT_TRUE(runTask(vault->unlock("correct horse", true)));
  runTask(vault->lock());
  const std::string file = m_kestDir.path() + "/messenger_secure_1.kest";
  ASSERT_TRUE(std::filesystem::exists(file));
  { std::ofstream(file, std::ios::binary | std::ios::trunc) << "damaged beyond repair"; }
  EXPECT_FALSE(runTask(vault->unlockWithBiometrics()));
  EXPECT_TRUE(isLocked());
  EXPECT_EQ(std::filesystem::file_size(file), std::string("damaged beyond repair").size());
}

TEST_F(LocalVaultTest, DiscardStartsAnEmptyBoxOfTheSameGeneration) {
  runTask(vault->unlockWithKeystoreKey());
  putEntries(3);
  runTask(vault->enablePassphrase("correct horse", true, 8));
  ASSERT_EQ(runTask(vault->activeGeneration()), 1);

  runTask(vault->discardLocalData());
  EXPECT_TRUE(isLocked());
  EXPECT_FALSE(boxExists(1));
  for (const char* name : {sk::kVaultSalt, sk::kVaultVerifier, sk::kVaultVerifierNonce,
                           sk::kVaultLastVerified, sk::kVaultBiometricArmed}) {
    EXPECT_EQ(setting(name), std::nullopt) << name;
  }
  EXPECT_EQ(keychain.dataProtection.count(SecureKeyStore::kVaultBoxKeyAccount), 0u);
  EXPECT_EQ(runTask(vault->activeGeneration()), 1);
  EXPECT_EQ(logged("[Vault] Lokaler Bestand auf Wunsch verworfen"), 1);

  runTask(vault->unlockWithKeystoreKey());
  EXPECT_TRUE(holdsEntries(0));
  runTask(secure->write("messenger/u1/fresh", "start"));
  runTask(vault->lock());
  EXPECT_TRUE(boxExists(1));
  runTask(vault->unlockWithKeystoreKey());
  EXPECT_EQ(runTask(secure->read("messenger/u1/fresh")), "start");
}

TEST_F(LocalVaultTest, DiscardWithAStaleCachedKeyNeverOpensTheNewBoxUnderIt) {
  runTask(vault->unlockWithKeystoreKey());
  runTask(vault->enablePassphrase("correct horse", true, 8));
  keychain.deleteFails = true;  // the cached passphrase key survives the discard
  runTask(vault->discardLocalData());
  ASSERT_EQ(keychain.dataProtection.count(SecureKeyStore::kVaultBoxKeyAccount), 1u);
  keychain.deleteFails = false;

  EXPECT_FALSE(runTask(vault->unlockWithBiometrics()));
  runTask(vault->unlockWithKeystoreKey());
  runTask(secure->write("messenger/u1/fresh", "start"));
  runTask(settings->flush());
  restart();
  runTask(vault->unlockWithKeystoreKey());
  EXPECT_EQ(runTask(secure->read("messenger/u1/fresh")), "start");
}

TEST_F(LocalVaultTest, LegacyBoxMovesIntoTheNewBoxesThenDisappears) {
  {
    auto legacy = kest::Kest().openBox<std::string>(
        LocalVaultService::kLegacyBoxName, std::make_shared<kest::KestAesCipher>(keystoreKey));
    legacy->put(kest::Key(std::string("messenger/settings/theme_mode")), "dark");
    legacy->put(kest::Key(std::string("messenger/u1/identity")), "keys");
    legacy->put(kest::Key(std::string("messenger/u1/sessions/u2/d1")), "session");
    legacy->close();
  }
  // A wrong key: the open fails before anything is copied, and the box stays.
  EXPECT_THROW(runTask(vault->migrateLegacyBoxIfPresent(secure, Bytes(32, 0x99))), kest::KestError);
  EXPECT_TRUE(kest::Kest().boxExists(LocalVaultService::kLegacyBoxName));
  EXPECT_EQ(setting(sk::kThemeMode), std::nullopt);

  // Locked: the first user entry fails and the box stays for the next attempt.
  EXPECT_THROW(runTask(vault->migrateLegacyBoxIfPresent(secure)), VaultLockedError);
  EXPECT_TRUE(kest::Kest().boxExists(LocalVaultService::kLegacyBoxName));

  // Unlocked (a store whose flushes can be watched stands in for the secure box).
  auto userBox = std::make_shared<MemoryBox>();
  auto userStore = std::make_shared<SwitchableStorageBackend>();
  runTask(userStore->attach(userBox));
  std::map<std::string, std::string> settingsAtDelete, userAtDelete;
  boxes->beforeDelete = [&](const std::string& name) {
    if (name != LocalVaultService::kLegacyBoxName) return;
    settingsAtDelete = disk->durable;
    userAtDelete = userBox->disk()->durable;
  };
  runTask(vault->migrateLegacyBoxIfPresent(userStore));
  EXPECT_FALSE(kest::Kest().boxExists(LocalVaultService::kLegacyBoxName));
  EXPECT_EQ(settingsAtDelete[StorageService::settingsKey(sk::kThemeMode)], "dark");
  EXPECT_EQ(userAtDelete.size(), 2u);
  EXPECT_EQ(userAtDelete["messenger/u1/identity"], "keys");
  EXPECT_EQ(userAtDelete["messenger/u1/sessions/u2/d1"], "session");
  EXPECT_EQ(userBox->live().count("messenger/settings/theme_mode"), 0u);
  EXPECT_EQ(
      logged("[Vault] Migration abgeschlossen: 1 Einstellungen, 2 Nutzer-Einträge übernommen"), 1);

  // Nothing left to do.
  LogService::instance().clear();
  runTask(vault->migrateLegacyBoxIfPresent(userStore));
  EXPECT_TRUE(LogService::instance().logs().empty());
}

// One pass through the real Argon2id at the moderate limits.
TEST(LocalVaultRealKdfTest, PassphraseDerivationRecognisesOnlyTheRightPassphrase) {
  test::TempKestDir dir;
  ASSERT_TRUE(dir.init());
  auto settings = std::make_shared<MemoryBox>();
  auto sodium = std::make_shared<SodiumProvider>();
  LocalVaultService vault(settings, sodium, std::make_shared<SwitchableStorageBackend>(),
                          Bytes(32, 0x42), std::make_shared<FakeClock>());
  const Bytes boxKey = runTask(vault.setUpPassphrase(Bytes(32, 0x42), "Tr0ub4dor&3 ✓", 10));
  EXPECT_EQ(boxKey.size(), 32u);
  EXPECT_EQ(runTask(vault.unlockWithPassphrase(Bytes(32, 0x42), "Tr0ub4dor&3 ✓")), boxKey);
  EXPECT_EQ(runTask(vault.unlockWithPassphrase(Bytes(32, 0x42), "Tr0ub4dor&3 x")), std::nullopt);
}
