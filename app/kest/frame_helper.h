#pragma once
// Decodes a whole box file into frames.
#include <cstdint>
#include <functional>

#include "core/encoding.h"
#include "kest/frame.h"

namespace varnel::kest {

class FileIo;
class KestAesCipher;
class Keystore;
class TypeRegistryImpl;

class FrameHelper {
 public:
  using FrameSink = std::function<void(Frame&&)>;

  // Every byte of the file behind `fd`, from byte 0 to the size it has now, read into memory
  // the caller owns (fewer when the file shrinks meanwhile).
  static Bytes readFile(FileIo& io, int fd);

  // Hands every good frame, in file order, to `sink`. Returns -1 when every byte belonged to a
  // good frame, else the offset of the first frame that is not good. Damage inside a frame whose
  // CRC is right is thrown.
  static int64_t framesFromBytes(ByteView bytes, const FrameSink& sink, TypeRegistryImpl& registry,
                                 KestAesCipher* cipher);
  // The same, loading every good frame into the box's index without change events
  // (Keystore::load). The frames own their keys and values: nothing refers to `bytes` after.
  static int64_t framesFromBytes(ByteView bytes, Keystore& keystore, TypeRegistryImpl& registry,
                                 KestAesCipher* cipher);
  // The same over the file behind `fd` (readFile).
  static int64_t framesFromFile(FileIo& io, int fd, Keystore& keystore, TypeRegistryImpl& registry,
                                KestAesCipher* cipher);
};

}  // namespace varnel::kest
