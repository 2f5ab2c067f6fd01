/*
 * Runs the host's platform services through their method channels, as App would call them, and
 * compares answers and error codes. Most tests register a single service with a registry of their
 * own; the main window tests register the full set. Handlers land in one process-wide channel
 * registry, which has to be reset before the same channels can be registered again. The file panel
 * blocks its caller, so its tests queue the answer as a timer before they open it.
 */
#include "host/services/platform_services.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include "engine/channel_names.h"
#include "host/main_window.h"
#include "host/services/file_selector.h"
#include "host/services/package_info.h"
#include "host/services/preferences.h"
#include "host/services/url_launcher.h"
#include "host/version.h"
#include "support/async_test.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/hct.h"

using namespace varnel;
using namespace varnel::engine;
namespace chn = varnel::engine::channels;

namespace {

class HostServices : public ::testing::Test {
 protected:
  // The channels outlive the test's own PluginRegistry, so without this the next registration of
  // the same service would throw.
  void TearDown() override { ChannelRegistry::instance().reset(); }

  // Goes by channel name through the shared registry, so it also shows that the service was
  // registered under that name.
  static Json call(const char* channel, const std::string& method, Json args = nullptr) {
    return test::runTask(MethodChannel(channel).invoke(method, std::move(args)));
  }
  // The PlatformException's code, or "<no error>".
  static std::string errorCode(const char* channel, const std::string& method,
                               Json args = nullptr) {
    try {
      call(channel, method, std::move(args));
    } catch (const PlatformException& e) {
      return e.code();
    }
    return "<no error>";
  }
};

}  // namespace

TEST_F(HostServices, MainWindowRegistersTheTenServicesOnceInOrderBeforeAppRuns) {
  // Building the window registers the services but does not start App; that waits for runApp().
  host::MainWindow window(VARNEL_TEST_APP_LIBRARY);
  auto* view = window.engineView();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(window.centralWidget(), view);

  const std::vector<std::string> keys = view->plugins().keys();
  EXPECT_EQ(keys,
            (std::vector<std::string>{"emoji_support", "file_selector", "local_notifications",
                                      "keychain_store", "webrtc", "code_scanner", "package_info",
                                      "preferences", "sqlite", "url_launcher"}));
  // Each service has exactly one method channel. Whole lists are compared, so an extra channel
  // fails as well as a missing one.
  const std::vector<std::pair<std::string, std::vector<std::string>>> channels = {
      {"emoji_support", {chn::kEmojiSupport}},
      {"file_selector", {chn::kFileSelector}},
      {"local_notifications", {chn::kLocalNotifications}},
      {"keychain_store", {chn::kSecureStorage}},
      {"webrtc", {chn::kWebRtc}},
      {"code_scanner", {chn::kCodeScanner}},
      {"package_info", {chn::kPackageInfo}},
      {"preferences", {chn::kPreferences}},
      {"sqlite", {chn::kSqlite}},
      {"url_launcher", {chn::kUrlLauncher}},
  };
  for (const auto& [key, methods] : channels) {
    SCOPED_TRACE(key);
    ASSERT_NE(view->plugins().registrar(key), nullptr);
    EXPECT_EQ(view->plugins().registrar(key)->methodChannels(), methods);
  }
  EXPECT_EQ(view->plugins().registrar("webrtc")->eventChannels(),
            (std::vector<std::string>{chn::kWebRtcEvents}));
  EXPECT_EQ(view->plugins().registrar("code_scanner")->eventChannels(),
            (std::vector<std::string>{chn::kCodeScannerEvents}));

  // A second registration of the same services is refused rather than doubled.
  EXPECT_THROW(host::registerPlatformServices(view->plugins()), std::logic_error);
  // The refusal must come before anything is added, so the count stays at ten.
  EXPECT_EQ(view->plugins().keys().size(), 10u);

  // App, when it starts, already finds every channel answered.
  ASSERT_TRUE(window.runApp());
  // The test library leaves the channels it found answered in this property when it starts.
  // Services registered only after the start would be missing from it.
  EXPECT_EQ(view->property("testAppChannels").toStringList().size(), 10);
}

TEST_F(HostServices, PackageInfoAnswersTheBuildsVersion) {
  PluginRegistry registry;
  host::registerPackageInfo(registry.registrarFor("package_info"));
  Json info = call(chn::kPackageInfo, "getAll");
  // The whole object is compared, so a field added to the answer has to be added here too.
  EXPECT_EQ(info, (Json{{"appName", "Varnel"},
                        {"packageName", "de.varnel.messenger"},
                        {"version", VARNEL_VERSION},
                        {"buildNumber", VARNEL_BUILD_NUMBER}}));
  EXPECT_FALSE(std::string(VARNEL_VERSION).empty());
  EXPECT_EQ(errorCode(chn::kPackageInfo, "getVersion"), "unimplemented");
}

TEST_F(HostServices, PreferencesKeepTextValuesAcrossStoreInstances) {
  QTemporaryDir dir;
  // The folder "sub" does not exist yet; the store has to create it.
  const QString path = dir.filePath("sub/preferences.conf");
  PluginRegistry registry;
  host::registerPreferences(registry.registrarFor("preferences"), host::PreferenceStore(path));

  EXPECT_EQ(call(chn::kPreferences, "getString", {{"key", "emoji/recent"}}), nullptr);
  // Characters beyond ASCII show that the encoding survives the way to the file and back.
  call(chn::kPreferences, "setString", {{"key", "emoji/recent"}, {"value", "😀,🎉"}});
  call(chn::kPreferences, "setString", {{"key", "empty"}, {"value", ""}});
  EXPECT_EQ(call(chn::kPreferences, "getString", {{"key", "emoji/recent"}}), "😀,🎉");
  // An empty text that was stored is different from a key never set, which answers null.
  EXPECT_EQ(call(chn::kPreferences, "getString", {{"key", "empty"}}), "");
  // Written through to the file: a fresh store reads the same.
  EXPECT_TRUE(QFile::exists(path));
  EXPECT_EQ(
      test::runTask(host::PreferenceStore(path).handle("getString", {{"key", "emoji/recent"}})),
      "😀,🎉");
  call(chn::kPreferences, "remove", {{"key", "emoji/recent"}});
  EXPECT_EQ(call(chn::kPreferences, "getString", {{"key", "emoji/recent"}}), nullptr);

  // A key that is no text, a missing value and missing arguments are all told apart from an
  // unknown method, which is "unimplemented".
  EXPECT_EQ(errorCode(chn::kPreferences, "getString", {{"key", 3}}), "invalidArguments");
  EXPECT_EQ(errorCode(chn::kPreferences, "setString", {{"key", "k"}}), "invalidArguments");
  EXPECT_EQ(errorCode(chn::kPreferences, "getString", nullptr), "invalidArguments");
  EXPECT_EQ(errorCode(chn::kPreferences, "getInt", {{"key", "k"}}), "unimplemented");
}

TEST_F(HostServices, UrlLauncherOpensOnlyWebLinks) {
  std::vector<QUrl> opened;
  // Captured by reference, so changing it later makes the same registered launcher fail.
  bool openerSucceeds = true;
  PluginRegistry registry;
  host::registerUrlLauncher(registry.registrarFor("url_launcher"),
                            host::UrlLauncher([&](const QUrl& url) {
                              opened.push_back(url);
                              return openerSucceeds;
                            }));
  EXPECT_EQ(call(chn::kUrlLauncher, "launch", {{"url", "https://example.org/download/v1.zip"}}),
            true);
  // The scheme is compared without regard to case.
  EXPECT_EQ(call(chn::kUrlLauncher, "launch", {{"url", "HTTP://example.org"}}), true);
  // Besides other schemes this has an https link without a host and text that is no link. Either
  // error code will do; what matters is that the opener is never called, which the count of 2
  // below confirms.
  for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.org/x",
                              "https://", "not a url", "mailto:a@b.c", ""}) {
    SCOPED_TRACE(refused);
    const std::string code = errorCode(chn::kUrlLauncher, "launch", {{"url", refused}});
    EXPECT_TRUE(code == "invalidUrl" || code == "invalidArguments") << code;
  }
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].toString(), "https://example.org/download/v1.zip");

  openerSucceeds = false;
  // A valid link that the system fails to open gets its own code, apart from the links that are
  // refused.
  EXPECT_EQ(errorCode(chn::kUrlLauncher, "launch", {{"url", "https://example.org"}}),
            "launchFailed");
  EXPECT_EQ(errorCode(chn::kUrlLauncher, "canLaunch", {{"url", "https://example.org"}}),
            "unimplemented");
}

namespace {

// Answers the open panel once it shows: picks the file (or cancels when file is empty).
void answerPanel(const QString& file) {
  // Has to be called before openImage, which does not return until the panel closes; the timer
  // then fires in the panel's own event loop. It sets itself again until a panel is visible, so a
  // call that opens one must follow.
  QTimer::singleShot(0, [file] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* dialog = qobject_cast<QFileDialog*>(w);
      if (!dialog || !dialog->isVisible()) continue;
      if (file.isEmpty()) {
        dialog->reject();
      } else {
        dialog->selectFile(file);
        // accept() is protected in QFileDialog but public in QDialog. As it is virtual, the file
        // dialog's own version still runs.
        static_cast<QDialog*>(dialog)->accept();
      }
      return;
    }
    answerPanel(file);  // not shown yet
  });
}

}  // namespace

TEST_F(HostServices, FileSelectorAnswersTheChosenImageOrNull) {
  QTemporaryDir dir;
  // The upper-case suffix must be taken as an image too.
  const QString image = dir.filePath("avatar.PNG");
  const QString text = dir.filePath("notes.txt");
  for (const QString& f : {image, text}) {
    QFile file(f);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // One byte is no picture, yet avatar.PNG is accepted: the service goes by the file name and
    // does not look into the file.
    file.write("x");
  }
  PluginRegistry registry;
  host::registerFileSelector(registry.registrarFor("file_selector"));

  answerPanel(image);
  EXPECT_EQ(call(chn::kFileSelector, "openImage"), image.toStdString());
  answerPanel({});
  // Cancelling is a normal answer, null, and not an error.
  EXPECT_EQ(call(chn::kFileSelector, "openImage"), nullptr);
  // A file that is not an image, typed into the panel, is refused.
  answerPanel(text);
  EXPECT_EQ(errorCode(chn::kFileSelector, "openImage"), "notAnImage");
  EXPECT_EQ(errorCode(chn::kFileSelector, "openFile"), "unimplemented");
  test::drainEvents();
}

// The open panel is a window of its own, parented to the engine's view, while the theme lies on
// App's root inside it: the panel's buttons must still take the scheme's colours.
TEST_F(HostServices, FileSelectorPanelButtonsAreReadableInEveryScheme) {
  // The theme may change the application's palette, so it is put back at the end for the tests
  // that follow.
  const QPalette appPalette = QApplication::palette();
  const QString shots = QDir(QStringLiteral(VARNEL_TEST_ARTIFACTS_DIR))
                            .absoluteFilePath(QStringLiteral("../artifacts/themes"));
  QDir().mkpath(shots);
  for (ui::AppThemeScheme scheme : ui::kAllThemeSchemes) {
    for (ui::Brightness b : {ui::Brightness::light, ui::Brightness::dark}) {
      const std::string where =
          std::string(ui::themeSchemeName(scheme)) + (b == ui::Brightness::light ? "_light" : "_dark");
      SCOPED_TRACE(where);
      QWidget view;
      auto* appRoot = new QWidget(&view);
      auto* field = new QPushButton(QStringLiteral("Change picture"), appRoot);
      ui::applyTheme(*appRoot, ui::themeFor(scheme, b));
      view.resize(400, 300);
      view.show();
      field->setFocus();
      // Hands the service the view as the panel's parent, the same arrangement as in the real
      // window.
      PluginRegistry registry(&view);
      host::registerFileSelector(registry.registrarFor("file_selector"));

      // The open button as drawn, disabled (nothing chosen yet) and enabled: its label against
      // its fill, as the strongest contrast of any pixel in the label's band.
      double disabledContrast = 0;
      double enabledContrast = 0;
      auto labelContrast = [](QPushButton* button) {
        // From the whole panel: a translucent fill shows what lies under it.
        QWidget* panel = button->window();
        const QImage shot = panel->grab(QRect(button->mapTo(panel, QPoint()), button->size()))
                                .toImage();
        // Sampled at mid-width but only 4 pixels below the top, above the text, so it gets the
        // fill and not the label.
        const QRgb fill = shot.pixel(shot.width() / 2, 4);
        // 1 is the lowest possible ratio, that of two equal colours.
        double best = 1;
        // Looks only at the middle, away from border and rounded corners: on a 90 by 30 button,
        // rows 10 to 19 and columns 22 to 66.
        for (int y = shot.height() / 3; y < shot.height() * 2 / 3; ++y) {
          for (int x = shot.width() / 4; x < shot.width() * 3 / 4; ++x) {
            // Both colours are made opaque first, so that alpha bits left in the grab can't affect
            // the ratio.
            best = std::max(best, ui::color_math::contrastRatio(fill | 0xFF000000u,
                                                                shot.pixel(x, y) | 0xFF000000u));
          }
        }
        return best;
      };
      // Tries once and doesn't set itself again, so the panel must already be visible when the
      // timer fires. The reject() at its end is what lets openImage return.
      QTimer::singleShot(0, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
          auto* dialog = qobject_cast<QFileDialog*>(w);
          if (!dialog || !dialog->isVisible()) continue;
          QPushButton* open = dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Open);
          disabledContrast = labelContrast(open);
          const auto save = [&](const char* state) {
            // Pictures are kept for one scheme only: two brightnesses by two states, four files.
            if (scheme != ui::AppThemeScheme::ocean) return;
            dialog->grab().save(QStringLiteral("%1/file_panel_%2_%3.png")
                                    .arg(shots, QString::fromStdString(where), state));
          };
          save("empty");
          // Enabled by hand, as no file is chosen; only the drawing is measured, not the panel's
          // logic.
          open->setEnabled(true);
          enabledContrast = labelContrast(open);
          save("chosen");
          dialog->reject();
        }
      });
      EXPECT_EQ(call(chn::kFileSelector, "openImage"), nullptr);
      // The enabled label must stand out clearly, while a disabled one may be fainter but still
      // has to be visible.
      EXPECT_GE(enabledContrast, 3.0);
      EXPECT_GE(disabledContrast, 1.5);
      // Each round registers the file selector anew, which would throw while the last round's
      // channel is still there.
      ChannelRegistry::instance().reset();
    }
  }
  QApplication::setPalette(appPalette);
  test::drainEvents();
}

TEST_F(HostServices, ServicesNotBuiltYetAnswerUnimplemented) {
  host::MainWindow window(VARNEL_TEST_APP_LIBRARY);
  // The scanner is on this list because a scan starts by listening to its event channel; "start"
  // is not one of its methods.
  for (const char* channel : {chn::kEmojiSupport, chn::kLocalNotifications, chn::kSqlite,
                              chn::kWebRtc, chn::kCodeScanner}) {
    for (const char* method : {"initialize", "show", "start", "createPeerConnection"}) {
      // The WebRTC service is built: only the methods it does not offer are unimplemented.
      if (channel == std::string(chn::kWebRtc) && method == std::string("createPeerConnection")) {
        // The channel and method are plain character pointers, so the condition wraps them in
        // std::string to compare text and not addresses.
        continue;
      }
      SCOPED_TRACE(std::string(channel) + " " + method);
      // Empty arguments are sent each time, so an unknown method has to be recognised before its
      // arguments are checked; otherwise the code could be "invalidArguments".
      EXPECT_EQ(errorCode(channel, method, Json::object()), "unimplemented");
    }
  }
}
