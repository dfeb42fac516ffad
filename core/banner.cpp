/*
 * Formats the start-up console text and the dashboard address it shows.
 */
#include "core/banner.h"

#include <fmt/format.h>

namespace quelmo {

std::string dashboard_url(bool secure, const std::string& host, int port) {
  std::string shown = host;
  if (host.empty() || host == "0.0.0.0" || host == "::") {
    shown = "localhost";
  } else if (host.find(':') != std::string::npos) {
    shown = "[" + host + "]";
  }
  return fmt::format("{}://{}:{}", secure ? "https" : "http", shown, port);
}

std::string banner_text(const BannerFacts& facts) {
  // The same 60-character rule opens and closes the banner.
  const std::string rule(60, '=');
  std::string text = rule + "\n";
  text += "  Quelmo \u2014 Cisco Switch Monitor\n";
  text += fmt::format("  Switches    : {} configured\n", facts.switch_count);
  text +=
      fmt::format("  Config dir  : {}\n", facts.data_dir.empty() ? "~/Quelmo/" : facts.data_dir);
  text += fmt::format("  Dashboard   : {}\n", facts.dashboard_url);
  if (facts.initial_password_file) {
    text +=
        fmt::format("  First login : user admin, password in {}\n", *facts.initial_password_file);
  }
  text += rule + "\n";
  return text;
}

}  // namespace quelmo
