#include "ui/seed_palette.h"

#include <algorithm>

namespace varnel::ui {

namespace {

// The seed's hue at a tone of 0 (black) to 100 (white), with the saturation capped at `chroma`.
QColor tone(const QColor& seed, double toneValue, double chroma) {
  const float hue = std::max(0.0f, seed.hslHueF());
  const double sat = std::min<double>(seed.hslSaturationF(), chroma);
  return QColor::fromHslF(hue, static_cast<float>(sat), static_cast<float>(toneValue / 100.0));
}

}  // namespace

SeedScheme SeedScheme::fromSeed(const QColor& seed) {
  SeedScheme s;
  s.primary = tone(seed, 40, 0.85);
  s.onPrimary = tone(seed, 100, 0.85);
  s.primaryContainer = tone(seed, 90, 0.85);
  s.onPrimaryContainer = tone(seed, 10, 0.85);
  s.surface = tone(seed, 98.5, 0.35);
  s.onSurface = tone(seed, 11, 0.12);
  s.onSurfaceVariant = tone(seed, 30, 0.16);
  s.outline = tone(seed, 50, 0.10);
  return s;
}

QPalette SeedScheme::palette() const {
  QPalette p;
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
  p.setColor(QPalette::ToolTipBase, onSurface);
  p.setColor(QPalette::ToolTipText, surface);
  return p;
}

}  // namespace varnel::ui
