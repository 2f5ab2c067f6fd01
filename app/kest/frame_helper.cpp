#include "kest/frame_helper.h"

#include <vector>

#include "kest/binary_reader.h"
#include "kest/file_io.h"
#include "kest/keystore.h"

namespace varnel::kest {

Bytes FrameHelper::readFile(FileIo& io, int fd) {
  Bytes bytes(static_cast<size_t>(io.size(fd)));
  bytes.resize(io.read(fd, bytes.data(), bytes.size(), 0));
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
  const Bytes bytes = readFile(io, fd);
  return framesFromBytes(bytes, keystore, registry, cipher);
}

}  // namespace varnel::kest
