// The web layer: routes with their gate (core/route_access.h), the signed
// session cookie checked against the session registry on every request, the
// refusal of cross-site changes, the security headers on every response (and
// the content security policy on every page), JSON body reading, JSON
// answers, 404 before any gate and 500 for an unexpected failure. Requests
// run on the bounded worker pool of core/http_server.h. Served over TLS, the
// session cookie is marked Secure and every answer asks browsers to come
// back over HTTPS only (Strict-Transport-Security). Routes are
// registered before `listen` and never afterwards.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/time_text.h"
#include "core/route_access.h"
#include "core/session_registry.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace quelmo {

class PooledHttpServer;
class TlsContext;

// Thrown inside a route to answer {"error": message} with `status` at once
// (used by the body readers for 400 and 415).
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, const std::string& message)
      : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// One request as a route sees it, with its answer and its session.
class Request {
 public:
  Request(const httplib::Request& http, httplib::Response& response,
          std::optional<SessionUser> user);

  const httplib::Request& http() const { return http_; }
  httplib::Response& response() { return response_; }

  // The peer address of the connection (forwarding headers are ignored).
  const std::string& client_ip() const;
  // Capture group `index` (1-based) of the route's pattern.
  std::string param(std::size_t index) const;
  // A URL-encoded form field of the body; empty when absent.
  std::string form_field(const std::string& name) const;

  // The body as a JSON object. `json_strict` refuses a non-JSON content
  // type with 415; both refuse invalid JSON with 400. null, false, 0, "" and
  // [] count as an empty object; any other value that is not an object is
  // refused with 400.
  nlohmann::json json_strict() const;
  nlohmann::json json_forced() const;

  // The logged-in user, if any.
  const std::optional<SessionUser>& user() const { return user_; }
  // Makes `user` the session's user; the answer carries its cookie. A user
  // without an id gets a new session id; one with an id keeps that session
  // (used to carry a session over a change of its account's generation).
  void log_in(SessionUser user);
  // Ends the session: its cookie is cleared and its id revoked for good.
  void log_out();
  bool session_changed() const { return session_changed_; }
  // The id of the session ended by log_out, if any.
  const std::string& ended_session() const { return ended_session_; }

  void send_json(const nlohmann::json& body, int status = 200);
  void send_error(int status, const std::string& message);
  void send_html(const std::string& body, int status = 200);
  void send_redirect(const std::string& location);

  // What the audit line of this request says beyond who, what and the
  // status: for a settings change, the names of the members changed (never
  // their values); for a login, whether it failed.
  void set_audit_note(std::string note) { audit_note_ = std::move(note); }
  const std::string& audit_note() const { return audit_note_; }
  // The account an unauthenticated request was made for (a failed login).
  void set_audit_account(std::string name) { audit_account_ = std::move(name); }
  const std::string& audit_account() const { return audit_account_; }

 private:
  const httplib::Request& http_;
  httplib::Response& response_;
  std::optional<SessionUser> user_;
  bool session_changed_ = false;
  std::string ended_session_;
  std::string audit_note_;
  std::string audit_account_;
};

// One line of the audit trail: a request that changed (or tried to change)
// something, or a login.
struct AuditRecord {
  std::string account;  // empty when nobody was signed in
  std::string role;
  std::string client_ip;
  std::string method;
  std::string path;
  int status = 0;
  std::string note;
};

// A registered route and the class it took from the route table.
struct RouteInfo {
  std::string method;
  std::string pattern;
  Gate gate = Gate::admin;
  bool classified = false;  // false: missing from the table, held as admin-only
};

// The text member `name` of a request body; `fallback` when it is absent or
// null. Throws HttpError 400 when it holds something other than text.
std::string text_member(const nlohmann::json& body, const char* name, const char* fallback);

// A compact JSON text with members sorted and non-ASCII escaped.
std::string json_answer_text(const nlohmann::json& body);

class WebServer {
 public:
  using Handler = std::function<void(Request&)>;
  using AuditSink = std::function<void(const AuditRecord&)>;
  using RouteClassifier =
      std::function<std::optional<Gate>(std::string_view method, std::string_view pattern)>;

  // `session_key` signs the session cookies; `clock` gives their times;
  // `sessions` says whether a signed session still stands; with `tls` the
  // server speaks HTTPS only.
  WebServer(std::string session_key, const Clock& clock, SessionRegistry& sessions,
            std::shared_ptr<const TlsContext> tls = {});
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // `pattern` is a regular expression over the decoded path; its groups
  // are the route's parameters (`Request::param`). The route's gate comes
  // from the route table (core/route_access.h); a route missing there is
  // logged and served to administrators only.
  void get(const std::string& pattern, Handler handler);
  void post(const std::string& pattern, Handler handler);
  void put(const std::string& pattern, Handler handler);
  void del(const std::string& pattern, Handler handler);

  // Replaces the product's route table (`route_class`) for a server made by a
  // test with routes of its own. REQUIRES: no route registered yet.
  void set_route_classes(RouteClassifier classify) { classify_ = std::move(classify); }

  // Every route registered so far, in order.
  const std::vector<RouteInfo>& routes() const { return routes_; }

  // Receives one record per request that is not a GET (and per sign-out),
  // refused ones included, once it is answered. REQUIRES: set before
  // `listen`.
  void set_audit_sink(AuditSink sink) { audit_ = std::move(sink); }

  // Binds to `host`:`port` (0 for an ephemeral port) and returns the port.
  // Throws std::system_error with the operating system's error.
  int bind(const std::string& host, int port);
  // Serves until `stop`; REQUIRES: bind succeeded.
  void listen();
  void stop();
  // True when serving HTTPS.
  bool secure() const { return secure_; }

 private:
  void route(const std::string& method, const std::string& pattern, Handler handler);
  void run(const httplib::Request& http, httplib::Response& response, Gate gate,
           const Handler& handler) const;
  void gate_and_handle(Request& request, const httplib::Request& http, Gate gate,
                       const Handler& handler) const;
  void audit(const Request& request, const httplib::Request& http,
             const httplib::Response& response) const;

  std::string session_key_;
  const bool secure_;
  const Clock& clock_;
  SessionRegistry& sessions_;
  std::unique_ptr<PooledHttpServer> server_;
  RouteClassifier classify_ = route_class;
  std::vector<RouteInfo> routes_;
  AuditSink audit_;
};

}  // namespace quelmo
