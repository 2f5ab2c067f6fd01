// What one message costs as the account's history grows: a direct message sealed and opened
// through the encryption service while it holds 1 or 1,000 sessions, and a durable send to a
// peer with 1 or 10 devices while the outbox holds its usual receipts. Everything runs over real
// encrypted boxes on disk; the server's answers (the post's receipt, an empty chat head) come
// from here, as the peer's devices do.
//
// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include "storage/temp_kest_dir.h"

#include <QCoreApplication>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/encoding.h"
#include "core/iso_time.h"
#include "crypto/app_ratchet.h"
#include "crypto/envelope.h"
#include "crypto/signer.h"
#include "crypto/sodium_provider.h"
#include "e2ee/durable_message_sender.h"
#include "e2ee/e2ee_service.h"
#include "e2ee/message_cache_service.h"
#include "server/api_service.h"
#include "server/device_identity_service.h"
#include "server/message_service.h"
#include "server/token_store.h"
#include "storage/kest_storage.h"
#include "storage/storage_service.h"
#include "storage/switchable_storage_backend.h"
#include "support/async_test.h"
#include "support/ratchet_parties.h"

using namespace varnel;
using test::runTask;

namespace {

constexpr int kRuns = 40;
constexpr int kUsualReceipts = 100;
constexpr const char* kPeer = "peer";
constexpr const char* kChat = "chat-1";
constexpr const char* kText = "a message of ordinary length, say this one";

using Clock = std::chrono::steady_clock;

double medianMicros(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// The outbox against a server that stores every packet as it is posted.
class EchoingSender final : public DurableMessageSender {
 public:
  using DurableMessageSender::DurableMessageSender;
  std::string userId;

 protected:
  Task<ApiResult<Message>> postPacket(OrderedJson packet) override {
    Message m;
    m.id = "m" + std::to_string(++m_posted);
    m.chat_id = packet["chat_id"].get<std::string>();
    m.sender_id = userId;
    m.sender_device_id = packet["sender_device_id"].get<std::string>();
    m.ciphertext = packet["ciphertext"].get<std::string>();
    m.nonce = packet["nonce"].get<std::string>();
    m.signature = packet["signature"].get<std::string>();
    m.signing_key_algo = packet["signing_key_algo"].get<std::string>();
    m.sender_key_fingerprint = packet["sender_key_fingerprint"].get<std::string>();
    m.prev_message_hash = packet["prev_message_hash"].get<std::string>();
    m.created_at = formatIso8601Utc(SystemClock().nowMicros());
    co_return ApiOk<Message>{std::move(m), 201};
  }
  Task<ApiResult<std::vector<Message>>> newestMessages(std::string, int) override {
    co_return ApiOk<std::vector<Message>>{{}, 200};
  }

 private:
  int m_posted = 0;
};

// One signed-in account on this device, in a box of its own.
struct Account {
  std::shared_ptr<SodiumProvider> sodium = std::make_shared<SodiumProvider>();
  std::shared_ptr<Signer> signer = std::make_shared<Signer>();
  std::shared_ptr<varnel::Clock> clock = varnel::Clock::system();
  std::shared_ptr<ApiService> api =
      std::make_shared<ApiService>(std::make_shared<InMemoryTokenStore>());
  std::shared_ptr<KestStorage> settings;
  std::shared_ptr<SwitchableStorageBackend> secure = std::make_shared<SwitchableStorageBackend>();
  std::shared_ptr<StorageService> storage;
  std::shared_ptr<E2eeService> e2ee;
  std::string userId;
  std::string deviceId;
  // The peer devices' sides of the sessions with the peer, by device id.
  std::vector<std::pair<std::string, std::shared_ptr<AppRatchet>>> peerSides;

  // Accounts of one process share its settings box, as the app's do.
  Account(std::shared_ptr<KestStorage> settingsBox, int generation, const std::string& user)
      : settings(std::move(settingsBox)), userId(user) {
    sodium->init();
    signer->generateKeyPair();
    runTask(secure->attach(
        std::make_shared<KestStorage>(StorageService::secureBoxName(generation), Bytes(32, 7))));
    storage = std::make_shared<StorageService>(settings, secure);
    storage->setCurrentUserId(userId);
    e2ee = std::make_shared<E2eeService>(api, signer, sodium, storage, clock);
    e2ee->currentUserId = userId;
    runTask(e2ee->init());
    deviceId = runTask(e2ee->deviceIdentity().deviceId());
  }
  ~Account() {
    runTask(e2ee->clearAll());
    runTask(secure->detach());
  }

  // A used session, as stored: both sides have sent once.
  OrderedJson sessionWith(std::shared_ptr<AppRatchet>* peerSide, int64_t id) {
    test::RatchetParties p = test::runHandshake(*sodium, id);
    p.aliceId.publicKey = e2ee->identity()->publicKey;
    p.aliceId.secretKey = e2ee->identity()->secretKey;
    AppRatchet mine(*sodium, clock);
    auto theirs = std::make_shared<AppRatchet>(*sodium, clock);
    test::startRatchets(*sodium, p, mine, *theirs);
    (void)theirs->decryptBytes(mine.encryptBytes(asBytes("hello")));
    (void)mine.decryptBytes(theirs->encryptBytes(asBytes("hello back")));
    mine.state()->remotePqPublicKey = "peer-pq-key";
    mine.state()->isPostQuantum = true;
    if (peerSide) *peerSide = theirs;
    return mine.exportState();
  }

  // Stored sessions with the peer's devices and with `others` further peer devices, loaded the
  // way the service loads them at start.
  void holdSessions(int peerDevices, int others) {
    std::vector<std::pair<PeerKey, OrderedJson>> stored;
    for (int i = 0; i < peerDevices; ++i) {
      const std::string device = "d" + std::to_string(i);
      std::shared_ptr<AppRatchet> side;
      stored.push_back({{kPeer, device}, sessionWith(&side, i)});
      peerSides.emplace_back(device, side);
    }
    // Further peers' sessions differ in keys, not in shape: one handshake serves them all.
    const OrderedJson other = sessionWith(nullptr, 1000);
    for (int i = 0; i < others; ++i) {
      stored.push_back({{"user-" + std::to_string(i), "device-" + std::to_string(i)}, other});
    }
    auto save = [this, stored]() -> Task<void> {
      for (const auto& [key, state] : stored) {
        co_await storage->saveSession(key.first, key.second, state);
      }
    };
    runTask(storage->atomic(save), 600000);
    runTask(e2ee->restoreSessions(), 600000);
  }

  // The base64 wire message of one plaintext sealed for each of the peer's devices, the way the
  // service seals a direct message inside a transaction.
  Task<std::string> sealForPeer(std::string text) {
    std::vector<MessageEnvelope> envelopes;
    for (const auto& [device, side] : peerSides) {
      std::shared_ptr<AppRatchet> held = e2ee->session(kPeer, device);
      MessageEnvelope envelope;
      envelope.deviceId = device;
      envelope.ciphertext = held->encryptBytes(asBytes(text));
      envelopes.push_back(std::move(envelope));
      co_await e2ee->persistSession(kPeer, device, held);
    }
    const EnvelopeSet set(deviceId, std::move(envelopes));
    co_return base64Encode(WireMessage{WireMessage::kEnvelopeSetVersion, set.toBytes()}.toBytes());
  }
};

// One message each way with the peer's device: sealed by the service in a transaction and
// opened by the peer, then the peer's answer opened by the service.
double directRoundMicros(Account& account) {
  auto& [device, peer] = account.peerSides.front();
  const auto start = Clock::now();
  auto seal = [&account]() { return account.sealForPeer("hi"); };
  const std::string sent = runTask(account.e2ee->cryptoTransaction(seal));
  const EnvelopeSet set =
      EnvelopeSet::fromBytes(WireMessage::fromBytes(base64Decode(sent)).payload);
  (void)peer->decryptBytes(set.envelopes().front().ciphertext);
  const EnvelopeSet answer(device,
                           {MessageEnvelope{account.deviceId, peer->encryptBytes(asBytes("ok")),
                                            std::nullopt, std::nullopt, std::nullopt}});
  const std::string wire =
      base64Encode(WireMessage{WireMessage::kEnvelopeSetVersion, answer.toBytes()}.toBytes());
  (void)runTask(account.e2ee->decryptDirectMessage(wire, account.userId, "", std::nullopt, kPeer,
                                                   device, std::nullopt));
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double refreshMicros(Account& account) {
  std::vector<double> samples;
  for (int run = 0; run < 5; ++run) {
    const auto start = Clock::now();
    runTask(account.e2ee->restoreSessions(), 600000);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return medianMicros(samples);
}

// Durable sends of a direct message to the peer of one account.
struct Outbox {
  Account& account;
  std::shared_ptr<EchoingSender> sender;
  DurableMessageSender::PacketBuilder builder;
  int sent = 0;

  explicit Outbox(Account& a) : account(a) {
    auto cache = std::make_shared<MessageCacheService>(
        a.storage, a.e2ee, MessageCacheService::GroupMembersLookup{}, a.clock);
    auto devices = std::make_shared<DeviceIdentityService>(a.storage, a.api, a.clock);
    sender = std::make_shared<EchoingSender>(a.e2ee, a.storage,
                                             std::make_shared<MessageService>(a.api), cache,
                                             a.signer, devices, a.clock);
    sender->userId = a.userId;
    Account* held = &a;
    builder = [held]() -> Task<OrderedJson> {
      OrderedJson packet = OrderedJson::object();
      packet["chat_id"] = kChat;
      packet["ciphertext"] = co_await held->sealForPeer(kText);
      packet["nonce"] = "";
      co_return packet;
    };
    // As many as fill the outbox with its usual receipts.
    for (int i = 0; i < kUsualReceipts; ++i) (void)sendMicros();
  }

  double sendMicros() {
    const auto start = Clock::now();
    const std::string id = "temp_" + std::to_string(++sent);
    runTask(sender->saveIntent(kChat, id, kText, account.userId));
    const ApiResult<Message> result =
        runTask(sender->send(kChat, builder, id, account.userId, kText));
    if (!result.isOk()) throw std::runtime_error("send failed: " + result.error()->message);
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  }
};

// Medians of two measurements taken in turns, so that both see the same state of a shared disk.
template <typename A, typename B>
std::pair<double, double> inTurns(A first, B second) {
  std::vector<double> a;
  std::vector<double> b;
  for (int run = 0; run < kRuns; ++run) {
    a.push_back(first());
    b.push_back(second());
  }
  return {medianMicros(a), medianMicros(b)};
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  test::TempKestDir dir;
  if (!dir.init()) return 1;
  // The process log prints every step to stdout, which is part of what a message costs in the
  // app and so stays in; it goes to /dev/null, and the results to the real stdout at the end.
  std::fflush(stdout);
  const int console = dup(STDOUT_FILENO);
  const int devNull = open("/dev/null", O_WRONLY);
  if (devNull >= 0) {
    dup2(devNull, STDOUT_FILENO);
    close(devNull);
  }

  auto settings = std::make_shared<KestStorage>("messenger_prefs", std::nullopt);
  double direct1 = 0;
  double direct1000 = 0;
  double refresh1000 = 0;
  {
    Account one(settings, 0, "me-1");
    one.holdSessions(1, 0);
    Account many(settings, 1, "me-1000");
    many.holdSessions(1, 999);
    std::tie(direct1, direct1000) =
        inTurns([&] { return directRoundMicros(one); }, [&] { return directRoundMicros(many); });
    refresh1000 = refreshMicros(many);
  }
  double send1 = 0;
  double send10 = 0;
  {
    Account one(settings, 2, "me-send-1");
    one.holdSessions(1, 0);
    Account ten(settings, 3, "me-send-10");
    ten.holdSessions(10, 0);
    Outbox toOne(one);
    Outbox toTen(ten);
    std::tie(send1, send10) =
        inTurns([&] { return toOne.sendMicros(); }, [&] { return toTen.sendMicros(); });
  }

  runTask(settings->close());
  std::fflush(stdout);
  if (console >= 0) {
    dup2(console, STDOUT_FILENO);
    close(console);
  }
  std::printf("direct message, 1 session:        %10.0f us\n", direct1);
  std::printf("direct message, 1000 sessions:    %10.0f us\n", direct1000);
  std::printf("refresh of 1000 unchanged sessions: %8.0f us\n", refresh1000);
  std::printf("durable send, 1 peer device:      %10.0f us\n", send1);
  std::printf("durable send, 10 peer devices:    %10.0f us\n", send10);
  std::printf("goal message_1000_sessions_vs_1: %.2f (limit 1.3)\n", direct1000 / direct1);
  std::printf("goal send_10_vs_1_device: %.2f (limit 2.5)\n", send10 / send1);
  return 0;
}
