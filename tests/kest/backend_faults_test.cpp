// Faults injected at the file operations: a failed append, a failed compaction, the order of
// syncs around the rename, undo after a compaction, and the lock file's owner.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <system_error>

#include "core/log_service.h"
#include "kest/binary_reader.h"
#include "kest/file_io.h"
#include "kest/kest.h"
#include "kest_test_util.h"

namespace varnel::kest {
namespace {

using test::fileExists;
using test::readFile;

// The standard operations, with hooks that may fail them, and a record of the syncs and renames.
class FaultyIo : public FileIo {
 public:
  int open(const std::string& path, Mode mode) override {
    if (failOpen && failOpen(path)) {
      errno = EACCES;
      throw std::system_error(EACCES, std::generic_category(), "injected: cannot open " + path);
    }
    const int fd = FileIo::open(path, mode);
    m_paths[fd] = path;
    return fd;
  }
  void close(int fd) override {
    m_paths.erase(fd);
    FileIo::close(fd);
  }
  void write(int fd, const uint8_t* data, size_t count, uint64_t offset) override {
    if (failWrite && failWrite(m_paths[fd])) {
      // Half the bytes reach the file before the device gives up.
      FileIo::write(fd, data, count / 2, offset);
      throw std::system_error(EIO, std::generic_category(), "injected write failure");
    }
    FileIo::write(fd, data, count, offset);
  }
  void sync(int fd) override {
    record.push_back("sync " + m_paths[fd]);
    FileIo::sync(fd);
  }
  void rename(const std::string& from, const std::string& to) override {
    record.push_back("rename " + from + " " + to);
    if (failRename)
      throw std::system_error(EIO, std::generic_category(), "injected rename failure");
    FileIo::rename(from, to);
  }
  void syncDirectory(const std::string& directory) override {
    record.push_back("syncdir " + directory);
    FileIo::syncDirectory(directory);
  }

  void reset() {
    failOpen = nullptr;
    failWrite = nullptr;
    failRename = false;
  }

  std::function<bool(const std::string&)> failOpen;
  std::function<bool(const std::string&)> failWrite;
  bool failRename = false;
  std::vector<std::string> record;

 private:
  std::map<int, std::string> m_paths;
};

bool loggedContaining(const std::string& part) {
  for (const auto& e : LogService::instance().logs()) {
    if (e.message.find(part) != std::string::npos) return true;
  }
  return false;
}

class BackendFaults : public ::testing::Test {
 protected:
  void SetUp() override { engine.init(dir.path()); }

  // A box whose file operations go through `io`.
  std::shared_ptr<BoxImpl<std::string>> openWith(const std::string& name) {
    BackendManager manager(io);
    auto backend = manager.open(name, dir.path(), false, cipher);
    auto box = std::make_shared<BoxImpl<std::string>>(engine, name, backend);
    box->initialize();
    return box;
  }
  std::string data(const std::string& name) { return dir.file(name + ".kest"); }
  Key k(const std::string& s) { return Key(s); }

  test::TempDir dir;
  KestImpl engine;
  FaultyIo io;
  std::shared_ptr<KestAesCipher> cipher = std::make_shared<KestAesCipher>(Bytes(32, 4));
};

TEST_F(BackendFaults, AFailedAppendLeavesNoBytesBehind) {
  auto box = openWith("append");
  box->put(k("a"), "1");
  const size_t before = readFile(data("append")).size();
  io.failWrite = [](const std::string&) { return true; };
  EXPECT_THROW(box->put(k("a"), std::string(300, 'x')), std::system_error);
  EXPECT_THROW(box->put(k("new"), "n"), std::system_error);
  io.failWrite = nullptr;
  EXPECT_EQ(readFile(data("append")).size(), before);  // the half-written bytes are gone
  EXPECT_EQ(box->get(k("a")), "1");
  EXPECT_FALSE(box->get(k("new")));
  EXPECT_EQ(box->keystore().length(), 1u);

  box->put(k("b"), "2");  // lands where the failed write began
  EXPECT_EQ(box->keystore().get(k("b"))->offset, static_cast<int64_t>(before));
  box->close();

  testing::internal::CaptureStdout();
  auto reopened = engine.openBox<std::string>("append", cipher, false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // nothing to recover
  EXPECT_EQ(reopened->get(k("a")), "1");
  EXPECT_EQ(reopened->get(k("b")), "2");
  EXPECT_FALSE(reopened->get(k("new")));
  reopened->close();
}

TEST_F(BackendFaults, AFailedCompactionIsLoggedAndRunsAgainLater) {
  struct Case {
    const char* name;
    std::function<void(FaultyIo&)> inject;
  };
  const std::vector<Case> cases = {
      {"compaction file cannot be created",
       [](FaultyIo& io) {
         io.failOpen = [](const std::string& p) { return p.ends_with(".kestc"); };
       }},
      {"copy fails halfway",
       [](FaultyIo& io) {
         io.failWrite = [](const std::string& p) { return p.ends_with(".kestc"); };
       }},
      {"rename fails", [](FaultyIo& io) { io.failRename = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "compact" + std::to_string(&c - cases.data());
    auto box = openWith(name);
    for (int i = 0; i < 10; ++i) box->put(Key(int64_t{i}), "v");
    c.inject(io);
    for (int n = 0; n < 61; ++n)
      box->put(Key(int64_t{n % 10}), "w" + std::to_string(n));  // compacts
    EXPECT_TRUE(loggedContaining("[Kest] Compaction of box \"" + name + "\" failed"));
    EXPECT_EQ(box->keystore().deletedEntries(), 0);  // counted afresh from here
    EXPECT_EQ(box->get(Key(int64_t{0})), "w60");
    const size_t uncompacted = readFile(data(name)).size();
    int64_t liveBefore = 0;
    for (const auto& f : box->keystore().frames()) liveBefore += *f->length;
    EXPECT_GT(static_cast<int64_t>(uncompacted), liveBefore);  // the file was left as it was
    io.reset();

    // The explicit call reports its own failure.
    c.inject(io);
    box->put(Key(int64_t{1}), "x");
    EXPECT_ANY_THROW(box->compact());
    io.reset();

    for (int n = 0; n < 61; ++n) box->put(Key(int64_t{n % 10}), "y" + std::to_string(n));
    int64_t live = 0;
    for (const auto& f : box->keystore().frames()) live += *f->length;
    EXPECT_EQ(static_cast<int64_t>(readFile(data(name)).size()), live);
    EXPECT_LT(readFile(data(name)).size(), uncompacted);
    box->close();

    auto reopened = engine.openBox<std::string>(name, cipher, false);
    EXPECT_FALSE(fileExists(dir.file(name + ".kestc")));
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(reopened->get(Key(int64_t{i})), "y" + std::to_string(i == 0 ? 60 : 50 + i)) << i;
    }
    reopened->close();
  }
}

TEST_F(BackendFaults, CompactionFileReachesTheDiskBeforeItReplacesTheDataFile) {
  auto box = openWith("durable");
  for (int i = 0; i < 20; ++i) box->put(Key(int64_t{i % 5}), "v" + std::to_string(i));
  io.record.clear();
  box->compact();
  const std::string kestc = data("durable") + "c";
  const std::vector<std::string> expected = {
      "sync " + kestc,
      "rename " + kestc + " " + data("durable"),
      "syncdir " + dir.path(),
  };
  EXPECT_EQ(io.record, expected);
  box->close();
}

// A box file made at open, or restored from a finished compaction, is as durable as its frames:
// its folder is synced after the name appears. The compaction file is private like the box.
TEST_F(BackendFaults, NewAndRestoredBoxFilesAreSyncedIntoTheirFolder) {
  io.record.clear();
  auto box = openWith("named");
  EXPECT_EQ(io.record, std::vector<std::string>{"syncdir " + dir.path()});
  for (int i = 0; i <= 5; ++i) box->put(k("a"), std::to_string(i));  // something to compact
  io.failRename = true;
  EXPECT_ANY_THROW(box->compact());
  io.reset();
  struct stat st {};
  ASSERT_EQ(::stat((data("named") + "c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  box->close();

  // The data file is gone and the compaction file is complete: it is renamed into place.
  std::filesystem::remove(data("named"));
  io.record.clear();
  testing::internal::CaptureStdout();
  box = openWith("named");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Restoring compacted file.\n");
  const std::vector<std::string> restored = {
      "rename " + data("named") + "c " + data("named"),
      "syncdir " + dir.path(),
  };
  EXPECT_EQ(io.record, restored);
  EXPECT_EQ(box->get(k("a")), "5");
  box->close();

  io.record.clear();
  box = openWith("named");  // nothing new in the folder
  EXPECT_TRUE(io.record.empty());
  box->close();
}

TEST_F(BackendFaults, UndoingAWriteAfterACompactionRestoresTheCompactedFrame) {
  auto box = openWith("undo");
  for (int i = 0; i < 30; ++i) box->put(k("k" + std::to_string(i % 3)), "v" + std::to_string(i));
  // A write whose append has not happened yet while the file is compacted under it.
  auto pending = std::make_shared<Frame>(Frame::live(k("k1"), Value("pending")));
  ASSERT_TRUE(box->keystore().beginTransaction({pending}));
  box->backend().compact(box->keystore().framesForCompaction());
  box->keystore().cancelTransaction();  // its append failed

  ASSERT_EQ(box->get(k("k1")), "v28");
  const Frame* restored = box->keystore().get(k("k1"));
  const Bytes file = readFile(data("undo"));
  ASSERT_LE(static_cast<size_t>(restored->offset + *restored->length), file.size());
  BinaryReaderImpl r(ByteView(file).subspan(static_cast<size_t>(restored->offset)), engine);
  auto atOffset = r.readFrame(cipher.get(), restored->offset);
  ASSERT_TRUE(atOffset);
  EXPECT_EQ(atOffset->key, k("k1"));
  EXPECT_EQ(atOffset->value, Value("v28"));

  box->compact();  // copies by the restored offsets
  box->put(k("k0"), "after");
  box->close();
  auto reopened = engine.openBox<std::string>("undo", cipher, false);
  EXPECT_EQ(reopened->get(k("k0")), "after");
  EXPECT_EQ(reopened->get(k("k1")), "v28");
  EXPECT_EQ(reopened->get(k("k2")), "v29");
  reopened->close();
}

TEST_F(BackendFaults, OnlyTheLockHolderDeletesTheLockFile) {
  BackendManager manager(FileIo::standard());
  auto holder = manager.open("locked", dir.path(), false, nullptr);
  EXPECT_TRUE(holder->holdsLock());
  const std::string lock = dir.file("locked.lock");
  // A second open of the same box (another open file description) fails at once.
  EXPECT_THROW(manager.open("locked", dir.path(), false, nullptr), std::system_error);
  EXPECT_TRUE(fileExists(lock));
  EXPECT_THROW(manager.deleteBox("locked", dir.path()), std::system_error);
  EXPECT_TRUE(fileExists(dir.file("locked.kest")));
  holder->close();
  EXPECT_FALSE(fileExists(lock));
  auto next = manager.open("locked", dir.path(), false, nullptr);
  EXPECT_TRUE(next->holdsLock());
  next->close();
}

}  // namespace
}  // namespace varnel::kest
