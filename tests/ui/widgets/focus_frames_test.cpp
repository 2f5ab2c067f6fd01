// Focus frames in a themed window: the controls the pages and dialogs share show the focus when
// the keyboard moved it there and not after a click, also once the Tab key has been used in the
// window; a dialog opened by a click shows no frame on the control it focuses.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <functional>
#include <memory>

#include "support/async_test.h"
#include "ui/navigation/dialogs.h"
#include "ui/navigation/navigator.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/keyboard_focus.h"
#include "ui/widgets/dialog_button_row.h"
#include "ui/widgets/page_app_bar.h"
#include "ui/widgets/toggle_switch.h"

namespace varnel::ui {
namespace {

// What the control looks like now, with the pointer away from it (hover is not focus).
QImage look(QWidget* control, QWidget* away) {
  QTest::mouseMove(away);
  QApplication::processEvents();
  return control->grab().toImage();
}

struct Kind {
  const char* name;
  // Builds the control into page and returns it.
  std::function<QWidget*(QWidget* page)> build;
};

const Kind kKinds[] = {
    {"text app bar back",
     [](QWidget* page) {
       TextAppBar bar = textAppBar(page, "page.back", [] {});
       page->layout()->addWidget(bar.bar);
       bar.title->setText("Title");
       return static_cast<QWidget*>(bar.back);
     }},
    {"page app bar back",
     [](QWidget* page) {
       auto* bar = new PageAppBar([] { return QColor(Qt::darkBlue); }, page);
       page->layout()->addWidget(bar);
       return static_cast<QWidget*>(bar->backButton());
     }},
    {"dialog cancel",
     [](QWidget* page) {
       auto* cancel = new QPushButton("Cancel");
       cancel->setProperty("buttonStyle", "text");
       auto* ok = new QPushButton("Delete");
       ok->setProperty("buttonStyle", "danger");
       page->layout()->addWidget(new DialogButtonRow(nullptr, {cancel, ok}, page));
       return static_cast<QWidget*>(cancel);
     }},
    {"filled",
     [](QWidget* page) {
       auto* b = new QPushButton("Save", page);
       b->setProperty("buttonStyle", "filled");
       page->layout()->addWidget(b);
       return static_cast<QWidget*>(b);
     }},
    {"member menu",
     [](QWidget* page) {
       auto* b = new QToolButton(page);
       b->setText(QStringLiteral("\u22EE"));
       b->setAutoRaise(true);
       b->setPopupMode(QToolButton::InstantPopup);
       b->setMenu(new QMenu(b));
       page->layout()->addWidget(b);
       return static_cast<QWidget*>(b);
     }},
    {"switch",
     [](QWidget* page) {
       auto* s = new ToggleSwitch(page);
       page->layout()->addWidget(s);
       return static_cast<QWidget*>(s);
     }},
};

// A themed window with a text field above the control, the field focused by a click.
struct Page {
  std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
  QLineEdit* field = nullptr;

  explicit Page(const ThemeData& theme) {
    window->resize(420, 320);
    new QVBoxLayout(window.get());
    field = new QLineEdit(window.get());
    window->layout()->addWidget(field);
    applyTheme(*window, theme);
  }
  bool show() {
    window->show();
    if (!QTest::qWaitForWindowActive(window.get())) return false;
    QTest::mouseClick(field, Qt::LeftButton);
    return field->hasFocus();
  }
};

TEST(FocusFramesTest, TabShowsTheFocusAndAClickHidesIt) {
  const QString dir = QString(VARNEL_TEST_ARTIFACTS_DIR) + "/widgets";
  QDir().mkpath(dir);
  for (const auto& [themeName, theme] :
       {std::pair{"ocean_light", lightTheme(AppThemeScheme::ocean)},
        std::pair{"modern_dark", darkTheme(AppThemeScheme::modern)}}) {
    for (const Kind& kind : kKinds) {
      SCOPED_TRACE(testing::Message() << themeName << " " << kind.name);
      Page page(theme);
      QLineEdit* field = page.field;
      QWidget* control = kind.build(page.window.get());
      ASSERT_TRUE(page.show());
      // Whether the control draws a frame: it looks otherwise with the focus taken away.
      auto framed = [&] {
        const QImage focused = look(control, field);
        control->clearFocus();
        const bool differs = look(control, field) != focused;
        QTest::mouseClick(field, Qt::LeftButton);
        return differs;
      };
      auto click = [&] {
        QTest::mouseClick(control, Qt::LeftButton, {}, QPoint(4, control->height() / 2));
      };

      // Tab: the focus is there and shows.
      QTest::keyClick(field, Qt::Key_Tab);
      ASSERT_TRUE(control->hasFocus());
      EXPECT_TRUE(showsKeyboardFocus(control));
      const QString shot =
          dir + QString("/focus_%1_%2_").arg(themeName, QString(kind.name).replace(' ', '_'));
      look(control, field);
      EXPECT_TRUE(page.window->grab().save(shot + "tab.png"));
      EXPECT_TRUE(framed()) << "no focus frame after Tab";

      // A click on the control the keyboard focused: it keeps the focus, not the frame (the menu
      // button opens its menu instead).
      if (!qobject_cast<QToolButton*>(control)) {
        QTest::keyClick(field, Qt::Key_Tab);
        click();
        ASSERT_TRUE(control->hasFocus());
        EXPECT_FALSE(showsKeyboardFocus(control));
        look(control, field);
        EXPECT_TRUE(page.window->grab().save(shot + "click.png"));
        EXPECT_FALSE(framed()) << "a frame stays after a click";
      }

      // Once Tab was used in the window, a click that gives the focus shows no frame either.
      if (control->focusPolicy() & Qt::ClickFocus) {
        QTest::keyClick(field, Qt::Key_Tab);
        QTest::mouseClick(field, Qt::LeftButton);
        click();
        ASSERT_TRUE(control->hasFocus());
        EXPECT_FALSE(framed()) << "a frame after Tab was used and then the mouse";
      }

      // And the keyboard brings it back.
      QTest::keyClick(field, Qt::Key_Tab);
      EXPECT_TRUE(framed());
    }
  }
}

// A dialog puts the focus on its first control as it opens. Opened by a click, after the Tab key
// was used on the page below, that control shows no frame; opened from the keyboard it does.
TEST(DialogFocusFrameTest, TheFirstButtonShowsTheFocusOnlyWhenTheKeyboardOpenedTheDialog) {
  for (const bool byKeyboard : {false, true}) {
    SCOPED_TRACE(byKeyboard ? "keyboard" : "mouse");
    Navigator nav;
    nav.resize(520, 420);
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    auto* field = new QLineEdit(page);
    auto* open = new QPushButton("Open", page);
    column->addWidget(field);
    column->addWidget(open);
    nav.setFirstRoute(page);
    applyTheme(nav, lightTheme(AppThemeScheme::ocean));
    QPushButton* cancel = nullptr;
    QObject::connect(open, &QPushButton::clicked, page, [&] {
      auto* content = new QWidget;
      auto* v = new QVBoxLayout(content);
      cancel = new QPushButton("Cancel");
      cancel->setProperty("buttonStyle", "text");
      auto* ok = new QPushButton("OK");
      ok->setProperty("buttonStyle", "filled");
      v->addWidget(new DialogButtonRow(nullptr, {cancel, ok}, content));
      (void)showDialog(page, content, {});
    });
    nav.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&nav));
    QTest::mouseClick(field, Qt::LeftButton);
    QTest::keyClick(field, Qt::Key_Tab);
    ASSERT_TRUE(open->hasFocus());
    if (byKeyboard) {
      QTest::keyClick(open, Qt::Key_Space);
    } else {
      QTest::mouseClick(open, Qt::LeftButton);
    }
    QApplication::processEvents();
    ASSERT_NE(cancel, nullptr);
    ASSERT_TRUE(cancel->hasFocus());
    const QImage focused = look(cancel, field);
    EXPECT_EQ(showsKeyboardFocus(cancel), byKeyboard);
    cancel->clearFocus();
    EXPECT_EQ(look(cancel, field) != focused, byKeyboard);
    DialogLayer::closeDialogOf(cancel);
    QApplication::processEvents();
  }
}

}  // namespace
}  // namespace varnel::ui
