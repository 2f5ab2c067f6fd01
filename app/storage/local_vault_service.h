#pragma once
// Guards the secure box, which holds all account data: it is attached to the secure
// store only while the vault is unlocked. The box key is the keystore key or, once a passphrase
// is set, a key derived from both; setting or changing the passphrase copies the box into a new
// generation under the new key. The key can also wait in the keychain behind a presence check.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/task.h"
#include "core/clock.h"
#include "core/encoding.h"
#include "kest/value.h"
#include "storage/kest_storage.h"
#include "storage/storage_backend.h"
#include "storage/switchable_storage_backend.h"

namespace varnel {

class SodiumProvider;

// The box store operations of a re-key and of the legacy migration, which walk whole boxes below
// the key-value interface. The default reaches the process's box store engine; a test puts in
// one that fails exactly where it wants.
class VaultBoxStore {
 public:
  // One open box of text values.
  class Box {
   public:
    virtual ~Box() = default;
    // Every key, in key-index order.
    virtual std::vector<kest::Key> keys() const = 0;
    virtual std::optional<std::string> get(const kest::Key& key) const = 0;
    // Writes one entry as a batch of its own.
    virtual void put(kest::Key key, std::string value) = 0;
    // Empties the file and the index.
    virtual void clear() = 0;
    virtual void flush() = 0;
    virtual void close() = 0;
  };

  virtual ~VaultBoxStore() = default;
  // Opens the named box encrypted under key (32 bytes).
  virtual std::unique_ptr<Box> open(const std::string& name, ByteView key, bool crashRecovery) = 0;
  // The data, compaction or lock file of the box exists.
  virtual bool exists(const std::string& name) = 0;
  virtual void deleteFromDisk(const std::string& name) = 0;

  // The process's box store engine.
  static std::shared_ptr<VaultBoxStore> engine();
};

class LocalVaultService {
 public:
  static constexpr const char* kLegacyBoxName = "messenger_storage";
  // The floor under the policy's minimum passphrase length, in code points.
  static constexpr int64_t kMinPassphraseLength = 8;
  static constexpr size_t kSaltBytes = 16;
  static constexpr size_t kVerifierNonceBytes = 8;
  // A passphrase check older than this asks for the passphrase again.
  static constexpr int64_t kRevalidationMicros = 7LL * 24 * 3600 * 1'000'000;
  static constexpr const char* kPassphraseRequiredText =
      "Dieser Tresor muss mit seiner Passphrase entsperrt werden";
  static constexpr const char* kLockedText = "Der Tresor ist gesperrt";
  static constexpr const char* kMissingGenerationText =
      "Die aktive Generation des Tresors fehlt auf dem Datenträger";
  // The settings name of a pending switch: one record with every vault setting the switch
  // changes, written in one step. While it exists its values count, not the separate settings.
  static constexpr const char* kSwitchSetting = "vault_switch";
  // How far beyond the active generation a leftover of an interrupted re-key is looked for.
  static constexpr int64_t kGenerationsAhead = 1;

  // settingsStore: the settings box "messenger_prefs" under the keystore key; secureStore: the
  // app's one secure store; keystoreKey: 32 bytes, kept for the life of the service.
  LocalVaultService(std::shared_ptr<BoxStorage> settingsStore,
                    std::shared_ptr<SodiumProvider> sodium,
                    std::shared_ptr<SwitchableStorageBackend> secureStore, Bytes keystoreKey,
                    std::shared_ptr<Clock> clock = Clock::system(),
                    std::shared_ptr<VaultBoxStore> boxes = VaultBoxStore::engine());
  ~LocalVaultService();
  LocalVaultService(const LocalVaultService&) = delete;
  LocalVaultService& operator=(const LocalVaultService&) = delete;

  BoxStorage& settingsStore() { return *m_settingsStore; }
  SwitchableStorageBackend& secureStore() { return *m_secureStore; }
  // The key the attached secure box was opened with; none while locked.
  const std::optional<Bytes>& currentBoxKey() const { return m_currentBoxKey; }

  Task<bool> hasPassphrase();
  Task<bool> isBiometricArmed();
  // Whether a lock could be opened by anything but the keychain key alone (a passphrase or the
  // armed biometric gate). Without one, a locked vault would offer the user nothing but
  // discarding the data.
  Task<bool> hasUnlockStep();
  Task<int64_t> activeGeneration();
  Task<void> setActiveGeneration(int64_t generation);

  // A new, not yet opened store over the secure box of the active generation.
  Task<std::shared_ptr<KestStorage>> openSecure(Bytes key);
  // Opens the box of the active generation under key and attaches it, or attaches nothing and
  // throws when it does not open under that key (or went missing while another generation is
  // on disk). Every other generation is deleted afterwards.
  Task<void> openWith(Bytes key);

  // Each unlock leaves the vault unlocked on success and as it was otherwise.
  // StateError kPassphraseRequiredText while a passphrase is set.
  Task<void> unlockWithKeystoreKey();
  Task<bool> unlock(std::string passphrase, bool cacheForBiometrics);
  Task<bool> unlockWithBiometrics();

  // The box key when the passphrase is right; opens nothing.
  Task<std::optional<Bytes>> unlockWithPassphrase(Bytes keystoreKey, std::string passphrase);
  Task<void> markPassphraseVerified();
  Task<bool> needsPassphraseRevalidation();

  // Writes the passphrase data of a new passphrase and returns its box key. ArgumentError when
  // the passphrase is shorter than minLength (at least kMinPassphraseLength) code points.
  Task<Bytes> setUpPassphrase(Bytes keystoreKey, std::string passphrase, int64_t minLength);
  // Sets a passphrase while unlocked and re-keys the secure box under it. The new passphrase
  // data are stored only once the copy is complete; when the re-key fails the vault is left
  // locked and opens as before.
  Task<void> enablePassphrase(std::string passphrase, bool cacheForBiometrics, int64_t minLength);
  Task<bool> changePassphrase(std::string oldPassphrase, std::string newPassphrase,
                              bool cacheForBiometrics, int64_t minLength);
  // Removes the passphrase while unlocked: re-keys the secure box back under the keystore key.
  // False for a wrong passphrase, changing nothing.
  Task<bool> disablePassphrase(std::string passphrase);
  // Copies the active generation under oldKey into the next one under newKey and makes that the
  // active one; the old box is deleted only after the switch reached the settings file. A
  // failed deletion after the switch is logged: the next unlock deletes it.
  Task<std::shared_ptr<KestStorage>> rekey(Bytes newKey, Bytes oldKey);

  Task<bool> armBiometricGate();
  Task<void> lock();
  Task<void> clearPassphrase();
  Task<void> discardLocalData();
  // Moves the single box of earlier releases into the settings box and the given secure store,
  // then deletes it. key defaults to the keystore key.
  Task<void> migrateLegacyBoxIfPresent(std::shared_ptr<SwitchableStorageBackend> secureStore,
                                       std::optional<Bytes> key = std::nullopt);

  // Argon2id of the passphrase, then HKDF over keystore key and that result (the provider must
  // be initialised).
  Bytes deriveBoxKey(ByteView keystoreKey, std::string_view passphrase, ByteView salt) const;

 private:
  // What a new passphrase writes; nothing is stored while it is only prepared.
  struct PassphraseData {
    Bytes salt;
    Bytes nonce;
    Bytes verifier;
    Bytes boxKey;
    ~PassphraseData();
  };

  std::shared_ptr<PassphraseData> preparePassphrase(ByteView keystoreKey,
                                                    const std::string& passphrase,
                                                    int64_t minLength) const;
  // A vault setting's new value, none to delete it.
  using SettingChanges = std::map<std::string, std::optional<std::string>>;
  static SettingChanges passphraseChanges(const PassphraseData& data, const std::string& now);
  static SettingChanges noPassphraseChanges();
  // rekey with the settings that switch together with the generation.
  Task<std::shared_ptr<KestStorage>> rekeyWith(Bytes newKey, Bytes oldKey,
                                               SettingChanges switchChanges);
  // Re-keys into the next generation, then attaches it unless a lock came in meanwhile.
  Task<void> rekeyAndAttach(Bytes newKey, SettingChanges switchChanges, uint64_t lockEpoch);
  // The switch: one record with all changes, flushed; then the changes one by one and the
  // record removed. Throws when the record did not reach the file (nothing switched).
  Task<void> commitSwitch(SettingChanges changes);
  // The changes of a pending switch record, when there is one.
  Task<std::optional<SettingChanges>> pendingSwitch();
  // Carries out a pending switch record into the separate settings and removes it.
  Task<void> settlePendingSwitch();
  // openWith, unless a lock came in after epoch (then StateError kLockedText, nothing attached).
  Task<void> openSince(Bytes key, uint64_t epoch);
  // Deletes every generation other than current, once the settings naming current are on disk.
  Task<void> discardOtherGenerations(int64_t current);
  Task<std::optional<std::string>> readSetting(const char* name);
  Task<void> writeSetting(const char* name, std::string value);
  Task<void> removeSetting(const char* name);
  // Whether key is the key of the secure box: the verifier opens under it while a passphrase
  // is set, and it is the keystore key otherwise.
  Task<bool> isBoxKey(Bytes key);
  bool verifierOpens(ByteView boxKey, const std::string& nonceB64,
                     const std::string& verifierB64) const;
  void dropCurrentBoxKey();

  std::shared_ptr<BoxStorage> m_settingsStore;
  std::shared_ptr<SodiumProvider> m_sodium;
  std::shared_ptr<SwitchableStorageBackend> m_secureStore;
  Bytes m_keystoreKey;
  std::shared_ptr<Clock> m_clock;
  std::shared_ptr<VaultBoxStore> m_boxes;
  std::optional<Bytes> m_currentBoxKey;
  // Counts the locks: an unlock or re-key that started before a lock attaches nothing.
  uint64_t m_lockEpoch = 0;
};

}  // namespace varnel
