// The post-quantum part of a message header: the parser, and the receiving ratchet (restored
// from a stored responder state for every input) taking the header through its epoch and skip
// steps. A header that parses must encode to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "crypto/experimental_pq_ratchet.h"
#include "fuzz/fuzz_support.h"
#include "pq_ratchet/ratchet.h"

using namespace varnel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView input(data, size);
  fuzz::refusalsAllowed([&] {
    const pq::Header h = pq::Header::parse(input);
    if (h.encode() != Bytes(input.begin(), input.end())) std::abort();
  });
  fuzz::refusalsAllowed([&] { (void)PqRatchet::inspectHeader(input); });
  static auto kem = std::make_shared<MessengerPqKemProvider>();
  fuzz::refusalsAllowed([&] {
    PqRatchet bob = PqRatchet::restore(kem, fuzz::storedState("pq_ratchet_bob"), fuzz::fixedClock());
    bob.receiveWith(input, [](const Bytes& key, const Bytes&) {
      if (key.size() != 32) std::abort();
    });
    (void)bob.exportState();
  });
  return 0;
}
