/*
 * Keeps open boxes in a map under lower-cased names and picks the backend manager that opens,
 * finds and deletes their files. A box enters the map only after it has initialized; deletion goes
 * through the open box if there is one, else straight to the manager.
 */
#include "kest/kest.h"

#include <cctype>

namespace varnel::kest {

KestImpl::KestImpl() { registerDefaultAdapters(*this); }

void KestImpl::init(std::string path) {
  m_homePath = std::move(path);
  m_managerOverride = BackendManager::select();
}

std::string KestImpl::toLowerCase(std::string name) {
  for (char& c : name) {
    // Other bytes stay as they are, whatever the locale: "Box1" becomes "box1".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

BackendManager& KestImpl::manager() {
  if (m_managerOverride) return *m_managerOverride;
  // Serves calls made before init, chosen once.
  static std::shared_ptr<BackendManager> fallback = BackendManager::select();
  return *fallback;
}

// `name` must already be lower-cased: it becomes the map key unchanged, while lookups lower-case
// theirs.
void KestImpl::openBoxBase(const std::string& name, std::shared_ptr<KestAesCipher> cipher,
                           bool crashRecovery, const BoxFactory& factory) {
  auto backend = manager().open(name, m_homePath, crashRecovery, std::move(cipher));
  std::shared_ptr<BoxBaseImpl> box;
  try {
    box = factory(backend);
    box->initialize();
    m_boxes[name] = box;
  } catch (...) {
    // Release the half-opened box's files; the open's own error is the one that counts.
    try {
      // No box means the factory threw, so the backend is closed directly.
      if (box) {
        box->close();
      } else {
        backend->close();
      }
    } catch (const std::exception&) {
    }
    throw;
  }
}

bool KestImpl::isBoxOpen(const std::string& name) const {
  return m_boxes.count(toLowerCase(name)) > 0;
}

bool KestImpl::boxExists(const std::string& name) {
  return manager().boxExists(toLowerCase(name), m_homePath);
}

void KestImpl::deleteBoxFromDisk(const std::string& name) {
  const std::string lower = toLowerCase(name);
  auto it = m_boxes.find(lower);
  if (it != m_boxes.end()) {
    // This copy keeps the box alive while its map entry is erased.
    auto box = it->second;  // deleteFromDisk unregisters it
    box->deleteFromDisk();
    return;
  }
  manager().deleteBox(lower, m_homePath);
}

Bytes KestImpl::generateSecureKey() { return RandomX::nextBytes(32); }

// Drops only the map's reference; an unknown name is ignored.
void KestImpl::unregisterBox(const std::string& name) { m_boxes.erase(toLowerCase(name)); }

std::shared_ptr<BoxBase> KestImpl::getBoxWithoutCheckInternal(const std::string& name) {
  auto it = m_boxes.find(toLowerCase(name));
  return it == m_boxes.end() ? nullptr : it->second;
}

KestImpl& Kest() {
  static KestImpl instance;
  return instance;
}

}  // namespace varnel::kest
