/*
 * Builds the JSON answers of node searches and stored lookups from a NodeStore. find_nodes
 * classifies the query as an IP, a full MAC, a partial MAC or a host name, and gathers the MACs it
 * points to, going through the store's MAC–IP pairs when it starts from addresses. It then reads
 * every sighting and pair of those MACs and renders them with node_json and address_json.
 * stored_mac_lookup and stored_arp_lookup give the store's forms of the MAC and ARP lookups; the
 * former keeps only current sightings. Switch names and port states come from the caller's
 * SwitchNames map, and vendors come from OuiVendors by MAC.
 */
#include "layer2/node_lookups.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "common/host_address.h"
#include "common/time_text.h"

namespace quelmo::layer2 {
namespace {

// Twelve hex digits make a whole MAC. A query with four to eleven digits is searched as a
// fragment, and one with fewer digits falls through to the host-name test.
constexpr std::size_t FULL_MAC_DIGITS = 12;
constexpr std::size_t MIN_PARTIAL_DIGITS = 4;

// True only when the whole text parses as an IPv4 or IPv6 address; the 16-byte buffer fits either
// form, and its contents are thrown away.
bool is_ip_text(const std::string& text) {
  unsigned char address[16];
  return inet_pton(AF_INET, text.c_str(), address) == 1 ||
         inet_pton(AF_INET6, text.c_str(), address) == 1;
}

// Only hex digits and the separators MACs are written with.
bool reads_as_mac_digits(const std::string& text) {
  // Empty text fails. A word made only of hex letters, such as "cafe", passes too, and find_nodes
  // then searches it as a partial MAC rather than as a host name.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '-' || c == '.';
  });
}

// Resolves a name to its distinct IPv4 and IPv6 addresses as text. A failed lookup gives an empty
// list, not an error. SOCK_STREAM keeps getaddrinfo to one entry per address instead of one per
// socket type, and the set drops repeats and sorts what is left.
std::vector<std::string> resolve_name(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return {};
  std::set<std::string> addresses;
  for (addrinfo* at = found; at; at = at->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    // Picks the address field by family: the IPv4 address for AF_INET, otherwise the IPv6 one; a
    // buffer of INET6_ADDRSTRLEN fits the text of either.
    const void* raw = at->ai_family == AF_INET
                          ? static_cast<const void*>(
                                &reinterpret_cast<sockaddr_in*>(at->ai_addr)->sin_addr)
                          : static_cast<const void*>(
                                &reinterpret_cast<sockaddr_in6*>(at->ai_addr)->sin6_addr);
    if (inet_ntop(at->ai_family, raw, text, sizeof text)) addresses.insert(text);
  }
  freeaddrinfo(found);
  return {addresses.begin(), addresses.end()};
}

// One MAC–IP pair with its first and last times as local-time text.
nlohmann::json address_json(const AddressRow& row) {
  return {{"mac", row.mac},
          {"ip", row.ip},
          {"first_seen", store_time_text(row.first_seen)},
          {"last_seen", store_time_text(row.last_seen)}};
}

// Appends each MAC not yet present and keeps first-occurrence order, so a MAC paired with several
// of a host's addresses is listed once.
void add_unique(std::vector<std::string>& into, const std::vector<std::string>& macs) {
  for (const std::string& mac : macs) {
    if (std::find(into.begin(), into.end(), mac) == into.end()) into.push_back(mac);
  }
}

}  // namespace

// Turns store seconds back into a system_clock time point so it prints like other times; 0 prints
// as the epoch in local time.
std::string store_time_text(std::int64_t seconds) {
  return local_time_text(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
}

// A switch missing from `names` shows its address as its host name. A MAC with no known IP or
// vendor gets JSON null, not an empty string.
nlohmann::json node_json(const NodeRow& row, const OuiVendors& vendors, const SwitchNames& names) {
  const auto name = names.find(row.switch_ip);
  const auto vendor = vendors.vendor(row.mac);
  return {{"mac", row.mac},
          {"vlan", row.vlan},
          {"switch", row.switch_ip},
          {"switch_hostname", name == names.end() ? row.switch_ip : name->second.hostname},
          {"port", row.port},
          {"port_alias", row.port_alias},
          {"ip", row.ip ? nlohmann::json(*row.ip) : nlohmann::json()},
          {"vendor", vendor ? nlohmann::json(*vendor) : nlohmann::json()},
          {"first_seen", store_time_text(row.first_seen)},
          {"last_seen", store_time_text(row.last_seen)},
          {"current", row.current},
          {"uplink", row.uplink}};
}

nlohmann::json find_nodes(const NodeStore& store, const OuiVendors& vendors,
                          const SwitchNames& names, const std::string& query) {
  if (query.empty()) throw NodeQueryError("Enter a MAC address, an IP address or a host name");
  std::string kind;
  std::vector<std::string> addresses;
  std::vector<std::string> macs;
  // Computed once up front. mac_key keeps only hex characters, so "aa-bb-cc-dd-ee-ff" gives the 12
  // digits "AABBCCDDEEFF".
  const std::string digits = mac_key(query);
  // IP text is tested first because an IPv6 address such as "fe80::1" also reads as MAC digits: it
  // holds 5 of them and would otherwise be searched as a partial MAC.
  if (is_ip_text(query)) {
    kind = "ip";
    addresses.push_back(query);
  } else if (reads_as_mac_digits(query) && digits.size() == FULL_MAC_DIGITS) {
    kind = "mac";
    // A full MAC is rebuilt in colon form, whatever separators the query used.
    macs.push_back(mac_from_key(digits));
  } else if (reads_as_mac_digits(query) && digits.size() >= MIN_PARTIAL_DIGITS &&
             digits.size() < FULL_MAC_DIGITS) {
    kind = "partial";
    // Only MACs the store has already seen can come back from a fragment.
    macs = store.macs_matching(digits);
  } else if (is_host_address(query)) {
    kind = "name";
    addresses = resolve_name(query);
  } else {
    throw NodeQueryError("\"" + query +
                         "\" is not a MAC address (at least 4 hex digits), an IP address or a "
                         "host name");
  }
  // For IP and name queries, every MAC ever paired with each address joins the list. For MAC
  // queries `addresses` is empty, so this adds nothing.
  for (const std::string& address : addresses) add_unique(macs, store.macs_of_address(address));

  nlohmann::json nodes = nlohmann::json::array();
  // An empty MAC list makes the store return no rows, so "nodes" and "ips" come back as empty
  // arrays.
  for (const NodeRow& row : store.sightings_of(macs)) nodes.push_back(node_json(row, vendors, names));
  nlohmann::json ips = nlohmann::json::array();
  for (const AddressRow& row : store.addresses_of(macs)) ips.push_back(address_json(row));
  return {{"query", query},
          {"kind", kind},
          {"addresses", addresses},
          {"nodes", std::move(nodes)},
          {"ips", std::move(ips)}};
}

nlohmann::json stored_mac_lookup(const NodeStore& store, const OuiVendors& vendors,
                                 const SwitchNames& names, const std::string& searched,
                                 const std::string& digits) {
  // Twelve digits name one MAC directly; anything shorter is searched as a fragment among the
  // stored MACs.
  const std::vector<std::string> macs = digits.size() == FULL_MAC_DIGITS
                                            ? std::vector<std::string>{mac_from_key(digits)}
                                            : store.macs_matching(digits);
  nlohmann::json results = nlohmann::json::array();
  for (const NodeRow& row : store.sightings_of(macs)) {
    // Only sightings from each switch's latest collection are results; older ones are skipped.
    if (!row.current) continue;
    const auto name = names.find(row.switch_ip);
    const auto vendor = vendors.vendor(row.mac);
    // The port state stays "0" when the switch is unknown or its last poll listed no interface of
    // that name.
    std::string oper = "0";
    if (name != names.end()) {
      const auto port = name->second.oper_by_port.find(row.port);
      if (port != name->second.oper_by_port.end()) oper = port->second;
    }
    results.push_back({{"mac", row.mac},
                       {"vlan", row.vlan},
                       {"switch_ip", row.switch_ip},
                       {"switch_hostname",
                        name == names.end() ? row.switch_ip : name->second.hostname},
                       {"port", row.port},
                       {"port_alias", row.port_alias},
                       {"oper", oper},
                       {"uplink", row.uplink},
                       {"ip", row.ip ? nlohmann::json(*row.ip) : nlohmann::json()},
                       {"vendor", vendor ? nlohmann::json(*vendor) : nlohmann::json()},
                       {"last_seen", store_time_text(row.last_seen)}});
  }
  // Read before `results` is moved into the answer, because the moved-from value no longer holds
  // the rows.
  const std::size_t count = results.size();
  return {{"results", std::move(results)},
          {"searched", searched},
          {"count", count},
          {"source", "node store"}};
}

std::optional<nlohmann::json> stored_arp_lookup(const NodeStore& store, const OuiVendors& vendors,
                                                const std::string& ip) {
  // Only the newest pair is used, so if several MACs have held the address, the older ones do not
  // appear. No pair means no stored answer.
  const auto pair = store.newest_pair_of_address(ip);
  if (!pair) return std::nullopt;
  const auto vendor = vendors.vendor(pair->mac);
  return nlohmann::json{{"ip", ip},
                        {"mac", pair->mac},
                        {"source", "node store"},
                        {"last_seen", store_time_text(pair->last_seen)},
                        {"vendor", vendor ? nlohmann::json(*vendor) : nlohmann::json()}};
}

}  // namespace quelmo::layer2
