#include "kest/frame_helper.h"

#include "kest/binary_reader.h"
#include "kest/keystore.h"

namespace varnel::kest {

int64_t FrameHelper::framesFromBytes(ByteView bytes, const FrameSink& sink,
                                     TypeRegistryImpl& registry, KestAesCipher* cipher) {
  BinaryReaderImpl reader(bytes, registry);
  while (reader.availableBytes() > 0) {
    const auto offset = static_cast<int64_t>(reader.usedBytes());
    auto frame = reader.readFrame(cipher, offset);
    if (!frame) return offset;
    sink(std::move(*frame));
  }
  return -1;
}

int64_t FrameHelper::framesFromBytes(ByteView bytes, Keystore& keystore, TypeRegistryImpl& registry,
                                     KestAesCipher* cipher) {
  return framesFromBytes(
      bytes, [&](Frame&& f) { keystore.insert(std::make_shared<Frame>(std::move(f)), false); },
      registry, cipher);
}

}  // namespace varnel::kest
