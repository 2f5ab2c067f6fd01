// The PIN code field, the PIN set-up dialog and the device-link suggestion dialog, driven in a
// real window.
//
// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include <QAccessible>
#include <QClipboard>
#include <QGraphicsOpacityEffect>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <functional>

#include "storage/pin_login_service.h"
#include "ui/auth_fake_backend.h"
#include "ui/screens/signin/auth_screen_support.h"
#include "ui/screens/linking/device_link_suggestion_dialog.h"
#include "ui/screens/signin/pin_setup_dialog.h"
#include "ui/screens/screen_harness.h"
#include "ui/widgets/pin_code_field.h"
#include "ui/widgets/progress_ring.h"

namespace varnel::ui {
namespace {

using test::runTask;
using test::waitFor;

// Drives PIN entry from the bare widget up to the stored login with synthetic keys, clicks and
// pastes, then checks text, geometry, focus and what the PIN login service holds. Widget tests put
// a field in a window of their own and collect its completion callbacks. Dialog tests open the
// dialog through a function returning a task that becomes ready when the dialog closes; much of
// this happens in the event loop, so checks follow waitFor or drainEvents. shownText gives an
// empty text for an absent label as for a hidden one, so an expected "" means that no message
// shows.
QString shownText(QWidget* root, const char* name) {
  auto* label = root->findChild<QLabel*>(name);
  if (!label || label->isHidden()) return {};
  return label->text();
}

// ---- PinCodeField

TEST(PinCodeFieldTest, TakesOnlyDigitsUpToItsLengthAndNeverShowsThem) {
  QWidget window;
  window.resize(600, 200);
  std::vector<QString> completed;
  auto* field = new PinCodeField(
      4, true, [&](const QString& t) { completed.push_back(t); }, &window);
  field->setGeometry(0, 0, 600, 56);
  window.show();
  QApplication::processEvents();

  // Pasted text: only the digits stay; a fifth digit is refused.
  field->lineEdit()->insert("12a3");
  EXPECT_EQ(field->text(), "123");
  EXPECT_TRUE(completed.empty());
  // currentBox is the zero-based index of the box the next digit goes into: with "123" entered
  // that is 3, the fourth box.
  EXPECT_EQ(field->currentBox(), 3);
  // The 4 fills the field and fires the callback, the 5 is refused. The single entry in completed
  // shows that a refused digit does not fire it again.
  test::typeInto(field->lineEdit(), "45");
  EXPECT_EQ(field->text(), "1234");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0], "1234");
  EXPECT_EQ(field->currentBox(), -1) << "no current box once full";
  // Deleting the last digit and typing it again completes again.
  QTest::keyClick(field->lineEdit(), Qt::Key_Backspace);
  EXPECT_EQ(field->currentBox(), 3);
  test::typeInto(field->lineEdit(), "4");
  EXPECT_EQ(completed.size(), 2u);
  // The digits never appear: the text field is fully transparent.
  auto* effect = dynamic_cast<QGraphicsOpacityEffect*>(field->lineEdit()->graphicsEffect());
  ASSERT_NE(effect, nullptr);
  EXPECT_EQ(effect->opacity(), 0.0);

  // Disabled: no current box, the paler fill.
  field->clear();
  EXPECT_EQ(field->currentBox(), 0);
  EXPECT_DOUBLE_EQ(field->fillOpacity(), 0.4);
  field->setEnabled(false);
  // The same -1 stands for a full field and for a disabled one, so it says only that no box is
  // waiting for a digit.
  EXPECT_EQ(field->currentBox(), -1);
  EXPECT_DOUBLE_EQ(field->fillOpacity(), 0.2);
}

TEST(PinCodeFieldTest, APastedCodeWithSeparatorsKeepsItsDigits) {
  // The limit counts digits, not characters. If "12 34" were cut to four characters before
  // filtering, "12 3" would leave only "123"; "1-2-3-4-5-6" has eleven characters and still yields
  // its first four digits.
  const std::pair<const char*, const char*> rows[] = {
      {"12 34", "1234"}, {"1-2-3-4-5-6", "1234"}, {" 9876 ", "9876"}, {"ab12", "12"}};
  for (const auto& [pasted, kept] : rows) {
    SCOPED_TRACE(pasted);
    QWidget window;
    int completions = 0;
    auto* field = new PinCodeField(
        4, false, [&](const QString&) { ++completions; }, &window);
    window.show();
    field->lineEdit()->insert(pasted);
    EXPECT_EQ(field->text(), kept);
    EXPECT_EQ(completions, QString(kept).size() == 4 ? 1 : 0);
    // Once full, more input is refused and does not complete again.
    if (QString(kept).size() == 4) {
      // Both ways in are tried on the full field: a typed key, and insert(), which passes a whole
      // text at once.
      test::typeInto(field->lineEdit(), "5");
      field->lineEdit()->insert("7 8");
      EXPECT_EQ(field->text(), kept);
      EXPECT_EQ(completions, 1);
    }
  }
}

TEST(PinCodeFieldTest, TheDigitsNeverLeaveTheField) {
  QWidget window;
  // There is no completion callback here, so filling the field with 2580 also shows that a null
  // one is accepted.
  auto* field = new PinCodeField(4, true, nullptr, &window);
  window.show();
  QLineEdit* edit = field->lineEdit();
  test::typeInto(edit, "2580");
  ASSERT_EQ(field->text(), "2580");
  const QRegularExpression anyDigit("[0-9]");

  EXPECT_NE(edit->echoMode(), QLineEdit::Normal);
  // Being transparent only keeps the digits off the screen. The display text can still be read by
  // other code, so it has to be masked as well.
  EXPECT_FALSE(edit->displayText().contains(anyDigit)) << edit->displayText().toStdString();
  // A screen reader gets the mask at most.
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(edit);
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(a->text(QAccessible::Value).contains(anyDigit));
  if (QAccessibleTextInterface* t = a->textInterface()) {
    EXPECT_FALSE(t->text(0, t->characterCount()).contains(anyDigit));
  }
  // Neither the shortcuts nor the calls behind them take the digits to the clipboard.
  QApplication::clipboard()->setText("before");
  // Copy and cut work on a selection, so select all is tried first, by shortcut here and by direct
  // call below. Without that attempt an unchanged clipboard would show little.
  QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(edit, Qt::Key_C, Qt::ControlModifier);
  QTest::keyClick(edit, Qt::Key_X, Qt::ControlModifier);
  edit->selectAll();
  edit->copy();
  edit->cut();
  EXPECT_EQ(QApplication::clipboard()->text(), "before");
  // A cut that spared the clipboard could still have deleted the digits, so the field's content is
  // checked too.
  EXPECT_EQ(field->text(), "2580");
}

// Each row types "before", tries to send the caret elsewhere, types "after", and then compares
// text, caret and completions. The caret has to stay behind the last digit: "12", Left, "1" must
// give "121", where a caret that moved would give "112".
TEST(PinCodeFieldTest, DigitsGoInAfterTheLastWhereverTheCaretWasSent) {
  struct Row {
    const char* name;
    const char* before;
    std::function<void(PinCodeField*)> move;
    const char* after;
    const char* expected;
  };
  auto key = [](Qt::Key k, Qt::KeyboardModifiers m = Qt::NoModifier) {
    // The key and its modifiers are captured by value, because the returned function is stored in
    // a row and runs long after this helper has returned.
    return [k, m](PinCodeField* f) { QTest::keyClick(f->lineEdit(), k, m); };
  };
  const Row rows[] = {
      {"Home on a full field", "1234", key(Qt::Key_Home), "5", "1234"},
      {"Left, then a digit", "12", key(Qt::Key_Left), "1", "121"},
      {"Home, then the rest", "12", key(Qt::Key_Home), "34", "1234"},
      {"Shift+Home selects nothing to type over", "123", key(Qt::Key_Home, Qt::ShiftModifier),
       "4", "1234"},
      {"select all on a full field", "1234", key(Qt::Key_A, Qt::ControlModifier), "5", "1234"},
      {"a click at the far left", "123",
       [](PinCodeField* f) {
         // One pixel from the left edge is in front of every digit. If the click moved the caret
         // there, the following 4 would make "4123" instead of "1234".
         QTest::mouseClick(f->lineEdit(), Qt::LeftButton, {}, QPoint(1, f->height() / 2));
       },
       "4", "1234"},
      {"Left, then Backspace takes the last digit", "123",
       [](PinCodeField* f) {
         // With the caret moved in front of the 3, Backspace would take the 2 and leave "13". The
         // expected "12" shows that it takes the last digit.
         QTest::keyClick(f->lineEdit(), Qt::Key_Left);
         QTest::keyClick(f->lineEdit(), Qt::Key_Backspace);
       },
       "", "12"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    QWidget window;
    window.resize(600, 200);
    std::vector<QString> completed;
    auto* field = new PinCodeField(
        4, true, [&](const QString& t) { completed.push_back(t); }, &window);
    field->setGeometry(0, 0, 600, 56);
    window.show();
    // Showing and laying out have to be finished before a row clicks at a position inside the
    // field.
    QApplication::processEvents();
    test::typeInto(field->lineEdit(), r.before);
    r.move(field);
    test::typeInto(field->lineEdit(), r.after);
    EXPECT_EQ(field->text(), r.expected);
    EXPECT_EQ(field->lineEdit()->cursorPosition(), field->text().size());
    // Completed once at most, and only with the digits in the order typed.
    const std::vector<QString> full =
        QString(r.expected).size() == 4 ? std::vector<QString>{r.expected} : std::vector<QString>{};
    // Comparing the whole list checks count and content together. A row that starts full completes
    // while "before" is typed and must not do so again.
    EXPECT_EQ(completed, full);
  }
}

TEST(PinCodeFieldTest, BoxesScaleToTheAvailableWidth) {
  struct Row {
    int length;
    int width;
    double scale;
    double boxWidth;
  };
  // A box takes 48 plus 6 on either side, so 60 in all. Eight boxes need 480 and shrink to
  // 400/480; six need 360 and halve at 180; four need 240 and stay at scale 1 in 400, since spare
  // room never enlarges them.
  const Row rows[] = {
      {8, 400, 400.0 / 480.0, 48.0 * 400.0 / 480.0},  // about 40 wide
      {4, 400, 1.0, 48.0},                            // room to spare: full size
      {6, 180, 0.5, 24.0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.length);
    QWidget window;
    auto* field = new PinCodeField(r.length, false, nullptr, &window);
    field->resize(r.width, 56);
    window.show();
    QApplication::processEvents();
    EXPECT_DOUBLE_EQ(field->scale(), r.scale);
    EXPECT_NEAR(field->boxRect(0).width(), r.boxWidth, 1e-9);
    EXPECT_NEAR(field->boxRect(0).height(), 56 * r.scale, 1e-9);
    // The height shrinks by the same factor and is rounded up to whole pixels, so that the boxes
    // are not cut: eight boxes at width 400 give 56 * 400 / 480 = 46.67, hence 47.
    EXPECT_EQ(field->heightForWidth(r.width), static_cast<int>(std::ceil(56 * r.scale)));
    // The row is centred.
    const double left = field->boxRect(0).left() - 6 * r.scale;
    // Both outer gaps are measured from beyond the 6 beside the end boxes. Four boxes in a width
    // of 400 take 240, which leaves 80 on each side.
    const double right = r.width - (field->boxRect(r.length - 1).right() + 6 * r.scale);
    EXPECT_NEAR(left, right, 1e-6);
  }
}

// ---- PIN set-up dialog

class PinSetupDialogTest : public test::ServerTest {
 protected:
  // The order matters: the installation needs the running server's address, and the host needs the
  // installation's container.
  void SetUp() override {
    ASSERT_TRUE(m_dir.init());
    ServerTest::SetUp();
    m_install = std::make_unique<test::Installation>(server().baseUrl(), trustingOptions());
    m_host = std::make_unique<test::Host>(*m_install->container, "de");
  }
  // Runs in the reverse order of SetUp, so the host goes before the container it was built on.
  // GoogleTest also calls this after a failed ASSERT in SetUp, when both pointers may still be
  // null; resetting them then does nothing.
  void TearDown() override {
    m_host.reset();
    m_install.reset();
    ServerTest::TearDown();
  }
  // Returns the dialog's own task once the dialog is on screen. The task becomes ready on saving
  // and on skipping alike, so a test has to look at the stored login to tell the two apart. EXPECT
  // is used because ASSERT needs a function returning void.
  Task<void> open(int64_t length) {
    auto shown = showPinSetupDialog(*m_install->container, m_host->navigator, "p@example.com",
                                    "correct horse battery", length);
    EXPECT_TRUE(waitFor([&] { return m_host->dialogAs<PinSetupDialog>() != nullptr; }));
    return shown;
  }
  // Reads through the current m_install, so it still answers correctly after a test has put
  // another installation in place. No value means that no PIN login is stored.
  std::optional<std::string> savedEmail() {
    return runTask(m_install->container->read(pinLoginServiceProvider)->savedEmail());
  }

  // Members are destroyed in reverse order of declaration, so the directory outlives the
  // installation and the host.
  test::TempKestDir m_dir;
  std::unique_ptr<test::Installation> m_install;
  std::unique_ptr<test::Host> m_host;
};

TEST_F(PinSetupDialogTest, ChecksLengthAndConfirmationBeforeStoring) {
  auto shown = open(4);
  auto* dialog = m_host->dialogAs<PinSetupDialog>();
  EXPECT_EQ(shownText(dialog, "pinSetupDialog.explanation"),
            "Lege eine 4-stellige PIN fest, um dich k\u00fcnftig auf diesem Ger\u00e4t ohne "
            "Passworteingabe anzumelden.");
  EXPECT_TRUE(dialog->pinField()->lineEdit()->hasFocus());
  struct Row {
    const char* pin;
    const char* confirmation;
    const char* error;
  };
  // The rows build on each other in one open dialog. The last two follow a mismatch, so their
  // empty text also shows that the earlier error is taken away.
  const Row rows[] = {
      {"123", "", "Bitte eine 4-stellige PIN eingeben"},
      {"1234", "1235", "PINs stimmen nicht \u00fcberein"},
      // A confirmation still being typed is not a wrong one.
      {"1234", "123", ""},
      {"1234", "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.pin);
    dialog->pinField()->setText(r.pin);
    dialog->confirmationField()->setText(r.confirmation);
    QTest::mouseClick(dialog->saveButton(), Qt::LeftButton);
    test::drainEvents();
    EXPECT_EQ(shownText(dialog, "pinSetupDialog.error"), QString::fromUtf8(r.error));
    EXPECT_EQ(savedEmail(), std::nullopt);
  }
  test::saveShot(m_host.get(), "pin_setup_dialog_error_de.png");
  // The fourth confirmation digit saves at once.
  dialog->confirmationField()->clear();
  // The PIN field still holds 1234 from the last row, so only the confirmation has to be typed.
  test::typeInto(dialog->confirmationField()->lineEdit(), "1234");
  ASSERT_TRUE(waitFor([&] { return shown.isReady(); }));
  EXPECT_EQ(savedEmail(), std::optional<std::string>("p@example.com"));
  // The length is stored with the login because the login screen drops a PIN login whose length
  // differs from the one the policy asks for.
  EXPECT_EQ(runTask(m_install->container->read(pinLoginServiceProvider)->savedPinLength()), 4);
}

// Typed as a user types: the fourth digit of the PIN leads on to the confirmation, "Save" with
// half a confirmation asks for the rest (no mismatch), and a complete one that differs is one.
TEST_F(PinSetupDialogTest, TheFocusMovesOnAndAPartialConfirmationIsNoMismatch) {
  auto shown = open(4);
  auto* dialog = m_host->dialogAs<PinSetupDialog>();
  test::typeInto(dialog->pinField()->lineEdit(), "1234");
  test::drainEvents();
  EXPECT_TRUE(dialog->confirmationField()->lineEdit()->hasFocus());
  // The keys go to whichever widget has the focus, not to a named field, so they arrive in the
  // confirmation only if the focus really moved there.
  QTest::keyClicks(QApplication::focusWidget(), "12");
  QTest::mouseClick(dialog->saveButton(), Qt::LeftButton);
  test::drainEvents();
  EXPECT_EQ(shownText(dialog, "pinSetupDialog.error"), "");
  EXPECT_TRUE(dialog->confirmationField()->lineEdit()->hasFocus());
  EXPECT_EQ(dialog->confirmationField()->text(), "12");
  // Added to the "12" that was kept, this makes 1235 against 1234. The fourth digit alone brings
  // up the mismatch, without a click on "Save".
  QTest::keyClicks(QApplication::focusWidget(), "35");
  test::drainEvents();
  EXPECT_EQ(shownText(dialog, "pinSetupDialog.error"),
            QString::fromUtf8("PINs stimmen nicht \u00fcberein"));
  EXPECT_EQ(savedEmail(), std::nullopt);
  EXPECT_FALSE(shown.isReady());
}

// Of the two code fields only the one that takes the keys outlines its next box, as a text
// field shows its focus; the outline moves with the focus, by a click as by the keyboard.
TEST_F(PinSetupDialogTest, OnlyTheFocusedFieldOutlinesItsNextBox) {
  auto shown = open(4);
  auto* dialog = m_host->dialogAs<PinSetupDialog>();
  PinCodeField* pin = dialog->pinField();
  PinCodeField* confirmation = dialog->confirmationField();
  // The primary colour drawn into a field's picture: the outline of its next box.
  auto outlined = [](PinCodeField* field) {
    // The colour is read from the field's own palette, so the check follows the theme in use.
    const QColor primary = field->palette().color(QPalette::Active, QPalette::Highlight);
    const QImage image = field->grab().toImage();
    // The loops use the picture's size, not the widget's: on a screen with a device pixel ratio
    // above 1 the picture has more pixels. One exact match is enough.
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        if (image.pixelColor(x, y) == primary) return true;
      }
    }
    return false;
  };
  test::drainEvents();
  ASSERT_TRUE(pin->lineEdit()->hasFocus());
  EXPECT_EQ(pin->currentBox(), 0);
  EXPECT_EQ(confirmation->currentBox(), -1);
  EXPECT_TRUE(outlined(pin));
  EXPECT_FALSE(outlined(confirmation));

  test::typeInto(pin->lineEdit(), "12");
  QTest::mouseClick(confirmation, Qt::LeftButton);
  test::drainEvents();
  ASSERT_TRUE(confirmation->lineEdit()->hasFocus());
  EXPECT_EQ(pin->currentBox(), -1);
  EXPECT_EQ(confirmation->currentBox(), 0);
  EXPECT_FALSE(outlined(pin));
  EXPECT_TRUE(outlined(confirmation));

  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
  test::drainEvents();
  ASSERT_TRUE(pin->lineEdit()->hasFocus());
  // The two digits typed before the focus left are still there, so the next box is the third,
  // index 2.
  EXPECT_EQ(pin->currentBox(), 2);
  EXPECT_EQ(confirmation->currentBox(), -1);
  test::saveShot(m_host.get(), "pin_setup_dialog_focus_modern_de.png");
  DialogLayer::closeDialogOf(dialog);
  // Waits for the old dialog to be gone, so that the look-up after the next open cannot find it.
  ASSERT_TRUE(waitFor([&] { return shown.isReady(); }));

  // Opened anew in ocean light, in English, at the smallest and the largest text size.
  applyTheme(*m_host, lightTheme(AppThemeScheme::ocean));
  LocalizationScope::apply(m_host.get(), QString("en"));
  for (const double scale : {0.85, 1.3}) {
    test::RootTextScale textScale(scale);
    auto again = open(4);
    auto* next = m_host->dialogAs<PinSetupDialog>();
    test::drainEvents();
    EXPECT_EQ(next->pinField()->currentBox(), 0);
    EXPECT_EQ(next->confirmationField()->currentBox(), -1);
    test::saveShot(m_host.get(),
                   QString("pin_setup_dialog_focus_ocean_en_%1.png").arg(qRound(scale * 100)));
    DialogLayer::closeDialogOf(next);
    ASSERT_TRUE(waitFor([&] { return again.isReady(); }));
  }
}

TEST_F(PinSetupDialogTest, SkipEscapeAndATapOutsideStoreNothing) {
  LocalizationScope::apply(m_host.get(), QString("en"));
  // 0 is the "Skip" button, 1 the Escape key, 2 a click on the dialog layer near its corner, away
  // from the dialog itself.
  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE(way);
    auto shown = open(6);
    auto* dialog = m_host->dialogAs<PinSetupDialog>();
    if (way == 0) {
      test::saveShot(m_host.get(), "pin_setup_dialog_6_en.png");
      EXPECT_EQ(dialog->skipButton()->text(), "Skip");
      QTest::mouseClick(dialog->skipButton(), Qt::LeftButton);
    } else if (way == 1) {
      QTest::keyClick(dialog->pinField()->lineEdit(), Qt::Key_Escape);
    } else {
      QTest::mouseClick(&m_host->navigator->dialogs(), Qt::LeftButton, {}, QPoint(5, 5));
    }
    ASSERT_TRUE(waitFor([&] { return shown.isReady(); }));
    EXPECT_EQ(savedEmail(), std::nullopt);
  }
}

TEST_F(PinSetupDialogTest, AFailedSaveSaysWhyAndLeavesTheDialogUsable) {
  // Replaces what SetUp built with an installation whose settings can be made to fail. The host
  // goes first, as in TearDown.
  m_host.reset();
  m_install.reset();
  test::InstallOptions options;
  options.faultySettings = true;
  m_install = std::make_unique<test::Installation>(server().baseUrl(), trustingOptions(), options);
  m_host = std::make_unique<test::Host>(*m_install->container, "en");
  using Op = test::FaultySettingsBox::Op;
  struct Row {
    const char* name;
    Op op;
    const char* entry;
  };
  // Saving first removes an earlier PIN login and then writes the new one, so one row refuses an
  // entry in each of these steps.
  const Row rows[] = {
      {"an earlier PIN login cannot be cleared", Op::remove, "pin_login_email"},
      {"the new one cannot be written", Op::write, "pin_login_length"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    m_install->settingsFaults->refuse(r.op, r.entry);
    auto shown = open(4);
    auto* dialog = m_host->dialogAs<PinSetupDialog>();
    test::typeInto(dialog->pinField()->lineEdit(), "2580");
    // The fourth confirmation digit saves.
    test::typeInto(dialog->confirmationField()->lineEdit(), "2580");
    // "Not busy" is also true before the save has begun, so the wait asks for the error text as
    // well.
    ASSERT_TRUE(waitFor([&] { return !dialog->busy() && dialog->errorText().has_value(); }));
    test::drainEvents();
    EXPECT_EQ(shownText(dialog, "pinSetupDialog.error"),
              QString("Could not save PIN: ") + test::FaultySettingsBox::kText);
    EXPECT_TRUE(dialog->skipButton()->isEnabled());
    EXPECT_TRUE(dialog->saveButton()->isEnabled());
    EXPECT_FALSE(dialog->saveButton()->ring()->isVisible());
    EXPECT_EQ(dialog->saveButton()->text(), "Save");
    EXPECT_TRUE(dialog->pinField()->isEnabled());
    EXPECT_TRUE(dialog->confirmationField()->isEnabled());
    EXPECT_FALSE(shown.isReady());
    test::saveShot(m_host.get(), "pin_setup_dialog_failure_en.png");
    // Once the settings box takes it, "Save" stores the PIN login and closes the dialog.
    m_install->settingsFaults->clearFaults();
    // The digits are still in both fields after the failure, so a click is all the retry needs.
    QTest::mouseClick(dialog->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return shown.isReady(); }));
    EXPECT_EQ(savedEmail(), std::optional<std::string>("p@example.com"));
    // The retry stored a login. It is removed so that the next row starts without one.
    runTask(m_install->container->read(pinLoginServiceProvider)->clear());
  }
}

// ---- Device-link suggestion dialog

class DeviceLinkSuggestionTest : public ::testing::Test {
 protected:
  // No server is needed here, as the container gets a fake backend. The empty first route gives
  // the navigator a depth of 1, against which the tests below tell whether a screen was opened.
  void SetUp() override {
    window.resize(900, 640);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    navigator = new Navigator(&window);
    layout->addWidget(navigator);
    navigator->setFirstRoute(new QWidget);
    navigatorKey.attach(navigator);
    applyTheme(window, themeFor(AppThemeScheme::modern, Brightness::light));
    LocalizationScope::apply(&window, QString("de"));
    window.show();
    window.activateWindow();
    (void)QTest::qWaitForWindowActive(&window, 2000);
    QApplication::processEvents();
  }
  // navigatorKey is not part of the fixture and outlives it, so it has to let go of the navigator
  // before the window deletes it.
  void TearDown() override { navigatorKey.detach(navigator); }
  // Looks the dialog up afresh on each call and gives null when none is on top, so a test can also
  // use it to see whether the dialog is still there.
  DeviceLinkSuggestionDialog* dialog() {
    QWidget* top = navigator->dialogs().topContent();
    if (!top) return nullptr;
    for (QWidget* w : top->findChildren<QWidget*>()) {
      if (auto* d = dynamic_cast<DeviceLinkSuggestionDialog*>(w)) return d;
    }
    return nullptr;
  }

  std::shared_ptr<test::FakeAuthBackend> fake = std::make_shared<test::FakeAuthBackend>();
  // Members are set up in declaration order, so the fake has to stand above the container that
  // takes it. The window comes below and is therefore destroyed before the container.
  ProviderContainer c{{authBackendProvider.overrideWithValue(fake)}};
  QWidget window;
  Navigator* navigator = nullptr;
};

TEST_F(DeviceLinkSuggestionTest, CannotBeDismissedAndSurvivesAFailedFreshSetUp) {
  auto shown = showDeviceLinkSuggestionDialog(c, navigator, "u1");
  ASSERT_NE(dialog(), nullptr);
  test::saveShot(&window, "device_link_suggestion_de.png");
  // Escape and a click outside both close the PIN set-up dialog; here neither may, because one of
  // the two choices has to be made.
  QTest::keyClick(dialog()->transferButton(), Qt::Key_Escape);
  QTest::mouseClick(&navigator->dialogs(), Qt::LeftButton, {}, QPoint(5, 5));
  test::drainEvents();
  ASSERT_NE(dialog(), nullptr);
  EXPECT_FALSE(shown.isReady());

  // The encryption service cannot start: the dialog is usable again and says why.
  fake->failEncryptionStart = true;
  QTest::mouseClick(dialog()->freshButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return !dialog()->busy(); }));
  test::drainEvents();
  EXPECT_EQ(shownText(dialog(), "deviceLinkSuggestionDialog.error"), "encryption start failed");
  EXPECT_TRUE(dialog()->freshButton()->isEnabled());
  EXPECT_TRUE(dialog()->transferButton()->isEnabled());
  EXPECT_FALSE(shown.isReady());

  // Held open: busy with a ring, both choices disabled; then it closes.
  fake->failEncryptionStart = false;
  // The gate holds the encryption start until open() is called, so the busy state lasts long
  // enough to be checked.
  fake->encryptionGate = std::make_shared<test::Gate>();
  QTest::mouseClick(dialog()->freshButton(), Qt::LeftButton);
  test::drainEvents();
  ASSERT_TRUE(dialog()->busy());
  EXPECT_TRUE(dialog()->freshButton()->ring()->isVisible());
  EXPECT_TRUE(dialog()->freshButton()->text().isEmpty());
  EXPECT_FALSE(dialog()->transferButton()->isEnabled());
  LocalizationScope::apply(&window, QString("en"));
  test::saveShot(&window, "device_link_suggestion_busy_en.png");
  fake->encryptionGate->open();
  ASSERT_TRUE(waitFor([&] { return shown.isReady(); }));
  // Setting up afresh leaves only the first route, whereas the transfer choice puts the link
  // screen on top.
  EXPECT_EQ(navigator->depth(), 1);
}

TEST_F(DeviceLinkSuggestionTest, BothChoicesShowTheirWholeLabelsInEveryLanguage) {
  auto shown = showDeviceLinkSuggestionDialog(c, navigator, "u1");
  ASSERT_NE(dialog(), nullptr);
  for (const char* language : {"de", "en", "es", "fr"}) {
    SCOPED_TRACE(language);
    LocalizationScope::apply(&window, QString(language));
    // New labels change the size hints, so the layout has to run again before widths are compared.
    test::drainEvents();
    // A braced list in a range loop needs elements of one type, so the first button is cast to the
    // plain QPushButton pointer that the second already is.
    for (QPushButton* button : {static_cast<QPushButton*>(dialog()->freshButton()),
                                dialog()->transferButton()}) {
      // A button squeezed below what its label needs draws the label cut at both ends.
      EXPECT_GE(button->width(), button->sizeHint().width()) << button->text().toStdString();
      EXPECT_TRUE(dialog()->rect().contains(button->geometry())) << button->text().toStdString();
    }
    // The main choice stays the first one read.
    EXPECT_LE(dialog()->transferButton()->geometry().top(),
              dialog()->freshButton()->geometry().top());
  }
  LocalizationScope::apply(&window, QString("de"));
  test::drainEvents();
  test::saveShot(&window, "device_link_suggestion_choices_de.png");
}

TEST_F(DeviceLinkSuggestionTest, TransferOpensTheLinkScreen) {
  auto shown = showDeviceLinkSuggestionDialog(c, navigator, "u1");
  ASSERT_NE(dialog(), nullptr);
  EXPECT_EQ(dialog()->transferButton()->text(), "Von anderem Ger\u00e4t \u00fcbernehmen");
  QTest::mouseClick(dialog()->transferButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return shown.isReady(); }));
  // The task is ready while the link screen is still open: it ends with the choice, not with the
  // linking. Depth 2 is the first route plus that screen.
  ASSERT_EQ(navigator->depth(), 2);
  EXPECT_EQ(navigator->top()->objectName(), "newDeviceLinkScreen");
  EXPECT_EQ(navigator->dialogs().count(), 0);
}

}  // namespace
}  // namespace varnel::ui
