// Runs every operation that handles secrets with those secrets marked undefined for valgrind's
// memcheck. Memcheck then reports each branch and each memory address that depends on them,
// which is exactly what constant-time code must not have; values that the algorithms publish
// by design are marked public inside the library. Run through ct_check.sh (or CTest), once per
// code path: VARNEL_PQC_PORTABLE=1 selects the portable one.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <vector>

#include "pqc/cpu.h"
#include "pqc/mldsa65.h"
#include "pqc/mlkem768.h"

namespace {

namespace kem = pqc::mlkem768;
namespace dsa = pqc::mldsa65;

void secret(std::vector<uint8_t>& v, size_t offset, size_t n) {
  (void)VALGRIND_MAKE_MEM_UNDEFINED(v.data() + offset, n);
}

std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + 37 * i);
  return v;
}

// Outputs carry secret-derived bytes; the checker itself must not branch on them.
void done(std::vector<uint8_t>& v) { (void)VALGRIND_MAKE_MEM_DEFINED(v.data(), v.size()); }

}  // namespace

int main() {
  if (!RUNNING_ON_VALGRIND) {
    std::fprintf(stderr, "run this under valgrind (see ct_check.sh); alone it checks nothing\n");
    return 2;
  }
  std::printf("code path: %s\n", pqc::backendName(pqc::activeBackend()));

  // ML-KEM-768: the seeds of key generation, the encapsulated message, and the decapsulation
  // key's secret vector and implicit-rejection seed, for a valid and a forged ciphertext.
  auto d = bytes(32, 1), z = bytes(32, 2), m = bytes(32, 3);
  secret(d, 0, 32);
  secret(z, 0, 32);
  auto kp = kem::keygenInternal(d, z);
  done(kp.encapsulationKey);
  done(kp.decapsulationKey);
  secret(m, 0, 32);
  auto enc = kem::encapsInternal(kp.encapsulationKey, m);
  done(enc.ciphertext);
  done(enc.sharedSecret);
  auto forged = enc.ciphertext;
  forged[7] ^= 1;
  for (auto* ct : {&enc.ciphertext, &forged}) {
    auto dk = kp.decapsulationKey;
    secret(dk, 0, 1152);
    secret(dk, dk.size() - 32, 32);
    auto ss = kem::decaps(dk, *ct);
    done(ss);
  }

  // ML-DSA-65: the key generation seed; for signing the secret key's K, s1, s2 and t0 and the
  // randomizer, over a few messages so that attempts get rejected on several tests.
  auto xi = bytes(32, 4);
  secret(xi, 0, 32);
  auto keys = dsa::keygenInternal(xi);
  done(keys.publicKey);
  done(keys.secretKey);
  for (uint8_t i = 0; i < 4; ++i) {
    auto sk = keys.secretKey;
    secret(sk, 32, 32);
    secret(sk, 128, sk.size() - 128);
    auto rnd = bytes(32, static_cast<uint8_t>(10 + i));
    secret(rnd, 0, 32);
    const auto msg = bytes(40, i);
    auto sig = dsa::signInternal(sk, msg, {}, rnd);
    done(sig);
    if (!dsa::verify(keys.publicKey, msg, {}, sig)) {
      std::fprintf(stderr, "signature %d does not verify\n", i);
      return 1;
    }
  }
  std::printf("done\n");
  return 0;
}
