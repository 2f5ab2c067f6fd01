#pragma once
// The automatic update check the root runs (its timer, resume, sign-in) and the check with a
// prompt after start-up: both publish what the update service answers in updateInfoProvider,
// where the status bar's update icon reads it.
#include <QWidget>
#include <optional>

#include "core/async/task.h"
#include "server/update_service.h"
#include "ui/provider_container.h"

namespace varnel::ui {

// Declared with the other entry points in ui/screens/screens.h:
//   Task<std::optional<UpdateInfo>> checkForUpdateSilently(ProviderContainer& container);
//   Task<void> checkForUpdateAndPrompt(ProviderContainer& container, QWidget* context);

}  // namespace varnel::ui
