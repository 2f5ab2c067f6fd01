/*
 * Converts bytes to base64, hex and big-endian integers and back, percent-escapes text, checks
 * UTF-8, and compares or wipes secrets. Both base64 forms go through one encoder and one strict
 * decoder, told apart by their alphabet; the URL form first restores missing padding. Malformed
 * input to a decoder or reader ends in a FormatError, except that tryBase64Decode returns nullopt.
 * The functions share no mutable state, just constant tables.
 */
#include "core/encoding.h"

#include <sodium.h>

#include <array>

#include "core/errors.h"

namespace varnel {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode64(ByteView data, const char* alphabet) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form one 24-bit number, cut into four 6-bit indexes from the top: 4D 61 6E gives
    // 19, 22, 5, 46, which is "TWFu".
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = data.size() - i;
  // A lone byte fills two characters, the second with four zero bits at its end: 4D gives 19 and
  // 16, so "TQ==".
  if (rest == 1) {
    uint32_t v = uint32_t(data[i]) << 16;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out += "==";
  } else if (rest == 2) {
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back('=');
  }
  return out;
}

// The value of each character in one of the two alphabets, -1 for a character outside it.
using DecodeTable = std::array<int8_t, 256>;
constexpr DecodeTable decodeTable(const char* alphabet) {
  DecodeTable table{};
  // Zero is the value of 'A', so characters outside the alphabet need a mark of their own.
  for (int8_t& v : table) v = -1;
  for (int i = 0; i < 64; ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  }
  return table;
}
constexpr DecodeTable kStdValues = decodeTable(kStd);
constexpr DecodeTable kUrlValues = decodeTable(kUrl);

// Returns nullopt for anything but canonical padded input. Signatures and keys of several
// kilobytes pass through here for every received message: one table look-up per character,
// written straight into the result.
std::optional<Bytes> decode64(std::string_view text, bool url) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') {
    pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  }
  const DecodeTable& values = url ? kUrlValues : kStdValues;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const size_t quads = text.size() / 4;
  // Each "=" stands for one byte less: "TWE=" gives 1 * 3 - 1 = 2 bytes. Empty text gives an empty
  // result, not nullopt.
  Bytes out(quads * 3 - pad);
  uint8_t* o = out.data();
  const size_t whole = pad > 0 ? quads - 1 : quads;
  for (size_t q = 0; q < whole; ++q, in += 4) {
    const int a = values[in[0]], b = values[in[1]], c = values[in[2]], d = values[in[3]];
    // A -1 keeps the sign bit set through the OR, so one test covers all four characters, a
    // misplaced "=" included.
    if ((a | b | c | d) < 0) return std::nullopt;
    const uint32_t n = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
    *o++ = static_cast<uint8_t>(n >> 16);
    *o++ = static_cast<uint8_t>(n >> 8);
    *o++ = static_cast<uint8_t>(n);
  }
  if (pad > 0) {
    // The last quad ends in "=" (pad 1) or "==" (pad 2); its unused bits must be zero.
    const int a = values[in[0]], b = values[in[1]];
    // With two pads the third character is "=", which the table would report as invalid, so it
    // counts as 0.
    const int c = pad == 1 ? values[in[2]] : 0;
    if ((a | b | c) < 0) return std::nullopt;
    // One pad leaves the low two bits of c unused, two pads the low four of b. Were they ignored,
    // several texts would decode to the same bytes: "TQ==" passes (16 & 15 is 0), "TR==" fails (17
    // & 15 is 1).
    if (pad == 1 && (c & 3) != 0) return std::nullopt;
    if (pad == 2 && (b & 15) != 0) return std::nullopt;
    const uint32_t n = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6;
    *o++ = static_cast<uint8_t>(n >> 16);
    if (pad == 1) *o++ = static_cast<uint8_t>(n >> 8);
  }
  return out;
}

}  // namespace

std::string base64Encode(ByteView data) { return encode64(data, kStd); }

std::optional<Bytes> tryBase64Decode(std::string_view text) { return decode64(text, false); }

Bytes base64Decode(std::string_view text) {
  auto r = decode64(text, false);
  if (!r) throw FormatError("Invalid base64 data");
  return std::move(*r);
}

std::string base64UrlEncode(ByteView data) { return encode64(data, kUrl); }

Bytes base64UrlDecode(std::string_view text) {
  std::string padded(text);
  // "TQ" becomes "TQ==" and "TWE" becomes "TWE=". A remainder of 1 is left as it is, since no byte
  // string encodes to that length, and decode64 then rejects it.
  if (padded.size() % 4 == 2) padded += "==";
  else if (padded.size() % 4 == 3) padded += "=";
  auto r = decode64(padded, true);
  if (!r) throw FormatError("Invalid base64url data");
  return std::move(*r);
}

std::string hexEncode(ByteView data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(data.size() * 2);
  for (uint8_t b : data) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

Bytes hexDecode(std::string_view text) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2) throw FormatError("Invalid hex data");
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = nib(text[2 * i]), lo = nib(text[2 * i + 1]);
    if (hi < 0 || lo < 0) throw FormatError("Invalid hex data");
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

void putU16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void putU32(Bytes& out, uint32_t v) {
  // The highest byte goes first and the cast keeps the low eight bits: 0x01020304 is appended as
  // 01 02 03 04.
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
void putU64(Bytes& out, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

namespace {
uint64_t readBe(ByteView in, size_t offset, size_t width) {
  // Testing offset first keeps the subtraction from wrapping, and offset + width, which could
  // overflow, is never computed.
  if (offset > in.size() || in.size() - offset < width) throw FormatError("Unexpected end of data");
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = v << 8 | in[offset + i];
  return v;
}
}  // namespace

uint16_t readU16(ByteView in, size_t offset) { return static_cast<uint16_t>(readBe(in, offset, 2)); }
uint32_t readU32(ByteView in, size_t offset) { return static_cast<uint32_t>(readBe(in, offset, 4)); }
uint64_t readU64(ByteView in, size_t offset) { return readBe(in, offset, 8); }

// data must not be a view into out: the insertion may move the buffer it points to.
void append(Bytes& out, ByteView data) { out.insert(out.end(), data.begin(), data.end()); }

Bytes concat(std::initializer_list<ByteView> parts) {
  size_t n = 0;
  for (auto p : parts) n += p.size();
  Bytes out;
  out.reserve(n);
  for (auto p : parts) append(out, p);
  return out;
}

bool constantTimeEquals(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  uint8_t diff = 0;
  // Differences are gathered without an early exit, so the running time does not tell where the
  // first unequal byte is.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

void secureWipe(void* data, size_t size) {
  if (data && size) sodium_memzero(data, size);
}

std::string uriComponentEncode(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned so that c >> 4 stays within 0 to 15 for values from 0x80 up. Each
  // byte is escaped alone, so the two-byte character C3 A9 becomes "%C3%A9".
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '!' || c == '~' || c == '*' ||
                c == '\'' || c == '(' || c == ')';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

bool isValidUtf8(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // 80 to BF can only continue a sequence, and C0 and C1 could only begin an overlong one, so
    // none may lead.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is invalid, and the loop below must not read past
    // it.
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    // The lead byte alone cannot rule these out: E0 80 80 yields 0, an overlong form, and F4 90 80
    // 80 yields 0x110000, just above the limit. Two-byte forms need no such test, as C2 already
    // starts at 0x80.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

}  // namespace varnel
