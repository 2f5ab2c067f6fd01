// What a new text size or language does to the pages the root shows: the scheme chips measure
// their labels again, and the sidebar grows to its longest label, at every text size and in
// every language, without the page being built again.
#include <QLabel>
#include <QPushButton>

#include "ui/home_fixture.h"
#include "ui/root_app_fixture.h"
#include "ui/screens/home/home_screen.h"
#include "ui/screens/screens.h"
#include "ui/screens/settings/settings_screen.h"
#include "ui/screens/settings/settings_widgets.h"
#include "ui/screens/settings/theme_scheme_card.h"
#include "ui/widgets/section_destination.h"
#include "ui/widgets/sidebar.h"

namespace varnel::test {
namespace {

QString artifact(const QString& name) {
  QDir().mkpath(VARNEL_TEST_ARTIFACTS_DIR);
  return QString(VARNEL_TEST_ARTIFACTS_DIR) + "/" + name;
}

template <typename W>
W* findOnly(QWidget* root) {
  for (QWidget* w : root->findChildren<QWidget*>()) {
    if (auto* typed = dynamic_cast<W*>(w)) return typed;
  }
  return nullptr;
}

class RootTextSizeTest : public RootAppTest {
 protected:
  void startSignedIn(const char* language, ui::ThemeMode mode = ui::ThemeMode::dark) {
    start();
    runTask(container->notifier(ui::localeProvider)->setLocale(ui::Locale{language, {}}));
    runTask(container->notifier(ui::themeModeProvider)->setThemeMode(mode));
    setAuth(AuthStatus::authenticated);
    drainEvents();
  }
  void setScale(double scale) {
    container->set(ui::textScaleProvider, scale);
    drainEvents();
    QApplication::processEvents();
  }
  ui::ThemeSchemeCard* openAppearance() {
    auto* page = ui::createSettingsScreen(*container, ui::SettingsSection::appearance);
    nav().push(page);
    drainEvents();
    QApplication::processEvents();
    return findOnly<ui::ThemeSchemeCard>(page);
  }
};

// The appearance page stays open while the text size changes to the largest and the smallest:
// every chip is as wide as a chip built at that size, holds its label's advance in the font it
// paints with, and looks the same.
TEST_F(RootTextSizeTest, SchemeChipsMeasureTheirLabelsAgainAfterASizeChange) {
  startSignedIn("en");
  app->resize(1000, 900);
  ui::ThemeSchemeCard* live = openAppearance();
  ASSERT_NE(live, nullptr);
  for (const double scale : {1.3, 0.85, 1.3}) {
    SCOPED_TRACE(scale);
    setScale(scale);
    const int labelPixels = ui::scaledPixels(ui::settings_text::kBody, scale);
    ui::ThemeSchemeCard* fresh = openAppearance();
    ASSERT_NE(fresh, nullptr);
    for (const ui::AppThemeScheme scheme : ui::kAllThemeSchemes) {
      SCOPED_TRACE(ui::themeSchemeName(scheme));
      QPushButton* chip = live->chip(scheme);
      QPushButton* built = fresh->chip(scheme);
      EXPECT_EQ(chip->font().pixelSize(), labelPixels);
      // Padding 12 on either side and the border.
      const int advance = QFontMetrics(chip->font()).horizontalAdvance(chip->text());
      EXPECT_GE(chip->width(), advance + 2 * 12 + 2) << chip->text().toStdString();
      EXPECT_EQ(chip->size(), built->size());
      EXPECT_EQ(chip->grab().toImage(), built->grab().toImage()) << "painted alike";
    }
    EXPECT_TRUE(app->grab().save(
        artifact(QString("root_scheme_chips_rescaled_%1.png").arg(static_cast<int>(scale * 100)))));
    nav().pop();
    drainEvents();
  }
  // Pictures in the light mode too, at each size.
  runTask(container->notifier(ui::themeModeProvider)->setThemeMode(ui::ThemeMode::light));
  advance(2000);
  for (const double scale : {0.85, 1.0, 1.3}) {
    setScale(scale);
    advance(2000);
    EXPECT_TRUE(app->grab().save(
        artifact(QString("root_scheme_chips_light_%1.png").arg(static_cast<int>(scale * 100)))));
  }
}

// "Discussions" at the largest text size: the rail widens until every label shows whole, in each
// language and at each size, whether the home screen is built at that size or the size and the
// language change while it is shown; at the normal size in English it keeps its usual width.
TEST_F(RootTextSizeTest, SidebarFitsItsLongestLabelAtEveryTextSizeAndLanguage) {
  auto expectWhole = [](ui::Sidebar* sidebar) {
    ASSERT_TRUE(sidebar->railShown());
    for (int i = 0; i < 2; ++i) {
      auto* d = static_cast<ui::SectionDestination*>(sidebar->destination(i));
      SCOPED_TRACE(d->text().toStdString());
      const QFontMetrics fm(d->labelFont());
      EXPECT_EQ(fm.elidedText(d->text(), Qt::ElideRight, static_cast<int>(d->labelRect().width())),
                d->text());
      EXPECT_LE(d->labelRect().bottom(), d->height());
      EXPECT_LE(d->width(), sidebar->width());
    }
  };
  startSignedIn("en");
  app->resize(1000, 640);
  auto* home = dynamic_cast<ui::HomeScreen*>(nav().firstRoute());
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(home->sidebar()->width(), ui::Sidebar::kRailWidth);
  for (const char* language : {"en", "de", "es", "fr"}) {
    for (const double scale : {0.85, 1.0, 1.3}) {
      SCOPED_TRACE(std::string(language) + " " + std::to_string(scale));
      runTask(container->notifier(ui::localeProvider)->setLocale(ui::Locale{language, {}}));
      setScale(scale);
      expectWhole(home->sidebar());
      if (scale == 1.3) {
        EXPECT_TRUE(app->grab().save(artifact(QString("root_sidebar_%1_130.png").arg(language))));
      }
    }
  }
  // The French labels at the largest size, the home screen built anew.
  setAuth(AuthStatus::unauthenticated);
  drainEvents();
  setAuth(AuthStatus::authenticated);
  drainEvents();
  home = dynamic_cast<ui::HomeScreen*>(nav().firstRoute());
  ASSERT_NE(home, nullptr);
  expectWhole(home->sidebar());
  EXPECT_GT(home->sidebar()->width(), ui::Sidebar::kRailWidth);
  for (const ui::ThemeMode mode : {ui::ThemeMode::dark, ui::ThemeMode::light}) {
    runTask(container->notifier(ui::themeModeProvider)->setThemeMode(mode));
    // The fade from the old look ends before the picture.
    advance(2000);
    EXPECT_TRUE(
        app->grab().save(artifact(QString("root_sidebar_fr_130_%1.png")
                                      .arg(mode == ui::ThemeMode::dark ? "dark" : "light"))));
  }
  // Back to the normal size and English: the usual width again.
  runTask(container->notifier(ui::localeProvider)->setLocale(ui::Locale{"en", {}}));
  setScale(1.0);
  EXPECT_EQ(home->sidebar()->width(), ui::Sidebar::kRailWidth);
}

}  // namespace
}  // namespace varnel::test
