#pragma once
// The administrators' live log: WebSocket connections on "/api/v1/admin/logs/ws", authorised
// after the upgrade (a non-administrator or a bad token is closed with 1008), and the frames a
// test pushes to every connected administrator.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWebSocket>
#include <memory>
#include <vector>

#include "testserver/state.h"

namespace varnel::testserver {

class AdminLogHub {
 public:
  static constexpr const char* kPath = "/api/v1/admin/logs/ws";

  explicit AdminLogHub(State& state) : m_state(state) {}
  ~AdminLogHub();
  AdminLogHub(const AdminLogHub&) = delete;
  AdminLogHub& operator=(const AdminLogHub&) = delete;

  // Takes a socket Qt upgraded: kept when it asked for the log path with an administrator's
  // bearer token, else closed.
  void accept(std::unique_ptr<QWebSocket> socket);

  // Sends a text frame to every connected administrator; how many got it.
  int push(const QString& frame);
  int pushBinary(const QByteArray& frame);
  // Administrators connected now.
  int listeners() const;
  // Connections refused since the server started.
  int refusals() const { return m_refusals; }
  // Closes every connection from the server's side.
  void closeAll();

 private:
  void prune();

  State& m_state;
  std::vector<QPointer<QWebSocket>> m_sockets;
  int m_refusals = 0;
};

}  // namespace varnel::testserver
