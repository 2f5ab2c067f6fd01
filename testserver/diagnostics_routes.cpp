// The diagnostics log upload of a signed-in client: the newest upload of each device is kept so
// that tests can read what a client sent.
#include <algorithm>

#include "testserver/routes.h"

namespace varnel::testserver {

namespace {
constexpr size_t kMaxDeviceIdLength = 128;
}  // namespace

// Removes the device's earlier upload before appending the new one, so there is at most one entry
// per user and device, and the entries run from the oldest upload to the newest.
void DiagnosticsStore::store(DiagnosticsUpload upload) {
  m_uploads.erase(std::remove_if(m_uploads.begin(), m_uploads.end(),
                                 [&](const DiagnosticsUpload& u) {
                                   return u.userId == upload.userId &&
                                          u.deviceId == upload.deviceId;
                                 }),
                  m_uploads.end());
  m_uploads.push_back(std::move(upload));
  // One call adds at most one entry, so dropping a single one restores the limit. The front is the
  // device whose last upload lies furthest back.
  if (m_uploads.size() > kMaxDevices) m_uploads.erase(m_uploads.begin());
}

// The first match is the only one, because store() removes the predecessor. The pointer refers
// into m_uploads, so don't use it after another store().
const DiagnosticsUpload* DiagnosticsStore::latest(const std::string& userId,
                                                  const std::string& deviceId) const {
  for (const DiagnosticsUpload& u : m_uploads) {
    if (u.userId == userId && u.deviceId == deviceId) return &u;
  }
  return nullptr;
}

void registerDiagnosticsRoutes(Router& router, State& state) {
  router.add("POST", "/api/v1/diagnostics/log", [&state](const Request& req) {
    const User& user = state.authenticate(req);
    const OrderedJson body = req.jsonObject();
    DiagnosticsUpload upload;
    upload.userId = user.id;
    upload.deviceId = requireText(body, "device_id");
    if (upload.deviceId.empty() || upload.deviceId.size() > kMaxDeviceIdLength) {
      throw HttpError(400, "Invalid device id", "INVALID_DEVICE_ID");
    }
    upload.content = requireText(body, "content");
    // The limit counts bytes; a log of exactly kMaxContentBytes still passes.
    if (upload.content.size() > DiagnosticsStore::kMaxContentBytes) {
      throw HttpError(413, "Log too large", "LOG_TOO_LARGE");
    }
    upload.receivedAt = state.nowIso();
    // The answer is built before the upload is moved into the store, since its texts can't be
    // relied on afterwards.
    OrderedJson answer = OrderedJson::object();
    answer["device_id"] = upload.deviceId;
    answer["bytes"] = upload.content.size();
    answer["received_at"] = upload.receivedAt;
    state.diagnostics.store(std::move(upload));
    return Response::json(201, answer);
  });
}

}  // namespace varnel::testserver
