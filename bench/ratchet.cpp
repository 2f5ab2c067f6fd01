// Per-message cost of the classical double ratchet for a 100-byte message, beside the AEAD it
// wraps (libsodium called directly, and through the provider). The ratchet writes its debug
// lines to the process log on every step; that is part of what a message costs in the app, so it
// stays in, but its console output goes to /dev/null and the table is printed on stderr.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "bench/silenced_stdout.h"
#include "core/log_service.h"
#include "crypto/double_ratchet.h"
#include "support/ratchet_parties.h"

namespace {

using namespace varnel;

constexpr size_t kMessageBytes = 100;

// Two sessions set up from one hybrid handshake, as the session layer does it.
struct Pair {
  SodiumProvider sodium;
  DoubleRatchet alice{sodium};
  DoubleRatchet bob{sodium};
  DoubleRatchet::Seal seal;
  Bytes plaintext = Bytes(kMessageBytes, 0x42);

  Pair() {
    sodium.init();
    seal = [this](ByteView p, ByteView n, ByteView k, ByteView ad) {
      return sodium.aeadEncrypt(p, n, k, ad);
    };
    test::startRatchets(sodium, test::runHandshake(sodium, 1), alice, bob);
  }
};

// libsodium's ChaCha20-Poly1305 (8-byte nonce) called directly: the floor under everything else.
void BM_LibsodiumAeadEncrypt(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
  const Bytes key(32, 1), plaintext(kMessageBytes, 0x42), ad(72, 3);
  Bytes nonce(8), out(kMessageBytes + crypto_aead_chacha20poly1305_ABYTES);
  for (auto _ : state) {
    randombytes_buf(nonce.data(), nonce.size());
    unsigned long long len = 0;
    crypto_aead_chacha20poly1305_encrypt(out.data(), &len, plaintext.data(), plaintext.size(),
                                         ad.data(), ad.size(), nullptr, nonce.data(), key.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LibsodiumAeadEncrypt);

void BM_LibsodiumAeadDecrypt(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
  const Bytes key(32, 1), plaintext(kMessageBytes, 0x42), ad(72, 3), nonce(8, 7);
  Bytes ciphertext(kMessageBytes + crypto_aead_chacha20poly1305_ABYTES), out(kMessageBytes);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_encrypt(ciphertext.data(), &len, plaintext.data(), plaintext.size(),
                                       ad.data(), ad.size(), nullptr, nonce.data(), key.data());
  for (auto _ : state) {
    if (crypto_aead_chacha20poly1305_decrypt(out.data(), &len, nullptr, ciphertext.data(),
                                             ciphertext.size(), ad.data(), ad.size(), nonce.data(),
                                             key.data()) != 0) {
      state.SkipWithError("decrypt failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LibsodiumAeadDecrypt);

// The same AEAD through the provider, which moves each key through guarded memory.
void BM_AeadEncrypt(benchmark::State& state) {
  SodiumProvider sodium;
  sodium.init();
  const Bytes key(32, 1), plaintext(kMessageBytes, 0x42), ad(72, 3);
  for (auto _ : state) {
    const Bytes nonce = sodium.randomNonce();
    benchmark::DoNotOptimize(sodium.aeadEncrypt(plaintext, nonce, key, ByteView(ad)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AeadEncrypt);

void BM_AeadDecrypt(benchmark::State& state) {
  SodiumProvider sodium;
  sodium.init();
  const Bytes key(32, 1), plaintext(kMessageBytes, 0x42), ad(72, 3);
  const Bytes nonce = sodium.randomNonce();
  const Bytes ciphertext = sodium.aeadEncrypt(plaintext, nonce, key, ByteView(ad));
  for (auto _ : state) {
    benchmark::DoNotOptimize(sodium.aeadDecrypt(ciphertext, nonce, key, ByteView(ad)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AeadDecrypt);

// One sender on one chain: a symmetric step and the AEAD per message.
void BM_RatchetEncrypt(benchmark::State& state) {
  Pair p;
  for (auto _ : state) benchmark::DoNotOptimize(p.alice.encrypt(p.plaintext, p.seal));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RatchetEncrypt);

// Messages arrive in order on one chain; sealing each happens outside the timed part.
void BM_RatchetDecrypt(benchmark::State& state) {
  Pair p;
  for (auto _ : state) {
    state.PauseTiming();
    const RatchetMessage m = p.alice.encrypt(p.plaintext, p.seal);
    state.ResumeTiming();
    benchmark::DoNotOptimize(p.bob.decrypt(m));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RatchetDecrypt);

// The same two with libsodium's AEAD called directly as the sealing and opening step, which
// leaves the ratchet's own work: the state copy, the chain step, the header and the log lines.
Bytes rawSeal(ByteView p, ByteView n, ByteView k, ByteView ad) {
  Bytes out(p.size() + crypto_aead_chacha20poly1305_ABYTES);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_encrypt(out.data(), &len, p.data(), p.size(), ad.data(), ad.size(),
                                       nullptr, n.data(), k.data());
  return out;
}
Bytes rawOpen(ByteView c, ByteView n, ByteView k, ByteView ad) {
  Bytes out(c.size() - crypto_aead_chacha20poly1305_ABYTES);
  unsigned long long len = 0;
  if (crypto_aead_chacha20poly1305_decrypt(out.data(), &len, nullptr, c.data(), c.size(), ad.data(),
                                           ad.size(), n.data(), k.data()) != 0) {
    throw std::runtime_error("open failed");
  }
  return out;
}

void BM_RatchetEncryptDirectAead(benchmark::State& state) {
  Pair p;
  const DoubleRatchet::Seal seal = rawSeal;
  for (auto _ : state) benchmark::DoNotOptimize(p.alice.encrypt(p.plaintext, seal));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RatchetEncryptDirectAead);

void BM_RatchetDecryptDirectAead(benchmark::State& state) {
  Pair p;
  const DoubleRatchet::Seal seal = rawSeal;
  const DoubleRatchet::Open open = rawOpen;
  for (auto _ : state) {
    state.PauseTiming();
    const RatchetMessage m = p.alice.encrypt(p.plaintext, seal);
    state.ResumeTiming();
    benchmark::DoNotOptimize(p.bob.decrypt(m, open));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RatchetDecryptDirectAead);

// What one message on one chain cannot do without, sending and receiving: two chain steps
// (two HMAC-SHA256 each), the nonce, and the AEAD both ways, through the provider exactly as the
// ratchet calls it.
void BM_FloorAeadChainNonce(benchmark::State& state) {
  SodiumProvider sodium;
  sodium.init();
  const Bytes plaintext(kMessageBytes, 0x42), ad(72, 3);
  Bytes sendChain(32, 1), receiveChain(32, 1);
  for (auto _ : state) {
    SodiumProviderBase::ChainKeys sent = sodium.kdfChain(sendChain);
    sendChain = std::move(sent.nextChainKey);
    const Bytes nonce = sodium.randomNonce();
    const Bytes ciphertext = sodium.aeadEncrypt(plaintext, nonce, sent.messageKey, ByteView(ad));
    SodiumProviderBase::ChainKeys received = sodium.kdfChain(receiveChain);
    receiveChain = std::move(received.nextChainKey);
    benchmark::DoNotOptimize(
        sodium.aeadDecrypt(ciphertext, nonce, received.messageKey, ByteView(ad)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FloorAeadChainNonce);

// The console text of every entry the log takes while one message is sent and read on one
// chain, in the order they come, as the log prints them.
std::vector<std::string> entriesOfOneMessage() {
  Pair p;
  LogService& log = LogService::instance();
  log.clear();
  benchmark::DoNotOptimize(p.bob.decrypt(p.alice.encrypt(p.plaintext, p.seal)));
  std::vector<std::string> texts;
  for (const LogEntry& entry : log.logs()) texts.push_back(entry.lines.text());
  log.clear();
  return texts;
}

// The floor with one plain write(2) of each entry's text for every entry one message costs the
// log: what is left between this and BM_RatchetEncryptDecrypt is the log's and the ratchet's own
// work.
void BM_FloorWithEntryWrites(benchmark::State& state) {
  SodiumProvider sodium;
  sodium.init();
  const Bytes plaintext(kMessageBytes, 0x42), ad(72, 3);
  Bytes sendChain(32, 1), receiveChain(32, 1);
  const std::vector<std::string> entries = entriesOfOneMessage();
  for (auto _ : state) {
    SodiumProviderBase::ChainKeys sent = sodium.kdfChain(sendChain);
    sendChain = std::move(sent.nextChainKey);
    const Bytes nonce = sodium.randomNonce();
    const Bytes ciphertext = sodium.aeadEncrypt(plaintext, nonce, sent.messageKey, ByteView(ad));
    SodiumProviderBase::ChainKeys received = sodium.kdfChain(receiveChain);
    receiveChain = std::move(received.nextChainKey);
    benchmark::DoNotOptimize(
        sodium.aeadDecrypt(ciphertext, nonce, received.messageKey, ByteView(ad)));
    for (const std::string& text : entries) {
      benchmark::DoNotOptimize(::write(STDOUT_FILENO, text.data(), text.size()));
    }
  }
  state.counters["log_entries"] = static_cast<double>(entries.size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FloorWithEntryWrites);

// One message sent and read in order on one chain, with every log line the two steps write.
void BM_RatchetEncryptDecrypt(benchmark::State& state) {
  Pair p;
  for (auto _ : state)
    benchmark::DoNotOptimize(p.bob.decrypt(p.alice.encrypt(p.plaintext, p.seal)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RatchetEncryptDecrypt);

// One debug entry of the length the ratchet writes, and under it the one write(2) each entry
// makes to the console.
void BM_LogDebugLine(benchmark::State& state) {
  LogService& log = LogService::instance();
  for (auto _ : state) {
    log.d("[DR encrypt] KDF_CK: messageKey=<redacted> nextChainKey=<redacted> msgNum=" +
          std::to_string(state.iterations()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogDebugLine);

constexpr const char* kDebugMessage =
    "[DR encrypt] KDF_CK: messageKey=<redacted> nextChainKey=<redacted> msgNum=";

// One debug entry of the length the ratchet writes; the timed loop of the entry itself.
void BM_LogDebugEntry(benchmark::State& state) {
  LogService& log = LogService::instance();
  const std::string message = std::string(kDebugMessage) + "1000000";
  for (auto _ : state) log.d(message);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogDebugEntry);

// The bare write(2) of exactly the bytes that entry puts on the console.
void BM_ConsoleWriteOfEntry(benchmark::State& state) {
  const std::string message = std::string(kDebugMessage) + "1000000";
  std::string text;
  for (const std::string& line : LogService::formatLines(LogLevel::debug, message, 0, 0)) {
    text += line;
    text += '\n';
  }
  for (auto _ : state) benchmark::DoNotOptimize(write(STDOUT_FILENO, text.data(), text.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConsoleWriteOfEntry);

void BM_ConsoleWrite(benchmark::State& state) {
  const std::string text(1200, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(write(STDOUT_FILENO, text.data(), text.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConsoleWrite);

// Strict turn-taking: every message starts a new chain, so each costs two X25519 operations
// on the receiving side and a fresh key pair.
void BM_RatchetPingPong(benchmark::State& state) {
  Pair p;
  bool aliceTurn = true;
  for (auto _ : state) {
    DoubleRatchet& from = aliceTurn ? p.alice : p.bob;
    DoubleRatchet& to = aliceTurn ? p.bob : p.alice;
    benchmark::DoNotOptimize(to.decrypt(from.encrypt(p.plaintext, p.seal)));
    aliceTurn = !aliceTurn;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RatchetPingPong);

}  // namespace

int main(int argc, char** argv) {
  return varnel::bench::runWithStdoutSilenced(
      argc, argv,
      isatty(STDERR_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                            : benchmark::ConsoleReporter::OO_Tabular,
      [](const varnel::bench::SummaryReporter& results, std::ostream& out) {
        out << "\n";
        varnel::bench::printGoal(
            out, "classical_with_log_vs_floor",
            results.ratio("BM_RatchetEncryptDecrypt", "BM_FloorWithEntryWrites"), 1.5);
        varnel::bench::printGoal(out, "log_entry_vs_write",
                                 results.ratio("BM_LogDebugEntry", "BM_ConsoleWriteOfEntry"), 3);
      });
}
