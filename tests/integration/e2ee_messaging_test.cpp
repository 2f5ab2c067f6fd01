// Direct messages and call signals between two accounts with two devices each, every device a
// full installation (its own boxes on disk, tokens, ML-DSA key and encryption service) talking
// to the test server over TLS: A1 writes, A2 is A's other device, B1 and B2 are B's devices.
//
// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include "integration/support/e2ee_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "integration/support/server_fixture.h"
#include "service/temp_kest_dir.h"
#include "support/async_test.h"

using namespace varnel;
using varnel::test::E2eeClient;
using varnel::test::runTask;

namespace {

class E2eeMessagingTest : public varnel::test::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    ASSERT_TRUE(m_dir.init());
    m_server->state().createUser("alice@example.org", kPassword);
    m_server->state().createUser("bob@example.org", kPassword);
    // Registration order makes A1 and B1 the primary devices.
    a1 = makeClient("a1", "alice@example.org");
    b1 = makeClient("b1", "bob@example.org");
    a2 = makeClient("a2", "alice@example.org");
    b2 = makeClient("b2", "bob@example.org");
  }

  void TearDown() override {
    a1.reset();
    a2.reset();
    b1.reset();
    b2.reset();
    ServerTest::TearDown();
  }

  std::unique_ptr<E2eeClient> makeClient(const std::string& name, const std::string& email) {
    varnel::test::E2eeClientOptions options;
    options.name = name;
    options.email = email;
    options.password = kPassword;
    options.baseUrl = m_server->baseUrl();
    options.apiOptions = trustingOptions();
    options.clock = m_clock;
    auto client = std::make_unique<E2eeClient>(std::move(options));
    client->start();
    return client;
  }

  std::vector<E2eeClient*> all() { return {a1.get(), a2.get(), b1.get(), b2.get()}; }

  // `who` records `peer`'s keys as the user confirmed them (verified) or as first seen.
  void pin(E2eeClient& who, const E2eeClient& peer, bool verified = true) {
    runTask(who.storage().saveTrustedIdentity(peer.userId(), peer.deviceId(),
                                              peer.identityKeyBase64(), peer.pqPublicKeyBase64(),
                                              verified));
  }
  // Every device has verified every other one.
  void verifyEveryone() {
    for (E2eeClient* who : all()) {
      for (E2eeClient* peer : all()) {
        if (who != peer) pin(*who, *peer);
      }
    }
  }

  static constexpr const char* kPassword = "pa55word-long";

  varnel::test::TempKestDir m_dir;
  std::unique_ptr<E2eeClient> a1, a2, b1, b2;
};

}  // namespace

TEST_F(E2eeMessagingTest, EveryDeviceOfBothAccountsIsListedWithItsOwnBundle) {
  EXPECT_EQ(a1->userId(), a2->userId());
  EXPECT_EQ(b1->userId(), b2->userId());
  EXPECT_NE(a1->userId(), b1->userId());
  // The peer's view of each account: both devices, the first registered first.
  EXPECT_EQ(runTask(b2->e2ee().remoteDeviceIds(a1->userId(), true)),
            (std::vector<std::string>{a1->deviceId(), a2->deviceId()}));
  EXPECT_EQ(runTask(a2->e2ee().remoteDeviceIds(b1->userId(), true)),
            (std::vector<std::string>{b1->deviceId(), b2->deviceId()}));
  for (E2eeClient* device : all()) {
    SCOPED_TRACE(device->name());
    const auto bundle = runTask(a1->e2ee().fetchKeyBundle(device->userId(), device->deviceId(), false));
    ASSERT_TRUE(bundle.isOk()) << bundle.error()->message;
    EXPECT_EQ(bundle.ok()->data["identity_key"], device->identityKeyBase64());
    EXPECT_EQ(bundle.ok()->data["pq_public_key"], device->pqPublicKeyBase64());
    EXPECT_EQ(bundle.ok()->data["available_pre_keys"], 100);
    // Each device holds its own account's record of itself, verified.
    const auto own = runTask(device->storage().loadTrustedIdentity(device->userId(), device->deviceId()));
    ASSERT_TRUE(own);
    EXPECT_EQ((*own)["verified"], true);
    EXPECT_EQ((*own)["pqPublicKey"], device->pqPublicKeyBase64());
  }
}
