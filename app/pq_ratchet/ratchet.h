#pragma once
// The post-quantum ratchet: a key-encapsulation ratchet that runs beside the classical double
// ratchet of a session. The two sides take turns opening epochs with a fresh ML-KEM-768 shared
// secret; every message takes one key from a symmetric chain, which the hybrid ratchet mixes
// with the classical message key. Every operation works on a copy of the state that replaces
// the live one only when the caller's own sealing or opening succeeded.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/encoding.h"
#include "core/json.h"
#include "pq_ratchet/crypto_provider.h"

namespace varnel {

namespace pq {

// Largest value of every epoch and message counter (2^31 - 1).
inline constexpr uint32_t kMaxCounter = 2147483647u;
inline constexpr size_t kEpochZeroHeaderLength = 1197;
inline constexpr size_t kHeaderLength = 2285;
inline constexpr size_t kMaxSkippedKeys = 1000;
inline constexpr int64_t kSkippedKeyLifetimeMs = 604'800'000;  // 7 days
inline constexpr const char* kStateProfile = "messenger-pq-kem-ratchet-v1";

// FormatError "Invalid counter" unless 0 <= value <= kMaxCounter.
uint32_t counter(int64_t value);
// The counter as 4 bytes, big-endian.
void appendU32(Bytes& out, int64_t value);

// The post-quantum part of one message's header. A header is a value: once made, its bytes are
// never changed, so copies of a state may share them freely.
struct Header {
  uint32_t epoch = 0;
  uint32_t n = 0;
  uint32_t pn = 0;
  Bytes publicKey;                  // 1,184 bytes
  std::optional<Bytes> ciphertext;  // 1,088 bytes, exactly when epoch > 0

  Bytes encode() const;
  static Header parse(ByteView bytes);
  // The checks of parse, with its errors, without building a Header.
  static void check(ByteView bytes);
  Header withNumber(uint32_t number) const;
  // Same epoch, pn, public key and ciphertext.
  bool sameEpoch(const Header& other) const;
};

// One symmetric chain.
struct Chain {
  uint32_t epoch = 0;
  Bytes key;  // 32 bytes
  uint32_t n = 0;

  Chain() = default;
  Chain(uint32_t epoch, Bytes key, uint32_t n);
  Chain(const Chain&) = default;
  Chain(Chain&&) noexcept = default;
  Chain& operator=(const Chain& other);
  Chain& operator=(Chain&& other) noexcept;
  ~Chain() { secureWipe(key); }

  // Yields the next message key and moves the chain one step on.
  Bytes advance();
  OrderedJson exportJson() const;
  static Chain restore(const OrderedJson& value);
  Chain copy() const { return *this; }
};

// One message key kept for a message that has not arrived yet.
struct Skipped {
  Bytes key;       // 32 bytes
  int64_t at = 0;  // ms since the Unix epoch when it was stored

  Skipped() = default;
  Skipped(Bytes key, int64_t at) : key(std::move(key)), at(at) {}
  Skipped(const Skipped&) = default;
  Skipped(Skipped&&) noexcept = default;
  Skipped& operator=(const Skipped& other);
  Skipped& operator=(Skipped&& other) noexcept;
  ~Skipped() { secureWipe(key); }
};

// Skipped keys by id ("epoch:n"), in insertion order. At most 1,000 entries, so a linear search
// costs less than the copy every operation makes anyway.
class SkippedStore {
 public:
  using Entry = std::pair<std::string, Skipped>;
  size_t size() const { return m_entries.size(); }
  bool empty() const { return m_entries.empty(); }
  bool contains(const std::string& id) const;
  void add(std::string id, Skipped skipped);
  // Removes the entry and hands out its key; nullopt when there is none.
  std::optional<Bytes> take(const std::string& id);
  // Removes and wipes every key stored in the future or at least 7 days before `nowMs`.
  void prune(int64_t nowMs);
  void wipe();
  const std::vector<Entry>& entries() const { return m_entries; }

 private:
  std::vector<Entry> m_entries;
};

// Everything one ratchet holds. Copies are deep; wipe() zeroes every secret.
struct State {
  bool initiator = false;
  Bytes context;  // 32 bytes, fixed for the life of the session
  Bytes root;     // 32 bytes
  uint32_t epoch = 0;
  std::optional<PqKemKeyPair> localKeyPair;
  std::optional<Bytes> remote;
  std::optional<Chain> send;
  std::optional<Chain> receive;
  std::optional<Header> incoming;
  std::optional<Header> outgoing;
  SkippedStore skipped;

  State() = default;
  State(const State&) = default;
  State(State&&) noexcept = default;
  State& operator=(const State&) = delete;
  State& operator=(State&&) = delete;
  ~State() { wipe(); }

  // An epoch this side opens itself: even for the initiator, odd for the responder.
  bool isOwnEpoch(uint32_t e) const { return (e % 2 == 0) == initiator; }

  OrderedJson exportJson() const;
  static std::unique_ptr<State> restore(const OrderedJson& map);
  void validate() const;
  std::unique_ptr<State> copy() const { return std::make_unique<State>(*this); }
  void wipe();
  void prune(int64_t nowMs) { skipped.prune(nowMs); }
};

}  // namespace pq

template <typename T>
struct PqSendResult {
  Bytes header;
  T value;
};

// What inspectHeader found: nothing beyond the header being well formed.
struct PqHeaderInfo {};

class PqRatchet {
 public:
  // seal / open receive the 32-byte message key and the encoded header of the message.
  using KeyFunction = std::function<void(const Bytes& messageKey, const Bytes& header)>;

  static PqRatchet initialize(ByteView context, bool initiator,
                              std::shared_ptr<PqKemProvider> provider, ByteView secret,
                              std::shared_ptr<const Clock> clock = Clock::system());
  static PqRatchet restore(std::shared_ptr<PqKemProvider> provider, const OrderedJson& map,
                           std::shared_ptr<const Clock> clock = Clock::system());

  PqRatchet(PqRatchet&& other) noexcept;
  PqRatchet& operator=(PqRatchet&& other) noexcept;
  // A deep copy: later steps of either ratchet never reach the other. It serves snapshots that
  // must come back exactly as taken, at the cost of one state copy instead of an export.
  PqRatchet(const PqRatchet& other);
  PqRatchet& operator=(const PqRatchet&) = delete;
  ~PqRatchet();

  template <typename Seal>
  auto send(Seal&& seal) -> PqSendResult<std::invoke_result_t<Seal&, const Bytes&, const Bytes&>> {
    using T = std::invoke_result_t<Seal&, const Bytes&, const Bytes&>;
    std::optional<T> value;
    Bytes header = sendWith(
        [&](const Bytes& key, const Bytes& h) { value.emplace(std::invoke(seal, key, h)); });
    return {std::move(header), std::move(*value)};
  }

  template <typename Open>
  auto receive(ByteView header, Open&& open)
      -> std::invoke_result_t<Open&, const Bytes&, const Bytes&> {
    using T = std::invoke_result_t<Open&, const Bytes&, const Bytes&>;
    std::optional<T> value;
    receiveWith(header, [&](const Bytes& key, const Bytes& h) {
      value.emplace(std::invoke(open, key, h));
    });
    return std::move(*value);
  }

  // The type-erased forms behind send and receive; sendWith returns the header bytes.
  Bytes sendWith(const KeyFunction& seal);
  void receiveWith(ByteView header, const KeyFunction& open);

  OrderedJson exportState();
  // Which side this ratchet is and the newest epoch it has reached. The sides take turns, so
  // the epoch counts how often the conversation changed direction: the initiator stays at 0
  // until it read the responder's first answer, the responder stays below 2 until it read a
  // message the initiator sealed after that answer. None once disposed.
  struct Turn {
    bool initiator = false;
    uint32_t epoch = 0;
  };
  std::optional<Turn> turn() const;
  void dispose();
  bool isDisposed() const { return m_disposed; }

  static PqHeaderInfo inspectHeader(ByteView header);
  static Bytes associatedData(ByteView applicationData, ByteView classicalAssociatedData,
                              ByteView context, ByteView pqHeader);
  static Bytes hybridMessageKey(ByteView classicalMessageKey, ByteView context,
                                ByteView pqMessageKey);

 private:
  PqRatchet(std::shared_ptr<PqKemProvider> provider, std::shared_ptr<const Clock> clock,
            std::unique_ptr<pq::State> state);

  struct Undo;
  void enter();
  int64_t nowMs() const { return m_clock->nowMillis(); }
  void advanceSend(pq::State& state);
  void prepareReceive(pq::State& state, const pq::Header& header);
  void skip(pq::State& state, uint32_t until);

  std::shared_ptr<PqKemProvider> m_provider;
  std::shared_ptr<const Clock> m_clock;
  std::unique_ptr<pq::State> m_state;
  bool m_busy = false;
  bool m_disposed = false;
};

}  // namespace varnel
