/*
 * Seals and opens messages under a key mixed from a classical and a post-quantum ratchet, frames
 * the result, and saves and restores the combined session. A new session splits one handshake
 * secret into a separate start secret for each ratchet, while the context goes into key
 * derivation, associated data and the saved state. For each message the classical ratchet calls
 * back with its key, the post-quantum ratchet runs inside that callback and supplies the second
 * key, and the AEAD runs innermost. Sender and receiver must build the mixed key and the
 * associated data from the same inputs in the same order.
 */
#include "crypto/experimental_pq_ratchet.h"

#include <optional>
#include <string>

#include "core/errors.h"
#include "core/labels.h"
#include "crypto/pq_kem.h"

namespace varnel {
namespace {

constexpr uint8_t kFrameTag[5] = {0x4D, 0x52, 0x50, 0x51, 0x01};  // "MRPQ", version 1
// Five tag bytes plus the two-byte length of the post-quantum header.
constexpr size_t kFramePrefixBytes = 7;
constexpr size_t kMinClassicalBytes = 64;  // header, nonce and tag
constexpr const char* kHybridProfile = "messenger-pq-kem-ratchet-v1";
constexpr size_t kSecretBytes = 32;

// Overwrites the bytes it guards with zeros when the scope ends, on every path.
class Wiped {
 public:
  // Only a reference is held, so the buffer must be declared before its guard: locals are
  // destroyed in reverse order, and the wipe then still finds the buffer alive. It covers what the
  // buffer holds at that moment, not copies made from it.
  explicit Wiped(Bytes& b) : m_b(b) {}
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { secureWipe(m_b); }

 private:
  Bytes& m_b;
};

// An absent key yields a shared null value, so callers handle a missing field and one of the wrong
// type with the same type test. The result refers into the map and must not outlive it.
const OrderedJson& fieldOf(const OrderedJson& map, const char* key) {
  static const OrderedJson kNull;
  auto it = map.find(key);
  return it == map.end() ? kNull : *it;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// MessengerPqKemProvider

PqKemKeyPair MessengerPqKemProvider::generateKeyPair() {
  KemKeyPair pair = PqKem::generateKeyPair();
  Wiped wipe(pair.secretKey);
  // The returned pair is constructed before the guard's destructor runs, so the wipe cannot reach
  // the result before it is complete.
  return PqKemKeyPair(pair.publicKey, pair.secretKey);
}

PqEncapsulation MessengerPqKemProvider::encapsulate(ByteView publicKey) {
  KemEncapsulation enc = PqKem::encapsulate(publicKey);
  Wiped wipe(enc.sharedSecret);
  return PqEncapsulation(enc.ciphertext, enc.sharedSecret);
}

Bytes MessengerPqKemProvider::decapsulate(ByteView ciphertext, ByteView secretKey) {
  // The shared secret goes straight to the caller, who is then responsible for wiping it; no local
  // copy remains here.
  return PqKem::decapsulate(ciphertext, secretKey);
}

// ---------------------------------------------------------------------------------------------
// ExperimentalTripleRatchetMessage

ExperimentalTripleRatchetMessage::ExperimentalTripleRatchetMessage(RatchetMessage classical,
                                                                   ByteView pqHeader)
    : m_classical(std::move(classical)), m_pqHeader(pqHeader.begin(), pqHeader.end()) {
  // Called only for its exception; the result is dropped. It means a message object never holds a
  // header that failed to parse, whether it was built locally or read from a frame.
  PqRatchet::inspectHeader(m_pqHeader);
}

// Takes over the buffer instead of copying it, which encrypt uses for the header it has just
// produced.
ExperimentalTripleRatchetMessage::ExperimentalTripleRatchetMessage(RatchetMessage classical,
                                                                   Bytes&& pqHeader)
    : m_classical(std::move(classical)), m_pqHeader(std::move(pqHeader)) {
  PqRatchet::inspectHeader(m_pqHeader);
}

Bytes ExperimentalTripleRatchetMessage::toBytes() const {
  // The classical part is written straight into the frame: the ciphertext is copied once.
  RangeError::checkLength(m_classical.nonce.size(), SodiumProvider::kAeadNonceBytes, "nonce");
  const Bytes header = m_classical.header.toBytes();
  const size_t total = kFramePrefixBytes + m_pqHeader.size() + header.size() +
                       m_classical.nonce.size() + m_classical.ciphertext.size();
  // The limit leaves 4,096 bytes beyond the largest plaintext for prefix, headers, nonce and tag.
  // Testing the sum first avoids allocating for a frame that will be refused.
  if (total > kMaxFrameBytes) throw FormatError("Hybrid message too large");
  Bytes out;
  out.reserve(total);
  out.assign(std::begin(kFrameTag), std::end(kFrameTag));
  // Only the post-quantum header is preceded by a length; the classical part simply runs to the
  // end of the frame.
  putU16(out, static_cast<uint16_t>(m_pqHeader.size()));
  append(out, m_pqHeader);
  append(out, header);
  append(out, m_classical.nonce);
  append(out, m_classical.ciphertext);
  return out;
}

ExperimentalTripleRatchetMessage ExperimentalTripleRatchetMessage::fromBytes(ByteView bytes) {
  // Has to come first: the tag comparison and the length read at offset 5 rely on at least 71
  // bytes being present.
  if (bytes.size() < kMinFrameBytes || bytes.size() > kMaxFrameBytes) {
    throw FormatError("Invalid hybrid message length");
  }
  if (!std::equal(std::begin(kFrameTag), std::end(kFrameTag), bytes.begin())) {
    throw FormatError("Unknown hybrid profile");
  }
  const size_t h = readU16(bytes, 5);
  // The minimum already counts the 7 prefix bytes and 64 classical bytes, so a header of 100 bytes
  // needs a frame of at least 171. Without this test the subspans below could reach past the end.
  if (h > pq::kHeaderLength || bytes.size() < h + kMinFrameBytes) {
    throw FormatError("Invalid PQ header length");
  }
  static_assert(kMinFrameBytes == kFramePrefixBytes + kMinClassicalBytes);
  RatchetMessage classical = RatchetMessage::fromBytes(bytes.subspan(kFramePrefixBytes + h));
  return ExperimentalTripleRatchetMessage(std::move(classical),
                                          bytes.subspan(kFramePrefixBytes, h));
}

// ---------------------------------------------------------------------------------------------
// ExperimentalTripleRatchet

ExperimentalTripleRatchet::ExperimentalTripleRatchet(const SodiumProvider& provider,
                                                     std::shared_ptr<const Clock> clock,
                                                     std::shared_ptr<PqKemProvider> kemProvider,
                                                     Bytes context, DoubleRatchet classical,
                                                     PqRatchet pq)
    : m_provider(&provider),
      m_clock(std::move(clock)),
      m_kemProvider(std::move(kemProvider)),
      m_context(std::move(context)),
      m_classical(std::move(classical)),
      m_pq(std::move(pq)) {}

// Builds both ratchets from one handshake. The provider is kept by address, so it must outlive the
// returned object. The two sides of a session pass the same context and secret but opposite values
// for initiator.
ExperimentalTripleRatchet ExperimentalTripleRatchet::initialize(
    ByteView context, bool initiator, ByteView ratchetSecretKey, ByteView ratchetPublicKey,
    ByteView localIdentityPublicKey, ByteView remoteRatchetPublicKey,
    ByteView remoteIdentityPublicKey, ByteView handshakeSecret, const SodiumProvider& provider,
    std::shared_ptr<const Clock> clock) {
  if (handshakeSecret.size() != kSecretBytes || context.size() != kSecretBytes) {
    throw ArgumentError("Hybrid handshake secret/context must be 32 bytes");
  }
  for (ByteView key : {ratchetPublicKey, ratchetSecretKey, remoteRatchetPublicKey,
                       localIdentityPublicKey, remoteIdentityPublicKey}) {
    if (key.size() != 32) throw ArgumentError("Invalid classical key length");
  }
  Bytes kept(context.begin(), context.end());
  // Putting the context into the derivation input ties both start secrets to this session: the
  // same handshake secret under another context gives different ones.
  const Bytes info = concat({labels::bytes(labels::kHybridInitLabel), kept});
  // One 64-byte output is split in two: bytes 0 to 31 start the classical ratchet, bytes 32 to 63
  // the post-quantum one. Neither ratchet sees the other's half.
  Bytes okm = provider.hkdf(handshakeSecret, 64, std::nullopt, ByteView(info));
  Wiped wipeOkm(okm);
  Bytes classicalSecret(okm.begin(), okm.begin() + 32);
  // The halves are copies, so wiping okm does not clear them; each needs its own guard, and the
  // guards also run when a later step throws.
  Wiped wipeClassical(classicalSecret);
  Bytes pqSecret(okm.begin() + 32, okm.end());
  Wiped wipePq(pqSecret);

  // Copies of every key go in, so the caller's buffers stay the caller's.
  const Bytes peerRatchet(remoteRatchetPublicKey.begin(), remoteRatchetPublicKey.end());
  Bytes ownSecret(ratchetSecretKey.begin(), ratchetSecretKey.end());
  Wiped wipeOwnSecret(ownSecret);
  const Bytes ownPublic(ratchetPublicKey.begin(), ratchetPublicKey.end());
  const Bytes localIdentity(localIdentityPublicKey.begin(), localIdentityPublicKey.end());
  const Bytes remoteIdentity(remoteIdentityPublicKey.begin(), remoteIdentityPublicKey.end());

  DoubleRatchet classical(provider, clock);
  // The role decides which start-up the classical ratchet takes, with identical arguments in both
  // branches. The same flag goes to the post-quantum ratchet below, so the two cannot disagree
  // about who began.
  if (initiator) {
    classical.initializeAlice(ByteView(peerRatchet), ownSecret, ownPublic, localIdentity,
                              remoteIdentity, classicalSecret);
  } else {
    classical.initializeBob(ByteView(peerRatchet), ownSecret, ownPublic, localIdentity,
                            remoteIdentity, classicalSecret);
  }
  auto kemProvider = std::make_shared<MessengerPqKemProvider>();
  PqRatchet pq = PqRatchet::initialize(kept, initiator, kemProvider, pqSecret, clock);
  // The context, clock and KEM provider are moved only in this last step, because the calls above
  // still read them.
  return ExperimentalTripleRatchet(provider, std::move(clock), std::move(kemProvider),
                                   std::move(kept), std::move(classical), std::move(pq));
}

ExperimentalTripleRatchet ExperimentalTripleRatchet::restore(const SodiumProvider& provider,
                                                             const OrderedJson& map,
                                                             std::shared_ptr<const Clock> clock) {
  // Rebuilds a session from what exportState wrote. Both halves are parsed before an object
  // exists, so a bad state throws and leaves nothing half restored.
  if (!map.is_object()) throw FormatError("Unknown hybrid state");
  const OrderedJson& profile = fieldOf(map, "profile");
  const OrderedJson& version = fieldOf(map, "version");
  // Missing fields arrive as null and fail the type tests, so they give the same error as an
  // unknown profile or version.
  if (!profile.is_string() || profile != kHybridProfile || !version.is_number() || version != 1) {
    throw FormatError("Unknown hybrid state");
  }
  const OrderedJson& contextText = fieldOf(map, "context");
  if (!contextText.is_string()) throw FormatError("\"context\" is not a string");
  std::optional<Bytes> context = tryBase64Decode(contextText.get_ref<const std::string&>());
  // Undecodable text and a decoded length other than 32 are treated alike. The empty optional is
  // tested first, since reading its size would be undefined.
  if (!context || context->size() != kSecretBytes) throw FormatError("Invalid hybrid context");

  const OrderedJson& classicalMap = fieldOf(map, "classical");
  if (!classicalMap.is_object()) throw FormatError("\"classical\" is not a JSON object");
  std::optional<SessionState> state = SessionState::tryFromJson(classicalMap, clock);
  if (!state) throw FormatError("Invalid classical state");

  const OrderedJson& pqMap = fieldOf(map, "pq");
  if (!pqMap.is_object()) throw FormatError("\"pq\" is not a JSON object");
  const OrderedJson& pqContext = fieldOf(pqMap, "context");
  // Both halves must name the same context; otherwise a classical state could be paired with the
  // post-quantum state of another session. The text is compared with a fresh encoding of the
  // decoded bytes, so a differently spelled base64 form is refused too.
  if (!pqContext.is_string() || pqContext.get_ref<const std::string&>() != base64Encode(*context)) {
    throw FormatError("Mismatched hybrid contexts");
  }
  auto kemProvider = std::make_shared<MessengerPqKemProvider>();
  PqRatchet pq = PqRatchet::restore(kemProvider, pqMap, clock);

  DoubleRatchet classical(provider, clock);
  classical.setState(std::move(*state));
  return ExperimentalTripleRatchet(provider, std::move(clock), std::move(kemProvider),
                                   std::move(*context), std::move(classical), std::move(pq));
}

OrderedJson ExperimentalTripleRatchet::exportState() {
  OrderedJson j = OrderedJson::object();
  j["profile"] = kHybridProfile;
  j["version"] = 1;
  j["context"] = base64Encode(m_context);
  // Relies on a classical state being present, since the pointer is dereferenced without a test;
  // restore installs one before it returns.
  j["classical"] = m_classical.state()->toJson();
  // The nested state must carry its own context in the same base64 form, because restore compares
  // it with the outer one.
  j["pq"] = m_pq.exportState();
  return j;
}

// Each ratchet works on a plain copy of its own state and installs it only when its step, the
// caller's function inside it included, succeeded. The post-quantum step runs inside the
// classical one and is its last fallible part, and nothing after the inner step can fail; so
// either both ratchets advance or neither does.
ExperimentalTripleRatchetMessage ExperimentalTripleRatchet::encrypt(ByteView plaintext,
                                                                    ByteView applicationData) {
  // Refused before either ratchet is touched, so an oversized plaintext uses up no message key.
  if (plaintext.size() > kMaxPlaintextBytes) throw ArgumentError("Plaintext too large");
  // The classical ratchet's callback returns only the ciphertext, so the post-quantum header
  // leaves through this captured variable.
  Bytes pqHeader;
  RatchetMessage message = m_classical.encrypt(
      plaintext, [&](ByteView p, ByteView nonce, ByteView classicalKey, ByteView classicalAd) {
        auto sent = m_pq.send([&](const Bytes& pqKey, const Bytes& header) {
          // Both message keys and the context enter the mix, so knowing just one ratchet's key is
          // not enough to derive this one. The guard wipes the mixed key once the AEAD call is
          // done, also if it throws.
          Bytes key = PqRatchet::hybridMessageKey(classicalKey, m_context, pqKey);
          Wiped wipeKey(key);
          // Binds the caller's data, the classical associated data, the context and the
          // post-quantum header to the ciphertext; changing one of them in transit makes the tag
          // check fail on opening.
          const Bytes ad =
              PqRatchet::associatedData(applicationData, classicalAd, m_context, header);
          return m_provider->aeadEncrypt(p, nonce, key, ByteView(ad));
        });
        pqHeader = std::move(sent.header);
        return std::move(sent.value);
      });
  return ExperimentalTripleRatchetMessage(std::move(message), std::move(pqHeader));
}

Bytes ExperimentalTripleRatchet::decrypt(const ExperimentalTripleRatchetMessage& message,
                                         ByteView applicationData) {
  // Mirrors encrypt with the same nesting. The caller must pass the applicationData used for
  // sealing; a different value yields other associated data, and the message does not open even
  // though both keys are right.
  return m_classical.decrypt(
      message.classical(),
      [&](ByteView ciphertext, ByteView nonce, ByteView classicalKey, ByteView classicalAd) {
        // The header is borrowed from the message without a copy, which works because the message
        // outlives this call.
        return m_pq.receive(message.pqHeaderView(), [&](const Bytes& pqKey, const Bytes& header) {
          Bytes key = PqRatchet::hybridMessageKey(classicalKey, m_context, pqKey);
          Wiped wipeKey(key);
          const Bytes ad =
              PqRatchet::associatedData(applicationData, classicalAd, m_context, header);
          return m_provider->aeadDecrypt(ciphertext, nonce, key, ByteView(ad));
        });
      });
}

}  // namespace varnel
