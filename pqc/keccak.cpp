#include "pqc/keccak.h"

#include <bit>
#include <cstring>
#include <stdexcept>

#include "pqc/cpu.h"
#include "pqc/keccak_internal.h"
#include "pqc/secure.h"

namespace pqc {

using detail::kKeccakRoundConstants;

// Straight-line rounds, two per loop pass: lane (x, y) lives in aXY, the next round's state in
// eXY, and each output row is finished before the next one starts, which keeps few values live.
// The column parities of the next round are gathered while its lanes are produced.
void keccakF1600(KeccakState& state) {
  uint64_t a00 = state[0], a10 = state[1], a20 = state[2], a30 = state[3], a40 = state[4];
  uint64_t a01 = state[5], a11 = state[6], a21 = state[7], a31 = state[8], a41 = state[9];
  uint64_t a02 = state[10], a12 = state[11], a22 = state[12], a32 = state[13], a42 = state[14];
  uint64_t a03 = state[15], a13 = state[16], a23 = state[17], a33 = state[18], a43 = state[19];
  uint64_t a04 = state[20], a14 = state[21], a24 = state[22], a34 = state[23], a44 = state[24];
  uint64_t e00, e10, e20, e30, e40, e01, e11, e21, e31, e41, e02, e12, e22, e32, e42, e03, e13, e23,
      e33, e43, e04, e14, e24, e34, e44;
  uint64_t c0, c1, c2, c3, c4, d0, d1, d2, d3, d4, b0, b1, b2, b3, b4;
  c0 = a00 ^ a01 ^ a02 ^ a03 ^ a04;
  c1 = a10 ^ a11 ^ a12 ^ a13 ^ a14;
  c2 = a20 ^ a21 ^ a22 ^ a23 ^ a24;
  c3 = a30 ^ a31 ^ a32 ^ a33 ^ a34;
  c4 = a40 ^ a41 ^ a42 ^ a43 ^ a44;
  for (int round = 0; round < 24; round += 2) {
    d0 = c4 ^ std::rotl(c1, 1);
    d1 = c0 ^ std::rotl(c2, 1);
    d2 = c1 ^ std::rotl(c3, 1);
    d3 = c2 ^ std::rotl(c4, 1);
    d4 = c3 ^ std::rotl(c0, 1);
    b0 = a00 ^ d0;
    b1 = std::rotl(a11 ^ d1, 44);
    b2 = std::rotl(a22 ^ d2, 43);
    b3 = std::rotl(a33 ^ d3, 21);
    b4 = std::rotl(a44 ^ d4, 14);
    e00 = b0 ^ (~b1 & b2) ^ kKeccakRoundConstants[round];
    c0 = e00;
    e10 = b1 ^ (~b2 & b3);
    c1 = e10;
    e20 = b2 ^ (~b3 & b4);
    c2 = e20;
    e30 = b3 ^ (~b4 & b0);
    c3 = e30;
    e40 = b4 ^ (~b0 & b1);
    c4 = e40;
    b0 = std::rotl(a30 ^ d3, 28);
    b1 = std::rotl(a41 ^ d4, 20);
    b2 = std::rotl(a02 ^ d0, 3);
    b3 = std::rotl(a13 ^ d1, 45);
    b4 = std::rotl(a24 ^ d2, 61);
    e01 = b0 ^ (~b1 & b2);
    c0 ^= e01;
    e11 = b1 ^ (~b2 & b3);
    c1 ^= e11;
    e21 = b2 ^ (~b3 & b4);
    c2 ^= e21;
    e31 = b3 ^ (~b4 & b0);
    c3 ^= e31;
    e41 = b4 ^ (~b0 & b1);
    c4 ^= e41;
    b0 = std::rotl(a10 ^ d1, 1);
    b1 = std::rotl(a21 ^ d2, 6);
    b2 = std::rotl(a32 ^ d3, 25);
    b3 = std::rotl(a43 ^ d4, 8);
    b4 = std::rotl(a04 ^ d0, 18);
    e02 = b0 ^ (~b1 & b2);
    c0 ^= e02;
    e12 = b1 ^ (~b2 & b3);
    c1 ^= e12;
    e22 = b2 ^ (~b3 & b4);
    c2 ^= e22;
    e32 = b3 ^ (~b4 & b0);
    c3 ^= e32;
    e42 = b4 ^ (~b0 & b1);
    c4 ^= e42;
    b0 = std::rotl(a40 ^ d4, 27);
    b1 = std::rotl(a01 ^ d0, 36);
    b2 = std::rotl(a12 ^ d1, 10);
    b3 = std::rotl(a23 ^ d2, 15);
    b4 = std::rotl(a34 ^ d3, 56);
    e03 = b0 ^ (~b1 & b2);
    c0 ^= e03;
    e13 = b1 ^ (~b2 & b3);
    c1 ^= e13;
    e23 = b2 ^ (~b3 & b4);
    c2 ^= e23;
    e33 = b3 ^ (~b4 & b0);
    c3 ^= e33;
    e43 = b4 ^ (~b0 & b1);
    c4 ^= e43;
    b0 = std::rotl(a20 ^ d2, 62);
    b1 = std::rotl(a31 ^ d3, 55);
    b2 = std::rotl(a42 ^ d4, 39);
    b3 = std::rotl(a03 ^ d0, 41);
    b4 = std::rotl(a14 ^ d1, 2);
    e04 = b0 ^ (~b1 & b2);
    c0 ^= e04;
    e14 = b1 ^ (~b2 & b3);
    c1 ^= e14;
    e24 = b2 ^ (~b3 & b4);
    c2 ^= e24;
    e34 = b3 ^ (~b4 & b0);
    c3 ^= e34;
    e44 = b4 ^ (~b0 & b1);
    c4 ^= e44;
    d0 = c4 ^ std::rotl(c1, 1);
    d1 = c0 ^ std::rotl(c2, 1);
    d2 = c1 ^ std::rotl(c3, 1);
    d3 = c2 ^ std::rotl(c4, 1);
    d4 = c3 ^ std::rotl(c0, 1);
    b0 = e00 ^ d0;
    b1 = std::rotl(e11 ^ d1, 44);
    b2 = std::rotl(e22 ^ d2, 43);
    b3 = std::rotl(e33 ^ d3, 21);
    b4 = std::rotl(e44 ^ d4, 14);
    a00 = b0 ^ (~b1 & b2) ^ kKeccakRoundConstants[round + 1];
    c0 = a00;
    a10 = b1 ^ (~b2 & b3);
    c1 = a10;
    a20 = b2 ^ (~b3 & b4);
    c2 = a20;
    a30 = b3 ^ (~b4 & b0);
    c3 = a30;
    a40 = b4 ^ (~b0 & b1);
    c4 = a40;
    b0 = std::rotl(e30 ^ d3, 28);
    b1 = std::rotl(e41 ^ d4, 20);
    b2 = std::rotl(e02 ^ d0, 3);
    b3 = std::rotl(e13 ^ d1, 45);
    b4 = std::rotl(e24 ^ d2, 61);
    a01 = b0 ^ (~b1 & b2);
    c0 ^= a01;
    a11 = b1 ^ (~b2 & b3);
    c1 ^= a11;
    a21 = b2 ^ (~b3 & b4);
    c2 ^= a21;
    a31 = b3 ^ (~b4 & b0);
    c3 ^= a31;
    a41 = b4 ^ (~b0 & b1);
    c4 ^= a41;
    b0 = std::rotl(e10 ^ d1, 1);
    b1 = std::rotl(e21 ^ d2, 6);
    b2 = std::rotl(e32 ^ d3, 25);
    b3 = std::rotl(e43 ^ d4, 8);
    b4 = std::rotl(e04 ^ d0, 18);
    a02 = b0 ^ (~b1 & b2);
    c0 ^= a02;
    a12 = b1 ^ (~b2 & b3);
    c1 ^= a12;
    a22 = b2 ^ (~b3 & b4);
    c2 ^= a22;
    a32 = b3 ^ (~b4 & b0);
    c3 ^= a32;
    a42 = b4 ^ (~b0 & b1);
    c4 ^= a42;
    b0 = std::rotl(e40 ^ d4, 27);
    b1 = std::rotl(e01 ^ d0, 36);
    b2 = std::rotl(e12 ^ d1, 10);
    b3 = std::rotl(e23 ^ d2, 15);
    b4 = std::rotl(e34 ^ d3, 56);
    a03 = b0 ^ (~b1 & b2);
    c0 ^= a03;
    a13 = b1 ^ (~b2 & b3);
    c1 ^= a13;
    a23 = b2 ^ (~b3 & b4);
    c2 ^= a23;
    a33 = b3 ^ (~b4 & b0);
    c3 ^= a33;
    a43 = b4 ^ (~b0 & b1);
    c4 ^= a43;
    b0 = std::rotl(e20 ^ d2, 62);
    b1 = std::rotl(e31 ^ d3, 55);
    b2 = std::rotl(e42 ^ d4, 39);
    b3 = std::rotl(e03 ^ d0, 41);
    b4 = std::rotl(e14 ^ d1, 2);
    a04 = b0 ^ (~b1 & b2);
    c0 ^= a04;
    a14 = b1 ^ (~b2 & b3);
    c1 ^= a14;
    a24 = b2 ^ (~b3 & b4);
    c2 ^= a24;
    a34 = b3 ^ (~b4 & b0);
    c3 ^= a34;
    a44 = b4 ^ (~b0 & b1);
    c4 ^= a44;
  }

  state = KeccakState{a00, a10, a20, a30, a40, a01, a11, a21, a31, a41, a02, a12, a22,
                      a32, a42, a03, a13, a23, a33, a43, a04, a14, a24, a34, a44};
}

KeccakSponge::KeccakSponge(size_t rateBytes, uint8_t domain)
    : m_rate(rateBytes), m_domain(domain) {}

KeccakSponge::~KeccakSponge() { secureWipe(m_state); }

void KeccakSponge::reset() {
  secureWipe(m_state);
  m_offset = 0;
  m_squeezing = false;
}

namespace {

inline void xorBytes(KeccakState& s, size_t offset, const uint8_t* in, size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    uint8_t* bytes = reinterpret_cast<uint8_t*>(s.data());
    for (size_t i = 0; i < n; ++i) bytes[offset + i] ^= in[i];
  } else {
    for (size_t i = 0; i < n; ++i) {
      size_t pos = offset + i;
      s[pos / 8] ^= uint64_t{in[i]} << (8 * (pos % 8));
    }
  }
}

inline void readBytes(const KeccakState& s, size_t offset, uint8_t* out, size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, reinterpret_cast<const uint8_t*>(s.data()) + offset, n);
  } else {
    for (size_t i = 0; i < n; ++i) {
      size_t pos = offset + i;
      out[i] = static_cast<uint8_t>(s[pos / 8] >> (8 * (pos % 8)));
    }
  }
}

}  // namespace

void KeccakSponge::absorb(std::span<const uint8_t> data) {
  if (m_squeezing) throw std::logic_error("sponge already squeezed");
  const uint8_t* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    size_t n = std::min(left, m_rate - m_offset);
    xorBytes(m_state, m_offset, p, n);
    m_offset += n;
    p += n;
    left -= n;
    if (m_offset == m_rate) {
      keccakF1600(m_state);
      m_offset = 0;
    }
  }
}

void KeccakSponge::finish() {
  uint8_t pad = m_domain;
  xorBytes(m_state, m_offset, &pad, 1);
  pad = 0x80;
  xorBytes(m_state, m_rate - 1, &pad, 1);
  keccakF1600(m_state);
  m_offset = 0;
  m_squeezing = true;
}

void KeccakSponge::squeeze(std::span<uint8_t> out) {
  if (!m_squeezing) finish();
  uint8_t* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    if (m_offset == m_rate) {
      keccakF1600(m_state);
      m_offset = 0;
    }
    size_t n = std::min(left, m_rate - m_offset);
    readBytes(m_state, m_offset, p, n);
    m_offset += n;
    p += n;
    left -= n;
  }
}

void keccakF1600x4(KeccakStateX4& state) {
  if (detail::g_useAvx2) {
    detail::keccakF1600x4Avx2(state.lanes);
    return;
  }
  for (int i = 0; i < 4; ++i) {
    KeccakState one;
    for (int l = 0; l < 25; ++l) one[l] = state.lanes[4 * l + i];
    keccakF1600(one);
    for (int l = 0; l < 25; ++l) state.lanes[4 * l + i] = one[l];
    secureWipe(one);
  }
}

ShakeX4::~ShakeX4() { secureWipe(m_state); }

namespace {

inline uint64_t loadLittleEndian(const uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  } else {
    uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v |= uint64_t{p[k]} << (8 * k);
    return v;
  }
}

inline void storeLittleEndian(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, 8);
  } else {
    for (int k = 0; k < 8; ++k) p[k] = static_cast<uint8_t>(v >> (8 * k));
  }
}

// Lane l of stream i gets the input bytes [8 l, 8 l + 8), taken as a little-endian word.
inline void xorIntoLanes(KeccakStateX4& s, const uint8_t* const in[4], size_t bytes) {
  const size_t words = bytes / 8;
  for (size_t l = 0; l < words; ++l) {
    for (int i = 0; i < 4; ++i) s.lanes[4 * l + i] ^= loadLittleEndian(in[i] + 8 * l);
  }
  for (int i = 0; i < 4; ++i) {
    for (size_t pos = 8 * words; pos < bytes; ++pos) {
      s.lanes[4 * words + i] ^= uint64_t{in[i][pos]} << (8 * (pos % 8));
    }
  }
}

}  // namespace

void ShakeX4::absorb(const uint8_t* const in[4], size_t len) {
  const uint8_t* p[4] = {in[0], in[1], in[2], in[3]};
  while (len >= m_rate) {
    xorIntoLanes(m_state, p, m_rate);
    keccakF1600x4(m_state);
    for (auto& q : p) q += m_rate;
    len -= m_rate;
  }
  xorIntoLanes(m_state, p, len);
  for (int i = 0; i < 4; ++i) {
    m_state.lanes[4 * (len / 8) + i] ^= uint64_t{0x1F} << (8 * (len % 8));
    m_state.lanes[4 * ((m_rate - 1) / 8) + i] ^= uint64_t{0x80} << (8 * ((m_rate - 1) % 8));
  }
}

// Both SHAKE rates are whole lanes.
void ShakeX4::squeezeBlock(uint8_t* const out[4]) {
  keccakF1600x4(m_state);
  for (size_t l = 0; l < m_rate / 8; ++l) {
    for (int i = 0; i < 4; ++i) storeLittleEndian(out[i] + 8 * l, m_state.lanes[4 * l + i]);
  }
}

std::array<uint8_t, 32> sha3_256(std::span<const uint8_t> data) {
  Sha3_256 h;
  h.absorb(data);
  return h.digest();
}

std::array<uint8_t, 64> sha3_512(std::span<const uint8_t> data) {
  Sha3_512 h;
  h.absorb(data);
  return h.digest();
}

std::vector<uint8_t> shake128(std::span<const uint8_t> data, size_t outLen) {
  Shake128 x;
  x.absorb(data);
  std::vector<uint8_t> out(outLen);
  x.squeeze(out);
  return out;
}

std::vector<uint8_t> shake256(std::span<const uint8_t> data, size_t outLen) {
  Shake256 x;
  x.absorb(data);
  std::vector<uint8_t> out(outLen);
  x.squeeze(out);
  return out;
}

}  // namespace pqc
