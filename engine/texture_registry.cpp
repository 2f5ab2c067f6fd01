#include "engine/texture_registry.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <vector>

namespace varnel::engine {

TextureRegistry& TextureRegistry::instance() {
  static TextureRegistry registry;
  return registry;
}

void TextureRegistry::publish(const std::string& id, QImage frame) {
  bool queue = false;
  {
    std::lock_guard lock(m_mutex);
    if (frame.isNull()) {
      auto it = m_frames.find(id);
      if (it == m_frames.end() || it->second.frame.isNull()) return;
      it->second.frame = QImage();
    } else {
      Entry& e = m_frames[id];
      e.frame = std::move(frame);
      ++e.count;
    }
    // Frames come at video rate from streaming threads; one queued notification per id is
    // enough, the listener reads the newest frame when it runs.
    queue = m_pending.insert(id).second;
  }
  if (!queue) return;
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) {
    std::lock_guard lock(m_mutex);
    m_pending.erase(id);
    return;
  }
  QMetaObject::invokeMethod(
      app, [this, id] { notify(id); }, Qt::QueuedConnection);
}

QImage TextureRegistry::frame(const std::string& id) const {
  std::lock_guard lock(m_mutex);
  auto it = m_frames.find(id);
  return it == m_frames.end() ? QImage() : it->second.frame;
}

uint64_t TextureRegistry::frameCount(const std::string& id) const {
  std::lock_guard lock(m_mutex);
  auto it = m_frames.find(id);
  return it == m_frames.end() ? 0 : it->second.count;
}

int TextureRegistry::addListener(std::string id, std::function<void()> onChange) {
  int handle = m_nextListener++;
  m_listeners.emplace(handle, Listener{std::move(id), std::move(onChange)});
  return handle;
}

void TextureRegistry::removeListener(int handle) { m_listeners.erase(handle); }

void TextureRegistry::notify(const std::string& id) {
  {
    std::lock_guard lock(m_mutex);
    m_pending.erase(id);
    // A cleared id with no frame left is forgotten, so ids of ended calls do not pile up.
    auto it = m_frames.find(id);
    if (it != m_frames.end() && it->second.frame.isNull()) m_frames.erase(it);
  }
  // A listener may remove itself or others while being called.
  std::vector<int> handles;
  for (const auto& [h, l] : m_listeners) {
    if (l.id == id) handles.push_back(h);
  }
  for (int h : handles) {
    auto it = m_listeners.find(h);
    if (it == m_listeners.end()) continue;
    auto fn = it->second.onChange;
    if (fn) fn();
  }
}

}  // namespace varnel::engine
