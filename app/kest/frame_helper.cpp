#include "kest/frame_helper.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <variant>

#include "kest/binary_reader.h"
#include "kest/file_io.h"
#include "kest/keystore.h"

namespace varnel::kest {
namespace {

uint32_t u32At(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Keeps the index in its loading mode while a file is read in, however the reading ends.
class LoadScope {
 public:
  explicit LoadScope(Keystore& keystore, size_t expectedKeys = 0) : m_keystore(keystore) {
    m_keystore.beginLoad(expectedKeys);
  }
  ~LoadScope() { m_keystore.endLoad(); }
  LoadScope(const LoadScope&) = delete;
  LoadScope& operator=(const LoadScope&) = delete;

 private:
  Keystore& m_keystore;
};

// The keys of a file whose frames are as long as its first one, as far as an index table of
// that size (16 bytes a key) stays below half the file's size; 0 when the first frame tells
// nothing.
size_t expectedKeys(ByteView bytes) {
  if (bytes.size() < 4) return 0;
  const uint32_t first = u32At(bytes.data());
  if (first < 8 || first > bytes.size()) return 0;
  return std::min(bytes.size() / first, bytes.size() / 32) + 1;
}

}  // namespace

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
  LoadScope load(keystore);
  return framesFromBytes(
      bytes, [&](Frame&& f) { keystore.insert(keystore.makeFrame(std::move(f)), false); },
      registry, cipher);
}

int64_t FrameHelper::framesFromMapping(std::shared_ptr<MappedFile> file, Keystore& keystore,
                                       TypeRegistryImpl& registry, KestAesCipher* cipher) {
  const ByteView bytes(file->data(), file->size());
  // Whatever pages a helper still maps in are read by now, however the reading ends.
  struct StopMappingIn {
    std::shared_ptr<MappedFile> file;
    ~StopMappingIn() { file->stopMappingIn(); }
  } stopMappingIn{file};
  keystore.keepMapping(std::move(file));
  BinaryReaderImpl reader(ByteView(), registry);
  reader.rebindMapped(bytes);
  LoadScope load(keystore, expectedKeys(bytes));
  while (reader.availableBytes() > 0) {
    const auto offset = static_cast<int64_t>(reader.usedBytes());
    // Read where it stays: no frame is moved from the reader into the index.
    FramePtr frame = keystore.makeFrame();
    if (!reader.readFrameInto(*frame, cipher, offset)) return offset;
    keystore.insert(std::move(frame), false);
  }
  return -1;
}

int64_t FrameHelper::framesFromFile(FileIo& io, int fd, Keystore& keystore,
                                    TypeRegistryImpl& registry, KestAesCipher* cipher,
                                    size_t window) {
  const uint64_t fileSize = io.size(fd);
  // Windows come from the index's arena: a window that a value has borrowed its text from stays
  // with the frames (the next window is a new one), any other is refilled in place.
  size_t capacity = 0;
  uint8_t* buffer = keystore.keepBuffer(
      static_cast<size_t>(std::min<uint64_t>(std::max<size_t>(window, 8), fileSize)), &capacity);
  bool lent = false;  // a value of the window borrows from it
  uint64_t base = 0;  // file offset of buffer[0]
  size_t have = 0;    // bytes of the file in the buffer
  bool atEnd = false;
  BinaryReaderImpl reader(ByteView(), registry);
  LoadScope load(keystore);

  // Keeps the bytes from `position` on, moved to the buffer's start, and fills the rest of a
  // buffer of at least `need` bytes from the file.
  auto refill = [&](size_t position, size_t need) {
    const size_t kept = have - position;
    if (lent || need > capacity) {
      const size_t size =
          need > capacity ? std::max(need, static_cast<size_t>(std::min<uint64_t>(
                                               2 * capacity, fileSize - (base + position))))
                          : capacity;
      uint8_t* fresh = keystore.keepBuffer(size, &capacity);
      std::memcpy(fresh, buffer + position, kept);
      buffer = fresh;
      lent = false;
    } else if (kept > 0 && position > 0) {
      std::memmove(buffer, buffer + position, kept);
    }
    base += position;
    have = kept;
    const uint64_t wanted = std::min<uint64_t>(capacity - have, fileSize - (base + have));
    const size_t got =
        wanted ? io.read(fd, buffer + have, static_cast<size_t>(wanted), base + have) : 0;
    have += got;
    // A file that shrank while it is read ends where the bytes end.
    atEnd = got < wanted || base + have >= fileSize;
    reader.rebindLending(std::span<uint8_t>(buffer, have));
  };

  refill(0, 0);
  for (;;) {
    const size_t position = reader.usedBytes();
    const size_t left = have - position;
    if (!atEnd) {
      // Read on when this frame may lie partly beyond the window. A length that runs past the
      // file's end is left for readFrame to refuse; no buffer is grown for it.
      bool more = left < 4;
      if (!more) {
        const uint32_t length = u32At(buffer + position);
        more = length >= 8 && length > left && length <= fileSize - (base + position);
      }
      if (more) {
        const size_t need = left < 4 ? 4 : static_cast<size_t>(u32At(buffer + position));
        refill(position, need);
        continue;
      }
    }
    if (left == 0) return -1;
    const auto offset = static_cast<int64_t>(base + position);
    auto frame = reader.readFrame(cipher, offset);
    if (!frame) return offset;
    lent = lent || std::holds_alternative<BorrowedText>(frame->value.storage());
    keystore.insert(keystore.makeFrame(std::move(*frame)), false);
  }
}

}  // namespace varnel::kest
