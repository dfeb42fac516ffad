#include "layer2/topology.h"

#include <gtest/gtest.h>

#include "layer2/shortport.h"
#include "sim_switch.h"
#include "test_app.h"

namespace quelmo::layer2 {
namespace {

using Inventory = std::vector<std::shared_ptr<const SwitchData>>;

std::shared_ptr<const SwitchData> polled(std::string ip, std::string hostname,
                                         std::string status = "ok") {
  auto sw = std::make_shared<SwitchData>();
  sw->ip = std::move(ip);
  sw->hostname = std::move(hostname);
  sw->poll_status = std::move(status);
  return sw;
}

InterfaceMap ports(std::initializer_list<std::pair<std::string, std::string>> names) {
  InterfaceMap map;
  for (const auto& [index, name] : names) map[index].descr = name;
  return map;
}

// A link as "from_ip from_port > to_ip to_port protocol".
std::vector<std::string> link_lines(const nlohmann::json& graph) {
  std::vector<std::string> lines;
  for (const auto& link : graph["links"]) {
    lines.push_back(link["from_ip"].get<std::string>() + " " +
                    link["from_port"].get<std::string>() + " > " +
                    link["to_ip"].get<std::string>() + " " + link["to_port"].get<std::string>() +
                    " " + link["protocol"].get<std::string>());
  }
  return lines;
}

// A cable is one link, whichever end reports it; two cables between the
// same switches are two links.
TEST(TopologyRules, ACableSeenFromBothEndsIsOneLink) {
  const Inventory inventory = {polled("10.0.0.1", "A"), polled("10.0.0.2", "B")};
  std::vector<NeighbourReport> reports(2);
  reports[0].cdp_device_ids = {{".1.3.6.1.4.1.9.9.23.1.2.1.1.6.5.1", "\"B\""},
                               {".1.3.6.1.4.1.9.9.23.1.2.1.1.6.6.1", "\"B\""}};
  reports[0].cdp_addresses = {{".1.3.6.1.4.1.9.9.23.1.2.1.1.4.5.1", "0A 00 00 02"},
                              {".1.3.6.1.4.1.9.9.23.1.2.1.1.4.6.1", "0A 00 00 02"}};
  reports[0].cdp_ports = {{".1.3.6.1.4.1.9.9.23.1.2.1.1.7.5.1", "\"GigabitEthernet1/0/24\""},
                          {".1.3.6.1.4.1.9.9.23.1.2.1.1.7.6.1", "\"GigabitEthernet1/0/23\""}};
  reports[0].interfaces = ports({{"5", "GigabitEthernet1/0/1"}, {"6", "GigabitEthernet1/0/2"}});
  // B's CDP names both cables back; its LLDP names the first once more in
  // short form.
  reports[1].cdp_device_ids = {{".1.3.6.1.4.1.9.9.23.1.2.1.1.6.9.1", "\"A\""},
                               {".1.3.6.1.4.1.9.9.23.1.2.1.1.6.8.1", "\"A\""}};
  reports[1].cdp_addresses = {{".1.3.6.1.4.1.9.9.23.1.2.1.1.4.9.1", "\"10.0.0.1\""},
                              {".1.3.6.1.4.1.9.9.23.1.2.1.1.4.8.1", "\"10.0.0.1\""}};
  reports[1].cdp_ports = {{".1.3.6.1.4.1.9.9.23.1.2.1.1.7.9.1", "\"GigabitEthernet1/0/1\""},
                          {".1.3.6.1.4.1.9.9.23.1.2.1.1.7.8.1", "\"GigabitEthernet1/0/2\""}};
  reports[1].lldp_names = {{".1.0.8802.1.1.2.1.4.1.1.9.0.9.1", "\"A\""}};
  reports[1].lldp_ports = {{".1.0.8802.1.1.2.1.4.1.1.7.0.9.1", "\"Gi1/0/1\""}};
  reports[1].interfaces = ports({{"9", "GigabitEthernet1/0/24"}, {"8", "GigabitEthernet1/0/23"}});
  const auto graph = build_topology(inventory, reports);
  EXPECT_EQ(link_lines(graph),
            (std::vector<std::string>{
                "10.0.0.1 GigabitEthernet1/0/1 > 10.0.0.2 GigabitEthernet1/0/24 CDP",
                "10.0.0.1 GigabitEthernet1/0/2 > 10.0.0.2 GigabitEthernet1/0/23 CDP"}));
  EXPECT_EQ(graph["link_count"], 2);

  // A report from B that names another port of A is another cable.
  reports[1].cdp_ports[1].second = "\"GigabitEthernet1/0/3\"";
  EXPECT_EQ(build_topology(inventory, reports)["link_count"], 3);
}

TEST(TopologyRules, AnUnknownFarPortIsTheSameCable) {
  const Inventory inventory = {polled("10.0.0.1", "A"), polled("10.0.0.2", "B")};
  std::vector<NeighbourReport> reports(2);
  reports[0].cdp_device_ids = {{".1.3.6.1.4.1.9.9.23.1.2.1.1.6.5.1", "\"B\""}};
  reports[0].cdp_addresses = {{".1.3.6.1.4.1.9.9.23.1.2.1.1.4.5.1", "0A 00 00 02"}};
  reports[0].cdp_ports = {{".1.3.6.1.4.1.9.9.23.1.2.1.1.7.5.1", "\"GigabitEthernet1/0/24\""}};
  reports[0].interfaces = ports({{"5", "GigabitEthernet1/0/1"}});
  reports[1].cdp_device_ids = {{".1.3.6.1.4.1.9.9.23.1.2.1.1.6.9.1", "\"A\""}};
  reports[1].cdp_addresses = {{".1.3.6.1.4.1.9.9.23.1.2.1.1.4.9.1", "\"10.0.0.1\""}};
  reports[1].interfaces = ports({{"9", "GigabitEthernet1/0/24"}});
  auto graph = build_topology(inventory, reports);
  // B does not say which port of A: the cable A reported.
  EXPECT_EQ(link_lines(graph),
            (std::vector<std::string>{
                "10.0.0.1 GigabitEthernet1/0/1 > 10.0.0.2 GigabitEthernet1/0/24 CDP"}));
  EXPECT_EQ(graph["link_count"], 1);
  EXPECT_EQ(graph["links"][0]["from_host"], "A");
  EXPECT_EQ(graph["links"][0]["to_host"], "B");

  // The same port name at both ends: only the earlier switch's link stays.
  reports[1].interfaces = ports({{"9", "GigabitEthernet1/0/1"}});
  graph = build_topology(inventory, reports);
  EXPECT_EQ(link_lines(graph), (std::vector<std::string>{"10.0.0.1 GigabitEthernet1/0/1 > "
                                                         "10.0.0.2 GigabitEthernet1/0/24 CDP"}));
}

TEST(TopologyRules, NamesMatchByShortNameAndSubstringInInventoryOrder) {
  const Inventory inventory = {polled("10.0.0.1", "core"), polled("10.0.0.10", "sw10"),
                               polled("10.0.0.11", "SW1")};
  std::vector<NeighbourReport> reports(3);
  // No usable address (outside the inventory): matched by name. "sw1"
  // occurs in "sw10", which comes first in the inventory.
  reports[0].cdp_device_ids = {{".1.3.6.1.4.1.9.9.23.1.2.1.1.6.1.1", "\"sw1.lab.example\""}};
  reports[0].cdp_addresses = {{".1.3.6.1.4.1.9.9.23.1.2.1.1.4.1.1", "C0 A8 00 01"}};
  // Reported by sw10 itself: sw10 is skipped, SW1 matches by short name.
  reports[1].cdp_device_ids = {{".1.3.6.1.4.1.9.9.23.1.2.1.1.6.2.1", "\"sw1.lab.example\""},
                               {".1.3.6.1.4.1.9.9.23.1.2.1.1.6.3.1", "\".nothing\""},
                               {".1.3.6.1.4.1.9.9.23.1.2.1.1.6.4.1", "\"phone-77\""}};
  const auto graph = build_topology(inventory, reports);
  EXPECT_EQ(link_lines(graph), (std::vector<std::string>{"10.0.0.1 Port 1 > 10.0.0.10  CDP",
                                                         "10.0.0.10 Port 2 > 10.0.0.11  CDP"}));
}

TEST(TopologyRules, LldpLinksNeedAPortRowAndDoNotRepeatCdpLinks) {
  const Inventory inventory = {polled("10.0.0.1", "dist-1"), polled("10.0.0.2", "acc-1"),
                               polled("10.0.0.3", "acc-1b")};
  std::vector<NeighbourReport> reports(3);
  NeighbourReport& dist = reports[0];
  dist.interfaces = ports({{"7", "Gi1/0/7"}, {"8", "Gi1/0/8"}});
  dist.cdp_device_ids = {{".1.3.6.1.4.1.9.9.23.1.2.1.1.6.7.1", "\"acc-1b\""}};
  dist.cdp_addresses = {{".1.3.6.1.4.1.9.9.23.1.2.1.1.4.7.1", "0A 00 00 03"}};
  // LLDP on the CDP port gives no second link to acc-1b. "acc-1b" also
  // names "acc-1" (its host name occurs in the system name): one row gives
  // a link to each. A name without a port row gives none.
  dist.lldp_names = {{".1.0.8802.1.1.2.1.4.1.1.9.0.7.1", "\"acc-1b\""},
                     {".1.0.8802.1.1.2.1.4.1.1.9.0.8.1", "\"acc-1b\""},
                     {".1.0.8802.1.1.2.1.4.1.1.9.0.9.1", "\"acc-1\""}};
  dist.lldp_ports = {{".1.0.8802.1.1.2.1.4.1.1.7.0.7.1", "\"Gi0/1\""},
                     {".1.0.8802.1.1.2.1.4.1.1.7.0.8.1", "\"Gi0/2\""},
                     {".1.0.8802.1.1.2.1.4.1.1.7.0.8.2", "\"Gi0/3\""}};
  const auto graph = build_topology(inventory, reports);
  EXPECT_EQ(
      link_lines(graph),
      (std::vector<std::string>{
          "10.0.0.1 Gi1/0/7 > 10.0.0.3  CDP", "10.0.0.1 Gi1/0/7 > 10.0.0.2 Gi0/1 LLDP",
          "10.0.0.1 Gi1/0/8 > 10.0.0.2 Gi0/2 LLDP", "10.0.0.1 Gi1/0/8 > 10.0.0.3 Gi0/2 LLDP"}));
}

TEST(TopologyRules, NodesCarryTheirPolledState) {
  auto never_polled = std::make_shared<SwitchData>();
  never_polled->ip = "10.0.0.9";
  auto failed = std::make_shared<SwitchData>(*polled("10.0.0.8", "", "timeout"));
  auto good = std::make_shared<SwitchData>(*polled("10.0.0.7", "core", "ok"));
  good->location = "Room 1";
  good->description = "Cisco IOS";
  good->cpu_5min = 12;
  good->cpu_source = SOURCE_CISCO_PROCESS;
  good->mem_pct = 40.5;
  const auto graph = build_topology({good, failed, never_polled}, std::vector<NeighbourReport>(3));
  EXPECT_EQ(graph["nodes"][0], (nlohmann::json{{"ip", "10.0.0.7"},
                                               {"hostname", "core"},
                                               {"location", "Room 1"},
                                               {"model", "Cisco IOS"},
                                               {"status", "ok"},
                                               {"cpu", 12},
                                               {"mem_pct", 40.5},
                                               {"cpu_source", "CISCO-PROCESS-MIB"},
                                               {"mem_source", nullptr}}));
  // The chassis model, once read, names the node rather than sysDescr.
  good->hardware.model = "WS-C3850-24T";
  EXPECT_EQ(build_topology({good}, std::vector<NeighbourReport>(1))["nodes"][0]["model"],
            "WS-C3850-24T");
  EXPECT_EQ(graph["nodes"][1]["hostname"], "10.0.0.8");
  EXPECT_EQ(graph["nodes"][1]["status"], "timeout");
  EXPECT_EQ(graph["nodes"][2]["hostname"], "Unknown");
  EXPECT_EQ(graph["nodes"][2]["status"], "unknown");
  EXPECT_EQ(graph["switch_count"], 3);
  EXPECT_EQ(graph["link_count"], 0);
}

TEST(TopologyRules, CdpAddressFormsOfTheCommand) {
  const struct {
    const char* value;
    std::optional<std::string> address;
  } cases[] = {
      {"0A 00 00 01", "10.0.0.1"},
      {"\"0A 00 00 01 \"", "10.0.0.1"},
      {"Hex-STRING: 0A 00 00 01", "10.0.0.1"},
      {"0x0a000001", "10.0.0.1"},
      {"0a:00:00:01", "10.0.0.1"},
      // Eight characters, yet dotted decimal rather than hex.
      {"\"10.0.0.1\"", "10.0.0.1"},
      {"STRING: 10.0.0.1", "10.0.0.1"},
      {"0A 00 00", std::nullopt},
      {"ZZ 00 00 01", std::nullopt},
      {"\"router\"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cdp_neighbour_address(c.value), c.address) << c.value;
}

TEST(Shortport, ShortensInterfaceNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"GigabitEthernet1/0/1", "G1/0/1"},
      {"TenGigabitEthernet1/1", "T1/1"},
      {"FastEthernet0/5", "F0/5"},
      {"Gi1/0/2", "G1/0/2"},
      {"fa0/3", "F0/3"},
      {"Port 7", "Port 7"},
      {"gigabitethernet2/0/3", "G2/0/3"},
      {"", ""},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(shortport(name), expected) << name;
}

// Three switches on simulated agents (tests/sim/layer2-sw*.snmprec) that
// name each other by binary and text address, by name, and by LLDP, with a
// fourth inventory switch that never answers.
TEST(TopologyRead, ReadsTheSimulatedNetwork) {
  test::SimSwitches sims({{"127.0.61.1", "tests/sim/layer2-sw1.snmprec"},
                          {"127.0.61.2", "tests/sim/layer2-sw2.snmprec"},
                          {"127.0.61.3", "tests/sim/layer2-sw3.snmprec"}});
  const Inventory inventory = {
      polled("127.0.61.1", "sw1.lab.example"), polled("127.0.61.2", "sw2.lab.example"),
      polled("127.0.61.9", "silent", "timeout"), polled("127.0.61.3", "sw3")};
  const TopologyOptions options{.walk_timeout = 0.3, .interfaces = {.client = 0.3}};
  const TopologyAnswer answer = network_topology(inventory, options);
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(link_lines(answer.body),
            (std::vector<std::string>{
                "127.0.61.1 GigabitEthernet1/0/1 > 127.0.61.2 GigabitEthernet1/0/24 CDP",
                // sw2's rows in walk order: interface 10102 before 10124,
                // whose cable sw1 reported already.
                "127.0.61.2 GigabitEthernet1/0/2 > 127.0.61.3 TenGigabitEthernet1/1/1 CDP",
                "127.0.61.3 GigabitEthernet1/0/24 > 127.0.61.2 GigabitEthernet1/0/2 CDP",
                "127.0.61.3 GigabitEthernet1/0/1 > 127.0.61.1 Gi1/0/1 LLDP"}));
  EXPECT_EQ(answer.body["switch_count"], 4);
  // Reading the switches together gives the graph a one-by-one read gives.
  EXPECT_EQ(network_topology(
                inventory, {.walk_timeout = 0.3, .interfaces = {.client = 0.3}, .max_parallel = 1})
                .body,
            answer.body);
}

TEST(TopologyRead, EmptyInventoryIsNotFound) {
  const TopologyAnswer answer = network_topology({});
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.body, (nlohmann::json{{"error", "No switches configured"}}));
}

}  // namespace
}  // namespace quelmo::layer2
