#pragma once
// The full theme of one scheme and brightness, and how Qt Widgets show it: a palette for the
// whole window plus a style sheet whose rules pick widgets by their "themeRole", "buttonStyle"
// and "textStyle" properties (app bar, card, divider; filled, outlined, text and floating
// buttons; the five heading and title styles).
#include <QColor>
#include <QFont>
#include <QMarginsF>
#include <QPainterPath>
#include <QPalette>
#include <QRectF>
#include <QString>
#include <optional>
#include <string>

#include "ui/theme/app_theme_scheme.h"
#include "ui/theme/color_scheme.h"

class QPainter;
class QWidget;

namespace varnel::ui {

QColor toQColor(Argb argb);

// A pixel size of a text at the app's text scale, never below one pixel; for the sizes a screen
// sets itself, which the root's scaled font does not reach.
int scaledPixels(double px, double scale);

// A rounded rectangle, a rectangle with its corners cut off, or a circle (a stadium for a wide
// box).
struct ShapeSpec {
  enum class Kind { rounded, bevelled, circle };
  Kind kind = Kind::rounded;
  double radius = 0;  // rounded: the corner radius; bevelled: how far each corner is cut

  QPainterPath path(const QRectF& rect) const;
  bool operator==(const ShapeSpec&) const = default;
};

struct TextStyleSpec {
  std::optional<std::string> family;
  double size = 14;
  // QFont weights: 400 normal, 600 semi-bold.
  int weight = 400;
  std::optional<double> letterSpacing;
  std::optional<Argb> color;

  QFont font(const QFont& base) const;
};

// A border for the app bar: one straight line along its bottom edge, inside the bar.
class BottomLineBorder {
 public:
  BottomLineBorder(Argb color, double width) : m_color(color), m_width(width) {}

  Argb color() const { return m_color; }
  double width() const { return m_width; }
  QMarginsF insets() const { return QMarginsF(0, 0, 0, m_width); }
  QPainterPath outerPath(const QRectF& rect) const;
  // A line from the left to the right edge at bottom - width / 2, width thick.
  void paint(QPainter& painter, const QRectF& rect) const;
  BottomLineBorder scale(double factor) const { return {m_color, m_width * factor}; }

  bool operator==(const BottomLineBorder&) const = default;

 private:
  Argb m_color;
  double m_width;
};

struct ThemeData {
  // Of the colour scheme: dark for modern and tactical in either mode.
  Brightness brightness = Brightness::light;
  ColorScheme colorScheme;
  Argb pageBackground = 0;
  ShapeSpec baseShape;
  double cornerRadius = 0;
  std::optional<double> letterSpacing;

  // Set only for schemes with their own font; otherwise the toolkit's styles stay.
  struct TextStyles {
    TextStyleSpec headlineLarge, headlineMedium, headlineSmall, titleLarge, titleMedium;
  };
  std::optional<TextStyles> textStyles;

  struct AppBar {
    Argb background = 0;
    Argb foreground = 0;
    double elevation = 0;
    bool centerTitle = true;
    TextStyleSpec titleStyle;
    std::optional<BottomLineBorder> bottomBorder;
  } appBar;

  struct Card {
    Argb color = 0;
    double elevation = 0;
    ShapeSpec shape;
  } card;

  struct Input {
    bool filled = true;
    Argb fillColor = 0;
    double borderRadius = 0;
    bool borderVisible = false;
    double paddingHorizontal = 16;
    double paddingVertical = 14;
  } input;

  struct Button {
    ShapeSpec shape;
    TextStyleSpec label;
    // Unset: the toolkit's own colours.
    std::optional<Argb> background;
    std::optional<Argb> foreground;
    std::optional<Argb> outline;
    double outlineWidth = 0;
    double paddingHorizontal = 0;
    double paddingVertical = 0;
  };
  Button elevatedButton;
  Button filledButton;
  ShapeSpec outlinedButtonShape;
  ShapeSpec textButtonShape;

  struct Fab {
    Argb background = 0;
    Argb foreground = 0;
    ShapeSpec shape;
  } fab;

  struct ListRow {
    ShapeSpec shape;
    double paddingHorizontal = 16;
    double paddingVertical = 4;
  } listRow;

  struct Divider {
    Argb color = 0;
    double thickness = 0.5;
  } divider;

  // The window palette: page, text, input, button, selection and tooltip colours.
  QPalette palette() const;
  // The style sheet for the whole application (see the file comment for its selectors).
  QString styleSheet() const;
};

class AppTheme {
 public:
  static ThemeData buildTheme(const SchemeSpec& spec, Brightness brightness);
  // The scheme's colour roles: generated from the seed, or from one of the two builders, which
  // give a dark scheme for either brightness.
  static ColorScheme colorSchemeFor(const SchemeSpec& spec, Brightness brightness);
  static ColorScheme brandColorScheme();
  static ColorScheme tacticalColorScheme();
};

// The scheme's full theme for light and for dark mode.
ThemeData lightTheme(AppThemeScheme scheme);
ThemeData darkTheme(AppThemeScheme scheme);
ThemeData themeFor(AppThemeScheme scheme, Brightness brightness);

}  // namespace varnel::ui

namespace varnel::ui {

enum class ThemeMode;

// The brightness the app shows: light or dark as chosen, or the platform's when following the
// system.
Brightness resolveBrightness(ThemeMode mode, Brightness platform);
// The platform's preference, read from the default palette of the running application (light
// without one).
Brightness platformBrightness();
// Gives a window (and so every child) the theme's palette and style sheet, and the application
// the palette, so that dialogs, popups and text no rule matches use the theme's colours too.
// (The sheet stays on the window: item views lay out their rows wrongly under an application-wide
// sheet with item padding.)
void applyTheme(QWidget& window, const ThemeData& theme);

// The theme with every text size of its style sheet scaled by the user's text scale, so that the
// sheet's fixed sizes follow the setting as well as the inherited font does.
ThemeData scaledTheme(ThemeData theme, double factor);

}  // namespace varnel::ui
