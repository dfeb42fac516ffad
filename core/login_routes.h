// Login, logout, "/api/me" and the user API, on top of the user store,
// the failed-login tables and the session of the web layer.
#pragma once

#include "core/page_templates.h"

namespace quelmo {

class WebServer;
class UserStore;
class LoginGuard;

void register_login_routes(WebServer& web, UserStore& users, LoginGuard& guard,
                           const AssetDirs& assets);

}  // namespace quelmo
