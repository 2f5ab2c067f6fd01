#pragma once
// The typewriter heading of the tactical scheme: the text appears one character at a time with a
// blinking "_" cursor behind it, or all at once when animations are off (the flag, or the
// platform's accessibility setting).
#include <QLabel>
#include <QString>
#include <optional>

class QTimer;

namespace varnel::ui {

// Whether the platform asks for no animations (its accessibility setting), as the host (or a
// test) states it; false while nobody did.
bool platformDisablesAnimations();
void setPlatformDisablesAnimations(std::optional<bool> disabled);

class MissionBriefingText : public QLabel {
 public:
  static constexpr int kDefaultCharDelayMs = 45;
  static constexpr int kCursorBlinkMs = 500;
  static constexpr const char* kCursor = "_";

  // Style, alignment and overflow are the label's own (font, textStyle property, alignment,
  // setElideMode).
  explicit MissionBriefingText(QString text, bool animate = true, QWidget* parent = nullptr,
                               int charDelayMs = kDefaultCharDelayMs, bool cursor = true);

  // A new text continues from the characters already revealed; the animation does not start
  // again.
  void setBriefingText(const QString& text);
  const QString& briefingText() const { return m_text; }
  // How overflowing text ends: Qt::ElideNone clips (or wraps with word wrap on).
  void setElideMode(Qt::TextElideMode mode);

  // The text shown now, cursor included.
  QString shownText() const;
  int revealed() const { return m_revealed; }
  bool animating() const { return m_animating; }
  bool started() const { return m_started; }
  bool done() const { return m_done; }
  bool cursorVisible() const { return m_cursorVisible; }
  bool timersRunning() const;

  // One step of each timer (the timers call these; tests may too).
  void typeNext();
  void blink();

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void start();
  void updateShown();

  QString m_text;
  bool m_animate;
  int m_charDelayMs;
  bool m_cursor;
  Qt::TextElideMode m_elide = Qt::ElideNone;
  QTimer* m_typing = nullptr;
  QTimer* m_cursorTimer = nullptr;
  int m_revealed = 0;
  bool m_cursorVisible = true;
  bool m_animating = false;
  bool m_started = false;
  bool m_done = false;
};

}  // namespace varnel::ui
