// "MRPQ" frames of hybrid messages and the classical messages inside them: the frame parsers
// (a parsed frame encodes to bytes that parse to the same frame), and the receiving session,
// restored from a stored responder state for every input, opening the bytes.
#include <cstdint>
#include <cstdlib>

#include "crypto/app_ratchet.h"
#include "crypto/double_ratchet.h"
#include "crypto/experimental_pq_ratchet.h"
#include "crypto/sodium_provider.h"
#include "fuzz/fuzz_support.h"

using namespace varnel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SodiumProvider* sodium = &fuzz::sodium();
  const ByteView input(data, size);
  fuzz::refusalsAllowed([&] {
    const auto frame = ExperimentalTripleRatchetMessage::fromBytes(input);
    const Bytes again = frame.toBytes();
    if (ExperimentalTripleRatchetMessage::fromBytes(again).toBytes() != again) std::abort();
  });
  fuzz::refusalsAllowed([&] {
    const RatchetMessage m = RatchetMessage::fromBytes(input);
    (void)RatchetHeader::fromBytes(input);
    (void)m;
  });
  fuzz::refusalsAllowed([&] {
    AppRatchet bob(*sodium, fuzz::fixedClock());
    bob.restore(fuzz::storedState("app_ratchet_bob"));
    (void)bob.decryptBytes(input);
    (void)bob.exportState();
  });
  return 0;
}
