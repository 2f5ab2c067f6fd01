#include "testserver/routes.h"

namespace varnel::testserver {

namespace {

// Whether a fetch hands out its one-time pre-key for good; only "true" and "false" are read,
// so a misspelt value cannot silently burn a key.
bool consumeFlag(const Request& req) {
  const auto value = req.queryValue("consume_otpk");
  if (!value || *value == "true") return true;
  if (*value == "false") return false;
  throw HttpError(400, "\"consume_otpk\" must be \"true\" or \"false\"", "BAD_REQUEST");
}

}  // namespace

void registerKeyBundleRoutes(Router& router, State& state) {
  // Only the account itself publishes its devices' bundles; "me" names the caller.
  router.add("POST", "/api/v1/users/{id}/key-bundle", [&state](const Request& req) {
    const User& user = state.authenticate(req);
    const std::string& id = req.param("id");
    if (id != "me" && id != user.id) {
      throw HttpError(403, "A key bundle can only be published for the own account", "FORBIDDEN");
    }
    // Everything is read and checked before the store is touched: a bad body changes nothing.
    KeyBundleUpload upload = KeyBundleStore::parseUpload(req.jsonObject());
    if (!state.devices.findDevice(user.id, upload.deviceId)) {
      throw HttpError(403, "The device is not registered for this account",
                      "DEVICE_NOT_REGISTERED");
    }
    const std::string deviceId = upload.deviceId;
    const size_t available =
        state.keyBundles.publish(user.id, std::move(upload), state.clock().nowSeconds());
    OrderedJson answer = OrderedJson::object();
    answer["status"] = "ok";
    answer["device_id"] = deviceId;
    answer["available_pre_keys"] = static_cast<int64_t>(available);
    return Response::json(200, answer);
  });

  router.add("GET", "/api/v1/users/{id}/key-bundle", [&state](const Request& req) {
    const User& caller = state.authenticate(req);
    const std::string& id = req.param("id");
    const User* owner = id == "me" ? &caller : state.findUser(id);
    if (!owner) throw HttpError(404, "User not found", "USER_NOT_FOUND");
    const auto deviceId = req.queryValue("device_id");
    if (!deviceId || deviceId->empty()) {
      throw HttpError(400, "\"device_id\" is missing", "BAD_REQUEST");
    }
    const bool consume = consumeFlag(req);
    auto answer = state.keyBundles.fetch(owner->id, *deviceId, consume, state.clock().nowSeconds());
    if (!answer) throw HttpError(404, "No key bundle for this device", "KEY_BUNDLE_NOT_FOUND");
    return Response::json(200, *answer);
  });
}

}  // namespace varnel::testserver
