#include "ui/screens/settings/settings_widgets.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QVBoxLayout>
#include <cmath>

#include "ui/l10n/localization_scope.h"
#include "ui/providers.h"
#include "ui/widgets/progress_ring.h"

namespace varnel::ui {

namespace {

constexpr double kGrid = 24.0;

QPen pen(const QColor& c, double w = 2.0) {
  QPen p(c, w);
  p.setCapStyle(Qt::RoundCap);
  p.setJoinStyle(Qt::RoundJoin);
  return p;
}

void drawLetterT(QPainter& p, const QColor& c, double x, double top, double size) {
  p.setPen(pen(c, 2.0));
  p.drawLine(QPointF(x - size / 2, top), QPointF(x + size / 2, top));
  p.drawLine(QPointF(x, top), QPointF(x, top + size * 1.4));
}

void drawShield(QPainter& p, const QColor& c) {
  QPainterPath s;
  s.moveTo(12, 2.5);
  s.lineTo(20, 5.5);
  s.lineTo(20, 11);
  s.cubicTo(20, 16, 16.5, 19.8, 12, 21.5);
  s.cubicTo(7.5, 19.8, 4, 16, 4, 11);
  s.lineTo(4, 5.5);
  s.closeSubpath();
  p.setPen(pen(c, 1.8));
  p.setBrush(Qt::NoBrush);
  p.drawPath(s);
}

void drawLockBody(QPainter& p, const QColor& c) {
  p.setPen(pen(c, 1.8));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(5, 10, 14, 11), 2, 2);
  QPainterPath shackle;
  shackle.moveTo(8, 10);
  shackle.lineTo(8, 7);
  shackle.arcTo(QRectF(8, 3, 8, 8), 180, -180);
  shackle.lineTo(16, 10);
  p.drawPath(shackle);
}

void drawMonitor(QPainter& p, const QColor& c, const QRectF& screen) {
  p.setPen(pen(c, 1.8));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(screen, 1.5, 1.5);
}

}  // namespace

void paintSettingsIcon(QPainter& painter, SettingsIcon icon, const QRectF& rect,
                       const QColor& color) {
  const double side = std::min(rect.width(), rect.height());
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(rect.center().x() - side / 2, rect.center().y() - side / 2);
  painter.scale(side / kGrid, side / kGrid);
  QPainter& p = painter;
  const QColor& c = color;
  p.setPen(pen(c));
  p.setBrush(Qt::NoBrush);
  switch (icon) {
    case SettingsIcon::person: {
      p.setPen(pen(c, 1.8));
      p.drawEllipse(QPointF(12, 8), 3.6, 3.6);
      QPainterPath b;
      b.moveTo(5, 20);
      b.cubicTo(5, 14, 19, 14, 19, 20);
      b.closeSubpath();
      p.drawPath(b);
      break;
    }
    case SettingsIcon::palette: {
      p.setPen(pen(c, 1.8));
      QPainterPath s;
      s.moveTo(12, 3);
      s.cubicTo(17.5, 3, 21, 6.8, 21, 11);
      s.cubicTo(21, 14, 18.5, 15, 16.5, 15);
      s.lineTo(15, 15);
      s.cubicTo(13.5, 15, 13, 16.5, 14, 17.5);
      s.cubicTo(15, 18.8, 14, 21, 12, 21);
      s.cubicTo(7, 21, 3, 17, 3, 12);
      s.cubicTo(3, 7, 7, 3, 12, 3);
      p.drawPath(s);
      p.setPen(Qt::NoPen);
      p.setBrush(c);
      for (QPointF d :
           {QPointF(7.5, 11.5), QPointF(9.5, 7.5), QPointF(14.5, 7.5), QPointF(17, 11)}) {
        p.drawEllipse(d, 1.4, 1.4);
      }
      break;
    }
    case SettingsIcon::shield:
      drawShield(p, c);
      break;
    case SettingsIcon::helpOutline: {
      p.setPen(pen(c, 1.8));
      p.drawEllipse(QPointF(12, 12), 9, 9);
      QPainterPath q;
      q.moveTo(9.4, 9.6);
      q.cubicTo(9.4, 6.4, 14.8, 6.4, 14.8, 9.6);
      q.cubicTo(14.8, 11.6, 12, 11.8, 12, 14);
      p.drawPath(q);
      p.setPen(Qt::NoPen);
      p.setBrush(c);
      p.drawEllipse(QPointF(12, 17), 1.2, 1.2);
      break;
    }
    case SettingsIcon::chevronRight:
      p.drawPolyline(QPolygonF({QPointF(9.5, 6), QPointF(15.5, 12), QPointF(9.5, 18)}));
      break;
    case SettingsIcon::chevronLeft:
      p.drawPolyline(QPolygonF({QPointF(14.5, 6), QPointF(8.5, 12), QPointF(14.5, 18)}));
      break;
    case SettingsIcon::arrowBack:
      p.drawLine(QPointF(5, 12), QPointF(19, 12));
      p.drawPolyline(QPolygonF({QPointF(11, 6), QPointF(5, 12), QPointF(11, 18)}));
      break;
    case SettingsIcon::logout:
      p.setPen(pen(c, 1.8));
      p.drawPolyline(QPolygonF({QPointF(11, 4), QPointF(5, 4), QPointF(5, 20), QPointF(11, 20)}));
      p.drawLine(QPointF(10, 12), QPointF(20, 12));
      p.drawPolyline(QPolygonF({QPointF(16, 8), QPointF(20, 12), QPointF(16, 16)}));
      break;
    case SettingsIcon::textDecrease:
      drawLetterT(p, c, 9, 6, 8);
      p.drawLine(QPointF(15, 12), QPointF(21, 12));
      break;
    case SettingsIcon::textFields:
      drawLetterT(p, c, 9, 5, 10);
      drawLetterT(p, c, 17, 11, 6);
      break;
    case SettingsIcon::formatSize:
      drawLetterT(p, c, 14, 4, 12);
      drawLetterT(p, c, 6, 11, 5);
      break;
    case SettingsIcon::textIncrease:
      drawLetterT(p, c, 9, 6, 8);
      p.drawLine(QPointF(15, 12), QPointF(21, 12));
      p.drawLine(QPointF(18, 9), QPointF(18, 15));
      break;
    case SettingsIcon::info:
      p.setPen(pen(c, 1.8));
      p.drawEllipse(QPointF(12, 12), 9, 9);
      p.drawLine(QPointF(12, 11), QPointF(12, 16.5));
      p.setPen(Qt::NoPen);
      p.setBrush(c);
      p.drawEllipse(QPointF(12, 7.8), 1.2, 1.2);
      break;
    case SettingsIcon::qrCode: {
      p.setPen(pen(c, 1.6));
      for (QPointF o : {QPointF(3.5, 3.5), QPointF(13.5, 3.5), QPointF(3.5, 13.5)}) {
        p.drawRect(QRectF(o, QSizeF(7, 7)));
      }
      p.setPen(Qt::NoPen);
      p.setBrush(c);
      for (QPointF o : {QPointF(5.5, 5.5), QPointF(15.5, 5.5), QPointF(5.5, 15.5)}) {
        p.drawRect(QRectF(o, QSizeF(3, 3)));
      }
      for (QPointF o : {QPointF(13.5, 13.5), QPointF(17.5, 13.5), QPointF(15.5, 16.5),
                        QPointF(13.5, 18.5), QPointF(18.5, 18.5)}) {
        p.drawRect(QRectF(o, QSizeF(2.2, 2.2)));
      }
      break;
    }
    case SettingsIcon::importIdentity:
      p.setPen(pen(c, 1.8));
      drawMonitor(p, c, QRectF(3, 4, 12, 9));
      p.drawRoundedRect(QRectF(16, 9, 5.5, 11), 1.2, 1.2);
      p.drawLine(QPointF(9, 13), QPointF(9, 17));
      p.drawLine(QPointF(6, 17), QPointF(12, 17));
      break;
    case SettingsIcon::deleteForever:
      p.setPen(pen(c, 1.8));
      p.drawLine(QPointF(4, 6), QPointF(20, 6));
      p.drawLine(QPointF(9.5, 6), QPointF(10, 3.5));
      p.drawLine(QPointF(10, 3.5), QPointF(14, 3.5));
      p.drawLine(QPointF(14, 3.5), QPointF(14.5, 6));
      p.drawPolyline(
          QPolygonF({QPointF(6, 6), QPointF(7, 20.5), QPointF(17, 20.5), QPointF(18, 6)}));
      p.drawLine(QPointF(10, 11), QPointF(14, 16));
      p.drawLine(QPointF(14, 11), QPointF(10, 16));
      break;
    case SettingsIcon::article:
      p.setPen(pen(c, 1.8));
      p.drawRoundedRect(QRectF(4, 3, 16, 18), 2, 2);
      for (double y : {8.0, 12.0, 16.0}) p.drawLine(QPointF(8, y), QPointF(y == 16 ? 13 : 16, y));
      break;
    case SettingsIcon::language:
      p.setPen(pen(c, 1.6));
      p.drawEllipse(QPointF(12, 12), 9, 9);
      p.drawEllipse(QRectF(8, 3, 8, 18));
      p.drawLine(QPointF(3, 12), QPointF(21, 12));
      p.drawLine(QPointF(4.5, 7.5), QPointF(19.5, 7.5));
      p.drawLine(QPointF(4.5, 16.5), QPointF(19.5, 16.5));
      break;
    case SettingsIcon::lightMode:
      p.setPen(pen(c, 1.8));
      p.drawEllipse(QPointF(12, 12), 4, 4);
      for (int i = 0; i < 8; ++i) {
        const double a = i * M_PI / 4;
        p.drawLine(QPointF(12 + 6.8 * std::cos(a), 12 + 6.8 * std::sin(a)),
                   QPointF(12 + 9 * std::cos(a), 12 + 9 * std::sin(a)));
      }
      break;
    case SettingsIcon::darkMode: {
      p.setPen(pen(c, 1.8));
      QPainterPath moon;
      moon.addEllipse(QPointF(12, 12), 8.5, 8.5);
      QPainterPath cut;
      cut.addEllipse(QPointF(16.5, 8), 7, 7);
      p.drawPath(moon.subtracted(cut));
      break;
    }
    case SettingsIcon::settingsSuggestion: {
      p.setPen(pen(c, 1.6));
      p.drawEllipse(QPointF(11, 13), 3, 3);
      for (int i = 0; i < 8; ++i) {
        const double a = i * M_PI / 4;
        p.drawLine(QPointF(11 + 5 * std::cos(a), 13 + 5 * std::sin(a)),
                   QPointF(11 + 7.5 * std::cos(a), 13 + 7.5 * std::sin(a)));
      }
      p.drawLine(QPointF(19, 2.5), QPointF(19, 7.5));
      p.drawLine(QPointF(16.5, 5), QPointF(21.5, 5));
      break;
    }
    case SettingsIcon::verticalSplit:
      p.setPen(pen(c, 1.8));
      p.drawRect(QRectF(3.5, 4.5, 17, 15));
      p.drawLine(QPointF(9.5, 4.5), QPointF(9.5, 19.5));
      break;
    case SettingsIcon::lock:
      drawLockBody(p, c);
      break;
    case SettingsIcon::password:
      p.setPen(Qt::NoPen);
      p.setBrush(c);
      for (double x : {6.0, 12.0, 18.0}) p.drawEllipse(QPointF(x, 11), 2, 2);
      p.setPen(pen(c, 1.8));
      p.drawLine(QPointF(3, 17.5), QPointF(21, 17.5));
      break;
    case SettingsIcon::keyOff:
      p.setPen(pen(c, 1.8));
      p.drawEllipse(QPointF(7.5, 12), 3.8, 3.8);
      p.drawPolyline(QPolygonF({QPointF(11.3, 12), QPointF(20, 12), QPointF(20, 15)}));
      p.drawLine(QPointF(16.5, 12), QPointF(16.5, 14.5));
      p.drawLine(QPointF(3, 3), QPointF(21, 21));
      break;
    case SettingsIcon::devices:
      drawMonitor(p, c, QRectF(2.5, 4, 14, 10));
      p.drawLine(QPointF(6, 18), QPointF(13, 18));
      p.setPen(pen(c, 1.8));
      p.drawRoundedRect(QRectF(15.5, 9, 6, 11), 1.2, 1.2);
      break;
    case SettingsIcon::verifiedUser: {
      drawShield(p, c);
      p.setPen(pen(c, 1.8));
      p.drawPolyline(QPolygonF({QPointF(8.5, 12), QPointF(11, 14.5), QPointF(15.5, 9.5)}));
      break;
    }
    case SettingsIcon::refresh: {
      p.setPen(pen(c, 1.9));
      p.drawArc(QRectF(5, 5, 14, 14), 60 * 16, 280 * 16);
      p.setPen(Qt::NoPen);
      p.setBrush(c);
      QPolygonF head({QPointF(15, 3.5), QPointF(20, 5.8), QPointF(16, 9.5)});
      p.drawPolygon(head);
      break;
    }
    case SettingsIcon::clock:
      p.setPen(pen(c, 1.8));
      p.drawEllipse(QPointF(12, 12), 9, 9);
      p.drawPolyline(QPolygonF({QPointF(12, 7), QPointF(12, 12), QPointF(15.5, 14)}));
      break;
    case SettingsIcon::smartphone:
      p.setPen(pen(c, 1.8));
      p.drawRoundedRect(QRectF(6.5, 2.5, 11, 19), 2, 2);
      p.drawLine(QPointF(10.5, 18.5), QPointF(13.5, 18.5));
      break;
    case SettingsIcon::laptop:
      drawMonitor(p, c, QRectF(4.5, 5, 15, 10.5));
      p.drawLine(QPointF(2, 19), QPointF(22, 19));
      break;
    case SettingsIcon::unknownDevice:
      drawMonitor(p, c, QRectF(3, 4, 18, 13));
      p.drawLine(QPointF(8, 20.5), QPointF(16, 20.5));
      p.setPen(pen(c, 1.6));
      {
        QPainterPath q;
        q.moveTo(10, 8.8);
        q.cubicTo(10, 6.6, 14, 6.6, 14, 8.8);
        q.cubicTo(14, 10.2, 12, 10.4, 12, 12);
        p.drawPath(q);
      }
      p.setPen(Qt::NoPen);
      p.setBrush(c);
      p.drawEllipse(QPointF(12, 14.2), 0.9, 0.9);
      break;
    case SettingsIcon::systemUpdate:
      p.setPen(pen(c, 1.8));
      p.drawRoundedRect(QRectF(6.5, 2.5, 11, 19), 2, 2);
      p.drawLine(QPointF(12, 7), QPointF(12, 15));
      p.drawPolyline(QPolygonF({QPointF(9, 12), QPointF(12, 15), QPointF(15, 12)}));
      break;
    case SettingsIcon::check:
      p.drawPolyline(QPolygonF({QPointF(5, 12.5), QPointF(10, 17.5), QPointF(19, 7)}));
      break;
    case SettingsIcon::download:
      p.drawLine(QPointF(12, 4), QPointF(12, 15));
      p.drawPolyline(QPolygonF({QPointF(7.5, 10.5), QPointF(12, 15), QPointF(16.5, 10.5)}));
      p.drawLine(QPointF(5, 19.5), QPointF(19, 19.5));
      break;
    case SettingsIcon::install:
      drawMonitor(p, c, QRectF(3, 4, 18, 12));
      p.drawLine(QPointF(8, 20), QPointF(16, 20));
      p.drawLine(QPointF(12, 6.5), QPointF(12, 13));
      p.drawPolyline(QPolygonF({QPointF(9.5, 10.5), QPointF(12, 13), QPointF(14.5, 10.5)}));
      break;
  }
  painter.restore();
}

QIcon settingsIconImage(SettingsIcon icon, const QColor& color, int size) {
  // Drawn at twice the size so the icon stays crisp on high-density screens.
  QPixmap pm(size * 2, size * 2);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  paintSettingsIcon(p, icon, QRectF(0, 0, size * 2, size * 2), color);
  p.end();
  pm.setDevicePixelRatio(2.0);
  return QIcon(pm);
}

// ---- IconView --------------------------------------------------------------------------------

RoundIconButton::RoundIconButton(SettingsIcon icon, int size, int iconSize, ColorSource color,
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
  paintSettingsIcon(p, m_icon, QRectF(8, 8, m_iconSize, m_iconSize), m_color());
}

IconView::IconView(SettingsIcon icon, ColorSource color, int size, QWidget* parent)
    : QWidget(parent), m_icon(icon), m_color(std::move(color)), m_size(size) {
  setFixedSize(size, size);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void IconView::setIcon(SettingsIcon icon) {
  m_icon = icon;
  update();
}

void IconView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintSettingsIcon(p, m_icon, QRectF(rect()), m_color());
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
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(px * scale))));
  f.setWeight(static_cast<QFont::Weight>(weight));
  f.setItalic(italic);
  widget->setFont(f);
}

void SettingsCard::applyFonts() {
  const double scale = m_container.read(textScaleProvider);
  for (const ScaledFont& s : m_fonts) {
    if (!s.widget) continue;
    QFont f = s.widget->font();
    f.setPixelSize(std::max(1, static_cast<int>(std::lround(s.px * scale))));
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

QHBoxLayout* SettingsCard::addHeading(SettingsIcon icon, QLabel** title) {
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

EntryCard::EntryCard(ProviderContainer& container, SettingsIcon icon, QWidget* parent)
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
      SettingsIcon::chevronRight, [this] { return toQColor(colors().onSurfaceVariant); }, 22, this);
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

RadioRow::RadioRow(const ThemeData* theme, std::optional<SettingsIcon> icon, QWidget* parent)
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
    paintSettingsIcon(p, *m_icon, QRectF(x, cy - 12, 24, 24), iconColor());
    x += 36;
  }
  QFont title = font();
  title.setPixelSize(std::max(1, static_cast<int>(std::lround(16 * m_scale))));
  QFont sub = font();
  sub.setPixelSize(std::max(1, static_cast<int>(std::lround(12 * m_scale))));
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

void IconBusyButton::setIconSource(SettingsIcon icon, std::function<QColor()> color) {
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
  setIcon(settingsIconImage(*m_icon, m_color(), 18));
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
