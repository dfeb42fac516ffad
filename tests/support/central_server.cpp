/*
 * Starts a Python dashboard simulator as a child process in a fresh temporary folder, and exposes
 * its URL, authority file and recorded requests. The constructor builds the command line from
 * Options, sends the child's output to server.log, then polls every 20 ms for up to 20 seconds
 * until the child writes its port to a "ready" file. The destructor stops the child and deletes
 * the folder.
 */
#include "central_server.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "child_process.h"

namespace quelmo::test {
namespace {

// Returns the whole file as text; a missing file gives an empty string because nothing is copied
// from the unopened stream.
std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// tls_ is true for both good and wrong_host, so base_url uses https for each.
CentralServer::CentralServer(Options options) : tls_(options.tls != Tls::none) {
  // mkdtemp replaces the trailing XXXXXX in place, so pattern then holds the created folder's
  // path.
  char pattern[] = "/tmp/quelmo-central-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("cannot make a folder for the central server");
  dir_ = pattern;
  std::vector<std::string> args = {
      "/usr/bin/python3",
      std::string(QUELMO_TEST_SOURCE_DIR) + "/sim/central_dashboard.py",
      "--dir",
      dir_,
      "--tls",
      options.tls == Tls::none   ? "none"
      : options.tls == Tls::good ? "good"
                                 : "wrong-host",
      "--status",
      std::to_string(options.status)};
  if (!options.redirect.empty()) {
    args.push_back("--redirect");
    args.push_back(options.redirect);
  }
  if (options.silent) args.push_back("--silent");
  const std::string log = dir_ + "/server.log";
  pid_ = spawn_child(std::move(args), log);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(dir_ + "/ready")) {
      // The ready file holds the port as decimal text.
      port_ = std::stoi(read_all(dir_ + "/ready"));
      return;
    }
    // child_exited has already reaped the child when it reports an exit.
    if (child_exited(pid_)) {
      pid_ = -1;
      throw std::runtime_error("central server ended at start: " + read_all(log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A throwing constructor never runs the destructor, so the child must be stopped here.
  stop_child(pid_);
  throw std::runtime_error("central server did not listen within 20 seconds");
}

CentralServer::~CentralServer() {
  stop_child(pid_);
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ignored);
}

std::string CentralServer::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string CentralServer::ca_file() const { return dir_ + "/certs/ca.pem"; }

std::vector<nlohmann::json> CentralServer::requests() const {
  std::vector<nlohmann::json> list;
  // One JSON object per line; a missing file yields an empty list, and a malformed line makes
  // parse throw.
  std::istringstream lines(read_all(dir_ + "/requests.jsonl"));
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty()) list.push_back(nlohmann::json::parse(line));
  }
  return list;
}

}  // namespace quelmo::test
