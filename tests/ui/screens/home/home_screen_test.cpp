// The home screen: the layout switch at 600 pixels, the sections and their unread badges, the
// sidebar's side, the app bar's actions, and pictures of both layouts in several schemes.
#include "ui/screens/home/home_screen.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QTest>

#include "ui/home_fixture.h"
#include "ui/navigation/dialogs.h"
#include "ui/navigation/navigator.h"
#include "ui/screens/screens.h"
#include "ui/widgets/app_status_bar.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/sidebar.h"

namespace varnel::ui {
namespace {

using test::HomeFixture;
using test::SetChatList;

// The home screen as the root's first route in a window of the given width.
struct HomeHarness {
  // Declared before nav so that it outlives it: the home screen in nav is built on this fixture's
  // container.
  HomeFixture f;
  Navigator nav;
  // Set once in the constructor and never deleted by the harness.
  HomeScreen* home = nullptr;

  explicit HomeHarness(int width, const char* language = "en") {
    // The language is in place before the screen is created, and the size before the window is
    // shown, so the first layout already has the requested width.
    LocalizationScope::apply(&nav, language);
    // The cast is unchecked and relies on createHomeScreen returning a HomeScreen.
    home = static_cast<HomeScreen*>(createHomeScreen(*f.container));
    nav.setFirstRoute(home);
    resize(width);
    nav.show();
    QApplication::processEvents();
  }
  void resize(int width, int height = 720) {
    nav.resize(width, height);
    // Runs the pending layout work, because tests read visibility and positions right after a
    // resize.
    QApplication::processEvents();
  }
};

// Whether w is shown and lies wholly inside the window.
void expectInsideWindow(const QWidget* w, const char* what) {
  // A null widget ends only this helper; the calling test goes on with the failure recorded.
  ASSERT_NE(w, nullptr) << what;
  EXPECT_TRUE(w->isVisible()) << what;
  // The widget's corner is translated to window coordinates, as its own position is relative to
  // its parent. In a window 600 wide, a widget 40 wide at x 580 reaches pixel 619 and fails.
  const QRect inWindow(w->mapTo(w->window(), QPoint(0, 0)), w->size());
  EXPECT_TRUE(w->window()->rect().contains(inWindow)) << what << " leaves the window";
  // A widget squeezed to zero width can still count as contained, so the width is checked
  // separately.
  EXPECT_GT(w->width(), 0) << what;
}

// A label smaller than the size hint computed from its text and font has been squeezed by the
// layout. A label that is large enough must still be visible and inside the window.
void expectFits(const QLabel* label, const char* what) {
  ASSERT_NE(label, nullptr) << what;
  EXPECT_GE(label->width(), label->sizeHint().width()) << what << " is clipped";
  EXPECT_GE(label->height(), label->sizeHint().height()) << what << " is clipped";
  expectInsideWindow(label, what);
}

TEST(HomeScreenTest, TheLayoutSwitchesExactlyAt600Pixels) {
  HomeHarness h(599);
  // Groups is not the section a new screen starts with, so a layout switch that reset the section
  // would be noticed.
  h.f.container->set(sidebarSectionProvider, SidebarSection::groups);
  QWidget* list = h.home->chatList();
  struct Step {
    int width;
    bool wide;
  };
  // The steps cross the limit by one pixel upwards, then come back from 1280 and rise again from
  // 360, so both directions are covered. 600 itself already counts as wide.
  for (const Step s : {Step{599, false}, Step{600, true}, Step{1280, true}, Step{599, false},
                       Step{360, false}, Step{600, true}}) {
    h.resize(s.width);
    SCOPED_TRACE(s.width);
    EXPECT_EQ(h.home->isWide(), s.wide);
    EXPECT_EQ(h.home->sidebar()->isVisible(), s.wide);
    EXPECT_EQ(h.home->sidebar()->railShown(), s.wide);
    EXPECT_EQ(h.home->statusBar()->isVisible(), s.wide);
    EXPECT_EQ(h.home->profileButton()->isVisible(), s.wide);
    EXPECT_EQ(h.home->logoutButton()->isVisible(), s.wide);
    // The bottom bar is the counterpart of the sidebar: exactly one of the two is visible at each
    // width.
    EXPECT_EQ(h.home->bottomEntry(0)->isVisible(), !s.wide);
    expectInsideWindow(h.home->settingsButton(), "settings");
    // The section and its list stay the same.
    EXPECT_EQ(h.home->section(), SidebarSection::groups);
    // The same address means the list was carried over between the layouts and not rebuilt, so
    // whatever state it holds is kept.
    EXPECT_EQ(h.home->chatList(), list);
    expectInsideWindow(h.home->chatList(), "chat list");
  }
}

TEST(HomeScreenTest, BadgesCountUnreadChatsAndGroupsApart) {
  HomeHarness h(480);
  struct Case {
    const char* what;
    std::vector<ChatListEntry> entries;
    // Without unread entries the badge has no text at all, which is not the same as "0".
    std::optional<QString> chats;
    std::optional<QString> groups;
  };
  // The flags passed to entry() are group and unread. In the second case a, b and c are unread
  // direct chats, d is read and g is a read group, so chats shows "3" and groups nothing. The
  // cases share one screen and run in order; the last one proves that badges disappear again.
  const Case cases[] = {
      {"empty list", {}, std::nullopt, std::nullopt},
      {"three unread direct chats",
       {SetChatList::entry("a", false, true), SetChatList::entry("b", false, true),
        SetChatList::entry("c", false, true), SetChatList::entry("d", false, false),
        SetChatList::entry("g", true, false)},
       QString("3"),
       std::nullopt},
      {"unread groups only",
       {SetChatList::entry("g1", true, true), SetChatList::entry("g2", true, true),
        SetChatList::entry("a", false, false)},
       std::nullopt,
       QString("2")},
      {"both",
       {SetChatList::entry("a", false, true), SetChatList::entry("g", true, true)},
       QString("1"),
       QString("1")},
      {"all read again", {SetChatList::entry("a", false, false)}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // No events are processed before the badges are read, so they must be up to date once publish
    // returns.
    h.f.chats->publish(c.entries);
    EXPECT_EQ(h.home->badgeText(0), c.chats) << c.what;
    EXPECT_EQ(h.home->badgeText(1), c.groups) << c.what;
  }
}

TEST(HomeScreenTest, TheBottomBarAndTheSidebarSwitchTheSection) {
  HomeHarness h(500);
  // Kept only to compare addresses later; the widget itself may be gone by then, so it must not be
  // dereferenced.
  QWidget* chatsList = h.home->chatList();
  EXPECT_EQ(h.home->selectedBottomEntry(), 0);
  EXPECT_TRUE(h.home->bottomEntry(0)->isChecked());
  EXPECT_EQ(h.home->bottomEntry(0)->text().toStdString(), "Chats");
  EXPECT_EQ(h.home->bottomEntry(1)->text().toStdString(), "Groups");
  QTest::mouseClick(h.home->bottomEntry(1), Qt::LeftButton);
  // The click has to reach the provider, not just the button, because the sidebar and the bottom
  // bar share the section through it.
  EXPECT_EQ(h.f.container->read(sidebarSectionProvider), SidebarSection::groups);
  EXPECT_EQ(h.home->selectedBottomEntry(), 1);
  EXPECT_TRUE(h.home->bottomEntry(1)->isChecked());
  EXPECT_FALSE(h.home->bottomEntry(0)->isChecked());
  // The list of the new section replaced the old one.
  EXPECT_NE(h.home->chatList(), chatsList);
  QTest::mouseClick(h.home->bottomEntry(0), Qt::LeftButton);
  EXPECT_EQ(h.f.container->read(sidebarSectionProvider), SidebarSection::chats);

  // The sidebar is visible only from 600 pixels on, so the window is widened before the click.
  h.resize(900);
  QTest::mouseClick(h.home->sidebar()->destination(1), Qt::LeftButton);
  EXPECT_EQ(h.home->section(), SidebarSection::groups);
  // Back to narrow: the bottom bar shows the section the sidebar chose.
  h.resize(500);
  EXPECT_EQ(h.home->selectedBottomEntry(), 1);
  // Runs work still queued by the section changes while the harness is alive.
  test::drainEvents();
}

TEST(HomeScreenTest, TheSidebarMovesToTheChosenSideAtOnce) {
  HomeHarness h(1000);
  // The wide layout is a row of three widgets from left to right, with a strip one pixel wide in
  // the middle. Changing the side swaps the outer two and leaves the strip between them.
  auto row = h.home->wideRow();
  EXPECT_EQ(row[0], static_cast<QWidget*>(h.home->sidebar()));
  EXPECT_EQ(row[1]->width(), 1);
  EXPECT_EQ(row[0]->x(), 0);
  h.f.container->set(sidebarPositionProvider, SidebarPosition::right);
  QApplication::processEvents();
  row = h.home->wideRow();
  EXPECT_EQ(row[2], static_cast<QWidget*>(h.home->sidebar()));
  EXPECT_EQ(row[1]->width(), 1);
  // QRect::right() is the last pixel covered, not the one after it: in a home screen 1000 wide the
  // sidebar must end at 999.
  EXPECT_EQ(h.home->sidebar()->geometry().right(), h.home->width() - 1);
  h.f.container->set(sidebarPositionProvider, SidebarPosition::left);
  QApplication::processEvents();
  EXPECT_EQ(h.home->wideRow()[0], static_cast<QWidget*>(h.home->sidebar()));
}

TEST(HomeScreenTest, AppBarActionsOpenSettingsAndProfileAndLogOut) {
  HomeHarness h(1000);
  EXPECT_EQ(h.home->settingsButton()->toolTip().toStdString(), "Settings");
  EXPECT_EQ(h.home->profileButton()->toolTip().toStdString(), "Profile");
  EXPECT_EQ(h.home->logoutButton()->toolTip().toStdString(), "Log out");
  // Left to right: settings, profile, status bar, logout.
  EXPECT_LT(h.home->settingsButton()->mapTo(h.home, QPoint()).x(),
            h.home->profileButton()->mapTo(h.home, QPoint()).x());
  // Positions are mapped to the home screen first, since x() is relative to each widget's parent
  // and the parents may differ.
  EXPECT_LT(h.home->profileButton()->mapTo(h.home, QPoint()).x(),
            h.home->statusBar()->mapTo(h.home, QPoint()).x());
  EXPECT_LT(h.home->statusBar()->mapTo(h.home, QPoint()).x(),
            h.home->logoutButton()->mapTo(h.home, QPoint()).x());

  QTest::mouseClick(h.home->settingsButton(), Qt::LeftButton);
  // Depth 2 is the home screen plus the opened page. ASSERT stops here otherwise, because top()
  // and pop() would then act on the home screen.
  ASSERT_EQ(h.nav.depth(), 2);
  EXPECT_EQ(h.nav.top()->objectName().toStdString(), "settingsScreen");
  // Back to the home screen, so the next button can be clicked and the next page again makes a
  // depth of 2.
  h.nav.pop();
  QTest::mouseClick(h.home->profileButton(), Qt::LeftButton);
  ASSERT_EQ(h.nav.depth(), 2);
  EXPECT_EQ(h.nav.top()->objectName().toStdString(), "profileScreen");
  h.nav.pop();

  // Logout right away, no confirmation.
  QTest::mouseClick(h.home->logoutButton(), Qt::LeftButton);
  test::drainEvents();
  // Searches all calls recorded by the auth double, so other calls before or after the logout do
  // not matter.
  EXPECT_NE(std::find(h.f.auth->calls.begin(), h.f.auth->calls.end(), "logout"),
            h.f.auth->calls.end());
  EXPECT_EQ(h.nav.dialogs().count(), 0);

  // Narrow: settings is the only action, and it opens the settings as well.
  h.resize(420);
  EXPECT_EQ(h.home->settingsButton()->toolTip().toStdString(), "Settings");
  QTest::mouseClick(h.home->settingsButton(), Qt::LeftButton);
  EXPECT_EQ(h.nav.depth(), 2);
}

TEST(HomeScreenTest, TextsFollowTheLanguage) {
  HomeHarness h(500, "fr");
  EXPECT_EQ(h.home->bottomEntry(0)->text().toStdString(), "Discussions");
  EXPECT_EQ(h.home->bottomEntry(1)->text().toStdString(), "Groupes");
  EXPECT_EQ(h.home->settingsButton()->toolTip().toStdString(), "Paramètres");
  // Applied to a window that is already showing, so existing widgets must change their texts
  // without being rebuilt.
  LocalizationScope::apply(&h.nav, "es");
  // At 500 pixels the logout button is hidden, so this also shows that the layout not in use
  // follows the language.
  EXPECT_EQ(h.home->logoutButton()->toolTip().toStdString(), "Cerrar sesión");
  EXPECT_EQ(h.home->bottomEntry(1)->text().toStdString(), "Grupos");
  const auto titles = h.home->findChildren<QLabel*>("homeScreen.title");
  // Both layouts keep a title of their own, so two are found whichever is showing, and the name is
  // the same in each language.
  ASSERT_EQ(titles.size(), 2);
  for (QLabel* t : titles) EXPECT_EQ(t->text().toStdString(), "Varnel");
}

// Pictures of both layouts, each scheme in light and dark.
TEST(HomeScreenTest, PicturesOfBothLayoutsInEachScheme) {
  struct Scheme {
    AppThemeScheme scheme;
    const char* name;
  };
  // Three schemes, two modes and two widths make twelve pictures, with names such as
  // home_modern_light_599.png.
  for (const Scheme s :
       {Scheme{AppThemeScheme::modern, "modern"}, Scheme{AppThemeScheme::ocean, "ocean"},
        Scheme{AppThemeScheme::tactical, "tactical"}}) {
    for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
      // The widest narrow layout and the narrowest wide one; at 600 the wide app bar has the least
      // room for its title and actions.
      for (const int width : {599, 600}) {
        const std::string file = std::string("home_") + s.name + "_" +
                                 (mode == ThemeMode::light ? "light" : "dark") + "_" +
                                 std::to_string(width) + ".png";
        SCOPED_TRACE(file);
        HomeHarness h(width);
        h.f.setScheme(s.scheme);
        h.f.setMode(mode);
        // Comes after the scheme and mode are set, as the window takes its theme from the
        // container.
        test::themeWindow(h.nav, *h.f.container);
        SecurityPolicy policy;
        policy.client_diagnostics_enabled = true;
        h.f.container->set(securityPolicyProvider, policy);
        h.f.connection->publish(ConnectionStatus::connected);
        // Two unread direct chats and one unread group give the badges "2" and "1" checked in the
        // narrow layout.
        h.f.chats->publish({SetChatList::entry("a", false, true),
                            SetChatList::entry("b", false, true),
                            SetChatList::entry("g", true, true)});
        h.resize(width, 640);
        QApplication::processEvents();

        EXPECT_EQ(h.home->isWide(), width >= 600);
        for (QLabel* title : h.home->findChildren<QLabel*>("homeScreen.title")) {
          // The title of the hidden layout is skipped, as expectFits requires a visible label.
          if (title->isVisible()) expectFits(title, "title");
        }
        expectInsideWindow(h.home->settingsButton(), "settings");
        if (h.home->isWide()) {
          expectInsideWindow(h.home->profileButton(), "profile");
          expectInsideWindow(h.home->logoutButton(), "logout");
          expectInsideWindow(h.home->statusBar(), "status bar");
          expectInsideWindow(h.home->sidebar()->destination(1), "groups destination");
          expectFits(h.home->sidebar()->mark(), "mark");
          // The title keeps clear of the actions.
          QLabel* title = h.home->findChildren<QLabel*>("homeScreen.title").first();
          // The mapped point lies just past the title's right edge. A title at x 16 that is 80
          // wide gives 96, so the settings button must start at 97 or later.
          EXPECT_LT(title->mapTo(h.home, QPoint(title->width(), 0)).x(),
                    h.home->settingsButton()->mapTo(h.home, QPoint()).x());
        } else {
          expectInsideWindow(h.home->bottomEntry(0), "chats entry");
          expectInsideWindow(h.home->bottomEntry(1), "groups entry");
          EXPECT_EQ(h.home->badgeText(0), QString("2"));
          EXPECT_EQ(h.home->badgeText(1), QString("1"));
        }
        EXPECT_TRUE(test::saveShot(h.nav, QString::fromStdString(file)));
      }
    }
  }
}

}  // namespace
}  // namespace varnel::ui
