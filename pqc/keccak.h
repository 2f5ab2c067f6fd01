#pragma once
// Keccak-f[1600] and the SHA-3 / SHAKE functions built on it, with an incremental sponge so that
// samplers can read straight from an XOF stream.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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

std::array<uint8_t, 32> sha3_256(std::span<const uint8_t> data);
std::array<uint8_t, 64> sha3_512(std::span<const uint8_t> data);
std::vector<uint8_t> shake128(std::span<const uint8_t> data, size_t outLen);
std::vector<uint8_t> shake256(std::span<const uint8_t> data, size_t outLen);

}  // namespace pqc
