// Path traces as jobs against simulated switches and a switch that never
// answers. Addresses 127.0.229.x and 127.0.230.x belong to this file.
#include "layer2/trace_jobs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "silent_udp_port.h"
#include "sim_network.h"
#include "sim_switch.h"

namespace quelmo::layer2 {
namespace {

using namespace std::chrono_literals;
using test::SwitchRecords;

const std::string H1_MAC = "00:00:5E:00:53:31";  // 10.2.2.31
const std::string H2_MAC = "00:00:5E:00:53:32";  // 10.2.2.32
const std::vector<test::Port> PORTS = {{1, "GigabitEthernet1/0/1"}, {5, "GigabitEthernet1/0/5"}};

SwitchData inventory_switch(std::string ip, std::string hostname) {
  SwitchData sw;
  sw.ip = std::move(ip);
  sw.hostname = std::move(hostname);
  sw.snmp.credentials.community = "public";
  return sw;
}

// The job's status, polled until it has ended (or the test gives up),
// checking on the way that no more switches are read than are known.
nlohmann::json wait_until_ended(const TraceJobs& jobs, const std::string& id) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    const auto status = jobs.status(id);
    if (!status) {
      ADD_FAILURE() << "job " << id << " is gone";
      return nullptr;
    }
    EXPECT_LE((*status)["switches_read"], (*status)["switches_known"]) << *status;
    if (!(*status)["running"].get<bool>()) return *status;
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "job " << id << " never ended: " << *status;
      return *status;
    }
    std::this_thread::sleep_for(10ms);
  }
}

const TraceOptions QUICK{.readers = {.client = 0.5, .client_fdb = 0.5, .command = 2},
                         .sysname_timeout = 0.3};

TEST(TraceJobs, ProgressCountsEverySwitchAndTheResultIsTheSynchronousTrace) {
  // dist-1 and access-1 are in the inventory; access-1 names edge-1 by CDP.
  SwitchRecords dist{"dist-1",
                     PORTS,
                     {{H1_MAC, 1}, {H2_MAC, 1}},
                     {{1, "access-1.lab", "127.0.229.2", "GigabitEthernet1/0/1"}},
                     {{"10.2.2.31", H1_MAC}, {"10.2.2.32", H2_MAC}}};
  SwitchRecords access{"access-1",
                       PORTS,
                       {{H1_MAC, 5}, {H2_MAC, 1}},
                       {{1, "edge-1.lab", "127.0.229.3", "GigabitEthernet1/0/1"}},
                       {}};
  SwitchRecords edge{"edge-1", PORTS, {{H2_MAC, 5}}, {}, {}};
  ::quelmo::test::SimSwitches sims({{.address = "127.0.229.1", .records = dist.text()},
                                    {.address = "127.0.229.2", .records = access.text()},
                                    {.address = "127.0.229.3", .records = edge.text()}});
  const std::vector<SwitchData> inventory = {inventory_switch("127.0.229.1", "dist-1"),
                                             inventory_switch("127.0.229.2", "access-1")};

  TraceJobs jobs(QUICK);
  const auto id = jobs.start("10.2.2.31", "10.2.2.32", inventory);
  ASSERT_TRUE(id);
  const nlohmann::json status = wait_until_ended(jobs, *id);

  EXPECT_EQ(status["job_id"], *id);
  EXPECT_EQ(status["state"], "done");
  EXPECT_EQ(status["error"], nullptr);
  const nlohmann::json expected = l2_trace("10.2.2.31", "10.2.2.32", inventory, QUICK);
  EXPECT_EQ(status["result"], expected);
  ASSERT_EQ(expected["path"].size(), 3u) << "the network is traced through all three switches";
  // The discovered edge-1 is known and read too.
  EXPECT_EQ(status["switches_known"], 3);
  EXPECT_EQ(status["switches_read"], 3);
  EXPECT_EQ(status["phase"], PHASE_PATH);
}

// The byte form (BER) of the CDP cache table's OID, 1.3.6.1.4.1.9.9.23.1.2.1.1,
// which every request for one of its columns holds.
const std::string CDP_TABLE_OID_BER = "\x2b\x06\x01\x04\x01\x09\x09\x17\x01\x02\x01\x01";

TEST(TraceJobs, ACancelledTraceStartsNoFurtherReadAndAnswersCancelled) {
  // lonely-1 answers (and resolves both hosts); the switch at 127.0.230.9
  // never does, so its neighbour tables take their full time-outs.
  SwitchRecords lonely{
      "lonely-1", PORTS, {{H2_MAC, 5}}, {}, {{"10.2.2.31", H1_MAC}, {"10.2.2.32", H2_MAC}}};
  ::quelmo::test::SimSwitches sims({{.address = "127.0.230.1", .records = lonely.text()}});
  const ::quelmo::test::SilentUdpPort silent("127.0.230.9", 161);
  const std::vector<SwitchData> inventory = {inventory_switch("127.0.230.1", "lonely-1"),
                                             inventory_switch("127.0.230.9", "silent-1")};

  TraceJobs jobs(QUICK);
  const auto id = jobs.start("10.2.2.31", "10.2.2.32", inventory);
  ASSERT_TRUE(id);
  // lonely-1's neighbours are read while the silent switch's CDP walks wait.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    const auto status = *jobs.status(*id);
    if (status["phase"] == PHASE_NEIGHBOURS && status["switches_read"] == 1) break;
    ASSERT_TRUE(status["running"].get<bool>()) << status;
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << status;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(jobs.cancel(*id), TraceJobs::CancelOutcome::cancelling);

  const nlohmann::json status = wait_until_ended(jobs, *id);
  EXPECT_EQ(status["state"], "cancelled");
  EXPECT_EQ(status["result"], nullptr);
  EXPECT_EQ(status["error"], nullptr);
  // Stopped in the neighbour search: no MAC table was asked for.
  EXPECT_EQ(status["phase"], PHASE_NEIGHBOURS);
  EXPECT_EQ(status["switches_known"], 2);
  EXPECT_LT(status["switches_read"], status["switches_known"]);
  // The silent switch was asked for nothing but the CDP columns under way:
  // no LLDP table, no interface or MAC table after the cancel.
  const auto asked = silent.received();
  EXPECT_FALSE(asked.empty());
  for (const std::string& datagram : asked) {
    EXPECT_NE(datagram.find(CDP_TABLE_OID_BER), std::string::npos);
  }
  // Cancelling again changes nothing.
  EXPECT_EQ(jobs.cancel(*id), TraceJobs::CancelOutcome::ended);
  EXPECT_EQ(jobs.status(*id)->at("state"), "cancelled");
}

TEST(TraceJobs, OnlyABoundedNumberRunAtOnce) {
  const ::quelmo::test::SilentUdpPort silent("127.0.230.19", 161);
  const std::vector<SwitchData> inventory = {inventory_switch("127.0.230.19", "silent-2")};
  TraceJobs jobs(QUICK);
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < TraceJobs::MAX_RUNNING; ++i) {
    const auto id = jobs.start("10.2.2.31", "10.2.2.32", inventory);
    ASSERT_TRUE(id) << i;
    ids.push_back(*id);
  }
  EXPECT_FALSE(jobs.start("10.2.2.31", "10.2.2.32", inventory)) << "one more than the bound";
  EXPECT_EQ(jobs.cancel("ffffffff"), TraceJobs::CancelOutcome::unknown);
  EXPECT_FALSE(jobs.status("ffffffff"));

  // A cancelled trace frees its place once it has ended.
  EXPECT_EQ(jobs.cancel(ids.front()), TraceJobs::CancelOutcome::cancelling);
  EXPECT_EQ(wait_until_ended(jobs, ids.front())["state"], "cancelled");
  EXPECT_TRUE(jobs.start("10.2.2.31", "10.2.2.32", inventory));
  // The jobs still running end with `jobs`: cancelled and waited for.
}

}  // namespace
}  // namespace quelmo::layer2
