#pragma once
// Keccak-f[1600] and the SHA-3 / SHAKE functions built on it, with an incremental sponge so that
// samplers can read straight from an XOF stream.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pqc/secure.h"

namespace pqc {

using KeccakState = std::array<uint64_t, 25>;

// The 24-round permutation; lane (x, y) is state[x + 5 * y], bytes little-endian within a lane.
void keccakF1600(KeccakState& state);

// A sponge of a given rate (bytes) and domain-separation byte (0x06 for SHA-3, 0x1F for SHAKE).
// Absorb any number of times, then squeeze any number of times; absorbing after the first
// squeeze is a programming error and throws std::logic_error.
class KeccakSponge {
 public:
  KeccakSponge(size_t rateBytes, uint8_t domain);
  ~KeccakSponge();
  KeccakSponge(const KeccakSponge&) = default;
  KeccakSponge& operator=(const KeccakSponge&) = default;

  void absorb(std::span<const uint8_t> data);
  void absorb(uint8_t byte) { absorb(std::span<const uint8_t>(&byte, 1)); }
  void squeeze(std::span<uint8_t> out);
  // Back to the empty state, same rate and domain.
  void reset();
  size_t rate() const { return m_rate; }

 private:
  void finish();

  KeccakState m_state{};
  size_t m_rate;
  size_t m_offset = 0;
  uint8_t m_domain;
  bool m_squeezing = false;
};

class Shake128 : public KeccakSponge {
 public:
  static constexpr size_t kRate = 168;
  Shake128() : KeccakSponge(kRate, 0x1F) {}
};

class Shake256 : public KeccakSponge {
 public:
  static constexpr size_t kRate = 136;
  Shake256() : KeccakSponge(kRate, 0x1F) {}
};

class Sha3_256 : public KeccakSponge {
 public:
  static constexpr size_t kRate = 136;
  static constexpr size_t kDigestSize = 32;
  Sha3_256() : KeccakSponge(kRate, 0x06) {}
  std::array<uint8_t, kDigestSize> digest() {
    std::array<uint8_t, kDigestSize> out;
    squeeze(out);
    return out;
  }
};

class Sha3_512 : public KeccakSponge {
 public:
  static constexpr size_t kRate = 72;
  static constexpr size_t kDigestSize = 64;
  Sha3_512() : KeccakSponge(kRate, 0x06) {}
  std::array<uint8_t, kDigestSize> digest() {
    std::array<uint8_t, kDigestSize> out;
    squeeze(out);
    return out;
  }
};

// Four states side by side, lane l of state i at lanes[4 * l + i]: the layout of the vector
// permutation, which advances all four at once.
struct alignas(32) KeccakStateX4 {
  uint64_t lanes[100];
};

// The permutation of all four states: one vector pass on the AVX2 path, four scalar ones on the
// portable path.
void keccakF1600x4(KeccakStateX4& state);

// Four SHAKE sponges of one rate fed inputs of equal length, then read a whole block at a time:
// the batches of seed-plus-index streams that the lattice samplers draw.
class ShakeX4 {
 public:
  explicit ShakeX4(size_t rateBytes) : m_rate(rateBytes) {}
  ~ShakeX4();
  ShakeX4(const ShakeX4&) = delete;
  ShakeX4& operator=(const ShakeX4&) = delete;

  // Absorbs in[i][0, len) into sponge i and pads all four; once, before the first squeeze.
  void absorb(const uint8_t* const in[4], size_t len);
  // The same with a length and a domain-separation byte per sponge (0x06 makes one a SHA-3
  // hash); the lengths must hold the same number of whole blocks, or std::logic_error.
  void absorb(const uint8_t* const in[4], const size_t len[4], const uint8_t domain[4]);
  // Writes the next rate() bytes of stream i to out[i].
  void squeezeBlock(uint8_t* const out[4]);
  size_t rate() const { return m_rate; }

 private:
  KeccakStateX4 m_state{};
  size_t m_rate;
};

// Four SHAKE streams (rate 136 or 168) over the equal-length inputs in[i], handed out through
// take(i, bytes, n), which returns whether stream i needs more. The first FirstBlocks blocks of
// each stream come in one piece, then one block at a time until no stream wants more. A
// caller with fewer than four streams repeats an input and ignores its output.
template <size_t FirstBlocks, class Take>
void drawX4(size_t rate, const uint8_t* const in[4], size_t len, Take&& take) {
  static_assert(FirstBlocks >= 1);
  uint8_t buf[4][FirstBlocks * 168];
  ShakeX4 xof(rate);
  xof.absorb(in, len);
  for (size_t b = 0; b < FirstBlocks; ++b) {
    uint8_t* const out[4] = {buf[0] + b * rate, buf[1] + b * rate, buf[2] + b * rate,
                             buf[3] + b * rate};
    xof.squeezeBlock(out);
  }
  bool more = false;
  bool wants[4];
  for (int i = 0; i < 4; ++i) more |= wants[i] = take(i, buf[i], FirstBlocks * rate);
  while (more) {
    uint8_t* const out[4] = {buf[0], buf[1], buf[2], buf[3]};
    xof.squeezeBlock(out);
    more = false;
    for (int i = 0; i < 4; ++i) {
      if (wants[i]) more |= wants[i] = take(i, buf[i], rate);
    }
  }
  secureWipe(buf);
}

std::array<uint8_t, 32> sha3_256(std::span<const uint8_t> data);
std::array<uint8_t, 64> sha3_512(std::span<const uint8_t> data);
std::vector<uint8_t> shake128(std::span<const uint8_t> data, size_t outLen);
std::vector<uint8_t> shake256(std::span<const uint8_t> data, size_t outLen);

}  // namespace pqc
