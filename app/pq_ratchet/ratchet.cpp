/*
 * Derives one key per message from hash chains and renews the root secret by key encapsulation as
 * the conversation changes direction. PqRatchet::sendWith and receiveWith take a key from the
 * chains in pq::State, pass it with the encoded header to the caller's callback, and keep the
 * chain step only if the callback returns. Epochs alternate between the sides: whoever holds the
 * peer's public key opens the next epoch on its next send, and the peer follows on receipt.
 * State::exportJson and State::restore carry the state as JSON, and restore ends with
 * State::validate.
 */
#include "pq_ratchet/ratchet.h"

#include <algorithm>

#include "core/errors.h"
#include "core/hash.h"
#include "core/labels.h"

namespace varnel {
namespace pq {
namespace {

constexpr size_t kKeyLength = 32;
// The longest header has 13 + 1184 + 1088 = 2285 bytes, which is 762 groups of three, the last one
// padded, and 762 * 4 = 3048.
constexpr size_t kMaxStoredHeaderChars = 3048;  // base64 of the longest header
// Room for two ten-digit numbers, the longest a 32-bit value can have, and the colon between them.
constexpr size_t kMaxSkippedIdChars = 21;
constexpr int64_t kMaxSkippedAt = 8'640'000'000'000'000;
constexpr size_t kMaxClassicalAd = 4096;
constexpr size_t kMaxApplicationData = 65536;
constexpr uint8_t kHeaderFormat = 0x01;

Bytes info(std::string_view label, ByteView context) {
  return concat({labels::bytes(label), context});
}

// Gives a shared null for a missing key, so callers treat "absent" and "null" alike and never hold
// a dangling reference.
const OrderedJson& fieldOf(const OrderedJson& map, const char* key) {
  static const OrderedJson kNull;
  auto it = map.find(key);
  return it == map.end() ? kNull : *it;
}

const OrderedJson& expectMap(const OrderedJson& value) {
  if (!value.is_object()) throw FormatError("Expected state map");
  return value;
}

// Unsigned values are compared before narrowing, so a huge number cannot wrap into a valid
// counter. Signed ones go through counter(), which refuses negatives; fractions and texts end in
// the last throw.
uint32_t counterOf(const OrderedJson& value) {
  if (value.is_number_unsigned()) {
    uint64_t v = value.get<uint64_t>();
    if (v > kMaxCounter) throw FormatError("Invalid counter");
    return static_cast<uint32_t>(v);
  }
  if (value.is_number_integer()) return counter(value.get<int64_t>());
  throw FormatError("Invalid counter");
}

// Standard padded base64 of exactly `length` bytes; the text length is checked before decoding
// so an oversized value is never decoded.
Bytes storedBytes(const OrderedJson& value, size_t length) {
  // For 32 bytes the text must have 4 * ((32 + 2) / 3) = 44 characters. 31 and 33 bytes also
  // encode to 44, which is why copySized checks the decoded length again below.
  if (!value.is_string() || value.get_ref<const std::string&>().size() != 4 * ((length + 2) / 3)) {
    throw FormatError("Invalid stored bytes");
  }
  Bytes decoded = base64Decode(value.get_ref<const std::string&>());
  Bytes out;
  try {
    out = copySized(decoded, length);
  } catch (...) {
    secureWipe(decoded);
    throw;
  }
  secureWipe(decoded);
  return out;
}

std::optional<Header> storedHeader(const OrderedJson& value) {
  if (value.is_null()) return std::nullopt;
  // Bounds the text before decoding; Header::parse then checks the bytes themselves.
  if (!value.is_string() || value.get_ref<const std::string&>().size() > kMaxStoredHeaderChars) {
    throw FormatError("Invalid stored header");
  }
  return Header::parse(base64Decode(value.get_ref<const std::string&>()));
}

OrderedJson headerJson(const std::optional<Header>& header) {
  if (!header) return nullptr;
  return base64Encode(header->encode());
}

// Message 17 of epoch 3 is stored under "3:17". State::restore takes the same form apart again.
std::string skippedId(uint32_t epoch, uint32_t n) {
  return std::to_string(epoch) + ":" + std::to_string(n);
}

// One decimal number without leading zeros; nullopt otherwise. The caller bounds the length, so
// at most 19 digits arrive and the value fits.
std::optional<uint64_t> decimal(std::string_view digits) {
  // Refusing leading zeros leaves each position one spelling; otherwise "3:07" could stand beside
  // "3:7" and pass the duplicate check.
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

std::optional<int64_t> skippedAt(const OrderedJson& value) {
  if (value.is_number_unsigned()) {
    uint64_t v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(kMaxSkippedAt)) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (value.is_number_integer()) {
    int64_t v = value.get<int64_t>();
    if (v < 0 || v > kMaxSkippedAt) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

// Derives the chain of a new epoch from its shared secret; both sides run it with the same
// inputs (the recipient's public key and the epoch's header with n = 0).
Chain deriveEpoch(State& state, ByteView sharedSecret, ByteView recipientPublicKey,
                  const Header& header) {
  if (sharedSecret.size() != kPqSharedSecretLength) {
    throw FormatError("Invalid key/material length");
  }
  // The transcript ties the new keys to the context, the key encapsulated to and the whole header.
  // The message number is set to 0 because the peer may see any message of the epoch first, and
  // each of them must lead to the same chain.
  Bytes transcript = sha256(concat({info(labels::kPqTranscriptLabel, state.context),
                                    recipientPublicKey, header.withNumber(0).encode()}));
  Bytes epochInfo = concat({info(labels::kPqEpochLabel, state.context), transcript});
  // The old root enters as the salt, so the result depends on all earlier epochs as well as on the
  // new secret. The first 32 bytes become the next root and the last 32 the chain key. The old
  // root must not be wiped before this call.
  Bytes okm = hkdfSha256(sharedSecret, 64, state.root, epochInfo);
  secureWipe(state.root);
  state.root.assign(okm.begin(), okm.begin() + 32);
  state.epoch = header.epoch;
  Chain chain(header.epoch, Bytes(okm.begin() + 32, okm.end()), 0);
  secureWipe(okm);
  return chain;
}

}  // namespace

uint32_t counter(int64_t value) {
  if (value < 0 || value > static_cast<int64_t>(kMaxCounter)) throw FormatError("Invalid counter");
  return static_cast<uint32_t>(value);
}

void appendU32(Bytes& out, int64_t value) { putU32(out, counter(value)); }

// ---------------------------------------------------------------------------------------------
// Header

Bytes Header::encode() const {
  // Layout: one format byte, then epoch, n and pn of four bytes each at offsets 1, 5 and 9, the
  // public key from offset 13 and, after epoch 0, the ciphertext. check() and parse() rely on
  // these offsets.
  Bytes out;
  out.reserve(ciphertext ? kHeaderLength : kEpochZeroHeaderLength);
  out.push_back(kHeaderFormat);
  appendU32(out, epoch);
  appendU32(out, n);
  appendU32(out, pn);
  append(out, publicKey);
  if (ciphertext) append(out, *ciphertext);
  return out;
}

void Header::check(ByteView bytes) {
  // The lower size bound comes first, since it is what allows reading the format byte and the
  // three numbers.
  if (bytes.size() < kEpochZeroHeaderLength || bytes.size() > kHeaderLength ||
      bytes[0] != kHeaderFormat) {
    throw FormatError("Invalid PQ header");
  }
  const uint32_t epoch = counter(readU32(bytes, 1));
  const uint32_t n = counter(readU32(bytes, 5));
  const uint32_t pn = counter(readU32(bytes, 9));
  const size_t expected = epoch == 0 ? kEpochZeroHeaderLength : kHeaderLength;
  // Epoch 0 has no ciphertext, hence 13 + 1184 = 1197 bytes, and no chain before it, hence pn = 0.
  // The highest counter value is refused as a message number because a chain that has reached it
  // gives out no more keys.
  if (n == kMaxCounter || bytes.size() != expected || (epoch == 0 && pn != 0)) {
    throw FormatError("Invalid PQ header length/counter");
  }
}

Header Header::parse(ByteView bytes) {
  check(bytes);
  Header h;
  h.epoch = static_cast<uint32_t>(readU32(bytes, 1));
  h.n = static_cast<uint32_t>(readU32(bytes, 5));
  h.pn = static_cast<uint32_t>(readU32(bytes, 9));
  // check() has already matched the size to the epoch, so the key is complete and whatever follows
  // it is exactly the ciphertext.
  auto body = bytes.subspan(13);
  h.publicKey.assign(body.begin(), body.begin() + kPqPublicKeyLength);
  if (h.epoch > 0) h.ciphertext = Bytes(body.begin() + kPqPublicKeyLength, body.end());
  return h;
}

// With 0 this gives the form kept as State::incoming and hashed into the epoch; with the chain's
// counter, the header of one message.
Header Header::withNumber(uint32_t number) const {
  Header h = *this;
  h.n = number;
  return h;
}

bool Header::sameEpoch(const Header& other) const {
  // Equal encodings with n = 0. With the key and ciphertext lengths equal on both sides that is
  // field by field, without building either encoding; otherwise compare the encodings.
  const bool sameShape = publicKey.size() == other.publicKey.size() &&
                         ciphertext.has_value() == other.ciphertext.has_value() &&
                         (!ciphertext || ciphertext->size() == other.ciphertext->size());
  if (!sameShape) {
    return constantTimeEquals(withNumber(0).encode(), other.withNumber(0).encode());
  }
  // The comparisons are joined with &= instead of &&, so each one runs even after a mismatch.
  bool same = epoch == other.epoch;
  same &= pn == other.pn;
  same &= constantTimeEquals(publicKey, other.publicKey);
  if (ciphertext) same &= constantTimeEquals(*ciphertext, *other.ciphertext);
  return same;
}

// ---------------------------------------------------------------------------------------------
// Chain and skipped keys

Chain::Chain(uint32_t epoch, Bytes key, uint32_t n) : epoch(epoch), key(std::move(key)), n(n) {}

Chain& Chain::operator=(const Chain& other) {
  if (this != &other) {
    // Replacing the key may release its buffer, so the old bytes are wiped while they can still be
    // reached.
    secureWipe(key);
    epoch = other.epoch;
    key = other.key;
    n = other.n;
  }
  return *this;
}

Chain& Chain::operator=(Chain&& other) noexcept {
  if (this != &other) {
    secureWipe(key);
    epoch = other.epoch;
    key = std::move(other.key);
    n = other.n;
  }
  return *this;
}

Bytes Chain::advance() {
  // Thrown before anything changes, so an exhausted chain stays as it was.
  if (n >= kMaxCounter) throw StateError("Message counter exhausted");
  static const uint8_t kMessage[1] = {0x01};
  static const uint8_t kNext[1] = {0x02};
  // Both values come from the same chain key with different one-byte inputs, so the old key may be
  // wiped only after the second one. A chain at n = 4 returns the key of message 4 and moves to n
  // = 5; message 4's key cannot be derived from it any more.
  Bytes messageKey = hmacSha256(key, kMessage);
  Bytes next = hmacSha256(key, kNext);
  secureWipe(key);
  key = std::move(next);
  ++n;
  return messageKey;
}

OrderedJson Chain::exportJson() const {
  OrderedJson j = OrderedJson::object();
  j["epoch"] = epoch;
  j["key"] = base64Encode(key);
  j["n"] = n;
  return j;
}

Chain Chain::restore(const OrderedJson& value) {
  const OrderedJson& map = expectMap(value);
  uint32_t e = counterOf(fieldOf(map, "epoch"));
  Bytes k = storedBytes(fieldOf(map, "key"), kKeyLength);
  uint32_t number = counterOf(fieldOf(map, "n"));
  return Chain(e, std::move(k), number);
}

Skipped& Skipped::operator=(const Skipped& other) {
  if (this != &other) {
    secureWipe(key);
    key = other.key;
    at = other.at;
  }
  return *this;
}

Skipped& Skipped::operator=(Skipped&& other) noexcept {
  if (this != &other) {
    secureWipe(key);
    key = std::move(other.key);
    at = other.at;
  }
  return *this;
}

bool SkippedStore::contains(const std::string& id) const {
  return std::any_of(m_entries.begin(), m_entries.end(),
                     [&](const Entry& e) { return e.first == id; });
}

void SkippedStore::add(std::string id, Skipped skipped) {
  m_entries.emplace_back(std::move(id), std::move(skipped));
}

// Hands the key out once: the entry is erased with it, so a second message at the same position
// finds nothing. The caller must wipe the returned key.
std::optional<Bytes> SkippedStore::take(const std::string& id) {
  auto it = std::find_if(m_entries.begin(), m_entries.end(),
                         [&](const Entry& e) { return e.first == id; });
  if (it == m_entries.end()) return std::nullopt;
  Bytes key = std::move(it->second.key);
  m_entries.erase(it);
  return key;
}

void SkippedStore::prune(int64_t nowMs) {
  auto expired = [nowMs](const Entry& e) {
    // An entry from the future, as after the clock was set back, counts as expired, and so does
    // one whose age equals the lifetime exactly. Testing the future case first also keeps the
    // subtraction from going negative.
    return e.second.at > nowMs || nowMs - e.second.at >= kSkippedKeyLifetimeMs;
  };
  // Keys are wiped before remove_if moves the surviving entries over them.
  for (auto& e : m_entries) {
    if (expired(e)) secureWipe(e.second.key);
  }
  m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(), expired), m_entries.end());
}

void SkippedStore::wipe() {
  for (auto& e : m_entries) secureWipe(e.second.key);
  m_entries.clear();
}

// ---------------------------------------------------------------------------------------------
// State

void State::wipe() {
  secureWipe(root);
  if (localKeyPair) localKeyPair->dispose();
  if (send) secureWipe(send->key);
  if (receive) secureWipe(receive->key);
  skipped.wipe();
}

// Absent parts are written as null, which restore() reads like a missing key. The map holds the
// root, the chain keys and the local secret key, so it needs the same protection as the ratchet
// itself.
OrderedJson State::exportJson() const {
  OrderedJson j = OrderedJson::object();
  j["version"] = 1;
  j["profile"] = kStateProfile;
  j["initiator"] = initiator;
  j["context"] = base64Encode(context);
  j["root"] = base64Encode(root);
  j["epoch"] = epoch;
  if (localKeyPair) {
    j["localPublic"] = base64Encode(localKeyPair->publicKeyView());
    j["localSecret"] = base64Encode(localKeyPair->secretKeyView());
  } else {
    j["localPublic"] = nullptr;
    j["localSecret"] = nullptr;
  }
  j["remote"] = remote ? OrderedJson(base64Encode(*remote)) : OrderedJson(nullptr);
  j["send"] = send ? send->exportJson() : OrderedJson(nullptr);
  j["receive"] = receive ? receive->exportJson() : OrderedJson(nullptr);
  j["incoming"] = headerJson(incoming);
  j["outgoing"] = headerJson(outgoing);
  OrderedJson list = OrderedJson::array();
  for (const auto& [id, s] : skipped.entries()) {
    OrderedJson e = OrderedJson::object();
    e["id"] = id;
    e["key"] = base64Encode(s.key);
    e["at"] = s.at;
    list.push_back(std::move(e));
  }
  j["skipped"] = std::move(list);
  return j;
}

// Rebuilds the state field by field, then checks how the fields fit together. The receiving chain
// has to be read before the skipped entries, whose positions are judged against it.
std::unique_ptr<State> State::restore(const OrderedJson& value) {
  const OrderedJson& map = expectMap(value);
  const OrderedJson& version = fieldOf(map, "version");
  const OrderedJson& profile = fieldOf(map, "profile");
  const OrderedJson& initiator = fieldOf(map, "initiator");
  if (!version.is_number() || version != 1 || !profile.is_string() || profile != kStateProfile ||
      !initiator.is_boolean()) {
    throw FormatError("Unknown PQ state profile/version");
  }
  // The half-built state wipes whatever secrets it already holds if a later check fails.
  auto state = std::make_unique<State>();
  state->initiator = initiator.get<bool>();
  state->context = storedBytes(fieldOf(map, "context"), kKeyLength);
  state->root = storedBytes(fieldOf(map, "root"), kKeyLength);
  state->epoch = counterOf(fieldOf(map, "epoch"));

  const OrderedJson& localPublic = fieldOf(map, "localPublic");
  const OrderedJson& localSecret = fieldOf(map, "localSecret");
  // Both halves or neither: if just one is null, storedBytes refuses it.
  if (!localPublic.is_null() || !localSecret.is_null()) {
    Bytes pub = storedBytes(localPublic, kPqPublicKeyLength);
    Bytes sec = storedBytes(localSecret, kPqSecretKeyLength);
    state->localKeyPair.emplace(pub, sec);
    secureWipe(sec);
  }
  const OrderedJson& remote = fieldOf(map, "remote");
  if (!remote.is_null()) state->remote = storedBytes(remote, kPqPublicKeyLength);
  const OrderedJson& send = fieldOf(map, "send");
  if (!send.is_null()) state->send = Chain::restore(send);
  const OrderedJson& receive = fieldOf(map, "receive");
  if (!receive.is_null()) state->receive = Chain::restore(receive);
  state->incoming = storedHeader(fieldOf(map, "incoming"));
  state->outgoing = storedHeader(fieldOf(map, "outgoing"));

  const OrderedJson& skipped = fieldOf(map, "skipped");
  if (!skipped.is_array() || skipped.size() > kMaxSkippedKeys) {
    throw FormatError("Invalid skipped store");
  }
  for (const OrderedJson& element : skipped) {
    const OrderedJson& entry = expectMap(element);
    const OrderedJson& idValue = fieldOf(entry, "id");
    std::optional<int64_t> at = skippedAt(fieldOf(entry, "at"));
    std::optional<uint64_t> e;
    std::optional<uint64_t> m;
    if (idValue.is_string()) {
      const std::string& id = idValue.get_ref<const std::string&>();
      size_t colon = id.find(':');
      if (id.size() <= kMaxSkippedIdChars && colon != std::string::npos) {
        e = decimal(std::string_view(id).substr(0, colon));
        m = decimal(std::string_view(id).substr(colon + 1));
      }
    }
    // The duplicate test stands last because e and m are set only when the id is a text, so the
    // conversion cannot meet another type.
    if (!e || !m || !at || state->skipped.contains(idValue.get<std::string>())) {
      throw FormatError("Invalid skipped entry");
    }
    if (*e > kMaxCounter || *m > kMaxCounter) throw FormatError("Invalid counter");
    const auto& rc = state->receive;
    // A skipped key must belong to an epoch of the peer that has been reached, and lie before the
    // receiving chain's position. With the chain at epoch 2 and n = 5, "2:4" is possible and "2:5"
    // is not, since the chain itself will still produce that key.
    if (*e > state->epoch || state->isOwnEpoch(static_cast<uint32_t>(*e)) || *m == kMaxCounter ||
        !rc || rc->epoch < *e || (rc->epoch == *e && *m >= rc->n)) {
      throw FormatError("Invalid skipped key position");
    }
    const OrderedJson& key = fieldOf(entry, "key");
    if (!key.is_string() || key.get_ref<const std::string&>().size() != 44) {
      throw FormatError("Invalid stored bytes");
    }
    state->skipped.add(idValue.get<std::string>(), Skipped(storedBytes(key, kKeyLength), *at));
  }
  state->validate();
  return state;
}

// Checks first that each chain matches its stored header, then that the state is one a ratchet can
// reach: a responder before its first message, a side that opened the current epoch, or a side
// that received it.
void State::validate() const {
  const uint32_t E = epoch;
  auto own = [this](uint32_t e) { return isOwnEpoch(e); };

  bool consistent = send.has_value() == outgoing.has_value();
  if (consistent && send) {
    consistent =
        send->epoch <= E && own(send->epoch) && outgoing->epoch == send->epoch && outgoing->n == 0;
  }
  if (consistent && receive) consistent = receive->epoch <= E && !own(receive->epoch);
  if (consistent && incoming) {
    consistent = receive && receive->epoch == incoming->epoch && incoming->n == 0;
  }
  if (!consistent) throw FormatError("Inconsistent PQ chain state");

  // A responder that has received nothing holds only the untouched receiving chain of epoch 0.
  if (!initiator && E == 0 && !incoming) {
    if (send || localKeyPair || remote || !receive || receive->epoch != 0 || receive->n != 0 ||
        !skipped.empty()) {
      throw FormatError("Invalid initial responder state");
    }
    return;
  }

  // This side opened the current epoch: it keeps the secret key for the peer's answer, and the
  // peer's old public key is used up. The stored header must announce the public half of that key
  // pair.
  if (own(E)) {
    if (!localKeyPair || remote || !send || send->epoch != E || !outgoing ||
        !constantTimeEquals(localKeyPair->publicKeyView(), outgoing->publicKey)) {
      throw FormatError("Invalid sending epoch state");
    }
    // An own epoch after 0 answers one of the peer's, so the chain of epoch E - 1 has to be there.
    // Its n is above 0 because it was created by receiving a message, which takes at least one
    // key.
    bool preceding = E == 0 ? (!receive && !incoming)
                            : (receive && receive->epoch == E - 1 && incoming && receive->n > 0);
    if (!preceding) throw FormatError("Invalid preceding receiving chain");
  } else {
    // The peer opened the current epoch: its public key waits for the next send, and the own key
    // pair was used up by decapsulation.
    if (localKeyPair || !remote || !receive || receive->epoch != E || !incoming ||
        !constantTimeEquals(*remote, incoming->publicKey)) {
      throw FormatError("Invalid receiving epoch state");
    }
    bool preceding = receive->n > 0 && (E == 0 ? !send : (send && send->epoch == E - 1));
    if (!preceding) throw FormatError("Invalid preceding sending chain");
  }

  if (E > 0 && (!incoming || !receive)) throw FormatError("Missing receiving chain");
}

}  // namespace pq

// ---------------------------------------------------------------------------------------------
// PqRatchet

namespace {

// Clears the busy flag when an operation ends, however it ends.
class BusyScope {
 public:
  explicit BusyScope(bool& busy) : m_busy(busy) {}
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;
  ~BusyScope() { m_busy = false; }

 private:
  bool& m_busy;
};

}  // namespace

PqRatchet::PqRatchet(std::shared_ptr<PqKemProvider> provider, std::shared_ptr<const Clock> clock,
                     std::unique_ptr<pq::State> state)
    : m_provider(std::move(provider)), m_clock(std::move(clock)), m_state(std::move(state)) {}

PqRatchet::PqRatchet(PqRatchet&& other) noexcept
    : m_provider(std::move(other.m_provider)),
      m_clock(std::move(other.m_clock)),
      m_state(std::move(other.m_state)),
      m_busy(other.m_busy),
      m_disposed(other.m_disposed) {
  // The source gave its state away; marking it disposed makes later calls on it report that.
  other.m_disposed = true;
}

// The copy gets a state of its own, so the two ratchets advance independently from here. The busy
// flag is not taken over.
PqRatchet::PqRatchet(const PqRatchet& other)
    : m_provider(other.m_provider),
      m_clock(other.m_clock),
      m_state(other.m_state ? other.m_state->copy() : nullptr),
      m_disposed(other.m_disposed) {}

PqRatchet& PqRatchet::operator=(PqRatchet&& other) noexcept {
  if (this != &other) {
    if (m_state) m_state->wipe();
    m_provider = std::move(other.m_provider);
    m_clock = std::move(other.m_clock);
    m_state = std::move(other.m_state);
    m_busy = other.m_busy;
    m_disposed = other.m_disposed;
    other.m_disposed = true;
  }
  return *this;
}

PqRatchet::~PqRatchet() = default;

// Both sides must pass the same secret and context and opposite roles. Each derives the same root
// and the same chain for epoch 0; the initiator sends on it and the responder receives on it.
PqRatchet PqRatchet::initialize(ByteView context, bool initiator,
                                std::shared_ptr<PqKemProvider> provider, ByteView secret,
                                std::shared_ptr<const Clock> clock) {
  if (secret.size() != 32 || context.size() != 32) {
    throw FormatError("Invalid key/material length");
  }
  auto state = std::make_unique<pq::State>();
  state->initiator = initiator;
  state->context.assign(context.begin(), context.end());
  static const uint8_t kZeroSalt[32] = {};
  Bytes okm = hkdfSha256(secret, 64, kZeroSalt, pq::info(labels::kPqInitLabel, context));
  try {
    std::optional<PqKemKeyPair> pair;
    // Only the initiator needs a key pair now: its public half travels in the epoch 0 headers, and
    // the responder encapsulates to it when it first answers.
    if (initiator) pair.emplace(provider->generateKeyPair());
    state->root.assign(okm.begin(), okm.begin() + 32);
    pq::Chain chain(0, Bytes(okm.begin() + 32, okm.end()), 0);
    if (initiator) {
      // The public key is copied into the header before the pair is moved into the state below.
      state->outgoing = pq::Header{0, 0, 0, pair->publicKey(), std::nullopt};
      state->send = std::move(chain);
      state->localKeyPair = std::move(pair);
    } else {
      state->receive = std::move(chain);
    }
  } catch (...) {
    secureWipe(okm);
    throw;
  }
  secureWipe(okm);
  return PqRatchet(std::move(provider), std::move(clock), std::move(state));
}

PqRatchet PqRatchet::restore(std::shared_ptr<PqKemProvider> provider, const OrderedJson& map,
                             std::shared_ptr<const Clock> clock) {
  auto state = pq::State::restore(map);
  return PqRatchet(std::move(provider), std::move(clock), std::move(state));
}

// The flag is set last, so a refused call leaves it alone. Callers create their BusyScope only
// afterwards; created earlier, it would clear the flag of the operation already running.
void PqRatchet::enter() {
  if (m_disposed || !m_state) throw StateError("Ratchet disposed");
  if (m_busy) throw StateError("Reentrant ratchet operation");
  m_busy = true;
}

// Within an epoch a step changes only one chain (and, receiving, the skipped keys). Such a step
// saves those (an undo record of a few dozen bytes) and puts them back if it fails, instead of
// copying the whole state with its KEM keys and headers; a step that opens an epoch, or the first
// one that records the peer's epoch, works on a copy.
struct PqRatchet::Undo {
  std::optional<pq::Chain> chain;
  pq::SkippedStore skipped;
  Undo(const std::optional<pq::Chain>& c, const pq::SkippedStore& s) : chain(c), skipped(s) {}
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;
  ~Undo() {
    // Runs on success as well, so the saved copies of the keys never outlive the operation.
    if (chain) secureWipe(chain->key);
    skipped.wipe();
  }
};

// Gives `seal` a fresh message key and the encoded header, and returns that header. If `seal`
// throws, the chain goes back and the same number is used by the next attempt. `seal` must not
// call back into this ratchet, which enter() would refuse.
Bytes PqRatchet::sendWith(const KeyFunction& seal) {
  enter();
  BusyScope busy(m_busy);
  m_state->prune(nowMs());
  // `remote` is set only between the peer opening an epoch and this side answering. Without it the
  // current sending chain goes on, and saving that one chain is enough to undo the step.
  if (!m_state->remote) {
    pq::State& state = *m_state;
    if (!state.send || !state.outgoing) {
      throw StateError("Responder must authenticate an initial message first");
    }
    // The number is read before the chain advances: the first message of a chain carries 0 and
    // leaves n at 1.
    const uint32_t n = state.send->n;
    if (n >= pq::kMaxCounter) throw StateError("Message counter exhausted");
    Bytes header = state.outgoing->withNumber(n).encode();
    pq::Chain saved = *state.send;
    Bytes messageKey;
    try {
      messageKey = state.send->advance();
      seal(messageKey, header);
    } catch (...) {
      secureWipe(messageKey);
      state.send = std::move(saved);
      throw;
    }
    secureWipe(messageKey);
    secureWipe(saved.key);
    return header;
  }
  // Opening an epoch replaces the root, chain, header and key pair together, so it is done on a
  // copy that is dropped on failure.
  auto work = m_state->copy();
  Bytes messageKey;
  try {
    if (work->remote) advanceSend(*work);
    if (!work->send || !work->outgoing) {
      throw StateError("Responder must authenticate an initial message first");
    }
    const uint32_t n = work->send->n;
    if (n >= pq::kMaxCounter) throw StateError("Message counter exhausted");
    Bytes header = work->outgoing->withNumber(n).encode();
    messageKey = work->send->advance();
    seal(messageKey, header);
    secureWipe(messageKey);
    m_state->wipe();
    m_state = std::move(work);
    return header;
  } catch (...) {
    secureWipe(messageKey);
    work->wipe();
    throw;
  }
}

// Finds the key for the header's position, either stored earlier or derived now, and passes it to
// `open`. Nothing derived is kept unless `open` returns, so a forged header or ciphertext cannot
// push the chain forward.
void PqRatchet::receiveWith(ByteView headerBytes, const KeyFunction& open) {
  enter();
  BusyScope busy(m_busy);
  const pq::Header header = pq::Header::parse(headerBytes);
  // Done before the undo record or the copy is made, so expired keys stay gone even if this
  // message fails.
  m_state->prune(nowMs());
  // A parsed header encodes back to exactly the bytes it was read from.
  const Bytes encoded(headerBytes.begin(), headerBytes.end());
  const std::string id = pq::skippedId(header.epoch, header.n);
  pq::State& current = *m_state;
  const bool inEpoch = current.receive && current.receive->epoch == header.epoch &&
                       current.incoming.has_value();
  // Both cases touch only the receiving chain and the skipped keys. A late message of an older
  // epoch belongs here too when its key was stored, because the epoch is then not examined at all.
  if (inEpoch || current.skipped.contains(id)) {
    Undo undo(current.receive, current.skipped);
    Bytes messageKey;
    try {
      if (auto stored = current.skipped.take(id)) {
        messageKey = std::move(*stored);
      } else {
        prepareReceive(current, header);
        auto& chain = current.receive;
        // The stored keys were searched first, so a number below the chain's position has no key
        // left: with the chain at 5, message 3 was either opened already or its key has expired.
        if (!chain || header.epoch != chain->epoch || header.n < chain->n) {
          throw StateError("Replay or expired message");
        }
        skip(current, header.n);
        messageKey = chain->advance();
      }
      open(messageKey, encoded);
      secureWipe(messageKey);
      return;
    } catch (...) {
      secureWipe(messageKey);
      // skip() and advance() may have run in part, so both the chain and the store are put back
      // whole.
      current.receive = undo.chain;
      current.skipped.wipe();
      current.skipped = undo.skipped;
      throw;
    }
  }
  auto work = m_state->copy();
  Bytes messageKey;
  try {
    if (auto stored = work->skipped.take(id)) {
      messageKey = std::move(*stored);
    } else {
      prepareReceive(*work, header);
      auto& chain = work->receive;
      if (!chain || header.epoch != chain->epoch || header.n < chain->n) {
        throw StateError("Replay or expired message");
      }
      skip(*work, header.n);
      messageKey = chain->advance();
    }
    open(messageKey, encoded);
    secureWipe(messageKey);
    // The old state is wiped only now, after `open` has accepted the message.
    m_state->wipe();
    m_state = std::move(work);
  } catch (...) {
    secureWipe(messageKey);
    work->wipe();
    throw;
  }
}

// Opens the next epoch: encapsulates to the peer's public key, makes a new key pair for the peer's
// answer and starts a new sending chain. It changes `state` in several steps, so the caller passes
// a copy.
void PqRatchet::advanceSend(pq::State& state) {
  if (state.epoch >= pq::kMaxCounter || state.localKeyPair) {
    throw StateError("Invalid KEM sending transition");
  }
  const uint32_t next = state.epoch + 1;
  if (!state.isOwnEpoch(next)) throw StateError("Invalid sending role");
  PqEncapsulation encapsulation = m_provider->encapsulate(Bytes(*state.remote));
  PqKemKeyPair pair = m_provider->generateKeyPair();
  // Taken before the chain is replaced. It tells the peer how many messages the previous chain
  // sent, so that it can store the keys of those still on their way.
  const uint32_t pn = state.send ? state.send->n : 0;
  pq::Header header{next, 0, pn, pair.publicKey(), encapsulation.ciphertext()};
  Bytes sharedSecret = encapsulation.sharedSecret();
  try {
    pq::Chain chain = pq::deriveEpoch(state, sharedSecret, *state.remote, header);
    if (state.send) secureWipe(state.send->key);
    state.send = std::move(chain);
    state.outgoing = std::move(header);
    state.localKeyPair = std::move(pair);
    // The peer's key is used for one epoch only; clearing it keeps later sends on this chain until
    // the peer answers.
    state.remote.reset();
  } catch (...) {
    secureWipe(sharedSecret);
    encapsulation.dispose();
    throw;
  }
  secureWipe(sharedSecret);
  encapsulation.dispose();
}

// Brings the receiving side to the header's epoch: the current one, the first one still
// unrecorded, or the next. It leaves the chain ready for the caller, which checks the number and
// skips to it.
void PqRatchet::prepareReceive(pq::State& state, const pq::Header& header) {
  if (state.isOwnEpoch(header.epoch)) throw StateError("Reflected message or invalid role");

  if (state.receive && state.receive->epoch == header.epoch) {
    if (state.incoming) {
      if (!state.incoming->sameEpoch(header)) throw StateError("Inconsistent epoch metadata");
    } else {
      // The responder's first message: the chain exists since initialize(), and the header now
      // supplies the peer's public key. That allows this side to open epoch 1.
      if (state.initiator || state.epoch != 0 || header.epoch != 0 || header.pn != 0) {
        throw StateError("Invalid initial epoch");
      }
      state.incoming = header.withNumber(0);
      state.remote = header.publicKey;
    }
    return;
  }

  if (uint64_t(header.epoch) == uint64_t(state.epoch) + 1 && state.localKeyPair && !state.remote) {
    if (state.receive) {
      // The old chain is run to its end before it is replaced. If the peer sent five messages and
      // 0, 1 and 3 arrived, the chain stands at 4 with key 2 stored; pn = 5 then stores key 4 as
      // well.
      if (header.pn < state.receive->n) throw StateError("Previous chain regressed");
      skip(state, header.pn);
    } else if (header.pn != 0) {
      throw StateError("Invalid previous chain length");
    }
    // A parsed header of a later epoch always carries its ciphertext.
    if (!header.ciphertext) throw FormatError("Invalid PQ header");
    Bytes secretKey = state.localKeyPair->secretKey();
    Bytes sharedSecret;
    try {
      sharedSecret = m_provider->decapsulate(Bytes(*header.ciphertext), secretKey);
      if (state.receive) secureWipe(state.receive->key);
      // The recipient's key here is the own public key, the same one the peer encapsulated to, so
      // both transcripts agree. The key pair may be disposed only after this call.
      pq::Chain chain =
          pq::deriveEpoch(state, sharedSecret, state.localKeyPair->publicKeyView(), header);
      state.receive = std::move(chain);
      state.localKeyPair->dispose();
      state.localKeyPair.reset();
      state.remote = header.publicKey;
      state.incoming = header.withNumber(0);
    } catch (...) {
      secureWipe(secretKey);
      secureWipe(sharedSecret);
      throw;
    }
    secureWipe(secretKey);
    secureWipe(sharedSecret);
    return;
  }

  throw StateError("Unexpected KEM epoch");
}

void PqRatchet::skip(pq::State& state, uint32_t until) {
  pq::Chain& chain = *state.receive;
  // Computed in 64 signed bits, since unsigned subtraction would turn a step backwards into a huge
  // count. From n = 3 to 6 the difference is 3: keys 3, 4 and 5 are stored and the chain is left
  // at 6. The limit covers the keys already stored too, and is checked before any are derived.
  const int64_t d = int64_t(until) - int64_t(chain.n);
  if (d < 0 || d > int64_t(pq::kMaxSkippedKeys) ||
      state.skipped.size() + static_cast<size_t>(d) > pq::kMaxSkippedKeys) {
    throw StateError("Skipped-key limit exceeded");
  }
  const int64_t t = nowMs();
  while (chain.n < until) {
    const uint32_t number = chain.n;
    state.skipped.add(pq::skippedId(chain.epoch, number), pq::Skipped(chain.advance(), t));
  }
}

OrderedJson PqRatchet::exportState() {
  if (m_disposed || !m_state) throw StateError("Ratchet disposed");
  // Expired keys are dropped first, so they never reach the exported map.
  m_state->prune(nowMs());
  return m_state->exportJson();
}

// Gives none for a disposed ratchet where the other operations throw.
std::optional<PqRatchet::Turn> PqRatchet::turn() const {
  if (m_disposed || !m_state) return std::nullopt;
  return Turn{m_state->initiator, m_state->epoch};
}

void PqRatchet::dispose() {
  // The running operation still uses the state, so it must not be wiped beneath it.
  if (m_busy) throw StateError("Cannot dispose during a ratchet operation");
  if (m_state) m_state->wipe();
  m_disposed = true;
}

// The returned record takes nothing from the header; the result that counts is whether check()
// throws.
PqHeaderInfo PqRatchet::inspectHeader(ByteView header) {
  pq::Header::check(header);
  return {};
}

Bytes PqRatchet::associatedData(ByteView applicationData, ByteView classicalAssociatedData,
                                ByteView context, ByteView pqHeader) {
  if (context.size() != 32) throw FormatError("Invalid key/material length");
  pq::Header::check(pqHeader);
  if (classicalAssociatedData.size() > pq::kMaxClassicalAd ||
      applicationData.size() > pq::kMaxApplicationData) {
    throw FormatError("Associated data limit exceeded");
  }
  // Each variable part is preceded by its length, which accounts for the 12 extra bytes below.
  // Without the lengths, "ab" followed by "c" and "a" followed by "bc" would give the same bytes.
  // The context needs none, being exactly 32 bytes.
  Bytes out = pq::info(labels::kPqAssociatedDataLabel, context);
  out.reserve(out.size() + 12 + classicalAssociatedData.size() + pqHeader.size() +
              applicationData.size());
  putU32(out, static_cast<uint32_t>(classicalAssociatedData.size()));
  append(out, classicalAssociatedData);
  putU32(out, static_cast<uint32_t>(pqHeader.size()));
  append(out, pqHeader);
  putU32(out, static_cast<uint32_t>(applicationData.size()));
  append(out, applicationData);
  return out;
}

Bytes PqRatchet::hybridMessageKey(ByteView classicalMessageKey, ByteView context,
                                  ByteView pqMessageKey) {
  if (classicalMessageKey.size() != 32 || context.size() != 32 || pqMessageKey.size() != 32) {
    throw FormatError("Invalid key/material length");
  }
  // The classical key is the input and the post-quantum key the salt, so the result depends on
  // both. Swapping them would give a different key than the peer derives.
  return hkdfSha256(classicalMessageKey, 32, pqMessageKey,
                    pq::info(labels::kPqMessageKeyLabel, context));
}

}  // namespace varnel
