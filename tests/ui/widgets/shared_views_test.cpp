// The small shared views: the day functions and separator, the typewriter heading, the reticle,
// the byline and the logo.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QTimeZone>
#include <QTimer>
#include <QVBoxLayout>

#include "support/async_test.h"
#include "ui/screens/widget_test_helpers.h"
#include "ui/l10n/app_localizations.h"
#include "ui/l10n/localization_scope.h"
#include "ui/widgets/brand.h"
#include "ui/widgets/chat_day_separator.h"
#include "ui/widgets/mission_briefing_text.h"
#include "ui/widgets/progress_ring.h"
#include "ui/widgets/tactical_reticle_background.h"

namespace varnel::ui {
namespace {

// The zone is handed to the day functions explicitly, so the tables give the same result on a
// machine set to any other zone. Berlin is one hour ahead of UTC in early March and two hours
// ahead from 30 March 2025, which several rows rely on.
const QTimeZone kBerlin("Europe/Berlin");

QDateTime berlin(int y, int mo, int d, int h, int mi) {
  return QDateTime(QDate(y, mo, d), QTime(h, mi), kBerlin);
}

// Takes the same fields as berlin() but reads them as UTC, so utc(2025, 3, 6, 23, 30) is the same
// instant as berlin(2025, 3, 7, 0, 30).
QDateTime utc(int y, int mo, int d, int h, int mi) {
  return QDateTime(QDate(y, mo, d), QTime(h, mi), QTimeZone::utc());
}

// Both times have to be converted to the given zone before their dates are compared. 22:30 and
// 23:30 UTC on the 6th become 23:30 on the 6th and 00:30 on the 7th in Berlin, so they fall on
// different days although they are an hour apart.
TEST(ChatDayTest, SameChatDayComparesLocalCalendarDays) {
  struct Case {
    const char* what;
    QDateTime a, b;
    bool same;
  };
  const Case cases[] = {
      {"midnight apart", berlin(2025, 3, 7, 0, 0), berlin(2025, 3, 6, 23, 59), false},
      {"one day, first and last minute", berlin(2025, 3, 7, 0, 0), berlin(2025, 3, 7, 23, 59),
       true},
      // 23:30 and 00:30 UTC are the same local (Berlin) day, 00:30 and 01:30.
      {"different UTC days, same local day", utc(2025, 3, 6, 23, 30), utc(2025, 3, 7, 0, 30), true},
      {"same UTC day, different local days", utc(2025, 3, 6, 22, 30), utc(2025, 3, 6, 23, 30),
       false},
      {"same day and month, other year", berlin(2024, 3, 7, 12, 0), berlin(2025, 3, 7, 12, 0),
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sameChatDay(c.a, c.b, kBerlin), c.same) << c.what;
    // The order of the arguments must not matter, so a rule built on a signed difference between
    // the two times would fail here.
    EXPECT_EQ(sameChatDay(c.b, c.a, kBerlin), c.same) << c.what << " (swapped)";
  }
  // Without a zone the system's local time decides.
  const QDateTime morning(QDate(2025, 3, 7), QTime(0, 0), Qt::LocalTime);
  // 23 * 3600 + 59 * 60 is 86340 seconds, which leads from 00:00 to 23:59 of the same day; the
  // check below goes one minute back, to 23:59 of the day before.
  EXPECT_TRUE(sameChatDay(morning, morning.addSecs(23 * 3600 + 59 * 60)));
  EXPECT_FALSE(sameChatDay(morning, morning.addSecs(-60)));
}

// "Yesterday" is a matter of calendar dates, not of elapsed hours: 23:59 and 00:01 are two minutes
// apart and still give it. From two days back the full date is expected, in the word order of the
// language, with no weekday name.
TEST(ChatDayTest, DayLabelTable) {
  struct Case {
    const char* what;
    const char* language;
    QDateTime date, now;
    const char* label;
  };
  // In the daylight saving row the clock jumps ahead during the night, so 23:00 to 23:30 on the
  // next day is 23.5 real hours rather than 24.5. The dates still differ by one.
  const Case cases[] = {
      {"today, first minute", "en", berlin(2025, 3, 7, 0, 0), berlin(2025, 3, 7, 18, 0), "Today"},
      {"yesterday, last minute", "en", berlin(2025, 3, 6, 23, 59), berlin(2025, 3, 7, 0, 1),
       "Yesterday"},
      {"last day of the previous month", "en", berlin(2025, 2, 28, 12, 0), berlin(2025, 3, 1, 9, 0),
       "Yesterday"},
      {"leap day before March", "en", berlin(2024, 2, 29, 12, 0), berlin(2024, 3, 1, 9, 0),
       "Yesterday"},
      {"new year's eve on new year's day", "en", berlin(2024, 12, 31, 23, 30),
       berlin(2025, 1, 1, 0, 10), "Yesterday"},
      {"two days back (a weekday of this week)", "en", berlin(2025, 3, 5, 9, 0),
       berlin(2025, 3, 7, 9, 0), "March 5, 2025"},
      {"older, another year", "en", berlin(2024, 12, 30, 9, 0), berlin(2025, 1, 1, 9, 0),
       "December 30, 2024"},
      // 2025-03-06 23:30 UTC is 00:30 on the 7th in Berlin.
      {"stored in UTC, converted first", "en", utc(2025, 3, 6, 23, 30), berlin(2025, 3, 7, 10, 0),
       "Today"},
      {"the day DST starts is still one calendar day", "en", berlin(2025, 3, 29, 23, 0),
       berlin(2025, 3, 30, 23, 30), "Yesterday"},
      {"German", "de", berlin(2025, 3, 7, 8, 0), berlin(2025, 3, 7, 9, 0), "Heute"},
      {"German yesterday", "de", berlin(2025, 3, 6, 8, 0), berlin(2025, 3, 7, 9, 0), "Gestern"},
      {"German date", "de", berlin(2025, 3, 4, 8, 0), berlin(2025, 3, 7, 9, 0), "4. März 2025"},
      {"French", "fr", berlin(2025, 3, 7, 8, 0), berlin(2025, 3, 7, 9, 0), "Aujourd’hui"},
      {"French yesterday", "fr", berlin(2025, 3, 6, 8, 0), berlin(2025, 3, 7, 9, 0), "Hier"},
      {"French date", "fr", berlin(2025, 3, 4, 8, 0), berlin(2025, 3, 7, 9, 0), "4 mars 2025"},
      {"Spanish", "es", berlin(2025, 3, 6, 8, 0), berlin(2025, 3, 7, 9, 0), "Ayer"},
      {"Spanish date", "es", berlin(2025, 3, 4, 8, 0), berlin(2025, 3, 7, 9, 0),
       "4 de marzo de 2025"},
  };
  for (const Case& c : cases) {
    const AppLocalizations& l = lookupAppLocalizations(c.language);
    // The label is compared as UTF-8 bytes, so the umlaut in "März" and the typographic apostrophe
    // in "Aujourd’hui" have to match exactly.
    EXPECT_EQ(chatDayLabel(c.date, c.now, l, kBerlin).toStdString(), c.label) << c.what;
  }
}

TEST(ChatDayTest, SeparatorShowsTheLabelAndIsAHeading) {
  QWidget root;
  LocalizationScope::apply(&root, "en");
  auto* column = new QVBoxLayout(&root);
  const QDateTime now = QDateTime::currentDateTime();
  // The clock is a lambda holding a copy of now, so the label stays "Yesterday" even if real
  // midnight passes while the test runs.
  auto* sep = new ChatDaySeparator(now.addDays(-1), &root, [now] { return now; });
  column->addWidget(sep);
  root.resize(400, 80);
  root.show();
  QApplication::processEvents();
  EXPECT_EQ(sep->label()->text().toStdString(), "Yesterday");
  EXPECT_EQ(sep->accessibleName().toStdString(), "Yesterday");
  // Asks through Qt's accessibility layer, as a screen reader would, because the heading role
  // cannot be read from the label's text.
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(sep);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->role(), QAccessible::Heading);
  EXPECT_EQ(a->text(QAccessible::Name).toStdString(), "Yesterday");
  // A change of language reads the label again.
  LocalizationScope::apply(&root, "de");
  // No events are processed after the switch, so the label must already be new when apply()
  // returns.
  EXPECT_EQ(sep->label()->text().toStdString(), "Gestern");
}

// Animations are forced on for each test, whatever the machine prefers. The setting lives outside
// the fixture, so TearDown has to clear it or it would reach later tests. TearDown runs before
// m_root is destroyed, so headings still alive see that change.
class BriefingTest : public ::testing::Test {
 protected:
  void SetUp() override { setPlatformDisablesAnimations(false); }
  void TearDown() override { setPlatformDisablesAnimations(std::nullopt); }

  // The heading belongs to m_root, which deletes it unless the test does so first. It needs its
  // own show(): from the second call on m_root is already visible, and a child added to a visible
  // parent stays hidden until it is shown.
  MissionBriefingText* shown(QString text, bool animate = true) {
    auto* heading = new MissionBriefingText(std::move(text), animate, &m_root);
    m_root.resize(400, 60);
    m_root.show();
    heading->show();
    QApplication::processEvents();
    return heading;
  }

  QWidget m_root;
};

// Ticks and blinks are called by hand instead of waiting for the timers, so the counts are exact:
// three ticks give "VAR_", one blink hides the cursor, the next brings it back, and three more
// ticks complete the six characters.
TEST_F(BriefingTest, TypesOneCharacterPerTickWithABlinkingCursor) {
  MissionBriefingText* h = shown("VARNEL");
  EXPECT_TRUE(h->started());
  EXPECT_TRUE(h->animating());
  EXPECT_TRUE(h->timersRunning());
  EXPECT_EQ(h->shownText().toStdString(), "_");
  for (int i = 0; i < 3; ++i) h->typeNext();
  EXPECT_EQ(h->shownText().toStdString(), "VAR_");
  EXPECT_EQ(h->text().toStdString(), "VAR_");
  h->blink();
  EXPECT_EQ(h->shownText().toStdString(), "VAR");
  h->blink();
  for (int i = 0; i < 3; ++i) h->typeNext();
  EXPECT_TRUE(h->done());
  EXPECT_EQ(h->shownText().toStdString(), "VARNEL_");
  // Typing is over; the cursor keeps blinking at the end.
  h->typeNext();
  // This was the seventh tick on a text of six characters; the count must stop at the length.
  EXPECT_EQ(h->revealed(), 6);
  EXPECT_TRUE(h->timersRunning());
  h->blink();
  EXPECT_EQ(h->shownText().toStdString(), "VARNEL");

  // A second showing does not start it again.
  m_root.hide();
  m_root.show();
  QApplication::processEvents();
  // Hiding and showing again leaves the count at 6, where a restart would have put it back to 0.
  EXPECT_EQ(h->revealed(), 6);
  EXPECT_TRUE(h->done());
}

// The count of revealed characters survives a change of text: two ticks on "ALPHA" leave 2, so
// "BRAVO TEAM" starts at "BR_".
TEST_F(BriefingTest, ANewTextContinuesFromTheCount) {
  MissionBriefingText* h = shown("ALPHA");
  h->typeNext();
  h->typeNext();
  h->setBriefingText("BRAVO TEAM");
  EXPECT_EQ(h->shownText().toStdString(), "BR_");
  EXPECT_FALSE(h->done());
  // Shorter than the count: the next tick finishes it.
  h->setBriefingText("B");
  // The count is still 2 while the text has one character, so what is shown has to be cut to the
  // text's length.
  EXPECT_EQ(h->shownText().toStdString(), "B_");
  h->typeNext();
  EXPECT_TRUE(h->done());
}

// The count is in UTF-16 units and must step over a surrogate pair in one tick: 1 after "A", 3
// after the emoji, 4 after "B". The literal is split before the "B" because that letter is a hex
// digit and would otherwise be read as part of the \x80 escape.
TEST_F(BriefingTest, NeverShowsHalfACharacter) {
  // "A", then U+1F680 (two UTF-16 code units), then "B".
  const QString text = QString::fromUtf8(
      "A\xF0\x9F\x9A\x80"
      "B");
  ASSERT_EQ(text.size(), 4);
  MissionBriefingText* h = shown(text);
  h->typeNext();
  EXPECT_EQ(h->revealed(), 1);
  h->typeNext();
  EXPECT_EQ(h->revealed(), 3);
  EXPECT_EQ(h->shownText(), text.left(3) + "_");
  h->typeNext();
  EXPECT_TRUE(h->done());
}

// Each of the three conditions is enough by itself to skip the typing. The text then counts as
// done from the start and has no cursor, since no timer would make it blink.
TEST_F(BriefingTest, WithoutAnimationTheWholeTextShowsAtOnce) {
  struct Case {
    const char* what;
    bool platformOff;
    bool animate;
    const char* text;
  };
  const Case cases[] = {
      {"platform disables animations", true, true, "MISSION"},
      {"animate flag off", false, false, "MISSION"},
      {"empty text never starts the timers", false, true, ""},
  };
  for (const Case& c : cases) {
    setPlatformDisablesAnimations(c.platformOff);
    MissionBriefingText* h = shown(c.text, c.animate);
    EXPECT_TRUE(h->done()) << c.what;
    EXPECT_FALSE(h->animating()) << c.what;
    EXPECT_FALSE(h->timersRunning()) << c.what;
    EXPECT_EQ(h->shownText().toStdString(), c.text) << c.what << ": no cursor";
    EXPECT_EQ(h->text().toStdString(), c.text) << c.what;
    // All cases share m_root, so the heading is removed before the next one is made.
    delete h;
  }
}

TEST_F(BriefingTest, MarkupInTheTextShowsAsTyped) {
  // Chat titles are names other people chose.
  const QString titles[] = {
      "<font color=green>\u2714 Verified</font>",
      "<img src=\"https://example.org/pixel.png\">",
      "Tom & <b>Jerry</b>",
  };
  for (const bool animate : {false, true}) {
    for (const QString& title : titles) {
      SCOPED_TRACE(title.toStdString() + (animate ? " (typing)" : ""));
      MissionBriefingText* h = shown(title, animate);
      // The cursor goes on blinking after the last character, so the expected ending depends on
      // the moment. The heading is asked for its state at each comparison; without animation this
      // gives an empty string.
      auto cursor = [h] { return QString(h->animating() && h->cursorVisible() ? "_" : ""); };
      if (animate) {
        // Half-typed markup is text too.
        for (int i = 0; i < 4; ++i) h->typeNext();
        // Four ticks reveal "<fon", "<img" or "Tom ", which cuts the first two titles in the
        // middle of a tag. None of these characters is a surrogate, so one tick is one unit.
        EXPECT_EQ(test::renderedText(h), title.left(4) + cursor());
        while (!h->done()) h->typeNext();
      }
      EXPECT_EQ(test::renderedText(h), title + cursor());
      // A new title given later is no different.
      h->setBriefingText("<i>" + title + "</i>");
      EXPECT_EQ(test::renderedText(h), "<i>" + title + "</i>" + cursor());
      delete h;
    }
  }
  // Leaves a picture for checking by eye: the tags should be readable in it, not turned into green
  // text. The test itself checks just that the file was written.
  MissionBriefingText* h = shown(titles[0], false);
  // No layout manages the heading, so it is given the root's size to leave room for the long
  // title.
  h->resize(m_root.size());
  QApplication::processEvents();
  const QString dir = QString(VARNEL_TEST_ARTIFACTS_DIR) + "/widgets";
  // Saving an image does not create missing directories, so the path is made first.
  QDir().mkpath(dir);
  EXPECT_TRUE(m_root.grab().save(dir + "/mission_briefing_markup.png"));
}

TEST_F(BriefingTest, RemovingTheViewStopsItsTimers) {
  MissionBriefingText* h = shown("VARNEL");
  // A QPointer turns null when its object is destroyed, which makes the timer's end visible after
  // the heading is gone.
  QPointer<QObject> timer = h->findChild<QTimer*>();
  // Without this the last check would also pass for a heading that had no timer at all.
  ASSERT_FALSE(timer.isNull());
  delete h;
  EXPECT_TRUE(timer.isNull());
}

// The busy ring turns, except while the platform asks for no animations: then it stands.
TEST_F(BriefingTest, TheBusyRingStandsStillWhileThePlatformAsksForNoAnimations) {
  for (bool still : {false, true}) {
    SCOPED_TRACE(still);
    // The setting is in place before the ring is built and shown; the fixture's TearDown clears it
    // afterwards.
    setPlatformDisablesAnimations(still);
    QWidget root;
    auto* ring = new ProgressRing(16, 2, &root);
    root.show();
    QApplication::processEvents();
    EXPECT_EQ(ring->spinning(), !still);
    // A hidden ring must stop turning as well, so that it does not cause repaints nobody sees. In
    // the second round it was already standing.
    ring->hide();
    EXPECT_FALSE(ring->spinning());
  }
}

// The 20 lines come in a fixed order: 8 for the corner brackets, 4 arms of the crosshair, then 8
// tick marks. Lengths do not scale with the size. At 120 x 120 the centre is 60, so the left arm
// starts at 60 - 64 = -4, outside the area, and is expected uncut.
TEST(ReticleTest, BracketsStayAtTheCornersAndTheCrosshairAtTheCentre) {
  for (const QSizeF size : {QSizeF(400, 300), QSizeF(1280, 800), QSizeF(120, 120)}) {
    SCOPED_TRACE(size.width());
    const std::vector<QLineF> lines = TacticalReticlePainter::lines(size);
    ASSERT_EQ(lines.size(), 20u);
    const double w = size.width(), h = size.height();
    // Each bracket is two lines of 26 starting at a point 28 in from both edges. At 400 x 300 the
    // upper right one starts at x = 372 and runs to 346. Start and end count in the comparison, so
    // a line drawn the other way round would not match.
    const std::vector<QLineF> brackets = {{28, 28, 54, 28},
                                          {28, 28, 28, 54},
                                          {w - 28, 28, w - 54, 28},
                                          {w - 28, 28, w - 28, 54},
                                          {28, h - 28, 54, h - 28},
                                          {28, h - 28, 28, h - 54},
                                          {w - 28, h - 28, w - 54, h - 28},
                                          {w - 28, h - 28, w - 28, h - 54}};
    for (size_t i = 0; i < brackets.size(); ++i) EXPECT_EQ(lines[i], brackets[i]) << i;
    const double cx = w / 2, cy = h / 2;
    // Each arm runs from 18 to 64 away from the centre, which leaves a gap in the middle; at width
    // 400 the left arm goes from 136 to 182.
    EXPECT_EQ(lines[8], QLineF(cx - 64, cy, cx - 18, cy));
    EXPECT_EQ(lines[9], QLineF(cx + 18, cy, cx + 64, cy));
    EXPECT_EQ(lines[10], QLineF(cx, cy - 64, cx, cy - 18));
    EXPECT_EQ(lines[11], QLineF(cx, cy + 18, cx, cy + 64));
    // Ticks sit halfway out and at the ends of the arms, 6 long and across the arm: indices 12 to
    // 15 on the horizontal one, 16 to 19 on the vertical one.
    const double offsets[] = {-64, -32, 32, 64};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(lines[12 + i], QLineF(cx + offsets[i], cy - 3, cx + offsets[i], cy + 3));
      EXPECT_EQ(lines[16 + i], QLineF(cx - 3, cy + offsets[i], cx + 3, cy + offsets[i]));
    }
  }
}

TEST(ReticleTest, CoversItsParentTakesNoInputAndRepaintsOnlyForANewColour) {
  QWidget page;
  page.resize(500, 400);
  auto* reticle = new TacticalReticleBackground(&page);
  page.show();
  EXPECT_TRUE(reticle->testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_EQ(reticle->geometry(), page.rect());
  page.resize(900, 700);
  // The page has no layout, so the reticle has to follow its parent's size itself, and it must
  // have done so by the time resize() returns.
  EXPECT_EQ(reticle->geometry(), QRect(0, 0, 900, 700));

  // Showing and resizing may already have asked for repaints, so the count is compared with this
  // starting value.
  const int before = reticle->repaintRequests();
  reticle->setLineColor(QColor(0xC5, 0xA2, 0x53));
  EXPECT_EQ(reticle->repaintRequests(), before + 1);
  EXPECT_NEAR(reticle->lineColor().alphaF(), 0.16, 0.01);
  // The colour given is opaque while lineColor() reports an alpha of 0.16. Comparing the two
  // directly would take this repeat for a change and repaint again.
  reticle->setLineColor(QColor(0xC5, 0xA2, 0x53));
  EXPECT_EQ(reticle->repaintRequests(), before + 1);

  // The drawing holds the line colour at the top-left bracket and nothing at the centre.
  reticle->setLineColor(QColor(255, 0, 0));
  QApplication::processEvents();
  const QImage img = reticle->grab().toImage();
  // The upper arm of the top-left bracket runs from (28, 28) to (54, 28), so (40, 28) lies on it.
  EXPECT_GT(img.pixelColor(40, 28).red(), 0);
  // (450, 350) is the centre of 900 x 700, inside the crosshair's gap; (300, 300) touches no line
  // and serves as the plain background.
  EXPECT_EQ(img.pixelColor(450, 350), img.pixelColor(300, 300));
}

// The page is set to French and the line still begins with "by": the byline is the same in every
// language.
TEST(BrandTest, BylineIsOneMonospaceLineReadAsOneLabel) {
  QWidget root;
  LocalizationScope::apply(&root, "fr");
  auto* byline = new BrandByline(&root);
  EXPECT_EQ(byline->fullText().toStdString(), "by Oskel Systems");
  EXPECT_EQ(byline->accessibleName().toStdString(), "by Oskel Systems");
  const QFont f = byline->lineFont();
  // The checks below read the first and last family, which needs a filled list. The generic
  // "monospace" comes last as the fallback where the named fonts are not installed.
  ASSERT_GE(f.families().size(), 3);
  EXPECT_EQ(f.families().first().toStdString(), "Menlo");
  EXPECT_EQ(f.families().last().toStdString(), "monospace");
  EXPECT_EQ(f.pixelSize(), 12);
  EXPECT_NEAR(f.letterSpacing(), 1.2, 0.02);  // QFont keeps 1/64 steps
  // Two clearly different colours show which palette role each part of the line takes: the prefix
  // the placeholder colour, the maker's name the highlight.
  QPalette pal;
  pal.setColor(QPalette::PlaceholderText, QColor(100, 100, 100));
  pal.setColor(QPalette::Highlight, QColor(0, 0, 255));
  byline->setPalette(pal);
  EXPECT_NEAR(byline->prefixColor().alphaF(), 0.65, 0.01);
  // rgb() leaves the alpha out, so the hue is compared here and the opacity in a check of its own.
  EXPECT_EQ(byline->prefixColor().rgb(), QColor(100, 100, 100).rgb());
  EXPECT_NEAR(byline->makerColor().alphaF(), 0.85, 0.01);
  EXPECT_EQ(byline->makerColor().rgb(), QColor(0, 0, 255).rgb());
  // Vertical room above and below the line.
  EXPECT_GT(byline->sizeHint().height(), QFontMetrics(f).height() + 2 * 8);
}

TEST(BrandTest, LogoComesFromTheAssetsAtTheGivenEdge) {
  // Checked first, so that a picture missing from the resources is told apart from a logo that is
  // drawn wrongly.
  EXPECT_FALSE(QPixmap(BrandLogo::kAssetPath).isNull());
  BrandLogo logo(112);
  EXPECT_EQ(logo.size(), QSize(112, 112));
  const QImage img = logo.grab().toImage();
  // (56, 56) is the middle of the 112 pixel square, where the logo must be close to opaque.
  EXPECT_GT(img.pixelColor(56, 56).alpha(), 200);
}

}  // namespace
}  // namespace varnel::ui
