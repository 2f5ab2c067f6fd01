#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <semaphore>

#include "core/errors.h"
#include "crypto/sodium_provider.h"
#include "storage/pin_login_service.h"
#include "storage/storage_backend_fakes.h"
#include "storage/storage_service.h"
#include "storage/switchable_storage_backend.h"
#include "support/async_test.h"

using namespace varnel;
using varnel::test::InjectedFailure;
using varnel::test::MemoryBox;
using varnel::test::runTask;

namespace {

namespace sk = settings_key;

// Argon2id at the interactive limits costs a noticeable moment per guess; counting guesses only
// needs a deterministic stretch of PIN and salt.
class CheapPinSodium final : public SodiumProvider {
 public:
  Bytes derivePinKey(std::string_view pin, ByteView salt) const override {
    RangeError::checkLength(salt.size(), 16, "salt");
    return hmacSha256(salt, asBytes(pin));
  }
};

const char* const kAllKeys[] = {sk::kPinLoginEmail,  sk::kPinLoginSalt,
                                sk::kPinLoginNonce,  sk::kPinLoginCiphertext,
                                sk::kPinLoginLength, sk::kPinLoginFailedAttempts};

class PinLoginTest : public ::testing::Test {
 protected:
  PinLoginTest() { restart(); }

  // A new process over what the settings box holds.
  void restart() {
    settings = std::make_shared<MemoryBox>(disk);
    storage =
        std::make_shared<StorageService>(settings, std::make_shared<SwitchableStorageBackend>());
    pins = std::make_unique<PinLoginService>(sodium, storage);
  }

  std::optional<std::string> setting(const char* name) const {
    auto it = settings->live().find(StorageService::settingsKey(name));
    if (it == settings->live().end()) return std::nullopt;
    return it->second;
  }
  void putSetting(const char* name, const std::string& value) {
    runTask(settings->write(StorageService::settingsKey(name), value));
  }

  // "ok", "wrong N", "locked out", "not set up" or another error's text.
  std::string attempt(const std::string& pin) {
    try {
      auto [email, password] = runTask(pins->unlock(pin));
      return "ok " + email + " " + password;
    } catch (const PinLoginWrongPinException& e) {
      return "wrong " + std::to_string(e.remainingAttempts());
    } catch (const PinLoginLockedOutException&) {
      return "locked out";
    } catch (const StateError& e) {
      return std::string("state: ") + e.what();
    } catch (const std::exception& e) {
      return std::string("other: ") + e.what();
    }
  }

  std::shared_ptr<test::Disk> disk = std::make_shared<test::Disk>();
  std::shared_ptr<MemoryBox> settings;
  std::shared_ptr<CheapPinSodium> sodium = std::make_shared<CheapPinSodium>();
  std::shared_ptr<StorageService> storage;
  std::unique_ptr<PinLoginService> pins;
};

}  // namespace

TEST_F(PinLoginTest, TheRightPinGivesBackEmailAndPassword) {
  EXPECT_EQ(attempt("1234"), "state: PIN-Login ist nicht eingerichtet.");
  EXPECT_EQ(runTask(pins->savedEmail()), std::nullopt);
  EXPECT_EQ(runTask(pins->savedPinLength()), 4);

  runTask(pins->setup("ada@example.org", "s3cret pässword", "123456"));
  EXPECT_EQ(setting(sk::kPinLoginEmail), "ada@example.org");
  EXPECT_EQ(setting(sk::kPinLoginLength), "6");
  EXPECT_EQ(setting(sk::kPinLoginFailedAttempts), "0");
  EXPECT_EQ(base64Decode(*setting(sk::kPinLoginSalt)).size(), 16u);
  EXPECT_EQ(base64Decode(*setting(sk::kPinLoginNonce)).size(), 24u);
  const Bytes sealed = base64Decode(*setting(sk::kPinLoginCiphertext));
  EXPECT_EQ(sealed.size(), 16 + std::string("s3cret pässword").size());
  // The password is sealed under the PIN's key, tag first.
  sodium->init();
  EXPECT_EQ(toString(sodium->secretBoxDecrypt(
                sealed, base64Decode(*setting(sk::kPinLoginNonce)),
                sodium->derivePinKey("123456", base64Decode(*setting(sk::kPinLoginSalt))))),
            "s3cret pässword");

  EXPECT_EQ(runTask(pins->savedEmail()), "ada@example.org");
  EXPECT_EQ(runTask(pins->savedPinLength()), 6);
  EXPECT_EQ(attempt("123456"), "ok ada@example.org s3cret pässword");
  EXPECT_EQ(attempt("123456"), "ok ada@example.org s3cret pässword");
}

TEST_F(PinLoginTest, WrongPinsCountDownAndTheFifthWipes) {
  runTask(pins->setup("ada@example.org", "pw", "1234"));
  // Four wrong, then the right one resets the counter.
  EXPECT_EQ(attempt("0000"), "wrong 4");
  EXPECT_EQ(attempt("0001"), "wrong 3");
  runTask(settings->flush());
  restart();  // the counter is stored
  EXPECT_EQ(attempt("0002"), "wrong 2");
  EXPECT_EQ(attempt("0003"), "wrong 1");
  EXPECT_EQ(setting(sk::kPinLoginFailedAttempts), "4");
  EXPECT_EQ(attempt("1234"), "ok ada@example.org pw");
  EXPECT_EQ(setting(sk::kPinLoginFailedAttempts), "0");

  for (int left = 4; left >= 1; --left) EXPECT_EQ(attempt("9999"), "wrong " + std::to_string(left));
  EXPECT_EQ(attempt("9999"), "locked out");
  for (const char* name : kAllKeys) EXPECT_EQ(setting(name), std::nullopt) << name;
  EXPECT_EQ(runTask(pins->savedEmail()), std::nullopt);
  EXPECT_EQ(runTask(pins->savedPinLength()), 4);
  EXPECT_EQ(attempt("1234"), "state: PIN-Login ist nicht eingerichtet.");
}

// The wipe at the last wrong PIN fails: the lock-out holds all the same, even for the right PIN,
// and the wipe is tried again until it succeeds.
TEST_F(PinLoginTest, AFailedWipeKeepsTheLockOut) {
  runTask(pins->setup("ada@example.org", "pw", "1234"));
  for (int left = 4; left >= 1; --left) EXPECT_EQ(attempt("9999"), "wrong " + std::to_string(left));
  settings->failAtStep(2);  // the counter is written, the first removal fails
  EXPECT_EQ(attempt("9999"), "other: injected storage failure");
  runTask(settings->flush());
  restart();
  settings->failAtStep(1);
  EXPECT_EQ(attempt("1234"), "other: injected storage failure");
  EXPECT_EQ(attempt("1234"), "locked out");
  for (const char* name : kAllKeys) EXPECT_EQ(setting(name), std::nullopt) << name;
  EXPECT_EQ(attempt("1234"), "state: PIN-Login ist nicht eingerichtet.");
}

TEST_F(PinLoginTest, StoredCounterAndDamagedRecords) {
  runTask(pins->setup("ada@example.org", "pw", "1234"));
  putSetting(sk::kPinLoginFailedAttempts, "abc");
  EXPECT_EQ(attempt("0000"), "wrong 4");
  putSetting(sk::kPinLoginFailedAttempts, "-20");
  EXPECT_EQ(attempt("0000"), "wrong 4") << "a negative counter buys no extra guesses";
  putSetting(sk::kPinLoginFailedAttempts, "3");
  EXPECT_EQ(attempt("0000"), "wrong 1");
  putSetting(sk::kPinLoginFailedAttempts, "0");

  // Damage counts as a wrong PIN, also for the right one.
  const std::string ciphertext = *setting(sk::kPinLoginCiphertext);
  putSetting(sk::kPinLoginCiphertext, "%%%");
  EXPECT_EQ(attempt("1234"), "wrong 4");
  putSetting(sk::kPinLoginCiphertext, ciphertext);
  putSetting(sk::kPinLoginSalt, base64Encode(Bytes(8, 1)));
  EXPECT_EQ(attempt("1234"), "wrong 3");

  // A password that is not UTF-8 after opening counts the same.
  sodium->init();
  const Bytes salt(16, 2), nonce(24, 3);
  const Bytes sealed =
      sodium->secretBoxEncrypt(Bytes{0xff, 0xfe}, nonce, sodium->derivePinKey("1234", salt));
  putSetting(sk::kPinLoginSalt, base64Encode(salt));
  putSetting(sk::kPinLoginNonce, base64Encode(nonce));
  putSetting(sk::kPinLoginCiphertext, base64Encode(sealed));
  EXPECT_EQ(attempt("1234"), "wrong 2");

  // A new set-up replaces the data and the counter.
  runTask(pins->setup("bob@example.org", "other", "87654321"));
  EXPECT_EQ(setting(sk::kPinLoginFailedAttempts), "0");
  EXPECT_EQ(attempt("1234"), "wrong 4");
  EXPECT_EQ(attempt("87654321"), "ok bob@example.org other");
  runTask(pins->clear());
  for (const char* name : kAllKeys) EXPECT_EQ(setting(name), std::nullopt) << name;
}

// The settings box has no transactions: a set-up cut off after any of its writes must read as no
// PIN login, as the old one or as the new one, and never as data that the right PIN cannot open.
TEST_F(PinLoginTest, AnInterruptedSetUpNeverMixesOldAndNewRecords) {
  int steps = 0;
  {
    runTask(pins->setup("old@example.org", "old pw", "1111"));
    const int before = settings->steps();
    runTask(pins->setup("new@example.org", "new pw", "222222"));
    steps = settings->steps() - before;
  }
  ASSERT_GT(steps, 6);
  for (int cut = 1; cut <= steps; ++cut) {
    SCOPED_TRACE("set-up cut off at write " + std::to_string(cut));
    disk->durable.clear();
    restart();
    runTask(pins->setup("old@example.org", "old pw", "1111"));
    runTask(settings->flush());
    settings->failAtStep(cut);
    EXPECT_THROW(runTask(pins->setup("new@example.org", "new pw", "222222")), InjectedFailure);
    // The process dies here; flushed or not, the box keeps a prefix of the writes. The live
    // view is that prefix.
    auto email = runTask(pins->savedEmail());
    if (!email) {
      EXPECT_EQ(attempt("1111"), "state: PIN-Login ist nicht eingerichtet.");
      continue;
    }
    const bool isOld = *email == "old@example.org";
    EXPECT_EQ(runTask(pins->savedPinLength()), isOld ? 4 : 6);
    EXPECT_EQ(attempt(isOld ? "1111" : "222222"),
              isOld ? "ok old@example.org old pw" : "ok new@example.org new pw");
  }
}

namespace {

// Holds every stretch until the test lets it go, and notes the thread it ran on.
class GatedPinSodium final : public SodiumProvider {
 public:
  Bytes derivePinKey(std::string_view pin, ByteView salt) const override {
    onLoopThread = QThread::currentThread() == QCoreApplication::instance()->thread();
    ++entered;
    // Bounded: a stretch on the loop's own thread would otherwise wait for a release that the
    // blocked loop can never give.
    (void)gate.try_acquire_for(std::chrono::seconds(5));
    return hmacSha256(salt, asBytes(pin));
  }
  mutable std::atomic<int> entered{0};
  mutable std::atomic<bool> onLoopThread{true};
  mutable std::counting_semaphore<4> gate{0};
};

// The event loop turns on while the worker stretches the PIN (the window stays responsive),
// and the result reaches the caller once the stretch ends.
template <typename T>
T stretchedBesideTheLoop(GatedPinSodium& sodium, int nth, Task<T> task) {
  while (sodium.entered < nth) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  bool ticked = false;
  QTimer::singleShot(0, [&ticked] { ticked = true; });
  test::drainEvents();
  EXPECT_TRUE(ticked);
  EXPECT_FALSE(task.isReady());
  EXPECT_FALSE(sodium.onLoopThread);
  sodium.gate.release();
  if constexpr (std::is_void_v<T>) {
    runTask(std::move(task));
  } else {
    return runTask(std::move(task));
  }
}

}  // namespace

TEST(PinLoginBesideTheLoopTest, SetUpAndUnlockStretchThePinOffTheEventLoop) {
  auto sodium = std::make_shared<GatedPinSodium>();
  auto storage = std::make_shared<StorageService>(std::make_shared<MemoryBox>(),
                                                  std::make_shared<SwitchableStorageBackend>());
  PinLoginService pins(sodium, storage);
  stretchedBesideTheLoop(*sodium, 1, pins.setup("ada@example.org", "pw", "4711"));
  EXPECT_EQ(stretchedBesideTheLoop(*sodium, 2, pins.unlock("4711")),
            std::make_pair(std::string("ada@example.org"), std::string("pw")));
}

TEST(PinLoginRealKdfTest, InteractiveArgon2idOpensOnlyWithTheRightPin) {
  auto settings = std::make_shared<MemoryBox>();
  auto storage =
      std::make_shared<StorageService>(settings, std::make_shared<SwitchableStorageBackend>());
  PinLoginService pins(std::make_shared<SodiumProvider>(), storage);
  runTask(pins.setup("ada@example.org", "pw ✓", "4711"));
  EXPECT_EQ(runTask(pins.unlock("4711")),
            std::make_pair(std::string("ada@example.org"), std::string("pw ✓")));
  EXPECT_THROW(runTask(pins.unlock("4712")), PinLoginWrongPinException);
  // The key stretched beside the loop is the one the loop's own thread stretches.
  const auto data = runTask(storage->loadPinLoginData());
  ASSERT_TRUE(data);
  auto sodium = std::make_shared<SodiumProvider>();
  sodium->init();
  const Bytes key = sodium->derivePinKey("4711", base64Decode(data->salt));
  EXPECT_EQ(toString(sodium->secretBoxDecrypt(base64Decode(data->ciphertext),
                                              base64Decode(data->nonce), key)),
            "pw ✓");
}
