#include "ui/widgets/current_theme.h"

#include <QApplication>
#include <QEvent>
#include <QVariant>
#include <QWidget>
#include <algorithm>
#include <cmath>

#include "ui/providers.h"

namespace varnel::ui {

ThemeData currentTheme(ProviderContainer& container) {
  const AppThemeScheme scheme = container.read(themeSchemeProvider);
  const ThemeMode mode = container.read(themeModeProvider);
  return themeFor(scheme, resolveBrightness(mode, platformBrightness()));
}

namespace {
constexpr char kTextScaleProperty[] = "varnelTextScale";

double applicationTextScale() {
  const QVariant scale = qApp ? qApp->property(kTextScaleProperty) : QVariant();
  return scale.isValid() ? scale.toDouble() : 1.0;
}
}  // namespace

void setApplicationTextScale(double scale) {
  if (qApp) qApp->setProperty(kTextScaleProperty, scale);
}

double inheritedTextScale(const QWidget* w) {
  // The nearest widget that did not set a font of its own carries the root's scaled font.
  while (w && w->testAttribute(Qt::WA_SetFont)) w = w->parentWidget();
  if (!w) return 1.0;
  // The application's font is the scaled one: a widget that follows it has the recorded scale,
  // one under a font of another size has that size's share of it.
  const QFont app = QApplication::font();
  const QFont own = w->font();
  const double scale = applicationTextScale();
  if (app.pointSizeF() > 0 && own.pointSizeF() > 0) {
    return scale * own.pointSizeF() / app.pointSizeF();
  }
  if (app.pixelSize() > 0 && own.pixelSize() > 0) {
    return scale * static_cast<double>(own.pixelSize()) / app.pixelSize();
  }
  return scale;
}

int scaledTextPixels(const QWidget* w, double px) {
  return std::max(1, static_cast<int>(std::lround(px * inheritedTextScale(w))));
}

ThemeWatch::ThemeWatch(ProviderContainer& container, std::function<void()> onChange) {
  auto shared = std::make_shared<std::function<void()>>(std::move(onChange));
  m_scheme = container.listen(themeSchemeProvider,
                              [shared](AppThemeScheme, AppThemeScheme) { (*shared)(); });
  m_mode = container.listen(themeModeProvider, [shared](ThemeMode, ThemeMode) { (*shared)(); });
}

void ThemeWatch::close() {
  m_scheme.close();
  m_mode.close();
}

WindowWidthWatch::WindowWidthWatch(QWidget* owner, std::function<void(int)> onChange)
    : QObject(owner), m_owner(owner), m_onChange(std::move(onChange)) {
  owner->installEventFilter(this);
  retarget();
}

int WindowWidthWatch::width() const { return m_owner->window()->width(); }

bool WindowWidthWatch::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_owner &&
      (event->type() == QEvent::ParentChange || event->type() == QEvent::Show)) {
    retarget();
  }
  if (watched == m_window && event->type() == QEvent::Resize) report();
  return false;
}

void WindowWidthWatch::retarget() {
  QWidget* top = m_owner->window();
  if (top != m_window) {
    if (m_window && m_window != m_owner) m_window->removeEventFilter(this);
    m_window = top;
    // The owner's own events reach the filter already.
    if (top != m_owner) top->installEventFilter(this);
  }
  report();
}

void WindowWidthWatch::report() {
  const int w = width();
  if (w == m_lastWidth) return;
  m_lastWidth = w;
  if (m_onChange) m_onChange(w);
}

}  // namespace varnel::ui
