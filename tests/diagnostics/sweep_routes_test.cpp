// Ping sweeps and SNMP discovery through the routes of a whole App, on the
// test's own network: 127.0.91.6 to .15 and .128 up are silent, every other 127.x answers
// ping, and simulated switches answer SNMP.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "isolated_network.h"
#include "poller/snmp_profiles.h"
#include "poller/switch_monitor.h"
#include "silent_udp_port.h"
#include "sim_switch.h"
#include "test_app.h"

namespace quelmo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Every test runs against a logged-in App whose name wait is cut to one second.
class SweepRoutes : public test::LoggedInAppTest {
 protected:
  SweepRoutes()
      : LoggedInAppTest([](AppOptions& options) { options.diagnostics.name_wait = 1s; }) {}

  // Follows a job until it has finished; its last status.
  json follow(const std::string& kind, const std::string& id) {
    // Polls every 50 ms for up to 600 rounds, about 30 s. It returns the first status whose
    // "running" is false. On giving up, it records a failure and returns the last status seen.
    json status;
    for (int i = 0; i < 600; ++i) {
      const auto answer = browser.get("/api/" + kind + "/" + id);
      EXPECT_EQ(answer.status, 200) << answer.body;
      status = answer.json();
      if (!status["running"].get<bool>()) return status;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << kind << " job " << id << " never finished";
    return status;
  }
};

// Collects the "ip" of each entry, in order, so address lists compare in one step.
std::vector<std::string> ips_of(const json& list) {
  std::vector<std::string> ips;
  for (const auto& entry : list) ips.push_back(entry["ip"]);
  return ips;
}

TEST_F(SweepRoutes, SweepTellsAnsweringFromSilentHostsInAddressOrder) {
  // 127.0.91.1 to .5 answer; .6 to .14 are silent.
  const auto answer = browser.post_json(
      "/api/ping_sweep", {{"network", "127.0.91.3"}, {"prefix", 28}, {"resolve_vendor", true}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json body = answer.json();
  EXPECT_EQ(body["total"], 14);
  EXPECT_EQ(body["alive"], 5);
  const auto& results = body["results"];
  ASSERT_EQ(results.size(), 14u);
  for (int i = 0; i < 14; ++i) {
    const json& entry = results[i];
    EXPECT_EQ(entry["ip"], "127.0.91." + std::to_string(1 + i));
    const bool alive = i < 5;
    EXPECT_EQ(entry["alive"], alive) << entry.dump();
    // Silent hosts carry no number as rtt_ms. The vendor is "Unknown" for answering hosts and
    // empty for silent ones.
    EXPECT_EQ(entry["rtt_ms"].is_number(), alive) << entry.dump();
    EXPECT_EQ(entry["vendor"], alive ? "Unknown" : "") << entry.dump();
    // Only the hosts file knows a name; the name server is refused.
    EXPECT_EQ(entry["hostname"], i == 0 ? "edge-sw1.lab" : "") << entry.dump();
  }
}

TEST_F(SweepRoutes, SweepJobFillsInAndMatchesTheDirectAnswer) {
  const auto started =
      browser.post_json("/api/ping_sweep/start", {{"network", "127.0.91.6"}, {"prefix", "30"}});
  ASSERT_EQ(started.status, 200) << started.body;
  const json job = started.json();
  EXPECT_EQ(job["network"], "127.0.91.6/30");
  EXPECT_EQ(job["total"], 2);
  const json status = follow("ping_sweep", job["job_id"]);
  EXPECT_EQ(status["done"], 2);
  EXPECT_EQ(status["alive"], 1);
  EXPECT_EQ(ips_of(status["results"]), (std::vector<std::string>{"127.0.91.5", "127.0.91.6"}));
  EXPECT_EQ(status["results"][0]["hostname"], "");  // names only when asked for
  // An id that no job has is 404.
  EXPECT_EQ(browser.get("/api/ping_sweep/0000abcd").status, 404);
}

// A /31 keeps both of its addresses, and a /32 keeps only its one address. Neither has a network
// or broadcast address left out.
TEST_F(SweepRoutes, SweepOfAPairAndOfOneAddress) {
  const auto pair =
      browser.post_json("/api/ping_sweep", {{"network", "127.0.0.5"}, {"prefix", 31}}).json();
  EXPECT_EQ(ips_of(pair["results"]), (std::vector<std::string>{"127.0.0.4", "127.0.0.5"}));
  EXPECT_EQ(pair["alive"], 2);
  const auto one =
      browser.post_json("/api/ping_sweep", {{"network", "127.0.0.9"}, {"prefix", 32}}).json();
  EXPECT_EQ(ips_of(one["results"]), (std::vector<std::string>{"127.0.0.9"}));
}

TEST_F(SweepRoutes, UnreadableNetworksAreRefused) {
  // An empty or unreadable address, a missing network, prefix 33, a non-numeric prefix, and a
  // prefix written into the network field are each refused. Both the direct route and the job
  // route must answer 400 with the same body.
  for (const json& body :
       {json{{"network", ""}}, json{{"network", "abc"}}, json::object(),
        json{{"network", "127.0.0.0"}, {"prefix", 33}},
        json{{"network", "127.0.0.0"}, {"prefix", "x"}}, json{{"network", "127.0.0.0/24"}}}) {
    for (const char* path : {"/api/ping_sweep", "/api/ping_sweep/start"}) {
      const auto answer = browser.post_json(path, body);
      EXPECT_EQ(answer.status, 400) << path << " " << body.dump();
      EXPECT_EQ(answer.body, R"({"error":"Invalid network"})") << path << " " << body.dump();
    }
  }
}

// A name server that never answers: each lookup would take seconds, but
// the sweep waits for names only a short while after its last probe.
TEST_F(SweepRoutes, NamesWaitOnlyUntilTheDeadline) {
  // Lookups not found in the hosts file go to a name server that never answers.
  test::SilentUdpPort name_server("127.0.0.155", 53);
  test::use_name_server("127.0.0.155", 4, 1);
  const auto started = std::chrono::steady_clock::now();
  const auto answer = browser.post_json(
      "/api/ping_sweep", {{"network", "127.0.0.0"}, {"prefix", 29}, {"resolve_vendor", true}});
  const auto took = std::chrono::steady_clock::now() - started;
  test::use_name_server(test::NO_NAME_SERVER);
  name_server.close();
  ASSERT_EQ(answer.status, 200);
  const json body = answer.json();
  EXPECT_EQ(body["alive"], 6);
  EXPECT_EQ(body["results"][0]["hostname"], "localhost");  // from the hosts file, at once
  for (int i = 1; i < 6; ++i)
    EXPECT_EQ(body["results"][i]["hostname"], "") << body["results"][i].dump();
  // Well before a single lookup (4 s) could have ended.
  EXPECT_LT(took, 3500ms);
}

TEST_F(SweepRoutes, TooManyJobsAtOnceAreRefused) {
  // Each job waits a second for every silent host, 50 probes at a time.
  for (int i = 0; i < 8; ++i) {
    const auto answer =
        browser.post_json("/api/ping_sweep/start", {{"network", "127.0.91.128"}, {"prefix", 25}});
    ASSERT_EQ(answer.status, 200) << i << answer.body;
  }
  // The ninth job is a discovery, not a sweep, and it is still refused. Sweeps and discoveries
  // count against the same limit of eight.
  const auto refused =
      browser.post_json("/api/discover/start", {{"network", "127.0.91.128"}, {"prefix", 25}});
  EXPECT_EQ(refused.status, 429);
  EXPECT_NE(refused.json()["error"].get<std::string>().find("at most 8"), std::string::npos);
}

class DiscoveryRoutes : public SweepRoutes {
 protected:
  DiscoveryRoutes()
      : sims({{.address = "127.0.94.1", .records = "1.3.6.1.2.1.1.5.0|4|dist-1\n"},
              {.address = "127.0.94.2",
               .records = "1.3.6.1.2.1.1.5.0|4|dist-2\n",
               .community = "s3cret"}}) {
    // Monitored and switched off: no agent at this address.
    server.app().monitor.add_switch("127.0.94.5", SwitchSnmp::v2c("public"));
  }
  test::SimSwitches sims;
};

TEST_F(DiscoveryRoutes, FindsAgentsOfTheCommunityAndMarksMonitoredOnes) {
  // The /29 around .3 covers .1 to .6. Only .1 answers "public". The agent at .2 stays silent to
  // that community. .5 is listed as already added even though nothing answers there.
  const auto answer =
      browser.post_json("/api/discover", {{"network", "127.0.94.3"}, {"prefix", 29}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json(),
            (json{{"network", "127.0.94.3/29"},
                  {"found",
                   {{{"ip", "127.0.94.1"}, {"status", "found"}, {"community", "public"}},
                    {{"ip", "127.0.94.5"}, {"status", "already_added"}}}}}));

  // A three-part "subnet" is read as its .0 network. Six hosts are probed, and only .2 answers
  // "s3cret". .5 is marked as already added here too.
  const auto started = browser.post_json(
      "/api/discover/start", {{"subnet", "127.0.94"}, {"community", "s3cret"}, {"prefix", 29}});
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.json()["network"], "127.0.94.0/29");
  const json status = follow("discover", started.json()["job_id"]);
  EXPECT_EQ(status["done"], 6);
  EXPECT_EQ(status["found"],
            (json{{{"ip", "127.0.94.2"}, {"status", "found"}, {"community", "s3cret"}},
                  {{"ip", "127.0.94.5"}, {"status", "already_added"}}}));
  // A discovery job id is found under /api/discover but not under /api/ping_sweep.
  EXPECT_EQ(browser.get("/api/discover/" + status["job_id"].get<std::string>()).status, 200);
  EXPECT_EQ(browser.get("/api/ping_sweep/" + status["job_id"].get<std::string>()).status, 404);
}

TEST_F(DiscoveryRoutes, RequestsAreReadStrictly) {
  // Both discovery routes need a JSON content type; the same body sent as text/plain is 415.
  EXPECT_EQ(browser.post_raw("/api/discover", R"({"network":"127.0.94.0"})", "text/plain").status,
            415);
  EXPECT_EQ(browser.post_raw("/api/discover/add", R"({"ip":"127.0.94.1"})", "text/plain").status,
            415);
  // A full address given as "subnet", and a prefix far out of range, are refused like an
  // unreadable address. The message here is "Invalid network address", unlike the sweep's "Invalid
  // network".
  for (const json& body : {json{{"network", "abc"}}, json{{"subnet", "127.0.94.0"}},
                           json{{"network", "127.0.94.0"}, {"prefix", 2.5e10}}}) {
    const auto answer = browser.post_json("/api/discover", body);
    EXPECT_EQ(answer.status, 400) << body.dump();
    EXPECT_EQ(answer.body, R"({"error":"Invalid network address"})") << body.dump();
  }
  // A blank ip is trimmed to nothing and reported as missing. An option-like one is reported as
  // invalid.
  EXPECT_EQ(browser.post_json("/api/discover/add", {{"ip", " "}}).body,
            R"({"error":"IP required"})");
  EXPECT_EQ(browser.post_json("/api/discover/add", {{"ip", "-x"}}).body,
            R"({"error":"Invalid IP address"})");
}

TEST_F(DiscoveryRoutes, AddMonitorsTheSwitchSavesItAndPollsIt) {
  // The ip and the community are both trimmed before use.
  const auto answer =
      browser.post_json("/api/discover/add", {{"ip", " 127.0.94.2 "}, {"community", " s3cret "}});
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.json(), (json{{"status", "added"}, {"ip", "127.0.94.2"}}));
  std::string hostname;
  // Polls every 20 ms for up to 250 rounds, about 5 s, until the monitor has read the switch's
  // name.
  for (int i = 0; i < 250 && hostname != "dist-2"; ++i) {
    std::this_thread::sleep_for(20ms);
    if (auto sw = server.app().monitor.get_switch("127.0.94.2")) hostname = sw->hostname;
  }
  EXPECT_EQ(hostname, "dist-2");  // polled with the community it was found with
  // The saved inventory must hold the switch together with the community it was added with.
  std::ifstream saved(home.path() / "Quelmo" / "switches.json");
  const json inventory = json::parse(saved);
  bool listed = false;
  for (const auto& sw : inventory["switches"])
    listed |= sw["ip"] == "127.0.94.2" && sw["community"] == "s3cret";
  EXPECT_TRUE(listed) << inventory.dump();
}

// A switch that answers the v3 user "noc-ro", and two profiles: a retired
// v2c community first, then that user.
class ProfileDiscoveryRoutes : public SweepRoutes {
 protected:
  // Pass phrases the simulated agent expects for its v3 user. The profile below must carry the
  // same ones.
  static constexpr const char* AUTH = "auth-phrase-227";
  static constexpr const char* PRIV = "priv-phrase-227";
  ProfileDiscoveryRoutes()
      : sims({{.address = "127.0.227.1", .records = "1.3.6.1.2.1.1.5.0|4|dist-v3\n"}},
             {.v3_users = {{.name = "noc-ro",
                            .auth_protocol = "SHA256",
                            .auth_key = AUTH,
                            .priv_protocol = "AES128",
                            .priv_key = PRIV}}}) {
    // A v2c profile whose community no agent here serves.
    server.app().snmp_profiles.put({"retired", SnmpCredentials::v2c("retired-ro")});
    SnmpCredentials v3;
    v3.version = SnmpVersion::v3;
    v3.user = "noc-ro";
    v3.level = SnmpSecurityLevel::auth_priv;
    v3.auth_protocol = SnmpAuthProtocol::sha256;
    v3.auth_pass_phrase = AUTH;
    v3.priv_protocol = SnmpPrivProtocol::aes128;
    v3.priv_pass_phrase = PRIV;
    v3.context = "public";  // the simulator picks its data by the context name
    server.app().snmp_profiles.put({"campus-v3", v3});
  }
  test::SimSwitches sims;
};

TEST_F(ProfileDiscoveryRoutes, TriesEachProfileInTurnAndNamesTheOneThatAnswered) {
  // Results name the profile that answered instead of giving a community.
  const json found = {{{"ip", "127.0.227.1"}, {"status", "found"}, {"profile", "campus-v3"}}};
  // Profiles are tried in the order given. "retired" gets no answer, then "campus-v3" does.
  const auto answer = browser.post_json(
      "/api/discover",
      {{"network", "127.0.227.0"}, {"prefix", 30}, {"profiles", {"retired", "campus-v3"}}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json()["found"], found);
  // Neither pass phrase nor the retired community may appear anywhere in the response body.
  for (const char* secret : {AUTH, PRIV, "retired-ro"})
    EXPECT_EQ(answer.body.find(secret), std::string::npos) << secret;

  // One profile, as a job.
  const auto started =
      browser.post_json("/api/discover/start",
                        {{"network", "127.0.227.0"}, {"prefix", 30}, {"profile", "campus-v3"}});
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(follow("discover", started.json()["job_id"])["found"], found);
  // The retired community alone finds nothing.
  EXPECT_EQ(browser
                .post_json("/api/discover",
                           {{"network", "127.0.227.1"}, {"prefix", 32}, {"profile", "retired"}})
                .json()["found"],
            json::array());

  // One unknown name is enough to refuse the request, whether it sits in a list or stands alone. A
  // "profiles" value that is a string, not a list, is also 400.
  for (const json& body : {json{{"network", "127.0.227.0"}, {"profiles", {"campus-v3", "nope"}}},
                           json{{"network", "127.0.227.0"}, {"profile", "nope"}}}) {
    const auto refused = browser.post_json("/api/discover", body);
    EXPECT_EQ(refused.status, 400) << body.dump();
    EXPECT_EQ(refused.body, R"({"error":"Unknown SNMP profile \"nope\""})") << body.dump();
  }
  EXPECT_EQ(
      browser.post_json("/api/discover", {{"network", "127.0.227.0"}, {"profiles", "x"}}).status,
      400);
}

TEST_F(ProfileDiscoveryRoutes, AddNamesTheProfileAndPollsWithIt) {
  // An unknown profile is refused before anything is added to the monitor.
  EXPECT_EQ(
      browser.post_json("/api/discover/add", {{"ip", "127.0.227.1"}, {"profile", "nope"}}).body,
      R"({"error":"Unknown SNMP profile \"nope\""})");
  EXPECT_EQ(server.app().monitor.get_switch("127.0.227.1"), nullptr);

  const auto answer =
      browser.post_json("/api/discover/add", {{"ip", "127.0.227.1"}, {"profile", "campus-v3"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  std::string hostname;
  for (int i = 0; i < 250 && hostname != "dist-v3"; ++i) {
    std::this_thread::sleep_for(20ms);
    if (auto sw = server.app().monitor.get_switch("127.0.227.1")) hostname = sw->hostname;
  }
  EXPECT_EQ(hostname, "dist-v3");  // polled over v3 with the profile's user
  EXPECT_EQ(server.app().monitor.get_switch("127.0.227.1")->snmp.profile, "campus-v3");
  std::ifstream saved(home.path() / "Quelmo" / "switches.json");
  // The saved entry names the profile and carries no credentials of its own.
  EXPECT_EQ(json::parse(saved)["switches"],
            (json{{{"ip", "127.0.227.1"}, {"profile", "campus-v3"}}}));
}

// A browser that never logged in gets 401 from each route. The refused add must leave the monitor
// without the switch.
TEST_F(DiscoveryRoutes, EveryRouteNeedsALogin) {
  test::Browser anonymous(server.port());
  EXPECT_EQ(
      anonymous.post_json("/api/ping_sweep", {{"network", "127.0.0.1"}, {"prefix", 32}}).status,
      401);
  EXPECT_EQ(anonymous.post_json("/api/ping_sweep/start", {{"network", "127.0.0.1"}}).status, 401);
  EXPECT_EQ(anonymous.get("/api/ping_sweep/0000abcd").status, 401);
  EXPECT_EQ(anonymous.post_json("/api/discover", {{"network", "127.0.94.0"}}).status, 401);
  EXPECT_EQ(anonymous.post_json("/api/discover/add", {{"ip", "127.0.94.1"}}).status, 401);
  EXPECT_EQ(anonymous.post_json("/api/traceroute", {{"destination", "127.0.0.1"}}).status, 401);
  EXPECT_EQ(anonymous.post_json("/api/pingplot/start", {{"destination", "127.0.0.1"}}).status, 401);
  EXPECT_EQ(anonymous.get("/api/pingplot/history").status, 401);
  EXPECT_EQ(anonymous.get("/api/iperf_info").status, 401);
  EXPECT_EQ(anonymous.post_json("/api/iperf_run", {{"server", "127.0.0.1"}}).status, 401);
  EXPECT_EQ(server.app().monitor.get_switch("127.0.94.1"), nullptr);
}

}  // namespace
}  // namespace quelmo
