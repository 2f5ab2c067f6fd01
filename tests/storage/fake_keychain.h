#pragma once
// The keychain as the service tests see it: an in-memory stand-in for the host's secure storage
// service on the platform channel.
#include <map>
#include <string>
#include <vector>

#include "engine/channels.h"
#include "storage/secure_key_store.h"

namespace varnel::test {

// An in-memory keychain with two stores (data-protection and file-based) and switchable
// failures, answering on the platform channel like the host's service.
class FakeKeychain {
 public:
  std::map<std::string, std::string> dataProtection, file;
  bool dataProtectionMissingEntitlement = false;
  bool dataProtectionReadFails = false;
  bool fileReadFails = false;
  bool writeFails = false;
  bool deleteFails = false;
  bool presenceRefused = false;
  std::vector<std::string> calls;

  void install() {
    engine::ChannelRegistry::instance().setMethodHandler(
        SecureKeyStore::kChannel,
        [this](const std::string& method, const engine::Json& args) -> Task<engine::Json> {
          return Task<engine::Json>::fromValue(handle(method, args));
        });
  }

 private:
  engine::Json handle(const std::string& method, const engine::Json& args) {
    const bool isFile = args["options"]["keychain"] == "file";
    const std::string key = args["key"];
    calls.push_back(method + (isFile ? ":file:" : ":dp:") + key);
    if (!isFile && dataProtectionMissingEntitlement)
      throw engine::PlatformException("-34018", "A required entitlement isn't present.", -34018);
    if (args["options"]["userPresence"] == true && presenceRefused)
      throw engine::PlatformException("userCanceled", "User canceled the operation.");
    auto& store = isFile ? file : dataProtection;
    if (method == "read") {
      if ((isFile && fileReadFails) || (!isFile && dataProtectionReadFails))
        throw engine::PlatformException("-25308", "interaction not allowed");
      auto it = store.find(key);
      return it == store.end() ? engine::Json(nullptr) : engine::Json(it->second);
    }
    if (method == "write") {
      if (writeFails) throw engine::PlatformException("-25299", "duplicate item");
      store[key] = args["value"];
      return nullptr;
    }
    if (deleteFails) throw engine::PlatformException("-25300", "not found");
    store.erase(key);
    return nullptr;
  }
};

}  // namespace varnel::test
