// Where each host has been: every sighting of a MAC (its VLAN, switch and
// port, first and last seen) and every MAC ↔ IP pair the switches' ARP
// tables showed, in the SQLite database "nodes.db" of the data directory
// (WAL). This module is the database's only user: one connection writes
// (the collector's), one reads (the lookups), each behind its own lock, so
// lookups never wait for a collection. Times are whole seconds of the
// epoch. Throws sqlite::SqliteError when the database cannot be used or is
// not open yet.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite_db.h"
#include "common/time_text.h"

namespace quelmo::layer2 {

inline constexpr const char* NODES_DATABASE_FILE = "nodes.db";

// One MAC on one port of one VLAN, as one collection read it.
struct Sighting {
  std::string mac;  // canonical "AA:BB:CC:DD:EE:FF"
  int vlan = 0;
  std::string port;        // the interface name (or "Port N")
  std::string port_alias;  // "" when none
  bool uplink = false;     // a port toward another switch, or with many MACs
};

struct AddressPair {
  std::string mac;  // canonical
  std::string ip;
};

// What one collection read on one switch.
struct SwitchSighting {
  std::string switch_ip;
  TimePoint time;
  std::vector<Sighting> sightings;
  std::vector<AddressPair> addresses;
};

// A stored sighting with what the store knows of its MAC.
struct NodeRow {
  std::string mac;
  int vlan = 0;
  std::string switch_ip;
  std::string port;
  std::string port_alias;
  bool uplink = false;
  std::int64_t first_seen = 0;
  std::int64_t last_seen = 0;
  bool current = false;           // seen by the switch's last collection
  std::optional<std::string> ip;  // the newest address paired with the MAC
};

struct AddressRow {
  std::string mac;
  std::string ip;
  std::int64_t first_seen = 0;
  std::int64_t last_seen = 0;
};

struct PruneResult {
  std::int64_t sightings_removed = 0;
  std::int64_t addresses_removed = 0;
};

class NodeStore {
 public:
  // Touches nothing until `open`.
  explicit NodeStore(std::filesystem::path file);
  NodeStore(const NodeStore&) = delete;
  NodeStore& operator=(const NodeStore&) = delete;

  // Opens or creates the database (the start-up does this once it holds
  // the HTTP port, so that a second process writes nothing). Throws
  // sqlite::SqliteError.
  void open();

  // Stores one switch's collection in one transaction: new sightings and
  // pairs are added, known ones get the new last-seen time (and the port's
  // current alias and uplink mark), and the switch's collection time is set.
  void record(const SwitchSighting& collection);

  // Every sighting of the MACs (canonical texts), current ones first, then
  // newest first; at most `limit`.
  std::vector<NodeRow> sightings_of(const std::vector<std::string>& macs,
                                    std::size_t limit = 500) const;
  // The MACs whose twelve hex digits hold `digits` (upper case), in MAC
  // order; at most `limit`. Reads every MAC once: slower than the other
  // lookups on a large store.
  std::vector<std::string> macs_matching(std::string_view digits, std::size_t limit = 100) const;
  // The MACs ever paired with `ip`, most recently first.
  std::vector<std::string> macs_of_address(const std::string& ip) const;
  // The MAC most recently paired with `ip`, and when.
  std::optional<AddressRow> newest_pair_of_address(const std::string& ip) const;
  // Every address paired with the MACs, newest first.
  std::vector<AddressRow> addresses_of(const std::vector<std::string>& macs) const;
  // The current sightings of one switch, access ports first.
  std::vector<NodeRow> current_of_switch(const std::string& switch_ip) const;
  // Every sighting on one port of one switch, newest first; at most `limit`.
  std::vector<NodeRow> on_port(const std::string& switch_ip, const std::string& port,
                               std::size_t limit = 1000) const;
  // When the switch was last collected; none before its first collection.
  std::optional<std::int64_t> collected_at(const std::string& switch_ip) const;
  // Whether any collection was ever stored.
  bool has_collections() const;

  // Drops sightings and pairs last seen before `oldest`, then, while the
  // database holds more than `max_bytes`, the oldest tenth of what is left;
  // the freed pages go back to the file system.
  PruneResult prune(std::int64_t oldest, std::int64_t max_bytes);

  std::int64_t sighting_count() const;
  std::int64_t database_bytes() const;

  // The last collection's summary, kept across restarts.
  void save_last_run(const nlohmann::json& summary);
  std::optional<nlohmann::json> last_run() const;

 private:
  std::vector<NodeRow> node_rows(sqlite::Statement& statement) const;
  sqlite::Database& writer() const;
  sqlite::Database& reader() const;

  const std::filesystem::path file_;
  mutable std::mutex writer_mutex_;
  std::unique_ptr<sqlite::Database> writer_;
  mutable std::mutex reader_mutex_;
  std::unique_ptr<sqlite::Database> reader_;
};

// A time as the store keeps it: whole seconds of the epoch.
std::int64_t store_seconds(TimePoint t);

// The twelve upper-case hex digits of a canonical MAC, as stored.
std::string mac_key(std::string_view mac);
// "AA:BB:CC:DD:EE:FF" from twelve hex digits.
std::string mac_from_key(std::string_view key);

}  // namespace quelmo::layer2
