/*
 * Collects a switch's own IPv4 addresses from two IP-MIB tables. read_switch_addresses walks both
 * tables with async_bulk_walk. switch_addresses_from_rows then takes the addresses from the row
 * OIDs and ignores the values. suffix_of parses the index after a column OID, dotted turns four
 * arcs into text, and add_unique keeps first-seen order without duplicates.
 */
#include "poller/switch_addresses.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

namespace quelmo {
namespace {

// The sub-identifiers of `oid` after `prefix` and its dot; none when `oid`
// is not under `prefix` or a part is no number.
std::optional<std::vector<unsigned>> suffix_of(std::string_view oid, std::string_view prefix) {
  // Needs the prefix, a dot and at least one more character. So the bare column OID is rejected,
  // and so is a sibling such as "1.3.6.1.2.1.4.20.1.10", whose next character is '0', not '.'.
  if (oid.size() <= prefix.size() + 1 || !oid.starts_with(prefix) || oid[prefix.size()] != '.') {
    return std::nullopt;
  }
  std::vector<unsigned> arcs;
  std::string_view rest = oid.substr(prefix.size() + 1);
  while (!rest.empty()) {
    const auto dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    unsigned value = 0;
    // from_chars must consume the whole part. An empty part, a sign, a non-digit or a number too
    // large for unsigned all fail.
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
    arcs.push_back(value);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  return arcs;
}

std::optional<std::string> dotted(const std::vector<unsigned>& arcs, std::size_t from) {
  if (arcs.size() != from + 4) return std::nullopt;
  std::string text;
  for (std::size_t i = from; i < arcs.size(); ++i) {
    if (arcs[i] > 255) return std::nullopt;
    if (!text.empty()) text += '.';
    text += std::to_string(arcs[i]);
  }
  if (text == "0.0.0.0") return std::nullopt;
  return text;
}

void add_unique(std::vector<std::string>& addresses, std::optional<std::string> address) {
  if (address && std::find(addresses.begin(), addresses.end(), *address) == addresses.end()) {
    addresses.push_back(std::move(*address));
  }
}

}  // namespace

std::vector<std::string> switch_addresses_from_rows(const SnmpRows& ad_ent_rows,
                                                    const SnmpRows& address_rows) {
  std::vector<std::string> addresses;
  for (const auto& [oid, value] : ad_ent_rows) {
    if (const auto arcs = suffix_of(oid, OID_IP_AD_ENT_ADDR))
      add_unique(addresses, dotted(*arcs, 0));
  }
  // Index: address type (1 = ipv4), length (4), then the address bytes.
  for (const auto& [oid, value] : address_rows) {
    const auto arcs = suffix_of(oid, OID_IP_ADDRESS_IF_INDEX);
    // Type 1 with length 4 marks a plain IPv4 index. IPv6 and zoned forms fail this test or the
    // four-arc check in dotted.
    if (arcs && arcs->size() >= 2 && (*arcs)[0] == 1 && (*arcs)[1] == 4) {
      add_unique(addresses, dotted(*arcs, 2));
    }
  }
  return addresses;
}

std::vector<std::string> read_switch_addresses(const std::string& ip,
                                               const SnmpCredentials& credentials, double timeout) {
  const auto ad_ent =
      async_bulk_walk(ip, credentials, OID_IP_AD_ENT_ADDR, 161, timeout, 1, MAX_SWITCH_ADDRESSES);
  // A setup error, or a time-out before any row arrived, ends the read with no addresses. A
  // time-out after some rows still goes on to the second table.
  if (!ad_ent.setup_error.empty() || (ad_ent.timed_out && ad_ent.rows.empty())) return {};
  const auto address_table = async_bulk_walk(ip, credentials, OID_IP_ADDRESS_IF_INDEX, 161, timeout,
                                             1, MAX_SWITCH_ADDRESSES);
  // The second walk's errors are not checked; its rows, possibly none, are merged after the first
  // table's.
  return switch_addresses_from_rows(ad_ent.rows, address_table.rows);
}

}  // namespace quelmo
