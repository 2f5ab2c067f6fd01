// The call-history row's texts and durations, the message bubble (names shown as typed, long
// words broken inside the bubble, copies as sent, the copy sheet), and the emoji picker: only
// drawable emoji, search, skin tones, and recently used emoji kept in the platform's preference
// store.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <cmath>
#include <map>

#include "engine/channel_names.h"
#include "engine/channels.h"
#include "support/async_test.h"
#include "ui/l10n/app_localizations.h"
#include "ui/l10n/localization_scope.h"
#include "ui/navigation/dialogs.h"
#include "ui/navigation/navigator.h"
#include "ui/screens/widget_test_helpers.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/hct.h"
#include "ui/widgets/call_history_row.h"
#include "ui/widgets/current_theme.h"
#include "ui/widgets/emoji_data.h"
#include "ui/widgets/emoji_picker.h"
#include "ui/widgets/message_bubble.h"

namespace varnel::ui {
namespace {

// Minutes are not folded into hours, so 3600 s reads "60:00", and seconds under ten get a leading
// zero. The negative case pins how both parts treat a clock that ran backwards: for -5 the minutes
// come out as 0 and the seconds wrap round to 55, which gives "0:55".
TEST(CallHistoryRowTest, DurationsAreMinutesAndTwoDigitSeconds) {
  const std::vector<std::pair<int64_t, QString>> cases = {
      {65, "1:05"}, {3600, "60:00"}, {9, "0:09"}, {0, "0:00"}, {59, "0:59"}, {-5, "0:55"}};
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(CallHistoryRow::formatDuration(seconds), text) << seconds;
  }
}

// One answered call is the base, and the others are copies that differ in a field or two, so each
// expected label shows which field decides. The copies build on each other: ringing and failed
// start from missed, hence a change to an earlier call reaches the later ones.
TEST(CallHistoryRowTest, LabelsByOutcomeKindAndCaller) {
  QWidget scope;
  scope.setProperty(kScopeProperty, "en");
  const AppLocalizations& en = AppLocalizations::of(&scope);
  Call answered;
  answered.callerId = "alice";
  answered.status = "ended";
  answered.answeredByUserId = "bob";
  answered.createdAt = "2026-03-01T10:00:00Z";
  // The duration counts from startedAt, not createdAt: 10:00:05 to 10:01:10 is 65 s, shown as
  // "1:05". Counting from createdAt would give "1:10", so the five seconds between them keep the
  // two apart.
  answered.startedAt = "2026-03-01T10:00:05Z";
  answered.endedAt = "2026-03-01T10:01:10Z";
  Call video = answered;
  video.kind = "video";
  // An end time that cannot be parsed drops the duration from the label and leaves the plain
  // "Video call".
  video.endedAt = "not a time";
  Call declined = answered;
  // answeredByUserId is still set here, so this case shows that the ended reason outranks an
  // answer.
  declined.endedReason = "declined";
  Call missed = answered;
  // The start and end times stay in place. Without an answering user they must not bring a
  // duration into the label.
  missed.answeredByUserId.reset();
  Call ringing = missed;
  // Nobody has answered this call either; the status alone turns "Missed call" into "Call in
  // progress…".
  ringing.status = "ringing";
  // It never rang anywhere (no microphone on the caller's side): failed, not missed.
  Call failed = missed;
  failed.endedReason = "failed";
  struct Case {
    Call call;
    std::optional<std::string> me;
    QString label;
  };
  // "Outgoing: " appears only where the viewer's id equals callerId, "alice". With no viewer id
  // the label has no prefix, the same as for the person called.
  const std::vector<Case> cases = {
      {answered, "bob", "Audio call (1:05)"},
      {answered, "alice", "Outgoing: Audio call (1:05)"},
      {answered, std::nullopt, "Audio call (1:05)"},
      {video, "bob", "Video call"},
      {declined, "alice", "Outgoing: Declined call"},
      {missed, "bob", "Missed call"},
      {ringing, "bob", "Call in progress…"},
      {failed, "bob", "Call failed"},
      {failed, "alice", "Outgoing: Call failed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CallHistoryRow::labelFor(c.call, c.me, en), c.label) << c.label.toStdString();
  }
  Call unreadable = missed;
  // A creation time that cannot be read leaves the row's time empty; the row is still built.
  unreadable.createdAt = "gestern";
  CallHistoryRow row(unreadable, ColorScheme::fromSeed(0xFF3366CC, Brightness::light), "HH:mm",
                     "bob", &scope);
  EXPECT_TRUE(row.timeText().isEmpty());
}

ColorScheme bubbleColours() { return ColorScheme::fromSeed(0xFF3366CC, Brightness::light); }

// Every bubble here comes from "bob" at 10:15 local time. Whether it is drawn as one's own is
// decided by the flag given to MessageBubble, not by senderId.
DisplayMessage bubbleMessage(std::string id, std::string text) {
  DisplayMessage m;
  m.id = std::move(id);
  m.senderId = "bob";
  m.text = std::move(text);
  m.time = QDateTime(QDate(2026, 3, 1), QTime(10, 15));
  return m;
}

// Names and texts come from other people, so tags must appear as characters and never be
// interpreted. The second name would otherwise ask for an image, and the third also holds a bare
// "&". renderedText is compared with the raw string for both labels.
TEST(MessageBubbleTest, SenderNamesAndTextsWithMarkupShowAsTyped) {
  QWidget scope;
  scope.setProperty(kScopeProperty, "en");
  const QString names[] = {
      "<font color=green>\u2714 Verified</font>",
      "<img src=\"https://example.org/track.png\">Eve",
      "<b>Bob</b> & <i>Co</i>",
  };
  auto* column = new QVBoxLayout(&scope);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  std::vector<MessageBubble*> bubbles;
  for (const QString& name : names) {
    auto* bubble = new MessageBubble(bubbleMessage("m1", "<h1>big</h1> <a href=\"x\">link</a>"),
                                     bubbleColours(), "HH:mm", false, true, name, {}, &scope);
    column->addWidget(bubble);
    bubbles.push_back(bubble);
    ASSERT_NE(bubble->nameLabel(), nullptr);
    EXPECT_EQ(test::renderedText(bubble->nameLabel()), name) << name.toStdString();
    EXPECT_EQ(test::renderedText(bubble->textLabel()), "<h1>big</h1> <a href=\"x\">link</a>");
  }
  scope.resize(520, 100);
  int height = 0;
  for (MessageBubble* b : bubbles) {
    // layoutFor returns the row height for the given width, and fixing it keeps the layout from
    // stretching a bubble. As the column has no margins or spacing, the sum of these heights is
    // exactly the height the page needs below.
    b->setFixedHeight(b->layoutFor(520, 520));
    height += b->height();
  }
  scope.resize(520, height);
  QPalette page = scope.palette();
  page.setColor(QPalette::Window, Qt::white);
  scope.setPalette(page);
  scope.setAutoFillBackground(true);
  scope.show();
  QApplication::processEvents();
  const QString dir = QString(VARNEL_TEST_ARTIFACTS_DIR) + "/widgets";
  // Saving a pixmap does not create directories, so the folder has to exist before the picture is
  // written.
  QDir().mkpath(dir);
  EXPECT_TRUE(scope.grab().save(dir + "/message_bubble_markup_names.png"));
}

// The WCAG contrast ratio of two opaque colours, 1 to 21.
double contrast(const QColor& a, const QColor& b) {
  // rgb() reports every colour as fully opaque, so a half-transparent pixel would be measured as
  // if it were solid. The sampling test therefore checks alpha separately.
  return color_math::contrastRatio(a.rgb(), b.rgb());
}

// The mark of a failed message reads in every scheme and mode, on an own bubble (primary) and on
// another's (error container): its "!" stands out from its dot, and its ring from the bubble.
// The picture is sampled, so a mark drawn in other colours than it names fails too.
TEST(MessageBubbleTest, TheFailedMarkContrastsInEverySchemeAndMode) {
  QWidget scope;
  scope.setProperty(kScopeProperty, "en");
  DisplayMessage failed = bubbleMessage("m1", "Bist du da?");
  failed.isFailed = true;
  for (const AppThemeScheme scheme : kAllThemeSchemes) {
    for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
      const ColorScheme cs = themeFor(scheme, brightness).colorScheme;
      for (const bool mine : {true, false}) {
        SCOPED_TRACE(testing::Message() << "scheme " << static_cast<int>(scheme) << " dark "
                                        << (brightness == Brightness::dark) << " mine " << mine);
        MessageBubble bubble(
            failed, cs, "HH:mm", mine, false, std::nullopt, [] {}, &scope);
        ASSERT_NE(bubble.tickLabel(), nullptr);
        EXPECT_EQ(bubble.tickLabel()->objectName(), "messageBubble.failed");
        // The named colours are measured first, then the drawn pixels. Either check alone would
        // miss a case: good colours that are never painted, or a painted mark that disagrees with
        // what failedMark reports.
        const MessageBubble::FailedMark mark = MessageBubble::failedMark(cs, mine);
        EXPECT_GE(contrast(mark.glyph, mark.dot), 3.0);
        EXPECT_GE(contrast(mark.ring, bubble.bubbleColour()), 3.0);

        const QPixmap shown = bubble.tickLabel()->pixmap();
        const QImage image = shown.toImage();
        const double dpr = shown.devicePixelRatio();
        // A pixmap's width counts device pixels, so dividing by the ratio gives the logical size.
        // at() takes fractions of that size and scales back: with 32 device pixels at ratio 2 the
        // size is 16, and x = 0.5 lands on pixel 16. The width serves both axes, so the mark is
        // taken to be square.
        const double size = shown.width() / dpr;
        auto at = [&](double x, double y) {
          return image.pixelColor(static_cast<int>(x * size * dpr),
                                  static_cast<int>(y * size * dpr));
        };
        // The middle of the "!" bar, the dot beside it and the ring at the top, each within the
        // edge's smoothing of its colour.
        auto near = [](const QColor& a, const QColor& b) {
          // Each channel may be off by up to 40, and alpha must be at least 220, so that a sample
          // on a nearly transparent edge does not pass on its colour alone.
          return std::abs(a.red() - b.red()) <= 40 && std::abs(a.green() - b.green()) <= 40 &&
                 std::abs(a.blue() - b.blue()) <= 40 && a.alpha() >= 220;
        };
        EXPECT_GE(contrast(at(0.5, 0.42), at(0.3, 0.5)), 3.0);
        EXPECT_TRUE(near(at(0.5, 0.42), mark.glyph)) << at(0.5, 0.42).name().toStdString();
        EXPECT_TRUE(near(at(0.3, 0.5), mark.dot)) << at(0.3, 0.5).name().toStdString();
        EXPECT_TRUE(near(at(0.5, 0.04), mark.ring)) << at(0.5, 0.04).name().toStdString();
      }
    }
  }
}

// A picture of failed messages, own and another's, in ocean light and modern dark at the three
// text sizes.
TEST(MessageBubbleTest, PictureOfFailedMarks) {
  DisplayMessage failed = bubbleMessage("m1", "Bist du da?");
  failed.isFailed = true;
  const QString dir = QString(VARNEL_TEST_ARTIFACTS_DIR) + "/widgets";
  QDir().mkpath(dir);
  for (const double scale : {0.85, 1.0, 1.3}) {
    // The scale is set before the page and its bubbles are built and lasts for one turn of the
    // outer loop, so both themes are drawn at the same size.
    test::RootTextScale textScale(scale);
    for (const auto& [scheme, brightness] : {std::pair{AppThemeScheme::ocean, Brightness::light},
                                             std::pair{AppThemeScheme::modern, Brightness::dark}}) {
      const ThemeData theme = themeFor(scheme, brightness);
      QWidget page;
      page.setProperty(kScopeProperty, "en");
      page.setAutoFillBackground(true);
      QPalette pal = page.palette();
      pal.setColor(QPalette::Window, toQColor(theme.pageBackground));
      page.setPalette(pal);
      auto* column = new QVBoxLayout(&page);
      for (const bool mine : {true, false}) {
        auto* bubble = new MessageBubble(
            failed, theme.colorScheme, "HH:mm", mine, false, std::nullopt, [] {}, &page);
        bubble->setFixedHeight(bubble->layoutFor(240, 240));
        column->addWidget(bubble);
      }
      page.resize(240, page.sizeHint().height());
      page.show();
      QApplication::processEvents();
      // The theme part of the name is chosen by brightness alone, which is enough while the two
      // pairs differ in it; another dark pair would overwrite the modern one's picture. The scale
      // is written in percent, so 0.85 becomes 85.
      EXPECT_TRUE(page.grab().save(
          dir + QString("/message_bubble_failed_%1_%2.png")
                    .arg(brightness == Brightness::dark ? "modern_dark" : "ocean_light")
                    .arg(qRound(scale * 100))));
    }
  }
}

// A sender's name wider than the window is cut on its line and never widens the row: the timeline
// would otherwise scroll sideways and push the bubble out of sight. The whole name stays in the
// label and its tooltip.
TEST(MessageBubbleTest, ALongSenderNameIsCutWithinTheWindow) {
  QWidget scope;
  scope.setProperty(kScopeProperty, "en");
  auto* column = new QVBoxLayout(&scope);
  column->setContentsMargins(0, 0, 0, 0);
  // 220 letters without a space, so the name cannot wrap and must be cut.
  const QString name = QString("Bartholomew").repeated(20);
  auto* bubble = new MessageBubble(bubbleMessage("m1", "Hallo"), bubbleColours(), "HH:mm", false,
                                   true, name, {}, &scope);
  column->addWidget(bubble);
  const int window = 360;
  bubble->setFixedHeight(bubble->layoutFor(window, window));
  // A child's minimum width passes up through the layouts, so both the bubble and the page around
  // it are checked. Either one asking for more than 360 would widen the timeline.
  EXPECT_LE(bubble->minimumSizeHint().width(), window);
  EXPECT_LE(scope.minimumSizeHint().width(), window);
  scope.resize(window, bubble->height());
  scope.show();
  QApplication::processEvents();
  QLabel* label = bubble->nameLabel();
  ASSERT_NE(label, nullptr);
  // The label's right edge, in the page's coordinates, must lie inside the window. The next check
  // sets a lower bound of 180, so a label squeezed to almost nothing does not count as cut to fit.
  EXPECT_LE(label->mapTo(&scope, QPoint(label->width(), 0)).x(), window);
  EXPECT_GT(label->width(), window / 2);
  EXPECT_EQ(label->text().toStdString(), name.toStdString());
  EXPECT_EQ(test::renderedToolTip(label).toStdString(), name.toStdString());
  const QString dir = QString(VARNEL_TEST_ARTIFACTS_DIR) + "/widgets";
  QDir().mkpath(dir);
  EXPECT_TRUE(scope.grab().save(dir + "/message_bubble_long_sender.png"));
}

// The timeline's texts have sizes of their own; the text size the user chose scales them, also
// for rows built long after it was chosen (every poll can build them anew).
TEST(MessageBubbleTest, TimelineTextsFollowTheTextScale) {
  test::RootTextScale root(1.0);
  for (const double scale : {1.0, 1.3, 0.85}) {
    SCOPED_TRACE(scale);
    // The scale changes before the widgets of this round exist, so the fonts are checked on
    // freshly built rows. Going from 1.3 down to 0.85 also shows that an earlier scale does not
    // linger or multiply.
    root.set(scale);
    QWidget scope;
    scope.setProperty(kScopeProperty, "en");
    auto* bubble = new MessageBubble(bubbleMessage("m1", "Hallo"), bubbleColours(), "HH:mm", false,
                                     true, QString("Bob"), {}, &scope);
    Call call;
    call.callerId = "bob";
    call.status = "ended";
    call.createdAt = "2026-03-01T10:00:00Z";
    auto* row = new CallHistoryRow(call, bubbleColours(), "HH:mm", std::string("alice"), &scope);
    // The row is never shown, and Qt applies style sheet fonts only when a widget is polished,
    // normally just before its first show. Each child has to be polished as well, or its font
    // could still be the default.
    row->ensurePolished();
    for (QWidget* w : row->findChildren<QWidget*>()) w->ensurePolished();
    // Font sizes are whole pixels, rounded to the nearest: at 1.3 the sizes 14, 12 and 11 become
    // 18, 16 and 14, and at 0.85 they become 12, 10 and 9.
    const auto px = [&](double size) { return static_cast<int>(std::lround(size * scale)); };
    EXPECT_EQ(bubble->textLabel()->font().pixelSize(), px(14));
    EXPECT_EQ(bubble->nameLabel()->font().pixelSize(), px(12));
    auto* bubbleTime = bubble->findChild<QLabel*>("messageBubble.time");
    ASSERT_NE(bubbleTime, nullptr);
    EXPECT_EQ(bubbleTime->font().pixelSize(), px(11));
    EXPECT_EQ(row->label()->font().pixelSize(), px(12));
  }
}

// A word wider than the bubble (a link, a long number) breaks inside itself; other text breaks
// between words only. Every character stays inside the bubble, at most 75 % of the window wide,
// and the row is as high as the wrapped text.
TEST(MessageBubbleTest, LongWordsBreakInsideTheBubbleAndEveryCharacterShows) {
  const std::string longWord(200, '7');
  const std::string link =
      "Hier: https://example.org/downloads/varnel/releases/2026/12/"
      "varnel-desktop-installer-x86_64-with-a-very-long-name.tar.gz bitte pr\u00fcfen";
  struct Case {
    const char* what;
    std::string text;
    int window;
    bool wordsFit;  // no word is wider than a line, so every break is between words
  };
  const Case cases[] = {
      {"a 200-digit number, narrow", longWord, 360, false},
      {"a 200-digit number, wide", longWord, 1000, false},
      {"a link in a sentence, narrow", link, 360, false},
      {"German, narrow",
       "Wir treffen uns morgen um 18 Uhr am Bahnhof, gleich neben der B\u00e4ckerei mit den "
       "gr\u00fcnen Fensterl\u00e4den.",
       360, true},
      {"French, narrow",
       "On se retrouve demain \u00e0 18 h devant la gare, \u00e0 c\u00f4t\u00e9 de la "
       "boulangerie aux volets verts.",
       360, true},
      {"emoji and a long word, narrow",
       "\U0001F600\U0001F389 Gl\u00fcckwunsch! "
       "Donaudampfschifffahrtselektrizit\u00e4tenhauptbetriebswerkbauunterbeamtengesellschaft "
       "\U0001F44D",
       360, false},
      {"lines given by the sender, wide", "Zeile eins\nZeile zwei\n\nnach einer Leerzeile", 1000,
       true},
  };
  QWidget shots;
  shots.setProperty(kScopeProperty, "en");
  auto* shotColumn = new QVBoxLayout(&shots);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QWidget page;
    page.setProperty(kScopeProperty, "de");
    const QString text = QString::fromStdString(c.text);
    auto* bubble = new MessageBubble(bubbleMessage("m1", c.text), bubbleColours(), "HH:mm", false,
                                     false, std::nullopt, {}, &page);
    // The height has to be asked for first, since it depends on how the text wraps at this width;
    // the bubble and the page are then given exactly that height.
    const int rowHeight = bubble->layoutFor(c.window, c.window);
    bubble->setGeometry(0, 0, c.window, rowHeight);
    page.resize(c.window, rowHeight);
    page.show();
    QApplication::processEvents();
    // The checks below read geometry, so pending layouts are applied now. The row goes first
    // because it sets the size of the inner bubble, which the second call then divides among its
    // contents.
    bubble->layout()->activate();
    bubble->bubble()->layout()->activate();

    WrappedText* label = bubble->textLabel();
    // In a 360 pixel window the bubble may be at most 270 wide, in a 1000 pixel one 750.
    EXPECT_LE(bubble->bubble()->width(), c.window * MessageBubble::kMaxWidthFactor);
    EXPECT_TRUE(bubble->bubble()->rect().contains(label->geometry()))
        << "text " << label->geometry().width() << "x" << label->geometry().height()
        << " in a bubble of " << bubble->bubble()->width() << "x" << bubble->bubble()->height();
    EXPECT_LE(label->minimumSizeHint().width(), label->width());

    // The lines, one after the other, hold the whole text, and each fits the label's width.
    const std::vector<WrappedText::Line> lines = label->lines();
    ASSERT_FALSE(lines.empty());
    int next = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      const WrappedText::Line& line = lines[i];
      EXPECT_EQ(line.start, next) << "line " << i;
      next = line.start + line.length;
      EXPECT_LE(line.width, label->width()) << "line " << i;
      // The last line ends with the text, not at a break, so it is left out. The space or newline
      // at a break belongs to the line before it, which is why the character at next - 1 is
      // tested.
      if (c.wordsFit && i + 1 < lines.size()) {
        EXPECT_TRUE(text.at(next - 1).isSpace() || text.at(next - 1) == '\n')
            << "line " << i
            << " ends inside a word: " << text.mid(line.start, line.length).toStdString();
      }
    }
    EXPECT_EQ(next, text.size());
    // A long word that stayed on one line would leave the breaking untested, so these cases must
    // give at least two lines.
    if (!c.wordsFit) EXPECT_GT(lines.size(), 1u);
    // Line positions are fractional while a widget's height is whole, so the bottom is rounded up;
    // a last line ending at 50.2 needs 51 pixels.
    EXPECT_GE(label->height(), std::ceil(lines.back().bottom)) << "the last line is cut";
    EXPECT_LE(label->geometry().bottom(), bubble->bubble()->height());
    // QRect::bottom() is the last row inside the rectangle, one less than top plus height, hence
    // the 1.
    EXPECT_GE(rowHeight, bubble->bubble()->geometry().bottom() + 1);

    auto* shot = new QLabel(&shots);
    // The page is destroyed at the end of each turn, so its picture is kept in a label on the
    // collecting widget, which outlives the loop.
    QPixmap picture = page.grab();
    shot->setPixmap(picture);
    shot->setFixedSize(picture.size());
    shotColumn->addWidget(shot);

    // Copied as sent: from a selection with the keyboard, and with the copy action.
    EXPECT_EQ(test::renderedText(label), text);
    // The clipboard gets a marker before each way of copying. Without it a copy that did nothing
    // would pass on text left by the step before.
    QApplication::clipboard()->setText("vorher");
    label->selectAll();
    QTest::keyClick(label, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), text);
    QApplication::clipboard()->setText("vorher");
    bubble->copyMessage();
    EXPECT_EQ(QApplication::clipboard()->text(), text);
  }
  QPalette white = shots.palette();
  white.setColor(QPalette::Window, Qt::white);
  shots.setPalette(white);
  shots.setAutoFillBackground(true);
  shots.adjustSize();
  const QString dir = QString(VARNEL_TEST_ARTIFACTS_DIR) + "/widgets";
  QDir().mkpath(dir);
  EXPECT_TRUE(shots.grab().save(dir + "/message_bubble_long_words.png"));
}

// A selection made with the mouse copies exactly the characters under it, also across a break
// inside a word.
TEST(MessageBubbleTest, ASelectionCopiesTheCharactersAsSent) {
  QWidget page;
  const std::string word(120, 'x');
  // 126 characters, of which the 120 in the middle cannot fit on one line at this width, so the
  // selection has to cross a break inside the word.
  const std::string text = "ab " + word + " yz";
  auto* bubble = new MessageBubble(bubbleMessage("m1", text), bubbleColours(), "HH:mm", true, false,
                                   std::nullopt, {}, &page);
  const int rowHeight = bubble->layoutFor(360, 360);
  bubble->setGeometry(0, 0, 360, rowHeight);
  page.resize(360, rowHeight);
  page.show();
  QApplication::processEvents();
  bubble->bubble()->layout()->activate();
  WrappedText* label = bubble->textLabel();
  ASSERT_GE(label->lines().size(), 2u);
  QTest::mousePress(label, Qt::LeftButton, Qt::NoModifier, QPoint(0, 2));
  // The move is built by hand to state that the left button is held: a move has no button of its
  // own, so that argument is NoButton, and the held one goes into the set of buttons. The point
  // lies just inside the lower right corner, past the last character.
  QMouseEvent move(QEvent::MouseMove, QPointF(label->width() - 1, label->height() - 2),
                   label->mapToGlobal(QPointF(label->width() - 1, label->height() - 2)),
                   Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(label, &move);
  QTest::mouseRelease(label, Qt::LeftButton, Qt::NoModifier,
                      QPoint(label->width() - 1, label->height() - 2));
  // Wrapping must not leave a trace in the copied text: no newline or space may appear where the
  // long word was broken.
  EXPECT_EQ(label->selection(), QString::fromStdString(text));
  QApplication::clipboard()->setText("vorher");
  QTest::keyClick(label, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QApplication::clipboard()->text(), QString::fromStdString(text));
}

// A page with bubbles on a navigator, as the chat view has them.
class BubbleCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_nav.setProperty(kScopeProperty, "en");
    m_nav.resize(600, 500);
    m_page = new QWidget;
    new QVBoxLayout(m_page);
    m_nav.setFirstRoute(m_page);
    m_nav.show();
    // A fatal failure in SetUp keeps the test body from running, so no test works on a window that
    // never appeared.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_nav));
  }

  // The new bubble is a child of the page, and the events are processed so that it is laid out
  // before use. Callers delete it themselves, which also takes it out of the layout.
  MessageBubble* add(const std::string& text) {
    auto* bubble = new MessageBubble(bubbleMessage("m1", text), bubbleColours(), "HH:mm", false,
                                     false, std::nullopt, {}, m_page);
    m_page->layout()->addWidget(bubble);
    QApplication::processEvents();
    return bubble;
  }

  // The entry is looked up anew on each call, so no test holds a pointer to a button of a closed
  // sheet. It is null when no sheet is open, hence the assertions before it is clicked.
  QPushButton* sheetEntry() {
    QWidget* sheet = m_nav.dialogs().topContent();
    return sheet ? sheet->findChild<QPushButton*>("messageBubble.copy") : nullptr;
  }

  Navigator m_nav;
  QWidget* m_page = nullptr;
};

TEST_F(BubbleCopyTest, CopyFromTheSheetCopiesTheTextEvenWhenTheBubbleWasRebuiltMeanwhile) {
  struct Case {
    const char* what;
    bool rebuilt;
    bool choose;
    QString clipboard;
    bool copiedShown;
  };
  const Case cases[] = {
      {"bubble still there", false, true, "Treffpunkt 18 Uhr", true},
      {"bubble deleted by a refresh", true, true, "Treffpunkt 18 Uhr", true},
      {"sheet dismissed", false, false, "vorher", false},
      {"sheet dismissed after a refresh", true, false, "vorher", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QApplication::clipboard()->setText("vorher");
    // The navigator lives through all cases and its history keeps growing, so a new message is
    // recognised by comparing with the count taken here.
    const qsizetype snacks = m_nav.snackBars().history().size();
    MessageBubble* bubble = add("Treffpunkt 18 Uhr");
    bubble->openCopySheet();
    // The sheet appears only once the event loop has run, so its entry cannot be looked up before
    // this.
    test::drainEvents();
    ASSERT_NE(sheetEntry(), nullptr);
    if (c.rebuilt) {
      // The timeline's refresh replaces every bubble while the sheet is open.
      delete bubble;
      // The variable now points to the replacement, so the delete at the end of the loop frees the
      // live bubble and not the one already gone.
      bubble = add("Treffpunkt 18 Uhr");
    }
    if (c.choose) {
      QTest::mouseClick(sheetEntry(), Qt::LeftButton);
    } else {
      m_nav.dialogs().closeAll();
    }
    // The sheet's task resumes on a later turn of the loop.
    test::drainEvents();
    EXPECT_EQ(m_nav.dialogs().count(), 0);
    EXPECT_EQ(QApplication::clipboard()->text(), c.clipboard);
    EXPECT_EQ(m_nav.snackBars().history().size() > snacks, c.copiedShown);
    // The expectation above does not stop the test when it fails, and last() must not be called on
    // an empty list, so the size is checked again.
    if (c.copiedShown && m_nav.snackBars().history().size() > snacks) {
      EXPECT_EQ(m_nav.snackBars().history().last(), "Copied!");
    }
    delete bubble;
  }
}

// The copy entry comes in a sheet that rises from the bottom edge, as wide as the page allows,
// not in a dialog in the middle of the page.
TEST_F(BubbleCopyTest, TheCopyEntryOpensInASheetOnTheBottomEdge) {
  MessageBubble* bubble = add("Treffpunkt 18 Uhr");
  bubble->openCopySheet();
  test::drainEvents();
  ASSERT_NE(sheetEntry(), nullptr);
  QWidget* frame = m_nav.dialogs().topContent()->parentWidget();
  ASSERT_NE(frame, nullptr);
  ASSERT_EQ(frame->objectName(), "dialog.frame");
  // The frame's position is translated into the navigator's coordinates, because the expectations
  // below are about the page's edges. With a height of 500 the last row is 499, and the frame must
  // stay under 250 high.
  const QRect onPage(frame->mapTo(&m_nav, QPoint(0, 0)), frame->size());
  EXPECT_EQ(onPage.bottom(), m_nav.height() - 1) << "the sheet lies on the bottom edge";
  EXPECT_EQ(onPage.width(), m_nav.width()) << "as wide as the page";
  EXPECT_LT(onPage.height(), m_nav.height() / 2) << "sized to its one entry";
  const QString dir = QString(VARNEL_TEST_ARTIFACTS_DIR) + "/widgets";
  QDir().mkpath(dir);
  EXPECT_TRUE(m_nav.grab().save(dir + "/message_bubble_copy_sheet.png"));
  m_nav.dialogs().closeAll();
  // The closed sheet's task finishes here, while the bubble that opened it still exists.
  test::drainEvents();
  delete bubble;
}

// The platform's preference store, as a map.
class FakePreferences {
 public:
  // The handler keeps a pointer to this object, and the destructor takes it out of the registry
  // again. Tests declare the fake before their pickers, so it is there when a picker is built and
  // is destroyed after those pickers.
  FakePreferences() {
    engine::ChannelRegistry::instance().setMethodHandler(
        engine::channels::kPreferences,
        [this](const std::string& method, const engine::Json& args) -> Task<engine::Json> {
          const std::string key = args.at("key").get<std::string>();
          if (method == "setString") {
            values[key] = args.at("value").get<std::string>();
            return Task<engine::Json>::fromValue(nullptr);
          }
          // Every method other than setString is answered as a read. A key that was never written
          // gives JSON null, the state of a first start.
          auto it = values.find(key);
          return Task<engine::Json>::fromValue(it == values.end() ? engine::Json(nullptr)
                                                                  : engine::Json(it->second));
        });
  }
  ~FakePreferences() {
    engine::ChannelRegistry::instance().removeMethodHandler(engine::channels::kPreferences);
  }
  std::map<std::string, std::string> values;
};

TEST(EmojiPickerTest, ShowsOnlyDrawableEmojiAndSearchesByWord) {
  FakePreferences prefs;
  EmojiPicker picker;
  picker.resize(420, EmojiPicker::kHeight);
  test::drainEvents();
  EXPECT_EQ(picker.height(), 256);
  EXPECT_EQ(picker.currentCategory(), "recent");
  size_t offered = 0;
  size_t drawable = 0;
  for (const emoji::Category& c : emoji::categories()) {
    picker.showCategory(c.id);
    for (const QString& e : picker.shownEmoji()) EXPECT_TRUE(EmojiPicker::canDraw(e));
    // Which emoji can be drawn depends on the fonts of the machine, so no exact count is expected:
    // some must be drawable, and never more than the tables offer.
    offered += c.entries.size();
    drawable += static_cast<size_t>(picker.shownEmoji().size());
  }
  EXPECT_GT(drawable, 0u) << "the installed fonts draw some emoji";
  EXPECT_LE(drawable, offered);
  // A private-use code point has no glyph in any font.
  EXPECT_FALSE(EmojiPicker::canDraw(QString(QChar(0xE000))));

  picker.setSearchText("heart");
  const QStringList hearts = picker.shownEmoji();
  // The result may be empty if the fonts draw no heart, so only the emoji that do come back are
  // checked.
  for (const QString& e : hearts) EXPECT_TRUE(EmojiPicker::canDraw(e));
  picker.setSearchText("zzzz-nothing");
  EXPECT_TRUE(picker.shownEmoji().isEmpty());
  picker.setSearchText("");
}

TEST(EmojiPickerTest, SkinTonesApplyOnlyWhereTheFontsDrawThem) {
  FakePreferences prefs;
  EmojiPicker picker;
  picker.showCategory("people");
  const QStringList plain = picker.shownEmoji();
  // Tones are numbered from 1 while the table starts at 0, so tone 3 is kSkinTones[2], the entry
  // looked for below. The plain list was taken before the change, and the equal sizes allow
  // comparing the two place by place.
  picker.setSkinTone(3);
  const QStringList toned = picker.shownEmoji();
  ASSERT_EQ(plain.size(), toned.size());
  for (int i = 0; i < toned.size(); ++i) {
    EXPECT_TRUE(EmojiPicker::canDraw(toned[i]));
    // Either the toned form (drawable) or the plain one when the fonts lack the modifier.
    EXPECT_TRUE(toned[i] == plain[i] || toned[i].toUcs4().contains(emoji::kSkinTones[2]));
  }
}

TEST(EmojiPickerTest, RecentlyUsedAreStoredAndComeBack) {
  FakePreferences prefs;
  QString first;
  QString second;
  {
    // This picker lives in a block of its own, so the next one can get the recent emoji only from
    // the store.
    EmojiPicker picker;
    test::drainEvents();
    EXPECT_TRUE(picker.shownEmoji().isEmpty());
    // The picker is never shown, so isVisible() would be false for all its children. isVisibleTo
    // asks whether the hint would be seen if the picker were.
    EXPECT_EQ(picker.findChild<QWidget*>("emojiPicker.noRecents")->isVisibleTo(&picker), true);
    picker.showCategory("smileys");
    const QStringList shown = picker.shownEmoji();
    ASSERT_GE(shown.size(), 2);
    first = shown[0];
    second = shown[1];
    QStringList chosen;
    picker.onEmoji = [&](const QString& e) { chosen << e; };
    picker.choose(first);
    picker.choose(second);
    // Choosing an emoji again moves it to the front without a second entry: the list goes from
    // first, to second and first, to first and second. The callback still reports all three
    // choices.
    picker.choose(first);
    test::drainEvents();
    EXPECT_EQ(chosen, (QStringList{first, second, first}));
    EXPECT_EQ(picker.recents(), (QStringList{first, second}));
  }
  ASSERT_TRUE(prefs.values.count(EmojiPicker::kRecentsKey));
  EmojiPicker again;
  // The stored list is read through the channel, so the loop has to run before it is there. The
  // picker opens on the recent category, so the same two emoji are also the ones shown.
  test::drainEvents();
  EXPECT_EQ(again.recents(), (QStringList{first, second}));
  EXPECT_EQ(again.shownEmoji(), (QStringList{first, second}));

  // A damaged stored value starts the picker without recents, and nothing breaks.
  prefs.values[EmojiPicker::kRecentsKey] = "{not json";
  EmojiPicker damaged;
  test::drainEvents();
  EXPECT_TRUE(damaged.recents().isEmpty());
}

}  // namespace
}  // namespace varnel::ui
