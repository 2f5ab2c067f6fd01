#pragma once
// Encodes frames, keys and values into one growing buffer; an append of many frames is one
// buffer and so one file write.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/encoding.h"
#include "kest/frame.h"
#include "kest/value.h"

namespace varnel::kest {

class KestAesCipher;
class KestListImpl;
class TypeRegistryImpl;

class BinaryWriterImpl {
 public:
  static constexpr size_t kInitialCapacity = 4096;

  // The buffer is one a finished writer left behind when there is one (see capacity()).
  explicit BinaryWriterImpl(TypeRegistryImpl& registry, size_t initialCapacity = kInitialCapacity);
  ~BinaryWriterImpl();
  BinaryWriterImpl(const BinaryWriterImpl&) = delete;
  BinaryWriterImpl& operator=(const BinaryWriterImpl&) = delete;

  // Appends one frame, its value enciphered when `cipher` is given, and returns its length.
  size_t writeFrame(const Frame& frame, KestAesCipher* cipher);

  // Key encoding: type 0 with the low 32 bits, or type 1 with a one-byte UTF-8 count. Keys that
  // do not fit (integers outside 0..4294967295, texts over 255 bytes or not UTF-8) are refused.
  void writeKey(const Key& key);
  // Type byte and payload of any value; KestError for a type without encoding or adapter.
  void write(const Value& value);

  void writeByte(uint8_t byte);
  void writeUint32(uint32_t value);
  void writeInt(int64_t value);  // as the nearest double
  void writeDouble(double value);
  void writeBool(bool value);
  void writeString(std::string_view text, bool writeByteCount = true);
  void writeByteList(ByteView bytes, bool writeLength = true);
  void writeIntList(const std::vector<int64_t>& list);
  void writeDoubleList(const std::vector<double>& list);
  void writeBoolList(const std::vector<bool>& list);
  void writeStringList(const std::vector<std::string>& list);
  void writeList(const Value::List& list);
  void writeMap(const ValueMap& map);
  void writeKestList(KestListImpl& list);

  // The bytes written so far; valid until the next write.
  ByteView toBytes() const { return {m_buffer.get(), m_position}; }
  size_t position() const { return m_position; }
  // The capacity the growth rule gives (4096, then powers of two); the buffer behind it may be
  // larger when it was reused.
  size_t capacity() const { return m_capacity; }

 private:
  void ensure(size_t count);
  void putUint32At(size_t position, uint32_t value);
  void writeCount(size_t count);

  TypeRegistryImpl& m_registry;
  std::unique_ptr<uint8_t[]> m_buffer;
  size_t m_capacity;
  size_t m_allocated = 0;  // bytes of the buffer behind m_capacity
  size_t m_position = 0;
  int m_depth = 0;
};

}  // namespace varnel::kest
