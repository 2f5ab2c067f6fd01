#pragma once
// Route registration, one function per area of the API, each in its own file. A new area adds
// its function here and a call in TestServer's constructor.
#include "testserver/http.h"
#include "testserver/state.h"

namespace varnel::testserver {

void registerHealthRoutes(Router& router, State& state);  // /api/v1/health
void registerAuthRoutes(Router& router, State& state);    // /api/v1/auth/...
void registerUserRoutes(Router& router, State& state);    // /api/v1/users..., /api/v1/avatars/...
void registerDeviceRoutes(Router& router, State& state);  // /api/v1/users/{id}/devices...
void registerPolicyRoutes(Router& router, State& state);  // /api/v1/settings/security-policy
void registerChatRoutes(Router& router, State& state);    // /api/v1/chats...
void registerMessageRoutes(Router& router, State& state);  // /api/v1/messages..., chat pages
void registerKeyBundleRoutes(Router& router, State& state);  // /api/v1/users/{id}/key-bundle
void registerDeviceLinkRoutes(Router& router, State& state);  // /api/v1/device-link-sessions...
void registerDiagnosticsRoutes(Router& router, State& state);  // /api/v1/diagnostics/log
void registerClientDownloadRoutes(Router& router, State& state);  // /api/v1/client/download
void registerCallRoutes(Router& router, State& state);  // /api/v1/calls... (the stream: TestServer)
void registerAdminLogRoutes(Router& router, State& state);  // /api/v1/admin/logs/ws (upgrade)

// Reading helpers shared by the areas; each fails with HttpError 400 "BAD_REQUEST".
std::string requireText(const OrderedJson& body, const char* key);
std::optional<std::string> optionalText(const OrderedJson& body, const char* key);

}  // namespace varnel::testserver
