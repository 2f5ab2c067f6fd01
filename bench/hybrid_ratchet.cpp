// Per-message cost of a session with a peer device (classical and post-quantum ratchet mixed)
// for a 100-byte message. Each message copies both ratchet states through their stored forms,
// which is the bulk of the cost when no new epoch opens. The classical ratchet's debug lines go
// to the process log as they do in the app; their console output goes to /dev/null and the
// table is printed on stderr.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <optional>

#include "crypto/app_ratchet.h"
#include "crypto/pq_kem.h"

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
    const auto aliceId = sodium.generateEd25519KeyPair();
    const auto bobId = sodium.generateEd25519KeyPair();
    const auto spk = sodium.generateX25519KeyPair();
    const auto opk = sodium.generateX25519KeyPair();
    const KemKeyPair kem = PqKem::generateKeyPair();
    const KemEncapsulation enc = PqKem::encapsulate(kem.publicKey);
    const X3DHAliceResult hs =
        x3dhAliceInit(sodium, bobId.publicKey, spk.publicKey, ByteView(opk.publicKey), 1,
                      aliceId.publicKey, aliceId.secretKey, enc.sharedSecret);
    const Bytes sk =
        x3dhBobReceive(sodium, hs.ephemeralPublicKey, aliceId.publicKey, bobId.publicKey,
                       bobId.secretKey, enc.sharedSecret, opk.secretKey, spk.secretKey);
    alice.emplace(sodium);
    alice->initializeAlice(hs.sharedSecret, hs.ephemeralSecretKey, hs.ephemeralPublicKey,
                           aliceId.publicKey, bobId.publicKey, spk.publicKey);
    const auto bobRatchet = sodium.generateX25519KeyPair();
    bob.emplace(sodium);
    bob->initializeBob(sk, bobRatchet.secretKey, bobRatchet.publicKey, bobId.publicKey,
                       aliceId.publicKey, hs.ephemeralPublicKey);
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
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The process log prints to stdout; the table goes to stderr instead.
  std::cout.flush();
  const int devNull = open("/dev/null", O_WRONLY);
  if (devNull >= 0) {
    dup2(devNull, STDOUT_FILENO);
    close(devNull);
  }
  benchmark::ConsoleReporter reporter;
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
