#pragma once
// The binary frame of a direct message: a version byte around an envelope set, which carries
// one ratchet ciphertext per addressed device together with the handshake values a recipient
// needs to open the first message of a new session.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/encoding.h"

namespace varnel {

// One device's part of a direct message. Decoded envelopes own copies of their bytes, so they
// stay valid after the buffer they were read from is gone.
struct MessageEnvelope {
  std::string deviceId;
  Bytes ciphertext;
  std::optional<Bytes> x3dhEphemeralKey;
  std::optional<std::string> usedOneTimePreKeyId;
  std::optional<Bytes> kemCiphertext;

  bool operator==(const MessageEnvelope&) const = default;
};

class EnvelopeSet {
 public:
  static constexpr size_t kMaxEnvelopes = 64;
  static constexpr size_t kMaxIdBytes = 255;
  static constexpr size_t kMaxCiphertextBytes = 1'048'576;
  static constexpr size_t kEphemeralKeyBytes = 32;
  static constexpr size_t kKemCiphertextBytes = 1088;

  // FormatError when two envelopes share a device id.
  EnvelopeSet(std::string senderDeviceId, std::vector<MessageEnvelope> envelopes);

  const std::string& senderDeviceId() const { return m_senderDeviceId; }
  // In the order given to the constructor (wire order for a decoded set).
  const std::vector<MessageEnvelope>& envelopes() const { return m_envelopes; }

  // The first envelope addressed to deviceId, or nullptr.
  const MessageEnvelope* forDevice(std::string_view deviceId) const;

  // Envelopes are written in ascending order of device id (UTF-16 code units). Anything the
  // decoder would refuse (empty or over-long ids, too many envelopes, duplicate ids, a
  // ciphertext or handshake field of a size the frame cannot carry, ids that are not UTF-8) is
  // an ArgumentError rather than a frame that cannot be read back.
  Bytes toBytes() const;

  // Strict: every malformed input is a FormatError naming the part that failed.
  static EnvelopeSet fromBytes(ByteView bytes);

  // n's low 16 bits, high byte first.
  static Bytes uint16(uint32_t n);

  bool operator==(const EnvelopeSet&) const = default;

 private:
  std::string m_senderDeviceId;
  std::vector<MessageEnvelope> m_envelopes;
};

// The outer frame: one version byte, then the payload (for version 2 an encoded EnvelopeSet).
struct WireMessage {
  static constexpr uint8_t kEnvelopeSetVersion = 2;

  uint8_t version = kEnvelopeSetVersion;
  Bytes payload;

  Bytes toBytes() const;
  // RangeError for an empty input (there is no version byte to read); the payload is a copy of
  // everything after the version byte, possibly empty.
  static WireMessage fromBytes(ByteView bytes);

  bool operator==(const WireMessage&) const = default;
};

}  // namespace varnel
