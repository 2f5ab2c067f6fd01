#pragma once
// varnel-testserver: HTTPS on 127.0.0.1 with in-memory state, speaking the REST API the client
// expects. Usable in-process (tests) and from main.cpp. Tests can add routes, inject faults for
// a path (a canned answer, a stall, a dropped connection) and read the request log.
#include <QAbstractHttpServer>
#include <QSslCertificate>
#include <QSslKey>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "testserver/http.h"
#include "testserver/state.h"

namespace varnel::testserver {

struct TestServerOptions {
  QSslCertificate certificate;
  QSslKey privateKey;
  std::shared_ptr<Clock> clock = Clock::system();
  std::chrono::milliseconds accessTokenLifetime = State::kDefaultAccessTokenLifetime;
};

struct LoggedRequest {
  QString method;
  std::string path;      // decoded
  QString rawQuery;      // as sent
  bool hadAuthorization;
  QByteArray body;
};

class TestServer : public QAbstractHttpServer {
 public:
  explicit TestServer(TestServerOptions options);
  ~TestServer() override;

  // Listens on 127.0.0.1 (port 0: an ephemeral one); the chosen port, or 0 on failure.
  quint16 listenLocal(quint16 port = 0);
  quint16 port() const { return m_port; }
  std::string baseUrl() const;  // "https://127.0.0.1:<port>"

  State& state() { return m_state; }
  Router& router() { return m_router; }

  // The next `times` requests (-1: all) with this method and decoded path get `response`
  // instead of their route's answer.
  void injectFault(const QString& method, const std::string& path, Response response,
                   int times = 1);
  void clearFaults() { m_faults.clear(); }
  // The next `times` requests (-1: all) with this method and decoded path run their route and
  // then lose their connection without an answer: the server acted, the client never hears.
  // handledCount counts every run of that route from this call on, dropped or answered.
  void injectDropAfterHandling(const QString& method, const std::string& path, int times = 1);
  int handledCount(const QString& method, const std::string& path) const;

  const std::vector<LoggedRequest>& requests() const { return m_log; }
  int countRequests(const QString& method, const std::string& path) const;
  void clearRequestLog() { m_log.clear(); }
  // Called for every request after it was logged, before it is answered.
  void setRequestObserver(std::function<void(const LoggedRequest&)> observer) {
    m_observer = std::move(observer);
  }

 protected:
  bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
  void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

 private:
  struct Fault {
    QString method;
    std::string path;
    Response response;
    int remaining;
  };

  void write(const QHttpServerRequest& request, QTcpSocket* socket, const Response& response);

  State m_state;
  Router m_router;
  quint16 m_port = 0;
  std::vector<Fault> m_faults;
  struct DropAfterHandling {
    QString method;
    std::string path;
    int remaining;
    int handled = 0;
  };
  // Counts the run; true when this answer is to be dropped.
  bool dropAfterHandling(const Request& request);
  std::vector<DropAfterHandling> m_dropsAfterHandling;
  std::vector<LoggedRequest> m_log;
  std::function<void(const LoggedRequest&)> m_observer;
};

}  // namespace varnel::testserver
