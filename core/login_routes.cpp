#include "core/login_routes.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/utf8_text.h"
#include "core/login_guard.h"
#include "core/user_store.h"
#include "core/web_server.h"

namespace quelmo {
namespace {

auto logger() {
  static auto instance = log::get("core.login");
  return instance;
}

void answer_result(Request& request, const StoreResult& result) {
  if (result.ok) return request.send_json({{"ok", true}});
  request.send_error(400, result.message);
}

}  // namespace

void register_login_routes(WebServer& web, UserStore& users, LoginGuard& guard,
                           const AssetDirs& assets) {
  auto login_page = [assets](Request& request, const std::string& error, int status) {
    request.send_html(render_template(assets.templates, "login.html", {{"error", error}}), status);
  };

  web.get("/login", Gate::none, [login_page](Request& request) { login_page(request, "", 200); });

  web.post("/login", Gate::none, [&users, &guard, login_page](Request& request) {
    const std::string username = utf8::trim(request.form_field("username"));
    const std::string password = request.form_field("password");
    const std::string& ip = request.client_ip();

    std::optional<AuthenticatedUser> user;
    bool succeeded = false;
    auto outcome = guard.attempt(
        ip,
        [&] {
          user = users.authenticate(username, password);
          return user.has_value();
        },
        succeeded);

    if (outcome.locked_seconds_left) {
      return login_page(
          request,
          fmt::format("Too many failed attempts. Try again in {}s.", *outcome.locked_seconds_left),
          429);
    }
    if (succeeded) {
      request.log_in({user->username, user->role, user->generation, ""});
      logger()->info("Login: {} from {}", user->username, ip);
      return request.send_redirect("/");
    }
    logger()->warn("Failed login: {} from {} (attempt {})", username, ip, outcome.failures);
    const std::string error =
        outcome.now_locked ? "Too many failed attempts. Locked for 5 minutes."
                           : fmt::format("Invalid username or password ({} attempts remaining)",
                                         MAX_LOGIN_ATTEMPTS - outcome.failures);
    login_page(request, error, 200);
  });

  web.get("/logout", Gate::none, [](Request& request) {
    const std::string name = request.user() ? request.user()->username : "unknown";
    logger()->info("Logout: {} from {}", name, request.client_ip());
    request.log_out();
    request.send_redirect("/login");
  });

  web.get("/api/me", Gate::none, [](Request& request) {
    if (!request.user()) return request.send_json({{"logged_in", false}}, 401);
    request.send_json({{"logged_in", true},
                       {"username", request.user()->username},
                       {"role", request.user()->role}});
  });

  web.get("/api/users", Gate::admin,
          [&users](Request& request) { request.send_json(users.list_users()); });

  web.post("/api/users", Gate::admin, [&users](Request& request) {
    const auto body = request.json_forced();
    answer_result(request, users.add_user(text_member(body, "username", ""),
                                          text_member(body, "password", ""),
                                          text_member(body, "role", "user")));
  });

  web.del("/api/users/([^/]+)", Gate::admin, [&users](Request& request) {
    const std::string username = request.param(1);
    if (username == request.user()->username) {
      return request.send_error(400, "Cannot delete your own account");
    }
    answer_result(request, users.remove_user(username));
  });

  web.post("/api/users/([^/]+)/password", Gate::login, [&users](Request& request) {
    const std::string username = request.param(1);
    if (username != request.user()->username && request.user()->role != "admin") {
      return request.send_error(403, "Forbidden");
    }
    const auto body = request.json_forced();
    const auto result = users.change_password(username, text_member(body, "password", ""));
    // The change ended every session of the account; the one that made it
    // carries on under the new generation.
    if (result.ok && username == request.user()->username) {
      if (const auto account = users.session_account(username)) {
        SessionUser self = *request.user();
        self.role = account->role;
        self.generation = account->generation;
        request.log_in(std::move(self));
      }
    }
    answer_result(request, result);
  });
}

}  // namespace quelmo
