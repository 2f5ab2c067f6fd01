#pragma once
// The move from one theme to the next: the window as it looked fades out over a fifth of a
// second above the window as it looks with the new theme, so every colour on it passes from the
// old value to the new one in a straight line. The new theme itself (palette, style sheet, fonts
// and sizes) is in place from the first frame; the frames only change the fade, so a frame costs
// one repaint rather than a new style for every widget. Driven by the app's timers, so tests step
// it in fake time.
#include <QPixmap>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <memory>

#include "core/async/timers.h"
#include "core/clock.h"

namespace varnel::ui {

class ThemeTransition {
 public:
  static constexpr int64_t kDurationMs = 200;
  // About sixty frames a second.
  static constexpr int64_t kFrameMs = 16;
  static constexpr const char* kOverlayName = "themeTransition.overlay";

  // The clock only lets frames that come late catch up; the timers set the pace.
  ThemeTransition(QWidget& window, std::shared_ptr<async::Timers> timers,
                  std::shared_ptr<Clock> clock);
  ~ThemeTransition();
  ThemeTransition(const ThemeTransition&) = delete;
  ThemeTransition& operator=(const ThemeTransition&) = delete;

  // Call right before the new theme goes onto the window: keeps how the window looks now (in
  // the middle of a running transition, too, so a change during one starts from the colours on
  // screen) and fades it out over the full time.
  void begin();
  // Ends a running transition at once on what the window shows underneath.
  void finish();

  bool running() const { return m_frame != nullptr; }
  // Of the running transition, 0..1 (1 when none runs).
  double progress() const;
  // What lies over the window while a transition runs (hidden otherwise).
  QWidget* overlay() const;

 private:
  class Overlay;
  void frame();

  QWidget& m_window;
  std::shared_ptr<async::Timers> m_timers;
  std::shared_ptr<Clock> m_clock;
  QPointer<Overlay> m_overlay;
  // Time into the running transition: the sum of the frame delays asked for, or what the clock
  // says when frames fire late.
  int64_t m_elapsedMs = 0;
  int64_t m_nextDelayMs = 0;
  int64_t m_startMicros = 0;
  std::unique_ptr<async::TimerHandle> m_frame;
};

}  // namespace varnel::ui
