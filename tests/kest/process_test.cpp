// Two processes on one box: the exclusive lock, and writers killed at random points, some of
// them in the middle of a write of several megabytes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <system_error>

#include "kest/kest.h"
#include "kest_test_util.h"
#include "kill_campaign.h"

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

// The writers' work: puts into a few slots, every fifth operation a deletion and now and then
// an explicit compaction (every 97th by default). Every value follows from its operation number, so
// a wrong one is seen. The model of a box is, for each key, the operation that wrote it (values of
// megabytes are made again when compared, not copied from round to round).
using Model = std::map<std::string, int64_t>;

struct Workload {
  int slots;
  std::function<std::string(int64_t)> valueOf;
  int compactEvery = 97;
  // The first operation from `i` on that writes a value of megabytes, when there are such.
  std::function<std::optional<int64_t>(int64_t i)> nextLargeWrite = [](int64_t) {
    return std::nullopt;
  };

  std::string slotKey(int64_t i) const { return "slot" + std::to_string(i * 7 % slots); }

  void apply(Model& m, int64_t i) const {
    if (i % compactEvery == compactEvery - 1) return;  // compaction: no visible change
    if (i % 5 == 4) {
      m.erase(slotKey(i));
    } else {
      m[slotKey(i)] = i;
    }
  }

  // Operations below 0 are the seed values written before the first writer.
  std::string expected(int64_t op) const {
    return op < 0 ? "seed value " + std::to_string(-1 - op) : valueOf(op);
  }

  bool holds(BoxImpl<std::string>& box, const Model& m) const {
    if (box.keys().size() != m.size()) return false;
    for (const auto& [key, op] : m) {
      if (box.get(Key(key)) != expected(op)) return false;
    }
    return true;
  }

  void run(BoxImpl<std::string>& box, int64_t i) const {
    if (i % compactEvery == compactEvery - 1) {
      box.compact();
    } else if (i % 5 == 4) {
      box.deleteKey(Key(slotKey(i)));
    } else {
      box.put(Key(slotKey(i)), valueOf(i));
    }
  }
};

const Workload kSmallValues{
    30, [](int64_t i) { return "value " + std::to_string(i) + std::string(40, '.'); }};

// 1.5% of the values are 1 to 4 MB; compacted often, so that the box stays small.
constexpr int kLargeCompactEvery = 19;
const Workload kLargeValues{12, test::campaignValue, kLargeCompactEvery,
                            [](int64_t i) -> std::optional<int64_t> {
                              while (i % kLargeCompactEvery == kLargeCompactEvery - 1 ||
                                     i % 5 == 4 || !test::campaignValueIsLarge(i)) {
                                ++i;
                              }
                              return i;
                            }};

// Kills writers of `work` into an encrypted box again and again. After every kill the box must
// open (with crash recovery off, as the app opens its boxes) and hold every operation that
// returned and, of the one in flight, all or nothing.
struct CampaignResult {
  int64_t operations = 0;
  int inFlightLanded = 0;
  int tailsCut = 0;
  size_t largestCut = 0;
};

CampaignResult runKillCampaign(const Workload& work, int rounds, test::KillCampaign& campaign) {
  CampaignResult result;
  test::TempDir dir(true);
  const Bytes key(32, 0x2A);
  auto cipher = [&] { return std::make_shared<KestAesCipher>(key); };
  Model model;
  {
    KestImpl engine;
    engine.init(dir.path());
    auto box = engine.openBox<std::string>("crash", cipher(), false);
    for (int s = 0; s < 20; ++s) {
      box->put(Key("seed" + std::to_string(s)), work.expected(-1 - s));
      model["seed" + std::to_string(s)] = -1 - s;
    }
    box->close();
  }

  int64_t next = 0;  // the first operation the next writer runs
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    // Every eighth round, when there are large values, is killed inside the next large write.
    test::KillCampaign::Target target;
    if (const auto large = work.nextLargeWrite(next); large && round % 8 == 1) {
      target = {*large - 1, dir.file("crash.kest"), 1500};
    }
    const auto lastAcked = campaign.killRound(
        next,
        [&](int64_t first, const auto& ack) {
          KestImpl engine;
          engine.init(dir.path());
          auto box = engine.openBox<std::string>("crash", cipher(), false);
          for (int64_t i = first;; ++i) {
            work.run(*box, i);
            ack(i);
          }
        },
        target);
    if (!lastAcked) return result;

    Model acked = model;
    for (int64_t op = next; op <= *lastAcked; ++op) work.apply(acked, op);
    Model inFlight = acked;
    work.apply(inFlight, *lastAcked + 1);

    const size_t sizeBefore = std::filesystem::file_size(dir.file("crash.kest"));
    KestImpl engine;
    engine.init(dir.path());
    testing::internal::CaptureStdout();
    std::shared_ptr<BoxImpl<std::string>> box;
    EXPECT_NO_THROW(box = engine.openBox<std::string>("crash", cipher(), false));
    testing::internal::GetCapturedStdout();
    if (!box) return result;
    const size_t sizeAfter = std::filesystem::file_size(dir.file("crash.kest"));
    if (sizeAfter < sizeBefore) {
      ++result.tailsCut;
      result.largestCut = std::max(result.largestCut, sizeBefore - sizeAfter);
    }
    // Every operation that returned is there; the one in flight either fully or not at all.
    const bool holdsAcked = work.holds(*box, acked);
    const bool holdsInFlight = !holdsAcked && work.holds(*box, inFlight);
    box->close();
    if (holdsInFlight) {
      ++result.inFlightLanded;
      model = inFlight;
      next = *lastAcked + 2;
    } else {
      EXPECT_TRUE(holdsAcked) << "the box differs from the writes that returned";
      if (!holdsAcked) return result;
      model = acked;
      next = *lastAcked + 1;
    }
  }
  result.operations = next;
  return result;
}

TEST(CrashSafety, WritesThatReturnedSurviveAKillAtAnyPoint) {
  test::KillCampaign campaign(20240611);
  const CampaignResult r = runKillCampaign(kSmallValues, 200, campaign);
  EXPECT_EQ(campaign.kills(), 200);
  EXPECT_GT(r.operations, 1000);  // the writers got real work done
  RecordProperty("operations", static_cast<int>(r.operations));
  RecordProperty("in_flight_landed", r.inFlightLanded);
}

// Kills inside writes of several megabytes tear frames far longer than one page; each such box
// opens with the torn frame cut off, never refused.
TEST(CrashSafety, AKillInsideALargeWriteNeverBricksTheBox) {
  const int rounds = test::KillCampaign::rounds(200);
  test::KillCampaign campaign(20261216, 12, 3000);
  const auto started = std::chrono::steady_clock::now();
  const CampaignResult r = runKillCampaign(kLargeValues, rounds, campaign);
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
  EXPECT_EQ(campaign.kills(), rounds);
  EXPECT_GT(r.tailsCut, 0);
  // At least one tear spanning many pages. How far into a multi-megabyte write a kill lands
  // depends on the machine's speed; the torn-tail table pins the sizes exactly.
  EXPECT_GT(r.largestCut, size_t{1} << 16);
  RecordProperty("kills", campaign.kills());
  RecordProperty("operations", static_cast<int>(r.operations));
  RecordProperty("tails_cut", r.tailsCut);
  RecordProperty("largest_cut", static_cast<int>(r.largestCut));
  std::cout << "kills " << campaign.kills() << ", opens " << campaign.kills() << ", operations "
            << r.operations << ", in flight landed " << r.inFlightLanded << ", tails cut "
            << r.tailsCut << ", largest cut " << r.largestCut << " bytes, " << seconds.count()
            << " s" << std::endl;
}

}  // namespace
}  // namespace varnel::kest
