// After the open, a box holds every value itself: whatever another program then does to the
// data file (overwrites it in place, cuts it short) changes nothing a get returns, and no get
// touches the file. The cut and the gets after it run in a child process, so that a get that
// still read the file (and faulted past its new end) shows as the child's death.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "kest/kest.h"
#include "kest/kest_aes_cipher.h"
#include "kest_test_util.h"

namespace varnel::kest {
namespace {

using test::TempDir;

std::string textOf(int i) {
  return std::to_string(i) + ":" +
         std::string(static_cast<size_t>(50 + i * 37 % 5000), 'a' + i % 26);
}

// Every key of `expected` reads as there, and the box has no other key.
bool readsAsOpened(BoxImpl<std::string>& box, const std::map<std::string, std::string>& expected) {
  if (box.keys().size() != expected.size()) return false;
  for (const auto& [key, text] : expected) {
    if (box.get(Key(key)) != text) return false;
  }
  return true;
}

TEST(FileAfterOpen, ChangedInPlaceThenCutShortByAnotherHandleChangesNoGet) {
  TempDir dir;
  struct Case {
    const char* name;
    bool enciphered;
  };
  for (const Case& c : {Case{"plain", false}, Case{"enciphered", true}}) {
    SCOPED_TRACE(c.name);
    auto cipher = c.enciphered ? std::make_shared<KestAesCipher>(Bytes(32, 3)) : nullptr;
    std::map<std::string, std::string> expected;
    KestImpl engine;
    engine.init(dir.path());
    {
      auto box = engine.openBox<std::string>(c.name, cipher, false);
      for (int i = 0; i < 300; ++i) {
        const std::string key = "messenger/u/messages_v2/c/" + std::to_string(i * 7919 % 1000);
        box->put(Key(key), textOf(i));
        expected[key] = textOf(i);
      }
      box->close();
    }
    auto box = engine.openBox<std::string>(c.name, cipher, false);
    ASSERT_TRUE(readsAsOpened(*box, expected));

    // Another handle overwrites every byte of the file in place.
    const std::string path = dir.file(std::string(c.name) + ".kest");
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const Bytes before = test::readFile(path);
    ASSERT_GT(before.size(), 100'000u);
    const Bytes garbage(before.size(), 0x5A);
    ASSERT_EQ(::pwrite(fd, garbage.data(), garbage.size(), 0),
              static_cast<ssize_t>(garbage.size()));
    EXPECT_TRUE(readsAsOpened(*box, expected));

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Cut to nothing, then to a few bytes: every page the box might have read from is gone.
      const bool cut = ::ftruncate(fd, 0) == 0 && ::ftruncate(fd, 10) == 0;
      _exit(cut && readsAsOpened(*box, expected) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status))
        << "the child died of signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
    EXPECT_TRUE(readsAsOpened(*box, expected));
    ::close(fd);
    box->close();
  }
}

}  // namespace
}  // namespace varnel::kest
