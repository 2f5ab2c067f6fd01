/*
 * Reads text fields from JSON bodies for the route handlers, and answers the health check, which
 * needs no token.
 */
#include "testserver/routes.h"

namespace varnel::testserver {

// A missing field, null and a value of another type all end in a 400. An empty text passes, so
// callers that need content check for it themselves.
std::string requireText(const OrderedJson& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) {
    throw HttpError(400, std::string("\"") + key + "\" must be a text", "BAD_REQUEST");
  }
  return it->get<std::string>();
}

// Null counts as absent; another non-text value is still a 400.
std::optional<std::string> optionalText(const OrderedJson& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    throw HttpError(400, std::string("\"") + key + "\" must be a text", "BAD_REQUEST");
  }
  return it->get<std::string>();
}

void registerHealthRoutes(Router& router, State& state) {
  router.add("GET", "/api/v1/health", [&state](const Request&) {
    OrderedJson body = OrderedJson::object();
    body["status"] = "ok";
    body["time"] = state.nowIso();
    return Response::json(200, body);
  });
}

}  // namespace varnel::testserver
