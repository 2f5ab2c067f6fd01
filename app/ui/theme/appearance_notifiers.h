#pragma once
// The user's appearance choices as state holders: the theme scheme, the theme mode and the UI
// language. Each publishes a new choice at once and then writes it to the settings store; right
// after creation it loads the stored choice without the creator waiting for it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/task.h"
#include "ui/provider_container.h"
#include "ui/theme/app_theme_scheme.h"
#include "ui/theme/locale.h"

namespace varnel {
class StorageService;
}  // namespace varnel

namespace varnel::ui {

using async::Task;

enum class ThemeMode { system, light, dark };

// "system", "light" or "dark".
const char* themeModeName(ThemeMode mode);
// "light" and "dark" give their mode; any other text follows the system.
ThemeMode themeModeFromName(std::string_view name);

class ThemeSchemeNotifier : public StateNotifier<AppThemeScheme> {
 public:
  explicit ThemeSchemeNotifier(std::shared_ptr<StorageService> storage);

  // A stored name replaces the state (an unknown name gives modern); nothing stored keeps it.
  Task<void> loadFromStorage();
  // Publishes the scheme, then stores its name; a failed write reaches the caller and the new
  // scheme stays in effect for this run.
  Task<void> setScheme(AppThemeScheme scheme);

 private:
  std::shared_ptr<StorageService> m_storage;
  uint64_t m_changes = 0;
};

class ThemeModeNotifier : public StateNotifier<ThemeMode> {
 public:
  explicit ThemeModeNotifier(std::shared_ptr<StorageService> storage);

  Task<void> loadFromStorage();
  Task<void> setThemeMode(ThemeMode mode);

 private:
  std::shared_ptr<StorageService> m_storage;
  uint64_t m_changes = 0;
};

// None means: follow the system's languages.
class LocaleNotifier : public StateNotifier<std::optional<Locale>> {
 public:
  explicit LocaleNotifier(std::shared_ptr<StorageService> storage);

  // A stored code gives a locale of that language and no country; nothing stored keeps none.
  Task<void> loadFromStorage();
  // Publishes the value, then stores its language code; none deletes the stored code.
  Task<void> setLocale(std::optional<Locale> locale);

 private:
  std::shared_ptr<StorageService> m_storage;
  uint64_t m_changes = 0;
};

// Starts a holder's load from the settings without waiting for it. A failed read leaves the
// state as it is: the holder keeps its initial choice for this run.
template <typename N>
std::shared_ptr<N> startLoadingFromStorage(std::shared_ptr<N> holder) {
  auto body = [holder]() -> Task<void> {
    try {
      co_await holder->loadFromStorage();
    } catch (...) {
    }
  };
  (void)async::detail::invokeOwned(std::move(body));
  return holder;
}

}  // namespace varnel::ui
