// Per-message cost of a session with a peer device (classical and post-quantum ratchet mixed)
// for a 100-byte message, beside the classical ratchet alone and the public-key operations a new
// epoch needs. The classical ratchet's debug lines go to the process log as they do in the app;
// their console output goes to /dev/null and the table is printed on stderr.
#include <benchmark/benchmark.h>

#include <optional>

#include "bench/silenced_stdout.h"
#include "crypto/app_ratchet.h"
#include "crypto/double_ratchet.h"
#include "crypto/pq_kem.h"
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

// One message sealed and opened in order within one epoch; the argument is its size.
void BM_HybridSealOpen(benchmark::State& state) {
  Pair p;
  const Bytes plaintext(static_cast<size_t>(state.range(0)), 0x42);
  for (auto _ : state) benchmark::DoNotOptimize(p.bob->decryptBytes(p.alice->encryptBytes(plaintext)));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HybridSealOpen)->Arg(100)->Arg(65536);

// The classical ratchet alone, the same message sent and read on one chain with the
// provider's AEAD: the yardstick of the in-epoch hybrid cost.
void BM_ClassicalSealOpen(benchmark::State& state) {
  SodiumProvider sodium;
  sodium.init();
  DoubleRatchet alice{sodium};
  DoubleRatchet bob{sodium};
  test::startRatchets(sodium, test::runHandshake(sodium, 1), alice, bob);
  const DoubleRatchet::Seal seal = [&sodium](ByteView m, ByteView n, ByteView k, ByteView ad) {
    return sodium.aeadEncrypt(m, n, k, ad);
  };
  const Bytes plaintext(kMessageBytes, 0x42);
  for (auto _ : state) benchmark::DoNotOptimize(bob.decrypt(alice.encrypt(plaintext, seal)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClassicalSealOpen);

// The public-key work of one ping-pong step, which opens a new epoch on both ratchets: the
// sender's ML-KEM encapsulation and fresh key pair, the receiver's decapsulation, and on the
// receiving side the classical DH step (the DH with the new peer key, a fresh X25519 key pair
// and the DH with it). No signature is made or checked per message, so no ML-DSA operation is
// part of the step.
void BM_PingPongFloor(benchmark::State& state) {
  SodiumProvider sodium;
  sodium.init();
  const KemKeyPair receiver = PqKem::generateKeyPair();
  const SodiumProvider::KeyPair ours = sodium.generateX25519KeyPair();
  const SodiumProvider::KeyPair peer = sodium.generateX25519KeyPair();
  for (auto _ : state) {
    const KemEncapsulation enc = PqKem::encapsulate(receiver.publicKey);
    benchmark::DoNotOptimize(PqKem::generateKeyPair());
    benchmark::DoNotOptimize(PqKem::decapsulate(enc.ciphertext, receiver.secretKey));
    benchmark::DoNotOptimize(sodium.scalarmult(ours.secretKey, peer.publicKey));
    const SodiumProvider::KeyPair fresh = sodium.generateX25519KeyPair();
    benchmark::DoNotOptimize(sodium.scalarmult(fresh.secretKey, peer.publicKey));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PingPongFloor);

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
