#include "ui/theme/color_scheme.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <utility>

namespace varnel::ui {

namespace {

struct Palettes {
  TonalPalette primary, secondary, tertiary, neutral, neutralVariant, error;
};

// Tonal spot: a calm primary at the seed's hue, a muted secondary, a tertiary turned by 60
// degrees, nearly grey neutrals, and the red error palette every scheme shares.
Palettes tonalSpot(Argb seed) {
  const Hct source = Hct::fromArgb(seed);
  const double hue = source.hue();
  Palettes p;
  p.primary = TonalPalette(hue, 36.0);
  p.secondary = TonalPalette(hue, 16.0);
  p.tertiary = TonalPalette(color_math::sanitizeDegrees(hue + 60.0), 24.0);
  p.neutral = TonalPalette(hue, 6.0);
  p.neutralVariant = TonalPalette(hue, 8.0);
  p.error = TonalPalette(25.0, 84.0);
  return p;
}

struct Accent {
  Argb color, on, container, onContainer, fixed, fixedDim, onFixed, onFixedVariant;
};

Accent accent(const TonalPalette& p, bool dark) {
  return Accent{p.tone(dark ? 80 : 40),
                p.tone(dark ? 20 : 100),
                p.tone(dark ? 30 : 90),
                p.tone(dark ? 90 : 30),
                p.tone(90),
                p.tone(80),
                p.tone(10),
                p.tone(30)};
}

ColorScheme generate(Argb seed, Brightness brightness) {
  const Palettes p = tonalSpot(seed);
  const bool dark = brightness == Brightness::dark;
  ColorScheme s;
  s.brightness = brightness;

  const Accent primary = accent(p.primary, dark);
  s.primary = primary.color;
  s.onPrimary = primary.on;
  s.primaryContainer = primary.container;
  s.onPrimaryContainer = primary.onContainer;
  s.primaryFixed = primary.fixed;
  s.primaryFixedDim = primary.fixedDim;
  s.onPrimaryFixed = primary.onFixed;
  s.onPrimaryFixedVariant = primary.onFixedVariant;

  const Accent secondary = accent(p.secondary, dark);
  s.secondary = secondary.color;
  s.onSecondary = secondary.on;
  s.secondaryContainer = secondary.container;
  s.onSecondaryContainer = secondary.onContainer;
  s.secondaryFixed = secondary.fixed;
  s.secondaryFixedDim = secondary.fixedDim;
  s.onSecondaryFixed = secondary.onFixed;
  s.onSecondaryFixedVariant = secondary.onFixedVariant;

  const Accent tertiary = accent(p.tertiary, dark);
  s.tertiary = tertiary.color;
  s.onTertiary = tertiary.on;
  s.tertiaryContainer = tertiary.container;
  s.onTertiaryContainer = tertiary.onContainer;
  s.tertiaryFixed = tertiary.fixed;
  s.tertiaryFixedDim = tertiary.fixedDim;
  s.onTertiaryFixed = tertiary.onFixed;
  s.onTertiaryFixedVariant = tertiary.onFixedVariant;

  const Accent error = accent(p.error, dark);
  s.error = error.color;
  s.onError = error.on;
  s.errorContainer = error.container;
  s.onErrorContainer = error.onContainer;

  const TonalPalette& n = p.neutral;
  const TonalPalette& nv = p.neutralVariant;
  s.surface = n.tone(dark ? 6 : 98);
  s.onSurface = n.tone(dark ? 90 : 10);
  s.surfaceDim = n.tone(dark ? 6 : 87);
  s.surfaceBright = n.tone(dark ? 24 : 98);
  s.surfaceContainerLowest = n.tone(dark ? 4 : 100);
  s.surfaceContainerLow = n.tone(dark ? 10 : 96);
  s.surfaceContainer = n.tone(dark ? 12 : 94);
  s.surfaceContainerHigh = n.tone(dark ? 17 : 92);
  s.surfaceContainerHighest = n.tone(dark ? 22 : 90);
  s.background = s.surface;
  s.onBackground = s.onSurface;
  s.surfaceVariant = nv.tone(dark ? 30 : 90);
  s.onSurfaceVariant = nv.tone(dark ? 80 : 30);
  s.outline = nv.tone(dark ? 60 : 50);
  s.outlineVariant = nv.tone(dark ? 30 : 80);
  s.shadow = n.tone(0);
  s.scrim = n.tone(0);
  s.inverseSurface = n.tone(dark ? 90 : 20);
  s.onInverseSurface = n.tone(dark ? 20 : 95);
  s.inversePrimary = p.primary.tone(dark ? 40 : 80);
  s.surfaceTint = s.primary;
  return s;
}

}  // namespace

ColorScheme ColorScheme::fromSeed(Argb seed, Brightness brightness) {
  // Solving for every tone is slow, and each view that follows the theme asks for the scheme
  // again at every change (together half a second per change over the home screen): keep the
  // few that the app's seeds give.
  constexpr size_t kKept = 32;
  static std::mutex mutex;
  static std::map<std::pair<Argb, Brightness>, ColorScheme> kept;
  const auto key = std::make_pair(seed, brightness);
  {
    const std::lock_guard lock(mutex);
    if (const auto it = kept.find(key); it != kept.end()) return it->second;
  }
  ColorScheme s = generate(seed, brightness);
  const std::lock_guard lock(mutex);
  if (kept.size() < kKept) kept.emplace(key, s);
  return s;
}

#define VARNEL_ROLE(name) \
  ColorRole { #name, &ColorScheme::name }
const std::array<ColorRole, 49> kColorRoles = {
    VARNEL_ROLE(primary),
    VARNEL_ROLE(onPrimary),
    VARNEL_ROLE(primaryContainer),
    VARNEL_ROLE(onPrimaryContainer),
    VARNEL_ROLE(primaryFixed),
    VARNEL_ROLE(primaryFixedDim),
    VARNEL_ROLE(onPrimaryFixed),
    VARNEL_ROLE(onPrimaryFixedVariant),
    VARNEL_ROLE(secondary),
    VARNEL_ROLE(onSecondary),
    VARNEL_ROLE(secondaryContainer),
    VARNEL_ROLE(onSecondaryContainer),
    VARNEL_ROLE(secondaryFixed),
    VARNEL_ROLE(secondaryFixedDim),
    VARNEL_ROLE(onSecondaryFixed),
    VARNEL_ROLE(onSecondaryFixedVariant),
    VARNEL_ROLE(tertiary),
    VARNEL_ROLE(onTertiary),
    VARNEL_ROLE(tertiaryContainer),
    VARNEL_ROLE(onTertiaryContainer),
    VARNEL_ROLE(tertiaryFixed),
    VARNEL_ROLE(tertiaryFixedDim),
    VARNEL_ROLE(onTertiaryFixed),
    VARNEL_ROLE(onTertiaryFixedVariant),
    VARNEL_ROLE(error),
    VARNEL_ROLE(onError),
    VARNEL_ROLE(errorContainer),
    VARNEL_ROLE(onErrorContainer),
    VARNEL_ROLE(surface),
    VARNEL_ROLE(onSurface),
    VARNEL_ROLE(surfaceDim),
    VARNEL_ROLE(surfaceBright),
    VARNEL_ROLE(surfaceContainerLowest),
    VARNEL_ROLE(surfaceContainerLow),
    VARNEL_ROLE(surfaceContainer),
    VARNEL_ROLE(surfaceContainerHigh),
    VARNEL_ROLE(surfaceContainerHighest),
    VARNEL_ROLE(onSurfaceVariant),
    VARNEL_ROLE(surfaceVariant),
    VARNEL_ROLE(background),
    VARNEL_ROLE(onBackground),
    VARNEL_ROLE(outline),
    VARNEL_ROLE(outlineVariant),
    VARNEL_ROLE(shadow),
    VARNEL_ROLE(scrim),
    VARNEL_ROLE(inverseSurface),
    VARNEL_ROLE(onInverseSurface),
    VARNEL_ROLE(inversePrimary),
    VARNEL_ROLE(surfaceTint),
};
#undef VARNEL_ROLE

Argb mixArgb(Argb a, Argb b, double t) {
  Argb out = 0;
  for (int shift = 0; shift <= 24; shift += 8) {
    const double from = static_cast<double>((a >> shift) & 0xFF);
    const double to = static_cast<double>((b >> shift) & 0xFF);
    const long v = std::lround(from + (to - from) * t);
    out |= static_cast<Argb>(std::clamp<long>(v, 0, 255)) << shift;
  }
  return out;
}

Argb withOpacity(Argb color, double opacity) {
  const long alpha = std::lround(std::clamp(opacity, 0.0, 1.0) * 255.0);
  return (color & 0x00FFFFFFu) | (static_cast<Argb>(alpha) << 24);
}

}  // namespace varnel::ui
