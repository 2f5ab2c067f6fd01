// The sidebar, the status bar and the connection indicator against a provider container.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

#include "ui/home_fixture.h"
#include "ui/navigation/dialogs.h"
#include "ui/navigation/navigator.h"
#include "ui/widgets/app_status_bar.h"
#include "ui/widgets/brand.h"
#include "ui/widgets/chat_day_separator.h"
#include "ui/widgets/connection_indicator.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/mission_briefing_text.h"
#include "ui/widgets/progress_ring.h"
#include "ui/widgets/sidebar.h"
#include "ui/widgets/tactical_reticle_background.h"

namespace varnel::ui {
namespace {

using test::HomeFixture;

// Each round publishes one status through the fixture's fake connection and reads the indicator
// straight after, with no event processing in between, so the new status, colour and tooltip have
// to be in place when publish returns.
TEST(ConnectionIndicatorTest, ColourAndTooltipFollowTheStatus) {
  HomeFixture f;
  QWidget root;
  LocalizationScope::apply(&root, "en");
  auto* dot = new ConnectionIndicator(*f.container, 10, &root);
  root.show();
  struct Case {
    ConnectionStatus status;
    QRgb color;
    const char* tooltip;
    const char* tooltipFr;
  };
  const Case cases[] = {
      {ConnectionStatus::connected, 0xFF4CAF50, "Connected", "Connecté"},
      {ConnectionStatus::disconnected, 0xFFF44336, "Disconnected", "Déconnecté"},
      {ConnectionStatus::connecting, 0xFFFF9800, "Connecting…", "Connexion en cours…"},
  };
  for (const Case& c : cases) {
    f.connection->publish(c.status);
    EXPECT_EQ(dot->status(), c.status);
    EXPECT_EQ(dot->color().rgba(), c.color);
    EXPECT_EQ(dot->toolTip().toStdString(), c.tooltip);
    // The status stays the same here, so the tooltip has to be retranslated by the language change
    // alone. The switch back to English afterwards is needed because the next round compares the
    // English text first.
    LocalizationScope::apply(&root, "fr");
    EXPECT_EQ(dot->toolTip().toStdString(), c.tooltipFr);
    LocalizationScope::apply(&root, "en");
    // The centre of the picture is the status colour itself.
    QApplication::processEvents();
    // The centre is taken from the image's own size, not the widget's, because a grab on a scaled
    // screen has more pixels than the widget has units.
    const QImage img = dot->grab().toImage();
    // QColor::rgb() gives an opaque value on both sides, so this compares the colour channels and
    // leaves alpha out.
    EXPECT_EQ(img.pixelColor(img.width() / 2, img.height() / 2).rgb(), QColor(c.color).rgb());
  }
  EXPECT_EQ(dot->dotSize(), 10);
}

TEST(ConnectionIndicatorTest, TheTacticalSchemeTurnsEveryDotIntoADiamondAtOnce) {
  HomeFixture f;
  QWidget root;
  auto* a = new ConnectionIndicator(*f.container, 10, &root);
  auto* b = new ConnectionIndicator(*f.container, 10, &root);
  EXPECT_FALSE(a->isDiamond());
  // A circle: the corner of its square is outside.
  QPointF centre(a->width() / 2.0, a->height() / 2.0);
  // The point lies about 6.79 from the centre (4.8 times the root of 2), beyond the radius of 5,
  // yet inside a square with a half side of 5. A plain square path would fail here.
  EXPECT_FALSE(a->dotPath().contains(centre + QPointF(-4.8, -4.8)));
  f.setScheme(AppThemeScheme::tactical);
  EXPECT_TRUE(a->isDiamond());
  // Both dots share one container, so checking the second shows that the scheme change reaches
  // more than one listener.
  EXPECT_TRUE(b->isDiamond());
  // The diamond's glow needs more room, so the centre moved.
  centre = QPointF(a->width() / 2.0, a->height() / 2.0);
  // A square of 10 turned by 45 degrees reaches 7.07 along the axes and leaves the corners.
  EXPECT_TRUE(a->dotPath().contains(centre + QPointF(6.9, 0)));
  // On a diamond the two offsets add up: 4.8 + 4.8 = 9.6 is more than 7.07, so the point is
  // outside. The point at 6.9 on the axis is inside, which a circle of radius 5 would not allow.
  EXPECT_FALSE(a->dotPath().contains(centre + QPointF(4.8, 4.8)));
  f.setScheme(AppThemeScheme::ocean);
  EXPECT_FALSE(a->isDiamond());
}

// The glow fades out inside the indicator's own area, for the circle and for the diamond, whose
// tips reach further out.
TEST(ConnectionIndicatorTest, TheGlowIsNotCutAtTheEdge) {
  HomeFixture f;
  for (const AppThemeScheme scheme : {AppThemeScheme::modern, AppThemeScheme::tactical}) {
    SCOPED_TRACE(static_cast<int>(scheme));
    f.setScheme(scheme);
    // The dot is built anew after the scheme is set, so its size, and the image made from it,
    // belong to the shape being tested.
    ConnectionIndicator dot(*f.container, 10);
    QImage img(dot.size(), QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    // DrawChildren without DrawWindowBackground keeps the widget's background out of the image.
    // With the default flags the background would be painted up to the edge and the border pixels
    // would count as touched.
    dot.render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
    int touching = 0;
    for (int x = 0; x < img.width(); ++x) {
      // Each comparison adds 0 or 1. The corner pixels are counted by both loops, which does no
      // harm because the expected total is zero.
      touching += qAlpha(img.pixel(x, 0)) > 0;
      touching += qAlpha(img.pixel(x, img.height() - 1)) > 0;
    }
    for (int y = 0; y < img.height(); ++y) {
      touching += qAlpha(img.pixel(0, y)) > 0;
      touching += qAlpha(img.pixel(img.width() - 1, y)) > 0;
    }
    EXPECT_EQ(touching, 0);
  }
}

TEST(SidebarTest, TheRailShowsFrom600PixelsOn) {
  HomeFixture f;
  QWidget window;
  LocalizationScope::apply(&window, "en");
  auto* layout = new QVBoxLayout(&window);
  auto* sidebar = new Sidebar(*f.container, &window);
  layout->addWidget(sidebar);
  window.show();
  // The widths straddle the limit at 599 and 600, then go down from 1200 to 320 and up again, so
  // the rail is checked for disappearing and for coming back as well as for its first state.
  for (const auto& [width, shown] : std::vector<std::pair<int, bool>>{
           {599, false}, {600, true}, {1200, true}, {320, false}, {600, true}}) {
    window.resize(width, 700);
    QApplication::processEvents();
    EXPECT_EQ(sidebar->railShown(), shown) << width;
    // A hidden rail must give up its room too: the sidebar shrinks to width 0 and leaves no empty
    // strip.
    EXPECT_EQ(sidebar->width(), shown ? Sidebar::kRailWidth : 0) << width;
  }
  EXPECT_EQ(sidebar->mark()->text().toStdString(), "MSG");
  EXPECT_EQ(sidebar->destination(0)->text().toStdString(), "Chats");
  EXPECT_EQ(sidebar->destination(1)->text().toStdString(), "Groups");
  // The last width was 600, so the rail is showing while the language changes. The destinations
  // take the German words, but the mark keeps its text.
  LocalizationScope::apply(&window, "de");
  EXPECT_EQ(sidebar->destination(1)->text().toStdString(), "Gruppen");
  EXPECT_EQ(sidebar->mark()->text().toStdString(), "MSG");
}

TEST(SidebarTest, ChoosingADestinationSetsTheSection) {
  HomeFixture f;
  QWidget window;
  window.resize(800, 600);
  auto* sidebar = new Sidebar(*f.container, &window);
  window.show();
  QApplication::processEvents();
  // Nothing has set the section yet, so this is the starting selection.
  EXPECT_EQ(sidebar->selectedIndex(), 0);
  QTest::mouseClick(sidebar->destination(1), Qt::LeftButton);
  EXPECT_EQ(f.container->read(sidebarSectionProvider), SidebarSection::groups);
  EXPECT_EQ(sidebar->selectedIndex(), 1);
  EXPECT_TRUE(sidebar->destination(1)->isChecked());
  EXPECT_FALSE(sidebar->destination(0)->isChecked());
  // Choosing the selected one again keeps it selected.
  QTest::mouseClick(sidebar->destination(1), Qt::LeftButton);
  // A checkable button by itself would switch off at a second click, so the button's state is
  // checked as well as the provider's.
  EXPECT_TRUE(sidebar->destination(1)->isChecked());
  EXPECT_EQ(f.container->read(sidebarSectionProvider), SidebarSection::groups);
  QTest::mouseClick(sidebar->destination(0), Qt::LeftButton);
  EXPECT_EQ(f.container->read(sidebarSectionProvider), SidebarSection::chats);
  // A section set elsewhere shows at once.
  f.container->set(sidebarSectionProvider, SidebarSection::groups);
  // No click is involved: the sidebar has to follow the provider, whoever writes to it.
  EXPECT_EQ(sidebar->selectedIndex(), 1);
  // An index with no section of its own, such as 7, falls back to chats.
  EXPECT_EQ(Sidebar::sectionForIndex(7), SidebarSection::chats);
}

// A status bar inside a navigator page, so that its snack bars have a host.
struct StatusBarHarness {
  // Members are destroyed in reverse order, so nav goes before the container that the bar it shows
  // was built on. Keep f declared first.
  HomeFixture f;
  Navigator nav;
  // Not owned here: adding the bar to the page's layout makes the page its parent. After a test
  // deletes the bar itself, this pointer must not be used again.
  AppStatusBar* bar = nullptr;

  explicit StatusBarHarness(bool diagnostics) {
    SecurityPolicy p;
    p.client_diagnostics_enabled = diagnostics;
    // The policy and the language are set before the bar is built, so the bar starts out with
    // them.
    f.container->set(securityPolicyProvider, p);
    LocalizationScope::apply(&nav, "en");
    auto* page = new QWidget;
    auto* row = new QVBoxLayout(page);
    bar = new AppStatusBar(*f.container);
    row->addWidget(bar);
    nav.setFirstRoute(page);
    nav.resize(500, 300);
    nav.show();
    QApplication::processEvents();
  }
};

TEST(AppStatusBarTest, ShowsTheLogButtonOnlyWhenThePolicyAllows) {
  StatusBarHarness off(false);
  // A button that is not offered is reported as null, not as a hidden widget, so tests must check
  // the pointer before using it.
  EXPECT_EQ(off.bar->logButton(), nullptr);
  EXPECT_EQ(off.bar->updateButton(), nullptr);
  ASSERT_NE(off.bar->indicator(), nullptr);
  EXPECT_TRUE(off.bar->indicator()->isVisibleTo(off.bar));

  StatusBarHarness on(true);
  ASSERT_NE(on.bar->logButton(), nullptr);
  EXPECT_EQ(on.bar->logButton()->toolTip().toStdString(),
            "Send log to the server (troubleshooting)");
  EXPECT_LT(on.bar->logButton()->x(), on.bar->indicator()->x());
  // The policy changing later shows or hides it.
  on.f.container->set(securityPolicyProvider, SecurityPolicy{});
  // A default policy leaves diagnostics off, so the button goes. It is fetched from the bar again
  // because the earlier pointer may no longer be valid.
  EXPECT_EQ(on.bar->logButton(), nullptr);
}

TEST(AppStatusBarTest, AnOfferedUpdateShowsItsVersionInTheTooltip) {
  StatusBarHarness h(false);
  UpdateInfo info;
  info.version = "2.4.1";
  h.f.container->set(updateInfoProvider, std::optional<UpdateInfo>(info));
  ASSERT_NE(h.bar->updateButton(), nullptr);
  EXPECT_EQ(h.bar->updateButton()->toolTip().toStdString(), "Update to version 2.4.1 available");
  // The tooltip is put together again in the new language with the same version in it.
  LocalizationScope::apply(&h.nav, "de");
  EXPECT_EQ(h.bar->updateButton()->toolTip().toStdString(), "Update auf Version 2.4.1 verfügbar");
  EXPECT_LT(h.bar->updateButton()->x(), h.bar->indicator()->x());
  // Without a root navigator, tapping it does nothing.
  ASSERT_EQ(navigatorKey.currentContext(), nullptr);
  QTest::mouseClick(h.bar->updateButton(), Qt::LeftButton);
  EXPECT_EQ(h.nav.dialogs().count(), 0);
  h.f.container->set(updateInfoProvider, std::optional<UpdateInfo>());
  EXPECT_EQ(h.bar->updateButton(), nullptr);
}

TEST(AppStatusBarTest, LogUploadReportsTheCountAndKeepsOneUploadAtATime) {
  StatusBarHarness h(true);
  h.f.log->lines = 42;
  // The fake log service holds the upload until release() is called, which keeps the bar in its
  // uploading state for the checks that follow.
  QTest::mouseClick(h.bar->logButton(), Qt::LeftButton);
  EXPECT_TRUE(h.bar->uploading());
  EXPECT_EQ(h.bar->logButton(), nullptr);
  ASSERT_NE(h.bar->uploadSpinner(), nullptr);
  EXPECT_EQ(h.bar->uploadSpinner()->size(), QSize(18, 18));
  // A second upload while one runs does nothing.
  auto second = h.bar->uploadLog();
  // The refused call returns a task that is already finished, and the call count of 1 shows that
  // it did not reach the service.
  EXPECT_TRUE(second.isReady());
  EXPECT_EQ(h.f.log->calls, 1);
  h.f.log->release();
  // The rest of the upload runs from the event loop, so the events must be drained before the
  // result is read.
  test::drainEvents();
  EXPECT_FALSE(h.bar->uploading());
  ASSERT_NE(h.bar->logButton(), nullptr);
  // last() needs a list that is not empty, so this check has to stop the test first.
  ASSERT_FALSE(h.nav.snackBars().history().isEmpty());
  EXPECT_EQ(h.nav.snackBars().history().last().toStdString(), "42 lines sent to the server");
}

TEST(AppStatusBarTest, UploadFailuresShowTheirMessageOrPropagate) {
  {
    StatusBarHarness h(true);
    h.f.log->failure = DeviceLogService::kEmptyLogText;
    // The upload is called directly here, not by a click, so that the test holds the task and can
    // see how it ends.
    auto task = h.bar->uploadLog();
    h.f.log->release();
    test::runTask(task);
    // The prefix follows the interface language, while the service's message is shown as it comes,
    // here in German.
    EXPECT_EQ(h.nav.snackBars().history().last().toStdString(), "Upload failed: Das Log ist leer.");
    EXPECT_FALSE(h.bar->uploading());
    EXPECT_NE(h.bar->logButton(), nullptr);
  }
  {
    // Not an upload failure: no snack bar, the task fails, the button is usable again.
    StatusBarHarness h(true);
    h.f.log->otherFailure = true;
    auto task = h.bar->uploadLog();
    h.f.log->release();
    EXPECT_THROW(test::runTask(task), std::runtime_error);
    EXPECT_TRUE(h.nav.snackBars().history().isEmpty());
    // The uploading state has to be cleared on the way out of an exception too, or the next upload
    // would be refused.
    EXPECT_FALSE(h.bar->uploading());
  }
  {
    // The status bar goes away during the upload: nothing touches it afterwards.
    StatusBarHarness h(true);
    h.f.log->lines = 3;
    auto task = h.bar->uploadLog();
    // The bar is deleted while its upload is waiting. The task must still finish without an error,
    // and although 3 lines were sent, no snack bar appears.
    delete h.bar;
    h.f.log->release();
    test::runTask(task);
    EXPECT_TRUE(h.nav.snackBars().history().isEmpty());
  }
}

}  // namespace
}  // namespace varnel::ui

namespace varnel::ui {
namespace {

// One picture of the shared views in the tactical and a light scheme, to look at.
TEST(GalleryTest, PictureOfTheSharedViews) {
  for (const auto& [scheme, name] : {std::pair{AppThemeScheme::tactical, "tactical"},
                                     std::pair{AppThemeScheme::ocean, "ocean"}}) {
    HomeFixture f;
    f.setScheme(scheme);
    f.setMode(ThemeMode::light);
    QWidget window;
    LocalizationScope::apply(&window, "en");
    test::themeWindow(window, *f.container);
    window.setProperty("themeRole", "page");
    window.setAttribute(Qt::WA_StyledBackground);
    window.resize(520, 420);
    // Created before its siblings and kept out of the layout, so it lies beneath the other views.
    auto* reticle = new TacticalReticleBackground(&window);
    (void)reticle;
    auto* column = new QVBoxLayout(&window);
    auto* icons = new QWidget(&window);
    auto* iconRow = new QHBoxLayout(icons);
    // The theme is copied into the colour sources below, so the icons keep the colours of this
    // moment and do not follow a later scheme change.
    const ThemeData theme = currentTheme(*f.container);
    for (const Icon icon :
         {Icon::settingsOutline, Icon::personOutline, Icon::person, Icon::groupOutline, Icon::group,
          Icon::groupsOutline, Icon::logout, Icon::chat, Icon::chatBubbleOutline,
          Icon::troubleshoot, Icon::systemUpdate}) {
      auto* b = new IconButton(
          icon, [theme] { return toQColor(theme.colorScheme.onSurface); }, icons, 32, 40);
      iconRow->addWidget(b);
    }
    column->addWidget(icons);
    auto* dots = new QWidget(&window);
    auto* dotRow = new QHBoxLayout(dots);
    for (int i = 0; i < 3; ++i) dotRow->addWidget(new ConnectionIndicator(*f.container, 10, dots));
    dotRow->addStretch(1);
    column->addWidget(dots);
    auto* heading = new MissionBriefingText("MISSION BRIEFING", false, &window);
    heading->setProperty("textStyle", "headlineSmall");
    heading->setAlignment(Qt::AlignCenter);
    column->addWidget(heading);
    const QDateTime now = QDateTime::currentDateTime();
    // The separators get the same fixed moment as their clock, so midnight passing during the test
    // cannot change what they show: one for today and one for 30 days earlier.
    column->addWidget(new ChatDaySeparator(now, &window, [now] { return now; }));
    column->addWidget(new ChatDaySeparator(now.addDays(-30), &window, [now] { return now; }));
    column->addWidget(new BrandLogo(112, &window), 0, Qt::AlignHCenter);
    column->addWidget(new BrandByline(&window));
    window.show();
    // Published after the window is shown, so the three dots have to repaint before the picture is
    // taken.
    f.connection->publish(ConnectionStatus::disconnected);
    QApplication::processEvents();
    // The scheme's name is part of the file name, so the second picture does not overwrite the
    // first.
    EXPECT_TRUE(test::saveShot(window, QString("shared_views_%1.png").arg(name)));
  }
}

}  // namespace
}  // namespace varnel::ui
