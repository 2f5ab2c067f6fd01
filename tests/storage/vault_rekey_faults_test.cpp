// The vault's re-key against the real encrypted box store on disk: one failing write or
// deletion at every step of enabling, changing and removing a passphrase, then a restart; a
// child killed at random points while it changes the passphrase over and over; a vault written
// by the earlier one-setting-at-a-time code; a retried legacy migration; and a lock that comes
// in while an unlock or a re-key waits.
//
// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include "kest/kest.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "core/async/async.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/log_service.h"
#include "core/labels.h"
#include "crypto/sodium_provider.h"
#include "storage/fake_keychain.h"
#include "storage/kest_storage.h"
#include "storage/local_vault_service.h"
#include "storage/storage_backend_fakes.h"
#include "storage/storage_service.h"
#include "storage/temp_kest_dir.h"
#include "support/async_test.h"
#include "support/forwarding_box.h"

using namespace varnel;
using varnel::test::FakeKeychain;
using varnel::test::InjectedFailure;
using varnel::test::errorText;
using varnel::test::runTask;

namespace {

namespace sk = settings_key;

using Values = std::map<std::string, std::string>;

// The Argon2id stretch replaced by a keyed hash: the re-key logic is what is under test.
class CheapKdfSodium final : public SodiumProvider {
 public:
  Bytes derivePassphraseKey(std::string_view passphrase, ByteView salt) const override {
    RangeError::checkLength(salt.size(), 16, "salt");
    return hmacSha256(salt, asBytes(passphrase));
  }
};

// Failures shared by the settings store and the box operations of one "process".
struct Faults {
  int settingsChanges = 0;  // writes, removes and flushes of the settings box so far
  int deletions = 0;        // box deletions so far
  int failSettingsAt = -1;  // that change fails
  int failDeletionAt = -1;  // that deletion fails
  bool crash = false;       // from the failing one on, every change fails (the process died)
  bool yieldReads = false;  // settings reads finish on a later turn of the event loop
  bool dead = false;

  void change() {
    ++settingsChanges;
    if (dead || settingsChanges == failSettingsAt) {
      dead = crash;
      throw InjectedFailure();
    }
  }
  void deletion() {
    ++deletions;
    if (dead || deletions == failDeletionAt) {
      dead = crash;
      throw InjectedFailure();
    }
  }
};

// The real settings box. A failing change throws before it reaches the engine, the way the
// engine's own failed append leaves neither bytes in the file nor an entry in the index; a
// failing flush leaves what was written in the file, as a failed fsync leaves it in the page
// cache for the next process.
class FaultySettings final : public test::ForwardingBox {
 public:
  FaultySettings(std::shared_ptr<KestStorage> inner, std::shared_ptr<Faults> faults)
      : ForwardingBox(std::move(inner)), m_faults(std::move(faults)) {}
  Task<std::optional<std::string>> read(std::string key) override {
    if (m_faults->yieldReads) co_await async::delay(1);
    co_return co_await inner().read(std::move(key));
  }
  Task<void> write(std::string key, std::string value) override {
    m_faults->change();
    co_await inner().write(std::move(key), std::move(value));
  }
  Task<void> remove(std::string key) override {
    m_faults->change();
    co_await inner().remove(std::move(key));
  }
  Task<void> flush() override {
    m_faults->change();
    co_await inner().flush();
  }

 private:
  std::shared_ptr<Faults> m_faults;
};

class FaultyBoxes final : public VaultBoxStore {
 public:
  explicit FaultyBoxes(std::shared_ptr<Faults> faults) : m_faults(std::move(faults)) {}
  std::unique_ptr<Box> open(const std::string& name, ByteView key, bool crashRecovery) override {
    return m_inner->open(name, key, crashRecovery);
  }
  bool exists(const std::string& name) override { return m_inner->exists(name); }
  void deleteFromDisk(const std::string& name) override {
    m_faults->deletion();
    m_inner->deleteFromDisk(name);
  }

 private:
  std::shared_ptr<VaultBoxStore> m_inner = VaultBoxStore::engine();
  std::shared_ptr<Faults> m_faults;
};

const Bytes kKeystoreKey(32, 0x5a);
constexpr const char* kUserPrefix = "messenger/u1/";

// One process's service objects over the folder.
struct Process {
  std::shared_ptr<Faults> faults = std::make_shared<Faults>();
  std::shared_ptr<KestStorage> settingsBox =
      std::make_shared<KestStorage>("messenger_prefs", kKeystoreKey);
  std::shared_ptr<FaultySettings> settings = std::make_shared<FaultySettings>(settingsBox, faults);
  std::shared_ptr<SwitchableStorageBackend> secure = std::make_shared<SwitchableStorageBackend>();
  std::unique_ptr<LocalVaultService> vault = std::make_unique<LocalVaultService>(
      settings, std::make_shared<CheapKdfSodium>(), secure, kKeystoreKey,
      std::make_shared<FakeClock>(), std::make_shared<FaultyBoxes>(faults));

  // Ends the process: nothing stays open in the engine for the next one.
  ~Process() {
    try {
      runTask(vault->lock());
    } catch (const std::exception&) {
    }
    runTask(settingsBox->close());
  }

  Values read() {
    Values out;
    for (const auto& key : runTask(secure->listKeys(kUserPrefix))) {
      out[key] = runTask(secure->read(key)).value_or("<gone>");
    }
    return out;
  }
  void write(const Values& values) {
    for (const auto& [k, v] : values) runTask(secure->write(k, v));
    runTask(secure->flush());
  }
};

Values sampleValues(int n) {
  Values v;
  for (int i = 0; i < n; ++i) {
    v[std::string(kUserPrefix) + "entry/" + std::to_string(i)] =
        "value " + std::to_string(i) + std::string(static_cast<size_t>(i % 7) * 10, '*');
  }
  return v;
}

// A configuration: the keystore key alone (empty passphrase) or a passphrase.
bool opensWith(Process& p, const std::string& passphrase) {
  try {
    if (passphrase.empty()) {
      runTask(p.vault->unlockWithKeystoreKey());
      return p.secure->isAttached();
    }
    return runTask(p.vault->unlock(passphrase, false)) && p.secure->isAttached();
  } catch (const std::exception&) {
    return false;
  }
}

// Generation boxes on disk besides the active one, and which of them open under the keystore
// key with something in them.
std::vector<int64_t> otherGenerations(int64_t active, std::vector<int64_t>* readable = nullptr) {
  std::vector<int64_t> found;
  for (int64_t g = 0; g <= active + 2; ++g) {
    const std::string name = StorageService::secureBoxName(g);
    if (g == active || !kest::Kest().boxExists(name)) continue;
    found.push_back(g);
    if (!readable) continue;
    try {
      auto box = kest::Kest().openBox<std::string>(
          name, std::make_shared<kest::KestAesCipher>(kKeystoreKey), false);
      const bool any = !box->keys().empty();
      box->close();
      if (any) readable->push_back(g);
    } catch (const std::exception&) {
    }
  }
  return found;
}

// Bytes waiting in the pipe, read without blocking.
int drainPipe(int fd) {
  int total = 0;
  char buffer[256];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return total;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return total;
    total += static_cast<int>(n);
  }
}

class VaultFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_dir.init());
    SecureKeyStore::resetForTesting();
    keychain.install();
    LogService::instance().clear();
  }
  void TearDown() override { engine::ChannelRegistry::instance().reset(); }

  // Empties the folder between cases.
  void wipe() {
    for (int64_t g = 0; g < 8; ++g) kest::Kest().deleteBoxFromDisk(StorageService::secureBoxName(g));
    kest::Kest().deleteBoxFromDisk("messenger_prefs");
    kest::Kest().deleteBoxFromDisk(LocalVaultService::kLegacyBoxName);
  }

  test::TempKestDir m_dir;
  FakeKeychain keychain;
};

struct Operation {
  const char* name;
  std::string oldPassphrase;  // empty: the keystore key
  std::string newPassphrase;
  std::function<void(Process&)> run;
};

const std::string kOld = "old passphrase";
const std::string kNew = "new passphrase";

std::vector<Operation> operations() {
  return {
      {"enable", "", kNew, [](Process& p) { runTask(p.vault->enablePassphrase(kNew, false, 8)); }},
      {"change", kOld, kNew,
       [](Process& p) {
         if (!runTask(p.vault->changePassphrase(kOld, kNew, false, 8))) {
           throw std::runtime_error("old passphrase refused");
         }
       }},
      {"disable", kOld, "",
       [](Process& p) {
         if (!runTask(p.vault->disablePassphrase(kOld))) {
           throw std::runtime_error("passphrase refused");
         }
       }},
  };
}

}  // namespace

// For every settings change and every deletion of each operation: that one fails (or the
// process dies there), the process restarts, and exactly one configuration opens with all
// data. A failed deletion after the switch does not fail the operation, and the next unlock
// deletes the leftover.
TEST_F(VaultFolder, EveryFailingWriteOfASwitchLeavesExactlyOneConfigurationOpening) {
  const Values data = sampleValues(12);
  std::ostringstream table;
  table << "operation | fault | at | operation result | opens after restart | data\n";
  int rows = 0;

  for (const auto& op : operations()) {
    // Sets up the starting state and returns the counts of the operation when nothing fails.
    auto prepare = [&] {
      wipe();
      Process p;
      runTask(p.vault->unlockWithKeystoreKey());
      p.write(data);
      if (!op.oldPassphrase.empty()) runTask(p.vault->enablePassphrase(op.oldPassphrase, false, 8));
      EXPECT_EQ(p.read(), data);
    };
    auto runOperation = [&](Process& p) {
      EXPECT_TRUE(opensWith(p, op.oldPassphrase));
      p.faults->settingsChanges = 0;
      p.faults->deletions = 0;
    };
    int changes = 0, deletions = 0;
    {
      prepare();
      Process p;
      runOperation(p);
      op.run(p);
      changes = p.faults->settingsChanges;
      deletions = p.faults->deletions;
    }
    ASSERT_GT(changes, 0) << op.name;
    ASSERT_GT(deletions, 0) << op.name;

    struct Fault {
      const char* kind;
      bool deletion;
      bool crash;
      int count;
    } faults[] = {{"settings write fails", false, false, changes},
                  {"process dies at settings write", false, true, changes},
                  {"deletion fails", true, false, deletions},
                  {"process dies at deletion", true, true, deletions}};
    for (const auto& fault : faults) {
      for (int at = 1; at <= fault.count; ++at) {
        SCOPED_TRACE(std::string(op.name) + ", " + fault.kind + " " + std::to_string(at));
        prepare();
        std::string result = "ok";
        {
          Process p;
          runOperation(p);
          (fault.deletion ? p.faults->failDeletionAt : p.faults->failSettingsAt) = at;
          p.faults->crash = fault.crash;
          try {
            op.run(p);
          } catch (const InjectedFailure&) {
            result = "failed";
          }
          // Failed before anything was detached it stays unlocked; after, it stays locked.
          EXPECT_EQ(p.secure->isAttached(), p.vault->currentBoxKey().has_value());
          if (fault.deletion && !fault.crash) {
            EXPECT_EQ(result, "ok") << "a failed deletion after the switch is no failed re-key";
          }
        }

        std::string opens;
        Values seen;
        {
          Process p;
          const bool oldOpens = opensWith(p, op.oldPassphrase);
          if (oldOpens) seen = p.read();
          runTask(p.vault->lock());
          const bool newOpens = opensWith(p, op.newPassphrase);
          if (newOpens) seen = p.read();
          EXPECT_NE(oldOpens, newOpens) << "exactly one configuration opens";
          opens = oldOpens ? "old" : newOpens ? "new" : "none";
          if (result == "ok" && !fault.crash) {
            EXPECT_EQ(opens, "new");
          }
          // The unlock deleted whatever generation is not the active one.
          EXPECT_TRUE(otherGenerations(runTask(p.vault->activeGeneration())).empty());
        }
        EXPECT_EQ(seen, data);
        table << op.name << " | " << fault.kind << " | " << at << " | " << result << " | "
              << opens << " | " << (seen == data ? "equal" : "DIFFERENT") << "\n";
        ++rows;
      }
    }
  }
  std::cout << table.str() << rows << " rows\n";
}

// The settings as the earlier code left them (five separate settings, no switch record) keep
// opening the vault, and the next change goes through the new switch.
TEST_F(VaultFolder, AVaultWrittenSettingBySettingStillUnlocks) {
  const Values data = sampleValues(5);
  CheapKdfSodium sodium;
  sodium.init();
  const Bytes salt(16, 0x21);
  const Bytes nonce(8, 0x07);
  Bytes boxKey;
  {
    Process p;
    boxKey = p.vault->deriveBoxKey(kKeystoreKey, kOld, salt);
    auto write = [&](const char* name, std::string v) {
      runTask(p.settingsBox->write(StorageService::settingsKey(name), std::move(v)));
    };
    write(sk::kVaultSalt, base64Encode(salt));
    write(sk::kVaultVerifierNonce, base64Encode(nonce));
    write(sk::kVaultVerifier,
          base64Encode(sodium.aeadEncrypt(labels::bytes(labels::kVaultVerifierText), nonce, boxKey)));
    write(sk::kVaultLastVerified, "2026-01-01T00:00:00.000000Z");
    write(sk::kSecureBoxGeneration, "3");
    runTask(p.settingsBox->flush());
    auto box = kest::Kest().openBox<std::string>(StorageService::secureBoxName(3),
                                                 std::make_shared<kest::KestAesCipher>(boxKey));
    for (const auto& [k, v] : data) box->put(kest::Key(k), v);
    box->close();
  }
  {
    Process p;
    EXPECT_TRUE(runTask(p.vault->hasPassphrase()));
    EXPECT_EQ(runTask(p.vault->activeGeneration()), 3);
    EXPECT_FALSE(runTask(p.vault->unlock(kNew, false)));
    ASSERT_TRUE(runTask(p.vault->unlock(kOld, false)));
    EXPECT_EQ(p.read(), data);
    EXPECT_TRUE(runTask(p.vault->changePassphrase(kOld, kNew, false, 8)));
  }
  Process p;
  EXPECT_EQ(runTask(p.vault->activeGeneration()), 4);
  ASSERT_TRUE(runTask(p.vault->unlock(kNew, false)));
  EXPECT_EQ(p.read(), data);
  EXPECT_TRUE(otherGenerations(4).empty());
}

// A passphrase set while an old generation's deletion failed: the copy readable with the
// keychain key alone goes at the next unlock, and an unlock whose key does not open the active
// box reports the failure instead of success.
TEST_F(VaultFolder, UnlocksDeleteStaleCopiesAndRefuseABoxThatDoesNotOpen) {
  const Values data = sampleValues(4);
  {
    Process p;
    runTask(p.vault->unlockWithKeystoreKey());
    p.write(data);
    p.faults->failDeletionAt = p.faults->deletions + 1;
    runTask(p.vault->enablePassphrase(kNew, false, 8));
    std::vector<int64_t> readable;
    EXPECT_EQ(otherGenerations(1, &readable), std::vector<int64_t>{0});
    EXPECT_EQ(readable, std::vector<int64_t>{0}) << "the keychain key alone reads generation 0";
  }
  {
    Process p;
    ASSERT_TRUE(runTask(p.vault->unlock(kNew, false)));
    EXPECT_TRUE(otherGenerations(1).empty());
    EXPECT_EQ(p.read(), data);
  }
  // The active box replaced by one under another key: every unlock path refuses it.
  kest::Kest().deleteBoxFromDisk(StorageService::secureBoxName(1));
  {
    auto box = kest::Kest().openBox<std::string>(
        StorageService::secureBoxName(1), std::make_shared<kest::KestAesCipher>(Bytes(32, 1)));
    box->clear();
    box->put(kest::Key(std::string("messenger/u1/x")), "y");
    box->close();
  }
  Process p;
  EXPECT_ANY_THROW(runTask(p.vault->unlock(kNew, false)));
  EXPECT_FALSE(p.secure->isAttached());
  EXPECT_FALSE(p.vault->currentBoxKey());
}

// A missing active box next to another generation is refused rather than started empty.
TEST_F(VaultFolder, AMissingActiveGenerationIsNotStartedEmpty) {
  {
    Process p;
    runTask(p.vault->unlockWithKeystoreKey());
    p.write(sampleValues(2));
  }
  {
    Process p;
    runTask(p.settingsBox->write(StorageService::settingsKey(sk::kSecureBoxGeneration), "1"));
    EXPECT_EQ(errorText<StateError>(p.vault->unlockWithKeystoreKey()),
              LocalVaultService::kMissingGenerationText);
    EXPECT_TRUE(kest::Kest().boxExists(StorageService::secureBoxName(0)));
    EXPECT_FALSE(kest::Kest().boxExists(StorageService::secureBoxName(1)));
  }
}

// A migration that failed half-way and is retried after the user changed a value that the
// first attempt had already taken over keeps the user's value.
TEST_F(VaultFolder, ARetriedLegacyMigrationKeepsValuesWrittenSinceTheFirstAttempt) {
  {
    auto legacy = kest::Kest().openBox<std::string>(
        LocalVaultService::kLegacyBoxName, std::make_shared<kest::KestAesCipher>(kKeystoreKey));
    legacy->put(kest::Key(std::string("messenger/settings/theme_mode")), "dark");
    legacy->put(kest::Key(std::string("messenger/settings/secure_box_generation")), "7");
    legacy->put(kest::Key(std::string("messenger/u1/a")), "legacy a");
    legacy->put(kest::Key(std::string("messenger/u1/b")), "legacy b");
    legacy->put(kest::Key(std::string("messenger/u1/c")), "legacy c");
    legacy->close();
  }
  Process p;
  runTask(p.vault->unlockWithKeystoreKey());
  // The secure store fails its third write (messenger/u1/c).
  auto secureBox = std::make_shared<KestStorage>(StorageService::secureBoxName(0), kKeystoreKey);
  auto faults = std::make_shared<Faults>();
  faults->failSettingsAt = 3;
  runTask(p.secure->attach(std::make_shared<FaultySettings>(secureBox, faults)));
  EXPECT_THROW(runTask(p.vault->migrateLegacyBoxIfPresent(p.secure)), InjectedFailure);
  EXPECT_TRUE(kest::Kest().boxExists(LocalVaultService::kLegacyBoxName));

  // The user changes what the first attempt took over.
  runTask(p.secure->write("messenger/u1/a", "user a"));
  runTask(p.settings->write(StorageService::settingsKey(sk::kThemeMode), "light"));
  runTask(p.vault->migrateLegacyBoxIfPresent(p.secure));
  EXPECT_FALSE(kest::Kest().boxExists(LocalVaultService::kLegacyBoxName));
  EXPECT_EQ(runTask(p.secure->read("messenger/u1/a")), "user a");
  EXPECT_EQ(runTask(p.secure->read("messenger/u1/b")), "legacy b");
  EXPECT_EQ(runTask(p.secure->read("messenger/u1/c")), "legacy c");
  EXPECT_EQ(runTask(p.settings->read(StorageService::settingsKey(sk::kThemeMode))), "light");
  // The vault's own settings never come from the legacy box.
  EXPECT_EQ(runTask(p.vault->activeGeneration()), 0);
}

// lock() while an unlock or a re-key waits for its turn ends locked: nothing attached, no key.
TEST_F(VaultFolder, LockWinsOverAWaitingUnlockOrReKey) {
  {
    Process p;
    runTask(p.vault->unlockWithKeystoreKey());
    p.write(sampleValues(3));
    runTask(p.vault->enablePassphrase(kOld, false, 8));
  }
  struct Case {
    const char* name;
    std::function<Task<bool>(Process&, const std::string&)> start;
    bool unlockedBefore;
  } cases[] = {
      {"passphrase unlock",
       [](Process& p, const std::string& current) { return p.vault->unlock(current, false); },
       false},
      {"change",
       [](Process& p, const std::string& current) {
         return p.vault->changePassphrase(current, current == kOld ? kNew : kOld, false, 8);
       },
       true},
      {"disable",
       [](Process& p, const std::string& current) { return p.vault->disablePassphrase(current); },
       true},
  };
  std::string current = kOld;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process p;
    if (c.unlockedBefore) ASSERT_TRUE(opensWith(p, current));
    p.faults->yieldReads = true;  // the operation now waits on every settings read
    Task<bool> running = c.start(p, current);
    // An unlock is caught on its first read; a re-key once it has detached the open box.
    QCoreApplication::processEvents();
    while (c.unlockedBefore && !running.isReady() && p.secure->isAttached()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    ASSERT_FALSE(running.isReady());
    runTask(p.vault->lock());
    try {
      runTask(running);
    } catch (const StateError& e) {
      EXPECT_EQ(std::string(e.what()), LocalVaultService::kLockedText);
    }
    test::drainEvents();
    EXPECT_FALSE(p.secure->isAttached());
    EXPECT_FALSE(p.vault->currentBoxKey());
    p.faults->yieldReads = false;
    // Whatever the operation got done, one configuration opens the data.
    runTask(p.vault->lock());
    for (const std::string& candidate : {kOld, kNew, std::string()}) {
      if (opensWith(p, candidate)) {
        current = candidate;
        break;
      }
    }
    EXPECT_EQ(p.read(), sampleValues(3));
    if (current.empty()) break;
  }
}

// A child changes the passphrase over and over and is killed at random points. After each
// kill the old or the new passphrase opens, every value is intact, and no generation besides
// the active one can be read with the keychain key. VARNEL_VAULT_KILLS sets the number of
// kills (200 by default).
TEST_F(VaultFolder, AChildKilledWhileChangingThePassphraseLeavesOneOpeningConfiguration) {
  const char* env = std::getenv("VARNEL_VAULT_KILLS");
  const int kills = env ? std::max(1, std::atoi(env)) : 200;
  const std::string passphrases[] = {"first passphrase", "second passphrase"};
  const Values data = sampleValues(40);
  {
    Process p;
    runTask(p.vault->unlockWithKeystoreKey());
    p.write(data);
    runTask(p.vault->enablePassphrase(passphrases[0], false, 8));
  }

  std::mt19937 random(20261216);
  std::uniform_int_distribution<int> delayMicros(0, 120000);
  const auto started = std::chrono::steady_clock::now();
  int moved = 0;
  int generationsBefore = 1;
  int changes = 0;
  int progress[2];
  ASSERT_EQ(pipe(progress), 0);
  for (int round = 0; round < kills; ++round) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(progress[0]);
      int code = 0;
      try {
        Process p;
        int current = opensWith(p, passphrases[0]) ? 0 : opensWith(p, passphrases[1]) ? 1 : -1;
        if (current < 0) _exit(3);
        for (;;) {
          if (!runTask(p.vault->changePassphrase(passphrases[current], passphrases[1 - current],
                                                 false, 8))) {
            _exit(4);
          }
          current = 1 - current;
          // One byte per finished change, for the parent's figures.
          if (::write(progress[1], "c", 1) != 1) _exit(6);
        }
      } catch (...) {
        code = 5;
      }
      _exit(code);
    }
    ASSERT_GT(pid, 0);
    usleep(static_cast<useconds_t>(delayMicros(random)));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);
    changes += drainPipe(progress[0]);

    Process p;
    const int64_t active = runTask(p.vault->activeGeneration());
    moved += active != generationsBefore;
    generationsBefore = static_cast<int>(active);
    std::vector<int64_t> readable;
    otherGenerations(active, &readable);
    EXPECT_TRUE(readable.empty()) << "round " << round;
    Values seen;
    const bool first = opensWith(p, passphrases[0]);
    if (first) seen = p.read();
    runTask(p.vault->lock());
    const bool second = opensWith(p, passphrases[1]);
    if (second) seen = p.read();
    ASSERT_NE(first, second) << "round " << round << ": exactly one passphrase opens";
    ASSERT_EQ(seen, data) << "round " << round;
  }
  close(progress[0]);
  close(progress[1]);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << kills << " kills in " << seconds << " s; " << changes
            << " changes finished; the active generation moved in " << moved << " rounds\n";
}
