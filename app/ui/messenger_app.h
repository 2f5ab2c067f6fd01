#pragma once
// The root of the messenger's user interface inside the provider container. For now it shows the
// product's name and which route the root takes (vault unlock, login or home), following the
// vault-locked flag and the account state.
#include <QWidget>
#include <memory>

#include "ui/provider_container.h"

class QLabel;

namespace varnel::ui {

class MessengerApp : public QWidget {
 public:
  enum class Route { vaultUnlock, login, home };

  static constexpr const char* kProductName = "Varnel";

  // Owns the container from now on: the root scope lives as long as this widget.
  MessengerApp(std::shared_ptr<ProviderContainer> container, QWidget* parent = nullptr);
  ~MessengerApp() override;

  ProviderContainer& container() const { return *m_container; }
  const std::shared_ptr<ProviderContainer>& containerPtr() const { return m_container; }
  Route route() const { return m_route; }
  QLabel* routeLabel() const { return m_routeLabel; }

  static const char* routeText(Route route);

 private:
  void updateRoute();

  std::shared_ptr<ProviderContainer> m_container;
  Route m_route = Route::login;
  QLabel* m_routeLabel = nullptr;
  ProviderSubscription m_lockedSub;
  ProviderSubscription m_authSub;
};

}  // namespace varnel::ui
