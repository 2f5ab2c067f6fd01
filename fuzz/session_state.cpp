// The double-ratchet session state restored from its stored JSON: the strict reader, whose
// result writes back to JSON that reads to an equal state, and the lenient one, which never
// throws.
#include <cstdint>
#include <cstdlib>

#include "crypto/session.h"
#include "fuzz/fuzz_support.h"

using namespace varnel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto json = tryParseJson(fuzz::text(data, size));
  if (!json) return 0;
  fuzz::refusalsAllowed([&] {
    const SessionState s = SessionState::fromJson(*json, fuzz::fixedClock());
    if (!(SessionState::fromJson(s.toJson(), fuzz::fixedClock()) == s)) std::abort();
  });
  (void)SessionState::tryFromJson(*json, fuzz::fixedClock());
  return 0;
}
