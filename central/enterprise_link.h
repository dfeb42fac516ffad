// The calls a node makes to the central dashboard: a JSON POST with
// libcurl, certificates and host names always verified (the system's
// authorities, plus the optional "enterprise_ca.pem" of the data directory
// for a dashboard with a private authority), redirects followed only to the
// configured URL's own scheme, proxy settings of the environment ignored,
// and a time-out for the whole call. Safe from any thread.
#pragma once

#include <filesystem>
#include <string>

namespace quelmo {

inline constexpr const char* ENTERPRISE_CA_FILE = "enterprise_ca.pem";

struct HttpPostOutcome {
  bool answered = false;  // an HTTP status arrived
  long status = 0;
  std::string error;  // why no status arrived
};

// POSTs `json_body` to `url`. `extra_ca` is trusted besides the system's
// authorities when the file exists.
HttpPostOutcome post_json(const std::string& url, const std::string& json_body,
                          long timeout_seconds, const std::filesystem::path& extra_ca);

// `url` without a "user:password@" part, for log lines.
std::string url_for_log(const std::string& url);

}  // namespace quelmo
