// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include "kest/kest.h"

#include "service/local_vault_service.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/errors.h"
#include "core/log_service.h"
#include "crypto/labels.h"
#include "crypto/sodium_provider.h"
#include "service/secure_key_store.h"
#include "service/storage_service.h"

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
  // The box is written through putAll, so a single entry goes in as a batch of one.
  void put(kest::Key key, std::string value) override {
    std::vector<std::pair<kest::Key, std::string>> entry;
    entry.emplace_back(std::move(key), std::move(value));
    m_box->putAll(std::move(entry));
  }
  void clear() override { m_box->clear(); }
  void flush() override { m_box->flush(); }
  // May be called again on a closed box: the isOpen check makes the repeat do nothing. The
  // destructor depends on this, since it closes once more after an explicit close.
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

// For paths where another error may already be on its way: a failing close is logged, not thrown,
// so it cannot replace that error. Accepts an empty pointer and leaves the pointer empty.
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

// Runs when the last shared owner lets go. Only the box key is wiped; salt, nonce and verifier are
// stored in the settings anyway.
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
  // deriveBoxKey demands the same 32 bytes, so a key of the wrong length is refused here instead
  // of at the first passphrase operation.
  RangeError::checkLength(m_keystoreKey.size(), 32, "keystoreKey");
}

LocalVaultService::~LocalVaultService() {
  secureWipe(m_keystoreKey);
  dropCurrentBoxKey();
}

// Wipes the bytes before the optional is reset, since a reset alone would free the memory with the
// key still in it. Does nothing when no key is held.
void LocalVaultService::dropCurrentBoxKey() {
  if (m_currentBoxKey) secureWipe(*m_currentBoxKey);
  m_currentBoxKey.reset();
}

// --- Settings

Task<std::optional<std::string>> LocalVaultService::readSetting(const char* name) {
  co_return co_await m_settingsStore->read(StorageService::settingsKey(name));
}

Task<void> LocalVaultService::writeSetting(const char* name, std::string value) {
  co_await m_settingsStore->write(StorageService::settingsKey(name), std::move(value));
}

Task<void> LocalVaultService::removeSetting(const char* name) {
  co_await m_settingsStore->remove(StorageService::settingsKey(name));
}

// The verifier stands for the whole passphrase setup. writePassphraseData writes it after salt and
// nonce, so a first setup that breaks off earlier does not count as a passphrase.
Task<bool> LocalVaultService::hasPassphrase() {
  co_return (co_await readSetting(sk::kVaultVerifier)).has_value();
}

Task<bool> LocalVaultService::isBiometricArmed() {
  co_return co_await readSetting(sk::kVaultBiometricArmed) == std::optional<std::string>("true");
}

// An absent or unreadable number counts as generation 0, so an install that was never re-keyed
// uses box 0 and its first re-key creates box 1.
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

// Keeps a copy of the key besides the one moved into the storage: enablePassphrase needs it to
// read the old box and armBiometricGate to cache it, both without asking the user again.
Task<void> LocalVaultService::openWith(Bytes key) {
  dropCurrentBoxKey();
  m_currentBoxKey = key;
  auto storage = co_await openSecure(std::move(key));
  co_await m_secureStore->attach(std::move(storage));
}

// Without a passphrase the keystore key itself is the box key. Once one is set, the box is under a
// derived key, so this path refuses before it touches the box.
Task<void> LocalVaultService::unlockWithKeystoreKey() {
  if (co_await hasPassphrase()) throw StateError(kPassphraseRequiredText);
  co_await openWith(m_keystoreKey);
}

// False means a wrong passphrase or none set up. Biometric caching is an extra: when it is
// declined, the vault still counts as unlocked and the armed flag is left as it was.
Task<bool> LocalVaultService::unlock(std::string passphrase, bool cacheForBiometrics) {
  std::optional<Bytes> boxKey = co_await unlockWithPassphrase(m_keystoreKey, std::move(passphrase));
  if (!boxKey) co_return false;
  co_await openWith(*boxKey);
  if (cacheForBiometrics && co_await SecureKeyStore::cacheBoxKeyBehindBiometrics(*boxKey)) {
    co_await writeSetting(sk::kVaultBiometricArmed, "true");
  }
  secureWipe(*boxKey);
  co_return true;
}

// Tests a key without touching the box: the stored verifier is a known text encrypted under the
// right box key, so decrypting it with another key fails the authentication tag.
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

// With a passphrase set, the verifier decides; without one, the key must equal the keystore key. A
// verifier whose nonce is missing matches nothing. The parameter is this method's own copy and is
// wiped here, so callers still have to wipe theirs.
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

// Does not call markPassphraseVerified, so biometric unlocks do not postpone the next passphrase
// revalidation. When the key passes the check but the box fails to open, the store stays detached,
// even if it was attached before the call.
Task<bool> LocalVaultService::unlockWithBiometrics() {
  std::optional<Bytes> key = co_await SecureKeyStore::readBoxKeyWithBiometrics();
  if (!key) co_return false;

  // A stale cached key must not reach the box: an empty box opens under any key, and whatever
  // was then written under the wrong one could never be read with the right one.
  if (!co_await isBoxKey(*key)) {
    secureWipe(*key);
    logger().w("[Vault] Biometrisch hinterlegter Schlüssel passt nicht zu diesem Tresor");
    co_return false;
  }
  // Opening reads the whole file under the key, so the box open elsewhere goes first.
  if (m_secureStore->isAttached()) co_await m_secureStore->detach();
  dropCurrentBoxKey();
  auto storage = co_await openSecure(*key);
  // co_await is not allowed inside a catch handler, so the exception is carried out of it and the
  // storage is closed afterwards.
  std::exception_ptr openFailure;
  try {
    // Opens the box now, so that a failure shows here and the store is not attached to a box that
    // cannot be read.
    co_await storage->ensureOpen();
  } catch (...) {
    openFailure = std::current_exception();
  }
  if (openFailure) {
    co_await storage->close();
    secureWipe(*key);
    logger().w(
        "[Vault] Tresor lässt sich mit dem biometrisch hinterlegten Schlüssel nicht öffnen: " +
        describeError(openFailure));
    co_return false;
  }
  m_currentBoxKey = std::move(*key);
  co_await m_secureStore->attach(std::move(storage));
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

// Returns the derived box key, which the caller must wipe, or none when the passphrase is wrong or
// any of the three stored values is missing. Opens no box. Success also renews the time that
// needsPassphraseRevalidation looks at.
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
  // The exception is held back so that passphrase and keystore key are wiped on the failing path
  // too, then rethrown. An error in the derivation thus reaches the caller as an error, not as a
  // wrong passphrase.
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

// True when no readable time is stored. An age of exactly kRevalidationMicros is still fresh; one
// microsecond more is stale.
Task<bool> LocalVaultService::needsPassphraseRevalidation() {
  auto verified = StorageService::decodeTime(co_await readSetting(sk::kVaultLastVerified));
  if (!verified) co_return true;
  const int64_t age = m_clock->nowMicros() - *verified;
  // A time in the future (a clock moved back) counts as too old.
  const bool stale = age < 0 || age > kRevalidationMicros;
  co_return stale;
}

// Computes everything a new passphrase needs but stores nothing, so callers can run it before they
// change any state. The fresh random salt gives a new box key even when the same passphrase is
// chosen again.
std::shared_ptr<LocalVaultService::PassphraseData> LocalVaultService::preparePassphrase(
    ByteView keystoreKey, const std::string& passphrase, int64_t minLength) const {
  // The caller's minimum can raise the built-in one but not lower it: a minLength of 0 still
  // demands kMinPassphraseLength characters.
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

// The order matters: the verifier follows salt and nonce because its presence is what
// hasPassphrase reports. The shared pointer is taken by value so that the data stay alive while
// the writes are suspended.
Task<void> LocalVaultService::writePassphraseData(std::shared_ptr<PassphraseData> data) {
  co_await writeSetting(sk::kVaultSalt, base64Encode(data->salt));
  co_await writeSetting(sk::kVaultVerifierNonce, base64Encode(data->nonce));
  co_await writeSetting(sk::kVaultVerifier, base64Encode(data->verifier));
  co_await markPassphraseVerified();
  logger().i("[Vault] Passphrase eingerichtet");
}

// Stores the passphrase data and returns the new box key, but neither re-encrypts a box nor
// changes the key held in memory. An existing box stays under its old key, so the caller has to
// see to that. The returned key is a copy; the one in data is wiped with it.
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
  co_await writePassphraseData(data);
  co_return data->boxKey;
}

// Needs an unlocked vault, because the old box is read with the key in memory. The passphrase is
// checked and the key derived while the store is still attached, so a passphrase that is too short
// leaves the vault open. If the re-key fails, the vault ends up locked: store detached and key
// dropped.
Task<void> LocalVaultService::enablePassphrase(std::string passphrase, bool cacheForBiometrics,
                                               int64_t minLength) {
  if (!m_currentBoxKey) throw StateError(kLockedText);
  Bytes oldKey = *m_currentBoxKey;
  std::shared_ptr<PassphraseData> data;
  std::exception_ptr failure;
  try {
    data = preparePassphrase(m_keystoreKey, passphrase, minLength);
  } catch (...) {
    failure = std::current_exception();
  }
  secureWipe(passphrase);
  if (failure) {
    secureWipe(oldKey);
    std::rethrow_exception(failure);
  }

  // rekeyWith opens the active box itself by name and deletes it at the end, so the store has to
  // let go of it first.
  co_await m_secureStore->detach();
  // The new passphrase data go in with the switch of generation, never before the copy is
  // complete: until then the stored data must keep describing the box that is active.
  std::shared_ptr<KestStorage> storage;
  try {
    // The lambda is not a coroutine; it just returns the task, and that task's own parameter keeps
    // data alive while it runs.
    auto commit = [this, data] { return writePassphraseData(data); };
    storage = co_await rekeyWith(data->boxKey, oldKey, std::move(commit));
  } catch (...) {
    failure = std::current_exception();
  }
  secureWipe(oldKey);
  dropCurrentBoxKey();
  if (failure) std::rethrow_exception(failure);

  m_currentBoxKey = data->boxKey;
  co_await m_secureStore->attach(std::move(storage));

  if (cacheForBiometrics) {
    if (co_await SecureKeyStore::cacheBoxKeyBehindBiometrics(data->boxKey)) {
      co_await writeSetting(sk::kVaultBiometricArmed, "true");
    } else {
      // Whatever was cached before is the old generation's key.
      co_await removeSetting(sk::kVaultBiometricArmed);
    }
  } else {
    // Without caching, an earlier cached key would belong to the box that was just replaced, so
    // both the key and the flag go.
    co_await SecureKeyStore::clearCachedBoxKey();
    co_await removeSetting(sk::kVaultBiometricArmed);
  }
  logger().i("[Vault] Passphrase aktiv, Bestand umgeschlüsselt");
}

// The old passphrase serves as proof alone: its derived key is wiped at once, and the re-key uses
// the key in memory. Even with the right old passphrase, a locked vault therefore ends in
// enablePassphrase's StateError.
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

// --- Re-key

Task<std::shared_ptr<KestStorage>> LocalVaultService::rekey(Bytes newKey, Bytes oldKey) {
  co_return co_await rekeyWith(std::move(newKey), std::move(oldKey), nullptr);
}

// Copies the active box into the next generation and then moves the generation number. With
// generation 3 active, box 4 is filled and flushed, the setting becomes 4, and box 3 is deleted.
// If the process ends before the setting changes, box 3 is still the active one and the next
// attempt removes the partial box 4. The returned storage is not attached; that is left to the
// caller.
Task<std::shared_ptr<KestStorage>> LocalVaultService::rekeyWith(
    Bytes newKey, Bytes oldKey, std::function<Task<void>()> beforeSwitch) {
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
      // A key without a value is skipped and not counted, so the logged number is that of entries
      // really copied.
      if (!value) continue;
      newBox->put(key, std::move(*value));
      ++count;
    }
    // The copy must be written out before the generation setting can point to it.
    newBox->flush();
  } catch (...) {
    failure = std::current_exception();
  }
  secureWipe(oldKey);
  if (!failure) {
    // The switch: the caller's writes, then the generation; the old box goes only once all of
    // them have reached the settings file.
    try {
      if (beforeSwitch) co_await beforeSwitch();
      co_await setActiveGeneration(generation + 1);
      co_await m_settingsStore->flush();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // The old box is closed but not deleted on this path. A new box that was already created stays
  // on disk until a later re-key to the same name deletes it.
  if (failure) {
    closeQuietly(oldBox);
    closeQuietly(newBox);
    secureWipe(newKey);
    std::rethrow_exception(failure);
  }

  // From here on the new generation is already active. An error while closing or deleting the old
  // box is still thrown to the caller, but it does not undo the switch.
  try {
    oldBox->close();
    oldBox.reset();
    m_boxes->deleteFromDisk(oldName);
  } catch (...) {
    failure = std::current_exception();
  }
  // Closed here because the returned KestStorage gets just the name and key and opens the box for
  // itself.
  closeQuietly(newBox);
  if (failure) {
    secureWipe(newKey);
    std::rethrow_exception(failure);
  }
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
  std::exception_ptr failure;
  try {
    co_await m_secureStore->detach();
  } catch (...) {
    failure = std::current_exception();
  }
  // The store is detached even when closing the box failed; the key goes in any case.
  dropCurrentBoxKey();
  if (failure) std::rethrow_exception(failure);
  logger().i("[Vault] Gesperrt");
}

// Removes the settings alone. A box under the passphrase key stays encrypted, and without the
// random salt that key cannot be derived again, so the box must be re-keyed or given up as well.
Task<void> LocalVaultService::clearPassphrase() {
  for (const char* name : {sk::kVaultSalt, sk::kVaultVerifier, sk::kVaultVerifierNonce,
                           sk::kVaultLastVerified, sk::kVaultBiometricArmed}) {
    co_await removeSetting(name);
  }
  logger().i("[Vault] Passphrase-Daten entfernt");
}

// The box is detached before its file is deleted. The generation number is kept, so the next box
// opens under the same name, and with the passphrase data gone it opens under the keystore key.
Task<void> LocalVaultService::discardLocalData() {
  const int64_t generation = co_await activeGeneration();
  co_await m_secureStore->detach();
  m_boxes->deleteFromDisk(StorageService::secureBoxName(generation));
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
      // The key text decides the target, as in StorageService: settings keys go to the settings
      // box, everything else to the secure store passed in.
      if (StorageService::isSettingsKey(text)) {
        co_await m_settingsStore->write(std::move(text), std::move(*value));
        ++settingsCount;
      } else {
        co_await secureStore->write(std::move(text), std::move(*value));
        ++userCount;
      }
    }
    // The legacy box is the only other copy: everything taken over must be on disk before it
    // goes.
    co_await m_settingsStore->flush();
    // With no user entries nothing was written to the secure store, so it is not touched at all.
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
