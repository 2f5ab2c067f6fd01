#pragma once
// Decodes frames, keys and values from the bytes of a box file. Every read is checked against
// the current limit: damaged bytes end in a clear error, never a read outside the buffer.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "kest/frame.h"
#include "kest/value.h"

namespace varnel::kest {

class KestAesCipher;
class KestListImpl;
class TypeRegistryImpl;

class BinaryReaderImpl {
 public:
  // A reader over the first `bufferLength` bytes of `buffer` (all of them by default). The bytes
  // must outlive the reader.
  BinaryReaderImpl(ByteView buffer, TypeRegistryImpl& registry,
                   std::optional<size_t> bufferLength = std::nullopt);

  // Reads `buffer` from its start on; what the reader keeps for deciphering stays.
  void rebind(ByteView buffer);

  size_t availableBytes() const { return m_limit - m_position; }
  size_t usedBytes() const { return m_position; }

  // The next frame; none when the bytes at the position are not a good frame (too short, a
  // length below 8 or past the end, a CRC mismatch). `frameOffset` becomes the frame's offset.
  // Damage inside a frame whose CRC is right is thrown.
  std::optional<Frame> readFrame(KestAesCipher* cipher, int64_t frameOffset);
  // The same into a fresh `frame` (as Frame() makes it), which may be where the frame is to
  // stay; false when the bytes are not a good frame.
  bool readFrameInto(Frame& frame, KestAesCipher* cipher, int64_t frameOffset);

  Key readKey();
  Value read();

  void skip(size_t count);
  uint8_t readByte();
  uint32_t readUint32();
  ByteView viewBytes(size_t count);
  int64_t readInt();
  double readDouble();
  bool readBool();
  std::string readString(std::optional<size_t> byteCount = std::nullopt);
  Bytes readByteList(std::optional<size_t> length = std::nullopt);
  std::vector<int64_t> readIntList();
  std::vector<double> readDoubleList();
  std::vector<bool> readBoolList();
  std::vector<std::string> readStringList();
  Value::List readList();
  ValueMap readMap();
  std::shared_ptr<KestListImpl> readKestList();

  // RangeError "Not enough bytes available." when position + count is beyond the limit.
  void limitAvailableBytes(size_t count);
  void resetLimit() { m_limit = m_end; }

  // A stored double as an integer, truncated toward zero; ConversionError when it is not
  // finite or beyond 64 bits.
  static int64_t toInt(double value);
  // Milliseconds of a stored date-time: ConversionError when not finite, RangeError outside
  // the date range.
  static int64_t toMilliseconds(double value);

 private:
  void require(size_t count) const;
  // readKey into `key`, which holds a key already (the integer 0 of a fresh frame, say).
  void readKeyInto(Key& key);

  ByteView m_buffer;
  size_t m_end;
  size_t m_limit;
  size_t m_position = 0;
  TypeRegistryImpl& m_registry;
  int m_depth = 0;
  // Plaintext of the last enciphered value: one buffer serves every frame this reader reads.
  std::unique_ptr<uint8_t[]> m_plain;
  size_t m_plainCapacity = 0;
};

}  // namespace varnel::kest
