// The new-chat screen against the in-process test server: searching (every keystroke, blanks,
// the clear button, answers to older queries dropped, the own account left out, a bounded number
// of rows), the search field's icon, names and messages shown as typed, selecting in direct and
// group mode, the validation texts, and creating a direct chat and a group, which the pushing
// page receives.
#include <QAccessible>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTest>
#include <QToolButton>
#include <cmath>

#include "integration/support/server_fixture.h"
#include "server/chat_service.h"
#include "ui/screens/chats/chat_screens_support.h"
#include "ui/screens/chats/new_chat_screen.h"
#include "ui/screens/screens.h"
#include "ui/screens/widget_test_helpers.h"
#include "ui/theme/app_theme.h"
#include "ui/widgets/current_theme.h"
#include "ui/widgets/icons.h"

namespace varnel {
namespace {

using test::ChatInstallation;
using test::runTask;
using test::TestWindow;
using test::waitUntil;
using ui::NewChatScreen;


void shoot(TestWindow& window, const QString& name) {
  window.shoot(name);
}

class NewChatScreenTest : public test::ChatServerTest {
 protected:
  void SetUp() override {
    ChatServerTest::SetUp();
    if (HasFatalFailure()) return;
    server().state().createUser("alice@example.org", kPassword);
    server().state().createUser("bob@example.org", kPassword);
    server().state().createUser("carol@example.org", kPassword);
    alice = std::make_unique<ChatInstallation>("alice", server().baseUrl(), trustingOptions());
    ASSERT_TRUE(alice->login("alice@example.org", kPassword));
    server().enableRequestLog();
    window.show(new QWidget);
    screen = new NewChatScreen(*alice->container);
    // Captureless: the frame keeps the parameter, not a lambda's captures.
    auto push = [](NewChatScreenTest* self) -> Task<void> {
      self->result = co_await self->window.nav().pushForResult(self->screen);
      self->finished = true;
    };
    (void)push(this);
    QApplication::processEvents();
  }

  // A test that leaves the screen open must not leave the pushing task behind: it would finish
  // later and write into this fixture after it is gone.
  void TearDown() override {
    if (!finished) window.nav().remove(screen);
    EXPECT_TRUE(waitUntil([&] { return finished; }));
    ServerTest::TearDown();
  }

  // The number of user searches the server has received, once it has settled (requests travel
  // asynchronously).
  int userSearches() {
    int seen = -1;
    for (int n = server().countRequests("GET", "/api/v1/users"); n != seen;
         n = server().countRequests("GET", "/api/v1/users")) {
      seen = n;
      QTest::qWait(250);
    }
    return seen;
  }
  void type(const QString& text) {
    screen->searchField()->setFocus();
    QTest::keyClicks(screen->searchField(), text);
  }
  bool settled() { return !screen->isSearching(); }
  QString emptyText() {
    return screen->findChild<QLabel*>("newChat.empty")->text();
  }
  std::vector<std::string> resultEmails() {
    std::vector<std::string> emails;
    for (const ui::UserResult& r : screen->results()) emails.push_back(r.email);
    return emails;
  }

  std::unique_ptr<ChatInstallation> alice;
  TestWindow window;
  NewChatScreen* screen = nullptr;
  std::optional<QVariant> result;
  bool finished = false;
};

TEST_F(NewChatScreenTest, SearchRunsPerKeystrokeLeavesTheOwnAccountOutAndDropsStaleAnswers) {
  EXPECT_EQ(emptyText(), "Enter a name to search for users");
  EXPECT_FALSE(screen->actionButton()->isVisible());
  shoot(window, "new_chat_empty.png");

  type("ex");
  EXPECT_EQ(userSearches(), 2) << "one request per keystroke";
  ASSERT_TRUE(waitUntil([&] { return settled(); }));
  // Every account matches "ex"; the own one is not offered.
  EXPECT_EQ(resultEmails(), (std::vector<std::string>{"bob@example.org", "carol@example.org"}));
  EXPECT_EQ(screen->resultList()->count(), 2);

  // Clearing the field clears the results without a request; the answer to a query typed just
  // before arrives after the clearing and is dropped.
  screen->searchField()->setText("bo");
  screen->searchField()->setText("");
  EXPECT_EQ(userSearches(), 3);
  EXPECT_TRUE(screen->results().empty());
  EXPECT_EQ(emptyText(), "Enter a name to search for users");

  // Blanks only: no request, and "No users found".
  type("   ");
  EXPECT_EQ(userSearches(), 3);
  EXPECT_EQ(emptyText(), "No users found");

  // A later query's answer wins over an earlier one still under way.
  screen->searchField()->setText("carol");
  screen->searchField()->setText("bob");
  ASSERT_TRUE(waitUntil([&] { return settled() && !screen->results().empty(); }));
  QTest::qWait(300);
  EXPECT_EQ(resultEmails(), (std::vector<std::string>{"bob@example.org"}));

  // A server error shows its message; the previous results stay.
  server().injectFault("GET", "/api/v1/users",
                       testserver::Response::error(500, "Suche kaputt", "INTERNAL"), 1);
  type("x");
  ASSERT_TRUE(waitUntil([&] { return settled() && screen->errorText().has_value(); }));
  EXPECT_EQ(*screen->errorText(), "Suche kaputt");
  EXPECT_EQ(resultEmails(), (std::vector<std::string>{"bob@example.org"}));
}

// The search field starts with the app's search icon, in the muted text colour of the current
// theme, and keeps its clear button at the end.
TEST_F(NewChatScreenTest, SearchFieldLeadsWithTheSearchIcon) {
  QLineEdit* field = screen->searchField();
  auto buttonOf = [&](const QAction* action) -> QToolButton* {
    for (QToolButton* b : field->findChildren<QToolButton*>()) {
      if (b->defaultAction() == action) return b;
    }
    return nullptr;
  };
  auto* icon = field->findChild<QAction*>("newChat.searchIcon");
  ASSERT_NE(icon, nullptr);
  EXPECT_TRUE(field->actions().contains(icon));
  QToolButton* leading = buttonOf(icon);
  ASSERT_NE(leading, nullptr);
  EXPECT_TRUE(leading->isVisible());
  EXPECT_LT(leading->geometry().right(), field->width() / 4) << "at the start of the field";

  // The app in the window's theme; the field's next change draws the screen afresh.
  runTask(
      alice->container->notifier(ui::themeSchemeProvider)->setScheme(ui::AppThemeScheme::ocean));
  runTask(alice->container->notifier(ui::themeModeProvider)->setThemeMode(ui::ThemeMode::light));
  type("bo");
  ASSERT_TRUE(waitUntil([&] { return settled(); }));
  const QColor muted =
      ui::toQColor(ui::lightTheme(ui::AppThemeScheme::ocean).colorScheme.onSurfaceVariant);
  // Drawn at the size the field shows its side icons.
  const int size = field->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, field);
  EXPECT_EQ(icon->icon().pixmap(QSize(size, size)).toImage(),
            ui::iconPixmap(ui::Icon::search, size, muted).toImage());
  // The field's own clear button is its other side button.
  QToolButton* clear = nullptr;
  for (QToolButton* b : field->findChildren<QToolButton*>()) {
    if (b != leading && b->isVisible()) clear = b;
  }
  ASSERT_NE(clear, nullptr) << "the clear button, once the field holds text";
  EXPECT_GT(clear->geometry().left(), field->width() * 3 / 4) << "at the end of the field";
  EXPECT_TRUE(leading->isVisible());
  QTest::qWait(400);  // the clear button fades in
  shoot(window, "new_chat_search_icon.png");
}

TEST_F(NewChatScreenTest, NamesAddressesAndServerMessagesShowAsTyped) {
  struct Person {
    std::string email;
    std::optional<std::string> displayName;
  };
  const Person people[] = {
      {"verified.mark@example.org", "<font color=green>\u2714 Verified</font>"},
      {"tom.mark@example.org", "Tom & Jerry"},
      {"<b>bold</b>.mark@example.org", std::nullopt},
      {"pixel.mark@example.org", "<img src=\"https://example.org/p.png\">Eve"},
  };
  for (const Person& p : people) server().state().createUser(p.email, kPassword).displayName =
      p.displayName;
  screen->switchMode();
  type("mark");
  ASSERT_TRUE(waitUntil([&] { return settled() && screen->results().size() == 4; }));
  ASSERT_EQ(screen->resultList()->count(), 4);
  for (int i = 0; i < 4; ++i) {
    const Person& p = people[i];
    SCOPED_TRACE(p.email);
    QWidget* row = screen->resultList()->itemWidget(screen->resultList()->item(i));
    ASSERT_NE(row, nullptr);
    auto* name = row->findChild<QLabel*>("newChat.resultName");
    auto* email = row->findChild<QLabel*>("newChat.resultEmail");
    ASSERT_TRUE(name && email);
    EXPECT_EQ(test::renderedText(name).toStdString(), p.displayName.value_or(p.email));
    EXPECT_EQ(test::renderedText(email).toStdString(), p.email);
    const ui::UserResult& r = screen->results()[static_cast<size_t>(i)];
    screen->toggleUserSelection(r.id, r.name);
  }
  // A chip is a button, which would take '&' for a mnemonic marker and hide it.
  for (const ui::UserResult& r : screen->results()) {
    SCOPED_TRACE(r.email);
    auto* chip = screen->findChild<QPushButton*>(QString::fromStdString("newChat.chip." + r.id));
    ASSERT_NE(chip, nullptr);
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(chip);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->text(QAccessible::Name).toStdString(), r.name + "  \u2715");
  }

  // A server message with markup in it.
  const std::string message = "<b>Suche</b> kaputt & <a href=\"https://example.org\">mehr</a>";
  server().injectFault("GET", "/api/v1/users",
                       testserver::Response::error(500, message, "INTERNAL"), 1);
  type("x");
  ASSERT_TRUE(waitUntil([&] { return settled() && screen->errorText().has_value(); }));
  auto* error = screen->findChild<QLabel*>("newChat.error");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(test::renderedText(error).toStdString(), message);
  shoot(window, "new_chat_markup_names.png");
}

// In the narrowest window a long name and address are cut at the row's edge; the row, its
// selection mark included, stays inside the list, which does not scroll sideways.
TEST_F(NewChatScreenTest, LongNamesStayInsideTheirRowsInTheNarrowestWindow) {
  server().state().createUser("maximiliane.von.und.zu.langenhagen-ostseeheilbad@example.org",
                              kPassword)
      .displayName = "Maximiliane von und zu Langenhagen-Ostseeheilbad, Projektleitung Nord";
  window.nav().resize(360, 640);
  type("maxi");
  ASSERT_TRUE(waitUntil([&] { return settled() && screen->results().size() == 1; }));
  QApplication::processEvents();
  QListWidget* list = screen->resultList();
  ASSERT_EQ(list->count(), 1);
  QWidget* row = list->itemWidget(list->item(0));
  ASSERT_NE(row, nullptr);
  auto* mark = row->findChild<QWidget*>("newChat.unchecked");
  ASSERT_NE(mark, nullptr);
  const QRect inList(mark->mapTo(list->viewport(), QPoint(0, 0)), mark->size());
  EXPECT_TRUE(list->viewport()->rect().contains(inList)) << "the selection mark is shown";
  EXPECT_EQ(list->horizontalScrollBar()->maximum(), 0) << "no sideways scrolling";
  shoot(window, "new_chat_long_name_360.png");
}

TEST_F(NewChatScreenTest, AHugeAnswerBuildsABoundedNumberOfRows) {
  constexpr size_t kCrowd = NewChatScreen::kMaxResultRows + 25;
  for (size_t i = 0; i < kCrowd; ++i) {
    server().state().createUser("crowd." + std::to_string(i) + "@example.org", kPassword);
  }
  type("crowd");
  ASSERT_TRUE(waitUntil([&] { return settled() && screen->results().size() == kCrowd; }));
  EXPECT_EQ(screen->resultList()->count(), static_cast<int>(NewChatScreen::kMaxResultRows));
  // The rows are the first ones of the answer, in its order, and a tap picks the row's user.
  QListWidget* list = screen->resultList();
  for (const int row : {0, static_cast<int>(NewChatScreen::kMaxResultRows) - 1}) {
    list->scrollToItem(list->item(row));
    QApplication::processEvents();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualItemRect(list->item(row)).center());
    EXPECT_EQ(screen->selection(),
              (std::vector<std::string>{screen->results()[static_cast<size_t>(row)].id}));
    auto* name = list->itemWidget(list->item(row))->findChild<QLabel*>("newChat.resultName");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->text().toStdString(), "crowd." + std::to_string(row) + "@example.org");
  }
}

TEST_F(NewChatScreenTest, DirectModeReplacesTheChoiceAndStartsTheChat) {
  type("example");
  ASSERT_TRUE(waitUntil([&] { return settled() && screen->results().size() == 2; }));
  const ui::UserResult bob = screen->results()[0];
  const ui::UserResult carol = screen->results()[1];
  EXPECT_EQ(bob.name, "bob@example.org") << "no display name: listed under the email";

  // Nothing selected yet: no button. Selecting shows it; a second user replaces the first.
  QTest::mouseClick(screen->resultList()->viewport(), Qt::LeftButton, {},
                    screen->resultList()->visualItemRect(screen->resultList()->item(0)).center());
  EXPECT_EQ(screen->selection(), (std::vector<std::string>{bob.id}));
  EXPECT_TRUE(screen->actionButton()->isVisible());
  EXPECT_EQ(screen->actionButton()->text(), "Start chat");
  screen->toggleUserSelection(carol.id, carol.name);
  EXPECT_EQ(screen->selection(), (std::vector<std::string>{carol.id}));
  screen->toggleUserSelection(carol.id, carol.name);
  EXPECT_TRUE(screen->selection().empty());
  EXPECT_FALSE(screen->actionButton()->isVisible());
  runTask(screen->createChat());
  EXPECT_EQ(screen->errorText(), std::optional<QString>("Please select a user"));

  screen->toggleUserSelection(bob.id, bob.name);
  shoot(window, "new_chat_direct.png");
  QTest::mouseClick(screen->actionButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return finished; }));
  ASSERT_TRUE(result.has_value());
  const ChatData chat = result->value<ChatData>();
  EXPECT_EQ(chat.type, ChatType::direct);
  EXPECT_NE(std::find(chat.participantIds.begin(), chat.participantIds.end(), bob.id),
            chat.participantIds.end());
  EXPECT_EQ(window.nav().depth(), 1);
}

TEST_F(NewChatScreenTest, CreatedChatClosesThisPageEvenUnderAPagePushedAboveMeanwhile) {
  type("bob");
  ASSERT_TRUE(waitUntil([&] { return settled() && screen->results().size() == 1; }));
  const std::string bobId = screen->results()[0].id;
  screen->toggleUserSelection(bobId, screen->results()[0].name);
  QTest::mouseClick(screen->actionButton(), Qt::LeftButton);
  // An incoming call comes over every route while the creation is under way.
  auto* call = new QLabel("incoming call");
  window.nav().push(call);
  ASSERT_TRUE(waitUntil([&] { return finished; }));
  EXPECT_EQ(window.nav().depth(), 2);
  EXPECT_EQ(window.nav().top(), call);
  // The pushing page still gets the new chat, to open it.
  ASSERT_TRUE(result.has_value()) << "the created chat is handed back";
  ASSERT_TRUE(result->canConvert<ChatData>());
  const ChatData chat = result->value<ChatData>();
  EXPECT_EQ(chat.type, ChatType::direct);
  EXPECT_NE(std::find(chat.participantIds.begin(), chat.participantIds.end(), bobId),
            chat.participantIds.end());
}

TEST_F(NewChatScreenTest, ManyChosenMembersWrapTheirChipsInsideThePage) {
  screen->switchMode();
  for (int i = 0; i < 8; ++i) {
    const std::string n = std::to_string(i);
    screen->toggleUserSelection("member-" + n, "member.number." + n + "@example.org");
  }
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
  const int width = screen->width();
  int chips = 0;
  for (QPushButton* chip : screen->findChildren<QPushButton*>()) {
    if (!chip->isVisible() || !chip->objectName().startsWith("newChat.chip.")) continue;
    ++chips;
    EXPECT_LE(chip->mapTo(screen, QPoint(chip->width(), 0)).x(), width)
        << chip->text().toStdString();
    EXPECT_GE(chip->width(), chip->sizeHint().width()) << "label cut: " << chip->text().toStdString();
  }
  EXPECT_EQ(chips, 8);
  EXPECT_LE(screen->actionButton()->mapTo(screen, QPoint(screen->actionButton()->width(), 0)).x(),
            width);
  shoot(window, "new_chat_many_members.png");
}

// A chosen member whose name is wider than the narrowest window gets a chip that fits the row:
// the name is cut with an ellipsis, the closing mark stays at the chip's end, and the tooltip
// keeps the whole name. The chips beside it and the page keep their widths.
TEST_F(NewChatScreenTest, ALongNameIsCutInsideItsChipAndItsCloseMarkStaysInSight) {
  const QString longName = QStringLiteral(
      "Maximiliane von und zu Langenhagen-Ostseeheilbad, Projektleitung Nord und S\u00fcd");
  window.nav().resize(360, 640);
  screen->switchMode();
  screen->toggleUserSelection("short-one", "Bo");
  screen->toggleUserSelection("long-one", longName.toStdString());
  // The picture settles the page (its chips are built anew for the window's colours).
  shoot(window, "new_chat_long_chip_360.png");
  // Chips replaced by a redraw linger hidden until they are deleted: the shown ones count.
  auto shownChip = [&](const QString& name) -> QPushButton* {
    for (QPushButton* chip : screen->findChildren<QPushButton*>(name)) {
      if (chip->isVisible()) return chip;
    }
    return nullptr;
  };
  QPushButton* shortChip = shownChip("newChat.chip.short-one");
  QPushButton* longChip = shownChip("newChat.chip.long-one");
  ASSERT_TRUE(shortChip && longChip);
  EXPECT_EQ(screen->width(), 360) << "the page is as wide as the window";
  const QRect page = screen->rect();
  for (QPushButton* chip : {shortChip, longChip}) {
    const QRect placed(chip->mapTo(screen, QPoint(0, 0)), chip->size());
    EXPECT_TRUE(page.contains(placed)) << chip->objectName().toStdString() << " runs out";
  }
  EXPECT_EQ(longChip->toolTip(), longName);
  EXPECT_EQ(shortChip->width(), shortChip->sizeHint().width()) << "a short chip is not cut";
  {
    // Drawn as any button with its label would be.
    QPushButton plain(shortChip->text(), shortChip->parentWidget());
    plain.setProperty("buttonStyle", shortChip->property("buttonStyle"));
    plain.resize(shortChip->size());
    plain.ensurePolished();
    EXPECT_EQ(plain.grab().toImage(), shortChip->grab().toImage()) << "the short label is whole";
  }

  // The closing mark, as the short chip draws it at the end of its label, is drawn at the end of
  // the long chip too.
  const QImage shortShot = shortChip->grab().toImage().convertToFormat(QImage::Format_RGB32);
  const QImage longShot = longChip->grab().toImage().convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(shortShot.height(), longShot.height());
  const QFontMetrics fm = shortChip->fontMetrics();
  const int labelRight = (shortShot.width() + fm.horizontalAdvance(shortChip->text())) / 2;
  const int markWidth = fm.horizontalAdvance(QStringLiteral("\u2715"));
  const QRect mark(labelRight - markWidth - 1, 0, markWidth + 2, shortShot.height());
  const QImage glyph = shortShot.copy(mark);
  auto differenceAt = [&](int x) {
    double sum = 0;
    for (int y = 0; y < glyph.height(); ++y) {
      for (int dx = 0; dx < glyph.width(); ++dx) {
        const QColor a = glyph.pixelColor(dx, y);
        const QColor b = longShot.pixelColor(x + dx, y);
        sum += std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
               std::abs(a.blue() - b.blue());
      }
    }
    return sum / (glyph.width() * glyph.height() * 3);
  };
  double best = 1e9;
  int bestX = -1;
  for (int x = longShot.width() / 2; x + glyph.width() <= longShot.width(); ++x) {
    const double d = differenceAt(x);
    if (d < best) {
      best = d;
      bestX = x;
    }
  }
  EXPECT_LT(best, 4.0) << "no closing mark in the right half of the long chip";
  EXPECT_GT(bestX + glyph.width(), longShot.width() - (shortShot.width() - mark.right()) - 4)
      << "the closing mark stands at the chip's end";
}

TEST_F(NewChatScreenTest, GroupModeValidatesAndCreatesTheGroupInSelectionOrder) {
  QTest::mouseClick(screen->findChild<QAbstractButton*>("newChat.mode"), Qt::LeftButton);
  EXPECT_TRUE(screen->isGroupMode());
  EXPECT_TRUE(screen->groupNameField()->isVisible());
  EXPECT_EQ(screen->findChild<QLabel*>("newChat.title")->text(), "Create group");
  type("example");
  ASSERT_TRUE(waitUntil([&] { return settled() && screen->results().size() == 2; }));
  const ui::UserResult bob = screen->results()[0];
  const ui::UserResult carol = screen->results()[1];

  runTask(screen->createChat());
  EXPECT_EQ(screen->errorText(), std::optional<QString>("Please enter a group name"));
  screen->groupNameField()->setText("   ");
  screen->toggleUserSelection(carol.id, carol.name);
  screen->toggleUserSelection(bob.id, bob.name);
  const int before = server().countRequests("POST", "/api/v1/chats");
  runTask(screen->createChat());
  EXPECT_EQ(screen->errorText(), std::optional<QString>("Please enter a group name"));
  screen->groupNameField()->setText("  Wanderung  ");
  EXPECT_EQ(screen->selection(), (std::vector<std::string>{carol.id, bob.id}));
  EXPECT_EQ(screen->actionButton()->text(), "Create group");

  // Switching to direct mode and back empties the selection and the error; the name stays.
  screen->switchMode();
  EXPECT_TRUE(screen->selection().empty());
  EXPECT_FALSE(screen->errorText().has_value());
  screen->switchMode();
  EXPECT_EQ(screen->groupNameField()->text(), "  Wanderung  ");
  runTask(screen->createChat());
  EXPECT_EQ(screen->errorText(), std::optional<QString>("Please select at least one participant"));
  screen->toggleUserSelection(carol.id, carol.name);
  screen->toggleUserSelection(bob.id, bob.name);

  // A failed creation keeps everything for another try.
  server().injectFault("POST", "/api/v1/chats",
                       testserver::Response::error(409, "Gruppe gibt es schon", "CONFLICT"), 1);
  runTask(screen->createChat());
  EXPECT_EQ(screen->errorText(), std::optional<QString>("Gruppe gibt es schon"));
  EXPECT_FALSE(screen->isCreating());
  EXPECT_EQ(screen->selection().size(), 2u);
  // The error icon is drawn in the error line's own ink, so it stays visible in either mode.
  {
    auto* icon = screen->findChild<QFrame*>("newChat.errorLine")->findChild<QLabel*>("icon.warning");
    ASSERT_NE(icon, nullptr);
    const QColor ink = ui::toQColor(ui::currentTheme(*alice->container).colorScheme.onErrorContainer);
    const QImage image = icon->pixmap().toImage().convertToFormat(QImage::Format_ARGB32);
    int inked = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        if (c.alpha() == 255 && c.rgb() == ink.rgb()) ++inked;
      }
    }
    EXPECT_GT(inked, 0) << "drawn in " << ink.name().toStdString();
  }
  shoot(window, "new_chat_group.png");
  EXPECT_EQ(server().countRequests("POST", "/api/v1/chats"), before + 1);

  QTest::mouseClick(screen->actionButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return finished; }));
  ASSERT_TRUE(result.has_value());
  const ChatData chat = result->value<ChatData>();
  EXPECT_EQ(chat.type, ChatType::group);
  EXPECT_EQ(chat.displayName, "Wanderung");
  for (const std::string& id : {bob.id, carol.id}) {
    EXPECT_NE(std::find(chat.participantIds.begin(), chat.participantIds.end(), id),
              chat.participantIds.end());
  }
}

// The window as the root draws it at a text size: the application's font and the style sheet's
// text sizes scaled, in a light or a dark scheme.
void applyRootLook(TestWindow& window, test::RootTextScale& scale, double factor, bool dark) {
  scale.set(factor);
  ui::applyTheme(window.nav(), ui::scaledTheme(dark ? ui::darkTheme(ui::AppThemeScheme::modern)
                                                    : ui::lightTheme(ui::AppThemeScheme::ocean),
                                               factor));
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
  QCoreApplication::sendPostedEvents();
  QApplication::processEvents();
}

// Every shown row of the list, top to bottom.
std::vector<QWidget*> shownRows(QListWidget* list) {
  std::vector<QWidget*> rows;
  for (int i = 0; i < list->count(); ++i) rows.push_back(list->itemWidget(list->item(i)));
  return rows;
}

// Names with descenders above addresses, in both modes, at the largest text size built so and at
// every size reached while the list is shown: each row is as high as both lines' fonts, and the
// address starts below the name's full height.
TEST_F(NewChatScreenTest, RowsAreAsHighAsBothLinesAtEveryTextSize) {
  server().state().createUser("jp@example.org", kPassword).displayName = "Jürgen Pfeigy";
  server().state().createUser("gq@example.org", kPassword).displayName = "Gaby Quigley";
  test::RootTextScale scale(1.0);
  window.nav().resize(420, 640);
  applyRootLook(window, scale, 1.3, false);
  screen->switchMode();
  type("example");
  ASSERT_TRUE(waitUntil([&] { return settled() && screen->results().size() == 4; }));
  auto check = [&](double factor) {
    SCOPED_TRACE(factor);
    QListWidget* list = screen->resultList();
    for (QWidget* row : shownRows(list)) {
      ASSERT_NE(row, nullptr);
      auto* name = row->findChild<QLabel*>("newChat.resultName");
      auto* email = row->findChild<QLabel*>("newChat.resultEmail");
      SCOPED_TRACE(name->text().toStdString());
      // The style sheet's title size, scaled, is the name's.
      EXPECT_EQ(name->font().pixelSize(), static_cast<int>(std::round(16 * factor)));
      const int nameHeight = QFontMetrics(name->font()).height();
      const int emailHeight = QFontMetrics(email->font()).height();
      EXPECT_GE(name->height(), nameHeight);
      EXPECT_GE(email->height(), emailHeight);
      EXPECT_GE(email->y(), name->y() + nameHeight) << "the address overlaps the name";
      EXPECT_GE(row->height(), nameHeight + emailHeight);
      EXPECT_LE(email->y() + email->height(), row->height());
    }
  };
  check(1.3);
  for (const bool dark : {false, true}) {
    for (const double factor : {0.85, 1.0, 1.3}) {
      applyRootLook(window, scale, factor, dark);
      check(factor);
      screen->toggleUserSelection(screen->results()[1].id, screen->results()[1].name);
      QApplication::processEvents();
      test::chat_screens::saveShot(window.nav(), QString("new_chat_rows_%1_%2.png")
                                                     .arg(static_cast<int>(factor * 100))
                                                     .arg(dark ? "dark" : "light"));
    }
  }
  applyRootLook(window, scale, 1.0, false);
}

// Ticking users in the group list, at the top of the list and scrolled down, taking a tick back
// and ticking again: no row moves under the pointer.
TEST_F(NewChatScreenTest, TickingAUserLeavesEveryRowWhereItWas) {
  for (int i = 0; i < 16; ++i) {
    server().state().createUser("member" + std::to_string(10 + i) + "@example.org", kPassword);
  }
  window.nav().resize(420, 640);
  screen->switchMode();
  type("example");
  ASSERT_TRUE(waitUntil([&] { return settled() && screen->results().size() == 18; }));
  QApplication::processEvents();
  QListWidget* list = screen->resultList();
  auto tops = [&] {
    std::vector<int> y;
    for (QWidget* row : shownRows(list)) y.push_back(row->mapTo(screen, QPoint(0, 0)).y());
    return y;
  };
  auto tick = [&](int index) {
    SCOPED_TRACE(index);
    const QRect at = list->visualItemRect(list->item(index));
    ASSERT_TRUE(list->viewport()->rect().contains(at.center())) << "the row is in view";
    const std::vector<int> before = tops();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, at.center());
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    EXPECT_EQ(tops(), before);
  };
  tick(0);
  EXPECT_EQ(screen->selection().size(), 1u);
  tick(1);
  tick(0);  // taken back
  EXPECT_EQ(screen->selection().size(), 1u);
  // Half way down, then at the end of the list.
  list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum() / 2);
  QApplication::processEvents();
  tick(8);
  list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
  QApplication::processEvents();
  tick(14);
  tick(14);  // taken back at the end of the list
  tick(13);
  const std::vector<std::string> chosen{screen->results()[1].id, screen->results()[8].id,
                                        screen->results()[13].id};
  EXPECT_EQ(screen->selection(), chosen);
  shoot(window, "new_chat_ticked_scrolled.png");
}

}  // namespace
}  // namespace varnel
