// Test support: a temporary home folder, an App on it serving HTTP on an
// ephemeral loopback port, an HTTP client that keeps the session cookie,
// the fixture most route tests start from, and a capture of log lines.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <spdlog/sinks/base_sink.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/app.h"

namespace quelmo::test {

// A fresh folder under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A clock the test sets by hand.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = std::chrono::system_clock::now()) : now_(start) {}
  TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(std::chrono::duration<double> by) {
    std::lock_guard lock(mutex_);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  }

 private:
  mutable std::mutex mutex_;
  TimePoint now_;
};

// The options a test's App starts from: `home`, `clock` (null: the system
// clock) and SNMP time-outs of 0.3 s; everything else as in production.
AppOptions quick_options(const std::filesystem::path& home, const Clock* clock = nullptr);

// An App on a temporary (or given) home, serving on 127.0.0.1 with an
// ephemeral port (over HTTPS when the options name a certificate) from
// construction until destruction. SNMP time-outs are
// short (0.3 s) unless the options say otherwise.
class TestApp {
 public:
  explicit TestApp(const std::filesystem::path& home, const Clock* clock = nullptr);
  // `options.home` is required; host and port are always loopback/ephemeral.
  explicit TestApp(AppOptions options);
  ~TestApp();
  App& app() { return *app_; }
  int port() const { return app_->http_port(); }
  const std::string& banner() const { return banner_; }
  // The first administrator's password, as written at the first start.
  std::string admin_password() const;

 private:
  std::unique_ptr<App> app_;
  std::string banner_;
};

struct Answer {
  int status = 0;
  std::string body;
  httplib::Headers headers;
  nlohmann::json json() const { return nlohmann::json::parse(body); }
  std::string header(const std::string& name) const;
};

// An HTTP client that keeps the session cookie like a browser does.
class Browser {
 public:
  explicit Browser(int port, std::string host = "127.0.0.1");
  // Speaks HTTPS to 127.0.0.1:`port`, trusting only the certificate (or
  // authority) in `ca_file`.
  Browser(int port, const std::filesystem::path& ca_file);
  Answer get(const std::string& path);
  Answer del(const std::string& path);
  Answer post_json(const std::string& path, const nlohmann::json& body,
                   const std::string& content_type = "application/json");
  Answer put_json(const std::string& path, const nlohmann::json& body);
  Answer post_raw(const std::string& path, const std::string& body,
                  const std::string& content_type);
  Answer post_form(const std::string& path, const std::map<std::string, std::string>& fields);
  // Logs in through the form; true on the redirect to "/".
  bool login(const std::string& username, const std::string& password);

  std::string cookie;              // the session cookie's value, empty when none
  httplib::Headers extra_headers;  // sent with every request (Origin, say)

 private:
  Answer keep(httplib::Result result);
  httplib::Headers headers() const;
  httplib::Client client_;
};

// The fixture most route tests start from: a fresh home, an App on it with
// the quick options (changed by `adjust` before the App starts), and a
// browser logged in as the first administrator.
class LoggedInAppTest : public ::testing::Test {
 protected:
  explicit LoggedInAppTest(const std::function<void(AppOptions&)>& adjust = nullptr);

  TempDir home;
  TestApp server;
  Browser browser;
};

// Collects every log line of every logger while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  bool contains(const std::string& text) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace quelmo::test
