#include "kest/frame_helper.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "kest/binary_reader.h"
#include "kest/file_io.h"
#include "kest/keystore.h"

namespace varnel::kest {

namespace {
// Reads the frame at the reader's position where it stays: no frame is moved from the reader
// into the index. False for a frame that does not read (the damaged tail starts there).
bool takeFrame(BinaryReaderImpl& reader, Keystore& keystore, KestAesCipher* cipher, int64_t offset,
               std::vector<FramePtr>& frames) {
  FramePtr frame = keystore.makeFrame();
  if (!reader.readFrameInto(*frame, cipher, offset)) return false;
  frames.push_back(std::move(frame));
  return true;
}
}  // namespace

FrameHelper::FileBytes FrameHelper::readFile(FileIo& io, int fd) {
  const auto size = static_cast<size_t>(io.size(fd));
  FileBytes bytes{std::unique_ptr<uint8_t[]>(new uint8_t[std::max<size_t>(size, 1)]), 0};
  bytes.size = io.read(fd, bytes.data.get(), size, 0);
  return bytes;
}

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
  BinaryReaderImpl reader(bytes, registry);
  std::vector<FramePtr> frames;
  int64_t damaged = -1;
  while (reader.availableBytes() > 0) {
    const auto offset = static_cast<int64_t>(reader.usedBytes());
    if (!takeFrame(reader, keystore, cipher, offset, frames)) {
      damaged = offset;
      break;
    }
  }
  keystore.load(std::move(frames));
  return damaged;
}

int64_t FrameHelper::framesFromFile(FileIo& io, int fd, Keystore& keystore,
                                    TypeRegistryImpl& registry, KestAesCipher* cipher,
                                    size_t window) {
  auto u32At = [](const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  };
  const uint64_t fileSize = io.size(fd);
  // Values are copied out of the window into the frames, so one window serves the whole file;
  // it grows only for a frame larger than itself.
  size_t capacity = static_cast<size_t>(std::min<uint64_t>(std::max<size_t>(window, 8), fileSize));
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[std::max<size_t>(capacity, 1)]);
  uint64_t base = 0;  // file offset of buffer[0]
  size_t have = 0;    // bytes of the file in the buffer
  bool atEnd = false;
  BinaryReaderImpl reader(ByteView(), registry);
  std::vector<FramePtr> frames;

  // Keeps the bytes from `position` on, moved to the buffer's start, and fills the rest of a
  // buffer of at least `need` bytes from the file.
  auto refill = [&](size_t position, size_t need) {
    const size_t kept = have - position;
    if (need > capacity) {
      capacity = std::max(need, static_cast<size_t>(std::min<uint64_t>(
                                    2 * capacity, fileSize - (base + position))));
      std::unique_ptr<uint8_t[]> grown(new uint8_t[capacity]);
      std::memcpy(grown.get(), buffer.get() + position, kept);
      buffer = std::move(grown);
    } else if (kept > 0 && position > 0) {
      std::memmove(buffer.get(), buffer.get() + position, kept);
    }
    base += position;
    have = kept;
    const uint64_t wanted = std::min<uint64_t>(capacity - have, fileSize - (base + have));
    const size_t got =
        wanted ? io.read(fd, buffer.get() + have, static_cast<size_t>(wanted), base + have) : 0;
    have += got;
    // A file that shrank while it is read ends where the bytes end.
    atEnd = got < wanted || base + have >= fileSize;
    reader.rebind(ByteView(buffer.get(), have));
  };

  int64_t damaged = -1;
  refill(0, 0);
  for (;;) {
    const size_t position = reader.usedBytes();
    const size_t left = have - position;
    if (!atEnd) {
      // Read on when this frame may lie partly beyond the window. A length that runs past the
      // file's end is left for readFrameInto to refuse; no buffer is grown for it.
      bool more = left < 4;
      if (!more) {
        const uint32_t length = u32At(buffer.get() + position);
        more = length >= 8 && length > left && length <= fileSize - (base + position);
      }
      if (more) {
        refill(position, left < 4 ? 4 : static_cast<size_t>(u32At(buffer.get() + position)));
        continue;
      }
    }
    if (left == 0) break;
    const auto offset = static_cast<int64_t>(base + position);
    if (!takeFrame(reader, keystore, cipher, offset, frames)) {
      damaged = offset;
      break;
    }
  }
  keystore.load(std::move(frames));
  return damaged;
}

}  // namespace varnel::kest
