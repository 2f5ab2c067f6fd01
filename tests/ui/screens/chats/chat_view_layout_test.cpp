// The chat view's page layout against the in-process test server: the app bar at the window
// widths the app allows, from the narrowest window up.
#include <QAbstractButton>
#include <QLabel>
#include <QTest>
#include <QToolButton>

#include "integration/support/server_fixture.h"
#include "server/chat_service.h"
#include "ui/navigation/dialogs.h"
#include "ui/screens/chats/chat_screens_support.h"
#include "ui/screens/chats/chat_view_page.h"
#include "ui/screens/widget_test_helpers.h"
#include "ui/widgets/mission_briefing_text.h"

namespace varnel {
namespace {

using test::ChatInstallation;
using test::runTask;
using test::TestWindow;
using test::waitUntil;
using ui::ChatDetailScreen;

class ChatViewLayoutTest : public test::ChatServerTest {
 protected:
  // Alice and Bob signed in, and a direct chat between them in chatId.
  void createDirectChat() {
    alice = signIn("alice", "alice@example.org");
    bob = signIn("bob", "bob@example.org");
    auto created =
        runTask(alice->container->read(ui::chatServiceProvider)->createDirectChat(bob->userId()));
    ASSERT_TRUE(created.isOk());
    chatId = created.ok()->data.id;
  }

  // The colours of the light test window, so the pictures show the page as it is drawn.
  static void lightTheme(ChatInstallation& device) {
    runTask(
        device.container->notifier(ui::themeSchemeProvider)->setScheme(ui::AppThemeScheme::ocean));
    runTask(device.container->notifier(ui::themeModeProvider)->setThemeMode(ui::ThemeMode::light));
  }

  // Where a child of the page stands on the page.
  static QRect onPage(const QWidget* child, const QWidget* page) {
    return QRect(child->mapTo(page, QPoint(0, 0)), child->size());
  }

  std::unique_ptr<ChatInstallation> alice;
  std::unique_ptr<ChatInstallation> bob;
  std::string chatId;
};

// A title longer than the bar has room for is cut with an ellipsis; the call buttons and the menu
// stay on the bar, inside the window, down to the narrowest window; with room again the whole
// title comes back, the edit icon right behind it.
TEST_F(ChatViewLayoutTest, ALongTitleIsCutAndTheActionsStayOnTheBar) {
  ASSERT_NO_FATAL_FAILURE(createDirectChat());
  lightTheme(*alice);
  const QString name = QStringLiteral("Projektgruppe Nordlicht an der Ostsee");
  TestWindow window(false, QSize(360, 640));
  auto* view = new ChatDetailScreen(*alice->container, chatId, name.toStdString(), false);
  window.show(view);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window.nav()));

  struct Case {
    int width;
    bool cut;
    const char* picture;
  };
  const Case cases[] = {
      {360, true, "chat_view_long_title_360.png"},
      {1000, false, "chat_view_long_title_1000.png"},
      {480, true, nullptr},
      {1000, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    window.nav().resize(c.width, 640);
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    EXPECT_EQ(view->width(), c.width) << "the page is as wide as the window";
    const QRect page = view->rect();
    for (QWidget* action :
         std::initializer_list<QWidget*>{view->trustButton(), view->audioCallButton(),
                                         view->videoCallButton(), view->menuButton()}) {
      ASSERT_TRUE(action->isVisible()) << action->objectName().toStdString();
      EXPECT_TRUE(page.contains(onPage(action, view)))
          << action->objectName().toStdString() << " lies outside the window";
    }
    const QRect title = onPage(view->titleLabel(), view);
    EXPECT_LT(title.right(), onPage(view->trustButton(), view).left());
    const QString shown = view->titleLabel()->text();
    if (c.cut) {
      EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
      EXPECT_GE(shown.size(), 2) << "at least a first letter stays";
    } else {
      EXPECT_EQ(shown, name);
    }
    auto* editIcon = view->findChild<QLabel*>("chatView.editIcon");
    ASSERT_NE(editIcon, nullptr);
    EXPECT_LE(onPage(editIcon, view).left() - title.right(), 12) << "the icon follows the title";
    if (c.picture) window.shoot(c.picture);
  }
}

// The rename dialog fits the narrowest window in every language: its field and its three
// buttons lie inside (German and French put "Reset" on a line of its own).
TEST_F(ChatViewLayoutTest, TheRenameDialogFitsTheNarrowestWindow) {
  ASSERT_NO_FATAL_FAILURE(createDirectChat());
  lightTheme(*alice);
  for (const char* language : {"en", "de", "es", "fr"}) {
    SCOPED_TRACE(language);
    TestWindow window(false, QSize(360, 640));
    window.nav().setProperty(ui::kScopeProperty, language);
    auto* view = new ChatDetailScreen(*alice->container, chatId, "Bob", false);
    window.show(view);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window.nav()));
    QTest::mouseClick(view->titleArea(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return window.nav().dialogs().count() == 1; }));
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    QWidget* content = window.nav().dialogs().topContent();
    ASSERT_NE(content, nullptr);
    const QRect shown = window.nav().rect();
    std::vector<QRect> placed;
    for (const char* name : {"chatView.renameField", "chatView.renameReset",
                             "chatView.renameCancel", "chatView.renameSave"}) {
      auto* w = content->findChild<QWidget*>(name);
      ASSERT_NE(w, nullptr) << name;
      const QRect r = onPage(w, &window.nav());
      EXPECT_TRUE(shown.contains(r)) << name << " lies outside the window";
      EXPECT_TRUE(onPage(content->parentWidget(), &window.nav()).contains(r))
          << name << " lies outside the dialog";
      // A widget reaching past its parent is cut there, whatever the dialog around it.
      EXPECT_TRUE(onPage(w->parentWidget(), &window.nav()).contains(r)) << name << " is cut off";
      for (const QRect& other : placed) EXPECT_FALSE(r.intersects(other)) << name << " overlaps";
      placed.push_back(r);
    }
    window.shoot(QString("chat_view_rename_360_%1.png").arg(language));
    window.nav().dialogs().closeAll();
    QApplication::processEvents();
  }
}

// The trust gate of a chat not verified yet, in the narrowest window at the largest text size, in
// each language: its button breaks its label onto a second line rather than cutting it.
TEST_F(ChatViewLayoutTest, TheTrustGateShowsItsWholeTextsAtTheLargestTextSize) {
  ASSERT_NO_FATAL_FAILURE(createDirectChat());
  lightTheme(*alice);
  const QFont appFont = QApplication::font();
  QFont scaled = appFont;
  if (scaled.pixelSize() > 0) {
    scaled.setPixelSize(qRound(scaled.pixelSize() * 1.3));
  } else {
    scaled.setPointSizeF(scaled.pointSizeF() * 1.3);
  }
  // As the root scales the application's font at the largest text size.
  QApplication::setFont(scaled);
  for (const char* language : {"en", "de", "es", "fr"}) {
    SCOPED_TRACE(language);
    TestWindow window(false, QSize(360, 640));
    window.nav().setProperty(ui::kScopeProperty, language);
    auto* view = new ChatDetailScreen(*alice->container, chatId, "Bob", false);
    window.show(view);
    ASSERT_TRUE(waitUntil([&] { return view->state()->trustLoaded(); }, 60000));
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    ASSERT_TRUE(view->directGate()->isVisible());
    EXPECT_EQ(test::cutAtTheRight(view->directGate()), std::vector<std::string>{});
    EXPECT_EQ(test::cutInside(view->directGate()), std::vector<std::string>{});
    window.shoot(QString("chat_view_trust_gate_360_%1_scale130.png").arg(language));
  }
  QApplication::setFont(appFont);
}

}  // namespace
}  // namespace varnel
