/*
 * Covers the node store at two levels. Direct calls to NodeStore record runs, read sightings back,
 * answer host queries through the lookup helpers and prune by age and by file size. The
 * NodeCollection fixture runs a whole collection through the app's HTTP API against a simulated
 * switch, then checks the same lookups as answered from the store. It also checks that per-switch
 * left-out VLANs are skipped, and that bad settings and a second concurrent run are refused.
 */
#include "layer2/node_store.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "layer2/node_collector.h"
#include "layer2/node_lookups.h"
#include "sim_switch.h"
#include "test_app.h"

namespace quelmo::layer2 {
namespace {

using namespace std::chrono_literals;

// Stored first_seen and last_seen are whole seconds since the epoch, so T0 is 1,800,000,000 and T0
// + 15min is 1,800,000,900.
const TimePoint T0 = std::chrono::system_clock::from_time_t(1'800'000'000);
const std::string HOST = "00:11:22:33:44:55";

using Seen =
    std::tuple<std::string, int, std::string, bool, bool>;  // mac, vlan, port, current, uplink

// Drops the time and address fields of each row and keeps the order, so whole result lists can be
// compared with one EXPECT_EQ.
std::vector<Seen> seen(const std::vector<NodeRow>& rows) {
  std::vector<Seen> result;
  for (const NodeRow& row : rows)
    result.emplace_back(row.mac, row.vlan, row.port, row.current, row.uplink);
  return result;
}

TEST(NodeStore, AHostThatMovedKeepsBothSightingsAndTheUplinkDoesNotClaimIt) {
  test::TempDir dir;
  NodeStore store(dir.path() / NODES_DATABASE_FILE);
  store.open();
  // A store that was just opened has no recorded run.
  EXPECT_FALSE(store.has_collections());
  // A run carries the switch address, its time, sightings as {mac, vlan, port, label, uplink} and
  // {mac, ip} pairs.
  store.record({"127.0.240.1",
                T0,
                {{HOST, 10, "Gi1/0/1", "desk 12", false}, {HOST, 10, "Gi1/0/48", "", true}},
                {{HOST, "127.0.240.10"}}});
  // The second run, fifteen minutes later, sees the host on Gi1/0/2 with a new address, while the
  // uplink row is unchanged.
  store.record({"127.0.240.1",
                T0 + 15min,
                {{HOST, 10, "Gi1/0/2", "desk 14", false}, {HOST, 10, "Gi1/0/48", "", true}},
                {{HOST, "127.0.240.11"}}});

  const auto rows = store.sightings_of({HOST});
  // Current rows come before the old one, and within the current rows the access port comes before
  // the uplink.
  EXPECT_EQ(seen(rows), (std::vector<Seen>{{HOST, 10, "Gi1/0/2", true, false},
                                           {HOST, 10, "Gi1/0/48", true, true},
                                           {HOST, 10, "Gi1/0/1", false, false}}));
  ASSERT_EQ(rows.size(), 3u);
  // The uplink row keeps T0 as first_seen and takes T0 + 900 s as last_seen, because the same
  // sighting in both runs updates one row.
  EXPECT_EQ(rows[1].first_seen, 1'800'000'000);  // the uplink row is one row, seen twice
  EXPECT_EQ(rows[1].last_seen, 1'800'000'900);
  EXPECT_EQ(rows[0].ip, "127.0.240.11");  // the newest address of the MAC
  // Only the sightings of the newest run count as current for the switch.
  EXPECT_EQ(
      seen(store.current_of_switch("127.0.240.1")),
      (std::vector<Seen>{{HOST, 10, "Gi1/0/2", true, false}, {HOST, 10, "Gi1/0/48", true, true}}));
  // on_port also returns the non-current sighting from the first run.
  EXPECT_EQ(seen(store.on_port("127.0.240.1", "Gi1/0/1")),
            (std::vector<Seen>{{HOST, 10, "Gi1/0/1", false, false}}));

  // Every way of asking finds the same host; the access port comes first.
  const OuiVendors vendors("/nonexistent");
  const SwitchNames names = {{"127.0.240.1", {"access-1", {}}}};
  // A dotted MAC, a dashed MAC, the address from the first run and a four-digit fragment must each
  // find all three rows and both addresses.
  for (const std::string query : {"0011.2233.4455", "00-11-22-33-44-55", "127.0.240.10", "2233"}) {
    SCOPED_TRACE(query);
    const auto answer = find_nodes(store, vendors, names, query);
    ASSERT_EQ(answer["nodes"].size(), 3u);
    EXPECT_EQ(answer["nodes"][0]["port"], "Gi1/0/2");
    EXPECT_EQ(answer["nodes"][0]["switch_hostname"], "access-1");
    EXPECT_EQ(answer["ips"].size(), 2u);
  }
  // An address nobody used gives an empty list rather than an error, while text that is neither an
  // address nor MAC digits throws.
  EXPECT_EQ(find_nodes(store, vendors, names, "127.0.240.99")["nodes"].size(), 0u);
  EXPECT_THROW(find_nodes(store, vendors, names, "not a host!"), NodeQueryError);

  const auto lookup = stored_mac_lookup(store, vendors, names, "4455", "4455");
  // Two, not three: the old Gi1/0/1 row is left out.
  ASSERT_EQ(lookup["count"], 2);  // the current sightings only
  EXPECT_EQ(lookup["results"][0]["vlan"], 10);
  EXPECT_EQ(lookup["results"][0]["port"], "Gi1/0/2");
  // The older address still maps to the host, so recording a newer pair does not drop the earlier
  // one.
  EXPECT_EQ(stored_arp_lookup(store, vendors, "127.0.240.10").value()["mac"], HOST);
}

TEST(NodeStore, RetentionAndTheSizeBoundDropTheOldestRows) {
  test::TempDir dir;
  NodeStore store(dir.path() / NODES_DATABASE_FILE);
  store.open();
  // Builds count sightings with distinct MACs taken from the three low bytes of i, all on VLAN 1
  // with port i % 48. For example, i = 5000 gives 02:00:00:00:13:88 on Gi1/0/8.
  const auto many = [](int first, int count) {
    std::vector<Sighting> sightings;
    for (int i = first; i < first + count; ++i) {
      char mac[18];
      std::snprintf(mac, sizeof mac, "02:00:00:%02X:%02X:%02X", (i >> 16) & 255, (i >> 8) & 255,
                    i & 255);
      sightings.push_back({mac, 1, "Gi1/0/" + std::to_string(i % 48), "", false});
    }
    return sightings;
  };
  store.record({"127.0.240.1", T0, many(0, 1000), {{"02:00:00:00:00:01", "127.0.240.20"}}});
  store.record({"127.0.240.2", T0 + 100 * 24h, many(5000, 20'000), {}});
  // 1,000 rows from the first switch plus 20,000 from the second, recorded 100 days later.
  ASSERT_EQ(store.sighting_count(), 21'000);

  // The cut lies ten days after T0, so only the first run is older than it.
  const auto cut =
      std::chrono::duration_cast<std::chrono::seconds>((T0 + 10 * 24h).time_since_epoch()).count();
  // A bound of 2^40 bytes is never reached here, so only age removes rows: the first run's 1,000
  // sightings and its one address pair.
  const PruneResult kept_by_age = store.prune(cut, std::int64_t{1} << 40);
  EXPECT_EQ(kept_by_age.sightings_removed, 1000);
  EXPECT_EQ(kept_by_age.addresses_removed, 1);
  EXPECT_EQ(store.sighting_count(), 20'000);
  EXPECT_FALSE(store.newest_pair_of_address("127.0.240.20"));

  // A third of the current size forces size pruning. The asserts need the file under the bound
  // with some rows kept and some dropped.
  const std::int64_t bound = store.database_bytes() / 3;
  store.prune(cut, bound);
  EXPECT_LE(store.database_bytes(), bound);
  EXPECT_GT(store.sighting_count(), 0);
  EXPECT_LT(store.sighting_count(), 20'000);
}

// Interfaces 1-3, VTP VLANs 1 and 10 (1002 listed too, never to be asked),
// a CDP neighbour at 127.0.237.2 behind interface 3, and one ARP row.
const char* const COLLECTED_SWITCH =
    "1.3.6.1.2.1.1.3.0|67|12345\n"
    "1.3.6.1.2.1.1.5.0|4|access-1\n"
    "1.3.6.1.2.1.2.2.1.2.1|4|GigabitEthernet1/0/1\n"
    "1.3.6.1.2.1.2.2.1.2.2|4|GigabitEthernet1/0/2\n"
    "1.3.6.1.2.1.2.2.1.2.3|4|GigabitEthernet1/0/3\n"
    "1.3.6.1.2.1.4.22.1.2.1.127.0.240.10|4x|001122334455\n"
    "1.3.6.1.4.1.9.9.23.1.2.1.1.4.3.1|4x|7f00ed02\n"
    "1.3.6.1.4.1.9.9.23.1.2.1.1.6.3.1|4|core-sw.example.net\n"
    "1.3.6.1.4.1.9.9.46.1.3.1.1.2.1.1|2|1\n"
    "1.3.6.1.4.1.9.9.46.1.3.1.1.2.1.10|2|1\n"
    "1.3.6.1.4.1.9.9.46.1.3.1.1.2.1.1002|2|1\n"
    "1.3.6.1.4.1.9.9.46.1.3.1.1.3.1.1|2|1\n"
    "1.3.6.1.4.1.9.9.46.1.3.1.1.3.1.10|2|1\n"
    "1.3.6.1.4.1.9.9.46.1.3.1.1.3.1.1002|2|1\n";
// VLAN 1: the host on interface 1, another MAC behind the uplink.
const char* const COLLECTED_VLAN_1 =
    "1.3.6.1.2.1.1.5.0|4|access-1\n"
    "1.3.6.1.2.1.17.1.4.1.2.1|2|1\n"
    "1.3.6.1.2.1.17.1.4.1.2.3|2|3\n"
    "1.3.6.1.2.1.17.4.3.1.2.0.17.34.51.68.85|2|1\n"
    "1.3.6.1.2.1.17.4.3.1.2.0.17.34.51.68.102|2|3\n"
    "1.3.6.1.2.1.17.4.3.1.3.0.17.34.51.68.85|2|3\n"
    "1.3.6.1.2.1.17.4.3.1.3.0.17.34.51.68.102|2|3\n";
// VLAN 10 maps bridge port 1 to interface 2.
const char* const COLLECTED_VLAN_10 =
    "1.3.6.1.2.1.1.5.0|4|access-1\n"
    "1.3.6.1.2.1.17.1.4.1.2.1|2|2\n"
    "1.3.6.1.2.1.17.4.3.1.2.0.17.34.51.68.119|2|1\n"
    "1.3.6.1.2.1.17.4.3.1.3.0.17.34.51.68.119|2|3\n";

// Starts the app logged in with short collector timeouts and one simulated switch. The "public@N"
// community records answer the reads for VLAN N. If VLAN 1002 were read, the MAC on VLAN 10 would
// appear a second time and the expected rows below would not match.
class NodeCollection : public test::LoggedInAppTest {
 protected:
  NodeCollection()
      : LoggedInAppTest([](AppOptions& options) {
          // Half-second client waits let the switch added without a simulator fail quickly instead
          // of holding the run.
          options.node_collector.timeouts = {.client = 0.5, .client_fdb = 0.5, .command = 2};
        }),
        sims({{.address = "127.0.237.1",
               .records = COLLECTED_SWITCH,
               .community_records = {{"public@1", COLLECTED_VLAN_1},
                                     {"public@10", COLLECTED_VLAN_10},
                                     {"public@1002", COLLECTED_VLAN_10}}}}) {}

  // Asks for a run and waits for its end.
  void collect() {
    // 202 means the run was accepted. Status is then polled every 100 ms, up to 300 times, about
    // 30 seconds.
    ASSERT_EQ(browser.post_json("/api/nodes/collect", nlohmann::json::object()).status, 202);
    for (int i = 0; i < 300; ++i) {
      if (!browser.get("/api/nodes/status").json()["running"].get<bool>()) return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "the collection did not end";
  }

  test::SimSwitches sims;
};

TEST_F(NodeCollection, EveryVlanIsCollectedAndTheLookupsAnswerFromTheStore) {
  ASSERT_EQ(browser.post_json("/api/switches", {{"ip", "127.0.237.1"}}).status, 200);
  // The neighbour is another switch of the inventory, so its port is an
  // uplink (though it learnt only one MAC); nothing answers there.
  ASSERT_EQ(browser.post_json("/api/switches", {{"ip", "127.0.237.2"}}).status, 200);
  ASSERT_EQ(browser.post_json("/api/layer2/settings", {{"uplink_mac_threshold", 5}}).status, 200);

  collect();
  const auto status = browser.get("/api/nodes/status").json();
  ASSERT_FALSE(status["last_run"].is_null());
  // Three sightings: the host and the MAC behind interface 3 on VLAN 1, and the MAC on VLAN 10.
  // The one pair comes from the single ARP row, and the switch with no simulator is the only
  // error.
  EXPECT_EQ(status["last_run"]["sightings"], 3);
  EXPECT_EQ(status["last_run"]["ip_pairs"], 1);
  EXPECT_EQ(status["last_run"]["errors"], nlohmann::json::parse(R"([{"switch": "127.0.237.2",
                                         "error": "No SNMP response received before timeout"}])"));

  // Bridge port 1 on VLAN 1 maps to interface 1, so the host's port reads as the first interface
  // description.
  const auto found = browser.get("/api/nodes?q=0011.2233.4455").json();
  ASSERT_EQ(found["nodes"].size(), 1u);
  EXPECT_EQ(found["nodes"][0]["port"], "GigabitEthernet1/0/1");
  EXPECT_EQ(found["nodes"][0]["vlan"], 1);
  EXPECT_EQ(found["nodes"][0]["ip"], "127.0.240.10");
  EXPECT_EQ(found["nodes"][0]["switch_hostname"], "access-1");

  const auto hosts = browser.get("/api/switch/127.0.237.1/nodes").json()["nodes"];
  std::vector<std::tuple<std::string, int, std::string, bool>> rows;
  for (const auto& node : hosts)
    rows.emplace_back(node["mac"], node["vlan"], node["port"], node["uplink"]);
  // The VLAN 10 MAC ends in decimal 119, hex 77, and shows on the second interface because VLAN 10
  // maps bridge port 1 there. The MAC behind interface 3 is an uplink.
  EXPECT_EQ(rows, (decltype(rows){{HOST, 1, "GigabitEthernet1/0/1", false},
                                  {"00:11:22:33:44:77", 10, "GigabitEthernet1/0/2", false},
                                  {"00:11:22:33:44:66", 1, "GigabitEthernet1/0/3", true}}));

  // The answer names the node store as its source, unlike the live read in the next test.
  const auto lookup = browser.post_json("/api/mac_lookup", {{"mac", "00:11:22:33:44:77"}}).json();
  EXPECT_EQ(lookup["source"], "node store");
  ASSERT_EQ(lookup["count"], 1);
  EXPECT_EQ(lookup["results"][0]["vlan"], 10);
  EXPECT_EQ(browser.post_json("/api/arp_lookup", {{"ip", "127.0.240.10"}}).json()["mac"], HOST);
}

TEST_F(NodeCollection, LeftOutVlansAreNotReadAndSettingsAreChecked) {
  ASSERT_EQ(browser.post_json("/api/switches", {{"ip", "127.0.237.1"}}).status, 200);
  const auto saved = browser.post_json("/api/layer2/settings",
                                       {{"left_out_vlans_by_switch", {{"127.0.237.1", {10}}}}});
  ASSERT_EQ(saved.status, 200);
  EXPECT_EQ(saved.json()["left_out_vlans_by_switch"]["127.0.237.1"], nlohmann::json({10}));
  // VLAN 0, a retention of zero days and a key that is no address must each be refused with 400.
  for (const nlohmann::json& bad :
       {nlohmann::json{{"left_out_vlans", {0}}}, nlohmann::json{{"retention_days", 0}},
        nlohmann::json{{"left_out_vlans_by_switch", {{"not an address!", {5}}}}}}) {
    EXPECT_EQ(browser.post_json("/api/layer2/settings", bad).status, 400) << bad.dump();
  }
  collect();
  // That MAC was learnt only on VLAN 10, which is left out, so it is not stored; the VLAN 1 host
  // still is.
  EXPECT_EQ(browser.get("/api/nodes?q=00:11:22:33:44:77").json()["nodes"].size(), 0u);
  EXPECT_EQ(browser.get("/api/nodes?q=" + HOST).json()["nodes"].size(), 1u);
  // A live read asks the switch itself, and leaves VLAN 10 out as well.
  const auto live = browser.post_json("/api/mac_lookup", {{"mac", "0011223344"}, {"live", true}});
  ASSERT_EQ(live.status, 200);
  const nlohmann::json live_answer = live.json();
  std::set<std::string> macs;
  for (const auto& result : live_answer["results"]) macs.insert(result["mac"]);
  // A live answer has no source field; only the two VLAN 1 MACs match the fragment.
  EXPECT_FALSE(live_answer.contains("source"));
  EXPECT_EQ(macs, (std::set<std::string>{HOST, "00:11:22:33:44:66"}));
  EXPECT_EQ(browser.post_json("/api/nodes/collect", nlohmann::json::object()).status, 202);
  // The first request has just started a run, so an immediate second one is refused with 409 while
  // it is still running.
  EXPECT_EQ(browser.post_json("/api/nodes/collect", nlohmann::json::object()).status, 409);
}

}  // namespace
}  // namespace quelmo::layer2
