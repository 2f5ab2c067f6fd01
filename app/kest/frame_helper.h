#pragma once
// Decodes a whole box file into frames.
#include <cstdint>
#include <functional>

#include "core/encoding.h"
#include "kest/frame.h"

namespace varnel::kest {

class KestAesCipher;
class Keystore;
class TypeRegistryImpl;

class FrameHelper {
 public:
  using FrameSink = std::function<void(Frame&&)>;

  // Hands every good frame, in file order, to `sink`. Returns -1 when every byte belonged to a
  // good frame, else the offset of the first frame that is not good. Damage inside a frame whose
  // CRC is right is thrown.
  static int64_t framesFromBytes(ByteView bytes, const FrameSink& sink,
                                 TypeRegistryImpl& registry, KestAesCipher* cipher);
  // The same, inserting every good frame into the box's index without change events.
  static int64_t framesFromBytes(ByteView bytes, Keystore& keystore, TypeRegistryImpl& registry,
                                 KestAesCipher* cipher);
};

}  // namespace varnel::kest
