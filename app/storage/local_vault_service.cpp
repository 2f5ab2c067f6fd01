// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include "kest/kest.h"

#include "storage/local_vault_service.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/errors.h"
#include "core/json.h"
#include "core/log_service.h"
#include "core/labels.h"
#include "crypto/sodium_provider.h"
#include "storage/secure_key_store.h"
#include "storage/storage_service.h"

namespace varnel {

namespace {

namespace sk = settings_key;

LogService& logger() { return LogService::instance(); }

// Code points of valid UTF-8: every byte that does not continue a sequence starts one.
int64_t codePointCount(std::string_view text) {
  int64_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

class EngineBox final : public VaultBoxStore::Box {
 public:
  explicit EngineBox(std::shared_ptr<kest::BoxImpl<std::string>> box) : m_box(std::move(box)) {}
  // A box left open by a failed walk would keep its lock until the process ends.
  ~EngineBox() override {
    try {
      close();
    } catch (const std::exception& e) {
      logger().w(std::string("[Vault] Box nicht schließbar: ") + e.what());
    }
  }

  std::vector<kest::Key> keys() const override {
    std::vector<kest::Key> out;
    for (const auto& key : m_box->keys()) out.push_back(key);
    return out;
  }
  std::optional<std::string> get(const kest::Key& key) const override { return m_box->get(key); }
  void put(kest::Key key, std::string value) override {
    std::vector<std::pair<kest::Key, std::string>> entry;
    entry.emplace_back(std::move(key), std::move(value));
    m_box->putAll(std::move(entry));
  }
  void clear() override { m_box->clear(); }
  void flush() override { m_box->flush(); }
  void close() override {
    if (m_box->isOpen()) m_box->close();
  }

 private:
  std::shared_ptr<kest::BoxImpl<std::string>> m_box;
};

class EngineBoxStore final : public VaultBoxStore {
 public:
  std::unique_ptr<Box> open(const std::string& name, ByteView key, bool crashRecovery) override {
    auto cipher = std::make_shared<kest::KestAesCipher>(key);
    return std::make_unique<EngineBox>(
        kest::Kest().openBox<std::string>(name, std::move(cipher), crashRecovery));
  }
  bool exists(const std::string& name) override { return kest::Kest().boxExists(name); }
  void deleteFromDisk(const std::string& name) override { kest::Kest().deleteBoxFromDisk(name); }
};

void closeQuietly(std::unique_ptr<VaultBoxStore::Box>& box) {
  if (!box) return;
  try {
    box->close();
  } catch (const std::exception& e) {
    logger().w(std::string("[Vault] Box nicht schließbar: ") + e.what());
  }
  box.reset();
}

}  // namespace

std::shared_ptr<VaultBoxStore> VaultBoxStore::engine() {
  return std::make_shared<EngineBoxStore>();
}

LocalVaultService::PassphraseData::~PassphraseData() { secureWipe(boxKey); }

LocalVaultService::LocalVaultService(std::shared_ptr<BoxStorage> settingsStore,
                                     std::shared_ptr<SodiumProvider> sodium,
                                     std::shared_ptr<SwitchableStorageBackend> secureStore,
                                     Bytes keystoreKey, std::shared_ptr<Clock> clock,
                                     std::shared_ptr<VaultBoxStore> boxes)
    : m_settingsStore(std::move(settingsStore)),
      m_sodium(std::move(sodium)),
      m_secureStore(std::move(secureStore)),
      m_keystoreKey(std::move(keystoreKey)),
      m_clock(std::move(clock)),
      m_boxes(std::move(boxes)) {
  RangeError::checkLength(m_keystoreKey.size(), 32, "keystoreKey");
}

LocalVaultService::~LocalVaultService() {
  secureWipe(m_keystoreKey);
  dropCurrentBoxKey();
}

void LocalVaultService::dropCurrentBoxKey() {
  if (m_currentBoxKey) secureWipe(*m_currentBoxKey);
  m_currentBoxKey.reset();
}

// --- Settings

namespace {

// The settings a switch may change; only these are ever read through a pending switch record.
bool isSwitchedSetting(std::string_view name) {
  for (const char* n : {sk::kSecureBoxGeneration, sk::kVaultSalt, sk::kVaultVerifierNonce,
                        sk::kVaultVerifier, sk::kVaultLastVerified, sk::kVaultBiometricArmed}) {
    if (name == n) return true;
  }
  return false;
}

}  // namespace

Task<std::optional<LocalVaultService::SettingChanges>> LocalVaultService::pendingSwitch() {
  auto stored = co_await m_settingsStore->read(StorageService::settingsKey(kSwitchSetting));
  if (!stored) co_return std::nullopt;
  // The record is written in one frame, so a damaged one can only come from outside; it is
  // ignored and the separate settings count.
  auto record = tryParseJson(*stored);
  SettingChanges changes;
  bool valid = record && record->is_object();
  if (valid) {
    auto version = record->find("version");
    valid = version != record->end() && version->is_number_integer() && *version == 1;
  }
  if (valid) {
    auto members = record->find("changes");
    valid = members != record->end() && members->is_object();
    if (valid) {
      for (auto it = members->begin(); it != members->end() && valid; ++it) {
        if (!isSwitchedSetting(it.key())) {
          valid = false;
        } else if (it.value().is_string()) {
          changes[it.key()] = it.value().get<std::string>();
        } else if (it.value().is_null()) {
          changes[it.key()] = std::nullopt;
        } else {
          valid = false;
        }
      }
    }
  }
  if (!valid) {
    logger().w("[Vault] Unlesbarer Umschaltsatz ignoriert");
    co_return std::nullopt;
  }
  co_return changes;
}

Task<void> LocalVaultService::settlePendingSwitch() {
  auto pending = co_await pendingSwitch();
  if (!pending) co_return;
  for (const auto& [name, value] : *pending) {
    if (value) {
      co_await m_settingsStore->write(StorageService::settingsKey(name), *value);
    } else {
      co_await m_settingsStore->remove(StorageService::settingsKey(name));
    }
  }
  // The separate settings must be on disk before the record that stands in for them goes.
  co_await m_settingsStore->flush();
  co_await m_settingsStore->remove(StorageService::settingsKey(kSwitchSetting));
  co_await m_settingsStore->flush();
}

Task<void> LocalVaultService::commitSwitch(SettingChanges changes) {
  co_await settlePendingSwitch();
  OrderedJson record;
  record["version"] = 1;
  OrderedJson& members = record["changes"] = OrderedJson::object();
  for (const auto& [name, value] : changes) {
    members[name] = value ? OrderedJson(*value) : OrderedJson(nullptr);
  }
  const std::string recordKey = StorageService::settingsKey(kSwitchSetting);
  co_await m_settingsStore->write(recordKey, record.dump());
  std::exception_ptr failure;
  try {
    co_await m_settingsStore->flush();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Not known to be on disk: take it back, so that this process goes on with the old
    // configuration. Either way both boxes stay until a later flush settles which one counts.
    try {
      co_await m_settingsStore->remove(recordKey);
    } catch (const std::exception& e) {
      logger().w(std::string("[Vault] Umschaltsatz nicht zurückgenommen: ") + e.what());
    }
    std::rethrow_exception(failure);
  }
  // The switch has happened; carrying it out into the separate settings can wait for the next
  // access when it fails here.
  try {
    co_await settlePendingSwitch();
  } catch (const std::exception& e) {
    logger().w(std::string("[Vault] Umschaltsatz noch nicht übertragen: ") + e.what());
  }
}

Task<std::optional<std::string>> LocalVaultService::readSetting(const char* name) {
  if (isSwitchedSetting(name)) {
    if (auto pending = co_await pendingSwitch()) {
      auto it = pending->find(name);
      if (it != pending->end()) co_return it->second;
    }
  }
  co_return co_await m_settingsStore->read(StorageService::settingsKey(name));
}

Task<void> LocalVaultService::writeSetting(const char* name, std::string value) {
  // A pending switch would hide the write.
  if (isSwitchedSetting(name)) co_await settlePendingSwitch();
  co_await m_settingsStore->write(StorageService::settingsKey(name), std::move(value));
}

Task<void> LocalVaultService::removeSetting(const char* name) {
  if (isSwitchedSetting(name)) co_await settlePendingSwitch();
  co_await m_settingsStore->remove(StorageService::settingsKey(name));
}

Task<bool> LocalVaultService::hasPassphrase() {
  co_return (co_await readSetting(sk::kVaultVerifier)).has_value();
}

Task<bool> LocalVaultService::isBiometricArmed() {
  co_return co_await readSetting(sk::kVaultBiometricArmed) == std::optional<std::string>("true");
}

Task<bool> LocalVaultService::hasUnlockStep() {
  if (co_await hasPassphrase()) co_return true;
  co_return co_await isBiometricArmed();
}

Task<int64_t> LocalVaultService::activeGeneration() {
  co_return StorageService::decodeDecimal(co_await readSetting(sk::kSecureBoxGeneration))
      .value_or(0);
}

Task<void> LocalVaultService::setActiveGeneration(int64_t generation) {
  co_await writeSetting(sk::kSecureBoxGeneration, StorageService::encodeDecimal(generation));
}

// --- Opening

Task<std::shared_ptr<KestStorage>> LocalVaultService::openSecure(Bytes key) {
  const int64_t generation = co_await activeGeneration();
  co_return std::make_shared<KestStorage>(StorageService::secureBoxName(generation),
                                          std::move(key));
}

Task<void> LocalVaultService::discardOtherGenerations(int64_t current) {
  try {
    // Only once the settings that name the current generation are durable may the others go:
    // after a crash they would otherwise still name one of them.
    co_await settlePendingSwitch();
    co_await m_settingsStore->flush();
    for (int64_t g = 0; g <= current + kGenerationsAhead; ++g) {
      if (g == current) continue;
      const std::string name = StorageService::secureBoxName(g);
      if (!m_boxes->exists(name)) continue;
      m_boxes->deleteFromDisk(name);
      logger().i("[Vault] Alte Generation gelöscht: " + name);
    }
  } catch (const std::exception& e) {
    logger().w(std::string("[Vault] Alte Generation nicht gelöscht: ") + e.what());
  }
}

Task<void> LocalVaultService::openWith(Bytes key) { co_await openSince(std::move(key), m_lockEpoch); }

Task<void> LocalVaultService::openSince(Bytes key, uint64_t epoch) {
  const int64_t generation = co_await activeGeneration();
  const std::string name = StorageService::secureBoxName(generation);
  // Opening reads the whole file under the key; a box still open here would be handed back
  // as it is, under whatever key it was opened with.
  if (m_secureStore->isAttached()) co_await m_secureStore->detach();
  dropCurrentBoxKey();

  // An empty box opens under any key: a missing active box next to another generation means
  // the settings and the files disagree, and starting it empty would hide the data.
  if (!m_boxes->exists(name)) {
    for (int64_t g = 0; g <= generation + kGenerationsAhead; ++g) {
      if (g != generation && m_boxes->exists(StorageService::secureBoxName(g))) {
        secureWipe(key);
        logger().w("[Vault] Aktive Generation fehlt, andere vorhanden: " + name);
        throw StateError(kMissingGenerationText);
      }
    }
  }
  auto storage = std::make_shared<KestStorage>(name, key);
  std::exception_ptr openFailure;
  try {
    co_await storage->ensureOpen();
  } catch (...) {
    openFailure = std::current_exception();
  }
  if (openFailure) {
    co_await storage->close();
    secureWipe(key);
    logger().w("[Vault] Tresor lässt sich mit diesem Schlüssel nicht öffnen: " +
               describeError(openFailure));
    std::rethrow_exception(openFailure);
  }
  if (m_lockEpoch != epoch) {
    // A lock came in while this unlock ran: the lock wins.
    co_await storage->close();
    secureWipe(key);
    throw StateError(kLockedText);
  }
  // Attached before anything else can run: a lock from here on queues behind the attach.
  m_currentBoxKey = std::move(key);
  co_await m_secureStore->attach(std::move(storage));
  co_await discardOtherGenerations(generation);
}

Task<void> LocalVaultService::unlockWithKeystoreKey() {
  if (co_await hasPassphrase()) throw StateError(kPassphraseRequiredText);
  co_await openWith(m_keystoreKey);
}

Task<bool> LocalVaultService::unlock(std::string passphrase, bool cacheForBiometrics) {
  const uint64_t epoch = m_lockEpoch;
  std::optional<Bytes> boxKey = co_await unlockWithPassphrase(m_keystoreKey, std::move(passphrase));
  if (!boxKey) co_return false;
  std::exception_ptr failure;
  try {
    co_await openSince(*boxKey, epoch);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    secureWipe(*boxKey);
    std::rethrow_exception(failure);
  }
  if (cacheForBiometrics && co_await SecureKeyStore::cacheBoxKeyBehindBiometrics(*boxKey)) {
    co_await writeSetting(sk::kVaultBiometricArmed, "true");
  }
  secureWipe(*boxKey);
  co_return true;
}

bool LocalVaultService::verifierOpens(ByteView boxKey, const std::string& nonceB64,
                                      const std::string& verifierB64) const {
  // A damaged nonce or verifier reads as a wrong passphrase, like a failing tag.
  try {
    const Bytes nonce = base64Decode(nonceB64);
    const Bytes verifier = base64Decode(verifierB64);
    Bytes plain = m_sodium->aeadDecrypt(verifier, nonce, boxKey);
    const bool same = constantTimeEquals(plain, labels::bytes(labels::kVaultVerifierText));
    secureWipe(plain);
    return same;
  } catch (const std::exception&) {
    return false;
  }
}

Task<bool> LocalVaultService::isBoxKey(Bytes key) {
  auto verifier = co_await readSetting(sk::kVaultVerifier);
  bool matches = false;
  if (verifier) {
    auto nonce = co_await readSetting(sk::kVaultVerifierNonce);
    m_sodium->init();
    matches = nonce && verifierOpens(key, *nonce, *verifier);
  } else {
    matches = constantTimeEquals(key, m_keystoreKey);
  }
  secureWipe(key);
  co_return matches;
}

Task<bool> LocalVaultService::unlockWithBiometrics() {
  const uint64_t epoch = m_lockEpoch;
  std::optional<Bytes> key = co_await SecureKeyStore::readBoxKeyWithBiometrics();
  if (!key) co_return false;

  // A stale cached key must not reach the box: an empty box opens under any key, and whatever
  // was then written under the wrong one could never be read with the right one.
  if (!co_await isBoxKey(*key)) {
    secureWipe(*key);
    logger().w("[Vault] Biometrisch hinterlegter Schlüssel passt nicht zu diesem Tresor");
    co_return false;
  }
  std::exception_ptr openFailure;
  try {
    co_await openSince(*key, epoch);
  } catch (...) {
    openFailure = std::current_exception();
  }
  secureWipe(*key);
  if (openFailure) {
    logger().w(
        "[Vault] Tresor lässt sich mit dem biometrisch hinterlegten Schlüssel nicht öffnen: " +
        describeError(openFailure));
    co_return false;
  }
  co_return true;
}

// --- Passphrase

Bytes LocalVaultService::deriveBoxKey(ByteView keystoreKey, std::string_view passphrase,
                                      ByteView salt) const {
  RangeError::checkLength(keystoreKey.size(), 32, "keystoreKey");
  Bytes stretched = m_sodium->derivePassphraseKey(passphrase, salt);
  Bytes material = concat({keystoreKey, stretched});
  secureWipe(stretched);
  Bytes boxKey =
      m_sodium->hkdf(material, 32, std::nullopt, labels::bytes(labels::kVaultBoxKeyLabel));
  secureWipe(material);
  return boxKey;
}

Task<std::optional<Bytes>> LocalVaultService::unlockWithPassphrase(Bytes keystoreKey,
                                                                   std::string passphrase) {
  auto salt = co_await readSetting(sk::kVaultSalt);
  auto verifier = co_await readSetting(sk::kVaultVerifier);
  auto nonce = co_await readSetting(sk::kVaultVerifierNonce);
  if (!salt || !verifier || !nonce) {
    secureWipe(passphrase);
    secureWipe(keystoreKey);
    logger().w("[Vault] Keine Passphrase eingerichtet");
    co_return std::nullopt;
  }
  m_sodium->init();
  Bytes boxKey;
  std::exception_ptr failure;
  try {
    boxKey = deriveBoxKey(keystoreKey, passphrase, base64Decode(*salt));
  } catch (...) {
    failure = std::current_exception();
  }
  secureWipe(passphrase);
  secureWipe(keystoreKey);
  if (failure) std::rethrow_exception(failure);
  if (!verifierOpens(boxKey, *nonce, *verifier)) {
    secureWipe(boxKey);
    co_return std::nullopt;
  }
  co_await markPassphraseVerified();
  co_return boxKey;
}

Task<void> LocalVaultService::markPassphraseVerified() {
  co_await writeSetting(sk::kVaultLastVerified, StorageService::encodeTime(m_clock->nowMicros()));
}

Task<bool> LocalVaultService::needsPassphraseRevalidation() {
  auto verified = StorageService::decodeTime(co_await readSetting(sk::kVaultLastVerified));
  if (!verified) co_return true;
  const int64_t age = m_clock->nowMicros() - *verified;
  // A time in the future (a clock moved back) counts as too old.
  const bool stale = age < 0 || age > kRevalidationMicros;
  co_return stale;
}

std::shared_ptr<LocalVaultService::PassphraseData> LocalVaultService::preparePassphrase(
    ByteView keystoreKey, const std::string& passphrase, int64_t minLength) const {
  const int64_t effective = std::max(minLength, kMinPassphraseLength);
  if (codePointCount(passphrase) < effective) {
    throw ArgumentError("Passphrase muss mindestens " + std::to_string(effective) +
                        " Zeichen haben");
  }
  m_sodium->init();
  auto data = std::make_shared<PassphraseData>();
  data->salt = m_sodium->randomBytes(m_sodium->pinSaltBytes());
  data->boxKey = deriveBoxKey(keystoreKey, passphrase, data->salt);
  data->nonce = m_sodium->randomNonce();
  data->verifier =
      m_sodium->aeadEncrypt(labels::bytes(labels::kVaultVerifierText), data->nonce, data->boxKey);
  return data;
}

LocalVaultService::SettingChanges LocalVaultService::passphraseChanges(const PassphraseData& data,
                                                                       const std::string& now) {
  return {{sk::kVaultSalt, base64Encode(data.salt)},
          {sk::kVaultVerifierNonce, base64Encode(data.nonce)},
          {sk::kVaultVerifier, base64Encode(data.verifier)},
          {sk::kVaultLastVerified, now},
          // Whatever was cached belongs to the old key; a new caching arms the gate again.
          {sk::kVaultBiometricArmed, std::nullopt}};
}

LocalVaultService::SettingChanges LocalVaultService::noPassphraseChanges() {
  return {{sk::kVaultSalt, std::nullopt},
          {sk::kVaultVerifierNonce, std::nullopt},
          {sk::kVaultVerifier, std::nullopt},
          {sk::kVaultLastVerified, std::nullopt},
          {sk::kVaultBiometricArmed, std::nullopt}};
}

Task<Bytes> LocalVaultService::setUpPassphrase(Bytes keystoreKey, std::string passphrase,
                                               int64_t minLength) {
  std::shared_ptr<PassphraseData> data;
  std::exception_ptr failure;
  try {
    data = preparePassphrase(keystoreKey, passphrase, minLength);
  } catch (...) {
    failure = std::current_exception();
  }
  secureWipe(passphrase);
  secureWipe(keystoreKey);
  if (failure) std::rethrow_exception(failure);
  SettingChanges changes =
      passphraseChanges(*data, StorageService::encodeTime(m_clock->nowMicros()));
  changes.erase(sk::kVaultBiometricArmed);
  co_await commitSwitch(std::move(changes));
  logger().i("[Vault] Passphrase eingerichtet");
  co_return data->boxKey;
}

Task<void> LocalVaultService::rekeyAndAttach(Bytes newKey, SettingChanges switchChanges,
                                             uint64_t lockEpoch) {
  Bytes oldKey = *m_currentBoxKey;
  co_await m_secureStore->detach();
  dropCurrentBoxKey();
  std::shared_ptr<KestStorage> storage;
  std::exception_ptr failure;
  try {
    storage = co_await rekeyWith(newKey, std::move(oldKey), std::move(switchChanges));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    secureWipe(newKey);
    std::rethrow_exception(failure);
  }
  if (m_lockEpoch != lockEpoch) {
    // Locked while the copy ran: the switch stands, nothing is attached and no key kept.
    secureWipe(newKey);
    co_await storage->close();
    co_return;
  }
  m_currentBoxKey = std::move(newKey);
  co_await m_secureStore->attach(std::move(storage));
}

Task<void> LocalVaultService::enablePassphrase(std::string passphrase, bool cacheForBiometrics,
                                               int64_t minLength) {
  if (!m_currentBoxKey) throw StateError(kLockedText);
  const uint64_t epoch = m_lockEpoch;
  std::shared_ptr<PassphraseData> data;
  std::exception_ptr failure;
  try {
    data = preparePassphrase(m_keystoreKey, passphrase, minLength);
  } catch (...) {
    failure = std::current_exception();
  }
  secureWipe(passphrase);
  if (failure) std::rethrow_exception(failure);

  // The new passphrase data go in with the switch of generation, as one record, never before
  // the copy is complete: until then the stored data keep describing the box that is active.
  co_await rekeyAndAttach(
      data->boxKey, passphraseChanges(*data, StorageService::encodeTime(m_clock->nowMicros())),
      epoch);

  if (cacheForBiometrics) {
    if (co_await SecureKeyStore::cacheBoxKeyBehindBiometrics(data->boxKey)) {
      co_await writeSetting(sk::kVaultBiometricArmed, "true");
    }
  } else {
    co_await SecureKeyStore::clearCachedBoxKey();
  }
  logger().i("[Vault] Passphrase aktiv, Bestand umgeschlüsselt");
}

Task<bool> LocalVaultService::changePassphrase(std::string oldPassphrase, std::string newPassphrase,
                                               bool cacheForBiometrics, int64_t minLength) {
  std::optional<Bytes> verified =
      co_await unlockWithPassphrase(m_keystoreKey, std::move(oldPassphrase));
  if (!verified) {
    secureWipe(newPassphrase);
    co_return false;
  }
  secureWipe(*verified);
  co_await enablePassphrase(std::move(newPassphrase), cacheForBiometrics, minLength);
  co_return true;
}

Task<bool> LocalVaultService::disablePassphrase(std::string passphrase) {
  if (!m_currentBoxKey) {
    secureWipe(passphrase);
    throw StateError(kLockedText);
  }
  const uint64_t epoch = m_lockEpoch;
  std::optional<Bytes> verified = co_await unlockWithPassphrase(m_keystoreKey, std::move(passphrase));
  if (!verified) co_return false;
  secureWipe(*verified);
  if (!m_currentBoxKey) throw StateError(kLockedText);
  co_await rekeyAndAttach(m_keystoreKey, noPassphraseChanges(), epoch);
  co_await SecureKeyStore::clearCachedBoxKey();
  logger().i("[Vault] Passphrase entfernt, Bestand umgeschlüsselt");
  co_return true;
}

// --- Re-key

Task<std::shared_ptr<KestStorage>> LocalVaultService::rekey(Bytes newKey, Bytes oldKey) {
  co_return co_await rekeyWith(std::move(newKey), std::move(oldKey), {});
}

Task<std::shared_ptr<KestStorage>> LocalVaultService::rekeyWith(Bytes newKey, Bytes oldKey,
                                                                SettingChanges switchChanges) {
  const int64_t generation = co_await activeGeneration();
  const std::string oldName = StorageService::secureBoxName(generation);
  const std::string newName = StorageService::secureBoxName(generation + 1);
  logger().i("[Vault] Umschlüsseln: " + oldName + " → " + newName);

  std::unique_ptr<VaultBoxStore::Box> oldBox;
  std::unique_ptr<VaultBoxStore::Box> newBox;
  size_t count = 0;
  std::exception_ptr failure;
  try {
    oldBox = m_boxes->open(oldName, oldKey, /*crashRecovery=*/false);
    // A copy left by an interrupted re-key is under another key (every passphrase gets a fresh
    // salt) and would fail the open; it is worthless, so it goes first.
    if (m_boxes->exists(newName)) m_boxes->deleteFromDisk(newName);
    newBox = m_boxes->open(newName, newKey, /*crashRecovery=*/false);
    newBox->clear();
    for (const auto& key : oldBox->keys()) {
      auto value = oldBox->get(key);
      if (!value) continue;
      newBox->put(key, std::move(*value));
      ++count;
    }
    newBox->flush();
  } catch (...) {
    failure = std::current_exception();
  }
  secureWipe(oldKey);
  closeQuietly(oldBox);
  closeQuietly(newBox);
  if (!failure) {
    // The switch: the generation and the caller's settings in one record.
    switchChanges[sk::kSecureBoxGeneration] = StorageService::encodeDecimal(generation + 1);
    try {
      co_await commitSwitch(std::move(switchChanges));
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    secureWipe(newKey);
    std::rethrow_exception(failure);
  }

  // From here on the re-key has happened; a deletion that fails is the next unlock's to finish.
  co_await discardOtherGenerations(generation + 1);
  logger().i("[Vault] Umschlüsseln abgeschlossen (" + std::to_string(count) + " Einträge)");
  co_return std::make_shared<KestStorage>(newName, std::move(newKey));
}

// --- Biometric gate, locking, discarding

Task<bool> LocalVaultService::armBiometricGate() {
  if (co_await isBiometricArmed()) co_return true;
  if (!m_currentBoxKey) co_return false;
  if (!co_await SecureKeyStore::cacheBoxKeyBehindBiometrics(*m_currentBoxKey)) co_return false;
  co_await writeSetting(sk::kVaultBiometricArmed, "true");
  co_return true;
}

Task<void> LocalVaultService::lock() {
  ++m_lockEpoch;
  // The key goes before the detach waits for its turn, and again after it: an unlock that
  // attached meanwhile queued its attach ahead of this detach. A copy waits for the outcome.
  std::optional<Bytes> kept = m_currentBoxKey;
  dropCurrentBoxKey();
  std::exception_ptr failure;
  try {
    co_await m_secureStore->detach();
  } catch (...) {
    failure = std::current_exception();
  }
  dropCurrentBoxKey();
  if (failure && m_secureStore->isAttached() && kept) {
    // The box would not close and stays attached: the vault stays unlocked with its key.
    m_currentBoxKey = std::move(kept);
  }
  if (kept) secureWipe(*kept);
  if (failure) std::rethrow_exception(failure);
  logger().i("[Vault] Gesperrt");
}

Task<void> LocalVaultService::clearPassphrase() {
  // A pending switch would bring the removed data back.
  co_await settlePendingSwitch();
  for (const char* name : {sk::kVaultSalt, sk::kVaultVerifier, sk::kVaultVerifierNonce,
                           sk::kVaultLastVerified, sk::kVaultBiometricArmed}) {
    co_await removeSetting(name);
  }
  logger().i("[Vault] Passphrase-Daten entfernt");
}

Task<void> LocalVaultService::discardLocalData() {
  ++m_lockEpoch;
  const int64_t generation = co_await activeGeneration();
  co_await m_secureStore->detach();
  dropCurrentBoxKey();
  // Every generation: a leftover would otherwise keep the data the user asked to discard.
  for (int64_t g = 0; g <= generation + kGenerationsAhead; ++g) {
    const std::string name = StorageService::secureBoxName(g);
    if (m_boxes->exists(name)) m_boxes->deleteFromDisk(name);
  }
  co_await clearPassphrase();
  co_await SecureKeyStore::clearCachedBoxKey();
  dropCurrentBoxKey();
  logger().w("[Vault] Lokaler Bestand auf Wunsch verworfen");
}

// --- Legacy box

Task<void> LocalVaultService::migrateLegacyBoxIfPresent(
    std::shared_ptr<SwitchableStorageBackend> secureStore, std::optional<Bytes> key) {
  if (!m_boxes->exists(kLegacyBoxName)) co_return;
  logger().i("[Vault] Alt-Box gefunden – übernehme Bestand in die neuen Boxen");

  Bytes boxKey = key ? std::move(*key) : m_keystoreKey;
  std::unique_ptr<VaultBoxStore::Box> legacy;
  std::exception_ptr failure;
  // The open reads every frame under the key and refuses a box that does not open under it,
  // before anything is copied.
  try {
    legacy = m_boxes->open(kLegacyBoxName, boxKey, /*crashRecovery=*/true);
  } catch (...) {
    failure = std::current_exception();
  }
  secureWipe(boxKey);
  if (failure) std::rethrow_exception(failure);

  size_t settingsCount = 0;
  size_t userCount = 0;
  try {
    for (const auto& k : legacy->keys()) {
      auto value = legacy->get(k);
      if (!value) continue;
      std::string text = kest::keyToString(k);
      if (StorageService::isSettingsKey(text)) {
        // The vault's own settings describe the boxes of this release; a legacy value would
        // point them at a box or key that does not exist.
        const std::string_view name = std::string_view(text).substr(
            StorageService::settingsKey("").size());
        if (isSwitchedSetting(name) || name == kSwitchSetting) continue;
        // A value already here is newer than the legacy one: written by this release, or
        // taken over by an earlier attempt that failed later and changed since.
        // An equal one was taken over by that earlier attempt and counts as taken over.
        const auto present = co_await m_settingsStore->read(text);
        if (present && *present != *value) continue;
        if (!present) co_await m_settingsStore->write(std::move(text), std::move(*value));
        ++settingsCount;
      } else {
        const auto present = co_await secureStore->read(text);
        if (present && *present != *value) continue;
        if (!present) co_await secureStore->write(std::move(text), std::move(*value));
        ++userCount;
      }
    }
    // The legacy box is the only other copy: everything taken over must be on disk before it
    // goes.
    co_await m_settingsStore->flush();
    if (userCount > 0) co_await secureStore->flush();
  } catch (...) {
    failure = std::current_exception();
  }
  closeQuietly(legacy);
  if (failure) std::rethrow_exception(failure);

  m_boxes->deleteFromDisk(kLegacyBoxName);
  logger().i("[Vault] Migration abgeschlossen: " + std::to_string(settingsCount) +
             " Einstellungen, " + std::to_string(userCount) + " Nutzer-Einträge übernommen");
}

}  // namespace varnel
