#pragma once
// A small container of named, lazily created values in one root scope. A value's factory may
// watch other providers: when one of them changes or is re-created, the dependent value is
// discarded (a state holder disposed with it) and built again, at once while someone listens and
// on next use otherwise. Reading takes the current value without a dependency; listening calls a
// handler with the previous and the next value on every later change. Overrides replace a
// provider's value for the life of the container, or give a mutable value its first value.
//
// Kinds: Provider (plain), StateProvider (mutable value), NotifierProvider (state holder),
// FutureProvider (asynchronous) and FutureProviderFamily (one asynchronous value per argument,
// discarded when nothing watches it any more). Everything runs on the one event loop.
#include <any>
#include <compare>
#include <concepts>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/async/task.h"

namespace varnel::ui {

class ProviderContainer;
class Ref;

// Raised by a factory that has no usable default (a value `main` must supply).
class UnimplementedError : public std::logic_error {
 public:
  explicit UnimplementedError(const std::string& message) : std::logic_error(message) {}
};

// A provider, or one member of a family: the family's address and the member's argument.
struct ProviderKey {
  const void* provider = nullptr;
  std::string argument;
  auto operator<=>(const ProviderKey&) const = default;
};

// Loading, a value or an error: the state of an asynchronous provider.
template <typename T>
class AsyncValue {
 public:
  enum class Kind { loading, data, error };

  static AsyncValue loading() { return AsyncValue(); }
  static AsyncValue data(T value) {
    AsyncValue v;
    v.m_kind = Kind::data;
    v.m_value = std::move(value);
    return v;
  }
  static AsyncValue failure(std::exception_ptr error) {
    AsyncValue v;
    v.m_kind = Kind::error;
    v.m_error = std::move(error);
    return v;
  }

  Kind kind() const { return m_kind; }
  bool isLoading() const { return m_kind == Kind::loading; }
  bool hasValue() const { return m_kind == Kind::data; }
  bool hasError() const { return m_kind == Kind::error; }
  // The value; a logic_error while loading or failed.
  const T& value() const {
    if (m_kind != Kind::data) throw std::logic_error("AsyncValue holds no value");
    return *m_value;
  }
  const std::exception_ptr& error() const { return m_error; }

  bool operator==(const AsyncValue& o) const {
    if (m_kind != o.m_kind) return false;
    if (m_kind == Kind::error) return m_error == o.m_error;
    if (m_kind == Kind::loading) return true;
    if constexpr (std::equality_comparable<T>) {
      return *m_value == *o.m_value;
    } else {
      return false;
    }
  }

 private:
  Kind m_kind = Kind::loading;
  std::optional<T> m_value;
  std::exception_ptr m_error;
};

// The replacement of one provider's value (fixed) or first value (mutable value), given to the
// container at its creation.
struct Override {
  ProviderKey key;
  std::string name;
  std::any value;
};

namespace detail {

class ElementBase;

// One watched provider of a value: a change counts only when `changed` says so (a watch of
// one selected part of the other value).
struct Dependency {
  std::weak_ptr<ElementBase> element;
  std::function<bool()> changed;
};

class ElementBase : public std::enable_shared_from_this<ElementBase> {
 public:
  ElementBase(ProviderContainer& container, ProviderKey key, std::string name, bool autoDispose)
      : m_container(container),
        m_key(std::move(key)),
        m_name(std::move(name)),
        m_autoDispose(autoDispose) {}
  virtual ~ElementBase() = default;
  ElementBase(const ElementBase&) = delete;
  ElementBase& operator=(const ElementBase&) = delete;

  const ProviderKey& key() const { return m_key; }
  const std::string& name() const { return m_name; }
  bool autoDispose() const { return m_autoDispose; }
  bool disposed() const { return m_disposed; }
  bool inUse() const { return listenerCount() > 0 || !m_dependents.empty(); }

  // Runs the factory (or takes the override) and publishes the first state.
  virtual void build(Ref& ref) = 0;
  virtual size_t listenerCount() const = 0;
  // A rebuild keeps the old state aside, runs the factory, then publishes the change.
  virtual void stashForRebuild() = 0;
  virtual void publishRebuilt() = 0;
  // Drops the state (disposing a state holder) and the disposal callbacks' resources.
  void disposeValue();

 protected:
  // A state change: dependents are invalidated first, then listeners are told.
  void afterChange();
  // Ends a state holder or an asynchronous value in flight.
  virtual void releaseValue() {}
  // Keeps a disposed state holder's object until the container goes: work it started may
  // still be suspended inside it, and resumes into a live (if unmounted) object.
  void retire(std::shared_ptr<void> holder);
  bool building() const { return m_building; }

  ProviderContainer& m_container;

 private:
  friend class varnel::ui::ProviderContainer;
  friend class varnel::ui::Ref;

  ProviderKey m_key;
  std::string m_name;
  bool m_autoDispose;
  bool m_disposed = false;
  bool m_building = false;
  bool m_staleWhileBuilding = false;
  std::map<ElementBase*, Dependency> m_dependencies;
  std::map<ElementBase*, std::weak_ptr<ElementBase>> m_dependents;
  std::vector<std::function<void()>> m_onDispose;
};

// An element with a published state of type S.
template <typename S>
class Element : public ElementBase {
 public:
  using Listener = std::function<void(const S& previous, const S& next)>;
  using ElementBase::ElementBase;

  bool hasState() const { return m_state.has_value(); }
  const S& state() const { return *m_state; }

  // Publishes next; an equal value is no change. While the factory runs the value is only
  // stored: the rebuild that runs it tells watchers and listeners once it has finished.
  void setState(S next) {
    if (!m_state || building()) {
      m_state = std::move(next);
      return;
    }
    if constexpr (std::equality_comparable<S>) {
      if (*m_state == next) return;
    }
    S previous = std::move(*m_state);
    m_state = std::move(next);
    afterChange();
    notify(previous);
  }

  int addListener(Listener l) {
    int id = m_nextListener++;
    m_listeners.emplace(id, std::move(l));
    return id;
  }
  void removeListener(int id) { m_listeners.erase(id); }
  size_t listenerCount() const override { return m_listeners.size(); }

  void stashForRebuild() override {
    m_previous = std::move(m_state);
    m_state.reset();
  }
  void publishRebuilt() override {
    std::optional<S> previous = std::move(m_previous);
    m_previous.reset();
    if (!m_state || !previous) return;
    // A re-created value counts as a change for its dependents even when equal.
    afterChange();
    if constexpr (std::equality_comparable<S>) {
      if (*previous == *m_state) return;
    }
    notify(*previous);
  }

 private:
  void notify(const S& previous) {
    // A handler may add or remove listeners: call the ones present now, if still present.
    std::vector<int> ids;
    for (const auto& [id, l] : m_listeners) ids.push_back(id);
    auto self = shared_from_this();
    for (int id : ids) {
      auto it = m_listeners.find(id);
      if (it == m_listeners.end() || !m_state) continue;
      Listener l = it->second;
      const S next = *m_state;
      l(previous, next);
    }
  }

  std::optional<S> m_state;
  std::optional<S> m_previous;
  std::map<int, Listener> m_listeners;
  int m_nextListener = 1;
};

template <typename T>
struct IsAsyncValue : std::false_type {};
template <typename T>
struct IsAsyncValue<AsyncValue<T>> : std::true_type {};

}  // namespace detail

// Ends a listener when destroyed (or on close()).
class ProviderSubscription {
 public:
  ProviderSubscription() = default;
  ProviderSubscription(std::weak_ptr<detail::ElementBase> element, std::function<void()> remove)
      : m_element(std::move(element)), m_remove(std::move(remove)) {}
  ProviderSubscription(ProviderSubscription&& o) noexcept { *this = std::move(o); }
  ProviderSubscription& operator=(ProviderSubscription&& o) noexcept {
    if (this != &o) {
      close();
      m_element = std::move(o.m_element);
      m_remove = std::move(o.m_remove);
      o.m_remove = nullptr;
    }
    return *this;
  }
  ProviderSubscription(const ProviderSubscription&) = delete;
  ProviderSubscription& operator=(const ProviderSubscription&) = delete;
  ~ProviderSubscription() { close(); }

  void close() {
    if (m_remove && !m_element.expired()) m_remove();
    m_remove = nullptr;
  }

 private:
  std::weak_ptr<detail::ElementBase> m_element;
  std::function<void()> m_remove;
};

// What a factory is given: watch, read and listen to other providers, and a callback for when
// its value is discarded.
class Ref {
 public:
  Ref(ProviderContainer& container, std::shared_ptr<detail::ElementBase> owner)
      : m_container(container), m_owner(std::move(owner)) {}

  ProviderContainer& container() const { return m_container; }

  // The current value, with a dependency: a change of it rebuilds the caller's value.
  template <typename P>
  typename P::State watch(const P& provider);
  // One part of the value, with a dependency on that part only: the caller's value is rebuilt
  // only when select gives a different result.
  template <typename P, typename Select>
  auto watch(const P& provider, Select select)
      -> std::decay_t<std::invoke_result_t<Select&, const typename P::State&>>;
  // The current value, without a dependency.
  template <typename P>
  typename P::State read(const P& provider);

  void onDispose(std::function<void()> callback);

 private:
  void addDependency(const std::shared_ptr<detail::ElementBase>& dep,
                     std::function<bool()> changed);

  ProviderContainer& m_container;
  std::shared_ptr<detail::ElementBase> m_owner;
};

class ProviderContainer {
 public:
  // Overrides apply in the given order (a later one for the same provider wins).
  explicit ProviderContainer(std::vector<Override> overrides = {});
  ~ProviderContainer();
  ProviderContainer(const ProviderContainer&) = delete;
  ProviderContainer& operator=(const ProviderContainer&) = delete;

  // The value, created on first use; a factory's failure reaches the caller and nothing is kept.
  template <typename P>
  typename P::State read(const P& provider) {
    auto e = elementFor(provider);
    return stateOf<typename P::State>(*e);
  }

  // Calls handler(previous, next) on every change from now on; the current value gets no call.
  // The value is created when it does not exist yet and is kept while the subscription lives.
  template <typename P, typename F>
  [[nodiscard]] ProviderSubscription listen(const P& provider, F handler) {
    using S = typename P::State;
    auto e = elementFor(provider);
    auto& typed = static_cast<detail::Element<S>&>(*e);
    int id = typed.addListener(std::function<void(const S&, const S&)>(std::move(handler)));
    std::weak_ptr<detail::ElementBase> weak = e;
    return ProviderSubscription(weak, [this, weak, id] {
      if (auto el = weak.lock()) {
        static_cast<detail::Element<S>&>(*el).removeListener(id);
        released(el);
      }
    });
  }

  // Replaces a mutable value; watchers are rebuilt, listeners told.
  template <typename P>
  void set(const P& provider, typename P::State value) requires P::kMutable {
    auto e = elementFor(provider);
    static_cast<detail::Element<typename P::State>&>(*e).setState(std::move(value));
  }
  template <typename P, typename F>
  void update(const P& provider, F change) requires P::kMutable {
    set(provider, change(read(provider)));
  }

  // The state holder object of a state-holder provider.
  template <typename P>
  auto notifier(const P& provider) -> typename P::NotifierPtr {
    auto e = elementFor(provider);
    return static_cast<typename P::ElementType&>(*e).notifier();
  }

  // The value of an asynchronous provider once it is there (or its error).
  template <typename P>
  auto future(const P& provider) -> Task<typename P::ValueType>;

  // Discards the value (and everything watching it); the next use creates it anew.
  template <typename P>
  void invalidate(const P& provider) {
    if (auto e = find(provider.key())) discard(e);
  }

  // Whether the value exists now.
  template <typename P>
  bool exists(const P& provider) const {
    return find(provider.key()) != nullptr;
  }

  // The names of the overridden providers, in the order given.
  std::vector<std::string> overrideNames() const;
  const Override* overrideFor(const ProviderKey& key) const;

 private:
  friend class Ref;
  friend class detail::ElementBase;

  template <typename P>
  std::shared_ptr<detail::ElementBase> elementFor(const P& provider) {
    if (auto e = find(provider.key())) {
      if (e->m_building) throw std::logic_error("Provider cycle at " + e->name());
      return e;
    }
    auto e = provider.createElement(*this);
    m_elements[e->key()] = e;
    buildElement(e);
    return e;
  }

  template <typename S>
  static S stateOf(detail::ElementBase& e) {
    auto& typed = static_cast<detail::Element<S>&>(e);
    if (!typed.hasState()) throw std::logic_error("Provider " + e.name() + " has no value");
    return typed.state();
  }

  std::shared_ptr<detail::ElementBase> find(const ProviderKey& key) const;
  // Runs the element's factory; on failure the element is removed and the error rethrown.
  void buildElement(const std::shared_ptr<detail::ElementBase>& e);
  // A watched value changed: rebuild or discard the dependents it affects.
  void dependencyChanged(detail::ElementBase& changed);
  // Rebuild when someone listens, else discard (next use creates it anew).
  void invalidateElement(const std::shared_ptr<detail::ElementBase>& e);
  void rebuild(const std::shared_ptr<detail::ElementBase>& e);
  void discard(const std::shared_ptr<detail::ElementBase>& e);
  void detachDependencies(detail::ElementBase& e);
  // A listener or dependent left: an auto-disposed value nobody uses goes soon after.
  void released(const std::shared_ptr<detail::ElementBase>& e);

  std::vector<Override> m_overrides;
  std::vector<std::shared_ptr<void>> m_retired;
  std::map<ProviderKey, std::shared_ptr<detail::ElementBase>> m_elements;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// ---- Provider kinds -------------------------------------------------------------------------

namespace detail {

template <typename T>
class ValueElement final : public Element<T> {
 public:
  using Factory = std::function<T(Ref&)>;
  ValueElement(ProviderContainer& c, ProviderKey key, std::string name, Factory factory)
      : Element<T>(c, std::move(key), std::move(name), false), m_factory(std::move(factory)) {}

  void build(Ref& ref) override {
    if (const Override* o = this->m_container.overrideFor(this->key())) {
      this->setState(std::any_cast<T>(o->value));
    } else {
      this->setState(m_factory(ref));
    }
  }

 private:
  Factory m_factory;
};

}  // namespace detail

// A plain value made once by its factory (typically a shared service).
template <typename T>
class Provider {
 public:
  using State = T;
  static constexpr bool kMutable = false;
  Provider(std::string name, std::function<T(Ref&)> factory)
      : m_name(std::move(name)), m_factory(std::move(factory)) {}
  Provider(const Provider&) = delete;

  const std::string& name() const { return m_name; }
  ProviderKey key() const { return {this, {}}; }
  std::shared_ptr<detail::ElementBase> createElement(ProviderContainer& c) const {
    return std::make_shared<detail::ValueElement<T>>(c, key(), m_name, m_factory);
  }
  // The value for the life of the container.
  Override overrideWithValue(T value) const { return {key(), m_name, std::any(std::move(value))}; }

 private:
  std::string m_name;
  std::function<T(Ref&)> m_factory;
};

// A value that any holder of the container may replace; its factory gives the first value.
template <typename T>
class StateProvider {
 public:
  using State = T;
  static constexpr bool kMutable = true;
  StateProvider(std::string name, std::function<T(Ref&)> initial)
      : m_name(std::move(name)), m_initial(std::move(initial)) {}
  StateProvider(const StateProvider&) = delete;

  const std::string& name() const { return m_name; }
  ProviderKey key() const { return {this, {}}; }
  std::shared_ptr<detail::ElementBase> createElement(ProviderContainer& c) const {
    return std::make_shared<detail::ValueElement<T>>(c, key(), m_name, m_initial);
  }
  // Another first value; later changes still replace it.
  Override overrideWithInitial(T value) const {
    return {key(), m_name, std::any(std::move(value))};
  }

 private:
  std::string m_name;
  std::function<T(Ref&)> m_initial;
};

// The base of a state holder: publishes immutable states; watchers of its provider see them.
template <typename S>
class StateNotifier {
 public:
  explicit StateNotifier(S initial) : m_state(std::move(initial)) {}
  virtual ~StateNotifier() = default;
  StateNotifier(const StateNotifier&) = delete;
  StateNotifier& operator=(const StateNotifier&) = delete;

  const S& state() const { return m_state; }
  // False once the container discarded the holder; work still running must not publish then.
  bool mounted() const { return m_mounted; }

  // Called by the container when it discards the holder.
  void disposeHolder() {
    if (!m_mounted) return;
    m_mounted = false;
    m_publish = nullptr;
    onDispose();
  }
  void setPublisher(std::function<void(const S&)> publish) { m_publish = std::move(publish); }

 protected:
  void setState(S next) {
    m_state = std::move(next);
    if (m_publish) m_publish(m_state);
  }
  virtual void onDispose() {}

 private:
  S m_state;
  bool m_mounted = true;
  std::function<void(const S&)> m_publish;
};

namespace detail {

template <typename N, typename S>
class NotifierElement final : public Element<S> {
 public:
  using Factory = std::function<std::shared_ptr<N>(Ref&)>;
  NotifierElement(ProviderContainer& c, ProviderKey key, std::string name, Factory factory)
      : Element<S>(c, std::move(key), std::move(name), false), m_factory(std::move(factory)) {}

  void build(Ref& ref) override {
    std::shared_ptr<N> n;
    if (const Override* o = this->m_container.overrideFor(this->key())) {
      n = std::any_cast<std::shared_ptr<N>>(o->value);
    } else {
      n = m_factory(ref);
    }
    m_notifier = n;
    this->setState(n->state());
    std::weak_ptr<ElementBase> weak = this->shared_from_this();
    n->setPublisher([weak](const S& s) {
      if (auto e = weak.lock()) static_cast<NotifierElement&>(*e).setState(s);
    });
  }
  std::shared_ptr<N> notifier() const { return m_notifier; }

 protected:
  void releaseValue() override {
    if (m_notifier) m_notifier->disposeHolder();
    if (m_notifier) this->retire(std::move(m_notifier));
    m_notifier.reset();
  }

 private:
  Factory m_factory;
  std::shared_ptr<N> m_notifier;
};

}  // namespace detail

// A state holder: watchers see the state it publishes; notifier() gives the holder itself.
template <typename N, typename S>
class NotifierProvider {
 public:
  using State = S;
  using NotifierPtr = std::shared_ptr<N>;
  using ElementType = detail::NotifierElement<N, S>;
  static constexpr bool kMutable = false;
  NotifierProvider(std::string name, std::function<std::shared_ptr<N>(Ref&)> factory)
      : m_name(std::move(name)), m_factory(std::move(factory)) {}
  NotifierProvider(const NotifierProvider&) = delete;

  const std::string& name() const { return m_name; }
  ProviderKey key() const { return {this, {}}; }
  std::shared_ptr<detail::ElementBase> createElement(ProviderContainer& c) const {
    return std::make_shared<ElementType>(c, key(), m_name, m_factory);
  }
  Override overrideWithValue(std::shared_ptr<N> holder) const {
    return {key(), m_name, std::any(std::move(holder))};
  }

 private:
  std::string m_name;
  std::function<std::shared_ptr<N>(Ref&)> m_factory;
};

namespace detail {

template <typename T>
Task<void> deliverWhenDone(Task<T> task, std::function<void(AsyncValue<T>)> deliver) {
  std::optional<AsyncValue<T>> outcome;
  try {
    outcome = AsyncValue<T>::data(co_await std::move(task));
  } catch (...) {
    outcome = AsyncValue<T>::failure(std::current_exception());
  }
  deliver(std::move(*outcome));
}

template <typename T>
class FutureElement final : public Element<AsyncValue<T>> {
 public:
  using Factory = std::function<Task<T>(Ref&)>;
  FutureElement(ProviderContainer& c, ProviderKey key, std::string name, bool autoDispose,
                Factory factory)
      : Element<AsyncValue<T>>(c, std::move(key), std::move(name), autoDispose),
        m_factory(std::move(factory)) {}

  void build(Ref& ref) override {
    if (const Override* o = this->m_container.overrideFor(this->key())) {
      this->setState(AsyncValue<T>::data(std::any_cast<T>(o->value)));
      return;
    }
    const uint64_t run = ++m_run;
    // A factory that fails before it has a Task still fails as this value, not as an error
    // thrown at whoever changed a value it watches.
    std::optional<Task<T>> made;
    try {
      made.emplace(m_factory(ref));
    } catch (...) {
      this->setState(AsyncValue<T>::failure(std::current_exception()));
      return;
    }
    Task<T> task = std::move(*made);
    if (task.isReady()) {
      try {
        this->setState(AsyncValue<T>::data(task.result()));
      } catch (...) {
        this->setState(AsyncValue<T>::failure(std::current_exception()));
      }
      return;
    }
    this->setState(AsyncValue<T>::loading());
    std::weak_ptr<ElementBase> weak = this->shared_from_this();
    m_pending = deliverWhenDone<T>(std::move(task), [weak, run](AsyncValue<T> v) {
      auto e = weak.lock();
      if (!e || e->disposed()) return;
      auto& self = static_cast<FutureElement&>(*e);
      if (self.m_run != run) return;  // a rebuild superseded this run
      self.setState(std::move(v));
    });
  }

 protected:
  void releaseValue() override { ++m_run; }

 private:
  Factory m_factory;
  uint64_t m_run = 0;
  std::optional<Task<void>> m_pending;
};

}  // namespace detail

// A value that arrives later: loading, then the value or the error.
template <typename T>
class FutureProvider {
 public:
  using ValueType = T;
  using State = AsyncValue<T>;
  static constexpr bool kMutable = false;
  FutureProvider(std::string name, std::function<Task<T>(Ref&)> factory)
      : m_name(std::move(name)), m_factory(std::move(factory)) {}
  FutureProvider(const FutureProvider&) = delete;

  const std::string& name() const { return m_name; }
  ProviderKey key() const { return {this, {}}; }
  std::shared_ptr<detail::ElementBase> createElement(ProviderContainer& c) const {
    return std::make_shared<detail::FutureElement<T>>(c, key(), m_name, false, m_factory);
  }
  Override overrideWithValue(T value) const { return {key(), m_name, std::any(std::move(value))}; }

 private:
  std::string m_name;
  std::function<Task<T>(Ref&)> m_factory;
};

// One asynchronous value per argument, each discarded once nothing listens to or watches it.
// Arg must convert to a text that tells arguments apart (argumentKey).
template <typename T, typename Arg>
class FutureProviderFamily {
 public:
  using Factory = std::function<Task<T>(Ref&, const Arg&)>;

  class Member {
   public:
    using ValueType = T;
    using State = AsyncValue<T>;
    static constexpr bool kMutable = false;
    Member(const FutureProviderFamily& family, Arg arg)
        : m_family(&family), m_arg(std::move(arg)) {}
    ProviderKey key() const { return {m_family, argumentKey(m_arg)}; }
    const Arg& argument() const { return m_arg; }
    std::shared_ptr<detail::ElementBase> createElement(ProviderContainer& c) const {
      const FutureProviderFamily* family = m_family;
      Arg arg = m_arg;
      return std::make_shared<detail::FutureElement<T>>(
          c, key(), family->m_name + "(" + argumentKey(m_arg) + ")", true,
          [family, arg](Ref& ref) { return family->m_factory(ref, arg); });
    }

   private:
    const FutureProviderFamily* m_family;
    Arg m_arg;
  };

  FutureProviderFamily(std::string name, Factory factory)
      : m_name(std::move(name)), m_factory(std::move(factory)) {}
  FutureProviderFamily(const FutureProviderFamily&) = delete;

  const std::string& name() const { return m_name; }
  Member operator()(Arg arg) const { return Member(*this, std::move(arg)); }

  static std::string argumentKey(const Arg& arg) {
    if constexpr (std::is_convertible_v<const Arg&, std::string>) {
      return std::string(arg);
    } else {
      return std::to_string(arg);
    }
  }

 private:
  std::string m_name;
  Factory m_factory;
};

// ---- Template definitions --------------------------------------------------------------------

template <typename P>
typename P::State Ref::watch(const P& provider) {
  auto dep = m_container.elementFor(provider);
  addDependency(dep, nullptr);
  return ProviderContainer::stateOf<typename P::State>(*dep);
}

template <typename P, typename Select>
auto Ref::watch(const P& provider, Select select)
    -> std::decay_t<std::invoke_result_t<Select&, const typename P::State&>> {
  using S = typename P::State;
  using R = std::decay_t<std::invoke_result_t<Select&, const S&>>;
  auto dep = m_container.elementFor(provider);
  R selected = select(ProviderContainer::stateOf<S>(*dep));
  std::weak_ptr<detail::ElementBase> weak = dep;
  addDependency(dep, [weak, select, selected]() mutable {
    auto e = weak.lock();
    if (!e) return true;
    auto& typed = static_cast<detail::Element<S>&>(*e);
    if (!typed.hasState()) return true;
    return !(select(typed.state()) == selected);
  });
  return selected;
}

template <typename P>
typename P::State Ref::read(const P& provider) {
  return m_container.read(provider);
}

template <typename P>
auto ProviderContainer::future(const P& provider) -> Task<typename P::ValueType> {
  using T = typename P::ValueType;
  using S = typename P::State;
  auto e = elementFor(provider);
  auto& typed = static_cast<detail::Element<S>&>(*e);
  if (typed.hasState() && !typed.state().isLoading()) {
    if (typed.state().hasError()) return Task<T>::fromError(typed.state().error());
    return Task<T>::fromValue(typed.state().value());
  }
  // Listens until the value comes; the subscription keeps an auto-disposed value alive.
  auto done = std::make_shared<async::Completer<T>>();
  auto sub = std::make_shared<ProviderSubscription>();
  *sub = listen(provider, [done, sub](const S&, const S& next) {
    if (next.isLoading() || done->isCompleted()) return;
    if (next.hasError()) {
      done->fail(next.error());
    } else {
      done->complete(next.value());
    }
    async::detail::post([sub] { sub->close(); });
  });
  return done->task();
}

}  // namespace varnel::ui
