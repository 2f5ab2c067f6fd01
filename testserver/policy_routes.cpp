#include "testserver/routes.h"

namespace varnel::testserver {

void registerPolicyRoutes(Router& router, State& state) {
  // Read before sign-in (the login screen decides on registration and PIN login from it), so
  // it asks for no token.
  router.add("GET", "/api/v1/settings/security-policy", [&state](const Request&) {
    return Response::json(200, state.securityPolicy.policy());
  });
}

}  // namespace varnel::testserver
