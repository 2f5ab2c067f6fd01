/*
 * Derives a shared session secret from X25519 agreements plus an ML-KEM secret, then runs a double
 * ratchet over it so that messages are sealed and opened under keys taken from moving chains. The
 * secret from either handshake function is meant for the matching initialize call, which splits it
 * into a root key and a first chain. After that, encrypt and decrypt step the chains held in one
 * session state, mixing a new agreement into the root key when the peer's ratchet key changes. A
 * step either runs directly on the held state or on a working copy that replaces it at the end.
 */
#include "crypto/double_ratchet.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/errors.h"
#include "core/labels.h"
#include "core/log_service.h"

namespace varnel {
namespace {

constexpr const char* kNotInitialized = "DoubleRatchet not initialized";
constexpr const char* kCounterOutOfRange = "Message counter out of range";
constexpr const char* kCounterExhausted = "Message counter exhausted";
constexpr size_t kKeyBytes = 32;

// Wipes before assigning, because a move assignment would release the old buffer with the key
// still in it. The new value is a parameter of its own, so it is complete before the target is
// touched.
void replaceSecret(Bytes& target, Bytes value) {
  secureWipe(target);
  target = std::move(value);
}

LogService& log() { return LogService::instance(); }

std::string num(int64_t v) { return std::to_string(v); }

// Debug lines with numbers are put together on the stack: every message writes several, and
// building each from temporary strings cost more than the chain step they describe.
struct Num {
  // A wrapper of its own type, so that overload resolution picks the decimal form of add.
  int64_t value;
};
// Borrows the bytes; they have to stay alive until add has run.
struct Hex {
  ByteView bytes;
};

// Collects one log line in a fixed buffer and moves to a heap string at the first part that does
// not fit. After that move the heap string holds the whole line and later parts go there, even
// ones the buffer still had room for, which keeps them in order.
class LineBuilder {
 public:
  // Literals by their known length, so that each is a fixed-size copy.
  template <size_t N>
  void add(const char (&text)[N]) {
    // N counts the terminating zero, which must not end up in the line.
    append(text, N - 1);
  }
  void add(std::string_view text) { append(text.data(), text.size()); }
  void add(Num n) {
    // Digits from the right; the magnitude in unsigned arithmetic, so INT64_MIN fits too.
    char buf[20];
    // Twenty characters are just enough: INT64_MIN has 19 digits and a sign.
    char* const end = buf + sizeof buf;
    char* p = end;
    // Negating a negative value as int64_t would overflow for INT64_MIN. In unsigned arithmetic 0
    // - 2^63 is 2^63, the right magnitude, and -5 gives 5.
    uint64_t v = n.value < 0 ? 0 - static_cast<uint64_t>(n.value) : static_cast<uint64_t>(n.value);
    // The body runs before the test, so zero still gives the digit 0.
    do {
      *--p = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    if (n.value < 0) *--p = '-';
    append(p, static_cast<size_t>(end - p));
  }
  void add(Hex h) {
    // Straight into the buffer: a digit pair built apart and copied in is read back as one
    // word from two byte stores, which stalls on every pair.
    static constexpr char kDigits[] = "0123456789abcdef";
    // Two characters per byte, hence half of the room left: with 200 of 240 characters used, up to
    // 20 bytes fit.
    if (!m_spilled && h.bytes.size() <= (sizeof m_data - m_size) / 2) [[likely]] {
      char* p = m_data + m_size;
      for (uint8_t b : h.bytes) {
        *p++ = kDigits[b >> 4];
        *p++ = kDigits[b & 0x0F];
      }
      m_size = static_cast<size_t>(p - m_data);
      return;
    }
    for (uint8_t b : h.bytes) {
      const char pair[2] = {kDigits[b >> 4], kDigits[b & 0x0F]};
      spill(pair, 2);
    }
  }
  // The view points into this builder, so it is valid only until the next add or the builder's
  // end.
  std::string_view text() const {
    return m_spilled ? std::string_view(m_spill) : std::string_view(m_data, m_size);
  }

 private:
  // Every line this file writes fits the stack buffer; a longer one would move to the heap.
  [[gnu::always_inline]] void append(const char* data, size_t n) {
    // m_size never exceeds the buffer size, so the subtraction cannot wrap.
    if (!m_spilled && n <= sizeof m_data - m_size) [[likely]] {
      std::memcpy(m_data + m_size, data, n);
      m_size += n;
      return;
    }
    spill(data, n);
  }
  [[gnu::noinline]] void spill(const char* data, size_t n) {
    // The first overflow carries over what the buffer already holds; from here on m_data and
    // m_size are stale and text() ignores them.
    if (!m_spilled) {
      m_spill.assign(m_data, m_size);
      m_spilled = true;
    }
    m_spill.append(data, n);
  }

  // Left uninitialised on purpose of cost: just the first m_size characters have meaning, and
  // there is no terminating zero.
  char m_data[240];
  size_t m_size = 0;
  bool m_spilled = false;
  std::string m_spill;
};

// Inlined, as are the chain steps and the associated data that write most of these lines:
// every frame between a ratchet step and the log's system call costs a mispredicted return
// when it unwinds over the call.
template <typename... Parts>
[[gnu::always_inline]] inline void debugLine(const Parts&... parts) {
  // The fold over the comma operator appends the parts from left to right, in the order they were
  // passed.
  LineBuilder line;
  (line.add(parts), ...);
  log().d(line.text());
}

}  // namespace


// ---------------------------------------------------------------------------------------------
// Handshake

X3DHAliceResult::~X3DHAliceResult() {
  // The ephemeral public key is not wiped, since it travels with the first message anyway. Copies
  // of a result hold their own secrets and wipe them on their own destruction.
  secureWipe(sharedSecret);
  secureWipe(ephemeralSecretKey);
}

namespace {

// The secrets are joined without length marks, so a fixed size is what keeps the layout of the key
// derivation input unambiguous.
void checkKemSecret(ByteView kemSharedSecret) {
  if (kemSharedSecret.size() != kKemSharedSecretBytes) {
    throw ArgumentError("ML-KEM-Geheimnis muss 32 Bytes haben, hat " +
                        std::to_string(kemSharedSecret.size()),
                        "kemSharedSecret");
  }
}

// SHA-256(tag | initiator identity | responder identity), both in their X25519 form.
Bytes handshakeSalt(ByteView initiatorIdentity, ByteView responderIdentity) {
  // The order matters: swapping the two identities gives a different hash. Both sides must
  // therefore pass the initiator first, whichever of the two is local.
  return sha256(concat({labels::bytes(labels::kX3dhSaltTag), initiatorIdentity,
                        responderIdentity}));
}

}  // namespace

// Runs three agreements, or four with a one-time pre-key, appends the ML-KEM secret and feeds the
// result to HKDF with a salt bound to both identities. The order of the inputs has to match
// x3dhBobReceive exactly, or the two sides end up with different secrets without an error here.
X3DHAliceResult x3dhAliceInit(const SodiumProvider& provider, ByteView remoteIdentityPublicKey,
                              ByteView remoteSignedPreKey,
                              std::optional<ByteView> remoteOneTimePreKey,
                              std::optional<int64_t> remoteOneTimePreKeyId,
                              ByteView localIdentityPublicKey, ByteView localIdentitySecretKey,
                              ByteView kemSharedSecret) {
  // The agreements work on X25519 keys, so both Ed25519 identities are converted first; the salt
  // uses the converted form too.
  Bytes ownSecret = provider.ed25519SkToCurve25519(localIdentitySecretKey);
  WipeOnExit wipeOwn{&ownSecret};
  const Bytes ownPublic = provider.ed25519PkToCurve25519(localIdentityPublicKey);
  const Bytes remotePublic = provider.ed25519PkToCurve25519(remoteIdentityPublicKey);

  SodiumProvider::KeyPair ephemeral = provider.generateX25519KeyPair();
  WipeOnExit wipeEphemeral{&ephemeral.secretKey};

  // The first agreement ties in our identity key, the second the peer's identity key, and the
  // third joins the ephemeral key with the signed pre-key.
  Bytes dh1 = provider.scalarmult(ownSecret, remoteSignedPreKey);
  WipeOnExit w1{&dh1};
  Bytes dh2 = provider.scalarmult(ephemeral.secretKey, remotePublic);
  WipeOnExit w2{&dh2};
  Bytes dh3 = provider.scalarmult(ephemeral.secretKey, remoteSignedPreKey);
  WipeOnExit w3{&dh3};
  Bytes dh4;
  // The guard is set while dh4 is still empty, so it also covers the value assigned on the next
  // line.
  WipeOnExit w4{&dh4};
  if (remoteOneTimePreKey) dh4 = provider.scalarmult(ephemeral.secretKey, *remoteOneTimePreKey);

  checkKemSecret(kemSharedSecret);
  // An absent dh4 adds no bytes: the input is 4 * 32 = 128 bytes without it and 5 * 32 = 160 with
  // it, so the two cases cannot give the same input.
  Bytes input = concat({dh1, dh2, dh3, dh4, kemSharedSecret});
  WipeOnExit wipeInput{&input};
  const Bytes salt = handshakeSalt(ownPublic, remotePublic);

  X3DHAliceResult result;
  result.sharedSecret = provider.hkdf(input, 32, ByteView(salt));
  log().d(std::string("[X3DH AliceInit] DH1=<redacted> DH2=<redacted> DH3=<redacted>") +
          (remoteOneTimePreKey ? " DH4=<redacted>" : " (no DH4)") +
          " +ML-KEM SK=<redacted> OTPK-ID=" +
          (remoteOneTimePreKeyId ? num(*remoteOneTimePreKeyId) : "null") + " Salt=<redacted>");
  result.ephemeralPublicKey = ephemeral.publicKey;
  // Has to be a copy that belongs to the result, because wipeEphemeral is aimed at the local key
  // when this function ends.
  result.ephemeralSecretKey = ephemeral.secretKey;
  // Handed back as it came in; the id takes no part in the derivation.
  result.usedOneTimePreKeyId = remoteOneTimePreKeyId;
  return result;
}

// Mirrors x3dhAliceInit with the private and public halves exchanged. An X25519 agreement gives
// the same output from either side, so equal inputs in equal order lead to the same secret.
Bytes x3dhBobReceive(const SodiumProvider& provider, ByteView remoteEphemeralPublicKey,
                     ByteView remoteIdentityPublicKey, ByteView localIdentityPublicKey,
                     ByteView localIdentitySecretKey, ByteView kemSharedSecret,
                     ByteView oneTimePreKeySecret, ByteView signedPreKeySecret) {
  const Bytes remotePublic = provider.ed25519PkToCurve25519(remoteIdentityPublicKey);
  Bytes ownSecret = provider.ed25519SkToCurve25519(localIdentitySecretKey);
  WipeOnExit wipeOwn{&ownSecret};
  const Bytes ownPublic = provider.ed25519PkToCurve25519(localIdentityPublicKey);

  // Pairs up with the initiator's dh1, its identity key against our signed pre-key; dh2 likewise
  // matches its ephemeral key against our identity.
  Bytes dh1 = provider.scalarmult(signedPreKeySecret, remotePublic);
  WipeOnExit w1{&dh1};
  Bytes dh2 = provider.scalarmult(ownSecret, remoteEphemeralPublicKey);
  WipeOnExit w2{&dh2};
  Bytes dh3 = provider.scalarmult(signedPreKeySecret, remoteEphemeralPublicKey);
  WipeOnExit w3{&dh3};
  // Computed unconditionally, so the input here has the 160-byte form.
  Bytes dh4 = provider.scalarmult(oneTimePreKeySecret, remoteEphemeralPublicKey);
  WipeOnExit w4{&dh4};

  checkKemSecret(kemSharedSecret);
  Bytes input = concat({dh1, dh2, dh3, dh4, kemSharedSecret});
  WipeOnExit wipeInput{&input};
  // The remote side is the initiator here, so its identity goes first, the reverse of the argument
  // order in x3dhAliceInit.
  const Bytes salt = handshakeSalt(remotePublic, ownPublic);
  Bytes sk = provider.hkdf(input, 32, ByteView(salt));
  log().d(
      "[X3DH BobReceive] DH1=<redacted> DH2=<redacted> DH3=<redacted> DH4=<redacted> +ML-KEM "
      "SK=<redacted> Salt=<redacted>");
  return sk;
}

// ---------------------------------------------------------------------------------------------
// Header and message codecs

namespace {

// The 40 bytes of a header whose key has been checked to be 32 bytes long.
void writeHeader(uint8_t* p, const RatchetHeader& header) {
  std::memcpy(p, header.dhPublic.data(), kKeyBytes);
  // Both counters go out with the high byte first, pn at offsets 32 to 35 and ns at 36 to 39. For
  // pn = 258 the shifts by 24, 16, 8 and 0 give the bytes 0, 0, 1, 2.
  for (int k = 0; k < 4; ++k) {
    p[kKeyBytes + k] = static_cast<uint8_t>(header.pn >> (24 - 8 * k));
    p[kKeyBytes + 4 + k] = static_cast<uint8_t>(header.ns >> (24 - 8 * k));
  }
}

void appendHeader(Bytes& out, const RatchetHeader& header) {
  // Checked before the buffer grows, so a bad key leaves `out` unchanged, and writeHeader can copy
  // 32 bytes without a test of its own.
  RangeError::checkLength(header.dhPublic.size(), kKeyBytes, "dhPublic");
  const size_t at = out.size();
  out.resize(at + RatchetHeader::kBytes);
  writeHeader(out.data() + at, header);
}

}  // namespace

Bytes RatchetHeader::toBytes() const {
  Bytes out;
  out.reserve(kBytes);
  appendHeader(out, *this);
  return out;
}

RatchetHeader RatchetHeader::fromBytes(ByteView bytes) {
  if (bytes.size() < kBytes) {
    throw FormatError("RatchetHeader benötigt mindestens 40 Bytes, erhalten: " +
                      std::to_string(bytes.size()));
  }
  RatchetHeader h;
  // The offsets mirror writeHeader: the key in bytes 0 to 31, then the two counters. The
  // associated data is rebuilt from these fields, so both directions must change together.
  h.dhPublic.assign(bytes.begin(), bytes.begin() + kKeyBytes);
  h.pn = readU32(bytes, 32);
  h.ns = readU32(bytes, 36);
  return h;
}

std::string RatchetHeader::toString() const {
  return "RatchetHeader(Ns=" + num(ns) + ", PN=" + num(pn) + ")";
}

Bytes RatchetMessage::toBytes() const {
  // The wire form has no length fields, and fromBytes cuts at fixed offsets. A nonce of another
  // length would shift the start of the ciphertext.
  RangeError::checkLength(nonce.size(), SodiumProvider::kAeadNonceBytes, "nonce");
  Bytes out = header.toBytes();
  out.reserve(out.size() + nonce.size() + ciphertext.size());
  append(out, nonce);
  append(out, ciphertext);
  return out;
}

RatchetMessage RatchetMessage::fromBytes(ByteView bytes) {
  if (bytes.size() < kMinBytes) {
    throw FormatError(
        "RatchetMessage benötigt mindestens 48 Bytes (40 Header + 8 Nonce), erhalten: " +
        std::to_string(bytes.size()));
  }
  RatchetMessage m;
  m.header = RatchetHeader::fromBytes(bytes.first(RatchetHeader::kBytes));
  // The nonce is bytes 40 to 47. A message of 68 bytes leaves 20 for the ciphertext, and one of
  // exactly 48 leaves it empty.
  m.nonce.assign(bytes.begin() + RatchetHeader::kBytes, bytes.begin() + kMinBytes);
  m.ciphertext.assign(bytes.begin() + kMinBytes, bytes.end());
  return m;
}

// ---------------------------------------------------------------------------------------------
// Ratchet

DoubleRatchet::DoubleRatchet(const SodiumProvider& provider, std::shared_ptr<const Clock> clock)
    : m_provider(&provider), m_clock(clock ? std::move(clock) : Clock::system()) {}

void DoubleRatchet::initializeAlice(std::optional<ByteView> dhReceivePublic,
                                    ByteView dhSendPrivate, ByteView dhSendPublic,
                                    ByteView localIdentityPublicKey,
                                    ByteView remoteIdentityPublicKey, ByteView sharedSecret) {
  initialize(true, dhReceivePublic, dhSendPrivate, dhSendPublic, localIdentityPublicKey,
             remoteIdentityPublicKey, sharedSecret);
}

void DoubleRatchet::initializeBob(std::optional<ByteView> dhReceivePublic, ByteView dhSendPrivate,
                                  ByteView dhSendPublic, ByteView localIdentityPublicKey,
                                  ByteView remoteIdentityPublicKey, ByteView sharedSecret) {
  initialize(false, dhReceivePublic, dhSendPrivate, dhSendPublic, localIdentityPublicKey,
             remoteIdentityPublicKey, sharedSecret);
}

// Builds the new state in a local and installs it last, so an exception on the way leaves an
// earlier state in place. The two roles differ in a single point: whether the first chain is used
// for sending or for receiving.
void DoubleRatchet::initialize(bool alice, std::optional<ByteView> dhReceivePublic,
                               ByteView dhSendPrivate, ByteView dhSendPublic,
                               ByteView localIdentityPublicKey, ByteView remoteIdentityPublicKey,
                               ByteView sharedSecret) {
  // The 64 bytes are split in half: 0 to 31 become the root key, 32 to 63 the first chain key.
  Bytes okm = m_provider->hkdf(sharedSecret, 64);
  WipeOnExit wipeOkm{&okm};
  SessionState s;
  s.skippedMessageKeys = SkippedMessageKeyStore(m_clock);
  s.rootKey.assign(okm.begin(), okm.begin() + 32);
  Bytes firstChain(okm.begin() + 32, okm.end());
  // Taken from the first root key, before a ratchet step changes it. Both sides start from the
  // same root key and so hold the same binding key, which the ratchet steps leave alone and
  // buildAD puts into the associated data.
  s.sessionBindingKey =
      m_provider->hkdf(s.rootKey, 32, std::nullopt, labels::bytes(labels::kSessionBindingLabel));
  // The chain not set here stays uninitialised. The responder's sending chain is started by a DH
  // step, either in its first encrypt or while decrypting a message with a new ratchet key.
  if (alice) {
    s.sendingChain = ChainKey{std::move(firstChain), 0};
  } else {
    s.receivingChain = ChainKey{std::move(firstChain), 0};
  }
  s.dhSendPrivate.assign(dhSendPrivate.begin(), dhSendPrivate.end());
  s.dhSendPublic.assign(dhSendPublic.begin(), dhSendPublic.end());
  if (dhReceivePublic) s.dhReceivePublic = Bytes(dhReceivePublic->begin(), dhReceivePublic->end());
  s.localIdentityPublicKey.assign(localIdentityPublicKey.begin(), localIdentityPublicKey.end());
  s.remoteIdentityPublicKey.assign(remoteIdentityPublicKey.begin(),
                                   remoteIdentityPublicKey.end());
  m_state = std::move(s);
  log().d(alice ? "[DR initializeAlice] RootKey=<redacted> BindingKey=<redacted>"
                : "[DR initializeBob] RootKey=<redacted> BindingKey=<redacted>");
}

namespace {

// A restored state has its counters checked; one installed otherwise is checked before a step,
// so that no step can overflow on it.
bool countersInRange(const SessionState& s) {
  // The maximum itself passes here; sealing or opening at that number is what gets refused, with
  // the exhausted error.
  for (int64_t counter :
       {s.sendingChain.messageNumber, s.receivingChain.messageNumber, s.previousMessageNumber}) {
    if (counter < 0 || counter > kMaxMessageNumber) return false;
  }
  return true;
}

}  // namespace

// The caller changes the copy and moves it back into m_state as its last act, so an exception in
// between discards the whole step.
SessionState DoubleRatchet::workingCopy() const {
  if (!m_state) throw StateError(kNotInitialized);
  // A plain copy, made to match what a restart would read back from the stored form: the
  // current version, ages read against this ratchet's clock, no expired skipped key.
  SessionState s(*m_state);
  s.version = SessionState::kCurrentVersion;
  s.skippedMessageKeys.keepUnexpired(m_clock);
  if (!countersInRange(s)) throw StateError(kCounterOutOfRange);
  return s;
}

// A false result is no error in itself. The callers then go through workingCopy, which throws if
// the state is absent or a counter is out of range.
bool DoubleRatchet::stepsInPlace() const {
  return m_state && m_state->skippedMessageKeys.count() == 0 && countersInRange(*m_state);
}

// Called after a step in place has succeeded, so a failed step does not alter the version or the
// clock either.
void DoubleRatchet::settle(SessionState& s) const {
  s.version = SessionState::kCurrentVersion;
  // The store is empty here, so this only makes its ages read against this ratchet's clock.
  if (s.skippedMessageKeys.clock() != m_clock) s.skippedMessageKeys.keepUnexpired(m_clock);
}

// The returned view points into `ad`, which has to outlive it and must not be moved meanwhile;
// callers keep it beside the view on their own stack.
[[gnu::always_inline]] inline ByteView DoubleRatchet::buildAD(const SessionState& s,
                                                              const RatchetHeader& header,
                                                              AssociatedData& ad) const {
  // A binding key of any length other than 32 counts as absent and selects the identity keys.
  const bool hasBindingKey = s.sessionBindingKey && s.sessionBindingKey->size() == kKeyBytes;
  RangeError::checkLength(header.dhPublic.size(), kKeyBytes, "dhPublic");
  ByteView first;
  ByteView second;
  if (hasBindingKey) {
    first = *s.sessionBindingKey;
  } else {
    const Bytes& local = s.localIdentityPublicKey;
    const Bytes& remote = s.remoteIdentityPublicKey;
    // The order depends on the bytes and not on which side is local, so both ends build the same
    // data. With keys starting 01 and 02, the 01 key comes first whether it is local or remote.
    const bool remoteFirst =
        std::lexicographical_compare(remote.begin(), remote.end(), local.begin(), local.end());
    first = remoteFirst ? remote : local;
    second = remoteFirst ? local : remote;
  }
  // With the binding key this is 40 + 32 = 72 bytes, with two 32-byte identities 40 + 64 = 104,
  // which just fills the inline buffer. Longer identities go to the heap.
  const size_t size = RatchetHeader::kBytes + first.size() + second.size();
  uint8_t* p = ad.inlineBytes;
  if (size > sizeof ad.inlineBytes) {
    ad.spilled.resize(size);
    p = ad.spilled.data();
  }
  writeHeader(p, header);
  // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!first.empty()) std::memcpy(p + RatchetHeader::kBytes, first.data(), first.size());
  if (!second.empty()) {
    std::memcpy(p + RatchetHeader::kBytes + first.size(), second.data(), second.size());
  }
  const ByteView view(p, size);
  debugLine(
      "[DR _buildAD] adLen=", Num{static_cast<int64_t>(size)}, " adHead8=", Hex{view.first(8)},
      " hasBindingKey=", hasBindingKey ? std::string_view("true") : std::string_view("false"));
  return view;
}

// Replaces our ratchet key pair and derives a new sending chain from its agreement with the peer's
// current key. It works on the state it is given, so the caller has to pass a copy if a later
// failure is to be undone.
void DoubleRatchet::dhRatchetSend(SessionState& s) const {
  // Read before the counter is reset, as it becomes the PN of later headers. After messages 0 to 4
  // the counter stands at 5, so PN is 5 and tells the peer how long the old chain was.
  const int64_t oldNs = s.sendingChain.messageNumber;
  debugLine("[DR _dhRatchetSend] generating new DHS | oldNs=", Num{oldNs}, " dhReceivePublic=",
            s.dhReceivePublic ? "<redacted>" : "null");
  SodiumProvider::KeyPair pair = m_provider->generateX25519KeyPair();
  // The previous private key is gone after this. An agreement that still needs it, like the one in
  // decrypt, has to come first.
  replaceSecret(s.dhSendPrivate, std::move(pair.secretKey));
  s.dhSendPublic = std::move(pair.publicKey);
  log().d("[DR _dhRatchetSend] new DHS | pub=<redacted>");
  // Without a peer key just the key pair changes; root key, sending chain and counters stay.
  if (!s.dhReceivePublic) return;

  Bytes dh = m_provider->scalarmult(s.dhSendPrivate, *s.dhReceivePublic);
  WipeOnExit wipeDh{&dh};
  log().d("[DR _dhRatchetSend] DH(DHS_new, DHR) | dhOut=<redacted>");
  SodiumProviderBase::RootKeys next = m_provider->kdfRoot(s.rootKey, dh);
  replaceSecret(s.rootKey, std::move(next.rootKey));
  replaceSecret(s.sendingChain.key, std::move(next.chainKey));
  log().d("[DR _dhRatchetSend] KDF_RK | newRoot=<redacted> newCKs=<redacted>");
  s.sendingChain.messageNumber = 0;
  s.previousMessageNumber = oldNs;
  debugLine("[DR _dhRatchetSend] DH ratchet complete | PN=", Num{oldNs}, " Ns=0");
}

// Stores the message keys left on the current receiving chain before a new one replaces it, so
// that late messages of the old chain can still be opened. With the chain at 3 and PN = 5, the
// keys for 3 and 4 are stored; with PN at or below 3, none are.
void DoubleRatchet::skipOldChain(SessionState& s, uint32_t pn) const {
  if (!s.dhReceivePublic || !s.receivingChain.isInitialized()) return;
  int64_t n = s.receivingChain.messageNumber;
  const int64_t target = pn;
  // PN comes from a header that has not been authenticated yet, so the gap is bounded before a key
  // is derived. A gap of exactly 1000 is accepted, 1001 is refused.
  if (n < target && target - n > kMaxSkip) {
    const std::string counts =
        "(" + num(target - n) + " > " + num(kMaxSkip) + ")";
    log().e("[DR _skipOldChain] ABGELEHNT – zu viele zu überspringende Nachrichten in der alten "
            "Kette " + counts + " | current=" + num(n) + " PN=" + num(target));
    throw StateError("Zu viele übersprungene Nachrichten in der alten Kette " + counts +
                     " – Nachricht verworfen");
  }
  int64_t count = 0;
  while (n < target) {
    SodiumProviderBase::ChainKeys keys = m_provider->kdfChain(s.receivingChain.key);
    WipeOnExit wipeKey{&keys.messageKey};
    // Filed under the peer's old ratchet key, which is why decrypt calls this before it overwrites
    // dhReceivePublic.
    s.skippedMessageKeys.put(*s.dhReceivePublic, n, keys.messageKey);
    replaceSecret(s.receivingChain.key, std::move(keys.nextChainKey));
    ++n;
    ++count;
  }
  s.receivingChain.messageNumber = n;
  debugLine("[DR _skipOldChain] skipped ", Num{count}, " keys | oldDhPub=<redacted>",
            " currentMsgNum=", Num{n});
}

[[gnu::always_inline]] inline RatchetMessage DoubleRatchet::sealOnSendingChain(
    SessionState& s, ByteView plaintext, const Seal& seal) const {
  // The header carries the number in 32 bits; the chain ends before it would wrap.
  if (s.sendingChain.messageNumber >= kMaxMessageNumber) throw StateError(kCounterExhausted);
  SodiumProviderBase::ChainKeys keys = m_provider->kdfChain(s.sendingChain.key);
  WipeOnExit wipeKey{&keys.messageKey};
  WipeOnExit wipeNext{&keys.nextChainKey};
  debugLine("[DR encrypt] KDF_CK: messageKey=<redacted> nextChainKey=<redacted> msgNum=",
            Num{s.sendingChain.messageNumber});

  RatchetMessage message;
  // The header is filled in before buildAD runs, because its bytes are part of the associated data
  // and are authenticated with the ciphertext.
  message.header.dhPublic = s.dhSendPublic;
  message.header.pn = static_cast<uint32_t>(s.previousMessageNumber);
  message.header.ns = static_cast<uint32_t>(s.sendingChain.messageNumber);
  AssociatedData adBuffer;
  const ByteView ad = buildAD(s, message.header, adBuffer);
  message.nonce = m_provider->randomNonce();
  // If the seal function throws, the chain has not moved: a retry derives the same message key for
  // the same number but draws a new nonce.
  message.ciphertext = seal(plaintext, message.nonce, keys.messageKey, ad);
  debugLine("[DR encrypt] AEAD OK | Ns=", Num{message.header.ns}, " PN=", Num{message.header.pn},
            " dhPub=<redacted> ciphertextLen=", Num{static_cast<int64_t>(message.ciphertext.size())});
  // Key and number advance together; one without the other would label later messages with numbers
  // that do not fit their keys.
  replaceSecret(s.sendingChain.key, std::move(keys.nextChainKey));
  s.sendingChain.messageNumber += 1;
  return message;
}

RatchetMessage DoubleRatchet::encrypt(ByteView plaintext, const Seal& aeadEncrypt) {
  // Tested before the state is touched; calling an empty std::function would otherwise throw in
  // the middle of the step.
  if (!aeadEncrypt) throw ArgumentError("aeadEncrypt is required", "aeadEncrypt");

  // A running chain and no skipped key to age: the step reads the held state and changes it
  // only once the message is sealed, which is all a working copy would give, at a fraction of
  // the cost of one.
  if (stepsInPlace() && m_state->sendingChain.isInitialized()) {
    SessionState& s = *m_state;
    debugLine("[DR encrypt] start | chainMsgNum=", Num{s.sendingChain.messageNumber});
    RatchetMessage message = sealOnSendingChain(s, plaintext, aeadEncrypt);
    settle(s);
    return message;
  }

  SessionState s = workingCopy();
  debugLine("[DR encrypt] start | chainMsgNum=", Num{s.sendingChain.messageNumber});
  // The state of a responder that has not sent yet and has not taken a DH step while receiving.
  if (!s.sendingChain.isInitialized()) {
    // Both initialisations always know the peer's ratchet key; without one no chain could be
    // derived and the peer could not read what we sent.
    if (!s.dhReceivePublic) {
      throw StateError("DoubleRatchet has no peer ratchet key to start a sending chain");
    }
    log().d("[DR encrypt] CKs uninitialized – performing DH ratchet send");
    dhRatchetSend(s);
  }
  RatchetMessage message = sealOnSendingChain(s, plaintext, aeadEncrypt);
  // Installs the DH step and the chain step together. If sealing threw, the new ratchet key pair
  // is dropped with the copy.
  m_state = std::move(s);
  return message;
}

namespace {

Bytes openMessage(const SodiumProvider& provider, const RatchetMessage& message,
                  const DoubleRatchet::Open& open, ByteView key, ByteView ad) {
  if (open) return open(message.ciphertext, message.nonce, key, ad);
  return provider.aeadDecrypt(message.ciphertext, message.nonce, key, ad);
}

}  // namespace

// Derives the message key at the chain's current number and does not compare it with the header;
// bringing the chain to the message's number is the caller's part.
[[gnu::always_inline]] inline Bytes DoubleRatchet::openOnReceivingChain(
    SessionState& s, const RatchetMessage& message, const Open& open) const {
  const RatchetHeader& header = message.header;
  const int64_t n = s.receivingChain.messageNumber;
  if (n >= kMaxMessageNumber) throw StateError(kCounterExhausted);
  SodiumProviderBase::ChainKeys keys = m_provider->kdfChain(s.receivingChain.key);
  WipeOnExit wipeKey{&keys.messageKey};
  WipeOnExit wipeNext{&keys.nextChainKey};
  debugLine("[DR decrypt] Step 4: KDF_CK for msgNum=", Num{n}, " | mk=<redacted> nck=<redacted>");

  AssociatedData adBuffer;
  const ByteView ad = buildAD(s, header, adBuffer);
  Bytes plaintext;
  // Caught just to log lengths and counters, then passed on unchanged. The chain is advanced
  // further down, so after a failure it still stands at this message.
  try {
    plaintext = openMessage(*m_provider, message, open, keys.messageKey, ad);
  } catch (...) {
    log().e("[DR decrypt] Step 5: AEAD FAILED | dhPub=<redacted> Ns=" + num(header.ns) +
            " PN=" + num(header.pn) +
            " ciphertextLen=" + num(static_cast<int64_t>(message.ciphertext.size())) +
            " nonceLen=" + num(static_cast<int64_t>(message.nonce.size())));
    throw;
  }
  debugLine("[DR decrypt] Step 5: AEAD decrypt OK | plainLen=",
            Num{static_cast<int64_t>(plaintext.size())});
  replaceSecret(s.receivingChain.key, std::move(keys.nextChainKey));
  s.receivingChain.messageNumber = n + 1;
  return plaintext;
}

// Tries a stored key first, then takes a DH step if the header shows a new ratchet key, then skips
// forward to the message's number and opens it. The header steers these steps before it is
// authenticated, so their results stay in the working copy until the message has opened.
Bytes DoubleRatchet::decrypt(const RatchetMessage& message, const Open& open) {
  const RatchetHeader& header = message.header;

  // The next message of the current receiving chain, with no skipped key to look up or age:
  // in place, as for encrypt.
  if (stepsInPlace() && m_state->dhReceivePublic && *m_state->dhReceivePublic == header.dhPublic &&
      m_state->receivingChain.messageNumber == static_cast<int64_t>(header.ns)) {
    SessionState& s = *m_state;
    debugLine("[DR decrypt] start | dhPub=<redacted> Ns=", Num{header.ns}, " PN=", Num{header.pn});
    Bytes plaintext = openOnReceivingChain(s, message, open);
    settle(s);
    return plaintext;
  }

  SessionState s = workingCopy();
  debugLine("[DR decrypt] start | dhPub=<redacted> Ns=", Num{header.ns}, " PN=", Num{header.pn});

  // Looked up by ratchet key and number together, since numbers restart at 0 on a new chain. This
  // path leaves chains and root key alone, and if opening fails, the held state still has the
  // stored key.
  if (std::optional<Bytes> skipped = s.skippedMessageKeys.take(header.dhPublic, header.ns)) {
    WipeOnExit wipeSkipped{&*skipped};
    log().d("[DR decrypt] Step 1: using skippedMessageKey");
    AssociatedData adBuffer;
    const ByteView ad = buildAD(s, header, adBuffer);
    Bytes plaintext = openMessage(*m_provider, message, open, *skipped, ad);
    m_state = std::move(s);
    return plaintext;
  }

  if (!s.dhReceivePublic || *s.dhReceivePublic != header.dhPublic) {
    debugLine("[DR decrypt] Step 2: DH ratchet needed | oldDhReceive=",
              s.dhReceivePublic ? "<redacted>" : "null", " newDhSender=<redacted>");
    // The order is fixed: the old chain is finished under the old peer key, then that key is
    // replaced, and the agreement below uses our present private key before dhRatchetSend renews
    // it.
    skipOldChain(s, header.pn);
    s.dhReceivePublic = header.dhPublic;
    Bytes dh = m_provider->scalarmult(s.dhSendPrivate, *s.dhReceivePublic);
    WipeOnExit wipeDh{&dh};
    log().d("[DR decrypt] DH(DHs, DHR) OK | dhOut=<redacted>");
    SodiumProviderBase::RootKeys next = m_provider->kdfRoot(s.rootKey, dh);
    replaceSecret(s.rootKey, std::move(next.rootKey));
    replaceSecret(s.receivingChain.key, std::move(next.chainKey));
    s.receivingChain.messageNumber = 0;
    log().d("[DR decrypt] KDF_RK: newRootKey=<redacted> newCkr=<redacted>");
    // A second root step with a fresh key pair, so our replies run on a new chain too. The peer's
    // new key thus moves the root key twice, once for receiving and once for sending.
    dhRatchetSend(s);
  }

  int64_t n = s.receivingChain.messageNumber;
  const int64_t ns = header.ns;
  // The limit counts from the current chain's position, which is 0 after a DH step, and is
  // separate from the one in skipOldChain. One message can therefore derive up to 1000 keys on
  // either chain.
  if (n < ns && ns - n > kMaxSkip) {
    const std::string counts = "(" + num(ns - n) + " > " + num(kMaxSkip) + ")";
    log().e("[DR decrypt] Step 3: ABGELEHNT – zu viele zu überspringende Nachrichten " + counts +
            " | current=" + num(n) + " target=" + num(ns));
    throw StateError("Zu viele übersprungene Nachrichten " + counts + " – Nachricht verworfen");
  }
  if (n < ns) {
    debugLine("[DR decrypt] Step 3: skipping receiving chain | current=", Num{n}, " target=",
              Num{ns});
    // With the chain at 2 and a message numbered 5, this stores the keys for 2, 3 and 4 and stops
    // at 5, whose key is then derived by openOnReceivingChain.
    while (n < ns) {
      SodiumProviderBase::ChainKeys keys = m_provider->kdfChain(s.receivingChain.key);
      WipeOnExit wipeKey{&keys.messageKey};
      s.skippedMessageKeys.put(header.dhPublic, n, keys.messageKey);
      replaceSecret(s.receivingChain.key, std::move(keys.nextChainKey));
      debugLine("[DR decrypt] Step 3: skipped mk | msgNum=", Num{n}, " mk=<redacted>");
      ++n;
    }
    s.receivingChain.messageNumber = n;
  }

  Bytes plaintext = openOnReceivingChain(s, message, open);
  // Reached after a successful open, so skipped keys, DH step and chain position take effect
  // together or not at all.
  m_state = std::move(s);
  return plaintext;
}

}  // namespace varnel
