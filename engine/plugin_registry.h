#pragma once
// Where the host program registers its platform services: each service asks for a registrar
// under its own key, once, and registers its channels through it. The registry remembers the
// order, so the set-up can be checked, and never unregisters anything.
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/channels.h"

class QWidget;

namespace varnel::engine {

class PluginRegistry;

class PluginRegistrar {
 public:
  const std::string& key() const { return m_key; }
  // The engine's view: the parent for the windows a service opens (file panels).
  QWidget* view() const { return m_view; }

  // Installs the handler of a method channel in the process-wide channel table. A channel that
  // another registrar (or this one) already claimed is refused with std::logic_error.
  void addMethodChannel(const std::string& channel, MethodHandler handler);
  // Declares an event channel; onActivation hears when the first listener comes and the last
  // one goes.
  void addEventChannel(const std::string& channel, std::function<void(bool)> onActivation = {});

  const std::vector<std::string>& methodChannels() const { return m_methodChannels; }
  const std::vector<std::string>& eventChannels() const { return m_eventChannels; }

 private:
  friend class PluginRegistry;
  PluginRegistrar(PluginRegistry& owner, std::string key, QWidget* view)
      : m_owner(owner), m_key(std::move(key)), m_view(view) {}

  PluginRegistry& m_owner;
  std::string m_key;
  QWidget* m_view;
  std::vector<std::string> m_methodChannels;
  std::vector<std::string> m_eventChannels;
};

class PluginRegistry {
 public:
  explicit PluginRegistry(QWidget* view = nullptr) : m_view(view) {}
  PluginRegistry(const PluginRegistry&) = delete;
  PluginRegistry& operator=(const PluginRegistry&) = delete;

  // A new registrar for a service; a key that was registered before is refused with
  // std::logic_error, so no service can be set up twice.
  PluginRegistrar& registrarFor(const std::string& key);

  bool hasPlugin(const std::string& key) const;
  // Keys in the order the services registered.
  std::vector<std::string> keys() const;
  const PluginRegistrar* registrar(const std::string& key) const;

 private:
  friend class PluginRegistrar;
  void claimChannel(const std::string& channel, const std::string& key);

  QWidget* m_view;
  std::vector<std::unique_ptr<PluginRegistrar>> m_registrars;
  std::map<std::string, std::string> m_channelOwners;
};

}  // namespace varnel::engine
