// Two processes on one box: the exclusive lock, and a writer killed at random points.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <system_error>

#include "kest/kest.h"
#include "kest_test_util.h"

namespace varnel::kest {
namespace {

using test::fileExists;

// Runs `body` in a child process and returns its exit status; the child never returns into
// the test framework.
int inChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    int code = 99;
    try {
      code = body();
    } catch (...) {
      code = 98;
    }
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TwoProcesses, TheSecondCannotOpenABoxTheFirstHolds) {
  test::TempDir dir;
  KestImpl engine;
  engine.init(dir.path());
  auto box = engine.openBox<std::string>("shared");
  box->put(Key(std::string("k")), "first");

  auto tryOpen = [&] {
    return inChild([&] {
      KestImpl other;
      other.init(dir.path());
      try {
        auto b = other.openBox<std::string>("shared");
        const bool sees = b->get(Key(std::string("k"))) == std::optional<std::string>("first");
        b->close();
        return sees ? 0 : 3;
      } catch (const std::system_error&) {
        return 1;
      }
    });
  };
  EXPECT_EQ(tryOpen(), 1);
  EXPECT_EQ(inChild([&] {
              KestImpl other;
              other.init(dir.path());
              try {
                other.deleteBoxFromDisk("shared");
                return 0;
              } catch (const std::system_error&) {
                return 1;
              }
            }),
            1);
  // The failed opener left the holder's lock file and data alone.
  EXPECT_TRUE(fileExists(dir.file("shared.lock")));
  box->put(Key(std::string("k2")), "still mine");
  box->close();
  EXPECT_FALSE(fileExists(dir.file("shared.lock")));
  EXPECT_EQ(tryOpen(), 0);
}

// One operation of the writer: puts, with every fifth a deletion and every 97th an explicit compaction.
using Model = std::map<std::string, std::string>;
constexpr int kSlots = 30;
std::string slotKey(int64_t i) { return "slot" + std::to_string(i * 7 % kSlots); }
std::string valueOf(int64_t i) { return "value " + std::to_string(i) + std::string(40, '.'); }

void apply(Model& m, int64_t i) {
  if (i % 97 == 96) return;  // compaction: no visible change
  if (i % 5 == 4) {
    m.erase(slotKey(i));
  } else {
    m[slotKey(i)] = valueOf(i);
  }
}

void run(BoxImpl<std::string>& box, int64_t i) {
  if (i % 97 == 96) {
    box.compact();
  } else if (i % 5 == 4) {
    box.deleteKey(Key(slotKey(i)));
  } else {
    box.put(Key(slotKey(i)), valueOf(i));
  }
}

Model contents(BoxImpl<std::string>& box) {
  Model m;
  for (const Key& k : box.keys()) m[std::get<std::string>(k)] = *box.get(k);
  return m;
}

TEST(CrashSafety, WritesThatReturnedSurviveAKillAtAnyPoint) {
  test::TempDir dir(true);
  const Bytes key(32, 0x2A);
  auto cipher = [&] { return std::make_shared<KestAesCipher>(key); };
  Model model;
  {
    KestImpl engine;
    engine.init(dir.path());
    auto box = engine.openBox<std::string>("crash", cipher(), false);
    for (int s = 0; s < 20; ++s) {
      box->put(Key("seed" + std::to_string(s)), "seed value " + std::to_string(s));
      model["seed" + std::to_string(s)] = "seed value " + std::to_string(s);
    }
    box->close();
  }

  std::mt19937 rng(20240611);
  int64_t next = 0;  // the first operation the next writer runs
  int landedInFlight = 0;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(pipeFds[0]);
      try {
        KestImpl engine;
        engine.init(dir.path());
        auto box = engine.openBox<std::string>("crash", cipher(), false);
        for (int64_t i = next;; ++i) {
          run(*box, i);
          // Told only after the operation returned.
          if (write(pipeFds[1], &i, sizeof i) != sizeof i) _exit(2);
        }
      } catch (...) {
        _exit(3);
      }
    }
    close(pipeFds[1]);
    // Let it finish a random number of operations, then kill it somewhere in the next ones.
    const int waitFor = static_cast<int>(rng() % 25);
    int64_t lastAcked = next - 1;
    bool childAlive = true;
    for (int n = 0; n < waitFor; ++n) {
      int64_t i;
      if (read(pipeFds[0], &i, sizeof i) != sizeof i) {
        childAlive = false;
        break;
      }
      lastAcked = i;
    }
    ASSERT_TRUE(childAlive) << "the writer died on its own";
    usleep(rng() % 300);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own";
    int64_t i;
    while (read(pipeFds[0], &i, sizeof i) == sizeof i) lastAcked = i;
    close(pipeFds[0]);

    Model acked = model;
    for (int64_t op = next; op <= lastAcked; ++op) apply(acked, op);
    Model inFlight = acked;
    apply(inFlight, lastAcked + 1);

    KestImpl engine;
    engine.init(dir.path());
    testing::internal::CaptureStdout();
    std::shared_ptr<BoxImpl<std::string>> box;
    ASSERT_NO_THROW(box = engine.openBox<std::string>("crash", cipher(), false));
    testing::internal::GetCapturedStdout();
    const Model found = contents(*box);
    box->close();
    // Every operation that returned is there; the one in flight either fully or not at all.
    if (found == inFlight && found != acked) {
      ++landedInFlight;
      model = inFlight;
      next = lastAcked + 2;
    } else {
      ASSERT_EQ(found, acked);
      model = acked;
      next = lastAcked + 1;
    }
  }
  EXPECT_GT(next, 1000);  // the writers got real work done
  RecordProperty("operations", static_cast<int>(next));
  RecordProperty("in_flight_landed", landedInFlight);
}

}  // namespace
}  // namespace varnel::kest
