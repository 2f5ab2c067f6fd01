// Runs the real program `varnel` with the App stand-in beside it, under a fresh HOME and with
// no session bus, the way a first start on a plain machine looks; and with test programs'
// switches in its environment, which it must not heed.
#include <gtest/gtest.h>

#include <QAudioDevice>
#include <QCameraDevice>
#include <QDir>
#include <QFile>
#include <QMediaDevices>
#include <QProcess>
#include <QTemporaryDir>
#include <utility>
#include <vector>

namespace {

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_dir.isValid());
    QDir(m_dir.path()).mkpath("home");
    QDir(m_dir.path()).mkpath("bin");
    // The engine loads libApp.so from the program's own folder.
    ASSERT_TRUE(QFile::copy(VARNEL_PROGRAM, program()));
  }

  QString program() const { return m_dir.filePath("bin/varnel"); }
  QString report() const { return m_dir.filePath("report.txt"); }

  QProcess* start(bool extraWindow = false, std::vector<std::pair<QString, QString>> extra = {}) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (extraWindow) env.insert("VARNEL_TEST_APP_EXTRA_WINDOW", "1");
    for (const auto& [name, value] : extra) env.insert(name, value);
    env.insert("HOME", m_dir.filePath("home"));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + m_dir.filePath("no-bus"));
    env.insert("VARNEL_TEST_APP_REPORT", report());
    env.insert("VARNEL_TEST_APP_CLOSE_MS", "200");
    m_process.setProcessEnvironment(env);
    m_process.setProgram(program());
    m_process.start();
    return &m_process;
  }

  QTemporaryDir m_dir;
  QProcess m_process;
};

}  // namespace

TEST_F(Program, ClosingTheMainWindowEndsTheProcess) {
  ASSERT_TRUE(QFile::copy(VARNEL_TEST_APP_LIBRARY, m_dir.filePath("bin/libApp.so")));
  QProcess* p = start();
  ASSERT_TRUE(p->waitForStarted(10000));
  ASSERT_TRUE(p->waitForFinished(30000)) << "the program kept running after its window closed";
  EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(p->exitCode(), 0) << p->readAllStandardError().toStdString();
}

TEST_F(Program, AppRunsInsideTheMainWindowWithEveryServiceAndEndsWithIt) {
  ASSERT_TRUE(QFile::copy(VARNEL_TEST_APP_LIBRARY, m_dir.filePath("bin/libApp.so")));
  // Another window of App's stays open when the main window closes.
  QProcess* p = start(true);
  ASSERT_TRUE(p->waitForStarted(10000));
  // The stand-in closes the window 200 ms after it started; nothing else ends the program.
  ASSERT_TRUE(p->waitForFinished(30000)) << "the program kept running after its window closed";
  EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(p->exitCode(), 0) << p->readAllStandardError().toStdString();

  QFile file(report());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "App never ran";
  const QString text = QString::fromUtf8(file.readAll());
  EXPECT_TRUE(text.contains("window=QMainWindow")) << text.toStdString();
  EXPECT_TRUE(text.contains("isCentral=yes")) << text.toStdString();
  // Every service was registered before App started, in the process-wide registry App sees.
  EXPECT_EQ(text.section("channels=", 1).section('\n', 0, 0).split(',').size(), 10)
      << text.toStdString();
  EXPECT_TRUE(text.contains("\"packageName\":\"de.varnel.messenger\"")) << text.toStdString();
  // Without a session bus the keychain answers the switch to the file keychain.
  EXPECT_TRUE(text.contains("keychain=PlatformException secretServiceUnavailable -34018"))
      << text.toStdString();
}

// The scanner's picture file stands in for the camera in test programs only: named in the
// environment of the shipping program, it is neither shown nor decoded.
TEST_F(Program, TheCodeScannerTakesNoPictureFileFromTheEnvironment) {
  ASSERT_TRUE(QFile::copy(VARNEL_TEST_APP_LIBRARY, m_dir.filePath("bin/libApp.so")));
  const QString picture = QString(VARNEL_HOST_TEST_DATA_DIR) + "/link_code_qr.png";
  ASSERT_TRUE(QFile::exists(picture));
  QProcess* p =
      start(false, {{"VARNEL_CODE_SCANNER_IMAGE", picture}, {"VARNEL_TEST_APP_SCAN_MS", "1000"}});
  ASSERT_TRUE(p->waitForStarted(10000));
  ASSERT_TRUE(p->waitForFinished(30000)) << "the program kept running after its window closed";
  EXPECT_EQ(p->exitCode(), 0) << p->readAllStandardError().toStdString();
  QFile file(report());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "App never ran";
  const QString text = QString::fromUtf8(file.readAll());
  ASSERT_TRUE(text.contains("scanner=")) << text.toStdString();
  const QString heard = text.section("scanner=", 1).section('\n', 0, 0);
  EXPECT_FALSE(heard.split(',').contains("detection")) << heard.toStdString();
  // A machine without a camera hears just that, and no picture is announced.
  if (QMediaDevices::videoInputs().isEmpty()) EXPECT_EQ(heard.toStdString(), "error noCamera");
}

// Test sources in place of microphone and camera are for test programs only: asked for in the
// environment of the shipping program, a call's capture still takes the real devices, and a
// machine without them gets the refusal rather than a test tone and picture sent as the user's.
TEST_F(Program, TheWebRtcServiceTakesNoTestMediaFromTheEnvironment) {
  ASSERT_TRUE(QFile::copy(VARNEL_TEST_APP_LIBRARY, m_dir.filePath("bin/libApp.so")));
  m_process.setProcessChannelMode(QProcess::MergedChannels);
  QProcess* p = start(false, {{"VARNEL_WEBRTC_TEST_MEDIA", "1"},
                              {"VARNEL_WEBRTC_LOCAL_ADDRESSES", "127.0.0.1"},
                              {"VARNEL_TEST_APP_CAPTURE", "1"}});
  ASSERT_TRUE(p->waitForStarted(10000));
  ASSERT_TRUE(p->waitForFinished(30000)) << "the program kept running after its window closed";
  const QString output = QString::fromUtf8(p->readAll());
  EXPECT_EQ(p->exitCode(), 0) << output.toStdString();
  QFile file(report());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "App never ran";
  const QString text = QString::fromUtf8(file.readAll());
  ASSERT_TRUE(text.contains("capture=")) << text.toStdString();
  const QString capture = text.section("capture=", 1).section('\n', 0, 0);
  // The service logs a capture from test sources as such.
  EXPECT_FALSE(output.contains("Testquellen")) << output.toStdString();
  if (QMediaDevices::audioInputs().isEmpty() || QMediaDevices::videoInputs().isEmpty()) {
    EXPECT_TRUE(capture.startsWith("PlatformException deviceNotFound")) << capture.toStdString();
  }
}

TEST_F(Program, WithoutAppTheProgramEndsWithAnError) {
  QProcess* p = start();
  ASSERT_TRUE(p->waitForFinished(30000));
  EXPECT_EQ(p->exitCode(), 1);
  EXPECT_TRUE(p->readAllStandardError().contains("App not loadable"));
  EXPECT_FALSE(QFile::exists(report()));
}
