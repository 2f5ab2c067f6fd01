/*
 * Clears memory, tells a memory checker which bytes count as defined, and fills buffers from the
 * system's random source. The three jobs share no state, and each picks its implementation at
 * compile time. On Linux, randomness comes from getrandom, with /dev/urandom supplying whatever is
 * still missing; elsewhere the device is the one source.
 */
#include "pqc/secure.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#if defined(__linux__)
#include <sys/random.h>
#endif

#if defined(__has_include)
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define PQC_HAVE_MEMCHECK 1
#endif
#endif

namespace pqc {

void secureWipe(void* data, size_t n) {
#if defined(__GNUC__) || defined(__clang__)
  // The empty asm claims to read the memory, so the memset cannot be dropped as a dead store.
  std::memset(data, 0, n);
  __asm__ __volatile__("" : : "r"(data) : "memory");
#else
  volatile uint8_t* p = static_cast<volatile uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) p[i] = 0;
#endif
}

void markPublic(const void* data, size_t n) {
#if defined(PQC_HAVE_MEMCHECK)
  // A no-op unless the process runs under valgrind.
  (void)VALGRIND_MAKE_MEM_DEFINED(data, n);
#else
  (void)data;
  (void)n;
#endif
}

namespace {

bool readUrandom(std::span<uint8_t> out) {
  std::FILE* f = std::fopen("/dev/urandom", "rb");
  if (f == nullptr) return false;
  size_t got = std::fread(out.data(), 1, out.size(), f);
  std::fclose(f);
  return got == out.size();
}

}  // namespace

void randomBytes(std::span<uint8_t> out) {
#if defined(__linux__)
  size_t done = 0;
  // getrandom may deliver fewer bytes than asked, so done tracks the filled prefix and the next
  // call continues behind it. An interrupted call is simply repeated.
  while (done < out.size()) {
    ssize_t r = getrandom(out.data() + done, out.size() - done, 0);
    if (r > 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // A kernel without the call leads to the device, which fills the remainder from done on; other
    // errors throw.
    if (r < 0 && errno == ENOSYS) break;
    throw std::runtime_error("getrandom failed");
  }
  if (done == out.size()) return;
  if (readUrandom(out.subspan(done))) return;
#else
  if (readUrandom(out)) return;
#endif
  throw std::runtime_error("no system random source available");
}

}  // namespace pqc
