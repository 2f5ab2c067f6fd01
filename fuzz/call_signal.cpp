// Call-signal JSON: the decrypted payload and the server's signal record. A payload that
// decodes encodes to JSON that decodes to an equal payload.
#include <cstdint>
#include <cstdlib>

#include "crypto/call_signal.h"
#include "fuzz/fuzz_support.h"

using namespace varnel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto json = tryParseJson(fuzz::text(data, size));
  if (!json) return 0;
  fuzz::refusalsAllowed([&] {
    const CallSignalPayload p = CallSignalPayload::fromJson(*json);
    if (!(CallSignalPayload::fromJson(p.toJson()) == p)) std::abort();
    (void)p.toBytes();
  });
  fuzz::refusalsAllowed([&] { (void)CallSignal::fromJson(*json); });
  if (json->is_string()) {
    fuzz::refusalsAllowed([&] {
      const CallSignalKind k = CallSignalKind::fromWireValue(json->get<std::string>());
      if (CallSignalKind::fromWireValue(k.wireValue()) != k) std::abort();
    });
  }
  return 0;
}
