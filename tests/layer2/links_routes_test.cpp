// The topology, draw.io and saved web links routes against a whole App.
#include <gtest/gtest.h>

#include <pugixml.hpp>
#include <set>
#include <thread>

#include "common/json_file.h"
#include "layer2/links_store.h"
#include "poller/switch_monitor.h"
#include "silent_udp_port.h"
#include "sim_switch.h"
#include "test_app.h"

namespace quelmo {
namespace {

using namespace std::chrono_literals;

// Fixture on a running App whose browser already holds a logged-in session cookie.
class Layer2RoutesTest : public test::LoggedInAppTest {
 protected:
  std::filesystem::path links_file() const { return home.path() / "Quelmo" / LINKS_FILE; }
  // Polls the monitor up to 500 times, 20 ms apart (about ten seconds), until the switch's
  // poll_status leaves "unknown", which means a first poll has finished.
  void wait_for_poll(const std::string& ip) {
    for (int i = 0; i < 500; ++i) {
      auto sw = server.app().monitor.get_switch(ip);
      if (sw && sw->poll_status != "unknown") return;
      std::this_thread::sleep_for(20ms);
    }
    // FAIL returns only from this helper, so the test carries on and its later checks then fail as
    // well.
    FAIL() << ip << " was never polled";
  }
};

// Every route refuses a request without a session with 401. The last check shows that the refused
// POST did not create the links file.
TEST_F(Layer2RoutesTest, EveryRouteNeedsALogin) {
  test::Browser anonymous(server.port());
  EXPECT_EQ(anonymous.get("/api/topology").status, 401);
  EXPECT_EQ(anonymous.get("/api/topology/drawio").status, 401);
  EXPECT_EQ(anonymous.get("/api/links").status, 401);
  EXPECT_EQ(anonymous.post_json("/api/links", {{"label", "a"}, {"url", "b"}}).status, 401);
  EXPECT_EQ(anonymous.del("/api/links/0").status, 401);
  EXPECT_FALSE(std::filesystem::exists(links_file()));
}

TEST_F(Layer2RoutesTest, LinksAreAddedListedAndDeletedByPosition) {
  // With no file yet, the list is an empty JSON array.
  EXPECT_EQ(browser.get("/api/links").body, "[]");
  const struct {
    nlohmann::json body;
    std::string stored_url;
  } adds[] = {
      {{{"label", " Wiki "}, {"url", " wiki.example.net/noc "}}, "https://wiki.example.net/noc"},
      {{{"label", "Grafana"}, {"url", "http://127.0.0.1:3000"}}, "http://127.0.0.1:3000"},
      {{{"label", "Shouting"}, {"url", "HTTPS://x.example"}}, "https://HTTPS://x.example"},
      {{{"label", "Script"}, {"url", "javascript:alert(1)"}}, "https://javascript:alert(1)"},
  };
  for (const auto& add : adds) {
    // Sent as text/plain: the route reads the body as JSON whatever its content type.
    const auto answer = browser.post_raw("/api/links", add.body.dump(), "text/plain");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"ok":true})");
  }
  auto links = browser.get("/api/links").json();
  ASSERT_EQ(links.size(), 4u);
  EXPECT_EQ(links[0], (nlohmann::json{{"label", "Wiki"}, {"url", "https://wiki.example.net/noc"}}));
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(links[i]["url"], adds[i].stored_url) << i;
  // Stored in order, label before url, two-space indentation.
  EXPECT_TRUE(read_text_file(links_file())
                  .starts_with("[\n  {\n    \"label\": \"Wiki\",\n    \"url\": "
                               "\"https://wiki.example.net/noc\"\n  },"));

  // A missing label, a missing url, a label that is blank after trimming and an empty object all
  // get the same 400 message.
  for (const nlohmann::json& bad :
       {nlohmann::json{{"label", "x"}}, nlohmann::json{{"url", "x"}},
        nlohmann::json{{"label", "  "}, {"url", "x"}}, nlohmann::json::object()}) {
    const auto answer = browser.post_json("/api/links", bad);
    EXPECT_EQ(answer.status, 400) << bad;
    EXPECT_EQ(answer.body, R"({"error":"Label and URL required"})");
  }
  EXPECT_EQ(browser.post_raw("/api/links", "not json", "application/json").status, 400);

  // Position 1 removes "Grafana". Position 5 is past the end and a number too large for any
  // integer type is out of range too, yet both still answer ok.
  EXPECT_EQ(browser.del("/api/links/1").body, R"({"ok":true})");
  EXPECT_EQ(browser.del("/api/links/5").body, R"({"ok":true})");
  EXPECT_EQ(browser.del("/api/links/99999999999999999999999").status, 200);
  // A negative or non-digit position answers 404, not 400.
  EXPECT_EQ(browser.del("/api/links/-1").status, 404);
  EXPECT_EQ(browser.del("/api/links/abc").status, 404);
  links = browser.get("/api/links").json();
  ASSERT_EQ(links.size(), 3u);
  // After the delete the list is Wiki, Shouting, Script.
  EXPECT_EQ(links[1]["label"], "Shouting");
}

// Eight sessions add twelve links each at the same time. All 96 must survive with distinct labels,
// so no add may overwrite another's write.
TEST_F(Layer2RoutesTest, ConcurrentChangesLoseNoEntry) {
  constexpr int WRITERS = 8, ADDS_EACH = 12;
  std::vector<std::thread> writers;
  for (int w = 0; w < WRITERS; ++w) {
    writers.emplace_back([this, w] {
      test::Browser own(server.port());
      // Each thread opens its own connection but reuses the logged-in cookie.
      own.cookie = browser.cookie;
      for (int i = 0; i < ADDS_EACH; ++i) {
        const std::string name = std::to_string(w) + "-" + std::to_string(i);
        EXPECT_EQ(own.post_json("/api/links", {{"label", name}, {"url", "x/" + name}}).status, 200);
      }
    });
  }
  for (auto& writer : writers) writer.join();
  const auto links = browser.get("/api/links").json();
  ASSERT_EQ(links.size(), static_cast<std::size_t>(WRITERS * ADDS_EACH));
  std::set<std::string> labels;
  for (const auto& link : links) labels.insert(link["label"].get<std::string>());
  // Distinct labels as many as entries shows nothing was lost or written twice.
  EXPECT_EQ(labels.size(), links.size());

  // Deletes of position 0 at the same moment each remove one entry.
  std::vector<std::thread> deleters;
  // Ten deletes of position 0 race one another, and each must remove a different entry.
  for (int d = 0; d < 10; ++d) {
    deleters.emplace_back([this] {
      test::Browser own(server.port());
      own.cookie = browser.cookie;
      EXPECT_EQ(own.del("/api/links/0").status, 200);
    });
  }
  for (auto& deleter : deleters) deleter.join();
  // The count drops by exactly ten, and the file still parses as JSON afterwards.
  EXPECT_EQ(browser.get("/api/links").json().size(), links.size() - 10);
  EXPECT_NO_THROW(read_json_file(links_file()));
}

// A truncated file makes read, add and delete all answer 500, and none of them rewrites it.
TEST_F(Layer2RoutesTest, DamagedLinksFileIsLeftAsItIs) {
  write_text_file(links_file(), "[{\"label\": \"cut");
  test::LogCapture log;
  EXPECT_EQ(browser.get("/api/links").status, 500);
  EXPECT_EQ(browser.post_json("/api/links", {{"label", "a"}, {"url", "b"}}).status, 500);
  EXPECT_EQ(browser.del("/api/links/0").status, 500);
  EXPECT_EQ(read_text_file(links_file()), "[{\"label\": \"cut");
  EXPECT_TRUE(log.contains("links.json is not valid JSON"));
  // The log names the file but must not quote its contents.
  EXPECT_FALSE(log.contains("cut")) << "the file's text must not reach the log";
}

TEST_F(Layer2RoutesTest, TopologyAndDiagramOfTheInventory) {
  // With no switches in the inventory, both routes answer 404 before building anything.
  for (const char* path : {"/api/topology", "/api/topology/drawio"}) {
    const auto answer = browser.get(path);
    EXPECT_EQ(answer.status, 404) << path;
    EXPECT_EQ(answer.body, R"({"error":"No switches configured"})");
  }

  // Two simulated SNMP agents on loopback addresses, each answering from its snmprec record file.
  test::SimSwitches sims({{"127.0.61.11", "tests/sim/layer2-sw1.snmprec"},
                          {"127.0.61.12", "tests/sim/layer2-sw2.snmprec"}});
  for (const char* ip : {"127.0.61.11", "127.0.61.12"}) {
    ASSERT_EQ(browser.post_json("/api/switches", {{"ip", ip}}).status, 200);
    // Waiting for the first poll makes the topology read polled data instead of empty records.
    wait_for_poll(ip);
  }
  const auto graph = browser.get("/api/topology").json();
  EXPECT_EQ(graph["switch_count"], 2);
  EXPECT_EQ(graph["nodes"][0]["hostname"], "sw1.lab.example");
  EXPECT_EQ(graph["nodes"][0]["status"], "ok");
  EXPECT_EQ(graph["nodes"][0]["location"], "Lab rack 1");
  // The files name the 127.0.61.1-3 network by address; here the switches
  // sit elsewhere, so each side finds the other by its CDP device name. Both
  // ends report the one cable between them: one link.
  ASSERT_EQ(graph["link_count"], 1);
  // A set, because either switch may end up as the "from" side.
  const std::set<std::string> ends = {graph["links"][0]["from_ip"], graph["links"][0]["to_ip"]};
  EXPECT_EQ(ends, (std::set<std::string>{"127.0.61.11", "127.0.61.12"}));

  const auto download = browser.get("/api/topology/drawio");
  EXPECT_EQ(download.status, 200);
  // The diagram is served as a file download with a fixed name.
  EXPECT_EQ(download.header("Content-Type"), "application/xml");
  EXPECT_EQ(download.header("Content-Disposition"), "attachment; filename=quelmo_topology.drawio");
  pugi::xml_document document;
  ASSERT_TRUE(document.load_string(download.body.c_str()));
  // One vertex per switch and one edge for the single link.
  EXPECT_EQ(document.select_nodes("//mxCell[@vertex='1']").size(), 2u);
  EXPECT_EQ(document.select_nodes("//mxCell[@edge='1']").size(), 1u);
}

}  // namespace
}  // namespace quelmo

namespace quelmo {
namespace {

// The path trace, lookups, diagnostics and switch views over HTTP: gates,
// refusals and the shape of each answer (the readers have their own tests).
TEST_F(Layer2RoutesTest, LookupAndSwitchViewRoutes) {
  test::Browser anonymous(server.port());
  // For an address not in the inventory, each per-switch view answers 404 with the same body once
  // logged in, and 401 without a session.
  for (const char* path :
       {"/api/debug/cam/127.0.68.1", "/api/debug/cdp/127.0.68.1", "/api/switch/127.0.68.1/config",
        "/api/switch/127.0.68.1/vlans", "/api/switch/127.0.68.1/routes"}) {
    EXPECT_EQ(anonymous.get(path).status, 401) << path;
    const auto answer = browser.get(path);
    EXPECT_EQ(answer.status, 404) << path;
    EXPECT_EQ(answer.body, R"({"error":"Switch not found"})") << path;
  }
  // The POST lookups are gated before their body is read.
  for (const char* path : {"/api/l2trace", "/api/arp_lookup", "/api/mac_lookup"}) {
    EXPECT_EQ(anonymous.post_json(path, nlohmann::json::object()).status, 401) << path;
  }

  // Blank or missing addresses, an address starting with '-', and "0:1a" with only three hex
  // digits are refused. The accepted requests have fixed answers on an empty inventory, and the
  // searched text comes back trimmed and uppercased.
  const struct {
    const char* path;
    nlohmann::json body;
    int status;
    std::string answer;
  } refusals[] = {
      {"/api/l2trace",
       {{"src_ip", " "}, {"dst_ip", "10.0.0.1"}},
       400,
       R"({"error":"Source and destination IPs required"})"},
      {"/api/l2trace",
       {{"src_ip", "10.0.0.1"}},
       400,
       R"({"error":"Source and destination IPs required"})"},
      {"/api/arp_lookup", {{"ip", "  "}}, 400, R"({"error":"No IP provided"})"},
      {"/api/arp_lookup", {{"ip", "-a"}}, 400, R"({"error":"Invalid IP address"})"},
      {"/api/mac_lookup", {{"mac", ""}}, 400, R"({"error":"MAC address required"})"},
      {"/api/mac_lookup",
       {{"mac", "0:1a"}},
       400,
       R"({"error":"Enter at least 4 hex characters to search"})"},
      // Accepted: an empty inventory finds nothing.
      {"/api/mac_lookup",
       {{"mac", " 00:1a "}},
       200,
       R"({"count":0,"results":[],"searched":"00:1A"})"},
      {"/api/arp_lookup",
       {{"ip", "127.0.0.1"}},
       200,
       R"({"ip":"127.0.0.1","mac":"Not found","source":"none"})"},
  };
  for (const auto& r : refusals) {
    // Sent as text/plain, as in the links test.
    const auto answer = browser.post_raw(r.path, r.body.dump(), "text/plain");
    EXPECT_EQ(answer.status, r.status) << r.path << " " << r.body;
    EXPECT_EQ(answer.body, r.answer) << r.path << " " << r.body;
  }
  // A trace over an empty inventory succeeds with no switches and an empty path.
  const auto trace =
      browser.post_json("/api/l2trace", {{"src_ip", "10.9.9.1"}, {"dst_ip", "10.9.9.2"}});
  EXPECT_EQ(trace.status, 200);
  EXPECT_EQ(trace.json()["sw_count"], 0);
  EXPECT_EQ(trace.json()["path"], nlohmann::json::array());

  // The snapshot of a switch not polled yet: its record's host name.
  ASSERT_EQ(browser.post_json("/api/switches", {{"ip", "127.0.68.1"}}).status, 200);
  // Before any poll the switch's host name is "Unknown", and it appears both in the file name and
  // in the snapshot's first line.
  const auto snapshot = browser.get("/api/switch/127.0.68.1/config");
  EXPECT_EQ(snapshot.status, 200);
  EXPECT_TRUE(snapshot.header("Content-Type").starts_with("text/plain"));
  EXPECT_TRUE(
      snapshot.header("Content-Disposition").starts_with("attachment; filename=Unknown_snapshot_"));
  EXPECT_TRUE(snapshot.body.starts_with("! Quelmo SNMP snapshot — 127.0.68.1 (Unknown)\n"));
}

// The path trace as a job over HTTP: start, progress, result, cancel.
TEST_F(Layer2RoutesTest, TraceJobsRunAndCancelOverHttp) {
  test::Browser anonymous(server.port());
  EXPECT_EQ(anonymous.post_json("/api/l2trace/jobs", nlohmann::json::object()).status, 401);
  EXPECT_EQ(anonymous.get("/api/l2trace/jobs/0a1b2c3d").status, 401);
  EXPECT_EQ(anonymous.del("/api/l2trace/jobs/0a1b2c3d").status, 401);
  // Starting a job is refused with the same message as the direct trace: a blank source, or "x"
  // with no destination.
  for (const nlohmann::json& body :
       {nlohmann::json{{"src_ip", " "}, {"dst_ip", "10.0.0.1"}}, nlohmann::json{{"src_ip", "x"}}}) {
    const auto answer = browser.post_json("/api/l2trace/jobs", body);
    EXPECT_EQ(answer.status, 400) << body;
    EXPECT_EQ(answer.body, R"({"error":"Source and destination IPs required"})") << body;
  }
  // An id that was never issued is 404 for both status and cancel.
  for (const auto& answer :
       {browser.get("/api/l2trace/jobs/0a1b2c3d"), browser.del("/api/l2trace/jobs/0a1b2c3d")}) {
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, R"({"error":"Job not found"})");
  }

  // Reads the job status up to 1500 times, 20 ms apart (about 30 seconds), until "running" is
  // false, and returns the last status read.
  const auto until_ended = [&](const std::string& id) {
    nlohmann::json status;
    for (int i = 0; i < 1500; ++i) {
      status = browser.get("/api/l2trace/jobs/" + id).json();
      if (!status["running"].get<bool>()) break;
      std::this_thread::sleep_for(20ms);
    }
    return status;
  };
  // An empty inventory: the job answers what the trace at once answers.
  const nlohmann::json hosts = {{"src_ip", "10.9.9.1"}, {"dst_ip", "10.9.9.2"}};
  const auto started = browser.post_json("/api/l2trace/jobs", hosts);
  ASSERT_EQ(started.status, 202);
  const std::string done_id = started.json()["job_id"];
  const auto done = until_ended(done_id);
  EXPECT_EQ(done["state"], "done");
  // A finished job's result equals the answer of the direct route for the same hosts.
  EXPECT_EQ(done["result"], browser.post_json("/api/l2trace", hosts).json());
  // Cancelling a job that already ended reports false.
  EXPECT_EQ(browser.del("/api/l2trace/jobs/" + done_id).body, R"({"cancelled":false})");

  // A switch that never answers keeps the trace reading until it is cancelled.
  const test::SilentUdpPort silent("127.0.231.9", 161);
  // With an inventory switch whose SNMP port never answers, the trace keeps waiting on it, so the
  // job stays running until it is cancelled.
  ASSERT_EQ(browser.post_json("/api/switches", {{"ip", "127.0.231.9"}}).status, 200);
  const std::string id = browser.post_json("/api/l2trace/jobs", hosts).json()["job_id"];
  // Read right after the start, the job is running and has no result yet.
  const auto running = browser.get("/api/l2trace/jobs/" + id).json();
  EXPECT_EQ(running["state"], "running");
  EXPECT_EQ(running["result"], nullptr);
  EXPECT_EQ(browser.del("/api/l2trace/jobs/" + id).body, R"({"cancelled":true})");
  const auto cancelled = until_ended(id);
  EXPECT_EQ(cancelled["state"], "cancelled");
  EXPECT_EQ(cancelled["result"], nullptr);
  // The phase stays at the step the job had reached when cancelled.
  EXPECT_EQ(cancelled["phase"], "Resolving addresses");
}

}  // namespace
}  // namespace quelmo
