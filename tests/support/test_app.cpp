/*
 * Test scaffolding around App. TempDir gives each test a home folder, and TestApp starts an App
 * whose listeners are all on loopback, then waits until its web listener answers. Browser talks
 * HTTP to it and carries the session cookie from one answer to the next. LoggedInAppTest puts
 * these together and logs in as admin, and LogCapture gathers log messages through an extra spdlog
 * sink so tests can check them.
 */
#include "test_app.h"

#include <unistd.h>

#include <sstream>

#include "common/json_file.h"
#include "common/log.h"
#include "common/random.h"
#include "common/utf8_text.h"

namespace quelmo::test {

TempDir::TempDir() {
  // A random suffix keeps the folders of concurrent tests apart.
  path_ = std::filesystem::temp_directory_path() / ("quelmo-test-" + random_hex(8));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // Errors during removal are ignored so the destructor never throws.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

AppOptions quick_options(const std::filesystem::path& home, const Clock* clock) {
  AppOptions options;
  options.home = home;
  options.clock = clock;
  // A 0.3-second SNMP timeout keeps tests against silent addresses short.
  options.snmp_timeout = 0.3;
  return options;
}

TestApp::TestApp(const std::filesystem::path& home, const Clock* clock)
    : TestApp(quick_options(home, clock)) {}

TestApp::TestApp(AppOptions options) {
  options.http_host = "127.0.0.1";
  // Port 0 is used for HTTP and TFTP instead of a fixed port, so no test depends on a particular
  // port being free.
  options.http_port = 0;
  // Each test's own TFTP port, on loopback: never the host's port 69.
  options.tftp_host = "127.0.0.1";
  options.tftp_port = 0;
  // The syslog and trap receivers too, unless the test chose its own.
  if (!options.receivers.host)
    options.receivers = {.host = "127.0.0.1", .syslog_port = 0, .trap_port = 0};
  if (options.tftp_address.empty()) options.tftp_address = "127.0.0.1";
  app_ = std::make_unique<App>(options);
  std::ostringstream console;
  // The startup text written to the console is kept in banner_ for tests to inspect.
  app_->start(console);
  banner_ = console.str();
  app_->serve_in_background();
  // The listener is bound already; wait until its thread accepts.
  const std::string scheme = app_->web.secure() ? "https" : "http";
  // Up to 200 probes 10 ms apart, about 2 seconds. Certificate checks are off because only the
  // fact of an answer matters. The constructor does not throw when no answer comes.
  for (int i = 0; i < 200; ++i) {
    httplib::Client probe(scheme + "://127.0.0.1:" + std::to_string(port()));
    probe.enable_server_certificate_verification(false);
    if (probe.Get("/favicon.svg")) break;
    usleep(10000);
  }
}

TestApp::~TestApp() { app_->stop(); }

std::string TestApp::admin_password() const {
  // Trimmed so that whitespace around the stored password, such as a final newline, is not sent as
  // part of it.
  return utf8::trim(read_text_file(app_->data_dir.file("initial_admin_password")));
}

namespace {

AppOptions adjusted(AppOptions options, const std::function<void(AppOptions&)>& adjust) {
  // An empty callback leaves the quick options unchanged.
  if (adjust) adjust(options);
  return options;
}

}  // namespace

LoggedInAppTest::LoggedInAppTest(const std::function<void(AppOptions&)>& adjust)
    : server(adjusted(quick_options(home.path()), adjust)), browser(server.port()) {
  // A failed login is recorded as a test failure, but the fixture is still built.
  EXPECT_TRUE(browser.login("admin", server.admin_password()));
}

std::string Answer::header(const std::string& name) const {
  auto found = headers.find(name);
  // The first value found under that name, or "" when there is none.
  return found == headers.end() ? "" : found->second;
}

Browser::Browser(int port, std::string host) : client_(host, port) {
  // Redirects are not followed, so tests see 302 answers and their Location header directly.
  client_.set_follow_location(false);
  client_.set_read_timeout(30, 0);
}

Browser::Browser(int port, const std::filesystem::path& ca_file)
    : client_("https://127.0.0.1:" + std::to_string(port)) {
  client_.set_ca_cert_path(ca_file.string());
  client_.enable_server_certificate_verification(true);
  client_.set_follow_location(false);
  client_.set_read_timeout(30, 0);
}

httplib::Headers Browser::headers() const {
  httplib::Headers all = extra_headers;
  // The session cookie is sent only after one has been received.
  if (!cookie.empty()) all.emplace("Cookie", std::string("quelmo_session=") + cookie);
  return all;
}

Answer Browser::keep(httplib::Result result) {
  Answer answer;
  // A request that got no response gives a default-built Answer.
  if (!result) return answer;
  answer.status = result->status;
  answer.body = result->body;
  answer.headers = result->headers;
  const std::string set_cookie = result->get_header_value("Set-Cookie");
  const std::string prefix = "quelmo_session=";
  if (set_cookie.rfind(prefix, 0) == 0) {
    // For example, "quelmo_session=abc; Path=/" keeps "abc", and with no ';' the whole rest of the
    // value is kept; only the first Set-Cookie header is looked at.
    cookie = set_cookie.substr(prefix.size(), set_cookie.find(';') - prefix.size());
  }
  return answer;
}

Answer Browser::get(const std::string& path) { return keep(client_.Get(path, headers())); }
Answer Browser::del(const std::string& path) { return keep(client_.Delete(path, headers())); }

Answer Browser::post_json(const std::string& path, const nlohmann::json& body,
                          const std::string& content_type) {
  return post_raw(path, body.dump(), content_type);
}

Answer Browser::put_json(const std::string& path, const nlohmann::json& body) {
  return keep(client_.Put(path, headers(), body.dump(), "application/json"));
}

Answer Browser::post_raw(const std::string& path, const std::string& body,
                         const std::string& content_type) {
  return keep(client_.Post(path, headers(), body, content_type));
}

Answer Browser::post_form(const std::string& path,
                          const std::map<std::string, std::string>& fields) {
  httplib::Params params(fields.begin(), fields.end());
  return keep(client_.Post(path, headers(), params));
}

bool Browser::login(const std::string& username, const std::string& password) {
  auto answer = post_form("/login", {{"username", username}, {"password", password}});
  // Only a 302 to "/" counts as success; any other answer is a failed login.
  return answer.status == 302 && answer.header("Location") == "/";
}

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  // spdlog's base_sink calls this while holding mutex_, the same lock lines() takes, so a copy
  // never meets a half-appended vector.
  void sink_it_(const spdlog::details::log_msg& message) override {
    lines_.emplace_back(message.payload.data(), message.payload.size());
  }
  // Nothing is buffered, so there is nothing to flush.
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// The sink receives messages only between construction and destruction.
LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { log::add_sink(sink_); }
LogCapture::~LogCapture() { log::remove_sink(sink_); }
std::vector<std::string> LogCapture::lines() const { return sink_->lines(); }
// Substring search over a snapshot of the lines captured so far.
bool LogCapture::contains(const std::string& text) const {
  for (const auto& line : lines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace quelmo::test
