/*
 * Paints the product logo and the one-line byline by hand. BrandByline::refresh() loads the two
 * text parts at construction, at Polish and on a language change. sizeHint() and paintEvent() both
 * measure the full text with lineFont(), so the space asked for matches the line drawn.
 */
#include "ui/widgets/brand.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QPixmap>

#include "ui/l10n/app_localizations.h"
#include "ui/l10n/localization_scope.h"
#include "ui/widgets/current_theme.h"

namespace varnel::ui {

BrandLogo::BrandLogo(int edge, QWidget* parent) : QWidget(parent), m_edge(edge) {
  setObjectName("brandLogo");
  setFixedSize(edge, edge);
}

void BrandLogo::paintEvent(QPaintEvent*) {
  // Loaded once, at the first paint, and shared by all logos; a QPixmap needs a running GUI
  // application. Each logo scales it to its own edge.
  static const QPixmap logo(QString::fromLatin1(kAssetPath));
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.setRenderHint(QPainter::Antialiasing);
  p.drawPixmap(QRect(0, 0, m_edge, m_edge), logo);
}

BrandByline::BrandByline(QWidget* parent) : QWidget(parent) {
  setObjectName("brandByline");
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  refresh();
}

QFont BrandByline::lineFont() const {
  QFont f = font();
  f.setFamilies(
      {QStringLiteral("Menlo"), QStringLiteral("Courier New"), QStringLiteral("monospace")});
  f.setStyleHint(QFont::Monospace);
  f.setPixelSize(scaledTextPixels(this, kFontSize));
  f.setLetterSpacing(QFont::AbsoluteSpacing, kLetterSpacing);
  return f;
}

QColor BrandByline::prefixColor() const {
  QColor c = palette().color(QPalette::PlaceholderText);
  // Scales the alpha the palette colour already has: 0.5 becomes 0.325.
  c.setAlphaF(c.alphaF() * 0.65);
  return c;
}

QColor BrandByline::makerColor() const {
  QColor c = palette().color(QPalette::Highlight);
  c.setAlphaF(c.alphaF() * 0.85);
  return c;
}

QSize BrandByline::sizeHint() const {
  const QFontMetrics fm(lineFont());
  // A font height of 15 gives 15 + 2 * 12 = 39 pixels.
  return {fm.horizontalAdvance(fullText()) + 2, fm.height() + 2 * kVerticalSpace};
}

void BrandByline::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::TextAntialiasing);
  const QFont f = lineFont();
  p.setFont(f);
  const QFontMetrics fm(f);
  const int prefixWidth = fm.horizontalAdvance(m_prefix);
  const int total = fm.horizontalAdvance(fullText());
  // The line is centred as a whole and then drawn in two colours. With a width of 200 and a total
  // of 120 the prefix starts at 40 and the maker at 40 + prefixWidth.
  const int x = (width() - total) / 2;
  const int baseline = (height() - fm.height()) / 2 + fm.ascent();
  p.setPen(prefixColor());
  p.drawText(QPoint(x, baseline), m_prefix);
  p.setPen(makerColor());
  p.drawText(QPoint(x + prefixWidth, baseline), m_maker);
}

bool BrandByline::event(QEvent* event) {
  // Built before it was placed: the scope it lands in may speak another language.
  if (event->type() == QEvent::ParentChange) LocalizationScope::notifySubtree(this);
  if (event->type() == QEvent::Polish) {
    QEvent reread(QEvent::LanguageChange);
    changeEvent(&reread);
  }
  return QWidget::event(event);
}

void BrandByline::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) refresh();
  QWidget::changeEvent(event);
}

void BrandByline::refresh() {
  const AppLocalizations& l = AppLocalizations::of(this);
  m_prefix = l.text(tid::byline::prefix);
  m_maker = l.text(tid::byline::maker);
  setAccessibleName(fullText());
  // The new text may be wider or narrower, so the layout has to ask for sizeHint() again; update()
  // alone would only repaint.
  updateGeometry();
  update();
}

}  // namespace varnel::ui
