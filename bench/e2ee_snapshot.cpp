// What a crypto transaction's rollback snapshot costs per live session: a deep copy of the
// session (and a copy back on rollback) against exporting it to JSON and restoring from that.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "crypto/app_ratchet.h"
#include "support/ratchet_parties.h"

using namespace varnel;

namespace {

struct Sessions {
  SodiumProvider sodium;
  std::vector<std::shared_ptr<AppRatchet>> live;

  explicit Sessions(int count) {
    sodium.init();
    for (int i = 0; i < count; ++i) {
      test::RatchetParties p = test::runHandshake(sodium, i);
      auto alice = std::make_shared<AppRatchet>(sodium);
      AppRatchet bob(sodium);
      test::startRatchets(sodium, p, *alice, bob);
      // A few turns each way, so both ratchets hold chains, KEM keys and skipped keys.
      for (int turn = 0; turn < 3; ++turn) {
        (void)bob.decryptBytes(alice->encryptBytes(asBytes("to bob")));
        (void)alice->encryptBytes(asBytes("lost on the way"));
        (void)alice->decryptBytes(bob.encryptBytes(asBytes("to alice")));
      }
      live.push_back(alice);
    }
  }
};

Sessions& sessions() {
  static Sessions s(20);
  return s;
}

void BM_SnapshotByCopy(benchmark::State& state) {
  Sessions& s = sessions();
  for (auto _ : state) {
    std::vector<AppRatchet> snapshot;
    snapshot.reserve(s.live.size());
    for (const auto& session : s.live) snapshot.push_back(*session);
    // The rollback: fresh live objects from the snapshot.
    std::vector<std::shared_ptr<AppRatchet>> restored;
    for (auto& copy : snapshot) restored.push_back(std::make_shared<AppRatchet>(std::move(copy)));
    benchmark::DoNotOptimize(restored);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.live.size()));
}
BENCHMARK(BM_SnapshotByCopy);

void BM_SnapshotByExport(benchmark::State& state) {
  Sessions& s = sessions();
  for (auto _ : state) {
    std::vector<OrderedJson> snapshot;
    snapshot.reserve(s.live.size());
    for (const auto& session : s.live) snapshot.push_back(session->exportState());
    std::vector<std::shared_ptr<AppRatchet>> restored;
    for (const auto& json : snapshot) {
      auto fresh = std::make_shared<AppRatchet>(s.sodium);
      fresh->restore(json);
      restored.push_back(fresh);
    }
    benchmark::DoNotOptimize(restored);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.live.size()));
}
BENCHMARK(BM_SnapshotByExport);

// The part every transaction pays, failed or not: the snapshot alone.
void BM_SnapshotOnlyByCopy(benchmark::State& state) {
  Sessions& s = sessions();
  for (auto _ : state) {
    std::vector<AppRatchet> snapshot;
    snapshot.reserve(s.live.size());
    for (const auto& session : s.live) snapshot.push_back(*session);
    benchmark::DoNotOptimize(snapshot);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.live.size()));
}
BENCHMARK(BM_SnapshotOnlyByCopy);

void BM_SnapshotOnlyByExport(benchmark::State& state) {
  Sessions& s = sessions();
  for (auto _ : state) {
    std::vector<OrderedJson> snapshot;
    snapshot.reserve(s.live.size());
    for (const auto& session : s.live) snapshot.push_back(session->exportState());
    benchmark::DoNotOptimize(snapshot);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.live.size()));
}
BENCHMARK(BM_SnapshotOnlyByExport);

}  // namespace

BENCHMARK_MAIN();
