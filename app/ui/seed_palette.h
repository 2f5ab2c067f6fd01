#pragma once
// A light colour scheme derived from one seed colour: the hue of the seed at fixed tones for the
// accent roles and a nearly grey version of it for surfaces. Enough for the screens that exist
// before the full theme schemes; they replace it.
#include <QColor>
#include <QPalette>

namespace varnel::ui {

struct SeedScheme {
  QColor primary;
  QColor onPrimary;
  QColor primaryContainer;
  QColor onPrimaryContainer;
  QColor surface;
  QColor onSurface;
  QColor onSurfaceVariant;
  QColor outline;

  static SeedScheme fromSeed(const QColor& seed);
  // The scheme as a widget palette (window, text, buttons, selection).
  QPalette palette() const;
};

}  // namespace varnel::ui
