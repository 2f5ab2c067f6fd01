// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include "storage/secure_key_store.h"

#include "core/log_service.h"
#include "kest/kest.h"

namespace varnel {

namespace {

// Built on first use and returned by reference, so setKeyGenerator replaces the generator for the
// whole process. resetForTesting leaves a replaced generator in place.
std::function<Bytes()>& keyGenerator() {
  static std::function<Bytes()> gen = [] { return kest::Kest().generateSecureKey(); };
  return gen;
}

LogService& logger() { return LogService::instance(); }

}  // namespace

// The prompt texts are sent only along with userPresence. Accessibility and synchronizable are
// fixed, so no caller can ask for an entry that leaves this device.
engine::Json KeychainOptions::toJson() const {
  engine::Json j;
  j["service"] = SecureKeyStore::kServiceName;
  j["keychain"] = fileBased ? "file" : "dataProtection";
  j["accessibility"] = "afterFirstUnlockThisDeviceOnly";
  j["synchronizable"] = false;
  j["userPresence"] = userPresence;
  if (userPresence) {
    j["promptTitle"] = SecureKeyStore::kPromptTitle;
    j["promptSubtitle"] = SecureKeyStore::kPromptSubtitle;
  }
  return j;
}

// Rethrows to recover the error's type. A PlatformException with details reads
// "PlatformException(code, message, details)", without details "PlatformException(code, message)".
// A null pointer and a type outside std::exception both give "unknown error".
std::string describeError(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const engine::PlatformException& e) {
    std::string s = "PlatformException(" + e.code() + ", " + e.message();
    if (!e.details().is_null()) s += ", " + e.details().dump();
    return s + ")";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown error";
}

void SecureKeyStore::setKeyGenerator(std::function<Bytes()> generator) {
  keyGenerator() = std::move(generator);
}

void SecureKeyStore::resetForTesting() {
  s_useFileKeychain = false;
  s_warnedMissingEntitlement = false;
}

// The status counts whether the details carry it as an integer or as the same number in decimal
// text. Any other details, any other exception type and a null pointer give false.
bool SecureKeyStore::isMissingEntitlement(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const engine::PlatformException& e) {
    const auto& d = e.details();
    return (d.is_number_integer() && d.get<int64_t>() == kMissingEntitlementStatus) ||
           (d.is_string() && d.get<std::string>() == std::to_string(kMissingEntitlementStatus));
  } catch (...) {
  }
  return false;
}

// The switch to the file keychain is set on each call, but the message is logged once per process,
// until resetForTesting clears the mark.
void SecureKeyStore::noteMissingEntitlement() {
  s_useFileKeychain = true;
  if (s_warnedMissingEntitlement) return;
  s_warnedMissingEntitlement = true;
#if defined(__APPLE__)
  // On macOS the refusal means a build without a team id: a warning for whoever ships it.
  logger().w(
      "[SecureKeyStore] Data-Protection-Keychain nicht zugänglich (errSecMissingEntitlement, "
      "OSStatus -34018) – dieser Build ist nicht mit einer Team-ID signiert. Weiche auf den "
      "dateibasierten Keychain aus. Schlägt auch der fehl, ist die App-Sandbox aktiv: Ohne "
      "Provisioning-Profil gibt es dann gar keine Keychain-Zugriffsgruppe (siehe "
      "macos/Runner/*.entitlements).");
#else
  // Elsewhere the host answers the same status when the desktop runs no Secret Service, an
  // ordinary set-up rather than a fault of the build: the program's own file keychain is the
  // store then, and the log only names it.
  logger().i(
      "[SecureKeyStore] Kein Secret Service erreichbar – weiche auf den dateibasierten "
      "Schlüsselspeicher des Programms aus (~/.local/share/varnel/keychain)");
#endif
}

// No entry gives nullopt, while an entry with empty text comes back as an empty string, so callers
// test for both.
Task<std::optional<std::string>> SecureKeyStore::read(std::string account,
                                                      KeychainOptions options) {
  engine::Json args{{"key", account}, {"options", options.toJson()}};
  engine::Json reply = co_await engine::MethodChannel(kChannel).invoke("read", args);
  // Moved out, not copied: a copy of a key's text would stay behind unwiped.
  if (reply.is_string()) co_return std::move(reply.get_ref<std::string&>());
  if (reply.is_null()) co_return std::nullopt;
  throw engine::PlatformException("invalid-reply", "keychain answered a non-text value");
}

// Takes its own copy of the value and wipes what it holds of it; the caller's string stays the
// caller's to wipe.
Task<void> SecureKeyStore::write(std::string account, std::string value, KeychainOptions options) {
  engine::Json args{{"key", account}, {"value", std::move(value)}, {"options", options.toJson()}};
  secureWipe(value);
  // Held back until the text inside args is wiped, so that a failed call leaves it behind no more
  // than a successful one.
  std::exception_ptr failure;
  try {
    co_await engine::MethodChannel(kChannel).invoke("write", args);
  } catch (...) {
    failure = std::current_exception();
  }
  secureWipe(args["value"].get_ref<std::string&>());
  if (failure) std::rethrow_exception(failure);
}

Task<void> SecureKeyStore::remove(std::string account, KeychainOptions options) {
  engine::Json args{{"key", account}, {"options", options.toJson()}};
  co_await engine::MethodChannel(kChannel).invoke("delete", args);
}

// Asks the platform keychain, then the file one. A 32-byte entry is ready, a malformed one is
// lost, and a keychain that fails to answer is unavailable. With no entry at all, hasExistingData
// decides: a new key is made only when there is no data yet that would need the old one.
Task<KestKeyResult> SecureKeyStore::resolveKestKey(bool hasExistingData) {
  std::optional<std::string> found;
  // Kept for use after the try block, because C++ allows no co_await inside a catch handler and
  // the file keychain may still have to be asked.
  std::exception_ptr readError;
  try {
    found = co_await read(kKestKeyAccount, keyStoreOptions(false));
  } catch (...) {
    readError = std::current_exception();
  }
  // Set when the platform keychain did not answer at all (not entitled, or on Linux no Secret
  // Service on the bus): the key may still be there, so its absence proves nothing.
  std::string unreachable;
  if (readError) {
    // The entry may exist although it could not be read. Going on could end in a new key written
    // under the same account, so the search stops here.
    if (!isMissingEntitlement(readError)) {
      std::string err = describeError(readError);
      logger().e("[SecureKeyStore] Keystore nicht lesbar: " + err);
      co_return KestKeyUnavailable{"Keystore nicht lesbar: " + err};
    }
    // Never empty here: only a PlatformException passes the test above, and its description starts
    // with that name. A non-empty text can therefore serve as the flag further down.
    unreachable = describeError(readError);
    noteMissingEntitlement();
  }

  // An empty entry counts as none. The file keychain is asked even when the platform one answered
  // normally, since a key stored during a fallback lies there.
  if (!found || found->empty()) {
    found.reset();
    std::exception_ptr fileError;
    std::optional<std::string> fromFile;
    try {
      fromFile = co_await read(kKestKeyAccount, keyStoreOptions(true));
    } catch (...) {
      fileError = std::current_exception();
    }
    if (fileError) {
      // A failed file read ends the search only when the file keychain is the store in use, be it
      // through the refusal above or an earlier call.
      if (s_useFileKeychain) {
        std::string err = describeError(fileError);
        logger().e("[SecureKeyStore] Keystore nicht lesbar: " + err);
        co_return KestKeyUnavailable{"Keystore nicht lesbar: " + err};
      }
    } else if (fromFile && !fromFile->empty()) {
      // Remembers where the key lies; a failed file read in a later call then counts as
      // unavailable.
      s_useFileKeychain = true;
      logger().i("[SecureKeyStore] Schlüssel im dateibasierten Keychain gefunden");
      found = std::move(fromFile);
    }
  }

  if (found) {
    // A malformed entry is lost rather than unavailable, because a retry would read the same text.
    // Valid Base64 is not enough: an entry that decodes to 16 bytes ends as "(16 statt 32)".
    std::optional<Bytes> key;
    try {
      key = base64Decode(*found);
    } catch (const std::exception& e) {
      secureWipe(*found);
      co_return KestKeyLost{std::string("Keystore-Eintrag ist kein gültiges Base64 (") + e.what() +
                            ")"};
    }
    secureWipe(*found);
    if (key->size() == 32) {
      logger().d("[SecureKeyStore] Kest-Schlüssel aus Keystore geladen");
      co_return KestKeyReady{std::move(*key)};
    }
    // Taken before the wipe, so the message does not depend on what the wipe leaves of the vector.
    size_t n = key->size();
    secureWipe(*key);
    co_return KestKeyLost{"Keystore-Eintrag hat unerwartete Länge (" + std::to_string(n) +
                          " statt 32)"};
  }

  if (hasExistingData && !unreachable.empty()) {
    // A keyring that is not up yet must not look like a lost key: the data and its key are
    // likely intact. The switch is undone so that a retry asks the platform keychain afresh.
    s_useFileKeychain = false;
    logger().e("[SecureKeyStore] Keystore nicht lesbar: " + unreachable);
    co_return KestKeyUnavailable{"Keystore nicht lesbar: " + unreachable};
  }
  // The platform keychain did answer here and holds no key. A new key could not open the existing
  // box, so none is generated.
  if (hasExistingData) {
    logger().e(
        "[SecureKeyStore] Kein Keystore-Eintrag, aber eine vorhandene Box – lokale Daten sind "
        "nicht mehr entschlüsselbar");
    co_return KestKeyLost{"Kein Schlüssel im Keystore, aber lokale Daten vorhanden"};
  }

  // The key is handed out only once it is stored. Otherwise a box could be written under a key
  // that is gone at the next start.
  std::exception_ptr storeError;
  Bytes key;
  std::string encoded;
  try {
    key = keyGenerator()();
    encoded = base64Encode(key);
    // Each call of the lambda copies the text into write, which wipes only that copy, so a further
    // attempt with other options still has the full text.
    co_await withKeychainFallback<void>(
        [&encoded](KeychainOptions o) -> Task<void> { return write(kKestKeyAccount, encoded, o); });
  } catch (...) {
    storeError = std::current_exception();
  }
  secureWipe(encoded);
  if (storeError) {
    secureWipe(key);
    std::string err = describeError(storeError);
    logger().e("[SecureKeyStore] Schlüssel konnte nicht abgelegt werden: " + err);
    co_return KestKeyUnavailable{"Keystore nicht beschreibbar: " + err};
  }
  logger().i("[SecureKeyStore] Erstinstallation – neuer Kest-Schlüssel erzeugt");
  co_return KestKeyReady{std::move(key)};
}

// Reports failure as false instead of throwing. Both the key passed in and its Base64 text are
// wiped either way.
Task<bool> SecureKeyStore::cacheBoxKeyBehindBiometrics(Bytes key) {
  std::string encoded = base64Encode(key);
  secureWipe(key);
  std::exception_ptr failure;
  try {
    co_await write(kVaultBoxKeyAccount, encoded, userPresenceOptions());
  } catch (...) {
    failure = std::current_exception();
  }
  secureWipe(encoded);
  if (failure) {
    logger().w("[SecureKeyStore] Biometrische Hinterlegung fehlgeschlagen: " +
               describeError(failure));
    co_return false;
  }
  logger().i("[SecureKeyStore] Box-Schlüssel biometrisch hinterlegt");
  co_return true;
}

// No entry, an unusable one and a failed read all give nullopt, so the caller cannot tell them
// apart. Only an entry of the wrong length is deleted; after a failed read or invalid Base64 it
// stays.
Task<std::optional<Bytes>> SecureKeyStore::readBoxKeyWithBiometrics() {
  std::exception_ptr failure;
  bool wrongLength = false;
  std::optional<std::string> value;
  try {
    value = co_await read(kVaultBoxKeyAccount, userPresenceOptions());
    if (!value || value->empty()) co_return std::nullopt;
    Bytes key = base64Decode(*value);
    secureWipe(*value);
    if (key.size() == 32) co_return key;
    secureWipe(key);
    wrongLength = true;
  } catch (...) {
    failure = std::current_exception();
  }
  // Covers the path where decoding threw before the wipe inside the try block was reached.
  if (value) secureWipe(*value);
  if (wrongLength) {
    logger().w(
        "[SecureKeyStore] Zwischengespeicherter Schlüssel hat unerwartete Länge – wird verworfen");
    co_await clearCachedBoxKey();
    co_return std::nullopt;
  }
  logger().w("[SecureKeyStore] Biometrisches Lesen fehlgeschlagen: " + describeError(failure));
  co_return std::nullopt;
}

// A failure is logged and not passed on, so a normal return does not prove that the entry is gone.
Task<void> SecureKeyStore::clearCachedBoxKey() {
  std::exception_ptr failure;
  try {
    co_await remove(kVaultBoxKeyAccount, userPresenceOptions());
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    logger().w("[SecureKeyStore] Zwischenspeicher nicht löschbar: " + describeError(failure));
  }
}

}  // namespace varnel
