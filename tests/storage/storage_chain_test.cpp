// The per-key chains of the storage service (pre-key upload reservations, drafts) used from
// inside a storage transaction while an outside call for the same key waits: the outside call
// is queued behind the transaction, so the transaction must not queue behind it.
#include <gtest/gtest.h>

#include "core/async/async.h"
#include "core/clock.h"
#include "storage/storage_backend_fakes.h"
#include "storage/storage_service.h"
#include "support/async_test.h"

using namespace varnel;
using varnel::test::MemoryBox;
using varnel::test::runTask;

namespace {

constexpr int64_t kHourMs = 3'600'000;
constexpr const char* kServer = "https://chat.example/";

class StorageChainTest : public ::testing::Test {
 protected:
  StorageChainTest()
      : secureBox(std::make_shared<MemoryBox>()),
        secure(std::make_shared<SwitchableStorageBackend>()),
        service(std::make_shared<MemoryBox>(), secure) {
    runTask(secure->attach(secureBox));
    service.setCurrentUserId("u1");
    service.setClock(clock);
  }

  // Starts a transaction that waits for `gate` before running `inside`, then `outside` (which
  // queues behind the transaction), then opens the gate. Both must finish.
  template <typename Inside, typename Outside>
  void raceInsideAndOutside(Inside inside, Outside outside) {
    async::Completer<void> gate;
    Task<void> opened = gate.task();
    auto body = [opened, inside]() mutable -> Task<void> {
      co_await opened;
      co_await inside();
    };
    Task<void> transaction = service.atomic(std::move(body));
    Task<void> waiting = outside();
    test::drainEvents();
    EXPECT_FALSE(waiting.isReady()) << "the outside call waits for the transaction";
    gate.complete();
    // Short deadline: before the fix this never finishes.
    EXPECT_NO_THROW(runTask(transaction, 3000));
    EXPECT_NO_THROW(runTask(waiting, 3000));
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<MemoryBox> secureBox;
  std::shared_ptr<SwitchableStorageBackend> secure;
  StorageService service;
};

}  // namespace

TEST_F(StorageChainTest, AReservationInsideATransactionDoesNotWaitForAnOutsideOne) {
  const int64_t t = clock->nowMillis();
  std::optional<bool> insideGranted, outsideGranted;
  auto inside = [&]() -> Task<void> {
    insideGranted = co_await service.reservePreKeyUpload("device-a", t);
  };
  auto outside = [&]() -> Task<void> {
    outsideGranted = co_await service.reservePreKeyUpload("device-a", t + 1);
  };
  raceInsideAndOutside(inside, outside);
  // The transaction came first; the outside reservation sees its write and is refused.
  EXPECT_EQ(insideGranted, true);
  EXPECT_EQ(outsideGranted, false);
  EXPECT_EQ(runTask(service.secure().read(service.preKeyUploadKey("device-a"))),
            std::to_string(t));
  // The cooldown still holds for everyone afterwards.
  EXPECT_FALSE(runTask(service.reservePreKeyUpload("device-a", t + kHourMs - 1)));
  EXPECT_TRUE(runTask(service.reservePreKeyUpload("device-a", t + kHourMs)));
}

TEST_F(StorageChainTest, DraftChangesInsideATransactionDoNotWaitForAnOutsideOne) {
  struct Case {
    const char* label;
    const char* insideText;  // saved inside the transaction
    bool insideLoads;        // the transaction reads the draft instead
    std::optional<std::string> expectedInside;
    std::optional<std::string> expectedFinal;
  } cases[] = {
      {"save inside, save outside", "inside", false, std::nullopt, "outside"},
      {"load inside, save outside", nullptr, true, "before", "outside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    runTask(service.saveDraft(kServer, "chat", "before"));
    std::optional<std::string> seenInside;
    auto inside = [&]() -> Task<void> {
      if (c.insideLoads) {
        seenInside = co_await service.loadDraft(kServer, "chat");
      } else {
        co_await service.saveDraft(kServer, "chat", c.insideText);
      }
    };
    auto outside = [&]() { return service.saveDraft(kServer, "chat", "outside"); };
    raceInsideAndOutside(inside, outside);
    EXPECT_EQ(seenInside, c.expectedInside);
    EXPECT_EQ(runTask(service.loadDraft(kServer, "chat")), c.expectedFinal);
  }

  // A clear from inside while an outside save waits: the save comes later and stays.
  runTask(service.saveDraft(kServer, "chat", "x"));
  auto clearInside = [&]() { return service.clearDraftIfMatches(kServer, "chat", "x"); };
  auto saveOutside = [&]() { return service.saveDraft(kServer, "chat", "y"); };
  raceInsideAndOutside(clearInside, saveOutside);
  EXPECT_EQ(runTask(service.loadDraft(kServer, "chat")), "y");
}
