// The root's theme change in fake time: the old look fades out over the new theme for 200 ms,
// mid-way every colour lies between the old and the new, at the end the window is exactly what
// an immediate change gives, a change during a transition starts from the colours on screen, and
// with the platform's animations off (or nothing on screen) the theme changes at once; a new text
// scale or window size ends a running fade.
#include "ui/theme/theme_transition.h"

#include <QDir>
#include <QImage>
#include <QPixmap>

#include "ui/root_app_fixture.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/appearance_notifiers.h"
#include "ui/widgets/mission_briefing_text.h"

namespace varnel::test {
namespace {

using ui::AppThemeScheme;
using ui::Brightness;
using ui::ThemeMode;
using ui::ThemeTransition;

constexpr int64_t kHalf = ThemeTransition::kDurationMs / 2;
// One frame, as a share of the whole.
constexpr double kFrame =
    static_cast<double>(ThemeTransition::kFrameMs) / ThemeTransition::kDurationMs;

struct Look {
  AppThemeScheme scheme;
  ThemeMode mode;
};

ui::ThemeData themeOf(Look look) {
  return ui::themeFor(look.scheme,
                      look.mode == ThemeMode::dark ? Brightness::dark : Brightness::light);
}
QColor pageOf(Look look) { return ui::toQColor(themeOf(look).pageBackground); }

// Each channel of c within [a, b] (either order), and within tolerance of the mix at t.
::testing::AssertionResult between(const QColor& c, const QColor& a, const QColor& b, double t,
                                   int tolerance = 2) {
  const int got[] = {c.red(), c.green(), c.blue()};
  const int from[] = {a.red(), a.green(), a.blue()};
  const int to[] = {b.red(), b.green(), b.blue()};
  for (int i = 0; i < 3; ++i) {
    const int lo = std::min(from[i], to[i]);
    const int hi = std::max(from[i], to[i]);
    const double expected = from[i] + (to[i] - from[i]) * t;
    if (got[i] < lo || got[i] > hi || std::abs(got[i] - expected) > tolerance) {
      return ::testing::AssertionFailure()
             << c.name().toStdString() << " is not " << t << " of the way from "
             << a.name().toStdString() << " to " << b.name().toStdString();
    }
  }
  return ::testing::AssertionSuccess();
}

void saveShot(const QPixmap& shot, const QString& name) {
  const QString dir = QString(VARNEL_TEST_ARTIFACTS_DIR) + "/theme";
  QDir().mkpath(dir);
  EXPECT_TRUE(shot.save(dir + "/" + name));
}

class ThemeTransitionTest : public RootAppTest {
 protected:
  void TearDown() override {
    ui::setPlatformDisablesAnimations(std::nullopt);
    RootAppTest::TearDown();
  }

  // Started, with a plain page on top: the middle of the window is the page background.
  void startOnPlainPage() {
    start();
    auto* page = new QWidget;
    page->setObjectName("plainPage");
    page->setProperty("themeRole", "page");
    page->setAttribute(Qt::WA_StyledBackground);
    nav().push(page);
    drainEvents();
  }

  void setLook(Look look) {
    runTask(container->notifier(ui::themeSchemeProvider)->setScheme(look.scheme));
    runTask(container->notifier(ui::themeModeProvider)->setThemeMode(look.mode));
    drainEvents();
  }
  // The look without a transition, as the starting point of a test.
  void settle(Look look) {
    ui::setPlatformDisablesAnimations(true);
    setLook(look);
    ui::setPlatformDisablesAnimations(std::nullopt);
    ASSERT_FALSE(transition().running());
  }

  const ThemeTransition& transition() const { return app->themeTransition(); }
  QImage shot() const { return app->grab().toImage(); }
  QColor middle() const { return shot().pixelColor(app->width() / 2, app->height() / 2); }
};

TEST_F(ThemeTransitionTest, ColoursMoveFromTheOldThemeToTheNewAndEndOnItExactly) {
  startOnPlainPage();
  const struct Case {
    const char* name;
    Look from, to;
  } cases[] = {
      {"mode", {AppThemeScheme::ocean, ThemeMode::light}, {AppThemeScheme::ocean, ThemeMode::dark}},
      {"scheme",
       {AppThemeScheme::retro, ThemeMode::light},
       {AppThemeScheme::minimal, ThemeMode::light}},
      {"scheme, dark to dark",
       {AppThemeScheme::retro, ThemeMode::dark},
       {AppThemeScheme::modern, ThemeMode::dark}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settle(c.from);
    ASSERT_EQ(middle(), pageOf(c.from));

    setLook(c.to);
    // The new theme is in place underneath at once; on screen nothing has moved yet.
    EXPECT_TRUE(transition().running());
    EXPECT_TRUE(transition().overlay()->isVisible());
    EXPECT_EQ(app->palette().color(QPalette::Window), pageOf(c.to));
    EXPECT_EQ(middle(), pageOf(c.from));

    // The screen shows the last frame, at most one frame before now.
    advance(kHalf);
    EXPECT_NEAR(transition().progress(), 0.5, kFrame);
    const QColor mid = middle();
    EXPECT_NE(mid, pageOf(c.from));
    EXPECT_NE(mid, pageOf(c.to));
    EXPECT_TRUE(between(mid, pageOf(c.from), pageOf(c.to), transition().progress()));

    advance(kHalf - 1);
    EXPECT_TRUE(transition().running());
    EXPECT_NEAR(transition().progress(), 1.0, kFrame);
    EXPECT_TRUE(between(middle(), pageOf(c.from), pageOf(c.to), transition().progress()));

    advance(1);
    EXPECT_FALSE(transition().running());
    EXPECT_FALSE(transition().overlay()->isVisible());
    EXPECT_EQ(middle(), pageOf(c.to));
    EXPECT_EQ(app->styleSheet(), themeOf(c.to).styleSheet());
    // Pixel for pixel what the immediate change gives.
    const QImage animated = shot();
    settle(c.from);
    settle(c.to);
    EXPECT_TRUE(animated == shot());
  }
}

TEST_F(ThemeTransitionTest, AChangeDuringATransitionStartsFromTheColoursOnScreen) {
  startOnPlainPage();
  const Look oceanLight{AppThemeScheme::ocean, ThemeMode::light};
  const Look oceanDark{AppThemeScheme::ocean, ThemeMode::dark};
  const Look retroDark{AppThemeScheme::retro, ThemeMode::dark};
  settle(oceanLight);
  setLook(oceanDark);
  advance(kHalf);
  const QColor halfway = middle();
  ASSERT_TRUE(between(halfway, pageOf(oceanLight), pageOf(oceanDark), transition().progress()));

  runTask(container->notifier(ui::themeSchemeProvider)->setScheme(AppThemeScheme::retro));
  drainEvents();
  // No jump: the new transition starts where the colours were, with the full time ahead.
  EXPECT_TRUE(transition().running());
  EXPECT_DOUBLE_EQ(transition().progress(), 0.0);
  EXPECT_TRUE(between(middle(), halfway, halfway, 0.0, 1));

  advance(kHalf);
  EXPECT_TRUE(between(middle(), halfway, pageOf(retroDark), transition().progress()));
  advance(kHalf - 1);
  EXPECT_TRUE(transition().running());
  advance(1);
  EXPECT_FALSE(transition().running());
  EXPECT_EQ(middle(), pageOf(retroDark));
  EXPECT_EQ(app->styleSheet(), themeOf(retroDark).styleSheet());
}

TEST_F(ThemeTransitionTest, ChangesThatNeedNoFadeApplyAtOnce) {
  startOnPlainPage();
  const Look oceanLight{AppThemeScheme::ocean, ThemeMode::light};
  const Look oceanDark{AppThemeScheme::ocean, ThemeMode::dark};

  // The platform asks for no animations: at once, also in the middle of a transition.
  settle(oceanLight);
  setLook(oceanDark);
  advance(kHalf);
  ui::setPlatformDisablesAnimations(true);
  setLook(oceanLight);
  EXPECT_FALSE(transition().running());
  EXPECT_FALSE(transition().overlay()->isVisible());
  EXPECT_EQ(middle(), pageOf(oceanLight));
  ui::setPlatformDisablesAnimations(std::nullopt);

  // A new text scale in the middle of a transition ends it: the old picture would show the
  // text twice.
  setLook(oceanDark);
  advance(kHalf);
  container->set(ui::textScaleProvider, 1.3);
  drainEvents();
  EXPECT_FALSE(transition().running());
  EXPECT_EQ(middle(), pageOf(oceanDark));

  // A window of another size no longer matches the picture of the old look.
  setLook(oceanLight);
  advance(kHalf);
  app->resize(app->width() + 40, app->height());
  drainEvents();
  EXPECT_FALSE(transition().running());
  EXPECT_FALSE(transition().overlay()->isVisible());
  EXPECT_EQ(middle(), pageOf(oceanLight));

  // Modern looks the same in either mode: nothing to fade.
  settle({AppThemeScheme::modern, ThemeMode::light});
  setLook({AppThemeScheme::modern, ThemeMode::dark});
  EXPECT_FALSE(transition().running());

  // A hidden window has nothing on screen to fade from.
  app->hide();
  setLook(oceanLight);
  EXPECT_FALSE(transition().running());
  app->show();
  drainEvents();
  EXPECT_EQ(middle(), pageOf(oceanLight));
}

// The home screen at the start, the middle and the end of a change from ocean light to retro
// dark.
TEST_F(ThemeTransitionTest, Screenshots) {
  start();
  setAuth(AuthStatus::authenticated);
  drainEvents();
  app->resize(1000, 680);
  drainEvents();
  settle({AppThemeScheme::ocean, ThemeMode::light});
  saveShot(app->grab(), "theme_change_start.png");
  setLook({AppThemeScheme::retro, ThemeMode::dark});
  advance(kHalf);
  saveShot(app->grab(), "theme_change_mid.png");
  advance(kHalf);
  ASSERT_FALSE(transition().running());
  saveShot(app->grab(), "theme_change_end.png");
}

}  // namespace
}  // namespace varnel::test
