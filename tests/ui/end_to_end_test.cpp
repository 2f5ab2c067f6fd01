// The real program: build/bin/varnel under an Xvfb that the test starts, with a fresh HOME and no
// Secret Service (so the keychain is the host's file store). The first run must create the key
// and the boxes and show the messenger's first screen; a run with a damaged keychain must show
// the key-error application and open no network connection. Screenshots stay in
// test-artifacts/. Skipped when the host program is not built.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <memory>
#include <set>
#include <string>

#include "support/xvfb.h"

namespace {

constexpr const char* kFirstFrame = "[Start] Erstes Bild gezeichnet: ";

QString binary() { return QString(VARNEL_BIN_DIR) + "/varnel"; }

QString artifact(const QString& name) {
  QDir().mkpath(VARNEL_TEST_ARTIFACTS_DIR);
  return QString(VARNEL_TEST_ARTIFACTS_DIR) + "/" + name;
}

using varnel::test::Xvfb;

// The sockets of a process that are TCP sockets (IPv4 or IPv6).
int tcpSocketsOf(qint64 pid) {
  std::set<std::string> inodes;
  QDir fdDir(QString("/proc/%1/fd").arg(pid));
  for (const QString& name : fdDir.entryList(QDir::NoDotAndDotDot | QDir::System)) {
    // The link reads "socket:[<inode>]" for a socket.
    char raw[256];
    const QByteArray path = fdDir.filePath(name).toLocal8Bit();
    const ssize_t n = ::readlink(path.constData(), raw, sizeof(raw));
    if (n <= 0) continue;
    const std::string s(raw, static_cast<size_t>(n));
    if (s.rfind("socket:[", 0) == 0 && s.size() > 9) inodes.insert(s.substr(8, s.size() - 9));
  }
  int count = 0;
  for (const char* table : {"tcp", "tcp6"}) {
    QFile f(QString("/proc/%1/net/%2").arg(pid).arg(table));
    if (!f.open(QIODevice::ReadOnly)) continue;
    const QList<QByteArray> lines = f.readAll().split('\n');
    for (int i = 1; i < lines.size(); ++i) {
      const QList<QByteArray> cols = lines[i].simplified().split(' ');
      if (cols.size() > 9 && inodes.count(cols[9].toStdString())) ++count;
    }
  }
  return count;
}

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QFileInfo(binary()).isExecutable()) GTEST_SKIP() << "build/bin/varnel is not built";
    if (QProcess::execute("sh", {"-c", "command -v Xvfb >/dev/null"}) != 0) {
      GTEST_SKIP() << "Xvfb is not installed";
    }
    ASSERT_TRUE(m_home.isValid());
    ASSERT_TRUE(m_x.start()) << "Xvfb did not start";
  }

  // Starts varnel and waits for the first paint of the screen it lands on, after the start-up
  // screen that shows while the vault opens; the screen name from the log line, or empty.
  QString startApp(QProcess& p) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", m_home.path());
    env.insert("DISPLAY", m_x.display());
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    env.remove("XAUTHORITY");
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(binary(), {});
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 20000) {
      if (!p.waitForReadyRead(100) && p.state() == QProcess::NotRunning) break;
      m_log += p.readAll();
      for (int at = m_log.indexOf(kFirstFrame); at >= 0; at = m_log.indexOf(kFirstFrame, at + 1)) {
        const int end = m_log.indexOf('\n', at);
        if (end < 0) break;  // the rest of the line is still to come
        QString line = QString::fromUtf8(m_log.mid(at, end - at));
        const QString name =
            line.mid(QString(kFirstFrame).size()).section(QChar(0x1b), 0, 0).trimmed();
        if (name != "Start") return name;
      }
    }
    return {};
  }

  // A picture of the whole X screen, taken by this test executable on the xcb platform.
  QImage grab(const QString& file) {
    QProcess g;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", m_x.display());
    env.remove("XAUTHORITY");
    g.setProcessEnvironment(env);
    g.start(QCoreApplication::applicationFilePath(), {"--grab-x11-screen", artifact(file)});
    g.waitForFinished(20000);
    EXPECT_EQ(g.exitCode(), 0) << g.readAllStandardError().toStdString();
    return QImage(artifact(file));
  }

  static void stop(QProcess& p) {
    p.terminate();
    if (!p.waitForFinished(5000)) p.kill();
    p.waitForFinished(5000);
  }

  // Whether the picture shows more than one flat colour (a window was drawn).
  static bool hasContent(const QImage& img) {
    if (img.isNull()) return false;
    std::set<QRgb> colours;
    for (int y = 0; y < img.height(); y += 8) {
      for (int x = 0; x < img.width(); x += 8) colours.insert(img.pixel(x, y));
      if (colours.size() > 4) return true;
    }
    return false;
  }

  QString dataDir() const { return m_home.path() + "/.varnel"; }

  QTemporaryDir m_home;
  Xvfb m_x;
  QByteArray m_log;
};

TEST_F(EndToEndTest, FreshHomeCreatesKeyAndBoxesAndShowsTheFirstScreen) {
  QProcess app;
  const QString screen = startApp(app);
  ASSERT_EQ(screen, "MessengerApp") << m_log.toStdString() << m_x.describe();
  // The start-up screen was drawn first, before the vault was read in.
  EXPECT_LT(m_log.indexOf(QByteArray(kFirstFrame) + "Start"),
            m_log.indexOf(QByteArray(kFirstFrame) + "MessengerApp"));
  EXPECT_GE(m_log.indexOf(QByteArray(kFirstFrame) + "Start"), 0);
  QThread::msleep(300);  // let the X server take the frame
  const QImage shot = grab("e2e_first_screen.png");
  EXPECT_TRUE(hasContent(shot)) << "the screenshot is blank";
  EXPECT_TRUE(QFileInfo::exists(dataDir() + "/messenger_prefs.kest"));
  EXPECT_TRUE(QFileInfo::exists(dataDir() + "/messenger_secure_0.kest"));
  EXPECT_EQ(QFileInfo(dataDir()).permissions() & 0x0077, 0);
  EXPECT_TRUE(m_log.contains("[Kest] Storage-Verzeichnis: " + dataDir().toUtf8()));
  // The key went to the file keychain (no Secret Service here), outside the data directory.
  QDir keychain(m_home.path() + "/.local/share/varnel");
  EXPECT_FALSE(keychain.entryList(QDir::Files | QDir::Hidden).isEmpty()) << "no keychain file";
  EXPECT_EQ(app.state(), QProcess::Running);
  stop(app);
}

TEST_F(EndToEndTest, DamagedKeychainShowsTheKeyErrorAppAndOpensNoNetwork) {
  {
    QProcess first;
    ASSERT_EQ(startApp(first), "MessengerApp") << m_log.toStdString() << m_x.describe();
    stop(first);
  }
  // Every file of the file keychain overwritten with bytes that are no keychain.
  QDirIterator it(m_home.path() + "/.local/share/varnel", QDir::Files | QDir::Hidden,
                  QDirIterator::Subdirectories);
  int damaged = 0;
  while (it.hasNext()) {
    QFile f(it.next());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("damaged keychain entry \x01\x02\x03");
    ++damaged;
  }
  ASSERT_GT(damaged, 0);
  m_log.clear();

  QProcess app;
  const QString screen = startApp(app);
  ASSERT_EQ(screen, "StorageKeyErrorApp") << m_log.toStdString() << m_x.describe();
  EXPECT_TRUE(m_log.contains("[Start] Keystore nicht verf") ||
              m_log.contains("[Start] Kest-Schl\xc3\xbcssel verloren: "))
      << m_log.toStdString() << m_x.describe();
  // Watch for a while: no TCP socket appears.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(tcpSocketsOf(app.processId()), 0);
    QThread::msleep(100);
  }
  const QImage shot = grab("e2e_key_error.png");
  EXPECT_TRUE(hasContent(shot)) << "the screenshot is blank";
  stop(app);
}

}  // namespace
