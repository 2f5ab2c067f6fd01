#include "ui/widgets/pin_code_field.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QTimer>
#include <algorithm>
#include <cmath>

namespace varnel::ui {

namespace {
constexpr double kBoxWidth = 48, kBoxHeight = 56, kBoxMargin = 6, kRadius = 12, kDot = 22;
constexpr double kSlot = kBoxWidth + 2 * kBoxMargin;  // 60
}  // namespace

PinCodeField::PinCodeField(int length, bool autofocus,
                           std::function<void(const QString&)> onCompleted, QWidget* parent)
    : QWidget(parent),
      m_length(std::max(1, length)),
      m_edit(new QLineEdit(this)),
      m_onCompleted(std::move(onCompleted)) {
  setObjectName("pinCodeField");
  m_edit->setObjectName("pinCodeField.input");
  // No length limit on the field itself: it would cut a pasted "12 34" before the filter drops
  // the blank. The filter keeps at most N digits.
  m_edit->setInputMethodHints(Qt::ImhDigitsOnly | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
  // Transparency hides the digits only from the eye. A password field also keeps them off the
  // clipboard and out of a drag, and lets accessibility have no more than its mask.
  m_edit->setEchoMode(QLineEdit::Password);
  m_edit->setContextMenuPolicy(Qt::NoContextMenu);
  // Fully transparent: the boxes show the state, the field only takes keys and clicks.
  auto* effect = new QGraphicsOpacityEffect(m_edit);
  effect->setOpacity(0.0);
  m_edit->setGraphicsEffect(effect);
  m_edit->setStyleSheet("QLineEdit { background: transparent; border: none; color: transparent; }");
  setFocusProxy(m_edit);
  m_edit->installEventFilter(this);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  QObject::connect(m_edit, &QLineEdit::textChanged, this,
                   [this](const QString& text) { onTextChanged(text); });
  // The caret is not drawn, yet keys and clicks would move it: a digit typed then would land
  // between others, and on a full field it would push out the last one instead of being refused.
  QObject::connect(m_edit, &QLineEdit::cursorPositionChanged, this, [this] { keepCaretAtEnd(); });
  QObject::connect(m_edit, &QLineEdit::selectionChanged, this, [this] { keepCaretAtEnd(); });
  if (autofocus) {
    QTimer::singleShot(0, m_edit, [edit = m_edit] {
      if (edit->isEnabled()) edit->setFocus(Qt::OtherFocusReason);
    });
  }
}

void PinCodeField::keepCaretAtEnd() {
  // Typed over, a selection would replace digits, so none is kept.
  if (m_edit->hasSelectedText()) m_edit->deselect();
  const int end = static_cast<int>(m_edit->text().size());
  if (m_edit->cursorPosition() != end) m_edit->setCursorPosition(end);
}

void PinCodeField::onTextChanged(const QString& text) {
  if (m_filtering) return;
  // Only digits, and at most N of them, whatever was typed or pasted. New input always comes
  // after the digits already taken, so the cap keeps those and refuses what goes past N.
  QString digits;
  for (QChar c : text) {
    if (c >= QLatin1Char('0') && c <= QLatin1Char('9') && digits.size() < m_length) digits += c;
  }
  if (digits != text) {
    m_filtering = true;
    m_edit->setText(digits);
    m_filtering = false;
  }
  // Input refused in full (a digit past N, a letter) leaves the digits as they were.
  if (digits == m_digits) return;
  m_digits = digits;
  update();
  if (digits.size() == m_length && m_onCompleted) m_onCompleted(digits);
}

double PinCodeField::scaleFor(int width, int length) {
  if (width <= 0) return 1.0;
  return std::clamp(width / (length * kSlot), 0.0, 1.0);
}

double PinCodeField::scale() const { return scaleFor(width(), m_length); }

QRectF PinCodeField::boxRect(int index) const {
  const double s = scale();
  const double rowWidth = m_length * kSlot * s;
  const double left = (width() - rowWidth) / 2;
  const double top = (height() - kBoxHeight * s) / 2;
  return QRectF(left + index * kSlot * s + kBoxMargin * s, top, kBoxWidth * s, kBoxHeight * s);
}

int PinCodeField::currentBox() const {
  const int n = static_cast<int>(m_edit->text().size());
  return isEnabled() && m_edit->hasFocus() && n < m_length ? n : -1;
}

QSize PinCodeField::sizeHint() const {
  return QSize(static_cast<int>(m_length * kSlot), static_cast<int>(kBoxHeight));
}

QSize PinCodeField::minimumSizeHint() const { return QSize(m_length * 12, 14); }

int PinCodeField::heightForWidth(int width) const {
  return static_cast<int>(std::ceil(kBoxHeight * scaleFor(width, m_length)));
}

void PinCodeField::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  m_edit->setGeometry(rect());
  const int h = heightForWidth(width());
  if (minimumHeight() != h || maximumHeight() != h) setFixedHeight(h);
}

void PinCodeField::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::EnabledChange || event->type() == QEvent::PaletteChange) update();
}

bool PinCodeField::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_edit && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
    update();
  return QWidget::eventFilter(watched, event);
}

void PinCodeField::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QPalette pal = palette();
  // Theme roles: Highlight is the primary colour, Mid the outline variant, Light the highest
  // surface container.
  const QColor primary = pal.color(QPalette::Active, QPalette::Highlight);
  const QColor outlineVariant = pal.color(QPalette::Active, QPalette::Mid);
  QColor fill = pal.color(QPalette::Active, QPalette::Light);
  fill.setAlphaF(fillOpacity());
  const QColor dotColor =
      pal.color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText);
  const double s = scale();
  const int filled = static_cast<int>(m_edit->text().size());
  const int current = currentBox();
  for (int i = 0; i < m_length; ++i) {
    const QRectF box = boxRect(i);
    const bool isCurrent = i == current;
    const double penWidth = isCurrent ? 2 : 1;
    p.setPen(QPen(isCurrent ? primary : outlineVariant, penWidth));
    p.setBrush(fill);
    const double inset = penWidth / 2;
    p.drawRoundedRect(box.adjusted(inset, inset, -inset, -inset), kRadius * s, kRadius * s);
    if (i < filled) {
      QFont f = font();
      f.setBold(true);
      f.setPixelSize(std::max(1, static_cast<int>(kDot * s)));
      p.setFont(f);
      p.setPen(dotColor);
      p.drawText(box, Qt::AlignCenter, QString::fromUtf8("\u2022"));
    }
  }
}

}  // namespace varnel::ui
