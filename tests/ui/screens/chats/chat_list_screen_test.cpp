// The chat list screen over a state holder whose states the test publishes: which view shows
// for which state and section, the unread count and filter, tile titles and subtitles, the
// reload schedule, pulling the list to refresh, a new chat of the other section opened through
// the real home screen, and screenshots in both sections. Loads the screen starts go to a
// server that is not there and keep the published entries. Also the QR code view and the
// safety-number screen's device labels.
#include "ui/screens/chats/chat_list_screen.h"

#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QWheelEvent>
#include <algorithm>
#include <cstring>

// Both support headers name their picture helper saveShot; this file takes the chat screens'.
#define saveShot homeSaveShot
#include "ui/home_fixture.h"
#undef saveShot

#include "server/chat_service.h"
#include "ui/screens/chats/chat_screens_support.h"
#include "ui/screens/chats/chat_view_page.h"
#include "ui/screens/chats/safety_number_screen.h"
#include "ui/screens/screens.h"
#include "ui/screens/widget_test_helpers.h"
#include "ui/widgets/qr_code_view.h"

namespace varnel {
namespace {

using test::saveShot;
using test::TestWindow;
using test::waitUntil;
using ui::ChatListEntry;
using ui::ChatListScreen;
using ui::ChatListState;
using ui::ChatPreviewKind;

// Lets a test put any state in place while the loads inherited from the base stay real. A load
// that ends after a publish can therefore still change the state, which is why some tests first
// wait for the opening load to fail.
class PublishedChatList : public ui::ChatListNotifier {
 public:
  PublishedChatList(std::shared_ptr<ChatService> chats, ui::ProviderContainer& side)
      : ChatListNotifier(std::move(chats), nullptr, nullptr, nullptr, nullptr, side) {}
  void publish(ChatListState s) { setState(std::move(s)); }
};

// The defaults give a chat with no preview and no time, so a test spells out just what it checks.
// The strings are taken by value and moved on into the fields.
ChatListEntry entry(std::string id, bool group, std::string name, bool unread,
                    ChatPreviewKind kind = ChatPreviewKind::plain,
                    std::optional<std::string> preview = std::nullopt,
                    std::optional<std::string> time = std::nullopt) {
  ChatListEntry::Fields f;
  f.chatId = std::move(id);
  f.isGroup = group;
  f.displayName = std::move(name);
  f.hasUnread = unread;
  f.previewKind = kind;
  f.previewText = std::move(preview);
  f.timeLabel = std::move(time);
  return ChatListEntry(f);
}

class ChatListScreenTest : public ::testing::Test {
 protected:
  // The order matters: the holder needs `m_side` when it is built, and `container` needs the
  // holder for its override. The screens read from `container`, while the holder itself works with
  // `m_side`.
  void SetUp() override {
    auto api = std::make_shared<ApiService>(std::make_shared<InMemoryTokenStore>());
    // A loopback address keeps loads on this machine. They end in an error there instead of
    // bringing chats that would replace the published ones.
    api->updateBaseUrl("https://127.0.0.1:9");
    m_side = std::make_unique<ui::ProviderContainer>();
    holder = std::make_shared<PublishedChatList>(std::make_shared<ChatService>(api), *m_side);
    // With this override, reading `chatListProvider` from `container` gives the holder's state, so
    // the tests and the screen look at the same data.
    container = std::make_unique<ui::ProviderContainer>(
        std::vector<ui::Override>{ui::chatListProvider.overrideWithValue(holder)});
  }

  // The screen keeps working with the fixture's container, so the container has to outlive it.
  // That holds because the window is a local of the test body and goes before the fixture's
  // members do.
  ChatListScreen* open(TestWindow& window, SidebarSection section) {
    auto* screen = new ChatListScreen(*container, section);
    window.show(screen);
    return screen;
  }

  // Reads the tooltips and not the label texts, because a tile shows just the first line of a
  // message while its tooltip holds the whole of it. The order is that of the widget search, which
  // the tests compare with the published order.
  QStringList subtitles(ChatListScreen* screen) {
    QStringList out;
    for (auto* l : screen->findChildren<QLabel*>("chatList.tileSubtitle"))
      out << test::renderedToolTip(l);
    return out;
  }

  // Members are destroyed from the last to the first: the container goes before the holder, and
  // the holder before `m_side`, to which it was given a reference.
  std::unique_ptr<ui::ProviderContainer> m_side;
  std::shared_ptr<PublishedChatList> holder;
  std::unique_ptr<ui::ProviderContainer> container;
};

// Walks one screen through a table of states and asks it for the name of its view. Entries win
// over both loading and error: the spinner and the error view appear just when there is nothing to
// list.
TEST_F(ChatListScreenTest, ViewFollowsStateAndEntriesStayThroughLoadingAndErrors) {
  TestWindow window;
  auto* screen = open(window, SidebarSection::chats);
  // The screen's own first load (against no server) ends in an error; let it end before the
  // table publishes, so it cannot land between two rows.
  ASSERT_TRUE(waitUntil([&] {
    // A started load is not enough here, since its error arrives later. Waiting for the error
    // shows that the load has ended.
    return screen->loadsStarted() >= 1 && container->read(ui::chatListProvider).error.has_value();
  }));
  struct Row {
    const char* name;
    ChatListState state;
    const char* view;
  };
  // A direct chat, so that it belongs to the section this screen shows. The last row uses a group
  // instead, to get a list that has entries but none for the section.
  const std::vector<ChatListEntry> one{entry("d1", false, "Dora", false)};
  const Row rows[] = {
      {"loading, empty", {true, {}, std::nullopt}, "spinner"},
      {"error, empty", {false, {}, std::string("Netzwerk weg")}, "error"},
      {"nothing", {false, {}, std::nullopt}, "empty"},
      {"loading with entries", {true, one, std::nullopt}, "list"},
      {"error with entries", {false, one, std::string("Netzwerk weg")}, "list"},
      {"only groups in the chats section",
       {false, {entry("g1", true, "Team", false)}, std::nullopt},
       "sectionEmpty"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    holder->publish(row.state);
    // Gives the screen a chance to rebuild for the new state before its view is asked for.
    QApplication::processEvents();
    EXPECT_EQ(screen->currentView(), row.view);
    // Wrapped in a string because comparing two `const char*` would compare addresses, not text.
    if (std::string(row.view) == "error") {
      auto* text = screen->findChild<QLabel*>("chatList.errorText");
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(text->text(), "Netzwerk weg");
      window.shoot("chat_list_error.png");
    }
    if (std::string(row.name) == "nothing") window.shoot("chat_list_empty.png");
    if (std::string(row.view) == "sectionEmpty") {
      auto* headline = screen->findChild<QLabel*>("chatList.sectionEmpty.headline");
      ASSERT_NE(headline, nullptr);
      EXPECT_EQ(headline->text(), "No direct messages");
      // The filter bar stays when the section is empty but other chats exist, so the user can
      // still change the filter.
      EXPECT_NE(screen->findChild<QWidget*>("chatList.filterBar"), nullptr);
    }
  }
}

// Where the error view's headline is wider than the list ("Fehler beim Laden der Chats" in German,
// a large text size, a narrow window) it breaks into lines instead of being cut at both ends.
TEST_F(ChatListScreenTest, TheErrorHeadlineBreaksWhereItIsWiderThanTheList) {
  TestWindow window(false, QSize(280, 640));
  // Set before the screen is opened, so that its texts are built in German from the start.
  window.nav().setProperty(ui::kScopeProperty, "de");
  auto* screen = open(window, SidebarSection::chats);
  ASSERT_TRUE(waitUntil([&] {
    return screen->loadsStarted() >= 1 && container->read(ui::chatListProvider).error.has_value();
  }));
  holder->publish({false, {}, std::string("Netzwerk weg")});
  // One round of layout can post events for another, so several passes let the sizes settle before
  // they are measured.
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
  ASSERT_EQ(screen->currentView(), "error");
  auto* view = screen->findChild<QWidget*>("chatList.errorView");
  ASSERT_NE(view, nullptr);
  // The headline is found by its German text, so a missing translation fails at the null check
  // below.
  QLabel* headline = nullptr;
  for (auto* l : view->findChildren<QLabel*>()) {
    if (l->text() == "Fehler beim Laden der Chats") headline = l;
  }
  ASSERT_NE(headline, nullptr);
  // Both rectangles are in the window's coordinates, which makes them comparable however deeply
  // the label is nested.
  const QRect shown = QRect(QPoint(0, 0), window.nav().size());
  const QRect r(headline->mapTo(&window.nav(), QPoint(0, 0)), headline->size());
  EXPECT_TRUE(shown.contains(r)) << "the headline reaches past the window";
  // A label narrower than it needs draws its text past both edges.
  EXPECT_LE(headline->minimumSizeHint().width(), headline->width()) << "the headline is cut";
  // Once the text is broken into lines, a sufficient width no longer shows that all of it fits:
  // the label must also be tall enough for the lines at that width.
  if (headline->wordWrap()) {
    EXPECT_GE(headline->height(), headline->heightForWidth(headline->width()));
  }
  window.shoot("chat_list_error_narrow_de.png");
  // The checks above measure against the window as it is now, so a page that had grown with its
  // headline could pass them. This one holds it to the width asked for.
  EXPECT_LE(screen->width(), 280) << "the view widened the page";
}

// Three unread direct chats, two unread groups and one read direct chat: the chats section counts
// 3 unread among 4 tiles, the groups section 2 among 2. The filter lives in the container, so both
// screens share it.
TEST_F(ChatListScreenTest, UnreadCountFilterAndSections) {
  std::vector<ChatListEntry> chats;
  for (int i = 0; i < 3; ++i) chats.push_back(entry("d" + std::to_string(i), false, "D", true));
  for (int i = 0; i < 2; ++i) chats.push_back(entry("g" + std::to_string(i), true, "G", true));
  chats.push_back(entry("d9", false, "Read", false));
  holder->publish({false, chats, std::nullopt});

  TestWindow window;
  auto* screen = open(window, SidebarSection::chats);
  // Looked up anew at each use, so the test does not depend on the same button surviving a rebuild
  // of the bar.
  auto unreadChip = [&] { return screen->findChild<QPushButton*>("chatList.filterUnread"); };
  ASSERT_NE(unreadChip(), nullptr);
  EXPECT_EQ(unreadChip()->text(), "Unread (3)");
  EXPECT_EQ(screen->findChildren<QLabel*>("chatList.tileTitle").size(), 4);
  EXPECT_EQ(screen->findChild<QLabel*>("chatList.sectionHeaderText")->text(), "Direct messages");

  unreadChip()->click();
  QApplication::processEvents();
  EXPECT_EQ(container->read(ui::chatListFilterProvider), ChatListFilter::unread);
  // The read chat "d9" drops out, leaving 3 of the 4 tiles.
  EXPECT_EQ(screen->findChildren<QLabel*>("chatList.tileTitle").size(), 3);

  TestWindow groupsWindow(true);
  // This second screen reads the same container, so it opens with the filter already on unread.
  // Both groups are unread and stay, and the chip counts those two without the three direct chats.
  auto* groups = open(groupsWindow, SidebarSection::groups);
  EXPECT_EQ(groups->findChild<QPushButton*>("chatList.filterUnread")->text(), "Unread (2)");
  EXPECT_EQ(groups->findChildren<QLabel*>("chatList.tileTitle").size(), 2);
  EXPECT_EQ(groups->findChild<QLabel*>("chatList.sectionHeaderText")->text(), "Groups");

  // Nothing unread any more: the bar stays with "Unread", the caught-up view below it.
  holder->publish({false, {entry("d9", false, "Read", false)}, std::nullopt});
  QApplication::processEvents();
  // The section does hold "d9", but the filter hides it. The headline therefore speaks of unread
  // chats and not of missing direct messages, and at a count of zero the chip loses its number.
  EXPECT_EQ(screen->currentView(), "sectionEmpty");
  EXPECT_EQ(unreadChip()->text(), "Unread");
  EXPECT_EQ(screen->findChild<QLabel*>("chatList.sectionEmpty.headline")->text(),
            "No unread chats");
  EXPECT_EQ(screen->findChild<QLabel*>("chatList.sectionEmpty.line")->text(),
            "You're all caught up");
  // Choosing all again brings "d9" back, with no new publish needed.
  screen->findChild<QPushButton*>("chatList.filterAll")->click();
  QApplication::processEvents();
  EXPECT_EQ(screen->currentView(), "list");
}

// The floating new-chat button lies over the list's bottom right corner, where the rows show
// their time. The list ends with room for the button: scrolled to its end, however many rows
// it has, no time shown lies under the button, the last row's included, at every text size.
TEST_F(ChatListScreenTest, ScrolledToTheEndNoTimeLiesUnderTheNewChatButton) {
  // One combination of text size, theme and language; each is run with lists of 1 to 12 rows.
  struct Look {
    double scale;
    bool dark;
    const char* language;
  };
  for (const Look look : {Look{0.85, false, "en"}, Look{1.0, true, "de"}, Look{1.3, false, "de"},
                          Look{1.3, true, "en"}}) {
    SCOPED_TRACE(testing::Message()
                 << look.scale << (look.dark ? " dark " : " light ") << look.language);
    // Declared before the window, so the scale is in place when the screen is built and the window
    // goes first at the end of the pass.
    test::RootTextScale textScale(look.scale);
    TestWindow window(look.dark, {520, 420});
    window.nav().setProperty(ui::kScopeProperty, look.language);
    // Clears the twelve rows left by the previous look. The new-chat button exists even with an
    // empty list, so it can be fetched once and used for every row count.
    holder->publish({false, {}, std::nullopt});
    auto* screen = open(window, SidebarSection::chats);
    auto* fab = screen->findChild<QPushButton*>("chatList.newChat");
    ASSERT_NE(fab, nullptr);
    auto inWindow = [&](QWidget* w) {
      return QRect(w->mapTo(&window.nav(), QPoint(0, 0)), w->size());
    };
    for (int count = 1; count <= 12; ++count) {
      SCOPED_TRACE(count);
      std::vector<ChatListEntry> chats;
      for (int i = 0; i < count; ++i) {
        // `i % 2` makes every second chat unread, so rows with and without the unread mark are
        // measured. The times run from 12:30 to 12:39, and the eleventh row starts again at 12:30.
        chats.push_back(entry("d" + std::to_string(i), false, "Dora " + std::to_string(i), i % 2,
                              ChatPreviewKind::plain, std::string("Bis morgen"),
                              std::string("12:3") + std::to_string(i % 10)));
      }
      holder->publish({false, chats, std::nullopt});
      for (int i = 0; i < 3; ++i) QApplication::processEvents();
      // Fetched again for each count, as the first publish in this loop is what turns the empty
      // view into a list.
      auto* list = screen->findChild<QScrollArea*>("chatList.list");
      ASSERT_NE(list, nullptr);
      list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
      QApplication::processEvents();
      const QRect view = inWindow(list->viewport());
      const QRect button = inWindow(fab);
      int shown = 0;
      for (QLabel* time : screen->findChildren<QLabel*>("chatList.tileTime")) {
        if (!time->isVisibleTo(&window.nav())) continue;
        // A row may be partly scrolled out. Just the part of its time inside the viewport can be
        // seen, so just that part is compared with the button.
        const QRect visible = inWindow(time) & view;
        if (visible.isEmpty()) continue;
        ++shown;
        EXPECT_FALSE(visible.intersects(button)) << time->text().toStdString();
      }
      // Without this, a list in which no time was found at all would pass the loop unnoticed.
      EXPECT_GE(shown, 1);
    }
    // The name carries all three parts of the look, for example
    // `chat_list_end_85_ocean_light_en.png`. Scale 1.3 occurs twice, so the scale alone would let
    // one picture overwrite another.
    window.shoot(QString("chat_list_end_%1_%2_%3.png")
                     .arg(qRound(look.scale * 100))
                     .arg(look.dark ? "modern_dark" : "ocean_light")
                     .arg(look.language));
  }
}

// Covers each preview kind with one tile, then opens the unnamed chat from its tile, and last
// looks at how groups differ.
TEST_F(ChatListScreenTest, TileTitlesAndSubtitles) {
  holder->publish({false,
                   {entry("d1", false, "Dora", true, ChatPreviewKind::plain, "Bis morgen", "09:41"),
                    entry("d2", false, "Eli", false, ChatPreviewKind::own, "Gern!", "08.03."),
                    entry("d3", false, "", false, ChatPreviewKind::own),
                    entry("d4", false, "Finn", false, ChatPreviewKind::placeholder),
                    entry("d5", false, "Gus", false, ChatPreviewKind::keyNotYetReceived),
                    entry("d6", false, "Hana", false, ChatPreviewKind::decryptionFailed),
                    entry("d7", false, "Ida", false, ChatPreviewKind::historyUnavailable)},
                   std::nullopt});
  TestWindow window;
  auto* screen = open(window, SidebarSection::chats);
  QStringList titles;
  for (auto* l : screen->findChildren<QLabel*>("chatList.tileTitle")) titles << l->text();
  // An empty name falls back to "Unknown chat" on the tile. That text is for display: the chat
  // opened from the tile below still gets the empty name.
  EXPECT_EQ(titles, (QStringList{"Dora", "Eli", "Unknown chat", "Finn", "Gus", "Hana", "Ida"}));
  // An own message is marked with "You: ", but "d3" is of that kind without any preview and shows
  // "No messages", without the mark. The last four kinds replace the preview with a fixed text.
  EXPECT_EQ(subtitles(screen),
            (QStringList{"Bis morgen", "You: Gern!", "No messages", "[Placeholder message]",
                         "[Key not yet received]", "[Decryption failed]",
                         "No key is available on this device for this older message."}));
  // Just "d1" was published as unread.
  EXPECT_EQ(screen->findChildren<QWidget*>("chatList.unreadDot").size(), 1);
  window.shoot("chat_list_light.png");

  // The unnamed chat opens with an empty title.
  auto* tile = screen->findChild<QWidget*>("chatList.tile.d3");
  ASSERT_NE(tile, nullptr);
  QTest::mouseClick(tile, Qt::LeftButton);
  // Depth 2 means the list is still there with the chat on top of it.
  ASSERT_EQ(window.nav().depth(), 2);
  auto* view = dynamic_cast<ui::ChatDetailScreen*>(window.nav().top());
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->state()->displayChatName(), "");
  EXPECT_EQ(view->state()->chatId(), "d3");
  // A composer of white space sends nothing.
  view->composer()->setText("   ");
  QTest::mouseClick(view->sendButton(), Qt::LeftButton);
  QApplication::processEvents();
  EXPECT_FALSE(view->state()->savingIntent());
  EXPECT_FALSE(view->state()->sendError().has_value());
  // An attempt to send could also show as an own message in the list, so that is checked besides
  // the flags.
  EXPECT_TRUE(std::none_of(view->state()->messages().begin(), view->state()->messages().end(),
                           [](const ui::DisplayMessage& m) { return m.isMine; }));
  window.nav().pop();

  holder->publish({false,
                   {entry("g1", true, "Team", false, ChatPreviewKind::own),
                    entry("g2", true, "Chor", true, ChatPreviewKind::plain, "Probe um 7", "12:00")},
                   std::nullopt});
  TestWindow dark(true);
  auto* groups = open(dark, SidebarSection::groups);
  // A group without a preview says "Group chat" where a direct chat says "No messages".
  EXPECT_EQ(subtitles(groups), (QStringList{"Group chat", "Probe um 7"}));
  dark.shoot("chat_list_groups_dark.png");
}

// Chat names, message previews and server messages come from other people: whatever markup
// they hold is shown as typed, on the tile, in its tooltips and in the error view.
TEST_F(ChatListScreenTest, NamesPreviewsAndServerMessagesWithMarkupShowAsTyped) {
  TestWindow window;
  auto* screen = open(window, SidebarSection::chats);
  // The screen's own first load (against no server) ends first, so it cannot land later.
  ASSERT_TRUE(waitUntil([&] {
    return screen->loadsStarted() >= 1 && container->read(ui::chatListProvider).error.has_value();
  }));
  // Qt labels guess by default whether a text is rich text, and this one would be taken for it:
  // the tags would vanish and leave a bold x.
  const QString markup = "<b>x</b><img src=q>";
  // The second line tells label and tooltip apart: the tile shows the text up to the line break,
  // the tooltip all of it, with the ampersand as typed.
  const QString message = markup + "\nand a second line & more";
  holder->publish({false,
                   {entry("d1", false, markup.toStdString(), true, ChatPreviewKind::plain,
                          message.toStdString(), "09:41"),
                    entry("d2", false, "Eli", false, ChatPreviewKind::own, markup.toStdString())},
                   std::nullopt});
  QApplication::processEvents();
  // `shown` is what the label must render, `tooltip` what hovering over it must show.
  struct Row {
    const char* what;
    const char* tile;
    const char* label;
    QString shown;
    QString tooltip;
  };
  const Row rows[] = {
      {"the peer's name", "chatList.tile.d1", "chatList.tileTitle", markup, markup},
      {"a message of the peer's", "chatList.tile.d1", "chatList.tileSubtitle", markup, message},
      {"an own message", "chatList.tile.d2", "chatList.tileSubtitle", "You: " + markup,
       "You: " + markup},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto* tile = screen->findChild<QWidget*>(row.tile);
    ASSERT_NE(tile, nullptr);
    auto* label = tile->findChild<QLabel*>(row.label);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    // The format alone does not prove what is drawn, so the rendered text is compared as well.
    // Both sides become `std::string` so that a failure prints readable text.
    EXPECT_EQ(test::renderedText(label).toStdString(), row.shown.toStdString());
    EXPECT_EQ(test::renderedToolTip(label).toStdString(), row.tooltip.toStdString());
  }
  window.shoot("chat_list_markup.png");

  // Published without entries, because with entries the list would stay and the error view would
  // not appear.
  holder->publish({false, {}, markup.toStdString()});
  QApplication::processEvents();
  ASSERT_EQ(screen->currentView(), "error");
  auto* error = screen->findChild<QLabel*>("chatList.errorText");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->textFormat(), Qt::PlainText);
  EXPECT_EQ(test::renderedText(error).toStdString(), markup.toStdString());
  window.shoot("chat_list_markup_error.png");
}

// Counts started loads, not finished ones, so the failing server does not matter: 1 at the start,
// 2 after the return to the foreground, 3 after the retry.
TEST_F(ChatListScreenTest, ReloadsAtStartAndOnReturnToTheForegroundUntilDisposed) {
  TestWindow window;
  // Built here and not through `open`, so that the count can be read between construction and
  // showing.
  auto* screen = new ChatListScreen(*container, SidebarSection::chats);
  EXPECT_EQ(screen->loadsStarted(), 0) << "the first load is queued, not run inside set-up";
  window.show(screen);
  EXPECT_EQ(screen->loadsStarted(), 1);
  // The signal is emitted by hand in place of a real change of windows. Leaving the foreground
  // must not reload; coming back must.
  emit qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
  EXPECT_EQ(screen->loadsStarted(), 1);
  emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
  EXPECT_EQ(screen->loadsStarted(), 2);
  // Retry from the error view waits for its load.
  holder->publish({false, {}, std::string("weg")});
  QApplication::processEvents();
  auto* retry = screen->findChild<QPushButton*>("chatList.retry");
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->property("buttonStyle"), "tonal");
  EXPECT_EQ(retry->text(), "Retry");
  EXPECT_FALSE(retry->icon().isNull()) << "the refresh icon";
  retry->click();
  EXPECT_EQ(screen->loadsStarted(), 3);
}

// The new-chat page is played by the test, which pops it with the chat it would have created. The
// list screen then reloads and opens that chat, and it keeps the published entries although the
// reload fails.
TEST_F(ChatListScreenTest, ANewGroupSwitchesTheSectionResetsTheFilterAndOpensIt) {
  holder->publish({false, {entry("g7", true, "Chor am Montag", false)}, std::nullopt});
  // "g7" has been read, so under this filter it would be hidden. That is why creating it has to
  // set the filter back to all.
  container->set(ui::chatListFilterProvider, ChatListFilter::unread);
  TestWindow window;
  auto* screen = open(window, SidebarSection::chats);
  screen->newChatButton()->click();
  ASSERT_EQ(window.nav().depth(), 2);
  ChatData created;
  created.id = "g7";
  created.type = ChatType::group;
  // These names differ from the published "Chor am Montag" on purpose, so that the title shows
  // which source was used.
  created.name = "chor";
  created.displayName = "Chor";
  window.nav().pop(QVariant::fromValue(created));
  // The chat opens after the reload has ended, not inside the pop, so the test has to wait for it.
  ASSERT_TRUE(waitUntil([&] { return window.nav().depth() == 2; }));
  EXPECT_EQ(container->read(ui::sidebarSectionProvider), SidebarSection::groups);
  EXPECT_EQ(container->read(ui::chatListFilterProvider), ChatListFilter::all);
  auto* view = dynamic_cast<ui::ChatDetailScreen*>(window.nav().top());
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->state()->chatId(), "g7");
  EXPECT_TRUE(view->state()->isGroup());
  EXPECT_EQ(view->state()->displayChatName(), "Chor am Montag") << "the list's name wins";
  window.nav().pop();

  // Nothing comes back: nothing changes.
  container->set(ui::sidebarSectionProvider, SidebarSection::chats);
  screen->newChatButton()->click();
  window.nav().pop();
  // Gives a late follow-up time to run, since otherwise the depth could be read before a wrongly
  // opened page appeared.
  test::drainEvents();
  EXPECT_EQ(window.nav().depth(), 1);
  EXPECT_EQ(container->read(ui::sidebarSectionProvider), SidebarSection::chats);
}

// Clicking a checked button that can be toggled would normally uncheck it, leaving no chip
// selected. The filter, the checked state and the style must all stay as they were.
TEST_F(ChatListScreenTest, ClickingTheSelectedChipAgainKeepsItSelected) {
  holder->publish(
      {false, {entry("d1", false, "Dora", true), entry("d2", false, "Eli", false)}, std::nullopt});
  TestWindow window;
  auto* screen = open(window, SidebarSection::chats);
  struct Row {
    ChatListFilter filter;
    const char* chip;
    const char* other;
    int tiles;
  };
  const Row rows[] = {{ChatListFilter::all, "chatList.filterAll", "chatList.filterUnread", 2},
                      {ChatListFilter::unread, "chatList.filterUnread", "chatList.filterAll", 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.chip);
    // Sets the filter directly, so that already the first click of the inner loop lands on a
    // selected chip.
    container->set(ui::chatListFilterProvider, row.filter);
    QApplication::processEvents();
    for (int click = 1; click <= 2; ++click) {
      SCOPED_TRACE(click);
      QTest::mouseClick(screen->findChild<QPushButton*>(row.chip), Qt::LeftButton);
      QApplication::processEvents();
      // Both chips are fetched after the click, in case the click rebuilt the bar.
      auto* chip = screen->findChild<QPushButton*>(row.chip);
      auto* other = screen->findChild<QPushButton*>(row.other);
      ASSERT_NE(chip, nullptr);
      ASSERT_NE(other, nullptr);
      EXPECT_EQ(container->read(ui::chatListFilterProvider), row.filter);
      EXPECT_TRUE(chip->isChecked());
      EXPECT_EQ(chip->property("buttonStyle").toString(), "filled");
      EXPECT_FALSE(other->isChecked());
      EXPECT_EQ(other->property("buttonStyle").toString(), "outlined");
      EXPECT_EQ(screen->findChildren<QLabel*>("chatList.tileTitle").size(), row.tiles);
    }
  }
  window.shoot("chat_list_unread_chip_clicked_twice.png");
}

// A wheel or touchpad scroll over the list: positive `up` scrolls towards the top. Sent to the
// list's viewport, where a real one arrives from the tile under the pointer (the application
// passes only real wheel events on to the parents).
void wheel(ChatListScreen* screen, int up, Qt::ScrollPhase phase = Qt::NoScrollPhase) {
  auto* list = screen->findChild<QScrollArea*>("chatList.list");
  // A failure here ends just this helper, not the test that called it.
  ASSERT_NE(list, nullptr);
  QWidget* viewport = list->viewport();
  const QPointF at = QRectF(viewport->rect()).center();
  // The pixel delta is left empty and `up` goes in as the angle delta, in which one notch of a
  // common mouse wheel is 120.
  QWheelEvent event(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, up), Qt::NoButton,
                    Qt::NoModifier, phase, false);
  // Delivered before the call returns, so a test can read the load count right after it.
  QApplication::sendEvent(viewport, &event);
}

std::vector<ChatListEntry> directChats(int count) {
  std::vector<ChatListEntry> chats;
  for (int i = 0; i < count; ++i) {
    chats.push_back(entry("d" + std::to_string(i), false, "D", false));
  }
  return chats;
}

// The steps build on each other: each starts from the state of the wheel or gesture that the step
// before has left.
TEST_F(ChatListScreenTest, ScrollingUpAtTheTopOfTheListRefreshesOncePerPull) {
  holder->publish({false, directChats(2), std::nullopt});
  TestWindow window;
  auto* screen = open(window, SidebarSection::chats);
  // The screen's opening load is already counted, so refreshes are measured from here.
  const int before = screen->loadsStarted();
  auto refreshes = [&] { return screen->loadsStarted() - before; };

  // A mouse wheel: half a notch is not enough, the second half pulls; the turning wheel pulls
  // once.
  wheel(screen, 60);
  // Movements add up: 60 alone stays below the threshold, 60 + 60 = 120 reaches it.
  EXPECT_EQ(refreshes(), 0) << "below the threshold";
  wheel(screen, 60);
  EXPECT_EQ(refreshes(), 1);
  EXPECT_TRUE(screen->pullRefreshRunning());
  for (int i = 0; i < 3; ++i) wheel(screen, 120);
  EXPECT_EQ(refreshes(), 1);
  // With the refresh over, just the pause since the last turn can still hold back the next pull.
  ASSERT_TRUE(waitUntil([&] { return !screen->pullRefreshRunning(); }));
  // At rest for a moment, the wheel pulls again.
  QTest::qWait(ChatListScreen::kPullPauseMs + 200);
  wheel(screen, 120);
  EXPECT_EQ(refreshes(), 2);

  // A touchpad: a new gesture while that refresh runs does not start another.
  ASSERT_TRUE(screen->pullRefreshRunning());
  wheel(screen, 0, Qt::ScrollEnd);
  wheel(screen, 0, Qt::ScrollBegin);
  // Far more than a pull needs, so the running refresh is the one thing that can stop it. No event
  // loop runs between these calls, so that refresh cannot end in the meantime.
  wheel(screen, 240, Qt::ScrollUpdate);
  EXPECT_EQ(refreshes(), 2) << "not while a refresh runs";
  ASSERT_TRUE(waitUntil([&] { return !screen->pullRefreshRunning(); }));
  wheel(screen, 0, Qt::ScrollEnd);
  wheel(screen, 0, Qt::ScrollBegin);
  // There was no pause this time: for a touchpad the end of one gesture and the beginning of the
  // next take the place of the wheel's moment of rest.
  wheel(screen, 120, Qt::ScrollUpdate);
  EXPECT_EQ(refreshes(), 3) << "the fingers were lifted";
  ASSERT_TRUE(waitUntil([&] { return !screen->pullRefreshRunning(); }));
  wheel(screen, 120, Qt::ScrollUpdate);
  wheel(screen, 120, Qt::ScrollMomentum);
  EXPECT_EQ(refreshes(), 3) << "the same gesture, still down, and its glide do not pull again";
}

// The wait between the parts ends the turn before it, so that each part is judged on its own
// movement.
TEST_F(ChatListScreenTest, ScrollingUpBelowTheTopOrDownwardsDoesNotRefresh) {
  holder->publish({false, directChats(40), std::nullopt});
  TestWindow window;
  auto* screen = open(window, SidebarSection::chats);
  auto* list = screen->findChild<QScrollArea*>("chatList.list");
  ASSERT_NE(list, nullptr);
  QScrollBar* bar = list->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0) << "the list must be longer than the window";
  const int before = screen->loadsStarted();

  bar->setValue(bar->maximum());
  // Three notches, enough for a pull at the top, but here the list has room to scroll.
  wheel(screen, 360);
  EXPECT_LT(bar->value(), bar->maximum()) << "the list scrolled instead";
  EXPECT_EQ(screen->loadsStarted(), before);

  // Scrolling up into the top and on, in one go, is no pull either.
  QTest::qWait(ChatListScreen::kPullPauseMs + 200);
  // Starts one small step below the top, so the list arrives there early in the turn and the
  // remaining notches push on against the end.
  bar->setValue(bar->singleStep());
  for (int i = 0; i < 4; ++i) wheel(screen, 120);
  EXPECT_EQ(bar->value(), bar->minimum());
  EXPECT_EQ(screen->loadsStarted(), before);

  QTest::qWait(ChatListScreen::kPullPauseMs + 200);
  for (int i = 0; i < 3; ++i) {
    // Each notch moves the list down, so it is put back to the top for the next one.
    bar->setValue(bar->minimum());
    wheel(screen, -120);
  }
  EXPECT_EQ(screen->loadsStarted(), before) << "downwards at the top";
  EXPECT_FALSE(screen->pullRefreshRunning());

  // Once at rest at the top, the same long list pulls.
  QTest::qWait(ChatListScreen::kPullPauseMs + 200);
  bar->setValue(bar->minimum());
  // The same single notch that pulls on the short list, which shows that the length of the list is
  // no obstacle.
  wheel(screen, 120);
  EXPECT_EQ(screen->loadsStarted(), before + 1);
}

// A message for a chat in view while the list is scrolled half-way: the list stays where the
// user left it, the chat's row shows the message at the top, and the rows around it are the same
// widgets as before (changed in place, not built anew).
TEST_F(ChatListScreenTest, AMessageForAChatInViewKeepsTheScrollPositionAndUpdatesItsRow) {
  std::vector<ChatListEntry> chats;
  for (int i = 0; i < 40; ++i) {
    chats.push_back(entry("d" + std::to_string(i), false, "Kontakt " + std::to_string(i), false,
                          ChatPreviewKind::plain, "Alt " + std::to_string(i), "08:00"));
  }
  holder->publish({false, chats, std::nullopt});
  TestWindow window;
  auto* screen = open(window, SidebarSection::chats);
  QApplication::processEvents();
  auto* list = screen->findChild<QScrollArea*>("chatList.list");
  ASSERT_NE(list, nullptr);
  QScrollBar* bar = list->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  bar->setValue(bar->maximum() / 2);
  const int position = bar->value();

  // The tiles in view, top to bottom.
  auto tilesInView = [&] {
    // Follows the order of the published chats and not that of the widget tree, because rows
    // changed in place may keep their old place among the children.
    std::vector<QWidget*> shown;
    const QRect view(QPoint(0, 0), list->viewport()->size());
    for (const ChatListEntry& e : container->read(ui::chatListProvider).chats) {
      auto* tile = screen->findChild<QWidget*>(QString::fromStdString("chatList.tile." + e.chatId()));
      if (!tile || !tile->isVisible()) continue;
      const QRect r(tile->mapTo(list->viewport(), QPoint(0, 0)), tile->size());
      // A tile that is just partly in view counts too.
      if (view.intersects(r)) shown.push_back(tile);
    }
    return shown;
  };
  const std::vector<QWidget*> before = tilesInView();
  ASSERT_GE(before.size(), 3u);
  // The second tile in view, so that it has a neighbour on either side; hence the minimum of three
  // above.
  QWidget* target = before[1];
  // Cuts the fixed start off the object name: "chatList.tile.d17" gives "d17".
  const std::string targetId = target->objectName().toStdString().substr(strlen("chatList.tile."));
  window.shoot("chat_list_half_way_before.png");

  // The message makes the chat unread and newest: it sorts first.
  std::vector<ChatListEntry> next{entry(targetId, false, "Kontakt", true, ChatPreviewKind::plain,
                                        "Neue Nachricht", "09:41")};
  // The others follow in their old order, so there are still 40 chats and just one has moved.
  for (const ChatListEntry& e : chats) {
    if (e.chatId() != targetId) next.push_back(e);
  }
  holder->publish({false, next, std::nullopt});
  QApplication::processEvents();

  EXPECT_EQ(screen->currentView(), "list");
  EXPECT_EQ(list, screen->findChild<QScrollArea*>("chatList.list")) << "the same list";
  // With rows of equal height, the target's move to the front pushes those above it down by one
  // row and leaves those below it in place. The scroll value can therefore stay as it is.
  EXPECT_EQ(bar->value(), position) << "the list stays where the user left it";
  auto* updated =
      screen->findChild<QWidget*>(QString::fromStdString("chatList.tile." + targetId));
  ASSERT_NE(updated, nullptr);
  auto* subtitle = updated->findChild<QLabel*>("chatList.tileSubtitle");
  ASSERT_NE(subtitle, nullptr);
  EXPECT_EQ(subtitle->text(), "Neue Nachricht");
  EXPECT_NE(updated->findChild<QWidget*>("chatList.unreadDot"), nullptr);
  // Still 40, so the moved chat has not left a second row behind.
  EXPECT_EQ(screen->findChildren<QLabel*>("chatList.tileTitle").size(), 40);
  // The other rows in view are the widgets they were.
  const std::vector<QWidget*> after = tilesInView();
  // The same pointers must turn up again, which shows that the rows were kept. The target has
  // moved out of view, and the last tile is exempt because it lies at the lower edge.
  for (QWidget* tile : before) {
    if (tile == target) continue;
    EXPECT_TRUE(std::find(after.begin(), after.end(), tile) != after.end() ||
                tile == before.back())
        << tile->objectName().toStdString();
  }
  window.shoot("chat_list_half_way_after.png");

  // Back to the top, the updated row comes first.
  bar->setValue(0);
  QApplication::processEvents();
  ASSERT_TRUE(updated->isVisible());
  // Measured within the scrolled content, so the scroll position has no part in the comparison.
  const int top = updated->mapTo(list->widget(), QPoint(0, 0)).y();
  // The escaped dot after "tile" keeps out the labels inside a tile, such as "chatList.tileTitle".
  for (auto* tile : screen->findChildren<QWidget*>(QRegularExpression("^chatList\\.tile\\."))) {
    if (tile != updated && tile->isVisible())
      EXPECT_GT(tile->mapTo(list->widget(), QPoint(0, 0)).y(), top);
  }
  window.shoot("chat_list_half_way_top.png");
}

// Takes connections and answers none until released, when it drops them and refuses new ones:
// a chat list reload that the test holds open.
class HeldServer {
 public:
  // No port is given, so the system picks a free one and runs do not collide.
  HeldServer() {
    EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost));
    // One signal may stand for several waiting connections, so all of them are taken.
    QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = m_server.nextPendingConnection()) m_sockets.emplace_back(socket);
    });
  }
  // The address says https, but nobody here answers the handshake, so a request stays pending
  // until `release`.
  std::string baseUrl() const {
    return "https://127.0.0.1:" + std::to_string(m_server.serverPort());
  }
  bool holding() const { return !m_sockets.empty(); }
  // Closes the listener first, so that a client that tries again after its connection was dropped
  // is refused and not held once more.
  void release() {
    m_server.close();
    for (QPointer<QTcpSocket>& socket : m_sockets) {
      if (socket) socket->abort();
    }
    m_sockets.clear();
  }

 private:
  QTcpServer m_server;
  // The sockets belong to the server that accepted them; these pointers just watch them and turn
  // null if one is deleted earlier.
  std::vector<QPointer<QTcpSocket>> m_sockets;
};

// The list screen that started the flow is deleted while its reload is still held, so opening the
// new chat must not depend on it. If the home screen has gone as well by then, nothing may open.
TEST(ChatListHomeTest, ANewGroupFromTheChatsSectionOpensAfterTheHomeScreenReplacedTheList) {
  struct Row {
    const char* name;
    bool signOutDuringTheReload;
  };
  for (const Row row : {Row{"still at home", false}, Row{"signed out meanwhile", true}}) {
    SCOPED_TRACE(row.name);
    // Declared first and new for each row, so it outlives the client and the screens that have
    // requests waiting on it.
    HeldServer server;
    auto api = std::make_shared<ApiService>(std::make_shared<InMemoryTokenStore>());
    api->updateBaseUrl(server.baseUrl());
    ui::ProviderContainer side;
    auto chats = std::make_shared<PublishedChatList>(std::make_shared<ChatService>(api), side);
    test::HomeFixture f({ui::chatListProvider.overrideWithValue(chats)});
    ui::Navigator nav;
    ui::LocalizationScope::apply(&nav, "en");
    nav.resize(900, 700);
    nav.setFirstRoute(ui::createHomeScreen(*f.container));
    nav.show();
    QApplication::processEvents();

    // This pointer turns null when the screen is deleted, which is how the test sees that the home
    // screen has replaced it.
    QPointer<ChatListScreen> list =
        dynamic_cast<ChatListScreen*>(nav.findChild<QWidget*>("chatListScreen"));
    ASSERT_FALSE(list.isNull());
    list->newChatButton()->click();
    ASSERT_EQ(nav.depth(), 2);
    ChatData created;
    created.id = "g7";
    created.type = ChatType::group;
    created.name = "chor";
    created.displayName = "Chor";
    nav.pop(QVariant::fromValue(created));
    // The reload is held; meanwhile the home screen has put the groups' list in place (the
    // deletion it queued runs as an event loop would run it).
    ASSERT_TRUE(waitUntil([&] {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      return list.isNull();
    }));
    // Shows that a request really is waiting at this point; otherwise the list could have been
    // replaced after the reload and not during it.
    ASSERT_TRUE(server.holding());
    EXPECT_EQ(f.container->read(ui::sidebarSectionProvider), SidebarSection::groups);
    EXPECT_EQ(nav.depth(), 1);
    // Published while the reload is held: the flow finds the group's name here, and the failing
    // load leaves the entry in place. The error is empty, so the wait below sees a fresh one.
    chats->publish({false, {entry("g7", true, "Chor am Montag", false)}, std::nullopt});
    // Takes the home screen away under the waiting flow, as signing out would.
    if (row.signOutDuringTheReload) nav.replaceFirstRoute(new QWidget);
    server.release();

    if (row.signOutDuringTheReload) {
      // The held loads fail once released; the flow has then run to its end.
      ASSERT_TRUE(
          waitUntil([&] { return f.container->read(ui::chatListProvider).error.has_value(); }));
      test::drainEvents(50);
      EXPECT_EQ(nav.depth(), 1);
      // The depth alone would miss a chat view placed elsewhere, so all widgets below the
      // navigator are searched.
      const auto widgets = nav.findChildren<QWidget*>();
      EXPECT_TRUE(std::none_of(widgets.begin(), widgets.end(), [](QWidget* w) {
        return dynamic_cast<ui::ChatDetailScreen*>(w) != nullptr;
      }));
    } else {
      ASSERT_TRUE(waitUntil([&] { return nav.depth() == 2; }));
      auto* view = dynamic_cast<ui::ChatDetailScreen*>(nav.top());
      ASSERT_NE(view, nullptr);
      EXPECT_EQ(view->state()->chatId(), "g7");
      EXPECT_TRUE(view->state()->isGroup());
      EXPECT_EQ(view->state()->displayChatName(), "Chor am Montag");
      nav.pop();
    }
    // Runs the queued deletions while the fixture and its container still exist, then does the
    // same for the remaining first page.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    nav.setFirstRoute(new QWidget);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

TEST(QrCodeViewTest, EncodesSafetyNumbersAndShortTexts) {
  // A version 1 symbol holds at most 41 digits, so 60 need version 2, whose side is 17 + 4 * 2 =
  // 25 modules. That works when they are encoded as digits; as bytes they would need a larger
  // symbol.
  const std::string digits(60, '7');
  const auto modules = ui::QrCodeView::qrModules(QString::fromStdString(digits));
  ASSERT_EQ(modules.size(), 25u);  // version 2
  // The three finder patterns: dark corners with a light ring inside.
  for (auto [x, y] : {std::pair{0, 0}, {18, 0}, {0, 18}}) {
    EXPECT_TRUE(modules[y][x]);
    EXPECT_FALSE(modules[y + 1][x + 1]);
    EXPECT_TRUE(modules[y + 3][x + 3]);
  }
  EXPECT_EQ(ui::QrCodeView::qrModules("hello").size(), 21u);
  // A text too long to encode gives an empty result, not a shortened code.
  EXPECT_TRUE(ui::QrCodeView::qrModules(QString(400, 'x')).empty());
}

TEST(SafetyNumberScreenTest, DeviceLabels) {
  ui::ProviderContainer container;
  ui::SafetyNumberScreen screen(container, "peer", "Bob");
  // Eight characters are shown whole; a longer id is cut to its first eight, followed by an
  // ellipsis.
  EXPECT_EQ(screen.labelFor("abcdefgh"), "abcdefgh");
  EXPECT_EQ(screen.labelFor("0123456789abcdef0123456789abcdef0123"), QString("01234567\u2026"));
}

}  // namespace
}  // namespace varnel
