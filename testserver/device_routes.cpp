/*
 * Registers, lists and removes devices over HTTP. Each handler first authenticates the caller and
 * then works on state.devices; a removal also takes the device's key bundle out of
 * state.keyBundles. Only the list route takes an account id from the path, while the other two act
 * on the caller's own account.
 */
#include "testserver/routes.h"

namespace varnel::testserver {

namespace {

constexpr size_t kMaxDeviceIdLength = 128;
constexpr size_t kMaxDeviceTextLength = 256;

// A missing or null field becomes an empty text, so registering a known device again without
// "display_name" clears the stored name. The limit counts bytes, not characters.
std::string boundedText(const OrderedJson& body, const char* key, size_t maxLength) {
  std::string text = optionalText(body, key).value_or("");
  if (text.size() > maxLength) {
    throw HttpError(400, std::string("\"") + key + "\" is too long", "BAD_REQUEST");
  }
  return text;
}

}  // namespace

void registerDeviceRoutes(Router& router, State& state) {
  router.add("POST", "/api/v1/users/me/devices", [&state](const Request& req) {
    const User& user = state.authenticate(req);
    const OrderedJson body = req.jsonObject();
    const std::string deviceId = requireText(body, "device_id");
    // The DELETE route matches the id as one path segment, which an unescaped slash would split in
    // two.
    if (deviceId.empty() || deviceId.size() > kMaxDeviceIdLength ||
        deviceId.find('/') != std::string::npos) {
      throw HttpError(400, "Invalid device id", "INVALID_DEVICE_ID");
    }
    const std::string name = boundedText(body, "display_name", kMaxDeviceTextLength);
    const std::string platform = boundedText(body, "platform", kMaxDeviceTextLength);
    const bool created =
        state.devices.registerDevice(user.id, deviceId, name, platform, state.nowIso());
    // findDevice cannot return null here, since registerDevice has just stored this id for the
    // same user.
    return Response::json(created ? 201 : 200,
                          DeviceStore::deviceJson(*state.devices.findDevice(user.id, deviceId)));
  });

  // "me" names the caller's own account.
  router.add("GET", "/api/v1/users/{id}/devices", [&state](const Request& req) {
    const User& caller = state.authenticate(req);
    const std::string& id = req.param("id");
    const User* owner = id == "me" ? &caller : state.findUser(id);
    if (!owner) throw HttpError(404, "User not found", "USER_NOT_FOUND");
    OrderedJson list = OrderedJson::array();
    for (const Device& d : state.devices.devices(owner->id)) {
      list.push_back(DeviceStore::deviceJson(d));
    }
    return Response::json(200, list);
  });

  router.add("DELETE", "/api/v1/users/me/devices/{deviceId}", [&state](const Request& req) {
    const User& user = state.authenticate(req);
    // Throwing here leaves the key bundles untouched when the id is not registered.
    if (!state.devices.removeDevice(user.id, req.param("deviceId"))) {
      throw HttpError(404, "Device not found", "DEVICE_NOT_FOUND");
    }
    // A removed device must not be offered to new peers.
    state.keyBundles.remove(user.id, req.param("deviceId"));
    return Response::empty(204);
  });
}

}  // namespace varnel::testserver
