/*
 * Reads the host's own ARP cache by running `arp -n` for one address, then takes the first MAC in
 * the command's text and rewrites it with two upper-case hex digits per group, joined by colons.
 */
#include "layer2/arp_cache.h"

#include <fmt/format.h>

#include <regex>

#include "common/process_runner.h"

namespace quelmo::layer2 {

std::optional<std::string> first_mac_in_arp_output(std::string_view output) {
  static const std::regex MAC(R"(([0-9a-f]{1,2}(?::[0-9a-f]{1,2}){5}))", std::regex::icase);
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_search(output.begin(), output.end(), match, MAC)) return std::nullopt;
  std::string mac;
  const std::string text = match.str(1);
  std::size_t start = 0;
  for (int group = 0; group < 6; ++group) {
    const auto end = text.find(':', start);
    // Groups may have one or two digits, so "0:1b" gives "00:1B". For the sixth group, find
    // returns npos and substr takes the rest of the string.
    const unsigned value = std::stoul(text.substr(start, end - start), nullptr, 16);
    if (!mac.empty()) mac += ':';
    mac += fmt::format("{:02X}", value);
    start = end + 1;
  }
  return mac;
}

std::optional<std::string> get_mac_from_arp_local(const std::string& ip) {
  if (ip.empty() || ip.front() == '-') return std::nullopt;
  const ProcessResult run = run_process({"arp", "-n", ip}, {.timeout_seconds = 3});
  if (!run.started || run.timed_out) return std::nullopt;
  return first_mac_in_arp_output(run.out);
}

}  // namespace quelmo::layer2
