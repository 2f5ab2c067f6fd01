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

template <typename Call>
void ChannelRegistry::forEachListener(const std::string& channel, Call call) {
  auto it = m_events.find(channel);
  if (it == m_events.end()) return;
  // A listener may cancel itself or others while being called: walk the ids of this emission
  // and look each one up again, so a cancelled listener is never called afterwards, and hold the
  // called one so cancelling itself does not destroy it mid-call.
  std::vector<int> ids;
  ids.reserve(it->second.listeners.size());
  for (const auto& [id, l] : it->second.listeners) ids.push_back(id);
  for (int id : ids) {
    auto ch = m_events.find(channel);
    if (ch == m_events.end()) return;
    auto found = ch->second.listeners.find(id);
    if (found == ch->second.listeners.end()) continue;
    std::shared_ptr<const EventListener> listener = found->second;
    call(*listener);
  }
}

void ChannelRegistry::emitEvent(const std::string& channel, const Json& event) {
  forEachListener(channel, [&](const EventListener& l) {
    if (l.onEvent) l.onEvent(event);
  });
}

void ChannelRegistry::emitError(const std::string& channel, const PlatformException& error) {
  forEachListener(channel, [&](const EventListener& l) {
    if (l.onError) l.onError(error);
  });
}

void ChannelRegistry::setEventActivation(const std::string& channel,
                                         std::function<void(bool)> onChange) {
  m_events[channel].onActivation = std::move(onChange);
}

int ChannelRegistry::addListener(const std::string& channel, EventListener listener) {
  auto& state = m_events[channel];
  int id = m_nextListener++;
  bool first = state.listeners.empty();
  state.listeners.emplace(id, std::make_shared<const EventListener>(std::move(listener)));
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

Task<Json> MethodChannel::invoke(std::string method, Json args) const {
  const MethodHandler* found = ChannelRegistry::instance().methodHandler(m_name);
  if (!found) throw MissingPluginException(m_name, method);
  // This frame owns the handler, the method name and the arguments until the reply: a handler
  // that takes them by reference keeps reading them across its suspensions, and replacing or
  // removing the handler meanwhile does not destroy the closure that is running.
  const MethodHandler handler = *found;
  co_return co_await handler(method, args);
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
