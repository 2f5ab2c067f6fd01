#pragma once
// The app's own key-value interface: all local state is text values under text keys. The box
// store engine has a backend interface of the same name in its own namespace; the two never
// meet.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/task.h"

namespace varnel {

class StorageBackend {
 public:
  virtual ~StorageBackend() = default;

  // The value under key, or none when absent.
  virtual Task<std::optional<std::string>> read(std::string key) = 0;
  // Stores value under key, replacing any earlier one.
  virtual Task<void> write(std::string key, std::string value) = 0;
  // Removes key; no error when it is absent.
  virtual Task<void> remove(std::string key) = 0;
  // Every stored key that begins with prefix, in the store's key order.
  virtual Task<std::vector<std::string>> listKeys(std::string prefix) = 0;
};

// A store over one box file: besides the key-value operations it can force its writes to disk
// and be closed (a later operation opens it again). KestStorage is the real one; the secure
// store attaches one of these while the vault is unlocked.
class BoxStorage : public StorageBackend {
 public:
  virtual Task<void> flush() = 0;
  virtual Task<void> close() = 0;
};

// Thrown by every change to the secure store while the vault is locked.
class VaultLockedError : public std::runtime_error {
 public:
  static constexpr const char* kText = "VaultLockedError: lokaler Speicher ist gesperrt";
  VaultLockedError() : std::runtime_error(kText) {}
  std::string toString() const { return kText; }
};

// The engine's key field holds at most this many bytes of UTF-8.
inline constexpr size_t kMaxStorageKeyBytes = 255;

// Refuses, with an ArgumentError, a key that the engine could not store: more than
// kMaxStorageKeyBytes bytes or not valid UTF-8. Checked before a key is journaled or handed to
// the engine, so one over-long key (a draft under a long server URL, say) fails its own
// operation instead of leaving a record that can never be applied.
void checkStorageKey(std::string_view key);

}  // namespace varnel
