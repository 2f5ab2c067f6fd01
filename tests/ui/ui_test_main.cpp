// Widget tests need a QApplication (not only a QCoreApplication); run them with
// QT_QPA_PLATFORM=offscreen or under Xvfb.
//
// Called as `ui_tests --grab-x11-screen <png>` (with DISPLAY set) the executable instead saves a
// picture of the whole X screen: the end-to-end test uses it to photograph the real program.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QPixmap>
#include <QScreen>
#include <cstdio>
#include <cstring>

namespace {

int grabScreen(int argc, char** argv, const char* file) {
  qputenv("QT_QPA_PLATFORM", "xcb");
  QApplication app(argc, argv);
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return 2;
  return screen->grabWindow(0).save(QString::fromLocal8Bit(file), "PNG") ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--grab-x11-screen") == 0) {
    int one = 1;
    return grabScreen(one, argv, argv[2]);
  }
  // Under the shared X server of the test run (VARNEL_XVFB_DIR, see xvfb_display.sh) the cases
  // draw on a real display; otherwise offscreen unless the caller chose a platform.
  const QString xvfbDir = qEnvironmentVariable("VARNEL_XVFB_DIR");
  if (!xvfbDir.isEmpty()) {
    QFile display(xvfbDir + "/display");
    if (!display.open(QIODevice::ReadOnly)) {
      std::fprintf(stderr, "no shared X server in %s\n", qPrintable(xvfbDir));
      return 1;
    }
    qputenv("DISPLAY", ":" + display.readAll().trimmed());
    qputenv("QT_QPA_PLATFORM", "xcb");
    qunsetenv("XAUTHORITY");
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
