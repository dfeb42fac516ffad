/*
 * Wraps the pooled httplib server so every registered route takes one path: run decodes the
 * session cookie and resolves it in the session registry, gate_and_handle refuses cross-site
 * changes and users without the route's access, the handler answers through Request, then run
 * renews or clears the cookie and audits state-changing calls. Server-wide handlers add security
 * headers, refuse oversized bodies before reading them, fill empty 404 and 413 answers and turn
 * uncaught exceptions into a logged 500. Routes are added after construction, then bind and
 * listen.
 */
#include "core/web_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <charconv>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/log.h"
#include "core/http_server.h"
#include "core/json_body.h"
#include "core/session.h"

namespace quelmo {
namespace {

auto logger() {
  static auto instance = log::get("core.web");
  return instance;
}

// Set on every answer by the post-routing handler, replacing any value a handler chose.
constexpr const char* SECURITY_HEADERS[][2] = {
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "SAMEORIGIN"},
    {"X-XSS-Protection", "1; mode=block"},
    {"Referrer-Policy", "strict-origin-when-cross-origin"},
};

// Browsers that have seen this over HTTPS refuse plain HTTP to the host for
// a year (and so never send the session cookie unencrypted).
constexpr const char* STRICT_TRANSPORT_SECURITY = "max-age=31536000";

// Pages may load scripts, styles and images from this server only.
constexpr const char* CONTENT_SECURITY_POLICY =
    "default-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'; "
    "frame-ancestors 'self'";

constexpr const char* ERROR_PAGE_500 =
    "<!doctype html>\n<html lang=en>\n<title>500 Internal Server Error</title>\n"
    "<h1>Internal Server Error</h1>\n<p>The server encountered an internal error and was "
    "unable to complete your request.</p>\n";

constexpr const char* ERROR_PAGE_404 =
    "<!doctype html>\n<html lang=en>\n<title>404 Not Found</title>\n<h1>Not Found</h1>\n"
    "<p>The requested URL was not found on the server.</p>\n";

// The headers are a multimap; erasing first keeps the old value from staying next to the new one.
void replace_header(httplib::Response& response, const std::string& name,
                    const std::string& value) {
  response.headers.erase(name);
  response.headers.emplace(name, value);
}

// Looks through every Cookie header, splitting each on ';' and dropping leading spaces; the first
// pair spelled exactly name= with a non-empty value wins. Example: "theme=dark; sid=abc" with name
// "sid" gives "abc", while "sidx=1" and "sid=" are skipped; no match gives the empty string.
std::string cookie_value(const httplib::Request& http, const std::string& name) {
  for (std::size_t i = 0, n = http.get_header_value_count("Cookie"); i < n; ++i) {
    const std::string header = http.get_header_value("Cookie", i);
    std::size_t pos = 0;
    while (pos < header.size()) {
      std::size_t end = header.find(';', pos);
      if (end == std::string::npos) end = header.size();
      std::string pair = header.substr(pos, end - pos);
      const auto first = pair.find_first_not_of(' ');
      if (first != std::string::npos) pair.erase(0, first);
      if (pair.size() > name.size() && pair.compare(0, name.size(), name) == 0 &&
          pair[name.size()] == '=') {
        return pair.substr(name.size() + 1);
      }
      pos = end + 1;
    }
  }
  return "";
}

std::string http_date(TimePoint t) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r writes into the local tm, so concurrent requests share no static result; the text
  // looks like "Thu, 01 Jan 1970 00:00:00 GMT".
  gmtime_r(&seconds, &tm);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buffer;
}

std::string lower_case(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool changes_state(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "DELETE" || method == "PATCH";
}

// True for a state-changing request that a page of another origin made:
// its Origin names another scheme, host or port than the one the request
// was sent to (over HTTPS when `secure`), or the browser says it is
// cross-site. Requests without these headers (scripts, curl) are not
// browser requests from other sites.
bool cross_site(const httplib::Request& http, bool secure) {
  // Only POST, PUT, DELETE and PATCH can be refused; every other method passes.
  if (!changes_state(http.method)) return false;
  if (lower_case(http.get_header_value("Sec-Fetch-Site")) == "cross-site") return true;
  if (!http.has_header("Origin")) return false;
  std::string host = lower_case(http.get_header_value("Host"));
  const std::string default_port = secure ? ":443" : ":80";
  if (host.ends_with(default_port)) host.resize(host.size() - default_port.size());
  const std::string scheme = secure ? "https://" : "http://";
  return host.empty() || lower_case(http.get_header_value("Origin")) != scheme + host;
}

std::optional<unsigned long long> content_length(const httplib::Request& http) {
  if (!http.has_header("Content-Length")) return std::nullopt;
  const std::string text = http.get_header_value("Content-Length");
  unsigned long long length = 0;
  // The whole header must be digits: "12a", "-1" or a value past unsigned long long give nothing,
  // and such a request is left to httplib's own limit.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return length;
}

void answer_too_large(httplib::Response& response) {
  response.status = 413;
  response.set_content(json_answer_text({{"error", "Request too large"}}), "application/json");
}

}  // namespace

std::string text_member(const nlohmann::json& body, const char* name, const char* fallback) {
  auto found = body.find(name);
  // An absent member and an explicit null both give the fallback; any other non-string is a 400.
  if (found == body.end() || found->is_null()) return fallback;
  if (!found->is_string()) throw HttpError(400, std::string("'") + name + "' must be a string");
  return found->get<std::string>();
}

std::string json_answer_text(const nlohmann::json& body) {
  // ensure_ascii escapes every non-ASCII character, and replace puts U+FFFD in place of invalid
  // UTF-8 instead of letting dump throw.
  return body.dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace);
}

Request::Request(const httplib::Request& http, httplib::Response& response,
                 std::optional<SessionUser> user)
    : http_(http), response_(response), user_(std::move(user)) {}

const std::string& Request::client_ip() const { return http_.remote_addr; }

std::string Request::param(std::size_t index) const {
  // matches[0] is the whole matched path; 1 and up are the pattern's groups, and an index past
  // them gives empty text.
  return index < http_.matches.size() ? http_.matches[index].str() : "";
}

std::string Request::form_field(const std::string& name) const {
  httplib::Params fields;
  // The body is parsed as a URL-encoded form anew on each call.
  httplib::detail::parse_query_text(http_.body, fields);
  auto found = fields.find(name);
  return found == fields.end() ? "" : found->second;
}

nlohmann::json Request::json_strict() const {
  if (!is_json_media_type(http_.get_header_value("Content-Type"))) {
    throw HttpError(415, "Content-Type must be application/json");
  }
  return parse_json_object(http_.body);
}

nlohmann::json Request::json_forced() const { return parse_json_object(http_.body); }

void Request::log_in(SessionUser user) {
  // A user that comes without a session id gets a new one here.
  if (user.id.empty()) user.id = SessionRegistry::new_id();
  user_ = std::move(user);
  session_changed_ = true;
}

void Request::log_out() {
  // The old id is kept so run can revoke it in the registry after the handler returns.
  if (user_) ended_session_ = user_->id;
  user_.reset();
  session_changed_ = true;
}

void Request::send_json(const nlohmann::json& body, int status) {
  response_.status = status;
  response_.set_content(json_answer_text(body), "application/json");
}

void Request::send_error(int status, const std::string& message) {
  send_json({{"error", message}}, status);
}

void Request::send_html(const std::string& body, int status) {
  response_.status = status;
  response_.set_content(body, "text/html; charset=utf-8");
}

void Request::send_redirect(const std::string& location) {
  response_.status = 302;
  replace_header(response_, "Location", location);
  response_.set_content("<!doctype html>\n<title>Redirecting...</title>\n",
                        "text/html; charset=utf-8");
}

WebServer::WebServer(std::string session_key, const Clock& clock, SessionRegistry& sessions,
                     std::shared_ptr<const TlsContext> tls)
    : session_key_(std::move(session_key)),
      secure_(tls != nullptr),
      clock_(clock),
      sessions_(sessions),
      server_(std::make_unique<PooledHttpServer>(HttpLimits{}, std::move(tls))) {
  // SO_REUSEADDR only: with SO_REUSEPORT a second process could share the
  // port instead of failing to start.
  server_->set_socket_options([](int socket) {
    int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Headers and body go out in separate writes; without TCP_NODELAY the
  // second waits for the client's delayed ACK (40 ms per answer).
  server_->set_tcp_nodelay(true);
  // httplib gets the same limit, so a body sent without Content-Length that grows past it ends in
  // a bodiless 413, which the error handler below fills in.
  const std::size_t body_limit = server_->limits().max_body_bytes;
  server_->set_payload_max_length(body_limit);
  // A body announced as too large is refused before a byte of it is read;
  // its bytes are never read, so the connection closes after the answer.
  server_->set_pre_routing_handler(
      [body_limit](const httplib::Request& http, httplib::Response& response) {
        const auto length = content_length(http);
        if (!length || *length <= body_limit) return httplib::Server::HandlerResponse::Unhandled;
        PooledHttpServer::close_after_answer();
        answer_too_large(response);
        return httplib::Server::HandlerResponse::Handled;
      });
  server_->set_post_routing_handler(
      [secure = secure_](const httplib::Request&, httplib::Response& response) {
        // Runs after every routed handler; the Content-Security-Policy goes only on HTML answers,
        // where it governs what the page loads.
        for (const auto& [name, value] : SECURITY_HEADERS) replace_header(response, name, value);
        if (secure)
          replace_header(response, "Strict-Transport-Security", STRICT_TRANSPORT_SECURITY);
        if (response.get_header_value("Content-Type").starts_with("text/html"))
          replace_header(response, "Content-Security-Policy", CONTENT_SECURITY_POLICY);
      });
  server_->set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request& http, httplib::Response& response) {
        // A 413 that httplib's payload limit left without a body gets the same JSON as the
        // pre-routing refusal.
        if (response.status == 413 && response.body.empty()) {
          answer_too_large(response);
          return httplib::Server::HandlerResponse::Handled;
        }
        // An answer a handler already gave a body keeps it, whatever its status.
        if (!response.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        if (response.status == 404) {
          // API paths get JSON, other paths an HTML page; other statuses without a body are left
          // to httplib.
          if (http.path.starts_with("/api/")) {
            response.set_content(json_answer_text({{"error", "Not found"}}), "application/json");
          } else {
            response.set_content(ERROR_PAGE_404, "text/html; charset=utf-8");
          }
          return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
      }));
  server_->set_exception_handler(
      [](const httplib::Request& http, httplib::Response& response, std::exception_ptr failure) {
        std::string what = "unknown exception";
        try {
          // Rethrowing is the only way to read the message out of an exception_ptr; an exception
          // not derived from std::exception keeps the generic text.
          if (failure) std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        logger()->error("Exception on {} [{}]: {}", http.path, http.method, what);
        response.status = 500;
        response.set_content(ERROR_PAGE_500, "text/html; charset=utf-8");
      });
}

WebServer::~WebServer() = default;

void WebServer::get(const std::string& pattern, Handler handler) {
  route("GET", pattern, std::move(handler));
}
void WebServer::post(const std::string& pattern, Handler handler) {
  route("POST", pattern, std::move(handler));
}
void WebServer::put(const std::string& pattern, Handler handler) {
  route("PUT", pattern, std::move(handler));
}
void WebServer::del(const std::string& pattern, Handler handler) {
  route("DELETE", pattern, std::move(handler));
}

void WebServer::route(const std::string& method, const std::string& pattern, Handler handler) {
  // A route that classify_ does not list is still registered, gated to admins and marked as
  // unlisted in routes_.
  const auto listed = classify_(method, pattern);
  if (!listed) logger()->error("Route {} {} has no access class; admin only", method, pattern);
  const Gate gate = listed.value_or(Gate::admin);
  routes_.push_back({method, pattern, gate, listed.has_value()});
  auto wrapped = [this, gate, handler = std::move(handler)](const httplib::Request& http,
                                                            httplib::Response& response) {
    run(http, response, gate, handler);
  };
  // Any method other than GET, POST and PUT is registered as DELETE; only the four public
  // registration calls reach here.
  if (method == "GET")
    server_->Get(pattern, wrapped);
  else if (method == "POST")
    server_->Post(pattern, wrapped);
  else if (method == "PUT")
    server_->Put(pattern, wrapped);
  else
    server_->Delete(pattern, wrapped);
}

void WebServer::run(const httplib::Request& http, httplib::Response& response, Gate gate,
                    const Handler& handler) const {
  // The codec and the time are taken once per request, so decoding and the renewed cookie use the
  // same now.
  const SessionCodec codec(session_key_);
  const TimePoint now = clock_.now();
  const std::string cookie = cookie_value(http, SESSION_COOKIE_NAME);
  std::optional<SessionUser> user;
  if (!cookie.empty()) {
    // A cookie that does not decode leaves the request without a user; otherwise the registry's
    // answer decides.
    if (auto data = codec.decode(cookie, now)) user = sessions_.resolve(*data);
  }
  Request request(http, response, std::move(user));

  // Every answer to a request that carries a session renews it (gate
  // refusals and failures included), so that a session lives for
  // SESSION_LIFETIME after its last use.
  auto write_cookie = [&] {
    const std::string attributes =
        std::string("; Path=/; HttpOnly; SameSite=Lax") + (secure_ ? "; Secure" : "");
    // A logout's session is revoked even when the answer failed; a failure to record it is only
    // logged, since a throw here on the catch path below would replace the original exception.
    if (!request.ended_session().empty()) {
      try {
        sessions_.revoke(request.ended_session());
      } catch (const std::exception& e) {
        logger()->error("Could not record the end of a session: {}", e.what());
      }
    }
    // A request that ends with a user gets a fresh cookie with a new expiry; one that sent a
    // cookie but ends without a user, including a cookie that did not decode, gets it cleared; a
    // request with neither gets no Set-Cookie.
    if (request.user()) {
      replace_header(response, "Set-Cookie",
                     std::string(SESSION_COOKIE_NAME) + "=" +
                         codec.encode(SessionRegistry::data_of(*request.user()), now) +
                         "; Expires=" + http_date(now + SESSION_LIFETIME) +
                         "; Max-Age=" + std::to_string(SESSION_LIFETIME.count()) + attributes);
    } else if (!cookie.empty()) {
      replace_header(response, "Set-Cookie",
                     std::string(SESSION_COOKIE_NAME) +
                         "=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0" + attributes);
    }
  };

  try {
    gate_and_handle(request, http, gate, handler);
  } catch (...) {
    write_cookie();
    throw;  // answered 500 and logged by the server's exception handler
  }
  write_cookie();
  audit(request, http, response);
}

void WebServer::gate_and_handle(Request& request, const httplib::Request& http, Gate gate,
                                const Handler& handler) const {
  // Cross-site refusal comes first, even on routes that need no login.
  if (cross_site(http, secure_)) return request.send_error(403, "Cross-site request refused");
  // Anonymous callers of admin routes get a bare 401, page or API alike; other gated routes send
  // API callers a 401 with login_required and pages a redirect to /login.
  if (gate == Gate::admin && !request.user())
    return request.send_json({{"error", "Unauthorized"}}, 401);
  if (gate != Gate::none && !request.user()) {
    if (http.path.starts_with("/api/"))
      return request.send_json({{"error", "Unauthorized"}, {"login_required", true}}, 401);
    return request.send_redirect("/login");
  }
  if (gate != Gate::none && !role_passes(request.user()->role, gate)) {
    return request.send_error(
        403, gate == Gate::admin ? "Admin access required" : "Operator access required");
  }
  try {
    // An HttpError becomes a JSON error with its status; any other exception leaves here and
    // reaches run's catch.
    handler(request);
  } catch (const HttpError& e) {
    request.send_error(e.status(), e.what());
  }
}

void WebServer::audit(const Request& request, const httplib::Request& http,
                      const httplib::Response& response) const {
  if (!audit_) return;
  // Reads are not audited, except the GET of /logout, which ends a session.
  if (http.method == "GET" && http.path != "/logout") return;
  AuditRecord record;
  if (request.user()) {
    record.account = request.user()->username;
    record.role = request.user()->role;
  } else {
    // Without a session user, the account is whatever the handler recorded on the request,
    // possibly empty.
    record.account = request.audit_account();
  }
  record.client_ip = request.client_ip();
  record.method = http.method;
  record.path = http.path;
  record.status = response.status;
  record.note = request.audit_note();
  if (record.account.empty() && http.method == "GET") return;  // a sign-out without a session
  try {
    // A failing audit writer is logged; the answer already made stands.
    audit_(record);
  } catch (const std::exception& e) {
    logger()->error("Could not write the audit log: {}", e.what());
  }
}

int WebServer::bind(const std::string& host, int port) {
  errno = 0;
  // Port 0 lets the system pick a port, whose number is returned; otherwise the given port comes
  // back on success. errno is read afterwards, and EADDRINUSE is reported when the bind failed
  // without setting it.
  int bound =
      port == 0 ? server_->bind_to_any_port(host) : (server_->bind_to_port(host, port) ? port : -1);
  if (bound <= 0) {
    const int error = errno ? errno : EADDRINUSE;
    throw std::system_error(error, std::generic_category(),
                            "cannot listen on " + host + ":" + std::to_string(port));
  }
  server_->widen_backlog(1024);
  return bound;
}

void WebServer::listen() { server_->listen_after_bind(); }

void WebServer::stop() { server_->stop(); }

}  // namespace quelmo
