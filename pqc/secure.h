#pragma once
// Small helpers shared by the lattice code: wiping secrets, branch-free masks and the OS random
// source.
#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>
#include <type_traits>

namespace pqc {

// Overwrites n bytes with zeros in a way the optimiser may not drop as a dead store.
void secureWipe(void* data, size_t n);

template <class T>
void secureWipe(T& object) {
  static_assert(std::is_trivially_copyable_v<T>, "only plain data can be wiped bytewise");
  secureWipe(&object, sizeof(T));
}

// Marks bytes derived from secrets as public from here on, because the algorithm publishes them
// or because what they decide is independent of the secret (a rejected attempt, a rejected
// sample). Only the constant-time check, which runs the code under a memory checker that
// treats secrets as undefined, sees any effect.
void markPublic(const void* data, size_t n);

template <class T>
void markPublic(const T& object) {
  static_assert(std::is_trivially_copyable_v<T>, "only plain data can be marked");
  markPublic(&object, sizeof(T));
}

// Fills out from getrandom(2), falling back to /dev/urandom; throws std::runtime_error when the
// system has no usable source.
void randomBytes(std::span<uint8_t> out);

// Hides a value from the optimiser so that mask arithmetic is not turned back into a branch.
inline uint32_t valueBarrier(uint32_t x) {
#if defined(__GNUC__) || defined(__clang__)
  __asm__("" : "+r"(x));
  return x;
#else
  volatile uint32_t v = x;
  return v;
#endif
}

// 0xFFFFFFFF when x != 0, else 0, without a branch.
inline uint32_t nonZeroMask(uint32_t x) {
  x = valueBarrier(x);
  return static_cast<uint32_t>(-static_cast<int32_t>((x | (0u - x)) >> 31));
}

// Wipes every named object when the scope ends, also when it is left by an exception.
template <class... T>
class ScopeWipe {
 public:
  explicit ScopeWipe(T&... objects) : m_objects(objects...) {}
  ~ScopeWipe() {
    std::apply([](auto&... o) { (secureWipe(o), ...); }, m_objects);
  }
  ScopeWipe(const ScopeWipe&) = delete;
  ScopeWipe& operator=(const ScopeWipe&) = delete;

 private:
  std::tuple<T&...> m_objects;
};

}  // namespace pqc
