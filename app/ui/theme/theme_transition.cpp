#include "ui/theme/theme_transition.h"

#include <QEvent>
#include <QPainter>
#include <algorithm>

namespace varnel::ui {

// The old look, drawn over the window at a falling opacity. It takes no input: clicks and keys
// reach the new theme's widgets while the old look fades.
class ThemeTransition::Overlay final : public QWidget {
 public:
  Overlay(QWidget& window, ThemeTransition& owner) : QWidget(&window), m_owner(owner) {
    setObjectName(kOverlayName);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    hide();
    window.installEventFilter(this);
  }

  void show(QPixmap snapshot) {
    m_snapshot = std::move(snapshot);
    m_opacity = 1.0;
    setGeometry(parentWidget()->rect());
    raise();
    QWidget::show();
    update();
  }
  void setOpacity(double opacity) {
    m_opacity = opacity;
    update();
  }
  void clear() {
    hide();
    m_snapshot = QPixmap();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (m_snapshot.isNull()) return;
    QPainter p(this);
    p.setOpacity(m_opacity);
    p.drawPixmap(0, 0, m_snapshot);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    // A window of another size no longer matches the picture of its old look: end there.
    if (watched == parentWidget() && event->type() == QEvent::Resize && isVisible()) {
      m_owner.finish();
    }
    return false;
  }

 private:
  ThemeTransition& m_owner;
  QPixmap m_snapshot;
  double m_opacity = 1.0;
};

ThemeTransition::ThemeTransition(QWidget& window, std::shared_ptr<async::Timers> timers,
                                 std::shared_ptr<Clock> clock)
    : m_window(window), m_timers(std::move(timers)), m_clock(std::move(clock)) {
  m_overlay = new Overlay(window, *this);
}

ThemeTransition::~ThemeTransition() {
  m_frame.reset();
  delete m_overlay;
}

QWidget* ThemeTransition::overlay() const { return m_overlay.data(); }

double ThemeTransition::progress() const {
  if (!running()) return 1.0;
  return std::clamp(static_cast<double>(m_elapsedMs) / kDurationMs, 0.0, 1.0);
}

void ThemeTransition::begin() {
  // The picture holds the overlay of a running transition as it is now.
  QPixmap snapshot = m_window.grab();
  m_elapsedMs = 0;
  m_nextDelayMs = kFrameMs;
  m_overlay->show(std::move(snapshot));
  m_frame = m_timers->oneShot(m_nextDelayMs, [this] { frame(); });
}

void ThemeTransition::finish() {
  m_frame.reset();
  if (m_overlay) m_overlay->clear();
}

void ThemeTransition::frame() {
  const bool first = m_elapsedMs == 0;
  m_elapsedMs += m_nextDelayMs;
  if (m_clock && first) {
    // The pages restyle themselves after the picture was taken, and the window shows nothing
    // new until they are done: the fade counts from the first frame the loop gets to.
    m_startMicros = m_clock->nowMicros() - m_nextDelayMs * 1000;
  } else if (m_clock) {
    // Frames that fire late are caught up rather than stretching the transition; a clock that
    // went back changes nothing.
    const int64_t measured = (m_clock->nowMicros() - m_startMicros) / 1000;
    m_elapsedMs = std::max(m_elapsedMs, measured);
  }
  if (m_elapsedMs >= kDurationMs || !m_overlay) {
    finish();
    return;
  }
  // Linear: each colour moves at a steady pace from the old value to the new.
  m_overlay->setOpacity(1.0 - static_cast<double>(m_elapsedMs) / kDurationMs);
  // The last frame lands on the end exactly.
  m_nextDelayMs = std::min(kFrameMs, kDurationMs - m_elapsedMs);
  m_frame = m_timers->oneShot(m_nextDelayMs, [this] { frame(); });
}

}  // namespace varnel::ui
