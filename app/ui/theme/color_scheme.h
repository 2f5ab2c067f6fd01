#pragma once
// The colour roles of a theme, generated from one seed colour as a tonal-spot scheme: five tonal
// palettes around the seed's hue (primary, secondary, tertiary, neutral, neutral variant) plus a
// fixed red error palette, each role taken at its tone for light or dark.
#include <array>
#include <cstdint>
#include <string_view>

#include "ui/theme/hct.h"

namespace varnel::ui {

enum class Brightness { light, dark };

struct ColorScheme {
  Brightness brightness = Brightness::light;

  Argb primary = 0, onPrimary = 0, primaryContainer = 0, onPrimaryContainer = 0;
  Argb primaryFixed = 0, primaryFixedDim = 0, onPrimaryFixed = 0, onPrimaryFixedVariant = 0;
  Argb secondary = 0, onSecondary = 0, secondaryContainer = 0, onSecondaryContainer = 0;
  Argb secondaryFixed = 0, secondaryFixedDim = 0, onSecondaryFixed = 0, onSecondaryFixedVariant = 0;
  Argb tertiary = 0, onTertiary = 0, tertiaryContainer = 0, onTertiaryContainer = 0;
  Argb tertiaryFixed = 0, tertiaryFixedDim = 0, onTertiaryFixed = 0, onTertiaryFixedVariant = 0;
  Argb error = 0, onError = 0, errorContainer = 0, onErrorContainer = 0;
  Argb surface = 0, onSurface = 0, surfaceDim = 0, surfaceBright = 0;
  Argb surfaceContainerLowest = 0, surfaceContainerLow = 0, surfaceContainer = 0,
       surfaceContainerHigh = 0, surfaceContainerHighest = 0;
  Argb onSurfaceVariant = 0, surfaceVariant = 0;
  Argb background = 0, onBackground = 0;
  Argb outline = 0, outlineVariant = 0;
  Argb shadow = 0, scrim = 0;
  Argb inverseSurface = 0, onInverseSurface = 0, inversePrimary = 0;
  Argb surfaceTint = 0;

  // The tonal-spot scheme of the seed for one brightness.
  static ColorScheme fromSeed(Argb seed, Brightness brightness);

  bool operator==(const ColorScheme&) const = default;
};

struct ColorRole {
  std::string_view name;
  Argb ColorScheme::*member;
};
// Every colour role, by its name.
extern const std::array<ColorRole, 49> kColorRoles;

// The colour whose alpha, red, green and blue each lie the fraction t of the way from a to b
// (rounded to the nearest step).
Argb mixArgb(Argb a, Argb b, double t);
// The colour with its alpha replaced by opacity (0..1) times 255.
Argb withOpacity(Argb color, double opacity);

}  // namespace varnel::ui
