// The first screens, rendered to PNG files under the build tree (test-artifacts/) so they can be
// looked at, and checked for what a picture shows badly: clipped text, a column wider than
// allowed, a details line that cannot be selected.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPixmap>
#include <QWidget>
#include <memory>
#include <string>

#include "storage/storage_backend_fakes.h"
#include "ui/messenger_app.h"
#include "ui/navigation/navigator.h"
#include "ui/provider_container.h"
#include "ui/providers.h"
#include "ui/storage_key_error_app.h"

namespace varnel::ui {
namespace {

QString artifact(const QString& name) {
  QDir().mkpath(VARNEL_TEST_ARTIFACTS_DIR);
  return QString(VARNEL_TEST_ARTIFACTS_DIR) + "/" + name;
}

// A label shows all of its text when its height covers the wrapped text at its width.
void expectFits(QLabel* label, const char* what) {
  ASSERT_NE(label, nullptr) << what;
  const int needed = label->hasHeightForWidth() ? label->heightForWidth(label->width())
                                                : label->sizeHint().height();
  EXPECT_GE(label->height(), needed) << what << " is clipped";
  EXPECT_GT(label->width(), 0) << what;
  const QRect inParent = label->geometry();
  EXPECT_TRUE(label->parentWidget()->rect().contains(inParent)) << what << " leaves its column";
}

struct Variant {
  bool keyLost;
  const char* reason;
  QSize size;
  const char* file;
};

TEST(ScreensTest, KeyErrorAppFitsAndRendersInBothVariants) {
  const Variant variants[] = {
      {true,
       "Kein Schlüssel im Keystore, aber lokale Daten vorhanden",
       {1000, 720},
       "storage_key_error_lost.png"},
      {false,
       "Keystore nicht lesbar: PlatformException(-25308, interaction not allowed, "
       "org.freedesktop.Secret.Error.IsLocked: the collection is locked)",
       {1000, 720},
       "storage_key_error_unavailable.png"},
      {true,
       "Keystore-Eintrag hat unerwartete Länge (16 statt 32)",
       {420, 720},
       "storage_key_error_lost_narrow.png"},
  };
  for (const auto& v : variants) {
    SCOPED_TRACE(v.file);
    QWidget root;
    root.resize(v.size);
    auto* app = new StorageKeyErrorApp(QString::fromUtf8(v.reason), v.keyLost, &root);
    app->resize(v.size);
    root.show();
    app->show();
    QApplication::processEvents();

    EXPECT_LE(app->headline()->parentWidget()->width(), StorageKeyErrorApp::kMaxColumnWidth);
    expectFits(app->headline(), "headline");
    expectFits(app->explanation(), "explanation");
    expectFits(app->details(), "details");
    EXPECT_TRUE(app->details()->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_LT(app->details()->font().pixelSize(), app->explanation()->font().pixelSize());
    // Centred: equal room on both sides of the column.
    const QWidget* column = app->headline()->parentWidget();
    const QPoint origin = column->mapTo(app, QPoint(0, 0));
    EXPECT_NEAR(origin.x(), app->width() - (origin.x() + column->width()), 2);
    // No buttons, nothing to navigate to.
    EXPECT_TRUE(app->findChildren<QAbstractButton*>().isEmpty());

    const QPixmap shot = root.grab();
    EXPECT_FALSE(shot.isNull());
    EXPECT_TRUE(shot.save(artifact(v.file)));
  }
}

TEST(ScreensTest, FirstScreenFollowsTheRoute) {
  // The root loads its settings at once; an in-memory box keeps them off the box engine.
  std::shared_ptr<StorageBackend> settings = std::make_shared<test::MemoryBox>();
  auto container = std::make_shared<ProviderContainer>(std::vector<Override>{
      storageBackendProvider.overrideWithValue(settings),
      vaultLockedProvider.overrideWithInitial(true)});
  QWidget root;
  root.resize(1000, 720);
  auto* app = new MessengerApp(container, &root);
  app->resize(root.size());
  root.show();
  QApplication::processEvents();
  const auto firstRouteName = [&] {
    return app->navigator()->firstRoute()->objectName().toStdString();
  };
  EXPECT_EQ(app->route(), MessengerApp::Route::vaultUnlock);
  EXPECT_EQ(firstRouteName(), "vaultUnlockScreen");
  EXPECT_TRUE(root.grab().save(artifact("first_screen_locked.png")));

  container->set(vaultLockedProvider, false);
  QApplication::processEvents();
  EXPECT_EQ(app->route(), MessengerApp::Route::login);
  EXPECT_EQ(firstRouteName(), "loginScreen");
  EXPECT_TRUE(root.grab().save(artifact("first_screen_login.png")));
  container->notifier(authProvider)->setStateForTest(AuthState{AuthStatus::authenticated, "u", {}, {}, {}});
  EXPECT_EQ(app->route(), MessengerApp::Route::home);
  EXPECT_EQ(firstRouteName(), "homeScreen");
  QApplication::processEvents();
  EXPECT_TRUE(root.grab().save(artifact("first_screen_home.png")));
  container->notifier(authProvider)->setStateForTest(AuthState{});
  EXPECT_EQ(app->route(), MessengerApp::Route::login);
  EXPECT_EQ(app->navigator()->depth(), 1);
}

}  // namespace
}  // namespace varnel::ui
