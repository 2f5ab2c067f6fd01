#include "ui/state/server_url_notifier.h"

#include "server/api_service.h"
#include "storage/storage_service.h"
#include "server/transport_policy.h"

namespace varnel::ui {

ServerUrlNotifier::ServerUrlNotifier(std::shared_ptr<StorageService> storage,
                                     std::shared_ptr<ApiService> api)
    : StateNotifier<std::string>(ApiService::kDefaultBaseUrl),
      m_storage(std::move(storage)),
      m_api(std::move(api)) {}

Task<void> ServerUrlNotifier::setServerUrl(std::string url) {
  // The REST client would take an empty URL as "no server" and drop the tokens; the app never
  // needs that, and an empty stored URL would only be refused at the next start. So the policy
  // decides for every URL, before anything changes.
  TransportPolicy::require(url);
  m_api->updateBaseUrl(url);
  setState(url);
  co_await m_storage->saveServerUrl(std::move(url));
}

}  // namespace varnel::ui
