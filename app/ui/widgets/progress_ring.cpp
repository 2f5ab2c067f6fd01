/*
 * Draws a three-quarter ring that turns while the widget is on screen. Showing it starts the timer
 * unless the platform asks for no animations, hiding it stops the timer, and each tick moves the
 * angle that the next paint reads.
 */
#include "ui/widgets/progress_ring.h"

#include <QPainter>
#include <QTimer>

#include "ui/widgets/mission_briefing_text.h"

namespace varnel::ui {

ProgressRing::ProgressRing(int size, double stroke, QWidget* parent)
    : QWidget(parent), m_size(size), m_stroke(stroke), m_timer(new QTimer(this)) {
  setObjectName("progressRing");
  setFixedSize(size, size);
  m_timer->setInterval(16);
  QObject::connect(m_timer, &QTimer::timeout, this, [this] {
    m_angle = (m_angle + 8) % 360;
    update();
  });
}

void ProgressRing::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Asked for still screens, the ring stands: its open arc still says that work runs.
  if (!platformDisablesAnimations()) m_timer->start();
}

void ProgressRing::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  m_timer->stop();
}

bool ProgressRing::spinning() const { return m_timer->isActive(); }

void ProgressRing::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(palette().color(QPalette::ButtonText), m_stroke);
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  const double inset = m_stroke / 2 + 0.5;
  const QRectF r = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
  // Qt counts arc angles in sixteenths of a degree, counterclockwise when positive, so the negated
  // start makes the ring turn clockwise.
  p.drawArc(r, -m_angle * 16, 270 * 16);
}

}  // namespace varnel::ui
