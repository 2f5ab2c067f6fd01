#pragma once
// The five visual schemes of the app and the fixed description each is built from. A scheme is
// stored by its name; the full light and dark themes come from AppTheme::buildTheme.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::ui {

// In the order of the scheme picker.
enum class AppThemeScheme { modern, retro, minimal, ocean, tactical };

inline constexpr std::array<AppThemeScheme, 5> kAllThemeSchemes = {
    AppThemeScheme::modern, AppThemeScheme::retro, AppThemeScheme::minimal, AppThemeScheme::ocean,
    AppThemeScheme::tactical};

// 32-bit ARGB.
using Argb = uint32_t;

// "modern", "retro", "minimal", "ocean", "tactical".
const char* themeSchemeName(AppThemeScheme scheme);
// The scheme of that name, or none.
std::optional<AppThemeScheme> themeSchemeFromName(std::string_view name);

enum class SchemeShape { rounded, bevelled };
// Where a scheme's colour roles come from: generated from the seed, or one of the two builders
// that start from the seed's dark scheme and set their own roles.
enum class ColorSchemeSource { fromSeed, brandBuilder, tacticalBuilder };

struct SchemeSpec {
  Argb seedColor = 0;
  Argb pageBackgroundLight = 0;
  Argb pageBackgroundDark = 0;
  // None: the platform's default font.
  std::optional<std::string> fontFamily;
  double cornerRadius = 0;
  SchemeShape shape = SchemeShape::rounded;
  // How far a bevelled shape cuts into each corner.
  double bevelCut = 0;
  ColorSchemeSource colorSource = ColorSchemeSource::fromSeed;
  // For headings, titles and button labels; none keeps the toolkit's spacing.
  std::optional<double> letterSpacing;
  std::optional<Argb> filledButtonBackground;
  std::optional<Argb> filledButtonForeground;
  std::optional<Argb> filledButtonOutline;
  // Drawn inside the button's edge.
  double filledButtonOutlineWidth = 0;
  std::optional<Argb> appBarLineColor;
  std::optional<Argb> dividerColor;
};

const SchemeSpec& schemeSpec(AppThemeScheme scheme);

// The font family the scheme's headings and previews use ("Boogaloo", "Black Ops One" or none).
std::optional<std::string> previewFontFamily(AppThemeScheme scheme);
// 1.6 for tactical, else none.
std::optional<double> accentLetterSpacing(AppThemeScheme scheme);

}  // namespace varnel::ui
