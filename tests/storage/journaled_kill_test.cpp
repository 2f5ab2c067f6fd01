// The journaled storage over an encrypted box, its writer killed at random points, some of them
// inside a write of several megabytes: after every kill the store opens, every commit that
// returned is there, and no commit is there in part.
// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>

#include "kest/kest.h"
#include "kest/kest_test_util.h"
#include "kest/kill_campaign.h"
#include "storage/kest_storage.h"
#include "storage/transactional_storage.h"
#include "support/async_test.h"

using namespace varnel;
using varnel::test::runTask;

namespace {

using Model = std::map<std::string, std::string>;

constexpr int kSlots = 8;
const std::string kPrefix = "messenger/campaign/";

std::string slot(int64_t n) { return kPrefix + "slot" + std::to_string(n % kSlots); }

// Commit `i`: a value of the campaign (now and then megabytes), a second key that must change
// with it, every fifth commit a deletion, and the number of the last commit.
void apply(Model& m, int64_t i) {
  m[slot(i * 7)] = kest::test::campaignValue(i);
  m[slot(i * 7 + 3)] = "pair of " + std::to_string(i);
  if (i % 5 == 4) m.erase(slot(i * 7 + 5));
  m[kPrefix + "last"] = std::to_string(i);
}

Task<void> commit(TransactionalStorage& store, int64_t i) {
  co_await store.write(slot(i * 7), kest::test::campaignValue(i));
  co_await store.write(slot(i * 7 + 3), "pair of " + std::to_string(i));
  if (i % 5 == 4) co_await store.remove(slot(i * 7 + 5));
  co_await store.write(kPrefix + "last", std::to_string(i));
}

Task<Model> contents(TransactionalStorage& store) {
  Model m;
  const std::vector<std::string> keys = co_await store.listKeys(kPrefix);
  for (const auto& key : keys) {
    const std::optional<std::string> value = co_await store.read(key);
    m[key] = value.value_or("<listed but missing>");
  }
  co_return m;
}

const Bytes kKey(32, 0x5C);

TEST(JournaledCrashSafety, CommitsThatReturnedSurviveAKillAndNoneIsPartial) {
  kest::test::TempDir dir(true);
  kest::Kest().init(dir.path());
  const int rounds = kest::test::KillCampaign::rounds(200);
  kest::test::KillCampaign campaign(20261217, 6, 2000);
  const auto started = std::chrono::steady_clock::now();

  Model model;
  int64_t next = 0;
  int inFlightLanded = 0;
  int tailsCut = 0;
  uintmax_t largestCut = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    // Every eighth round is killed inside the next commit of megabytes, while its journal record
    // or its value reaches the box.
    kest::test::KillCampaign::Target target;
    if (round % 8 == 1) {
      int64_t large = next;
      while (!kest::test::campaignValueIsLarge(large)) ++large;
      target = {large - 1, dir.file("journaled.kest"), 3000};
    }
    const auto lastAcked = campaign.killRound(
        next,
        [&](int64_t first, const auto& ack) {
          TransactionalStorage store(std::make_shared<KestStorage>("journaled", kKey));
          for (int64_t i = first;; ++i) {
            auto body = [&]() { return commit(store, i); };
            runTask(store.atomic(body));
            ack(i);
          }
        },
        target);
    ASSERT_TRUE(lastAcked);
    const auto sizeBefore = kest::test::KillCampaign::fileSize(dir.file("journaled.kest"));

    Model acked = model;
    for (int64_t op = next; op <= *lastAcked; ++op) apply(acked, op);
    Model inFlight = acked;
    apply(inFlight, *lastAcked + 1);

    auto box = std::make_shared<KestStorage>("journaled", kKey);
    Model found;
    {
      TransactionalStorage store(box);  // replays a journal left by the killed commit
      testing::internal::CaptureStdout();
      ASSERT_NO_THROW(found = runTask(contents(store)));
      testing::internal::GetCapturedStdout();
    }
    runTask(box->close());
    const auto sizeAfter = kest::test::KillCampaign::fileSize(dir.file("journaled.kest"));
    if (sizeAfter < sizeBefore) {
      ++tailsCut;
      largestCut = std::max(largestCut, sizeBefore - sizeAfter);
    }
    if (found == inFlight && found != acked) {
      ++inFlightLanded;
      model = inFlight;
      next = *lastAcked + 2;
    } else {
      ASSERT_TRUE(found == acked) << "the store differs from the commits that returned";
      model = acked;
      next = *lastAcked + 1;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(campaign.kills(), rounds);
  EXPECT_GT(next, rounds);                    // the writers got real work done
  EXPECT_GT(largestCut, uintmax_t{1} << 20);  // kills tore writes of megabytes
  RecordProperty("kills", campaign.kills());
  RecordProperty("commits", static_cast<int>(next));
  std::cout << "kills " << campaign.kills() << ", opens " << campaign.kills() << ", commits "
            << next << ", in flight landed " << inFlightLanded << ", tails cut " << tailsCut
            << ", largest cut " << largestCut << " bytes, " << seconds << " s" << std::endl;
}

}  // namespace
