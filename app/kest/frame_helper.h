#pragma once
// Decodes a whole box file into frames.
#include <cstdint>
#include <functional>
#include <memory>

#include "core/encoding.h"
#include "kest/frame.h"

namespace varnel::kest {

class FileIo;
class MappedFile;
class KestAesCipher;
class Keystore;
class TypeRegistryImpl;

class FrameHelper {
 public:
  using FrameSink = std::function<void(Frame&&)>;

  // Hands every good frame, in file order, to `sink`. Returns -1 when every byte belonged to a
  // good frame, else the offset of the first frame that is not good. Damage inside a frame whose
  // CRC is right is thrown.
  static int64_t framesFromBytes(ByteView bytes, const FrameSink& sink, TypeRegistryImpl& registry,
                                 KestAesCipher* cipher);
  // The same, inserting every good frame into the box's index without change events.
  static int64_t framesFromBytes(ByteView bytes, Keystore& keystore, TypeRegistryImpl& registry,
                                 KestAesCipher* cipher);
  // The same over the file behind `fd`, from byte 0 to the size it has now, with the same
  // result as `framesFromBytes` over all its bytes. The file is read in windows of about
  // `window` bytes (a frame that is larger gets a window of its own size) taken from the
  // index's arena; the String values read borrow their texts from the windows, which stay with
  // the frames, so the open allocates nothing per value and holds the file's bytes once.
  static int64_t framesFromFile(FileIo& io, int fd, Keystore& keystore, TypeRegistryImpl& registry,
                                KestAesCipher* cipher, size_t window = kReadWindow);

  // The same over a box file mapped whole (FileIo::map), which the index keeps: String values
  // borrow their texts from it, and enciphered ones stay enciphered there, deciphered at open
  // to check them and again whenever they are read (SealedText). The open allocates nothing
  // per value, and the file's bytes are the page cache's, not a copy. `cipher` must outlive
  // the frames.
  static int64_t framesFromMapping(std::shared_ptr<MappedFile> file, Keystore& keystore,
                                   TypeRegistryImpl& registry, KestAesCipher* cipher);

  // One huge page of the arena.
  static constexpr size_t kReadWindow = size_t{2} << 20;
};

}  // namespace varnel::kest
