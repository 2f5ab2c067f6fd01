#include "ui/screens/settings/settings_widgets.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QVBoxLayout>

#include "ui/l10n/localization_scope.h"
#include "ui/providers.h"
#include "ui/widgets/progress_ring.h"

namespace varnel::ui {

// ---- Icon widgets ----------------------------------------------------------------------------

RoundIconButton::RoundIconButton(Icon icon, int size, int iconSize, ColorSource color,
                                 QWidget* parent)
    : QAbstractButton(parent), m_icon(icon), m_iconSize(iconSize), m_color(std::move(color)) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  setFixedSize(size, size);
}

void RoundIconButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (underMouse()) {
    QColor hover = m_color();
    hover.setAlphaF(0.08);
    p.setPen(Qt::NoPen);
    p.setBrush(hover);
    p.drawEllipse(QRectF(rect()));
  }
  paintIcon(p, m_icon, QRectF(8, 8, m_iconSize, m_iconSize), m_color());
}

IconView::IconView(Icon icon, ColorSource color, int size, QWidget* parent)
    : QWidget(parent), m_icon(icon), m_color(std::move(color)), m_size(size) {
  setFixedSize(size, size);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void IconView::setIcon(Icon icon) {
  m_icon = icon;
  update();
}

void IconView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintIcon(p, m_icon, QRectF(rect()), m_color());
}

// ---- SettingsCard ----------------------------------------------------------------------------

SettingsCard::SettingsCard(ProviderContainer& container, QWidget* parent)
    : QFrame(parent),
      m_container(container),
      m_theme(currentTheme(container)),
      m_themeWatch(container, [this] {
        m_theme = currentTheme(m_container);
        restyle();
        for (QWidget* w : findChildren<QWidget*>()) w->update();
        update();
      }) {
  setProperty("themeRole", "card");
  setAttribute(Qt::WA_StyledBackground);
  m_body = new QVBoxLayout(this);
  m_body->setContentsMargins(16, 16, 16, 16);
  m_body->setSpacing(10);
  m_scaleSub = container.listen(textScaleProvider, [this](double, double) { applyFonts(); });
}

SettingsCard::~SettingsCard() {
  m_scaleSub.close();
  m_themeWatch.close();
}

QLabel* SettingsCard::addText(double px, int weight, QWidget* parent) {
  auto* label = new QLabel(parent ? parent : this);
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  scaleFont(label, px, weight);
  return label;
}

void SettingsCard::scaleFont(QWidget* widget, double px, int weight, bool italic) {
  m_fonts.push_back({widget, px, weight, italic});
  const double scale = m_container.read(textScaleProvider);
  QFont f = widget->font();
  f.setPixelSize(scaledPixels(px, scale));
  f.setWeight(static_cast<QFont::Weight>(weight));
  f.setItalic(italic);
  widget->setFont(f);
}

void SettingsCard::applyFonts() {
  const double scale = m_container.read(textScaleProvider);
  for (const ScaledFont& s : m_fonts) {
    if (!s.widget) continue;
    QFont f = s.widget->font();
    f.setPixelSize(scaledPixels(s.px, scale));
    s.widget->setFont(f);
  }
  // No meta-object of their own: findChildren<RadioRow*> would match every button.
  // Painted parts size themselves by the scale too.
  for (QWidget* w : findChildren<QWidget*>()) {
    if (auto* r = dynamic_cast<RadioRow*>(w)) r->setScale(scale);
    w->updateGeometry();
  }
  updateGeometry();
}

QHBoxLayout* SettingsCard::addHeading(Icon icon, QLabel** title) {
  auto* row = new QHBoxLayout;
  row->setSpacing(10);
  row->addWidget(new IconView(
      icon, [this] { return toQColor(colors().primary); }, 22, this));
  *title = addText(settings_text::kTitle, 600);
  (*title)->setWordWrap(false);
  row->addWidget(*title, 1);
  m_body->addLayout(row);
  return row;
}

void SettingsCard::setTextColor(QLabel* label, Argb color) {
  label->setStyleSheet(QStringLiteral("color: %1; background: transparent;")
                           .arg(toQColor(color).name(QColor::HexArgb)));
}

void SettingsCard::finishSetup() {
  retranslate();
  restyle();
}

bool SettingsCard::event(QEvent* event) {
  // Built before it was placed: the scope it lands in may speak another language.
  if (event->type() == QEvent::ParentChange) LocalizationScope::notifySubtree(this);
  if (event->type() == QEvent::Polish) retranslate();
  return QFrame::event(event);
}

void SettingsCard::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) retranslate();
  QFrame::changeEvent(event);
}

// ---- EntryCard -------------------------------------------------------------------------------

EntryCard::EntryCard(ProviderContainer& container, Icon icon, QWidget* parent)
    : SettingsCard(container, parent) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  body()->setContentsMargins(16, 12, 12, 12);
  auto* row = new QHBoxLayout;
  row->setSpacing(16);
  m_icon = new IconView(
      icon, [this] { return toQColor(m_danger ? colors().error : colors().onSurfaceVariant); }, 24,
      this);
  row->addWidget(m_icon);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  m_title = addText(settings_text::kTitle, 500);
  m_line = addText(settings_text::kSmall);
  m_line->setProperty("textStyle", "caption");
  texts->addWidget(m_title);
  texts->addWidget(m_line);
  m_line->hide();
  row->addLayout(texts, 1);
  m_chevron = new IconView(
      Icon::chevronRight, [this] { return toQColor(colors().onSurfaceVariant); }, 22, this);
  row->addWidget(m_chevron);
  body()->addLayout(row);
}

void EntryCard::setTexts(const QString& title, const QString& line) {
  m_title->setText(title);
  m_line->setText(line);
  m_line->setVisible(!line.isEmpty());
}

void EntryCard::setChevron(bool shown) { m_chevron->setVisible(shown); }

void EntryCard::click() {
  if (m_onClicked) m_onClicked();
}

void EntryCard::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    click();
    return;
  }
  SettingsCard::mouseReleaseEvent(event);
}

void EntryCard::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
      event->key() == Qt::Key_Space) {
    click();
    return;
  }
  SettingsCard::keyPressEvent(event);
}

// ---- RadioRow --------------------------------------------------------------------------------

RadioRow::RadioRow(const ThemeData* theme, std::optional<Icon> icon, QWidget* parent)
    : QAbstractButton(parent), m_theme(theme), m_icon(icon) {
  setCheckable(true);
  setAutoExclusive(true);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void RadioRow::setSubtitle(const QString& text) {
  m_subtitle = text;
  updateGeometry();
  update();
}

void RadioRow::setScale(double scale) {
  m_scale = scale;
  updateGeometry();
  update();
}

QColor RadioRow::iconColor() const {
  return toQColor(isChecked() ? m_theme->colorScheme.primary : m_theme->colorScheme.onSurface);
}

QSize RadioRow::sizeHint() const {
  const double titleH = 16 * m_scale * 1.35;
  const double subH = m_subtitle.isEmpty() ? 0 : 12 * m_scale * 1.4 + 2;
  return {240, static_cast<int>(std::max(44.0, titleH + subH + 16))};
}

void RadioRow::paintEvent(QPaintEvent*) {
  const ColorScheme& cs = m_theme->colorScheme;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (underMouse() || hasFocus()) {
    QColor hover = toQColor(cs.onSurface);
    hover.setAlphaF(0.06);
    p.setPen(Qt::NoPen);
    p.setBrush(hover);
    p.drawRoundedRect(QRectF(rect()), 8, 8);
  }
  double x = 8;
  const double cy = height() / 2.0;
  // The radio mark.
  const QColor mark = toQColor(isChecked() ? cs.primary : cs.onSurfaceVariant);
  p.setPen(QPen(mark, 2));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QPointF(x + 10, cy), 9, 9);
  if (isChecked()) {
    p.setPen(Qt::NoPen);
    p.setBrush(mark);
    p.drawEllipse(QPointF(x + 10, cy), 5, 5);
  }
  x += 32;
  if (m_icon) {
    paintIcon(p, *m_icon, QRectF(x, cy - 12, 24, 24), iconColor());
    x += 36;
  }
  QFont title = font();
  title.setPixelSize(scaledPixels(16, m_scale));
  QFont sub = font();
  sub.setPixelSize(scaledPixels(12, m_scale));
  const QFontMetricsF tm(title);
  const QFontMetricsF sm(sub);
  const double total = tm.height() + (m_subtitle.isEmpty() ? 0 : sm.height() + 2);
  double y = cy - total / 2;
  const double w = width() - x - 8;
  p.setFont(title);
  p.setPen(toQColor(cs.onSurface));
  p.drawText(QRectF(x, y, w, tm.height()), Qt::AlignLeft | Qt::AlignVCenter,
             tm.elidedText(text(), Qt::ElideRight, w));
  if (!m_subtitle.isEmpty()) {
    y += tm.height() + 2;
    p.setFont(sub);
    p.setPen(toQColor(cs.onSurfaceVariant));
    p.drawText(QRectF(x, y, w, sm.height()), Qt::AlignLeft | Qt::AlignVCenter,
               sm.elidedText(m_subtitle, Qt::ElideRight, w));
  }
}

// ---- IconBusyButton
// ------------------------------------------------------------------------------

IconBusyButton::IconBusyButton(QWidget* parent) : QPushButton(parent) {
  m_ring = new ProgressRing(16, 2, this);
  m_ring->hide();
}

void IconBusyButton::setIconSource(Icon icon, std::function<QColor()> color) {
  m_icon = icon;
  m_color = std::move(color);
  refreshIcon();
}

void IconBusyButton::refreshIcon() {
  if (m_busy || !m_icon || !m_color) {
    // A transparent icon keeps the room the ring takes.
    QPixmap empty(18, 18);
    empty.fill(Qt::transparent);
    setIcon(m_busy ? QIcon(empty) : QIcon());
    return;
  }
  setIcon(iconImage2x(*m_icon, m_color(), 18));
}

void IconBusyButton::setBusy(bool busy) {
  m_busy = busy;
  m_ring->setVisible(busy);
  refreshIcon();
  resizeEvent(nullptr);
}

void IconBusyButton::resizeEvent(QResizeEvent* event) {
  if (event) QPushButton::resizeEvent(event);
  // Where the icon would be: left of the text, which the style centres.
  const int textWidth = fontMetrics().horizontalAdvance(text());
  const int content = 18 + 8 + textWidth;
  const int x = std::max(4, (width() - content) / 2);
  m_ring->move(x + 1, (height() - m_ring->sizeHint().height()) / 2);
  m_ring->resize(m_ring->sizeHint());
}

}  // namespace varnel::ui
