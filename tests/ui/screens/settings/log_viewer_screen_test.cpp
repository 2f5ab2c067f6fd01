// The log viewer: the socket address from the base URL's scheme, the reading of server frames,
// the copy of the process log (each event once, also past the log's 500), filters and clearing,
// and the administrator's live server log against the in-process test server.
#include "ui/screens/settings/log_viewer_screen.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <functional>

#include "core/log_service.h"
#include "server/api_service.h"
#include "ui/screens/screens.h"
#include "ui/screens/settings/text_size_card.h"
#include "ui/screens/widget_test_helpers.h"
#include "ui/widgets/current_theme.h"
#include "ui/server_ui_fixture.h"

namespace varnel::ui {
namespace {

using Level = LogViewerScreen::Level;
using test::waitUntil;

TEST(LogViewerUrlTest, OnlyTheSchemeChanges) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://h/x", "wss://h/x/api/v1/admin/logs/ws"},
      {"https://h/x/", "wss://h/x/api/v1/admin/logs/ws"},
      {"http://h", "ws://h/api/v1/admin/logs/ws"},
      {"https://127.0.0.1:8443", "wss://127.0.0.1:8443/api/v1/admin/logs/ws"},
      // A text replacement would turn these hosts and paths into something else.
      {"https://httpbin.example", "wss://httpbin.example/api/v1/admin/logs/ws"},
      {"https://api.example/http/v2", "wss://api.example/http/v2/api/v1/admin/logs/ws"},
      {"HTTPS://shout.example", "wss://shout.example/api/v1/admin/logs/ws"},
  };
  for (const auto& [base, expected] : cases) {
    EXPECT_EQ(LogViewerScreen::serverLogUrl(base).toString().toStdString(), expected) << base;
  }
  for (const char* bad : {"", "ftp://h", "h/x", "https://"}) {
    EXPECT_FALSE(LogViewerScreen::serverLogUrl(bad).isValid()) << bad;
  }
}

TEST(LogViewerFrameTest, FramesBecomeServerEntries) {
  struct Case {
    const char* frame;
    Level level;
    const char* message;
  };
  const Case cases[] = {
      {R"({"level":"WARN","message":"disk low","time":"2026-01-01T00:00:00Z"})", Level::warning,
       "disk low"},
      {R"({"level":"dbg","message":"m"})", Level::debug, "m"},
      {R"({"level":"Err","message":"m"})", Level::error, "m"},
      {R"({"level":"trace","message":"m"})", Level::verbose, "m"},
      {R"({"level":"verbose","message":"m"})", Level::verbose, "m"},
      {R"({"level":"warning","message":"m"})", Level::warning, "m"},
      {R"({"level":"notice","message":"m"})", Level::info, "m"},
      {R"({"message":"no level"})", Level::info, "no level"},
      {R"({"level":"error"})", Level::error, R"({"level":"error"})"},
      {"plain line of text", Level::debug, "plain line of text"},
      {R"({"level":3,"message":"m"})", Level::debug, R"({"level":3,"message":"m"})"},
      {R"({"level":"info","message":{"nested":true}})", Level::debug,
       R"({"level":"info","message":{"nested":true}})"},
      {R"({"level":"info","time":5})", Level::debug, R"({"level":"info","time":5})"},
      {R"(["level","error"])", Level::debug, R"(["level","error"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    const auto e = LogViewerScreen::parseServerFrame(QString::fromUtf8(c.frame));
    EXPECT_TRUE(e.isServer);
    EXPECT_EQ(e.level, c.level);
    EXPECT_EQ(e.message.toStdString(), c.message);
  }
  // Deep nesting is refused by the decoder and shown raw.
  const QString deep = QString(5000, '[') + QString(5000, ']');
  EXPECT_EQ(LogViewerScreen::parseServerFrame(deep).level, Level::debug);
}

class LogViewerTest : public test::ServerUiTest {
 protected:
  void SetUp() override {
    ServerUiTest::SetUp();
    LogService::instance().clear();
  }
  LogViewerScreen* open(const char* language = "en", bool dark = false) {
    auto* screen = static_cast<LogViewerScreen*>(createLogViewerScreen(*container));
    show(screen, language, dark, {900, 640});
    return screen;
  }
  static std::vector<std::string> messages(const LogViewerScreen& s) {
    std::vector<std::string> out;
    for (const auto& e : s.visibleEntries()) out.push_back(e.message.toStdString());
    return out;
  }
  static bool mentions(const LogViewerScreen::LogEntry& e, const char* text) {
    return e.message.contains(QString::fromUtf8(text));
  }
};

TEST_F(LogViewerTest, FiltersByLevelAndClears) {
  signIn("user@example.org");
  LogService& log = LogService::instance();
  log.i("[Test] first info");
  log.w("[Test] a warning");
  LogViewerScreen* screen = open();
  EXPECT_FALSE(screen->isAdmin());
  EXPECT_EQ(screen->linkButton(), nullptr);
  EXPECT_FALSE(screen->strip()->isVisible());
  ASSERT_EQ(screen->entries().size(), 2u);
  EXPECT_TRUE(mentions(screen->entries()[0], "first info"));
  EXPECT_FALSE(screen->entries()[0].isServer);
  // The printed frame lines, without the console's colour codes.
  EXPECT_FALSE(screen->entries()[0].message.contains(QChar(0x1b)));
  EXPECT_GE(screen->entries()[0].message.count('\n'), 4);
  EXPECT_TRUE(screen->chip(std::nullopt)->isChecked());

  screen->chip(Level::warning)->click();
  EXPECT_TRUE(screen->chip(Level::warning)->isChecked());
  EXPECT_FALSE(screen->chip(std::nullopt)->isChecked());
  ASSERT_EQ(screen->visibleEntries().size(), 1u);
  EXPECT_EQ(screen->visibleEntries()[0].level, Level::warning);
  EXPECT_EQ(screen->rowMessages().size(), 1u);
  // A new info event joins the list but stays hidden; clicking the selected chip keeps it.
  log.i("[Test] second info");
  screen->copyNewEvents();
  EXPECT_EQ(screen->entries().size(), 3u);
  EXPECT_EQ(screen->visibleEntries().size(), 1u);
  screen->chip(Level::warning)->click();
  EXPECT_TRUE(screen->chip(Level::warning)->isChecked());

  screen->chip(Level::error)->click();
  EXPECT_TRUE(screen->visibleEntries().empty());
  EXPECT_TRUE(screen->emptyView()->isVisible());
  EXPECT_TRUE(screen->clearButton()->isEnabled());  // hidden entries exist
  const auto emptyTitle = screen->emptyView()->findChildren<QLabel*>();
  ASSERT_FALSE(emptyTitle.isEmpty());

  screen->clearButton()->click();
  EXPECT_TRUE(screen->entries().empty());
  EXPECT_TRUE(log.logs().empty());
  EXPECT_FALSE(screen->clearButton()->isEnabled());
  screen->chip(std::nullopt)->click();
  log.e("[Test] after clearing");
  screen->copyNewEvents();
  ASSERT_EQ(screen->entries().size(), 1u);
  EXPECT_TRUE(mentions(screen->entries()[0], "after clearing"));
  EXPECT_EQ(screen->entries()[0].level, Level::error);
}

TEST_F(LogViewerTest, RowsAndStripFollowTheTextScale) {
  signIn("admin@example.org", true, [](testserver::User& u) {
    u.profileData = OrderedJson{{"role", "admin"}};
  });
  LogService::instance().i("[Test] scaled");
  LogViewerScreen* screen = open();
  const auto pixels = [](QWidget* w) {
    w->ensurePolished();
    return w->font().pixelSize();
  };
  struct Case {
    double scale;
    int message, badge, strip;
  };
  for (const Case& c : {Case{1.0, 12, 11, 13}, Case{1.3, 16, 14, 17}}) {
    SCOPED_TRACE(c.scale);
    container->set(textScaleProvider, c.scale);
    const std::vector<QLabel*> rows = screen->rowMessages();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(pixels(rows[0]), c.message);
    EXPECT_EQ(pixels(rows[0]->parentWidget()->findChild<QLabel*>("badge")), c.badge);
    EXPECT_EQ(pixels(screen->strip()), c.strip);
  }
  test::drainEvents();
  test::saveShot(*nav, "profile", "log_viewer_admin_scale130.png");
}

// A message longer than its row is wide wraps, and the row grows with its lines: none of them
// runs out of the row's frame or past the window, also at the largest text size.
TEST_F(LogViewerTest, AWrappedMessageStaysInsideItsRow) {
  signIn("admin@example.org", true, [](testserver::User& u) {
    u.profileData = OrderedJson{{"role", "admin"}};
  });
  std::string words = "[Test]";
  for (int i = 0; i < 60; ++i) words += " Wort" + std::to_string(i);
  LogService::instance().i(words);
  LogViewerScreen* screen = open();
  nav->resize(420, 640);
  for (const double scale : {1.0, 1.3}) {
    SCOPED_TRACE(scale);
    container->set(textScaleProvider, scale);
    test::drainEvents();
    const std::vector<QLabel*> rows = screen->rowMessages();
    ASSERT_EQ(rows.size(), 1u);
    QLabel* message = rows[0];
    EXPECT_GT(message->height(), 3 * message->fontMetrics().lineSpacing());
    EXPECT_GE(message->height(), message->heightForWidth(message->width()));
    EXPECT_TRUE(message->parentWidget()->rect().contains(message->geometry()));
    // Not held wider than the window by the console's box around the entry.
    const QRect onWindow(message->mapTo(nav.get(), QPoint(0, 0)), message->size());
    EXPECT_LE(onWindow.right(), nav->width());
    const QString shown = test::renderedText(message);
    EXPECT_TRUE(shown.contains("\n[Test] Wort0 ")) << shown.toStdString();
    EXPECT_FALSE(shown.contains(QChar(0x2500)) || shown.contains(QChar(0x2502)))
        << shown.toStdString();
  }
  test::saveShot(*nav, "profile", "log_viewer_wrapped_scale130.png");
}

// The filter chips take their text size from the window, which the root scales with the text
// size setting: the bar above the list grows with them and never cuts them off, also when the
// chips overflow a narrow window and the bar scrolls sideways.
TEST_F(LogViewerTest, TheFilterBarHoldsTheWholeChipsAtEveryTextSize) {
  signIn("user@example.org");
  LogService::instance().i("[Test] chips");
  LogViewerScreen* screen = open();
  auto* bar = screen->findChild<QScrollArea*>("logViewerScreen.filters");
  ASSERT_NE(bar, nullptr);
  const QFont baseFont = nav->font();
  // What the root does for a text scale: the window's font and the style sheet's button size.
  const auto applyScale = [&](double scale) {
    container->set(textScaleProvider, scale);
    QFont f = baseFont;
    if (f.pointSizeF() > 0) {
      f.setPointSizeF(f.pointSizeF() * scale);
    } else {
      f.setPixelSize(std::max(1, static_cast<int>(f.pixelSize() * scale + 0.5)));
    }
    nav->setFont(f);
    ThemeData theme = currentTheme(*container);
    theme.elevatedButton.label.size = std::round(theme.elevatedButton.label.size * scale);
    nav->setStyleSheet(QString());
    applyTheme(*nav, theme);
    test::drainEvents();
  };
  for (const int width : {900, 360}) {
    nav->resize(width, 640);
    for (const double scale : TextSizeCard::kScales) {
      SCOPED_TRACE(testing::Message() << "width " << width << ", scale " << scale);
      applyScale(scale);
      const QRect shown = bar->viewport()->rect();
      for (const std::optional<Level> level :
           {std::optional<Level>(), std::optional<Level>(Level::verbose),
            std::optional<Level>(Level::error)}) {
        QPushButton* chip = screen->chip(level);
        const QRect at(chip->mapTo(bar->viewport(), QPoint(0, 0)), chip->size());
        EXPECT_GE(at.height(), chip->sizeHint().height()) << chip->text().toStdString();
        EXPECT_GE(at.top(), shown.top()) << chip->text().toStdString();
        EXPECT_LE(at.bottom(), shown.bottom()) << chip->text().toStdString();
      }
    }
    test::saveShot(*nav, "profile",
                   QString("log_viewer_chips_scale130_%1.png").arg(width));
  }
  applyScale(1.0);
}

TEST_F(LogViewerTest, EveryEventIsCopiedOnceAlsoPastTheLogsCapacity) {
  signIn("user@example.org");
  LogService& log = LogService::instance();
  for (int i = 0; i < 450; ++i) log.d("[Test] early " + std::to_string(i));
  LogViewerScreen* screen = open();
  EXPECT_EQ(screen->entries().size(), 450u);
  // The log now drops its oldest for each new one; the list still takes each new event once.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 200; ++i) log.i("[Test] late " + std::to_string(round * 200 + i));
    screen->copyNewEvents();
    screen->copyNewEvents();
  }
  ASSERT_EQ(screen->entries().size(), 1050u);
  for (int i = 0; i < 600; ++i) {
    ASSERT_TRUE(
        mentions(screen->entries()[450 + i], ("late " + std::to_string(i) + "\n").c_str()) ||
        mentions(screen->entries()[450 + i], ("late " + std::to_string(i) + " ").c_str()))
        << i;
  }
  // Identical messages are told apart by their time.
  log.i("[Test] same");
  log.i("[Test] same");
  screen->copyNewEvents();
  EXPECT_EQ(screen->entries().size(), 1052u);
}

TEST_F(LogViewerTest, AtTheListsLimitANewEntryDropsOnlyTheOldestRow) {
  signIn("user@example.org");
  LogService& log = LogService::instance();
  LogViewerScreen* screen = open();
  const size_t limit = LogViewerScreen::kMaxEntries;
  while (screen->entries().size() < limit) {
    for (int i = 0; i < 400 && screen->entries().size() + i < limit; ++i) log.i("[Test] fill");
    screen->copyNewEvents();
  }
  ASSERT_EQ(screen->entries().size(), limit);
  ASSERT_EQ(screen->rowMessages().size(), limit);
  const std::vector<QLabel*> before = screen->rowMessages();

  log.w("[Test] one past the limit");
  screen->copyNewEvents();
  ASSERT_EQ(screen->entries().size(), limit);
  const std::vector<QLabel*> after = screen->rowMessages();
  ASSERT_EQ(after.size(), limit);
  // The rows that stay are the ones already shown, in their order; the new one is last.
  EXPECT_TRUE(std::equal(before.begin() + 1, before.end(), after.begin()));
  EXPECT_TRUE(after.back()->property("plainText").toString().contains("one past the limit"));

  // With a filter, an entry past the limit that the filter hides drops no shown row.
  screen->setFilter(Level::warning);
  ASSERT_EQ(screen->rowMessages().size(), 1u);
  log.i("[Test] hidden info");
  screen->copyNewEvents();
  EXPECT_EQ(screen->rowMessages().size(), 1u);
  EXPECT_EQ(screen->visibleEntries().size(), 1u);
}

TEST_F(LogViewerTest, AdministratorStreamsServerFramesIntoTheList) {
  signIn("admin@example.org", true, [](testserver::User& u) {
    u.profileData = OrderedJson{{"role", "admin"}};
  });
  LogService::instance().i("[Test] client side");
  LogViewerScreen* screen = open("de");
  ASSERT_TRUE(screen->isAdmin());
  ASSERT_NE(screen->linkButton(), nullptr);
  EXPECT_TRUE(screen->strip()->isVisible());
  EXPECT_EQ(screen->strip()->text(),
            QString::fromUtf8("🔌 Server-Logs getrennt – tippe auf Link-Icon zum Verbinden"));
  EXPECT_EQ(screen->linkButton()->toolTip(), "Server-Logs verbinden");

  screen->linkButton()->click();
  ASSERT_TRUE(waitUntil([&] { return screen->isConnected(); }));
  ASSERT_TRUE(waitUntil([&] { return m_server->adminLogs().listeners() == 1; }));
  EXPECT_EQ(screen->strip()->text(), QString::fromUtf8("🔗 Server-Logs verbunden"));
  EXPECT_EQ(screen->linkButton()->toolTip(), "Server-Logs trennen");

  EXPECT_EQ(m_server->adminLogs().push(
                R"({"level":"warn","message":"Speicher knapp","time":"2026-12-16T13:00:00Z"})"),
            1);
  m_server->adminLogs().push("raw line from the server");
  m_server->adminLogs().push(R"({"level":"error","message":"Datenbank weg"})");
  // A binary frame is no JSON text: shown raw, as a debug entry.
  m_server->adminLogs().pushBinary(QByteArray(R"({"level":"error","message":"bin"})"));
  ASSERT_TRUE(waitUntil([&] {
    return std::count_if(screen->entries().begin(), screen->entries().end(),
                         [](const auto& e) { return e.isServer; }) == 4;
  }));
  LogService::instance().e("[Test] client error");
  screen->copyNewEvents();
  std::vector<LogViewerScreen::LogEntry> server;
  for (const auto& e : screen->entries()) {
    if (e.isServer) server.push_back(e);
  }
  EXPECT_EQ(server[0].level, Level::warning);
  EXPECT_EQ(server[0].message, QString::fromUtf8("Speicher knapp"));
  EXPECT_EQ(server[1].level, Level::debug);
  EXPECT_EQ(server[1].message, "raw line from the server");
  EXPECT_EQ(server[2].level, Level::error);
  EXPECT_EQ(server[3].level, Level::debug);
  EXPECT_EQ(server[3].message, R"({"level":"error","message":"bin"})");
  EXPECT_TRUE(screen->entries().back().message.contains("client error"));
  EXPECT_FALSE(screen->entries().back().isServer);
  screen->chip(Level::error)->click();
  EXPECT_EQ(screen->visibleEntries().size(), 2u);
  screen->chip(std::nullopt)->click();
  test::drainEvents();
  test::saveShot(*nav, "profile", "log_viewer_admin_light.png");
  retheme(true);
  test::saveShot(*nav, "profile", "log_viewer_admin_dark.png");

  // The server closing turns the flag off; no automatic reconnection.
  m_server->adminLogs().closeAll();
  ASSERT_TRUE(waitUntil([&] { return !screen->isConnected(); }));
  EXPECT_EQ(screen->linkButton()->toolTip(), "Server-Logs verbinden");

  // Connect again, then leave the screen: the connection closes.
  screen->linkButton()->click();
  ASSERT_TRUE(waitUntil([&] { return m_server->adminLogs().listeners() == 1; }));
  screen->linkButton()->click();  // disconnect
  EXPECT_FALSE(screen->isConnected());
  ASSERT_TRUE(waitUntil([&] { return m_server->adminLogs().listeners() == 0; }));
  screen->linkButton()->click();
  ASSERT_TRUE(waitUntil([&] { return m_server->adminLogs().listeners() == 1; }));
  nav->setFirstRoute(new QWidget);
  EXPECT_TRUE(waitUntil([&] { return m_server->adminLogs().listeners() == 0; }));
}

// A server line is shown and copied as the characters it holds: markup in it stays text, and its
// blanks and line breaks survive the copy.
TEST_F(LogViewerTest, ARowShowsAndCopiesItsMessageAsItCame) {
  signIn("admin@example.org", true, [](testserver::User& u) {
    u.profileData = OrderedJson{{"role", "admin"}};
  });
  LogViewerScreen* screen = open("en");
  screen->linkButton()->click();
  ASSERT_TRUE(waitUntil([&] { return m_server->adminLogs().listeners() == 1; }));
  const QString message = "<b>bold</b> &amp; <img src=x>\n  two  blanks";
  m_server->adminLogs().push(
      QString::fromStdString(OrderedJson{{"message", message.toStdString()}}.dump()));
  ASSERT_TRUE(waitUntil([&] { return screen->rowMessages().size() == 1; }));
  QLabel* label = screen->rowMessages().front();
  EXPECT_EQ(test::renderedText(label), message);
  label->setFocus();
  QTest::keyClick(label, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(label, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QApplication::clipboard()->text(), message);
}

// A server that takes the connection and never answers leaves the handshake hanging; the link
// button, which offers to connect all the while, gives up on it and tries again.
TEST_F(LogViewerTest, ConnectingAgainReplacesAStalledHandshake) {
  signIn("admin@example.org", true, [](testserver::User& u) {
    u.profileData = OrderedJson{{"role", "admin"}};
  });
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  std::vector<QPointer<QTcpSocket>> accepted;
  QObject::connect(&silent, &QTcpServer::newConnection, &silent, [&] {
    while (QTcpSocket* s = silent.nextPendingConnection()) accepted.emplace_back(s);
  });
  LogViewerScreen* screen = open("en");
  ASSERT_TRUE(screen->isAdmin());
  container->read(apiServiceProvider)
      ->updateBaseUrl("https://127.0.0.1:" + std::to_string(silent.serverPort()));
  const auto alive = [&](size_t i) {
    return accepted.size() > i && accepted[i] &&
           accepted[i]->state() == QAbstractSocket::ConnectedState;
  };

  screen->linkButton()->click();
  ASSERT_TRUE(waitUntil([&] { return alive(0); }));
  waitUntil([] { return false; }, 200);
  EXPECT_FALSE(screen->isConnected());
  EXPECT_EQ(screen->linkButton()->toolTip(), "Connect server logs");

  screen->linkButton()->click();
  ASSERT_TRUE(waitUntil([&] { return alive(1); }));
  EXPECT_TRUE(waitUntil([&] { return !alive(0); }));  // the first attempt was given up
  EXPECT_FALSE(screen->isConnected());
  EXPECT_EQ(accepted.size(), 2u);
}

// Counts the style changes a widget goes through.
struct StyleChanges : QObject {
  int count = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::StyleChange) ++count;
    return false;
  }
};

// Incoming entries leave the chips alone; only a change of filter restyles them.
TEST_F(LogViewerTest, NewEntriesDoNotRestyleTheFilterChips) {
  signIn("user@example.org");
  LogViewerScreen* screen = open("en");
  StyleChanges changes;
  for (auto level : {std::optional<Level>(), std::optional<Level>(Level::error)}) {
    screen->chip(level)->installEventFilter(&changes);
  }
  LogService& log = LogService::instance();
  for (int i = 0; i < 20; ++i) {
    log.i("[Test] line " + std::to_string(i));
    screen->copyNewEvents();
  }
  EXPECT_EQ(screen->entries().size(), 20u);
  EXPECT_TRUE(screen->clearButton()->isEnabled());
  EXPECT_TRUE(screen->emptyView()->isHidden());
  EXPECT_EQ(changes.count, 0);
  screen->chip(Level::error)->click();
  EXPECT_GT(changes.count, 0);
  EXPECT_TRUE(screen->chip(Level::error)->isChecked());
  EXPECT_TRUE(screen->emptyView()->isVisible());
}

// The profile claims the role, but the server does not know the account as an administrator,
// or the token is not one the server issued: either way the server closes the socket.
TEST_F(LogViewerTest, NonAdministratorsAndBadTokensAreRefusedByTheServer) {
  struct Case {
    const char* name;
    bool admin;
    std::optional<std::string> token;  // replaces the signed-in token when given
  };
  const Case cases[] = {
      {"claims the role", false, std::nullopt},
      {"foreign token", true, "not-a-token-of-this-server"},
      {"no token", true, ""},
  };
  int refusals = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    signIn(std::string(c.admin ? "admin" : "claims") + std::to_string(refusals) + "@example.org",
           c.admin, [](testserver::User& u) {
             u.profileData = OrderedJson{{"role", "admin"}};
           });
    if (c.token) {
      container->read(apiServiceProvider)
          ->tokenStore()
          .setAccessToken(c.token->empty() ? std::nullopt : c.token);
    }
    LogViewerScreen* screen = open();
    ASSERT_TRUE(screen->isAdmin());
    screen->connectServerLogs();
    ASSERT_TRUE(waitUntil([&] { return m_server->adminLogs().refusals() == refusals + 1; }));
    ++refusals;
    test::drainEvents();
    EXPECT_TRUE(waitUntil([&] { return !screen->isConnected(); }));
    EXPECT_EQ(m_server->adminLogs().listeners(), 0);
    EXPECT_EQ(m_server->adminLogs().push("secret server line"), 0);
    for (const auto& e : screen->entries()) EXPECT_FALSE(e.isServer);
  }
}

// After a copy that appended something and after every server frame the list runs to its end,
// wherever the user had scrolled and whatever the filter hides.
TEST_F(LogViewerTest, TheListRunsToItsEndAfterEachCopyAndFrame) {
  signIn("admin@example.org", true, [](testserver::User& u) {
    u.profileData = OrderedJson{{"role", "admin"}};
  });
  LogService& log = LogService::instance();
  for (int i = 0; i < 60; ++i) log.i("[Test] line " + std::to_string(i));
  LogViewerScreen* screen = open("en");
  screen->linkButton()->click();
  ASSERT_TRUE(waitUntil([&] { return m_server->adminLogs().listeners() == 1; }));
  test::drainEvents();
  QScrollBar* bar = screen->findChild<QScrollArea*>("logViewerScreen.list")->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  const auto atTheEnd = [&] { return bar->value() > 0 && bar->value() == bar->maximum(); };
  const std::function<void()> arrivals[] = {
      [&] {
        log.i("[Test] one more");
        screen->copyNewEvents();
      },
      [&] { m_server->adminLogs().push(R"({"level":"info","message":"from the server"})"); },
      [&] {
        // Hidden by the filter: the list runs to the end of what it shows all the same.
        screen->setFilter(Level::info);
        test::drainEvents();
        bar->setValue(0);
        m_server->adminLogs().push(R"({"level":"error","message":"hidden"})");
      },
  };
  int round = 0;
  for (const auto& arrive : arrivals) {
    SCOPED_TRACE(round++);
    bar->setValue(0);
    const size_t before = screen->entries().size();
    arrive();
    ASSERT_TRUE(waitUntil([&] { return screen->entries().size() == before + 1; }));
    EXPECT_TRUE(waitUntil(atTheEnd)) << bar->value() << " of " << bar->maximum();
  }
}

TEST_F(LogViewerTest, OtherRolesSeeNeitherLinkNorStrip) {
  signIn("dev@example.org", false, [](testserver::User& u) {
    u.profileData = OrderedJson{{"role", "Administrator"}};
  });
  LogService::instance().i("[Test] Some info");
  LogService::instance().w("[Test] A warning with a longer text so the frame shows");
  LogService::instance().e("[Test] An error");
  LogViewerScreen* screen = open("en");
  EXPECT_FALSE(screen->isAdmin());
  EXPECT_EQ(screen->findChild<QWidget*>("logViewerScreen.link"), nullptr);
  EXPECT_FALSE(screen->strip()->isVisible());
  test::saveShot(*nav, "profile", "log_viewer_user_light.png");
  screen->clearLogs();
  test::drainEvents();
  test::saveShot(*nav, "profile", "log_viewer_empty_light.png");
}

}  // namespace
}  // namespace varnel::ui
