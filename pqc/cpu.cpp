#include "pqc/cpu.h"

#include <cstdlib>

namespace pqc {

bool avx2Supported() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  __builtin_cpu_init();  // may run before the runtime's own initialiser
  // The builtin also checks that the OS saves the upper halves of the vector registers.
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
         __builtin_cpu_supports("bmi2");
#else
  return false;
#endif
}

namespace detail {

namespace {
bool chooseAtStart() { return avx2Supported() && std::getenv("VARNEL_PQC_PORTABLE") == nullptr; }
}  // namespace

// Zero (portable) until this initialiser has run, so a caller from another static initialiser
// still gets correct, if slower, results.
bool g_useAvx2 = chooseAtStart();

}  // namespace detail

Backend activeBackend() { return detail::g_useAvx2 ? Backend::Avx2 : Backend::Portable; }

const char* backendName(Backend backend) {
  return backend == Backend::Avx2 ? "avx2" : "portable";
}

bool forceBackend(Backend backend) {
  if (backend == Backend::Avx2 && !avx2Supported()) return false;
  detail::g_useAvx2 = backend == Backend::Avx2;
  return true;
}

}  // namespace pqc
