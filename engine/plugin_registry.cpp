/*
 * Records which service owns which channel and passes handlers on to the process-wide channel
 * table. A service gets its registrar from registrarFor and adds its channels through it. Each
 * addition is claimed in the owner map shared by all registrars before anything is installed.
 */
#include "engine/plugin_registry.h"

#include <stdexcept>

namespace varnel::engine {

void PluginRegistrar::addMethodChannel(const std::string& channel, MethodHandler handler) {
  // The claim comes first because setMethodHandler overwrites silently: a duplicate throws here
  // and the first handler stays in place.
  m_owner.claimChannel(channel, m_key);
  ChannelRegistry::instance().setMethodHandler(channel, std::move(handler));
  m_methodChannels.push_back(channel);
}

void PluginRegistrar::addEventChannel(const std::string& channel,
                                      std::function<void(bool)> onActivation) {
  m_owner.claimChannel(channel, m_key);
  if (onActivation)
    ChannelRegistry::instance().setEventActivation(channel, std::move(onActivation));
  m_eventChannels.push_back(channel);
}

PluginRegistrar& PluginRegistry::registrarFor(const std::string& key) {
  if (hasPlugin(key)) throw std::logic_error("plugin registered twice: " + key);
  // Held by pointer, so the returned reference stays valid when the vector grows.
  m_registrars.push_back(std::unique_ptr<PluginRegistrar>(new PluginRegistrar(*this, key, m_view)));
  return *m_registrars.back();
}

bool PluginRegistry::hasPlugin(const std::string& key) const { return registrar(key) != nullptr; }

std::vector<std::string> PluginRegistry::keys() const {
  std::vector<std::string> out;
  out.reserve(m_registrars.size());
  for (const auto& r : m_registrars) out.push_back(r->key());
  return out;
}

const PluginRegistrar* PluginRegistry::registrar(const std::string& key) const {
  for (const auto& r : m_registrars) {
    if (r->key() == key) return r.get();
  }
  return nullptr;
}

void PluginRegistry::claimChannel(const std::string& channel, const std::string& key) {
  // emplace leaves an existing entry untouched, so on a clash it->second still names the first
  // owner, even when that is key itself.
  auto [it, fresh] = m_channelOwners.emplace(channel, key);
  if (!fresh) {
    throw std::logic_error("channel " + channel + " of " + key + " already registered by " +
                           it->second);
  }
}

}  // namespace varnel::engine
