// Per-message cost of a session with a peer device (classical and post-quantum ratchet mixed)
// for a 100-byte message. Each message copies both ratchet states through their stored forms,
// which is the bulk of the cost when no new epoch opens. The classical ratchet's debug lines go
// to the process log as they do in the app; their console output goes to /dev/null and the
// table is printed on stderr.
#include <benchmark/benchmark.h>

#include <optional>

#include "bench/silenced_stdout.h"
#include "crypto/app_ratchet.h"
#include "support/ratchet_parties.h"

namespace {

using namespace varnel;

constexpr size_t kMessageBytes = 100;

// Two sessions set up from one hybrid handshake.
struct Pair {
  SodiumProvider sodium;
  std::optional<AppRatchet> alice;
  std::optional<AppRatchet> bob;
  Bytes plaintext = Bytes(kMessageBytes, 0x42);

  Pair() {
    sodium.init();
    alice.emplace(sodium);
    bob.emplace(sodium);
    test::startRatchets(sodium, test::runHandshake(sodium, 1), *alice, *bob);
    // One exchange each way, so both sides run in a full post-quantum epoch.
    bob->decryptBytes(alice->encryptBytes(plaintext));
    alice->decryptBytes(bob->encryptBytes(plaintext));
  }
};

// One sender staying in its epoch: both symmetric steps, the key mix and the AEAD.
void BM_HybridSeal(benchmark::State& state) {
  Pair p;
  for (auto _ : state) benchmark::DoNotOptimize(p.alice->encryptBytes(p.plaintext));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HybridSeal);

// Messages arrive in order within one epoch; sealing each happens outside the timed part.
void BM_HybridOpen(benchmark::State& state) {
  Pair p;
  for (auto _ : state) {
    state.PauseTiming();
    const Bytes frame = p.alice->encryptBytes(p.plaintext);
    state.ResumeTiming();
    benchmark::DoNotOptimize(p.bob->decryptBytes(frame));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HybridOpen);

// Strict turn-taking: every message opens a new post-quantum epoch (an ML-KEM encapsulation
// and key generation to seal, a decapsulation to open) and a classical DH step.
void BM_HybridPingPong(benchmark::State& state) {
  Pair p;
  bool aliceTurn = true;
  for (auto _ : state) {
    AppRatchet& from = aliceTurn ? *p.alice : *p.bob;
    AppRatchet& to = aliceTurn ? *p.bob : *p.alice;
    benchmark::DoNotOptimize(to.decryptBytes(from.encryptBytes(p.plaintext)));
    aliceTurn = !aliceTurn;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HybridPingPong);

// The stored form written after every use.
void BM_HybridExport(benchmark::State& state) {
  Pair p;
  for (auto _ : state) benchmark::DoNotOptimize(p.alice->exportState().dump());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HybridExport);

}  // namespace

int main(int argc, char** argv) {
  return varnel::bench::runWithStdoutSilenced(argc, argv,
                                              benchmark::ConsoleReporter::OO_Defaults);
}
