#include "ui/theme/app_theme_scheme.h"

namespace varnel::ui {

namespace {

constexpr Argb kTacticalGold = 0xFFC5A253;

SchemeSpec modernSpec() {
  SchemeSpec s;
  s.seedColor = 0xFF4089F0;
  s.pageBackgroundLight = 0xFF0B172F;
  s.pageBackgroundDark = 0xFF0B172F;
  s.cornerRadius = 12;
  s.colorSource = ColorSchemeSource::brandBuilder;
  return s;
}

SchemeSpec retroSpec() {
  SchemeSpec s;
  s.seedColor = 0xFFE91E8C;
  s.pageBackgroundLight = 0xFFFFF3D6;
  s.pageBackgroundDark = 0xFF241129;
  s.fontFamily = "Boogaloo";
  s.cornerRadius = 16;
  return s;
}

SchemeSpec minimalSpec() {
  SchemeSpec s;
  s.seedColor = 0xFF5C6470;
  s.pageBackgroundLight = 0xFFFAFAFA;
  s.pageBackgroundDark = 0xFF121212;
  s.cornerRadius = 8;
  return s;
}

SchemeSpec oceanSpec() {
  SchemeSpec s;
  s.seedColor = 0xFF00707A;
  s.pageBackgroundLight = 0xFFF0FAFA;
  s.pageBackgroundDark = 0xFF0A1F22;
  s.cornerRadius = 16;
  return s;
}

SchemeSpec tacticalSpec() {
  SchemeSpec s;
  s.seedColor = kTacticalGold;
  s.pageBackgroundLight = 0xFF0D0D0F;
  s.pageBackgroundDark = 0xFF0D0D0F;
  s.fontFamily = "Black Ops One";
  s.cornerRadius = 3;
  s.shape = SchemeShape::bevelled;
  s.bevelCut = 10;
  s.colorSource = ColorSchemeSource::tacticalBuilder;
  s.letterSpacing = 1.6;
  s.filledButtonBackground = 0xFF15151A;
  s.filledButtonForeground = kTacticalGold;
  s.filledButtonOutline = kTacticalGold;
  s.filledButtonOutlineWidth = 1.3;
  s.appBarLineColor = 0x8CC5A253;
  s.dividerColor = 0x40C5A253;
  return s;
}

}  // namespace

const char* themeSchemeName(AppThemeScheme scheme) {
  switch (scheme) {
    case AppThemeScheme::modern:
      return "modern";
    case AppThemeScheme::retro:
      return "retro";
    case AppThemeScheme::minimal:
      return "minimal";
    case AppThemeScheme::ocean:
      return "ocean";
    case AppThemeScheme::tactical:
      return "tactical";
  }
  return "modern";
}

std::optional<AppThemeScheme> themeSchemeFromName(std::string_view name) {
  for (AppThemeScheme s : kAllThemeSchemes) {
    if (name == themeSchemeName(s)) return s;
  }
  return std::nullopt;
}

const SchemeSpec& schemeSpec(AppThemeScheme scheme) {
  static const SchemeSpec modern = modernSpec();
  static const SchemeSpec retro = retroSpec();
  static const SchemeSpec minimal = minimalSpec();
  static const SchemeSpec ocean = oceanSpec();
  static const SchemeSpec tactical = tacticalSpec();
  switch (scheme) {
    case AppThemeScheme::modern:
      return modern;
    case AppThemeScheme::retro:
      return retro;
    case AppThemeScheme::minimal:
      return minimal;
    case AppThemeScheme::ocean:
      return ocean;
    case AppThemeScheme::tactical:
      return tactical;
  }
  return modern;
}

std::optional<std::string> previewFontFamily(AppThemeScheme scheme) {
  return schemeSpec(scheme).fontFamily;
}

std::optional<double> accentLetterSpacing(AppThemeScheme scheme) {
  return schemeSpec(scheme).letterSpacing;
}

}  // namespace varnel::ui
