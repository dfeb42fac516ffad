/*
 * Registers the login, logout, current-user and user-management handlers. Form logins and changes
 * to one's own password both go through the guard's attempt, with a user-store check as the
 * callback, so lockouts and failure counts are kept per client address. The user API forwards to
 * the store and turns its StoreResult into JSON or a 400 error. Sessions are set with log_in and
 * ended with log_out on the request.
 */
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

// Fetched once into a function-local static that every handler shares.
auto logger() {
  static auto instance = log::get("core.login");
  return instance;
}

// A successful store result answers {"ok": true}; a failed one becomes a 400 carrying the store's
// message.
void answer_result(Request& request, const StoreResult& result) {
  if (result.ok) return request.send_json({{"ok", true}});
  request.send_error(400, result.message);
}

}  // namespace

void register_login_routes(WebServer& web, UserStore& users, LoginGuard& guard,
                           const AssetDirs& assets) {
  // The asset folders are captured by value, so the lambda stays usable after this function
  // returns; the error text fills the template's "error" variable.
  auto login_page = [assets](Request& request, const std::string& error, int status) {
    request.send_html(render_template(assets.templates, "login.html", {{"error", error}}), status);
  };

  web.get("/login", [login_page](Request& request) { login_page(request, "", 200); });

  web.post("/login", [&users, &guard, login_page](Request& request) {
    const std::string username = utf8::trim(request.form_field("username"));
    const std::string password = request.form_field("password");
    const std::string& ip = request.client_ip();

    std::optional<AuthenticatedUser> user;
    bool succeeded = false;
    // The callback keeps the authenticated user as well as returning success, so the role and
    // generation are at hand after the guard has counted the result. The callback is not run at
    // all while the address is locked out.
    auto outcome = guard.attempt(
        ip,
        [&] {
          user = users.authenticate(username, password);
          return user.has_value();
        },
        succeeded);

    // Failures and lockout refusals record the submitted name as the audited account.
    if (!succeeded) {
      request.set_audit_account(username);
      request.set_audit_note(outcome.locked_seconds_left ? "login refused: locked out"
                                                         : "login failed");
    } else {
      request.set_audit_note("login");
    }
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
    // Worked example: after the third failure `failures` is 3, so the message reads "2 attempts
    // remaining"; the fifth failure sets now_locked and gets the lockout text instead.
    const std::string error =
        outcome.now_locked ? "Too many failed attempts. Locked for 5 minutes."
                           : fmt::format("Invalid username or password ({} attempts remaining)",
                                         MAX_LOGIN_ATTEMPTS - outcome.failures);
    login_page(request, error, 200);
  });

  web.get("/logout", [](Request& request) {
    // A logout without a session is still logged, as "unknown", but gets no audit entry.
    const std::string name = request.user() ? request.user()->username : "unknown";
    logger()->info("Logout: {} from {}", name, request.client_ip());
    if (request.user()) {
      request.set_audit_account(name);
      request.set_audit_note("logout");
    }
    request.log_out();
    request.send_redirect("/login");
  });

  web.get("/api/me", [](Request& request) {
    // A request without a session gets 401 and only the logged_in flag.
    if (!request.user()) return request.send_json({{"logged_in", false}}, 401);
    request.send_json({{"logged_in", true},
                       {"username", request.user()->username},
                       {"role", request.user()->role}});
  });

  web.get("/api/users", [&users](Request& request) { request.send_json(users.list_users()); });

  web.post("/api/users", [&users](Request& request) {
    // Missing members fall back to empty text, and the role falls back to "user"; the store
    // decides whether those values are accepted.
    const auto body = request.json_forced();
    answer_result(request, users.add_user(text_member(body, "username", ""),
                                          text_member(body, "password", ""),
                                          text_member(body, "role", "user")));
  });

  web.del("/api/users/([^/]+)", [&users](Request& request) {
    const std::string username = request.param(1);
    // Refuses to delete the account of the session making the request.
    if (username == request.user()->username) {
      return request.send_error(400, "Cannot delete your own account");
    }
    answer_result(request, users.remove_user(username));
  });

  web.post("/api/users/([^/]+)/role", [&users](Request& request) {
    const std::string username = request.param(1);
    const std::string role = text_member(request.json_forced(), "role", "");
    // Marks the audit entry of this request as a role change.
    request.set_audit_note("role");
    answer_result(request, users.set_role(username, role));
  });

  web.post("/api/users/([^/]+)/password", [&users, &guard](Request& request) {
    const std::string username = request.param(1);
    const bool own = username == request.user()->username;
    // Changing another account's password needs the admin role; changing one's own needs only the
    // session.
    if (!own && request.user()->role != ROLE_ADMIN) {
      return request.send_error(403, "Forbidden");
    }
    const auto body = request.json_forced();
    // A stolen session must not become a permanent takeover: one's own
    // password changes only with the current one, and wrong tries count
    // as failed logins of the address.
    if (own) {
      const std::string current = text_member(body, "current_password", "");
      bool matched = false;
      // The current password is checked under the same guard as form logins. A locked-out address
      // gets 429 here, and wrong guesses add to the same count that locks /login.
      const auto outcome = guard.attempt(
          request.client_ip(), [&] { return users.password_matches(username, current); }, matched);
      if (outcome.locked_seconds_left) {
        return request.send_error(429, fmt::format("Too many failed attempts. Try again in {}s.",
                                                   *outcome.locked_seconds_left));
      }
      if (!matched) {
        logger()->warn("Wrong current password for {} from {}", username, request.client_ip());
        request.set_audit_note("current password wrong");
        return request.send_error(400, "Current password is wrong");
      }
    }
    const auto result = users.change_password(username, text_member(body, "password", ""));
    // The change ended every session of the account; the one that made it
    // carries on under the new generation.
    if (result.ok && own) {
      // Logging in again copies the new role and generation from the store. If the account cannot
      // be read back, the session is left unchanged.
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
