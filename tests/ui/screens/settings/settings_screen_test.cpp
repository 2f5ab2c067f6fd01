// The settings screen in a real window: the overview and its four section pages, the appearance
// choices taking effect at once (language, scheme, mode, text scale, sidebar side) and being
// stored, the width rule of the sidebar card, the identity import confirmation, the version
// line, and pictures of every page in two languages and both brightnesses.
#include "core/log_service.h"
#include "ui/home_fixture.h"
#include "ui/screens/settings/devices_card.h"
#include "ui/screens/settings/language_card.h"
#include "ui/screens/settings/sidebar_position_card.h"
#include "ui/screens/settings/text_size_card.h"
#include "ui/screens/settings/theme_mode_card.h"
#include "ui/screens/settings/theme_scheme_card.h"
#include "ui/screens/settings/settings_harness.h"
#include "ui/widgets/brand.h"

namespace varnel::ui {
namespace {

// The overview and every section, each with the name its pictures carry.
const std::pair<std::optional<SettingsSection>, const char*> kPages[] = {
    {std::nullopt, "overview"},
    {SettingsSection::account, "account"},
    {SettingsSection::appearance, "appearance"},
    {SettingsSection::security, "security"},
    {SettingsSection::help, "help"}};

using test::click;
using test::HomeFixture;
using test::only;
using test::runTask;
using test::SettingsWindow;

bool logged(LogLevel level, const std::string& text) {
  for (const LogEntry& e : LogService::instance().logs()) {
    if (e.level == level && e.message == text) return true;
  }
  return false;
}

SettingsScreen* topScreen(const SettingsWindow& w) {
  return dynamic_cast<SettingsScreen*>(w.top());
}

TEST(SettingsScreenTest, OverviewOpensEachSectionAsANewRouteAndBackLeavesIt) {
  HomeFixture f;
  SettingsWindow w(*f.container);
  SettingsScreen* overview = w.open();
  EXPECT_EQ(overview->titleLabel()->text(), "Settings");
  ASSERT_NE(only<BrandByline>(overview), nullptr);

  struct Case {
    const char* entry;
    SettingsSection section;
    const char* title;
  };
  const Case cases[] = {{"account", SettingsSection::account, "Account"},
                        {"appearance", SettingsSection::appearance, "Appearance"},
                        {"security", SettingsSection::security, "Security & devices"},
                        {"help", SettingsSection::help, "Help"}};
  // The overview lists the sections in this order, top to bottom.
  int lastY = -1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EntryCard* e = overview->entry(c.entry);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->titleLabel()->text(), c.title);
    EXPECT_GT(e->y(), lastY);
    lastY = e->y();
    e->click();
    QApplication::processEvents();
    ASSERT_EQ(w.navigator->depth(), 3);
    SettingsScreen* page = topScreen(w);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->section(), c.section);
    EXPECT_EQ(page->titleLabel()->text(), c.title);
    click(page->backButton());
    EXPECT_EQ(w.navigator->top(), overview);
  }
}

TEST(SettingsScreenTest, AccountPageOpensTheProfileAndSignsOutWithoutAsking) {
  HomeFixture f;
  runTask(f.container->notifier(authProvider)->login("a@x", "password1234"));
  runTask(f.container->notifier(authProvider)->whenSettled());
  ASSERT_EQ(f.container->read(authProvider).status, AuthStatus::authenticated);
  SettingsWindow w(*f.container);
  SettingsScreen* page = w.open(SettingsSection::account);
  EXPECT_EQ(page->entry("profile")->titleLabel()->text(), "Profile");
  EXPECT_EQ(page->entry("logout")->titleLabel()->text(), "Log out");
  page->entry("profile")->click();
  QApplication::processEvents();
  EXPECT_EQ(w.top()->objectName(), "profileScreen");
  w.navigator->pop();
  QApplication::processEvents();
  page->entry("logout")->click();
  runTask(f.container->notifier(authProvider)->whenSettled());
  EXPECT_EQ(w.topDialog(), nullptr);
  EXPECT_EQ(f.container->read(authProvider).status, AuthStatus::unauthenticated);
}

TEST(SettingsScreenTest, LanguageSchemeModeAndTextScaleApplyAtOnceAndAreStored) {
  HomeFixture f;
  SettingsWindow w(*f.container, {900, 2400});
  SettingsScreen* page = w.open(SettingsSection::appearance);
  auto storage = f.container->read(storageServiceProvider);
  auto* language = only<LanguageCard>(page);
  auto* scheme = only<ThemeSchemeCard>(page);
  auto* mode = only<ThemeModeCard>(page);
  auto* size = only<TextSizeCard>(page);
  ASSERT_TRUE(language && scheme && mode && size);

  // Language: the whole screen switches, the choice is stored; "System" deletes it again.
  EXPECT_EQ(language->selectedIndex(), 2);
  click(language->row(1));
  test::drainEvents();
  EXPECT_EQ(f.container->read(localeProvider), (Locale{"de", {}}));
  EXPECT_EQ(page->titleLabel()->text(), "Darstellung");
  EXPECT_EQ(language->row(0)->text(), "System");
  EXPECT_EQ(size->segment(3)->text(), "Sehr Groß");
  EXPECT_EQ(runTask(storage->loadLocale()), std::optional<std::string>("de"));
  EXPECT_TRUE(language->row(1)->isChecked());
  click(language->row(4));
  test::drainEvents();
  EXPECT_EQ(page->titleLabel()->text(), "Apparence");
  click(language->row(0));
  test::drainEvents();
  EXPECT_EQ(f.container->read(localeProvider), std::nullopt);
  EXPECT_EQ(runTask(storage->loadLocale()), std::nullopt);
  EXPECT_TRUE(language->row(0)->isChecked());
  click(language->row(2));
  test::drainEvents();
  EXPECT_EQ(page->titleLabel()->text(), "Appearance");

  // Scheme: the chip of the scheme in use is checked; the preview follows the new scheme.
  EXPECT_TRUE(scheme->chip(AppThemeScheme::modern)->isChecked());
  const QColor pageBefore = w.palette().color(QPalette::Window);
  click(scheme->chip(AppThemeScheme::ocean));
  test::drainEvents();
  EXPECT_EQ(f.container->read(themeSchemeProvider), AppThemeScheme::ocean);
  EXPECT_TRUE(scheme->chip(AppThemeScheme::ocean)->isChecked());
  EXPECT_FALSE(scheme->chip(AppThemeScheme::modern)->isChecked());
  EXPECT_EQ(runTask(storage->loadThemeScheme()), std::optional<std::string>("ocean"));

  // Mode: light, then dark; the preview takes the scheme's theme of the brightness shown.
  click(mode->row(ThemeMode::light));
  test::drainEvents();
  EXPECT_EQ(f.container->read(themeModeProvider), ThemeMode::light);
  EXPECT_EQ(scheme->previewTheme().colorScheme.primary,
            lightTheme(AppThemeScheme::ocean).colorScheme.primary);
  EXPECT_EQ(mode->row(ThemeMode::light)->iconColor(),
            toQColor(lightTheme(AppThemeScheme::ocean).colorScheme.primary));
  EXPECT_EQ(mode->row(ThemeMode::dark)->iconColor(),
            toQColor(lightTheme(AppThemeScheme::ocean).colorScheme.onSurface));
  const QColor lightPage = w.palette().color(QPalette::Window);
  EXPECT_NE(lightPage, pageBefore);
  click(mode->row(ThemeMode::dark));
  test::drainEvents();
  EXPECT_EQ(f.container->read(themeModeProvider), ThemeMode::dark);
  EXPECT_EQ(runTask(storage->loadThemeMode()), std::optional<std::string>("dark"));
  EXPECT_EQ(scheme->previewTheme().colorScheme.primary,
            darkTheme(AppThemeScheme::ocean).colorScheme.primary);
  EXPECT_NE(w.palette().color(QPalette::Window), lightPage);
  EXPECT_TRUE(mode->row(ThemeMode::dark)->isChecked());
  // Tapping the scheme in use again stores it again and changes nothing visible.
  click(scheme->chip(AppThemeScheme::ocean));
  test::drainEvents();
  EXPECT_TRUE(scheme->chip(AppThemeScheme::ocean)->isChecked());
  EXPECT_EQ(f.container->read(themeSchemeProvider), AppThemeScheme::ocean);

  // Text scale: the provider, the percentage, the sample texts and the stored value follow.
  EXPECT_EQ(size->selectedIndex(), 1);
  EXPECT_EQ(size->percentLabel()->text(), "100%");
  EXPECT_EQ(size->previewBody()->font().pixelSize(), 14);
  click(size->segment(3));
  test::drainEvents();
  EXPECT_DOUBLE_EQ(f.container->read(textScaleProvider), 1.3);
  EXPECT_EQ(size->selectedIndex(), 3);
  EXPECT_EQ(size->percentLabel()->text(), "130%");
  EXPECT_EQ(size->previewBody()->font().pixelSize(), 18);
  EXPECT_EQ(size->previewHeading()->font().pixelSize(), 21);
  EXPECT_EQ(runTask(storage->loadTextScale()), std::optional<double>(1.3));
  // The selected segment tapped again stays selected.
  click(size->segment(3));
  EXPECT_EQ(size->selectedIndex(), 3);
  click(size->segment(0));
  test::drainEvents();
  EXPECT_EQ(size->percentLabel()->text(), "85%");
  EXPECT_EQ(runTask(storage->loadTextScale()), std::optional<double>(0.85));
}

TEST(SettingsScreenTest, TextScaleSelectionAndPercentage) {
  struct Case {
    double scale;
    int selected;
    const char* percent;
  };
  for (const Case c : {Case{0.85, 0, "85%"}, Case{1.0, 1, "100%"}, Case{1.15, 2, "115%"},
                       Case{1.3, 3, "130%"}, Case{1.2, 0, "120%"}, Case{1.1504, 2, "115%"},
                       Case{1.152, 0, "115%"}, Case{1.0009, 1, "100%"}, Case{1.0015, 0, "100%"}}) {
    SCOPED_TRACE(c.scale);
    EXPECT_EQ(TextSizeCard::selectedIndexFor(c.scale), c.selected);
    EXPECT_EQ(TextSizeCard::percentText(c.scale), c.percent);
  }
  // A scale that is none of the choices shows the first segment while the app keeps it.
  HomeFixture f;
  f.container->set(textScaleProvider, 1.2);
  SettingsWindow w(*f.container, {900, 2400});
  auto* size = only<TextSizeCard>(w.open(SettingsSection::appearance));
  EXPECT_EQ(size->selectedIndex(), 0);
  EXPECT_EQ(size->percentLabel()->text(), "120%");
  EXPECT_DOUBLE_EQ(f.container->read(textScaleProvider), 1.2);
  EXPECT_EQ(TextSizeCard::scaleLabels(size),
            (QStringList{"Small", "Normal", "Large", "Very large"}));
}

TEST(SettingsScreenTest, SidebarCardExistsFrom600PixelsAndMovesTheSidebarAtOnce) {
  HomeFixture f;
  SettingsWindow w(*f.container, {600, 900});
  SettingsScreen* page = w.open(SettingsSection::appearance);
  auto* card = only<SidebarPositionCard>(page);
  ASSERT_NE(card, nullptr);
  for (const auto& [width, shown] : {std::pair{600, true}, std::pair{599, false},
                                     std::pair{1200, true}, std::pair{360, false}}) {
    SCOPED_TRACE(width);
    w.resize(width, 900);
    QApplication::processEvents();
    EXPECT_EQ(card->isVisible(), shown);
  }
  w.resize(800, 900);
  QApplication::processEvents();
  EXPECT_TRUE(card->row(SidebarPosition::left)->isChecked());
  click(card->row(SidebarPosition::right));
  EXPECT_EQ(f.container->read(sidebarPositionProvider), SidebarPosition::right);
  test::drainEvents();
  auto storage = f.container->read(storageServiceProvider);
  EXPECT_EQ(runTask(storage->loadSidebarPosition()), std::optional<std::string>("right"));
  EXPECT_TRUE(card->row(SidebarPosition::right)->isChecked());
  EXPECT_EQ(card->row(SidebarPosition::right)->text(), "Right");
  EXPECT_EQ(card->row(SidebarPosition::right)->subtitle(), "Sidebar on the right side");
}

TEST(SettingsScreenTest, FailedWritesOfScaleAndSideAreLoggedAndTheChoiceStays) {
  HomeFixture f;
  SettingsWindow w(*f.container, {900, 2400});
  SettingsScreen* page = w.open(SettingsSection::appearance);
  LogService::instance().clear();
  f.settings->failAtStep(1);
  click(only<TextSizeCard>(page)->segment(2));
  test::drainEvents();
  EXPECT_DOUBLE_EQ(f.container->read(textScaleProvider), 1.15);
  EXPECT_TRUE(logged(LogLevel::warning,
                     "[Settings] Failed to persist text scale: injected storage failure"));
  f.settings->failAtStep(1);
  click(only<SidebarPositionCard>(page)->row(SidebarPosition::right));
  test::drainEvents();
  EXPECT_EQ(f.container->read(sidebarPositionProvider), SidebarPosition::right);
  EXPECT_TRUE(logged(LogLevel::warning,
                     "[Settings] Failed to persist sidebar position: injected storage failure"));
}

TEST(SettingsScreenTest, IdentityImportAsksFirstAndOpensTheLinkScreenOnlyWhenConfirmed) {
  HomeFixture f;
  SettingsWindow w(*f.container, {900, 1400});
  // Without a signed-in user the entry does nothing.
  SettingsScreen* page = w.open(SettingsSection::security);
  page->entry("importIdentity")->click();
  QApplication::processEvents();
  EXPECT_EQ(w.topDialog(), nullptr);

  runTask(f.container->notifier(authProvider)->login("a@x", "password1234"));
  runTask(f.container->notifier(authProvider)->whenSettled());
  for (const char* outcome : {"cancel", "outside", "confirm"}) {
    SCOPED_TRACE(outcome);
    page->entry("importIdentity")->click();
    QApplication::processEvents();
    QWidget* dialog = w.topDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(test::shownText(dialog, "confirmDialog.title"),
              "Transfer identity from another device?");
    EXPECT_TRUE(test::shownText(dialog, "confirmDialog.message")
                    .startsWith("This device's encryption identity and all local session keys"));
    auto* confirm = dialog->findChild<QAbstractButton*>("confirmDialog.confirm");
    EXPECT_EQ(confirm->text(), "Continue");
    EXPECT_EQ(confirm->property("buttonStyle").toString(), "danger");
    if (std::string(outcome) == "cancel") {
      ASSERT_TRUE(w.clickInDialog("confirmDialog.cancel"));
    } else if (std::string(outcome) == "outside") {
      w.tapOutsideDialog();
    } else {
      ASSERT_TRUE(w.clickInDialog("confirmDialog.confirm"));
    }
    test::drainEvents();
    EXPECT_EQ(w.topDialog(), nullptr);
    if (std::string(outcome) != "confirm") EXPECT_EQ(w.top(), page);
  }
  EXPECT_EQ(w.top()->objectName(), "newDeviceLinkScreen");
}

TEST(SettingsScreenTest, SecurityAndHelpEntriesOpenTheirScreens) {
  HomeFixture f;
  SettingsWindow w(*f.container, {900, 1400});
  SettingsScreen* security = w.open(SettingsSection::security);
  EXPECT_EQ(security->entry("linkDevice")->lineLabel()->text(),
            "Transfer encryption identity to another device via QR code");
  EXPECT_EQ(security->entry("deleteHistory")->titleLabel()->text(), "Delete local history");
  security->entry("linkDevice")->click();
  QApplication::processEvents();
  EXPECT_EQ(w.top()->objectName(), "oldDeviceLinkScreen");
  w.navigator->popToFirst();

  // The safety numbers of the own devices need the signed-in user.
  security = w.open(SettingsSection::security);
  auto* devices = only<DevicesCard>(security);
  ASSERT_NE(devices, nullptr);
  EXPECT_EQ(devices->compareButton()->text(), "Compare device safety numbers");
  click(devices->compareButton());
  EXPECT_EQ(w.top(), security);
  runTask(f.container->notifier(authProvider)->login("a@x", "password1234"));
  runTask(f.container->notifier(authProvider)->whenSettled());
  click(devices->compareButton());
  EXPECT_EQ(w.top()->objectName(), "safetyNumberScreen");
  w.navigator->popToFirst();
  SettingsScreen* help = w.open(SettingsSection::help);
  EXPECT_EQ(help->entry("logViewer")->titleLabel()->text(), "Log viewer");
  help->entry("logViewer")->click();
  QApplication::processEvents();
  EXPECT_EQ(w.top()->objectName(), "logViewerScreen");
}

// The safety-number screen's load waits on the network; a screen closed together with its
// container meanwhile must not read the container when the answer comes.
TEST(SettingsScreenTest, SafetyNumberScreenClosedWithItsContainerWhileLoading) {
  auto f = std::make_unique<HomeFixture>();
  auto w = std::make_unique<SettingsWindow>(*f->container, QSize{900, 1400});
  SettingsScreen* security = w->open(SettingsSection::security);
  runTask(f->container->notifier(authProvider)->login("a@x", "password1234"));
  runTask(f->container->notifier(authProvider)->whenSettled());
  click(only<DevicesCard>(security)->compareButton());
  ASSERT_EQ(w->top()->objectName(), "safetyNumberScreen");
  w.reset();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  f.reset();
  test::drainEvents();
}

TEST(SettingsScreenTest, VersionLineShowsOnceThePackageInformationIsKnown) {
  struct Case {
    const char* version;
    const char* build;
    const char* line;
  };
  for (const Case c :
       {Case{"1.4.2", "17", "v1.4.2+17"}, Case{"1.4.2", "", "v1.4.2"}, Case{"", "", "v"}}) {
    EXPECT_EQ(formatAppVersion(c.version, c.build), c.line);
  }
  {
    PackageInfo info;
    info.version = "2.0.1";
    info.buildNumber = "88";
    HomeFixture f({packageInfoProvider.overrideWithValue(info)});
    SettingsWindow w(*f.container);
    SettingsScreen* help = w.open(SettingsSection::help);
    test::drainEvents();
    ASSERT_NE(help->versionLine(), nullptr);
    EXPECT_EQ(help->versionLine()->text(), "Varnel v2.0.1+88");
    // Not translated.
    runTask(f.container->notifier(localeProvider)->setLocale(Locale{"fr", {}}));
    EXPECT_EQ(help->versionLine()->text(), "Varnel v2.0.1+88");
  }
  {
    // No host answers the package information here: the line is left out.
    HomeFixture f;
    SettingsWindow w(*f.container);
    SettingsScreen* help = w.open(SettingsSection::help);
    test::drainEvents();
    EXPECT_EQ(help->versionLine(), nullptr);
  }
}

// At 360 pixels and the largest text size, in each of the four languages, every page keeps its
// lines, entries and buttons inside the window, and each of them shows its whole text.
TEST(SettingsScreenTest, NarrowWindowAtTheLargestTextSizeCutsNothing) {
  for (const char* language : {"en", "de", "es", "fr"}) {
    SCOPED_TRACE(language);
    PackageInfo info;
    info.version = "1.8.0";
    info.buildNumber = "42";
    HomeFixture f({packageInfoProvider.overrideWithValue(info)});
    runTask(f.container->notifier(localeProvider)->setLocale(Locale{language, {}}));
    f.container->set(textScaleProvider, 1.3);
    SettingsWindow w(*f.container, {360, 2400});
    for (const auto& [section, page] : kPages) {
      SCOPED_TRACE(page);
      SettingsScreen* screen = w.open(section);
      test::drainEvents();
      QApplication::processEvents();
      test::saveSettingsShot(w, QString("settings_%1_360_%2_scale130.png").arg(page, language));
      EXPECT_EQ(test::cutAtTheRight(screen), std::vector<std::string>{});
      EXPECT_EQ(test::cutInside(screen), std::vector<std::string>{});
      if (section == SettingsSection::appearance) {
        // "Très grand" and its neighbours do not fit beside their icons at a quarter of the
        // row: every segment puts its icon above its label, and the row keeps one height.
        auto* size = only<TextSizeCard>(screen);
        EXPECT_TRUE(size->segmentsStacked());
        for (int i = 1; i < 4; ++i)
          EXPECT_EQ(size->segment(i)->height(), size->segment(0)->height());
      }
      if (section == SettingsSection::appearance) {
        // The greeting takes a second line in its preview bubble, and the box the height that
        // asks for.
        auto* preview = screen->findChild<QWidget*>("themeSchemeCard.preview");
        EXPECT_GT(preview->height(), preview->heightForWidth(1000));
        EXPECT_EQ(preview->height(), preview->heightForWidth(preview->width()));
      }
      if (section == SettingsSection::appearance && std::string(language) == "de") {
        // "Richtet sich nach den Systemeinstellungen" does not fit one line here: it takes a
        // second one rather than being cut.
        auto* modes = only<ThemeModeCard>(screen);
        EXPECT_GT(modes->row(ThemeMode::system)->height(), modes->row(ThemeMode::light)->height());
      }
      w.navigator->popToFirst();
      QApplication::processEvents();
    }
  }
}

// The text size changed while the page is open, to the largest and back, in each language:
// every chip, row and button still shows its whole text.
TEST(SettingsScreenTest, ATextSizeChangedOnTheOpenPageCutsNothing) {
  for (const char* language : {"en", "de", "es", "fr"}) {
    SCOPED_TRACE(language);
    HomeFixture f;
    runTask(f.container->notifier(localeProvider)->setLocale(Locale{language, {}}));
    SettingsWindow w(*f.container, {360, 2400});
    SettingsScreen* screen = w.open(SettingsSection::appearance);
    test::drainEvents();
    for (const double scale : {1.3, 0.85, 1.3}) {
      SCOPED_TRACE(scale);
      f.container->set(textScaleProvider, scale);
      test::drainEvents();
      QApplication::processEvents();
      EXPECT_EQ(test::cutAtTheRight(screen), std::vector<std::string>{});
      EXPECT_EQ(test::cutInside(screen), std::vector<std::string>{});
    }
    test::saveSettingsShot(w, QString("settings_appearance_360_%1_rescaled130.png").arg(language));
  }
}

// Pictures of every page: English light (ocean) and German dark (modern), tall enough that each
// card is in view.
TEST(SettingsScreenTest, Pictures) {
  struct Look {
    const char* language;
    AppThemeScheme scheme;
    ThemeMode mode;
    const char* name;
  };
  for (const Look look : {Look{"en", AppThemeScheme::ocean, ThemeMode::light, "en_light"},
                          Look{"de", AppThemeScheme::modern, ThemeMode::dark, "de_dark"},
                          Look{"en", AppThemeScheme::retro, ThemeMode::dark, "en_dark"},
                          Look{"de", AppThemeScheme::minimal, ThemeMode::light, "de_light"}}) {
    PackageInfo info;
    info.version = "1.8.0";
    info.buildNumber = "42";
    HomeFixture f({packageInfoProvider.overrideWithValue(info)});
    f.setScheme(look.scheme);
    f.setMode(look.mode);
    runTask(f.container->notifier(localeProvider)->setLocale(Locale{look.language, {}}));
    SettingsWindow w(*f.container, {820, 1900});
    for (const auto& [section, page] : kPages) {
      w.open(section);
      test::drainEvents();
      QApplication::processEvents();
      test::saveSettingsShot(w, QString("settings_%1_%2.png").arg(page, look.name));
      w.navigator->popToFirst();
      QApplication::processEvents();
    }
  }
  // The appearance page at the largest text scale.
  HomeFixture f;
  f.setScheme(AppThemeScheme::ocean);
  f.setMode(ThemeMode::light);
  f.container->set(textScaleProvider, 1.3);
  SettingsWindow w(*f.container, {820, 2300});
  SettingsScreen* appearance = w.open(SettingsSection::appearance);
  test::drainEvents();
  test::saveSettingsShot(w, "settings_appearance_en_light_scale130.png");
  // With the room, the labels stand beside their icons on one line.
  EXPECT_FALSE(only<TextSizeCard>(appearance)->segmentsStacked());
}

}  // namespace
}  // namespace varnel::ui
