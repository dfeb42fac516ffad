// The summaries a node reports: the node summary of the switches in the
// monitor (GET /api/node/summary) and the push payload with one network per
// site of the registry. Both are built from a snapshot of the monitor and
// the files at the moment of the call and change nothing. Safe from any
// thread.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/time_text.h"
#include "core/data_dir.h"

namespace quelmo {

class SwitchMonitor;
class ClientRegistry;
struct SwitchData;

inline constexpr const char* NODE_VERSION = "3.7";

struct NodeIdentity {
  std::string id;        // kept in the data directory, the same across restarts
  std::string hostname;  // the computer's network name
};

// The node identifier stored in "node_id" of the data directory, created
// (a random UUID) at the first call. Throws std::system_error when it can
// neither be read nor written.
NodeIdentity load_or_create_node_identity(const DataDir& dir);

// The open alerts as the alert manager lists them (get_active_alerts():
// {"key": "<switch address>:<kind>...", ...}), acknowledged ones included:
// an acknowledged alert's condition still holds.
using OpenAlerts = std::vector<nlohmann::ordered_json>;

// How an open alert counts, from its key: "critical" for environmental
// alarms and unreachable switches, "warning" for interfaces down, high CPU
// load and syslog errors, "info" for anything else.
std::string alert_class(const std::string& key);

// A switch as the summaries count it: a record of the monitor, or a
// placeholder for a switch of the inventory file the monitor does not hold.
struct SummarySwitch {
  std::shared_ptr<const SwitchData> record;
  bool placeholder = false;
  std::string status() const;  // "unknown" for a placeholder
};
using SummarySwitches = std::vector<SummarySwitch>;

// "summary", "alerts", "top10" and "switches" of one list of switches;
// "alerts" counts the open alerts of those switches. `node_form` adds the
// syslog list, "info" and the units of the node summary.
nlohmann::ordered_json network_summary(const SummarySwitches& switches, const OpenAlerts& alerts,
                                       bool node_form);

// The node summary; `host_header` is the request's Host header.
nlohmann::ordered_json node_summary(const SwitchMonitor& monitor, const ClientRegistry& registry,
                                    const OpenAlerts& alerts, const NodeIdentity& node,
                                    const std::string& host_header, const Clock& clock);

// The push payload: {"node", "networks"}.
nlohmann::ordered_json push_payload(const SwitchMonitor& monitor, const ClientRegistry& registry,
                                    const OpenAlerts& alerts, const DataDir& dir,
                                    const NodeIdentity& node, const Clock& clock);

}  // namespace quelmo
