#pragma once
// Support for tests that run the app as separate processes: an X server of the test's own,
// the test-only program `varnel-driven` started with its own HOME and worked through its driver
// socket, and a TCP relay in front of the test server that the test can switch off and on (the
// server then looks stopped to the apps: connections refused, open ones cut).
#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QTcpServer>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/xvfb.h"

class QLocalSocket;
class QTcpSocket;

namespace varnel::e2e {

using nlohmann::json;

// Spins the event loop until pred holds or ms pass; the test server lives in this process, so
// every wait keeps its loop running.
bool spinUntil(const std::function<bool()>& pred, int ms);

// Where pictures go: the build tree's test-artifacts/e2e/.
QString artifactPath(const QString& name);

using Xvfb = test::Xvfb;

class TcpRelay {
 public:
  TcpRelay();
  ~TcpRelay();
  // Listens on an ephemeral port of 127.0.0.1 and forwards every connection to target.
  bool start(quint16 target);
  // Closes the listening socket and cuts every open connection.
  void stop();
  // Listens again on the same port.
  bool resume();
  quint16 port() const { return m_port; }

 private:
  void accept();

  QTcpServer m_server;
  quint16 m_port = 0;
  quint16 m_target = 0;
  QList<QPointer<QTcpSocket>> m_sockets;
};

struct DrivenAppOptions {
  QString home;     // the process's HOME
  QString display;  // the X display
  QString caFile;   // the test server's CA, PEM; empty: the system's roots only
  QRect window;     // where its main window goes
  // ---- Extra environment of the child (device link runs) ----
  std::vector<std::pair<QString, QString>> linkEnv;
};

// One app process and its driver connection.
class DrivenApp {
 public:
  DrivenApp(std::string name, DrivenAppOptions options);
  ~DrivenApp();

  static QString program();

  // Starts the process and connects to its driver; false (with log()) when either fails.
  bool start();
  bool running() const;
  // A new driver connection to the running process.
  bool reconnect() { return connectDriver(); }
  // SIGKILL, as a crash would end it.
  void kill();
  // Asks the program to quit, then terminates it if it does not.
  void stop();

  // Sends one command and waits for its answer; {"ok":false,...} when none comes.
  json call(const json& command, int timeoutMs = 30000);
  // Sends bytes as they are, a newline added; the answer as call gives it.
  json callRaw(const QByteArray& line, int timeoutMs = 30000);

  // The helpers return the answer's "ok"; a failure is added to lastError().
  bool click(const json& select);
  bool type(const json& select, const std::string& text, bool replace = false);
  bool key(const json& select, const std::string& key);
  bool clickItem(const json& select, const std::string& textPrefix);
  bool waitFor(const json& select, int timeoutMs = 30000);
  bool waitGone(const json& select, int timeoutMs = 30000);
  std::optional<json> read(const json& select);
  std::string text(const json& select);
  json find(const json& select);
  // The main window to test-artifacts/e2e/<file> (and the shared shots folder).
  bool grab(const QString& file);

  const std::string& name() const { return m_name; }
  std::string log();
  const std::string& lastError() const { return m_lastError; }
  // For failure messages: the last error and the tail of the process's output.
  std::string describe();

 private:
  bool connectDriver();

  std::string m_name;
  DrivenAppOptions m_options;
  QTemporaryDir m_socketDir;
  QProcess m_process;
  QByteArray m_log;
  std::unique_ptr<QLocalSocket> m_socket;
  QByteArray m_buffer;
  std::string m_lastError;
};

// Selector shorthands.
inline json byName(const std::string& name) { return json{{"name", name}}; }
inline json byText(const std::string& text) { return json{{"text", text}}; }

}  // namespace varnel::e2e
