/*
 * Paints a checkable button as a switch, working out everything from the widget's size, palette
 * and checked state at each paint. The track is drawn first, then a halo under the mouse or
 * keyboard focus, and the thumb last so that it lies on top.
 */
#include "ui/widgets/toggle_switch.h"

#include <QPainter>
#include <QPainterPath>

#include "ui/theme/keyboard_focus.h"

namespace varnel::ui {

namespace {
constexpr int kTrackWidth = 52;
constexpr int kTrackHeight = 32;
}  // namespace

ToggleSwitch::ToggleSwitch(QWidget* parent) : HoverButton(parent) {
  setCheckable(true);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// The 4 spare pixels hold the halo, whose diameter of 34 exceeds the track's height.
QSize ToggleSwitch::sizeHint() const { return {kTrackWidth + 4, kTrackHeight + 4}; }

void ToggleSwitch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QPalette& pal = palette();
  // The inset of 1 leaves 50 by 30, so the outer half of the 2 pixel outline stays within 52 by
  // 32.
  const QRectF track = QRectF((width() - kTrackWidth) / 2.0, (height() - kTrackHeight) / 2.0,
                              kTrackWidth, kTrackHeight)
                           .adjusted(1, 1, -1, -1);
  const qreal radius = track.height() / 2;
  const bool on = isChecked();
  QColor accent = pal.color(QPalette::Highlight);
  QColor muted = pal.color(QPalette::PlaceholderText);
  if (!isEnabled()) {
    accent.setAlphaF(0.38);
    muted.setAlphaF(0.38);
  }
  if (on) {
    p.setPen(Qt::NoPen);
    p.setBrush(accent);
  } else {
    p.setPen(QPen(muted, 2));
    p.setBrush(pal.color(QPalette::Base));
  }
  p.drawRoundedRect(track, radius, radius);

  // The thumb grows when on, as the larger target the eye looks for.
  const qreal thumb = on ? track.height() - 8 : track.height() - 14;
  // At the hinted width of 56 the track spans x 3 to 53, putting the centre at 38 when on and 18
  // when off.
  const qreal cx = on ? track.right() - radius : track.left() + radius;
  const QPointF centre(cx, track.center().y());
  if (underMouse() || showsKeyboardFocus(this)) {
    QColor halo = on ? accent : muted;
    halo.setAlphaF(0.15);
    p.setPen(Qt::NoPen);
    p.setBrush(halo);
    p.drawEllipse(centre, radius + 2, radius + 2);
  }
  p.setPen(Qt::NoPen);
  p.setBrush(on ? pal.color(QPalette::HighlightedText) : muted);
  p.drawEllipse(centre, thumb / 2, thumb / 2);
}

}  // namespace varnel::ui
