/*
 * Keeps a dependency graph of lazily built values and carries changes through it. Each element
 * records what it watches and, in reverse, who watches it, so a state change finds its dependents
 * and either rebuilds them, when they have listeners, or discards them until next use. A factory
 * run fills these edges through Ref, and they are dropped before the next run. Discarding cascades
 * to dependents, while auto-disposed elements left unused are discarded from a task posted to the
 * event loop.
 */
#include "ui/provider_container.h"

#include <algorithm>

namespace varnel::ui {

namespace detail {

// Callbacks run last-registered first, after the state itself is released. Moving the list out
// first leaves it empty, so a rebuild collects only the callbacks of its new run.
void ElementBase::disposeValue() {
  releaseValue();
  auto callbacks = std::move(m_onDispose);
  m_onDispose.clear();
  for (auto it = callbacks.rbegin(); it != callbacks.rend(); ++it) {
    if (*it) (*it)();
  }
}

void ElementBase::afterChange() { m_container.dependencyChanged(*this); }

void ElementBase::retire(std::shared_ptr<void> holder) {
  m_container.m_retired.push_back(std::move(holder));
}

}  // namespace detail

void Ref::onDispose(std::function<void()> callback) {
  m_owner->m_onDispose.push_back(std::move(callback));
}

void Ref::addDependency(const std::shared_ptr<detail::ElementBase>& dep,
                        std::function<bool()> changed) {
  if (dep.get() == m_owner.get()) throw std::logic_error("Provider cycle at " + dep->name());
  auto& deps = m_owner->m_dependencies;
  auto it = deps.find(dep.get());
  if (it == deps.end()) {
    deps.emplace(dep.get(), detail::Dependency{dep, std::move(changed)});
  } else if (it->second.changed && !changed) {
    // A whole-value watch outranks a watch of one part.
    it->second.changed = nullptr;
  }
  // The edge is stored on both sides: this one lets a change find its watchers, the other lets the
  // watcher unhook itself.
  dep->m_dependents[m_owner.get()] = m_owner;
}

ProviderContainer::ProviderContainer(std::vector<Override> overrides)
    : m_overrides(std::move(overrides)) {}

// If A watches B, A has no dependents and goes first; detaching it makes B the next leaf. Clearing
// the alive flag beforehand turns release tasks still queued into no-ops.
ProviderContainer::~ProviderContainer() {
  *m_alive = false;
  // Dependents go before what they watch, so a state holder never outlives its services.
  while (!m_elements.empty()) {
    std::shared_ptr<detail::ElementBase> leaf;
    for (auto& [key, e] : m_elements) {
      if (e->m_dependents.empty()) {
        leaf = e;
        break;
      }
    }
    // With no leaf left, any element will do: each pass removes one, so the loop ends.
    if (!leaf) leaf = m_elements.begin()->second;
    m_elements.erase(leaf->key());
    leaf->m_disposed = true;
    detachDependencies(*leaf);
    leaf->m_dependents.clear();
    leaf->disposeValue();
  }
}

std::vector<std::string> ProviderContainer::overrideNames() const {
  std::vector<std::string> names;
  for (const auto& o : m_overrides) names.push_back(o.name);
  return names;
}

// Scans to the end without stopping, so the last match wins. The pointer stays valid because the
// list is not altered after construction.
const Override* ProviderContainer::overrideFor(const ProviderKey& key) const {
  const Override* found = nullptr;
  for (const auto& o : m_overrides) {
    if (o.key == key) found = &o;
  }
  return found;
}

std::shared_ptr<detail::ElementBase> ProviderContainer::find(const ProviderKey& key) const {
  auto it = m_elements.find(key);
  return it == m_elements.end() ? nullptr : it->second;
}

void ProviderContainer::buildElement(const std::shared_ptr<detail::ElementBase>& e) {
  Ref ref(*this, e);
  e->m_building = true;
  try {
    e->build(ref);
  } catch (...) {
    e->m_building = false;
    // Removed from the map, so the next use runs the factory again instead of finding a half-built
    // element.
    m_elements.erase(e->key());
    e->m_disposed = true;
    detachDependencies(*e);
    e->disposeValue();
    throw;
  }
  e->m_building = false;
  if (e->autoDispose()) released(e);
}

void ProviderContainer::dependencyChanged(detail::ElementBase& changed) {
  // Collected before acting, because rebuilding or discarding a dependent edits the map being
  // walked. An edge without a predicate counts every change.
  std::vector<std::shared_ptr<detail::ElementBase>> affected;
  for (auto& [ptr, weak] : changed.m_dependents) {
    auto d = weak.lock();
    if (!d || d->disposed()) continue;
    auto edge = d->m_dependencies.find(&changed);
    if (edge != d->m_dependencies.end() && edge->second.changed && !edge->second.changed())
      continue;
    affected.push_back(std::move(d));
  }
  for (auto& d : affected) {
    // Handling an earlier dependent may already have discarded this one.
    if (!d->disposed()) invalidateElement(d);
  }
}

void ProviderContainer::invalidateElement(const std::shared_ptr<detail::ElementBase>& e) {
  if (e->m_building) {
    // A running factory can't be restarted from inside; rebuild() reads this flag once it returns.
    e->m_staleWhileBuilding = true;
    return;
  }
  if (e->listenerCount() > 0) {
    rebuild(e);
  } else {
    discard(e);
  }
}

void ProviderContainer::rebuild(const std::shared_ptr<detail::ElementBase>& e) {
  // Dependencies are gathered again by the new run of the factory.
  detachDependencies(*e);
  e->disposeValue();
  // Dependents stay attached during the rebuild, and publishRebuilt() compares against this
  // stashed state when telling listeners.
  e->stashForRebuild();
  for (int round = 0;; ++round) {
    e->m_staleWhileBuilding = false;
    Ref ref(*this, e);
    e->m_building = true;
    try {
      e->build(ref);
    } catch (...) {
      e->m_building = false;
      discard(e);
      throw;
    }
    e->m_building = false;
      // A watched value changed while the factory ran: run it again on the newer values.
    if (!e->m_staleWhileBuilding || round >= 8) break;
    detachDependencies(*e);
    e->disposeValue();
  }
  e->publishRebuilt();
}

void ProviderContainer::discard(const std::shared_ptr<detail::ElementBase>& e) {
  if (e->disposed()) return;
  auto self = e;  // keeps it alive through the cascade
  // Out of the map before the cascade, so a dependent rebuilt below gets a fresh element rather
  // than this one.
  m_elements.erase(e->key());
  e->m_disposed = true;
  std::vector<std::shared_ptr<detail::ElementBase>> dependents;
  for (auto& [ptr, weak] : e->m_dependents) {
    if (auto d = weak.lock()) dependents.push_back(std::move(d));
  }
  e->m_dependents.clear();
  detachDependencies(*e);
  e->disposeValue();
  for (auto& d : dependents) {
    d->m_dependencies.erase(e.get());
    if (!d->disposed()) invalidateElement(d);
  }
}

void ProviderContainer::detachDependencies(detail::ElementBase& e) {
  auto deps = std::move(e.m_dependencies);
  e.m_dependencies.clear();
  for (auto& [ptr, dep] : deps) {
    if (auto d = dep.element.lock()) {
      d->m_dependents.erase(&e);
      released(d);
    }
  }
}

void ProviderContainer::released(const std::shared_ptr<detail::ElementBase>& e) {
  if (!e->autoDispose() || e->inUse() || e->disposed()) return;
  // Soon, not now: a screen that stops and starts watching in one pass keeps its value.
  std::weak_ptr<detail::ElementBase> weak = e;
  std::weak_ptr<bool> alive = m_alive;
  async::detail::post([this, weak, alive] {
    auto isAlive = alive.lock();
    if (!isAlive || !*isAlive) return;
    auto el = weak.lock();
    // Checked again because the element may have gained a listener or watcher since the task was
    // posted.
    if (!el || el->disposed() || el->inUse() || el->m_building) return;
    discard(el);
  });
}

}  // namespace varnel::ui
