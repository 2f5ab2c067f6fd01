// What a device pays to catch up with messages that waited for it: 10,000 direct messages of one
// peer device, read through the message cache in batches of a page (100) as the inbox sync hands
// them over, against the floor of their cryptography measured in the same run, in slices
// between slices of the catch-up (one ML-DSA-65 verify, one hybrid ratchet open and one box put
// per message). A first round reads 1,000
// messages one by one (getOrDecrypt), the way every reader did before batches, for comparison.
//
// The box engine's syscalls are counted here: this program defines pwrite and fsync, which the
// box file code reaches through the dynamic linker. The process log goes to /dev/null (its cost
// stays in); the report goes to the original stdout.
//
// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/log_service.h"
#include "crypto/app_ratchet.h"
#include "crypto/envelope.h"
#include "crypto/signer.h"
#include "crypto/sodium_provider.h"
#include "e2ee/e2ee_service.h"
#include "e2ee/message_cache_service.h"
#include "pqc/mldsa65.h"
#include "server/api_service.h"
#include "server/token_store.h"
#include "storage/kest_storage.h"
#include "storage/storage_service.h"
#include "storage/switchable_storage_backend.h"
#include "storage/temp_kest_dir.h"
#include "support/async_test.h"
#include "support/ratchet_parties.h"

using namespace varnel;

namespace {

std::atomic<uint64_t> g_pwriteBytes{0};
std::atomic<uint64_t> g_fsyncs{0};
std::atomic<uint64_t> g_fsyncNanos{0};

template <typename F>
F realSymbol(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  static const auto real = realSymbol<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  const ssize_t n = real(fd, buf, count, offset);
  if (n > 0) g_pwriteBytes += static_cast<uint64_t>(n);
  return n;
}

extern "C" int fsync(int fd) {
  static const auto real = realSymbol<int (*)(int)>("fsync");
  ++g_fsyncs;
  const auto start = std::chrono::steady_clock::now();
  const int r = real(fd);
  g_fsyncNanos += static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count());
  return r;
}

namespace {

constexpr const char* kMe = "u1";
constexpr const char* kPeer = "peer";
constexpr const char* kPeerDevice = "p1";
constexpr const char* kChat = "chat-1";
constexpr size_t kSerialMessages = 1000;
constexpr size_t kBatchedMessages = 10000;
constexpr size_t kPage = 100;
constexpr size_t kFloorSamples = 400;

// The encryption service with a server that knows nothing: catch-up needs none.
class OfflineE2eeService final : public E2eeService {
 public:
  using E2eeService::E2eeService;

 protected:
  Task<ApiResult<OrderedJson>> restGet(std::string, QueryParams) override {
    co_return ApiError{"Not found", 404, OrderedJson{{"message", "Not found"}}};
  }
  Task<ApiResult<OrderedJson>> restPost(std::string, OrderedJson) override {
    co_return ApiOk<OrderedJson>{OrderedJson{{"status", "ok"}}, 200};
  }
};

struct Usage {
  double wall = 0;       // seconds
  double cpu = 0;        // seconds, every thread of the process
  double loopCpu = 0;    // seconds, the event loop's thread alone
  double fsyncWall = 0;  // seconds spent waiting in fsync
  uint64_t bytes = 0;
  uint64_t fsyncs = 0;
};

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

template <typename F>
Usage measure(F work) {
  const uint64_t bytes = g_pwriteBytes;
  const uint64_t fsyncs = g_fsyncs;
  const double cpu = cpuSeconds();
  const double loop = threadCpuSeconds();
  const uint64_t fsyncNanos = g_fsyncNanos;
  const auto start = std::chrono::steady_clock::now();
  work();
  Usage u;
  u.loopCpu = threadCpuSeconds() - loop;
  u.fsyncWall = static_cast<double>(g_fsyncNanos - fsyncNanos) / 1e9;
  u.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  u.cpu = cpuSeconds() - cpu;
  u.bytes = g_pwriteBytes - bytes;
  u.fsyncs = g_fsyncs - fsyncs;
  return u;
}

// The receiving device: its vault box on disk with the cipher on, signed in, a live hybrid
// session with the peer's device and that device's verified trust record.
struct Receiver {
  test::TempKestDir dir;
  std::shared_ptr<SodiumProvider> sodium = std::make_shared<SodiumProvider>();
  std::shared_ptr<Signer> signer = std::make_shared<Signer>();
  std::shared_ptr<Signer> peerSigner = std::make_shared<Signer>();
  std::shared_ptr<KestStorage> box;
  std::shared_ptr<KestStorage> settings;
  std::shared_ptr<SwitchableStorageBackend> secure;
  std::shared_ptr<StorageService> storage;
  std::shared_ptr<OfflineE2eeService> e2ee;
  std::shared_ptr<MessageCacheService> cache;
  std::shared_ptr<AppRatchet> peer;  // the sending side
  std::string ownDevice;

  bool open() {
    if (!dir.init()) return false;
    sodium->init();
    box = std::make_shared<KestStorage>(StorageService::secureBoxName(0), Bytes(32, 0x42));
    settings = std::make_shared<KestStorage>("messenger_prefs", std::nullopt);
    secure = std::make_shared<SwitchableStorageBackend>();
    test::runTask(secure->attach(box));
    storage = std::make_shared<StorageService>(settings, secure);
    storage->setCurrentUserId(kMe);
    signer->generateKeyPair();
    peerSigner->generateKeyPair();
    auto api = std::make_shared<ApiService>(std::make_shared<InMemoryTokenStore>());
    e2ee = std::make_shared<OfflineE2eeService>(api, signer, sodium, storage);
    e2ee->currentUserId = kMe;
    test::runTask(e2ee->init());
    ownDevice = test::runTask(e2ee->deviceIdentity().deviceId());

    test::RatchetParties p = test::runHandshake(*sodium, 7);
    p.aliceId.publicKey = e2ee->identity()->publicKey;
    p.aliceId.secretKey = e2ee->identity()->secretKey;
    auto mine = std::make_shared<AppRatchet>(*sodium);
    peer = std::make_shared<AppRatchet>(*sodium);
    test::startRatchets(*sodium, p, *mine, *peer);
    mine->state()->remotePqPublicKey = *peerSigner->publicKeyBase64();
    mine->state()->isPostQuantum = true;
    (void)peer->decryptBytes(mine->encryptBytes(asBytes("hello")));
    e2ee->putSession(kPeer, kPeerDevice, mine);
    test::runTask(storage->saveSession(kPeer, kPeerDevice, mine->exportState()));
    test::runTask(storage->saveTrustedIdentity(kPeer, kPeerDevice, base64Encode(p.bobId.publicKey),
                                               peerSigner->publicKeyBase64(), true));
    cache = std::make_shared<MessageCacheService>(storage, e2ee);
    return true;
  }

  // The peer's next message to this device, signed by the peer's device.
  Message next(size_t n) {
    std::string text = "Message " + std::to_string(n) + ": ";
    while (text.size() < 100) text += "lorem ipsum ";
    text.resize(100);
    const EnvelopeSet set(
        kPeerDevice, {MessageEnvelope{ownDevice, peer->encryptBytes(asBytes(text)), std::nullopt,
                                      std::nullopt, std::nullopt}});
    Message m;
    m.id = "msg-" + std::to_string(100000 + n);
    m.chat_id = kChat;
    m.sender_id = kPeer;
    m.sender_device_id = kPeerDevice;
    m.ciphertext = base64Encode(WireMessage{2, set.toBytes()}.toBytes());
    m.prev_message_hash = "prev";
    m.created_at = "2023-11-14T22:13:20.000Z";
    const OrderedJson fields = peerSigner->signMessage(
        m.chat_id, m.ciphertext, m.nonce, m.prev_message_hash, m.sender_device_id, m.sender_id, "");
    m.signature = fields["signature"].get<std::string>();
    m.signing_key_algo = fields["signing_key_algo"].get<std::string>();
    m.sender_key_fingerprint = fields["sender_key_fingerprint"].get<std::string>();
    return m;
  }
};

// Seconds per message of the cryptographic floor: ML-DSA verify, hybrid open, one box put of
// a record of recordSize bytes, each measured on its own, in wall time and in CPU time (so that
// the catch-up's CPU time is held against the floor's, and its wall time against the floor's).
struct Cost {
  double wall = 0;
  double cpu = 0;
  Cost& operator+=(const Cost& o) {
    wall += o.wall;
    cpu += o.cpu;
    return *this;
  }
  Cost operator/(double n) const { return {wall / n, cpu / n}; }
};

template <typename F>
Cost costPer(size_t count, F work) {
  const Usage u = measure(work);
  return Cost{u.wall, u.cpu} / static_cast<double>(count);
}

struct Floor {
  Cost verify;            // the sender's key expanded once for the sample, then a verify under it
  Cost verifyUnexpanded;  // for comparison: the key expanded again for every message
  Cost open;
  Cost put;
  Cost total() const {
    Cost t = verify;
    t += open;
    t += put;
    return t;
  }
};

Floor measureFloor(Receiver& r, const std::vector<Message>& sample, size_t recordSize) {
  Floor f;
  const Signer verifier;
  const std::string pqKey = *r.peerSigner->publicKeyBase64();
  bool allValid = true;
  // As the catch-up does it: the sender's key expanded once (the sample has one sender), then
  // per message the signed input put together, the signature decoded and verified.
  f.verify = costPer(sample.size(), [&] {
    const auto expanded = pqc::mldsa65::expandPublicKey(base64Decode(pqKey));
    for (const Message& m : sample) {
      const Bytes input =
          Signer::packetSignatureInput(m.chat_id, m.ciphertext, m.nonce, m.prev_message_hash,
                                       m.sender_device_id, m.sender_id, "");
      allValid &=
          expanded && verifier.adapter().verify(*expanded, input, base64Decode(m.signature));
    }
  });
  f.verifyUnexpanded = costPer(sample.size(), [&] {
    for (const Message& m : sample) {
      allValid &=
          verifier.verifyMessageSignature(m.chat_id, m.ciphertext, m.nonce, m.prev_message_hash,
                                          m.sender_device_id, m.sender_id, "", pqKey, m.signature);
    }
  });
  if (!allValid) std::fprintf(stderr, "floor: a sample signature did not verify\n");

  // A second session pair of the same kind, so the sample is opened in order from its start.
  test::RatchetParties p = test::runHandshake(*r.sodium, 8);
  AppRatchet sender(*r.sodium);
  AppRatchet receiver(*r.sodium);
  test::startRatchets(*r.sodium, p, receiver, sender);
  (void)sender.decryptBytes(receiver.encryptBytes(asBytes("hello")));
  std::vector<Bytes> sealed;
  for (size_t i = 0; i < sample.size(); ++i) sealed.push_back(sender.encryptBytes(Bytes(100, 'x')));
  f.open = costPer(sealed.size(), [&] {
    for (const Bytes& s : sealed) (void)receiver.decryptBytes(s);
  });

  // A box of its own with the vault's cipher; a put is one write, as a key-value store's put.
  auto floorBox = std::make_shared<KestStorage>("bench_floor_box", Bytes(32, 0x17));
  const std::string value(recordSize, 'r');
  auto puts = [&]() -> Task<void> {
    for (size_t i = 0; i < sample.size(); ++i) {
      co_await floorBox->write(r.storage->messageKey(kChat, sample[i].id), value);
    }
  };
  f.put = costPer(sample.size(), [&] { test::runTask(puts(), 600000); });
  test::runTask(floorBox->close());
  return f;
}

std::FILE* g_report = stdout;

void report(const std::string& line) {
  std::fprintf(g_report, "%s\n", line.c_str());
  std::fflush(g_report);
}

std::string fixed(double value, int decimals = 3) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

void describe(const char* what, const Usage& u, size_t count, Cost floor, size_t recordSize) {
  const double n = static_cast<double>(count);
  report(std::string(what) + ": " + std::to_string(count) + " messages, " + fixed(u.cpu / n * 1e3) +
         " ms CPU (" + fixed(u.loopCpu / n * 1e3) + " ms on the event loop) and " +
         fixed(u.wall / n * 1e3) + " ms wall (" + fixed(u.fsyncWall / n * 1e3) +
         " ms in fsync) per message; cpu/floor " + fixed(u.cpu / (floor.cpu * n), 2) +
         ", wall/floor " + fixed(u.wall / (floor.wall * n), 2) + ", " +
         fixed(static_cast<double>(u.fsyncs) / n, 3) + " fsync and " +
         fixed(static_cast<double>(u.bytes) / n, 0) + " bytes written per message (" +
         fixed(static_cast<double>(u.bytes) / n / static_cast<double>(recordSize), 2) +
         "x the record)");
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // The log prints every entry in full; its console goes to /dev/null, the report to stdout.
  std::fflush(stdout);
  const int reportFd = dup(STDOUT_FILENO);
  const int devNull = open("/dev/null", O_WRONLY);
  if (reportFd >= 0 && devNull >= 0) {
    dup2(devNull, STDOUT_FILENO);
    g_report = fdopen(reportFd, "w");
  }
  if (devNull >= 0) close(devNull);

  Receiver r;
  if (!r.open()) {
    std::fprintf(stderr, "cannot set up the receiving device\n");
    return 1;
  }
  std::vector<Message> serial;
  for (size_t i = 0; i < kSerialMessages; ++i) serial.push_back(r.next(i));
  std::vector<Message> batched;
  for (size_t i = 0; i < kBatchedMessages; ++i) batched.push_back(r.next(kSerialMessages + i));

  size_t failures = 0;
  const Usage one = measure([&] {
    auto run = [&]() -> Task<void> {
      for (const Message& m : serial) {
        const CachedMessage c = co_await r.cache->getOrDecrypt(m, kChat, false, kMe);
        if (c.status != MessageDecryptStatus::ok) ++failures;
      }
    };
    test::runTask(run(), 3'600'000);
  });
  const std::optional<std::string> record =
      test::runTask(r.storage->readMessage(kChat, serial.front().id));
  const size_t recordSize = record ? record->size() : 1;

  // The floor is measured in slices between slices of the catch-up, so that both see the same
  // load of the machine.
  constexpr size_t kSlices = 10;
  const size_t perSlice = batched.size() / kSlices;
  const size_t floorPerSlice = kFloorSamples / kSlices;
  Usage together;
  Floor floor;
  for (size_t slice = 0; slice < kSlices; ++slice) {
    const std::vector<Message> sample(batched.begin() + slice * floorPerSlice,
                                      batched.begin() + (slice + 1) * floorPerSlice);
    const Floor part = measureFloor(r, sample, recordSize);
    floor.verify += part.verify / kSlices;
    floor.verifyUnexpanded += part.verifyUnexpanded / kSlices;
    floor.open += part.open / kSlices;
    floor.put += part.put / kSlices;
    const Usage u = measure([&] {
      auto run = [&]() -> Task<void> {
        const size_t end = (slice + 1) * perSlice;
        for (size_t start = slice * perSlice; start < end; start += kPage) {
          std::vector<IncomingMessage> page;
          for (size_t i = start; i < std::min(end, start + kPage); ++i) {
            page.push_back({batched[i], kChat, false});
          }
          const std::vector<CachedMessage> read =
              co_await r.cache->getOrDecryptBatch(std::move(page), kMe);
          for (const CachedMessage& c : read) failures += c.status != MessageDecryptStatus::ok;
        }
      };
      test::runTask(run(), 3'600'000);
    });
    together.wall += u.wall;
    together.cpu += u.cpu;
    together.loopCpu += u.loopCpu;
    together.fsyncWall += u.fsyncWall;
    together.bytes += u.bytes;
    together.fsyncs += u.fsyncs;
  }
  if (failures > 0) {
    std::fprintf(stderr, "%zu messages did not open\n", failures);
    return 1;
  }

  const auto us = [](const Cost& c) {
    return fixed(c.cpu * 1e6, 1) + " us CPU (" + fixed(c.wall * 1e6, 1) + " us wall)";
  };
  report("floor per message: ML-DSA-65 verify under the sender's key expanded once " +
         us(floor.verify) + " + hybrid open " + us(floor.open) + " + box put " + us(floor.put) +
         " = " + us(floor.total()) + "; cached record " + std::to_string(recordSize) + " bytes");
  report("for comparison, a verify that expands the key for every message: " +
         us(floor.verifyUnexpanded));
  describe("one by one (getOrDecrypt)", one, serial.size(), floor.total(), recordSize);
  describe("in batches of 100 (getOrDecryptBatch)", together, batched.size(), floor.total(),
           recordSize);
  const double n = static_cast<double>(batched.size());
  const int workers = r.cache->checkerThreads();
  report("cores: " + std::to_string(QThread::idealThreadCount()) +
         ", signature workers: " + std::to_string(workers));
  report("goal catch_up_cpu_vs_crypto: " + fixed(together.cpu / (floor.total().cpu * n), 2) +
         " (limit 1.5)");
  report("goal catch_up_wall_vs_crypto_per_worker: " +
         fixed(together.wall / (floor.total().wall * n / workers), 2) + " (limit 1.0)");
  report("goal fsync_per_message: " + fixed(static_cast<double>(together.fsyncs) / n, 3) +
         " (limit 0.1)");
  report("goal bytes_written_per_message_vs_record: " +
         fixed(static_cast<double>(together.bytes) / n / static_cast<double>(recordSize), 2) +
         " (limit 3)");
  test::runTask(r.secure->detach());
  test::runTask(r.settings->close());
  return 0;
}
