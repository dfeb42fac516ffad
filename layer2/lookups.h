// ARP and MAC lookups over the inventory, and the two diagnostic views of a
// switch's MAC table and CDP cache. Read live at each call; safe from any
// thread.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "layer2/parallel_read.h"
#include "layer2/table_readers.h"
#include "layer2/vlan_cam.h"
#include "poller/switch_data.h"

namespace quelmo::layer2 {

// {"ip", "mac", "source"}: the host's ARP cache first, then the switches'
// ARP tables in inventory order; "Not found" and "none" when neither knows.
nlohmann::json arp_lookup(const std::string& ip, const std::vector<SwitchData>& switches,
                          const ReaderTimeouts& timeouts = {});

// The hex digits of `search` (letters upper-cased), the part a MAC lookup
// compares.
std::string mac_search_digits(const std::string& search);

// {"results", "searched", "count"}: every MAC-table entry (of every VLAN,
// each result with its "vlan") of every switch
// whose MAC holds `digits` as a contiguous run of hex digits, ordered by how
// many MACs their port learned (fewest first, a stable sort), so an access
// port comes before an uplink. Tables are read `max_parallel` at a time;
// the answer is that of a one-by-one read. REQUIRES: `digits` as
// mac_search_digits gives it.
nlohmann::json mac_lookup(const std::string& searched, const std::string& digits,
                          const std::vector<SwitchData>& switches,
                          std::size_t max_parallel = SWITCH_READ_POOL,
                          const ReaderTimeouts& timeouts = {}, const LeftOutVlans& left_out = {});

// The MAC table of every VLAN (vlan_cam.h): {"switch", "cam_entries" (the
// count), "raw_walk_count", "raw_sample" (default context), "cam_sample",
// "entries" (each entry with its "mac" and "vlan"), "skipped_vlans"}.
nlohmann::json debug_cam(const SwitchData& sw, const ReaderTimeouts& timeouts = {},
                         const LeftOutVlans& left_out = {});

// {"switch", "cdp_device_ids", "cdp_device_ports", "cdp_device_ips",
// "iface_sample"}.
nlohmann::json debug_cdp(const SwitchData& sw, const ReaderTimeouts& timeouts = {});

}  // namespace quelmo::layer2
