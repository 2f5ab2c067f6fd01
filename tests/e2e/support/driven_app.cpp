/*
 * Runs the app under test as a child process and drives it over a local socket, and relays TCP
 * connections whose link a test can cut and restore. A DrivenApp first starts the process, then
 * connects and pings; each later action becomes one JSON line sent by callRaw, which waits for one
 * line back. Everything runs on the caller's thread: waits go through spinUntil, so relays and
 * output handlers in that thread keep working meanwhile. Failures are kept in m_lastError and the
 * child's output in m_log, and describe joins the two for a test's failure message.
 */
#include "e2e/support/driven_app.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QTcpSocket>
#include <QThread>

namespace varnel::e2e {

// The predicate is tested before the deadline, so even 0 ms gives it one chance. A predicate that
// is constantly false turns this into a pause during which events still run, as connectDriver does
// between attempts.
bool spinUntil(const std::function<bool()>& pred, int ms) {
  QDeadlineTimer deadline(ms);
  while (!pred()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

QString artifactPath(const QString& name) {
  const QString dir = QString(VARNEL_TEST_ARTIFACTS_DIR) + "/e2e";
  QDir().mkpath(dir);
  return dir + "/" + name;
}

// ---- TcpRelay

TcpRelay::TcpRelay() {
  QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] { accept(); });
}

TcpRelay::~TcpRelay() { stop(); }

// Port 0 lets the system pick a free port. It is remembered so that resume can listen on the same
// one and clients keep a valid address.
bool TcpRelay::start(quint16 target) {
  m_target = target;
  if (!m_server.listen(QHostAddress::LocalHost, 0)) return false;
  m_port = m_server.serverPort();
  return true;
}

bool TcpRelay::resume() {
  return m_server.isListening() || m_server.listen(QHostAddress::LocalHost, m_port);
}

// The listener closes first, so no new pair joins while the old ones are aborted. m_port and
// m_target stay for resume. Sockets already deleted show up here as null pointers.
void TcpRelay::stop() {
  m_server.close();
  const QList<QPointer<QTcpSocket>> sockets = m_sockets;
  m_sockets.clear();
  for (const QPointer<QTcpSocket>& s : sockets) {
    if (s) {
      s->abort();
      s->deleteLater();
    }
  }
}

void TcpRelay::accept() {
  // One newConnection signal may stand for several waiting clients, hence the loop.
  while (QTcpSocket* client = m_server.nextPendingConnection()) {
    auto* upstream = new QTcpSocket(&m_server);
    client->setParent(&m_server);
    m_sockets << client << upstream;
    QPointer<QTcpSocket> c(client);
    QPointer<QTcpSocket> u(upstream);
    // Bytes written before the upstream connection is up wait in its write buffer.
    QObject::connect(client, &QTcpSocket::readyRead, upstream, [c, u] {
      if (c && u) u->write(c->readAll());
    });
    QObject::connect(upstream, &QTcpSocket::readyRead, client, [c, u] {
      if (c && u) c->write(u->readAll());
    });
    // Either end closing takes the other with it. This runs inside a signal of one of the sockets,
    // so they are deleted later rather than at once; a second run for the same pair does no harm.
    auto closeBoth = [c, u] {
      for (QTcpSocket* s : {c.data(), u.data()}) {
        if (!s) continue;
        if (s->bytesToWrite() > 0) s->flush();
        s->disconnectFromHost();
        s->deleteLater();
      }
    };
    QObject::connect(client, &QTcpSocket::disconnected, &m_server, closeBoth);
    QObject::connect(upstream, &QTcpSocket::disconnected, &m_server, closeBoth);
    // An upstream that never connected, for instance because the target refused, emits no
    // disconnected signal. Without this handler its client would hang open.
    QObject::connect(upstream, &QTcpSocket::errorOccurred, &m_server, [closeBoth, u] {
      if (u && u->state() != QAbstractSocket::ConnectedState) closeBoth();
    });
    upstream->connectToHost(QHostAddress::LocalHost, m_target);
    // Bytes that came before readyRead was connected raised no signal here, so they are passed on
    // by hand. This must follow connectToHost, which opens the upstream for writing.
    if (client->bytesAvailable() > 0) upstream->write(client->readAll());
  }
}

// ---- DrivenApp

DrivenApp::DrivenApp(std::string name, DrivenAppOptions options)
    : m_name(std::move(name)), m_options(std::move(options)) {
  m_process.setProcessChannelMode(QProcess::MergedChannels);
  QObject::connect(&m_process, &QProcess::readyRead, &m_process,
                   [this] { m_log += m_process.readAll(); });
}

DrivenApp::~DrivenApp() { stop(); }

QString DrivenApp::program() { return QString(VARNEL_BIN_DIR) + "/varnel-driven"; }

// Can follow kill or stop on the same object: the old connection and any half-received line are
// dropped first, so they cannot mix with the new run's answers.
bool DrivenApp::start() {
  m_socket.reset();
  m_buffer.clear();
  if (!m_socketDir.isValid()) {
    m_lastError = "no folder for the driver socket";
    return false;
  }
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", m_options.home);
  env.insert("DISPLAY", m_options.display);
  env.insert("QT_QPA_PLATFORM", "xcb");
  // No Secret Service: the host keeps the key in its file keychain under HOME.
  env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  env.insert("LANG", "en_US.UTF-8");
  env.insert("LANGUAGE", "en_US:en");
  // LC_ALL and LC_MESSAGES would override the LANG set above.
  env.remove("LC_ALL");
  env.remove("LC_MESSAGES");
  env.remove("XAUTHORITY");
  // With these unset, the XDG defaults for config, data and cache fall under the HOME given above,
  // which keeps one app's files apart from another's.
  env.remove("XDG_CONFIG_HOME");
  env.remove("XDG_DATA_HOME");
  env.remove("XDG_CACHE_HOME");
  env.remove("XDG_RUNTIME_DIR");
  // ---- Extra environment of the child (device link runs) ----
  for (const auto& [name, value] : m_options.linkEnv) env.insert(name, value);
  m_process.setProcessEnvironment(env);
  const QRect& r = m_options.window;
  QStringList args = {"--driver-socket", m_socketDir.filePath("driver"), "--window-rect",
                      QString("%1,%2,%3,%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height())};
  if (!m_options.caFile.isEmpty()) args << "--trust-ca" << m_options.caFile;
  m_process.start(program(), args);
  if (!m_process.waitForStarted(10000)) {
    m_lastError = "the program did not start";
    return false;
  }
  return connectDriver();
}

// The child opens its socket some time after it starts, so this retries with a fresh socket for up
// to 30 s: at most 1 s per attempt, then a 100 ms pause. A child that has ended stops the retries
// early.
bool DrivenApp::connectDriver() {
  const QString path = m_socketDir.filePath("driver");
  QDeadlineTimer deadline(30000);
  while (!deadline.hasExpired()) {
    if (m_process.state() == QProcess::NotRunning) {
      m_lastError = "the program ended before its driver answered";
      return false;
    }
    auto socket = std::make_unique<QLocalSocket>();
    socket->connectToServer(path);
    bool connected = false;
    spinUntil(
        [&] {
          connected = socket->state() == QLocalSocket::ConnectedState;
          return connected || socket->state() == QLocalSocket::UnconnectedState;
        },
        1000);
    if (connected) {
      m_socket = std::move(socket);
      QObject::connect(m_socket.get(), &QLocalSocket::readyRead, m_socket.get(),
                       [this] { m_buffer += m_socket->readAll(); });
      // A connection alone does not show that commands are served; the ping's answer does.
      return call({{"cmd", "ping"}}).value("ok", false);
    }
    spinUntil([] { return false; }, 100);
  }
  m_lastError = "no driver socket";
  return false;
}

bool DrivenApp::running() const { return m_process.state() != QProcess::NotRunning; }

// Ends the child without the quit command, so it gets no chance to shut down in order.
void DrivenApp::kill() {
  m_socket.reset();
  if (m_process.state() == QProcess::NotRunning) return;
  m_process.kill();
  m_process.waitForFinished(10000);
  m_log += m_process.readAll();
}

// Escalates: quit with 5 s for its answer, 10 s for the exit, then terminate with 5 s, then kill.
// The 10 s wait spins the event loop, so a relay in this thread still serves the app while it
// shuts down.
void DrivenApp::stop() {
  if (m_process.state() == QProcess::NotRunning) return;
  if (m_socket) call({{"cmd", "quit"}}, 5000);
  m_socket.reset();
  if (!spinUntil([&] { return m_process.state() == QProcess::NotRunning; }, 10000)) {
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) m_process.kill();
  }
  m_process.waitForFinished(5000);
  m_log += m_process.readAll();
}

// dump without an indent escapes line breaks inside strings, so a command always stays on one
// line.
json DrivenApp::call(const json& command, int timeoutMs) {
  return callRaw(QByteArray::fromStdString(command.dump()), timeoutMs);
}

// Answers carry no id and are matched to commands by order alone, so a timeout should outlast the
// driver's own work on the command.
json DrivenApp::callRaw(const QByteArray& bytes, int timeoutMs) {
  if (!m_socket || m_socket->state() != QLocalSocket::ConnectedState) {
    return json{{"ok", false}, {"error", "not connected"}};
  }
  m_socket->write(bytes + '\n');
  m_socket->flush();
  qsizetype nl = -1;
  const bool answered = spinUntil(
      [&] {
        // What arrived just before the connection closed is still to be read.
        if (m_socket) m_buffer += m_socket->readAll();
        nl = m_buffer.indexOf('\n');
        // A lost connection ends the wait too, so a crashed app does not cost the whole timeout.
        // That case leaves answered true with no newline found, reported as "connection lost"; a
        // timeout reads "no answer".
        return nl >= 0 || !m_socket || m_socket->state() != QLocalSocket::ConnectedState;
      },
      timeoutMs);
  if (m_socket) m_buffer += m_socket->readAll();
  nl = m_buffer.indexOf('\n');
  if (!answered || nl < 0) {
    return json{{"ok", false}, {"error", answered ? "connection lost" : "no answer"}};
  }
  const QByteArray line = m_buffer.left(nl);
  // Only the line taken is removed; bytes after it stay for the next call.
  m_buffer.remove(0, nl + 1);
  // The false turns parse exceptions off; bad input gives a discarded value instead.
  json answer = json::parse(line.toStdString(), nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) {
    return json{{"ok", false}, {"error", "unreadable answer"}};
  }
  return answer;
}

namespace {
// A success leaves lastError as it was, so describe may show an error from an earlier step.
bool okOrNote(const json& answer, const json& command, std::string& lastError) {
  if (answer.value("ok", false)) return true;
  lastError = command.dump() + " -> " + answer.value("error", std::string("?"));
  return false;
}
}  // namespace

// True means the driver accepted the click, not that its effect has shown; a caller that needs the
// effect waits for it with waitFor.
bool DrivenApp::click(const json& select) {
  const json cmd{{"cmd", "click"}, {"select", select}};
  return okOrNote(call(cmd), cmd, m_lastError);
}

bool DrivenApp::type(const json& select, const std::string& text, bool replace) {
  const json cmd{{"cmd", "type"}, {"select", select}, {"text", text}, {"replace", replace}};
  return okOrNote(call(cmd), cmd, m_lastError);
}

bool DrivenApp::key(const json& select, const std::string& key) {
  const json cmd{{"cmd", "key"}, {"select", select}, {"key", key}};
  return okOrNote(call(cmd), cmd, m_lastError);
}

bool DrivenApp::clickItem(const json& select, const std::string& textPrefix) {
  const json cmd{{"cmd", "clickItem"}, {"select", select}, {"textPrefix", textPrefix}};
  return okOrNote(call(cmd), cmd, m_lastError);
}

bool DrivenApp::waitFor(const json& select, int timeoutMs) {
  const json cmd{{"cmd", "wait"}, {"select", select}, {"timeoutMs", timeoutMs}};
  // The call outlasts the driver's wait by 10 s, so the driver's own verdict comes first: a wait
  // of 30000 ms allows 40000 ms here.
  return okOrNote(call(cmd, timeoutMs + 10000), cmd, m_lastError);
}

bool DrivenApp::waitGone(const json& select, int timeoutMs) {
  const json cmd{{"cmd", "wait"}, {"select", select}, {"timeoutMs", timeoutMs}, {"gone", true}};
  return okOrNote(call(cmd, timeoutMs + 10000), cmd, m_lastError);
}

std::optional<json> DrivenApp::read(const json& select) {
  const json cmd{{"cmd", "read"}, {"select", select}};
  json answer = call(cmd);
  if (!okOrNote(answer, cmd, m_lastError)) return std::nullopt;
  return answer["widget"];
}

// Empty both for a widget without text and for a failed read; only the latter sets m_lastError.
std::string DrivenApp::text(const json& select) {
  auto w = read(select);
  return w ? w->value("text", std::string()) : std::string();
}

// A failed call also gives an empty array and leaves m_lastError alone.
json DrivenApp::find(const json& select) {
  json answer = call({{"cmd", "find"}, {"select", select}});
  return answer.value("widgets", json::array());
}

// The app process writes the picture itself; only the path is sent.
bool DrivenApp::grab(const QString& file) {
  const QString path = artifactPath(file);
  const json cmd{{"cmd", "grab"}, {"path", path.toStdString()}};
  if (!okOrNote(call(cmd), cmd, m_lastError)) return false;
  return true;
}

std::string DrivenApp::log() {
  if (m_process.state() != QProcess::NotRunning) m_log += m_process.readAll();
  return m_log.toStdString();
}

std::string DrivenApp::describe() {
  const std::string all = log();
  // Keeps the end of a long log: of 10000 bytes, the last 6000 from offset 4000.
  const size_t keep = 6000;
  return "[" + m_name + "] last error: " + m_lastError + "\n--- output (tail) ---\n" +
         (all.size() > keep ? all.substr(all.size() - keep) : all);
}

}  // namespace varnel::e2e
