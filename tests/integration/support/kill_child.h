#pragma once
// The two halves of the SIGKILL campaigns. The child is one installation of Alice's device, run
// as a child process of the test program with its boxes on disk, real encryption and the
// parent's test server over TLS; it reports where it is in lines with a prefix of its own. The
// parent starts it, reads those lines while its event loop keeps the test server answering, and
// kills it where the campaign says.
//
// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include <QProcess>
#include <QTemporaryDir>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "crypto/signer.h"
#include "crypto/sodium_provider.h"
#include "e2ee/e2ee_service.h"
#include "integration/support/e2ee_client.h"
#include "integration/support/server_fixture.h"
#include "server/api_service.h"
#include "server/device_identity_service.h"
#include "storage/kest_storage.h"
#include "storage/storage_service.h"
#include "storage/switchable_storage_backend.h"
#include "storage/temp_kest_dir.h"

namespace varnel::test {

// What a campaign's child and parent agree on.
struct KillChildProgram {
  const char* configEnv;  // the variable that hands the child its configuration
  const char* testName;   // the test case that is the child's body
  const char* linePrefix; // marks the child's report lines on its stdout
};

// One report line of the child, written at once (the parent reads it even after a SIGKILL).
void childSay(const KillChildProgram& program, const std::string& line);

// Alice's device inside the child, built as the app builds it: logged in, its settings and
// secure boxes on disk, the stored signing key (or a new one) and the encryption service
// started. The secure box takes a key of 32 times `boxKeyByte`.
struct ChildInstallation {
  ChildInstallation(const OrderedJson& config, uint8_t boxKeyByte);

  std::string text(const char* key) const { return config.at(key).get<std::string>(); }
  // Registers the device through `devices`, publishes its bundle, and pins and verifies the
  // peer's device that the configuration names. This device's id.
  std::string registerAndVerifyPeer(DeviceIdentityService& devices);

  OrderedJson config;
  std::shared_ptr<SodiumProvider> sodium = std::make_shared<SodiumProvider>();
  std::shared_ptr<Signer> signer = std::make_shared<Signer>();
  std::shared_ptr<ApiService> api;
  std::string me;
  std::shared_ptr<KestStorage> settings;
  std::shared_ptr<KestStorage> box;
  std::shared_ptr<SwitchableStorageBackend> secure;
  std::shared_ptr<StorageService> storage;
  std::shared_ptr<E2eeService> e2ee;
};

// The child process as the parent sees it.
class KillChild {
 public:
  KillChild(const KillChildProgram& program, const OrderedJson& config);
  ~KillChild();

  // The text after "<prefix>" of the first such line, spinning the event loop until it comes;
  // none when the child ended first.
  std::optional<std::string> waitFor(const std::string& prefix, int timeoutMs = 120000);
  // Lets the event loop run for ms milliseconds, collecting output.
  void runFor(int ms);
  // Every line's text after "<prefix>", in order.
  std::vector<std::string> all(const std::string& prefix);
  void sigkill();
  bool finishedCleanly();
  std::string transcript();

 private:
  void readOutput();
  std::optional<std::string> find(const std::string& prefix) const;

  std::string m_linePrefix;
  QProcess m_process;
  std::string m_raw;
  std::vector<std::string> m_lines;
};

// The parent's side shared by the campaigns: Alice and Bob as users, Bob's device in this
// process, a folder for the child's data with the test CA, and the child's base configuration.
class KillCampaignTest : public ServerTest {
 protected:
  KillCampaignTest(KillChildProgram program, std::string bobDeviceName)
      : m_program(program), m_bobDeviceName(std::move(bobDeviceName)) {}

  void SetUp() override;
  void TearDown() override;

  OrderedJson config(const std::string& mode) const;
  // Runs the child once to register Alice's device, then has Bob verify it.
  void setUpChild();

  KillChildProgram m_program;
  std::string m_bobDeviceName;
  TempKestDir m_parentDir;
  QTemporaryDir m_childDir;
  std::unique_ptr<E2eeClient> bob;
  std::string m_alice;
  std::string m_aliceDevice;
  OrderedJson m_base;
};

inline constexpr const char* kKillCampaignPassword = "pa55word-long";

}  // namespace varnel::test
