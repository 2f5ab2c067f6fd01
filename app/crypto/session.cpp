/*
 * Turns the state of one ratchet session into its stored JSON and back, and wipes key bytes when a
 * state is overwritten or destroyed. Writing goes through toJson. Reading has two entrances:
 * fromJson throws on bad input, while tryFromJson first checks version and required fields, then
 * calls fromJson and turns an exception into a logged warning and nullopt. Only tryFromJson looks
 * at the stored version, so code that reads states which may be old must enter there.
 */
#include "crypto/session.h"

#include <algorithm>
#include <vector>

#include "core/errors.h"
#include "core/log_service.h"

namespace varnel {
namespace {

// An absent value stays nullopt, but text that is present must decode, so a broken optional field
// fails the whole load.
std::optional<Bytes> optBytes(const OrderedJson& map, const char* key) {
  auto text = optString(map, key);
  if (!text) return std::nullopt;
  return base64Decode(*text);
}

Bytes requireBytes(const OrderedJson& map, const char* key) {
  return base64Decode(requireString(map, key));
}

// Absent, null and wrongly typed values end in the same TypeError. The result refers into map,
// which must outlive it.
const OrderedJson& requireMap(const OrderedJson& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || !it->is_object()) {
    throw TypeError(std::string("\"") + key + "\" is not a JSON object");
  }
  return *it;
}

// The text an error shows in a log line. Our error types carry only fixed texts, names and
// lengths, never the bytes they refused, so a damaged stored key cannot reach the log this way.
std::string errorText(const std::exception& e) {
  // toString is not part of std::exception, so each own type is tried in turn before the general
  // fallback.
  if (auto* x = dynamic_cast<const FormatError*>(&e)) return x->toString();
  if (auto* x = dynamic_cast<const TypeError*>(&e)) return x->toString();
  if (auto* x = dynamic_cast<const RangeError*>(&e)) return x->toString();
  if (auto* x = dynamic_cast<const ArgumentError*>(&e)) return x->toString();
  if (auto* x = dynamic_cast<const StateError*>(&e)) return x->toString();
  // The library's what() can quote parts of the input, so a fixed text replaces it.
  if (dynamic_cast<const nlohmann::json::exception*>(&e)) return "JSON error";
  return e.what();
}

void dropped(const std::string& reason) {
  LogService::instance().w("SessionState.tryFromJson: " + reason);
}

}  // namespace

// One nonzero byte is enough: 31 zeros and a single 1 count as started. An empty key counts as not
// started, since any_of over an empty range is false.
bool ChainKey::isInitialized() const {
  return std::any_of(key.begin(), key.end(), [](uint8_t b) { return b != 0; });
}

// The key goes out as plain base64, so the result is as secret as the chain. A chain that has not
// started writes its zeros and reads back as not started.
OrderedJson ChainKey::toJson() const {
  OrderedJson j = OrderedJson::object();
  j["key"] = base64Encode(key);
  j["messageNumber"] = messageNumber;
  return j;
}

ChainKey ChainKey::fromJson(const OrderedJson& map) {
  requireObject(map, "chain key");
  ChainKey c;
  c.key = requireBytes(map, "key");
  c.messageNumber = storedMessageNumber(map, "messageNumber").value_or(0);
  return c;
}

// The old keys are wiped before the fields are replaced, because assignment may release a buffer
// with its bytes still in it. The self-check is needed for the same reason: without it the wipe
// would destroy the very keys to be copied. The fields are listed by hand, so a new member needs a
// line here and in the move assignment.
SessionState& SessionState::operator=(const SessionState& other) {
  if (this != &other) {
    wipeSecrets();
    rootKey = other.rootKey;
    version = other.version;
    sendingChain = other.sendingChain;
    receivingChain = other.receivingChain;
    dhSendPrivate = other.dhSendPrivate;
    dhSendPublic = other.dhSendPublic;
    dhReceivePublic = other.dhReceivePublic;
    previousMessageNumber = other.previousMessageNumber;
    skippedMessageKeys = other.skippedMessageKeys;
    x3dhEphemeralPublic = other.x3dhEphemeralPublic;
    kemCiphertext = other.kemCiphertext;
    usedOneTimePreKeyId = other.usedOneTimePreKeyId;
    isPostQuantum = other.isPostQuantum;
    remotePqPublicKey = other.remotePqPublicKey;
    remoteIdentityPublicKey = other.remoteIdentityPublicKey;
    localIdentityPublicKey = other.localIdentityPublicKey;
    sessionBindingKey = other.sessionBindingKey;
  }
  return *this;
}

// Wiping comes first because moving a buffer in drops the old one as it is. Plain numbers and
// flags are copied, so the source keeps them, and its optionals stay engaged with moved-from
// contents. The source can still be destroyed or assigned to.
SessionState& SessionState::operator=(SessionState&& other) noexcept {
  if (this != &other) {
    wipeSecrets();
    rootKey = std::move(other.rootKey);
    version = other.version;
    sendingChain = std::move(other.sendingChain);
    receivingChain = std::move(other.receivingChain);
    dhSendPrivate = std::move(other.dhSendPrivate);
    dhSendPublic = std::move(other.dhSendPublic);
    dhReceivePublic = std::move(other.dhReceivePublic);
    previousMessageNumber = other.previousMessageNumber;
    skippedMessageKeys = std::move(other.skippedMessageKeys);
    x3dhEphemeralPublic = std::move(other.x3dhEphemeralPublic);
    kemCiphertext = std::move(other.kemCiphertext);
    usedOneTimePreKeyId = other.usedOneTimePreKeyId;
    isPostQuantum = other.isPostQuantum;
    remotePqPublicKey = std::move(other.remotePqPublicKey);
    remoteIdentityPublicKey = std::move(other.remoteIdentityPublicKey);
    localIdentityPublicKey = std::move(other.localIdentityPublicKey);
    sessionBindingKey = std::move(other.sessionBindingKey);
  }
  return *this;
}

SessionState::~SessionState() { wipeSecrets(); }

// Covers the root key, both chain keys, the private DH key and the binding key. Public keys and
// handshake values stay as they are. A new secret byte field must be added here, since both
// assignments and the destructor rely on this list.
void SessionState::wipeSecrets() {
  secureWipe(rootKey);
  secureWipe(sendingChain.key);
  secureWipe(receivingChain.key);
  secureWipe(dhSendPrivate);
  if (sessionBindingKey) secureWipe(*sessionBindingKey);
}

// Unset optionals are left out, except remotePqPublicKey, which is written as null.
OrderedJson SessionState::toJson() const {
  OrderedJson j = OrderedJson::object();
  // Writes the constant and not the member, so the output passes the version check of tryFromJson
  // in the same build.
  j["version"] = kCurrentVersion;
  j["rootKey"] = base64Encode(rootKey);
  j["sendingChain"] = sendingChain.toJson();
  j["receivingChain"] = receivingChain.toJson();
  j["dhSendPrivate"] = base64Encode(dhSendPrivate);
  j["dhSendPublic"] = base64Encode(dhSendPublic);
  if (dhReceivePublic) j["dhReceivePublic"] = base64Encode(*dhReceivePublic);
  j["previousMessageNumber"] = previousMessageNumber;
  j["skippedMessageKeys"] = skippedMessageKeys.toJson();
  if (x3dhEphemeralPublic) j["x3dhEphemeralPublic"] = base64Encode(*x3dhEphemeralPublic);
  if (kemCiphertext) j["kemCiphertext"] = base64Encode(*kemCiphertext);
  j["isPostQuantum"] = isPostQuantum;
  // The value is base64 text already and is not encoded again. Both branches are OrderedJson
  // because the conditional needs one type.
  j["remotePqPublicKey"] = remotePqPublicKey ? OrderedJson(*remotePqPublicKey) : OrderedJson();
  if (usedOneTimePreKeyId) j["usedOneTimePreKeyId"] = *usedOneTimePreKeyId;
  j["remoteIdentityPublicKey"] = base64Encode(remoteIdentityPublicKey);
  j["localIdentityPublicKey"] = base64Encode(localIdentityPublicKey);
  if (sessionBindingKey) j["sessionBindingKey"] = base64Encode(*sessionBindingKey);
  return j;
}

// If a later field throws, the destructor of s wipes the keys read so far.
SessionState SessionState::fromJson(const OrderedJson& map, std::shared_ptr<const Clock> clock) {
  requireObject(map, "session state");
  SessionState s;
  s.rootKey = requireBytes(map, "rootKey");
  s.sendingChain = ChainKey::fromJson(requireMap(map, "sendingChain"));
  s.receivingChain = ChainKey::fromJson(requireMap(map, "receivingChain"));
  s.dhSendPrivate = requireBytes(map, "dhSendPrivate");
  s.dhSendPublic = requireBytes(map, "dhSendPublic");
  s.dhReceivePublic = optBytes(map, "dhReceivePublic");
  s.previousMessageNumber = storedMessageNumber(map, "previousMessageNumber").value_or(0);
  auto skipped = map.find("skippedMessageKeys");
  // Absent and null both give a store without keys. Either way the store gets the caller's clock
  // in place of the default one.
  if (skipped != map.end() && !skipped->is_null()) {
    s.skippedMessageKeys = SkippedMessageKeyStore::fromJson(*skipped, clock);
  } else {
    s.skippedMessageKeys = SkippedMessageKeyStore(clock);
  }
  s.x3dhEphemeralPublic = optBytes(map, "x3dhEphemeralPublic");
  s.kemCiphertext = optBytes(map, "kemCiphertext");
  s.isPostQuantum = optBool(map, "isPostQuantum").value_or(false);
  s.remotePqPublicKey = optString(map, "remotePqPublicKey");
  s.usedOneTimePreKeyId = optInt(map, "usedOneTimePreKeyId");
  s.remoteIdentityPublicKey = requireBytes(map, "remoteIdentityPublicKey");
  s.localIdentityPublicKey = requireBytes(map, "localIdentityPublicKey");
  s.sessionBindingKey = optBytes(map, "sessionBindingKey");
  // The stored number is not carried over: input with version 3 comes out as 5.
  s.version = kCurrentVersion;
  return s;
}

std::optional<SessionState> SessionState::tryFromJson(const OrderedJson& map,
                                                      std::shared_ptr<const Clock> clock) {
  const char* kSuffix = " – Session wird verworfen";
  try {
    requireObject(map, "session state");
    // A missing version reads as 0, which differs from 5, so such a state is dropped just like one
    // with version 4.
    const int64_t stored = optInt(map, "version").value_or(0);
    if (stored != kCurrentVersion) {
      dropped("Version-Mismatch (stored=" + std::to_string(stored) +
              ", current=" + std::to_string(kCurrentVersion) +
              ") – Session wird verworfen (Clean-Slate für Re-Establish)");
      return std::nullopt;
    }
    // These seven are the keys fromJson demands. One left out here would still fail there, but the
    // log would show a general parse error and not the missing name.
    static const char* const kRequired[] = {"rootKey",       "sendingChain",
                                            "receivingChain", "dhSendPrivate",
                                            "dhSendPublic",   "remoteIdentityPublicKey",
                                            "localIdentityPublicKey"};
    std::string missing;
    for (const char* key : kRequired) {
      auto it = map.find(key);
      // Null counts as missing. The loop runs to the end so one warning names every gap, for
      // example "rootKey, dhSendPublic".
      if (it == map.end() || it->is_null()) {
        if (!missing.empty()) missing += ", ";
        missing += key;
      }
    }
    if (!missing.empty()) {
      dropped("Pflichtfelder fehlen: " + missing + kSuffix);
      return std::nullopt;
    }
    const OrderedJson& root = map.at("rootKey");
    // Only the JSON type name is logged, never the value, which may be key material.
    if (!root.is_string()) {
      dropped(std::string("rootKey ist kein String (") + root.type_name() + ")" + kSuffix);
      return std::nullopt;
    }
    for (const char* chain : {"sendingChain", "receivingChain"}) {
      const OrderedJson& value = map.at(chain);
      if (!value.is_object()) {
        dropped(std::string(chain) + " ist kein Map (" + value.type_name() + ")" + kSuffix);
        return std::nullopt;
      }
    }
    // Called inside the try block so that bad base64 or a wrong type deeper down also ends as
    // nullopt.
    return fromJson(map, std::move(clock));
  } catch (const std::exception& e) {
    dropped("Exception beim Parsen: " + errorText(e) + kSuffix);
    return std::nullopt;
  } catch (...) {
    // Reached by thrown objects that do not derive from std::exception and so have no text to
    // show.
    dropped(std::string("Exception beim Parsen: unknown error") + kSuffix);
    return std::nullopt;
  }
}

}  // namespace varnel
