// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include "ui/state/vault_lock.h"

#include "core/log_service.h"
#include "storage/local_vault_service.h"
#include "storage/secure_key_store.h"
#include "storage/switchable_storage_backend.h"
#include "ui/provider_container.h"
#include "ui/providers.h"

namespace varnel::ui {

Task<VaultLockOutcome> lockVaultForScreens(ProviderContainer& container) {
  std::shared_ptr<LocalVaultService> vault = container.read(localVaultServiceProvider);
  VaultLockOutcome out;
  try {
    co_await vault->lock();
  } catch (...) {
    out.error = describeError(std::current_exception());
    LogService::instance().e("[Sperre] Sperren fehlgeschlagen: " + *out.error);
  }
  // A box that refused to close is still detached and its key gone: the screens follow the
  // vault, and the unlock screen opens it again.
  out.locked = !vault->secureStore().isAttached();
  if (out.locked) container.set(vaultLockedProvider, true);
  co_return out;
}

}  // namespace varnel::ui
