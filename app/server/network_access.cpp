#include "server/network_access.h"

#include <QCoreApplication>

#include "core/errors.h"

namespace varnel {

namespace {

// Parent of every manager while an application object exists; deleted by the application's
// post routines, which run at the start of its destructor.
QPointer<QObject>& owner() {
  static QPointer<QObject> instance;
  return instance;
}

QObject* currentOwner() {
  if (!QCoreApplication::instance()) return nullptr;
  QPointer<QObject>& o = owner();
  if (!o) {
    o = new QObject;
    qAddPostRoutine([] { delete owner().data(); });
  }
  return o.data();
}

}  // namespace

NetworkAccess::NetworkAccess() : m_nam(new QNetworkAccessManager(currentOwner())) {
  m_nam->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

NetworkAccess::~NetworkAccess() { delete m_nam.data(); }

QNetworkAccessManager& NetworkAccess::get() const {
  if (!m_nam) throw StateError("The application has ended");
  return *m_nam;
}

}  // namespace varnel
