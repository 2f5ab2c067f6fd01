#pragma once
// The few light colour roles of one seed colour that the start-up screens use (the seed's
// generated light scheme, ui/theme/color_scheme.h); screens built on the theme schemes read
// ThemeData instead.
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
