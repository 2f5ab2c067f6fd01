/*
 * Serves read, write and delete on the secure storage channel. The arguments are parsed into a
 * Request, whose fileBased flag picks the file keychain, called directly, or the Secret Service,
 * awaited as a task. Failures of the file keychain are turned into PlatformException, and a
 * missing entry is answered with null.
 */
#include "host/services/keychain_store.h"

#include <sodium.h>

#include "engine/channel_names.h"
#include "host/services/service_support.h"

namespace varnel::host {

namespace {

struct Request {
  std::string account;
  std::string service = kDefaultKeychainService;
  bool fileBased = false;
  bool userPresence = false;
};

// Missing or null options keep the defaults, while a wrong type or an unknown keychain is refused
// instead of ignored. With {"key": "k", "options": {"keychain": "file"}} the result is account
// "k", the default service and fileBased true.
Request parse(const Json& args) {
  Request r;
  r.account = requireString(args, "key");
  if (!args.contains("options") || args["options"].is_null()) return r;
  const Json& o = args["options"];
  if (!o.is_object()) throw PlatformException("invalidArguments", "Argument options must be a map");
  if (o.contains("service") && !o["service"].is_null()) r.service = requireString(o, "service");
  if (o.contains("keychain") && !o["keychain"].is_null()) {
    const std::string keychain = requireString(o, "keychain");
    if (keychain == "file") {
      r.fileBased = true;
    } else if (keychain != "dataProtection") {
      throw PlatformException("invalidArguments", "Unknown keychain: " + keychain);
    }
  }
  if (o.contains("userPresence") && !o["userPresence"].is_null()) {
    if (!o["userPresence"].is_boolean()) {
      throw PlatformException("invalidArguments", "Option userPresence must be true or false");
    }
    r.userPresence = o["userPresence"].get<bool>();
  }
  return r;
}

PlatformException fileError(const FileKeychainError& e) {
  return PlatformException("fileKeychainError", e.what());
}

}  // namespace

Task<Json> KeychainStore::handle(const std::string& method, const Json& args) {
  // Tested before the arguments are parsed, so an unknown method is reported as unimplemented even
  // when its arguments are malformed.
  if (method != "read" && method != "write" && method != "delete") {
    throwUnimplemented(engine::channels::kSecureStorage, method);
  }
  const Request r = parse(args);
  // Deleting needs no check: it can only take a value away.
  if (r.userPresence && method != "delete") {
    throw PlatformException("userPresenceUnavailable",
                            "This system offers no user-presence check for keychain entries");
  }
  if (method == "read") {
    std::optional<std::string> value;
    if (r.fileBased) {
      try {
        value = m_file.read(r.service, r.account);
      } catch (const FileKeychainError& e) {
        throw fileError(e);
      }
    } else {
      value = co_await m_secretService.read(r.service, r.account);
    }
    if (!value) co_return nullptr;
    // The reply has to be filled before the wipe, which zeroes the value in place.
    Json reply = *value;
    sodium_memzero(value->data(), value->size());
    co_return reply;
  }
  if (method == "write") {
    std::string value = requireString(args, "value", true);
    if (r.fileBased) {
      try {
        m_file.write(r.service, r.account, value);
      } catch (const FileKeychainError& e) {
        // The value is wiped on the failing path as well as after success.
        sodium_memzero(value.data(), value.size());
        throw fileError(e);
      }
      sodium_memzero(value.data(), value.size());
    } else {
      co_await m_secretService.write(r.service, r.account, std::move(value));
    }
    co_return nullptr;
  }
  if (r.fileBased) {
    try {
      m_file.remove(r.service, r.account);
    } catch (const FileKeychainError& e) {
      throw fileError(e);
    }
  } else {
    co_await m_secretService.remove(r.service, r.account);
  }
  co_return nullptr;
}

void registerKeychainStore(engine::PluginRegistrar& registrar,
                           std::shared_ptr<KeychainStore> store) {
  // Without a store from the caller, one with the default paths is made. The handler's copy of the
  // pointer keeps it alive as long as the handler exists.
  if (!store) store = std::make_shared<KeychainStore>();
  registrar.addMethodChannel(
      engine::channels::kSecureStorage,
      [store](const std::string& method, const Json& args) { return store->handle(method, args); });
}

}  // namespace varnel::host
