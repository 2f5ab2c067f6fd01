#pragma once
// Locking the vault for the screens: the flag the root routes on always ends up saying what the
// vault really is, also when the lock failed half-way, so no unlocked screen shows over a closed
// vault and no unlock screen over an open one.
#include <optional>
#include <string>

#include "core/async/task.h"

namespace varnel::ui {

class ProviderContainer;

struct VaultLockOutcome {
  // The vault is closed and the flag set.
  bool locked = false;
  // The lock's failure, when it failed.
  std::optional<std::string> error;
};

// Locks the vault of the container (which the caller keeps alive) and sets vaultLockedProvider
// from the vault's state afterwards.
Task<VaultLockOutcome> lockVaultForScreens(ProviderContainer& container);

}  // namespace varnel::ui
