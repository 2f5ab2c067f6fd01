#pragma once
// ML-KEM-768 key encapsulation (module lattice, k = 3).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace pqc::mlkem768 {

inline constexpr size_t kEncapsulationKeySize = 1184;
inline constexpr size_t kDecapsulationKeySize = 2400;
inline constexpr size_t kCiphertextSize = 1088;
inline constexpr size_t kSharedSecretSize = 32;
// d, z and m are each this long.
inline constexpr size_t kSeedSize = 32;

struct KeyPair {
  std::vector<uint8_t> encapsulationKey;
  std::vector<uint8_t> decapsulationKey;
};

struct Encapsulation {
  std::vector<uint8_t> ciphertext;
  std::vector<uint8_t> sharedSecret;
};

// Deterministic key generation from d (key material) and z (implicit-rejection secret).
// Throws std::invalid_argument unless both are 32 bytes.
KeyPair keygenInternal(std::span<const uint8_t> d, std::span<const uint8_t> z);
// Key generation with d and z from the system random source.
KeyPair keygen();

// Deterministic encapsulation with the 32-byte message m. Throws std::invalid_argument for a
// key of the wrong length or one that encodes a coefficient outside [0, q).
Encapsulation encapsInternal(std::span<const uint8_t> ek, std::span<const uint8_t> m);
// Encapsulation with m from the system random source.
Encapsulation encaps(std::span<const uint8_t> ek);

// Decapsulation. Throws std::invalid_argument for wrong lengths or a key whose embedded hash
// does not match its embedded encapsulation key. A ciphertext of the right length never fails:
// a forged one yields the implicit-rejection secret.
std::vector<uint8_t> decaps(std::span<const uint8_t> dk, std::span<const uint8_t> ct);

}  // namespace pqc::mlkem768
