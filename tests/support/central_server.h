// A stand-in for the central dashboard (tests/sim/central_dashboard.py): an
// HTTP or HTTPS server on 127.0.0.1 with a certificate authority made for
// it, recording every request and answering as told. The constructor
// returns once it listens; the destructor stops it by its PID.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quelmo::test {

class CentralServer {
 public:
  enum class Tls { none, good, wrong_host };
  struct Options {
    Tls tls = Tls::good;
    int status = 200;        // the answer to every request
    std::string redirect{};  // answer 307 to this base URL instead
    bool silent = false;     // accept and never answer
  };
  explicit CentralServer(Options options);
  ~CentralServer();
  CentralServer(const CentralServer&) = delete;
  CentralServer& operator=(const CentralServer&) = delete;

  // "https://127.0.0.1:<port>" (or http://).
  std::string base_url() const;
  // PEM file of the authority that signed the server's certificate.
  std::string ca_file() const;
  // Every request so far: {"method", "path", "body"} (body as text).
  std::vector<nlohmann::json> requests() const;

 private:
  std::string dir_;
  bool tls_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace quelmo::test
