#pragma once
// Decodes a whole box file into frames.
#include <cstdint>
#include <functional>
#include <memory>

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

  // Bytes read from a file into memory of their own.
  struct FileBytes {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
    ByteView view() const { return {data.get(), size}; }
  };
  // Every byte of the file behind `fd`, from byte 0 to the size it has now (fewer when the file
  // shrinks meanwhile). The buffer is not zeroed first: the read fills what is kept of it.
  static FileBytes readFile(FileIo& io, int fd);

  // Hands every good frame, in file order, to `sink`. Returns -1 when every byte belonged to a
  // good frame, else the offset of the first frame that is not good. Damage inside a frame whose
  // CRC is right is thrown.
  static int64_t framesFromBytes(ByteView bytes, const FrameSink& sink, TypeRegistryImpl& registry,
                                 KestAesCipher* cipher);
  // The same, loading every good frame into the box's index without change events
  // (Keystore::load). The frames own their keys and values: nothing refers to `bytes` after.
  static int64_t framesFromBytes(ByteView bytes, Keystore& keystore, TypeRegistryImpl& registry,
                                 KestAesCipher* cipher);
  // The same over the file behind `fd`, from byte 0 to the size it has now, with the same
  // result as over all its bytes: read in one window of about `window` bytes that is refilled
  // (a frame that is larger gets a window of its own size), so that an open holds the index and
  // one window, not the index and the whole file.
  static int64_t framesFromFile(FileIo& io, int fd, Keystore& keystore, TypeRegistryImpl& registry,
                                KestAesCipher* cipher, size_t window = kReadWindow);

  // Small enough to stay in the processor's cache while it is parsed, and to come from the heap
  // rather than from fresh pages of its own.
  static constexpr size_t kReadWindow = size_t{256} << 10;
};

}  // namespace varnel::kest
