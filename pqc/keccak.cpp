#include "pqc/keccak.h"

#include <bit>
#include <cstring>
#include <stdexcept>

#include "pqc/cpu.h"
#include "pqc/keccak_internal.h"
#include "pqc/secure.h"

namespace pqc {

namespace {
namespace portable {
#include "pqc/keccak_f1600.inc"  // NOLINT(bugprone-suspicious-include)
}  // namespace portable

// Kept out of line so that the dispatch below does not disturb its register allocation.
[[gnu::noinline]] void permutePortable(KeccakState& state) { portable::permute(state); }
}  // namespace

void keccakF1600(KeccakState& state) {
  if (detail::g_useAvx2) {
    detail::keccakF1600Bmi(state);
  } else {
    permutePortable(state);
  }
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
  const size_t lens[4] = {len, len, len, len};
  const uint8_t domains[4] = {0x1F, 0x1F, 0x1F, 0x1F};
  absorb(in, lens, domains);
}

void ShakeX4::absorb(const uint8_t* const in[4], const size_t len[4], const uint8_t domain[4]) {
  const size_t blocks = len[0] / m_rate;
  for (int i = 1; i < 4; ++i) {
    if (len[i] / m_rate != blocks) throw std::logic_error("four-way inputs span different blocks");
  }
  const uint8_t* p[4] = {in[0], in[1], in[2], in[3]};
  for (size_t b = 0; b < blocks; ++b) {
    xorIntoLanes(m_state, p, m_rate);
    keccakF1600x4(m_state);
    for (auto& q : p) q += m_rate;
  }
  for (int i = 0; i < 4; ++i) {
    const size_t rest = len[i] - blocks * m_rate;
    const uint8_t* one[4] = {p[i], p[i], p[i], p[i]};
    KeccakStateX4 part{};
    xorIntoLanes(part, one, rest);
    for (size_t l = 0; l < 25; ++l) m_state.lanes[4 * l + i] ^= part.lanes[4 * l + i];
    m_state.lanes[4 * (rest / 8) + i] ^= uint64_t{domain[i]} << (8 * (rest % 8));
    m_state.lanes[4 * ((m_rate - 1) / 8) + i] ^= uint64_t{0x80} << (8 * ((m_rate - 1) % 8));
    secureWipe(part);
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
