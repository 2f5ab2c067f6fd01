#pragma once
// An X server of the test's own (Xvfb), on a display number it picks itself: for tests that
// start real app processes and photograph them.
#include <unistd.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QProcess>
#include <QSize>
#include <QString>
#include <QThread>
#include <string>

namespace varnel::test {

class Xvfb {
 public:
  ~Xvfb() {
    m_process.terminate();
    if (!m_process.waitForFinished(3000)) m_process.kill();
    m_process.waitForFinished(3000);
  }

  bool start(QSize screen = {1280, 800}) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    m_process.setProgram("Xvfb");
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.setArguments({"-displayfd", QString::number(fds[1]), "-screen", "0",
                            QString("%1x%2x24").arg(screen.width()).arg(screen.height()),
                            "-nolisten", "tcp", "-noreset"});
    m_process.setChildProcessModifier([fds] { ::close(fds[0]); });
    m_process.start();
    ::close(fds[1]);
    if (!m_process.waitForStarted(5000)) {
      ::close(fds[0]);
      return false;
    }
    // The number comes as digits and a newline, in separate writes: read up to the newline,
    // since a pipe closed early makes the server fail on writing it.
    QByteArray digits;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n' && digits.size() < 8) digits += c;
    ::close(fds[0]);
    if (digits.isEmpty()) return false;
    const QString number = QString::fromLatin1(digits).trimmed();
    m_display = ":" + number;
    // The number comes when the server is set up; wait until its socket takes connections.
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 5000) {
      QLocalSocket probe;
      probe.connectToServer("/tmp/.X11-unix/X" + number);
      if (probe.waitForConnected(200)) return true;
      QThread::msleep(50);
    }
    return false;
  }

  const QString& display() const { return m_display; }

  // For a failure message: whether the server still runs, and what it said.
  std::string describe() {
    return "Xvfb on " + m_display.toStdString() +
           (m_process.state() == QProcess::Running ? " running" : " gone") + ": " +
           m_process.readAll().toStdString();
  }

 private:
  QProcess m_process;
  QString m_display;
};

}  // namespace varnel::test
