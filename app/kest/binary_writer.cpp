/*
 * Turns values, keys and whole frames into bytes in one growing buffer. A frame is a length, a
 * key, a value (enciphered with a cipher, left out for a deletion) and a CRC over all that
 * precedes it. write() puts a type byte before the payload and is called again for nested values,
 * with m_depth counting the levels. Space is claimed through ensure() before bytes are stored;
 * that may replace the buffer, so pointers into it are taken afterwards. Finished writers leave
 * their buffers in a per-thread store for new ones.
 */
#include "kest/binary_writer.h"

#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include "kest/adapter_values.h"
#include "kest/crc32.h"
#include "kest/kest_aes_cipher.h"
#include "kest/kest_error.h"
#include "kest/kest_list.h"
#include "kest/type_registry.h"

namespace varnel::kest {
namespace {

constexpr size_t kMaxU32 = std::numeric_limits<uint32_t>::max();

// Buffers of finished writers, kept for the next ones: a put then costs no allocation. Only
// buffers up to kMaxKept bytes are kept, so one large append does not stay resident.
class SpareBuffers {
 public:
  static constexpr size_t kMaxKept = size_t{1} << 20;
  static constexpr size_t kSlots = 4;  // a frame writer and the value writer of its cipher

  // A kept buffer of at least `size` bytes, with its size; or none.
  std::unique_ptr<uint8_t[]> take(size_t size, size_t& allocated) {
    // Searches from the newest slot down and takes the first buffer that is large enough, not the
    // best fit.
    for (size_t k = m_count; k-- > 0;) {
      if (m_sizes[k] >= size) {
        std::unique_ptr<uint8_t[]> b = std::move(m_buffers[k]);
        allocated = m_sizes[k];
        --m_count;
        // The last buffer fills the hole, so the slots below m_count stay in use without gaps: of
        // A, B, C with A taken, C moves to slot 0.
        m_buffers[k] = std::move(m_buffers[m_count]);
        m_sizes[k] = m_sizes[m_count];
        return b;
      }
    }
    return nullptr;
  }
  void give(std::unique_ptr<uint8_t[]> buffer, size_t size) {
    if (!buffer || size > kMaxKept || m_count == kSlots) return;
    m_buffers[m_count] = std::move(buffer);
    m_sizes[m_count] = size;
    ++m_count;
  }

 private:
  std::array<std::unique_ptr<uint8_t[]>, kSlots> m_buffers;
  std::array<size_t, kSlots> m_sizes{};
  size_t m_count = 0;
};

SpareBuffers& spareBuffers() {
  // Each thread has its own store, so taking and giving need no lock.
  thread_local SpareBuffers spares;
  return spares;
}

// Gathers all bytes with OR and tests their top bits once at the end. A text of 11 bytes is one
// word and three single bytes; a last byte of 0xC3 leaves bit 0x80 set, which the mask finds.
bool isAscii(std::string_view text) {
  const char* p = text.data();
  size_t n = text.size();
  uint64_t high = 0;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    high |= word;
  }
  for (; n > 0; ++p, --n) high |= static_cast<uint8_t>(*p);
  return (high & 0x8080808080808080ULL) == 0;
}

void checkUtf8(std::string_view text) {
  // The reader is strict; a text it would refuse must never reach the file. Plain ASCII, the
  // common case, is valid UTF-8 and is checked a word at a time.
  if (!isAscii(text) && !isValidUtf8(text)) throw KestError("Texts have to be valid UTF-8.");
}

struct DepthGuard {
  explicit DepthGuard(int& depth) : m_depth(depth) {
    if (++m_depth > kMaxValueDepth) {
      // A constructor that throws gets no destructor call, so the level is taken back here.
      --m_depth;
      throw KestError("Values cannot be nested more than " + std::to_string(kMaxValueDepth) +
                      " levels deep.");
    }
  }
  ~DepthGuard() { --m_depth; }
  int& m_depth;
};

}  // namespace

BinaryWriterImpl::BinaryWriterImpl(TypeRegistryImpl& registry, size_t initialCapacity)
    : m_registry(registry), m_capacity(initialCapacity) {
  // m_capacity stays at initialCapacity even when the reused buffer is larger; m_allocated holds
  // the real size.
  m_buffer = spareBuffers().take(initialCapacity, m_allocated);
  if (!m_buffer) {
    m_buffer.reset(new uint8_t[initialCapacity]);
    m_allocated = initialCapacity;
  }
}

BinaryWriterImpl::~BinaryWriterImpl() { spareBuffers().give(std::move(m_buffer), m_allocated); }

void BinaryWriterImpl::ensure(size_t count) {
  // Compared by subtraction, because m_position + count could wrap around.
  if (m_capacity - m_position >= count) return;
  const size_t needed = m_position + count;
  // The first test catches a wrapped sum; the second leaves room to double `needed` and round it
  // up within size_t.
  if (needed < m_position || needed > (std::numeric_limits<size_t>::max() >> 2)) {
    throw KestError("Value too large to store.");
  }
  // At position 4000 a request for 200 bytes makes `needed` 4200, doubled 8400, rounded up 16384.
  const size_t newCapacity = std::bit_ceil(2 * needed);
  // A reused buffer may already be that large.
  if (newCapacity > m_allocated) {
    std::unique_ptr<uint8_t[]> grown(new uint8_t[newCapacity]);
    std::memcpy(grown.get(), m_buffer.get(), m_position);
    m_buffer = std::move(grown);
    m_allocated = newCapacity;
  }
  m_capacity = newCapacity;
}

// Low byte first, so 258 becomes 02 01 00 00 on any machine. It neither grows the buffer nor moves
// m_position: the caller has reserved the four bytes, which lets writeFrame fill in a length
// afterwards.
void BinaryWriterImpl::putUint32At(size_t position, uint32_t v) {
  uint8_t* p = m_buffer.get() + position;
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

void BinaryWriterImpl::writeCount(size_t count) {
  if (count > kMaxU32) throw KestError("Value too large to store.");
  writeUint32(static_cast<uint32_t>(count));
}

void BinaryWriterImpl::writeByte(uint8_t byte) {
  ensure(1);
  m_buffer[m_position++] = byte;
}

void BinaryWriterImpl::writeUint32(uint32_t value) {
  ensure(4);
  putUint32At(m_position, value);
  m_position += 4;
}

// Integers up to 2^53 in magnitude are stored exactly; 9007199254740993 becomes 9007199254740992.
void BinaryWriterImpl::writeInt(int64_t value) { writeDouble(static_cast<double>(value)); }

void BinaryWriterImpl::writeDouble(double value) {
  ensure(8);
  const auto bits = std::bit_cast<uint64_t>(value);
  // Low byte first whatever the machine's order: 1.0 is written 00 00 00 00 00 00 F0 3F.
  for (int k = 0; k < 8; ++k) m_buffer[m_position++] = static_cast<uint8_t>(bits >> (8 * k));
}

void BinaryWriterImpl::writeBool(bool value) { writeByte(value ? 1 : 0); }

// The count is of UTF-8 bytes, not characters. The check runs first, so a refused text leaves no
// bytes behind.
void BinaryWriterImpl::writeString(std::string_view text, bool writeByteCount) {
  checkUtf8(text);
  writeByteList(asBytes(text), writeByteCount);
}

void BinaryWriterImpl::writeByteList(ByteView bytes, bool writeLength) {
  if (writeLength) writeCount(bytes.size());
  ensure(bytes.size());
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(m_buffer.get() + m_position, bytes.data(), bytes.size());
  m_position += bytes.size();
}

void BinaryWriterImpl::writeIntList(const std::vector<int64_t>& list) {
  writeCount(list.size());
  // Grows once for the whole list; the checks inside writeInt then pass at once.
  ensure(list.size() * 8);
  for (int64_t v : list) writeInt(v);
}

void BinaryWriterImpl::writeDoubleList(const std::vector<double>& list) {
  writeCount(list.size());
  ensure(list.size() * 8);
  for (double v : list) writeDouble(v);
}

void BinaryWriterImpl::writeBoolList(const std::vector<bool>& list) {
  writeCount(list.size());
  ensure(list.size());
  for (bool v : list) writeBool(v);
}

void BinaryWriterImpl::writeStringList(const std::vector<std::string>& list) {
  writeCount(list.size());
  for (const auto& s : list) writeString(s);
}

void BinaryWriterImpl::writeList(const Value::List& list) {
  writeCount(list.size());
  // Elements carry their own type bytes, so one list can mix types.
  for (const auto& v : list) write(v);
}

void BinaryWriterImpl::writeMap(const ValueMap& map) {
  writeCount(map.size());
  for (const auto& [k, v] : map.entries()) {
    // A map key is written as a full value, so the limits of writeKey do not apply. The count is
    // of pairs: 3 entries are followed by 6 values.
    write(k);
    write(v);
  }
}

// Stores the box name and the keys of the objects, not their contents.
void BinaryWriterImpl::writeKestList(KestListImpl& list) {
  const auto& objects = list.delegate();
  // One byte per character: the name must be at most 255 characters of codes 0 to 255.
  const std::string& name = list.boxName();
  // The loop below reads the byte after a lead byte without a bounds check; valid UTF-8 guarantees
  // that it is there.
  checkUtf8(name);
  Bytes latin1;
  bool fits = true;
  for (size_t i = 0; i < name.size() && fits;) {
    const auto b0 = static_cast<uint8_t>(name[i]);
    if (b0 < 0x80) {
      latin1.push_back(b0);
      i += 1;
    } else if (b0 == 0xC2 || b0 == 0xC3) {  // U+0080 to U+00FF
      // The low two bits of the lead byte become the top two of the code: C3 A9 gives 3 << 6 |
      // 0x29, which is E9.
      latin1.push_back(
          static_cast<uint8_t>((b0 & 0x03) << 6 | (static_cast<uint8_t>(name[i + 1]) & 0x3F)));
      i += 2;
    } else {
      fits = false;
    }
  }
  if (!fits || latin1.size() > 255) {
    throw KestError(
        "The box name of an object list has to be at most 255 characters, each of code 0 to "
        "255.");
  }
  writeCount(objects.size());
  writeByte(static_cast<uint8_t>(latin1.size()));
  // The length went out as a single byte above, so the four-byte count is turned off.
  writeByteList(latin1, false);
  for (const auto& o : objects) writeKey(o.key);
}

// Checks come before the first byte is written. The integer 5 becomes 00 05 00 00 00, the text
// "ab" becomes 01 02 61 62.
void BinaryWriterImpl::writeKey(const Key& key) {
  if (const auto* i = std::get_if<int64_t>(&key)) {
    if (*i < 0 || static_cast<uint64_t>(*i) > kMaxU32) {
      throw KestError("Integer keys have to be between 0 and 4294967295.");
    }
    writeByte(type_id::kIntKey);
    writeUint32(static_cast<uint32_t>(*i));
    return;
  }
  const auto& s = std::get<std::string>(key);
  checkUtf8(s);
  // The count is one byte, so the limit is on bytes: 128 characters of two bytes each are already
  // too long.
  if (s.size() > 255) throw KestError("String keys can have at most 255 bytes of UTF-8.");
  writeByte(type_id::kStringKey);
  writeByte(static_cast<uint8_t>(s.size()));
  writeByteList(asBytes(s), false);
}

void BinaryWriterImpl::write(const Value& value) {
  // Calls that come back here through writeList, writeMap or an adapter add a level each, which
  // bounds the recursion.
  DepthGuard guard(m_depth);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          writeByte(type_id::kNull);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          writeByte(type_id::kInt);
          writeInt(v);
        } else if constexpr (std::is_same_v<T, double>) {
          writeByte(type_id::kDouble);
          writeDouble(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          writeByte(type_id::kBool);
          writeBool(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          writeByte(type_id::kString);
          writeString(v);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          writeByte(type_id::kByteList);
          writeByteList(v);
        } else if constexpr (std::is_same_v<T, std::vector<int64_t>>) {
          writeByte(type_id::kIntList);
          writeIntList(v);
        } else if constexpr (std::is_same_v<T, std::vector<double>>) {
          writeByte(type_id::kDoubleList);
          writeDoubleList(v);
        } else if constexpr (std::is_same_v<T, std::vector<bool>>) {
          writeByte(type_id::kBoolList);
          writeBoolList(v);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          writeByte(type_id::kStringList);
          writeStringList(v);
        } else if constexpr (std::is_same_v<T, Value::List>) {
          writeByte(type_id::kList);
          writeList(v);
        } else if constexpr (std::is_same_v<T, ValueMap>) {
          writeByte(type_id::kMap);
          writeMap(v);
        } else if constexpr (std::is_same_v<T, Value::KestListPtr>) {
          if (!v) {
            writeByte(type_id::kNull);
            return;
          }
          writeByte(type_id::kKestList);
          writeKestList(*v);
        } else {
          if (!v) {
            writeByte(type_id::kNull);
            return;
          }
          // Looked up before the type byte is written, so an unknown type adds nothing to the
          // buffer.
          const ResolvedAdapter* adapter = m_registry.findAdapterForValue(*v);
          if (!adapter) {
            throw KestError("Cannot write, unknown type: " + v->typeName() +
                            ". Did you forget to register an adapter?");
          }
          // The adapter's id stands where a built-in type byte would. Its payload goes into this
          // same writer, so values it nests count toward the same depth.
          writeByte(adapter->typeId());
          adapter->adapter().write(*this, *v);
        }
      },
      value.storage());
}

size_t BinaryWriterImpl::writeFrame(const Frame& frame, KestAesCipher* cipher) {
  // The frame of most puts, a text under a text key without a cipher, in one piece: the same
  // bytes and the same checks in the same order as the general path below, with one size check.
  if (!cipher && !frame.deleted) {
    const auto* key = std::get_if<std::string>(&frame.key);
    const std::optional<std::string_view> text = frame.value.text();
    // A key over 255 bytes is left to the general path, where writeKey raises the error.
    if (key && text && key->size() <= 255 && text->size() <= kMaxU32 - 64) {
      checkUtf8(*key);
      checkUtf8(*text);
      // Length field, key type and key count, key, value type, text count, text, CRC. Key "ab"
      // with text "hi" gives 4 + 2 + 2 + 1 + 4 + 2 + 4 = 19.
      const size_t length = 4 + 2 + key->size() + 1 + 4 + text->size() + 4;
      ensure(length);
      const size_t start = m_position;
      // Valid to the end of this path, since nothing below grows the buffer.
      uint8_t* p = m_buffer.get() + start;
      putUint32At(start, static_cast<uint32_t>(length));
      p[4] = type_id::kStringKey;
      p[5] = static_cast<uint8_t>(key->size());
      p += 6;
      if (!key->empty()) std::memcpy(p, key->data(), key->size());
      p += key->size();
      p[0] = type_id::kString;
      m_position = static_cast<size_t>(p + 1 - m_buffer.get());
      putUint32At(m_position, static_cast<uint32_t>(text->size()));
      m_position += 4;
      if (!text->empty()) std::memcpy(m_buffer.get() + m_position, text->data(), text->size());
      m_position += text->size();
      // Covers the frame from its length field to the end of the text, the first 15 of the 19
      // bytes in the example.
      putUint32At(m_position, Crc32::compute(toBytes(), start, m_position - start, 0));
      m_position += 4;
      return length;
    }
  }
  const size_t start = m_position;
  ensure(4);
  // Leaves a gap for the length, known only once key and value are written. `start` is an offset,
  // so it stays right when the buffer moves.
  m_position += 4;
  writeKey(frame.key);
  if (!frame.deleted) {
    if (!cipher) {
      write(frame.value);
    } else {
      // The plaintext is built apart, because encrypt takes it whole and puts its result into this
      // buffer. Its depth count starts at 0.
      BinaryWriterImpl plain(m_registry);
      plain.write(frame.value);
      // The plaintext is at most plain.capacity() bytes long, so this covers it and the cipher's
      // overhead.
      ensure(plain.capacity() + KestAesCipher::kMaxOverhead);
      m_position += cipher->encrypt(plain.toBytes(), std::span<uint8_t>(m_buffer.get() + m_position,
                                                                        m_capacity - m_position));
    }
  }
  // The 4 is for the CRC, which is not written yet.
  const size_t length = m_position - start + 4;
  if (length > kMaxU32) throw KestError("Value too large to store.");
  putUint32At(start, static_cast<uint32_t>(length));
  // The length has to be in place by now, as it is among the bytes summed. With a cipher its
  // keyCrc() seeds the sum, for deletions too.
  const uint32_t crc =
      Crc32::compute(toBytes(), start, m_position - start, cipher ? cipher->keyCrc() : 0);
  writeUint32(crc);
  return length;
}

}  // namespace varnel::kest
