#pragma once
// The platform-channel layer between App and the host program: named method channels with one
// asynchronous reply (a value or a PlatformException) and named event channels for pushed
// events. The host registers its handlers before App starts; tests register fakes the same way.
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/async/task.h"

namespace varnel::engine {

using Json = nlohmann::ordered_json;

// An error answered by a platform service: code, message and optional details.
class PlatformException : public std::runtime_error {
 public:
  PlatformException(std::string code, std::string message = {}, Json details = nullptr)
      : std::runtime_error("PlatformException(" + code + ", " + message + ")"),
        m_code(std::move(code)),
        m_message(std::move(message)),
        m_details(std::move(details)) {}
  const std::string& code() const { return m_code; }
  const std::string& message() const { return m_message; }
  const Json& details() const { return m_details; }

 private:
  std::string m_code;
  std::string m_message;
  Json m_details;
};

// No handler is registered for the channel (the host offers no such service).
class MissingPluginException : public std::runtime_error {
 public:
  MissingPluginException(const std::string& channel, const std::string& method)
      : std::runtime_error("No implementation found for method " + method + " on channel " +
                           channel) {}
};

// The method name and arguments stay valid until the handler's Task finishes, across its
// suspensions (the channel keeps them alive), whether the handler takes them by value or by
// reference.
using MethodHandler = std::function<Task<Json>(const std::string& method, const Json& args)>;

// Receives pushed events, or an error event.
struct EventListener {
  std::function<void(const Json&)> onEvent;
  std::function<void(const PlatformException&)> onError;
};

// The process-wide table of channel handlers.
class ChannelRegistry {
 public:
  static ChannelRegistry& instance();

  void setMethodHandler(const std::string& channel, MethodHandler handler);
  void removeMethodHandler(const std::string& channel);
  const MethodHandler* methodHandler(const std::string& channel) const;

  // Host side of an event channel: pushes to every listener of the channel.
  void emitEvent(const std::string& channel, const Json& event);
  void emitError(const std::string& channel, const PlatformException& error);

  // Called with true when the first listener subscribes and false when the last one leaves,
  // so a service (camera scanner) only runs while someone listens.
  void setEventActivation(const std::string& channel, std::function<void(bool)> onChange);

  int addListener(const std::string& channel, EventListener listener);
  void removeListener(const std::string& channel, int id);

  // Drops every handler and listener (tests).
  void reset();

 private:
  template <typename Call>
  void forEachListener(const std::string& channel, Call call);

  struct EventChannelState {
    std::map<int, std::shared_ptr<const EventListener>> listeners;
    std::function<void(bool)> onActivation;
  };
  std::map<std::string, MethodHandler> m_methods;
  std::map<std::string, EventChannelState> m_events;
  int m_nextListener = 1;
};

class MethodChannel {
 public:
  explicit MethodChannel(std::string name) : m_name(std::move(name)) {}
  const std::string& name() const { return m_name; }

  // One asynchronous reply: the handler's value, or its PlatformException (or
  // MissingPluginException when no handler is registered).
  Task<Json> invoke(std::string method, Json args = nullptr) const;

 private:
  std::string m_name;
};

// A subscription that ends when the object is destroyed.
class EventSubscription {
 public:
  EventSubscription() = default;
  EventSubscription(std::string channel, int id) : m_channel(std::move(channel)), m_id(id) {}
  EventSubscription(EventSubscription&& o) noexcept { *this = std::move(o); }
  EventSubscription& operator=(EventSubscription&& o) noexcept;
  ~EventSubscription() { cancel(); }
  void cancel();
  bool isActive() const { return m_id != 0; }

 private:
  std::string m_channel;
  int m_id = 0;
};

class EventChannel {
 public:
  explicit EventChannel(std::string name) : m_name(std::move(name)) {}
  [[nodiscard]] EventSubscription listen(EventListener listener) const;

 private:
  std::string m_name;
};

}  // namespace varnel::engine
