#pragma once
// Lets a test in another process drive this program's widgets: a local socket that takes one
// JSON command per line (find, list, click, type, key, read, wait, grab) and answers each with
// one JSON line. Only the test-only program links it; the shipping program has no such socket.
#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

namespace varnel::e2e {

class TestDriver {
 public:
  // A command line longer than this is refused and its connection closed.
  static constexpr qsizetype kMaxLineBytes = 1 << 20;
  // Bounds of a wait command.
  static constexpr int kMaxWaitMs = 120000;

  TestDriver();
  ~TestDriver();

  // Listens on a socket at this path (an old file there is removed first).
  bool listen(const QString& path);

  // Runs one command and calls done with its answer (at once, or later for a wait).
  void handle(const nlohmann::json& command, std::function<void(nlohmann::json)> done);

 private:
  void accept();
  void readFrom(QLocalSocket* socket);

  QLocalServer m_server;
  struct Connection;
  std::vector<std::unique_ptr<Connection>> m_connections;
};

}  // namespace varnel::e2e
