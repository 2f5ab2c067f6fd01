/*
 * Turns a scheme description into finished theme data and that data into what Qt Widgets
 * understand. A colour scheme is chosen first, then the shapes, fonts and component colours are
 * derived from it, and an optional step scales the text sizes. Applying the result sets a palette
 * and a style sheet, both generated afresh from the same data, so that a widget looks alike
 * whichever of the two it follows. Optional values stay empty in the data, and the style sheet
 * fills in their defaults. Scaling therefore has to happen before applying, and has to supply the
 * default text sizes itself.
 */
#include "ui/theme/app_theme.h"

#include <QApplication>
#include <QPainter>
#include <QPen>
#include <QStringList>
#include <QStyle>
#include <QWidget>
#include <algorithm>
#include <cmath>

#include "ui/theme/appearance_notifiers.h"
#include "ui/theme/keyboard_focus.h"

namespace varnel::ui {

// Rounds to the nearest pixel but never below 1, so a thin line or small gap cannot vanish: 24 at
// 1.1 gives 26, while 0.3 at 1.0 would round to 0 and gives 1. Zero and negative input also end up
// as 1.
int scaledPixels(double px, double scale) {
  return std::max(1, static_cast<int>(std::lround(px * scale)));
}

// Alpha sits in the top byte but is QColor's last argument: 0xFF4089F0 becomes red 64, green 137,
// blue 240, alpha 255.
QColor toQColor(Argb argb) {
  return QColor(static_cast<int>((argb >> 16) & 0xFF), static_cast<int>((argb >> 8) & 0xFF),
                static_cast<int>(argb & 0xFF), static_cast<int>((argb >> 24) & 0xFF));
}

// The outline for widgets that paint themselves. The radius field is the corner radius of a
// rounded shape and the cut length of a bevelled one; a circle ignores it and goes by the
// rectangle.
QPainterPath ShapeSpec::path(const QRectF& rect) const {
  QPainterPath p;
  switch (kind) {
    case Kind::rounded:
      p.addRoundedRect(rect, radius, radius);
      break;
    case Kind::circle: {
      // Half the shorter side, so only a square gives a true circle: 56 by 56 gets radius 28,
      // while 100 by 40 gets radius 20 and becomes a pill.
      const double r = std::min(rect.width(), rect.height()) / 2.0;
      p.addRoundedRect(rect, r, r);
      break;
    }
    case Kind::bevelled: {
      // The cut is capped at half of each side, or opposite corners would cross. With a cut of 12
      // on a 100 by 20 rectangle, c is 10 and the left and right edges shrink to points.
      const double c = std::min({radius, rect.width() / 2.0, rect.height() / 2.0});
      QPolygonF poly;
      poly << QPointF(rect.left() + c, rect.top()) << QPointF(rect.right() - c, rect.top())
           << QPointF(rect.right(), rect.top() + c) << QPointF(rect.right(), rect.bottom() - c)
           << QPointF(rect.right() - c, rect.bottom()) << QPointF(rect.left() + c, rect.bottom())
           << QPointF(rect.left(), rect.bottom() - c) << QPointF(rect.left(), rect.top() + c);
      p.addPolygon(poly);
      // addPolygon leaves its outline open; this adds the eighth edge, back to the first point.
      p.closeSubpath();
      break;
    }
  }
  return p;
}

// Takes over from the base font whatever the style leaves unset, such as the family or the letter
// spacing. The size must round to at least 1, as QFont accepts only positive pixel sizes. A QFont
// holds no colour, so the caller has to apply the style's colour separately.
QFont TextStyleSpec::font(const QFont& base) const {
  QFont f = base;
  if (family) f.setFamilies({QString::fromStdString(*family)});
  f.setPixelSize(static_cast<int>(std::lround(size)));
  // The plain cast works because the weights use QFont's own numbers: 400 is Normal and 600 is
  // DemiBold.
  f.setWeight(static_cast<QFont::Weight>(weight));
  if (letterSpacing) f.setLetterSpacing(QFont::AbsoluteSpacing, *letterSpacing);
  return f;
}

QPainterPath BottomLineBorder::outerPath(const QRectF& rect) const {
  QPainterPath p;
  p.addRect(rect);
  return p;
}

// Strokes only the lower edge and leaves the painter as it found it.
void BottomLineBorder::paint(QPainter& painter, const QRectF& rect) const {
  painter.save();
  QPen pen(toQColor(m_color));
  pen.setWidthF(m_width);
  // The default square cap would extend the line by half its width past both ends of the
  // rectangle.
  pen.setCapStyle(Qt::FlatCap);
  painter.setPen(pen);
  // A pen is centred on its line, so the line moves up by half the width to stay inside: with the
  // bottom at 56 and a width of 1, y is 55.5 and the stroke covers 55 to 56.
  const double y = rect.bottom() - m_width / 2.0;
  painter.drawLine(QPointF(rect.left(), y), QPointF(rect.right(), y));
  painter.restore();
}

// ---- Colour schemes ---------------------------------------------------------------------------

ColorScheme AppTheme::brandColorScheme() {
  constexpr Argb kBlue = 0xFF4089F0;
  constexpr Argb kNavy = 0xFF0B172F;
  constexpr Argb kMint = 0xFF18C39D;
  constexpr Argb kIce = 0xFFB7EEFA;
  constexpr Argb kMist = 0xFFB7C6E0;
  constexpr Argb kBlack = 0xFF000000;
  // The seed fills every role first, since the assignments below cover only some of them. The
  // error colours, for example, stay as derived from the seed, so this call must come before the
  // overrides.
  ColorScheme s = ColorScheme::fromSeed(kBlue, Brightness::dark);
  s.primary = kBlue;
  s.onPrimary = kNavy;
  s.primaryContainer = mixArgb(kNavy, kBlue, 0.32);
  s.onPrimaryContainer = kIce;
  s.secondary = kMint;
  s.onSecondary = kNavy;
  s.secondaryContainer = mixArgb(kNavy, kMint, 0.26);
  s.onSecondaryContainer = kIce;
  s.tertiary = kIce;
  s.onTertiary = kNavy;
  s.surface = kNavy;
  s.onSurface = kMist;
  s.onSurfaceVariant = mixArgb(kMist, kNavy, 0.22);
  s.outline = mixArgb(kNavy, kMist, 0.42);
  s.outlineVariant = mixArgb(kNavy, kMist, 0.18);
  // The lowest level mixes towards black, the others towards kMist with factors growing from 0.035
  // to 0.13. Keep that sequence when tuning one, because cards, hover states and dialogs rely on
  // the levels being distinct.
  s.surfaceContainerLowest = mixArgb(kNavy, kBlack, 0.3);
  s.surfaceContainerLow = mixArgb(kNavy, kMist, 0.035);
  s.surfaceContainer = mixArgb(kNavy, kMist, 0.065);
  s.surfaceContainerHigh = mixArgb(kNavy, kMist, 0.095);
  s.surfaceContainerHighest = mixArgb(kNavy, kMist, 0.13);
  s.inverseSurface = kMist;
  s.onInverseSurface = kNavy;
  s.inversePrimary = mixArgb(kBlue, kNavy, 0.45);
  s.shadow = kBlack;
  s.scrim = kBlack;
  return s;
}

ColorScheme AppTheme::tacticalColorScheme() {
  // Here too the seed covers the roles not listed, among them the tertiary ones. The listed values
  // are fixed colours, so changing the seed does not move them.
  ColorScheme s = ColorScheme::fromSeed(0xFFC5A253, Brightness::dark);
  s.primary = 0xFFC5A253;
  s.onPrimary = 0xFF16150F;
  s.primaryContainer = 0xFF2E2712;
  s.onPrimaryContainer = 0xFFE8D9A8;
  s.secondary = 0xFF7C8592;
  s.onSecondary = 0xFF0B0C0E;
  s.secondaryContainer = 0xFF23262B;
  s.onSecondaryContainer = 0xFFC7CBD1;
  s.error = 0xFFC1443C;
  s.onError = 0xFF16110F;
  s.errorContainer = 0xFF3A1613;
  s.onErrorContainer = 0xFFF2C4BE;
  s.shadow = 0xFF000000;
  s.scrim = 0xFF000000;
  s.surface = 0xFF0D0D0F;
  s.onSurface = 0xFFEDEDEF;
  s.onSurfaceVariant = 0xFFA8A8B3;
  s.outline = 0xFF56565F;
  s.outlineVariant = 0xFF2E2E36;
  s.surfaceContainerLowest = 0xFF08080A;
  s.surfaceContainerLow = 0xFF121214;
  s.surfaceContainer = 0xFF17171B;
  s.surfaceContainerHigh = 0xFF1C1C21;
  s.surfaceContainerHighest = 0xFF232329;
  s.inverseSurface = 0xFFEDEDEF;
  s.onInverseSurface = 0xFF0D0D0F;
  s.inversePrimary = 0xFF6B5A1E;
  return s;
}

// The two builders take no brightness and start from a dark seed scheme, so a request for a light
// theme still yields a dark one from them. Only a seeded scheme follows the brightness argument.
ColorScheme AppTheme::colorSchemeFor(const SchemeSpec& spec, Brightness brightness) {
  switch (spec.colorSource) {
    case ColorSchemeSource::brandBuilder:
      return brandColorScheme();
    case ColorSchemeSource::tacticalBuilder:
      return tacticalColorScheme();
    case ColorSchemeSource::fromSeed:
      break;
  }
  return ColorScheme::fromSeed(spec.seedColor, brightness);
}

// ---- The theme --------------------------------------------------------------------------------

ThemeData AppTheme::buildTheme(const SchemeSpec& spec, Brightness brightness) {
  ThemeData t;
  t.colorScheme = colorSchemeFor(spec, brightness);
  const ColorScheme& cs = t.colorScheme;
  // Taken from the resulting scheme and not from the argument, because a builder scheme stays dark
  // even when light was asked for.
  t.brightness = cs.brightness;
  // This choice does follow the requested brightness, so a scheme that always uses a dark builder
  // needs a fitting colour in both page background fields.
  t.pageBackground =
      brightness == Brightness::light ? spec.pageBackgroundLight : spec.pageBackgroundDark;
  t.cornerRadius = spec.cornerRadius;
  t.letterSpacing = spec.letterSpacing;
  // The same field of ShapeSpec receives the cut length for a bevelled scheme and the corner
  // radius otherwise.
  t.baseShape = spec.shape == SchemeShape::bevelled
                    ? ShapeSpec{ShapeSpec::Kind::bevelled, spec.bevelCut}
                    : ShapeSpec{ShapeSpec::Kind::rounded, spec.cornerRadius};

  // Only a scheme with its own font gets text styles here. For the others the optional stays
  // empty, which styleSheet() and scaledTheme() read as a request for the default sizes.
  if (spec.fontFamily) {
    auto style = [&](double size) {
      TextStyleSpec s;
      s.family = spec.fontFamily;
      s.size = size;
      s.letterSpacing = spec.letterSpacing;
      return s;
    };
    t.textStyles = ThemeData::TextStyles{style(32), style(28), style(24), style(22), style(16)};
  }

  // The bar shares the page's colour, so only the optional bottom line separates the two.
  t.appBar.background = t.pageBackground;
  t.appBar.foreground = cs.onSurface;
  t.appBar.titleStyle.color = cs.onSurface;
  t.appBar.titleStyle.letterSpacing = spec.letterSpacing;
  if (spec.fontFamily) {
    t.appBar.titleStyle.family = spec.fontFamily;
    t.appBar.titleStyle.size = 22;
    t.appBar.titleStyle.weight = 400;
  } else {
    t.appBar.titleStyle.size = 18;
    t.appBar.titleStyle.weight = 600;
  }
  if (spec.appBarLineColor) t.appBar.bottomBorder = BottomLineBorder(*spec.appBarLineColor, 1.0);

  // Every scheme has the highest container role; the surface stands in should one lack it.
  const Argb highest = cs.surfaceContainerHighest ? cs.surfaceContainerHighest : cs.surface;
  t.card.color = withOpacity(highest, 0.4);
  t.card.shape = t.baseShape;

  t.input.fillColor = highest;
  t.input.borderRadius = spec.cornerRadius;

  // One label style serves both button kinds, but each keeps its own copy, which scaledTheme()
  // must scale separately.
  TextStyleSpec label;
  label.size = 16;
  label.weight = 600;
  label.letterSpacing = spec.letterSpacing;
  t.elevatedButton.shape = t.baseShape;
  t.elevatedButton.label = label;
  t.filledButton.shape = t.baseShape;
  t.filledButton.label = label;
  // These optionals are passed on unresolved; styleSheet() replaces an empty background or
  // foreground by the primary pair.
  t.filledButton.background = spec.filledButtonBackground;
  t.filledButton.foreground = spec.filledButtonForeground;
  t.filledButton.outline = spec.filledButtonOutline;
  // Without an outline the width is 0 whatever the scheme says, so code that reads only the width
  // reserves no space.
  t.filledButton.outlineWidth = spec.filledButtonOutline ? spec.filledButtonOutlineWidth : 0;
  t.filledButton.paddingHorizontal = 24;
  t.filledButton.paddingVertical = 14;
  t.outlinedButtonShape = t.baseShape;
  t.textButtonShape = t.baseShape;

  t.fab.background = cs.primary;
  t.fab.foreground = cs.onPrimary;
  // Bevelled schemes keep their cut corners here as well. The circle's radius of 0 is never read,
  // because its radius is worked out from the size when it is drawn.
  t.fab.shape =
      spec.shape == SchemeShape::bevelled ? t.baseShape : ShapeSpec{ShapeSpec::Kind::circle, 0};

  t.listRow.shape = t.baseShape;

  if (spec.dividerColor) {
    t.divider.color = *spec.dividerColor;
  } else {
    // A colour value of 0 counts as not set, so the on-background colour steps in.
    const Argb base = cs.outlineVariant ? cs.outlineVariant : cs.onBackground;
    t.divider.color = withOpacity(base, 0.5);
  }
  t.divider.thickness = 0.5;
  return t;
}

ThemeData themeFor(AppThemeScheme scheme, Brightness brightness) {
  return AppTheme::buildTheme(schemeSpec(scheme), brightness);
}
ThemeData lightTheme(AppThemeScheme scheme) { return themeFor(scheme, Brightness::light); }
ThemeData darkTheme(AppThemeScheme scheme) { return themeFor(scheme, Brightness::dark); }

// ---- Qt Widgets -------------------------------------------------------------------------------

QPalette ThemeData::palette() const {
  const ColorScheme& cs = colorScheme;
  QPalette p;
  // Setting a role without a group writes it for the active, inactive and disabled groups alike,
  // which is why the disabled colours have to follow afterwards.
  auto set = [&p](QPalette::ColorRole role, Argb c) { p.setColor(role, toQColor(c)); };
  set(QPalette::Window, pageBackground);
  set(QPalette::WindowText, cs.onSurface);
  set(QPalette::Base, input.fillColor);
  set(QPalette::AlternateBase, cs.surfaceContainerLow);
  set(QPalette::Text, cs.onSurface);
  set(QPalette::PlaceholderText, cs.onSurfaceVariant);
  set(QPalette::Button, cs.surfaceContainerLow);
  set(QPalette::ButtonText, cs.primary);
  set(QPalette::BrightText, cs.error);
  set(QPalette::Highlight, cs.primary);
  set(QPalette::HighlightedText, cs.onPrimary);
  set(QPalette::Link, cs.primary);
  set(QPalette::LinkVisited, cs.tertiary);
  set(QPalette::ToolTipBase, cs.inverseSurface);
  set(QPalette::ToolTipText, cs.onInverseSurface);
  set(QPalette::Light, cs.surfaceContainerHighest);
  set(QPalette::Midlight, cs.surfaceContainerHigh);
  set(QPalette::Mid, cs.outlineVariant);
  set(QPalette::Dark, cs.outline);
  set(QPalette::Shadow, cs.shadow);
  // Disabled content is the on-surface colour at 38 %, disabled containers at 12 %.
  const QColor disabledText = toQColor(withOpacity(cs.onSurface, 0.38));
  const QColor disabledFill = toQColor(withOpacity(cs.onSurface, 0.12));
  // Only the disabled group changes here. The highlighted text is included because the disabled
  // highlight below is a faint fill on which the normal on-primary colour would not suit.
  for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText,
                                   QPalette::PlaceholderText, QPalette::HighlightedText}) {
    p.setColor(QPalette::Disabled, role, disabledText);
  }
  p.setColor(QPalette::Disabled, QPalette::Button, disabledFill);
  p.setColor(QPalette::Disabled, QPalette::Highlight, disabledFill);
  return p;
}

namespace {

// Writes opaque colours in the short hex form, which has no room for alpha, and all others as rgba
// with the alpha as a fraction: an alpha byte of 102 is 102/255 and prints as 0.400.
QString css(Argb c) {
  const QColor q = toQColor(c);
  if (q.alpha() == 255) return q.name(QColor::HexRgb);
  return QStringLiteral("rgba(%1, %2, %3, %4)")
      .arg(q.red())
      .arg(q.green())
      .arg(q.blue())
      .arg(QString::number(q.alphaF(), 'f', 3));
}

// Four significant digits without trailing zeros: 28 gives 28px and 0.5 gives 0.5px. From 10000 on
// the number would switch to exponent form, which is no valid length, so values must stay below
// that.
QString px(double v) { return QString::number(v, 'g', 4) + QStringLiteral("px"); }

// Style sheets know rounded corners only: a cut corner is drawn by widgets that paint their
// shape themselves (ShapeSpec::path); the sheet rounds it by the scheme's corner radius.
QString radiusOf(const ShapeSpec& s, double cornerRadius, double height = 0) {
  // The circle needs the widget's height, as a style sheet cannot refer to it: the floating button
  // passes 56 and gets 28px. With the default height of 0 a circle would come out with square
  // corners.
  switch (s.kind) {
    case ShapeSpec::Kind::rounded:
      return px(s.radius);
    case ShapeSpec::Kind::circle:
      return px(height / 2.0);
    case ShapeSpec::Kind::bevelled:
      break;
  }
  return px(cornerRadius);
}

// Each declaration ends in a semicolon and a space, so callers can append more straight after it.
// Unset values produce no declaration at all, which leaves them to a less specific rule or to the
// widget's font.
QString fontRules(const TextStyleSpec& s) {
  QString out;
  if (s.family)
    out += QStringLiteral("font-family: \"%1\"; ").arg(QString::fromStdString(*s.family));
  out += QStringLiteral("font-size: %1; font-weight: %2; ").arg(px(s.size)).arg(s.weight);
  if (s.letterSpacing) out += QStringLiteral("letter-spacing: %1; ").arg(px(*s.letterSpacing));
  if (s.color) out += QStringLiteral("color: %1; ").arg(css(*s.color));
  return out;
}

// The toolkit's default sizes of the five styles a scheme with its own font replaces.
TextStyleSpec defaultStyle(double size, int weight) {
  TextStyleSpec s;
  s.size = size;
  s.weight = weight;
  return s;
}

}  // namespace

// Collects one or more rules per entry and joins them at the end. Widgets opt in through the
// dynamic properties themeRole, buttonStyle and textStyle. Among rules of equal specificity the
// later one wins, so the order of the entries is part of the result.
QString ThemeData::styleSheet() const {
  const ColorScheme& cs = colorScheme;
  QStringList r;
  r << QStringLiteral(
           "QMainWindow, QDialog, QWidget[themeRole=\"page\"] { background: %1; color: %2; }")
           .arg(css(pageBackground), css(cs.onSurface));

  // App bar and its title.
  QString bar = QStringLiteral("QWidget[themeRole=\"appBar\"] { background: %1; color: %2; ")
                    .arg(css(appBar.background), css(appBar.foreground));
  if (appBar.bottomBorder) {
    // The general border reset has to precede the bottom border, or it would erase the line again.
    bar += QStringLiteral("border: none; border-bottom: %1 solid %2; ")
               .arg(px(appBar.bottomBorder->width()), css(appBar.bottomBorder->color()));
  } else {
    bar += QStringLiteral("border: none; ");
  }
  r << bar + QStringLiteral("}");
  r << QStringLiteral("QLabel[themeRole=\"appBarTitle\"] { %1qproperty-alignment: AlignCenter; }")
           .arg(fontRules(appBar.titleStyle));

  // Text styles: the scheme's own, else the toolkit's sizes.
  const TextStyles styles = textStyles.value_or(
      TextStyles{defaultStyle(32, 400), defaultStyle(28, 400), defaultStyle(24, 400),
                 defaultStyle(22, 400), defaultStyle(16, 500)});
  // The table points into the local styles copy, which therefore has to outlive the loop.
  const std::pair<const char*, const TextStyleSpec*> named[] = {
      {"headlineLarge", &styles.headlineLarge},
      {"headlineMedium", &styles.headlineMedium},
      {"headlineSmall", &styles.headlineSmall},
      {"titleLarge", &styles.titleLarge},
      {"titleMedium", &styles.titleMedium}};
  // A widget a rule matches takes its palette from the rule and the application, not from its
  // parent, so every rule names its text colour.
  for (const auto& [name, style] : named) {
    // Works on a copy, so the default text colour goes into the sheet and not into the theme data.
    TextStyleSpec coloured = *style;
    if (!coloured.color) coloured.color = cs.onSurface;
    // Both values go into a single arg call, so a percent sign in a font name is not mistaken for
    // a placeholder.
    r << QStringLiteral("QLabel[textStyle=\"%1\"] { %2}")
             .arg(QLatin1String(name), fontRules(coloured));
  }
  r << QStringLiteral("QLabel[textStyle=\"caption\"] { color: %1; }").arg(css(cs.onSurfaceVariant));

  // Cards.
  r << QStringLiteral(
           "QFrame[themeRole=\"card\"] { background: %1; color: %2; border: none; "
           "border-radius: %3; }")
           .arg(css(card.color), css(cs.onSurface), radiusOf(card.shape, cornerRadius));

  // In-window dialogs lie on a scrim over the page: their card is opaque (surface container
  // high), unlike the 40 % cards on a page, or the page would show through the dialog.
  r << QStringLiteral("QFrame#dialog\\.frame { background: %1; }").arg(css(cs.surfaceContainerHigh));

  // Text fields: filled, no visible outline.
  r << QStringLiteral(
           "QLineEdit, QTextEdit, QPlainTextEdit { background: %1; color: %2; border: none; "
           "border-radius: %3; padding: %4 %5; selection-background-color: %6; "
           "selection-color: %7; }")
           .arg(css(input.fillColor), css(cs.onSurface), px(input.borderRadius),
                px(input.paddingVertical), px(input.paddingHorizontal), css(cs.primary),
                css(cs.onPrimary));
  r << QStringLiteral(
           "QLineEdit:focus, QTextEdit:focus, QPlainTextEdit:focus { border: 2px solid %1; }")
           .arg(css(cs.primary));

  // Elevated (the default push button).
  r << QStringLiteral(
           "QPushButton { background: %1; color: %2; border: none; border-radius: %3; "
           "padding: 10px 24px; %4}")
           .arg(css(cs.surfaceContainerLow), css(cs.primary),
                radiusOf(elevatedButton.shape, cornerRadius), fontRules(elevatedButton.label));
  // A pseudo-state weighs as much as an attribute selector, so this rule ties with the buttonStyle
  // rules below and loses to them only by coming first. Moved after them, it would repaint every
  // hovered variant in the elevated button's colour.
  r << QStringLiteral("QPushButton:hover { background: %1; }").arg(css(cs.surfaceContainerHigh));
  r << QStringLiteral("QPushButton:disabled { background: %1; color: %2; }")
           .arg(css(withOpacity(cs.onSurface, 0.12)), css(withOpacity(cs.onSurface, 0.38)));

  // Filled.
  const Argb filledBg = filledButton.background.value_or(cs.primary);
  const Argb filledFg = filledButton.foreground.value_or(cs.onPrimary);
  QString filled =
      QStringLiteral(
          "QPushButton[buttonStyle=\"filled\"] { background: %1; color: %2; "
          "border-radius: %3; padding: %4 %5; %6")
          .arg(css(filledBg), css(filledFg), radiusOf(filledButton.shape, cornerRadius),
               px(filledButton.paddingVertical), px(filledButton.paddingHorizontal),
               fontRules(filledButton.label));
  // The border is added only now because the text so far ends with the font rules and their
  // closing semicolon; the brace follows after either branch.
  if (filledButton.outline) {
    filled += QStringLiteral("border: %1 solid %2; ")
                  .arg(px(filledButton.outlineWidth), css(*filledButton.outline));
  } else {
    filled += QStringLiteral("border: none; ");
  }
  r << filled + QStringLiteral("}");
  // The variant's background outranks the plain hover and disabled rules, so it needs its own,
  // which weigh more by having both an attribute and a state. Hovering mixes in the label colour
  // with a factor of 0.08.
  r << QStringLiteral("QPushButton[buttonStyle=\"filled\"]:hover { background: %1; }")
           .arg(css(mixArgb(filledBg, filledFg, 0.08)));
  r << QStringLiteral("QPushButton[buttonStyle=\"filled\"]:disabled { background: %1; color: %2; }")
           .arg(css(withOpacity(cs.onSurface, 0.12)), css(withOpacity(cs.onSurface, 0.38)));
  // Sets the colours only; corners, padding and label font come from the general push button rule.
  r << QStringLiteral("QPushButton[buttonStyle=\"danger\"] { background: %1; color: %2; }")
           .arg(css(cs.error), css(cs.onError));

  // Filled tonal: the filled button's shape and label on the secondary container, for an action
  // a step below the page's main one.
  TextStyleSpec tonalLabel = filledButton.label;
  // fontRules() would write a label colour after the rule's own colour and so override it with the
  // filled button's.
  tonalLabel.color.reset();
  r << QStringLiteral(
           "QPushButton[buttonStyle=\"tonal\"] { background: %1; color: %2; border: none; "
           "border-radius: %3; padding: %4 %5; %6}")
           .arg(css(cs.secondaryContainer), css(cs.onSecondaryContainer),
                radiusOf(filledButton.shape, cornerRadius), px(filledButton.paddingVertical),
                px(filledButton.paddingHorizontal), fontRules(tonalLabel));
  r << QStringLiteral("QPushButton[buttonStyle=\"tonal\"]:hover { background: %1; }")
           .arg(css(mixArgb(cs.secondaryContainer, cs.onSecondaryContainer, 0.08)));
  r << QStringLiteral("QPushButton[buttonStyle=\"tonal\"]:disabled { background: %1; color: %2; }")
           .arg(css(withOpacity(cs.onSurface, 0.12)), css(withOpacity(cs.onSurface, 0.38)));

  // Outlined and text buttons.
  r << QStringLiteral(
           "QPushButton[buttonStyle=\"outlined\"] { background: transparent; color: %1; "
           "border: 1px solid %2; border-radius: %3; }")
           .arg(css(cs.primary), css(cs.outline), radiusOf(outlinedButtonShape, cornerRadius));
  // No font is given here or in the outlined rule, so both take the elevated button's label from
  // the general rule.
  r << QStringLiteral(
           "QPushButton[buttonStyle=\"text\"] { background: transparent; color: %1; border: none; "
           "border-radius: %2; padding: 10px 12px; }")
           .arg(css(cs.primary), radiusOf(textButtonShape, cornerRadius));

  // Flat tool buttons (the menus and actions of app bars and rows): a soft round wash on hover
  // and press in place of the platform's raised box.
  r << QStringLiteral(
           "QToolButton[autoRaise=\"true\"] { background: transparent; color: %1; border: none; "
           "border-radius: 10px; padding: 4px 8px; }"
           " QToolButton[autoRaise=\"true\"]:hover { background: %2; }"
           " QToolButton[autoRaise=\"true\"]:pressed, QToolButton[autoRaise=\"true\"]:open { "
           "background: %3; }"
           // The style draws no focus frame under a rule: a ring while the keyboard focus shows.
           " QToolButton[autoRaise=\"true\"][keyboardFocus=\"true\"] { border: 2px solid %4; "
           "padding: 2px 6px; }")
           .arg(css(cs.onSurfaceVariant), css(withOpacity(cs.onSurface, 0.08)),
                css(withOpacity(cs.onSurface, 0.12)), css(cs.primary));

  // Floating action button, 56 logical pixels.
  r << QStringLiteral(
           "QPushButton[buttonStyle=\"fab\"] { background: %1; color: %2; border: none; "
           "border-radius: %3; min-width: 56px; max-width: 56px; min-height: 56px; "
           "max-height: 56px; padding: 0px; }")
           .arg(css(fab.background), css(fab.foreground), radiusOf(fab.shape, cornerRadius, 56));

  // List rows.
  r << QStringLiteral(
           "QListView, QListWidget, QTreeView { background: transparent; color: %1; border: none; "
           "}")
           .arg(css(cs.onSurface));
  r << QStringLiteral("QListView::item, QListWidget::item { padding: %1 %2; border-radius: %3; }")
           .arg(px(listRow.paddingVertical), px(listRow.paddingHorizontal),
                radiusOf(listRow.shape, cornerRadius));
  // Changes the colours alone, so a selected row keeps the padding and corners of the item rule
  // above.
  r << QStringLiteral(
           "QListView::item:selected, QListWidget::item:selected { background: %1; color: %2; }")
           .arg(css(cs.secondaryContainer), css(cs.onSecondaryContainer));

  // Dividers: a style sheet draws whole pixels only, so the half-pixel rule is one pixel.
  r << QStringLiteral(
           "QFrame[themeRole=\"divider\"] { background: %1; border: none; min-height: 1px; "
           "max-height: 1px; }")
           .arg(css(divider.color));

  // Scroll bars in the scheme's colours: the toolkit's own groove is drawn from a palette role
  // that is dark in some light schemes.
  r << QStringLiteral(
           "QScrollBar:vertical { background: transparent; width: 10px; margin: 0px; border: none; }"
           " QScrollBar:horizontal { background: transparent; height: 10px; margin: 0px; "
           "border: none; }"
           " QScrollBar::handle:vertical { background: %1; border-radius: 3px; min-height: 32px; "
           "margin: 2px; }"
           " QScrollBar::handle:horizontal { background: %1; border-radius: 3px; min-width: 32px; "
           "margin: 2px; }"
           " QScrollBar::handle:hover { background: %2; }"
           " QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; border: none; }"
           " QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }")
           .arg(css(cs.outlineVariant), css(cs.outline));
  r << QStringLiteral("QToolTip { background: %1; color: %2; border: none; padding: 4px 8px; }")
           .arg(css(cs.inverseSurface), css(cs.onInverseSurface));
  r << QStringLiteral("QCheckBox, QRadioButton { color: %1; }").arg(css(cs.onSurface));
  r << QStringLiteral("QLabel[textStyle=\"error\"] { color: %1; }").arg(css(cs.error));
  return r.join(QLatin1Char('\n'));
}

// An explicit user choice wins; only the system mode passes the platform's brightness through.
Brightness resolveBrightness(ThemeMode mode, Brightness platform) {
  switch (mode) {
    case ThemeMode::light:
      return Brightness::light;
    case ThemeMode::dark:
      return Brightness::dark;
    case ThemeMode::system:
      break;
  }
  return platform;
}

// Without a QApplication there is no widget style to ask, and the answer is light.
Brightness platformBrightness() {
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return Brightness::light;
  // The style's own palette, not the one a theme may have put on the application.
  const QPalette p = QApplication::style() ? QApplication::style()->standardPalette() : QPalette();
  // Judges by the window colour: a grey of 32 has a lightness of about 0.13 and counts as dark,
  // while exactly 0.5 counts as light.
  return p.color(QPalette::Window).lightnessF() < 0.5 ? Brightness::dark : Brightness::light;
}

// Scales text sizes only; paddings, radii and line widths stay. Takes the theme by value, so the
// caller's copy is untouched. Always start from an unscaled theme, because factors compound: 16
// scaled by 1.5 gives 24, and scaled again gives 36.
ThemeData scaledTheme(ThemeData theme, double factor) {
  if (factor == 1.0) return theme;
  // Whole pixels: the style sheet drops a font size such as "23.4px", and the text would fall
  // back to the body font.
  const auto scale = [factor](TextStyleSpec& s) { s.size = std::round(s.size * factor); };
  // The defaults must be written out before scaling: an empty optional has nothing to scale, and
  // the style sheet would insert its unscaled sizes later. They have to match the defaults in
  // styleSheet(), or changing the factor from 1 would also change the proportions.
  if (!theme.textStyles) {
    // The toolkit's sizes, which the style sheet falls back to.
    const auto style = [](double size, int weight) {
      TextStyleSpec s;
      s.size = size;
      s.weight = weight;
      return s;
    };
    theme.textStyles = ThemeData::TextStyles{style(32, 400), style(28, 400), style(24, 400),
                                             style(22, 400), style(16, 500)};
  }
  scale(theme.textStyles->headlineLarge);
  scale(theme.textStyles->headlineMedium);
  scale(theme.textStyles->headlineSmall);
  scale(theme.textStyles->titleLarge);
  scale(theme.textStyles->titleMedium);
  scale(theme.appBar.titleStyle);
  scale(theme.elevatedButton.label);
  // The tonal button is covered too, since its label is copied from this one when the sheet is
  // built.
  scale(theme.filledButton.label);
  return theme;
}

// May be called again for a new theme, as palette and sheet are replaced as a whole. The sheet
// reaches only this window and its children, the application palette every widget.
void applyTheme(QWidget& window, const ThemeData& theme) {
  const QPalette palette = theme.palette();
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
    // Widgets matched by a style rule fall back to the application's palette and not to their
    // parent's, so setting the window's alone would leave them with the old colours.
    QApplication::setPalette(palette);
    installKeyboardFocusGuard(*app);
  }
  window.setPalette(palette);
  window.setStyleSheet(theme.styleSheet());
}

}  // namespace varnel::ui
