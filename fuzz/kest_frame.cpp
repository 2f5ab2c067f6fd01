// libFuzzer target over the box file reader. The first input byte picks a mode:
//   0  the rest as a box file, no cipher        1  the same with a cipher
//   2  as 0, every frame's CRC repaired first    3  as 1, CRCs repaired with the key CRC
//   4  the rest as one value encoding
// Repairing the CRCs lets the fuzzer reach the key and value decoders behind the CRC check.
// Every value that decodes must encode again and decode to an equal value.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/errors.h"
#include "kest/binary_reader.h"
#include "kest/binary_writer.h"
#include "kest/crc32.h"
#include "kest/frame_helper.h"
#include "kest/kest_aes_cipher.h"
#include "kest/kest_error.h"
#include "kest/type_registry.h"

using namespace varnel;
using namespace varnel::kest;

namespace {

TypeRegistryImpl& registry() {
  static TypeRegistryImpl* r = [] {
    auto* reg = new TypeRegistryImpl();
    registerDefaultAdapters(*reg);
    return reg;
  }();
  return *r;
}

KestAesCipher& cipher() {
  static KestAesCipher* c = new KestAesCipher(Bytes(32, 0x5C));
  return *c;
}

void checkRoundTrip(const Value& value) {
  Bytes encoded;
  try {
    BinaryWriterImpl w(registry());
    w.write(value);
    encoded.assign(w.toBytes().begin(), w.toBytes().end());
  } catch (const KestError&) {
    return;  // object lists need their box, which no fuzz input has
  }
  BinaryReaderImpl r(encoded, registry());
  if (!(r.read() == value)) std::abort();
}

void repairCrcs(Bytes& bytes, uint32_t seed) {
  size_t p = 0;
  while (bytes.size() - p >= 8) {
    uint32_t length;
    std::memcpy(&length, bytes.data() + p, 4);  // little-endian host
    if (length < 8 || length > bytes.size() - p) return;
    const uint32_t crc = Crc32::compute(bytes, p, length - 4, seed);
    std::memcpy(bytes.data() + p + length - 4, &crc, 4);
    p += length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 5;
  Bytes input(data + 1, data + size);
  KestAesCipher* c = (mode == 1 || mode == 3) ? &cipher() : nullptr;
  try {
    if (mode == 4) {
      BinaryReaderImpl r(input, registry());
      checkRoundTrip(r.read());
      return 0;
    }
    if (mode >= 2) repairCrcs(input, c ? c->keyCrc() : 0);
    const int64_t offset = FrameHelper::framesFromBytes(
        input,
        [&](Frame&& f) {
          if (f.offset < 0 || !f.length || static_cast<size_t>(f.offset + *f.length) > input.size())
            std::abort();
          if (!f.deleted) checkRoundTrip(f.value);
        },
        registry(), c);
    if (offset < -1 || offset > static_cast<int64_t>(input.size())) std::abort();
  } catch (const KestError&) {
  } catch (const ArgumentError&) {  // RangeError too
  } catch (const FormatError&) {
  } catch (const ConversionError&) {
  }
  return 0;
}
