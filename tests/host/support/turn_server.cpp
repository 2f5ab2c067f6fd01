/*
 * Runs a coturn `turnserver` process on loopback and builds the WebRTC configuration that lets a
 * client relay through it. start() picks a port, makes a new secret and folder, launches the
 * process and returns true once the port accepts a connection. iceServer() and configuration()
 * read the port and secret that start() left behind, so they are meaningful only after it
 * succeeded. Each start() replaces both, which makes earlier configurations useless.
 */
#include "host/support/turn_server.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QUdpSocket>

namespace varnel::test {

namespace {

// A port that is free for both UDP and TCP on loopback right now.
int freePort() {
  // The system picks the TCP port and UDP then tries the same number; if that is taken, the next
  // attempt begins with another port. Both sockets close on return, leaving the port for the
  // server to bind.
  for (int attempt = 0; attempt < 50; ++attempt) {
    QTcpServer tcp;
    if (!tcp.listen(QHostAddress::LocalHost, 0)) continue;
    const quint16 port = tcp.serverPort();
    QUdpSocket udp;
    if (udp.bind(QHostAddress::LocalHost, port)) return port;
  }
  // Zero is never a bound port, so start() takes it as failure.
  return 0;
}

}  // namespace

// Base64 of the HMAC-SHA1 over the username, keyed with the secret. With --use-auth-secret the
// server computes the same value, so no user needs registering.
std::string TurnServer::credentialFor(const std::string& secret, const std::string& username) {
  const QByteArray mac =
      QMessageAuthenticationCode::hash(QByteArray::fromStdString(username),
                                       QByteArray::fromStdString(secret), QCryptographicHash::Sha1);
  return mac.toBase64().toStdString();
}

bool TurnServer::start() {
  stop();
  const QString program = QStandardPaths::findExecutable("turnserver");
  if (program.isEmpty()) {
    m_error = "turnserver not installed (package coturn)";
    return false;
  }
  m_port = freePort();
  if (!m_port) {
    m_error = "no free port";
    return false;
  }
  m_dir = std::make_unique<QTemporaryDir>();
  // 24 bytes fill exactly six 32-bit words and give 32 Base64 characters without padding.
  QByteArray secret(24, Qt::Uninitialized);
  QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(secret.data()),
                                        secret.size() / 4);
  // Characters that need encoding on the way into a TURN URI, as real secrets produce them.
  m_secret = secret.toBase64().toStdString();
  // The base lies in 20000 to 49999, so the range ends at 50399 at most, below the 65535 limit.
  const int relayBase = 20000 + static_cast<int>(QRandomGenerator::system()->bounded(30000));
  const QStringList args = {
      "-n",
      "--listening-ip=127.0.0.1",
      "--relay-ip=127.0.0.1",
      QString("--listening-port=%1").arg(m_port),
      QString("--min-port=%1").arg(relayBase),
      QString("--max-port=%1").arg(relayBase + 400),
      "--realm=test",
      "--allow-loopback-peers",
      "--no-cli",
      "--no-tls",
      "--no-dtls",
      "--use-auth-secret",
      QString("--static-auth-secret=%1").arg(QString::fromStdString(m_secret)),
      QString("--pidfile=%1").arg(m_dir->filePath("turnserver.pid")),
      QString("--log-file=%1").arg(m_dir->filePath("turnserver.log")),
      "--simple-log",
  };
  m_process = std::make_unique<QProcess>();
  m_process->setProcessChannelMode(QProcess::MergedChannels);
  m_process->setStandardOutputFile(m_dir->filePath("turnserver.out"));
  m_process->start(program, args);
  if (!m_process->waitForStarted(5000)) {
    m_error = "turnserver does not start";
    m_process.reset();
    return false;
  }
  // Listening on TCP means the UDP listener of the same port is up too.
  QDeadlineTimer deadline(10000);
  while (!deadline.hasExpired()) {
    // A server that exited early takes the same error path as a timeout, without waiting out the
    // deadline.
    if (m_process->state() != QProcess::Running) break;
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, m_port);
    if (probe.waitForConnected(200)) {
      probe.disconnectFromHost();
      return true;
    }
    QThread::msleep(50);
  }
  m_error = "turnserver does not listen on port " + std::to_string(m_port);
  stop();
  return false;
}

// Does nothing without a process, so start() can call it first. The folder with the logs stays
// until the next start().
void TurnServer::stop() {
  if (!m_process) return;
  if (m_process->state() != QProcess::NotRunning) {
    m_process->terminate();
    if (!m_process->waitForFinished(3000)) {
      m_process->kill();
      m_process->waitForFinished(3000);
    }
  }
  m_process.reset();
}

bool TurnServer::running() const { return m_process && m_process->state() == QProcess::Running; }

nlohmann::ordered_json TurnServer::iceServer(const std::string& user) const {
  // The server reads the expiry from the username: at 1700000000, user "a" becomes "1700003600:a",
  // valid for an hour.
  const qint64 expiry = QDateTime::currentSecsSinceEpoch() + 3600;
  const std::string username = std::to_string(expiry) + ":" + user;
  return {{"urls", nlohmann::ordered_json::array(
                       {"turn:127.0.0.1:" + std::to_string(m_port) + "?transport=udp"})},
          {"username", username},
          {"credential", credentialFor(m_secret, username)}};
}

// The "relay" policy rules out direct candidates, so a connection that succeeds went through this
// server.
nlohmann::ordered_json TurnServer::configuration(const std::string& user) const {
  return {{"iceServers", nlohmann::ordered_json::array({iceServer(user)})},
          {"iceTransportPolicy", "relay"},
          {"sdpSemantics", "unified-plan"}};
}

}  // namespace varnel::test
