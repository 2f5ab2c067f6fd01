#include "ui/widgets/mission_briefing_text.h"

#include <QFontMetrics>
#include <QTimer>
#include <algorithm>

namespace varnel::ui {

namespace {

std::optional<bool>& statedDisableAnimations() {
  static std::optional<bool> stated;
  return stated;
}

// The end of the first count code units, moved past the second half of a surrogate pair it
// would split: half a character would show as a replacement box for one tick.
int wholeCharacters(const QString& text, int count) {
  const int n = std::min<int>(count, text.size());
  if (n > 0 && n < text.size() && text[n - 1].isHighSurrogate() && text[n].isLowSurrogate()) {
    return n + 1;
  }
  return n;
}

}  // namespace

bool platformDisablesAnimations() {
  // Qt's UI effects flags are off on most Linux desktops whatever the user chose, so they say
  // nothing about this setting; only what the host states counts.
  return statedDisableAnimations().value_or(false);
}

void setPlatformDisablesAnimations(std::optional<bool> disabled) {
  statedDisableAnimations() = disabled;
}

MissionBriefingText::MissionBriefingText(QString text, bool animate, QWidget* parent,
                                         int charDelayMs, bool cursor)
    : QLabel(parent),
      m_text(std::move(text)),
      m_animate(animate),
      m_charDelayMs(charDelayMs),
      m_cursor(cursor) {
  setObjectName("missionBriefingText");
  // The heading shows names the user or the server chose (a chat's title); markup in them is
  // text, not formatting.
  setTextFormat(Qt::PlainText);
  m_typing = new QTimer(this);
  m_typing->setInterval(m_charDelayMs);
  connect(m_typing, &QTimer::timeout, this, [this] { typeNext(); });
  m_cursorTimer = new QTimer(this);
  m_cursorTimer->setInterval(kCursorBlinkMs);
  connect(m_cursorTimer, &QTimer::timeout, this, [this] { blink(); });
  updateShown();
}

void MissionBriefingText::setBriefingText(const QString& text) {
  // The count carries on: a running heading types the new text from where it is, a finished
  // one shows the new text whole.
  m_text = text;
  updateShown();
}

void MissionBriefingText::setElideMode(Qt::TextElideMode mode) {
  m_elide = mode;
  updateShown();
}

QString MissionBriefingText::shownText() const {
  QString shown = m_done ? m_text : m_text.left(wholeCharacters(m_text, m_revealed));
  if (m_animating && m_cursor && m_cursorVisible) shown += QLatin1String(kCursor);
  return shown;
}

bool MissionBriefingText::timersRunning() const {
  return m_typing->isActive() || m_cursorTimer->isActive();
}

void MissionBriefingText::typeNext() {
  if (m_done) return;
  m_revealed = wholeCharacters(m_text, m_revealed + 1);
  if (m_revealed >= m_text.size()) {
    m_typing->stop();
    m_done = true;
  }
  updateShown();
}

void MissionBriefingText::blink() {
  m_cursorVisible = !m_cursorVisible;
  updateShown();
}

void MissionBriefingText::showEvent(QShowEvent* event) {
  if (!m_started) start();
  QLabel::showEvent(event);
}

void MissionBriefingText::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  if (m_elide != Qt::ElideNone) updateShown();
}

void MissionBriefingText::start() {
  m_started = true;
  if (m_animate && !platformDisablesAnimations() && !m_text.isEmpty()) {
    m_animating = true;
    m_typing->start();
    m_cursorTimer->start();
  } else {
    m_revealed = m_text.size();
    m_done = true;
  }
  updateShown();
}

void MissionBriefingText::updateShown() {
  const QString shown = shownText();
  if (m_elide == Qt::ElideNone || width() <= 0) {
    setText(shown);
    return;
  }
  setText(QFontMetrics(font()).elidedText(shown, m_elide, contentsRect().width()));
}

}  // namespace varnel::ui
