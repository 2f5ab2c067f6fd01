#pragma once
// The base URL of the one server the app talks to: published for those that follow it (login
// screen, avatars, drafts) and applied in place to the shared REST client and the settings.
#include <memory>
#include <string>

#include "core/async/task.h"
#include "ui/provider_container.h"

namespace varnel {
class ApiService;
class StorageService;
}  // namespace varnel

namespace varnel::ui {

class ServerUrlNotifier : public StateNotifier<std::string> {
 public:
  // Starts on the REST client's built-in default server URL.
  ServerUrlNotifier(std::shared_ptr<StorageService> storage, std::shared_ptr<ApiService> api);

  // The URL must pass the transport policy, the empty text included; otherwise ArgumentError
  // "A secure HTTPS server URL is required" before anything changes. Then the REST client takes
  // the URL (and drops its tokens), the state becomes the URL, and the setting is stored.
  Task<void> setServerUrl(std::string url);

 private:
  std::shared_ptr<StorageService> m_storage;
  std::shared_ptr<ApiService> m_api;
};

}  // namespace varnel::ui
