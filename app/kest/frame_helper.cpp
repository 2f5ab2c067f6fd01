#include "kest/frame_helper.h"

#include <algorithm>
#include <vector>

#include "kest/binary_reader.h"
#include "kest/file_io.h"
#include "kest/keystore.h"

namespace varnel::kest {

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
    // Read where it stays: no frame is moved from the reader into the index.
    FramePtr frame = keystore.makeFrame();
    if (!reader.readFrameInto(*frame, cipher, offset)) {
      damaged = offset;
      break;
    }
    frames.push_back(std::move(frame));
  }
  keystore.load(std::move(frames));
  return damaged;
}

int64_t FrameHelper::framesFromFile(FileIo& io, int fd, Keystore& keystore,
                                    TypeRegistryImpl& registry, KestAesCipher* cipher) {
  const FileBytes bytes = readFile(io, fd);
  return framesFromBytes(bytes.view(), keystore, registry, cipher);
}

}  // namespace varnel::kest
