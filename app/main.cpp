// The entry point of App. The host's engine loads this library and calls varnel_app_main once,
// when the main window opens, with the widget App's user interface lives in.
#include <QWidget>
#include <optional>

#include "core/async/task.h"
#include "engine/engine_view.h"
#include "ui/startup.h"
#include "ui/widgets/mission_briefing_text.h"

namespace {

// App's asynchronous main; returns once the messenger or the error screen has been started.
varnel::Task<void> appMain(QWidget* root) { co_await varnel::ui::AppStartup::run(root); }

// Kept for the life of the process: start-up resumes on the event loop after the entry point
// has returned.
std::optional<varnel::Task<void>>& runningMain() {
  static std::optional<varnel::Task<void>> task;
  return task;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void varnel_app_main(QWidget* root) {
  if (!root || runningMain()) return;
  // Read once, before any view that animates exists.
  const QVariant stillScreens = root->property(varnel::engine::kDisableAnimationsProperty);
  if (stillScreens.isValid()) varnel::ui::setPlatformDisablesAnimations(stillScreens.toBool());
  runningMain() = appMain(root);
}
