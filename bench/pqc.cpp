// Cost of the post-quantum primitives beside the libsodium curve operations they are paired
// with in the hybrid handshake and the packet signatures. Besides the usual table, every call
// is timed on its own, so the summary at the end gives per-call medians (robust against the
// rare long signing runs of the rejection loop) and each operation's ratio to one X25519
// scalar multiplication. The post-quantum operations then run again on both implementations,
// in short alternating blocks so that a change in machine load hits both alike, and the closing goal
// lines give each operation's vector/portable ratio. With --before=FILE (the saved output of
// this benchmark built from the previous code) the portable medians are also compared with
// that run's, both as multiples of the X25519 call so that differing machine load cancels.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pqc/cpu.h"
#include "pqc/mldsa65.h"
#include "pqc/mlkem768.h"

namespace {

constexpr const char* kReference = "X25519 scalarmult";

std::map<std::string, std::vector<double>>& samples() {
  static std::map<std::string, std::vector<double>> s;
  return s;
}

// Registration order is the order of the table and the summary.
std::vector<std::string>& order() {
  static std::vector<std::string> o;
  return o;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / static_cast<double>(v.size());
}

// Runs op once per iteration, timing each call, and publishes the per-call median and the
// ratio to the reference operation (measured first) as counters.
template <class Op>
void timed(benchmark::State& state, const std::string& name, Op&& op) {
  auto& mine = samples()[name];
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    op();
    const auto t1 = std::chrono::steady_clock::now();
    mine.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  const double med = median(mine);
  state.counters["median_us"] = med;
  const auto ref = samples().find(kReference);
  if (ref != samples().end() && !ref->second.empty()) {
    state.counters["x_X25519"] = med / median(ref->second);
  }
}

struct Fixture {
  pqc::mlkem768::KeyPair kemKeys = pqc::mlkem768::keygen();
  pqc::mlkem768::Encapsulation encapsulation = pqc::mlkem768::encaps(kemKeys.encapsulationKey);
  pqc::mldsa65::KeyPair dsaKeys = pqc::mldsa65::keygen();
  std::vector<uint8_t> message = std::vector<uint8_t>(300, 0x5A);
  std::vector<uint8_t> context = std::vector<uint8_t>(12, 'c');
  std::vector<uint8_t> dsaSignature = pqc::mldsa65::sign(dsaKeys.secretKey, message, context);
  unsigned char xPk[crypto_box_PUBLICKEYBYTES], xSk[crypto_box_SECRETKEYBYTES];
  unsigned char xPeer[crypto_box_PUBLICKEYBYTES], xPeerSk[crypto_box_SECRETKEYBYTES];
  unsigned char edPk[crypto_sign_PUBLICKEYBYTES], edSk[crypto_sign_SECRETKEYBYTES];
  unsigned char edSig[crypto_sign_BYTES];

  Fixture() {
    crypto_box_keypair(xPk, xSk);
    crypto_box_keypair(xPeer, xPeerSk);
    crypto_sign_keypair(edPk, edSk);
    crypto_sign_detached(edSig, nullptr, message.data(), message.size(), edSk);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void registerOp(const std::string& name, void (*fn)(benchmark::State&)) {
  order().push_back(name);
  benchmark::RegisterBenchmark(name.c_str(), fn)->Unit(benchmark::kMicrosecond);
}

void bmX25519Scalarmult(benchmark::State& state) {
  auto& f = fixture();
  unsigned char shared[crypto_scalarmult_BYTES];
  timed(state, kReference, [&] {
    benchmark::DoNotOptimize(crypto_scalarmult(shared, f.xSk, f.xPeer));
    benchmark::ClobberMemory();
  });
}

void bmX25519Keypair(benchmark::State& state) {
  unsigned char pk[crypto_box_PUBLICKEYBYTES], sk[crypto_box_SECRETKEYBYTES];
  timed(state, "X25519 keypair", [&] {
    crypto_box_keypair(pk, sk);
    benchmark::ClobberMemory();
  });
}

void bmEd25519Sign(benchmark::State& state) {
  auto& f = fixture();
  unsigned char sig[crypto_sign_BYTES];
  timed(state, "Ed25519 sign", [&] {
    crypto_sign_detached(sig, nullptr, f.message.data(), f.message.size(), f.edSk);
    benchmark::ClobberMemory();
  });
}

void bmEd25519Verify(benchmark::State& state) {
  auto& f = fixture();
  timed(state, "Ed25519 verify", [&] {
    benchmark::DoNotOptimize(
        crypto_sign_verify_detached(f.edSig, f.message.data(), f.message.size(), f.edPk));
  });
}

void bmMlKemKeygen(benchmark::State& state) {
  timed(state, "ML-KEM-768 keygen", [] { benchmark::DoNotOptimize(pqc::mlkem768::keygen()); });
}

void bmMlKemEncaps(benchmark::State& state) {
  auto& f = fixture();
  timed(state, "ML-KEM-768 encaps",
        [&] { benchmark::DoNotOptimize(pqc::mlkem768::encaps(f.kemKeys.encapsulationKey)); });
}

void bmMlKemDecaps(benchmark::State& state) {
  auto& f = fixture();
  timed(state, "ML-KEM-768 decaps", [&] {
    benchmark::DoNotOptimize(
        pqc::mlkem768::decaps(f.kemKeys.decapsulationKey, f.encapsulation.ciphertext));
  });
}

void bmMlDsaKeygen(benchmark::State& state) {
  timed(state, "ML-DSA-65 keygen", [] { benchmark::DoNotOptimize(pqc::mldsa65::keygen()); });
}

// Hedged signing: a fresh randomizer per call, so the rejection loop length varies as in use.
void bmMlDsaSign(benchmark::State& state) {
  auto& f = fixture();
  timed(state, "ML-DSA-65 sign", [&] {
    benchmark::DoNotOptimize(pqc::mldsa65::sign(f.dsaKeys.secretKey, f.message, f.context));
  });
}

void bmMlDsaVerify(benchmark::State& state) {
  auto& f = fixture();
  timed(state, "ML-DSA-65 verify", [&] {
    benchmark::DoNotOptimize(
        pqc::mldsa65::verify(f.dsaKeys.publicKey, f.message, f.context, f.dsaSignature));
  });
}

void printSummary() {
  const auto ref = samples().find(kReference);
  const double refMedian = ref == samples().end() ? 0 : median(ref->second);
  std::printf("\nPer-call timings (%s median %.2f us):\n", kReference, refMedian);
  std::printf("  %-20s %12s %12s %10s %10s\n", "operation", "median us", "mean us", "calls",
              "x X25519");
  for (const auto& name : order()) {
    const auto& v = samples()[name];
    if (v.empty()) continue;
    const double med = median(v);
    std::printf("  %-20s %12.2f %12.2f %10zu %10.2f\n", name.c_str(), med, mean(v), v.size(),
                refMedian > 0 ? med / refMedian : 0.0);
  }
}

struct GoalOp {
  const char* name;   // as in the table above
  const char* goal;   // goal line name
  double limit;
  std::function<void()> run;
};

std::vector<GoalOp> goalOps() {
  auto& f = fixture();
  return {
      {"ML-KEM-768 keygen", "mlkem_keygen_vector_vs_portable", 0.45,
       [] { benchmark::DoNotOptimize(pqc::mlkem768::keygen()); }},
      {"ML-KEM-768 encaps", "mlkem_encaps_vector_vs_portable", 0.45,
       [&f] { benchmark::DoNotOptimize(pqc::mlkem768::encaps(f.kemKeys.encapsulationKey)); }},
      {"ML-KEM-768 decaps", "mlkem_decaps_vector_vs_portable", 0.45,
       [&f] {
         benchmark::DoNotOptimize(
             pqc::mlkem768::decaps(f.kemKeys.decapsulationKey, f.encapsulation.ciphertext));
       }},
      {"ML-DSA-65 keygen", "mldsa_keygen_vector_vs_portable", 0.55,
       [] { benchmark::DoNotOptimize(pqc::mldsa65::keygen()); }},
      {"ML-DSA-65 sign", "mldsa_sign_vector_vs_portable", 0.55,
       [&f] {
         benchmark::DoNotOptimize(pqc::mldsa65::sign(f.dsaKeys.secretKey, f.message, f.context));
       }},
      {"ML-DSA-65 verify", "mldsa_verify_vector_vs_portable", 0.55,
       [&f] {
         benchmark::DoNotOptimize(
             pqc::mldsa65::verify(f.dsaKeys.publicKey, f.message, f.context, f.dsaSignature));
       }},
  };
}

// Each operation's per-call median over the X25519 one (the table's last column) in the earlier
// run's summary. As a ratio to the same unchanged libsodium call it stays comparable between
// runs under different machine load.
std::map<std::string, double> readBefore(const std::string& path) {
  std::map<std::string, double> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    for (const auto& op : goalOps()) {
      const std::string prefix = std::string("  ") + op.name + " ";
      if (line.rfind(prefix, 0) != 0) continue;
      const auto last = line.find_last_of(' ');
      out[op.name] = std::strtod(line.c_str() + last + 1, nullptr);
    }
  }
  return out;
}

void printGoals(const std::string& beforePath) {
  if (!pqc::avx2Supported()) {
    std::printf("\nThis CPU has no AVX2: only the portable path exists, no goal lines.\n");
    return;
  }
  const auto ops = goalOps();
  // The paths take turns in short blocks of calls, so that a change in machine load hits both
  // alike while each block still runs warm (turns after every single call slowed the portable
  // calls by their cache misses). Signing repeats a random number of attempts, so it gets
  // more calls.
  constexpr int kRounds = 40;
  std::map<std::string, std::vector<double>> portable, vector;
  std::vector<double> reference;  // X25519, for the comparison with an earlier run
  auto& f = fixture();
  unsigned char shared[crypto_scalarmult_BYTES];
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < 8; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(crypto_scalarmult(shared, f.xSk, f.xPeer));
      const auto t1 = std::chrono::steady_clock::now();
      reference.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    for (const auto& op : ops) {
      const int calls = std::strcmp(op.name, "ML-DSA-65 sign") == 0 ? 16 : 8;
      for (auto backend : {pqc::Backend::Portable, pqc::Backend::Avx2}) {
        pqc::forceBackend(backend);
        op.run();  // warm-up, not counted
        auto& into = (backend == pqc::Backend::Avx2 ? vector : portable)[op.name];
        for (int i = 0; i < calls; ++i) {
          const auto t0 = std::chrono::steady_clock::now();
          op.run();
          const auto t1 = std::chrono::steady_clock::now();
          into.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
      }
    }
  }
  pqc::forceBackend(pqc::Backend::Avx2);
  const auto before = beforePath.empty() ? std::map<std::string, double>{} : readBefore(beforePath);
  const double ref = median(reference);
  std::printf("\nInterleaved per-call medians (us; %s %.2f) and x %s:\n", kReference, ref,
              kReference);
  std::printf("  %-20s %10s %10s %10s %10s\n", "operation", "portable", "avx2", "x portable",
              "x before");
  double logSum = 0;
  int logCount = 0;
  for (const auto& op : ops) {
    const double p = median(portable[op.name]);
    const auto b = before.find(op.name);
    std::printf("  %-20s %10.2f %10.2f %10.2f %10.2f\n", op.name, p, median(vector[op.name]),
                p / ref, b == before.end() ? 0.0 : b->second);
    if (b != before.end() && b->second > 0) {
      logSum += std::log(p / ref / b->second);
      ++logCount;
    }
  }
  if (!beforePath.empty() && logCount == 0) {
    std::printf("No timings of the previous code found in %s\n", beforePath.c_str());
  }
  std::printf("\n");
  for (const auto& op : ops) {
    std::printf("goal %s: %.3f (limit %.2f)\n", op.goal,
                median(vector[op.name]) / median(portable[op.name]), op.limit);
  }
  // Geometric mean over the six operations.
  if (logCount > 0) {
    std::printf("goal portable_vs_before: %.3f (limit 1.0)\n", std::exp(logSum / logCount));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) {
    std::fprintf(stderr, "libsodium failed to initialise\n");
    return 1;
  }
  std::string beforePath;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--before=", 9) == 0) {
      beforePath = argv[i] + 9;
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      --i;
    }
  }
  std::printf("post-quantum code path: %s\n", pqc::backendName(pqc::activeBackend()));
  registerOp(kReference, bmX25519Scalarmult);
  registerOp("X25519 keypair", bmX25519Keypair);
  registerOp("Ed25519 sign", bmEd25519Sign);
  registerOp("Ed25519 verify", bmEd25519Verify);
  registerOp("ML-KEM-768 keygen", bmMlKemKeygen);
  registerOp("ML-KEM-768 encaps", bmMlKemEncaps);
  registerOp("ML-KEM-768 decaps", bmMlKemDecaps);
  registerOp("ML-DSA-65 keygen", bmMlDsaKeygen);
  registerOp("ML-DSA-65 sign", bmMlDsaSign);
  registerOp("ML-DSA-65 verify", bmMlDsaVerify);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printSummary();
  printGoals(beforePath);
  return 0;
}
