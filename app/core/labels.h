#pragma once
// Every fixed label of the cryptographic core in one place. Each value is mixed into a key
// derivation, a signed input or a hash that other devices recompute, and into data already
// stored, so a value must never change once released. Each label is checked for its length at
// compile time; add new labels to the section of their construction (or a new section), never
// reuse one label for two purposes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace varnel::labels {

// The bytes of a label as they enter a hash or derivation (no terminating zero unless the label
// itself spells one out).
inline std::span<const uint8_t> bytes(std::string_view label) {
  return {reinterpret_cast<const uint8_t*>(label.data()), label.size()};
}

// True when every character is printable ASCII; labels that must end in a zero byte check
// their body with this and the last byte separately.
constexpr bool isPrintableAscii(std::string_view s) {
  for (char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Hybrid handshake (double_ratchet): the salt of the handshake's key derivation is
// SHA-256(tag | initiator identity | responder identity).
inline constexpr std::string_view kX3dhSaltTag = "VNX3";
static_assert(kX3dhSaltTag.size() == 4);
static_assert(isPrintableAscii(kX3dhSaltTag));

// ---------------------------------------------------------------------------------------------
// Double ratchet (double_ratchet): HKDF info of the session binding key, derived once from the
// first root key and bound into the associated data of every message.
inline constexpr std::string_view kSessionBindingLabel = "Varnel DR session binding v1";
static_assert(kSessionBindingLabel.size() == 28);
static_assert(isPrintableAscii(kSessionBindingLabel));

// ---------------------------------------------------------------------------------------------
// Safety numbers (safety_number): the version prefix of the first hash of each party's half.
inline constexpr uint8_t kSafetyNumberVersion[2] = {0x00, 0x01};
static_assert(sizeof(kSafetyNumberVersion) == 2);

// ---------------------------------------------------------------------------------------------
// Post-quantum ratchet (pq_ratchet/ratchet): every label ends in one zero byte and is always
// followed by the 32-byte session context.
using namespace std::string_view_literals;
inline constexpr std::string_view kPqInitLabel = "Varnel PQ ratchet root init v1.0\0"sv;
inline constexpr std::string_view kPqEpochLabel = "Varnel PQ ratchet epoch secret v1\0"sv;
inline constexpr std::string_view kPqTranscriptLabel =
    "Varnel PQ ratchet epoch transcript hash v1\0"sv;
inline constexpr std::string_view kPqAssociatedDataLabel = "Varnel PQ ratchet hybrid AD v1.0\0"sv;
inline constexpr std::string_view kPqMessageKeyLabel =
    "Varnel PQ ratchet hybrid message key mixing v1\0"sv;

// Hybrid ratchet (experimental_pq_ratchet) and the session with a peer device (app_ratchet):
// the first two end in one zero byte, the application data has none.
inline constexpr std::string_view kHybridInitLabel = "Varnel hybrid ratchet initialisation v1\0"sv;
inline constexpr std::string_view kSessionContextLabel =
    "Varnel hybrid ratchet session context v1.0\0"sv;
inline constexpr std::string_view kHybridApplicationData =
    "Varnel hybrid message application data v1"sv;

constexpr bool isZeroTerminatedAscii(std::string_view s) {
  return !s.empty() && s.back() == '\0' && isPrintableAscii(s.substr(0, s.size() - 1));
}
static_assert(kPqInitLabel.size() == 33 && isZeroTerminatedAscii(kPqInitLabel));
static_assert(kPqEpochLabel.size() == 34 && isZeroTerminatedAscii(kPqEpochLabel));
static_assert(kPqTranscriptLabel.size() == 43 && isZeroTerminatedAscii(kPqTranscriptLabel));
static_assert(kPqAssociatedDataLabel.size() == 33 &&
              isZeroTerminatedAscii(kPqAssociatedDataLabel));
static_assert(kPqMessageKeyLabel.size() == 47 && isZeroTerminatedAscii(kPqMessageKeyLabel));
static_assert(kHybridInitLabel.size() == 40 && isZeroTerminatedAscii(kHybridInitLabel));
static_assert(kSessionContextLabel.size() == 43 && isZeroTerminatedAscii(kSessionContextLabel));
static_assert(kHybridApplicationData.size() == 41 && isPrintableAscii(kHybridApplicationData));

// The eight labels of the two ratchets must all differ: a shared value would let one derivation
// stand in for another.
constexpr bool ratchetLabelsDistinct() {
  const std::string_view all[] = {kPqInitLabel,     kPqEpochLabel,        kPqTranscriptLabel,
                                  kPqAssociatedDataLabel, kPqMessageKeyLabel, kHybridInitLabel,
                                  kSessionContextLabel,   kHybridApplicationData};
  for (size_t i = 0; i < std::size(all); ++i) {
    for (size_t j = i + 1; j < std::size(all); ++j) {
      if (all[i] == all[j]) return false;
    }
  }
  return true;
}
static_assert(ratchetLabelsDistinct());

// ---------------------------------------------------------------------------------------------
// Pre-key bundle entries (bundle_authentication) and message signatures (signer). The ML-DSA
// context goes into every ML-DSA-65 signature and verification; the packet label opens every
// packet input that names a sender device; the bundle label opens every signed one-time pre-key
// entry, which also names the two algorithm suites and the ratchet scheme.
inline constexpr std::string_view kMlDsaContext = "Varnel-MLDSA";
inline constexpr std::string_view kPacketSignatureLabel = "Varnel packet sig v2";
inline constexpr std::string_view kBundleSignatureLabel = "Varnel prekey bundle sig v1";
inline constexpr std::string_view kBundleKemSuite = "X25519+ML-KEM-768";
inline constexpr std::string_view kBundleSignatureSuite = "ML-DSA-65";
inline constexpr std::string_view kBundleRatchetScheme = "messenger-pq-kem-ratchet-v1";
static_assert(kMlDsaContext.size() == 12 && isPrintableAscii(kMlDsaContext));
static_assert(kPacketSignatureLabel.size() == 20 && isPrintableAscii(kPacketSignatureLabel));
static_assert(kBundleSignatureLabel.size() == 27 && isPrintableAscii(kBundleSignatureLabel));

// ---------------------------------------------------------------------------------------------
// Device link (device_link): the link key's HKDF salt is SHA-256 of the salt label; the
// direction label opens the info array and names the old-to-new transfer.
inline constexpr std::string_view kDeviceLinkSaltLabel = "Varnel-DeviceLink-Salt-1";
inline constexpr std::string_view kDeviceLinkDirectionLabel = "old-to-new v1";
static_assert(kDeviceLinkSaltLabel.size() == 24 && isPrintableAscii(kDeviceLinkSaltLabel));
static_assert(kDeviceLinkDirectionLabel.size() == 13 &&
              isPrintableAscii(kDeviceLinkDirectionLabel));

// ---------------------------------------------------------------------------------------------
// Local vault (local_vault_service): the HKDF info of the passphrase box key, and the text whose
// AEAD ciphertext under the box key recognises the right passphrase.
inline constexpr std::string_view kVaultBoxKeyLabel = "Varnel vault key v1.0";
inline constexpr std::string_view kVaultVerifierText = "Varnel vault verify";
static_assert(kVaultBoxKeyLabel.size() == 21 && isPrintableAscii(kVaultBoxKeyLabel));
static_assert(kVaultVerifierText.size() == 19 && isPrintableAscii(kVaultVerifierText));

}  // namespace varnel::labels
