// A peer session restored from its stored JSON (hybrid or classical), exported again, and used
// once to seal a message.
#include <cstdint>
#include <cstdlib>

#include "crypto/app_ratchet.h"
#include "crypto/sodium_provider.h"
#include "fuzz/fuzz_support.h"

using namespace varnel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SodiumProvider* sodium = &fuzz::sodium();
  const auto json = tryParseJson(fuzz::text(data, size));
  if (!json) return 0;
  fuzz::refusalsAllowed([&] {
    AppRatchet session(*sodium, fuzz::fixedClock());
    session.restore(*json);
    const OrderedJson exported = session.exportState();
    AppRatchet again(*sodium, fuzz::fixedClock());
    again.restore(exported);
    const Bytes text{'h', 'i'};
    (void)session.encryptBytes(text);
  });
  return 0;
}
