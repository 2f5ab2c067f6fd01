// The post-quantum ratchet restored from its stored JSON, exported again (the export must
// restore), and used once to send.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "crypto/experimental_pq_ratchet.h"
#include "fuzz/fuzz_support.h"
#include "pq_ratchet/ratchet.h"

using namespace varnel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto kem = std::make_shared<MessengerPqKemProvider>();
  const auto json = tryParseJson(fuzz::text(data, size));
  if (!json) return 0;
  fuzz::refusalsAllowed([&] {
    PqRatchet r = PqRatchet::restore(kem, *json, fuzz::fixedClock());
    const OrderedJson exported = r.exportState();
    PqRatchet again = PqRatchet::restore(kem, exported, fuzz::fixedClock());
    (void)again;
    (void)r.sendWith([](const Bytes& key, const Bytes&) {
      if (key.size() != 32) std::abort();
    });
  });
  return 0;
}
