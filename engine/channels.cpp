#include "engine/channels.h"

namespace varnel::engine {

ChannelRegistry& ChannelRegistry::instance() {
  static ChannelRegistry registry;
  return registry;
}

void ChannelRegistry::setMethodHandler(const std::string& channel, MethodHandler handler) {
  m_methods[channel] = std::move(handler);
}

void ChannelRegistry::removeMethodHandler(const std::string& channel) { m_methods.erase(channel); }

const MethodHandler* ChannelRegistry::methodHandler(const std::string& channel) const {
  auto it = m_methods.find(channel);
  return it == m_methods.end() ? nullptr : &it->second;
}

void ChannelRegistry::emitEvent(const std::string& channel, const Json& event) {
  auto it = m_events.find(channel);
  if (it == m_events.end()) return;
  // A listener may cancel itself (or others) while being called: iterate over a copy.
  auto listeners = it->second.listeners;
  for (auto& [id, l] : listeners) {
    if (l.onEvent) l.onEvent(event);
  }
}

void ChannelRegistry::emitError(const std::string& channel, const PlatformException& error) {
  auto it = m_events.find(channel);
  if (it == m_events.end()) return;
  auto listeners = it->second.listeners;
  for (auto& [id, l] : listeners) {
    if (l.onError) l.onError(error);
  }
}

void ChannelRegistry::setEventActivation(const std::string& channel,
                                         std::function<void(bool)> onChange) {
  m_events[channel].onActivation = std::move(onChange);
}

int ChannelRegistry::addListener(const std::string& channel, EventListener listener) {
  auto& state = m_events[channel];
  int id = m_nextListener++;
  bool first = state.listeners.empty();
  state.listeners.emplace(id, std::move(listener));
  if (first && state.onActivation) state.onActivation(true);
  return id;
}

void ChannelRegistry::removeListener(const std::string& channel, int id) {
  auto it = m_events.find(channel);
  if (it == m_events.end()) return;
  if (it->second.listeners.erase(id) && it->second.listeners.empty() && it->second.onActivation) {
    it->second.onActivation(false);
  }
}

void ChannelRegistry::reset() {
  m_methods.clear();
  m_events.clear();
}

Task<Json> MethodChannel::invoke(const std::string& method, Json args) const {
  const MethodHandler* handler = ChannelRegistry::instance().methodHandler(m_name);
  if (!handler) {
    return Task<Json>::fromError(std::make_exception_ptr(MissingPluginException(m_name, method)));
  }
  try {
    return (*handler)(method, args);
  } catch (...) {
    // A handler that throws before its first suspension still answers asynchronously.
    return Task<Json>::fromError(std::current_exception());
  }
}

EventSubscription& EventSubscription::operator=(EventSubscription&& o) noexcept {
  if (this != &o) {
    cancel();
    m_channel = std::move(o.m_channel);
    m_id = std::exchange(o.m_id, 0);
  }
  return *this;
}

void EventSubscription::cancel() {
  if (m_id) ChannelRegistry::instance().removeListener(m_channel, std::exchange(m_id, 0));
}

EventSubscription EventChannel::listen(EventListener listener) const {
  int id = ChannelRegistry::instance().addListener(m_name, std::move(listener));
  return EventSubscription(m_name, id);
}

}  // namespace varnel::engine
