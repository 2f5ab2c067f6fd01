#pragma once
// Shared by the fuzz targets: the project's documented refusals, a fixed clock, and the
// receiver states the seed generator stored beside the corpora (so seeds are real messages
// that open, and mutations reach every step behind the parsers).
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/errors.h"
#include "core/json.h"
#include "crypto/sodium_provider.h"

#ifndef VARNEL_FUZZ_DIR
#error "VARNEL_FUZZ_DIR names the fuzz folder (set by fuzz/CMakeLists.txt)"
#endif

namespace varnel::fuzz {

// The time every generated state and seed was made at, so stored skipped keys never expire.
inline constexpr int64_t kFuzzNowMicros = 1'760'000'000'000'000;

inline std::shared_ptr<const Clock> fixedClock() {
  static std::shared_ptr<const Clock> c = std::make_shared<FakeClock>(kFuzzNowMicros);
  return c;
}

// Runs f; the refusals our parsers document end the input quietly. Anything else escaping
// (a std::out_of_range, a json exception, bad_alloc) reaches libFuzzer as a finding.
template <typename F>
void refusalsAllowed(F&& f) {
  try {
    f();
  } catch (const FormatError&) {
  } catch (const TypeError&) {
  } catch (const ArgumentError&) {  // RangeError too
  } catch (const StateError&) {
  } catch (const CryptoFailure&) {
  } catch (const CryptoException&) {
  }
}

// One initialised provider for the whole process: initialising per input would dominate the run.
inline SodiumProvider& sodium() {
  static SodiumProvider* s = [] {
    auto* p = new SodiumProvider();
    p->init();
    return p;
  }();
  return *s;
}

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A stored receiver state, read once per process.
inline const OrderedJson& storedState(const char* name) {
  static std::map<std::string, OrderedJson> cache;
  auto it = cache.find(name);
  if (it != cache.end()) return it->second;
  std::ifstream in(std::string(VARNEL_FUZZ_DIR) + "/state/" + name + ".json");
  std::stringstream ss;
  ss << in.rdbuf();
  if (!in) std::abort();  // the fuzz folder is broken, not the input
  return cache.emplace(name, parseJson(ss.str())).first->second;
}

}  // namespace varnel::fuzz
