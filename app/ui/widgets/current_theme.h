#pragma once
// What the frame widgets need to follow the look and the window: the theme the app shows now
// (from the appearance providers) and the width of the window a widget sits in.
#include <QObject>
#include <QPointer>
#include <functional>

#include "ui/provider_container.h"
#include "ui/theme/app_theme.h"

class QWidget;

namespace varnel::ui {

// The chosen scheme in the chosen mode; the platform's brightness when following the system.
ThemeData currentTheme(ProviderContainer& container);

// The text scale the root applies, as it reaches w through the font it inherits (1 while no
// root scales the text). Texts drawn at a fixed pixel size take it from here, and follow it on
// QEvent::FontChange.
double inheritedTextScale(const QWidget* w);
// Recorded by the root, which scales the application's font itself: a widget's font is then
// measured against the unscaled size.
void setApplicationTextScale(double scale);
// A text size of px logical pixels at that scale.
int scaledTextPixels(const QWidget* w, double px);

// Calls onChange after every change of the theme scheme or the theme mode, for as long as it
// lives.
class ThemeWatch {
 public:
  ThemeWatch(ProviderContainer& container, std::function<void()> onChange);
  ThemeWatch(const ThemeWatch&) = delete;
  ThemeWatch& operator=(const ThemeWatch&) = delete;
  void close();

 private:
  ProviderSubscription m_scheme;
  ProviderSubscription m_mode;
};

// Follows the width of the top-level window that holds owner, also after owner moved into
// another window (a navigator's page being re-parented). onChange gets each new width.
class WindowWidthWatch : public QObject {
 public:
  WindowWidthWatch(QWidget* owner, std::function<void(int)> onChange);
  int width() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void retarget();
  void report();

  QWidget* m_owner;
  QPointer<QWidget> m_window;
  std::function<void(int)> m_onChange;
  int m_lastWidth = -1;
};

}  // namespace varnel::ui
