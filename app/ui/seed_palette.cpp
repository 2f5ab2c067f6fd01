/*
 * Turns one seed colour into Qt widget colours in two stages: the theme's generator computes a
 * light scheme, from which a few roles are copied as QColor, and those roles are then mapped onto
 * a QPalette.
 */
#include "ui/seed_palette.h"

#include "ui/theme/app_theme.h"
#include "ui/theme/color_scheme.h"

namespace varnel::ui {

SeedScheme SeedScheme::fromSeed(const QColor& seed) {
  // rgba() packs the colour as 0xAARRGGBB, so opaque pure red goes in as 0xFFFF0000.
  const ColorScheme cs = ColorScheme::fromSeed(static_cast<Argb>(seed.rgba()), Brightness::light);
  SeedScheme s;
  s.primary = toQColor(cs.primary);
  s.onPrimary = toQColor(cs.onPrimary);
  s.primaryContainer = toQColor(cs.primaryContainer);
  s.onPrimaryContainer = toQColor(cs.onPrimaryContainer);
  s.surface = toQColor(cs.surface);
  s.onSurface = toQColor(cs.onSurface);
  s.onSurfaceVariant = toQColor(cs.onSurfaceVariant);
  s.outline = toQColor(cs.outline);
  return s;
}

QPalette SeedScheme::palette() const {
  QPalette p;
  // Without a colour group, setColor covers active, inactive and disabled alike, so disabled
  // widgets get no dimmed text from here.
  p.setColor(QPalette::Window, surface);
  p.setColor(QPalette::WindowText, onSurface);
  p.setColor(QPalette::Base, surface);
  p.setColor(QPalette::AlternateBase, primaryContainer);
  p.setColor(QPalette::Text, onSurface);
  p.setColor(QPalette::PlaceholderText, onSurfaceVariant);
  p.setColor(QPalette::Button, primaryContainer);
  p.setColor(QPalette::ButtonText, onPrimaryContainer);
  p.setColor(QPalette::Highlight, primary);
  p.setColor(QPalette::HighlightedText, onPrimary);
  p.setColor(QPalette::Link, primary);
  // Tooltips swap the surface pair, which sets them off from the window.
  p.setColor(QPalette::ToolTipBase, onSurface);
  p.setColor(QPalette::ToolTipText, surface);
  return p;
}

}  // namespace varnel::ui
