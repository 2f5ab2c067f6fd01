/*
 * Rebuilds an upgraded socket's handshake as an ordinary Request so that State can authenticate
 * it, then either lists the socket for pushes or refuses it. The list holds QPointers, which turn
 * null when Qt deletes a socket; prune drops those, and the sending methods also skip sockets that
 * are still closing. Outside the destructor, sockets are freed through deleteLater, which needs a
 * running event loop.
 */
#include <QAbstractSocket>
#include <QNetworkRequest>
#include <QTimer>

#include "testserver/admin_log_hub.h"
#include "testserver/routes.h"

namespace varnel::testserver {

void registerAdminLogRoutes(Router& router, State&) {
  // An upgrade request must find a route that answers nothing: Qt hands its socket to the
  // WebSocket layer afterwards, where the hub checks who asks. A plain request is told to
  // upgrade.
  router.add("GET", AdminLogHub::kPath, [](const Request& req) {
    if (req.header("Upgrade").compare("websocket", Qt::CaseInsensitive) == 0) {
      return Response::stall();
    }
    return Response::error(426, "WebSocket upgrade required", "UPGRADE_REQUIRED")
        .withHeader("Upgrade", "websocket");
  });
}

AdminLogHub::~AdminLogHub() {
  // Deleted here directly, because a deleteLater queued by abort may find no event loop left to
  // run it; deleting a null pointer does nothing.
  for (auto& s : m_sockets) {
    if (s) s->abort();
    delete s.data();
  }
}

void AdminLogHub::accept(std::unique_ptr<QWebSocket> owned) {
  QWebSocket* socket = owned.release();
  const QNetworkRequest request = socket->request();
  Request req;
  req.method = "GET";
  req.path = request.url().path().toStdString();
  for (const QByteArray& name : request.rawHeaderList()) {
    req.headers.append({name, request.rawHeader(name)});
  }
  bool allowed = req.path == kPath;
  if (allowed) {
    try {
      allowed = m_state.authenticate(req).admin;
    } catch (const HttpError&) {
      allowed = false;
    }
  }
  // Connected before either outcome, so a kept socket and a refused one are both freed once they
  // disconnect.
  QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
  if (!allowed) {
    ++m_refusals;
    socket->close(QWebSocketProtocol::CloseCodePolicyViolated, "Administrators only");
    // A client that never answers the close frame is dropped anyway.
    QTimer::singleShot(5000, socket, &QObject::deleteLater);
    return;
  }
  prune();
  m_sockets.emplace_back(socket);
}

int AdminLogHub::push(const QString& frame) {
  prune();
  int sent = 0;
  for (auto& s : m_sockets) {
    if (s && s->state() == QAbstractSocket::ConnectedState) {
      s->sendTextMessage(frame);
      s->flush();
      ++sent;
    }
  }
  return sent;
}

int AdminLogHub::pushBinary(const QByteArray& frame) {
  prune();
  int sent = 0;
  for (auto& s : m_sockets) {
    if (s && s->state() == QAbstractSocket::ConnectedState) {
      s->sendBinaryMessage(frame);
      s->flush();
      ++sent;
    }
  }
  return sent;
}

int AdminLogHub::listeners() const {
  int n = 0;
  for (const auto& s : m_sockets) n += s && s->state() == QAbstractSocket::ConnectedState;
  return n;
}

void AdminLogHub::closeAll() {
  for (auto& s : m_sockets) {
    if (s) s->close(QWebSocketProtocol::CloseCodeGoingAway, "Server closes");
  }
  // close only starts the closing handshake, so this removes just the sockets already deleted; the
  // others go at a later prune.
  prune();
}

void AdminLogHub::prune() {
  std::erase_if(m_sockets, [](const QPointer<QWebSocket>& s) { return s.isNull(); });
}

}  // namespace varnel::testserver
