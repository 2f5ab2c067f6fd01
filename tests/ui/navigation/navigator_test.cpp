#include "ui/navigation/navigator.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "support/async_test.h"
#include "ui/l10n/localization_scope.h"
#include "ui/navigation/dialogs.h"
#include "ui/theme/app_theme.h"

namespace varnel::ui {
namespace {

QWidget* page(const char* name) {
  auto* w = new QWidget;
  w->setObjectName(name);
  return w;
}

struct NavigatorFixture : ::testing::Test {
  NavigatorFixture() {
    window.resize(800, 600);
    // The texts these tests read are the German ones, whatever language an earlier test in the
    // same process left the application in.
    LocalizationScope::apply(&window, QStringLiteral("de"));
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    nav = new Navigator(&window);
    layout->addWidget(nav);
    window.show();
    navigatorKey.attach(nav);
  }
  ~NavigatorFixture() override { navigatorKey.detach(nav); }

  QWidget window;
  Navigator* nav;
};

TEST_F(NavigatorFixture, PagesStackAndHandBackResults) {
  int changes = 0;
  nav->setOnRoutesChanged([&] { ++changes; });
  nav->setFirstRoute(page("first"));
  QPointer<QWidget> second = page("second");
  nav->push(second);
  QPointer<QWidget> third = page("third");
  auto result = nav->pushForResult(third);
  EXPECT_EQ(nav->depth(), 3);
  EXPECT_EQ(nav->top(), third.data());
  EXPECT_TRUE(third->isVisible());
  EXPECT_FALSE(second->isVisible());

  EXPECT_TRUE(nav->pop(QVariant(42)));
  EXPECT_EQ(test::runTask(result), std::optional<QVariant>(QVariant(42)));
  // A retired page is no longer shown at once, before it is deleted.
  EXPECT_FALSE(isShown(third));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(third.isNull());
  EXPECT_EQ(nav->top(), second.data());
  EXPECT_TRUE(isShown(second));

  // The first route cannot be popped.
  EXPECT_TRUE(nav->pop());
  EXPECT_FALSE(nav->pop());
  EXPECT_EQ(nav->depth(), 1);
  EXPECT_EQ(changes, 5);
}

// Pages hold references into what their navigator's owner keeps (the root's provider
// container): a page retired shortly before the navigator goes must not outlive it.
TEST(NavigatorLifetime, RetiredPagesGoWithTheirNavigator) {
  auto nav = std::make_unique<Navigator>();
  nav->setFirstRoute(page("first"));
  QPointer<QWidget> popped = page("popped");
  nav->push(popped);
  nav->pop();
  QPointer<QWidget> replaced = nav->firstRoute();
  nav->setFirstRoute(page("second"));
  ASSERT_FALSE(popped.isNull());  // retired, its deletion still queued
  nav.reset();
  EXPECT_TRUE(popped.isNull());
  EXPECT_TRUE(replaced.isNull());
  // The queued deletions find nothing left to do.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

namespace {
// A flow that waits for its dialog's answer; live counts its frames still waiting.
Task<bool> confirmFlow(QWidget* context, int& live) {
  struct Probe {
    int& live;
    explicit Probe(int& l) : live(l) { ++live; }
    ~Probe() { --live; }
  } probe(live);
  ConfirmSpec spec;
  spec.title = "Titel";
  spec.message = "Text";
  spec.confirmText = "OK";
  co_return co_await showConfirmDialog(context, std::move(spec));
}
}  // namespace

TEST(NavigatorLifetime, AFlowWaitingForADialogGoesWithTheNavigatorAtOnce) {
  auto nav = std::make_unique<Navigator>();
  nav->setFirstRoute(page("first"));
  int live = 0;
  Task<bool> flow = confirmFlow(nav->firstRoute(), live);
  QPointer<QWidget> content = nav->dialogs().topContent();
  ASSERT_FALSE(content.isNull());
  EXPECT_EQ(live, 1);
  // No event loop turn follows (the application ending): the flow must not wait for one.
  nav.reset();
  EXPECT_EQ(live, 0) << "the flow still waits for a dialog that is gone";
  EXPECT_TRUE(content.isNull());
  ASSERT_TRUE(flow.isReady());
  EXPECT_EQ(test::errorOf<async::TaskCancelled>([&] { flow.result(); }),
            "task cancelled: its owner is gone");
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(NavigatorFixture, NewFirstRouteAndPopToFirstEndWaitingPagesWithoutResult) {
  nav->setFirstRoute(page("first"));
  auto a = nav->pushForResult(page("a"));
  QPointer<QWidget> b = page("b");
  auto bResult = nav->pushForResult(b);
  nav->remove(b);
  EXPECT_EQ(test::runTask(bResult), std::nullopt);
  auto dialog = nav->dialogs().open(new QLabel("open"));
  nav->popToFirst();
  EXPECT_EQ(test::runTask(a), std::nullopt);
  EXPECT_EQ(test::runTask(dialog), std::nullopt);
  EXPECT_EQ(nav->depth(), 1);

  auto c = nav->pushForResult(page("c"));
  QPointer<QWidget> old = nav->firstRoute();
  nav->setFirstRoute(page("login"));
  EXPECT_EQ(test::runTask(c), std::nullopt);
  EXPECT_EQ(nav->depth(), 1);
  EXPECT_EQ(nav->firstRoute()->objectName(), "login");
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(old.isNull());
}

// A page waiting for a result may be taken out from under a page pushed above it; what it
// hands back still reaches whoever pushed it.
TEST_F(NavigatorFixture, RemoveHandsTheGivenResultToTheWaitingPage) {
  nav->setFirstRoute(page("first"));
  QPointer<QWidget> form = page("form");
  auto result = nav->pushForResult(form);
  QPointer<QWidget> above = page("above");
  nav->push(above);
  nav->remove(form, QVariant(QStringLiteral("created")));
  EXPECT_EQ(test::runTask(result), std::optional<QVariant>(QVariant(QStringLiteral("created"))));
  EXPECT_FALSE(isShown(form));
  EXPECT_EQ(nav->depth(), 2);
  EXPECT_EQ(nav->top(), above.data());
  EXPECT_TRUE(isShown(above));
}

struct DismissCase {
  const char* what;
  bool dismissible;
  bool escape;  // else a click on the scrim
  bool closes;
};

TEST_F(NavigatorFixture, DialogsDismissByScrimOrEscapeOnlyWhenAllowedAndBlockThePage) {
  const DismissCase cases[] = {
      {"escape, dismissible", true, true, true},
      {"scrim, dismissible", true, false, true},
      {"escape, guarded", false, true, false},
      {"scrim, guarded", false, false, false},
  };
  auto* first = page("first");
  auto* field = new QLineEdit(first);
  nav->setFirstRoute(first);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto* content = new QWidget;
    auto* inner = new QLineEdit(content);
    (void)inner;
    auto done = nav->dialogs().open(content, DialogOptions{c.dismissible});
    test::drainEvents();
    EXPECT_EQ(nav->dialogs().count(), 1);
    // Typing into the page under the dialog does nothing.
    QTest::keyClicks(field, "x");
    EXPECT_EQ(field->text(), "");
    if (c.escape) {
      QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : nav, Qt::Key_Escape);
    } else {
      QTest::mouseClick(&nav->dialogs(), Qt::LeftButton, {}, QPoint(3, 3));
    }
    test::drainEvents();
    EXPECT_EQ(nav->dialogs().count(), c.closes ? 0 : 1);
    if (!c.closes) nav->dialogs().close(content, QVariant("done"));
    auto value = test::runTask(done);
    EXPECT_EQ(value.has_value(), !c.closes);
  }
  // With no dialog left, the page takes input again.
  QTest::keyClicks(field, "y");
  EXPECT_EQ(field->text(), "y");
}

// A ring that comes while a dialog is open lies above it and takes the clicks; the dialog is
// back on top, and still open, once the call page goes.
TEST_F(NavigatorFixture, APageMarkedAboveDialogsShowsAndTakesInputOverAnOpenDialog) {
  nav->setFirstRoute(page("first"));
  auto* content = new QLabel("dialog");
  auto done = nav->dialogs().open(content, DialogOptions{true});
  test::drainEvents();
  auto* ring = page("ring");
  auto* accept = new QPushButton("accept", ring);
  accept->resize(200, 80);
  int clicks = 0;
  QObject::connect(accept, &QPushButton::clicked, [&] { ++clicks; });
  markAboveDialogs(ring);
  nav->push(ring);
  test::drainEvents();
  const QPoint middle = nav->rect().center();
  const QWidget* hit = nav->childAt(middle);
  EXPECT_TRUE(hit == ring || ring->isAncestorOf(hit)) << (hit ? hit->objectName().toStdString()
                                                              : "nothing");
  QTest::mouseClick(accept, Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_EQ(clicks, 1);

  nav->pop();
  test::drainEvents();
  EXPECT_EQ(nav->dialogs().count(), 1);
  hit = nav->childAt(middle);
  EXPECT_TRUE(hit && (hit == &nav->dialogs() || nav->dialogs().isAncestorOf(hit)));
  nav->dialogs().close(content, QVariant("done"));
  EXPECT_TRUE(test::runTask(done).has_value());
}

TEST_F(NavigatorFixture, ConfirmDialogAnswersTrueOnlyForTheConfirmButton) {
  nav->setFirstRoute(page("first"));
  for (const char* button : {"confirmDialog.confirm", "confirmDialog.cancel"}) {
    auto answer = showConfirmDialog(nav, ConfirmSpec{"Löschen?", "Alles weg.", "Löschen",
                                                     std::nullopt, true});
    test::drainEvents();
    auto* content = nav->dialogs().topContent();
    ASSERT_NE(content, nullptr);
    auto* confirm = content->findChild<QPushButton*>("confirmDialog.confirm");
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(confirm->property("buttonStyle").toString(), "danger");
    EXPECT_EQ(content->findChild<QPushButton*>("confirmDialog.cancel")->text(), "Abbrechen");
    QDir().mkpath(VARNEL_TEST_ARTIFACTS_DIR);
    applyTheme(window, lightTheme(AppThemeScheme::modern));
    window.grab().save(QString(VARNEL_TEST_ARTIFACTS_DIR) + "/confirm_dialog.png");
    QTest::mouseClick(content->findChild<QPushButton*>(button), Qt::LeftButton);
    EXPECT_EQ(test::runTask(answer), std::string(button) == "confirmDialog.confirm") << button;
  }
  // A tap outside is no confirmation.
  auto answer = showConfirmDialog(nav, ConfirmSpec{"T", "M", "OK", std::nullopt});
  test::drainEvents();
  QTest::mouseClick(&nav->dialogs(), Qt::LeftButton, {}, QPoint(2, 2));
  EXPECT_FALSE(test::runTask(answer));
}

TEST_F(NavigatorFixture, SnackBarsReplaceEachOtherAndAreKeptInTheHistory) {
  auto* first = page("first");
  nav->setFirstRoute(first);
  showSnackBar(first, "Eins");
  showSnackBar(nullptr, "Zwei");
  EXPECT_EQ(nav->snackBars().currentText(), "Zwei");
  EXPECT_EQ(nav->snackBars().history(), (QStringList{"Eins", "Zwei"}));
  EXPECT_TRUE(nav->snackBars().isVisible());
  EXPECT_LE(nav->snackBars().geometry().bottom(), nav->height());
}

TEST_F(NavigatorFixture, AfterNextFrameRunsLaterAndNotForAGoneContext) {
  int ran = 0;
  auto* ctx = new QObject;
  afterNextFrame(ctx, [&] { ran += 1; });
  afterNextFrame(nav, [&] { ran += 10; });
  delete ctx;
  EXPECT_EQ(ran, 0);
  test::drainEvents();
  EXPECT_EQ(ran, 10);
}

}  // namespace
}  // namespace varnel::ui
