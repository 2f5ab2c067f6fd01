#include "server/device_link_service.h"

#include <utility>

#include "core/encoding.h"
#include "server/api_service.h"

namespace varnel {

namespace {

constexpr const char* kSessionsPath = "/api/v1/device-link-sessions";

std::string sessionPath(const std::string& linkId) {
  return std::string(kSessionsPath) + "/" + encodePathSegment(linkId);
}

// A moved-from string may keep its old characters in its inline buffer; zero all of it.
void wipeWhole(std::string& s) {
  s.resize(s.capacity());
  secureWipe(s);
  s.clear();
}

}  // namespace

DeviceLinkService::DeviceLinkService(std::shared_ptr<ApiService> api) : m_api(std::move(api)) {}

DeviceLinkService::~DeviceLinkService() = default;

Task<ApiResult<OrderedJson>> DeviceLinkService::createSession(std::string ephemeralBundle,
                                                              std::string linkId) {
  OrderedJson body = OrderedJson::object();
  body["link_id"] = linkId;
  body["ephemeral_pub_new"] = std::move(ephemeralBundle);
  co_return co_await m_api->post(kSessionsPath, std::move(body));
}

Task<ApiResult<OrderedJson>> DeviceLinkService::getSession(std::string linkId) {
  co_return co_await m_api->get(sessionPath(linkId));
}

Task<ApiResult<OrderedJson>> DeviceLinkService::deliverPayload(std::string ciphertext,
                                                               std::string answer,
                                                               std::string linkId,
                                                               std::string nonce) {
  // The sealed material is moved into the request body, which the REST client owns from then
  // on; what is left here is zeroed before the request goes out, so no failed or refused
  // delivery leaves a copy in this frame.
  OrderedJson body = OrderedJson::object();
  body["ephemeral_pub_old"] = std::move(answer);
  body["nonce"] = std::move(nonce);
  body["ciphertext"] = std::move(ciphertext);
  wipeWhole(answer);
  wipeWhole(nonce);
  wipeWhole(ciphertext);
  co_return co_await m_api->put(sessionPath(linkId), std::move(body));
}

Task<ApiResult<OrderedJson>> DeviceLinkService::deleteSession(std::string linkId) {
  co_return co_await m_api->del(sessionPath(linkId));
}

}  // namespace varnel
