#pragma once
// The encryption service over a real encrypted box on disk, with a clock the test moves and a
// REST layer answered from a script (each answer on a later turn of the event loop, as a real
// request's is). Sessions between two parties come from one real hybrid handshake.
//
// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/async/async.h"
#include "core/clock.h"
#include "core/encoding.h"
#include "core/log_service.h"
#include "crypto/app_ratchet.h"
#include "crypto/signer.h"
#include "crypto/sodium_provider.h"
#include "server/api_service.h"
#include "e2ee/e2ee_service.h"
#include "storage/kest_storage.h"
#include "storage/storage_service.h"
#include "storage/switchable_storage_backend.h"
#include "storage/temp_kest_dir.h"
#include "server/token_store.h"
#include "support/async_test.h"
#include "support/forwarding_box.h"
#include "support/ratchet_parties.h"

namespace varnel::test {

struct RestCall {
  std::string method;
  std::string path;
  QueryParams query;
  OrderedJson body;
};

// The secure box on disk, whose reads finish on a later turn of the event loop (as a box whose
// file is busy may), so that operations started together really interleave.
class YieldingDiskBox final : public test::ForwardingBox {
 public:
  using ForwardingBox::ForwardingBox;
  // Called at the start of every read, with its key; lets a test act while a read is under way.
  std::function<void(const std::string&)> onRead;

  Task<std::optional<std::string>> read(std::string key) override {
    if (onRead) onRead(key);
    co_await async::delay(0);
    co_return co_await inner().read(std::move(key));
  }
  Task<std::vector<std::string>> listKeys(std::string prefix) override {
    co_await async::delay(0);
    co_return co_await inner().listKeys(std::move(prefix));
  }
};

class ScriptedE2eeService final : public E2eeService {
 public:
  using E2eeService::E2eeService;

  // Every call so far, in order.
  std::vector<RestCall> calls;
  // The answer to a call; the default serves the own profile, accepts uploads and has no
  // bundle on the server.
  std::function<ApiResult<OrderedJson>(const RestCall&)> answer = defaultAnswer;

  static ApiResult<OrderedJson> defaultAnswer(const RestCall& call) {
    if (call.method == "GET" && call.path == "/api/v1/users/me") {
      return ApiOk<OrderedJson>{OrderedJson{{"id", "u1"}}, 200};
    }
    if (call.method == "POST") {
      return ApiOk<OrderedJson>{OrderedJson{{"status", "ok"}}, 200};
    }
    return ApiError{"Not found", 404, OrderedJson{{"message", "Not found"}}};
  }

  int count(const std::string& method, const std::string& pathSuffix) const {
    int n = 0;
    for (const auto& c : calls) {
      if (c.method == method && c.path.size() >= pathSuffix.size() &&
          c.path.compare(c.path.size() - pathSuffix.size(), pathSuffix.size(), pathSuffix) == 0) {
        ++n;
      }
    }
    return n;
  }

 protected:
  Task<ApiResult<OrderedJson>> restGet(std::string path, QueryParams query) override {
    RestCall call{"GET", std::move(path), std::move(query), nullptr};
    calls.push_back(call);
    co_await async::delay(0);
    co_return answer(call);
  }
  Task<ApiResult<OrderedJson>> restPost(std::string path, OrderedJson body) override {
    RestCall call{"POST", std::move(path), {}, std::move(body)};
    calls.push_back(call);
    co_await async::delay(0);
    co_return answer(call);
  }
};

// Count of log lines since the last clear that begin with prefix.
inline int logLines(const std::string& prefix, std::optional<LogLevel> level = std::nullopt) {
  int n = 0;
  for (const LogEntry& e : LogService::instance().logs()) {
    if (level && e.level != *level) continue;
    if (e.message.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

class E2eeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_dir.init());
    sodium->init();
    LogService::instance().clear();
    openStorage();
    signer->generateKeyPair();
    service = makeService();
    service->currentUserId = "u1";
  }

  void TearDown() override {
    service.reset();
    closeStorage();
  }

  // A storage service over the secure box on disk, signed in as u1.
  void openStorage() {
    box = std::make_shared<KestStorage>(StorageService::secureBoxName(0), boxKey);
    settings = std::make_shared<KestStorage>("messenger_prefs", std::nullopt);
    secure = std::make_shared<SwitchableStorageBackend>();
    diskBox = std::make_shared<YieldingDiskBox>(box);
    runTask(secure->attach(diskBox));
    storage = std::make_shared<StorageService>(settings, secure);
    storage->setCurrentUserId("u1");
    storage->setClock(clock);
  }
  void closeStorage() {
    if (!secure) return;
    runTask(secure->detach());
    runTask(settings->close());
    secure.reset();
  }

  std::unique_ptr<ScriptedE2eeService> makeService(std::shared_ptr<Signer> withSigner = nullptr) {
    return std::make_unique<ScriptedE2eeService>(api, withSigner ? withSigner : signer, sodium,
                                                 storage, clock);
  }

  // A live hybrid session of this account (identity `local`) with a peer device, and the
  // peer's side of it. The peer's identity key is returned through peerIdentity.
  struct SessionPair {
    std::shared_ptr<AppRatchet> mine;
    std::shared_ptr<AppRatchet> peer;
    Bytes peerIdentity;
  };
  SessionPair makeSessionPair(ByteView localIdentityPublic, ByteView localIdentitySecret) {
    RatchetParties p = runHandshake(*sodium, 7);
    // This account is the initiator.
    p.aliceId.publicKey.assign(localIdentityPublic.begin(), localIdentityPublic.end());
    p.aliceId.secretKey.assign(localIdentitySecret.begin(), localIdentitySecret.end());
    SessionPair pair{std::make_shared<AppRatchet>(*sodium, clock),
                     std::make_shared<AppRatchet>(*sodium, clock), p.bobId.publicKey};
    startRatchets(*sodium, p, *pair.mine, *pair.peer);
    return pair;
  }
  // A session set up under the service's identity, with the peer's ML-DSA key recorded.
  SessionPair makeSession(const std::string& pqKey = "peer-pq-key") {
    EXPECT_TRUE(service->identity());
    SessionPair pair =
        makeSessionPair(service->identity()->publicKey, service->identity()->secretKey);
    pair.mine->state()->remotePqPublicKey = pqKey;
    pair.mine->state()->isPostQuantum = true;
    return pair;
  }

  std::optional<std::string> storedValue(const std::string& key) {
    return runTask(storage->readKey(key));
  }

  TempKestDir m_dir;
  Bytes boxKey = Bytes(32, 0x42);
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<SodiumProvider> sodium = std::make_shared<SodiumProvider>();
  std::shared_ptr<Signer> signer = std::make_shared<Signer>();
  std::shared_ptr<ApiService> api =
      std::make_shared<ApiService>(std::make_shared<InMemoryTokenStore>());
  std::shared_ptr<KestStorage> box;
  std::shared_ptr<YieldingDiskBox> diskBox;
  std::shared_ptr<KestStorage> settings;
  std::shared_ptr<SwitchableStorageBackend> secure;
  std::shared_ptr<StorageService> storage;
  std::unique_ptr<ScriptedE2eeService> service;
};

}  // namespace varnel::test
