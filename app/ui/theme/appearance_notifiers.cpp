#include "ui/theme/appearance_notifiers.h"

#include "storage/storage_service.h"

namespace varnel::ui {

const char* themeModeName(ThemeMode mode) {
  switch (mode) {
    case ThemeMode::light:
      return "light";
    case ThemeMode::dark:
      return "dark";
    case ThemeMode::system:
      break;
  }
  return "system";
}

ThemeMode themeModeFromName(std::string_view name) {
  if (name == "light") return ThemeMode::light;
  if (name == "dark") return ThemeMode::dark;
  return ThemeMode::system;
}

// Each holder counts its own changes: a load that finishes after the user already chose must
// not put the older stored choice back.

ThemeSchemeNotifier::ThemeSchemeNotifier(std::shared_ptr<StorageService> storage)
    : StateNotifier(AppThemeScheme::modern), m_storage(std::move(storage)) {}

Task<void> ThemeSchemeNotifier::loadFromStorage() {
  const uint64_t before = m_changes;
  std::optional<std::string> stored = co_await m_storage->loadThemeScheme();
  if (!stored || m_changes != before) co_return;
  setState(themeSchemeFromName(*stored).value_or(AppThemeScheme::modern));
}

Task<void> ThemeSchemeNotifier::setScheme(AppThemeScheme scheme) {
  ++m_changes;
  setState(scheme);
  co_await m_storage->saveThemeScheme(themeSchemeName(scheme));
}

ThemeModeNotifier::ThemeModeNotifier(std::shared_ptr<StorageService> storage)
    : StateNotifier(ThemeMode::system), m_storage(std::move(storage)) {}

Task<void> ThemeModeNotifier::loadFromStorage() {
  const uint64_t before = m_changes;
  std::optional<std::string> stored = co_await m_storage->loadThemeMode();
  if (!stored || m_changes != before) co_return;
  setState(themeModeFromName(*stored));
}

Task<void> ThemeModeNotifier::setThemeMode(ThemeMode mode) {
  ++m_changes;
  setState(mode);
  co_await m_storage->saveThemeMode(themeModeName(mode));
}

LocaleNotifier::LocaleNotifier(std::shared_ptr<StorageService> storage)
    : StateNotifier(std::nullopt), m_storage(std::move(storage)) {}

Task<void> LocaleNotifier::loadFromStorage() {
  const uint64_t before = m_changes;
  std::optional<std::string> stored = co_await m_storage->loadLocale();
  // An empty text names no language: keep following the system.
  if (!stored || stored->empty() || m_changes != before) co_return;
  setState(Locale{*stored, {}});
}

Task<void> LocaleNotifier::setLocale(std::optional<Locale> locale) {
  ++m_changes;
  setState(locale);
  std::optional<std::string> code;
  if (locale) code = locale->languageCode;
  co_await m_storage->saveLocale(std::move(code));
}

}  // namespace varnel::ui
