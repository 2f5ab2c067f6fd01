/*
 * Decodes a little-endian byte stream into keys, values and whole frames. Reads advance one shared
 * position and are bounded by m_limit, which readFrameInto narrows to the frame at hand and lifts
 * again afterwards. A frame passes a length check, a checksum, its key and, when a cipher is
 * given, decryption into a scratch buffer that a second reader decodes. read picks the decoder by
 * type byte and is called again for nested values. Broken framing yields false or no frame, while
 * bad content behind a matching checksum is thrown.
 */
#include "kest/binary_reader.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "core/errors.h"
#include "kest/adapter_values.h"
#include "kest/crc32.h"
#include "kest/kest_aes_cipher.h"
#include "kest/kest_error.h"
#include "kest/kest_list.h"
#include "kest/type_registry.h"

namespace varnel::kest {
namespace {

constexpr const char* kNotEnoughBytes = "Not enough bytes available.";

[[noreturn]] void notEnoughBytes() { throw RangeError(kNotEnoughBytes, ""); }

uint32_t u32At(const uint8_t* p) {
  // Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more would be
  // shifted into the sign bit. The result does not depend on the host's byte order.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Whether every byte is below 0x80, eight bytes per step: stored texts are mostly ASCII, which
// needs no decoding.
bool isAscii(const uint8_t* p, size_t n) {
  // Words are only OR-ed together and tested once at the end, so one high bit anywhere survives to
  // the final mask. 45 bytes take one 32-byte step, one 8-byte step and five single bytes.
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    uint64_t w[4];
    std::memcpy(w, p + i, sizeof w);
    high |= w[0] | w[1] | w[2] | w[3];
  }
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, sizeof w);
    high |= w;
  }
  uint8_t tail = 0;
  for (; i < n; ++i) tail |= p[i];
  return ((high & 0x8080808080808080ULL) | (tail & 0x80)) == 0;
}

// Validates without copying: the view points into the given bytes and must not outlive them.
std::string_view checkedUtf8(ByteView bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!isAscii(bytes.data(), bytes.size()) && !isValidUtf8(text)) {
    throw FormatError("Invalid UTF-8 byte sequence.");
  }
  return text;
}

std::string decodeUtf8(ByteView bytes) { return std::string(checkedUtf8(bytes)); }

struct DepthGuard {
  explicit DepthGuard(int& depth) : m_depth(depth) {
    if (++m_depth > kMaxValueDepth) {
      // A constructor that throws gets no destructor call, so the count is taken back here.
      --m_depth;
      throw KestError("Value nested too deeply. Frame might be corrupted.");
    }
  }
  ~DepthGuard() { --m_depth; }
  int& m_depth;
};

}  // namespace

// A bufferLength beyond the buffer is cut to the buffer's size. m_limit is initialized from m_end,
// so m_end has to be declared ahead of it in the class.
BinaryReaderImpl::BinaryReaderImpl(ByteView buffer, TypeRegistryImpl& registry,
                                   std::optional<size_t> bufferLength)
    : m_buffer(buffer),
      m_end(std::min(bufferLength.value_or(buffer.size()), buffer.size())),
      m_limit(m_end),
      m_registry(registry) {}

// Starts over on another buffer, using all of it. The scratch buffer for decrypted values is kept,
// so one reader can go through many buffers without allocating it anew.
void BinaryReaderImpl::rebind(ByteView buffer) {
  m_buffer = buffer;
  m_end = m_limit = buffer.size();
  m_position = 0;
}

void BinaryReaderImpl::require(size_t count) const {
  // Written as a subtraction because m_position + count could wrap for a huge count; the position
  // never exceeds the limit here, so the difference cannot.
  if (count > m_limit - m_position) notEnoughBytes();
}

void BinaryReaderImpl::limitAvailableBytes(size_t count) {
  require(count);
  // Counted from the current position, and because of the check above it can only narrow the
  // window.
  m_limit = m_position + count;
}

void BinaryReaderImpl::skip(size_t count) {
  require(count);
  m_position += count;
}

uint8_t BinaryReaderImpl::readByte() {
  require(1);
  return m_buffer[m_position++];
}

uint32_t BinaryReaderImpl::readUint32() {
  require(4);
  const uint32_t v = u32At(m_buffer.data() + m_position);
  m_position += 4;
  return v;
}

ByteView BinaryReaderImpl::viewBytes(size_t count) {
  require(count);
  ByteView v = m_buffer.subspan(m_position, count);
  m_position += count;
  return v;
}

double BinaryReaderImpl::readDouble() {
  require(8);
  uint64_t bits = 0;
  for (int k = 0; k < 8; ++k) bits |= uint64_t{m_buffer[m_position + k]} << (8 * k);
  m_position += 8;
  return std::bit_cast<double>(bits);
}

int64_t BinaryReaderImpl::toInt(double value) {
  if (!std::isfinite(value)) throw ConversionError("Infinity or NaN toInt");
  // Rounds toward zero, so -1.9 becomes -1. The upper bound below is exclusive because 2^63 itself
  // is a valid double but not a valid int64_t, and casting it would be undefined.
  const double t = std::trunc(value);
  // [-2^63, 2^63) is exactly the range a 64-bit integer holds.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) {
    throw ConversionError("Value out of integer range toInt");
  }
  return static_cast<int64_t>(t);
}

int64_t BinaryReaderImpl::toMilliseconds(double value) {
  if (!std::isfinite(value)) throw ConversionError("Infinity or NaN toInt");
  const double t = std::trunc(value);
  // The limit converts exactly, since 8.64e15 is below 2^53; both ends are therefore accepted.
  const auto max = static_cast<double>(DateTime::kMaxMillisecondsSinceEpoch);
  if (t < -max || t > max) {
    throw RangeError("Not in inclusive range -8640000000000000..8640000000000000:",
                     "millisecondsSinceEpoch");
  }
  return static_cast<int64_t>(t);
}

// Integers are stored as doubles, so a fraction is dropped and NaN, infinity or an oversized
// number throws ConversionError.
int64_t BinaryReaderImpl::readInt() { return toInt(readDouble()); }

bool BinaryReaderImpl::readBool() { return readByte() != 0; }

std::string BinaryReaderImpl::readString(std::optional<size_t> byteCount) {
  const size_t n = byteCount ? *byteCount : readUint32();
  return decodeUtf8(viewBytes(n));
}

Bytes BinaryReaderImpl::readByteList(std::optional<size_t> length) {
  const size_t n = length ? *length : readUint32();
  ByteView v = viewBytes(n);
  return Bytes(v.begin(), v.end());
}

std::vector<int64_t> BinaryReaderImpl::readIntList() {
  const size_t n = readUint32();
  // Checked before reserve, so that a corrupted count fails here instead of asking for gigabytes
  // of memory. The other list readers do the same with their own smallest element size.
  require(n * 8);
  std::vector<int64_t> out;
  out.reserve(n);
  for (size_t k = 0; k < n; ++k) out.push_back(readInt());
  return out;
}

std::vector<double> BinaryReaderImpl::readDoubleList() {
  const size_t n = readUint32();
  require(n * 8);
  std::vector<double> out;
  out.reserve(n);
  for (size_t k = 0; k < n; ++k) out.push_back(readDouble());
  return out;
}

std::vector<bool> BinaryReaderImpl::readBoolList() {
  const size_t n = readUint32();
  require(n);
  std::vector<bool> out;
  out.reserve(n);
  for (size_t k = 0; k < n; ++k) out.push_back(readBool());
  return out;
}

std::vector<std::string> BinaryReaderImpl::readStringList() {
  const size_t n = readUint32();
  require(n * 4);  // every element has at least its count
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t k = 0; k < n; ++k) out.push_back(readString());
  return out;
}

Value::List BinaryReaderImpl::readList() {
  const size_t n = readUint32();
  require(n);  // every value has at least its type byte
  Value::List out;
  out.reserve(n);
  for (size_t k = 0; k < n; ++k) out.push_back(read());
  return out;
}

ValueMap BinaryReaderImpl::readMap() {
  const size_t n = readUint32();
  require(n * 2);
  ValueMap map;
  std::unordered_map<Value, size_t, ValueHash> index;
  index.reserve(n);
  map.m_entries.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    Value key = read();
    Value value = read();
    // index holds each key's place in m_entries. A repeated key keeps its first place and takes
    // the last value: a=1, b=2, a=3 reads as a=3, b=2. The key is copied into the index, so it can
    // still be moved below.
    auto [it, inserted] = index.try_emplace(key, map.m_entries.size());
    if (inserted) {
      map.m_entries.emplace_back(std::move(key), std::move(value));
    } else {
      map.m_entries[it->second].second = std::move(value);
    }
  }
  return map;
}

std::shared_ptr<KestListImpl> BinaryReaderImpl::readKestList() {
  const size_t n = readUint32();
  const size_t nameLength = readByte();
  ByteView nameBytes = viewBytes(nameLength);
  std::string name;
  for (uint8_t c : nameBytes) {  // each byte is one character code
    if (c < 0x80) {
      name.push_back(static_cast<char>(c));
    } else {
      // Codes from 0x80 up become two UTF-8 bytes: 0xE9 turns into 0xC3 0xA9.
      name.push_back(static_cast<char>(0xC0 | (c >> 6)));
      name.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  require(n * 2);  // the shortest key is two bytes
  std::vector<Key> keys;
  keys.reserve(n);
  for (size_t k = 0; k < n; ++k) keys.push_back(readKey());
  return std::make_shared<KestListImpl>(m_registry, std::move(name), std::move(keys));
}

Key BinaryReaderImpl::readKey() {
  Key key;
  readKeyInto(key);
  return key;
}

void BinaryReaderImpl::readKeyInto(Key& key) {
  const uint8_t type = readByte();
  if (type == type_id::kIntKey) {
    // Read as unsigned, so integer keys span 0 to 4294967295 and are never negative.
    key = int64_t{readUint32()};
  } else if (type == type_id::kStringKey) {
    const size_t n = readByte();
    key.emplace<std::string>(checkedUtf8(viewBytes(n)));
  } else {
    throw KestError("Unsupported key type. Frame might be corrupted.");
  }
}

Value BinaryReaderImpl::read() {
  // Lists, maps and adapters that read nested values come back through here on the same reader, so
  // the guard bounds the recursion that corrupted data could otherwise drive until the stack runs
  // out.
  DepthGuard guard(m_depth);
  const uint8_t type = readByte();
  switch (type) {
    case type_id::kNull:
      return Value();
    case type_id::kInt:
      return Value(readInt());
    case type_id::kDouble:
      return Value(readDouble());
    case type_id::kBool:
      return Value(readBool());
    case type_id::kString:
      return Value(readString());
    case type_id::kByteList:
      return Value(readByteList());
    case type_id::kIntList:
      return Value(readIntList());
    case type_id::kDoubleList:
      return Value(readDoubleList());
    case type_id::kBoolList:
      return Value(readBoolList());
    case type_id::kStringList:
      return Value(readStringList());
    case type_id::kList:
      return Value(readList());
    case type_id::kMap:
      return Value(readMap());
    case type_id::kKestList:
      return Value(readKestList());
    default:
      break;
  }
  // Reached only for types not handled above, so an adapter registered under a built-in id is
  // never consulted here.
  const ResolvedAdapter* adapter = m_registry.findAdapterForTypeId(type);
  if (!adapter) {
    throw KestError("Cannot read, unknown typeId: " + std::to_string(type) +
                    ". Did you forget to register an adapter?");
  }
  return adapter->adapter().read(*this);
}

std::optional<Frame> BinaryReaderImpl::readFrame(KestAesCipher* cipher, int64_t frameOffset) {
  Frame frame;
  if (!readFrameInto(frame, cipher, frameOffset)) return std::nullopt;
  return frame;
}

bool BinaryReaderImpl::readFrameInto(Frame& frame, KestAesCipher* cipher, int64_t frameOffset) {
  const size_t start = m_position;
  if (availableBytes() < 4) return false;
  const size_t length = readUint32();
  // The length counts the whole frame, its own 4 bytes and the 4 of the checksum included, hence
  // at least 8. Testing that first keeps length - 4 from wrapping. On failure the position returns
  // to the frame's start, which tells the caller where readable data ended.
  if (length < 8 || length - 4 > availableBytes()) {
    m_position = start;
    return false;
  }
  // The checksum is the frame's last 4 bytes and covers everything before it, the length field
  // included. For a length of 20 it sits at offset 16 and covers bytes 0 to 15.
  const uint32_t stored = u32At(m_buffer.data() + start + length - 4);
  const uint32_t computed =
      Crc32::compute(m_buffer, start, length - 4, cipher ? cipher->keyCrc() : 0);
  if (stored != computed) {
    m_position = start;
    return false;
  }
  // Leaves just the key and value, 12 bytes for a length of 20, so a faulty count inside cannot
  // read into the checksum or the next frame.
  limitAvailableBytes(length - 8);
  readKeyInto(frame.key);
  // A key with nothing after it marks a deletion. The key is read before any decryption, so it is
  // stored in the clear even when a cipher is used.
  if (availableBytes() == 0) {
    frame.deleted = true;
  } else if (cipher) {
    ByteView area = viewBytes(availableBytes());
    if (m_plainCapacity < area.size()) {
      // Not zero-filled: the cipher writes every byte that is read back.
      m_plain.reset(new uint8_t[area.size()]);
      m_plainCapacity = area.size();
    }
    const std::span<uint8_t> plain(m_plain.get(), area.size());
    const size_t n = cipher->decrypt(area, plain);
    // Bounded by n, the length decrypt returned, rather than by the size of the scratch buffer,
    // which may be longer than the plaintext.
    BinaryReaderImpl inner(ByteView(plain.data(), plain.size()), m_registry, n);
    frame.value = inner.read();
  } else {
    frame.value = read();
  }
  frame.length = static_cast<int64_t>(length);
  frame.offset = frameOffset;
  // Jumps over bytes the value left unread. This has to precede resetLimit, which changes m_limit,
  // and the limit has to be lifted before skip can pass the checksum beyond it.
  m_position = m_limit;
  resetLimit();
  skip(4);
  return true;
}

}  // namespace varnel::kest
