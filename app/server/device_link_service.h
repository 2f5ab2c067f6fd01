#pragma once
// The server side of linking a new device to an account: a short-lived session resource,
// addressed by the link id the new device derives from its link code, through which the new
// device publishes its ephemeral bundle and the old device returns its answer and the sealed key
// material. The exchange's cryptography lives in crypto/device_link.h; the screens drive it.
// Every operation hands back the REST client's result unchanged and never throws.
#include <memory>
#include <string>

#include "core/async/task.h"
#include "core/json.h"
#include "server/api_result.h"

namespace varnel {

class ApiService;

class DeviceLinkService {
 public:
  explicit DeviceLinkService(std::shared_ptr<ApiService> api);
  virtual ~DeviceLinkService();

  // POST /api/v1/device-link-sessions {"link_id", "ephemeral_pub_new"}.
  virtual Task<ApiResult<OrderedJson>> createSession(std::string ephemeralBundle,
                                                     std::string linkId);
  // GET /api/v1/device-link-sessions/{link id}; 404 for an expired or removed session.
  virtual Task<ApiResult<OrderedJson>> getSession(std::string linkId);
  // PUT /api/v1/device-link-sessions/{link id} {"ephemeral_pub_old", "nonce", "ciphertext"}.
  virtual Task<ApiResult<OrderedJson>> deliverPayload(std::string ciphertext, std::string answer,
                                                      std::string linkId, std::string nonce);
  // DELETE /api/v1/device-link-sessions/{link id}.
  virtual Task<ApiResult<OrderedJson>> deleteSession(std::string linkId);

 private:
  std::shared_ptr<ApiService> m_api;
};

}  // namespace varnel
