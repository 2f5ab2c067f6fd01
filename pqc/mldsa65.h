#pragma once
// ML-DSA-65 signatures (module lattice, k = 6, l = 5), pure mode with a context string.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace pqc::mldsa65 {

inline constexpr size_t kPublicKeySize = 1952;
inline constexpr size_t kSecretKeySize = 4032;
inline constexpr size_t kSignatureSize = 3309;
inline constexpr size_t kSeedSize = 32;
inline constexpr size_t kRandomizerSize = 32;
inline constexpr size_t kMaxContextSize = 255;

struct KeyPair {
  std::vector<uint8_t> publicKey;
  std::vector<uint8_t> secretKey;
};

// Deterministic key generation from the 32-byte seed xi; throws std::invalid_argument otherwise.
KeyPair keygenInternal(std::span<const uint8_t> xi);
// Key generation with xi from the system random source.
KeyPair keygen();

// Signs msg under ctx with the given 32-byte randomizer (all zero: deterministic signature).
// The signed message is 0x00 || len(ctx) || ctx || msg. Throws std::invalid_argument for a
// secret key or randomizer of the wrong length or a context longer than 255 bytes.
std::vector<uint8_t> signInternal(std::span<const uint8_t> sk, std::span<const uint8_t> msg,
                                  std::span<const uint8_t> ctx, std::span<const uint8_t> rnd);
// Hedged signing: the randomizer comes from the system random source.
std::vector<uint8_t> sign(std::span<const uint8_t> sk, std::span<const uint8_t> msg,
                          std::span<const uint8_t> ctx);
// True only for a valid signature of msg under ctx; false for anything malformed, never throws.
bool verify(std::span<const uint8_t> pk, std::span<const uint8_t> msg, std::span<const uint8_t> ctx,
            std::span<const uint8_t> sig) noexcept;

// A public key made ready for many verifications: what verify derives from the key alone (the
// matrix, t1 in the NTT domain, the key's hash) is derived once. About 36 KB; immutable, so one
// may be shared by threads verifying at once. Null for a key of the wrong length (or when
// memory runs out).
struct ExpandedPublicKey;
std::shared_ptr<const ExpandedPublicKey> expandPublicKey(std::span<const uint8_t> pk) noexcept;
// verify(pk, msg, ctx, sig) under the key that `key` was expanded from, with the same results.
bool verify(const ExpandedPublicKey& key, std::span<const uint8_t> msg,
            std::span<const uint8_t> ctx, std::span<const uint8_t> sig) noexcept;

// The same operations on an already formatted message M', signed exactly as given with no
// domain or context prefix. For known-answer checks of the core algorithm.
std::vector<uint8_t> signFormatted(std::span<const uint8_t> sk, std::span<const uint8_t> formatted,
                                   std::span<const uint8_t> rnd);
bool verifyFormatted(std::span<const uint8_t> pk, std::span<const uint8_t> formatted,
                     std::span<const uint8_t> sig) noexcept;

}  // namespace pqc::mldsa65
