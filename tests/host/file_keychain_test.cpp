/*
 * Exercises a keychain kept in two files, an encrypted store and its key, inside a temporary home.
 * The tests go from plain round trips and file modes through leftover files, damage and concurrent
 * writers up to the channel handler built on top. Throughout, a store that can't be read must be
 * reported and left byte for byte as it was, never taken for an empty one. Fresh keychain objects
 * on the same paths stand in for a restart of the program.
 */
#include "host/services/file_keychain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <thread>

#include "host/services/keychain_store.h"
#include "support/async_test.h"

using namespace varnel;
using namespace varnel::engine;
using host::FileKeychain;
using host::FileKeychainError;

namespace {

class FileKeychainTest : public ::testing::Test {
 protected:
  // Must stay declared before m_paths, whose initialiser asks it for the file names. Its
  // destructor removes the whole tree.
  QTemporaryDir m_home;
  FileKeychain::Paths m_paths{m_home.filePath(".local/share/varnel/keychain").toStdString(),
                              m_home.filePath(".config/varnel/keychain.key").toStdString()};

  // The mask drops the file type and keeps the permission and special bits: a regular file's
  // 0100600 becomes 0600. If stat fails, st is still zeroed and the result is 0.
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  static QByteArray contents(const std::string& path) {
    QFile f(QString::fromStdString(path));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path;
    return f.readAll();
  }
  // ASSERT needs a function returning void, and when it fails it leaves only this helper; the test
  // itself goes on. The bytes are flushed when f is destroyed.
  static void overwrite(const std::string& path, const QByteArray& bytes) {
    QFile f(QString::fromStdString(path));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
  }
};

}  // namespace

TEST_F(FileKeychainTest, RoundTripInPrivateFilesWithoutClearText) {
  FileKeychain kc(m_paths);
  EXPECT_EQ(kc.read("svc", "missing"), std::nullopt);
  // Reading an absent store creates nothing.
  EXPECT_FALSE(QDir(m_home.filePath(".local/share/varnel")).exists());
  EXPECT_FALSE(QFile::exists(QString::fromStdString(m_paths.keyFile)));

  const std::string secret = "c2NmerT4TDtymJ1iGDXbukarnR4pQBHiUSR8Vkv6RTSkNBOv";
  kc.write("svc", "messenger_kest_encryption_key", secret);
  kc.write("svc", "other", "second value");
  kc.write("svc2", "messenger_kest_encryption_key", "per service");
  // An entry is found by service and key together, so the same key under svc2 is a separate one.
  EXPECT_EQ(kc.read("svc", "messenger_kest_encryption_key"), secret);
  // A second object on the same paths has to get the value from the files, not from the first
  // one's memory.
  EXPECT_EQ(FileKeychain(m_paths).read("svc", "other"), "second value");
  EXPECT_EQ(kc.read("svc2", "messenger_kest_encryption_key"), "per service");
  kc.write("svc", "other", "overwritten");
  EXPECT_EQ(kc.read("svc", "other"), "overwritten");
  kc.remove("svc", "other");
  // Removing what is not there is no error.
  kc.remove("svc", "never-there");
  EXPECT_EQ(kc.read("svc", "other"), std::nullopt);
  EXPECT_EQ(kc.read("svc", "messenger_kest_encryption_key"), secret);

  EXPECT_EQ(modeOf(m_paths.storeFile), 0600u);
  EXPECT_EQ(modeOf(m_paths.keyFile), 0600u);
  EXPECT_EQ(modeOf(m_home.filePath(".local/share/varnel").toStdString()), 0700u);
  EXPECT_EQ(modeOf(m_home.filePath(".config/varnel").toStdString()), 0700u);
  // The key lives apart from the entries, so removing one folder does not expose the other.
  EXPECT_NE(QFileInfo(QString::fromStdString(m_paths.storeFile)).absolutePath(),
            QFileInfo(QString::fromStdString(m_paths.keyFile)).absolutePath());

  const QByteArray store = contents(m_paths.storeFile);
  const QByteArray key = contents(m_paths.keyFile);
  EXPECT_EQ(key.size(), 32);
  // Entry names have to be hidden as well as values. The first 8 characters of the secret also
  // catch a leak of only its beginning.
  for (const QByteArray& needle :
       {QByteArray::fromStdString(secret), QByteArray("per service"),
        QByteArray("messenger_kest_encryption_key"), QByteArray::fromStdString(secret).left(8)}) {
    EXPECT_FALSE(store.contains(needle)) << needle.toStdString();
    EXPECT_FALSE(key.contains(needle)) << needle.toStdString();
  }
  // No temporary files are left behind.
  EXPECT_EQ(QDir(m_home.filePath(".local/share/varnel")).entryList(QDir::Files),
            (QStringList{"keychain", "keychain.lock"}));
}

// A kill between creating and renaming a replacement leaves its temporary file; the next use
// of the store (a read at the next start) removes it, and nothing else.
TEST_F(FileKeychainTest, LeftoverTemporaryFilesGoAtTheNextUse) {
  FileKeychain kc(m_paths);
  kc.write("svc", "k", "v");
  const QString storeDir = m_home.filePath(".local/share/varnel");
  const QString keyDir = m_home.filePath(".config/varnel");
  overwrite((storeDir + "/keychain.tmp-a1B2c3").toStdString(), "half a store");
  overwrite((keyDir + "/keychain.key.tmp-Zz9Yy8").toStdString(), "half a key");
  // This must survive. The two names that go end in six letters or digits after "tmp-", while
  // "notours" has seven.
  overwrite((storeDir + "/keychain.tmp-notours").toStdString(), "someone else's");
  // A plain read is enough to clear both folders, the key's included.
  EXPECT_EQ(FileKeychain(m_paths).read("svc", "k"), "v");
  EXPECT_EQ(QDir(storeDir).entryList(QDir::Files),
            (QStringList{"keychain", "keychain.lock", "keychain.tmp-notours"}));
  EXPECT_EQ(QDir(keyDir).entryList(QDir::Files), (QStringList{"keychain.key"}));
}

TEST_F(FileKeychainTest, DamagedStoreIsAnErrorAndIsNeverReplaced) {
  FileKeychain(m_paths).write("svc", "k", "value");
  const QByteArray good = contents(m_paths.storeFile);
  const QByteArray goodKey = contents(m_paths.keyFile);

  QByteArray flipped = good;
  // Flips a single bit near the end and keeps the length, so only a check over the contents can
  // notice it.
  flipped[flipped.size() - 5] = static_cast<char>(flipped[flipped.size() - 5] ^ 0x01);
  QByteArray wrongMagic = good;
  wrongMagic[0] = 'X';
  struct Case {
    const char* name;
    QByteArray store;
    QByteArray key;
  };
  // Each case spoils either the store or the key and keeps the other good. An empty store file
  // counts as damage, unlike an absent one, which reads as having no entries.
  const Case cases[] = {
      {"flipped bit", flipped, goodKey},        {"wrong magic", wrongMagic, goodKey},
      {"truncated", good.left(30), goodKey},    {"empty file", QByteArray(), goodKey},
      {"other key", good, QByteArray(32, 'k')}, {"short key", good, goodKey.left(31)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    overwrite(m_paths.storeFile, c.store);
    overwrite(m_paths.keyFile, c.key);
    FileKeychain kc(m_paths);
    EXPECT_THROW(kc.read("svc", "k"), FileKeychainError);
    // An absent entry must fail too: answering "not there" from an unreadable store could lead the
    // caller to create a replacement.
    EXPECT_THROW(kc.read("svc", "absent"), FileKeychainError);
    EXPECT_THROW(kc.write("svc", "new", "v"), FileKeychainError);
    EXPECT_THROW(kc.remove("svc", "k"), FileKeychainError);
    EXPECT_EQ(contents(m_paths.storeFile), c.store);
    EXPECT_EQ(contents(m_paths.keyFile), c.key);
  }

  // The entries without their key: an error, and no new key is made for them.
  overwrite(m_paths.storeFile, good);
  ASSERT_TRUE(QFile::remove(QString::fromStdString(m_paths.keyFile)));
  FileKeychain kc(m_paths);
  EXPECT_THROW(kc.read("svc", "k"), FileKeychainError);
  // A write may create a key only when there is no store yet; a new key here would make the
  // existing entries unreadable for good.
  EXPECT_THROW(kc.write("svc", "k", "replacement"), FileKeychainError);
  EXPECT_FALSE(QFile::exists(QString::fromStdString(m_paths.keyFile)));
  EXPECT_EQ(contents(m_paths.storeFile), good);

  // Restored, the original entry is intact.
  overwrite(m_paths.keyFile, goodKey);
  // The same object that just failed now succeeds, so the key file is read again at each use and
  // the failure is not remembered.
  EXPECT_EQ(kc.read("svc", "k"), "value");
}

TEST_F(FileKeychainTest, ConcurrentWritersOfDifferentKeysAllSurvive) {
  constexpr int kPerWriter = 25;
  // Each thread has its own FileKeychain, so the two can only be coordinated through the files. As
  // all entries share one store file, a write that did not hold the lock from reading to replacing
  // would drop the other's latest entry. All 50 entries must be there at the end.
  auto writer = [this](std::string prefix) {
    FileKeychain kc(m_paths);
    for (int i = 0; i < kPerWriter; ++i) {
      kc.write("svc", prefix + std::to_string(i), prefix + "value" + std::to_string(i));
    }
  };
  std::thread a(writer, "a");
  std::thread b(writer, "b");
  a.join();
  b.join();
  FileKeychain kc(m_paths);
  for (const char* prefix : {"a", "b"}) {
    for (int i = 0; i < kPerWriter; ++i) {
      EXPECT_EQ(kc.read("svc", prefix + std::to_string(i)),
                std::string(prefix) + "value" + std::to_string(i));
    }
  }
}

namespace {

// The options as App sends them; only userPresence varies between the tests.
Json fileOptions(bool userPresence = false) {
  return {{"service", "de.varnel.messenger.keystore"},
          {"keychain", "file"},
          {"accessibility", "afterFirstUnlockThisDeviceOnly"},
          {"synchronizable", false},
          {"userPresence", userPresence}};
}

}  // namespace

TEST_F(FileKeychainTest, ChannelAnswersAsAppExpects) {
  host::KeychainStore store{FileKeychain(m_paths)};
  // Calls the handler directly, so no channel has to be registered and the fixture needs no
  // registry reset.
  auto call = [&](const std::string& method, Json args) {
    return test::runTask(store.handle(method, args));
  };
  // Turns only a PlatformException into its code; any other exception passes through and fails the
  // test.
  auto code = [&](const std::string& method, Json args) -> std::string {
    try {
      call(method, std::move(args));
    } catch (const PlatformException& e) {
      return e.code();
    }
    return "<no error>";
  };
  const Json key{{"key", "messenger_kest_encryption_key"}, {"options", fileOptions()}};
  // A missing entry is answered with null and not with an error, so App can tell it from a
  // failure.
  EXPECT_EQ(call("read", key), nullptr);
  Json write = key;
  write["value"] = "QUJD";
  EXPECT_EQ(call("write", write), nullptr);
  EXPECT_EQ(call("read", key), "QUJD");
  EXPECT_EQ(call("delete", key), nullptr);
  EXPECT_EQ(call("read", key), nullptr);

  // User presence cannot be checked here: such entries are neither stored nor handed out.
  Json guarded{{"key", "messenger_vault_box_key"}, {"options", fileOptions(true)}};
  Json guardedWrite = guarded;
  guardedWrite["value"] = "Qk9Y";
  EXPECT_EQ(code("write", guardedWrite), "userPresenceUnavailable");
  EXPECT_EQ(code("read", guarded), "userPresenceUnavailable");
  // Deleting hands nothing out, so it is allowed even for a guarded entry.
  EXPECT_EQ(call("delete", guarded), nullptr);
  EXPECT_EQ(call("read", Json{{"key", "messenger_vault_box_key"}, {"options", fileOptions()}}),
            nullptr);

  EXPECT_EQ(code("read", Json{{"options", fileOptions()}}), "invalidArguments");
  // The same arguments as a valid read, but a write also needs "value".
  EXPECT_EQ(code("write", key), "invalidArguments");
  EXPECT_EQ(code("read", Json{{"key", "k"}, {"options", {{"keychain", "icloud"}}}}),
            "invalidArguments");
  EXPECT_EQ(code("readAll", key), "unimplemented");

  // A damaged store reaches App as an error, never as a missing entry.
  call("write", write);
  overwrite(m_paths.storeFile, "garbage");
  EXPECT_EQ(code("read", key), "fileKeychainError");
  // The failed read must not have repaired or replaced the file.
  EXPECT_EQ(contents(m_paths.storeFile), "garbage");
}
