#include "ui/screens/settings/update_check.h"

#include <QPointer>
#include <memory>

#include "ui/navigation/navigator.h"
#include "ui/providers.h"
#include "ui/screens/screens.h"

namespace varnel::ui {

Task<std::optional<UpdateInfo>> checkForUpdateSilently(ProviderContainer& container) {
  std::shared_ptr<UpdateService> updates = container.read(updateServiceProvider);
  std::optional<UpdateInfo> found = co_await updates->checkForUpdate();
  // A check without an update forgets one an earlier check found; none after none is no change
  // (the update has no equality, so every set would count as one).
  if (found || container.read(updateInfoProvider)) container.set(updateInfoProvider, found);
  co_return found;
}

Task<void> checkForUpdateAndPrompt(ProviderContainer& container, QWidget* context) {
  const QPointer<QWidget> guard(context);
  std::optional<UpdateInfo> found = co_await checkForUpdateSilently(container);
  if (!found || !isShown(guard)) co_return;
  co_await showUpdateDialog(container, guard.data(), std::move(*found));
}

}  // namespace varnel::ui
