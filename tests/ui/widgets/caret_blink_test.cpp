#include <gtest/gtest.h>

#include <QApplication>
#include <QStyleHints>
#include <QTest>

#include "ui/widgets/caret_blink.h"
#include "ui/widgets/composer_field.h"

namespace varnel::ui {
namespace {

// The composer's caret blinks while the user is at it, stops blinking (the caret stays shown)
// once nobody has typed for the idle time, and blinks again at the next key.
TEST(CaretBlinkTest, TheCaretStopsBlinkingWhenIdleAndBlinksAgainAtTheNextKey) {
  QStyleHints* hints = QGuiApplication::styleHints();
  const int desktop = hints->cursorFlashTime() > 0 ? hints->cursorFlashTime() : 1000;
  hints->setCursorFlashTime(desktop);
  ComposerField field;
  field.show();
  field.activateWindow();
  field.setFocus();
  stopCaretBlinkWhenIdle(150);
  QTest::keyClick(&field, Qt::Key_A);
  EXPECT_EQ(hints->cursorFlashTime(), desktop);

  EXPECT_TRUE(QTest::qWaitFor([&] { return hints->cursorFlashTime() == 0; }, 3000));
  QTest::keyClick(&field, Qt::Key_B);
  EXPECT_EQ(hints->cursorFlashTime(), desktop);
  EXPECT_EQ(field.text(), "ab");
  // Typing keeps it blinking: the idle time counts from the last key.
  for (int i = 0; i < 4; ++i) {
    QTest::qWait(60);
    QTest::keyClick(&field, Qt::Key_C);
    EXPECT_EQ(hints->cursorFlashTime(), desktop) << i;
  }
  EXPECT_TRUE(QTest::qWaitFor([&] { return hints->cursorFlashTime() == 0; }, 3000));

  stopCaretBlinkWhenIdle(kCaretBlinkIdleMs);
  QTest::keyClick(&field, Qt::Key_D);
  EXPECT_EQ(hints->cursorFlashTime(), desktop);
}

}  // namespace
}  // namespace varnel::ui
