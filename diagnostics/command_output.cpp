/*
 * Reads ping and trace output with regular expressions. parse_ping_rtt takes the first time figure
 * it finds. Both trace parsers start from hop_lines, which keeps only lines that begin with a
 * number, and then differ in how they pick the address and whether repeated hop numbers collapse.
 * A number that will not convert is skipped instead of thrown.
 */
#include "diagnostics/command_output.h"

#include <arpa/inet.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "common/utf8_text.h"

namespace quelmo::diagnostics {

std::optional<double> parse_ping_rtt(const std::string& output) {
  // The capture group can match dots alone, which is why the conversion below may throw.
  static const std::regex time_pattern(R"(time[=<]([\d.]+)\s*ms)");
  std::smatch match;
  if (!std::regex_search(output, match, time_pattern)) return std::nullopt;
  try {
    return std::stod(match[1].str());
  } catch (const std::exception&) {
    return std::nullopt;  // "..." or another run of dots without digits
  }
}

namespace {

const std::regex& hop_line() {
  // Header lines such as "traceroute to ..." do not start with a number and are skipped.
  static const std::regex pattern(R"(^\s*(\d+)\s+(.+)$)");
  return pattern;
}

const std::regex& dotted_quad() {
  static const std::regex pattern(R"((\d+\.\d+\.\d+\.\d+))");
  return pattern;
}

// Each hop line as its number and the rest of the line, trimmed.
std::vector<std::pair<int, std::string>> hop_lines(const std::string& output) {
  std::vector<std::pair<int, std::string>> lines;
  std::istringstream stream(output);
  std::string line;
  while (std::getline(stream, line)) {
    // Windows output ends lines with CRLF, and "." does not match '\r', so leaving it would stop
    // "(.+)$" from matching.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::smatch match;
    if (!std::regex_match(line, match, hop_line())) continue;
    int number = 0;
    try {
      number = std::stoi(match[1].str());
    } catch (const std::exception&) {
      continue;  // a number too long to be a hop
    }
    std::string rest = utf8::trim(match[2].str());
    if (rest.empty()) continue;  // a number followed by white space only
    lines.emplace_back(number, std::move(rest));
  }
  return lines;
}

std::string first_word(const std::string& text) {
  const auto end = text.find_first_of(" \t\n\v\f\r");
  return text.substr(0, end);
}

bool is_ipv6(const std::string& text) {
  unsigned char bytes[16];
  return inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

}  // namespace

std::vector<TraceHop> parse_traceroute_hops(const std::string& output) {
  static const std::regex time_pattern(R"(([\d.]+)\s+ms)");
  std::vector<TraceHop> hops;
  for (const auto& [number, rest] : hop_lines(output)) {
    TraceHop hop{number, "*", {}};
    // A leading "*" keeps the address "*" and no times, even when an address appears later on the
    // line.
    if (rest.front() == '*') {
      hops.push_back(std::move(hop));
      continue;
    }
    std::smatch match;
    // Without an IPv4 address, the first word is taken as is: a host name or an IPv6 address.
    hop.ip = std::regex_search(rest, match, dotted_quad()) ? match[1].str() : first_word(rest);
    // "1.2 ms 3.4 ms" gives {1.2, 3.4}; Windows "<1 ms" gives 1.
    for (std::sregex_iterator it(rest.begin(), rest.end(), time_pattern), end; it != end; ++it) {
      try {
        hop.rtt_ms.push_back(std::stod((*it)[1].str()));
      } catch (const std::exception&) {
        // dots without a digit are no time
      }
    }
    hops.push_back(std::move(hop));
  }
  return hops;
}

std::vector<TraceHop> parse_trace_addresses(const std::string& output) {
  std::vector<TraceHop> hops;
  for (const auto& line : hop_lines(output)) {
    const int number = line.first;
    const std::string& rest = line.second;
    TraceHop hop{number, "*", {}};
    std::smatch match;
    if (std::regex_search(rest, match, dotted_quad())) {
      hop.ip = match[1].str();
    } else if (is_ipv6(first_word(rest))) {
      hop.ip = first_word(rest);
    }
    // A repeated hop number overwrites the earlier entry in place, keeping its original position.
    auto same =
        std::find_if(hops.begin(), hops.end(), [&](const TraceHop& h) { return h.hop == number; });
    if (same != hops.end()) {
      *same = std::move(hop);
    } else {
      hops.push_back(std::move(hop));
    }
  }
  return hops;
}

}  // namespace quelmo::diagnostics
