// Feeds arbitrary bytes through the direct-message frame readers: the outer frame, the envelope
// set inside it, and every decoded set back through the encoder, which must accept whatever the
// decoder accepted and reproduce a frame that decodes to the same set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "core/errors.h"
#include "crypto/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varnel;
  const ByteView input(data, size);
  try {
    const WireMessage wire = WireMessage::fromBytes(input);
    if (wire.toBytes() != Bytes(input.begin(), input.end())) std::abort();
  } catch (const RangeError&) {
    if (size != 0) std::abort();
  }

  try {
    const EnvelopeSet set = EnvelopeSet::fromBytes(input);
    const EnvelopeSet again = EnvelopeSet::fromBytes(set.toBytes());
    if (again.senderDeviceId() != set.senderDeviceId() ||
        again.envelopes().size() != set.envelopes().size()) {
      std::abort();
    }
    for (const auto& e : set.envelopes()) {
      const MessageEnvelope* found = again.forDevice(e.deviceId);
      // Unknown flag bits are dropped on re-encoding; everything else survives.
      if (!found || !(*found == e)) std::abort();
    }
  } catch (const FormatError&) {
    // Malformed input is refused; anything else escaping is a finding.
  }
  return 0;
}
