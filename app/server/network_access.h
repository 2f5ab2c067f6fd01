#pragma once
// The HTTP client object of one service. A QNetworkAccessManager does its HTTP work on a thread
// of its own, and a request still in flight keeps its service (and so its manager) alive; one
// that outlived the application object kept that thread running into the libraries' exit
// handlers, which crashed the process after main had returned. Every manager made here is
// therefore also deleted when the application object goes, while it still exists, which stops
// and joins that thread; a service that ends sooner takes its manager with it.
#include <QNetworkAccessManager>
#include <QPointer>

namespace varnel {

class NetworkAccess {
 public:
  NetworkAccess();
  ~NetworkAccess();
  NetworkAccess(const NetworkAccess&) = delete;
  NetworkAccess& operator=(const NetworkAccess&) = delete;

  // The manager; StateError once the application object has gone.
  QNetworkAccessManager& get() const;

 private:
  QPointer<QNetworkAccessManager> m_nam;
};

}  // namespace varnel
