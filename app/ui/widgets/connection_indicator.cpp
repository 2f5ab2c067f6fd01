#include "ui/widgets/connection_indicator.h"

#include <QEvent>
#include <QPainter>
#include <QTransform>
#include <cmath>

#include "ui/l10n/app_localizations.h"
#include "ui/l10n/localization_scope.h"
#include "ui/providers.h"

namespace varnel::ui {

ConnectionIndicator::ConnectionIndicator(ProviderContainer& container, int size, QWidget* parent)
    : QWidget(parent), m_size(size) {
  setObjectName("connectionIndicator");
  m_status = container.read(connectionStatusProvider);
  m_diamond = container.read(themeSchemeProvider) == AppThemeScheme::tactical;
  setFixedSize(sizeHint());
  m_statusSub =
      container.listen(connectionStatusProvider, [this](ConnectionStatus, ConnectionStatus next) {
        m_status = next;
        refresh();
      });
  m_schemeSub = container.listen(themeSchemeProvider, [this](AppThemeScheme, AppThemeScheme next) {
    m_diamond = next == AppThemeScheme::tactical;
    setFixedSize(sizeHint());
    refresh();
  });
  refresh();
}

ConnectionIndicator::~ConnectionIndicator() {
  m_statusSub.close();
  m_schemeSub.close();
}

QColor ConnectionIndicator::colorFor(ConnectionStatus status) {
  switch (status) {
    case ConnectionStatus::connected:
      return QColor(0x4C, 0xAF, 0x50);
    case ConnectionStatus::disconnected:
      return QColor(0xF4, 0x43, 0x36);
    case ConnectionStatus::connecting:
      break;
  }
  return QColor(0xFF, 0x98, 0x00);
}

int ConnectionIndicator::glowMargin() const {
  if (!m_diamond) return kGlowMargin;
  // The turned square's tips lie further out than a circle's edge, by (√2 − 1) of its half
  // edge, glow included.
  const double half = m_size / 2.0 + kGlowSpread + kGlowBlur;
  return kGlowMargin + static_cast<int>(std::ceil(half * (std::sqrt(2.0) - 1.0)));
}

QSize ConnectionIndicator::sizeHint() const {
  const int margin = glowMargin();
  return {m_size + 2 * margin, m_size + 2 * margin};
}

QPainterPath ConnectionIndicator::dotPath(double grow) const {
  const QPointF centre(width() / 2.0, height() / 2.0);
  const double half = m_size / 2.0 + grow;
  QPainterPath path;
  if (m_diamond) {
    QPainterPath square;
    square.addRect(QRectF(-half, -half, 2 * half, 2 * half));
    QTransform turn;
    turn.translate(centre.x(), centre.y());
    turn.rotateRadians(kDiamondTurn);
    path = turn.map(square);
  } else {
    path.addEllipse(centre, half, half);
  }
  return path;
}

void ConnectionIndicator::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const QColor c = color();
  // The glow: the dot grown by the spread, fading out over the blur radius in thin rings whose
  // opacities add up to half the colour's at the dot's edge.
  constexpr int kRings = 6;
  for (int i = kRings; i >= 1; --i) {
    QColor ring = c;
    ring.setAlphaF(0.5 / kRings);
    p.setBrush(ring);
    p.drawPath(dotPath(kGlowSpread + kGlowBlur * i / kRings));
  }
  p.setBrush(c);
  p.drawPath(dotPath());
}

bool ConnectionIndicator::event(QEvent* event) {
  // Built before it was placed: the scope it lands in may speak another language.
  if (event->type() == QEvent::ParentChange) LocalizationScope::notifySubtree(this);
  if (event->type() == QEvent::Polish) {
    QEvent reread(QEvent::LanguageChange);
    changeEvent(&reread);
  }
  return QWidget::event(event);
}

void ConnectionIndicator::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) refresh();
  QWidget::changeEvent(event);
}

void ConnectionIndicator::refresh() {
  const AppLocalizations& l = AppLocalizations::of(this);
  switch (m_status) {
    case ConnectionStatus::connected:
      setToolTip(l.text(tid::connection::connected));
      break;
    case ConnectionStatus::disconnected:
      setToolTip(l.text(tid::connection::disconnected));
      break;
    case ConnectionStatus::connecting:
      setToolTip(l.text(tid::connection::connecting));
      break;
  }
  update();
}

}  // namespace varnel::ui
