/*
 * Turns a set of per-device ciphertexts into one binary frame and back. Encoding checks the sender
 * id and each envelope first, sorts pointers to the envelopes by device id and then appends the
 * fields, so a rejected set yields no partial output. Decoding walks the input once through a
 * bounds-checked cursor and reads fields in exactly the order the encoder writes them, with a flag
 * byte telling which optional ones follow. Encoder and decoder therefore have to change together.
 * Bad values raise ArgumentError when encoding and FormatError when decoding.
 */
#include "crypto/envelope.h"

#include <algorithm>
#include <set>

#include "core/errors.h"

namespace varnel {
namespace {

// Each flag is its own bit, so they combine freely: an envelope with an ephemeral key and a KEM
// ciphertext but no prekey id carries 1 | 4 = 5.
constexpr uint8_t kFlagEphemeral = 1;
constexpr uint8_t kFlagPreKeyId = 2;
constexpr uint8_t kFlagKem = 4;

// UTF-16 code units of valid UTF-8; device ids are ordered by them so that every client sorts
// the same way, which differs from byte order for characters beyond the basic plane.
std::u16string utf16Units(std::string_view utf8) {
  std::u16string out;
  // The byte count is an upper bound on the units: sequences of one to three bytes give one unit,
  // four bytes give two.
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    const auto b0 = static_cast<uint8_t>(utf8[i]);
    uint32_t cp;
    size_t len;
    if (b0 < 0x80) {
      cp = b0;
      len = 1;
    } else if ((b0 & 0xE0) == 0xC0) {
      cp = b0 & 0x1F;
      len = 2;
    } else if ((b0 & 0xF0) == 0xE0) {
      cp = b0 & 0x0F;
      len = 3;
    } else {
      cp = b0 & 0x07;
      len = 4;
    }
    // Each continuation byte adds six bits: E2 82 AC starts with 0x2, becomes 0x82 and then
    // 0x20AC. The second bound stops a sequence cut off at the end of the input from reading past
    // it.
    for (size_t k = 1; k < len && i + k < utf8.size(); ++k) {
      cp = (cp << 6) | (static_cast<uint8_t>(utf8[i + k]) & 0x3F);
    }
    i += len;
    // Values above the 16-bit range become a surrogate pair: 0x1F600 leaves 0xF600, giving 0xD83D
    // and 0xDE00. That pair sorts before 0xFFFD, although the UTF-8 bytes (F0 against EF) would
    // sort after it.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// The limit counts bytes, not characters, because an id's length has to fit the single length byte
// in front of it.
void checkId(std::string_view id, const char* what) {
  if (id.empty()) throw ArgumentError(std::string("EnvelopeSet: leere ") + what);
  if (id.size() > EnvelopeSet::kMaxIdBytes) {
    throw ArgumentError(std::string("EnvelopeSet: ") + what + " ist " + std::to_string(id.size()) +
                        " Bytes lang (höchstens " + std::to_string(EnvelopeSet::kMaxIdBytes) +
                        ")");
  }
  if (!isValidUtf8(id)) {
    throw ArgumentError(std::string("EnvelopeSet: ") + what + " ist kein gültiges UTF-8");
  }
}

// Applies to one envelope the limits fromBytes enforces on input. It also makes the narrowing
// casts in toBytes lossless, since each length is known to fit its field by then.
void checkEnvelope(const MessageEnvelope& e) {
  checkId(e.deviceId, "Geräte-ID");
  if (e.ciphertext.empty() || e.ciphertext.size() > EnvelopeSet::kMaxCiphertextBytes) {
    throw ArgumentError("EnvelopeSet: unplausible Nutzlastlänge " +
                        std::to_string(e.ciphertext.size()));
  }
  if (e.x3dhEphemeralKey && e.x3dhEphemeralKey->size() != EnvelopeSet::kEphemeralKeyBytes) {
    throw ArgumentError("EnvelopeSet: X3DH-Ephemeral-Key hat " +
                        std::to_string(e.x3dhEphemeralKey->size()) + " statt " +
                        std::to_string(EnvelopeSet::kEphemeralKeyBytes) + " Bytes");
  }
  // Unlike a device id, this id may be empty: it is then written as a set flag and a zero length
  // byte, which keeps it distinct from an absent id.
  if (e.usedOneTimePreKeyId) {
    const auto& id = *e.usedOneTimePreKeyId;
    if (id.size() > EnvelopeSet::kMaxIdBytes) {
      throw ArgumentError("EnvelopeSet: OTPK-ID ist " + std::to_string(id.size()) +
                          " Bytes lang (höchstens " +
                          std::to_string(EnvelopeSet::kMaxIdBytes) + ")");
    }
    if (!isValidUtf8(id)) throw ArgumentError("EnvelopeSet: OTPK-ID ist kein gültiges UTF-8");
  }
  if (e.kemCiphertext && e.kemCiphertext->size() != EnvelopeSet::kKemCiphertextBytes) {
    throw ArgumentError("EnvelopeSet: ML-KEM-Chiffretext hat " +
                        std::to_string(e.kemCiphertext->size()) + " statt " +
                        std::to_string(EnvelopeSet::kKemCiphertextBytes) + " Bytes");
  }
}

// Bounds-checked reading: every read first proves that the bytes are there.
class Reader {
 public:
  explicit Reader(ByteView in) : m_in(in) {}

  // Returns a view into the input, not a copy, so callers that keep the bytes must copy them. The
  // offset moves only after the check has passed.
  ByteView take(size_t n, const char* item) {
    // Testing n against the whole size first keeps the subtraction from wrapping, and no sum of
    // offset and n is formed that could overflow. With 10 bytes and offset 8, asking for 4 fails
    // because 8 > 6.
    if (n > m_in.size() || m_offset > m_in.size() - n) {
      throw FormatError(std::string("EnvelopeSet: unerwartetes Ende beim Lesen von ") + item +
                        " (brauche " + std::to_string(n) + " Bytes ab " +
                        std::to_string(m_offset) + ", habe " + std::to_string(m_in.size()) +
                        ")");
    }
    ByteView out = m_in.subspan(m_offset, n);
    m_offset += n;
    return out;
  }
  uint8_t u8(const char* item) { return take(1, item)[0]; }
  uint16_t u16(const char* item) {
    ByteView b = take(2, item);
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
  }
  uint32_t u32(const char* item) {
    ByteView b = take(4, item);
    // Widening to 32 bits before the shift matters: a plain byte is promoted to signed int, where
    // a top byte of 0x80 or more would reach the sign bit.
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  }
  std::string utf8(size_t n, const char* item) {
    std::string s = toString(take(n, item));
    if (!isValidUtf8(s)) {
      throw FormatError(std::string("EnvelopeSet: ungültiges UTF-8 in ") + item);
    }
    return s;
  }
  // Cannot wrap below zero, because take never lets the offset pass the end of the input.
  size_t remaining() const { return m_in.size() - m_offset; }

 private:
  ByteView m_in;
  size_t m_offset = 0;
};

}  // namespace

EnvelopeSet::EnvelopeSet(std::string senderDeviceId, std::vector<MessageEnvelope> envelopes)
    : m_senderDeviceId(std::move(senderDeviceId)), m_envelopes(std::move(envelopes)) {
  // The views point into the member's strings, not into the parameter, which has already been
  // moved from. They stay valid because nothing changes the vector during the loop.
  std::set<std::string_view> seen;
  for (const auto& e : m_envelopes) {
    if (!seen.insert(e.deviceId).second) {
      throw FormatError("Geräte-ID kommt mehrfach im Umschlagsatz vor: " + e.deviceId);
    }
  }
}

// A linear scan, which suits sets of at most 64 envelopes. The pointer refers into this set's own
// vector, so it must not outlive the set.
const MessageEnvelope* EnvelopeSet::forDevice(std::string_view deviceId) const {
  for (const auto& e : m_envelopes) {
    if (e.deviceId == deviceId) return &e;
  }
  return nullptr;
}

// For example, 1088 is 0x0440 and gives the bytes 04 40. Higher bits are dropped without an error,
// so callers check the range first.
Bytes EnvelopeSet::uint16(uint32_t n) {
  return {static_cast<uint8_t>((n >> 8) & 0xFF), static_cast<uint8_t>(n & 0xFF)};
}

Bytes EnvelopeSet::toBytes() const {
  checkId(m_senderDeviceId, "Absender-Geräte-ID");
  if (m_envelopes.size() > kMaxEnvelopes) {
    throw ArgumentError("EnvelopeSet: " + std::to_string(m_envelopes.size()) +
                        " Umschläge überschreiten das Limit von " +
                        std::to_string(kMaxEnvelopes));
  }
  for (const auto& e : m_envelopes) checkEnvelope(e);

  // Sorting pairs of key and pointer converts each id once rather than at every comparison, and
  // leaves the ciphertexts and the member's order untouched.
  std::vector<std::pair<std::u16string, const MessageEnvelope*>> sorted;
  sorted.reserve(m_envelopes.size());
  for (const auto& e : m_envelopes) sorted.emplace_back(utf16Units(e.deviceId), &e);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Equal ids are neighbours after the sort, so comparing each entry with the one before it finds
  // every duplicate.
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i].first == sorted[i - 1].first) {
      throw ArgumentError("Geräte-ID kommt mehrfach im Umschlagsatz vor: " +
                          sorted[i].second->deviceId);
    }
  }

  Bytes out;
  // A sender id "a" with no envelopes encodes as 01 61 00 00: id length, id, then a two-byte count
  // of zero.
  out.push_back(static_cast<uint8_t>(m_senderDeviceId.size()));
  append(out, asBytes(m_senderDeviceId));
  append(out, uint16(static_cast<uint32_t>(m_envelopes.size())));
  for (const auto& [units, e] : sorted) {
    out.push_back(static_cast<uint8_t>(e->deviceId.size()));
    append(out, asBytes(e->deviceId));
    uint8_t flags = 0;
    if (e->x3dhEphemeralKey) flags |= kFlagEphemeral;
    if (e->usedOneTimePreKeyId) flags |= kFlagPreKeyId;
    if (e->kemCiphertext) flags |= kFlagKem;
    out.push_back(flags);
    // The length needs four bytes because a ciphertext may reach 1,048,576 bytes. It must be
    // written high byte first, as Reader::u32 expects.
    putU32(out, static_cast<uint32_t>(e->ciphertext.size()));
    append(out, e->ciphertext);
    if (e->x3dhEphemeralKey) {
      out.push_back(static_cast<uint8_t>(e->x3dhEphemeralKey->size()));
      append(out, *e->x3dhEphemeralKey);
    }
    if (e->usedOneTimePreKeyId) {
      out.push_back(static_cast<uint8_t>(e->usedOneTimePreKeyId->size()));
      append(out, asBytes(*e->usedOneTimePreKeyId));
    }
    if (e->kemCiphertext) {
      // Two length bytes here, since 1088 does not fit into the single byte the other optional
      // fields use.
      append(out, uint16(static_cast<uint32_t>(e->kemCiphertext->size())));
      append(out, *e->kemCiphertext);
    }
  }
  return out;
}

EnvelopeSet EnvelopeSet::fromBytes(ByteView bytes) {
  Reader r(bytes);
  // No upper limit has to be tested: one length byte cannot exceed 255, which is also kMaxIdBytes.
  const size_t senderLen = r.u8("Länge der Absender-Geräte-ID");
  if (senderLen == 0) throw FormatError("EnvelopeSet: leere Absender-Geräte-ID");
  std::string sender = r.utf8(senderLen, "Absender-Geräte-ID");
  const size_t count = r.u16("Anzahl");
  // Tested before the reserve below, so a count field of up to 65,535 cannot make the decoder
  // allocate for more than 64 envelopes.
  if (count > kMaxEnvelopes) {
    throw FormatError("EnvelopeSet: " + std::to_string(count) +
                      " Umschläge überschreiten das Limit von " + std::to_string(kMaxEnvelopes));
  }

  std::vector<MessageEnvelope> envelopes;
  envelopes.reserve(count);
  // Holds its own copies of the ids, because each envelope is moved into the vector at the end of
  // its round.
  std::set<std::string> seen;
  for (size_t i = 0; i < count; ++i) {
    MessageEnvelope e;
    const size_t idLen = r.u8("Länge der Geräte-ID");
    if (idLen == 0) throw FormatError("EnvelopeSet: leere Geräte-ID");
    e.deviceId = r.utf8(idLen, "Geräte-ID");
    if (!seen.insert(e.deviceId).second) {
      throw FormatError("EnvelopeSet: Geräte-ID " + e.deviceId + " kommt mehrfach vor");
    }
    const uint8_t flags = r.u8("Flags");
    const uint32_t ctLen = r.u32("Länge der Nutzlast");
    if (ctLen == 0 || ctLen > kMaxCiphertextBytes) {
      throw FormatError("EnvelopeSet: unplausible Nutzlastlänge " + std::to_string(ctLen));
    }
    ByteView ct = r.take(ctLen, "Nutzlast");
    e.ciphertext.assign(ct.begin(), ct.end());
    // The optional fields have no tags of their own, so these three blocks must stay in the order
    // toBytes writes them; swapping two would read one field's length from another's bytes.
    if (flags & kFlagEphemeral) {
      const size_t len = r.u8("Länge des X3DH-Ephemeral-Keys");
      if (len != kEphemeralKeyBytes) {
        throw FormatError("EnvelopeSet: X3DH-Ephemeral-Key hat " + std::to_string(len) +
                          " statt " + std::to_string(kEphemeralKeyBytes) + " Bytes");
      }
      ByteView key = r.take(len, "X3DH-Ephemeral-Key");
      e.x3dhEphemeralKey = Bytes(key.begin(), key.end());
    }
    if (flags & kFlagPreKeyId) {
      const size_t len = r.u8("Länge der OTPK-ID");
      e.usedOneTimePreKeyId = r.utf8(len, "OTPK-ID");
    }
    if (flags & kFlagKem) {
      const size_t len = r.u16("Länge des ML-KEM-Chiffretexts");
      if (len != kKemCiphertextBytes) {
        throw FormatError("EnvelopeSet: ML-KEM-Chiffretext hat " + std::to_string(len) +
                          " statt " + std::to_string(kKemCiphertextBytes) + " Bytes");
      }
      ByteView kem = r.take(len, "ML-KEM-Chiffretext");
      e.kemCiphertext = Bytes(kem.begin(), kem.end());
    }
    envelopes.push_back(std::move(e));
  }
  // A frame has to end exactly where its last envelope ends; otherwise extra data would be dropped
  // silently.
  if (r.remaining() != 0) {
    throw FormatError("EnvelopeSet: " + std::to_string(r.remaining()) +
                      " überzählige Bytes am Ende");
  }
  // The envelopes keep the order in which they were read. Lookups do not depend on sorting, and
  // toBytes sorts again when the set is encoded.
  return EnvelopeSet(std::move(sender), std::move(envelopes));
}

// The version is written as it stands and the payload is not inspected, so choosing a decoder for
// the payload is up to the caller.
Bytes WireMessage::toBytes() const {
  Bytes out;
  out.reserve(1 + payload.size());
  out.push_back(version);
  append(out, payload);
  return out;
}

WireMessage WireMessage::fromBytes(ByteView bytes) {
  if (bytes.empty()) {
    throw RangeError("WireMessage needs at least 1 byte (the version), but was", "bytes", 0);
  }
  WireMessage m;
  m.version = bytes[0];
  // A one-byte input is valid here: the range is empty and so is the payload.
  m.payload.assign(bytes.begin() + 1, bytes.end());
  return m;
}

}  // namespace varnel
