#include "ui/messenger_app.h"

#include <QLabel>
#include <QVBoxLayout>

#include "ui/providers.h"
#include "ui/seed_palette.h"

namespace varnel::ui {

MessengerApp::MessengerApp(std::shared_ptr<ProviderContainer> container, QWidget* parent)
    : QWidget(parent), m_container(std::move(container)) {
  const SeedScheme scheme = SeedScheme::fromSeed(QColor(0x3F, 0x51, 0xB5));
  setPalette(scheme.palette());
  setAutoFillBackground(true);

  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(24, 24, 24, 24);
  v->addStretch(1);
  auto* name = new QLabel(QString::fromUtf8(kProductName), this);
  name->setAlignment(Qt::AlignHCenter);
  QFont big = name->font();
  big.setPixelSize(40);
  big.setWeight(QFont::DemiBold);
  name->setFont(big);
  QPalette np = name->palette();
  np.setColor(QPalette::WindowText, scheme.primary);
  name->setPalette(np);
  v->addWidget(name);
  v->addSpacing(8);
  m_routeLabel = new QLabel(this);
  m_routeLabel->setAlignment(Qt::AlignHCenter);
  QFont small = m_routeLabel->font();
  small.setPixelSize(12);
  m_routeLabel->setFont(small);
  QPalette rp = m_routeLabel->palette();
  rp.setColor(QPalette::WindowText, scheme.onSurfaceVariant);
  m_routeLabel->setPalette(rp);
  v->addWidget(m_routeLabel);
  v->addStretch(1);

  m_lockedSub = m_container->listen(vaultLockedProvider, [this](bool, bool) { updateRoute(); });
  m_authSub = m_container->listen(authProvider,
                                  [this](const AuthState&, const AuthState&) { updateRoute(); });
  updateRoute();
}

MessengerApp::~MessengerApp() {
  // The subscriptions end before the container they point into.
  m_lockedSub.close();
  m_authSub.close();
}

const char* MessengerApp::routeText(Route route) {
  switch (route) {
    case Route::vaultUnlock:
      return "Nächster Schritt: Tresor entsperren";
    case Route::home:
      return "Nächster Schritt: Startseite";
    case Route::login:
      break;
  }
  return "Nächster Schritt: Anmeldung";
}

void MessengerApp::updateRoute() {
  if (m_container->read(vaultLockedProvider)) {
    m_route = Route::vaultUnlock;
  } else if (m_container->read(authProvider).status == AuthStatus::authenticated) {
    m_route = Route::home;
  } else {
    m_route = Route::login;
  }
  m_routeLabel->setText(QString::fromUtf8(routeText(m_route)));
}

}  // namespace varnel::ui
