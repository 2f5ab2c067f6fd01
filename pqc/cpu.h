#pragma once
// Which implementation of the lattice and hash kernels runs: the portable C++ one, or the AVX2
// one on CPUs that have it. The choice is made once at start-up; the environment variable
// VARNEL_PQC_PORTABLE (any value) keeps the portable code, so both paths can run every test.
namespace pqc {

enum class Backend { Portable, Avx2 };

Backend activeBackend();
const char* backendName(Backend backend);
// Whether this CPU (and the operating system's register saving) supports the AVX2 path.
bool avx2Supported();

// Switches the implementation for the whole process, for tests and benchmarks that compare the
// two paths. Returns false, changing nothing, when the CPU cannot run the requested one. Not
// safe while another thread is inside the library.
bool forceBackend(Backend backend);

namespace detail {
// Read by the hot paths; set once before main() and changed only by forceBackend().
extern bool g_useAvx2;
}  // namespace detail

}  // namespace pqc
